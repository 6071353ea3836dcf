// Counts the heap allocations that one thread makes while it is armed.
//
// The benchmark program replaces malloc, calloc, realloc, the aligned
// forms and the global operator new and delete, so every allocation in the
// process passes through the counters: those of the statically linked
// core, of the shared library and of the C++ runtime alike.  Only the
// thread that armed the counter is counted, so the responder threads and
// the benchmark framework do not disturb the figure.
#pragma once

#include <cstdint>

namespace virede::bench {

struct TAllocationCount {
    uint64_t Allocations = 0;  // malloc, calloc, realloc, aligned forms, operator new
    uint64_t Frees = 0;        // free and operator delete of a non-null pointer
    uint64_t Bytes = 0;        // bytes asked for
};

// Starts counting on the calling thread, from zero.
void ArmAllocationCounter();
// Stops counting on the calling thread and gives what was counted.
TAllocationCount DisarmAllocationCounter();

// Counts what Body allocates on the calling thread.
template <typename F>
TAllocationCount CountAllocations(F &&Body) {
    ArmAllocationCounter();
    Body();
    return DisarmAllocationCounter();
}

}  // namespace virede::bench
