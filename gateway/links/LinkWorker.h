// One worker per link (a serial line, or one UDP endpoint): it owns the
// link's one TController and serialises every exchange on it.  Between
// commands it drains the logs of its controllers: at once while records
// remain, every poll_ms when empty.  API commands go first, yet after each
// command the controller it went to gets up to two log steps and every
// other controller that is due one: while records remain, capture gets at
// least one log step per command however many commands wait, and a
// controller's log shrinks even though each door command adds a record.  A
// command that cannot start before its deadline ends as busy, and no
// caller waits without bound.
//
// Door states: a door-status read (ReadDoor) is answered from the last
// read of that door on the wire (by a door-status command or a follow-up
// read) while it is younger than 1000 ms and no command went to the door
// since; else it is queued once, and the requests that come while it
// waits or runs share it.
//
// Exactly once: a record is read without acknowledgement, committed to the
// store, and only then acknowledged.  The worker hands the record to the
// store's writer and keeps the pause the controller wants before an
// acknowledgement meanwhile; it takes the commit's result after the pause
// (normally ready by then, so no wake-up for it) and acknowledges only
// when the commit succeeded and the store is still healthy.  A record delivered again after a
// crash between commit and acknowledgement is recognised by the store as
// a repeat and acknowledged again, not stored twice.  When the store
// fails, nothing is acknowledged: the controller keeps the record, the
// error becomes the controller's LastError and the worker tries again
// after about 500 ms.
//
// A controller that gives no reply to 3 requests in a row is offline (the
// observers are told, with the time it was last seen); it is then polled
// with a back-off that doubles from poll_ms up to 30 s, and is online
// again with its first reply.  A serial port that fails (the adapter
// pulled) is closed and opened again before the next exchange.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/links/CardSync.h"
#include "gateway/config/Config.h"
#include "gateway/operations/OperationTable.h"
#include "gateway/operations/Outcome.h"

namespace virede::gateway {

class TStore;
class TObserver;
class TOwnership;

struct TControllerStatus {
    std::string Name;
    std::string Link;  // "udp:HOST:PORT" or "serial:PATH"
    int Address = 0;
    bool Online = false;
    std::string LastSeen;  // ISO 8601 UTC, empty: never
    std::string LastError;
    uint64_t Exchanges = 0;
    uint64_t Failures = 0;  // refusals and malformed replies
    uint64_t NoReplies = 0;
    uint64_t EventsStored = 0;  // by this process
    bool Owned = true;
    std::string Owner;  // lease holder
};

using TCommand = std::function<TResult(TController &)>;
using TClock = std::chrono::steady_clock;

class TLinkWorker {
public:
    TLinkWorker(const TConfig &Config, const TLinkConfig &Link, TStore &Store, TObserver &Observer,
                TOwnership &Ownership, TCardSync *Sync = nullptr);
    ~TLinkWorker();
    void Start();
    // Lets the exchange in flight finish, answers queued commands as busy,
    // and ends the thread.
    void Stop();

    // Runs Command on the link's controller in Slot (its place in the
    // link's list of controllers) when the worker gets to it.  Busy when it
    // has not started by Deadline; the wait for its end is bounded by the
    // controller's time-out on top.  By: who sent it; the record that an
    // accepted door command makes the controller log, read within a few
    // seconds, is stored with that name (TEvent::By).
    TResult Run(size_t Slot, TCommand Command, TClock::time_point Deadline,
                const std::string &By = {});
    // Door's state on the controller in Slot: the state last read from the
    // wire when that is younger than a second and no command went to the
    // door since, else Read (a door-status command) run as Run does; the
    // requests that come while that read waits or runs share it.
    TResult ReadDoor(size_t Slot, int Door, TCommand Read, TClock::time_point Deadline);

    std::vector<TControllerStatus> Status() const;
    // Looks at once whether a controller is due (the card sync has work).
    void Nudge();
    size_t QueueDepth() const;
    bool Running() const;
    const std::string &Key() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

class TWorkers;

// A controller of the configuration as the workers serve it: found once by
// its name (TWorkers::Find), then used as it is for the ownership check and
// the run.  Valid as long as the TWorkers that gave it.
class TControllerRef {
public:
    const std::string &Name() const { return FConfig->Name; }

private:
    friend class TWorkers;
    TControllerRef(const TControllerConfig &Config, TLinkWorker &Worker, size_t Slot)
        : FConfig(&Config), FWorker(&Worker), FSlot(Slot) {}
    const TControllerConfig *FConfig;
    TLinkWorker *FWorker;
    size_t FSlot;
};

// Every worker of the configuration, and the controller names they serve.
class TWorkers {
public:
    TWorkers(const TConfig &Config, TStore &Store, TObserver &Observer, TOwnership &Ownership);
    ~TWorkers();
    void Start();
    void Stop();
    // The controller named Name, or nothing when the configuration does
    // not list it.
    std::optional<TControllerRef> Find(const std::string &Name) const;
    // The checked arguments' operation on Controller: NotOwner (Data
    // "owner") while another gateway holds it, else the operation's result.
    // By: who sent it (the operator's or token's name, "mqtt:CLIENT"), as
    // TLinkWorker::Run keeps it.
    TResult Run(const TControllerRef &Controller, const TCheckedArguments &Arguments,
                TClock::time_point Deadline, const std::string &By = {});
    // A check before every run (the lockdown's): a result to give instead
    // of running, or nothing.  Set once, before the workers start.
    using TGate = std::function<std::optional<TResult>(const std::string &Controller,
                                                       const TCheckedArguments &Arguments)>;
    void SetGate(TGate Gate) { FGate = std::move(Gate); }
    std::vector<TControllerStatus> Status() const;
    struct TLinkStatus {
        std::string Key;
        size_t QueueDepth;
        bool Running;
    };
    std::vector<TLinkStatus> Links() const;
    bool AllRunning() const;
    // The sorted lists of the managed controllers (CardSync.h).
    TCardSync &Sync() { return FSync; }

private:
    const TConfig &FConfig;
    TOwnership &FOwnership;
    TCardSync FSync;
    std::vector<std::unique_ptr<TLinkWorker>> FWorkers;
    std::vector<size_t> FWorkerOf;  // per controller index
    std::vector<size_t> FSlotOf;    // per controller index: its place on its link
    TGate FGate;
};

}  // namespace virede::gateway
