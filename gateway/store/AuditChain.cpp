// The audit chain.  Every row's hash is SHA-256 over a canonical text of
// the previous row's hash and the row's own fields:
//
//   "virede-audit-1\n" then, for each of prev, at, token, method, route,
//   arguments, outcome, status (decimal): LENGTH ":" BYTES "\n"
//
// where LENGTH is the field's length in bytes, in decimal, and at is the
// stored time form "YYYY-MM-DDTHH:MM:SS.mmmZ".  A row that has a role, a
// client or a subject (schema 17 on) is hashed over "virede-audit-2\n"
// and the same fields followed by role, client and subject; a row with
// none of them as before, so that the rows chained earlier still verify
// and a detail blanked out later does not.  The first row's prev is
// the anchor's hash (the last row that retention removed), or 64 zeros.
// The length prefixes make the text unambiguous whatever the fields hold.
//
// Order: a row is chained to the row with the highest id, read and
// written in one transaction under the audit lock (AuditSql; on
// PostgreSQL an advisory lock that every gateway on the database takes),
// and ids are drawn under that lock, so id order is chain order.
#include <openssl/evp.h>

#include "gateway/store/Store.h"
#include "gateway/store/StoreBase.h"
#include "common/Hex.h"

namespace virede::gateway {

namespace {

const std::string Genesis(64, '0');

void Field(std::string &Out, const std::string &Value) {
    Out += std::to_string(Value.size());
    Out += ':';
    Out += Value;
    Out += '\n';
}

struct TAuditRow {
    int64_t Id = 0;
    std::string At, Token, Method, Route, Arguments, Outcome;
    int64_t Status = 0;
    std::string Role, Client, Subject;
    std::string Hash;  // "" when NULL
};

std::string ChainHash(const std::string &Prev, const TAuditRow &R) {
    const bool Details = !R.Role.empty() || !R.Client.empty() || !R.Subject.empty();
    std::string Text = Details ? "virede-audit-2\n" : "virede-audit-1\n";
    Field(Text, Prev);
    Field(Text, R.At);
    Field(Text, R.Token);
    Field(Text, R.Method);
    Field(Text, R.Route);
    Field(Text, R.Arguments);
    Field(Text, R.Outcome);
    Field(Text, std::to_string(R.Status));
    if (Details) {
        Field(Text, R.Role);
        Field(Text, R.Client);
        Field(Text, R.Subject);
    }
    unsigned char Digest[EVP_MAX_MD_SIZE];
    unsigned int Size = 0;
    if (EVP_Digest(Text.data(), Text.size(), Digest, &Size, EVP_sha256(), nullptr) != 1)
        throw TStoreError("audit: SHA-256 failed");
    return common::ToHex(Digest, Size);
}

std::string Columns(bool Pg, bool Details) {
    return std::string("id, ") + (Pg ? PgIsoText("at") : std::string("at")) +
           ", token, method, route, arguments, outcome, status, hash" +
           (Details ? ", role, client, subject" : "");
}

TAuditRow RowOf(const TSqlRow &R, bool Details) {
    TAuditRow A;
    A.Id = R.Integer(0);
    A.At = R.Text(1);
    A.Token = R.Text(2);
    A.Method = R.Text(3);
    A.Route = R.Text(4);
    A.Arguments = R.Text(5);
    A.Outcome = R.Text(6);
    A.Status = R.Integer(7);
    A.Hash = R.Null(8) ? "" : R.Text(8);
    if (Details) {
        A.Role = R.Text(9);
        A.Client = R.Text(10);
        A.Subject = R.Text(11);
    }
    return A;
}

// The anchor's hash, or the genesis one.
std::string AnchorHash(TSqlSession &S, int64_t *LastId = nullptr) {
    std::string Hash = Genesis;
    S.Query("SELECT last_id, hash FROM audit_anchor", {}, [&](const TSqlRow &R) {
        if (LastId) *LastId = R.Integer(0);
        Hash = R.Text(1);
    });
    return Hash;
}

// The hash that the next row chains to: the last row's, else the anchor's.
std::string HeadHash(TSqlSession &S) {
    bool Found = false;
    std::string Hash;
    S.Query("SELECT hash FROM audit ORDER BY id DESC LIMIT 1", {}, [&](const TSqlRow &R) {
        Found = true;
        Hash = R.Null(0) ? "" : R.Text(0);
    });
    return Found ? Hash : AnchorHash(S);
}

constexpr int PageRows = 1000;

}  // namespace

bool TStore::AuditDetails() {
    int Known = FAuditDetails.load();
    if (Known < 0) {
        Known = SchemaVersion() >= AuditDetailVersion ? 1 : 0;
        FAuditDetails.store(Known);
    }
    return Known == 1;
}

void TStore::AuditSql(const std::function<void(TSqlSession &)> &) {
    throw TStoreError(Describe() + ": this store has no audit chain");
}

void TStore::AppendAudit(const TAuditEntry &Entry) {
    TAuditRow Row;
    Row.At = StoreUtcNow();
    Row.Token = Entry.Token;
    Row.Method = Entry.Method;
    Row.Route = Entry.Route;
    Row.Arguments = Entry.Arguments;
    Row.Outcome = Entry.Outcome;
    Row.Status = Entry.Status;
    const bool Details = AuditDetails();
    if (Details) {
        Row.Role = Entry.Role;
        Row.Client = Entry.Client;
        Row.Subject = Entry.Subject;
    }
    AuditSql([&](TSqlSession &S) {
        const std::string Hash = ChainHash(HeadHash(S), Row);
        if (Details)
            S.Query(
                "INSERT INTO audit (at, token, method, route, arguments, outcome, status, hash, "
                "role, client, subject) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {Row.At, Row.Token, Row.Method, Row.Route, Row.Arguments, Row.Outcome, Row.Status,
                 Hash, Row.Role, Row.Client, Row.Subject});
        else
            S.Query(
                "INSERT INTO audit (at, token, method, route, arguments, outcome, status, hash) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                {Row.At, Row.Token, Row.Method, Row.Route, Row.Arguments, Row.Outcome, Row.Status,
                 Hash});
    });
}

int64_t TStore::AuditChained(const TAuditEntry &Entry) {
    if (!Entry.Id && Entry.Outcome == "requested") {
        int64_t Id = 0;
        AuditSql([&](TSqlSession &S) {
            S.Query(
                "INSERT INTO audit_pending (at, token, method, route, arguments) VALUES (?, ?, ?, "
                "?, ?) "
                "RETURNING id",
                {StoreUtcNow(), Entry.Token, Entry.Method, Entry.Route, Entry.Arguments},
                [&](const TSqlRow &R) { Id = R.Integer(0); });
        });
        return Id;
    }
    AppendAudit(Entry);
    if (Entry.Id)
        AuditSql(
            [&](TSqlSession &S) { S.Query("DELETE FROM audit_pending WHERE id = ?", {Entry.Id}); });
    return 0;
}

void TStore::ChainOldAudit() {
    // Only the rows after the last chained one: a row whose hash was taken
    // away in the middle of the chain stays broken for verify to find.
    const bool Pg = PostgresTimes();
    const bool Details = AuditDetails();
    for (;;) {
        bool More = false;
        AuditSql([&](TSqlSession &S) {
            std::vector<TAuditRow> Rows;
            S.Query("SELECT " + Columns(Pg, Details) +
                        " FROM audit WHERE hash IS NULL AND id > "
                        "(SELECT COALESCE(max(id), 0) FROM audit WHERE hash IS NOT NULL) ORDER BY "
                        "id LIMIT " +
                        std::to_string(PageRows),
                    {}, [&](const TSqlRow &R) { Rows.push_back(RowOf(R, Details)); });
            if (Rows.empty()) return;
            std::string Prev = Genesis;
            S.Query(
                "SELECT hash FROM audit WHERE id < ? AND hash IS NOT NULL ORDER BY id DESC LIMIT 1",
                {Rows.front().Id}, [&](const TSqlRow &R) { Prev = R.Text(0); });
            if (Prev == Genesis) Prev = AnchorHash(S);
            for (const TAuditRow &Row : Rows) {
                Prev = ChainHash(Prev, Row);
                S.Query("UPDATE audit SET hash = ? WHERE id = ?", {Prev, Row.Id});
            }
            More = Rows.size() == static_cast<size_t>(PageRows);
        });
        if (!More) return;
    }
}

TAuditVerdict TStore::VerifyAudit() {
    TAuditVerdict Verdict;
    const bool Pg = PostgresTimes();
    const bool Details = AuditDetails();
    std::string Prev;
    int64_t After = -1;
    AccessSql(false, [&](TSqlSession &S) { Prev = AnchorHash(S, &After); });
    for (;;) {
        std::vector<TAuditRow> Rows;
        AccessSql(false, [&](TSqlSession &S) {
            Rows.clear();
            S.Query("SELECT " + Columns(Pg, Details) +
                        " FROM audit WHERE id > ? ORDER BY id LIMIT " + std::to_string(PageRows),
                    {After < 0 ? int64_t{0} : After},
                    [&](const TSqlRow &R) { Rows.push_back(RowOf(R, Details)); });
        });
        for (const TAuditRow &Row : Rows) {
            ++Verdict.Entries;
            if (Row.Hash.empty() || ChainHash(Prev, Row) != Row.Hash) {
                Verdict.Ok = false;
                Verdict.BrokenId = Row.Id;
                Verdict.Why =
                    Row.Hash.empty()
                        ? "the row has no hash"
                        : "the row's hash does not follow from the row before and its fields "
                          "(edited, or a row before it removed)";
                return Verdict;
            }
            Prev = Row.Hash;
            After = Row.Id;
        }
        if (Rows.size() < static_cast<size_t>(PageRows)) return Verdict;
    }
}

int64_t TStore::PruneAudit(const std::string &Before, int Batch) {
    int64_t Removed = 0;
    AuditSql([&](TSqlSession &S) {
        int64_t Last = 0;
        std::string Hash;
        // A prefix of the chain only: the rows up to the first one that is
        // not old enough, at most Batch of them.
        const std::string Bound = PostgresTimes() ? "?::timestamptz" : "?";
        S.Query(
            "SELECT id, hash FROM audit WHERE id < COALESCE((SELECT min(id) FROM audit WHERE at "
            ">= " +
                Bound + "), 9223372036854775807) ORDER BY id LIMIT " +
                std::to_string(Batch < 1 ? 1 : Batch),
            {StoredTime(Before)}, [&](const TSqlRow &R) {
                ++Removed;
                Last = R.Integer(0);
                Hash = R.Null(1) ? "" : R.Text(1);
            });
        if (Last == 0 || Hash.empty()) {
            Removed = 0;  // nothing old, or a broken chain that verify must still show
            return;
        }
        S.Query("DELETE FROM audit WHERE id <= ?", {Last});
        S.Query("DELETE FROM audit_anchor", {});
        S.Query("INSERT INTO audit_anchor (last_id, hash) VALUES (?, ?)", {Last, Hash});
    });
    return Removed;
}

}  // namespace virede::gateway
