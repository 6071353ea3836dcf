// Shared parts of the link tests: an in-memory store that can be told to
// fail, an observer that records what it is told, and a gateway core
// (ownership and workers) over controllers of the real simulator.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "gateway/config/Config.h"
#include "gateway/links/LinkWorker.h"
#include "gateway/links/Observer.h"
#include "gateway/links/Ownership.h"
#include "gateway/store/Store.h"

namespace virede::gateway::test {

// Stands in for the real store by keeping events and leases in memory, with counters a test can
// read back. One plain mutex guards the lists, leases and counters. The two switches are atomic,
// because a test flips them while other threads are inside the store. Nothing removes an event, so
// ids and counts can be taken from the size of the list.
class TMemoryStore : public TStore {
public:
    std::atomic<bool> FailCommits{false};  // every commit throws, as a full disk would
    // While set, an event handed over (SubmitEvent) is committed only once
    // it is cleared again (10 s at most): a commit that outlasts the pause
    // before the acknowledgement.
    std::atomic<bool> HoldCommits{false};

    std::future<TCommitResult> SubmitEvent(std::shared_ptr<const TNewEvent> E) override {
        // The switch is read once, at hand-over: an event submitted while it is clear takes the
        // base class path, even if the switch is set a moment later.
        if (!HoldCommits) return TStore::SubmitEvent(std::move(E));
        {
            // The lock covers only the counter. It has to be free again before the wait, since
            // CommitEvent takes the same non-recursive mutex.
            std::lock_guard Lock(FMutex);
            ++FHeld;
        }
        // The task holds its own shared pointer, so the event outlives the caller's. An exception
        // from CommitEvent travels in the future and appears at get(). A future from std::async
        // also waits in its destructor, so dropping it blocks until the held commit has ended.
        return std::async(std::launch::async, [this, E] {
            const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (HoldCommits && std::chrono::steady_clock::now() < Until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return CommitEvent(*E);
        });
    }

    TCommitResult CommitEvent(const TNewEvent &E) override {
        std::lock_guard Lock(FMutex);
        // Counted before the failure switch is looked at, so CommitCalls includes attempts that
        // threw and repeats that stored nothing.
        ++FCommitCalls;
        if (FailCommits) throw TStoreError("database or disk is full (test)");
        const uint16_t Tag = RecordTag(E.Raw);
        // An event is a repeat when controller, tag and raw record all match a stored one. It then
        // gets the old id and true, and the list stays as it is. With three events stored, a
        // resend of the second returns {2, true}, while a new record returns {4, false}.
        for (const TEvent &Old : FEvents)
            if (Old.Controller == E.Controller && Old.Tag == Tag && Old.Raw == E.Raw) {
                ++FRepeats;
                return {Old.Id, true};
            }
        TEvent New;
        // Ids start at 1 and follow the position in the list, which is why LastEventId can simply
        // return the size.
        New.Id = static_cast<int64_t>(FEvents.size()) + 1;
        New.Controller = E.Controller;
        New.Tag = Tag;
        New.Raw = E.Raw;
        New.ReceivedAt = E.ReceivedAt;
        New.Decoded = E.Decoded;
        FEvents.push_back(New);
        return {New.Id, false};
    }
    std::vector<TEvent> Events(const TEventFilter &F) override {
        std::lock_guard Lock(FMutex);
        std::vector<TEvent> Out;
        // Only the controller narrows the result; an empty name matches every event. Events come
        // back as copies in commit order.
        for (const TEvent &E : FEvents)
            if (F.Controller.empty() || E.Controller == F.Controller) Out.push_back(E);
        return Out;
    }
    int64_t LastEventId() override {
        std::lock_guard Lock(FMutex);
        return static_cast<int64_t>(FEvents.size());
    }
    int64_t EventCount(const std::string &Controller) override {
        TEventFilter F;
        F.Controller = Controller;
        // Events takes the mutex itself, so this method must not hold it; locking here as well
        // would deadlock.
        return static_cast<int64_t>(Events(F).size());
    }
    // From here on, calls that have no bearing on the stored events get fixed answers. SetCursor
    // discards its value, so Cursor stays 0.
    std::vector<THourCount> EventsPerHour(const std::string &) override { return {}; }
    int64_t Audit(const TAuditEntry &) override { return 1; }
    std::string TryLease(const std::string &Resource, const std::string &Owner,
                         int LeaseS) override {
        std::lock_guard Lock(FMutex);
        const auto Now = std::chrono::steady_clock::now();
        auto &L = FLeases[Resource];
        // The lease is granted if nobody holds it, if the holder asks again (a renewal), or if it
        // has run out. The caller learns the outcome by comparing the returned name with its own.
        // Say A takes 15 s: B asking after 5 s gets "A" back and changes nothing, but after 15 s B
        // becomes the holder.
        if (L.first.empty() || L.first == Owner || L.second <= Now)
            L = {Owner, Now + std::chrono::seconds(LeaseS)};
        return L.first;
    }
    void ReleaseLease(const std::string &Resource, const std::string &Owner) override {
        std::lock_guard Lock(FMutex);
        // Only the current holder can release, so a late release by a former owner leaves the new
        // owner's lease alone.
        if (FLeases[Resource].first == Owner) FLeases.erase(Resource);
    }
    std::string LeaseHolder(const std::string &Resource) override {
        std::lock_guard Lock(FMutex);
        const auto It = FLeases.find(Resource);
        // A lease that has run out counts as having no holder, although its entry stays in the map
        // until it is taken over or released. The limit matches TryLease: at the exact expiry time
        // it is already free.
        return It == FLeases.end() || It->second.second <= std::chrono::steady_clock::now()
                   ? std::string()
                   : It->second.first;
    }
    int64_t Cursor(const std::string &) override { return 0; }
    void SetCursor(const std::string &, int64_t) override {}
    int SchemaVersion() override { return 1; }
    double CommitSecondsTotal() override { return 0; }
    uint64_t Commits() override { return 0; }
    bool Healthy() override { return true; }
    std::string Describe() override { return "memory"; }

    int CommitCalls() {
        std::lock_guard Lock(FMutex);
        return FCommitCalls;
    }
    int Repeats() {
        std::lock_guard Lock(FMutex);
        return FRepeats;
    }
    int Held() {
        std::lock_guard Lock(FMutex);
        return FHeld;
    }
    size_t Count() {
        std::lock_guard Lock(FMutex);
        return FEvents.size();
    }
    std::vector<TEvent> All() { return Events(TEventFilter{}); }

private:
    // Not recursive: a method that holds it must not call another one that locks.
    std::mutex FMutex;
    std::vector<TEvent> FEvents;
    int FCommitCalls = 0;
    int FRepeats = 0;
    int FHeld = 0;
    // Resource to its holder and the time the lease runs out, on the steady clock so that changes
    // of the wall clock don't matter.
    std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>> FLeases;
};

// Appends each report in order of arrival under a mutex. The getters return copies, so a test can
// examine them while further reports come in.
class TRecordingObserver : public TObserver {
public:
    void ControllerStatus(const std::string &Controller, bool Online,
                          const std::string &) override {
        std::lock_guard Lock(FMutex);
        FStatuses.emplace_back(Controller, Online);
    }
    void DoorState(const std::string &Controller, int Door, const std::string &State) override {
        std::lock_guard Lock(FMutex);
        FDoors.emplace_back(Controller, Door, State);
    }
    std::vector<std::pair<std::string, bool>> Statuses() {
        std::lock_guard Lock(FMutex);
        return FStatuses;
    }
    std::vector<std::tuple<std::string, int, std::string>> Doors() {
        std::lock_guard Lock(FMutex);
        return FDoors;
    }
    // How often Controller was reported with Online.
    int Count(const std::string &Controller, bool Online) {
        std::lock_guard Lock(FMutex);
        return static_cast<int>(
            std::count(FStatuses.begin(), FStatuses.end(), std::make_pair(Controller, Online)));
    }

private:
    std::mutex FMutex;
    std::vector<std::pair<std::string, bool>> FStatuses;
    std::vector<std::tuple<std::string, int, std::string>> FDoors;
};

// Serial stays empty, which is how MakeConfig recognises a UDP controller. Controllers given the
// same port get the same Udp text and therefore share a link.
inline TControllerConfig UdpController(const std::string &Name, uint16_t Port, int Address,
                                       int TimeoutMs = 500, int PollMs = 100) {
    TControllerConfig C;
    C.Name = Name;
    C.UdpHost = "127.0.0.1";
    C.UdpPort = Port;
    C.Udp = "127.0.0.1:" + std::to_string(Port);
    C.Address = static_cast<uint8_t>(Address);
    C.TimeoutMs = TimeoutMs;
    C.PollMs = PollMs;
    return C;
}

inline TControllerConfig SerialController(const std::string &Name, const std::string &Path,
                                          int Address, int TimeoutMs = 500, int PollMs = 100) {
    TControllerConfig C;
    C.Name = Name;
    C.Serial = Path;
    C.Address = static_cast<uint8_t>(Address);
    C.TimeoutMs = TimeoutMs;
    C.PollMs = PollMs;
    return C;
}

// The controllers, grouped into links by their endpoint or device.
inline TConfig MakeConfig(std::vector<TControllerConfig> Controllers, int LeaseS = 15) {
    TConfig Config;
    Config.Gateway.Id = "gw-test";
    Config.Gateway.LeaseS = LeaseS;
    // Moved in before the loop, because the links store indexes into this final vector.
    Config.Controllers = std::move(Controllers);
    for (size_t i = 0; i < Config.Controllers.size(); ++i) {
        const TControllerConfig &C = Config.Controllers[i];
        const std::string Key = C.Serial.empty() ? "udp:" + C.Udp : "serial:" + C.Serial;
        auto It = std::find_if(Config.Links.begin(), Config.Links.end(),
                               [&](const TLinkConfig &L) { return L.Key == Key; });
        if (It == Config.Links.end()) {
            Config.Links.push_back({Key, {}});
            // push_back may reallocate the vector and invalidate It, so the iterator is taken
            // afresh.
            It = Config.Links.end() - 1;
        }
        // Links refer to controllers by index. Three controllers on ports 5000, 5001 and 5000 give
        // two links, holding {0, 2} and {1}.
        It->Controllers.push_back(i);
    }
    return Config;
}

// Ownership and workers over a memory store, stopped in reverse order.
class TCore {
public:
    explicit TCore(TConfig Config) : FConfig(std::move(Config)) {
        std::vector<std::string> Names;
        // Reads FConfig, since the parameter Config has already been moved from.
        for (const auto &C : FConfig.Controllers) Names.push_back(C.Name);
        FOwnership =
            std::make_unique<TOwnership>(Store, FConfig.Gateway.Id, FConfig.Gateway.LeaseS, Names);
        FWorkers = std::make_unique<TWorkers>(FConfig, Store, Observer, *FOwnership);
    }
    // Runs after a test's own Stop too, so stopping the workers and the ownership must tolerate a
    // second call.
    ~TCore() { Stop(); }
    void Start() {
        FOwnership->Start();
        FWorkers->Start();
    }
    void Stop() {
        FWorkers->Stop();
        FOwnership->Stop();
    }
    TWorkers &Workers() { return *FWorkers; }
    TOwnership &Ownership() { return *FOwnership; }
    const TConfig &Config() const { return FConfig; }

    TResult Run(const std::string &Controller, const std::string &Operation, nlohmann::json Args,
                int DeadlineMs = 3000) {
        // An unknown operation is a mistake in the test and throws. An unknown controller or bad
        // arguments come back as a result, so that tests can check the outcome.
        const TOperation *Op = FindOperation(Operation);
        if (!Op) throw std::runtime_error("no operation " + Operation);
        // As an outlet does: the controller found once, the arguments checked once.
        const std::optional<TControllerRef> Target = FWorkers->Find(Controller);
        if (!Target)
            return TResult{TOutcome::NotFound, nlohmann::json::object(),
                           "no controller " + Controller};
        std::string Error;
        const std::optional<TCheckedArguments> Checked =
            CheckArguments(*Op, std::move(Args), Error);
        if (!Checked) return TResult{TOutcome::BadInput, nlohmann::json::object(), Error};
        // The deadline is an absolute time, counted from here, after the lookup and the argument
        // check.
        return FWorkers->Run(*Target, *Checked,
                             TClock::now() + std::chrono::milliseconds(DeadlineMs));
    }
    TControllerStatus Status(const std::string &Name) {
        for (const TControllerStatus &S : FWorkers->Status())
            if (S.Name == Name) return S;
        throw std::runtime_error("no status of " + Name);
    }

    // Declared ahead of the ownership and workers that are built on them. Members are destroyed in
    // reverse order, so the store and observer outlive both.
    TMemoryStore Store;
    TRecordingObserver Observer;

private:
    TConfig FConfig;
    std::unique_ptr<TOwnership> FOwnership;
    std::unique_ptr<TWorkers> FWorkers;
};

// Polls Condition every 20 ms until it holds or TimeoutMs passed.
inline bool WaitFor(const std::function<bool()> &Condition, int TimeoutMs = 10000) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (std::chrono::steady_clock::now() < End) {
        if (Condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the time is up catches a condition that came true during the final
    // sleep. It also means a timeout of 0 still tests the condition once.
    return Condition();
}

}  // namespace virede::gateway::test
