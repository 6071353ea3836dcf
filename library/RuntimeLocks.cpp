// Windows only: the thread primitives of the compiler's C++ runtime, which
// the DLL links statically, without kernel objects, and its emulated
// thread-local storage with everything given back when the DLL unloads.
//
// The runtime's own locks (the emergency pool for exceptions, the guard of
// function-local statics, the locale) are created lazily and never
// destroyed, and the runtime's version of these functions gives each one a
// semaphore.  A host that loads and unloads the DLL many times would keep
// them all.  These versions, linked into the DLL ahead of the runtime's,
// keep each lock in its own words: a lock that is held is waited for by
// yielding the processor, which suits locks that are held for the length
// of a table update and are hardly ever contended.
//
// The runtime keeps its thread-local data (the state of exceptions in
// flight) in emulated thread-local storage, whose version in the runtime
// takes a TLS index and a semaphore that it never gives back: every load
// of the DLL that raised an error inside itself kept one of each, and the
// process's TLS indexes (1088) ran out after about a thousand loads, which
// ended the host.  The version here frees a thread's storage when the
// thread ends and everything when the DLL unloads (ReleaseThreadStorage).
#ifdef _WIN32

#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "RuntimeLocks.h"

extern "C" {

// The runtime's types, as its thread header gives them.
typedef unsigned long __gthread_key_t;
struct __gthread_once_t {
    int done;
    long started;
};
struct __gthread_mutex_t {
    long counter;  // -1 free, 0 held
    void *sema;    // never used here
};
struct __gthread_recursive_mutex_t {
    long counter;
    long depth;
    unsigned long owner;
    void *sema;
};

int __mingwthr_key_dtor(unsigned long, void (*)(void *));

int __gthr_win32_once(__gthread_once_t *, void (*)(void));
int __gthr_win32_key_create(__gthread_key_t *, void (*)(void *));
int __gthr_win32_key_delete(__gthread_key_t);
void *__gthr_win32_getspecific(__gthread_key_t);
int __gthr_win32_setspecific(__gthread_key_t, const void *);
void __gthr_win32_mutex_init_function(__gthread_mutex_t *);
int __gthr_win32_mutex_lock(__gthread_mutex_t *);
int __gthr_win32_mutex_trylock(__gthread_mutex_t *);
int __gthr_win32_mutex_unlock(__gthread_mutex_t *);
void __gthr_win32_mutex_destroy(__gthread_mutex_t *);
void __gthr_win32_recursive_mutex_init_function(__gthread_recursive_mutex_t *);
int __gthr_win32_recursive_mutex_lock(__gthread_recursive_mutex_t *);
int __gthr_win32_recursive_mutex_trylock(__gthread_recursive_mutex_t *);
int __gthr_win32_recursive_mutex_unlock(__gthread_recursive_mutex_t *);
int __gthr_win32_recursive_mutex_destroy(__gthread_recursive_mutex_t *);

}  // extern "C"

namespace {

// Waits for another thread: first by yielding, then by short sleeps.
void Backoff(unsigned &Round) {
    if (++Round < 64)
        SwitchToThread();
    else
        Sleep(1);
}

bool TryTake(long *Counter) { return InterlockedCompareExchange(Counter, 0, -1) == -1; }

void Take(long *Counter) {
    for (unsigned Round = 0; !TryTake(Counter);) Backoff(Round);
}

}  // namespace

extern "C" {

int __gthr_win32_once(__gthread_once_t *Once, void (*Function)(void)) {
    if (!Once || !Function) return EINVAL;
    if (!Once->done) {
        if (InterlockedIncrement(&Once->started) == 0) {
            Function();
            InterlockedExchange(reinterpret_cast<volatile long *>(&Once->done), 1);
        } else {
            for (unsigned Round = 0; !*static_cast<volatile int *>(&Once->done);) Backoff(Round);
        }
    }
    return 0;
}

int __gthr_win32_key_create(__gthread_key_t *Key, void (*Destructor)(void *)) {
    const DWORD Index = TlsAlloc();
    if (Index == TLS_OUT_OF_INDEXES) return static_cast<int>(GetLastError());
    *Key = Index;
    return Destructor ? __mingwthr_key_dtor(Index, Destructor) : 0;
}

int __gthr_win32_key_delete(__gthread_key_t Key) {
    return TlsFree(Key) ? 0 : static_cast<int>(GetLastError());
}

void *__gthr_win32_getspecific(__gthread_key_t Key) {
    const DWORD Saved = GetLastError();
    void *Value = TlsGetValue(Key);
    SetLastError(Saved);
    return Value;
}

int __gthr_win32_setspecific(__gthread_key_t Key, const void *Value) {
    return TlsSetValue(Key, const_cast<void *>(Value)) ? 0 : static_cast<int>(GetLastError());
}

void __gthr_win32_mutex_init_function(__gthread_mutex_t *M) {
    M->counter = -1;
    M->sema = nullptr;
}

int __gthr_win32_mutex_lock(__gthread_mutex_t *M) {
    Take(&M->counter);
    return 0;
}

int __gthr_win32_mutex_trylock(__gthread_mutex_t *M) { return TryTake(&M->counter) ? 0 : 1; }

int __gthr_win32_mutex_unlock(__gthread_mutex_t *M) {
    InterlockedExchange(&M->counter, -1);
    return 0;
}

void __gthr_win32_mutex_destroy(__gthread_mutex_t *) {}

void __gthr_win32_recursive_mutex_init_function(__gthread_recursive_mutex_t *M) {
    M->counter = -1;
    M->depth = 0;
    M->owner = 0;
    M->sema = nullptr;
}

int __gthr_win32_recursive_mutex_lock(__gthread_recursive_mutex_t *M) {
    const DWORD Me = GetCurrentThreadId();
    if (M->owner == Me) {
        ++M->depth;
        return 0;
    }
    Take(&M->counter);
    M->owner = Me;
    M->depth = 1;
    return 0;
}

int __gthr_win32_recursive_mutex_trylock(__gthread_recursive_mutex_t *M) {
    const DWORD Me = GetCurrentThreadId();
    if (M->owner == Me) {
        ++M->depth;
        return 0;
    }
    if (!TryTake(&M->counter)) return 1;
    M->owner = Me;
    M->depth = 1;
    return 0;
}

int __gthr_win32_recursive_mutex_unlock(__gthread_recursive_mutex_t *M) {
    if (--M->depth == 0) {
        M->owner = 0;
        InterlockedExchange(&M->counter, -1);
    }
    return 0;
}

int __gthr_win32_recursive_mutex_destroy(__gthread_recursive_mutex_t *) { return 0; }

// The compiler's description of one thread-local variable.
struct __emutls_object {
    uintptr_t size;
    uintptr_t align;
    union {
        uintptr_t offset;  // 1-based index of the variable, 0 before its first use
        void *ptr;
    } loc;
    void *templ;  // initial bytes, or null for zeros
};

void *__emutls_get_address(__emutls_object *);
void __emutls_register_common(__emutls_object *, uintptr_t, uintptr_t, void *);

}  // extern "C"

namespace {

// One thread's variables: Data[i] is the variable with offset i + 1.
struct TThreadStorage {
    TThreadStorage *Next;
    TThreadStorage *Previous;
    uintptr_t Size;
    void *Data[1];
};

long StorageLock = -1;                 // guards the list, the key and the count
TThreadStorage *AllStorage = nullptr;  // every thread's, for the unload
DWORD StorageKey = TLS_OUT_OF_INDEXES;
uintptr_t VariableCount = 0;

struct TStorageGuard {
    TStorageGuard() { Take(&StorageLock); }
    ~TStorageGuard() { InterlockedExchange(&StorageLock, -1); }
};

void Unlink(TThreadStorage *S) {
    if (S->Previous)
        S->Previous->Next = S->Next;
    else
        AllStorage = S->Next;
    if (S->Next) S->Next->Previous = S->Previous;
}

void Release(TThreadStorage *S) {
    for (uintptr_t i = 0; i < S->Size; ++i)
        if (S->Data[i]) std::free(static_cast<void **>(S->Data[i])[-1]);
    std::free(S);
}

// A variable's storage, aligned, its first bytes the template's; the
// address of the whole allocation stands just before it.
void *NewVariable(const __emutls_object *Object) {
    const uintptr_t Align = Object->align > sizeof(void *) ? Object->align : sizeof(void *);
    void *Raw = std::malloc(Object->size + Align + sizeof(void *));
    if (!Raw) std::abort();
    uintptr_t At = reinterpret_cast<uintptr_t>(Raw) + sizeof(void *);
    At = (At + Align - 1) & ~(Align - 1);
    void *Variable = reinterpret_cast<void *>(At);
    static_cast<void **>(Variable)[-1] = Raw;
    if (Object->templ)
        std::memcpy(Variable, Object->templ, Object->size);
    else
        std::memset(Variable, 0, Object->size);
    return Variable;
}

}  // namespace

extern "C" {

void __emutls_register_common(__emutls_object *Object, uintptr_t Size, uintptr_t Align,
                              void *Template) {
    if (Object->size < Size) {
        Object->size = Size;
        Object->templ = nullptr;
    }
    if (Object->align < Align) Object->align = Align;
    if (Template && Size == Object->size) Object->templ = Template;
}

void *__emutls_get_address(__emutls_object *Object) {
    uintptr_t Offset = __atomic_load_n(&Object->loc.offset, __ATOMIC_ACQUIRE);
    DWORD Key;
    {
        TStorageGuard Guard;
        if (StorageKey == TLS_OUT_OF_INDEXES) {
            StorageKey = TlsAlloc();
            if (StorageKey == TLS_OUT_OF_INDEXES) std::abort();
        }
        Key = StorageKey;
        if (Offset == 0) {
            Offset = Object->loc.offset;
            if (Offset == 0) {
                Offset = ++VariableCount;
                __atomic_store_n(&Object->loc.offset, Offset, __ATOMIC_RELEASE);
            }
        }
    }
    const DWORD SavedError = GetLastError();
    auto *S = static_cast<TThreadStorage *>(TlsGetValue(Key));
    SetLastError(SavedError);
    if (!S || Offset > S->Size) {
        const uintptr_t Size = Offset + 32;
        auto *Grown = static_cast<TThreadStorage *>(
            std::calloc(1, sizeof(TThreadStorage) + Size * sizeof(void *)));
        if (!Grown) std::abort();
        Grown->Size = Size;
        TStorageGuard Guard;
        if (S) {
            std::memcpy(Grown->Data, S->Data, S->Size * sizeof(void *));
            Unlink(S);
            std::free(S);
        }
        Grown->Next = AllStorage;
        if (AllStorage) AllStorage->Previous = Grown;
        AllStorage = Grown;
        S = Grown;
        TlsSetValue(Key, S);
    }
    void *&Variable = S->Data[Offset - 1];
    if (!Variable) Variable = NewVariable(Object);
    return Variable;
}

}  // extern "C"

namespace virede::library {

void ReleaseThreadStorage(bool AllThreads) {
    TStorageGuard Guard;
    if (StorageKey == TLS_OUT_OF_INDEXES) return;
    if (AllThreads) {
        while (AllStorage) {
            TThreadStorage *S = AllStorage;
            Unlink(S);
            Release(S);
        }
        TlsFree(StorageKey);
        StorageKey = TLS_OUT_OF_INDEXES;
        return;
    }
    auto *S = static_cast<TThreadStorage *>(TlsGetValue(StorageKey));
    if (!S) return;
    TlsSetValue(StorageKey, nullptr);
    Unlink(S);
    Release(S);
}

}  // namespace virede::library

#endif  // _WIN32
