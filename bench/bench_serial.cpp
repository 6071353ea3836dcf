// One command over the serial link against the floor that the read
// time-outs set.
//
// The master side of a pseudo-terminal answers each request at once with
// a 7-byte acknowledgement.  A read of the serial link ends 20 ms after
// the last byte it received, so one command cannot take less than the
// reply's bytes plus 20 ms.  The floor is measured, not assumed: a raw
// client on a second pseudo-terminal with the same responder writes the
// same request and reads with the same rule (until 20 ms pass without a
// byte), interleaved with the library's commands.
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

double Milliseconds(Clock::duration D) {
    return std::chrono::duration<double, std::milli>(D).count();
}

template <typename F>
void Interleave(benchmark::State &State, const std::string &Name, F &&Library) {
    TPtyResponder FloorResponder(TReplies::Acknowledge);
    TRawSerialClient Raw(FloorResponder.SlavePath());
    Raw.Exchange(ResetRequest, sizeof ResetRequest);
    Library();
    std::vector<double> RawMs, LibMs;
    RawMs.reserve(static_cast<size_t>(State.max_iterations));
    LibMs.reserve(static_cast<size_t>(State.max_iterations));
    uint64_t Failures = 0;
    bool LibraryFirst = false;
    for (auto _ : State) {
        const auto T0 = Clock::now();
        int A = LibraryFirst ? Library() : Raw.Exchange(ResetRequest, sizeof ResetRequest);
        const auto T1 = Clock::now();
        int B = LibraryFirst ? Raw.Exchange(ResetRequest, sizeof ResetRequest) : Library();
        const auto T2 = Clock::now();
        if (LibraryFirst) {
            LibMs.push_back(Milliseconds(T1 - T0));
            RawMs.push_back(Milliseconds(T2 - T1));
            std::swap(A, B);
        } else {
            RawMs.push_back(Milliseconds(T1 - T0));
            LibMs.push_back(Milliseconds(T2 - T1));
        }
        LibraryFirst = !LibraryFirst;
        if (A != 7 || B != 1) ++Failures;
        State.SetIterationTime(LibMs.back() * 1e-3);
    }
    if (Failures) {
        State.SkipWithError("an exchange got no acknowledgement");
        return;
    }
    const double Floor = Median(RawMs);
    const double Lib = Median(LibMs);
    State.counters["floor_ms"] = Floor;
    State.counters["lib_ms"] = Lib;
    State.counters["ratio"] = Lib / Floor;
    State.counters["ratio_nominal"] = Lib / 20.0;
    ReportFigure(Name + " (median library / median raw floor)", Lib / Floor, TGoal::AtMost, 1.10,
                 "floor " + std::to_string(Floor).substr(0, 5) + " ms, library " +
                     std::to_string(Lib).substr(0, 5) + " ms, library / 20 ms " +
                     std::to_string(Lib / 20.0).substr(0, 5));
}

void BM_Serial_Component(benchmark::State &State) {
    TPtyResponder Responder(TReplies::Acknowledge);
    TController C;
    C.SetCOM(Responder.SlavePath());
    C.SetRetrySleep(1);
    if (!C.Connect()) {
        State.SkipWithError("the pseudo-terminal did not open");
        return;
    }
    Interleave(State, "serial.component", [&] { return static_cast<int>(C.ResetController()); });
    C.Disconnect();
}

void BM_Serial_Handle(benchmark::State &State) {
    TPtyResponder Responder(TReplies::Acknowledge);
    virede_handle H = virede_create();
    virede_SetCOMName(H, Responder.SlavePath().c_str());
    virede_SetRetrySleep(H, 1);
    if (virede_Connect(H) != 1) {
        State.SkipWithError("the pseudo-terminal did not open");
        virede_destroy(H);
        return;
    }
    Interleave(State, "serial.handle", [&] { return static_cast<int>(virede_ResetController(H)); });
    virede_destroy(H);
}

}  // namespace

void RegisterSerialBenchmarks(const TBenchOptions &) {
    benchmark::RegisterBenchmark("BM_Serial_Component", BM_Serial_Component)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Serial_Handle", BM_Serial_Handle)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace virede::bench
