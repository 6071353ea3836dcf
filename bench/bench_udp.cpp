// One command over UDP through the library against the raw exchange of the
// same bytes with the same responder.
//
// Each iteration makes one raw exchange and one library exchange
// (ResetController: 33 01 02 00 36, answered with a 7-byte
// acknowledgement), in alternating order, and times each; the ratio of
// the medians is the figure, so that drift of the machine (frequency,
// scheduling of the responder) affects both sides alike.  The iteration
// time the framework reports is the library's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "Bench.h"
#include "Controller.h"
#include "Responders.h"
#include "virede.h"

namespace virede::bench {

namespace {

using Clock = std::chrono::steady_clock;

double Nanoseconds(Clock::duration D) {
    return std::chrono::duration<double, std::nano>(D).count();
}

template <typename F>
void Interleave(benchmark::State &State, uint16_t Port, const std::string &Name, F &&Library) {
    TRawUdpClient Raw(Port);
    for (int i = 0; i < 50; ++i) {
        Raw.Exchange(ResetRequest, sizeof ResetRequest);
        Library();
    }
    std::vector<double> RawNs, LibNs;
    RawNs.reserve(static_cast<size_t>(State.max_iterations));
    LibNs.reserve(static_cast<size_t>(State.max_iterations));
    uint64_t Failures = 0;
    bool LibraryFirst = false;
    for (auto _ : State) {
        Clock::time_point T0, T1, T2;
        int RawLength, LibResult;
        if (LibraryFirst) {
            T0 = Clock::now();
            LibResult = Library();
            T1 = Clock::now();
            RawLength = Raw.Exchange(ResetRequest, sizeof ResetRequest);
            T2 = Clock::now();
            LibNs.push_back(Nanoseconds(T1 - T0));
            RawNs.push_back(Nanoseconds(T2 - T1));
        } else {
            T0 = Clock::now();
            RawLength = Raw.Exchange(ResetRequest, sizeof ResetRequest);
            T1 = Clock::now();
            LibResult = Library();
            T2 = Clock::now();
            RawNs.push_back(Nanoseconds(T1 - T0));
            LibNs.push_back(Nanoseconds(T2 - T1));
        }
        LibraryFirst = !LibraryFirst;
        if (RawLength != 7 || LibResult != 1) ++Failures;
        State.SetIterationTime(LibNs.back() * 1e-9);
    }
    if (Failures) {
        State.SkipWithError("an exchange got no acknowledgement");
        return;
    }
    const double MeanRatio = Mean(LibNs) / Mean(RawNs);
    const double RawMedian = Median(RawNs);
    const double LibMedian = Median(LibNs);
    const double Ratio = LibMedian / RawMedian;
    State.counters["raw_us"] = RawMedian / 1000;
    State.counters["lib_us"] = LibMedian / 1000;
    State.counters["ratio"] = Ratio;
    State.counters["ratio_mean"] = MeanRatio;
    ReportFigure(Name + " (median library / median raw)", Ratio, TGoal::AtMost, 1.05,
                 "raw " + std::to_string(RawMedian / 1000).substr(0, 5) + " us, library " +
                     std::to_string(LibMedian / 1000).substr(0, 5) + " us");
}

// The C++ component, linked statically.
void BM_Udp_Component(benchmark::State &State) {
    TUdpResponder Responder(TReplies::Acknowledge);
    TController C;
    C.SetConnectMethod(cmTCPIP);
    C.SetHost("127.0.0.1");
    C.SetHostPort(Responder.Port());
    C.SetReadTimeOut(1000);
    Interleave(State, Responder.Port(), "udp.component",
               [&] { return static_cast<int>(C.ResetController()); });
}

// The export of the library's single controller, through libvirede.so.
void BM_Udp_Export(benchmark::State &State) {
    TUdpResponder Responder(TReplies::Acknowledge);
    SetConnectMethod(VIREDE_CM_TCPIP);
    SetHost("127.0.0.1");
    SetHostPort(Responder.Port());
    SetReadTimeOut(1000);
    Interleave(State, Responder.Port(), "udp.export",
               [] { return static_cast<int>(ResetController()); });
    SetConnectMethod(VIREDE_CM_SERIAL);
}

// The handle form, through libvirede.so (registry look-up included).
void BM_Udp_Handle(benchmark::State &State) {
    TUdpResponder Responder(TReplies::Acknowledge);
    virede_handle H = virede_create();
    virede_SetConnectMethod(H, VIREDE_CM_TCPIP);
    virede_SetHost(H, "127.0.0.1");
    virede_SetHostPort(H, Responder.Port());
    virede_SetReadTimeOut(H, 1000);
    Interleave(State, Responder.Port(), "udp.handle",
               [&] { return static_cast<int>(virede_ResetController(H)); });
    virede_destroy(H);
}

}  // namespace

void RegisterUdpBenchmarks(const TBenchOptions &) {
    benchmark::RegisterBenchmark("BM_Udp_Component", BM_Udp_Component)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_Udp_Export", BM_Udp_Export)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_Udp_Handle", BM_Udp_Handle)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
}

}  // namespace virede::bench
