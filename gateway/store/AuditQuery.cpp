// The audit trail as its route reads it: entries by actor, action and
// time, one page in id order, on both engines through the access session.
#include "gateway/store/Store.h"
#include "gateway/store/StoreBase.h"

// GCC 12 takes the strings pushed into the variants of the arguments for
// uninitialised (a known false report for std::variant with std::string).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace virede::gateway {

namespace {

// Text as a LIKE pattern that matches it literally (escape '\').
std::string LikeLiteral(const std::string &Text) {
    std::string Out;
    for (char C : Text) {
        if (C == '%' || C == '_' || C == '\\') Out += '\\';
        Out += static_cast<char>(C >= 'A' && C <= 'Z' ? C - 'A' + 'a' : C);
    }
    return Out;
}

}  // namespace

std::vector<TAuditRecord> TStore::AuditEntries(const TAuditFilter &Filter) {
    const bool Pg = PostgresTimes();
    const bool Details = AuditDetails();
    const std::string Bound = Pg ? "?::timestamptz" : "?";
    std::string Sql = std::string("SELECT id, ") + (Pg ? PgIsoText("at") : std::string("at")) +
                      ", token, method, route, arguments, outcome, status, " +
                      (Details ? "role, client, subject" : "'', '', ''") + " FROM audit WHERE 1=1";
    std::vector<TSqlValue> Args;
    if (!Filter.Actor.empty()) {
        Sql += " AND token = ?";
        Args.push_back(Filter.Actor);
    }
    if (!Filter.Action.empty()) {
        Sql += " AND lower(method || ' ' || route) LIKE ? ESCAPE '\\'";
        Args.push_back("%" + LikeLiteral(Filter.Action) + "%");
    }
    if (!Filter.From.empty()) {
        Sql += " AND at >= " + Bound;
        Args.push_back(StoredTime(Filter.From));
    }
    if (!Filter.Until.empty()) {
        Sql += " AND at < " + Bound;
        Args.push_back(StoredTime(Filter.Until));
    }
    if (!Filter.Subject.empty() && Details) {
        Sql += " AND subject = ?";
        Args.push_back(Filter.Subject);
    }
    if (Filter.After > 0) {
        Sql += " AND id > ?";
        Args.push_back(Filter.After);
    }
    if (Filter.Before > 0) {
        Sql += " AND id < ?";
        Args.push_back(Filter.Before);
    }
    const int Limit = Filter.Limit < 1 ? 1 : (Filter.Limit > 1000000 ? 1000000 : Filter.Limit);
    Sql += std::string(" ORDER BY id ") + (Filter.Descending ? "DESC" : "ASC") + " LIMIT " +
           std::to_string(Limit);
    std::vector<TAuditRecord> Out;
    AccessSql(false, [&](TSqlSession &S) {
        Out.clear();
        S.Query(Sql, Args, [&](const TSqlRow &R) {
            TAuditRecord A;
            A.Id = R.Integer(0);
            A.At = R.Text(1);
            A.Token = R.Text(2);
            A.Method = R.Text(3);
            A.Route = R.Text(4);
            A.Arguments = R.Text(5);
            A.Outcome = R.Text(6);
            A.Status = R.Integer(7);
            A.Role = R.Text(8);
            A.Client = R.Text(9);
            A.Subject = R.Text(10);
            Out.push_back(std::move(A));
        });
    });
    return Out;
}

}  // namespace virede::gateway
