// The retention job: once a day (and when asked, by the API or the
// command line) it removes the events, alarms and audit entries older
// than [retention] keeps them, a bounded batch per short transaction,
// never an event that the MQTT outbox, a webhook's outbox or an open event
// stream has not delivered yet, and keeps the audit chain verifiable (the
// anchor stands for the entries removed).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/common/Metrics.h"
#include "gateway/config/Config.h"
#include "gateway/store/Store.h"

namespace virede::gateway {

struct TRetentionReport {
    std::map<std::string, int64_t> Removed;     // per table ("events", "audit", ...)
    std::map<std::string, std::string> Before;  // the bound per table (stored time form)
    int64_t KeptAbove = 0;  // events above this id were kept for an outlet (INT64_MAX: none)
    std::string Error;      // "" when every table was done
};

// The tables that retention trims besides the audit, with their bounds.
// EventsFloor: the highest event id that every outlet has delivered.  A
// new table is one more line here.
// ChangeFloors: for each change log kind ("alarms", "lockdown", "sync")
// the lowest id a webhook has still to deliver; empty when the store has
// no change logs.
std::vector<TRetentionTable> RetainedTables(
    const TRetentionConfig &Config, int64_t EventsFloor,
    const std::map<std::string, int64_t> &ChangeFloors = {});

class TRetention {
public:
    TRetention(const TConfig &Config, TStore &Store);
    ~TRetention();
    TRetention(const TRetention &) = delete;
    TRetention &operator=(const TRetention &) = delete;

    // The lowest event id that a stream of this process still has to read
    // from the store (INT64_MAX for none); set before Start.
    void SetStreamFloor(std::function<int64_t()> Floor);
    void Start();  // the daily run
    void Stop();
    // One run now (waits for one that runs); logged and counted as the
    // daily one.
    TRetentionReport RunNow();
    void WriteMetrics(TMetricsWriter &Out);

private:
    void Loop();

    const TConfig &FConfig;
    TStore &FStore;
    std::function<int64_t()> FStreamFloor;
    std::mutex FRunMutex;  // one run at a time
    std::mutex FMutex;
    std::condition_variable FWake;
    bool FStopping = false;
    std::thread FThread;
    std::map<std::string, int64_t> FRemovedTotal;
    int64_t FRuns = 0, FFailures = 0;
    double FLastRunAt = 0;  // seconds since 1970
};

}  // namespace virede::gateway
