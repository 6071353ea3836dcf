// The shared store: PostgreSQL through libpqxx.  The same schema and
// migrations as SQLite; one write connection (group commit of events and
// the other writes) and a small pool of read connections.  A connection
// that failed is dropped; the next call connects again, so the store comes
// back by itself after a server restart.
//
// Event ids come from a sequence, which hands out numbers when a row is
// inserted, not when its transaction commits: with two gateways, id 11 may
// commit before id 10, and a reader that has just read 11 and continues
// with "id > 11" would never see 10.  Every transaction that inserts
// events therefore takes one store-wide transaction-scoped advisory lock
// first (pg_advisory_xact_lock): the inserting transactions run one after
// the other, so ids become visible in increasing order.  The lock is held
// only for the inserts and the commit of a batch.
#include <libpq-fe.h>
#include <poll.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <type_traits>
#include <pqxx/pqxx>

#include "Config.h"
#include "StoreBase.h"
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
};

std::string Quote(const std::string &Value) {
    std::string Out = "'";
    for (char C : Value) {
        if (C == '\'' || C == '\\')
            Out += '\\';
        Out += C;
    }
    return Out + "'";
}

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
        if (O->val && *O->val)
            Values[O->keyword] = O->val;
    PQconninfoFree(Options);
    if (!Config.PasswordFile.empty()) {
        std::ifstream File(Config.PasswordFile);
        if (!File)
            throw TStoreError("cannot read the PostgreSQL password file " + Config.PasswordFile.string());
        std::string Password;  // the first line
        std::getline(File, Password);
        if (!Password.empty() && Password.back() == '\r')
            Password.pop_back();
        Values["password"] = Password;
    }
    // A server or network that stops answering is noticed within about
    // half a minute, not after the system's TCP time-outs.
    Values.try_emplace("connect_timeout", "10");
    Values.try_emplace("keepalives", "1");
    Values.try_emplace("keepalives_idle", "30");
    Values.try_emplace("keepalives_interval", "10");
    Values.try_emplace("keepalives_count", "3");
    Values.try_emplace("tcp_user_timeout", "30000");
    Values.try_emplace("application_name", "virede-gateway");
    TConnectionInfo Info;
    for (const auto &[Key, Value] : Values)
        Info.Conninfo += (Info.Conninfo.empty() ? "" : " ") + Key + "=" + Quote(Value);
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
    if (dynamic_cast<const pqxx::broken_connection *>(&Error))
        return true;
    if (Connection && !Connection->is_open())
        return true;
    if (const auto *Sql = dynamic_cast<const pqxx::sql_error *>(&Error)) {
        const std::string State = Sql->sqlstate();
        return State.rfind("08", 0) == 0 || State.rfind("57P", 0) == 0;
    }
    return false;
}

std::vector<const char *> Pointers(const std::vector<TSqlValue> &Args, std::vector<std::string> &Texts) {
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
    if (!R[6].is_null())
        E.Decoded.Card = static_cast<uint32_t>(R[6].as<int64_t>());
    if (!R[7].is_null())
        E.Decoded.Door = R[7].as<int>();
    E.Decoded.Event = R[8].as<std::string>();
    if (!R[9].is_null())
        E.Decoded.Granted = R[9].as<bool>();
    E.Decoded.Reason = R[10].as<std::string>();
    E.Decoded.Time = R[11].as<std::string>();
    return E;
}

// A batch of events is inserted with one statement (one round trip, so the
// order lock is held briefly even over a slow network): the columns go in
// as arrays and unnest() turns them back into rows.
// Times: from schema version 3 on, received_at is timestamptz.
std::string InsertEventsSql(bool Times) {
    return std::string("INSERT INTO events (controller, tag, raw, received_at, gateway, card, door, event, "
                       "granted, reason, event_time) "
                       "SELECT i.controller, i.tag, decode(i.raw, 'hex'), i.received_at") +
           (Times ? "::timestamptz" : "") +
           ", $11, i.card, i.door, i.event, i.granted, i.reason, i.event_time "
           "FROM unnest($1::text[], $2::integer[], $3::text[], $4::text[], $5::bigint[], $6::integer[], "
           "$7::text[], $8::boolean[], $9::text[], $10::text[]) WITH ORDINALITY "
           "AS i(controller, tag, raw, received_at, card, door, event, granted, reason, event_time, n) "
           "ORDER BY i.n "
           "ON CONFLICT (controller, tag, raw) DO NOTHING "
           "RETURNING id, controller, tag, encode(raw, 'hex'), " + PgIsoText("received_at") + " AS received_at";
}
// The counters of a batch, from the rows that it inserted (one row each
// per controller, in the same transaction): their new totals come back.
const char *const CountEventsSql =
    "INSERT INTO event_counters (controller, events, last_id, last_at) "
    "SELECT * FROM unnest($1::text[], $2::bigint[], $3::bigint[], $4::timestamptz[]) "
    "ON CONFLICT (controller) DO UPDATE SET events = event_counters.events + EXCLUDED.events, "
    "last_id = GREATEST(event_counters.last_id, EXCLUDED.last_id), "
    "last_at = GREATEST(event_counters.last_at, EXCLUDED.last_at) "
    "RETURNING controller, events, last_id";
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
            if (C == '"' || C == '\\')
                FText += '\\';
            FText += C;
        }
        FText += '"';
    }
    void AddNull() { FText += FText.size() > 1 ? ",NULL" : "NULL"; }
    template <typename T> void Add(const std::optional<T> &Value) {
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

class TPostgresStore final : public TGroupCommitStore {
public:
    TPostgresStore(const TStoreConfig &Config, std::string GatewayId, int TargetVersion)
        : FInfo(ParseConnection(Config)), FGatewayId(std::move(GatewayId)),
          FVersion(TargetVersion > 0 ? TargetVersion : LatestSchemaVersion()),
          FInsertEventsSql(InsertEventsSql(FVersion >= 3)) {
        Migrate(FVersion);
        if (FVersion >= CountersVersion)
            FCounters.Probe();
        if (FVersion >= AuditChainVersion)
            ChainOldAudit();
        Notifier().Notify(LastEventId());
    }

    std::vector<TEvent> Events(const TEventFilter &Filter) override {
        const TSqlQuery Q = EventsQuery(Filter, TSqlDialect::Postgres, FVersion >= TimeOrderVersion);
        std::vector<TEvent> Result;
        Result.reserve(static_cast<size_t>(ClampLimit(Filter.Limit)));
        Read([&](pqxx::nontransaction &T) {
            Result.clear();
            for (const pqxx::row &R : Exec(T, Q.Sql, Q.Args))
                Result.push_back(EventFromRow(R));
        });
        return Result;
    }

    int64_t LastEventId() override {
        int64_t Id = 0;
        Read([&](pqxx::nontransaction &T) { Id = T.exec("SELECT COALESCE(max(id), 0) FROM events")[0][0].as<int64_t>(); });
        return Id;
    }

    int64_t EventCount(const std::string &Controller) override {
        if (FVersion >= CountersVersion)
            return FCounters.Count(Controller);
        int64_t Count = 0;
        Read([&](pqxx::nontransaction &T) {
            Count = Controller.empty()
                        ? T.exec("SELECT count(*) FROM events")[0][0].as<int64_t>()
                        : T.exec_params("SELECT count(*) FROM events WHERE controller = $1", Controller)[0][0]
                              .as<int64_t>();
        });
        return Count;
    }

    std::vector<THourCount> EventsPerHour(const std::string &From) override {
        std::vector<THourCount> Result;
        Read([&](pqxx::nontransaction &T) {
            Result.clear();
            for (const pqxx::row &R : T.exec_params(EventsPerHourSql(TSqlDialect::Postgres), StoredTime(From)))
                Result.push_back({R[0].as<std::string>(), R[1].as<std::string>(), R[2].as<int64_t>()});
        });
        return Result;
    }

    void Audit(const TAuditEntry &Entry) override {
        if (FVersion >= AuditChainVersion) {
            AppendAudit(Entry);
            return;
        }
        Write([&](pqxx::work &T) {
            T.exec_params("INSERT INTO audit (at, token, method, route, arguments, outcome, status) "
                          "VALUES ($1, $2, $3, $4, $5, $6, $7)",
                          StoreUtcNow(), Entry.Token, Entry.Method, Entry.Route, Entry.Arguments, Entry.Outcome,
                          Entry.Status);
        });
    }

    std::string TryLease(const std::string &Resource, const std::string &Owner, int LeaseS) override {
        std::string Holder;
        Write([&](pqxx::work &T) {
            T.exec_params("INSERT INTO leases (resource, holder, expires_at) "
                          "VALUES ($1, $2, clock_timestamp() + make_interval(secs => $3)) "
                          "ON CONFLICT (resource) DO UPDATE SET holder = EXCLUDED.holder, "
                          "expires_at = EXCLUDED.expires_at "
                          "WHERE leases.holder = EXCLUDED.holder OR leases.expires_at <= clock_timestamp()",
                          Resource, Owner, LeaseS < 1 ? 1 : LeaseS);
            Holder = T.exec_params("SELECT holder FROM leases WHERE resource = $1", Resource)[0][0].as<std::string>();
        });
        return Holder;
    }

    void ReleaseLease(const std::string &Resource, const std::string &Owner) override {
        Write([&](pqxx::work &T) {
            T.exec_params("DELETE FROM leases WHERE resource = $1 AND holder = $2", Resource, Owner);
        });
    }

    std::string LeaseHolder(const std::string &Resource) override {
        std::string Holder;
        Read([&](pqxx::nontransaction &T) {
            const pqxx::result R = T.exec_params(
                "SELECT holder FROM leases WHERE resource = $1 AND expires_at > clock_timestamp()", Resource);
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
        Write([&](pqxx::work &T) {
            Result.Leases.clear();
            Result.Gateways.clear();
            const pqxx::result Rows = T.exec_params(
                "WITH beat AS ("
                " INSERT INTO gateways (id, epoch, heartbeat_at, lease_s, controllers, unreachable)"
                " SELECT $1, $2, clock_timestamp(), $3::int, COALESCE($6::text, ''), COALESCE($7::text, '')"
                " WHERE NOT $10::boolean"
                " ON CONFLICT (id) DO UPDATE SET epoch = EXCLUDED.epoch, heartbeat_at = EXCLUDED.heartbeat_at,"
                " lease_s = EXCLUDED.lease_s,"
                " controllers = CASE WHEN $6::text IS NULL THEN gateways.controllers ELSE EXCLUDED.controllers END,"
                " unreachable = CASE WHEN $7::text IS NULL THEN gateways.unreachable ELSE EXCLUDED.unreachable END"
                " RETURNING 1),"
                " bye AS (DELETE FROM gateways WHERE id = $1 AND $10::boolean RETURNING 1),"
                " gone AS (DELETE FROM leases WHERE holder = $1 AND resource = ANY($5::text[]) RETURNING resource),"
                " took AS ("
                " INSERT INTO leases (resource, holder, expires_at)"
                " SELECT r, $1, clock_timestamp() + make_interval(secs => $3::int) FROM unnest($4::text[]) AS r"
                " ON CONFLICT (resource) DO UPDATE SET holder = EXCLUDED.holder, expires_at = EXCLUDED.expires_at"
                " WHERE leases.holder = EXCLUDED.holder OR leases.expires_at <= clock_timestamp()"
                " RETURNING resource)"
                " SELECT 'l', w.r,"
                " CASE WHEN t.resource IS NOT NULL THEN $1::text WHEN d.resource IS NOT NULL THEN ''"
                " WHEN l.expires_at > clock_timestamp() THEN l.holder ELSE '' END,"
                " CASE WHEN t.resource IS NOT NULL THEN $3::int * 1000::bigint"
                " WHEN d.resource IS NULL AND l.expires_at > clock_timestamp()"
                " THEN floor(extract(epoch FROM l.expires_at - clock_timestamp()) * 1000)::bigint ELSE 0 END,"
                " NULL::text, NULL::text, NULL::text, NULL::int, (SELECT count(*) FROM beat)"
                " FROM unnest($8::text[]) AS w(r)"
                " LEFT JOIN took t ON t.resource = w.r LEFT JOIN gone d ON d.resource = w.r"
                " LEFT JOIN leases l ON l.resource = w.r"
                " UNION ALL"
                " SELECT 'g', g.id, g.epoch,"
                " floor(extract(epoch FROM clock_timestamp() - g.heartbeat_at) * 1000)::bigint,"
                " to_char(g.heartbeat_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'),"
                " CASE WHEN (g.id || E'\\n' || g.epoch) = ANY($9::text[]) THEN NULL ELSE g.controllers END,"
                " g.unreachable, g.lease_s, 0"
                " FROM gateways g",
                Round.Owner, Round.Epoch, Round.LeaseS < 1 ? 1 : Round.LeaseS, Take.Text(), Give.Text(),
                Round.Lists, Round.Unreachable, Watch.Text(), Known.Text(), Round.Leaving);
            for (const pqxx::row &R : Rows) {
                if (R[0].as<std::string>() == "l") {
                    Result.Leases.push_back({R[1].as<std::string>(), R[2].as<std::string>(), R[3].as<int64_t>()});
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
            for (const pqxx::row &R : T.exec(
                     "SELECT g.id, g.epoch, to_char(g.heartbeat_at AT TIME ZONE 'UTC', "
                     "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), "
                     "floor(extract(epoch FROM clock_timestamp() - g.heartbeat_at) * 1000)::bigint, g.lease_s, "
                     "g.unreachable, COALESCE((SELECT string_agg(l.resource, E'\\n' ORDER BY l.resource) "
                     "FROM leases l WHERE l.holder = g.id AND l.expires_at > clock_timestamp()), '') "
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
            const pqxx::result R = T.exec_params("SELECT last_id FROM cursors WHERE outlet = $1", Outlet);
            Id = R.empty() ? 0 : R[0][0].as<int64_t>();
        });
        return Id;
    }

    void SetCursor(const std::string &Outlet, int64_t Id) override {
        Write([&](pqxx::work &T) {
            T.exec_params("INSERT INTO cursors (outlet, last_id) VALUES ($1, $2) "
                          "ON CONFLICT (outlet) DO UPDATE SET last_id = EXCLUDED.last_id",
                          Outlet, Id);
        });
    }

    int SchemaVersion() override {
        int Version = 0;
        Read([&](pqxx::nontransaction &T) {
            Version = T.exec("SELECT COALESCE(max(version), 0) FROM schema_version")[0][0].as<int>();
        });
        return Version;
    }

    std::string Describe() override { return FInfo.Describe; }

protected:
    void AuditSql(const std::function<void(TSqlSession &)> &Body) override { LockedSql(true, AuditLock, Body); }
    bool PostgresTimes() const override { return true; }

    void AccessSql(bool Writes, const std::function<void(TSqlSession &)> &Body) override {
        if (FVersion < AccessVersion) throw TStoreError(Describe() + ": the schema has no access tables yet");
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
        FReaders.Use([&](std::unique_ptr<pqxx::connection> &Connection) {
            this->Run(Connection, [&](pqxx::connection &C) {
                pqxx::transaction<pqxx::repeatable_read, pqxx::read_only> T(C);
                Run(T);
                T.commit();
            });
        });
    }

    void CommitBatch(const std::vector<const TNewEvent *> &Batch, std::vector<TCommitResult> &Results) override {
        // A batch retried after a lost connection finds what it committed as
        // repeats: the records are then acknowledged, which is right.
        std::vector<std::pair<std::string, TCounter>> Counters;  // what this batch wrote
        WriteRaw([&](pqxx::work &T) {
            Counters.clear();
            std::string Latest;
            int64_t Lateness = 0;
            if (FVersion >= TimeOrderVersion) {
                // With the order lock: the latest time before this batch.
                const pqxx::row R = T.exec("SELECT pg_advisory_xact_lock(" + std::to_string(EventOrderLock) + "), " +
                                           PgIsoText("(SELECT max(received_at) FROM events)") +
                                           ", (SELECT lateness_ms FROM event_order)")[0];
                Latest = R[1].is_null() ? "" : R[1].as<std::string>();
                Lateness = R[2].is_null() ? 0 : R[2].as<int64_t>();
            } else {
                T.exec("SELECT pg_advisory_xact_lock(" + std::to_string(EventOrderLock) + ")");
            }
            TArray Controllers, Tags, Raws, ReceivedAt, Cards, Doors, Kinds, Granted, Reasons, Times;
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
            }
            // Inserted now: the first of the batch with its key is new, any
            // later one with the same key a repeat of it.
            std::map<std::string, int64_t> Inserted;
            std::map<int64_t, std::pair<std::string, std::string>> New;  // id: controller, received_at
            for (const pqxx::row &R : T.exec_prepared("insert_events", Controllers.Text(), Tags.Text(), Raws.Text(),
                                                    ReceivedAt.Text(), Cards.Text(), Doors.Text(), Kinds.Text(),
                                                    Granted.Text(), Reasons.Text(), Times.Text(), FGatewayId)) {
                Inserted[EventKey(R[1].as<std::string>(), R[2].as<int64_t>(), R[3].as<std::string>())] =
                    R[0].as<int64_t>();
                if (R.size() > 4)
                    New[R[0].as<int64_t>()] = {R[1].as<std::string>(), R[4].as<std::string>()};
            }
            if (FVersion >= TimeOrderVersion && !New.empty()) {
                std::vector<std::string> InOrder;
                for (const auto &[Id, Row] : New)
                    InOrder.push_back(Row.second);
                const int64_t Late = BatchLatenessMs(Latest, InOrder);
                if (Late > Lateness)
                    T.exec_params("UPDATE event_order SET lateness_ms = $1 WHERE lateness_ms < $1", Late);
            }
            if (FVersion >= CountersVersion && !New.empty()) {
                std::map<std::string, TCounter> Added;
                for (const auto &[Id, Row] : New) {
                    TCounter &C = Added[Row.first];
                    ++C.Events;
                    C.LastId = Id;
                    C.LastAt = std::max(C.LastAt, Row.second);
                }
                TArray Names, Counts, LastIds, LastAts;
                for (const auto &[Controller, C] : Added) {
                    Names.Add(Controller);
                    Counts.Add(std::to_string(C.Events));
                    LastIds.Add(std::to_string(C.LastId));
                    LastAts.Add(C.LastAt);
                }
                for (const pqxx::row &R : T.exec_prepared("count_events", Names.Text(), Counts.Text(),
                                                        LastIds.Text(), LastAts.Text()))
                    Counters.push_back({R[0].as<std::string>(), {R[1].as<int64_t>(), R[2].as<int64_t>(), ""}});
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
            if (Earlier.empty())
                return;
            // Stored before this batch.
            TArray KeyControllers, KeyTags, KeyRaws;
            for (size_t I : Earlier) {
                KeyControllers.Add(Batch[I]->Controller);
                KeyTags.Add(std::to_string(RecordTag(Batch[I]->Raw)));
                KeyRaws.Add(common::ToHex(Batch[I]->Raw.data(), Batch[I]->Raw.size()));
            }
            std::map<std::string, int64_t> Existing;
            for (const pqxx::row &R :
                 T.exec_prepared("existing_events", KeyControllers.Text(), KeyTags.Text(), KeyRaws.Text()))
                Existing[EventKey(R[1].as<std::string>(), R[2].as<int64_t>(), R[3].as<std::string>())] =
                    R[0].as<int64_t>();
            for (size_t I : Earlier) {
                const auto It = Existing.find(Keys[I]);
                if (It == Existing.end())
                    throw TStoreError(Describe() + ": an event neither inserted nor found");
                Results[I] = {It->second, true};
            }
        });
        for (const auto &[Controller, C] : Counters)
            FCounters.Merge(Controller, C);
    }

private:
    std::unique_ptr<pqxx::connection> Connect() {
        try {
            auto Connection = std::make_unique<pqxx::connection>(FInfo.Conninfo);
            {
                pqxx::nontransaction Session(*Connection);
                // A commit returns only once it is on disk, whatever the
                // server's default: a record is acknowledged after that.
                Session.exec("SET synchronous_commit = on");
                // Waiting for the event order lock (held by another
                // gateway) is bounded; and a gateway that vanishes inside a
                // transaction has it ended by the server, its lock freed.
                Session.exec("SET lock_timeout = '10s'");
                Session.exec("SET idle_in_transaction_session_timeout = '60s'");
                // A time without a zone is UTC, as everywhere in the store.
                Session.exec("SET TimeZone = 'UTC'");
            }
            Connection->prepare("insert_events", FInsertEventsSql);
            Connection->prepare("existing_events", ExistingEventsSql);
            if (FVersion >= CountersVersion)
                Connection->prepare("count_events", CountEventsSql);
            return Connection;
        } catch (const std::exception &E) {
            throw TStoreError(FInfo.Describe + ": cannot connect: " + Trim(E.what()));
        }
    }

    static std::string Trim(std::string Text) {
        while (!Text.empty() && (Text.back() == '\n' || Text.back() == ' '))
            Text.pop_back();
        for (char &C : Text)
            if (C == '\n')
                C = ' ';
        return Text;
    }

    // An idle connection has nothing to read: a server that ended it (a
    // restart, an administrator) has sent its notice or closed the socket.
    // Such a connection is dropped before use rather than failing in the
    // middle of a statement.
    static bool Idle(pqxx::connection &Connection) {
        const int Socket = Connection.sock();
        if (Socket < 0)
            return false;
        pollfd P{Socket, POLLIN, 0};
        return poll(&P, 1, 0) == 0;
    }

    // Runs Body on Connection (connecting first when there is none).  A
    // connection that turns out to be gone is dropped; when it was an old
    // one, the call is tried once more on a new connection, so the first
    // call after a server restart succeeds.
    void Run(std::unique_ptr<pqxx::connection> &Connection, const std::function<void(pqxx::connection &)> &Body) {
        if (Connection && !Idle(*Connection))
            Connection.reset();
        for (int Attempt = 0;; ++Attempt) {
            const bool Fresh = !Connection;
            if (!Connection)
                Connection = Connect();
            try {
                Body(*Connection);
                return;
            } catch (const pqxx::in_doubt_error &E) {
                Connection.reset();
                throw TStoreError(FInfo.Describe + ": the connection was lost during a commit: " + Trim(E.what()));
            } catch (const pqxx::failure &E) {
                const bool Gone = Broken(E, Connection.get());
                Connection.reset();
                if (Gone && !Fresh && Attempt == 0)
                    continue;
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

    void WriteRaw(const std::function<void(pqxx::work &)> &Body) {
        std::lock_guard<std::mutex> Lock(FWriteMutex);
        Run(FWriter, [&](pqxx::connection &C) {
            pqxx::work T(C);
            Body(T);
            T.commit();
        });
    }

    void Write(const std::function<void(pqxx::work &)> &Body) {
        TrackHealth([&] { WriteRaw(Body); });
    }

    void Read(const std::function<void(pqxx::nontransaction &)> &Body) {
        FReaders.Use([&](std::unique_ptr<pqxx::connection> &Connection) {
            Run(Connection, [&](pqxx::connection &C) {
                pqxx::nontransaction T(C);
                Body(T);
            });
        });
    }

    // Every step under the migration lock, so that gateways starting
    // together on one database migrate it once.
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
                          WriteRaw([&](pqxx::work &T) {
                              T.exec("SELECT pg_advisory_xact_lock(" + std::to_string(MigrationLock) + ")");
                              TStep Step(T);
                              Body(Step);
                          });
                      });
    }

    TConnectionInfo FInfo;
    std::string FGatewayId;
    int FVersion;  // the schema version migrated to
    std::string FInsertEventsSql;
    std::mutex FWriteMutex;
    std::unique_ptr<pqxx::connection> FWriter;
    TConnectionPool<pqxx::connection> FReaders{MaxReaders};
    TEventCounters FCounters{[this](int64_t After, const TEventCounters::TRow &Row) {
        Read([&](pqxx::nontransaction &T) {
            for (const pqxx::row &R : T.exec_params("SELECT controller, events, last_id, " + PgIsoText("last_at") +
                                                        " FROM event_counters WHERE last_id > $1",
                                                    After))
                Row(R[0].as<std::string>(), {R[1].as<int64_t>(), R[2].as<int64_t>(), R[3].as<std::string>()});
        });
    }};
};

}  // namespace

std::unique_ptr<TStore> OpenPostgresStore(const TStoreConfig &Config, const std::string &GatewayId,
                                          int TargetVersion) {
    return std::make_unique<TPostgresStore>(Config, GatewayId, TargetVersion);
}

}  // namespace virede::gateway
