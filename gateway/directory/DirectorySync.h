// People, cards and access groups read from an LDAP directory: a thread of
// its own reads every entry of [directory] each interval_s (paged, every
// call bounded by timeout_s), and applies the difference to the people whose
// source is the directory in one access change.  A round that fails
// changes nothing and is tried again with back-off; a round that would
// disable more than max_disable_percent of the directory's people waits
// for Confirm().  See docs/gateway/DIRECTORY.md.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gateway/config/Config.h"

namespace virede::gateway {

class TAccessStore;
class TMetricsWriter;

// One entry as read, before it is matched to a person.
struct TDirectoryEntry {
    std::string Dn;
    std::string Id;  // the id attribute: the person's external_id
    std::string Name;
    std::vector<uint32_t> Cards;
    std::vector<std::string> Groups;  // access group names (mapped by [directory.groups])
    std::string Problem;              // not empty: the entry cannot be used (no id, no name)
};

// A round that cannot be read as a whole (unreachable, bind refused, a
// malformed card value, ...).
class TDirectoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads every entry under base_dn that the filter selects (throws
// TDirectoryError; the password is the password file's first line).
std::vector<TDirectoryEntry> ReadDirectory(const TDirectoryConfig &Config,
                                           const std::string &Password);

// What one round found and did.
struct TDirectoryCounts {
    int Entries = 0, Created = 0, Changed = 0, Disabled = 0, Unchanged = 0;
    std::vector<std::string> Refused;  // entries left out, with why
};

struct TDirectoryStatus {
    std::optional<std::string> LastRound, LastSuccess, NextRound;  // UTC times
    TDirectoryCounts Counts;  // of the last round that was applied
    std::string LastError;    // of the last round; "" when it was applied
    bool WaitingForConfirm = false;
    int PendingDisable = 0, PendingOf = 0;
    bool Running = false;
    uint64_t Rounds = 0, Failures = 0, RefusedEntries = 0;
};

class TDirectorySync {
public:
    TDirectorySync(const TDirectoryConfig &Config, TAccessStore &Store);
    ~TDirectorySync();
    void Start();
    void Stop();

    TDirectoryStatus Status() const;
    // Asks for a round now and waits at most Wait for it to end: true when
    // it ended.  While a round runs, the new one is queued after it and
    // this returns false at once.  With Confirm, the round may disable more
    // than the share.
    bool SyncNow(std::chrono::milliseconds Wait, bool Confirm = false);
    void WriteMetrics(TMetricsWriter &Out) const;
    const TDirectoryConfig &Config() const { return FConfig; }

    // The running sync (for the HTTP routes), or nullptr.
    static TDirectorySync *Running();

private:
    void Loop();
    void Round(bool Confirmed);

    const TDirectoryConfig FConfig;
    TAccessStore &FStore;
    mutable std::mutex FMutex;
    std::condition_variable FWake, FDone;
    bool FStop = false;
    bool FConfirm = false;
    uint64_t FRequested = 0, FServed = 0;
    int FBackoff = 0;  // failures in a row
    TDirectoryStatus FStatus;
    std::thread FThread;
};

}  // namespace virede::gateway
