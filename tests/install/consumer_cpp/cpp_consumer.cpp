// A C++ host built against the installed component: TController on UDP,
// one exchange with the port given (a simulator), its outcome printed.
#include <Controller.h>

#include <cstdio>
#include <cstdlib>
#include <span>

int main(int argc, char **argv) {
    virede::TController C;
    C.SetConnectMethod(virede::cmTCPIP);
    C.SetHost("127.0.0.1");
    C.SetHostPort(static_cast<uint16_t>(argc > 1 ? std::atoi(argv[1]) : 1001));
    C.SetReadTimeOut(1000);
    if (!C.Connect()) return 2;
    std::span<const int> Cxx20Only;  // a C++20 library type: fails to compile below C++20
    std::printf("component %s:%u reset=%d span=%zu\n", C.Host().c_str(), unsigned(C.HostPort()),
                int(C.ResetController()), Cxx20Only.size());
    return 0;
}
