// What the benchmark files share: the options of the run, the figures that
// the final summary prints, and small statistics helpers.
//
// Every figure is a ratio against a baseline measured in the same run; the
// summary states it beside its target.  Nothing here fails a run on a
// timing: the only check that can fail the program is the allocation
// count (--virede_require_zero_allocations), which is no timing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace virede::bench {

struct TBenchOptions {
    // The short mode of the test command: few iterations, the commands
    // with pauses of seconds left out of the handle forms.
    bool Smoke = false;
    // Scale: client threads and simulators pinned to disjoint halves of
    // the cores, rounds of 50 ms, at most half the cores of threads.
    bool Pin = false;
};

enum class TGoal { AtMost, AtLeast, Information };

// Records a figure for the summary; a later report of the same name
// replaces an earlier one (the framework runs a benchmark several times
// while it settles the iteration count, and the last run is the one
// reported).
void ReportFigure(const std::string &Name, double Value, TGoal Goal, double Target,
                  const std::string &Note = "");

// Records the allocations per command of one command in one form.
void ReportAllocations(const std::string &Form, const std::string &Command, double PerCommand,
                       double BytesPerCommand);

void RegisterUdpBenchmarks(const TBenchOptions &Options);
void RegisterAllocationBenchmarks(const TBenchOptions &Options);
void RegisterSerialBenchmarks(const TBenchOptions &Options);
void RegisterScaleBenchmarks(const TBenchOptions &Options);
void RegisterLoadBenchmarks(const TBenchOptions &Options);

// Stops what the benchmarks started (simulator processes, by their PID).
void StopScaleSimulators();

// The median of Samples (reordered).
inline double Median(std::vector<double> &Samples) {
    if (Samples.empty()) return 0;
    const size_t Mid = Samples.size() / 2;
    std::nth_element(Samples.begin(), Samples.begin() + static_cast<long>(Mid), Samples.end());
    double M = Samples[Mid];
    if (Samples.size() % 2 == 0) {
        M = (M + *std::max_element(Samples.begin(), Samples.begin() + static_cast<long>(Mid))) / 2;
    }
    return M;
}

inline double Mean(const std::vector<double> &Samples) {
    if (Samples.empty()) return 0;
    double S = 0;
    for (double V : Samples) S += V;
    return S / static_cast<double>(Samples.size());
}

}  // namespace virede::bench
