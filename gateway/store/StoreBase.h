// What the SQLite and PostgreSQL stores share: group commit of events, the
// history query, and small helpers.  Internal to the store.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "Schema.h"
#include "Store.h"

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

protected:
    // Commits every event of Batch in one transaction, filling Results in
    // the same order; throws TStoreError with nothing of the batch
    // committed (or, for an answer lost with the connection, possibly all
    // of it: the records are then delivered again and found as repeats).
    virtual void CommitBatch(const std::vector<const TNewEvent *> &Batch,
                             std::vector<TCommitResult> &Results) = 0;
    void SetHealthy(bool Healthy) { FHealthy.store(Healthy); }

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
};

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
int ClampLimit(int Limit);
// A time bound in the stored form "YYYY-MM-DDTHH:MM:SS.mmmZ", so that text
// comparison is time order: "2026-12-24", "2026-12-24T11:00Z" and
// "2026-12-24T11:00:00Z" all become "2026-12-24T11:00:00.000Z" (UTC).
// Anything else is given back as it is.
std::string StoredTime(const std::string &Time);

// Now in UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string StoreUtcNow();
// Two hex digits per byte back to bytes; false when malformed.
bool FromHex(const std::string &Hex, uint8_t *Bytes, size_t Count);

// The engines, opened and migrated up to TargetVersion (the latest by
// default; an older one only for tests of the migrations).
std::unique_ptr<TStore> OpenSqliteStore(const TStoreConfig &Config, const std::string &GatewayId,
                                        int TargetVersion = 0);
std::unique_ptr<TStore> OpenPostgresStore(const TStoreConfig &Config,
                                          const std::string &GatewayId, int TargetVersion = 0);

}  // namespace virede::gateway
