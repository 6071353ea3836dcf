// The PostgreSQL engine's own behaviour: a server restart between
// commits, the times of an old store migrated to timestamptz, the
// password from a file or PGPASSFILE, never shown, and the other
// gateways' commits heard on the listening connection.

// Filters are written as designated initialisers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "test_store_fixture.h"

namespace virede::gateway::test {
namespace {

class PostgresStore : public ::testing::Test {
protected:
    void SetUp() override {
        Server = TPgServer::Shared();
        if (!Server) GTEST_SKIP() << "PostgreSQL tests skipped: " << TPgServer::Skip();
    }
    void TearDown() override {
        if (Server) Server->Start();  // whatever the test did, the next one has a server
    }
    TPgServer *Server = nullptr;
};

// One Store object lives through two restarts. The first is noticed by failing calls, the second
// happens while the store is idle.
TEST_F(PostgresStore, AServerRestartFailsTheCallsDuringTheOutageThenReconnects) {
    TStoreConfig Config;
    Config.Postgresql = Server->NewDatabase();
    auto Store = OpenPostgresStore(Config, "gw");
    const int64_t First = Store->CommitEvent(MakeEvent("front", 1)).Id;
    ASSERT_EQ(Store->EventCount(""), 1);

    Server->Stop();
    // This commit must leave nothing behind: event 2 is sent again below and must count as new.
    EXPECT_THROW(Store->CommitEvent(MakeEvent("front", 2)), TStoreError);
    EXPECT_FALSE(Store->Healthy());
    EXPECT_THROW(Store->Events({}), TStoreError);
    EXPECT_THROW(Store->TryLease("front", "gw", 5), TStoreError);

    Server->Start();
    const TCommitResult Second = Store->CommitEvent(MakeEvent("front", 2));
    EXPECT_FALSE(Second.Repeat);
    EXPECT_GT(Second.Id, First);
    EXPECT_TRUE(Store->Healthy());
    // Event 1 was committed before the outage, so the same event again is a repeat and the count
    // stays at 2.
    EXPECT_TRUE(Store->CommitEvent(MakeEvent("front", 1)).Repeat);
    EXPECT_EQ(Store->EventCount(""), 2);

    // A restart that no call saw: the first call after it succeeds on a
    // new connection, writes and reads alike.
    Server->Stop();
    Server->Start();
    EXPECT_EQ(Store->EventCount(""), 2);
    EXPECT_GT(Store->CommitEvent(MakeEvent("front", 3)).Id, Second.Id);
    EXPECT_EQ(Store->TryLease("front", "gw", 5), "gw");
    // Events 1, 2 and 3; neither the repeat nor the failed commit added a row.
    EXPECT_EQ(Store->Events({}).size(), 3u);
}

// A store of schema version 2 kept its times as text, where a reporting
// query's "now() - interval '1 hour'" fails.  Migrated, they are
// timestamptz, and the store gives the same text as before.
TEST_F(PostgresStore, AnOldStoreWithDataMigratesItsTimesToTimestamptzAndKeepsTheirText) {
    TStoreConfig Config;
    Config.Postgresql = Server->NewDatabase();
    const std::string Database = Config.Postgresql.substr(Config.Postgresql.rfind('/') + 1);
    auto Sql = [&](const std::string &Statement) {
        return Server->Command("sql " + Database + " " + Statement);
    };
    const std::string Recent =
        "SELECT count(*) FROM events WHERE received_at >= now() - interval '1 hour'";
    const std::vector<std::string> Times = {"2020-01-02T03:04:05.006Z", "2026-12-24T23:59:59.999Z",
                                            StoreUtcNow()};
    auto Snapshot = [](TStore &Store) {
        std::vector<std::string> Texts;
        for (const TEvent &E : Store.Events({}))
            Texts.push_back(std::to_string(E.Id) + " " + E.ReceivedAt);
        for (const THourCount &H : Store.EventsPerHour("2020-01-01"))
            Texts.push_back(H.Controller + " " + H.Hour + " " + std::to_string(H.Count));
        return Texts;
    };
    std::vector<std::string> Before;
    {
        auto Old = OpenPostgresStore(Config, "gw", /*TargetVersion=*/2);
        for (size_t I = 0; I < Times.size(); ++I)
            Old->CommitEvent(MakeEvent("front", static_cast<int>(I), -1, Times[I]));
        Old->Audit({.Token = "ops",
                    .Method = "POST",
                    .Route = "/api/v1/x",
                    .Arguments = "{}",
                    .Outcome = "accepted",
                    .Status = 200});
        Before = Snapshot(*Old);
        EXPECT_THROW(Sql(Recent), std::runtime_error);  // text against a time
    }
    ASSERT_EQ(Before.size(), Times.size() + 3);  // three events, three hours
    EXPECT_EQ(Before[0], Before[0].substr(0, Before[0].find(' ')) + " " + Times[0]);

    auto Store = OpenPostgresStore(Config, "gw");
    EXPECT_EQ(Store->SchemaVersion(), LatestSchemaVersion());
    for (const char *Column : {"events.received_at", "audit.at"}) {
        const std::string Table(Column, std::strchr(Column, '.'));
        EXPECT_EQ(
            Sql("SELECT data_type FROM information_schema.columns WHERE table_name = '" + Table +
                "' AND column_name = '" + std::string(std::strchr(Column, '.') + 1) + "'"),
            "timestamp with time zone")
            << Column;
    }
    EXPECT_EQ(Snapshot(*Store), Before);
    EXPECT_EQ(Sql(Recent), "1");
    EXPECT_EQ(Sql("SELECT count(*) FROM audit WHERE at >= now() - interval '1 hour'"), "1");
    // New events and bounds, with the same text as ever.
    const int64_t Id = Store->CommitEvent(MakeEvent("front", 7, -1, "2026-12-24T10:00:00.000Z")).Id;
    const auto Found =
        Store->Events({.From = "2026-12-24T10:00Z", .To = "2026-12-24T10:00:00.001Z"});
    ASSERT_EQ(Found.size(), 1u);
    EXPECT_EQ(Found[0].Id, Id);
    EXPECT_EQ(Found[0].ReceivedAt, "2026-12-24T10:00:00.000Z");
    EXPECT_EQ(Store->Events({.From = "2026-12-24", .To = "2026-12-25"}).size(), 2u);
    Store->Audit({.Token = "ops",
                  .Method = "PUT",
                  .Route = "/api/v1/y",
                  .Arguments = "{}",
                  .Outcome = "refused",
                  .Status = 409});
    EXPECT_EQ(Sql("SELECT count(*) FROM audit WHERE at >= now() - interval '1 hour'"), "2");
}

TEST_F(PostgresStore, ThePasswordComesFromAFileOrPgpassfileAndIsNeverShown) {
    const std::string Password = "s3cret-Pa55word";
    static int Users = 0;
    const std::string User = "virede_pw" + std::to_string(++Users);
    Server->Command("user " + User + " " + Password);
    const std::string Database = "pw_" + User;
    Server->Command("createdb " + Database + " " + User);
    const std::string Uri =
        "postgresql://" + User + "@127.0.0.1:" + std::to_string(Server->Port()) + "/" + Database;
    TTempDir Dir;
    auto WriteFile = [&](const std::string &Name, const std::string &Text) {
        const auto Path = Dir.Path() / Name;
        std::ofstream(Path) << Text;
        chmod(Path.c_str(), 0600);
        return Path;
    };

    TStoreConfig Config;
    Config.Postgresql = Uri;
    Config.PasswordFile = WriteFile("password", Password + "\n");
    {
        auto Store = OpenPostgresStore(Config, "gw");
        Store->CommitEvent(MakeEvent("front", 1));
        EXPECT_EQ(Store->Describe(), "postgresql://" + User + "@127.0.0.1:" +
                                         std::to_string(Server->Port()) + "/" + Database);
    }
    // A password written into the URI itself is not shown either.
    {
        TStoreConfig InUri;
        InUri.Postgresql = "postgresql://" + User + ":" + Password +
                           "@127.0.0.1:" + std::to_string(Server->Port()) + "/" + Database;
        auto Store = OpenPostgresStore(InUri, "gw");
        EXPECT_EQ(Store->Describe().find(Password), std::string::npos) << Store->Describe();
    }
    // The usual PGPASSFILE when no password file is configured.
    {
        const auto PgPass =
            WriteFile("pgpass", "127.0.0.1:" + std::to_string(Server->Port()) + ":" + Database +
                                    ":" + User + ":" + Password + "\n");
        setenv("PGPASSFILE", PgPass.c_str(), 1);
        TStoreConfig Plain;
        Plain.Postgresql = Uri;
        auto Store = OpenPostgresStore(Plain, "gw");
        EXPECT_EQ(Store->EventCount(""), 1);
        unsetenv("PGPASSFILE");
    }

    struct TCase {
        const char *Name;
        std::filesystem::path File;
        const char *Message;
    };
    const std::vector<TCase> Cases = {
        {"wrong password", WriteFile("wrong", "not-" + Password), "password authentication failed"},
        {"missing file", Dir.Path() / "absent", "cannot read the PostgreSQL password file"},
    };
    for (const TCase &C : Cases) {
        TStoreConfig Bad = Config;
        Bad.PasswordFile = C.File;
        try {
            OpenPostgresStore(Bad, "gw");
            ADD_FAILURE() << C.Name << ": connected";
        } catch (const TStoreError &E) {
            const std::string Text = E.what();
            EXPECT_NE(Text.find(C.Message), std::string::npos) << C.Name << ": " << Text;
            EXPECT_EQ(Text.find(Password), std::string::npos) << C.Name << ": " << Text;
        }
    }
    TStoreConfig Malformed;
    Malformed.Postgresql = "postgresql://[broken";
    EXPECT_THROW(OpenPostgresStore(Malformed, "gw"), TStoreError);
}

// Two gateways on one database: what one commits (events, access
// changes) reaches the other's listener, which also acts as if notified
// each time its connection is made again; a frozen backend holds up
// neither the hearing of the rest for long nor the stop.
TEST_F(PostgresStore, AnotherGatewaysCommitsAreHeardAndAReconnectionActsAsIfNotified) {
    TStoreConfig Config;
    Config.Postgresql = Server->NewDatabase();
    Config.LeaseS = 3;  // the listener's calls are bounded by a second
    const std::string Database = Config.Postgresql.substr(Config.Postgresql.rfind('/') + 1);
    auto Sql = [&](const std::string &Statement) {
        return Server->Command("sql " + Database + " " + Statement);
    };
    auto Heard = OpenPostgresStore(Config, "gw-b");
    auto Writer = OpenPostgresStore(Config, "gw-a");
    std::mutex Mutex;
    std::condition_variable Changed;
    int Access = 0;
    std::vector<std::string> Said;
    Heard->Listen(
        [&] {
            std::lock_guard Lock(Mutex);
            ++Access;
            Changed.notify_all();
        },
        [&](bool, const std::string &Text) {
            std::lock_guard Lock(Mutex);
            Said.push_back(Text);
        });
    auto AccessAbove = [&](int Count) {
        std::unique_lock Lock(Mutex);
        return Changed.wait_for(Lock, std::chrono::seconds(20), [&] { return Access > Count; });
    };
    auto Listener = [&] {
        return Sql("SELECT pid FROM pg_stat_activity WHERE application_name LIKE '%(listen)'");
    };
    ASSERT_TRUE(AccessAbove(0));  // as if notified, at the first connection
    const int64_t Before = Heard->Notifier().WaitAfter(0, std::chrono::milliseconds(0));

    // An event committed by the other gateway wakes this one with its id
    // (its own notifier knows nothing else of it); a repeat tells nothing.
    const int64_t Id = Writer->CommitEvent(MakeEvent("front", 1)).Id;
    EXPECT_GT(Id, Before);
    EXPECT_EQ(Heard->Notifier().WaitAfter(Before, std::chrono::seconds(20)), Id);
    int Now = 0;
    {
        std::lock_guard Lock(Mutex);
        Now = Access;
    }
    Writer->ChangeAccess([](access::TAccessData &Data) {
        access::TPerson Ada;
        Ada.Name = "Ada";
        Ada.Cards = {{1001, {}, {}}};
        Data.People.push_back(Ada);
    });
    EXPECT_TRUE(AccessAbove(Now));

    // The listening connection ended by the server: made again, and both
    // told once with no change at all.
    {
        std::lock_guard Lock(Mutex);
        Now = Access;
    }
    const std::string Pid = Listener();
    ASSERT_FALSE(Pid.empty());
    Sql("SELECT pg_terminate_backend(" + Pid + ")");
    EXPECT_TRUE(AccessAbove(Now));
    {
        std::lock_guard Lock(Mutex);
        ASSERT_FALSE(Said.empty());
        EXPECT_NE(Said.back().find("again"), std::string::npos) << Said.back();
    }

    // Its backend frozen: the stop does not wait for it.
    std::string Frozen;
    for (int I = 0; I < 100 && (Frozen = Listener()).empty(); ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(Frozen.empty());
    ASSERT_EQ(::kill(std::stoi(Frozen), SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Heard->StopListening();
    ::kill(std::stoi(Frozen), SIGCONT);
}

}  // namespace
}  // namespace virede::gateway::test
