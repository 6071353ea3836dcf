// host-cxx.exe: host.exe inside a C++ program built with MinGW's defaults
// (g++ without -static: libgcc_s_dw2-1.dll and libstdc++-6.dll are loaded
// with it).  Before it loads virede.dll it throws and catches an exception
// of its own, so that the shared unwinder has searched its tables once, as
// in any C++ host that uses exceptions; then it runs host.c's commands.
#include <windows.h>

#include <cstdio>
#include <stdexcept>
#include <string>

extern "C" int HostMain(int Argc, char **Argv);

namespace {

// Thrown and caught in a frame of its own, not inlined into main.
[[gnu::noinline]] std::string ThrowAndCatch(int Depth) {
    try {
        if (Depth > 0) return ThrowAndCatch(Depth - 1);
        throw std::runtime_error("own exception");
    } catch (const std::runtime_error &E) {
        if (Depth < 2) throw;
        return E.what();
    }
}

}  // namespace

int main(int Argc, char **Argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::printf("caught %s\n", ThrowAndCatch(2).c_str());
    std::printf("runtime %s %s\n",
                GetModuleHandleA("libgcc_s_dw2-1.dll") ? "libgcc_s" : "no-libgcc_s",
                GetModuleHandleA("libstdc++-6.dll") ? "libstdc++" : "no-libstdc++");
    return HostMain(Argc, Argv);
}
