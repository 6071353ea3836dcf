// Instructions per command, counted by callgrind: the stable figure of the
// library's own work, which timings on a shared machine are not.
//
//   valgrind --tool=callgrind --toggle-collect='CountExport*'
//            --callgrind-out-file=export.out build/bench/virede_instructions export
//   (likewise handle and raw; see docs/PERFORMANCE.md)
//
// Each mode makes Rounds ResetController exchanges against a responder
// thread on 127.0.0.1: through the export of the single controller,
// through the handle API, or as the raw exchange of the same bytes
// (sendto, poll, recvfrom and the checks of the link).  With the host
// given as a name ("name" modes), the link resolves it before every send.
// Only the counting function's call tree is collected, so the responder
// thread, start-up and warm-up do not count.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "Responders.h"
#include "virede.h"

using namespace virede::bench;

namespace {

constexpr int Rounds = 1000;
int Failures = 0;

extern "C" __attribute__((noinline)) void CountExport() {
    for (int i = 0; i < Rounds; ++i) Failures += ResetController() != 1;
}

extern "C" __attribute__((noinline)) void CountHandle(virede_handle H) {
    for (int i = 0; i < Rounds; ++i) Failures += virede_ResetController(H) != 1;
}

extern "C" __attribute__((noinline)) void CountRaw(TRawUdpClient &Raw) {
    for (int i = 0; i < Rounds; ++i)
        Failures += Raw.Exchange(ResetRequest, sizeof ResetRequest) != 7;
}

}  // namespace

int main(int Argc, char **Argv) {
    const std::string Mode = Argc > 1 ? Argv[1] : "";
    // A host name that the resolver maps to 127.0.0.1 from /etc/hosts (by
    // default "localhost"; the machine's own name may be missing there and
    // would then be asked of the name server, off the machine).
    const char *Name = Argc > 2 ? Argv[2] : "localhost";
    TUdpResponder Responder(TReplies::Acknowledge);
    const char *Host = Mode.rfind("name", 0) == 0 ? Name : "127.0.0.1";
    if (Mode == "export" || Mode == "name-export") {
        SetConnectMethod(VIREDE_CM_TCPIP);
        SetHost(Host);
        SetHostPort(Responder.Port());
        SetReadTimeOut(1000);
        for (int i = 0; i < 20; ++i) ResetController();  // warm-up
        CountExport();
    } else if (Mode == "handle" || Mode == "name-handle") {
        virede_handle H = virede_create();
        virede_SetConnectMethod(H, VIREDE_CM_TCPIP);
        virede_SetHost(H, Host);
        virede_SetHostPort(H, Responder.Port());
        virede_SetReadTimeOut(H, 1000);
        for (int i = 0; i < 20; ++i) virede_ResetController(H);
        CountHandle(H);
        virede_destroy(H);
    } else if (Mode == "raw") {
        TRawUdpClient Raw(Responder.Port());
        for (int i = 0; i < 20; ++i) Raw.Exchange(ResetRequest, sizeof ResetRequest);
        CountRaw(Raw);
    } else {
        std::fprintf(
            stderr,
            "usage: virede_instructions export|handle|raw|name-export|name-handle [NAME]\n");
        return 2;
    }
    std::printf("%s: %d exchanges, %d failed\n", Mode.c_str(), Rounds, Failures);
    return Failures == 0 ? 0 : 1;
}
