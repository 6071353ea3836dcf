// The shared store: PostgreSQL through libpqxx.  The same schema and
// migrations as SQLite; one write connection (events, audit rows, cursors),
// one for the leases (so that a renewal never waits behind a write), and a
// small pool of read connections.  A connection that failed is dropped; the
// next call connects again, so the store comes back by itself after a
// server restart.
//
// Event ids come from a sequence, which hands out numbers when a row is
// inserted, not when its transaction commits: with two gateways, id 11 may
// commit before id 10, and a reader that has just read 11 and continues
// with "id > 11" would never see 10.  A batch of events is therefore
// stored by one statement, sent as one message of the simple query
// protocol, that first takes a store-wide transaction-scoped advisory lock
// (pg_advisory_xact_lock) and then inserts the events, updates their
// counters and the time order, and commits: the inserting transactions run
// one after the other, so ids become visible in increasing order.  The
// server runs the whole statement and its commit without waiting for the
// client, so a gateway that freezes or loses its network while storing
// cannot hold the lock: the lock is held for the time the server needs to
// run the statement, never for a round trip.
//
// Every call is bounded: the server ends statements, lock waits and idle
// transactions after a third of lease_s; the client gives up on a call
// after its deadline (command_deadline_ms for audit rows and reads) by
// shutting the connection's socket down (a stopped server or a cut network
// would otherwise leave libpq waiting without end), and waits that long at
// most for the write connection.
#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <thread>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <type_traits>
#include <pqxx/pqxx>

#include "gateway/config/Config.h"
#include "gateway/store/PostgresListener.h"
#include "gateway/store/StoreBase.h"
#include "common/Hex.h"

namespace virede::gateway {
namespace {

constexpr size_t MaxReaders = 8;
// Advisory lock keys of this schema ("vire" and "vird" in ASCII).
constexpr int64_t EventOrderLock = 0x76697265;
constexpr int64_t MigrationLock = 0x76697264;
constexpr int64_t AccessLock = 0x76697261;  // "vira": changes of the access data
constexpr int64_t AuditLock = 0x76697275;   // "viru": the audit chain's head

struct TConnectionInfo {
    std::string Conninfo;  // key='value' pairs, the password included when given
    std::string Describe;  // postgresql://user@host:port/database, no secret
    bool ConnectTimeoutGiven = false;
    std::string ListenConninfo;  // the listening connection's: its own application_name
};

std::string Quote(const std::string &Value) {
    std::string Out = "'";
    for (char C : Value) {
        if (C == '\'' || C == '\\') Out += '\\';
        Out += C;
    }
    return Out + "'";
}

// The server's time-outs (statements, lock waits, idle transactions): a
// third of lease_s, so that no gateway blocks another for longer.
int StatementMs(const TStoreConfig &Config) { return std::max(1000, Config.LeaseS * 1000 / 3); }

TConnectionInfo ParseConnection(const TStoreConfig &Config) {
    char *Error = nullptr;
    PQconninfoOption *Options = PQconninfoParse(Config.Postgresql.c_str(), &Error);
    if (!Options) {
        std::string Reason = Error ? Error : "out of memory";
        PQfreemem(Error);
        while (!Reason.empty() && (Reason.back() == '\n' || Reason.back() == ' '))
            Reason.pop_back();
        throw TStoreError("the PostgreSQL connection string is not valid: " + Reason);
    }
    std::map<std::string, std::string> Values;
    for (PQconninfoOption *O = Options; O->keyword; ++O)
        if (O->val && *O->val) Values[O->keyword] = O->val;
    PQconninfoFree(Options);
    if (!Config.PasswordFile.empty()) {
        std::ifstream File(Config.PasswordFile);
        if (!File)
            throw TStoreError("cannot read the PostgreSQL password file " +
                              Config.PasswordFile.string());
        std::string Password;  // the first line
        std::getline(File, Password);
        if (!Password.empty() && Password.back() == '\r') Password.pop_back();
        Values["password"] = Password;
    }
    // A server or network that stops answering is noticed within about a
    // third of lease_s (keep-alives on an idle connection, tcp_user_timeout
    // for data sent and not acknowledged).  connect_timeout, unless given,
    // is set for each connection from what is left of the call's deadline.
    const int Third = StatementMs(Config);
    TConnectionInfo Info;
    Info.ConnectTimeoutGiven = Values.count("connect_timeout") > 0;
    Values.try_emplace("keepalives", "1");
    Values.try_emplace("keepalives_idle", std::to_string(std::max(1, Third / 1000)));
    Values.try_emplace("keepalives_interval", "1");
    Values.try_emplace("keepalives_count", "3");
    Values.try_emplace("tcp_user_timeout", std::to_string(Third));
    Values.try_emplace("application_name", "virede-gateway");
    for (const auto &[Key, Value] : Values)
        Info.Conninfo += (Info.Conninfo.empty() ? "" : " ") + Key + "=" + Quote(Value);
    Info.ListenConninfo =
        Info.Conninfo + " application_name=" + Quote(Values["application_name"] + " (listen)");
    auto Get = [&](const char *Key) {
        const auto It = Values.find(Key);
        return It == Values.end() ? std::string() : It->second;
    };
    Info.Describe = "postgresql://" + (Get("user").empty() ? "" : Get("user") + "@") +
                    (Get("host").empty() ? Get("hostaddr") : Get("host")) +
                    (Get("port").empty() ? "" : ":" + Get("port")) + "/" + Get("dbname");
    return Info;
}

// A failure that means the connection is gone (the server ended it, or
// the network did), rather than a refused statement.
bool Broken(const pqxx::failure &Error, pqxx::connection *Connection) {
    if (dynamic_cast<const pqxx::broken_connection *>(&Error)) return true;
    if (Connection && !Connection->is_open()) return true;
    if (const auto *Sql = dynamic_cast<const pqxx::sql_error *>(&Error)) {
        const std::string State = Sql->sqlstate();
        return State.rfind("08", 0) == 0 || State.rfind("57P", 0) == 0;
    }
    return false;
}

std::vector<const char *> Pointers(const std::vector<TSqlValue> &Args,
                                   std::vector<std::string> &Texts) {
    Texts.clear();
    Texts.reserve(Args.size());
    for (const TSqlValue &A : Args) {
        if (const auto *Integer = std::get_if<int64_t>(&A))
            Texts.push_back(std::to_string(*Integer));
        else if (const auto *String = std::get_if<std::string>(&A))
            Texts.push_back(*String);
        else if (const auto *Record = std::get_if<TRecord>(&A))
            Texts.push_back(common::ToHex(Record->data(), Record->size()));
        else
            Texts.emplace_back();
    }
    std::vector<const char *> P;
    for (size_t I = 0; I < Args.size(); ++I)
        P.push_back(std::holds_alternative<std::monostate>(Args[I]) ? nullptr : Texts[I].c_str());
    return P;
}

template <typename TTransaction>
pqxx::result Exec(TTransaction &T, const std::string &Sql, const std::vector<TSqlValue> &Args) {
    std::vector<std::string> Texts;
    const std::vector<const char *> P = Pointers(Args, Texts);
    return T.exec_params(Sql, pqxx::prepare::make_dynamic_params(P));
}

TEvent EventFromRow(const pqxx::row &R) {
    TEvent E;
    E.Id = R[0].as<int64_t>();
    E.Controller = R[1].as<std::string>();
    E.Tag = static_cast<uint16_t>(R[2].as<int>());
    common::ParseHex(R[3].as<std::string>(), E.Raw.data(), E.Raw.size());
    E.ReceivedAt = R[4].as<std::string>();
    E.Gateway = R[5].as<std::string>();
    if (!R[6].is_null()) E.Decoded.Card = static_cast<uint32_t>(R[6].as<int64_t>());
    if (!R[7].is_null()) E.Decoded.Door = R[7].as<int>();
    E.Decoded.Event = R[8].as<std::string>();
    if (!R[9].is_null()) E.Decoded.Granted = R[9].as<bool>();
    E.Decoded.Reason = R[10].as<std::string>();
    E.Decoded.Time = R[11].as<std::string>();
    if (R.size() > 12 && !R[12].is_null()) E.Live = R[12].as<bool>();
    if (R.size() > 14 && !R[13].is_null())
        E.Person = TPersonRef{R[13].as<int64_t>(), R[14].as<std::string>()};
    if (R.size() > 15 && !R[15].is_null()) E.By = R[15].as<std::string>();
    return E;
}

// A batch of events, stored by one statement (see the top of this file):
// the columns go in as array literals and unnest() turns them back into
// rows; the lock is taken before the first row is inserted (the rows come
// out of a join with it), and so before any id is drawn.
// The statement gives the inserted rows (kind 0: id, controller, tag, raw)
// and the controllers' new counters (kind 1: last_id, controller, events).
// Columns that a schema version does not have yet are left out: received_at
// is timestamptz from version 3 on, event_order comes with version 4,
// event_counters with 5 and event_order.latest_at with 6.
//
// The time order: the batch's lateness is the most that an event's
// received_at falls behind one stored before it, in the batch or before
// (event_order.latest_at).  All parts of a statement read the snapshot of
// its start, which may predate the commit of a batch that held the lock
// while this one waited; but an UPDATE of a row changed since works on its
// newest version, so latest_at and lateness_ms are read as the batch
// before left them.
std::string StoreBatchSql(int Version, const std::vector<std::string> &Arrays,
                          const std::string &Gateway) {
    const bool Times = Version >= 3;
    const bool Live = Version >= LiveVersion && Arrays.size() > 10;
    // The card's holder as it is at the commit.
    const bool Person = Version >= EventPersonVersion;
    const bool By = Version >= CommandedByVersion && Arrays.size() > 11;
    std::string Sql =
        "WITH lk AS MATERIALIZED (SELECT pg_advisory_xact_lock(" + std::to_string(EventOrderLock) +
        ")), "
        "ins AS (INSERT INTO events (controller, tag, raw, received_at, gateway, card, door, "
        "event, granted, "
        "reason, event_time" +
        (Live ? ", live" : "") + (Person ? ", person_id, person_name" : "") +
        (By ? ", commanded_by" : "") +
        ") "
        "SELECT i.controller, i.tag, decode(i.raw, 'hex'), i.received_at" +
        (Times ? "::timestamptz" : "") + ", " + Gateway +
        ", i.card, i.door, i.event, i.granted, i.reason, i.event_time" + (Live ? ", i.live" : "") +
        (Person ? ", c.person_id, p.name" : "") + (By ? ", i.commanded_by" : "") +
        " FROM lk CROSS JOIN unnest(" + Arrays[0] + "::text[], " + Arrays[1] + "::integer[], " +
        Arrays[2] + "::text[], " + Arrays[3] + "::text[], " + Arrays[4] + "::bigint[], " +
        Arrays[5] + "::integer[], " + Arrays[6] + "::text[], " + Arrays[7] + "::boolean[], " +
        Arrays[8] + "::text[], " + Arrays[9] + "::text[]" +
        (Live ? ", " + Arrays[10] + "::boolean[]" : std::string()) +
        (By ? ", " + Arrays[11] + "::text[]" : std::string()) +
        ") WITH ORDINALITY "
        "AS i(controller, tag, raw, received_at, card, door, event, granted, reason, event_time" +
        (Live ? ", live" : "") + (By ? ", commanded_by" : "") + ", n) " +
        (Person ? "LEFT JOIN cards c ON c.number = i.card LEFT JOIN people p ON p.id = c.person_id "
                : "") +
        "ORDER BY i.n "
        "ON CONFLICT (controller, tag, raw) DO NOTHING "
        "RETURNING id, controller, tag, raw, received_at)";
    if (Version >= TimeOrderVersion) {
        const std::string Latest =
            Version >= LatestAtVersion ? "latest_at" : "(SELECT max(received_at) FROM events)";
        Sql +=
            ", b AS (SELECT min(received_at) AS first_at, max(received_at) AS last_at, "
            "COALESCE(max(late), 0) AS late FROM (SELECT received_at, "
            "ceil(extract(epoch FROM max(received_at) OVER (ORDER BY id ROWS BETWEEN UNBOUNDED "
            "PRECEDING "
            "AND 1 PRECEDING) - received_at) * 1000)::bigint AS late FROM ins) AS w), "
            "ord AS (UPDATE event_order SET lateness_ms = GREATEST(lateness_ms, (SELECT late FROM "
            "b), "
            "COALESCE(ceil(extract(epoch FROM " +
            Latest + " - (SELECT first_at FROM b)) * 1000)::bigint, 0))" +
            (Version >= LatestAtVersion
                 ? ", latest_at = GREATEST(latest_at, (SELECT last_at FROM b))"
                 : "") +
            " WHERE EXISTS (SELECT 1 FROM ins))";
    }
    if (Version >= CountersVersion)
        Sql +=
            ", cnt AS (INSERT INTO event_counters (controller, events, last_id, last_at) "
            "SELECT controller, count(*), max(id), max(received_at) FROM ins GROUP BY controller "
            "ON CONFLICT (controller) DO UPDATE SET events = event_counters.events + "
            "EXCLUDED.events, "
            "last_id = GREATEST(event_counters.last_id, EXCLUDED.last_id), "
            "last_at = GREATEST(event_counters.last_at, EXCLUDED.last_at) "
            "RETURNING controller, events, last_id)";
    Sql += " SELECT 0 AS kind, id, controller, tag, encode(raw, 'hex'), NULL::bigint FROM ins";
    if (Version >= CountersVersion)
        Sql += " UNION ALL SELECT 1, last_id, controller, NULL, NULL, events FROM cnt";
    return Sql;
}
const char *const ExistingEventsSql =
    "SELECT e.id, e.controller, e.tag, encode(e.raw, 'hex') FROM events e "
    "JOIN unnest($1::text[], $2::integer[], $3::text[]) AS k(controller, tag, raw) "
    "ON e.controller = k.controller AND e.tag = k.tag AND e.raw = decode(k.raw, 'hex')";

// A PostgreSQL array literal: every element quoted, or NULL.
class TArray {
public:
    void Add(const std::string &Value) {
        FText += FText.size() > 1 ? ",\"" : "\"";
        for (char C : Value) {
            if (C == '"' || C == '\\') FText += '\\';
            FText += C;
        }
        FText += '"';
    }
    void AddNull() { FText += FText.size() > 1 ? ",NULL" : "NULL"; }
    template <typename T>
    void Add(const std::optional<T> &Value) {
        if (!Value)
            AddNull();
        else if constexpr (std::is_same_v<T, bool>)
            Add(std::string(*Value ? "true" : "false"));
        else
            Add(std::to_string(*Value));
    }
    std::string Text() const { return FText + "}"; }

private:
    std::string FText = "{";
};

std::vector<std::string> SplitLines(const std::string &Text) {
    std::vector<std::string> Out;
    size_t Start = 0;
    while (Start < Text.size()) {
        size_t End = Text.find('\n', Start);
        if (End == std::string::npos) End = Text.size();
        if (End > Start) Out.push_back(Text.substr(Start, End - Start));
        Start = End + 1;
    }
    return Out;
}

std::string EventKey(const std::string &Controller, int64_t Tag, const std::string &Hex) {
    return Controller + '\n' + std::to_string(Tag) + '\n' + Hex;
}

// Bounds calls on the client's side.  A server that stops answering (a
// stopped process, a network cut without a reset) leaves libpq waiting on
// its socket without end; a guard arms a deadline for a connection's
// socket, and past it the socket is shut down, which ends the wait with a
// broken connection.  The socket stays open while it is armed, so the
// shutdown never hits another file.
class TWatchdog {
public:
    using TClock = std::chrono::steady_clock;

    TWatchdog() : FThread([this] { Loop(); }) {}
    ~TWatchdog() {
        {
            std::lock_guard<std::mutex> Lock(FMutex);
            FStopping = true;
        }
        FChanged.notify_all();
        FThread.join();
    }
    TWatchdog(const TWatchdog &) = delete;
    TWatchdog &operator=(const TWatchdog &) = delete;

    class TGuard {
    public:
        TGuard(TWatchdog &Dog, int Socket, TClock::time_point Deadline) : FDog(Dog) {
            if (Socket >= 0 && Deadline != TClock::time_point::max())
                FId = Dog.Arm(Socket, Deadline);
        }
        ~TGuard() {
            if (FId) FDog.Disarm(FId);
        }
        TGuard(const TGuard &) = delete;
        TGuard &operator=(const TGuard &) = delete;
        bool Fired() { return FId && FDog.Fired(FId); }

    private:
        TWatchdog &FDog;
        uint64_t FId = 0;
    };

private:
    struct TEntry {
        int Socket;
        TClock::time_point Deadline;
        bool Fired = false;
    };

    uint64_t Arm(int Socket, TClock::time_point Deadline) {
        uint64_t Id = 0;
        {
            std::lock_guard<std::mutex> Lock(FMutex);
            Id = ++FLastId;
            FArmed[Id] = {Socket, Deadline};
        }
        FChanged.notify_all();
        return Id;
    }
    void Disarm(uint64_t Id) {
        std::lock_guard<std::mutex> Lock(FMutex);
        FArmed.erase(Id);
    }
    bool Fired(uint64_t Id) {
        std::lock_guard<std::mutex> Lock(FMutex);
        const auto It = FArmed.find(Id);
        return It != FArmed.end() && It->second.Fired;
    }
    void Loop() {
        std::unique_lock<std::mutex> Lock(FMutex);
        while (!FStopping) {
            TClock::time_point Next = TClock::time_point::max();
            const TClock::time_point Now = TClock::now();
            for (auto &[Id, E] : FArmed) {
                if (E.Fired) continue;
                if (E.Deadline <= Now) {
                    ::shutdown(E.Socket, SHUT_RDWR);
                    E.Fired = true;
                } else {
                    Next = std::min(Next, E.Deadline);
                }
            }
            if (Next == TClock::time_point::max())
                FChanged.wait(Lock);
            else
                FChanged.wait_until(Lock, Next);
        }
    }

    std::mutex FMutex;
    std::condition_variable FChanged;
    std::map<uint64_t, TEntry> FArmed;
    uint64_t FLastId = 0;
    bool FStopping = false;
    std::thread FThread;  // last: starts once the rest is built
};

class TPostgresStore final : public TGroupCommitStore {
public:
    TPostgresStore(const TStoreConfig &Config, std::string GatewayId, int TargetVersion)
        : FInfo(ParseConnection(Config)),
          FGatewayId(std::move(GatewayId)),
          FVersion(TargetVersion > 0 ? TargetVersion : LatestSchemaVersion()),
          FStatementMs(StatementMs(Config)),
          FCallMs(std::max(1, Config.DeadlineMs)),
          FCommitMs(FStatementMs + 1000) {
        Migrate(FVersion);
        if (FVersion >= CountersVersion) FCounters.Probe();
        if (FVersion >= AuditChainVersion) ChainOldAudit();
        Notifier().Notify(LastEventId());
    }
    // The listener and the writer of events end before the connections go.
    ~TPostgresStore() override {
        StopListening();
        StopCommits();
    }

    void Listen(std::function<void()> Access,
                std::function<void(bool Warning, const std::string &Text)> Log) override {
        std::lock_guard<std::mutex> Lock(FListenerMutex);
        if (FListener || FVersion < NotifyVersion) return;
        TPostgresListener::THandlers Handlers;
        Handlers.Events = [this](int64_t Id) { Notifier().Notify(Id); };
        Handlers.Access = std::move(Access);
        Handlers.Log = std::move(Log);
        FListener = std::make_unique<TPostgresListener>(FInfo.ListenConninfo, FInfo.Describe,
                                                        FStatementMs, std::move(Handlers));
    }
    void StopListening() override {
        std::lock_guard<std::mutex> Lock(FListenerMutex);
        FListener.reset();
    }

    std::vector<TEvent> Events(const TEventFilter &Filter) override {
        const TSqlQuery Q = EventsQuery(Filter, TSqlDialect::Postgres, FVersion >= TimeOrderVersion,
                                        FVersion >= LiveVersion, FVersion >= EventPersonVersion,
                                        FVersion >= CommandedByVersion);
        std::vector<TEvent> Result;
        Result.reserve(static_cast<size_t>(ClampLimit(Filter.Limit)));
        Read([&](pqxx::nontransaction &T) {
            Result.clear();
            for (const pqxx::row &R : Exec(T, Q.Sql, Q.Args)) Result.push_back(EventFromRow(R));
        });
        return Result;
    }

    int64_t LastEventId() override {
        int64_t Id = 0;
        Read([&](pqxx::nontransaction &T) {
            Id = T.exec("SELECT COALESCE(max(id), 0) FROM events")[0][0].as<int64_t>();
        });
        return Id;
    }

    int64_t EventCount(const std::string &Controller) override {
        if (FVersion >= CountersVersion) return FCounters.Count(Controller);
        int64_t Count = 0;
        Read([&](pqxx::nontransaction &T) {
            Count = Controller.empty()
                        ? T.exec("SELECT count(*) FROM events")[0][0].as<int64_t>()
                        : T.exec_params("SELECT count(*) FROM events WHERE controller = $1",
                                        Controller)[0][0]
                              .as<int64_t>();
        });
        return Count;
    }

    std::vector<THourCount> EventsPerHour(const std::string &From) override {
        std::vector<THourCount> Result;
        Read([&](pqxx::nontransaction &T) {
            Result.clear();
            for (const pqxx::row &R :
                 T.exec_params(EventsPerHourSql(TSqlDialect::Postgres), StoredTime(From)))
                Result.push_back(
                    {R[0].as<std::string>(), R[1].as<std::string>(), R[2].as<int64_t>()});
        });
        return Result;
    }

    int64_t Audit(const TAuditEntry &Entry) override {
        if (FVersion >= AuditChainVersion) return AuditChained(Entry);
        int64_t Id = Entry.Id;
        Write([&](pqxx::work &T) {
            if (Entry.Id) {
                T.exec_params(
                    "UPDATE audit SET arguments = $2, outcome = $3, status = $4 WHERE id = $1",
                    Entry.Id, Entry.Arguments, Entry.Outcome, Entry.Status);
                return;
            }
            // The server's clock from version 3 on (at is timestamptz).
            Id =
                T.exec_params(
                     std::string(
                         "INSERT INTO audit (at, token, method, route, arguments, outcome, status) "
                         "VALUES (") +
                         (FVersion >= 3 ? "date_trunc('milliseconds', clock_timestamp())"
                                        : "'" + StoreUtcNow() + "'") +
                         ", $1, $2, $3, $4, $5, $6) RETURNING id",
                     Entry.Token, Entry.Method, Entry.Route, Entry.Arguments, Entry.Outcome,
                     Entry.Status)[0][0]
                    .as<int64_t>();
        });
        return Id;
    }

    std::string TryLease(const std::string &Resource, const std::string &Owner,
                         int LeaseS) override {
        std::string Holder;
        LeaseWrite([&](pqxx::work &T) {
            T.exec_params(
                "INSERT INTO leases (resource, holder, expires_at) "
                "VALUES ($1, $2, clock_timestamp() + make_interval(secs => $3)) "
                "ON CONFLICT (resource) DO UPDATE SET holder = EXCLUDED.holder, "
                "expires_at = EXCLUDED.expires_at "
                "WHERE leases.holder = EXCLUDED.holder OR leases.expires_at <= clock_timestamp()",
                Resource, Owner, LeaseS < 1 ? 1 : LeaseS);
            Holder = T.exec_params("SELECT holder FROM leases WHERE resource = $1", Resource)[0][0]
                         .as<std::string>();
        });
        return Holder;
    }

    void ReleaseLease(const std::string &Resource, const std::string &Owner) override {
        LeaseWrite([&](pqxx::work &T) {
            T.exec_params("DELETE FROM leases WHERE resource = $1 AND holder = $2", Resource,
                          Owner);
        });
    }

    std::string LeaseHolder(const std::string &Resource) override {
        std::string Holder;
        Read([&](pqxx::nontransaction &T) {
            const pqxx::result R = T.exec_params(
                "SELECT holder FROM leases WHERE resource = $1 AND expires_at > clock_timestamp()",
                Resource);
            Holder = R.empty() ? "" : R[0][0].as<std::string>();
        });
        return Holder;
    }

    // The whole round in one statement (one round trip, one transaction):
    // the data-modifying parts see the leases as they were before it, and
    // report what they changed.
    TLeaseRoundResult LeaseRound(const TLeaseRound &Round) override {
        TArray Take, Give, Watch, Known;
        for (const std::string &R : Round.Take) Take.Add(R);
        for (const std::string &R : Round.Give) Give.Add(R);
        for (const std::string &R : Round.Watch) Watch.Add(R);
        for (const std::string &K : Round.Known) Known.Add(K);
        TLeaseRoundResult Result;
        LeaseWrite([&](pqxx::work &T) {
            Result.Leases.clear();
            Result.Gateways.clear();
            const pqxx::result Rows = T.exec_params(
                "WITH beat AS ("
                " INSERT INTO gateways (id, epoch, heartbeat_at, lease_s, controllers, unreachable)"
                " SELECT $1, $2, clock_timestamp(), $3::int, COALESCE($6::text, ''), "
                "COALESCE($7::text, '')"
                " WHERE NOT $10::boolean"
                " ON CONFLICT (id) DO UPDATE SET epoch = EXCLUDED.epoch, heartbeat_at = "
                "EXCLUDED.heartbeat_at,"
                " lease_s = EXCLUDED.lease_s,"
                " controllers = CASE WHEN $6::text IS NULL THEN gateways.controllers ELSE "
                "EXCLUDED.controllers END,"
                " unreachable = CASE WHEN $7::text IS NULL THEN gateways.unreachable ELSE "
                "EXCLUDED.unreachable END"
                " RETURNING 1),"
                " bye AS (DELETE FROM gateways WHERE id = $1 AND $10::boolean RETURNING 1),"
                " gone AS (DELETE FROM leases WHERE holder = $1 AND resource = ANY($5::text[]) "
                "RETURNING resource),"
                " took AS ("
                " INSERT INTO leases (resource, holder, expires_at)"
                " SELECT r, $1, clock_timestamp() + make_interval(secs => $3::int) FROM "
                "unnest($4::text[]) AS r"
                " ON CONFLICT (resource) DO UPDATE SET holder = EXCLUDED.holder, expires_at = "
                "EXCLUDED.expires_at"
                " WHERE leases.holder = EXCLUDED.holder OR leases.expires_at <= clock_timestamp()"
                " RETURNING resource)"
                " SELECT 'l', w.r,"
                " CASE WHEN t.resource IS NOT NULL THEN $1::text WHEN d.resource IS NOT NULL THEN "
                "''"
                " WHEN l.expires_at > clock_timestamp() THEN l.holder ELSE '' END,"
                " CASE WHEN t.resource IS NOT NULL THEN $3::int * 1000::bigint"
                " WHEN d.resource IS NULL AND l.expires_at > clock_timestamp()"
                " THEN floor(extract(epoch FROM l.expires_at - clock_timestamp()) * 1000)::bigint "
                "ELSE 0 END,"
                " NULL::text, NULL::text, NULL::text, NULL::int, (SELECT count(*) FROM beat)"
                " FROM unnest($8::text[]) AS w(r)"
                " LEFT JOIN took t ON t.resource = w.r LEFT JOIN gone d ON d.resource = w.r"
                " LEFT JOIN leases l ON l.resource = w.r"
                " UNION ALL"
                " SELECT 'g', g.id, g.epoch,"
                " floor(extract(epoch FROM clock_timestamp() - g.heartbeat_at) * 1000)::bigint,"
                " to_char(g.heartbeat_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'),"
                " CASE WHEN (g.id || E'\\n' || g.epoch) = ANY($9::text[]) THEN NULL ELSE "
                "g.controllers END,"
                " g.unreachable, g.lease_s, 0"
                " FROM gateways g",
                Round.Owner, Round.Epoch, Round.LeaseS < 1 ? 1 : Round.LeaseS, Take.Text(),
                Give.Text(), Round.Lists, Round.Unreachable, Watch.Text(), Known.Text(),
                Round.Leaving);
            for (const pqxx::row &R : Rows) {
                if (R[0].as<std::string>() == "l") {
                    Result.Leases.push_back(
                        {R[1].as<std::string>(), R[2].as<std::string>(), R[3].as<int64_t>()});
                    continue;
                }
                TGatewayBeat G;
                G.Id = R[1].as<std::string>();
                G.Epoch = R[2].as<std::string>();
                G.AgeMs = R[3].as<int64_t>();
                G.HeartbeatAt = R[4].as<std::string>();
                if (!R[5].is_null()) G.Lists = R[5].as<std::string>();
                G.Unreachable = R[6].as<std::string>();
                G.LeaseS = R[7].as<int>();
                Result.Gateways.push_back(std::move(G));
            }
        });
        return Result;
    }

    std::vector<TGatewayBeat> GatewayStatus() override {
        std::vector<TGatewayBeat> All;
        Read([&](pqxx::nontransaction &T) {
            All.clear();
            for (const pqxx::row &R :
                 T.exec("SELECT g.id, g.epoch, to_char(g.heartbeat_at AT TIME ZONE 'UTC', "
                        "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), "
                        "floor(extract(epoch FROM clock_timestamp() - g.heartbeat_at) * "
                        "1000)::bigint, g.lease_s, "
                        "g.unreachable, COALESCE((SELECT string_agg(l.resource, E'\\n' ORDER BY "
                        "l.resource) "
                        "FROM leases l WHERE l.holder = g.id AND l.expires_at > "
                        "clock_timestamp()), '') "
                        "FROM gateways g ORDER BY g.id")) {
                TGatewayBeat G;
                G.Id = R[0].as<std::string>();
                G.Epoch = R[1].as<std::string>();
                G.HeartbeatAt = R[2].as<std::string>();
                G.AgeMs = R[3].as<int64_t>();
                G.LeaseS = R[4].as<int>();
                G.Unreachable = R[5].as<std::string>();
                G.Holds = SplitLines(R[6].as<std::string>());
                All.push_back(std::move(G));
            }
        });
        return All;
    }

    int64_t Cursor(const std::string &Outlet) override {
        int64_t Id = 0;
        Read([&](pqxx::nontransaction &T) {
            const pqxx::result R =
                T.exec_params("SELECT last_id FROM cursors WHERE outlet = $1", Outlet);
            Id = R.empty() ? 0 : R[0][0].as<int64_t>();
        });
        return Id;
    }

    void SetCursor(const std::string &Outlet, int64_t Id) override {
        Write([&](pqxx::work &T) {
            T.exec_params(
                "INSERT INTO cursors (outlet, last_id) VALUES ($1, $2) "
                "ON CONFLICT (outlet) DO UPDATE SET last_id = EXCLUDED.last_id",
                Outlet, Id);
        });
    }

    std::optional<TWebhookState> WebhookState(const std::string &Webhook,
                                              const std::string &Kind) override {
        std::optional<TWebhookState> State;
        Read([&](pqxx::nontransaction &T) {
            State.reset();
            const pqxx::result R = T.exec_params(
                "SELECT last_id, failed, last_error, last_error_at, delivered_at FROM "
                "webhook_cursors "
                "WHERE webhook = $1 AND kind = $2",
                Webhook, Kind);
            if (!R.empty())
                State = TWebhookState{R[0][0].as<int64_t>(), R[0][1].as<int64_t>(),
                                      R[0][2].as<std::string>(), R[0][3].as<std::string>(),
                                      R[0][4].as<std::string>()};
        });
        return State;
    }

    void StartWebhook(const std::string &Webhook, const std::string &Kind, int64_t Start) override {
        Write([&](pqxx::work &T) {
            T.exec_params(
                "INSERT INTO webhook_cursors (webhook, kind, last_id) VALUES ($1, $2, $3) "
                "ON CONFLICT (webhook, kind) DO NOTHING",
                Webhook, Kind, Start);
        });
    }

    void UpdateWebhook(const std::string &Webhook, const std::string &Kind,
                       const TWebhookUpdate &U) override {
        const std::string Now = StoreUtcNow();
        Write([&](pqxx::work &T) {
            if (U.GaveUp > 0)
                T.exec_params(
                    "INSERT INTO webhook_failures (webhook, kind, item_id, failed_at, error) "
                    "VALUES ($1, $2, $3, $4, $5)",
                    Webhook, Kind, U.GaveUp, Now, U.Error);
            T.exec_params(
                "INSERT INTO webhook_cursors (webhook, kind, last_id, failed, last_error, "
                "last_error_at, "
                "delivered_at) VALUES ($1, $2, $3, $4, $5, CASE WHEN $5 = '' THEN '' ELSE $6 END, "
                "CASE WHEN $7 THEN $6 ELSE '' END) "
                "ON CONFLICT (webhook, kind) DO UPDATE SET last_id = EXCLUDED.last_id, "
                "failed = webhook_cursors.failed + EXCLUDED.failed, "
                "last_error = CASE WHEN $5 = '' THEN webhook_cursors.last_error ELSE $5 END, "
                "last_error_at = CASE WHEN $5 = '' THEN webhook_cursors.last_error_at ELSE $6 END, "
                "delivered_at = CASE WHEN $7 THEN $6 ELSE webhook_cursors.delivered_at END",
                Webhook, Kind, U.Cursor, int64_t{U.GaveUp > 0 ? 1 : 0}, U.Error, Now, U.Delivered);
        });
    }

    std::vector<TLockdownRow> Lockdowns() override {
        std::vector<TLockdownRow> Rows;
        Read([&](pqxx::nontransaction &T) {
            Rows.clear();
            for (const pqxx::row &R : T.exec("SELECT controller, reason, locked_by, since FROM "
                                             "lockdown ORDER BY controller"))
                Rows.push_back({R[0].as<std::string>(), R[1].as<std::string>(),
                                R[2].as<std::string>(), R[3].as<std::string>()});
        });
        return Rows;
    }

    void SetLockdown(const std::vector<TLockdownRow> &Rows) override { WriteLockdown(Rows); }

    void ClearLockdown(const std::string &By) override { WriteClearLockdown(By); }

    int SchemaVersion() override {
        int Version = 0;
        Read([&](pqxx::nontransaction &T) {
            Version =
                T.exec("SELECT COALESCE(max(version), 0) FROM schema_version")[0][0].as<int>();
        });
        return Version;
    }

    std::string Describe() override { return FInfo.Describe; }

protected:
    void AuditSql(const std::function<void(TSqlSession &)> &Body) override {
        LockedSql(true, AuditLock, Body);
    }
    bool PostgresTimes() const override { return true; }

    void AccessSql(bool Writes, const std::function<void(TSqlSession &)> &Body) override {
        if (FVersion < AccessVersion)
            throw TStoreError(Describe() + ": the schema has no access tables yet");
        LockedSql(Writes, AccessLock, Body);
    }

    // Body in one transaction; a write one under the advisory lock Lock
    // (READ COMMITTED: every statement after the lock sees what the
    // transaction that held it before committed).
    void LockedSql(bool Writes, int64_t Lock, const std::function<void(TSqlSession &)> &Body) {
        struct TRow final : TSqlRow {
            const pqxx::row *R = nullptr;
            bool Null(int C) const override { return (*R)[C].is_null(); }
            int64_t Integer(int C) const override { return (*R)[C].as<int64_t>(); }
            std::string Text(int C) const override { return (*R)[C].as<std::string>(); }
        };
        const auto Run = [&](auto &T) {
            struct TSession final : TSqlSession {
                std::remove_reference_t<decltype(T)> &Tx;
                explicit TSession(decltype(Tx) Tx) : Tx(Tx) {}
                void Query(const std::string &Sql, const std::vector<TSqlValue> &Args,
                           const std::function<void(const TSqlRow &)> &Row) override {
                    std::string Numbered;  // "?" becomes $1, $2, ...
                    int N = 0;
                    for (char C : Sql)
                        if (C == '?')
                            Numbered += "$" + std::to_string(++N);
                        else
                            Numbered += C;
                    TRow R;
                    for (const pqxx::row &Each : Exec(Tx, Numbered, Args)) {
                        R.R = &Each;
                        if (Row) Row(R);
                    }
                }
            } S(T);
            Body(S);
        };
        if (Writes) {
            Write([&](pqxx::work &T) {
                T.exec("SELECT pg_advisory_xact_lock(" + std::to_string(Lock) + ")");
                Run(T);
            });
            return;
        }
        const TClock::time_point Deadline = TClock::now() + std::chrono::milliseconds(FCallMs);
        if (!FReaders.Use(Deadline, [&](std::unique_ptr<pqxx::connection> &Connection) {
                this->Run(Connection, Deadline, [&](pqxx::connection &C) {
                    pqxx::transaction<pqxx::repeatable_read, pqxx::read_only> T(C);
                    Run(T);
                    T.commit();
                });
            }))
            throw TStoreError(FInfo.Describe + ": the store is busy: no read connection within " +
                              std::to_string(FCallMs) + " ms");
    }

    void CommitBatch(const std::vector<const TNewEvent *> &Batch,
                     std::vector<TCommitResult> &Results) override {
        // A batch retried after a lost connection finds what it committed as
        // repeats: the records are then acknowledged, which is right.
        std::vector<std::pair<std::string, TCounter>> Counters;  // what this batch wrote
        Run(FWriteMutex, FWriter, FCommitMs, [&](pqxx::connection &C) {
            pqxx::nontransaction T(C);  // every statement commits by itself
            Counters.clear();
            CheckClock(T);
            TArray Controllers, Tags, Raws, ReceivedAt, Cards, Doors, Kinds, Granted, Reasons,
                Times, Live, By;
            std::vector<std::string> Keys;
            for (const TNewEvent *E : Batch) {
                const int64_t Tag = RecordTag(E->Raw);
                const std::string Hex = common::ToHex(E->Raw.data(), E->Raw.size());
                Keys.push_back(EventKey(E->Controller, Tag, Hex));
                Controllers.Add(E->Controller);
                Tags.Add(std::to_string(Tag));
                Raws.Add(Hex);
                ReceivedAt.Add(E->ReceivedAt);
                Cards.Add(E->Decoded.Card);
                Doors.Add(E->Decoded.Door);
                Kinds.Add(E->Decoded.Event);
                Granted.Add(E->Decoded.Granted);
                Reasons.Add(E->Decoded.Reason);
                Times.Add(E->Decoded.Time);
                Live.Add(std::optional<bool>(E->Live));
                if (E->By.empty())
                    By.AddNull();
                else
                    By.Add(E->By);
            }
            std::vector<std::string> Arrays;
            for (const TArray *A : {&Controllers, &Tags, &Raws, &ReceivedAt, &Cards, &Doors, &Kinds,
                                    &Granted, &Reasons, &Times})
                Arrays.push_back(T.quote(A->Text()));
            if (FVersion >= LiveVersion) Arrays.push_back(T.quote(Live.Text()));
            if (FVersion >= CommandedByVersion) Arrays.push_back(T.quote(By.Text()));
            // Inserted now: the first of the batch with its key is new, any
            // later one with the same key a repeat of it.
            std::map<std::string, int64_t> Inserted;
            // exec() without parameters: one Query message, so the
            // statement and its commit run on the server without waiting
            // for this client (the extended protocol would leave the
            // transaction open until a Sync message arrived).
            for (const pqxx::row &R :
                 T.exec(StoreBatchSql(FVersion, Arrays, T.quote(FGatewayId)))) {
                if (R[0].as<int>() == 1)
                    Counters.push_back(
                        {R[2].as<std::string>(), {R[5].as<int64_t>(), R[1].as<int64_t>(), ""}});
                else
                    Inserted[EventKey(R[2].as<std::string>(), R[3].as<int64_t>(),
                                      R[4].as<std::string>())] = R[1].as<int64_t>();
            }
            std::set<std::string> Claimed;
            std::vector<size_t> Earlier;
            for (size_t I = 0; I < Batch.size(); ++I) {
                const auto It = Inserted.find(Keys[I]);
                if (It == Inserted.end()) {
                    Earlier.push_back(I);
                    continue;
                }
                Results[I].Id = It->second;
                Results[I].Repeat = !Claimed.insert(Keys[I]).second;
            }
            if (Earlier.empty()) return;
            // Stored before this batch, perhaps by a batch that committed
            // while this one waited for the lock: read in a statement of
            // its own, which sees it.
            TArray KeyControllers, KeyTags, KeyRaws;
            for (size_t I : Earlier) {
                KeyControllers.Add(Batch[I]->Controller);
                KeyTags.Add(std::to_string(RecordTag(Batch[I]->Raw)));
                KeyRaws.Add(common::ToHex(Batch[I]->Raw.data(), Batch[I]->Raw.size()));
            }
            std::map<std::string, int64_t> Existing;
            for (const pqxx::row &R : T.exec_prepared("existing_events", KeyControllers.Text(),
                                                      KeyTags.Text(), KeyRaws.Text()))
                Existing[EventKey(R[1].as<std::string>(), R[2].as<int64_t>(),
                                  R[3].as<std::string>())] = R[0].as<int64_t>();
            for (size_t I : Earlier) {
                const auto It = Existing.find(Keys[I]);
                if (It == Existing.end())
                    throw TStoreError(Describe() + ": an event neither inserted nor found");
                Results[I] = {It->second, true};
            }
        });
        for (const auto &[Controller, C] : Counters) FCounters.Merge(Controller, C);
    }

private:
    using TClock = std::chrono::steady_clock;

    // received_at is this gateway's clock, and the time order of the
    // history (event_order) assumes that the gateways of an estate agree
    // on the time.  Every ClockCheckEvery the writer compares this
    // gateway's clock with the database server's; past MaxClockOffset
    // (beyond the round trip's uncertainty) no event is stored, so that
    // nothing is acknowledged with a wrong time, until the clock is set.
    static constexpr std::chrono::seconds ClockCheckEvery{10};
    static constexpr int64_t MaxClockOffsetMs = 2000;

    void CheckClock(pqxx::nontransaction &T) {
        const TClock::time_point Now = TClock::now();
        if (FClockCheckedAt != TClock::time_point{} && Now - FClockCheckedAt < ClockCheckEvery &&
            FClockError.empty())
            return;
        using namespace std::chrono;
        const auto Local = [] {
            return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
        };
        const int64_t Before = Local();
        const int64_t Server =
            T.exec("SELECT (extract(epoch FROM clock_timestamp()) * 1000)::bigint")[0][0]
                .as<int64_t>();
        const int64_t After = Local();
        const int64_t Offset = Server - (Before + After) / 2;
        FClockCheckedAt = Now;
        if (std::abs(Offset) > MaxClockOffsetMs + (After - Before) / 2 + 1) {
            FClockError = FInfo.Describe + ": this gateway's clock is " +
                          std::to_string(Offset > 0 ? Offset : -Offset) + " ms " +
                          (Offset > 0 ? "behind" : "ahead of") +
                          " the database server's (more than " + std::to_string(MaxClockOffsetMs) +
                          " ms): no event is stored until its time is set (NTP)";
            throw TStoreError(FClockError);
        }
        FClockError.clear();
    }

    // A new connection, given up (libpq's connect_timeout: whole seconds,
    // 2 s at least) by Deadline, or a second after it when less than 2 s
    // were left; none is begun with less than a second left.
    std::unique_ptr<pqxx::connection> Connect(TClock::time_point Deadline) {
        std::string Conninfo = FInfo.Conninfo;
        if (!FInfo.ConnectTimeoutGiven) {
            const auto Left = Deadline == TClock::time_point::max()
                                  ? int64_t{10000}
                                  : std::chrono::duration_cast<std::chrono::milliseconds>(
                                        Deadline - TClock::now())
                                        .count();
            if (Left < 1000)
                throw TStoreError(FInfo.Describe + ": no time left within the deadline to connect");
            Conninfo += " connect_timeout='" +
                        std::to_string(std::clamp<int64_t>(Left / 1000, 2, 10)) + "'";
        }
        try {
            auto Connection = std::make_unique<pqxx::connection>(Conninfo);
            {
                pqxx::nontransaction Session(*Connection);
                // A commit returns only once it is on disk, whatever the
                // server's default: a record is acknowledged after that.
                Session.exec("SET synchronous_commit = on");
                // No statement, wait for a lock (the event order lock, a
                // lease's row) or transaction left idle by a gateway that
                // froze or lost its network lasts longer than a third of
                // lease_s: no gateway holds up another for longer.
                const std::string Third = "'" + std::to_string(FStatementMs) + "ms'";
                Session.exec("SET statement_timeout = " + Third);
                Session.exec("SET lock_timeout = " + Third);
                Session.exec("SET idle_in_transaction_session_timeout = " + Third);
                // A time without a zone is UTC, as everywhere in the store.
                Session.exec("SET TimeZone = 'UTC'");
            }
            Connection->prepare("existing_events", ExistingEventsSql);
            return Connection;
        } catch (const std::exception &E) {
            throw TStoreError(FInfo.Describe + ": cannot connect: " + Trim(E.what()));
        }
    }

    static std::string Trim(std::string Text) {
        while (!Text.empty() && (Text.back() == '\n' || Text.back() == ' ')) Text.pop_back();
        for (char &C : Text)
            if (C == '\n') C = ' ';
        return Text;
    }

    // An idle connection has nothing to read: a server that ended it (a
    // restart, an administrator) has sent its notice or closed the socket.
    // Such a connection is dropped before use rather than failing in the
    // middle of a statement.
    static bool Idle(pqxx::connection &Connection) {
        const int Socket = Connection.sock();
        if (Socket < 0) return false;
        pollfd P{Socket, POLLIN, 0};
        return poll(&P, 1, 0) == 0;
    }

    // Runs Body on Connection (connecting first when there is none), within
    // Deadline: past it the connection's socket is shut down, which ends
    // any wait inside libpq.  A connection that turns out to be gone is
    // dropped; when it was an old one, the call is tried once more on a new
    // connection, so the first call after a server restart succeeds.
    void Run(std::unique_ptr<pqxx::connection> &Connection, TClock::time_point Deadline,
             const std::function<void(pqxx::connection &)> &Body) {
        if (Connection && !Idle(*Connection)) Connection.reset();
        for (int Attempt = 0;; ++Attempt) {
            const bool Fresh = !Connection;
            if (!Connection) Connection = Connect(Deadline);
            bool Fired = false;  // the deadline passed, and the socket was shut down
            try {
                {
                    // Disarmed before the connection (its socket) may be
                    // closed below.
                    TWatchdog::TGuard Guard(FWatchdog, Connection->sock(), Deadline);
                    try {
                        Body(*Connection);
                    } catch (...) {
                        Fired = Guard.Fired();
                        throw;
                    }
                    Fired = Guard.Fired();
                }
                if (Fired) {
                    Connection.reset();
                    throw TStoreError(FInfo.Describe + ": no answer within the deadline");
                }
                return;
            } catch (const pqxx::in_doubt_error &E) {
                Connection.reset();
                throw TStoreError(FInfo.Describe +
                                  ": the connection was lost during a commit: " + Trim(E.what()));
            } catch (const pqxx::failure &E) {
                const bool Gone = Broken(E, Connection.get());
                Connection.reset();
                if (Fired) throw TStoreError(FInfo.Describe + ": no answer within the deadline");
                if (Gone && !Fresh && Attempt == 0 && TClock::now() < Deadline) continue;
                throw TStoreError(FInfo.Describe + ": " + Trim(E.what()));
            } catch (const TStoreError &) {
                Connection.reset();
                throw;
            } catch (const std::exception &E) {
                Connection.reset();
                throw TStoreError(FInfo.Describe + ": " + Trim(E.what()));
            }
        }
    }

    // Run on a connection of its own (the writer's, the leases'), taken
    // within Ms; Ms = 0: without a deadline (migrations).
    void Run(std::timed_mutex &Mutex, std::unique_ptr<pqxx::connection> &Connection, int Ms,
             const std::function<void(pqxx::connection &)> &Body) {
        const TClock::time_point Deadline =
            Ms > 0 ? TClock::now() + std::chrono::milliseconds(Ms) : TClock::time_point::max();
        std::unique_lock<std::timed_mutex> Lock(Mutex, std::defer_lock);
        // Without a deadline, a plain lock: a time-out at the clock's end
        // overflows inside the C library's timed lock.
        if (Ms <= 0) Lock.lock();
        // The wait in the wall clock's terms: the C library's lock on the
        // monotonic clock is one that ThreadSanitizer cannot see taken.
        else if (!Lock.try_lock_until(std::chrono::system_clock::now() +
                                      (Deadline - TClock::now())))
            throw TStoreError(FInfo.Describe + ": the store is busy: no connection within " +
                              std::to_string(Ms) + " ms");
        Run(Connection, Deadline, Body);
    }

    void WriteRaw(const std::function<void(pqxx::work &)> &Body, int Ms) {
        Run(FWriteMutex, FWriter, Ms, [&](pqxx::connection &C) {
            pqxx::work T(C);
            Body(T);
            T.commit();
        });
    }

    void Write(const std::function<void(pqxx::work &)> &Body) {
        TrackHealth([&] { WriteRaw(Body, FCallMs); });
    }

    // Leases on their own connection: a renewal never waits for a write.
    void LeaseWrite(const std::function<void(pqxx::work &)> &Body) {
        Run(FLeaseMutex, FLeaser, FCommitMs, [&](pqxx::connection &C) {
            pqxx::work T(C);
            Body(T);
            T.commit();
        });
    }

    void Read(const std::function<void(pqxx::nontransaction &)> &Body) {
        const TClock::time_point Deadline = TClock::now() + std::chrono::milliseconds(FCallMs);
        if (!FReaders.Use(Deadline, [&](std::unique_ptr<pqxx::connection> &Connection) {
                Run(Connection, Deadline, [&](pqxx::connection &C) {
                    pqxx::nontransaction T(C);
                    Body(T);
                });
            }))
            throw TStoreError(FInfo.Describe + ": the store is busy: no read connection within " +
                              std::to_string(FCallMs) + " ms");
    }

    // Every step under the migration lock, so that gateways starting
    // together on one database migrate it once; without the statement and
    // lock time-outs (an index on a large table takes its time, and so does
    // another gateway's migration).
    void Migrate(int Target) {
        struct TStep : TMigrationStep {
            pqxx::work &T;
            explicit TStep(pqxx::work &T) : T(T) {}
            void Exec(const std::string &Sql) override { T.exec(Sql); }
            int Version() override {
                const pqxx::field F = T.exec("SELECT max(version) FROM schema_version")[0][0];
                return F.is_null() ? -1 : F.as<int>();
            }
        };
        MigrateSchema(Describe(), TSqlDialect::Postgres, Target,
                      [&](const std::function<void(TMigrationStep &)> &Body) {
                          WriteRaw(
                              [&](pqxx::work &T) {
                                  T.exec("SET LOCAL statement_timeout = 0");
                                  T.exec("SET LOCAL lock_timeout = 0");
                                  T.exec("SELECT pg_advisory_xact_lock(" +
                                         std::to_string(MigrationLock) + ")");
                                  TStep Step(T);
                                  Body(Step);
                              },
                              0);
                      });
    }

    TConnectionInfo FInfo;
    std::mutex FListenerMutex;
    std::unique_ptr<TPostgresListener> FListener;
    std::string FGatewayId;
    int FVersion;                          // the schema version migrated to
    int FStatementMs;                      // the server's time-outs: a third of lease_s
    int FCallMs;                           // audit rows and reads: command_deadline_ms
    int FCommitMs;                         // a batch of events: the server's time-out and a second
    TClock::time_point FClockCheckedAt{};  // under FWriteMutex
    std::string FClockError;
    TWatchdog FWatchdog;
    std::timed_mutex FWriteMutex;
    std::unique_ptr<pqxx::connection> FWriter;
    std::timed_mutex FLeaseMutex;
    std::unique_ptr<pqxx::connection> FLeaser;
    TConnectionPool<pqxx::connection> FReaders{MaxReaders};
    TEventCounters FCounters{[this](int64_t After, const TEventCounters::TRow &Row) {
        Read([&](pqxx::nontransaction &T) {
            for (const pqxx::row &R :
                 T.exec_params("SELECT controller, events, last_id, " + PgIsoText("last_at") +
                                   " FROM event_counters WHERE last_id > $1",
                               After))
                Row(R[0].as<std::string>(),
                    {R[1].as<int64_t>(), R[2].as<int64_t>(), R[3].as<std::string>()});
        });
    }};
};

}  // namespace

std::unique_ptr<TStore> OpenPostgresStore(const TStoreConfig &Config, const std::string &GatewayId,
                                          int TargetVersion) {
    return std::make_unique<TPostgresStore>(Config, GatewayId, TargetVersion);
}

}  // namespace virede::gateway
