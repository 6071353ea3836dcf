// The raw controller exchange: COUNT door commands (OpenDoorNow) and log
// reads over the handle API against one controller, with no gateway in
// between.  Prints one JSON object with the median and 99th percentile.
//
//   virede_gateway_exchange --port P --count N
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "UdpHandle.h"

int main(int argc, char **argv) {
    int Port = 0;
    int Count = 200;
    for (int I = 1; I + 1 < argc; I += 2) {
        if (!std::strcmp(argv[I], "--port"))
            Port = std::atoi(argv[I + 1]);
        else if (!std::strcmp(argv[I], "--count"))
            Count = std::atoi(argv[I + 1]);
    }
    virede_handle H = OpenUdpHandle(Port);
    std::vector<double> Ms;
    int Accepted = 0;
    for (int I = 0; I < Count; ++I) {
        const auto T0 = std::chrono::steady_clock::now();
        Accepted += virede_OpenDoorNow(H, 1, 5, 0) == 1;
        Ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - T0)
                .count());
    }
    virede_destroy(H);
    std::sort(Ms.begin(), Ms.end());
    std::printf(
        "{\"count\": %d, \"accepted\": %d, \"p50_ms\": %.3f, \"p99_ms\": %.3f, \"rps\": %.1f}\n",
        Count, Accepted, Ms[Ms.size() / 2], Ms[std::min(Ms.size() - 1, Ms.size() * 99 / 100)],
        1000.0 / Ms[Ms.size() / 2]);
    return 0;
}
