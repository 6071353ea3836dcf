// The configuration file: every mistake refused with its line and a
// reason, nothing half-configured; the token file keeps hashes only.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/config/Config.h"
#include "gateway/config/StartChecks.h"
#include "gateway/config/Tokens.h"

namespace virede::gateway {
namespace {

namespace fs = std::filesystem;

// Feeds LoadConfig short TOML texts and checks either the settings it returns or the line and
// reason of its error, then takes TTokenFile through adding, loading, checking, listing and
// revoking tokens. The tests that touch files each own a TempDir: Write puts a text into it and
// returns the path to load, and the destructor removes the directory with all it holds. Because
// every directory has a fresh name, the tests share no files and need no order among themselves.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char Name[] = "/tmp/virede-config-XXXXXX";
        FPath = mkdtemp(Name);
    }
    ~TempDir() { fs::remove_all(FPath); }
    fs::path Write(const std::string &Name, const std::string &Text) const {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a caller loads it. Opening it also truncates, which lets a loop write
        // the same name again.
        std::ofstream(FPath / Name) << Text;
        return FPath / Name;
    }
    const fs::path &Path() const { return FPath; }

private:
    fs::path FPath;
};

// Both paths are relative and there is no [mqtt] section; the test below relies on both.
const char *Minimal = R"([http]
listen = "127.0.0.1:8080"
[store]
sqlite = "data/virede.db"
[auth]
tokens = "tokens"
[[controller]]
name = "front"
udp = "127.0.0.1:4001"
address = 1
timeout_ms = 1000
poll_ms = 500
)";

TEST(Config, TheIssuesExampleLoadsWithPathsBesideTheFile) {
    TempDir Dir;
    const TConfigResult R = LoadConfig(Dir.Write("gw.toml", Minimal));
    // The text after << is evaluated only when the assertion fails, so Error is read only when
    // there is no Config.
    ASSERT_TRUE(R.Config) << R.Error->Text();
    const TConfig &C = *R.Config;
    // A relative path is taken from the directory of the configuration file, not from the working
    // directory of the process.
    EXPECT_EQ(C.Store.Sqlite, Dir.Path() / "data/virede.db");
    EXPECT_EQ(C.Auth.Tokens, Dir.Path() / "tokens");
    EXPECT_EQ(C.Http.Port, 8080);
    ASSERT_EQ(C.Controllers.size(), 1u);
    EXPECT_EQ(C.Controllers[0].UdpHost, "127.0.0.1");
    EXPECT_EQ(C.Controllers[0].UdpPort, 4001);
    EXPECT_EQ(C.Controllers[0].PollMs, 500);
    EXPECT_FALSE(C.Mqtt.Enabled);
}

TEST(Config, ControllersOnOneLinkShareAWorker) {
    TempDir Dir;
    const TConfigResult R = LoadConfig(Dir.Write("gw.toml", R"(
[[controller]]
name = "a"
serial = "/dev/ttyUSB0"
address = 1
[[controller]]
name = "b"
serial = "/dev/ttyUSB0"
address = 2
[[controller]]
name = "c"
udp = "127.0.0.1:4001"
[[controller]]
name = "d"
udp = "127.0.0.1:4001"
address = 2
[[controller]]
name = "e"
udp = "127.0.0.1:4002"
)"));
    ASSERT_TRUE(R.Config) << R.Error->Text();
    // Five controllers give three links: a and b share a serial device, c and d share a UDP
    // endpoint, and e differs from those two only in its port.
    ASSERT_EQ(R.Config->Links.size(), 3u);
    EXPECT_EQ(R.Config->Links[0].Key, "serial:/dev/ttyUSB0");
    // The numbers are positions in the order of the [[controller]] tables, so 0 and 1 are a and b.
    EXPECT_EQ(R.Config->Links[0].Controllers, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(R.Config->Links[1].Controllers, (std::vector<size_t>{2, 3}));
    EXPECT_EQ(R.Config->Links[2].Controllers, (std::vector<size_t>{4}));
}

TEST(Config, MqttAndPostgresqlSections) {
    TempDir Dir;
    const TConfigResult R = LoadConfig(Dir.Write("gw.toml", R"(
[gateway]
id = "site-a"
lease_s = 15
[mqtt]
broker = "mqtts://xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.invalid:8884"
username = "virede"
password_file = "mqtt-password"
[store]
postgresql = "postgresql://virede@127.0.0.1:5432/virede"
)"));
    ASSERT_TRUE(R.Config) << R.Error->Text();
    const TConfig &C = *R.Config;
    EXPECT_TRUE(C.Mqtt.Enabled);
    EXPECT_TRUE(C.Mqtt.Tls);
    EXPECT_EQ(C.Mqtt.Host,
              "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.invalid");
    EXPECT_EQ(C.Mqtt.Port, 8884);
    // The text sets no client_id, so the gateway's id supplies it: "site-a" gives "virede-site-a".
    EXPECT_EQ(C.Mqtt.ClientId, "virede-site-a");
    EXPECT_EQ(C.Mqtt.Prefix, "virede");
    EXPECT_EQ(C.Mqtt.PasswordFile, Dir.Path() / "mqtt-password");
    EXPECT_TRUE(C.Store.Sqlite.empty());
    EXPECT_EQ(C.Store.Postgresql, "postgresql://virede@127.0.0.1:5432/virede");
    EXPECT_TRUE(C.Store.Listen);  // by default, with the built-in polls
    // 0 means that no poll_ms was set. It cannot be mistaken for the lowest setting, as 100 is
    // accepted below and 99 is refused in the table of mistakes.
    EXPECT_EQ(C.Store.PollMs, 0);
    const TConfigResult Set = LoadConfig(
        Dir.Write("set.toml",
                  "[store]\npostgresql = \"postgresql://u@h/d\"\nlisten = false\npoll_ms = 100\n"));
    ASSERT_TRUE(Set.Config) << Set.Error->Text();
    EXPECT_FALSE(Set.Config->Store.Listen);
    EXPECT_EQ(Set.Config->Store.PollMs, 100);
}

// Line counts from 1 within Text, so every \n before the mistake adds one.
struct TBadCase {
    const char *Text;
    int Line;
    const char *Reason;  // a part of the message
};

TEST(Config, EveryMistakeIsRefusedWithItsLine) {
    const TBadCase Cases[] = {
        {"[http]\nlisten = \"127.0.0.1\"\n", 2, "HOST:PORT"},
        {"[http]\nlisten = \"0.0.0.0:8080\"\n", 2, "not a loopback address"},
        {"[http]\nlisten = \"127.0.0.1:80\"\ntls_key = \"k.pem\"\n", 1, "go together"},
        {"[http]\nlisten = 8080\n", 2, "must be a text"},
        {"[http]\nlisen = \"127.0.0.1:1\"\n", 2, "unknown key 'lisen'"},
        {"[store]\nsqlite = \"a.db\"\npostgresql = \"postgresql://x@h/d\"\n", 3, "not both"},
        {"[store]\npostgresql = \"postgresql://u:secret@h/d\"\n", 2, "password"},
        {"[store]\npostgresql = \"postgres://u:secret@h/d\"\n", 2, "must not hold a password"},
        {"[store]\npostgresql = \"postgresql://u@h/d?sslmode=require&password=x\"\n", 2,
         "must not hold a password"},
        {"[store]\npostgresql = \"postgresql://u@h/d?pass%77ord=x\"\n", 2,
         "must not hold a password"},
        {"[store]\nsqlite = \"a.db\"\npassword_file = \"pw\"\n", 3, "means nothing with SQLite"},
        {"[store]\npassword_file = \"pw\"\n", 2, "means nothing with SQLite"},
        {"[store]\nsqlite = \"a.db\"\nlisten = false\n", 3, "means nothing with SQLite"},
        {"[store]\npostgresql = \"postgresql://u@h/d\"\nlisten = 1\n", 3, "true or false"},
        {"[store]\npoll_ms = 99\n", 2, "poll_ms"},
        {"[store]\npoll_ms = 600001\n", 2, "poll_ms"},
        {"[mqtt]\nbroker = \"mqtt://h\"\nclient_id = \"\"\n", 3, "mqtt.client_id is empty"},
        {"[[controller]]\nname = \"a\"\n", 1, "exactly one of udp"},
        {"[[controller]]\nname = \"a b\"\nudp = \"127.0.0.1:1\"\n", 2, "letters, digits"},
        {"[[controller]]\nname = \"a\"\nudp = \"127.0.0.1:0\"\n", 3, "port 1..65535"},
        {"[[controller]]\nname = \"a\"\nudp = \"127.0.0.1:1\"\naddress = 256\n", 4,
         "outside 1..255"},
        {"[[controller]]\nname = \"a\"\nudp = \"127.0.0.1:1\"\n[[controller]]\nname = \"a\"\nudp = "
         "\"127.0.0.1:2\"\n",
         5, "used twice"},
        {"[[controller]]\nname = \"a\"\nudp = \"127.0.0.1:1\"\n[[controller]]\nname = \"b\"\nudp = "
         "\"127.0.0.1:1\"\n",
         4, "has the address of 'a'"},
        {"[[controller]]\nname = \"a\"\nserial = \"ttyUSB0\"\n", 3, "device path"},
        {"[mqtt]\nbroker = \"tcp://h\"\n", 2, "mqtt://"},
        {"[mqtt]\nbroker = \"mqtt://h\"\nprefix = \"a/#\"\n", 3, "mqtt.prefix"},
        {"[gateway]\nlease_s = 1\n", 2, "outside 3..3600"},
        {"[http]\nlisten = \"127.0.0.1:1\"\n[http]\n", 3, ""},  // TOML itself: a table twice
        {"name = \n", 1, ""},
    };
    TempDir Dir;
    for (const TBadCase &Case : Cases) {
        const TConfigResult R = LoadConfig(Dir.Write("bad.toml", Case.Text));
        // This has to stop the test, because the next lines read R.Error, which an accepted text
        // need not have.
        ASSERT_FALSE(R.Config) << Case.Text;
        EXPECT_EQ(R.Error->Line, Case.Line) << Case.Text << " -> " << R.Error->Text();
        // An empty Reason is found in any text, so for the cases of broken TOML only the line is
        // checked.
        EXPECT_NE(R.Error->Reason.find(Case.Reason), std::string::npos)
            << Case.Text << " -> " << R.Error->Text();
    }
}

TEST(Config, PlainHttpOffLoopbackOnlyWhenSaid) {
    TempDir Dir;
    // The same listen address without insecure is refused in the table of mistakes, so this one
    // key makes the difference.
    const TConfigResult R =
        LoadConfig(Dir.Write("gw.toml", "[http]\nlisten = \"0.0.0.0:8080\"\ninsecure = true\n"));
    ASSERT_TRUE(R.Config) << R.Error->Text();
    EXPECT_TRUE(R.Config->Http.Insecure);
}

TEST(Config, APostgresqlUriWithoutPasswordIsKept) {
    TempDir Dir;
    // The brackets keep the colons of ::1 apart from the port. The last URI has no host before the
    // path and names a socket directory in its query, so a query as such must not be refused.
    for (const char *Uri :
         {"postgresql://virede@db:5432/virede?sslmode=require",
          "postgres://virede@[::1]:5432/virede", "postgresql:///virede?host=/run/pg"}) {
        const TConfigResult R = LoadConfig(
            Dir.Write("gw.toml", std::string("[store]\npostgresql = \"") + Uri + "\"\n"));
        EXPECT_TRUE(R.Config) << Uri << ": " << R.Error->Text();
    }
}

// Loopback by the addresses, never by the name alone.
TEST(Config, LoopbackIsWhatTheHostResolvesTo) {
    const std::pair<const char *, bool> Cases[] = {
        {"127.0.0.1", true},         {"127.3.2.1", true}, {"::1", true},
        {"::ffff:127.0.0.1", true},  {"localhost", true},  // this machine's /etc/hosts
        {"0.0.0.0", false},          {"::", false},       {"192.0.2.1", false},
        {"::ffff:192.0.2.1", false}, {"", false},
    };
    for (const auto &[Host, Loopback] : Cases) EXPECT_EQ(IsLoopbackHost(Host), Loopback) << Host;
    // A name that does not resolve is not loopback (a label over 63
    // characters fails before any query).
    EXPECT_FALSE(IsLoopbackHost(std::string(70, 'a')));
}

TEST(Tokens, TheFileKeepsHashesAndTheRightsOfEachToken) {
    TempDir Dir;
    TTokenFile File(Dir.Path() / "tokens");
    std::string Error;
    ASSERT_TRUE(File.Load(Error)) << Error;  // no file yet: no tokens
    // Add returns the token itself. The file holds only its hash, so the caller has to keep this
    // value.
    const auto Writer = File.Add("desk", false, Error);
    const auto Reader = File.Add("hr", true, Error);
    ASSERT_TRUE(Writer && Reader) << Error;
    EXPECT_FALSE(File.Add("desk", false, Error)) << "a name is used once";

    std::ifstream In(Dir.Path() / "tokens");
    const std::string Text((std::istreambuf_iterator<char>(In)), {});
    EXPECT_EQ(Text.find(*Writer), std::string::npos);
    EXPECT_NE(Text.find(Sha256Hex(*Writer)), std::string::npos);
    EXPECT_EQ(fs::status(Dir.Path() / "tokens").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A second object starts without the first one's memory, so the checks below prove what was
    // written to disk.
    TTokenFile Again(Dir.Path() / "tokens");
    ASSERT_TRUE(Again.Load(Error)) << Error;
    const auto W = Again.Check(*Writer);
    const auto R = Again.Check(*Reader);
    ASSERT_TRUE(W && R);
    EXPECT_EQ(W->Name, "desk");
    EXPECT_FALSE(W->ReadOnly);
    EXPECT_TRUE(R->ReadOnly);
    EXPECT_FALSE(Again.Check(*Writer + "x"));
    EXPECT_FALSE(Again.Check(""));
    // A Check that compared its argument with the stored text directly would accept this.
    EXPECT_FALSE(Again.Check(Sha256Hex(*Writer))) << "the hash itself is no token";
}

TEST(Tokens, AMalformedFileKeepsTheTokensInForce) {
    TempDir Dir;
    TTokenFile File(Dir.Path() / "tokens");
    std::string Error;
    const auto Token = File.Add("desk", false, Error);
    ASSERT_TRUE(Token);
    // Add wrote one line, so the broken one is the second, which the ":2:" below looks for.
    std::ofstream(Dir.Path() / "tokens", std::ios::app) << "broken line\n";
    EXPECT_FALSE(File.Load(Error));
    EXPECT_NE(Error.find(":2:"), std::string::npos) << Error;
    // The failed Load must not have replaced the set already in memory, not even with the good
    // first line alone.
    EXPECT_TRUE(File.Check(*Token));
}

TEST(Tokens, AFileGoneAtReloadKeepsTheTokensInForce) {
    TempDir Dir;
    TTokenFile File(Dir.Path() / "tokens");
    std::string Error;
    const auto Token = File.Add("desk", false, Error);
    ASSERT_TRUE(Token) << Error;
    fs::rename(Dir.Path() / "tokens", Dir.Path() / "moved");
    // With TIfMissing::Error an absent file is a failure and the set in memory stays.
    EXPECT_FALSE(File.Load(Error, TIfMissing::Error));
    EXPECT_NE(Error.find("cannot read the token file"), std::string::npos) << Error;
    EXPECT_TRUE(File.Check(*Token));
    // At start the same absence means no tokens yet.
    EXPECT_TRUE(File.Load(Error));
    // The default Load succeeds on an absent file and empties the set, so a reload that must keep
    // its tokens has to pass TIfMissing::Error.
    EXPECT_FALSE(File.Check(*Token));
}

TEST(Tokens, ListAndRevokeKeepEveryOtherLineAndMode0600) {
    TempDir Dir;
    const fs::path Path = Dir.Path() / "tokens";
    TTokenFile File(Path);
    std::string Error;
    const auto A = File.Add("desk.1", false, Error);
    ASSERT_TRUE(A) << Error;
    std::ofstream(Path, std::ios::app) << "# the reader of the HR office\n";
    // A file made readable and writable by all is set back to 0600.
    fs::permissions(Path, fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                              ~fs::perms::others_exec);
    const auto B = File.Add("hr", true, Error);
    ASSERT_TRUE(B) << Error;
    EXPECT_EQ(fs::status(Path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The file now has three lines, but the comment line is not listed; the tokens come in file
    // order.
    ASSERT_EQ(File.List().size(), 2u);
    EXPECT_EQ(File.List()[0].Name, "desk.1");
    EXPECT_TRUE(File.List()[1].ReadOnly);

    // Group read is added so that Revoke, like Add above, has a mode to set back.
    fs::permissions(Path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(File.Revoke("desk.1", Error)) << Error;
    EXPECT_FALSE(File.Check(*A));
    EXPECT_TRUE(File.Check(*B));
    std::ifstream In(Path);
    const std::string Text((std::istreambuf_iterator<char>(In)), {});
    EXPECT_EQ(Text.find("desk.1"), std::string::npos);
    // The search text spans the line break, so it also proves that the comment line still stands
    // directly before the line of "hr", whose rights are written as "ro".
    EXPECT_NE(Text.find("# the reader of the HR office\nhr ro "), std::string::npos) << Text;
    EXPECT_EQ(fs::status(Path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(std::distance(fs::directory_iterator(Dir.Path()), fs::directory_iterator()), 1)
        << "no temporary file left";

    // Revoking a name that is no longer there is an error, not a silent success.
    EXPECT_FALSE(File.Revoke("desk.1", Error));
    EXPECT_NE(Error.find("no token named 'desk.1'"), std::string::npos) << Error;
    TTokenFile Again(Path);
    ASSERT_TRUE(Again.Load(Error)) << Error;
    EXPECT_EQ(Again.Count(), 1u);
}

TEST(Tokens, OneNameRule) {
    for (const char *Good : {"desk", "desk.1", "a-b_c", "A9"})
        EXPECT_TRUE(GoodTokenName(Good)) << Good;
    // The bytes \xc3\xa9 are an accented letter in UTF-8, so only ASCII letters pass. The limit is
    // 64 characters: 65 fail here and 64 pass below.
    const std::vector<std::string> Bad = {"",    "a b",      "a/b",
                                          "a:b", "\xc3\xa9", std::string(65, 'a')};
    for (const std::string &Name : Bad) EXPECT_FALSE(GoodTokenName(Name)) << Name;
    EXPECT_TRUE(GoodTokenName(std::string(64, 'a')));
}

}  // namespace
}  // namespace virede::gateway
