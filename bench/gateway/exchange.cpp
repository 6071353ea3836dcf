// The raw controller exchange: COUNT door commands (OpenDoorNow) over the
// handle API against one controller, with no gateway in between.  Prints
// one JSON object with the median and 99th percentile and the loop's rate.
//
// With --drain each command is followed by the capture of the record it
// logged (PeekTransaction, the protocol's pause, AcknowledgeTransaction),
// as anything that loses no record must do: the most door commands a
// controller can take for as long as they come without its log growing.
//
//   virede_gateway_exchange --port P --count N [--drain]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "UdpHandle.h"

int main(int argc, char **argv) {
    int Port = 0;
    int Count = 200;
    bool Drain = false;
    for (int I = 1; I < argc; ++I) {
        if (!std::strcmp(argv[I], "--drain"))
            Drain = true;
        else if (I + 1 < argc && !std::strcmp(argv[I], "--port"))
            Port = std::atoi(argv[++I]);
        else if (I + 1 < argc && !std::strcmp(argv[I], "--count"))
            Count = std::atoi(argv[++I]);
    }
    virede_handle H = OpenUdpHandle(Port);
    if (Drain) {
        // Records left from before are not this loop's.
        uint8_t Record[14];
        uint16_t Tag = 0;
        int32_t NeedsAck = 0;
        for (int I = 0; I < 100000 && virede_PeekTransaction(H, Record, &Tag, &NeedsAck) == 1; ++I)
            if (NeedsAck) virede_AcknowledgeTransaction(H, Tag);
    }
    std::vector<double> Ms;
    int Accepted = 0, Drained = 0;
    const auto Start = std::chrono::steady_clock::now();
    for (int I = 0; I < Count; ++I) {
        const auto T0 = std::chrono::steady_clock::now();
        Accepted += virede_OpenDoorNow(H, 1, 5, 0) == 1;
        if (Drain) {
            uint8_t Record[14];
            uint16_t Tag = 0;
            int32_t NeedsAck = 0;
            if (virede_PeekTransaction(H, Record, &Tag, &NeedsAck) == 1) {
                ++Drained;
                if (NeedsAck) virede_AcknowledgeTransaction(H, Tag);
            }
        }
        Ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - T0)
                .count());
    }
    const double Elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    virede_destroy(H);
    std::sort(Ms.begin(), Ms.end());
    std::printf(
        "{\"count\": %d, \"accepted\": %d, \"drained\": %d, \"p50_ms\": %.3f, \"p99_ms\": %.3f, "
        "\"rps\": %.1f}\n",
        Count, Accepted, Drained, Ms[Ms.size() / 2],
        Ms[std::min(Ms.size() - 1, Ms.size() * 99 / 100)], Elapsed > 0 ? Count / Elapsed : 0.0);
    return 0;
}
