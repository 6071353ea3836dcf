// The protocol's floor for event capture: one thread per controller (one
// UDP port each, as the gateway's one worker per link) takes the head
// record with virede_PeekTransaction and acknowledges it with
// virede_AcknowledgeTransaction, with no store and no HTTP.  Runs until
// RECORDS records were taken in all, or SECONDS passed, and prints one
// JSON object: records, first and last record times, rate.
//
//   virede_gateway_floor --ports P1,P2,... --records N [--seconds S]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "UdpHandle.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<int> Ports(const char *Text) {
    std::vector<int> Out;
    for (const char *P = Text; *P;) {
        Out.push_back(std::atoi(P));
        const char *Comma = std::strchr(P, ',');
        if (!Comma) break;
        P = Comma + 1;
    }
    return Out;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<int> PortList;
    long Records = 0;
    double Seconds = 60;
    for (int I = 1; I + 1 < argc; I += 2) {
        if (!std::strcmp(argv[I], "--ports"))
            PortList = Ports(argv[I + 1]);
        else if (!std::strcmp(argv[I], "--records"))
            Records = std::atol(argv[I + 1]);
        else if (!std::strcmp(argv[I], "--seconds"))
            Seconds = std::atof(argv[I + 1]);
    }
    if (PortList.empty() || Records <= 0) {
        std::fprintf(stderr,
                     "usage: virede_gateway_floor --ports P1,P2,... --records N [--seconds S]\n");
        return 64;
    }
    std::atomic<long> Taken{0};
    std::atomic<int64_t> First{INT64_MAX}, Last{0};
    const auto Start = Clock::now();
    const auto End = Start + std::chrono::duration<double>(Seconds);
    auto Micros = [&] {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - Start).count();
    };
    std::vector<std::thread> Threads;
    for (int Port : PortList) {
        Threads.emplace_back([&, Port] {
            virede_handle H = OpenUdpHandle(Port);
            uint8_t Record[14];
            while (Taken.load() < Records && Clock::now() < End) {
                uint16_t Tag = 0;
                int32_t NeedsAck = 0;
                if (virede_PeekTransaction(H, Record, &Tag, &NeedsAck) != 1) continue;
                if (NeedsAck) virede_AcknowledgeTransaction(H, Tag);
                const int64_t Now = Micros();
                int64_t F = First.load();
                while (Now < F && !First.compare_exchange_weak(F, Now)) {}
                int64_t L = Last.load();
                while (Now > L && !Last.compare_exchange_weak(L, Now)) {}
                ++Taken;
            }
            virede_Disconnect(H);
            virede_destroy(H);
        });
    }
    for (std::thread &T : Threads) T.join();
    const double Span = (Last.load() - First.load()) / 1e6;
    std::printf(
        "{\"records\": %ld, \"links\": %zu, \"first_s\": %.6f, \"last_s\": %.6f, \"rate\": %.3f}\n",
        Taken.load(), PortList.size(), First.load() / 1e6, Last.load() / 1e6,
        Span > 0 ? (Taken.load() - 1) / Span : 0.0);
    return Taken.load() >= Records ? 0 : 1;
}
