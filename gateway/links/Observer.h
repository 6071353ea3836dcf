// What the link workers tell the outlets: a controller going online or
// offline, a door state read or changed through the gateway, a managed
// controller's card list found drifted and back in step.  Called on a
// worker thread; implementations must not block.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace virede::gateway {

class TObserver {
public:
    virtual ~TObserver() = default;
    virtual void ControllerStatus(const std::string & /*Controller*/, bool /*Online*/,
                                  const std::string & /*LastSeen*/) {}
    virtual void DoorState(const std::string & /*Controller*/, int /*Door*/,
                           const std::string & /*State*/) {}
    // The lockdown's state changed (its JSON: TLockdown::Summary).
    virtual void Lockdown(const std::string & /*State*/) {}
    // A swipe showed that Controller does not hold its computed card list
    // (Detail says which card and how); the whole list is being written
    // again (links/CardSync.h).
    virtual void OnDrift(const std::string & /*Controller*/, const std::string & /*Detail*/) {}
    // The list written again after a drift: Controller is in step.
    virtual void OnDriftEnded(const std::string & /*Controller*/) {}
};

// Hands every call on to each observer added.
class TObservers : public TObserver {
public:
    void Add(TObserver *Observer) {
        std::lock_guard Lock(FMutex);
        FObservers.push_back(Observer);
    }
    void ControllerStatus(const std::string &Controller, bool Online,
                          const std::string &LastSeen) override {
        std::lock_guard Lock(FMutex);
        for (TObserver *O : FObservers) O->ControllerStatus(Controller, Online, LastSeen);
    }
    void DoorState(const std::string &Controller, int Door, const std::string &State) override {
        std::lock_guard Lock(FMutex);
        for (TObserver *O : FObservers) O->DoorState(Controller, Door, State);
    }
    void Lockdown(const std::string &State) override {
        std::lock_guard Lock(FMutex);
        for (TObserver *O : FObservers) O->Lockdown(State);
    }
    void OnDrift(const std::string &Controller, const std::string &Detail) override {
        std::lock_guard Lock(FMutex);
        for (TObserver *O : FObservers) O->OnDrift(Controller, Detail);
    }
    void OnDriftEnded(const std::string &Controller) override {
        std::lock_guard Lock(FMutex);
        for (TObserver *O : FObservers) O->OnDriftEnded(Controller);
    }

private:
    std::mutex FMutex;
    std::vector<TObserver *> FObservers;
};

}  // namespace virede::gateway
