// Attendance: who was seen in a window of received_at, with the first and
// the last of their events there and the count of granted and denied
// ones, on both engines in one query.
//
// The window is read as the history reads a time range (EventsQuery): the
// time bounds also bound the ids (TimeBoundSql: one step each in the time
// index), and the rows are found in that id range through the primary key,
// events_person_id (person_id, id) or events_controller_id (controller,
// id), so the cost follows the rows in the window and not the table.
// "+received_at" (SQLite) and "received_at + interval '0 s'" (PostgreSQL)
// keep the planner from walking the whole time index instead.  Window
// functions pick each person's earliest and latest row (by received_at,
// then id) and count over the same rows: one sort of the window's rows.
#include <algorithm>
#include <map>

#include "gateway/store/Store.h"
#include "gateway/store/StoreBase.h"

// GCC 12 takes the strings pushed into the variants of the arguments for
// uninitialised (a known false report for std::variant with std::string).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace virede::gateway {

TSqlQuery AttendanceQuery(const TAttendanceFilter &Filter, TSqlDialect Dialect) {
    const bool Pg = Dialect == TSqlDialect::Postgres;
    TSqlQuery Q;
    std::string Where = " WHERE person_id IS NOT NULL";
    const auto Add = [&](const std::string &Condition, TSqlValue Value) {
        Q.Args.push_back(std::move(Value));
        std::string Text = Condition;
        if (Pg) Text.replace(Text.find('?'), 1, "$" + std::to_string(Q.Args.size()));
        Where += " AND " + Text;
    };
    const std::string From = StoredTime(Filter.From), To = StoredTime(Filter.To);
    const std::string Time = Pg ? "(received_at + interval '0 s')" : "+received_at";
    const std::string Bound = Pg ? "?::timestamptz" : "?";
    Add(Time + " >= " + Bound, From);
    Add(Time + " < " + Bound, To);
    Add(TimeBoundSql(true, Dialect), From);
    Add(TimeBoundSql(false, Dialect), To);
    if (Filter.Person) Add("person_id = ?", *Filter.Person);
    if (!Filter.Controller.empty()) Add("controller = ?", Filter.Controller);
    const std::string Person = " OVER (PARTITION BY person_id";
    Q.Sql = std::string("SELECT person_id, person_name, id, ") +
            (Pg ? PgIsoText("received_at") : std::string("received_at")) +
            ", controller, door, rf, rl, g, d FROM (SELECT person_id, person_name, id, "
            "received_at, controller, door, row_number()" +
            Person + " ORDER BY received_at, id) AS rf, row_number()" + Person +
            " ORDER BY received_at DESC, id DESC) AS rl, sum(CASE WHEN granted THEN 1 ELSE 0 END)" +
            Person + ") AS g, sum(CASE WHEN NOT granted THEN 1 ELSE 0 END)" + Person +
            ") AS d FROM events" + Where + ") AS w WHERE rf = 1 OR rl = 1";
    return Q;
}

std::vector<TAttendanceRow> TStore::Attendance(const TAttendanceFilter &Filter) {
    // Events carry their holder from EventPersonVersion on; before that
    // nobody is known to have been seen.
    if (SchemaVersion() < EventPersonVersion) return {};
    const TSqlQuery Q =
        AttendanceQuery(Filter, PostgresTimes() ? TSqlDialect::Postgres : TSqlDialect::Sqlite);
    std::map<int64_t, TAttendanceRow> People;
    AccessSql(false, [&](TSqlSession &S) {
        People.clear();
        S.Query(Q.Sql, Q.Args, [&](const TSqlRow &R) {
            TAttendanceRow &Row = People[R.Integer(0)];
            Row.Person = R.Integer(0);
            TSighting Seen;
            Seen.Event = R.Integer(2);
            Seen.At = R.Text(3);
            Seen.Controller = R.Text(4);
            Seen.Door = R.Null(5) ? 0 : static_cast<int>(R.Integer(5));
            Row.Granted = R.Integer(8);
            Row.Denied = R.Integer(9);
            if (R.Integer(7) == 1) {  // the latest: its name is the row's
                Row.Name = R.Null(1) ? std::string() : R.Text(1);
                Row.Last = Seen;
            }
            if (R.Integer(6) == 1) Row.First = std::move(Seen);
        });
    });
    std::vector<TAttendanceRow> Out;
    Out.reserve(People.size());
    for (auto &Entry : People) Out.push_back(std::move(Entry.second));
    std::stable_sort(Out.begin(), Out.end(), [](const TAttendanceRow &A, const TAttendanceRow &B) {
        return A.Name != B.Name ? A.Name < B.Name : A.Person < B.Person;
    });
    return Out;
}

}  // namespace virede::gateway
