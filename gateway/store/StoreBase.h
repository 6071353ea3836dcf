// What the SQLite and PostgreSQL stores share: group commit of events, the
// history query, and small helpers.  Internal to the store.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "gateway/store/Schema.h"
#include "gateway/store/Store.h"
#include "gateway/store/StoreValue.h"
#include "common/TimeText.h"

namespace virede::gateway {

// Events are committed by one writer thread of the store, started with the
// first event.  SubmitEvent queues an event and returns at once; the
// writer takes everything queued into one transaction (one fsync), again
// and again while the queue is not empty, and then fulfils each event's
// future with its own result or the batch's TStoreError.  Ids are handed
// out in commit order.  Only the callers whose events were committed are
// woken, each by its own future, and a caller that collects its result
// after the commit ended (a link worker, after the pause before its
// acknowledgement) is not woken at all.  CommitEvent is SubmitEvent and the
// wait.  The engines call StopCommits first in their destructors: the
// writer commits what is queued and ends; events submitted after that
// fail.
class TGroupCommitStore : public TStore {
public:
    ~TGroupCommitStore() override;
    TCommitResult CommitEvent(const TNewEvent &Event) final;
    std::future<TCommitResult> SubmitEvent(std::shared_ptr<const TNewEvent> Event) final;
    double CommitSecondsTotal() override;
    uint64_t Commits() override;
    bool Healthy() override { return FHealthy.load(); }
    std::string Problem() override;

protected:
    // Commits every event of Batch in one transaction, filling Results in
    // the same order; throws TStoreError with nothing of the batch
    // committed (or, for an answer lost with the connection, possibly all
    // of it: the records are then delivered again and found as repeats).
    // Called on the writer thread only.
    virtual void CommitBatch(const std::vector<const TNewEvent *> &Batch,
                             std::vector<TCommitResult> &Results) = 0;
    // Ends the writer after it committed what is queued (before the
    // engine's connection goes).
    void StopCommits();
    void SetHealthy(bool Healthy, const std::string &Why = "");
    // Runs a write other than of events: the store is healthy when it
    // succeeds, and not when it throws TStoreError.
    void TrackHealth(const std::function<void()> &Write);

private:
    struct TPending {
        std::shared_ptr<const TNewEvent> Event;
        std::promise<TCommitResult> Promise;
    };
    void WriteEvents();
    void CommitPending(std::vector<TPending> &Batch);

    std::mutex FQueueMutex;
    std::condition_variable FQueueChanged;  // the writer waits on it
    std::vector<TPending> FQueue;
    bool FStopping = false;
    std::thread FWriterThread;
    std::mutex FStatsMutex;
    double FCommitSeconds = 0;
    uint64_t FCommits = 0;
    std::atomic<bool> FHealthy{true};
    std::mutex FProblemMutex;
    std::string FProblem;
};

// The read connections of a store: at most Most at once, an idle one used
// again.  Use hands Body an idle connection, or none when there is none
// idle (Body then opens one in place), and waits while Most are in use.  A
// connection whose Body threw is not used again.
template <typename TConnection>
class TConnectionPool {
public:
    explicit TConnectionPool(size_t Most) : FMost(Most) {}

    void Use(const std::function<void(std::unique_ptr<TConnection> &)> &Body) {
        Use(std::chrono::steady_clock::time_point::max(), Body);
    }
    // The same, waiting for a connection until Deadline at most: false
    // (Body not run) when none became free by then.
    bool Use(std::chrono::steady_clock::time_point Deadline,
             const std::function<void(std::unique_ptr<TConnection> &)> &Body) {
        std::unique_ptr<TConnection> Connection;
        {
            std::unique_lock<std::mutex> Lock(FMutex);
            const auto Free = [&] { return !FIdle.empty() || FOpen < FMost; };
            if (Deadline == std::chrono::steady_clock::time_point::max())
                FFree.wait(Lock, Free);
            else if (!FFree.wait_until(Lock, Deadline, Free))
                return false;
            if (!FIdle.empty()) {
                Connection = std::move(FIdle.back());
                FIdle.pop_back();
            } else {
                ++FOpen;
            }
        }
        try {
            Body(Connection);
        } catch (...) {
            Connection.reset();
            Give(nullptr);
            throw;
        }
        Give(std::move(Connection));
        return true;
    }

private:
    // Back to the pool, or (none) a place for a new connection.
    void Give(std::unique_ptr<TConnection> Connection) {
        {
            std::lock_guard<std::mutex> Lock(FMutex);
            if (Connection)
                FIdle.push_back(std::move(Connection));
            else
                --FOpen;
        }
        FFree.notify_one();
    }

    const size_t FMost;
    std::mutex FMutex;
    std::condition_variable FFree;
    std::vector<std::unique_ptr<TConnection>> FIdle;
    size_t FOpen = 0;  // idle or in use
};

// The schema versions that brought the history indexes with event_order,
// the per-controller counters, and the latest time in event_order.
constexpr int TimeOrderVersion = 4;
constexpr int CountersVersion = 5;
// The version that brought the access tables (people, cards, groups).
constexpr int AccessVersion = 7;
// The version that brought events.live.
constexpr int LiveVersion = 9;
// event_order.latest_at (PostgreSQL): the latest received_at stored.
constexpr int LatestAtVersion = 10;
// card_sync: what each managed controller acknowledged.
constexpr int CardSyncVersion = 11;
// The version that brought the operators and the audit chain.
constexpr int AuditChainVersion = 14;
// The version that brought the alarms.
constexpr int AlarmsVersion = 15;
// The audit's role, client and subject; events.card_mark; erasures.
constexpr int AuditDetailVersion = 16;
// The version that brought the operators' sessions.
constexpr int SessionsVersion = 17;
// events.person_id and person_name: the card's holder when it was stored.
constexpr int EventPersonVersion = 18;
// events.commanded_by: who sent the door command that logged the record.
constexpr int CommandedByVersion = 19;
// The change logs of alarms, lockdowns and sync states (webhooks).
constexpr int ChangeLogsVersion = 20;
// The triggers that notify other gateways of committed events and access
// changes (PostgreSQL: channels virede_events and virede_access).
constexpr int NotifyVersion = 22;

// A controller's row of event_counters.
struct TCounter {
    int64_t Events = 0;
    int64_t LastId = 0;
    std::string LastAt;  // the latest received_at, stored form
};

// The event counters held in memory.  A commit of this process sets the
// totals that its transaction wrote; the rows that other processes changed
// (another gateway on the same PostgreSQL database) are read back at most
// once per ProbeInterval, as the rows whose last_id is above the highest one
// read before: ids become visible in increasing order, so nothing is
// missed.  A row replaces what is held only when its last_id is higher, so
// a late answer never takes a count back.
class TEventCounters {
public:
    using TRow = std::function<void(const std::string &Controller, const TCounter &Counter)>;
    // Load gives every row with last_id above After to Row; it throws
    // TStoreError when the store cannot be read.
    using TLoad = std::function<void(int64_t After, const TRow &Row)>;
    static constexpr std::chrono::milliseconds ProbeInterval{250};

    explicit TEventCounters(TLoad Load) : FLoad(std::move(Load)) {}
    void Merge(const std::string &Controller, const TCounter &Counter);
    // Events of Controller ("" for all); throws the last probe's error
    // while the store cannot be read.
    int64_t Count(const std::string &Controller);
    // Reads the changed rows now (at opening); the first count reads again.
    void Probe();

private:
    void MergeLocked(const std::string &Controller, const TCounter &Counter);
    void ProbeLocked();
    TLoad FLoad;
    std::mutex FMutex;
    std::map<std::string, TCounter, std::less<>> FCounters;
    int64_t FTotal = 0;
    int64_t FProbed = 0;                               // the highest last_id read by a probe
    std::chrono::steady_clock::time_point FProbeAt{};  // none: due
    std::string FProbeError;
};

// Milliseconds since 1970 of a time in the stored form; -1 otherwise.
int64_t StoredTimeMs(const std::string &Time);

// The lateness of a batch: how far its events' received_at fall behind the
// latest one stored before each (Latest: the store's latest before the
// batch, stored form or empty).  Times not in the stored form count as a
// century late, which turns the id bounds of time ranges off.
int64_t BatchLatenessMs(std::string Latest, const std::vector<std::string> &Times);

// One transaction of a migration, in an engine's terms.
class TMigrationStep {
public:
    virtual ~TMigrationStep() = default;
    virtual void Exec(const std::string &Sql) = 0;
    // The version in schema_version; -1 when it has no row.
    virtual int Version() = 0;
};

// Migrates a store's schema up to Target: InTransaction runs its function
// in one write transaction (under the engine's migration lock where
// gateways share the database).  Every migration above the stored version
// is applied in a transaction of its own together with its version, and
// skipped when another process applied it meanwhile.  A schema newer than
// this gateway knows is refused.
void MigrateSchema(
    const std::string &Describe, TSqlDialect Dialect, int Target,
    const std::function<void(const std::function<void(TMigrationStep &)> &)> &InTransaction);

// An argument of a statement (TSqlValue): StoreValue.h.
// A query with its arguments, in the placeholder style of a dialect.
struct TSqlQuery {
    std::string Sql;
    std::vector<TSqlValue> Args;
};

// The columns that every event query selects, in this order: id,
// controller, tag, raw (SQLite: the blob; PostgreSQL: hex text),
// received_at, gateway, card, door, event, granted, reason, event_time, live,
// person_id, person_name, commanded_by.  TimeOrder: the schema has
// event_order (version 4 on), so that a time range is also a range of
// ids.  Live: the schema has events.live (the thirteenth column; else NULL
// in its place).  Person: it has events.person_id and person_name (else
// NULLs, and a person filter finds nothing).  By: it has
// events.commanded_by (the sixteenth; else NULL).
TSqlQuery EventsQuery(const TEventFilter &Filter, TSqlDialect Dialect, bool TimeOrder = true,
                      bool Live = true, bool Person = true, bool By = true);
// The attendance query (Attendance.cpp) in Dialect's placeholders:
// person_id, person_name, id, received_at, controller, door, first (1 for
// the person's earliest row), last (1 for the latest), granted, denied.
TSqlQuery AttendanceQuery(const TAttendanceFilter &Filter, TSqlDialect Dialect);
// A time in the stored form "YYYY-MM-DDTHH:MM:SS.mmmZ".
bool IsStoredTime(const std::string &Time);
// The condition on id that a lower (From) or upper (To) time bound implies;
// one placeholder, the bound.
std::string TimeBoundSql(bool Lower, TSqlDialect Dialect);
std::string EventsPerHourSql(TSqlDialect Dialect);
// PostgreSQL keeps times as timestamptz: this expression gives Column in
// the stored text form "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC), as SQLite holds it.
std::string PgIsoText(const std::string &Column);
int ClampLimit(int Limit);
// A time bound in the stored form "YYYY-MM-DDTHH:MM:SS.mmmZ", so that text
// comparison is time order: "2026-12-24", "2026-12-24T11:00Z" and
// "2026-12-24T11:00:00Z" all become "2026-12-24T11:00:00.000Z" (UTC).
// Anything else is given back as it is.
std::string StoredTime(const std::string &Time);

// An alarm's columns after its id, as the alarms table and the change log
// alarm_changes both hold them (Alarms.cpp), and the alarm read out of a
// row that has its id at column First and these columns after it.
extern const char *const AlarmColumns;
TAlarmRow AlarmRowOf(const TSqlRow &Row, int First);

// Now in UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ".
inline std::string StoreUtcNow() { return common::UtcNow(); }

// The engines, opened and migrated up to TargetVersion (the latest by
// default; an older one only for tests of the migrations).
std::unique_ptr<TStore> OpenSqliteStore(const TStoreConfig &Config, const std::string &GatewayId,
                                        int TargetVersion = 0);
std::unique_ptr<TStore> OpenPostgresStore(const TStoreConfig &Config, const std::string &GatewayId,
                                          int TargetVersion = 0);

}  // namespace virede::gateway
