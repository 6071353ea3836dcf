// The embedded store: one SQLite file in WAL mode.  One write connection
// (group commit of events, and the few other writes), and a small pool of
// read connections so that the API and the event stream never wait behind
// a commit.
//
// Files: the store, its -wal and its -shm are 0640 or tighter whatever the
// umask (the store file is created so; SQLite gives the other two the
// store's mode).  A store whose file was deleted or replaced while open
// (link gone, or another file at the path) takes no more writes: a commit
// to the unlinked file would be acknowledged and lost.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <type_traits>
#include <variant>

#include "gateway/config/Config.h"
#include "gateway/store/StoreBase.h"

namespace virede::gateway {
namespace {

// Keeps the gateway's events, leases, cursors and audit rows in SQLite by passing SQL text and
// arguments through one wrapper that prepares, binds, steps and resets statements. Opening a store
// creates the file, migrates it under the write lock, and only then loads counters and announces
// the last event id. Writes share one connection behind FWriteMutex, run in a transaction and end
// with a check that the files are still in place; a store error drops that connection so that the
// next write opens another. Reads borrow a pooled connection and do not take that mutex. The
// schema version reached at opening selects which columns and tables are used.
constexpr size_t MaxReaders = 8;
// Also bounds the linear search in Prepare, which compares SQL texts one after another.
constexpr size_t MaxStatements = 64;  // prepared statements kept per connection

// An argument that refers to a value of the caller: NULL, an integer,
// text, or a record's bytes.
using TSqlView = std::variant<std::monostate, int64_t, std::string_view, const TRecord *>;

// SQLITE_STATIC makes SQLite keep the pointer without copying, so the text must stay alive and
// unchanged until the bindings are cleared. Run does that before it returns, also when it throws.
int BindText(sqlite3_stmt *S, int Index, std::string_view Text) {
    return sqlite3_bind_text(S, Index, Text.data(), static_cast<int>(Text.size()), SQLITE_STATIC);
}

// Binds the record as a blob under the same lifetime rule as BindText; the caller's bytes are read
// while the statement runs.
int BindRecord(sqlite3_stmt *S, int Index, const TRecord &Record) {
    return sqlite3_bind_blob(S, Index, Record.data(), static_cast<int>(Record.size()),
                             SQLITE_STATIC);
}

// Indexes start at 1, as SQLite counts parameters. A value that is neither integer, text nor
// record is bound as NULL, which is how an absent optional reaches a column.
int Bind(sqlite3_stmt *S, int Index, const TSqlValue &Arg) {
    if (const auto *Integer = std::get_if<int64_t>(&Arg))
        return sqlite3_bind_int64(S, Index, *Integer);
    if (const auto *String = std::get_if<std::string>(&Arg)) return BindText(S, Index, *String);
    if (const auto *Record = std::get_if<TRecord>(&Arg)) return BindRecord(S, Index, *Record);
    return sqlite3_bind_null(S, Index);
}

// The overload for borrowed arguments. Run picks between the two by the element type of its
// argument list, so both must map the same kinds of value to the same SQL types; otherwise a
// record inserted through a view would not match a later lookup through a TSqlValue.
int Bind(sqlite3_stmt *S, int Index, const TSqlView &Arg) {
    if (const auto *Integer = std::get_if<int64_t>(&Arg))
        return sqlite3_bind_int64(S, Index, *Integer);
    if (const auto *String = std::get_if<std::string_view>(&Arg))
        return BindText(S, Index, *String);
    // The variant holds a pointer to the record, hence the second dereference; the pointer must
    // not be null.
    if (const auto *Record = std::get_if<const TRecord *>(&Arg))
        return BindRecord(S, Index, **Record);
    return sqlite3_bind_null(S, Index);
}

// One SQLite connection with its cache of prepared statements. It does no locking of its own and
// is opened with NOMUTEX, so two threads must not use it at once: the store guards the writer with
// FWriteMutex and takes readers from a pool. It cannot be copied, since it owns the handle and the
// statements.
class TSqliteDb {
public:
    // Create: the file may be created (only the first open of a store:
    // later ones must not put an empty store where one was deleted).
    TSqliteDb(const std::filesystem::path &Path, int BusyTimeoutMs, const std::string &Synchronous,
              bool Create = false)
        : FPath(Path.string()) {
        // Without SQLITE_OPEN_CREATE a missing file is an error here, not a new empty database.
        const int Code = sqlite3_open_v2(
            FPath.c_str(), &FDb,
            SQLITE_OPEN_READWRITE | (Create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX,
            nullptr);
        if (Code != SQLITE_OK) {
            // SQLite usually hands out a handle even when opening fails, and the detailed message
            // lives in it. The text is therefore copied before the handle is closed; with no
            // handle at all, only the general text for the code is left.
            const std::string Message = FDb ? sqlite3_errmsg(FDb) : sqlite3_errstr(Code);
            sqlite3_close_v2(FDb);
            FDb = nullptr;
            throw TStoreError("cannot open " + FPath + ": " + Message);
        }
        // From here on, result codes carry the detailed reason, for example which kind of I/O
        // error occurred, and Fail prints that number.
        sqlite3_extended_result_codes(FDb, 1);
        // A lock held by another connection is waited for up to this many milliseconds before a
        // statement fails as busy.
        sqlite3_busy_timeout(FDb, BusyTimeoutMs);
        try {
            std::string Mode;
            Query("PRAGMA journal_mode = WAL", {}, [&](sqlite3_stmt *S) {
                const unsigned char *Text = sqlite3_column_text(S, 0);
                Mode = Text ? reinterpret_cast<const char *>(Text) : "";
            });
            if (Mode != "wal")
                throw TStoreError(FPath + ": cannot switch to WAL mode (journal mode " + Mode +
                                  ")");
            // Any value but "normal" gives FULL, the more durable setting. In WAL mode FULL syncs
            // the log at every commit, while NORMAL may lose the latest commits on a power
            // failure.
            Exec("PRAGMA synchronous = " +
                 std::string(Synchronous == "normal" ? "NORMAL" : "FULL"));
        } catch (...) {
            Close();
            throw;
        }
    }
    ~TSqliteDb() { Close(); }
    TSqliteDb(const TSqliteDb &) = delete;
    TSqliteDb &operator=(const TSqliteDb &) = delete;

    // Builds its text from the connection's latest error, so it must be called before another
    // SQLite call on this connection replaces that error. Run keeps to this: the exception is
    // built before its guard resets the statement.
    [[noreturn]] void Fail(const std::string &What, int Code) const {
        throw TStoreError("sqlite " + FPath + ": " + What + ": " + sqlite3_errmsg(FDb) + " (code " +
                          std::to_string(Code) + ")");
    }

    void Exec(const std::string &Sql) {
        char *Message = nullptr;
        const int Code = sqlite3_exec(FDb, Sql.c_str(), nullptr, nullptr, &Message);
        if (Code != SQLITE_OK) {
            // The message is allocated by SQLite and must go back through sqlite3_free; it is
            // copied first because the exception text still needs it.
            const std::string Text = Message ? Message : sqlite3_errstr(Code);
            sqlite3_free(Message);
            throw TStoreError("sqlite " + FPath + ": " + Sql.substr(0, 40) + ": " + Text +
                              " (code " + std::to_string(sqlite3_extended_errcode(FDb)) + ")");
        }
    }

    // Runs one statement (prepared once per connection) with its
    // arguments; Row (a callable, or nullptr) is called for every result
    // row.  The arguments are bound in place (not copied: they outlive the
    // statement's run, and the bindings are cleared before it returns).
    template <typename TRow>
    void Query(std::string_view Sql, const std::vector<TSqlValue> &Args, TRow &&Row) {
        Run(Sql, Args, std::forward<TRow>(Row));
    }
    // The same with arguments that refer to the caller's values (the
    // insert of every event: nothing copied).
    template <typename TRow>
    void QueryViews(std::string_view Sql, std::initializer_list<TSqlView> Args, TRow &&Row) {
        Run(Sql, Args, std::forward<TRow>(Row));
    }

    // Shared body of Query and QueryViews: fetch the cached statement, bind, then step to the end.
    // Row may throw, and the guard still resets the statement. Row must not run the same SQL text
    // on this connection, since it would get the same cached statement and reset it in mid-run.
    template <typename TArgs, typename TRow>
    void Run(std::string_view Sql, const TArgs &Args, TRow &&Row) {
        sqlite3_stmt *S = Prepare(Sql);
        sqlite3_reset(S);
        sqlite3_clear_bindings(S);
        // Runs on every way out. The reset ends the statement's read, which would otherwise hold
        // an old snapshot open and keep checkpoints from finishing; the clearing drops the
        // pointers to arguments that die with the caller's expression.
        struct TUnbind {
            sqlite3_stmt *S;
            ~TUnbind() {
                sqlite3_reset(S);
                sqlite3_clear_bindings(S);
            }
        } Unbind{S};
        int Index = 0;
        for (const auto &Arg : Args) {
            // Arguments are bound by position, the first at index 1. SQL that uses ?1, ?2 and so
            // on can repeat a number and still needs the value only once in the list.
            const int Code = Bind(S, ++Index, Arg);
            if (Code != SQLITE_OK) Fail("bind", Code);
        }
        for (;;) {
            const int Code = sqlite3_step(S);
            if (Code == SQLITE_ROW) {
                // Decided at compile time: with nullptr as Row there is nothing to call, and rows
                // are stepped over. An empty std::function is not nullptr_t and would be called,
                // so callers that hold one must test it themselves.
                if constexpr (!std::is_same_v<std::decay_t<TRow>, std::nullptr_t>) Row(S);
                continue;
            }
            // Codes other than a row or the end become exceptions, busy and constraint failures
            // included. Only the first 40 characters of the SQL go into the message, and no
            // argument values.
            if (Code != SQLITE_DONE) Fail(std::string(Sql.substr(0, 40)), Code);
            return;
        }
    }

    // Returns the first column of the result, or Default when there is no row or the value is
    // NULL. An aggregate such as max(id) over an empty table does return a row, but with NULL in
    // it, so it also gives Default. With several rows the last non-NULL one counts.
    int64_t Integer(const std::string &Sql, const std::vector<TSqlValue> &Args,
                    int64_t Default = 0) {
        int64_t Value = Default;
        Query(Sql, Args, [&](sqlite3_stmt *S) {
            if (sqlite3_column_type(S, 0) != SQLITE_NULL) Value = sqlite3_column_int64(S, 0);
        });
        return Value;
    }

    // Whether the file this connection has open is no longer the one at
    // its path (deleted, or another file put there): SQLite compares the
    // open file's inode with the path's.
    bool Moved() {
        // A file control that itself fails is reported as not moved.
        int Moved = 0;
        return sqlite3_file_control(FDb, "main", SQLITE_FCNTL_HAS_MOVED, &Moved) == SQLITE_OK &&
               Moved != 0;
    }

    // Runs Body in one write transaction, rolled back on any failure.
    void Transaction(const std::function<void()> &Body) {
        // IMMEDIATE takes the write lock at the start. A plain BEGIN would take it at the first
        // write, where a transaction that has already read can be refused if another connection
        // has committed in between.
        Exec("BEGIN IMMEDIATE");
        try {
            Body();
            Exec("COMMIT");
        } catch (...) {
            // SQLite rolls back by itself on some errors, such as a full disk, and autocommit is
            // then on again; a second ROLLBACK would be an error. The plain sqlite3_exec ignores
            // its result, so the exception that brought us here is the one rethrown.
            if (!sqlite3_get_autocommit(FDb))
                sqlite3_exec(FDb, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

private:
    // Statements are finalized before the connection is closed, since they belong to it. FDb is
    // set to null and closing a null handle does nothing, so a repeated call does no harm.
    void Close() {
        for (auto &[Sql, Statement] : FStatements) sqlite3_finalize(Statement);
        FStatements.clear();
        sqlite3_close_v2(FDb);
        FDb = nullptr;
    }

    // Returns the statement kept for exactly this text, or prepares and keeps a new one. Texts are
    // compared character by character, so SQL that carries values in its text instead of
    // parameters takes a new slot for each value.
    sqlite3_stmt *Prepare(std::string_view Sql) {
        for (auto &[Text, Statement] : FStatements)
            if (Text == Sql) return Statement;
        sqlite3_stmt *S = nullptr;
        const int Code =
            sqlite3_prepare_v2(FDb, Sql.data(), static_cast<int>(Sql.size()), &S, nullptr);
        if (Code != SQLITE_OK) Fail("prepare " + std::string(Sql.substr(0, 40)), Code);
        // History queries come in many shapes: keep the most recent ones.
        if (FStatements.size() >= MaxStatements) {
            // The entry dropped is the one prepared longest ago, even if it was used a moment ago:
            // with 64 kept, the 65th distinct text finalizes the first. The dropped statement must
            // not be running at that time.
            sqlite3_finalize(FStatements.front().second);
            FStatements.erase(FStatements.begin());
        }
        // Stored only after a successful prepare, so a failing text leaves the cache as it was.
        // The key is a copy, since the caller's text may be temporary.
        FStatements.emplace_back(Sql, S);
        return S;
    }

    std::string FPath;
    sqlite3 *FDb = nullptr;
    std::vector<std::pair<std::string, sqlite3_stmt *>> FStatements;
};

// A text column into Out (its buffer kept when it is large enough).
void AssignText(std::string &Out, sqlite3_stmt *S, int Column) {
    const unsigned char *T = sqlite3_column_text(S, Column);
    if (T)
        Out.assign(reinterpret_cast<const char *>(T),
                   static_cast<size_t>(sqlite3_column_bytes(S, Column)));
    else
        Out.clear();
}

std::string Text(sqlite3_stmt *S, int Column) {
    std::string Out;
    AssignText(Out, S, Column);
    return Out;
}

// The row into E, a fresh event or one whose buffers are used again.
void EventFromRow(sqlite3_stmt *S, TEvent &E) {
    E.Id = sqlite3_column_int64(S, 0);
    AssignText(E.Controller, S, 1);
    E.Tag = static_cast<uint16_t>(sqlite3_column_int(S, 2));
    // A stored record of a different length is not copied in part: it reads as all zeros, as does
    // NULL.
    const void *Raw = sqlite3_column_blob(S, 3);
    if (Raw && sqlite3_column_bytes(S, 3) == static_cast<int>(E.Raw.size()))
        std::memcpy(E.Raw.data(), Raw, E.Raw.size());
    else
        E.Raw.fill(0);
    AssignText(E.ReceivedAt, S, 4);
    AssignText(E.Gateway, S, 5);
    E.Decoded.Card.reset();
    // Read as 64 bits and then narrowed, because a card number is unsigned 32-bit: 4000000000 does
    // not fit a signed 32-bit integer.
    if (sqlite3_column_type(S, 6) != SQLITE_NULL)
        E.Decoded.Card = static_cast<uint32_t>(sqlite3_column_int64(S, 6));
    E.Decoded.Door.reset();
    if (sqlite3_column_type(S, 7) != SQLITE_NULL) E.Decoded.Door = sqlite3_column_int(S, 7);
    AssignText(E.Decoded.Event, S, 8);
    E.Decoded.Granted.reset();
    if (sqlite3_column_type(S, 9) != SQLITE_NULL) E.Decoded.Granted = sqlite3_column_int(S, 9) != 0;
    AssignText(E.Decoded.Reason, S, 10);
    AssignText(E.Decoded.Time, S, 11);
    E.Live.reset();
    if (sqlite3_column_type(S, 12) != SQLITE_NULL) E.Live = sqlite3_column_int(S, 12) != 0;
    E.Person.reset();
    // Older schemas have no holder or sender, so a row may have fewer columns; the count is
    // checked before a column past the basic ones is touched. The holder's id decides whether
    // there is a person, and the name is read only then.
    if (sqlite3_column_count(S) > 14 && sqlite3_column_type(S, 13) != SQLITE_NULL) {
        E.Person.emplace();
        E.Person->Id = sqlite3_column_int64(S, 13);
        AssignText(E.Person->Name, S, 14);
    }
    if (sqlite3_column_count(S) > 15)
        AssignText(E.By, S, 15);
    else
        E.By.clear();
}

// The row as a view: its texts point into the statement's row (valid
// until the next step).  Each column is read once through its value (the
// read connections are used by one thread at a time, opened without
// SQLite's mutex, so its values may be read directly).
void EventViewFromRow(sqlite3_stmt *S, TEventView &E) {
    const auto Column = [S](int I) { return sqlite3_column_value(S, I); };
    const auto Null = [](sqlite3_value *V) { return sqlite3_value_type(V) == SQLITE_NULL; };
    const auto TextOf = [](sqlite3_value *V) {
        // As in AssignText, the text is asked for before its size, since a conversion may change
        // both.
        const unsigned char *T = sqlite3_value_text(V);
        return T ? std::string_view(reinterpret_cast<const char *>(T),
                                    static_cast<size_t>(sqlite3_value_bytes(V)))
                 : std::string_view();
    };
    E.Id = sqlite3_value_int64(Column(0));
    E.Controller = TextOf(Column(1));
    E.Tag = static_cast<uint16_t>(sqlite3_value_int(Column(2)));
    sqlite3_value *Raw = Column(3);
    const void *Bytes = sqlite3_value_blob(Raw);
    if (Bytes && sqlite3_value_bytes(Raw) == static_cast<int>(E.Raw.size()))
        std::memcpy(E.Raw.data(), Bytes, E.Raw.size());
    else
        E.Raw.fill(0);
    E.ReceivedAt = TextOf(Column(4));
    E.Gateway = TextOf(Column(5));
    sqlite3_value *V = Column(6);
    E.Card.reset();
    if (!Null(V)) E.Card = static_cast<uint32_t>(sqlite3_value_int64(V));
    V = Column(7);
    E.Door.reset();
    if (!Null(V)) E.Door = sqlite3_value_int(V);
    E.Event = TextOf(Column(8));
    V = Column(9);
    E.Granted.reset();
    if (!Null(V)) E.Granted = sqlite3_value_int(V) != 0;
    E.Reason = TextOf(Column(10));
    E.Time = TextOf(Column(11));
    V = Column(12);
    E.Live.reset();
    if (!Null(V)) E.Live = sqlite3_value_int(V) != 0;
    V = Column(13);
    // HasPerson stands in for an optional: without a holder the id is 0 and the name empty, so a
    // reused view does not carry over the person of the row before.
    E.HasPerson = !Null(V);
    E.PersonId = E.HasPerson ? sqlite3_value_int64(V) : 0;
    E.PersonName = E.HasPerson ? TextOf(Column(14)) : std::string_view();
    E.By = TextOf(Column(15));
}

// A duplicate of (controller, tag, raw) inserts nothing and returns no row, so the caller's id
// stays 0, which is how CommitBatch recognises a repeat. The four variants differ only in the
// later columns, and their parameters must stay in the order of the argument lists in CommitBatch.
const char *const InsertEventSql =
    "INSERT INTO events (controller, tag, raw, received_at, gateway, card, door, event, granted, "
    "reason, event_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (controller, tag, raw) DO NOTHING RETURNING id";
const char *const InsertLiveEventSql =
    "INSERT INTO events (controller, tag, raw, received_at, gateway, card, door, event, granted, "
    "reason, event_time, live) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (controller, tag, raw) DO NOTHING RETURNING id";
// With the card's holder as it is at the commit (none for no card).
const char *const InsertPersonEventSql =
    "INSERT INTO events (controller, tag, raw, received_at, gateway, card, door, event, granted, "
    "reason, event_time, live, person_id, person_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "(SELECT person_id FROM cards WHERE number = ?), "
    "(SELECT p.name FROM cards c JOIN people p ON p.id = c.person_id WHERE c.number = ?)) "
    "ON CONFLICT (controller, tag, raw) DO NOTHING RETURNING id";
// With the holder and the command's sender.
const char *const InsertByEventSql =
    "INSERT INTO events (controller, tag, raw, received_at, gateway, card, door, event, granted, "
    "reason, event_time, live, person_id, person_name, commanded_by) VALUES (?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, (SELECT person_id FROM cards WHERE number = ?), "
    "(SELECT p.name FROM cards c JOIN people p ON p.id = c.person_id WHERE c.number = ?), ?) "
    "ON CONFLICT (controller, tag, raw) DO NOTHING RETURNING id";
// Finds the id of the event that an insert ran into, by the same three columns as its conflict
// clause.
const char *const ExistingEventSql =
    "SELECT id FROM events WHERE controller = ? AND tag = ? AND raw = ?";
// Adds this batch's counts to the stored row: 100 events and a batch of 3 give 103. max() keeps
// last_id and last_at from going backwards when a batch brings an older time. RETURNING gives the
// new totals, not the increments.
const char *const CountEventsSql =
    "INSERT INTO event_counters (controller, events, last_id, last_at) VALUES (?, ?, ?, ?) "
    "ON CONFLICT (controller) DO UPDATE SET events = events + excluded.events, "
    "last_id = max(last_id, excluded.last_id), last_at = max(last_at, excluded.last_at) "
    "RETURNING events, last_id, last_at";
// An SQL expression to be spliced into statements, not a statement. It gives UTC with milliseconds
// and a closing Z at a fixed width, so comparing two such texts as strings compares their times;
// the lease conditions depend on that.
const char *const NowSql = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// Adds the SQLite side to the group-commit base: CommitBatch stores a batch of events, while Write
// and Read carry the other operations. FVersion is set once in the constructor and then only read,
// so methods may test it without a lock.
class TSqliteStore final : public TGroupCommitStore {
public:
    TSqliteStore(const TStoreConfig &Config, std::string GatewayId, int TargetVersion)
        : FPath(Config.Sqlite),
          FBusyTimeoutMs(Config.BusyTimeoutMs),
          FSynchronous(Config.Synchronous),
          FGatewayId(std::move(GatewayId)) {
        if (FPath.empty()) throw TStoreError("no SQLite file configured");
        if (FSynchronous != "full" && FSynchronous != "normal")
            throw TStoreError("synchronous must be \"full\" or \"normal\", not \"" + FSynchronous +
                              "\"");
        std::error_code Error;
        // create_directories returns true only when it made a folder, so the rights of one that
        // was already there are left alone. A new folder loses group write and all access for
        // others: 0755 becomes 0750. Either call can set Error, which is tested below.
        if (FPath.has_parent_path() &&
            std::filesystem::create_directories(FPath.parent_path(), Error))
            std::filesystem::permissions(
                FPath.parent_path(),
                std::filesystem::perms::group_write | std::filesystem::perms::others_all,
                std::filesystem::perm_options::remove, Error);
        if (Error)
            throw TStoreError("cannot create the folder " + FPath.parent_path().string() + ": " +
                              Error.message());
        // A new store is 0640 (or tighter, by the umask); an existing one
        // is left as it is (O_EXCL: no descriptor of it is opened and
        // closed here, which would drop the locks SQLite holds on it).
        const int Fd = ::open(FPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        if (Fd >= 0) ::close(Fd);
        // A target of 0 or less means the latest version. A lower target leaves newer tables and
        // columns out, and the version tests throughout this class then choose the matching SQL.
        FVersion = TargetVersion > 0 ? TargetVersion : LatestSchemaVersion();
        {
            // Writer needs this mutex held. The block releases it before the steps below, because
            // Write locks the same mutex and it is not recursive.
            std::lock_guard<std::mutex> Lock(FWriteMutex);
            Migrate(Writer(), FVersion);
        }
        // Counters and the audit chain need tables or columns of their own schema versions, so
        // both steps wait until the migration is done and are skipped below those versions.
        if (FVersion >= CountersVersion) FCounters.Probe();
        if (FVersion >= AuditChainVersion) ChainOldAudit();
        // Announces the highest stored id, 0 for an empty store, once opening has succeeded.
        Notifier().Notify(LastEventId());
    }
    // The writer of events ends before the connections go.
    ~TSqliteStore() override { StopCommits(); }

    // The version flags tell EventsQuery which columns and ordering the schema offers. Rows are
    // built in place at the end of the vector, so strings are not copied twice.
    std::vector<TEvent> Events(const TEventFilter &Filter) override {
        const TSqlQuery Q = EventsQuery(Filter, TSqlDialect::Sqlite, FVersion >= TimeOrderVersion,
                                        FVersion >= LiveVersion, FVersion >= EventPersonVersion,
                                        FVersion >= CommandedByVersion);
        std::vector<TEvent> Result;
        Result.reserve(static_cast<size_t>(ClampLimit(Filter.Limit)));
        Read([&](TSqliteDb &Db) {
            // Starts from empty, so running the body a second time would not add the rows twice.
            Result.clear();
            Db.Query(Q.Sql, Q.Args,
                     [&](sqlite3_stmt *S) { EventFromRow(S, Result.emplace_back()); });
        });
        return Result;
    }

    // Walks the result without collecting it. One TEvent is reused for all rows to keep its string
    // buffers, so Row must copy what it wants to keep. The reader stays borrowed until the walk
    // ends, and a slow Row therefore occupies one of the MaxReaders connections.
    void ForEachEvent(const TEventFilter &Filter,
                      const std::function<void(const TEvent &)> &Row) override {
        const TSqlQuery Q = EventsQuery(Filter, TSqlDialect::Sqlite, FVersion >= TimeOrderVersion,
                                        FVersion >= LiveVersion, FVersion >= EventPersonVersion,
                                        FVersion >= CommandedByVersion);
        Read([&](TSqliteDb &Db) {
            TEvent E;
            Db.Query(Q.Sql, Q.Args, [&](sqlite3_stmt *S) {
                EventFromRow(S, E);
                Row(E);
            });
        });
    }

    // As ForEachEvent, but without copying texts: the views point into SQLite's current row, so
    // Row must not keep them beyond its own call.
    void ForEachEventView(const TEventFilter &Filter,
                          const std::function<void(const TEventView &)> &Row) override {
        const TSqlQuery Q = EventsQuery(Filter, TSqlDialect::Sqlite, FVersion >= TimeOrderVersion,
                                        FVersion >= LiveVersion, FVersion >= EventPersonVersion,
                                        FVersion >= CommandedByVersion);
        Read([&](TSqliteDb &Db) {
            TEventView E;
            Db.Query(Q.Sql, Q.Args, [&](sqlite3_stmt *S) {
                EventViewFromRow(S, E);
                Row(E);
            });
        });
    }

    int64_t LastEventId() override {
        int64_t Id = 0;
        Read([&](TSqliteDb &Db) { Id = Db.Integer("SELECT max(id) FROM events", {}); });
        return Id;
    }

    // An empty controller asks for the total. With counters in the schema the answer comes from
    // FCounters; below that version the rows are counted, which takes longer as the table grows.
    int64_t EventCount(const std::string &Controller) override {
        if (FVersion >= CountersVersion) return FCounters.Count(Controller);
        int64_t Count = 0;
        Read([&](TSqliteDb &Db) {
            Count =
                Controller.empty()
                    ? Db.Integer("SELECT count(*) FROM events", {})
                    : Db.Integer("SELECT count(*) FROM events WHERE controller = ?", {Controller});
        });
        return Count;
    }

    std::vector<THourCount> EventsPerHour(const std::string &From) override {
        std::vector<THourCount> Result;
        Read([&](TSqliteDb &Db) {
            Result.clear();
            // From goes through StoredTime so that it is compared in the form in which times are
            // kept.
            Db.Query(EventsPerHourSql(TSqlDialect::Sqlite), {StoredTime(From)},
                     [&](sqlite3_stmt *S) {
                         Result.push_back({Text(S, 0), Text(S, 1), sqlite3_column_int64(S, 2)});
                     });
        });
        return Result;
    }

    // An entry with an id updates the row written earlier, and only its arguments, outcome and
    // status; time, token, method and route stay as first recorded. An entry with id 0 is inserted
    // with the present time, and its new id is returned for that later update. Schemas with the
    // audit chain take another path, as their rows are linked.
    int64_t Audit(const TAuditEntry &Entry) override {
        if (FVersion >= AuditChainVersion) return AuditChained(Entry);
        int64_t Id = Entry.Id;
        Write([&](TSqliteDb &Db) {
            if (Entry.Id) {
                Db.Query("UPDATE audit SET arguments = ?, outcome = ?, status = ? WHERE id = ?",
                         {Entry.Arguments, Entry.Outcome, int64_t{Entry.Status}, Entry.Id},
                         nullptr);
                return;
            }
            Db.Query(
                "INSERT INTO audit (at, token, method, route, arguments, outcome, status) "
                "VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id",
                {StoreUtcNow(), Entry.Token, Entry.Method, Entry.Route, Entry.Arguments,
                 Entry.Outcome, int64_t{Entry.Status}},
                [&](sqlite3_stmt *S) { Id = sqlite3_column_int64(S, 0); });
        });
        return Id;
    }

    // Takes or renews the lease if possible and returns who holds it afterwards; the caller has it
    // when that equals Owner. Spans below one second are raised to one, so a LeaseS of 0 gives "+1
    // seconds".
    std::string TryLease(const std::string &Resource, const std::string &Owner,
                         int LeaseS) override {
        std::string Holder;
        const std::string Span =
            std::string("+").append(std::to_string(LeaseS < 1 ? 1 : LeaseS)).append(" seconds");
        Write([&](TSqliteDb &Db) {
            // The update applies only if the row is the owner's own or has expired. Otherwise the
            // statement changes nothing and raises no error.
            Db.Query(std::string("INSERT INTO leases (resource, holder, expires_at) VALUES "
                                 "(?, ?, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?)) "
                                 "ON CONFLICT (resource) DO UPDATE SET holder = excluded.holder, "
                                 "expires_at = excluded.expires_at "
                                 "WHERE leases.holder = excluded.holder OR leases.expires_at <= ") +
                         NowSql,
                     {Resource, Owner, Span}, nullptr);
            // Read in the same transaction, so nobody can take the lease in between. Expiry needs
            // no test here: the row is either just renewed or was still running and blocked the
            // update.
            Db.Query("SELECT holder FROM leases WHERE resource = ?", {Resource},
                     [&](sqlite3_stmt *S) { Holder = Text(S, 0); });
        });
        return Holder;
    }

    void ReleaseLease(const std::string &Resource, const std::string &Owner) override {
        Write([&](TSqliteDb &Db) {
            // The holder is part of the condition, so a gateway that releases late does not remove
            // a lease which another has taken over meanwhile.
            Db.Query("DELETE FROM leases WHERE resource = ? AND holder = ?", {Resource, Owner},
                     nullptr);
        });
    }

    // Empty when there is no lease or it has run out. The strict ">" is the counterpart of "<=" in
    // TryLease: at the exact moment of expiry the lease has no holder and may be taken.
    std::string LeaseHolder(const std::string &Resource) override {
        std::string Holder;
        Read([&](TSqliteDb &Db) {
            Holder.clear();
            Db.Query(std::string("SELECT holder FROM leases WHERE resource = ? AND expires_at > ") +
                         NowSql,
                     {Resource}, [&](sqlite3_stmt *S) { Holder = Text(S, 0); });
        });
        return Holder;
    }

    // The whole round in one transaction: one durable write per round
    // whatever the number of controllers.  Every lease of the round gets
    // the same expiry, read once from the store's clock.
    TLeaseRoundResult LeaseRound(const TLeaseRound &Round) override {
        TLeaseRoundResult Result;
        const std::string Span = std::string("+")
                                     .append(std::to_string(Round.LeaseS < 1 ? 1 : Round.LeaseS))
                                     .append(" seconds");
        const std::set<std::string> Known(Round.Known.begin(), Round.Known.end());
        const std::set<std::string> Watch(Round.Watch.begin(), Round.Watch.end());
        // Turns an absent optional into SQL NULL, which the gateway upsert below reads as
        // "unchanged".
        const auto Optional = [](const std::optional<std::string> &V) {
            return V ? TSqlValue(*V) : TSqlValue(std::monostate{});
        };
        Write([&](TSqliteDb &Db) {
            Result.Leases.clear();
            Result.Gateways.clear();
            std::string Now, Expires;
            // Now and Expires come from one statement, in which SQLite's 'now' has a single value,
            // so they lie exactly the lease span apart.
            Db.Query(std::string("SELECT ") + NowSql + ", strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?)",
                     {Span}, [&](sqlite3_stmt *S) {
                         Now = Text(S, 0);
                         Expires = Text(S, 1);
                     });
            // A leaving gateway removes its heartbeat row and writes none; the give and take steps
            // below still run.
            if (Round.Leaving) {
                Db.Query("DELETE FROM gateways WHERE id = ?", {Round.Owner}, nullptr);
            } else {
                // Lists and Unreachable are replaced only when given. For a new row NULL becomes
                // an empty text through COALESCE; for an existing row the CASE tests the parameter
                // itself, because excluded already holds the COALESCE result and can no longer
                // tell "absent" from "empty".
                Db.Query(
                    "INSERT INTO gateways (id, epoch, heartbeat_at, lease_s, controllers, "
                    "unreachable) "
                    "VALUES (?1, ?2, ?3, ?4, COALESCE(?5, ''), COALESCE(?6, '')) "
                    "ON CONFLICT (id) DO UPDATE SET epoch = excluded.epoch, "
                    "heartbeat_at = excluded.heartbeat_at, lease_s = excluded.lease_s, "
                    "controllers = CASE WHEN ?5 IS NULL THEN gateways.controllers ELSE "
                    "excluded.controllers END, "
                    "unreachable = CASE WHEN ?6 IS NULL THEN gateways.unreachable ELSE "
                    "excluded.unreachable END",
                    {Round.Owner, Round.Epoch, Now, int64_t{Round.LeaseS}, Optional(Round.Lists),
                     Optional(Round.Unreachable)},
                    nullptr);
            }
            for (const std::string &Resource : Round.Give)
                Db.Query("DELETE FROM leases WHERE resource = ? AND holder = ?",
                         {Resource, Round.Owner}, nullptr);
            // The same condition as in TryLease, but against the round's fixed Now. A resource
            // still held by another gateway is left alone without an error and shows up below with
            // that holder. As Give runs first, a resource in both lists ends up taken.
            for (const std::string &Resource : Round.Take)
                Db.Query(
                    "INSERT INTO leases (resource, holder, expires_at) VALUES (?1, ?2, ?3) "
                    "ON CONFLICT (resource) DO UPDATE SET holder = excluded.holder, "
                    "expires_at = excluded.expires_at "
                    "WHERE leases.holder = excluded.holder OR leases.expires_at <= ?4",
                    {Resource, Round.Owner, Expires, Now}, nullptr);
            std::map<std::string, TLeaseSeen> Seen;
            // The time left is the difference in days times 86400000: a lease with 30 seconds to
            // go gives about 30000. The cast cuts off the fraction, so floating-point rounding may
            // show a millisecond less. Expired leases are filtered out.
            Db.Query(
                "SELECT resource, holder, CAST((julianday(expires_at) - julianday(?1)) * 86400000 "
                "AS INTEGER) "
                "FROM leases WHERE expires_at > ?1",
                {Now}, [&](sqlite3_stmt *S) {
                    const std::string Resource = Text(S, 0);
                    if (Watch.count(Resource))
                        Seen[Resource] = {Resource, Text(S, 1), sqlite3_column_int64(S, 2)};
                });
            // Built from Watch and not from the query, so there is one entry per watched resource,
            // in the caller's order. A free or expired one gets an empty holder and 0
            // milliseconds.
            for (const std::string &Resource : Round.Watch) {
                const auto It = Seen.find(Resource);
                Result.Leases.push_back(It != Seen.end() ? It->second
                                                         : TLeaseSeen{Resource, "", 0});
            }
            Db.Query(
                "SELECT id, epoch, heartbeat_at, "
                "CAST((julianday(?1) - julianday(heartbeat_at)) * 86400000 AS INTEGER), lease_s, "
                "controllers, unreachable FROM gateways",
                {Now}, [&](sqlite3_stmt *S) {
                    TGatewayBeat G;
                    G.Id = Text(S, 0);
                    G.Epoch = Text(S, 1);
                    G.HeartbeatAt = Text(S, 2);
                    G.AgeMs = sqlite3_column_int64(S, 3);
                    G.LeaseS = sqlite3_column_int(S, 4);
                    // Known holds id and epoch joined by a line break. The controller lists are
                    // returned only for pairs the caller does not have yet, which keeps a round
                    // small; a new epoch makes a new pair, and the lists are included again.
                    if (!Known.count(G.Id + "\n" + G.Epoch)) G.Lists = Text(S, 5);
                    G.Unreachable = Text(S, 6);
                    Result.Gateways.push_back(std::move(G));
                });
        });
        return Result;
    }

    // Gives every gateway row with the age of its heartbeat and the leases it holds now. Gateways
    // whose heartbeat is old are included too; AgeMs and LeaseS let the caller judge them.
    std::vector<TGatewayBeat> GatewayStatus() override {
        std::vector<TGatewayBeat> All;
        Read([&](TSqliteDb &Db) {
            All.clear();
            // The held resources come as one text joined by line breaks, sorted by the inner
            // select. This relies on resource names that contain no line break. A gateway without
            // leases gets NULL, which Text turns into an empty string.
            Db.Query(
                std::string(
                    "SELECT g.id, g.epoch, g.heartbeat_at, "
                    "CAST((julianday('now') - julianday(g.heartbeat_at)) * 86400000 AS INTEGER), "
                    "g.lease_s, g.unreachable, (SELECT group_concat(resource, char(10)) FROM "
                    "(SELECT l.resource FROM leases l WHERE l.holder = g.id AND l.expires_at > ") +
                    NowSql + " ORDER BY l.resource)) FROM gateways g ORDER BY g.id",
                {}, [&](sqlite3_stmt *S) {
                    TGatewayBeat G;
                    G.Id = Text(S, 0);
                    G.Epoch = Text(S, 1);
                    G.HeartbeatAt = Text(S, 2);
                    G.AgeMs = sqlite3_column_int64(S, 3);
                    G.LeaseS = sqlite3_column_int(S, 4);
                    G.Unreachable = Text(S, 5);
                    const std::string Holds = Text(S, 6);
                    size_t Start = 0;
                    // Splits that text: for "a\nb" Start is 0 and End 1, giving "a"; then Start is
                    // 2 and End the length 3, giving "b"; then Start is 4 and the loop ends. Empty
                    // pieces are skipped, and an empty text gives no entries.
                    while (Start < Holds.size()) {
                        size_t End = Holds.find('\n', Start);
                        if (End == std::string::npos) End = Holds.size();
                        if (End > Start) G.Holds.push_back(Holds.substr(Start, End - Start));
                        Start = End + 1;
                    }
                    All.push_back(std::move(G));
                });
        });
        return All;
    }

    // An outlet with no stored position gives 0, which lies before the first event id.
    int64_t Cursor(const std::string &Outlet) override {
        int64_t Id = 0;
        Read([&](TSqliteDb &Db) {
            Id = Db.Integer("SELECT last_id FROM cursors WHERE outlet = ?", {Outlet});
        });
        return Id;
    }

    // Stores the id as given, with no maximum taken, so a caller can also move an outlet back to
    // repeat events.
    void SetCursor(const std::string &Outlet, int64_t Id) override {
        Write([&](TSqliteDb &Db) {
            Db.Query(
                "INSERT INTO cursors (outlet, last_id) VALUES (?, ?) "
                "ON CONFLICT (outlet) DO UPDATE SET last_id = excluded.last_id",
                {Outlet, Id}, nullptr);
        });
    }

    // No value means this webhook and kind were never started, which differs from a started one
    // whose last_id is 0.
    std::optional<TWebhookState> WebhookState(const std::string &Webhook,
                                              const std::string &Kind) override {
        std::optional<TWebhookState> State;
        Read([&](TSqliteDb &Db) {
            State.reset();
            Db.Query(
                "SELECT last_id, failed, last_error, last_error_at, delivered_at FROM "
                "webhook_cursors "
                "WHERE webhook = ? AND kind = ?",
                {Webhook, Kind}, [&](sqlite3_stmt *S) {
                    State = TWebhookState{sqlite3_column_int64(S, 0), sqlite3_column_int64(S, 1),
                                          Text(S, 2), Text(S, 3), Text(S, 4)};
                });
        });
        return State;
    }

    // Sets the starting position only once: if the row exists it is left alone, so calling this at
    // every start does not throw away progress.
    void StartWebhook(const std::string &Webhook, const std::string &Kind, int64_t Start) override {
        Write([&](TSqliteDb &Db) {
            Db.Query(
                "INSERT INTO webhook_cursors (webhook, kind, last_id) VALUES (?, ?, ?) "
                "ON CONFLICT (webhook, kind) DO NOTHING",
                {Webhook, Kind, Start}, nullptr);
        });
    }

    // Records one step of delivery. The failure row, the failure count and the new cursor go into
    // one transaction, so a crash cannot leave the cursor past an item whose failure was not
    // written down.
    void UpdateWebhook(const std::string &Webhook, const std::string &Kind,
                       const TWebhookUpdate &U) override {
        const std::string Now = StoreUtcNow();
        Write([&](TSqliteDb &Db) {
            // A positive GaveUp is the id of an item no longer tried. With GaveUp 57 and a stored
            // count of 2, a failure row for item 57 is added and the count becomes 3.
            if (U.GaveUp > 0)
                Db.Query(
                    "INSERT INTO webhook_failures (webhook, kind, item_id, failed_at, error) "
                    "VALUES (?, ?, ?, ?, ?)",
                    {Webhook, Kind, U.GaveUp, Now, U.Error}, nullptr);
            // An empty error keeps the previous error and its time, so the last problem stays
            // visible after later successes. ?7 is 1 or 0 and moves delivered_at only on a
            // delivery. The cursor is set to the given value in any case.
            Db.Query(
                "INSERT INTO webhook_cursors (webhook, kind, last_id, failed, last_error, "
                "last_error_at, "
                "delivered_at) VALUES (?1, ?2, ?3, ?4, ?5, CASE WHEN ?5 = '' THEN '' ELSE ?6 END, "
                "CASE WHEN ?7 THEN ?6 ELSE '' END) "
                "ON CONFLICT (webhook, kind) DO UPDATE SET last_id = excluded.last_id, "
                "failed = failed + excluded.failed, "
                "last_error = CASE WHEN ?5 = '' THEN last_error ELSE ?5 END, "
                "last_error_at = CASE WHEN ?5 = '' THEN last_error_at ELSE ?6 END, "
                "delivered_at = CASE WHEN ?7 THEN ?6 ELSE delivered_at END",
                {Webhook, Kind, U.Cursor, int64_t{U.GaveUp > 0 ? 1 : 0}, U.Error, Now,
                 int64_t{U.Delivered ? 1 : 0}},
                nullptr);
        });
    }

    std::vector<TLockdownRow> Lockdowns() override {
        std::vector<TLockdownRow> Rows;
        Read([&](TSqliteDb &Db) {
            Rows.clear();
            Db.Query(
                "SELECT controller, reason, locked_by, since FROM lockdown ORDER BY controller", {},
                [&](sqlite3_stmt *S) {
                    Rows.push_back({Text(S, 0), Text(S, 1), Text(S, 2), Text(S, 3)});
                });
        });
        return Rows;
    }

    void SetLockdown(const std::vector<TLockdownRow> &Rows) override { WriteLockdown(Rows); }

    void ClearLockdown(const std::string &By) override { WriteClearLockdown(By); }

    // Read from the table and not from FVersion, so it shows what the file itself says; 0 if no
    // version is recorded.
    int SchemaVersion() override {
        int64_t Version = 0;
        Read([&](TSqliteDb &Db) {
            Version = Db.Integer("SELECT max(version) FROM schema_version", {});
        });
        return static_cast<int>(Version);
    }

    std::string Describe() override { return "sqlite:" + FPath.string(); }

protected:
    // One writer: every write transaction of this store is taken in turn.
    void AuditSql(const std::function<void(TSqlSession &)> &Body) override {
        AccessSql(true, Body);
    }
    bool PostgresTimes() const override { return false; }

    // Lets code written for both engines run its statements here through TSqlSession. With Writes,
    // Body runs in a write transaction under the write lock and must not call other writing
    // methods of the store, which would wait for that same lock.
    void AccessSql(bool Writes, const std::function<void(TSqlSession &)> &Body) override {
        if (FVersion < AccessVersion)
            throw TStoreError(Describe() + ": the schema has no access tables yet");
        // Presents the statement's current row. It holds only a pointer, so it is valid just
        // during the callback that receives it.
        struct TRow final : TSqlRow {
            sqlite3_stmt *S = nullptr;
            bool Null(int C) const override { return sqlite3_column_type(S, C) == SQLITE_NULL; }
            int64_t Integer(int C) const override { return sqlite3_column_int64(S, C); }
            // The qualification is needed: inside this struct, plain Text would name the member
            // function itself.
            std::string Text(int C) const override { return gateway::Text(S, C); }
        };
        struct TSession final : TSqlSession {
            TSqliteDb &Db;
            explicit TSession(TSqliteDb &Db) : Db(Db) {}
            void Query(const std::string &Sql, const std::vector<TSqlValue> &Args,
                       const std::function<void(const TSqlRow &)> &Row) override {
                TRow R;
                Db.Query(Sql, Args, [&](sqlite3_stmt *S) {
                    R.S = S;
                    // Row may be an empty std::function for statements without results; calling
                    // that would throw.
                    if (Row) Row(R);
                });
            }
        };
        if (Writes) {
            Write([&](TSqliteDb &Db) {
                TSession S(Db);
                Body(S);
            });
            return;
        }
        Read([&](TSqliteDb &Db) {
            Db.Exec("BEGIN");  // one snapshot for every statement of Body
            try {
                TSession S(Db);
                Body(S);
            } catch (...) {
                // The connection goes back to the pool, so the transaction must be ended;
                // otherwise the next BEGIN on it would fail.
                Db.Exec("ROLLBACK");
                throw;
            }
            Db.Exec("COMMIT");
        });
    }

    void CommitBatch(const std::vector<const TNewEvent *> &Batch,
                     std::vector<TCommitResult> &Results) override {
        std::lock_guard<std::mutex> Lock(FWriteMutex);
        try {
            TSqliteDb &Db = Writer();
            std::map<std::string, TCounter> Counters;  // what this batch wrote
            Db.Transaction([&] {
                Counters.clear();
                std::string Latest;
                // The latest time stored before this batch, read before the inserts; afterwards
                // the batch's own events would be part of the maximum and hide how late they are.
                if (FVersion >= TimeOrderVersion)
                    Db.Query("SELECT max(received_at) FROM events", {},
                             [&](sqlite3_stmt *S) { Latest = Text(S, 0); });
                std::vector<std::string> Times;
                Times.reserve(Batch.size());
                std::map<std::string, TCounter> Added;
                for (size_t I = 0; I < Batch.size(); ++I) {
                    const TNewEvent &E = *Batch[I];
                    const int64_t Tag = RecordTag(E.Raw);
                    const TDecoded &D = E.Decoded;
                    int64_t Id = 0;
                    // Runs only if a row was really inserted. For a duplicate it is not called and
                    // Id stays 0.
                    const auto Inserted = [&](sqlite3_stmt *S) { Id = sqlite3_column_int64(S, 0); };
                    // Absent values become an empty view, which is bound as NULL, so "unknown"
                    // stays distinct from 0 or false in the table.
                    const TSqlView Card = D.Card ? TSqlView(int64_t{*D.Card}) : TSqlView();
                    const TSqlView Door = D.Door ? TSqlView(int64_t{*D.Door}) : TSqlView();
                    const TSqlView Granted =
                        D.Granted ? TSqlView(int64_t{*D.Granted ? 1 : 0}) : TSqlView();
                    // The newest schema is tested first, because a store at that version also
                    // meets the lower conditions. The views refer to the event in the batch, which
                    // stays in place while the statement runs.
                    if (FVersion >= CommandedByVersion)
                        Db.QueryViews(
                            InsertByEventSql,
                            {E.Controller, Tag, &E.Raw, E.ReceivedAt, FGatewayId, Card, Door,
                             D.Event, Granted, D.Reason, D.Time, int64_t{E.Live ? 1 : 0}, Card,
                             Card, E.By.empty() ? TSqlView() : TSqlView(std::string_view(E.By))},
                            Inserted);
                    else if (FVersion >= EventPersonVersion)
                        Db.QueryViews(InsertPersonEventSql,
                                      {E.Controller, Tag, &E.Raw, E.ReceivedAt, FGatewayId, Card,
                                       Door, D.Event, Granted, D.Reason, D.Time,
                                       int64_t{E.Live ? 1 : 0}, Card, Card},
                                      Inserted);
                    else if (FVersion >= LiveVersion)
                        Db.QueryViews(
                            InsertLiveEventSql,
                            {E.Controller, Tag, &E.Raw, E.ReceivedAt, FGatewayId, Card, Door,
                             D.Event, Granted, D.Reason, D.Time, int64_t{E.Live ? 1 : 0}},
                            Inserted);
                    else
                        Db.QueryViews(InsertEventSql,
                                      {E.Controller, Tag, &E.Raw, E.ReceivedAt, FGatewayId, Card,
                                       Door, D.Event, Granted, D.Reason, D.Time},
                                      Inserted);
                    // Must be set before the lookup below, which fills Id for repeats too.
                    Results[I].Repeat = Id == 0;
                    // Only new events count. For A, A again and B, with the second A identical to
                    // the first, Added holds 1 for A and 1 for B. LastAt takes the maximum, as
                    // times need not rise within a batch.
                    if (Id != 0) {
                        Times.push_back(E.ReceivedAt);
                        TCounter &C = Added[E.Controller];
                        ++C.Events;
                        C.LastId = Id;
                        C.LastAt = std::max(C.LastAt, E.ReceivedAt);
                    }
                    // A repeat gets the id of the event already stored. This also finds an event
                    // inserted earlier in this same batch, since the transaction sees its own
                    // rows.
                    if (Id == 0) Id = Db.Integer(ExistingEventSql, {E.Controller, Tag, E.Raw});
                    // Throwing here undoes the whole batch, so no event is reported with an id of
                    // 0.
                    if (Id == 0)
                        throw TStoreError(Describe() + ": an event neither inserted nor found");
                    Results[I].Id = Id;
                }
                // Compares the new events' times with the latest one before the batch. The stored
                // lateness only grows: the WHERE leaves the row alone if it already holds the same
                // or a larger value.
                if (FVersion >= TimeOrderVersion) {
                    const int64_t Late = BatchLatenessMs(Latest, Times);
                    if (Late > 0)
                        Db.Query("UPDATE event_order SET lateness_ms = ? WHERE lateness_ms < ?",
                                 {Late, Late}, nullptr);
                }
                // Updated in the transaction of the inserts, so the counts agree with the events
                // after a crash too. The totals returned go into Counters, to be passed on after
                // the commit.
                if (FVersion >= CountersVersion)
                    for (const auto &[Name, C] : Added) {
                        const std::string &Controller =
                            Name;  // no structured binding in a lambda (clang 14)
                        Db.Query(CountEventsSql, {Controller, C.Events, C.LastId, C.LastAt},
                                 [&](sqlite3_stmt *S) {
                                     Counters[Controller] = {sqlite3_column_int64(S, 0),
                                                             sqlite3_column_int64(S, 1),
                                                             Text(S, 2)};
                                 });
                    }
            });
            // Committed, yet to a file that may be gone: then the batch
            // fails, and nothing of it is acknowledged.
            CheckFiles(Db);
            // The counters in memory follow only after the commit and the file check; merging
            // earlier would count events of a batch that was then rolled back.
            for (const auto &[Controller, C] : Counters) FCounters.Merge(Controller, C);
        } catch (const TStoreError &) {
            // Drops the connection, whatever state the error left it in; the next write opens a
            // new one. Other exceptions keep it, as Transaction has rolled them back.
            FWriter.reset();
            throw;
        }
    }

private:
    // The write connection, opened on demand. FWriteMutex must be held. Once FLost is set it
    // refuses for the rest of this object's life, so no later write can reopen the path and go on
    // with a different file.
    TSqliteDb &Writer() {
        if (!FLost.empty()) throw TStoreError(FLost);
        if (!FWriter) {
            FWriter = std::make_unique<TSqliteDb>(FPath, FBusyTimeoutMs, FSynchronous, FFirstOpen);
            // The pages that a thousand controllers' commits touch (a
            // page of each index per controller) stay in memory, and a
            // checkpoint copies each only once per 10 000 pages of WAL.
            FWriter->Exec("PRAGMA cache_size = -65536");
            FWriter->Exec("PRAGMA wal_autocheckpoint = 10000");
            FFirstOpen = false;
            // A new connection may find newly made -wal and -shm files, since SQLite removes them
            // when the last connection closes, so their identities are recorded afresh.
            FFilesKnown = false;
        }
        return *FWriter;
    }

    // After a write: the store file, -wal and -shm that the writer has
    // open are still the ones at their paths (one stat each).  Once they
    // are not, the store stays failed until the gateway is restarted on a
    // store restored in place.
    void CheckFiles(TSqliteDb &Db) {
        std::string Gone;
        if (Db.Moved()) {
            Gone = FPath.string();
        } else {
            for (const char *Suffix : {"-wal", "-shm"}) {
                const std::string Path = FPath.string() + Suffix;
                struct stat S {};
                if (::stat(Path.c_str(), &S) != 0) {
                    Gone = Path;
                    break;
                }
                // The second character tells "-wal" from "-shm". Device and inode are compared
                // together, because an inode number is unique only within its file system.
                auto &Known = Suffix[1] == 'w' ? FWalId : FShmId;
                const std::pair<dev_t, ino_t> Id{S.st_dev, S.st_ino};
                if (!FFilesKnown)  // the first write of this connection: as it found them
                    Known = Id;
                else if (Known != Id) {
                    Gone = Path;
                    break;
                }
            }
            // Set only after both files were seen, so half a record is not used for comparison.
            FFilesKnown = Gone.empty();
        }
        if (Gone.empty()) return;
        // Kept as text, and not just thrown, so that each later attempt to write fails at once in
        // Writer with the same reason. Read does not consult it.
        FLost =
            "sqlite " + FPath.string() + ": " + Gone +
            " was deleted or replaced while the gateway had it open; nothing more is stored or "
            "acknowledged: restore the store (see docs/gateway/STORE.md) and restart the gateway";
        throw TStoreError(FLost);
    }

    // Runs Body in one transaction and checks the files, all under the write lock and with the
    // outcome seen by TrackHealth. Body must work through the connection it is given: calling
    // Write again from inside would block on the same mutex.
    void Write(const std::function<void(TSqliteDb &)> &Body) {
        std::lock_guard<std::mutex> Lock(FWriteMutex);
        TrackHealth([&] {
            try {
                TSqliteDb &Db = Writer();
                Db.Transaction([&] { Body(Db); });
                CheckFiles(Db);
            } catch (const TStoreError &) {
                FWriter.reset();
                throw;
            }
        });
    }

    // Lends a pooled connection to Body. A reader is opened when an empty slot is first used, and
    // without the right to create the file, so reading a deleted store fails instead of finding an
    // empty one.
    void Read(const std::function<void(TSqliteDb &)> &Body) {
        FReaders.Use([&](std::unique_ptr<TSqliteDb> &Db) {
            if (!Db) Db = std::make_unique<TSqliteDb>(FPath, FBusyTimeoutMs, FSynchronous);
            Body(*Db);
        });
    }

    // Connects the migration runner shared by both engines to this connection. Each body the
    // runner passes is run in its own transaction, so the statements and the version number it
    // records take effect together.
    void Migrate(TSqliteDb &Db, int Target) {
        struct TStep : TMigrationStep {
            TSqliteDb &Db;
            explicit TStep(TSqliteDb &Db) : Db(Db) {}
            void Exec(const std::string &Sql) override { Db.Exec(Sql); }
            int Version() override {
                return static_cast<int>(
                    Db.Integer("SELECT max(version) FROM schema_version", {}, -1));
            }
        } Step(Db);
        MigrateSchema(Describe(), TSqlDialect::Sqlite, Target,
                      [&](const std::function<void(TMigrationStep &)> &Body) {
                          Db.Transaction([&] { Body(Step); });
                      });
    }

    std::filesystem::path FPath;
    int FBusyTimeoutMs;
    std::string FSynchronous;
    std::string FGatewayId;
    // Guards FWriter, FFirstOpen, the file identities and FLost, and holds the writers in turn for
    // the whole of a transaction.
    std::mutex FWriteMutex;
    std::unique_ptr<TSqliteDb> FWriter;
    // True until the writer has been opened once; only that open may create the file.
    bool FFirstOpen = true;
    // Under FWriteMutex: the -wal and -shm (device, inode) as the writer's
    // first write found them, and why the store is lost for good.
    bool FFilesKnown = false;
    std::pair<dev_t, ino_t> FWalId{}, FShmId{};
    std::string FLost;
    TConnectionPool<TSqliteDb> FReaders{MaxReaders};
    int FVersion = 0;  // the schema version migrated to
    // The loader passes on the rows whose last_id is above After, so a refresh reads only
    // controllers with events since then. It goes through Read, hence the place after FReaders:
    // members are destroyed in reverse order, and the counters go before the pool they use.
    TEventCounters FCounters{[this](int64_t After, const TEventCounters::TRow &Row) {
        Read([&](TSqliteDb &Db) {
            Db.Query(
                "SELECT controller, events, last_id, last_at FROM event_counters WHERE last_id > ?",
                {After}, [&](sqlite3_stmt *S) {
                    Row(Text(S, 0),
                        {sqlite3_column_int64(S, 1), sqlite3_column_int64(S, 2), Text(S, 3)});
                });
        });
    }};
};

}  // namespace

// Returns a store that is already open and migrated, since the constructor does both; a failure
// comes out as an exception, not as a null pointer. TargetVersion 0 asks for the latest schema.
std::unique_ptr<TStore> OpenSqliteStore(const TStoreConfig &Config, const std::string &GatewayId,
                                        int TargetVersion) {
    return std::make_unique<TSqliteStore>(Config, GatewayId, TargetVersion);
}

}  // namespace virede::gateway
