// Operators in the store, written once for both engines over the access
// session (one write transaction per change).
#include <cctype>

#include "gateway/store/Store.h"
#include "gateway/store/StoreBase.h"

namespace virede::gateway {

namespace {

bool GoodOperatorName(const std::string &Name) {
    if (Name.empty() || Name.size() > 64) return false;
    for (unsigned char C : Name)
        if (!(std::isalnum(C) || C == '.' || C == '-' || C == '_' || C == '@')) return false;
    return true;
}

bool GoodDisplayName(const std::string &Name) {
    if (Name.size() > 128) return false;
    for (unsigned char C : Name)
        if (C < 0x20 || C == 0x7f) return false;
    return true;
}

const char *const Columns =
    "name, display_name, role, enabled, failed_attempts, locked_until, created_at, changed_at, "
    "password_hash";

TOperator OperatorOf(const TSqlRow &R) {
    TOperator O;
    O.Name = R.Text(0);
    O.DisplayName = R.Text(1);
    O.Role = R.Text(2);
    O.Enabled = R.Integer(3) != 0;
    O.FailedAttempts = R.Integer(4);
    O.LockedUntil = R.Null(5) ? "" : R.Text(5);
    O.CreatedAt = R.Text(6);
    O.ChangedAt = R.Text(7);
    return O;
}

}  // namespace

void TStore::OperatorWrite(const std::function<void(TSqlSession &)> &Body) {
    std::optional<TAccessError> Refused;
    AccessSql(true, [&](TSqlSession &S) {
        Refused.reset();
        try {
            Body(S);
        } catch (const TAccessError &E) {
            Refused = E;
        }
    });
    if (Refused) throw *Refused;
}

void TStore::AddOperator(const TOperator &Operator, const std::string &PasswordHash) {
    if (!GoodOperatorName(Operator.Name))
        throw TAccessError(400,
                           "an operator's name is 1 to 64 letters, digits, '.', '-', '_' or '@'");
    if (!GoodDisplayName(Operator.DisplayName))
        throw TAccessError(400,
                           "a display name is at most 128 characters, without control characters");
    if (Operator.Role != "viewer" && Operator.Role != "desk" && Operator.Role != "admin")
        throw TAccessError(400, "a role is viewer, desk or admin");
    if (PasswordHash.rfind("$argon2id$", 0) != 0) throw TAccessError(400, "not a password hash");
    OperatorWrite([&](TSqlSession &S) {
        bool Exists = false;
        S.Query("SELECT 1 FROM operators WHERE name = ?", {Operator.Name},
                [&](const TSqlRow &) { Exists = true; });
        if (Exists)
            throw TAccessError(409, "an operator named '" + Operator.Name + "' exists already");
        const std::string Now = StoreUtcNow();
        S.Query(
            "INSERT INTO operators (name, display_name, role, enabled, password_hash, "
            "failed_attempts, "
            "locked_until, created_at, changed_at) VALUES (?, ?, ?, ?, ?, 0, NULL, ?, ?)",
            {Operator.Name, Operator.DisplayName.empty() ? Operator.Name : Operator.DisplayName,
             Operator.Role, int64_t{Operator.Enabled ? 1 : 0}, PasswordHash, Now, Now});
    });
}

std::vector<TOperator> TStore::Operators() {
    std::vector<TOperator> List;
    AccessSql(false, [&](TSqlSession &S) {
        List.clear();
        S.Query(std::string("SELECT ") + Columns + " FROM operators ORDER BY name", {},
                [&](const TSqlRow &R) { List.push_back(OperatorOf(R)); });
    });
    return List;
}

std::optional<TOperator> TStore::Operator(const std::string &Name, std::string *PasswordHash) {
    std::optional<TOperator> Found;
    AccessSql(false, [&](TSqlSession &S) {
        S.Query(std::string("SELECT ") + Columns + " FROM operators WHERE name = ?", {Name},
                [&](const TSqlRow &R) {
                    Found = OperatorOf(R);
                    if (PasswordHash) *PasswordHash = R.Text(8);
                });
    });
    return Found;
}

namespace {

void UpdateOne(TSqlSession &S, const std::string &Name, const std::string &Set,
               std::vector<TSqlValue> Args) {
    bool Exists = false;
    S.Query("SELECT 1 FROM operators WHERE name = ?", {Name},
            [&](const TSqlRow &) { Exists = true; });
    if (!Exists) throw TAccessError(404, "no operator named '" + Name + "'");
    Args.push_back(StoreUtcNow());
    Args.push_back(Name);
    S.Query("UPDATE operators SET " + Set + ", changed_at = ? WHERE name = ?", Args);
}

}  // namespace

void TStore::SetOperatorEnabled(const std::string &Name, bool Enabled) {
    OperatorWrite(
        [&](TSqlSession &S) { UpdateOne(S, Name, "enabled = ?", {int64_t{Enabled ? 1 : 0}}); });
}

void TStore::SetOperatorPassword(const std::string &Name, const std::string &PasswordHash) {
    if (PasswordHash.rfind("$argon2id$", 0) != 0) throw TAccessError(400, "not a password hash");
    OperatorWrite([&](TSqlSession &S) {
        UpdateOne(S, Name, "password_hash = ?, failed_attempts = 0, locked_until = NULL",
                  {PasswordHash});
    });
}

}  // namespace virede::gateway
