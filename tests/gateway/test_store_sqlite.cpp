// The SQLite engine's own failures: a full disk, a lock held by another
// process, and settings it must refuse.  Each failure is a TStoreError for
// exactly the callers whose records were not committed, and the store
// comes back by itself.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "test_store_fixture.h"

namespace virede::gateway::test {
namespace {

TStoreConfig SqliteConfig(const std::filesystem::path &File, int BusyTimeoutMs = 2000) {
    TStoreConfig Config;
    Config.Sqlite = File;
    Config.BusyTimeoutMs = BusyTimeoutMs;
    return Config;
}

// A small file system that can be filled: a tmpfs where mounting is
// allowed (root), else a file-size limit on this process.  The tmpfs is
// larger than the WAL before its automatic checkpoint (about 4 MiB), so
// that the store works normally on it until the filler takes the rest.
// VIREDE_STORE_TEST_NO_MOUNT=1 tries the file-size limit as root too.
class TFullDisk {
public:
    explicit TFullDisk(const std::filesystem::path &Folder) : FFolder(Folder) {
        std::filesystem::create_directories(Folder);
        FMounted = !std::getenv("VIREDE_STORE_TEST_NO_MOUNT") &&
                   mount("tmpfs", Folder.c_str(), "tmpfs", 0, "size=16m") == 0;
    }
    ~TFullDisk() {
        Free();
        if (FMounted) umount2(FFolder.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return FMounted; }
    void Fill() {
        if (FMounted) {
            std::ofstream Filler(FFolder / "filler", std::ios::binary);
            const std::string Block(4096, 'x');
            for (int I = 0; I < 8192 && Filler.write(Block.data(), Block.size()); ++I) {
                Filler.flush();
                if (!Filler) break;
            }
        } else {
            signal(SIGXFSZ, SIG_IGN);
            getrlimit(RLIMIT_FSIZE, &FSaved);
            uintmax_t Largest = 0;
            for (const auto &Entry : std::filesystem::directory_iterator(FFolder))
                Largest = std::max(Largest, Entry.file_size());
            rlimit Limit = FSaved;
            Limit.rlim_cur = Largest + 8192;
            setrlimit(RLIMIT_FSIZE, &Limit);
            FLimited = true;
        }
    }
    void Free() {
        if (FMounted) {
            std::error_code Error;
            std::filesystem::remove(FFolder / "filler", Error);
        } else if (FLimited) {
            setrlimit(RLIMIT_FSIZE, &FSaved);
            FLimited = false;
        }
    }

private:
    std::filesystem::path FFolder;
    bool FMounted = false;
    bool FLimited = false;
    rlimit FSaved{};
};

TEST(SqliteStore, AFullDiskFailsExactlyTheUncommittedRecordsAndRecovers) {
    TTempDir Dir;
    TFullDisk Disk(Dir.Path() / "disk");
    RecordProperty("full_disk", Disk.Mounted() ? "tmpfs" : "RLIMIT_FSIZE");
    const TStoreConfig Config = SqliteConfig(Dir.Path() / "disk" / "virede.db");
    std::map<int, int64_t> Committed;  // event index -> id
    std::vector<int> Failed;
    {
        auto Store = OpenSqliteStore(Config, "gw");
        for (int I = 0; I < 50; ++I) Committed[I] = Store->CommitEvent(MakeEvent("front", I)).Id;

        Disk.Fill();
        std::mutex Mutex;
        std::vector<std::thread> Threads;
        for (int T = 0; T < 8; ++T)
            Threads.emplace_back([&, T] {
                for (int I = 0; I < 400; ++I) {
                    const int Index = 1000 + T * 1000 + I;
                    try {
                        const TCommitResult R = Store->CommitEvent(MakeEvent("front", Index));
                        std::lock_guard<std::mutex> Lock(Mutex);
                        Committed[Index] = R.Id;
                    } catch (const TStoreError &) {
                        std::lock_guard<std::mutex> Lock(Mutex);
                        Failed.push_back(Index);
                        if (Failed.size() > 40) return;
                    }
                }
            });
        for (auto &T : Threads) T.join();
        ASSERT_FALSE(Failed.empty()) << "the disk never filled up";
        EXPECT_FALSE(Store->Healthy());

        // What was answered with an id is stored, and nothing else.
        std::map<int, int64_t> Stored;
        for (int64_t After = 0;;) {
            TEventFilter Filter;
            Filter.After = After;
            Filter.Limit = 1000;
            const auto Page = Store->Events(Filter);
            if (Page.empty()) break;
            for (const TEvent &E : Page) Stored[static_cast<int>(*E.Decoded.Card) - 1000] = E.Id;
            After = Page.back().Id;
        }
        EXPECT_EQ(Stored, Committed);

        // Space back: the same store takes the failed records, as new ones.
        Disk.Free();
        int64_t Last = Store->LastEventId();
        for (int Index : Failed) {
            const TCommitResult R = Store->CommitEvent(MakeEvent("front", Index));
            EXPECT_FALSE(R.Repeat) << Index;
            EXPECT_GT(R.Id, Last);
            Last = R.Id;
        }
        EXPECT_TRUE(Store->Healthy());
        EXPECT_EQ(Store->EventCount(""), static_cast<int64_t>(Committed.size() + Failed.size()));
    }
    auto Reopened = OpenSqliteStore(Config, "gw");
    EXPECT_EQ(Reopened->EventCount(""), static_cast<int64_t>(Committed.size() + Failed.size()));
    sqlite3 *Db = nullptr;
    ASSERT_EQ(sqlite3_open(Config.Sqlite.c_str(), &Db), SQLITE_OK);
    sqlite3_stmt *S = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(Db, "PRAGMA integrity_check", -1, &S, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(S), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(S, 0)), "ok");
    sqlite3_finalize(S);
    sqlite3_close(Db);
}

// True when a write transaction cannot start on File right now.
bool WriteLocked(const std::filesystem::path &File) {
    sqlite3 *Db = nullptr;
    sqlite3_open(File.c_str(), &Db);
    const int Code = sqlite3_exec(Db, "BEGIN IMMEDIATE; ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(Db);
    return Code == SQLITE_BUSY;
}

TEST(SqliteStore, ALockHeldByAnotherProcessFailsAfterTheBusyTimeoutThenCommits) {
    TTempDir Dir;
    const TStoreConfig Config = SqliteConfig(Dir.Path() / "virede.db", /*BusyTimeoutMs=*/300);
    auto Store = OpenSqliteStore(Config, "gw");
    const int64_t First = Store->CommitEvent(MakeEvent("front", 1)).Id;

    // The sqlite3 command-line shell holds an exclusive transaction.
    int In[2];
    ASSERT_EQ(pipe2(In, O_CLOEXEC), 0);
    const pid_t Pid = fork();
    if (Pid == 0) {
        dup2(In[0], 0);
        const int Null = open("/dev/null", O_WRONLY);
        dup2(Null, 1);
        execlp("sqlite3", "sqlite3", Config.Sqlite.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(In[0]);
    const std::string Begin = "BEGIN EXCLUSIVE;\nINSERT INTO cursors VALUES ('shell', 1);\n";
    ASSERT_EQ(write(In[1], Begin.data(), Begin.size()), static_cast<ssize_t>(Begin.size()));
    bool Locked = false;
    for (int I = 0; I < 200 && !(Locked = WriteLocked(Config.Sqlite)); ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(Locked) << "the shell did not take the lock";

    try {
        Store->CommitEvent(MakeEvent("front", 2));
        ADD_FAILURE() << "committed under another process's lock";
    } catch (const TStoreError &E) {
        EXPECT_NE(std::string(E.what()).find("locked"), std::string::npos) << E.what();
    }
    EXPECT_THROW(Store->SetCursor("mqtt", 1), TStoreError);
    EXPECT_FALSE(Store->Healthy());
    // Reads do not wait for writes (WAL).
    EXPECT_EQ(Store->EventCount(""), 1);

    const std::string Commit = "COMMIT;\n";
    ASSERT_EQ(write(In[1], Commit.data(), Commit.size()), static_cast<ssize_t>(Commit.size()));
    close(In[1]);
    int Status = 0;
    ASSERT_EQ(waitpid(Pid, &Status, 0), Pid);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);

    const TCommitResult Second = Store->CommitEvent(MakeEvent("front", 2));
    EXPECT_FALSE(Second.Repeat);
    EXPECT_GT(Second.Id, First);
    EXPECT_TRUE(Store->Healthy());
    EXPECT_EQ(Store->Cursor("shell"), 1);  // the shell's transaction went through
}

TEST(SqliteStore, CreatesItsFolderInWalModeAndRefusesBadSettings) {
    TTempDir Dir;
    TStoreConfig Config = SqliteConfig(Dir.Path() / "a" / "b" / "virede.db");
    Config.Synchronous = "normal";
    {
        auto Store = OpenSqliteStore(Config, "gw");
        EXPECT_EQ(Store->Describe(), "sqlite:" + Config.Sqlite.string());
        Store->CommitEvent(MakeEvent("front", 1));
        EXPECT_TRUE(std::filesystem::exists(Config.Sqlite.string() + "-wal"));
    }
    sqlite3 *Db = nullptr;
    ASSERT_EQ(sqlite3_open(Config.Sqlite.c_str(), &Db), SQLITE_OK);
    sqlite3_stmt *S = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(Db, "PRAGMA journal_mode", -1, &S, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(S), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(S, 0)), "wal");
    sqlite3_finalize(S);
    sqlite3_close(Db);

    struct TCase {
        const char *Name;
        std::function<void(TStoreConfig &)> Change;
        const char *Message;
    };
    const std::vector<TCase> Cases = {
        {"synchronous", [](TStoreConfig &C) { C.Synchronous = "off"; }, "synchronous"},
        {"no file", [](TStoreConfig &C) { C.Sqlite.clear(); }, "no SQLite file"},
        {"folder under a file",
         [&](TStoreConfig &C) { C.Sqlite = Config.Sqlite / "x" / "virede.db"; },
         "cannot create the folder"},
        {"not a database",
         [&](TStoreConfig &C) {
             C.Sqlite = Dir.Path() / "text.db";
             std::ofstream(C.Sqlite) << std::string(8192, 'z');
         },
         "not a database"},
    };
    for (const TCase &C : Cases) {
        TStoreConfig Bad = Config;
        C.Change(Bad);
        try {
            OpenSqliteStore(Bad, "gw");
            ADD_FAILURE() << C.Name << ": accepted";
        } catch (const TStoreError &E) {
            EXPECT_NE(std::string(E.what()).find(C.Message), std::string::npos)
                << C.Name << ": " << E.what();
        }
    }
}

// A store file deleted or replaced under the open store: the write that
// finds it fails, and so does every later one (records committed to the
// unlinked file must not be acknowledged); no empty store appears at the
// path.  Reopened on the file put back, the store has what it committed.
TEST(SqliteStore, AFileDeletedOrReplacedUnderTheStoreFailsEveryLaterWrite) {
    struct TCase {
        const char *Name;
        std::vector<const char *> Deleted;  // suffixes removed
        bool Replaced;                      // a copy of the store put at its path
        std::string Named;                  // the file the error names
    };
    const std::vector<TCase> Cases = {
        {"all three deleted", {"", "-wal", "-shm"}, false, ""},
        {"the store deleted", {""}, false, ""},
        {"the -wal deleted", {"-wal"}, false, "-wal"},
        {"the -shm deleted", {"-shm"}, false, "-shm"},
        {"the store replaced by a copy", {}, true, ""},
    };
    for (const TCase &C : Cases) {
        TTempDir Dir;
        const TStoreConfig Config = SqliteConfig(Dir.Path() / "virede.db");
        const std::string Path = Config.Sqlite.string();
        const auto Keep = Dir.Path() / "keep";
        std::filesystem::create_directory(Keep);
        auto Store = OpenSqliteStore(Config, "gw");
        Store->CommitEvent(MakeEvent("front", 1));
        for (const char *Suffix : {"", "-wal", "-shm"})
            std::filesystem::create_hard_link(Path + Suffix,
                                              Keep / (std::string("virede.db") + Suffix));
        for (const char *Suffix : C.Deleted) std::filesystem::remove(Path + Suffix);
        if (C.Replaced) {
            std::filesystem::copy_file(Path, Path + ".copy");
            std::filesystem::rename(Path + ".copy", Path);
        }
        for (int Attempt = 0; Attempt < 2; ++Attempt) {
            try {
                Store->CommitEvent(MakeEvent("front", 2 + Attempt));
                ADD_FAILURE() << C.Name << ": committed";
            } catch (const TStoreError &E) {
                const std::string Text = E.what();
                EXPECT_NE(Text.find(Path + C.Named + " was deleted or replaced"), std::string::npos)
                    << C.Name << ": " << Text;
            }
            EXPECT_THROW(Store->SetCursor("mqtt", 1), TStoreError) << C.Name;
        }
        EXPECT_FALSE(Store->Healthy()) << C.Name;
        EXPECT_NE(Store->Problem().find("was deleted or replaced"), std::string::npos) << C.Name;
        EXPECT_EQ(std::filesystem::exists(Path), C.Replaced || C.Deleted.front() != std::string(""))
            << C.Name;
        Store.reset();
        // The files as the store had them, back in place: the first event
        // and the one committed before the check failed are there.
        for (const char *Suffix : {"", "-wal"})
            std::filesystem::rename(Keep / (std::string("virede.db") + Suffix), Path + Suffix);
        std::filesystem::remove(Path + "-shm");
        auto Again = OpenSqliteStore(Config, "gw");
        EXPECT_TRUE(Again->CommitEvent(MakeEvent("front", 1)).Repeat) << C.Name;
        EXPECT_TRUE(Again->CommitEvent(MakeEvent("front", 2)).Repeat) << C.Name;
        EXPECT_FALSE(Again->CommitEvent(MakeEvent("front", 3)).Repeat) << C.Name;
    }
}

}  // namespace
}  // namespace virede::gateway::test

namespace virede::gateway::test {
namespace {

// An outlet waiting for new events wakes at the commit that brings them,
// and at Stop; it never misses an id committed before it started waiting.
TEST(StoreNotifier, WakesWaitersAtACommitAndAtStop) {
    TTempDir Dir;
    auto Store = OpenSqliteStore(SqliteConfig(Dir.Path() / "virede.db"), "gw");
    const int64_t First = Store->CommitEvent(MakeEvent("front", 1)).Id;
    // Committed before the wait: no wait at all.
    EXPECT_EQ(Store->Notifier().WaitAfter(First - 1, std::chrono::seconds(30)), First);

    int64_t Woken = 0;
    std::thread Waiter(
        [&] { Woken = Store->Notifier().WaitAfter(First, std::chrono::seconds(30)); });
    const int64_t Second = Store->CommitEvent(MakeEvent("front", 2)).Id;
    Waiter.join();
    EXPECT_EQ(Woken, Second);

    // A repeat brings nothing new: a waiter stays until Stop.
    Woken = -1;
    std::thread Stopped(
        [&] { Woken = Store->Notifier().WaitAfter(Second, std::chrono::seconds(30)); });
    EXPECT_TRUE(Store->CommitEvent(MakeEvent("front", 2)).Repeat);
    Store->Notifier().Stop();
    Stopped.join();
    EXPECT_EQ(Woken, Second);
    // Once stopped, nobody waits.
    EXPECT_EQ(Store->Notifier().WaitAfter(Second, std::chrono::seconds(30)), Second);
}

}  // namespace
}  // namespace virede::gateway::test
