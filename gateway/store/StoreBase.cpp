/*
 * Carries what the SQLite and PostgreSQL stores share: group commit, schema migration, event
 * counters, time forms and the SQL for reading events. Submitted events wait in a queue until one
 * writer thread commits all that gathered in a single transaction, records the store's health,
 * answers each caller's future and wakes the outlets. The queue, the commit statistics and the
 * health text each have their own mutex, so a slow commit blocks none of their readers. Time
 * handling and queries depend on each other: the lateness measured over batches is what lets a
 * time range be turned into a range of ids.
 */
#include "gateway/store/StoreBase.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/TimeForms.h"

namespace virede::gateway {

// An exception from CommitEvent is put into the future, so the caller meets it at get(), just as
// with a store that commits on a thread. The future is already ready on return.
std::future<TCommitResult> TStore::SubmitEvent(std::shared_ptr<const TNewEvent> Event) {
    std::promise<TCommitResult> Promise;
    try {
        Promise.set_value(CommitEvent(*Event));
    } catch (...) {
        Promise.set_exception(std::current_exception());
    }
    return Promise.get_future();
}

// Derived parts are destroyed before this runs, so a writer still busy here must not need them.
// After an earlier StopCommits there is no thread left to join and this does nothing.
TGroupCommitStore::~TGroupCommitStore() { StopCommits(); }

std::future<TCommitResult> TGroupCommitStore::SubmitEvent(std::shared_ptr<const TNewEvent> Event) {
    TPending Pending{std::move(Event), {}};
    // The future is taken before Pending moves into the queue; from then on the writer owns the
    // promise.
    std::future<TCommitResult> Result = Pending.Promise.get_future();
    {
        std::lock_guard<std::mutex> Lock(FQueueMutex);
        if (FStopping) {
            Pending.Promise.set_exception(
                std::make_exception_ptr(TStoreError("the store is closing")));
            return Result;
        }
        // The writer starts with the first event. Starting it under the queue lock, after the
        // FStopping check, means two callers cannot both start one and none starts once
        // StopCommits has set the flag.
        if (!FWriterThread.joinable()) FWriterThread = std::thread([this] { WriteEvents(); });
        FQueue.push_back(std::move(Pending));
    }
    FQueueChanged.notify_one();
    return Result;
}

// Blocks until the batch holding this event has ended; get() returns the result or rethrows the
// batch's error. The event is copied because the queue shares ownership of it. Calling this on the
// writer thread would wait for itself.
TCommitResult TGroupCommitStore::CommitEvent(const TNewEvent &Event) {
    return SubmitEvent(std::make_shared<const TNewEvent>(Event)).get();
}

// Events queued before the flag was set are still committed, since the writer leaves only when the
// queue is empty; later ones are refused in SubmitEvent. The join is outside the lock because the
// writer needs that lock to finish.
void TGroupCommitStore::StopCommits() {
    {
        std::lock_guard<std::mutex> Lock(FQueueMutex);
        FStopping = true;
    }
    FQueueChanged.notify_one();
    if (FWriterThread.joinable()) FWriterThread.join();
}

// The writer: everything queued meanwhile in one transaction, until the
// store stops with the queue empty.
void TGroupCommitStore::WriteEvents() {
    std::unique_lock<std::mutex> Lock(FQueueMutex);
    for (;;) {
        FQueueChanged.wait(Lock, [this] { return FStopping || !FQueue.empty(); });
        // An empty queue after the wait means that the store is stopping.
        if (FQueue.empty()) return;
        std::vector<TPending> Batch;
        // Taking the whole queue and committing without the lock is what forms the groups: if five
        // events arrive while one is being committed, the next transaction carries all five.
        Batch.swap(FQueue);
        Lock.unlock();
        CommitPending(Batch);
        Lock.lock();
    }
}

// The events of a batch share one outcome: either each promise gets its own result, or all get the
// same error. Results[I] must belong to Events[I], as the promises are answered by index.
void TGroupCommitStore::CommitPending(std::vector<TPending> &Batch) {
    std::vector<const TNewEvent *> Events;
    Events.reserve(Batch.size());
    for (const TPending &P : Batch) Events.push_back(P.Event.get());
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
        // Other exceptions are turned into a TStoreError too, so callers have one type to handle
        // and the writer thread goes on.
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
        // A repeat gives its earlier id, so the ids need not rise through the batch: results 41,
        // 17 and 42 notify 42.
        for (const TCommitResult &R : Results) Last = std::max(Last, R.Id);
    }
    // Healthy or not before any caller hears of its event.
    SetHealthy(!Failed, Error);
    for (size_t I = 0; I < Batch.size(); ++I) {
        if (Failed)
            Batch[I].Promise.set_exception(std::make_exception_ptr(TStoreError(Error)));
        else
            Batch[I].Promise.set_value(Results[I]);
    }
    if (!Failed) Notifier().Notify(Last);
}

double TGroupCommitStore::CommitSecondsTotal() {
    std::lock_guard<std::mutex> Lock(FStatsMutex);
    return FCommitSeconds;
}

uint64_t TGroupCommitStore::Commits() {
    std::lock_guard<std::mutex> Lock(FStatsMutex);
    return FCommits;
}

// Text and flag change under one lock, so that two writers cannot leave the flag of one with the
// text of the other.
void TGroupCommitStore::SetHealthy(bool Healthy, const std::string &Why) {
    std::lock_guard<std::mutex> Lock(FProblemMutex);
    FProblem = Healthy ? "" : Why;
    FHealthy.store(Healthy);
}

std::string TGroupCommitStore::Problem() {
    std::lock_guard<std::mutex> Lock(FProblemMutex);
    return FProblem;
}

// For writes outside the event queue. A TStoreError marks the store unhealthy and goes on to the
// caller; an exception of another type passes through and leaves the health as it was.
void TGroupCommitStore::TrackHealth(const std::function<void()> &Write) {
    try {
        Write();
        SetHealthy(true);
    } catch (const TStoreError &E) {
        SetHealthy(false, E.what());
        throw;
    }
}

// Each migration runs in its own transaction together with its version update, so a failure leaves
// the schema at the last complete step. From version 16 with Target 18, steps 17 and 18 run; if 18
// fails, 17 stays. The list must be in ascending order, since a step not above the current version
// is skipped.
void MigrateSchema(
    const std::string &Describe, TSqlDialect Dialect, int Target,
    const std::function<void(const std::function<void(TMigrationStep &)> &)> &InTransaction) {
    int Version = 0;
    InTransaction([&](TMigrationStep &Step) {
        Step.Exec(SchemaVersionTableSql());
        Version = Step.Version();
        // A negative version means that the table has no row yet; the row is needed because the
        // steps below only UPDATE it.
        if (Version < 0) {
            Step.Exec("INSERT INTO schema_version (version) VALUES (0)");
            Version = 0;
        }
    });
    if (Version > LatestSchemaVersion())
        throw TStoreError(Describe + ": schema version " + std::to_string(Version) +
                          " is newer than this gateway knows (" +
                          std::to_string(LatestSchemaVersion()) +
                          "); run the newer gateway or restore a backup");
    for (const TMigration &M : Migrations()) {
        if (M.Version <= Version || M.Version > Target) continue;
        InTransaction([&](TMigrationStep &Step) {
            // Another process may have migrated meanwhile.
            if (Step.Version() >= M.Version) return;
            for (const std::string &Statement : M.Statements(Dialect)) Step.Exec(Statement);
            Step.Exec("UPDATE schema_version SET version = " + std::to_string(M.Version));
        });
        Version = M.Version;
    }
}

std::string StoredTime(const std::string &Time) {
    // An offset or other text: compared as given.
    return common::NormaliseTimestamp(Time).value_or(Time);
}

// Milliseconds since the Unix epoch, or -1 for a text not in the stored form:
// "1970-01-01T00:00:01.500Z" gives 1500. timegm reads the fields as UTC, whatever the process's
// time zone.
int64_t StoredTimeMs(const std::string &Time) {
    if (!IsStoredTime(Time)) return -1;
    std::tm Tm{};
    int Milli = 0;
    if (std::sscanf(Time.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d", &Tm.tm_year, &Tm.tm_mon,
                    &Tm.tm_mday, &Tm.tm_hour, &Tm.tm_min, &Tm.tm_sec, &Milli) != 7)
        return -1;
    // std::tm counts years from 1900 and months from 0.
    Tm.tm_year -= 1900;
    Tm.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&Tm)) * 1000 + Milli;
}

// The most by which a time in the batch lies before the latest one seen ahead of it. With Latest
// at 10:00:05 and times 10:00:03, 10:00:07 and 10:00:06, the first is 2000 ms late and the third
// 1000 ms, so the result is 2000. An empty Latest means no earlier event.
int64_t BatchLatenessMs(std::string Latest, const std::vector<std::string> &Times) {
    constexpr int64_t Century = int64_t{100} * 366 * 86400 * 1000;
    int64_t Late = 0;
    int64_t LatestMs = Latest.empty() ? -1 : StoredTimeMs(Latest);
    // A time that cannot be read gives a lateness of a century, so wide that the id bounds of
    // TimeBoundSql in practice exclude nothing, rather than dropping events wrongly.
    if (!Latest.empty() && LatestMs < 0) return Century;
    for (const std::string &T : Times) {
        const int64_t Ms = StoredTimeMs(T);
        if (Ms < 0) return Century;
        if (LatestMs >= 0 && Ms < LatestMs) Late = std::max(Late, LatestMs - Ms);
        LatestMs = std::max(LatestMs, Ms);
    }
    return Late;
}

// Counter holds a controller's totals up to LastId, not an increment, so only the difference is
// added to FTotal: 5 events held and 7 merged add 2. A counter whose LastId is not higher is old
// or a duplicate and is ignored, so counters may arrive in any order. The caller holds FMutex.
void TEventCounters::MergeLocked(const std::string &Controller, const TCounter &Counter) {
    TCounter &Held = FCounters[Controller];
    if (Counter.LastId <= Held.LastId) return;
    FTotal += Counter.Events - Held.Events;
    Held = Counter;
}

void TEventCounters::Merge(const std::string &Controller, const TCounter &Counter) {
    std::lock_guard<std::mutex> Lock(FMutex);
    MergeLocked(Controller, Counter);
}

void TEventCounters::Probe() {
    std::lock_guard<std::mutex> Lock(FMutex);
    ProbeLocked();
    FProbeAt = {};  // the first count reads again: what others stored since the opening
}

void TEventCounters::ProbeLocked() {
    FProbeAt = std::chrono::steady_clock::now();
    try {
        int64_t Highest = FProbed;
        // Loads on from the highest id probed so far. FProbed moves only after the whole load
        // succeeded; after a failure the same range is read again, and MergeLocked ignores what it
        // already took.
        FLoad(FProbed, [&](const std::string &Controller, const TCounter &Counter) {
            MergeLocked(Controller, Counter);
            Highest = std::max(Highest, Counter.LastId);
        });
        FProbed = Highest;
        FProbeError.clear();
    } catch (const TStoreError &E) {
        // The next probe one interval after this failure, which may have
        // taken the whole deadline: until then callers get the error at
        // once rather than wait as long again.
        FProbeAt = std::chrono::steady_clock::now();
        FProbeError = E.what();
        throw;
    }
}

// Reads the store at most once per ProbeInterval; between probes it answers from memory, or
// repeats the last probe's error. The lock is held during the probe, so concurrent callers wait
// for one read. An empty name gives the total, an unknown controller 0.
int64_t TEventCounters::Count(const std::string &Controller) {
    std::lock_guard<std::mutex> Lock(FMutex);
    if (FProbeAt == std::chrono::steady_clock::time_point{} ||
        std::chrono::steady_clock::now() - FProbeAt >= ProbeInterval)
        ProbeLocked();
    else if (!FProbeError.empty())
        throw TStoreError(FProbeError);
    if (Controller.empty()) return FTotal;
    const auto It = FCounters.find(Controller);
    return It == FCounters.end() ? 0 : It->second.Events;
}

int ClampLimit(int Limit) { return Limit < 1 ? 1 : (Limit > 1000 ? 1000 : Limit); }

// The fixed form of 24 characters, as in "2026-12-24T11:00:00.500Z". Its constant width makes text
// order the same as time order.
bool IsStoredTime(const std::string &Time) {
    return Time.size() == 24 && Time[10] == 'T' && Time[19] == '.' && Time[23] == 'Z' &&
           StoredTime(Time) == Time;
}

// Ids are handed out in commit order, and received_at follows it but for
// the lateness L kept in event_order: no event's received_at is more than
// L before that of an event stored earlier.  So an event at or after From
// has an id above that of any event before From - L, and an event before
// To an id below that of any event at or after To + L: the id of the
// nearest such event (one step in the time index) bounds the range.  One
// millisecond more covers the rounding of SQLite's date arithmetic.
std::string TimeBoundSql(bool Lower, TSqlDialect Dialect) {
    // With From at 11:00:00.000 and a lateness of 2000 ms, the lower bound looks for the nearest
    // event before 10:59:57.999; if its id is 500, the range starts above 500. When there is no
    // such event, COALESCE gives 0 or the largest id, which bounds nothing.
    if (Dialect == TSqlDialect::Postgres)
        return Lower ? "id > COALESCE((SELECT id FROM events WHERE received_at < ?::timestamptz - "
                       "((SELECT lateness_ms FROM event_order) + 1) * interval '1 millisecond' "
                       "ORDER BY received_at DESC LIMIT 1), 0)"
                     : "id < COALESCE((SELECT id FROM events WHERE received_at >= ?::timestamptz + "
                       "((SELECT lateness_ms FROM event_order) + 1) * interval '1 millisecond' "
                       "ORDER BY received_at ASC LIMIT 1), 9223372036854775807)";
    // julianday counts in days, hence the division by the milliseconds of a day; strftime turns
    // the result back into the stored form, so that it compares as text.
    return Lower ? "id > COALESCE((SELECT id FROM events WHERE received_at < "
                   "strftime('%Y-%m-%dT%H:%M:%fZ', "
                   "julianday(?) - ((SELECT lateness_ms FROM event_order) + 1) / 86400000.0) "
                   "ORDER BY received_at DESC LIMIT 1), 0)"
                 : "id < COALESCE((SELECT id FROM events WHERE received_at >= "
                   "strftime('%Y-%m-%dT%H:%M:%fZ', "
                   "julianday(?) + ((SELECT lateness_ms FROM event_order) + 1) / 86400000.0) "
                   "ORDER BY received_at ASC LIMIT 1), 9223372036854775807)";
}

// Live, Person and By tell whether the events table has those columns. A missing one is selected
// as NULL, so each column keeps its position for the code that reads the rows.
TSqlQuery EventsQuery(const TEventFilter &Filter, TSqlDialect Dialect, bool TimeOrder, bool Live,
                      bool Person, bool By) {
    const bool Pg = Dialect == TSqlDialect::Postgres;
    TSqlQuery Q;
    Q.Sql = std::string("SELECT id, controller, tag, ") + (Pg ? "encode(raw, 'hex')" : "raw") +
            ", " + (Pg ? PgIsoText("received_at") : "received_at") +
            ", gateway, card, door, event, granted, reason, event_time, " +
            (Live ? "live" : "NULL") + (Person ? ", person_id, person_name" : ", NULL, NULL") +
            ", " + (By ? "commanded_by" : "NULL") + " FROM events";
    std::string Where;
    // Condition must hold exactly one '?'. The value is pushed first, so the size of Args is its
    // 1-based number on PostgreSQL: the third value becomes $3.
    auto Add = [&](const std::string &Condition, TSqlValue Value) {
        Q.Args.push_back(std::move(Value));
        const std::string Mark = Pg ? std::string("$").append(std::to_string(Q.Args.size())) : "?";
        std::string Text = Condition;
        Text.replace(Text.find('?'), 1, Mark);
        Where += (Where.empty() ? " WHERE " : " AND ") + Text;
    };
    if (!Filter.Controller.empty()) Add("controller = ?", Filter.Controller);
    if (Filter.After > 0) Add("id > ?", Filter.After);
    if (Filter.Before > 0) Add("id < ?", Filter.Before);
    if (Filter.Door) Add("door = ?", int64_t{*Filter.Door});
    if (Filter.Card) Add("card = ?", int64_t{*Filter.Card});
    // Written as a literal because the engines spell booleans differently; it takes no place in
    // Args, so the numbering holds.
    if (Filter.Granted) {
        const std::string Value =
            Pg ? (*Filter.Granted ? "TRUE" : "FALSE") : (*Filter.Granted ? "1" : "0");
        Where += (Where.empty() ? " WHERE " : " AND ") + std::string("granted = ") + Value;
    }
    if (!Filter.Event.empty()) Add("event = ?", Filter.Event);
    // Without the person columns a person filter matches nothing, rather than being dropped and
    // giving everyone's events.
    if ((Filter.Person || !Filter.PersonName.empty()) && !Person)
        Where += (Where.empty() ? " WHERE " : " AND ") + std::string("1 = 0");
    if (Filter.Person && Person) Add("person_id = ?", *Filter.Person);
    if (!Filter.PersonName.empty() && Person) {
        // A part of the name, in any case; % and _ in it are taken as
        // they are.
        std::string Pattern = "%";
        for (char C : Filter.PersonName) {
            // The name 50%_a becomes the pattern %50\%\_a%.
            if (C == '%' || C == '_' || C == '\\') Pattern += '\\';
            Pattern += C;
        }
        Pattern += '%';
        // LIKE is case-sensitive on PostgreSQL, hence ILIKE; SQLite's LIKE by default ignores case
        // for ASCII letters only.
        Add(Pg ? "person_name ILIKE ? ESCAPE '\\'" : "person_name LIKE ? ESCAPE '\\'", Pattern);
    }
    // A time range in the stored form also bounds the ids (see
    // TimeBoundSql), and the time condition is then only checked on the
    // rows in that id range, in id order: "+received_at" (SQLite) and
    // "received_at + interval '0'" (PostgreSQL) keep the planner from
    // walking the time index and sorting what it finds.
    const std::string From = Filter.From.empty() ? "" : StoredTime(Filter.From);
    const std::string To = Filter.To.empty() ? "" : StoredTime(Filter.To);
    // Needs at least one bound, and each bound given must be in the stored form, because the id
    // bounds do date arithmetic on it. Otherwise the plain comparison with received_at stands
    // alone.
    const bool Bounded = TimeOrder && (IsStoredTime(From) || IsStoredTime(To)) &&
                         (From.empty() || IsStoredTime(From)) && (To.empty() || IsStoredTime(To));
    const std::string Time = !Bounded ? "received_at"
                             : Pg     ? "(received_at + interval '0 s')"
                                      : "+received_at";
    if (!From.empty()) Add(Time + " >= ?", From);
    if (!To.empty()) Add(Time + " < ?", To);
    // The same time is bound a second time, as each condition has its own placeholder.
    if (Bounded && !From.empty()) Add(TimeBoundSql(true, Dialect), From);
    if (Bounded && !To.empty()) Add(TimeBoundSql(false, Dialect), To);
    Q.Sql += Where;
    Q.Sql += Filter.Descending ? " ORDER BY id DESC" : " ORDER BY id ASC";
    Q.Sql += " LIMIT " + std::to_string(ClampLimit(Filter.Limit));
    return Q;
}

// Hours are cut in UTC on both engines. An hour without events has no row, so a caller must not
// expect a gapless series.
std::string EventsPerHourSql(TSqlDialect Dialect) {
    if (Dialect == TSqlDialect::Postgres)
        return "SELECT controller, to_char(date_trunc('hour', received_at::timestamptz AT TIME "
               "ZONE 'UTC'), "
               "'YYYY-MM-DD\"T\"HH24\":00:00Z\"'), count(*) "
               "FROM events WHERE received_at >= $1 GROUP BY 1, 2 ORDER BY 2, 1";
    // The first 13 characters of the stored form reach to the hour: "2026-12-24T11" becomes
    // "2026-12-24T11:00:00Z".
    return "SELECT controller, substr(received_at, 1, 13) || ':00:00Z', count(*) "
           "FROM events WHERE received_at >= ? GROUP BY 1, 2 ORDER BY 2, 1";
}

std::string PgIsoText(const std::string &Column) {
    // The cast is a no-op on timestamptz, and reads the text of a store
    // not yet migrated.
    return "to_char(" + Column +
           "::timestamptz AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
}

}  // namespace virede::gateway
