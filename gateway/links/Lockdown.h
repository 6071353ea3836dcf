// The lockdown: every door of the controllers named forced closed in one
// action, and held so until all clear.
//
// Engage stores the lockdown first (which controllers, the reason, who,
// since when), so that from then on the gate (Refusal, checked by
// TWorkers::Run for every outlet) refuses the commands that would open a
// door of those controllers, then sends door-force-close to every door at
// once: one job per link that sends its doors' commands in a row, each
// with the command deadline (a command not started by then is busy), so
// that the links work in parallel.  Clear removes the stored
// lockdown first, then sends door-resume to every door likewise.  Both
// answer per door; a door that did not confirm is named with its outcome.
//
// The stored lockdown is read again about once a second by this gateway's
// own thread, which forces closed the doors of every locked controller that
// this gateway owns and has not yet locked since it took it: after a start,
// a takeover (the lease), a controller that comes back online (the workers'
// ControllerStatus), or a lockdown another gateway of the store engaged.
// Controllers that another gateway cleared are resumed by it likewise.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/links/Observer.h"
#include "gateway/operations/Outcome.h"
#include "gateway/store/Store.h"

namespace virede::gateway {

struct TConfig;
class TWorkers;
class TOwnership;
class TCheckedArguments;

class TLockdown : public TObserver {
public:
    // Outlets hear the lockdown's state (TObserver::Lockdown) when it
    // changes.  CommandDeadlineMs: a door's command that has not started
    // that long after the request is answered busy.
    TLockdown(const TConfig &Config, TStore &Store, TWorkers &Workers, TOwnership &Ownership,
              TObserver &Outlets, int CommandDeadlineMs);
    ~TLockdown() override;
    // Reads the stored lockdown (before any command may run); a store that
    // fails is logged and read again by the thread.
    void Load();
    void Start();  // after the workers
    void Stop();   // before the workers

    // The gate: a refusal of an open command (door-open, door-force-open,
    // door-resume) to a controller in lockdown, or nothing.
    std::optional<TResult> Refusal(const std::string &Controller,
                                   const TCheckedArguments &Arguments) const;

    struct TDoorOutcome {
        std::string Controller;
        int Door = 0;
        TResult Result;
        int64_t Ms = 0;  // from the request to this door's answer
    };
    struct TApplied {
        std::vector<TDoorOutcome> Doors;
        bool Complete = true;  // every door confirmed
        int64_t Ms = 0;        // from the request to the last answer
    };
    // Locks Controllers (every one of the configuration when empty; each
    // must be listed). Throws TStoreError when the store cannot keep it.
    TApplied Engage(const std::vector<std::string> &Controllers, const std::string &Reason,
                    const std::string &By);
    // All clear: ends the lockdown and resumes the doors it holds.
    TApplied Clear(const std::string &By);

    // The stored lockdown and each door's last outcome (GET).
    nlohmann::json State() const;
    // What the outlets publish: active, reason, and the controllers held.
    nlohmann::json Summary() const;
    static nlohmann::json OutcomeJson(const TDoorOutcome &Door);

    void ControllerStatus(const std::string &Controller, bool Online,
                          const std::string &LastSeen) override;

private:
    struct TLast {
        std::string Operation;
        std::string Outcome;
        std::string Message;
        std::string At;
    };
    // By: who asked (TEvent::By of the records the commands leave), "" for
    // the gateway's own re-apply.
    TApplied RunAll(const std::string &Operation, const std::vector<std::string> &Controllers,
                    const std::string &By = {});
    void Settle(const TApplied &Applied);
    void Refresh(const std::vector<TLockdownRow> &Rows);
    void Loop();

    const TConfig &FConfig;
    TStore &FStore;
    TWorkers &FWorkers;
    TOwnership &FOwnership;
    TObserver &FOutlets;
    const int FCommandDeadlineMs;

    std::mutex FApplyMutex;     // one engage, clear or re-apply at a time
    mutable std::mutex FMutex;  // everything below
    std::map<std::string, TLockdownRow> FLocked;
    std::map<std::pair<std::string, int>, TLast> FLast;
    std::set<std::string> FApplied;  // locked by this gateway since it owns it
    std::map<std::string, std::chrono::steady_clock::time_point> FRetryAt;  // not all confirmed
    std::string FPublished;  // the summary last told to the outlets
    bool FStopping = false;
    std::condition_variable FWake;
    std::thread FThread;
};

}  // namespace virede::gateway
