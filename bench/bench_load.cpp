// Library size and load time.
//
// Size: the file size of libvirede.so as built, and of the two Windows
// DLLs when their builds are present, against the trivial baseline
// library built beside the benchmarks.
//
// Load time: dlopen of a fresh copy of libvirede.so and virede_create,
// against dlopen of a fresh copy of the baseline library and its create
// function, interleaved.  Each iteration copies the file under a new name
// first (not timed), so the loader maps, relocates and initialises it
// anew: a copy is another file, which the loader does not match to the
// library this program is linked with.  The unloading (destroy, dlclose)
// is timed apart.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Bench.h"

namespace virede::bench {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Microseconds(Clock::duration D) {
    return std::chrono::duration<double, std::micro>(D).count();
}

// A path from the environment when it is set, else the one given at build
// time.
std::string PathOf(const char *Variable, const char *Built) {
    const char *Env = std::getenv(Variable);
    return Env && *Env ? Env : Built;
}

double FileSize(const std::string &Path) {
    std::error_code E;
    const auto Size = fs::file_size(fs::canonical(Path, E), E);
    return E ? -1 : static_cast<double>(Size);
}

struct TTiming {
    double LoadUs = 0;
    double UnloadUs = 0;
    bool Ok = false;
};

// Copies Library to a fresh name, loads it, creates and destroys one
// object, unloads it and removes the copy.
TTiming LoadOnce(const std::string &Library, const std::string &Directory, uint64_t Serial,
                 const char *Create, const char *Destroy) {
    const std::string Copy = Directory + "/copy" + std::to_string(Serial) + ".so";
    TTiming T;
    std::error_code E;
    fs::copy_file(Library, Copy, fs::copy_options::overwrite_existing, E);
    if (E) return T;
    const auto T0 = Clock::now();
    void *Module = ::dlopen(Copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    void *Object = nullptr;
    void (*DestroyFunction)(void *) = nullptr;
    if (Module) {
        auto *CreateFunction = reinterpret_cast<void *(*)()>(::dlsym(Module, Create));
        DestroyFunction = reinterpret_cast<void (*)(void *)>(::dlsym(Module, Destroy));
        if (CreateFunction) Object = CreateFunction();
    }
    const auto T1 = Clock::now();
    if (Object && DestroyFunction) DestroyFunction(Object);
    if (Module) ::dlclose(Module);
    const auto T2 = Clock::now();
    ::unlink(Copy.c_str());
    T.LoadUs = Microseconds(T1 - T0);
    T.UnloadUs = Microseconds(T2 - T1);
    T.Ok = Module && Object && DestroyFunction;
    return T;
}

void BM_Load(benchmark::State &State) {
    const std::string Library = PathOf("VIREDE_BENCH_LIBRARY", VIREDE_LIBRARY_PATH);
    const std::string Baseline =
        PathOf("VIREDE_BENCH_BASELINE_LIBRARY", VIREDE_BASELINE_LIBRARY_PATH);
    char Template[] = "/tmp/virede-bench-load-XXXXXX";
    if (!::mkdtemp(Template)) {
        State.SkipWithError("no temporary directory");
        return;
    }
    const std::string Directory = Template;
    std::vector<double> LibLoad, LibUnload, BaseLoad;
    LibLoad.reserve(static_cast<size_t>(State.max_iterations));
    LibUnload.reserve(static_cast<size_t>(State.max_iterations));
    BaseLoad.reserve(static_cast<size_t>(State.max_iterations));
    uint64_t Serial = 0;
    bool Ok = true;
    for (auto _ : State) {
        const TTiming B =
            LoadOnce(Baseline, Directory, ++Serial, "baseline_create", "baseline_destroy");
        const TTiming L = LoadOnce(Library, Directory, ++Serial, "virede_create", "virede_destroy");
        Ok = Ok && B.Ok && L.Ok;
        BaseLoad.push_back(B.LoadUs);
        LibLoad.push_back(L.LoadUs);
        LibUnload.push_back(L.UnloadUs);
        State.SetIterationTime(L.LoadUs * 1e-6);
    }
    ::rmdir(Directory.c_str());
    if (!Ok) {
        State.SkipWithError("a library did not load");
        return;
    }
    const double Lib = Median(LibLoad);
    const double Base = Median(BaseLoad);
    State.counters["lib_load_create_us"] = Lib;
    State.counters["baseline_load_create_us"] = Base;
    State.counters["lib_unload_us"] = Median(LibUnload);
    State.counters["ratio"] = Lib / Base;
    ReportFigure("load: dlopen + virede_create (median library / median baseline)", Lib / Base,
                 TGoal::Information, 0,
                 "library " + std::to_string(Lib).substr(0, 6) + " us, baseline " +
                     std::to_string(Base).substr(0, 6) + " us, library unload " +
                     std::to_string(Median(LibUnload)).substr(0, 6) + " us");
}

void BM_LibrarySize(benchmark::State &State) {
    const std::string Library = PathOf("VIREDE_BENCH_LIBRARY", VIREDE_LIBRARY_PATH);
    const std::string Baseline =
        PathOf("VIREDE_BENCH_BASELINE_LIBRARY", VIREDE_BASELINE_LIBRARY_PATH);
    struct TDll {
        const char *Name;
        const char *Counter;
        std::string Path;
    };
    const TDll Dlls[] = {
        {"virede.dll (i686)", "i686_dll_bytes", PathOf("VIREDE_BENCH_DLL_I686", VIREDE_DLL_I686)},
        {"virede.dll (x86_64)", "x86_64_dll_bytes",
         PathOf("VIREDE_BENCH_DLL_X86_64", VIREDE_DLL_X86_64)}};
    double Size = 0, Base = 0;
    for (auto _ : State) {
        Size = FileSize(Library);
        Base = FileSize(Baseline);
        benchmark::DoNotOptimize(Size);
    }
    if (Size <= 0 || Base <= 0) {
        State.SkipWithError("a library is missing");
        return;
    }
    State.counters["libvirede_so_bytes"] = Size;
    State.counters["baseline_so_bytes"] = Base;
    ReportFigure("size: libvirede.so / baseline library", Size / Base, TGoal::Information, 0,
                 std::to_string(static_cast<long>(Size)) + " bytes, baseline " +
                     std::to_string(static_cast<long>(Base)) + " bytes");
    for (const auto &[Name, Counter, Path] : Dlls) {
        const double Dll = Path.empty() ? -1 : FileSize(Path);
        if (Dll <= 0) {
            ReportFigure(std::string("size: ") + Name, 0, TGoal::Information, 0,
                         "not built: skipped");
            continue;
        }
        State.counters[Counter] = Dll;
        ReportFigure(std::string("size: ") + Name + " / libvirede.so", Dll / Size,
                     TGoal::Information, 0,
                     std::to_string(static_cast<long>(Dll)) + " bytes, " + Path);
    }
}

}  // namespace

void RegisterLoadBenchmarks(const TBenchOptions &) {
    benchmark::RegisterBenchmark("BM_LibrarySize", BM_LibrarySize)->Iterations(1);
    benchmark::RegisterBenchmark("BM_Load", BM_Load)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
}

}  // namespace virede::bench
