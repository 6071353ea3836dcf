// The protocol's floor for card writes: COUNT entries of the sorted list
// written with virede_AddSortedCardA over the handle API, at positions
// 0..COUNT-1 of the controller at 127.0.0.1:PORT, one exchange each and
// nothing between them (no store, no HTTP, no log steps).  The cards are
// FIRST, FIRST+1, ..., with the dates the gateway's sync sends for an open
// period.  Prints one JSON object: entries written, accepted, seconds.
//
//   virede_gateway_card_floor --port P --count N [--first CARD]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "UdpHandle.h"

int main(int argc, char **argv) {
    int Port = 0;
    long Count = 0;
    unsigned long First = 100000;
    for (int I = 1; I + 1 < argc; I += 2) {
        if (!std::strcmp(argv[I], "--port"))
            Port = std::atoi(argv[I + 1]);
        else if (!std::strcmp(argv[I], "--count"))
            Count = std::atol(argv[I + 1]);
        else if (!std::strcmp(argv[I], "--first"))
            First = std::strtoul(argv[I + 1], nullptr, 10);
    }
    if (Port <= 0 || Count <= 0 || Count > 65536) {
        std::fprintf(stderr,
                     "usage: virede_gateway_card_floor --port P --count N (1-65536) [--first "
                     "CARD]\n");
        return 64;
    }
    virede_handle H = OpenUdpHandle(Port);
    const unsigned char Value32[4] = {0, 0, 0, 0};
    long Accepted = 0;
    const auto T0 = std::chrono::steady_clock::now();
    for (long I = 0; I < Count; ++I) {
        const std::string Card = std::to_string(First + static_cast<unsigned long>(I));
        Accepted += virede_AddSortedCardA(H, static_cast<uint16_t>(I), Card.c_str(), Value32, 1, 0,
                                          "000101", "991231", 0) == 1;
    }
    const double Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
    virede_Disconnect(H);
    virede_destroy(H);
    std::printf("{\"count\": %ld, \"accepted\": %ld, \"seconds\": %.6f, \"rate\": %.1f}\n", Count,
                Accepted, Seconds, Seconds > 0 ? Count / Seconds : 0.0);
    return Accepted == Count ? 0 : 1;
}
