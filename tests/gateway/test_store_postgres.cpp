// The PostgreSQL engine's own behaviour: a server restart between
// commits, and the password from a file or PGPASSFILE, never shown.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "test_store_fixture.h"

namespace virede::gateway::test {
namespace {

// Fixture for tests that stop the shared server or add users to it. Server stays null when
// PostgreSQL is skipped, and TearDown still runs then, hence its check.
class PostgresStore : public ::testing::Test {
protected:
    void SetUp() override {
        Server = TPgServer::Shared();
        if (!Server)
            GTEST_SKIP() << "PostgreSQL tests skipped: " << TPgServer::Skip();
    }
    void TearDown() override {
        if (Server)
            Server->Start();  // whatever the test did, the next one has a server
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

TEST_F(PostgresStore, ThePasswordComesFromAFileOrPgpassfileAndIsNeverShown) {
    const std::string Password = "s3cret-Pa55word";
    // The server outlives a single run of this test, so a repeated run in the same process needs a
    // new user and database name.
    static int Users = 0;
    const std::string User = "virede_pw" + std::to_string(++Users);
    Server->Command("user " + User + " " + Password);
    const std::string Database = "pw_" + User;
    Server->Command("createdb " + Database + " " + User);
    const std::string Uri = "postgresql://" + User + "@127.0.0.1:" + std::to_string(Server->Port()) + "/" + Database;
    TTempDir Dir;
    auto WriteFile = [&](const std::string &Name, const std::string &Text) {
        const auto Path = Dir.Path() / Name;
        std::ofstream(Path) << Text;
        // libpq ignores a PGPASSFILE that group or others can read, so the mode matters for the
        // pgpass file below.
        chmod(Path.c_str(), 0600);
        return Path;
    };

    TStoreConfig Config;
    Config.Postgresql = Uri;
    // The file ends in a newline that is not part of the password; the connection must succeed all
    // the same.
    Config.PasswordFile = WriteFile("password", Password + "\n");
    {
        auto Store = OpenPostgresStore(Config, "gw");
        Store->CommitEvent(MakeEvent("front", 1));
        EXPECT_EQ(Store->Describe(),
                  "postgresql://" + User + "@127.0.0.1:" + std::to_string(Server->Port()) + "/" + Database);
    }
    // A password written into the URI itself is not shown either.
    {
        TStoreConfig InUri;
        InUri.Postgresql = "postgresql://" + User + ":" + Password + "@127.0.0.1:" +
                           std::to_string(Server->Port()) + "/" + Database;
        auto Store = OpenPostgresStore(InUri, "gw");
        EXPECT_EQ(Store->Describe().find(Password), std::string::npos) << Store->Describe();
    }
    // The usual PGPASSFILE when no password file is configured.
    {
        // The fields are host, port, database, user and password; libpq uses the line only when
        // the first four match the connection.
        const auto PgPass = WriteFile("pgpass", "127.0.0.1:" + std::to_string(Server->Port()) + ":" + Database +
                                                    ":" + User + ":" + Password + "\n");
        setenv("PGPASSFILE", PgPass.c_str(), 1);
        TStoreConfig Plain;
        Plain.Postgresql = Uri;
        auto Store = OpenPostgresStore(Plain, "gw");
        // The one event is that of the first block, which shows that this connection reached the
        // same database.
        EXPECT_EQ(Store->EventCount(""), 1);
        // The variable is process-wide; left set, it could supply a password to later connections.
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
            // The wrong password contains the right one, so this search catches a leak of either.
            EXPECT_EQ(Text.find(Password), std::string::npos) << C.Name << ": " << Text;
        }
    }
    TStoreConfig Malformed;
    // The bracket opens an IPv6 host and is never closed, so the URI cannot be parsed.
    Malformed.Postgresql = "postgresql://[broken";
    EXPECT_THROW(OpenPostgresStore(Malformed, "gw"), TStoreError);
}

}  // namespace
}  // namespace virede::gateway::test
