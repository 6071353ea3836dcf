/*
 * Backs the store tests with a real database of either engine. One PostgreSQL helper process is
 * forked on first use and shared by the whole program; requests go down one pipe and single-line
 * answers come back on another, so calls must not overlap. SetUp puts a new database or file path
 * into Config, and Open, Sql and Plan all work from that, so they see the same data. Sql and Plan
 * bypass the store and talk to the engine directly, which lets a test check what the store really
 * wrote.
 */
#include "test_store_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include <pqxx/pqxx>
#include <stdexcept>

namespace virede::gateway::test {
namespace {

// Set once the helper has answered "skip"; together with GServer it keeps later calls from
// launching the helper again.
std::string GSkip;
TPgServer *GServer = nullptr;

// Ends the shared server after the last test.
class TPgEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        delete GServer;
        GServer = nullptr;
    }
};
// Registered during static initialisation, before the tests run; GoogleTest takes ownership of the
// object.
[[maybe_unused]] ::testing::Environment *const GEnvironment =
    ::testing::AddGlobalTestEnvironment(new TPgEnvironment);

}  // namespace

TPgServer *TPgServer::Shared() {
    if (GServer || !GSkip.empty()) return GServer;
    int In[2], Out[2];
    // Close-on-exec keeps the helper from inheriting the parent's pipe ends. If it held the write
    // end of its own input, it would never see end of input. The copies made by dup2 do not carry
    // the flag, so 0 and 1 survive the exec.
    if (pipe2(In, O_CLOEXEC) != 0 || pipe2(Out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t Pid = fork();
    if (Pid == 0) {
        dup2(In[0], 0);
        dup2(Out[1], 1);
        execl(VIREDE_TEST_PYTHON, VIREDE_TEST_PYTHON, VIREDE_TEST_PGTEST, "serve",
              static_cast<char *>(nullptr));
        // Leaves without running the parent's exit handlers or flushing its copied stdio buffers;
        // the parent then reads end of output.
        _exit(127);
    }
    // The parent drops the child's ends; while it held Out[1] open, a dead helper would never show
    // as end of file.
    close(In[0]);
    close(Out[1]);
    auto *Server = new TPgServer;
    Server->FPid = Pid;
    Server->FIn = In[1];
    Server->FOut = Out[0];
    const std::string Line = Server->ReadLine(120000);
    if (Line.rfind("ready ", 0) == 0) {
        // "ready 5433" gives 5433: the number starts after the six characters of the prefix.
        Server->FPort = std::atoi(Line.c_str() + 6);
        GServer = Server;
        return GServer;
    }
    delete Server;
    if (Line.rfind("skip ", 0) == 0) {
        GSkip = Line.substr(5);
        return nullptr;
    }
    throw std::runtime_error("pgtest.py could not start PostgreSQL: " + Line);
}

const std::string &TPgServer::Skip() { return GSkip; }

// The input must be closed before waitpid, or both processes would wait for each other. The output
// stays open until the helper has exited, so it can still write while stopping.
TPgServer::~TPgServer() {
    if (FIn >= 0) close(FIn);  // end of input: the helper stops the server and cleans up
    if (FPid > 0) {
        int Status = 0;
        waitpid(FPid, &Status, 0);
    }
    if (FOut >= 0) close(FOut);
}

// Reads byte by byte, so nothing after the newline is consumed and no buffer has to be kept
// between calls. The timeout starts anew for each byte. Text cut off by end of output is returned
// as a line.
std::string TPgServer::ReadLine(int TimeoutMs) {
    std::string Line;
    for (;;) {
        pollfd P{FOut, POLLIN, 0};
        if (poll(&P, 1, TimeoutMs) <= 0)
            throw std::runtime_error("pgtest.py did not answer (got \"" + Line + "\")");
        char C;
        const ssize_t N = read(FOut, &C, 1);
        if (N <= 0) return Line.empty() ? "error pgtest.py ended" : Line;
        if (C == '\n') return Line;
        Line += C;
    }
}

std::string TPgServer::Command(const std::string &Line) {
    const std::string Text = Line + "\n";
    if (write(FIn, Text.data(), Text.size()) != static_cast<ssize_t>(Text.size()))
        throw std::runtime_error("pgtest.py: write failed");
    const std::string Answer = ReadLine(60000);
    if (Answer == "ok") return "";
    if (Answer.rfind("ok ", 0) == 0) return Answer.substr(3);
    throw std::runtime_error("pgtest.py " + Line + ": " + Answer);
}

// The process id separates test programs and the counter separates tests: the second call in
// process 4321 gives store_test_4321_2.
std::string TPgServer::NewDatabase() {
    const std::string Name =
        "store_test_" + std::to_string(getpid()) + "_" + std::to_string(++FDatabases);
    Command("createdb " + Name);
    return "postgresql://postgres@127.0.0.1:" + std::to_string(FPort) + "/" + Name;
}

TTempDir::TTempDir() {
    std::string Pattern = (std::filesystem::temp_directory_path() / "virede-store-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so Pattern holds the real path afterwards.
    if (!mkdtemp(Pattern.data())) throw std::runtime_error("mkdtemp failed");
    FPath = Pattern;
}

TTempDir::~TTempDir() {
    std::error_code Error;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(FPath, Error);
}

// Raw and Decoded are built from the same values and depend only on the arguments, so an identical
// call yields an identical record, which the repeat tests rely on. Index 3 gives card 1003 (bytes
// 00 00 03 EB), door 4, denied, and tag bytes 00 03.
TNewEvent MakeEvent(const std::string &Controller, int Index, int Tag,
                    const std::string &ReceivedAt) {
    TNewEvent E;
    E.Controller = Controller;
    const uint32_t Card = 1000u + static_cast<uint32_t>(Index);
    const uint16_t T = static_cast<uint16_t>(Tag >= 0 ? Tag : Index);
    const bool Granted = Index % 2 == 0;
    E.Raw = {static_cast<uint8_t>(Card >> 24),
             static_cast<uint8_t>(Card >> 16),
             static_cast<uint8_t>(Card >> 8),
             static_cast<uint8_t>(Card),
             static_cast<uint8_t>(1 + Index % 4),
             static_cast<uint8_t>(Granted ? 1 : 2),
             0x31,
             0x00,
             0x00,
             static_cast<uint8_t>(Index % 60),
             0x01,
             static_cast<uint8_t>(Granted ? 1 : 0x81),
             static_cast<uint8_t>(T >> 8),
             static_cast<uint8_t>(T)};
    E.ReceivedAt = ReceivedAt;
    E.Decoded.Card = Card;
    E.Decoded.Door = 1 + Index % 4;
    E.Decoded.Event = Granted ? "granted" : "denied";
    E.Decoded.Granted = Granted;
    E.Decoded.Reason = Granted ? "sorted-list" : "unknown-card";
    E.Decoded.Time = "2026-01-01T00:00:00";
    return E;
}

void StoreTest::SetUp() {
    Config = TStoreConfig{};
    Config.BusyTimeoutMs = 2000;
    if (Pg()) {
        TPgServer *Server = TPgServer::Shared();
        if (!Server) GTEST_SKIP() << "PostgreSQL tests skipped: " << TPgServer::Skip();
        Config.Postgresql = Server->NewDatabase();
    } else {
        Dir = std::make_unique<TTempDir>();
        // Only the temporary folder exists at this point; SQLite creates no folders itself, so
        // opening the store has to make "data".
        Config.Sqlite = Dir->Path() / "data" / "virede.db";
    }
}

std::unique_ptr<TStore> StoreTest::Open(int TargetVersion, const std::string &GatewayId) {
    return Pg() ? OpenPostgresStore(Config, GatewayId, TargetVersion)
                : OpenSqliteStore(Config, GatewayId, TargetVersion);
}

std::string StoreTest::Plan(const TSqlQuery &Q) {
    std::string Text;
    if (Pg()) {
        pqxx::connection C(Config.Postgresql);
        pqxx::nontransaction T(C);
        // Every argument is sent as text; PostgreSQL infers the parameter types from the query.
        std::vector<std::string> Args;
        for (const TSqlValue &A : Q.Args)
            Args.push_back(std::holds_alternative<int64_t>(A) ? std::to_string(std::get<int64_t>(A))
                                                              : std::get<std::string>(A));
        for (const pqxx::row &R :
             T.exec_params("EXPLAIN " + Q.Sql, pqxx::prepare::make_dynamic_params(Args)))
            Text += R[0].as<std::string>() + "\n";
        return Text;
    }
    sqlite3 *Db = nullptr;
    EXPECT_EQ(sqlite3_open(Config.Sqlite.c_str(), &Db), SQLITE_OK);
    sqlite3_stmt *S = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(Db, ("EXPLAIN QUERY PLAN " + Q.Sql).c_str(), -1, &S, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(Db);
    // SQLite numbers its parameters from 1, hence I + 1.
    for (size_t I = 0; I < Q.Args.size(); ++I) {
        if (const auto *N = std::get_if<int64_t>(&Q.Args[I]))
            sqlite3_bind_int64(S, static_cast<int>(I + 1), *N);
        else
            sqlite3_bind_text(S, static_cast<int>(I + 1), std::get<std::string>(Q.Args[I]).c_str(),
                              -1, SQLITE_TRANSIENT);
    }
    // Column 3 of EXPLAIN QUERY PLAN is the readable detail text.
    while (sqlite3_step(S) == SQLITE_ROW)
        Text += reinterpret_cast<const char *>(sqlite3_column_text(S, 3)) + std::string("\n");
    sqlite3_finalize(S);
    sqlite3_close(Db);
    return Text;
}

std::string StoreTest::Sql(const std::string &Statement) {
    if (Pg()) {
        const std::string Database = Config.Postgresql.substr(Config.Postgresql.rfind('/') + 1);
        const std::string Answer =
            TPgServer::Shared()->Command("sql " + Database + " " + Statement);
        // Keeps the first field: "7|x" gives "7". Without a separator the whole answer is
        // returned.
        return Answer.substr(0, Answer.find_first_of(" |"));
    }
    sqlite3 *Db = nullptr;
    if (sqlite3_open(Config.Sqlite.c_str(), &Db) != SQLITE_OK)
        throw std::runtime_error("cannot open " + Config.Sqlite.string());
    // Waits for a lock held by a store still open in the test instead of failing at once.
    sqlite3_busy_timeout(Db, 5000);
    std::string First;
    bool Have = false;
    char *Error = nullptr;
    std::pair<std::string *, bool *> State(&First, &Have);
    const int Code = sqlite3_exec(
        Db, Statement.c_str(),
        [](void *Context, int, char **Values, char **) {
            auto *State = static_cast<std::pair<std::string *, bool *> *>(Context);
            // Only the first row is kept, with NULL as an empty string; returning 0 lets the
            // statement run to its end.
            if (!*State->second) {
                *State->first = Values[0] ? Values[0] : "";
                *State->second = true;
            }
            return 0;
        },
        &State, &Error);
    // Copied before sqlite3_free releases the text.
    const std::string Message = Error ? Error : "";
    sqlite3_free(Error);
    sqlite3_close(Db);
    if (Code != SQLITE_OK) throw std::runtime_error("sqlite: " + Statement + ": " + Message);
    return First;
}

std::string EngineName(const ::testing::TestParamInfo<std::string> &Info) { return Info.param; }

}  // namespace virede::gateway::test
