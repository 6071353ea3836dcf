#include "StoreBase.h"

#include <chrono>
#include <ctime>

#include "common/TimeForms.h"

namespace virede::gateway {

TCommitResult TGroupCommitStore::CommitEvent(const TNewEvent &Event) {
    TPending Mine;
    Mine.Event = &Event;
    std::unique_lock<std::mutex> Lock(FQueueMutex);
    FQueue.push_back(&Mine);
    while (!Mine.Done) {
        if (FLeading) {
            FQueueChanged.wait(Lock);
            continue;
        }
        // Lead: commit everything queued so far, this caller's event among it.
        FLeading = true;
        std::vector<TPending *> Batch;
        Batch.swap(FQueue);
        Lock.unlock();
        std::vector<const TNewEvent *> Events;
        Events.reserve(Batch.size());
        for (TPending *P : Batch)
            Events.push_back(P->Event);
        std::vector<TCommitResult> Results(Batch.size());
        std::string Error;
        bool Failed = false;
        const auto Start = std::chrono::steady_clock::now();
        try {
            CommitBatch(Events, Results);
        } catch (const TStoreError &E) {
            Failed = true;
            Error = E.what();
        } catch (const std::exception &E) {
            Failed = true;
            Error = std::string("store failure: ") + E.what();
        }
        const double Seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
        int64_t Last = 0;
        if (!Failed) {
            std::lock_guard<std::mutex> Stats(FStatsMutex);
            FCommitSeconds += Seconds;
            ++FCommits;
            for (const TCommitResult &R : Results)
                Last = std::max(Last, R.Id);
        }
        SetHealthy(!Failed, Error);
        Lock.lock();
        for (size_t I = 0; I < Batch.size(); ++I) {
            Batch[I]->Failed = Failed;
            Batch[I]->Error = Error;
            Batch[I]->Result = Results[I];
            Batch[I]->Done = true;
        }
        FLeading = false;
        Lock.unlock();
        FQueueChanged.notify_all();
        if (!Failed)
            Notifier().Notify(Last);
        Lock.lock();
    }
    if (Mine.Failed)
        throw TStoreError(Mine.Error);
    return Mine.Result;
}

double TGroupCommitStore::CommitSecondsTotal() {
    std::lock_guard<std::mutex> Lock(FStatsMutex);
    return FCommitSeconds;
}

uint64_t TGroupCommitStore::Commits() {
    std::lock_guard<std::mutex> Lock(FStatsMutex);
    return FCommits;
}

void TGroupCommitStore::SetHealthy(bool Healthy, const std::string &Why) {
    std::lock_guard<std::mutex> Lock(FProblemMutex);
    FProblem = Healthy ? "" : Why;
    FHealthy.store(Healthy);
}

std::string TGroupCommitStore::Problem() {
    std::lock_guard<std::mutex> Lock(FProblemMutex);
    return FProblem;
}

void TGroupCommitStore::TrackHealth(const std::function<void()> &Write) {
    try {
        Write();
        SetHealthy(true);
    } catch (const TStoreError &E) {
        SetHealthy(false, E.what());
        throw;
    }
}

void MigrateSchema(const std::string &Describe, TSqlDialect Dialect, int Target,
                   const std::function<void(const std::function<void(TMigrationStep &)> &)> &InTransaction) {
    int Version = 0;
    InTransaction([&](TMigrationStep &Step) {
        Step.Exec(SchemaVersionTableSql());
        Version = Step.Version();
        if (Version < 0) {
            Step.Exec("INSERT INTO schema_version (version) VALUES (0)");
            Version = 0;
        }
    });
    if (Version > LatestSchemaVersion())
        throw TStoreError(Describe + ": schema version " + std::to_string(Version) +
                          " is newer than this gateway knows (" + std::to_string(LatestSchemaVersion()) +
                          "); run the newer gateway or restore a backup");
    for (const TMigration &M : Migrations()) {
        if (M.Version <= Version || M.Version > Target)
            continue;
        InTransaction([&](TMigrationStep &Step) {
            // Another process may have migrated meanwhile.
            if (Step.Version() >= M.Version)
                return;
            for (const std::string &Statement : M.Statements(Dialect))
                Step.Exec(Statement);
            Step.Exec("UPDATE schema_version SET version = " + std::to_string(M.Version));
        });
        Version = M.Version;
    }
}

std::string StoredTime(const std::string &Time) {
    // An offset or other text: compared as given.
    return common::NormaliseTimestamp(Time).value_or(Time);
}

int ClampLimit(int Limit) { return Limit < 1 ? 1 : (Limit > 1000 ? 1000 : Limit); }

TSqlQuery EventsQuery(const TEventFilter &Filter, TSqlDialect Dialect) {
    const bool Pg = Dialect == TSqlDialect::Postgres;
    TSqlQuery Q;
    Q.Sql = std::string("SELECT id, controller, tag, ") + (Pg ? "encode(raw, 'hex')" : "raw") + ", " +
            (Pg ? PgIsoText("received_at") : "received_at") +
            ", gateway, card, door, event, granted, reason, event_time FROM events";
    std::string Where;
    auto Add = [&](const std::string &Condition, TSqlValue Value) {
        Q.Args.push_back(std::move(Value));
        const std::string Mark = Pg ? "$" + std::to_string(Q.Args.size()) : "?";
        std::string Text = Condition;
        Text.replace(Text.find('?'), 1, Mark);
        Where += (Where.empty() ? " WHERE " : " AND ") + Text;
    };
    if (!Filter.Controller.empty())
        Add("controller = ?", Filter.Controller);
    if (Filter.After > 0)
        Add("id > ?", Filter.After);
    if (Filter.Before > 0)
        Add("id < ?", Filter.Before);
    if (Filter.Door)
        Add("door = ?", int64_t{*Filter.Door});
    if (Filter.Card)
        Add("card = ?", int64_t{*Filter.Card});
    if (Filter.Granted) {
        const std::string Value = Pg ? (*Filter.Granted ? "TRUE" : "FALSE") : (*Filter.Granted ? "1" : "0");
        Where += (Where.empty() ? " WHERE " : " AND ") + std::string("granted = ") + Value;
    }
    if (!Filter.Event.empty())
        Add("event = ?", Filter.Event);
    if (!Filter.From.empty())
        Add("received_at >= ?", StoredTime(Filter.From));
    if (!Filter.To.empty())
        Add("received_at < ?", StoredTime(Filter.To));
    Q.Sql += Where;
    Q.Sql += Filter.Descending ? " ORDER BY id DESC" : " ORDER BY id ASC";
    Q.Sql += " LIMIT " + std::to_string(ClampLimit(Filter.Limit));
    return Q;
}

std::string EventsPerHourSql(TSqlDialect Dialect) {
    if (Dialect == TSqlDialect::Postgres)
        return "SELECT controller, to_char(date_trunc('hour', received_at::timestamptz AT TIME ZONE 'UTC'), "
               "'YYYY-MM-DD\"T\"HH24\":00:00Z\"'), count(*) "
               "FROM events WHERE received_at >= $1 GROUP BY 1, 2 ORDER BY 2, 1";
    return "SELECT controller, substr(received_at, 1, 13) || ':00:00Z', count(*) "
           "FROM events WHERE received_at >= ? GROUP BY 1, 2 ORDER BY 2, 1";
}

std::string PgIsoText(const std::string &Column) {
    // The cast is a no-op on timestamptz, and reads the text of a store
    // not yet migrated.
    return "to_char(" + Column + "::timestamptz AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
}

}  // namespace virede::gateway
