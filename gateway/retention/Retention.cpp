/*
 * Deletes old rows from the store in batches, on a thread of its own and on request. Loop and
 * outside callers both go through RunNow, which works out how far the outlets have got, asks
 * RetainedTables for the tables with their bounds, prunes each and then the audit. FRunMutex is
 * held for a whole run, FMutex only for moments to guard the stop flag and the counters, so Stop
 * and WriteMetrics can take it while a run is under way. SetStreamFloor comes before Start,
 * because runs read the function without a lock.
 */
#include "gateway/retention/Retention.h"

#include <algorithm>
#include <chrono>

#include "common/TimeText.h"
#include "gateway/common/Log.h"

namespace virede::gateway {

namespace {

// The time Days ago, in the stored form.
std::string DaysAgo(int Days) {
    return common::UtcText(std::chrono::system_clock::now() - std::chrono::hours(24) * Days);
}

// Batches of one table at most, per run: a bound on a run's length (the
// next run goes on where this one stopped).
constexpr int MaxBatches = 100000;

}  // namespace

// Days of 0 or less stays in the list and is skipped by RunNow. An empty ChangeFloors leaves the
// three change tables out altogether, which is how a store without change logs is told apart from
// one whose changes are all delivered.
std::vector<TRetentionTable> RetainedTables(const TRetentionConfig &Config, int64_t EventsFloor,
                                            const std::map<std::string, int64_t> &ChangeFloors) {
    std::vector<TRetentionTable> Tables = {
        {"events", "received_at", Config.EventsDays, EventsFloor, "", false},
        // Alarms once cleared (an open one stays, whatever its age); their
        // times are text on both engines.
        {"alarms", "raised_at", Config.AlarmsDays, INT64_MAX, "state = 'cleared'", true},
    };
    // The webhooks' change logs: an alarm's changes as long as alarms are
    // kept, the lockdowns' and the sync states' as long as events; a
    // change a webhook has still to deliver stays.
    const auto Floor = [&](const char *Kind) {
        const auto It = ChangeFloors.find(Kind);
        // INT64_MAX holds nothing back: age alone decides.
        return It == ChangeFloors.end() ? INT64_MAX : It->second;
    };
    if (!ChangeFloors.empty()) {
        Tables.push_back(
            {"alarm_changes", "changed_at", Config.AlarmsDays, Floor("alarms"), "", true});
        Tables.push_back(
            {"lockdown_changes", "changed_at", Config.EventsDays, Floor("lockdown"), "", true});
        Tables.push_back(
            {"sync_changes", "changed_at", Config.EventsDays, Floor("sync"), "", true});
    }
    return Tables;
}

TRetention::TRetention(const TConfig &Config, TStore &Store) : FConfig(Config), FStore(Store) {}

TRetention::~TRetention() { Stop(); }

void TRetention::SetStreamFloor(std::function<int64_t()> Floor) { FStreamFloor = std::move(Floor); }

void TRetention::Start() {
    FThread = std::thread([this] { Loop(); });
}

void TRetention::Stop() {
    {
        // Set under the mutex, so that Loop cannot miss the wake between testing the flag and
        // going to sleep. The flag is never cleared: after Stop a new Loop would return at once,
        // and RunNow would prune nothing.
        std::lock_guard Lock(FMutex);
        FStopping = true;
    }
    FWake.notify_all();
    // The test lets Stop run without a Start, and a second time from the destructor. The join
    // waits for the batch in progress, not for the whole run.
    if (FThread.joinable()) FThread.join();
}

void TRetention::Loop() {
    // The first run comes a minute after the start, later ones IntervalS after the end of the run
    // before. The steady clock keeps changes of the system time out of the waiting.
    auto Next = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        {
            std::unique_lock Lock(FMutex);
            if (FWake.wait_until(Lock, Next, [this] { return FStopping; })) return;
        }
        RunNow();
        Next = std::chrono::steady_clock::now() + std::chrono::seconds(FConfig.Retention.IntervalS);
    }
}

TRetentionReport TRetention::RunNow() {
    std::lock_guard Run(FRunMutex);
    TRetentionReport Report;
    const TRetentionConfig &C = FConfig.Retention;
    const auto Stopping = [this] {
        std::lock_guard Lock(FMutex);
        return FStopping;
    };
    try {
        std::vector<std::string> Hooks;
        for (const TWebhookConfig &W : FConfig.Webhooks)
            if (std::find(W.Kinds.begin(), W.Kinds.end(), "events") != W.Kinds.end())
                Hooks.push_back(W.Url);
        int64_t Floor = FStore.DeliveredEvents(FConfig.Mqtt.Enabled, Hooks);
        // The slowest outlet decides: with 500 delivered and a stream's floor at 420, the bound is
        // 420.
        if (FStreamFloor) Floor = std::min(Floor, FStreamFloor());
        Report.KeptAbove = Floor;
        std::map<std::string, int64_t> ChangeFloors;
        if (FStore.KeepsChangeLogs())
            for (const char *Kind : {"alarms", "lockdown", "sync"}) {
                std::vector<std::string> Takers;
                for (const TWebhookConfig &W : FConfig.Webhooks)
                    if (std::find(W.Kinds.begin(), W.Kinds.end(), Kind) != W.Kinds.end())
                        Takers.push_back(W.Url);
                // Set even when no webhook takes this kind, so the map is empty only if the store
                // keeps no change logs.
                ChangeFloors[Kind] = FStore.DeliveredChanges(Kind, Takers);
            }
        for (const TRetentionTable &T : RetainedTables(C, Floor, ChangeFloors)) {
            if (T.Days <= 0) continue;
            const std::string Before = DaysAgo(T.Days);
            Report.Before[T.Table] = Before;
            // Creates the entry at 0, so a table with nothing old enough is still reported.
            // Counting through the reference after each batch keeps the sum right if a later batch
            // throws.
            int64_t &Removed = Report.Removed[T.Table];
            for (int I = 0; I < MaxBatches && !Stopping(); ++I) {
                const int64_t N = FStore.PruneRows(T, Before, C.BatchRows);
                Removed += N;
                // A short batch means nothing is left: with batches of 1000, 2500 old rows go as
                // 1000, 1000 and 500. The stop flag is looked at between batches.
                if (N < C.BatchRows) break;
            }
        }
        if (C.AuditDays > 0) {
            const std::string Before = DaysAgo(C.AuditDays);
            Report.Before["audit"] = Before;
            int64_t &Removed = Report.Removed["audit"];
            for (int I = 0; I < MaxBatches && !Stopping(); ++I) {
                const int64_t N = FStore.PruneAudit(Before, C.BatchRows);
                Removed += N;
                if (N < C.BatchRows) break;
            }
        }
    } catch (const std::exception &E) {
        // An error ends this run for the tables still to come; the next run tries them again.
        Report.Error = E.what();
    }
    std::string Said;
    for (const auto &[Table, N] : Report.Removed)
        Said += (Said.empty() ? "" : ", ") + std::to_string(N) + " " + Table + " older than " +
                Report.Before[Table];
    if (Said.empty()) Said = "nothing to remove (every table is kept for ever)";
    {
        // Rows removed before a failure count too, since they are gone from the store.
        std::lock_guard Lock(FMutex);
        ++FRuns;
        if (!Report.Error.empty()) ++FFailures;
        for (const auto &[Table, N] : Report.Removed) FRemovedTotal[Table] += N;
        FLastRunAt =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
    }
    if (Report.Error.empty())
        LogInfo("retention: removed " + Said);
    else
        LogError("retention: " + Report.Error + " (removed before: " + Said + ")");
    return Report;
}

void TRetention::WriteMetrics(TMetricsWriter &Out) {
    std::lock_guard Lock(FMutex);
    Out.Family("virede_retention_removed_total", "counter",
               "Rows removed by retention since the start, per table");
    // A fixed list, so each table has a sample of 0 before its first run. A new table must be
    // added here as well to show up in the metrics.
    for (const char *Table :
         {"events", "alarms", "audit", "alarm_changes", "lockdown_changes", "sync_changes"})
        Out.Sample("virede_retention_removed_total", "table", Table,
                   FRemovedTotal.count(Table) ? FRemovedTotal.at(Table) : 0);
    Out.Single("virede_retention_runs_total", "counter", "Retention runs since the start", FRuns);
    Out.Single("virede_retention_failures_total", "counter",
               "Retention runs that stopped on a store error", FFailures);
    Out.Single("virede_retention_last_run_seconds", "gauge",
               "When retention last ran (seconds since 1970; 0: not yet)", FLastRunAt);
}

}  // namespace virede::gateway
