// What the link workers tell the outlets: a controller going online or
// offline, a door state read or changed through the gateway, a door
// command accepted, an event stored, a managed controller's card list
// found drifted and back in step; and what the gateway's own parts tell
// them (the lockdown, an alarm).  Called on a worker thread (or the
// part's own); implementations must not block.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "records/RecordLayout.h"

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
    // A door command the controller accepted (door-open, door-force-open,
    // ...), with the state it leaves the door in ("open", "forced-open").
    virtual void DoorCommanded(const std::string & /*Controller*/, int /*Door*/,
                               const std::string & /*State*/) {}
    // A record newly stored (not a repeat) with its id and what it says.
    virtual void EventStored(const std::string & /*Controller*/, int64_t /*Id*/,
                             const TDecoded & /*Decoded*/, bool /*Live*/) {}
    // An alarm was raised or changed (its JSON, gateway/alarms/Alarms.h),
    // and the number of active alarms after it.
    virtual void Alarm(const std::string & /*Controller*/, const std::string & /*Json*/,
                       int64_t /*Active*/) {}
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
    void DoorCommanded(const std::string &Controller, int Door, const std::string &State) override {
        std::lock_guard Lock(FMutex);
        for (TObserver *O : FObservers) O->DoorCommanded(Controller, Door, State);
    }
    void EventStored(const std::string &Controller, int64_t Id, const TDecoded &Decoded,
                     bool Live) override {
        std::lock_guard Lock(FMutex);
        for (TObserver *O : FObservers) O->EventStored(Controller, Id, Decoded, Live);
    }
    void Alarm(const std::string &Controller, const std::string &Json, int64_t Active) override {
        std::lock_guard Lock(FMutex);
        for (TObserver *O : FObservers) O->Alarm(Controller, Json, Active);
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
