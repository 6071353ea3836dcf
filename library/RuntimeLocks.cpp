// Windows only: the thread primitives of the compiler's C++ runtime, which
// the DLL links statically, without kernel objects.
//
// The runtime's own locks (the emergency pool for exceptions, the guard of
// function-local statics, the locale) are created lazily and never
// destroyed, and the runtime's version of these functions gives each one a
// semaphore.  A host that loads and unloads the DLL many times would keep
// them all.  These versions, linked into the DLL ahead of the runtime's,
// keep each lock in its own words: a lock that is held is waited for by
// yielding the processor, which suits locks that are held for the length
// of a table update and are hardly ever contended.
#ifdef _WIN32

#include <windows.h>

#include <cerrno>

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

}  // extern "C"

#endif  // _WIN32
