// The Windows DLLs seen from Linux.  Without Wine: the imports and the
// export table of each virede.dll, read with the MinGW objdump.  With Wine:
// the Windows host program host.exe (tests/wine/host.c) loads virede.dll
// by name, resolves the exports by name and by ordinal and calls them
// through stdcall pointers, against the scripted peer on 127.0.0.1 and on a
// pseudo-terminal that the Wine prefix maps to a COM port.
//
// Each test runs for the 32-bit and for the 64-bit DLL.  One Wine prefix
// per architecture serves the whole run; the first test that needs it
// creates it (under a lock, so that parallel tests wait for it).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedPeer.h"

extern char **environ;

namespace {

using namespace virede::test;
namespace fs = std::filesystem;
using Ms = std::chrono::milliseconds;

// --- the two targets --------------------------------------------------------

struct TTarget {
    const char *Name;      // win32 / win64
    const char *Dir;       // MinGW build directory
    const char *Objdump;   // the matching MinGW objdump
    const char *WineArch;  // WINEARCH of its prefix
    const char *Format;    // objdump's name of the file format
};

const TTarget Targets[] = {
    {"win32", VIREDE_WIN32_DIR, VIREDE_OBJDUMP_I686, "win32", "pei-i386"},
    {"win64", VIREDE_WIN64_DIR, VIREDE_OBJDUMP_X86_64, "win64", "pei-x86-64"},
};

// The export table: ordinal 1 to 40 as the classic table numbers them, and
// the four additions after it.
const std::map<int, std::string> ExpectedExports = {
    {1, "SetAllowAnyCard"},
    {2, "SendSetLCDText"},
    {3, "ResumeDoorNormalNow"},
    {4, "OpenDoorNow"},
    {5, "GetDoorStatus"},
    {6, "ForceOpenDoorNow"},
    {7, "ForceCloseDoorNow"},
    {8, "EndSetDeviceID"},
    {9, "BeginSetDeviceID"},
    {10, "SetDoorOpenMode"},
    {11, "GetControllerID"},
    {12, "SetRetryTime"},
    {13, "SetRetrySleep"},
    {14, "SetReadTimeOut"},
    {15, "SetHostPort"},
    {16, "SetHost"},
    {17, "SetDoorOpenTime"},
    {18, "SetControllerID"},
    {19, "SetConnectMethod"},
    {20, "SetCOM"},
    {21, "SendTimeZone"},
    {22, "SendTimeTable"},
    {23, "SendSetDeviceID"},
    {24, "SendSetControllerID"},
    {25, "SendPinDisableTimeTable"},
    {26, "SendPCTime"},
    {27, "SendHoliday"},
    {28, "SendGroup"},
    {29, "SendAntiPassBack"},
    {30, "ResetController"},
    {31, "ReadTransaction"},
    {32, "Disconnect"},
    {33, "DirectSend"},
    {34, "DirectReceive"},
    {35, "Connect"},
    {36, "AddUnSortedCardB"},
    {37, "AddUnSortedCardA"},
    {38, "AddSortedCardB"},
    {39, "AddSortedCardA"},
    {40, "About"},
    {41, "SetCOMName"},
    {42, "SetMessageBoxHandler"},
    {43, "SendTimeZoneMinutes"},
    {44, "SetTraceHandler"},
};

// --- child processes ----------------------------------------------------------

std::string ReadFile(const fs::path &Path) {
    std::ifstream In(Path, std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
}

// A child process with its standard output in a file and its standard
// error appended to a log.  Waited for by its PID; on time-out only that
// PID is killed.
class TChild {
public:
    TChild(const std::vector<std::string> &Argv, const std::vector<std::string> &Env,
           const fs::path &OutFile, const fs::path &ErrFile)
        : FOutFile(OutFile) {
        std::vector<char *> A, E;
        for (const auto &S : Argv) A.push_back(const_cast<char *>(S.c_str()));
        A.push_back(nullptr);
        for (const auto &S : Env) E.push_back(const_cast<char *>(S.c_str()));
        E.push_back(nullptr);
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&Actions, 1, OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&Actions, 2, ErrFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        FStarted = std::chrono::steady_clock::now();
        FError = posix_spawn(&FPid, A[0], &Actions, nullptr, A.data(), E.data());
        posix_spawn_file_actions_destroy(&Actions);
    }
    ~TChild() {
        if (FPid > 0 && !FDone) Wait(0);
    }
    bool Started() const { return FError == 0; }

    // Waits up to TimeoutMs; kills the child when it is still running then.
    // Gives the exit status, or -1 when it was killed or did not end.
    int Wait(int TimeoutMs) {
        if (FError != 0) return -1;
        if (FDone) return FStatus;
        const auto Deadline = std::chrono::steady_clock::now() + Ms(TimeoutMs);
        int Raw = 0;
        for (;;) {
            pid_t R = ::waitpid(FPid, &Raw, WNOHANG);
            if (R == FPid) break;
            if (std::chrono::steady_clock::now() >= Deadline) {
                ::kill(FPid, SIGKILL);
                ::waitpid(FPid, &Raw, 0);
                FTimedOut = true;
                break;
            }
            std::this_thread::sleep_for(Ms(5));
        }
        FDone = true;
        FElapsed =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - FStarted)
                .count();
        FStatus = (!FTimedOut && WIFEXITED(Raw)) ? WEXITSTATUS(Raw) : -1;
        return FStatus;
    }
    bool TimedOut() const { return FTimedOut; }
    double ElapsedMs() const { return FElapsed; }
    std::string Output() const { return ReadFile(FOutFile); }

private:
    fs::path FOutFile;
    pid_t FPid = -1;
    int FError = -1;
    bool FDone = false;
    bool FTimedOut = false;
    int FStatus = -1;
    double FElapsed = 0;
    std::chrono::steady_clock::time_point FStarted;
};

// --- Wine -----------------------------------------------------------------

const fs::path WorkDir = VIREDE_WINE_WORK_DIR;

fs::path PrefixOf(const TTarget &T) { return WorkDir / (std::string("prefix-") + T.Name); }
fs::path WineLogOf(const TTarget &T) { return WorkDir / (std::string("wine-") + T.Name + ".log"); }

std::vector<std::string> WineEnvironment(const TTarget &T) {
    std::vector<std::string> Env;
    // Wine's settings are the suite's own; without a display no window opens.
    auto Replaced = [](std::string_view V) {
        for (const char *Name : {"WINEPREFIX=", "WINEARCH=", "WINEDEBUG=", "WINEDLLOVERRIDES=",
                                 "DISPLAY=", "WAYLAND_DISPLAY="})
            if (V.substr(0, std::strlen(Name)) == Name) return true;
        return false;
    };
    for (char **E = environ; *E; ++E)
        if (!Replaced(*E)) Env.emplace_back(*E);
    Env.push_back("WINEPREFIX=" + PrefixOf(T).string());
    Env.push_back(std::string("WINEARCH=") + T.WineArch);
    Env.push_back("WINEDEBUG=-all");
    // No Mono or Gecko installation when the prefix is created.
    Env.push_back("WINEDLLOVERRIDES=mscoree,mshtml=");
    return Env;
}

std::atomic<int> OutputCounter{0};

fs::path NextOutputFile(const TTarget &T) {
    return WorkDir / (std::string("out-") + T.Name + "-" + std::to_string(::getpid()) + "-" +
                      std::to_string(OutputCounter++) + ".txt");
}

// Creates the prefix of T once; other processes of the same run wait on
// the lock and then find it ready.
bool EnsurePrefix(const TTarget &T, std::string &Error) {
    fs::create_directories(WorkDir);
    const fs::path Prefix = PrefixOf(T);
    const fs::path Ready = Prefix / ".virede-ready";
    const fs::path LockFile = WorkDir / (std::string("prefix-") + T.Name + ".lock");
    int Lock = ::open(LockFile.c_str(), O_RDWR | O_CREAT, 0644);
    if (Lock < 0 || ::flock(Lock, LOCK_EX) != 0) {
        Error = "cannot lock " + LockFile.string();
        if (Lock >= 0) ::close(Lock);
        return false;
    }
    bool Ok = true;
    if (!fs::exists(Ready)) {
        std::error_code Ignored;
        fs::remove_all(Prefix, Ignored);
        fs::path Out = WorkDir / (std::string("wineboot-") + T.Name + ".txt");
        TChild Boot({VIREDE_WINE, "wineboot", "-i"}, WineEnvironment(T), Out, WineLogOf(T));
        int Status = Boot.Wait(180000);
        if (Status != 0 || !fs::exists(Prefix / "dosdevices")) {
            Error = "wineboot -i for " + Prefix.string() + " failed (status " +
                    std::to_string(Status) + "); see " + WineLogOf(T).string();
            Ok = false;
        } else {
            std::ofstream(Ready) << Boot.ElapsedMs() << " ms\n";
            std::printf("[wine] created %s prefix in %.1f s\n", T.Name, Boot.ElapsedMs() / 1000);
        }
    }
    ::flock(Lock, LOCK_UN);
    ::close(Lock);
    return Ok;
}

// One run of host.exe, started at once and waited for on demand.
class THost {
public:
    THost(const TTarget &T, const std::vector<std::string> &Args,
          const std::string &Program = "host.exe")
        : FOut(NextOutputFile(T)) {
        std::vector<std::string> Argv{VIREDE_WINE, (fs::path(T.Dir) / Program).string()};
        Argv.insert(Argv.end(), Args.begin(), Args.end());
        FChild = std::make_unique<TChild>(Argv, WineEnvironment(T), FOut, WineLogOf(T));
    }
    ~THost() {
        FChild.reset();
        std::error_code Ignored;
        fs::remove(FOut, Ignored);
    }
    int Wait(int TimeoutMs = 60000) {
        int Status = FChild->Wait(TimeoutMs);
        FOutput = FChild->Output();
        return Status;
    }
    const std::string &Output() const { return FOutput; }
    std::string OutputSoFar() const { return ReadFile(FOut); }
    bool TimedOut() const { return FChild->TimedOut(); }
    double ElapsedMs() const { return FChild->ElapsedMs(); }

    // The lines that begin with Prefix.
    std::vector<std::string> Lines(const std::string &Prefix) const {
        std::vector<std::string> Found;
        std::istringstream In(FOutput);
        for (std::string Line; std::getline(In, Line);) {
            if (!Line.empty() && Line.back() == '\r') Line.pop_back();
            if (Line.compare(0, Prefix.size(), Prefix) == 0) Found.push_back(Line);
        }
        return Found;
    }
    // The result printed for the N-th call (0-based) of Export.
    std::string Result(const std::string &Export, size_t N = 0) const {
        auto L = Lines("call " + Export + " = ");
        if (N >= L.size()) return "<no call>";
        std::string S = L[N].substr(("call " + Export + " = ").size());
        return S.substr(0, S.find(' '));
    }
    // Milliseconds that the N-th call of Export took inside host.exe.
    double CallMs(const std::string &Export, size_t N = 0) const {
        auto L = Lines("call " + Export + " ");
        if (N >= L.size()) return -1;
        auto Open = L[N].rfind('(');
        return std::atof(L[N].c_str() + Open + 1);
    }
    std::string Out(const std::string &Export, size_t N = 0) const {
        auto L = Lines("out " + Export + " ");
        if (N >= L.size()) return "<no out>";
        return L[N].substr(("out " + Export + " ").size());
    }

private:
    fs::path FOut;
    std::unique_ptr<TChild> FChild;
    std::string FOutput;
};

std::string HexOf(const Bytes &B) {
    std::string S;
    char Buf[3];
    for (uint8_t Byte : B) {
        std::snprintf(Buf, sizeof Buf, "%02X", Byte);
        S += Buf;
    }
    return S;
}

// --- fixtures ---------------------------------------------------------------

class WinDll : public ::testing::TestWithParam<TTarget> {
protected:
    void SetUp() override {
        const TTarget &T = GetParam();
        if (std::strlen(T.Dir) == 0)
            GTEST_SKIP() << "VIREDE_" << (std::string(T.Name) == "win32" ? "WIN32" : "WIN64")
                         << "_DIR is empty: configure with the MinGW build directory of the "
                         << T.Name << " DLL to test it";
        ASSERT_TRUE(fs::exists(fs::path(T.Dir) / "virede.dll"))
            << "no virede.dll in " << T.Dir << ": build that tree first";
    }
    fs::path Dll() const { return fs::path(GetParam().Dir) / "virede.dll"; }

    std::string Objdump(const std::vector<std::string> &Options) {
        return Tool(GetParam().Objdump, Options, Dll());
    }
    std::string Tool(const std::string &Program, const std::vector<std::string> &Options,
                     const fs::path &File) {
        const TTarget &T = GetParam();
        std::vector<std::string> Argv{Program};
        Argv.insert(Argv.end(), Options.begin(), Options.end());
        Argv.push_back(File.string());
        fs::create_directories(WorkDir);
        fs::path Out = NextOutputFile(T);
        TChild Child(Argv, {"LC_ALL=C"}, Out, WorkDir / "objdump.log");
        EXPECT_EQ(Child.Wait(30000), 0) << Program << " failed";
        std::string Text = Child.Output();
        fs::remove(Out);
        return Text;
    }
};

class WineHost : public WinDll {
protected:
    void SetUp() override {
        WinDll::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (std::strlen(VIREDE_WINE) == 0) GTEST_SKIP() << "wine is not installed";
        ASSERT_TRUE(fs::exists(fs::path(GetParam().Dir) / "host.exe"))
            << "no host.exe in " << GetParam().Dir;
        std::string Error;
        ASSERT_TRUE(EnsurePrefix(GetParam(), Error)) << Error;
    }

    // Runs host.exe to its end and checks that it ended by itself.
    std::unique_ptr<THost> Run(const std::vector<std::string> &Args, int TimeoutMs = 60000,
                               const std::string &Program = "host.exe") {
        auto H = std::make_unique<THost>(GetParam(), Args, Program);
        int Status = H->Wait(TimeoutMs);
        EXPECT_FALSE(H->TimedOut()) << "host.exe did not end within " << TimeoutMs << " ms";
        EXPECT_EQ(Status, 0) << "host.exe output:\n" << H->Output();
        return H;
    }

    // A COM port of the prefix that leads to the peer's pseudo-terminal.
    // The number follows the pty's own (unique while it is open), far above
    // the ports that Wine maps to /dev/ttyS* by itself.
    int MapComPort(const TPtyScriptedPeer &Peer) {
        const std::string &Slave = Peer.SlavePath();
        int Number = 100 + std::atoi(Slave.c_str() + Slave.rfind('/') + 1);
        fs::path Link = PrefixOf(GetParam()) / "dosdevices" / ("com" + std::to_string(Number));
        std::error_code Ignored;
        fs::remove(Link, Ignored);
        fs::create_symlink(Slave, Link);
        FLinks.push_back(Link);
        return Number;
    }
    void TearDown() override {
        std::error_code Ignored;
        for (const auto &L : FLinks) fs::remove(L, Ignored);
    }

    std::vector<fs::path> FLinks;
};

std::string TargetName(const ::testing::TestParamInfo<TTarget> &Info) { return Info.param.Name; }

// gtest prints the parameter of a failed test with this.
void PrintTo(const TTarget &T, std::ostream *Out) { *Out << T.Name; }

// --- without Wine: the DLL files themselves -----------------------------------

// The MinGW runtime is linked in: only Windows system DLLs are imported.
TEST_P(WinDll, ImportsOnlySystemDlls) {
    if (std::strlen(GetParam().Objdump) == 0) GTEST_SKIP() << "no MinGW objdump for this target";
    const std::string Text = Objdump({"-p"});
    EXPECT_NE(Text.find(std::string("file format ") + GetParam().Format), std::string::npos)
        << "virede.dll of " << GetParam().Name << " is not " << GetParam().Format;
    const std::set<std::string> System = {"kernel32.dll", "user32.dll",   "gdi32.dll",
                                          "ws2_32.dll",   "oleaut32.dll", "ole32.dll",
                                          "msvcrt.dll",   "advapi32.dll"};
    std::regex DllName(R"(DLL Name: (\S+))");
    std::set<std::string> Imported;
    for (std::sregex_iterator I(Text.begin(), Text.end(), DllName), End; I != End; ++I) {
        std::string Name = (*I)[1];
        for (char &C : Name) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
        Imported.insert(Name);
    }
    EXPECT_TRUE(Imported.count("kernel32.dll")) << "no imports found in:\n" << Text.substr(0, 2000);
    for (const auto &Name : Imported)
        EXPECT_TRUE(System.count(Name)) << "virede.dll imports " << Name;
}

// Undecorated names with the fixed ordinals, and nothing else: no
// stdcall-decorated duplicates such as About@0.
TEST_P(WinDll, ExportTableHasTheFixedOrdinals) {
    if (std::strlen(GetParam().Objdump) == 0) GTEST_SKIP() << "no MinGW objdump for this target";
    const std::string Text = Objdump({"-p"});
    std::smatch M;
    ASSERT_TRUE(std::regex_search(Text, M, std::regex(R"(Ordinal Base\s+(\d+))")));
    const int Base = std::stoi(M[1]);
    EXPECT_EQ(Base, 1);
    EXPECT_TRUE(std::regex_search(Text, std::regex(R"(\nName\s+[0-9a-f]+ virede\.dll)")))
        << "the export directory does not name the module virede.dll";
    const auto Table = Text.find("[Ordinal/Name Pointer] Table");
    ASSERT_NE(Table, std::string::npos);
    std::istringstream In(Text.substr(Table));
    std::string Line;
    std::getline(In, Line);
    std::map<int, std::string> Found;
    int HandleForms = 0;
    std::string Last;
    std::regex Entry(R"(^\s*\[\s*(\d+)\]\s+(\S+)\s*$)");
    while (std::getline(In, Line) && std::regex_match(Line, M, Entry)) {
        const int Ordinal = std::stoi(M[1]) + Base;
        const std::string Name = M[2];
        if (Ordinal > 44) {
            // The handle forms follow the fixed ordinals, undecorated.
            EXPECT_EQ(Name.rfind("virede_", 0), 0u) << Name << " @" << Ordinal;
            EXPECT_EQ(Name.find('@'), std::string::npos) << Name;
            ++HandleForms;
            Last = Name;
            continue;
        }
        EXPECT_TRUE(Found.emplace(Ordinal, Name).second) << "ordinal " << Ordinal << " twice";
    }
    EXPECT_EQ(Found, ExpectedExports);
    // The handle forms, then virede_version.
    EXPECT_EQ(HandleForms, VIREDE_HANDLE_FORM_COUNT + 1);
    EXPECT_EQ(Last, "virede_version");
}

// A release DLL carries no debug sections, and its header asks for the
// Windows version that its imports need (GetTickCount64, WSAPoll: 6.0),
// not the linker's default 4.0.
TEST_P(WinDll, ReleaseHeaderAndSections) {
    if (std::strlen(GetParam().Objdump) == 0) GTEST_SKIP() << "no MinGW objdump for this target";
    const std::string Headers = Objdump({"-p"});
    for (const char *Field : {"MajorOSystemVersion", "MajorSubsystemVersion"}) {
        std::smatch M;
        ASSERT_TRUE(std::regex_search(Headers, M, std::regex(std::string(Field) + R"(\s+(\d+))")))
            << Field;
        EXPECT_EQ(M[1], "6") << Field;
    }
    const std::string Sections = Objdump({"-h"});
    EXPECT_EQ(Sections.find(".debug"), std::string::npos) << Sections;
}

// A 32-bit caller compiled against virede.h refers to the decorated
// stdcall names (_SendHoliday@16); the import library must hold them.
TEST_P(WinDll, ImportLibraryHoldsTheStdcallNames) {
    if (std::string(GetParam().Name) != "win32") GTEST_SKIP() << "no decoration on x86_64";
    if (std::strlen(VIREDE_NM_I686) == 0) GTEST_SKIP() << "no i686-w64-mingw32-nm";
    const fs::path ImportLibrary = fs::path(GetParam().Dir) / "libvirede.dll.a";
    ASSERT_TRUE(fs::exists(ImportLibrary));
    const std::string Text = Tool(VIREDE_NM_I686, {}, ImportLibrary);
    for (const char *Symbol : {"T _About@0", "T _SendHoliday@16", "T _AddSortedCardA@32",
                               "I __imp__DirectSend@8", "T _SetMessageBoxHandler@4"})
        EXPECT_NE(Text.find(Symbol), std::string::npos) << Symbol << " missing";
}

// --- under Wine ---------------------------------------------------------------

// Every export resolves by name and by ordinal to one address, and the
// module's export directory holds exactly these names.
TEST_P(WineHost, ExportsResolveByNameAndOrdinal) {
    auto H = Run({"exports"});
    EXPECT_EQ(H->Lines("FAIL"), std::vector<std::string>{});
    std::map<int, std::string> Found;
    for (const auto &L : H->Lines("export ")) {
        std::istringstream S(L.substr(7));
        int Ordinal;
        std::string Name;
        S >> Ordinal >> Name;
        Found[Ordinal] = Name;
    }
    EXPECT_EQ(Found, ExpectedExports);
    EXPECT_EQ(H->Lines("exports ok"), std::vector<std::string>{"exports ok 44"});
    EXPECT_EQ(H->Lines("handle com"),
              std::vector<std::string>{"handle com COM1 length 4 port 1001 after destroy 0"});
    // The handle forms and virede_version.
    EXPECT_EQ(
        H->Lines("handle exports"),
        std::vector<std::string>{"handle exports " + std::to_string(VIREDE_HANDLE_FORM_COUNT + 1)});
    EXPECT_EQ(H->Lines("library version"), std::vector<std::string>{"library version 10000"});
    std::printf("[wine] %s host run took %.0f ms\n", GetParam().Name, H->ElapsedMs());
}

TEST_P(WineHost, VersionResource) {
    auto H = Run({"version"});
    const std::vector<std::string> Expected = {
        "fileversion 1.0.0.145",    "productversion 1.0.0.0",        "translation 0409 04E4",
        "string CompanyName=",      "string FileDescription=VIREDE", "string FileVersion=",
        "string InternalName=",     "string LegalCopyright=",        "string LegalTrademarks=",
        "string OriginalFilename=", "string ProductName=",           "string ProductVersion=",
        "string Comments="};
    std::vector<std::string> Got;
    for (const char *P : {"fileversion", "productversion", "translation", "string"})
        for (const auto &L : H->Lines(P)) Got.push_back(L);
    EXPECT_EQ(Got, Expected) << H->Output();
}

// A raw round trip over Winsock.  The 8- and 16-bit arguments travel in
// whole slots with their upper bits set: the library reads only the low
// bits (257 is the UDP link, port + 65536 is port).  Unloading the library
// with its socket open and loading it again gives a working link, opened
// on demand without Connect.
TEST_P(WineHost, UdpRoundTripThroughTheExports) {
    TUdpScriptedPeer Peer;
    const Bytes Request = Frame(1, 0x10, {0x01, 0x02});
    const Bytes Reply = Ack(0x10);
    Peer.Script(Reply);
    Peer.Script(Reply);
    const std::string Port = std::to_string(Peer.Port());
    const std::string Hex = HexOf(Request), Len = std::to_string(Request.size());
    auto H = Run({"run",
                  "SetMessageBoxHandler",
                  "print",
                  "SetConnectMethod",
                  "257",
                  "SetHost",
                  "127.0.0.1",
                  "SetHostPort",
                  std::to_string(Peer.Port() + 65536),
                  "SetReadTimeOut",
                  "2000",
                  "Connect",
                  "Connect",
                  "DirectSend",
                  Hex,
                  Len,
                  "DirectReceive",
                  "r",
                  "@reload",
                  "SetConnectMethod",
                  "1",
                  "SetHostPort",
                  Port,
                  "SetReadTimeOut",
                  "2000",
                  "DirectSend",
                  Hex,
                  Len,
                  "DirectReceive",
                  "r",
                  "Disconnect"});
    EXPECT_EQ(H->Result("Connect", 0), "1");
    EXPECT_EQ(H->Result("Connect", 1), "1");
    ASSERT_EQ(Peer.Requests().size(), 2u) << H->Output();
    for (int I = 0; I < 2; ++I) {
        EXPECT_EQ(Peer.Requests()[I].Data, Request);
        EXPECT_EQ(H->Result("DirectReceive", I), std::to_string(Reply.size()));
        EXPECT_EQ(H->Out("DirectReceive", I), HexOf(Reply));
    }
    EXPECT_TRUE(H->Lines("box").empty()) << H->Output();
}

// What Winsock does differently from BSD sockets: a datagram from another
// port and a datagram longer than 255 bytes (WSAEMSGSIZE) are consumed and
// give 0; the next reply is read normally; a read before the first send
// returns at once; silence gives 0 after the read time-out.
TEST_P(WineHost, UdpSenderRuleOversizeAndTimeOut) {
    TUdpScriptedPeer Peer;
    const Bytes Reply = Ack(0x10);
    TReply Other = TReply::Whole(Reply);
    Other.FromOtherPort = true;
    Peer.Script(Other);
    Peer.Script(Bytes(300, 0x33));
    Peer.Script(Reply);
    Peer.Script(TReply::None());
    const std::string Hex = HexOf(Frame(1, 0x10, {})), Len = "5";
    auto H = Run({"run",
                  "SetConnectMethod",
                  "1",
                  "SetHostPort",
                  std::to_string(Peer.Port()),
                  "SetReadTimeOut",
                  "2000",
                  "DirectReceive",
                  "r",
                  "DirectSend",
                  Hex,
                  Len,
                  "DirectReceive",
                  "r",
                  "DirectSend",
                  Hex,
                  Len,
                  "DirectReceive",
                  "r",
                  "DirectSend",
                  Hex,
                  Len,
                  "DirectReceive",
                  "r",
                  "SetReadTimeOut",
                  "300",
                  "DirectSend",
                  Hex,
                  Len,
                  "DirectReceive",
                  "r"});
    EXPECT_EQ(H->Result("DirectReceive", 0), "0");
    EXPECT_LT(H->CallMs("DirectReceive", 0), 1000) << "a read before any send waited";
    EXPECT_EQ(H->Result("DirectReceive", 1), "0") << "a reply from another port was taken";
    EXPECT_EQ(H->Result("DirectReceive", 2), "0") << "a 300-byte datagram was taken";
    EXPECT_EQ(H->Result("DirectReceive", 3), std::to_string(Reply.size()));
    EXPECT_EQ(H->Out("DirectReceive", 3), HexOf(Reply));
    EXPECT_EQ(H->Result("DirectReceive", 4), "0");
    EXPECT_GE(H->CallMs("DirectReceive", 4), 250);
    EXPECT_LT(H->CallMs("DirectReceive", 4), 1500);
    EXPECT_EQ(Peer.Requests().size(), 4u);
}

// The host's stdcall handler receives every box and its result is the
// button id; the library survives an unload and starts afresh on reload.
TEST_P(WineHost, MessageBoxesAndReload) {
    auto H = Run({"run",
                  "SetMessageBoxHandler",
                  "print",
                  "@boxresult",
                  "7",
                  "About",
                  "SetCOM",
                  "250",
                  "DirectSend",
                  "3301",
                  "2",
                  "DirectReceive",
                  "r",
                  "Connect",
                  "SetControllerID",
                  "511",
                  "GetControllerID",
                  "@reload",
                  "GetControllerID",
                  "SetMessageBoxHandler",
                  "print",
                  "About"});
    const auto Boxes = H->Lines("box");
    ASSERT_EQ(Boxes.size(), 5u) << H->Output();
    EXPECT_EQ(Boxes[0], "box 64 ZEQ|WUD Controller Component ver 1.11");
    // A write and a read on the closed port: the port's own messages, with
    // the port name and the Windows error code.
    for (int I : {1, 2}) {
        EXPECT_EQ(Boxes[I].rfind("box 0 ZEQ DLL Exception|", 0), 0u) << Boxes[I];
        EXPECT_NE(Boxes[I].find("COM250"), std::string::npos) << Boxes[I];
        EXPECT_NE(Boxes[I].find("Windows error 6"), std::string::npos) << Boxes[I];
    }
    EXPECT_EQ(H->Result("DirectReceive"), "0");
    EXPECT_EQ(Boxes[3], "box 0 ZEQ DLL Exception|Open COM Port Fail.");
    EXPECT_EQ(Boxes[4], "box 64 ZEQ|WUD Controller Component ver 1.11");
    EXPECT_EQ(H->Result("About", 0), "7");
    EXPECT_EQ(H->Result("Connect"), "0");
    EXPECT_EQ(H->Result("GetControllerID", 0), "255");
    EXPECT_EQ(H->Result("GetControllerID", 1), "1");
    EXPECT_EQ(H->Lines("reloaded").size(), 1u);
}

// A range list of decimals (what VB6 CDec and .NET decimal pass) goes out
// as the same minutes held as integers, rounded with halves to even.
TEST_P(WineHost, TimeZoneRangesOfDecimals) {
    TUdpScriptedPeer Peer;
    Peer.SetResponder([](const Bytes &) { return TReply::Whole(Ack(0x0E)); });
    auto H = Run({"run", "SetConnectMethod", "1", "SetHostPort", std::to_string(Peer.Port()),
                  "SetReadTimeOut", "2000", "SendTimeZone", "3", "2", "480,540,1020,1079",
                  "SendTimeZone", "3", "2", "dec:479.5,540.4,1020.5,1079.4"});
    EXPECT_EQ(H->Result("SendTimeZone", 0), "1");
    EXPECT_EQ(H->Result("SendTimeZone", 1), "1") << H->Output();
    ASSERT_EQ(Peer.Requests().size(), 6u) << H->Output();
    for (int I = 0; I < 3; ++I) EXPECT_EQ(Peer.Requests()[3 + I].Data, Peer.Requests()[I].Data);
}

// A 32-bit host built with MinGW's defaults has the shared runtime
// (libgcc_s_dw2-1.dll) loaded before virede.dll.  Every path on which the
// library raises and catches an error inside itself must still come back
// to the host with the failure value: a port that does not open, a card
// number and a date that do not convert, a range list that cannot be
// read; also after the library was unloaded and loaded again.
TEST_P(WineHost, HostWithTheSharedMinGWRuntimeSurvivesEveryInternalError) {
    if (std::string(GetParam().Name) != "win32") GTEST_SKIP() << "only i686 unwinds with DWARF";
    ASSERT_TRUE(fs::exists(fs::path(GetParam().Dir) / "host-shared.exe"));
    ASSERT_TRUE(fs::exists(fs::path(GetParam().Dir) / "libgcc_s_dw2-1.dll"));
    const std::vector<std::string> Errors = {
        "SetCOM", "250",   "Connect", "AddUnSortedCardA", "12x", "00000000", "0",
        "0",      "@null", "@null",   "AddUnSortedCardA", "1",   "00000000", "1",
        "0",      "2403",  "251231",  "SendTimeZone",     "1",   "1",        "dec:99999999999,1"};
    std::vector<std::string> Args = {"run", "SetMessageBoxHandler", "print"};
    Args.insert(Args.end(), Errors.begin(), Errors.end());
    Args.insert(Args.end(), {"@reload", "SetMessageBoxHandler", "print"});
    Args.insert(Args.end(), Errors.begin(), Errors.end());
    Args.push_back("GetControllerID");
    auto H = Run(Args, 60000, "host-shared.exe");
    EXPECT_EQ(H->Lines("runtime"), std::vector<std::string>{"runtime shared"});
    for (size_t Round = 0; Round < 2; ++Round) {
        EXPECT_EQ(H->Result("Connect", Round), "0");
        EXPECT_EQ(H->Result("AddUnSortedCardA", 2 * Round), "0");
        EXPECT_EQ(H->Result("AddUnSortedCardA", 2 * Round + 1), "0");
        EXPECT_EQ(H->Result("SendTimeZone", Round), "0");
    }
    EXPECT_EQ(H->Result("GetControllerID"), "1");
    // The port's box in both rounds (AddUnSortedCardA fails without one).
    EXPECT_EQ(H->Lines("box").size(), 2u) << H->Output();
}

// A C++ host built the ordinary MinGW way (g++ without -static, so that
// libgcc_s_dw2-1.dll and libstdc++-6.dll are loaded) that throws and
// catches an exception of its own before it loads virede.dll: the
// library's internal errors still give the documented failure values, with
// the release DLL and with the same DLL unstripped (a Debug or
// RelWithDebInfo build), whose section headers name .eh_frame "/4"; also
// after an unload and a reload, and then over load cycles.
TEST_P(WineHost, CxxHostWithTheSharedMinGWRuntimeGetsTheFailureValues) {
    if (std::string(GetParam().Name) != "win32") GTEST_SKIP() << "only i686 unwinds with DWARF";
    const std::vector<std::string> Errors = {"SetCOM",
                                             "250",
                                             "Connect",
                                             "AddUnSortedCardA",
                                             "12x",
                                             "00000000",
                                             "0",
                                             "0",
                                             "@null",
                                             "@null",
                                             "AddUnSortedCardA",
                                             "1",
                                             "00000000",
                                             "1",
                                             "0",
                                             "2403",
                                             "251231",
                                             "AddSortedCardA",
                                             "0",
                                             "1",
                                             "00000000",
                                             "1",
                                             "0",
                                             "2512",
                                             "251399",
                                             "0",
                                             "SendTimeZone",
                                             "1",
                                             "1",
                                             "dec:99999999999,1"};
    std::vector<std::string> Args = {"run", "SetMessageBoxHandler", "print"};
    Args.insert(Args.end(), Errors.begin(), Errors.end());
    Args.insert(Args.end(), {"@reload", "SetMessageBoxHandler", "print"});
    Args.insert(Args.end(), Errors.begin(), Errors.end());
    Args.insert(Args.end(), {"GetControllerID", "@cycles", "20"});
    for (const char *Program : {"host-cxx.exe", "unstripped/host-cxx.exe"}) {
        SCOPED_TRACE(Program);
        ASSERT_TRUE(fs::exists(fs::path(GetParam().Dir) / Program));
        auto H = Run(Args, 60000, Program);
        EXPECT_EQ(H->Lines("caught"), std::vector<std::string>{"caught own exception"});
        EXPECT_EQ(H->Lines("runtime"), std::vector<std::string>{"runtime libgcc_s libstdc++"});
        for (size_t Round = 0; Round < 2; ++Round) {
            EXPECT_EQ(H->Result("Connect", Round), "0");
            EXPECT_EQ(H->Result("AddUnSortedCardA", 2 * Round), "0");
            EXPECT_EQ(H->Result("AddUnSortedCardA", 2 * Round + 1), "0");
            EXPECT_EQ(H->Result("AddSortedCardA", Round), "0");
            EXPECT_EQ(H->Result("SendTimeZone", Round), "0");
        }
        EXPECT_EQ(H->Result("GetControllerID"), "1");
        // In each round the port's box and the date's (AddUnSortedCardA
        // and SendTimeZone fail without one).
        const auto Boxes = H->Lines("box");
        ASSERT_EQ(Boxes.size(), 4u) << H->Output();
        for (size_t Round = 0; Round < 2; ++Round) {
            EXPECT_EQ(Boxes[2 * Round], "box 0 ZEQ DLL Exception|Open COM Port Fail.");
            EXPECT_EQ(Boxes[2 * Round + 1], "box 64 VIREDE Exception|'2512' is not a valid date");
        }
        EXPECT_EQ(H->Lines("cycled"), std::vector<std::string>{"cycled 20"});
    }
}

// Loading and unloading the DLL many times, each time with an internal
// error, leaves nothing behind per cycle: the DLLs use no thread library of
// the compiler (winpthreads kept an event and a thread handle per load),
// the runtime's locks hold no kernel objects, and its emulated thread-local
// storage gives its TLS index back (the process's 1088 indexes ran out
// after about a thousand loads, and the host ended), and on i686 the DLL
// finds its unwind tables without the unwinder's registry, whose lock kept
// a semaphore per load.
TEST_P(WineHost, LoadCyclesLeaveNothingBehind) {
    constexpr long Cycles = 1200;
    // Errors on many threads at once first, each thread's storage given
    // back when it ends.
    auto H = Run({"run", "@threads", "16", "@cycles", "20", "@handles", "@threads", "16", "@cycles",
                  std::to_string(Cycles), "@handles"},
                 240000);
    EXPECT_EQ(H->Lines("threads ok").size(), 2u) << H->Output();
    const auto Counts = H->Lines("handles ");
    ASSERT_EQ(Counts.size(), 2u) << H->Output();
    const long Before = std::atol(Counts[0].c_str() + 8), After = std::atol(Counts[1].c_str() + 8);
    EXPECT_LE(After - Before, 0) << "handles per cycle: " << double(After - Before) / Cycles;
    std::printf("[wine] %s: %ld handles more after %ld load cycles\n", GetParam().Name,
                After - Before, Cycles);
}

// A raw round trip over a COM port that Wine maps to the peer's pty.
TEST_P(WineHost, SerialRoundTripThroughTheExports) {
    TPtyScriptedPeer Peer;
    const Bytes Request = Frame(1, 0x10, {0x01, 0x02});
    const Bytes Reply = Ack(0x10);
    Peer.Script(Reply);
    const int Com = MapComPort(Peer);
    auto H = Run({"serial", std::to_string(Com), HexOf(Request)});
    EXPECT_TRUE(H->Lines("box").empty()) << H->Output();
    EXPECT_EQ(H->Result("Connect"), "1");
    ASSERT_EQ(Peer.Requests().size(), 1u) << H->Output();
    EXPECT_EQ(Peer.Requests()[0].Data, Request);
    EXPECT_EQ(H->Result("DirectReceive"), std::to_string(Reply.size()));
    EXPECT_EQ(H->Out("DirectReceive"), HexOf(Reply));
}

// The settings that the port takes when it opens reach the line: 19200
// baud, 8 data bits, no parity, one stop bit, no flow control, raw bytes.
// (Wine does not keep a second process from opening the same COM port, so
// exclusive access cannot be observed here.)
TEST_P(WineHost, SerialPortSettingsReachTheLine) {
    TPtyScriptedPeer Peer;
    const int Com = MapComPort(Peer);
    THost First(GetParam(), {"run", "SetMessageBoxHandler", "print", "SetCOM", std::to_string(Com),
                             "Connect", "@sleep", "500", "Disconnect"});
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (First.OutputSoFar().find("call Connect") == std::string::npos &&
           std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(Ms(10));
    ASSERT_NE(First.OutputSoFar().find("call Connect = 1"), std::string::npos)
        << First.OutputSoFar();

    termios T{};
    int Fd = ::open(Peer.SlavePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(Fd, 0);
    ASSERT_EQ(::tcgetattr(Fd, &T), 0);
    ::close(Fd);
    EXPECT_EQ(cfgetospeed(&T), B19200);
    EXPECT_TRUE(cfgetispeed(&T) == B19200 || cfgetispeed(&T) == B0);
    EXPECT_EQ(T.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(T.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(T.c_iflag & (IXON | IXOFF | INPCK | ISTRIP | ICRNL | INLCR | IGNCR), 0u);
    EXPECT_EQ(T.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(T.c_oflag & OPOST, 0u);

    EXPECT_EQ(First.Wait(), 0) << First.Output();
    EXPECT_FALSE(First.TimedOut());
}

// A command over the serial link: the reply arrives in two pieces and is
// collected in two timed reads; the request carries Windows' local clock.
// The port is named with SetCOMName this time.
TEST_P(WineHost, SerialCommandWithAReplyInPieces) {
    TPtyScriptedPeer Peer;
    const Bytes Reply = Ack(0x01);
    TReply Pieces;
    Pieces.Pieces = {{Bytes(Reply.begin(), Reply.begin() + 3), 0},
                     {Bytes(Reply.begin() + 3, Reply.end()), 80}};
    Peer.Script(Pieces);
    const int Com = MapComPort(Peer);
    const std::time_t Before = std::time(nullptr);
    auto H = Run({"run", "SetMessageBoxHandler", "print", "SetCOMName", "COM" + std::to_string(Com),
                  "Connect", "SendPCTime", "Disconnect"});
    const std::time_t After = std::time(nullptr);
    EXPECT_TRUE(H->Lines("box").empty()) << H->Output();
    EXPECT_EQ(H->Result("SendPCTime"), "1") << H->Output();
    ASSERT_EQ(Peer.Requests().size(), 1u);
    const Bytes R = Peer.Requests()[0].Data;
    ASSERT_EQ(R.size(), 12u);
    EXPECT_EQ(R[2], 0x01);
    bool Matches = false;
    for (std::time_t S = Before - 1; S <= After + 1; ++S) {
        std::tm L{};
        localtime_r(&S, &L);
        const Bytes Clock = {
            static_cast<uint8_t>(L.tm_year - 100), static_cast<uint8_t>(L.tm_mon + 1),
            static_cast<uint8_t>(L.tm_mday),       static_cast<uint8_t>(L.tm_hour),
            static_cast<uint8_t>(L.tm_min),        static_cast<uint8_t>(L.tm_sec),
            static_cast<uint8_t>(L.tm_wday)};
        if (Bytes(R.begin() + 4, R.begin() + 11) == Clock) Matches = true;
    }
    EXPECT_TRUE(Matches) << "clock bytes " << ToHex(Bytes(R.begin() + 4, R.begin() + 11));
    // Two reads of about 50 ms with a 100 ms pause between them.
    EXPECT_GE(H->CallMs("SendPCTime"), 100);
    EXPECT_LT(H->CallMs("SendPCTime"), 700);
}

INSTANTIATE_TEST_SUITE_P(Dll, WinDll, ::testing::ValuesIn(Targets), TargetName);
INSTANTIATE_TEST_SUITE_P(Dll, WineHost, ::testing::ValuesIn(Targets), TargetName);

}  // namespace
