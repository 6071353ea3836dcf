#include "StoreBase.h"

#include <chrono>
#include <ctime>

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
        SetHealthy(!Failed);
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

void TGroupCommitStore::TrackHealth(const std::function<void()> &Write) {
    try {
        Write();
        SetHealthy(true);
    } catch (const TStoreError &) {
        SetHealthy(false);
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
    // "YYYY-MM-DD" [ "T" HH:MM [ ":SS" [ ".f..." ] ] ] [ "Z" ]
    auto Digits = [&](size_t At, size_t Count) {
        if (At + Count > Time.size())
            return false;
        for (size_t I = At; I < At + Count; ++I)
            if (Time[I] < '0' || Time[I] > '9')
                return false;
        return true;
    };
    if (!Digits(0, 4) || Time.size() < 10 || Time[4] != '-' || !Digits(5, 2) || Time[7] != '-' || !Digits(8, 2))
        return Time;
    std::string Date = Time.substr(0, 10), Clock = "00:00:00", Fraction = "000";
    size_t At = 10;
    if (At < Time.size() && (Time[At] == 'T' || Time[At] == ' ')) {
        if (!Digits(At + 1, 2) || At + 3 >= Time.size() || Time[At + 3] != ':' || !Digits(At + 4, 2))
            return Time;
        Clock = Time.substr(At + 1, 5) + ":00";
        At += 6;
        if (At < Time.size() && Time[At] == ':') {
            if (!Digits(At + 1, 2))
                return Time;
            Clock = Clock.substr(0, 6) + Time.substr(At + 1, 2);
            At += 3;
            if (At < Time.size() && Time[At] == '.') {
                size_t End = At + 1;
                while (End < Time.size() && Time[End] >= '0' && Time[End] <= '9')
                    ++End;
                Fraction = (Time.substr(At + 1, End - At - 1) + "000").substr(0, 3);
                At = End;
            }
        }
    }
    if (At < Time.size() && Time[At] == 'Z')
        ++At;
    if (At != Time.size())
        return Time;  // an offset or other text: compared as given
    return Date + "T" + Clock + "." + Fraction + "Z";
}

int ClampLimit(int Limit) { return Limit < 1 ? 1 : (Limit > 1000 ? 1000 : Limit); }

TSqlQuery EventsQuery(const TEventFilter &Filter, TSqlDialect Dialect) {
    const bool Pg = Dialect == TSqlDialect::Postgres;
    TSqlQuery Q;
    Q.Sql = std::string("SELECT id, controller, tag, ") + (Pg ? "encode(raw, 'hex')" : "raw") +
            ", received_at, gateway, card, door, event, granted, reason, event_time FROM events";
    std::string Where;
    auto Add = [&](const std::string &Condition, TSqlValue Value) {
        Q.Args.push_back(std::move(Value));
        const std::string Mark = Pg ? std::string("$").append(std::to_string(Q.Args.size())) : "?";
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
    return std::string("SELECT controller, substr(received_at, 1, 13) || ':00:00Z', count(*) "
                       "FROM events WHERE received_at >= ") +
           (Dialect == TSqlDialect::Postgres ? "$1" : "?") + " GROUP BY 1, 2 ORDER BY 2, 1";
}

std::string StoreUtcNow() {
    const auto Now = std::chrono::system_clock::now();
    const std::time_t Seconds = std::chrono::system_clock::to_time_t(Now);
    const auto Ms = std::chrono::duration_cast<std::chrono::milliseconds>(Now.time_since_epoch()).count() % 1000;
    std::tm Tm{};
    gmtime_r(&Seconds, &Tm);
    char Text[64];
    std::snprintf(Text, sizeof Text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", Tm.tm_year + 1900,
                  Tm.tm_mon + 1, Tm.tm_mday, Tm.tm_hour, Tm.tm_min, Tm.tm_sec, static_cast<int>(Ms));
    return Text;
}

bool FromHex(const std::string &Hex, uint8_t *Bytes, size_t Count) {
    if (Hex.size() != 2 * Count)
        return false;
    auto Digit = [](char C) -> int {
        if (C >= '0' && C <= '9')
            return C - '0';
        if (C >= 'a' && C <= 'f')
            return C - 'a' + 10;
        if (C >= 'A' && C <= 'F')
            return C - 'A' + 10;
        return -1;
    };
    for (size_t I = 0; I < Count; ++I) {
        const int High = Digit(Hex[2 * I]), Low = Digit(Hex[2 * I + 1]);
        if (High < 0 || Low < 0)
            return false;
        Bytes[I] = static_cast<uint8_t>(High << 4 | Low);
    }
    return true;
}

}  // namespace virede::gateway
