// The counting allocator of the benchmark program: glibc's malloc family
// replaced by thin wrappers around glibc's own entry points, and the global
// operator new and delete replaced by the same counting code.  Everything
// that allocates in the process, the shared library and the C++ runtime
// included, reaches these functions.
#include "AllocationCounter.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
// The counting code calls these entry points and not malloc or free, because those names are
// defined below and calling them from here would count twice or recurse without end.
void *__libc_malloc(size_t Size);
void *__libc_calloc(size_t Count, size_t Size);
void *__libc_realloc(void *Pointer, size_t Size);
void *__libc_memalign(size_t Alignment, size_t Size);
void __libc_free(void *Pointer);
}

namespace {

// Trivial and constant-initialised, so that a thread's first access
// allocates nothing itself.
struct TThreadCounter {
    bool Armed;
    uint64_t Allocations;
    uint64_t Frees;
    uint64_t Bytes;
};
// One copy for each thread, so the counting needs no lock or atomic, and arming one thread leaves
// Armed false on the others.
constinit thread_local TThreadCounter Counter{};

// Runs before the memory is asked for, so a request that then fails is counted as well.
inline void CountAllocation(size_t Size) {
    if (Counter.Armed) {
        ++Counter.Allocations;
        Counter.Bytes += Size;
    }
}

inline void CountFree(void *Pointer) {
    if (Pointer && Counter.Armed) ++Counter.Frees;
}

// Takes memory from glibc directly, so one new counts once. The count stands before the loop and
// before the size is raised: a retry adds nothing, and new of 0 bytes counts as one allocation of
// 0 bytes.
void *NewOrThrow(size_t Size) {
    CountAllocation(Size);
    if (Size == 0) Size = 1;
    for (;;) {
        if (void *P = __libc_malloc(Size)) return P;
        std::new_handler Handler = std::get_new_handler();
        if (!Handler) throw std::bad_alloc();
        // The handler must free some memory, throw or end the program; if it just returns, the
        // loop tries again.
        Handler();
    }
}

// Same protocol as NewOrThrow. Memory from __libc_memalign is released with __libc_free, so the
// aligned deletes need no path of their own.
void *AlignedNewOrThrow(size_t Size, std::align_val_t Alignment) {
    CountAllocation(Size);
    if (Size == 0) Size = 1;
    for (;;) {
        if (void *P = __libc_memalign(static_cast<size_t>(Alignment), Size)) return P;
        std::new_handler Handler = std::get_new_handler();
        if (!Handler) throw std::bad_alloc();
        Handler();
    }
}

}  // namespace

namespace virede::bench {

// There is one counter per thread, so arming again inside an armed stretch restarts from zero and
// loses the outer count.
void ArmAllocationCounter() {
    Counter.Allocations = Counter.Frees = Counter.Bytes = 0;
    Counter.Armed = true;
}

TAllocationCount DisarmAllocationCounter() {
    Counter.Armed = false;
    return {Counter.Allocations, Counter.Frees, Counter.Bytes};
}

}  // namespace virede::bench

// --- the malloc family -------------------------------------------------------
extern "C" {

void *malloc(size_t Size) {
    CountAllocation(Size);
    return __libc_malloc(Size);
}

void *calloc(size_t Count, size_t Size) {
    // Counts one allocation of the whole block: calloc(4, 25) adds 100 bytes.
    CountAllocation(Count * Size);
    return __libc_calloc(Count, Size);
}

void *realloc(void *Pointer, size_t Size) {
    // Counts as one allocation of the full new size, with no free: growing a block from 100 to 200
    // bytes adds 200.
    CountAllocation(Size);
    return __libc_realloc(Pointer, Size);
}

void free(void *Pointer) {
    CountFree(Pointer);
    __libc_free(Pointer);
}

void *memalign(size_t Alignment, size_t Size) {
    CountAllocation(Size);
    return __libc_memalign(Alignment, Size);
}

void *aligned_alloc(size_t Alignment, size_t Size) {
    CountAllocation(Size);
    return __libc_memalign(Alignment, Size);
}

int posix_memalign(void **Result, size_t Alignment, size_t Size) {
    // A power of two shares no bit with its predecessor: 16 & 15 is 0 and passes, 24 & 23 is 16
    // and is refused. A refused call is not counted.
    if (Alignment < sizeof(void *) || (Alignment & (Alignment - 1)) != 0) return EINVAL;
    CountAllocation(Size);
    void *P = __libc_memalign(Alignment, Size);
    if (!P) return ENOMEM;
    *Result = P;
    return 0;
}

}  // extern "C"

// --- the global operator new and delete --------------------------------------
void *operator new(size_t Size) { return NewOrThrow(Size); }
void *operator new[](size_t Size) { return NewOrThrow(Size); }
void *operator new(size_t Size, const std::nothrow_t &) noexcept {
    // An exception leaving a noexcept function would end the program, so bad_alloc, or whatever
    // the new handler throws, becomes a null result.
    try {
        return NewOrThrow(Size);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](size_t Size, const std::nothrow_t &) noexcept {
    try {
        return NewOrThrow(Size);
    } catch (...) {
        return nullptr;
    }
}
void *operator new(size_t Size, std::align_val_t Alignment) {
    return AlignedNewOrThrow(Size, Alignment);
}
void *operator new[](size_t Size, std::align_val_t Alignment) {
    return AlignedNewOrThrow(Size, Alignment);
}

void operator delete(void *Pointer) noexcept {
    CountFree(Pointer);
    __libc_free(Pointer);
}
void operator delete[](void *Pointer) noexcept {
    CountFree(Pointer);
    __libc_free(Pointer);
}
// The sized and aligned forms ignore their extra arguments, since glibc finds the block from the
// pointer alone.
void operator delete(void *Pointer, size_t) noexcept {
    CountFree(Pointer);
    __libc_free(Pointer);
}
void operator delete[](void *Pointer, size_t) noexcept {
    CountFree(Pointer);
    __libc_free(Pointer);
}
void operator delete(void *Pointer, std::align_val_t) noexcept {
    CountFree(Pointer);
    __libc_free(Pointer);
}
void operator delete[](void *Pointer, std::align_val_t) noexcept {
    CountFree(Pointer);
    __libc_free(Pointer);
}
void operator delete(void *Pointer, size_t, std::align_val_t) noexcept {
    CountFree(Pointer);
    __libc_free(Pointer);
}
void operator delete[](void *Pointer, size_t, std::align_val_t) noexcept {
    CountFree(Pointer);
    __libc_free(Pointer);
}
