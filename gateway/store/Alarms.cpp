// The alarms in the store (table alarms, both engines), written once over
// the engines' SQL session.  Every change is one write transaction; the
// unique index alarms_open keeps one open alarm per reason, controller and
// door, also across gateways of one store, and alarms_suppressed one
// operator's clear that holds the condition back (suppressed = 1).
#include <algorithm>

#include "common/TimeText.h"
#include "gateway/store/Store.h"
#include "gateway/store/StoreBase.h"

namespace virede::gateway {

namespace {

// AlarmColumns is defined further down, but a pointer to a literal is set before any dynamic
// initialisation runs, so this string can be built from it here.
const std::string Columns = std::string("id, ") + AlarmColumns;

// Writes the ids as a JSON array without spaces: {3, 17} becomes "[3,17]" and an empty list "[]".
// EventsOf reads this form back.
std::string EventsText(const std::vector<int64_t> &Events) {
    std::string T = "[";
    for (size_t I = 0; I < Events.size(); ++I) T += (I ? "," : "") + std::to_string(Events[I]);
    return T + "]";
}

// Collects runs of digits and takes everything else as a separator, so "[3,17]" gives 3 and 17,
// and "[]" gives nothing. The comma added to Text flushes a number that ends the text. A number
// too large for int64_t makes std::stoll throw.
std::vector<int64_t> EventsOf(const std::string &Text) {
    std::vector<int64_t> Events;
    std::string Digits;
    for (char C : Text + ",") {
        if (C >= '0' && C <= '9') {
            Digits += C;
        } else if (!Digits.empty()) {
            Events.push_back(std::stoll(Digits));
            Digits.clear();
        }
    }
    return Events;
}

}  // namespace

// The order is fixed by AlarmRowOf, which reads these columns by position: reason is offset 1
// after the id and cleared_by offset 13. LogAlarmChange also uses the list for both sides of its
// copy, so alarm_changes needs columns of the same names.
const char *const AlarmColumns =
    "reason, controller, door, detail, events, state, raised_at, condition_ended_at,"
    " acknowledged_at, acknowledged_by, note, cleared_at, cleared_by";

// First is the position of the alarm's id in the row, and the AlarmColumns must follow it
// directly. Queries on alarms pass 0; AlarmChanges passes 1, because the id of the change comes
// before the alarm's.
TAlarmRow AlarmRowOf(const TSqlRow &R, int First) {
    const auto Text = [&](int C) { return R.Text(First + C); };
    // For the columns that stay NULL until the alarm is ended, acknowledged or cleared; callers
    // then test for an empty string instead of NULL.
    const auto TextOr = [&](int C) { return R.Null(First + C) ? std::string() : Text(C); };
    TAlarmRow A;
    A.Id = R.Integer(First);
    A.Reason = Text(1);
    A.Controller = Text(2);
    A.Door = static_cast<int>(R.Integer(First + 3));
    A.Detail = Text(4);
    A.Events = EventsOf(Text(5));
    A.State = Text(6);
    A.RaisedAt = Text(7);
    A.ConditionEndedAt = TextOr(8);
    A.AcknowledgedAt = TextOr(9);
    A.AcknowledgedBy = TextOr(10);
    A.Note = TextOr(11);
    A.ClearedAt = TextOr(12);
    A.ClearedBy = TextOr(13);
    return A;
}

namespace {

TAlarmRow RowOf(const TSqlRow &R) { return AlarmRowOf(R, 0); }

std::optional<TAlarmRow> Find(TSqlSession &S, int64_t Id) {
    std::optional<TAlarmRow> Found;
    S.Query("SELECT " + Columns + " FROM alarms WHERE id = ?", {Id},
            [&](const TSqlRow &R) { Found = RowOf(R); });
    return Found;
}

// The alarm Id that a change is about; none, and a 404 in Refused, when
// there is no such alarm (Refused is reset first: the engines retry the
// transaction).
std::optional<TAlarmRow> FindToChange(TSqlSession &S, int64_t Id,
                                      std::optional<TAccessError> &Refused) {
    Refused.reset();
    std::optional<TAlarmRow> Found = Find(S, Id);
    if (!Found) Refused.emplace(404, "no alarm " + std::to_string(Id));
    return Found;
}

// Open means that the condition still lasts and nobody has cleared the alarm, acknowledged or not.
// An alarm whose condition has ended is not found even while its state is active, so the same
// condition coming back raises a new alarm. The index alarms_open leaves at most one row to find.
std::optional<TAlarmRow> FindOpen(TSqlSession &S, const std::string &Reason,
                                  const std::string &Controller, int Door) {
    std::optional<TAlarmRow> Found;
    S.Query("SELECT " + Columns +
                " FROM alarms WHERE reason = ? AND controller = ? AND door = ?"
                " AND condition_ended_at IS NULL AND state <> 'cleared'",
            {Reason, Controller, int64_t{Door}}, [&](const TSqlRow &R) { Found = RowOf(R); });
    return Found;
}

// The alarm an operator cleared while the condition of Reason, Controller
// and Door lasted, while no gateway has seen that condition end.
std::optional<TAlarmRow> FindSuppressed(TSqlSession &S, const std::string &Reason,
                                        const std::string &Controller, int Door) {
    std::optional<TAlarmRow> Found;
    S.Query("SELECT " + Columns +
                " FROM alarms WHERE reason = ? AND controller = ? AND door = ?"
                " AND suppressed = 1",
            {Reason, Controller, int64_t{Door}}, [&](const TSqlRow &R) { Found = RowOf(R); });
    return Found;
}

// Does nothing when no alarm of this condition is suppressed. It writes no change row, as
// suppressed is not among the AlarmColumns that the log copies.
void EndSuppression(TSqlSession &S, const std::string &Reason, const std::string &Controller,
                    int Door) {
    S.Query(
        "UPDATE alarms SET suppressed = 0 WHERE reason = ? AND controller = ? AND door = ?"
        " AND suppressed = 1",
        {Reason, Controller, int64_t{Door}});
}

}  // namespace

// Tries three cases in order: an open alarm takes in the new events, a suppressed one is returned
// untouched, and otherwise a row is inserted. The second value is true only for an inserted row,
// so a caller can tell a new alarm from a repeat.
std::pair<TAlarmRow, bool> TStore::RaiseAlarm(const TAlarmRow &New) {
    std::pair<TAlarmRow, bool> Result;
    AccessSql(true, [&](TSqlSession &S) {
        if (std::optional<TAlarmRow> Open = FindOpen(S, New.Reason, New.Controller, New.Door)) {
            bool Added = false;
            // Only events the alarm lacks are added. With 3 and 9 stored, a raise with 9 and 5
            // stores "[3,5,9]"; a raise with 9 alone writes nothing and logs no change.
            for (int64_t E : New.Events)
                if (std::find(Open->Events.begin(), Open->Events.end(), E) == Open->Events.end()) {
                    Open->Events.push_back(E);
                    Added = true;
                }
            if (Added) {
                std::sort(Open->Events.begin(), Open->Events.end());
                S.Query("UPDATE alarms SET events = ? WHERE id = ?",
                        {EventsText(Open->Events), Open->Id});
                LogAlarmChange(S, Open->Id);
            }
            Result = {*Open, false};
            return;
        }
        // An operator cleared this alarm while its condition lasted, so raising it again must not
        // bring it back. The cleared alarm is returned as it is, and the new events are not added
        // to it. This holds until EndSuppression runs for the condition.
        if (std::optional<TAlarmRow> Held =
                FindSuppressed(S, New.Reason, New.Controller, New.Door)) {
            Result = {*Held, false};
            return;
        }
        // The state given in New is ignored, as a new alarm starts active. A time given in
        // RaisedAt is kept, and an empty one becomes the current time.
        TAlarmRow A = New;
        A.State = "active";
        if (A.RaisedAt.empty()) A.RaisedAt = common::UtcNow();
        std::sort(A.Events.begin(), A.Events.end());
        S.Query(
            "INSERT INTO alarms (reason, controller, door, detail, events, state, raised_at)"
            " VALUES (?, ?, ?, ?, ?, 'active', ?) RETURNING id",
            {A.Reason, A.Controller, int64_t{A.Door}, A.Detail, EventsText(A.Events), A.RaisedAt},
            [&](const TSqlRow &R) { A.Id = R.Integer(0); });
        // Runs after the insert and in the same transaction, because LogAlarmChange copies the row
        // as the table holds it at that moment.
        LogAlarmChange(S, A.Id);
        Result = {A, true};
    });
    return Result;
}

// Newest first. Empty or zero filter fields put no condition on the query. To page, pass the
// lowest id of one page as Before of the next: after ids 90 to 81, Before = 81 goes on at 80 or
// below.
std::vector<TAlarmRow> TStore::Alarms(const TAlarmFilter &Filter) {
    std::vector<TAlarmRow> Rows;
    // The condition that is true for every row lets each filter below start with AND, whichever of
    // them come first. Args must grow in the same order as the question marks.
    std::string Sql = "SELECT " + Columns + " FROM alarms WHERE 1 = 1";
    std::vector<TSqlValue> Args;
    if (!Filter.State.empty()) {
        Sql += " AND state = ?";
        Args.emplace_back(Filter.State);
    }
    if (!Filter.Controller.empty()) {
        Sql += " AND controller = ?";
        Args.emplace_back(Filter.Controller);
    }
    if (Filter.Before > 0) {
        Sql += " AND id < ?";
        Args.emplace_back(Filter.Before);
    }
    Sql += " ORDER BY id DESC LIMIT ?";
    Args.emplace_back(int64_t{Filter.Limit});
    AccessSql(false, [&](TSqlSession &S) {
        // The body can run again when the engine retries, and rows of a failed attempt must not
        // stay in the result.
        Rows.clear();
        S.Query(Sql, Args, [&](const TSqlRow &R) { Rows.push_back(RowOf(R)); });
    });
    return Rows;
}

std::optional<TAlarmRow> TStore::Alarm(int64_t Id) {
    std::optional<TAlarmRow> Found;
    AccessSql(false, [&](TSqlSession &S) { Found = Find(S, Id); });
    return Found;
}

// Uses the same test for open as FindOpen, so these are the alarms that RaiseAlarm would add
// events to and EndAlarmCondition would end.
std::vector<TAlarmRow> TStore::OpenAlarms() {
    std::vector<TAlarmRow> Rows;
    AccessSql(false, [&](TSqlSession &S) {
        Rows.clear();
        S.Query("SELECT " + Columns +
                    " FROM alarms WHERE condition_ended_at IS NULL AND state <> 'cleared'"
                    " ORDER BY id",
                {}, [&](const TSqlRow &R) { Rows.push_back(RowOf(R)); });
    });
    return Rows;
}

// The conditions for which RaiseAlarm currently holds back a new alarm, oldest alarm first.
std::vector<TAlarmRow> TStore::SuppressedAlarms() {
    std::vector<TAlarmRow> Rows;
    AccessSql(false, [&](TSqlSession &S) {
        Rows.clear();
        S.Query("SELECT " + Columns + " FROM alarms WHERE suppressed = 1 ORDER BY id", {},
                [&](const TSqlRow &R) { Rows.push_back(RowOf(R)); });
    });
    return Rows;
}

// Counts by state alone: an active alarm whose condition has ended still counts until it is
// acknowledged or cleared, and an acknowledged one does not. A reason without active alarms is
// missing from the map, not present with 0.
std::map<std::string, int64_t> TStore::ActiveAlarms() {
    std::map<std::string, int64_t> Counts;
    AccessSql(false, [&](TSqlSession &S) {
        Counts.clear();
        S.Query("SELECT reason, count(*) FROM alarms WHERE state = 'active' GROUP BY reason", {},
                [&](const TSqlRow &R) { Counts[R.Text(0)] = R.Integer(1); });
    });
    return Counts;
}

// Moves an active alarm to acknowledged, or straight to cleared when its condition is already
// over. Throws the 404 of FindToChange for an unknown id and a 409 for any other state, so a
// second acknowledgement cannot overwrite the first one's name and note.
TAlarmRow TStore::AcknowledgeAlarm(int64_t Id, const std::string &By, const std::string &Note) {
    TAlarmRow A;
    // A refusal is thrown after the transaction (which then changed
    // nothing), so that the engines' retries never see it.
    std::optional<TAccessError> Refused;
    AccessSql(true, [&](TSqlSession &S) {
        std::optional<TAlarmRow> Found = FindToChange(S, Id, Refused);
        if (!Found) return;
        // The comma with void() lets the lambda store the refusal and leave in one statement while
        // its return type stays void.
        if (Found->State != "active")
            return Refused.emplace(409, "alarm " + std::to_string(Id) + " is " + Found->State +
                                            ", not active: only an active alarm is acknowledged"),
                   void();
        A = *Found;
        A.AcknowledgedAt = common::UtcNow();
        A.AcknowledgedBy = By;
        A.Note = Note;
        A.State = "acknowledged";
        // Its condition has ended already: nothing is left to wait for.
        if (!A.ConditionEndedAt.empty()) {
            A.State = "cleared";
            A.ClearedAt = A.AcknowledgedAt;
            A.ClearedBy = "condition";
        }
        // While the condition lasts, the clear fields are empty and are bound as TSqlValue()
        // instead of as empty text.
        S.Query(
            "UPDATE alarms SET state = ?, acknowledged_at = ?, acknowledged_by = ?, note = ?,"
            " cleared_at = ?, cleared_by = ? WHERE id = ?",
            {A.State, A.AcknowledgedAt, A.AcknowledgedBy, A.Note,
             A.ClearedAt.empty() ? TSqlValue() : TSqlValue(A.ClearedAt),
             A.ClearedBy.empty() ? TSqlValue() : TSqlValue(A.ClearedBy), A.Id});
        LogAlarmChange(S, A.Id);
    });
    if (Refused) throw *Refused;
    return A;
}

// Clears an active or an acknowledged alarm by hand; one that is cleared already gets a 409, which
// keeps the first clear's time and name. Whether the condition still lasts decides if the alarm
// also becomes suppressed.
TAlarmRow TStore::ClearAlarm(int64_t Id, const std::string &By) {
    TAlarmRow A;
    std::optional<TAccessError> Refused;
    AccessSql(true, [&](TSqlSession &S) {
        std::optional<TAlarmRow> Found = FindToChange(S, Id, Refused);
        if (!Found) return;
        if (Found->State == "cleared")
            return Refused.emplace(409, "alarm " + std::to_string(Id) + " is cleared already"),
                   void();
        A = *Found;
        A.State = "cleared";
        A.ClearedAt = common::UtcNow();
        A.ClearedBy = By;
        // Cleared while its condition lasts: the condition is suppressed
        // until a gateway sees it end (one suppression per condition).
        const bool Present = A.ConditionEndedAt.empty();
        // Must come before the update: the index alarms_suppressed allows one suppressed row per
        // condition, so an older one has to give way before this row takes its place.
        if (Present) EndSuppression(S, A.Reason, A.Controller, A.Door);
        S.Query(
            "UPDATE alarms SET state = 'cleared', cleared_at = ?, cleared_by = ?, suppressed = ?"
            " WHERE id = ?",
            {A.ClearedAt, A.ClearedBy, int64_t{Present ? 1 : 0}, A.Id});
        LogAlarmChange(S, A.Id);
    });
    if (Refused) throw *Refused;
    return A;
}

// Ends the suppression and the open alarm of a condition. An acknowledged alarm is cleared at
// once, with the same time for both; an active one stays active with its end time set, and
// AcknowledgeAlarm clears it later. Returns the alarm as changed, or none when no alarm was open.
std::optional<TAlarmRow> TStore::EndAlarmCondition(const std::string &Reason,
                                                   const std::string &Controller, int Door) {
    std::optional<TAlarmRow> Ended;
    AccessSql(true, [&](TSqlSession &S) {
        // Done before the search for an open alarm, and even if there is none: a suppressed alarm
        // is a cleared one, which FindOpen does not return. Without this step the condition could
        // never raise an alarm again.
        EndSuppression(S, Reason, Controller, Door);
        Ended = FindOpen(S, Reason, Controller, Door);
        if (!Ended) return;
        Ended->ConditionEndedAt = common::UtcNow();
        if (Ended->State == "acknowledged") {
            Ended->State = "cleared";
            Ended->ClearedAt = Ended->ConditionEndedAt;
            Ended->ClearedBy = "condition";
        }
        S.Query(
            "UPDATE alarms SET condition_ended_at = ?, state = ?, cleared_at = ?, cleared_by = ?"
            " WHERE id = ?",
            {Ended->ConditionEndedAt, Ended->State,
             Ended->ClearedAt.empty() ? TSqlValue() : TSqlValue(Ended->ClearedAt),
             Ended->ClearedBy.empty() ? TSqlValue() : TSqlValue(Ended->ClearedBy), Ended->Id});
        LogAlarmChange(S, Ended->Id);
    });
    return Ended;
}

}  // namespace virede::gateway
