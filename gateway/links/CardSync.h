// Keeps the sorted card list of every managed controller (one that an
// access group names) in step with what it must hold (access::ComputeList).
//
// The gateway owns such a list: entry i of the computed list is written at
// position i with the A form; positions past its end that held an entry
// get an entry that can never be granted (card 4294967295, valid on
// 2000-01-01 only).  What the controller holds is kept in the store
// (TAccessStore::HeldEntries), position by position, and written there
// only after the controller acknowledged the entries; the writes left are
// the positions whose content differs.  A restart goes on from there.
//
// The link workers call Share() for their controllers between log steps:
// at most MaxWritesPerShare writes each time, so the capture goes on.  A
// refusal or a missing reply marks the sync failed with the reason, and it
// is tried again after a back-off (1 s doubling to 60 s).  An access
// change wakes the workers at once (SetWake); changes made by another
// gateway on a shared store are read every ReloadMs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/store/AccessStore.h"
#include "gateway/config/Config.h"

namespace virede {
class TController;
}

namespace virede::gateway {

class TStore;
class TOwnership;

class TCardSync {
public:
    static constexpr int MaxWritesPerShare = 32;
    static constexpr int ReloadMs = 5000;
    using TClock = std::chrono::steady_clock;

    TCardSync(const TConfig &Config, TStore &Store, TOwnership &Ownership);
    ~TCardSync();
    // Wake(name): the worker of that controller has sync work now.
    void SetWake(std::function<void(const std::string &)> Wake) { FWake = std::move(Wake); }
    void Start();
    void Stop();

    // The access data changed: read again (on the sync's thread, at once).
    void Changed();
    // An access group names Controller: the gateway owns its sorted list.
    bool Managed(const std::string &Controller) const;
    // When Share has work for Controller; max() when none.
    TClock::time_point DueAt(const std::string &Controller) const;
    // Up to MaxWritesPerShare writes on C, already pointed at Controller
    // (a link worker's thread).
    void Share(const std::string &Controller, TController &C, std::chrono::milliseconds Timeout);
    // Every entry of Controller written again (a replaced controller).
    // False when Controller is not managed.
    bool ForceFull(const std::string &Controller);

    // {"controller", "state", "entries", "writes_left", "last_error",
    // "synced_at"}; Online: what the link worker says of it.
    nlohmann::json Status(const std::string &Controller, bool Online) const;
    std::vector<std::string> ManagedControllers() const;

private:
    struct TState {
        std::vector<THeldEntry> Target;
        std::map<int, THeldEntry> Held;
        bool Loaded = false;      // Held read from the store
        std::vector<int> Writes;  // positions that differ, ascending
        bool Failed = false;
        std::string LastError;
        std::string SyncedAt;
        int BackoffMs = 0;
        TClock::time_point RetryAt{};
    };
    void Reload();
    void Loop();
    static void Recompute(TState &S);

    const TConfig &FConfig;
    TStore &FStore;
    TOwnership &FOwnership;
    std::function<void(const std::string &)> FWake;

    mutable std::mutex FMutex;
    std::map<std::string, TState> FStates;  // the managed controllers

    std::mutex FLoopMutex;
    std::condition_variable FLoopWake;
    bool FDirty = true;
    bool FStopping = false;
    std::thread FThread;
};

}  // namespace virede::gateway
