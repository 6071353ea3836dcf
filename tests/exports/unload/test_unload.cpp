// Unloading the library: a host that dlcloses it gets a fresh library from
// the next dlopen, with the defaults back and no port left open.  This
// program does not link the library, so its dlclose is the last one.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using TSetByte = void (*)(uint8_t);
using TGetByte = uint8_t (*)();
using TSetText = void (*)(const char *);
using TConnect = int32_t (*)();

template <typename F>
F Find(void *Library, const char *Name) {
    void *P = dlsym(Library, Name);
    EXPECT_NE(P, nullptr) << Name;
    return reinterpret_cast<F>(P);
}

struct TPseudoTerminal {
    TPseudoTerminal() {
        Master = posix_openpt(O_RDWR | O_NOCTTY);
        if (Master >= 0 && grantpt(Master) == 0 && unlockpt(Master) == 0)
            SlavePath = ptsname(Master);
    }
    ~TPseudoTerminal() {
        if (Master >= 0) close(Master);
    }
    int Master = -1;
    std::string SlavePath;
};

// True when this process can take the port's exclusive lock on a
// descriptor of its own, as another process could.
bool PortIsFree(const std::string &Path) {
    const int Fd = open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (Fd < 0) return false;
    const bool Free = flock(Fd, LOCK_EX | LOCK_NB) == 0;
    close(Fd);
    return Free;
}

TEST(Unload, DlcloseUnloadsAndTheNextDlopenStartsAfresh) {
    TPseudoTerminal Pty;
    ASSERT_FALSE(Pty.SlavePath.empty());

    void *First = dlopen(VIREDE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(First, nullptr) << dlerror();
    Find<TSetByte>(First, "SetControllerID")(7);
    Find<TSetByte>(First, "SetConnectMethod")(0);  // serial
    Find<TSetText>(First, "SetCOMName")(Pty.SlavePath.c_str());
    ASSERT_EQ(Find<TConnect>(First, "Connect")(), 1);
    EXPECT_FALSE(PortIsFree(Pty.SlavePath)) << "the library does not hold the port";
    ASSERT_EQ(dlclose(First), 0);

    EXPECT_EQ(dlopen(VIREDE_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "still mapped after dlclose";
    EXPECT_TRUE(PortIsFree(Pty.SlavePath)) << "the port stayed open after dlclose";

    void *Second = dlopen(VIREDE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(Second, nullptr) << dlerror();
    EXPECT_EQ(Find<TGetByte>(Second, "GetControllerID")(), 1) << "settings survived the unload";
    ASSERT_EQ(dlclose(Second), 0);
}

// Only C functions leave the library: no object of the C++ runtime that
// the dynamic linker would have to keep for the process's life.
TEST(Unload, OnlyCFunctionsAreExported) {
    const std::string Command = "nm -D --defined-only '" VIREDE_LIBRARY_PATH "'";
    FILE *Pipe = popen(Command.c_str(), "r");
    ASSERT_NE(Pipe, nullptr);
    std::string Cpp;
    int Exports = 0;
    char Line[512];
    while (fgets(Line, sizeof Line, Pipe)) {
        char Address[64], Kind[8], Name[400];
        if (sscanf(Line, "%63s %7s %399s", Address, Kind, Name) != 3) continue;
        if (Kind[0] == 'A') continue;  // version node names
        ++Exports;
        if (std::string(Name).rfind("_Z", 0) == 0 || Kind[0] == 'u') Cpp += std::string(" ") + Name;
    }
    ASSERT_EQ(pclose(Pipe), 0);
    EXPECT_GT(Exports, 40);
    EXPECT_EQ(Cpp, "");
}

}  // namespace
