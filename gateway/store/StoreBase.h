// What the SQLite and PostgreSQL stores share: group commit of events, the
// history query, and small helpers.  Internal to the store.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "Schema.h"
#include "Store.h"
#include "common/TimeText.h"

namespace virede::gateway {

// CommitEvent is called from many link workers at once.  The callers that
// arrive while a transaction is being committed wait in a queue; the
// first of them to find no commit running takes the whole queue into one
// transaction (one fsync), and every caller in it gets its own result or
// the same TStoreError.  Ids are handed out in commit order.
class TGroupCommitStore : public TStore {
public:
    TCommitResult CommitEvent(const TNewEvent &Event) final;
    double CommitSecondsTotal() override;
    uint64_t Commits() override;
    bool Healthy() override { return FHealthy.load(); }
    std::string Problem() override;

protected:
    // Commits every event of Batch in one transaction, filling Results in
    // the same order; throws TStoreError with nothing of the batch
    // committed (or, for an answer lost with the connection, possibly all
    // of it: the records are then delivered again and found as repeats).
    virtual void CommitBatch(const std::vector<const TNewEvent *> &Batch,
                             std::vector<TCommitResult> &Results) = 0;
    void SetHealthy(bool Healthy, const std::string &Why = "");
    // Runs a write other than of events: the store is healthy when it
    // succeeds, and not when it throws TStoreError.
    void TrackHealth(const std::function<void()> &Write);

private:
    struct TPending {
        const TNewEvent *Event = nullptr;
        TCommitResult Result;
        std::string Error;
        bool Failed = false;
        bool Done = false;
    };
    std::mutex FQueueMutex;
    std::condition_variable FQueueChanged;
    std::vector<TPending *> FQueue;
    bool FLeading = false;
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
template <typename TConnection> class TConnectionPool {
public:
    explicit TConnectionPool(size_t Most) : FMost(Most) {}

    void Use(const std::function<void(std::unique_ptr<TConnection> &)> &Body) {
        std::unique_ptr<TConnection> Connection;
        {
            std::unique_lock<std::mutex> Lock(FMutex);
            FFree.wait(Lock, [&] { return !FIdle.empty() || FOpen < FMost; });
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
void MigrateSchema(const std::string &Describe, TSqlDialect Dialect, int Target,
                   const std::function<void(const std::function<void(TMigrationStep &)> &)> &InTransaction);

// An argument of a statement: NULL, an integer, text, or a record's bytes.
using TSqlValue = std::variant<std::monostate, int64_t, std::string, TRecord>;
// A query with its arguments, in the placeholder style of a dialect.
struct TSqlQuery {
    std::string Sql;
    std::vector<TSqlValue> Args;
};

// The columns that every event query selects, in this order: id,
// controller, tag, raw (SQLite: the blob; PostgreSQL: hex text),
// received_at, gateway, card, door, event, granted, reason, event_time.
TSqlQuery EventsQuery(const TEventFilter &Filter, TSqlDialect Dialect);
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

// Now in UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ".
inline std::string StoreUtcNow() { return common::UtcNow(); }

// The engines, opened and migrated up to TargetVersion (the latest by
// default; an older one only for tests of the migrations).
std::unique_ptr<TStore> OpenSqliteStore(const TStoreConfig &Config, const std::string &GatewayId,
                                        int TargetVersion = 0);
std::unique_ptr<TStore> OpenPostgresStore(const TStoreConfig &Config,
                                          const std::string &GatewayId, int TargetVersion = 0);

}  // namespace virede::gateway
