// A reader-writer lock for the library's few shared tables.  On Windows a
// slim reader-writer lock of the system, so that the DLLs need no thread
// library of the compiler's runtime (whose per-thread data would outlive
// every unload); elsewhere std::shared_mutex.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <shared_mutex>
#endif

namespace virede::platform {

class TSharedLock {
public:
    TSharedLock() = default;
    TSharedLock(const TSharedLock &) = delete;
    TSharedLock &operator=(const TSharedLock &) = delete;
#ifdef _WIN32
    void Lock() { AcquireSRWLockExclusive(&FLock); }
    void Unlock() { ReleaseSRWLockExclusive(&FLock); }
    void LockShared() { AcquireSRWLockShared(&FLock); }
    void UnlockShared() { ReleaseSRWLockShared(&FLock); }

private:
    SRWLOCK FLock = SRWLOCK_INIT;
#else
    void Lock() { FLock.lock(); }
    void Unlock() { FLock.unlock(); }
    void LockShared() { FLock.lock_shared(); }
    void UnlockShared() { FLock.unlock_shared(); }

private:
    std::shared_mutex FLock;
#endif
};

// Holds the lock exclusively for its scope.
class TExclusive {
public:
    explicit TExclusive(TSharedLock &L) : FLock(L) { FLock.Lock(); }
    ~TExclusive() { FLock.Unlock(); }
    TExclusive(const TExclusive &) = delete;
    TExclusive &operator=(const TExclusive &) = delete;

private:
    TSharedLock &FLock;
};

// Holds a share of the lock for its scope.
class TShared {
public:
    explicit TShared(TSharedLock &L) : FLock(L) { FLock.LockShared(); }
    ~TShared() { FLock.UnlockShared(); }
    TShared(const TShared &) = delete;
    TShared &operator=(const TShared &) = delete;

private:
    TSharedLock &FLock;
};

}  // namespace virede::platform
