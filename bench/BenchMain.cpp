// The benchmark program: registers every benchmark, runs them with the
// framework's own flags, and ends with a summary of the figures, each a
// ratio against the baseline of the same run beside its target.
//
// Flags of its own (the framework's --benchmark_* flags work as usual):
//   --virede_smoke                      the short mode of the test command:
//                                       few iterations and threads, no
//                                       command that pauses for seconds
//   --virede_pin                        scale: client threads and
//                                       simulators on disjoint cores,
//                                       longer rounds
//   --virede_require_zero_allocations   exit status 1 when any command
//                                       allocated (the only check that can
//                                       fail the program; timings never do)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Bench.h"

namespace virede::bench {

namespace {

struct TFigure {
    std::string Name;
    double Value;
    TGoal Goal;
    double Target;
    std::string Note;
};

std::vector<TFigure> &Figures() {
    static std::vector<TFigure> F;
    return F;
}

struct TAllocationRow {
    double PerCommand;
    double Bytes;
};

// command -> form -> figure, in the order first reported.
std::vector<std::string> &AllocationCommands() {
    static std::vector<std::string> C;
    return C;
}
std::map<std::string, std::map<std::string, TAllocationRow>> &AllocationTable() {
    static std::map<std::string, std::map<std::string, TAllocationRow>> T;
    return T;
}

void PrintSummary() {
    std::printf("\n=== virede benchmark summary (%u hardware threads) ===\n",
                std::thread::hardware_concurrency());
    std::printf("Each figure is a ratio against a baseline measured in this run.\n");
    for (const TFigure &F : Figures()) {
        const char *Verdict = "";
        char Target[64] = "";
        if (F.Goal == TGoal::AtMost) {
            std::snprintf(Target, sizeof Target, "target <= %.2f", F.Target);
            Verdict = F.Value <= F.Target ? "met" : "MISSED";
        } else if (F.Goal == TGoal::AtLeast) {
            std::snprintf(Target, sizeof Target, "target >= %.2f", F.Target);
            Verdict = F.Value >= F.Target ? "met" : "MISSED";
        }
        if (F.Value == 0 && F.Goal == TGoal::Information)
            std::printf("  %-62s %s\n", F.Name.c_str(), F.Note.c_str());
        else
            std::printf("  %-62s %7.3f  %-15s %-6s %s\n", F.Name.c_str(), F.Value, Target, Verdict,
                        F.Note.c_str());
    }
    if (AllocationCommands().empty()) return;
    std::vector<std::string> Forms;
    for (const auto &[Command, ByForm] : AllocationTable())
        for (const auto &[Form, Row] : ByForm)
            if (std::find(Forms.begin(), Forms.end(), Form) == Forms.end()) Forms.push_back(Form);
    std::sort(Forms.begin(), Forms.end());
    std::printf("\nHeap allocations per command (after one warm-up call; target 0):\n  %-34s",
                "command");
    for (const std::string &Form : Forms) std::printf(" %17s", Form.c_str());
    std::printf("\n");
    for (const std::string &Command : AllocationCommands()) {
        std::printf("  %-34s", Command.c_str());
        const auto &ByForm = AllocationTable()[Command];
        for (const std::string &Form : Forms) {
            const auto It = ByForm.find(Form);
            if (It == ByForm.end())
                std::printf(" %17s", "-");
            else
                std::printf(" %17.2f", It->second.PerCommand);
        }
        std::printf("\n");
    }
}

// The console output of the framework, noting every benchmark that
// stopped with an error (a command that got no valid reply, a simulator
// that did not start): the short mode fails on those, so a benchmark that
// no longer works cannot go unnoticed.
class TReporter : public benchmark::ConsoleReporter {
public:
    explicit TReporter(bool Color) : ConsoleReporter(Color ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &Runs) override {
        for (const Run &R : Runs)
            if (R.error_occurred) Errors.push_back(R.benchmark_name() + ": " + R.error_message);
        ConsoleReporter::ReportRuns(Runs);
    }
    std::vector<std::string> Errors;
};

bool AnyAllocation() {
    for (const auto &[Command, ByForm] : AllocationTable())
        for (const auto &[Form, Row] : ByForm)
            if (Row.PerCommand > 0) return true;
    return false;
}

}  // namespace

void ReportFigure(const std::string &Name, double Value, TGoal Goal, double Target,
                  const std::string &Note) {
    for (TFigure &F : Figures())
        if (F.Name == Name) {
            F = {Name, Value, Goal, Target, Note};
            return;
        }
    Figures().push_back({Name, Value, Goal, Target, Note});
}

void ReportAllocations(const std::string &Form, const std::string &Command, double PerCommand,
                       double BytesPerCommand) {
    auto &Commands = AllocationCommands();
    if (std::find(Commands.begin(), Commands.end(), Command) == Commands.end())
        Commands.push_back(Command);
    AllocationTable()[Command][Form] = {PerCommand, BytesPerCommand};
}

}  // namespace virede::bench

int main(int argc, char **argv) {
    using namespace virede::bench;
    TBenchOptions Options;
    bool RequireZeroAllocations = false;
    // The framework's --benchmark_color, which a reporter of one's own has
    // to honour itself: auto (the default) colours a terminal only.
    bool Color = ::isatty(STDOUT_FILENO) != 0;
    std::vector<char *> Rest;
    for (int i = 0; i < argc; ++i) {
        const char *ColorFlag = "--benchmark_color=";
        if (std::strncmp(argv[i], ColorFlag, std::strlen(ColorFlag)) == 0) {
            const std::string Value = argv[i] + std::strlen(ColorFlag);
            if (Value == "true" || Value == "yes" || Value == "1" || Value == "always")
                Color = true;
            if (Value == "false" || Value == "no" || Value == "0" || Value == "never")
                Color = false;
        }
        if (std::strcmp(argv[i], "--virede_smoke") == 0)
            Options.Smoke = true;
        else if (std::strcmp(argv[i], "--virede_pin") == 0)
            Options.Pin = true;
        else if (std::strcmp(argv[i], "--virede_require_zero_allocations") == 0)
            RequireZeroAllocations = true;
        else
            Rest.push_back(argv[i]);
    }
    int RestCount = static_cast<int>(Rest.size());
    Rest.push_back(nullptr);
    benchmark::Initialize(&RestCount, Rest.data());
    if (benchmark::ReportUnrecognizedArguments(RestCount, Rest.data())) return 64;

    RegisterUdpBenchmarks(Options);
    RegisterSerialBenchmarks(Options);
    RegisterAllocationBenchmarks(Options);
    RegisterScaleBenchmarks(Options);
    RegisterLoadBenchmarks(Options);

    int Status = 0;
    TReporter Reporter(Color);
    try {
        benchmark::RunSpecifiedBenchmarks(&Reporter);
    } catch (const std::exception &E) {
        std::fprintf(stderr, "benchmark failed: %s\n", E.what());
        Status = 1;
    }
    StopScaleSimulators();
    benchmark::Shutdown();
    PrintSummary();
    for (const std::string &E : Reporter.Errors) {
        std::printf("\nFAILED: %s\n", E.c_str());
        Status = 1;
    }
    if (RequireZeroAllocations && AnyAllocation()) {
        std::printf("\nFAILED: a command allocated on the heap.\n");
        Status = 1;
    }
    return Status;
}
