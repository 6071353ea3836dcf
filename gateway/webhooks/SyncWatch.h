// The sync states for the webhooks' "sync" kind: a thread that looks at
// the state of every managed controller this gateway owns (as the sync
// route gives it) every IntervalMs and records each change in the store's
// sync_changes, where the outboxes read it.  A gateway records only the
// controllers it owns (it alone knows their state), and the store writes a
// row only when the controller's last recorded state differs, so a
// takeover or a restart repeats nothing.  A state that lasts less than the
// interval may go unseen.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace virede::gateway {

class TStore;

class TSyncWatch {
public:
    static constexpr int IntervalMs = 500;
    // States: the sync route's JSON of every managed controller now.
    using TStates = std::function<std::vector<nlohmann::json>()>;

    TSyncWatch(TStore &Store, TStates States);
    ~TSyncWatch();
    void Start();
    void Stop();

private:
    void Loop();
    void Round();

    TStore &FStore;
    TStates FStates;
    std::map<std::string, std::string> FRecorded;  // per controller, by this process
    std::string FSaid;                             // the store's failure, said once
    std::mutex FMutex;
    std::condition_variable FWake;
    bool FStopping = false;
    std::thread FThread;
};

}  // namespace virede::gateway
