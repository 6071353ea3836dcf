// The change logs that webhooks deliver from (alarm_changes,
// lockdown_changes, sync_changes; schema 18), written once over the
// engines' SQL session.  Every row is written inside the write transaction
// of the change it records, and writes over AccessSql are taken in turn
// (SQLite's one writer; on PostgreSQL the access data's advisory lock), so
// ids are handed out in commit order: a reader that has seen id N has seen
// every row below it.
#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/TimeText.h"
#include "gateway/store/StoreBase.h"

namespace virede::gateway {

namespace {

// The highest id in Table, or 0 when it is empty. Table goes into the SQL as text, so it must be a
// fixed name, as it is in the callers here. Read runs the body in a read session; the callers wrap
// AccessSql in it, as this function is not a member.
int64_t LastId(const char *Table,
               const std::function<void(const std::function<void(TSqlSession &)> &)> &Read) {
    int64_t Last = 0;
    Read([&](TSqlSession &S) {
        Last = 0;
        S.Query(std::string("SELECT COALESCE(max(id), 0) FROM ") + Table, {},
                [&](const TSqlRow &R) { Last = R.Integer(0); });
    });
    return Last;
}

}  // namespace

// Whether the schema has the change tables. The answer is kept in FChangeLogs, where a value below
// 0 means not asked yet, so the schema version is not looked up for every change. On an older
// schema the writers skip the log and the readers return nothing.
bool TStore::ChangeLogs() {
    int Known = FChangeLogs.load();
    if (Known < 0) {
        Known = SchemaVersion() >= ChangeLogsVersion ? 1 : 0;
        FChangeLogs.store(Known);
    }
    return Known == 1;
}

// Copies the alarm's whole row, so a reader gets the state as of this change even if the alarm has
// moved on since. Call it after the update or insert and with the same session S; called earlier,
// it would record the old values.
void TStore::LogAlarmChange(TSqlSession &S, int64_t Id) {
    if (!ChangeLogs()) return;
    S.Query(std::string("INSERT INTO alarm_changes (alarm, changed_at, ") + AlarmColumns +
                ") SELECT id, ?, " + AlarmColumns + " FROM alarms WHERE id = ?",
            {common::UtcNow(), Id});
}

// Each pair holds the id of the change and the alarm as it was then. Pass the last change id as
// the next After: with changes 41, 42 and 43, After = 40 and Limit = 2 give 41 and 42, and After =
// 42 gives 43.
std::vector<std::pair<int64_t, TAlarmRow>> TStore::AlarmChanges(int64_t After, int Limit) {
    std::vector<std::pair<int64_t, TAlarmRow>> Rows;
    if (!ChangeLogs()) return Rows;
    AccessSql(false, [&](TSqlSession &S) {
        Rows.clear();
        S.Query(std::string("SELECT id, alarm, ") + AlarmColumns +
                    " FROM alarm_changes WHERE id > ? ORDER BY id LIMIT ?",
                {After, int64_t{Limit}},
                [&](const TSqlRow &R) { Rows.emplace_back(R.Integer(0), AlarmRowOf(R, 1)); });
    });
    return Rows;
}

int64_t TStore::LastAlarmChange() {
    if (!ChangeLogs()) return 0;
    return LastId("alarm_changes", [this](const auto &Body) { AccessSql(false, Body); });
}

// Locks all the given controllers in one transaction and logs them as one engage change, not one
// per controller. That change takes its reason, name and time from the first row, so the rows
// should belong to one engagement.
void TStore::WriteLockdown(const std::vector<TLockdownRow> &Rows) {
    AccessSql(true, [&](TSqlSession &S) {
        nlohmann::json Names = nlohmann::json::array();
        for (const TLockdownRow &R : Rows) {
            // A controller already locked gets the new reason and name but keeps its since, the
            // time when its lockdown began.
            S.Query(
                "INSERT INTO lockdown (controller, reason, locked_by, since) VALUES (?, ?, ?, ?)"
                " ON CONFLICT (controller) DO UPDATE SET reason = excluded.reason,"
                " locked_by = excluded.locked_by",
                {R.Controller, R.Reason, R.By, R.Since});
            Names.push_back(R.Controller);
        }
        if (Rows.empty() || !ChangeLogs()) return;
        // Makes the logged list independent of the order of Rows: B then A is stored as ["A","B"].
        std::sort(Names.begin(), Names.end());
        S.Query(
            "INSERT INTO lockdown_changes (action, controllers, reason, changed_by, changed_at)"
            " VALUES ('engage', ?, ?, ?, ?)",
            {Names.dump(), Rows.front().Reason, Rows.front().By, Rows.front().Since});
    });
}

// Lifts every lockdown at once. If none was in force, nothing is logged.
void TStore::WriteClearLockdown(const std::string &By) {
    AccessSql(true, [&](TSqlSession &S) {
        nlohmann::json Names = nlohmann::json::array();
        // The names have to be read before the delete, which leaves no trace of who was locked.
        S.Query("SELECT controller FROM lockdown ORDER BY controller", {},
                [&](const TSqlRow &R) { Names.push_back(R.Text(0)); });
        S.Query("DELETE FROM lockdown", {});
        if (Names.empty() || !ChangeLogs()) return;
        S.Query(
            "INSERT INTO lockdown_changes (action, controllers, reason, changed_by, changed_at)"
            " VALUES ('clear', ?, '', ?, ?)",
            {Names.dump(), By, common::UtcNow()});
    });
}

std::vector<TLockdownChange> TStore::LockdownChanges(int64_t After, int Limit) {
    std::vector<TLockdownChange> Rows;
    if (!ChangeLogs()) return Rows;
    AccessSql(false, [&](TSqlSession &S) {
        Rows.clear();
        S.Query(
            "SELECT id, action, controllers, reason, changed_by, changed_at FROM lockdown_changes"
            " WHERE id > ? ORDER BY id LIMIT ?",
            {After, int64_t{Limit}}, [&](const TSqlRow &R) {
                TLockdownChange C;
                C.Id = R.Integer(0);
                C.Action = R.Text(1);
                // With exceptions turned off, text that is not JSON gives a value that is no
                // array. The change is then still returned, with no controllers, so one bad row
                // does not stop a reader from getting past it.
                const nlohmann::json Names = nlohmann::json::parse(R.Text(2), nullptr, false);
                if (Names.is_array())
                    for (const auto &N : Names)
                        if (N.is_string()) C.Controllers.push_back(N.get<std::string>());
                C.Reason = R.Text(3);
                C.By = R.Text(4);
                C.At = R.Text(5);
                Rows.push_back(std::move(C));
            });
    });
    return Rows;
}

int64_t TStore::LastLockdownChange() {
    if (!ChangeLogs()) return 0;
    return LastId("lockdown_changes", [this](const auto &Body) { AccessSql(false, Body); });
}

// Writes a row only when State differs from the controller's last recorded one: A, A, B, A leaves
// the three rows A, B, A. New Data with the same state is not recorded. Returns whether a row was
// written.
bool TStore::RecordSyncState(const std::string &Controller, const std::string &State,
                             const std::string &Data) {
    if (!ChangeLogs()) return false;
    bool Written = false;
    AccessSql(true, [&](TSqlSession &S) {
        // Reset on each run of the body, so a retry that finds the state already recorded does not
        // report the failed attempt's write.
        Written = false;
        std::optional<std::string> Last;
        S.Query("SELECT state FROM sync_changes WHERE controller = ? ORDER BY id DESC LIMIT 1",
                {Controller}, [&](const TSqlRow &R) { Last = R.Text(0); });
        // For a controller without rows Last is empty, which equals no State, so its first state
        // is written.
        if (Last == State) return;
        S.Query(
            "INSERT INTO sync_changes (controller, state, changed_at, data) VALUES (?, ?, ?, ?)",
            {Controller, State, common::UtcNow(), Data});
        Written = true;
    });
    return Written;
}

std::vector<TSyncChange> TStore::SyncChanges(int64_t After, int Limit) {
    std::vector<TSyncChange> Rows;
    if (!ChangeLogs()) return Rows;
    AccessSql(false, [&](TSqlSession &S) {
        Rows.clear();
        S.Query(
            "SELECT id, controller, state, changed_at, data FROM sync_changes WHERE id > ?"
            " ORDER BY id LIMIT ?",
            {After, int64_t{Limit}}, [&](const TSqlRow &R) {
                // Filled by position, so the selected columns must stay in the order of
                // TSyncChange's members.
                Rows.push_back({R.Integer(0), R.Text(1), R.Text(2), R.Text(3), R.Text(4)});
            });
    });
    return Rows;
}

int64_t TStore::LastSyncChange() {
    if (!ChangeLogs()) return 0;
    return LastId("sync_changes", [this](const auto &Body) { AccessSql(false, Body); });
}

}  // namespace virede::gateway
