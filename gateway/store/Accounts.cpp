// Operators in the store, written once for both engines over the access
// session (one write transaction per change).
#include <cctype>

#include "gateway/store/Store.h"
#include "gateway/store/StoreBase.h"

namespace virede::gateway {

namespace {

// C is unsigned because std::isalnum is undefined for most negative values, which bytes above 127
// would give where char is signed.
bool GoodOperatorName(const std::string &Name) {
    if (Name.empty() || Name.size() > 64) return false;
    for (unsigned char C : Name)
        if (!(std::isalnum(C) || C == '.' || C == '-' || C == '_' || C == '@')) return false;
    return true;
}

// Unlike an operator's name, this may be empty; AddOperator then stores the name instead. Bytes
// from 0x80 up pass, so UTF-8 text is accepted.
bool GoodDisplayName(const std::string &Name) {
    if (Name.size() > 128) return false;
    for (unsigned char C : Name)
        if (C < 0x20 || C == 0x7f) return false;
    return true;
}

// OperatorOf reads these by position, so order and indexes must change together. The password hash
// is last, at index 8; OperatorOf leaves it out and only Operator hands it on.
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

// Carries a refusal out of the transaction: the error is caught inside and thrown again after
// AccessSql has returned. The engine thus sees a normal end, so Body must refuse before its first
// write; the bodies here check for existence first.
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
    // rfind with position 0 tests only the start of the string, so another kind of value is
    // refused before a transaction opens.
    if (PasswordHash.rfind("$argon2id$", 0) != 0) throw TAccessError(400, "not a password hash");
    OperatorWrite([&](TSqlSession &S) {
        bool Exists = false;
        // Looked up in the same write transaction as the INSERT, so a taken name gives a clear 409
        // instead of an engine error.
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

// An unknown name gives an empty result and leaves *PasswordHash as it was. The hash goes out
// through the pointer because OperatorOf does not read it.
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

// Set is pasted into the statement, so it must be fixed text from this code, with its values
// passed through Args. They are bound in order: for a role change the role, then the time for
// changed_at, then the name.
void UpdateOne(TSqlSession &S, const std::string &Name, const std::string &Set,
               std::vector<TSqlValue> Args) {
    // Query reports no count of changed rows, so the row is looked up first; without this an
    // unknown name would pass as a success.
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
    // Enabling also unlocks: it is how an admin lets a locked-out operator
    // in before the lock runs out.  Disabling ends every session at once.
    OperatorWrite([&](TSqlSession &S) {
        if (Enabled)
            UpdateOne(S, Name, "enabled = 1, failed_attempts = 0, locked_until = NULL", {});
        else {
            UpdateOne(S, Name, "enabled = 0", {});
            S.Query("DELETE FROM sessions WHERE operator = ?", {Name});
        }
    });
}

void TStore::SetOperatorPassword(const std::string &Name, const std::string &PasswordHash) {
    if (PasswordHash.rfind("$argon2id$", 0) != 0) throw TAccessError(400, "not a password hash");
    // Sessions opened with the old password end in the same transaction. The enabled flag is left
    // alone, so a disabled operator stays disabled.
    OperatorWrite([&](TSqlSession &S) {
        UpdateOne(S, Name, "password_hash = ?, failed_attempts = 0, locked_until = NULL",
                  {PasswordHash});
        S.Query("DELETE FROM sessions WHERE operator = ?", {Name});
    });
}

void TStore::SetOperatorRole(const std::string &Name, const std::string &Role) {
    if (Role != "viewer" && Role != "desk" && Role != "admin")
        throw TAccessError(400, "a role is viewer, desk or admin");
    // Sessions are kept: their role is joined from operators on each read, so the new one shows at
    // the next lookup.
    OperatorWrite([&](TSqlSession &S) { UpdateOne(S, Name, "role = ?", {Role}); });
}

void TStore::RecordSignInFailure(const std::string &Name, int MaxFailures,
                                 const std::string &LockUntil) {
    // One statement, so that two gateways counting at once lose no count.
    AccessSql(true, [&](TSqlSession &S) {
        // The right-hand sides see the old count, so both add 1: with MaxFailures 5 and 4 stored,
        // 4 + 1 >= 5 sets the lock, while 3 stored leaves it as it was. Failures past the limit
        // set the lock again. An unknown name changes nothing and raises no error.
        S.Query(
            "UPDATE operators SET failed_attempts = failed_attempts + 1, locked_until = CASE "
            "WHEN failed_attempts + 1 >= ? THEN ? ELSE locked_until END WHERE name = ?",
            {int64_t{MaxFailures}, LockUntil, Name});
    });
}

void TStore::ClearSignInFailures(const std::string &Name) {
    AccessSql(true, [&](TSqlSession &S) {
        // The extra condition spares a row write when there is nothing to clear.
        S.Query(
            "UPDATE operators SET failed_attempts = 0, locked_until = NULL WHERE name = ? AND "
            "(failed_attempts <> 0 OR locked_until IS NOT NULL)",
            {Name});
    });
}

// Role, Enabled and DisplayName of Row are not stored; they belong to the operator and are joined
// in on reading.
void TStore::AddSession(const TSessionRow &Row) {
    AccessSql(true, [&](TSqlSession &S) {
        S.Query(
            "INSERT INTO sessions (id_hash, operator, csrf, client, created_s, seen_s) VALUES (?, "
            "?, ?, ?, ?, ?)",
            {Row.IdHash, Row.Operator, Row.Csrf, Row.Client, Row.CreatedS, Row.SeenS});
    });
}

namespace {

// SessionOf reads these by position. The inner join drops a session whose operator row is gone,
// but one of a disabled operator would still come back, with Enabled false for the caller to
// check.
const char *const SessionSelect =
    "SELECT s.id_hash, s.operator, s.csrf, s.client, s.created_s, s.seen_s, o.role, o.enabled, "
    "o.display_name FROM sessions s JOIN operators o ON o.name = s.operator";

TSessionRow SessionOf(const TSqlRow &R) {
    TSessionRow Row;
    Row.IdHash = R.Text(0);
    Row.Operator = R.Text(1);
    Row.Csrf = R.Text(2);
    Row.Client = R.Text(3);
    Row.CreatedS = R.Integer(4);
    Row.SeenS = R.Integer(5);
    Row.Role = R.Text(6);
    Row.Enabled = R.Integer(7) != 0;
    Row.DisplayName = R.Text(8);
    return Row;
}

}  // namespace

std::optional<TSessionRow> TStore::Session(const std::string &IdHash) {
    std::optional<TSessionRow> Found;
    AccessSql(false, [&](TSqlSession &S) {
        Found.reset();
        S.Query(std::string(SessionSelect) + " WHERE s.id_hash = ?", {IdHash},
                [&](const TSqlRow &R) { Found = SessionOf(R); });
    });
    return Found;
}

std::vector<TSessionRow> TStore::Sessions() {
    std::vector<TSessionRow> List;
    AccessSql(false, [&](TSqlSession &S) {
        List.clear();
        S.Query(SessionSelect, {}, [&](const TSqlRow &R) { List.push_back(SessionOf(R)); });
    });
    return List;
}

void TStore::TouchSession(const std::string &IdHash, int64_t SeenS) {
    AccessSql(true, [&](TSqlSession &S) {
        // Moves the time only forward: a late update with 90 after 100 was stored changes nothing.
        S.Query("UPDATE sessions SET seen_s = ? WHERE id_hash = ? AND seen_s < ?",
                {SeenS, IdHash, SeenS});
    });
}

void TStore::RemoveSession(const std::string &IdHash) {
    AccessSql(true,
              [&](TSqlSession &S) { S.Query("DELETE FROM sessions WHERE id_hash = ?", {IdHash}); });
}

int64_t TStore::RemoveStaleSessions(int64_t IdleBeforeS, int64_t CreatedBeforeS) {
    int64_t Removed = 0;
    AccessSql(true, [&](TSqlSession &S) {
        Removed = 0;
        // Counted first because Query gives no number of deleted rows, so both statements must
        // keep the same condition. With limits 1000 and 500, a session seen at 1200 but created at
        // 400 goes, while one seen at 1000 and created at 600 stays.
        S.Query("SELECT COUNT(*) FROM sessions WHERE seen_s < ? OR created_s < ?",
                {IdleBeforeS, CreatedBeforeS}, [&](const TSqlRow &R) { Removed = R.Integer(0); });
        S.Query("DELETE FROM sessions WHERE seen_s < ? OR created_s < ?",
                {IdleBeforeS, CreatedBeforeS});
    });
    return Removed;
}

}  // namespace virede::gateway
