// Fixtures of the store tests: a store of either engine on a fresh file or
// database, the real PostgreSQL server (started once per test program
// through pgtest.py, as an unprivileged user), and event builders.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "gateway/config/Config.h"
#include "gateway/store/Store.h"
#include "gateway/store/StoreBase.h"

namespace virede::gateway::test {

// The PostgreSQL server of this test program, driven through
// "pgtest.py serve".  Shared() starts it on first use; Skip() is the
// reason when the server binaries are not installed.
class TPgServer {
public:
    static TPgServer *Shared();
    static const std::string &Skip();
    // A new empty database; gives its URI for the superuser.
    std::string NewDatabase();
    // One command of pgtest.py; gives what follows "ok", throws otherwise.
    std::string Command(const std::string &Line);
    void Stop() { Command("stop"); }
    void Start() { Command("start"); }
    int Port() const { return FPort; }
    ~TPgServer();

private:
    TPgServer() = default;
    std::string ReadLine(int TimeoutMs);
    int FPid = -1;
    int FIn = -1;   // its standard input
    int FOut = -1;  // its standard output
    int FPort = 0;
    int FDatabases = 0;
};

// A temporary folder removed at the end of the test.
class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    const std::filesystem::path &Path() const { return FPath; }

private:
    std::filesystem::path FPath;
};

// An event of the simulator's layout: card Index+1000 at door 1 + Index % 4,
// granted for even Index, with tag Tag (default: Index).
TNewEvent MakeEvent(const std::string &Controller, int Index, int Tag = -1,
                    const std::string &ReceivedAt = "2026-12-24T10:00:00.000Z");

// A store test run once per engine ("sqlite", "postgresql").
class StoreTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override;
    bool Pg() const { return GetParam() == "postgresql"; }
    // Opens the test's store (the same file or database every time).
    std::unique_ptr<TStore> Open(int TargetVersion = 0, const std::string &GatewayId = "gw-test");
    // Runs SQL directly on the test's file or database, giving the first
    // column of the first row as text.
    std::string Sql(const std::string &Statement);
    // The engine's plan of Q (EXPLAIN QUERY PLAN, EXPLAIN), one line per step.
    std::string Plan(const TSqlQuery &Q);

    TStoreConfig Config;
    std::unique_ptr<TTempDir> Dir;
};

std::string EngineName(const ::testing::TestParamInfo<std::string> &Info);

}  // namespace virede::gateway::test
