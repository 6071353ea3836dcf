// Scale: N controllers (handles) on N threads, exchanges per second, and
// the ratio to N times the rate of one thread measured in the same run.
//
// Each handle talks to a simulator process of its own (virede-sim, one
// controller each); the C++ component (without the handle registry) and
// the raw exchange do the same with the same simulators, interleaved.  The simulator serves its sockets on one thread, so a
// single simulator with N controllers puts all N exchanges through one
// loop and measures the simulator, not the library; that variant runs too
// (BM_Scale_SharedSimulator) to show the difference.  The raw exchange of
// the same bytes with the same N simulators tells what the machine itself
// gives: where it falls short of linear, the library cannot do better.
//
// A round releases the threads at once and each makes exchanges until the
// round's window (10 ms) closes; the rate is the exchanges made over the
// window, so that one thread the scheduler set aside for a moment does not
// hold up the others.  Every iteration runs a round of one thread and a
// round of all N, so that the baseline (N times the rate of one) comes
// from the same moments.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include "Bench.h"
#include "Controller.h"
#include "Responders.h"
#include "virede.h"

#ifdef VIREDE_SIM_PATH
#include "SimProcess.h"
#endif

namespace virede::bench {

#ifdef VIREDE_SIM_PATH

namespace {

using Clock = std::chrono::steady_clock;

enum class TKind { OwnSimulators, Component, SharedSimulator, Raw };

const char *KindName(TKind Kind) {
    switch (Kind) {
        case TKind::OwnSimulators: return "scale.handles";
        case TKind::Component: return "scale.component";
        case TKind::SharedSimulator: return "scale.shared-simulator";
        case TKind::Raw: return "scale.raw";
    }
    return "";
}

int WindowUs = 20000;  // the length of a round
int MaxThreads = 1;
// With pinning, client thread i runs on core i and simulator i on core
// PinHalf + i (PinHalf = 0: no pinning).
int PinHalf = 0;

void PinTo(pid_t Who, int Core) {
    cpu_set_t Set;
    CPU_ZERO(&Set);
    CPU_SET(Core, &Set);
    ::sched_setaffinity(Who, sizeof Set, &Set);
}

std::vector<std::unique_ptr<test::TSimProcess>> OwnSimulators;
std::unique_ptr<test::TSimProcess> SharedSimulator;

uint16_t OwnPort(int Index) {
    while (static_cast<int>(OwnSimulators.size()) <= Index) {
        OwnSimulators.push_back(std::make_unique<test::TSimProcess>(
            std::vector<std::string>{"--udp", "127.0.0.1:0", "--seed", "1"}));
        if (PinHalf > 0)
            PinTo(OwnSimulators.back()->Pid(),
                  PinHalf + static_cast<int>(OwnSimulators.size() - 1) % PinHalf);
    }
    return OwnSimulators[static_cast<size_t>(Index)]->UdpPort();
}

uint16_t SharedPort() {
    if (!SharedSimulator)
        SharedSimulator = std::make_unique<test::TSimProcess>(std::vector<std::string>{
            "--udp", "127.0.0.1:0", "--controllers", std::to_string(MaxThreads), "--seed", "1"});
    return SharedSimulator->UdpPort();
}

// One client per thread: a handle, or the raw exchange.
class TClient {
public:
    TClient(TKind Kind, int Index) : FKind(Kind) {
        const uint16_t Port = Kind == TKind::SharedSimulator ? SharedPort() : OwnPort(Index);
        if (Kind == TKind::Raw) {
            FRaw = std::make_unique<TRawUdpClient>(Port);
            return;
        }
        if (Kind == TKind::Component) {
            FComponent = std::make_unique<TController>();
            FComponent->SetConnectMethod(cmTCPIP);
            FComponent->SetHostPort(Port);
            FComponent->SetReadTimeOut(1000);
            return;
        }
        FHandle = virede_create();
        virede_SetConnectMethod(FHandle, VIREDE_CM_TCPIP);
        virede_SetHostPort(FHandle, Port);
        virede_SetReadTimeOut(FHandle, 1000);
        virede_SetControllerID(
            FHandle, Kind == TKind::SharedSimulator ? static_cast<uint8_t>(Index + 1) : 1);
    }
    ~TClient() {
        if (FHandle) virede_destroy(FHandle);
    }
    // One exchange; true when it was acknowledged.
    bool Exchange() {
        if (FKind == TKind::Raw) return FRaw->Exchange(ResetRequest, sizeof ResetRequest) == 7;
        if (FKind == TKind::Component) return FComponent->ResetController() == 1;
        return virede_ResetController(FHandle) == 1;
    }

private:
    TKind FKind;
    virede_handle FHandle = nullptr;
    std::unique_ptr<TRawUdpClient> FRaw;
    std::unique_ptr<TController> FComponent;
};

// N threads that each run a round of exchanges when released.
class TPool {
public:
    TPool(TKind Kind, int N) {
        for (int i = 0; i < N; ++i) FClients.push_back(std::make_unique<TClient>(Kind, i));
        // Warm-up, one by one: the sockets open on demand.
        for (auto &C : FClients) C->Exchange();
        for (int i = 0; i < N; ++i)
            FThreads.emplace_back([this, i] {
                if (PinHalf > 0) PinTo(0, i % PinHalf);
                Work(i);
            });
    }
    ~TPool() {
        {
            std::lock_guard Lock(FMutex);
            FStop = true;
        }
        FWake.notify_all();
        for (std::thread &T : FThreads) T.join();
    }

    // Runs one round on the first Active threads: each makes exchanges
    // until the window closes.  Gives the number of exchanges made.
    uint64_t Round(int Active) {
        std::unique_lock Lock(FMutex);
        FActive = Active;
        FRemaining = Active;
        FExchanges = 0;
        FDeadline = Clock::now() + std::chrono::microseconds(WindowUs);
        ++FGeneration;
        FWake.notify_all();
        FDone.wait(Lock, [this] { return FRemaining == 0; });
        return FExchanges;
    }

    uint64_t Failures() const { return FFailures; }

private:
    void Work(int Index) {
        uint64_t Seen = 0;
        TClient &Client = *FClients[static_cast<size_t>(Index)];
        for (;;) {
            {
                std::unique_lock Lock(FMutex);
                FWake.wait(Lock, [&] { return FStop || FGeneration != Seen; });
                if (FStop) return;
                Seen = FGeneration;
                if (Index >= FActive) continue;
            }
            uint64_t Failed = 0, Made = 0;
            while (Clock::now() < FDeadline) {
                if (!Client.Exchange()) ++Failed;
                ++Made;
            }
            std::lock_guard Lock(FMutex);
            FFailures += Failed;
            FExchanges += Made;
            if (--FRemaining == 0) FDone.notify_one();
        }
    }

    std::vector<std::unique_ptr<TClient>> FClients;
    std::vector<std::thread> FThreads;
    std::mutex FMutex;
    std::condition_variable FWake, FDone;
    uint64_t FGeneration = 0;
    int FRemaining = 0;
    int FActive = 0;
    bool FStop = false;
    uint64_t FFailures = 0;
    uint64_t FExchanges = 0;
    Clock::time_point FDeadline;
};

std::map<std::string, std::vector<double>> RatiosOf;

// Records a ratio of one repetition and reports the median of those so far.
void ReportMedian(const std::string &Name, double Ratio, TGoal Goal, const std::string &Note) {
    std::vector<double> &Ratios = RatiosOf[Name];
    Ratios.push_back(Ratio);
    std::vector<double> Sorted = Ratios;
    ReportFigure(Name, Median(Sorted), Goal, 0.8,
                 Note + " (median of " + std::to_string(Ratios.size()) + " repetitions)");
}

struct TTally {
    uint64_t One = 0;  // exchanges in the rounds of one thread
    uint64_t All = 0;  // exchanges in the rounds of N threads
};

// Runs the kinds' pools side by side: every iteration makes, for each
// kind, a round of one thread and a round of all N, in an order that
// rotates from iteration to iteration, so that every rate comes from the
// same moments of the machine (its load, its clock frequency, how deeply
// its idle cores sleep).  The reported iteration time is the N-thread
// round of the first kind.
void Scale(benchmark::State &State, std::vector<TKind> Kinds) {
    const int N = static_cast<int>(State.range(0));
    std::vector<std::unique_ptr<TPool>> Pools;
    for (TKind Kind : Kinds) Pools.push_back(std::make_unique<TPool>(Kind, N));
    std::vector<TTally> Tally(Kinds.size());
    // (pool, all threads?) pairs; the rotation starts one further each time.
    std::vector<std::pair<size_t, bool>> Rounds;
    for (size_t k = 0; k < Kinds.size(); ++k) {
        Rounds.push_back({k, false});
        Rounds.push_back({k, true});
    }
    size_t Start = 0;
    for (auto _ : State) {
        for (size_t r = 0; r < Rounds.size(); ++r) {
            const auto [Pool, All] = Rounds[(Start + r) % Rounds.size()];
            const uint64_t Made = Pools[Pool]->Round(All ? N : 1);
            (All ? Tally[Pool].All : Tally[Pool].One) += Made;
        }
        Start = (Start + 1) % Rounds.size();
        State.SetIterationTime(WindowUs * 1e-6);
    }
    for (const auto &P : Pools)
        if (P->Failures()) {
            State.SkipWithError("exchanges went unanswered");
            return;
        }
    const double Seconds = static_cast<double>(State.iterations()) * WindowUs * 1e-6;
    State.SetItemsProcessed(static_cast<int64_t>(Tally[0].All));
    std::vector<double> RateAll(Kinds.size());
    for (size_t k = 0; k < Kinds.size(); ++k) {
        const double RateOne = static_cast<double>(Tally[k].One) / Seconds;
        RateAll[k] = static_cast<double>(Tally[k].All) / Seconds;
        const double Ratio = RateAll[k] / (N * RateOne);
        const std::string Key = std::string(KindName(Kinds[k])).substr(6);  // without "scale."
        State.counters[Key + "_per_s"] = RateAll[k];
        State.counters[Key + "_ratio"] = Ratio;
        if (N == 1) continue;
        ReportMedian(
            std::string(KindName(Kinds[k])) + " x" + std::to_string(N) + " rate / (N x rate of 1)",
            Ratio, Kinds[k] == TKind::OwnSimulators ? TGoal::AtLeast : TGoal::Information,
            std::to_string(static_cast<long>(RateAll[k])) + "/s vs 1 thread " +
                std::to_string(static_cast<long>(RateOne)) + "/s");
    }
    // The library's share at N threads: its rate against the raw exchange's.
    const auto Raw = std::find(Kinds.begin(), Kinds.end(), TKind::Raw);
    const auto Handles = std::find(Kinds.begin(), Kinds.end(), TKind::OwnSimulators);
    if (Raw != Kinds.end() && Handles != Kinds.end()) {
        const double Share = RateAll[static_cast<size_t>(Handles - Kinds.begin())] /
                             RateAll[static_cast<size_t>(Raw - Kinds.begin())];
        State.counters["handles_vs_raw"] = Share;
        ReportMedian("scale.handles x" + std::to_string(N) + " rate / raw rate at the same N",
                     Share, TGoal::Information, "");
    }
}

}  // namespace

void RegisterScaleBenchmarks(const TBenchOptions &Options) {
    const int Cores = std::max(1u, std::thread::hardware_concurrency());
    MaxThreads = Options.Smoke ? std::min(2, Cores) : Cores;
    WindowUs = Options.Smoke ? 2000 : 10000;
    if (Options.Pin && !Options.Smoke && Cores >= 2) {
        PinHalf = Cores / 2;
        MaxThreads = PinHalf;
        WindowUs = 50000;
    }
    std::vector<int> Counts;
    for (int N = 1; N <= MaxThreads; N *= 2) Counts.push_back(N);
    if (Counts.back() != MaxThreads) Counts.push_back(MaxThreads);
    const std::pair<const char *, std::vector<TKind>> Benchmarks[] = {
        {"BM_Scale", {TKind::OwnSimulators, TKind::Component, TKind::Raw}},
        {"BM_Scale_SharedSimulator", {TKind::SharedSimulator}}};
    for (const auto &[Name, Kinds] : Benchmarks) {
        auto *B = benchmark::RegisterBenchmark(Name, Scale, Kinds);
        for (int N : Counts) B->Arg(N);
        B->ArgName("threads")->UseManualTime()->Unit(benchmark::kMillisecond);
        B->Iterations(Options.Smoke ? 1 : 20)->Repetitions(Options.Smoke ? 1 : 3);
    }
}

void StopScaleSimulators() {
    for (auto &S : OwnSimulators) S->Stop();
    OwnSimulators.clear();
    if (SharedSimulator) SharedSimulator->Stop();
    SharedSimulator.reset();
}

#else

void RegisterScaleBenchmarks(const TBenchOptions &) {}
void StopScaleSimulators() {}

#endif

}  // namespace virede::bench
