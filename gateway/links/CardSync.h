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
// The store is written a window at a time (FlushEntries entries, FlushMs
// at most, one transaction): before the first write of a window its
// positions are made unsure in the store (one statement), so that a kill
// inside the window has them written again, never believed.
//
// The link workers call Share() for their controllers between log steps:
// at most MaxWritesPerShare writes each time, so the capture goes on.  A
// refusal or a missing reply marks the sync failed with the reason, and it
// is tried again after a back-off (1 s doubling to 60 s).  An access
// change wakes the workers at once (SetWake); changes made by another
// gateway on a shared store are heard at once on PostgreSQL (Changed() from
// TStore::Listen) and read besides every ReloadMs (store.poll_ms).
//
// Drift: the protocol cannot read a list back, so the swipes tell.  A live
// swipe on a controller in step for at least DriftGraceMs that is denied
// as an unknown card it should hold, or granted from the sorted list for a
// card it should not hold, marks it drifted (Seen): the observers hear of
// it (OnDrift), every entry is written again as after ForceFull, and once
// the last one is acknowledged they hear that it ended (OnDriftEnded).
// The grace keeps a swipe logged before the last writes, and read after
// them, from being taken for drift.  A card granted that the list does
// not hold sits at a position the gateway never wrote: the DriftClearSpan
// positions past the last one it knows get the never-granted entry too.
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
#include "records/RecordLayout.h"

namespace virede {
class TController;
}

namespace virede::gateway {

class TStore;
class TOwnership;
class TObserver;

class TCardSync {
public:
    static constexpr int MaxWritesPerShare = 64;
    static constexpr int ReloadMs = 5000;
    static constexpr int DriftGraceMs = 2000;
    static constexpr int DriftClearSpan = 64;
    // The store learns what was acknowledged a window at a time: at most
    // FlushEntries entries or FlushMs after the first of them.
    static constexpr size_t FlushEntries = 1024;
    static constexpr int FlushMs = 250;
    using TClock = std::chrono::steady_clock;

    TCardSync(const TConfig &Config, TStore &Store, TOwnership &Ownership);
    ~TCardSync();
    // Wake(name): the worker of that controller has sync work now.
    void SetWake(std::function<void(const std::string &)> Wake) { FWake = std::move(Wake); }
    // Who hears of drift (OnDrift, OnDriftEnded); set before Start.
    void SetObserver(TObserver *Observer) { FObserver = Observer; }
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
    // An event just committed for Controller (a link worker's thread):
    // looks for drift, and starts the re-send when it finds it.
    void Seen(const std::string &Controller, const TDecoded &Event, bool Live);
    // A drift this process did not see (its alarm is still open from an
    // earlier run, or from the gateway that held Controller before): the
    // whole list is written again as after a drift seen here, and its end
    // told (OnDriftEnded).  Started (or under way), NotManaged (no group
    // names Controller: nothing to write, the drift is over), or NotYet
    // (the access data or the held list not read yet with this gateway
    // holding the lease: asked again later).
    enum class TResume { Started, NotManaged, NotYet };
    TResume ResumeDrift(const std::string &Controller);

    // {"controller", "state", "entries", "writes_left", "last_error",
    // "synced_at", "drift"}; drift: null, or the last drift seen
    // {"detail", "at", "count"}; Online: what the link worker says of it.
    nlohmann::json Status(const std::string &Controller, bool Online) const;
    std::vector<std::string> ManagedControllers() const;
    // What the outlets send of a drift (Detail) and of its end (nullptr),
    // the same JSON text on the event stream and MQTT:
    // {"at", "controller", "detail", "state": "drifted"|"in-sync"}.
    static std::string DriftNotice(const std::string &Controller, const std::string *Detail);

private:
    struct TState {
        std::vector<THeldEntry> Target;
        std::map<int, THeldEntry> Held;
        bool Loaded = false;       // Held read from the store
        bool LoadedOwned = false;  // ... while this gateway held the lease
        std::vector<int> Writes;   // positions that differ, ascending
        bool Failed = false;
        std::string LastError;
        std::string SyncedAt;
        int BackoffMs = 0;
        TClock::time_point RetryAt{};
        // Since when no write is left (max() while some are).
        TClock::time_point InSyncSince = TClock::time_point::max();
        bool Drifted = false;  // written again after a drift, not yet done
        std::string DriftDetail, DriftAt;
        uint64_t Drifts = 0;
        uint64_t Generation = 0;  // one more with each Recompute
        // Acknowledged, not yet in the store (a window of the flush), and
        // since when; the positions doubted in the store for the window.
        std::vector<std::pair<int, THeldEntry>> Unstored;
        TClock::time_point UnstoredSince{};
        int DoubtedFrom = -1, DoubtedTo = -1;
    };
    void Reload();
    void Loop();
    static void Recompute(TState &S);
    // Every entry of S unsure (in memory; the caller doubts the store's).
    static void Doubt(TState &S);

    const TConfig &FConfig;
    TStore &FStore;
    TOwnership &FOwnership;
    std::function<void(const std::string &)> FWake;
    TObserver *FObserver = nullptr;

    mutable std::mutex FMutex;
    std::map<std::string, TState> FStates;  // the managed controllers
    bool FReloaded = false;                 // the access data read once

    std::mutex FLoopMutex;
    std::condition_variable FLoopWake;
    bool FDirty = true;
    bool FStopping = false;
    std::thread FThread;
};

}  // namespace virede::gateway
