// Inside the MQTT outlet: door commands heard on PREFIX/CONTROLLER/doors/
// DOOR/set (their payloads in MqttTopics.h), run through the link workers
// by command threads, never on the client thread, and answered on .../
// result by the controller's owner; every one gets a row in the store's
// audit table, written by the audit thread as the HTTP API does for its
// writes.  The command threads also read the doors whose retained state
// may be stale (TMqttRetained), after the commands waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gateway/links/LinkWorker.h"
#include "gateway/operations/Outcome.h"
#include "gateway/store/Store.h"

namespace virede::gateway {

struct TConfig;
struct TMqttStats;
class TWorkers;
class TOwnership;
class TMqttClient;
namespace mqtt {
struct TDoorTopic;
}

// A controller's door.
using TDoorKey = std::pair<std::string, int>;

// What a payload (a command, a door state) is cut to before it is used.
inline constexpr size_t MaxCommandBytes = 64;

class TMqttCommands {
public:
    // Read: reads a door whose retained state may be stale (on a command
    // thread, without Mutex).
    TMqttCommands(const TConfig &Config, TStore &Store, TWorkers &Workers, TOwnership &Ownership,
                  TMqttClient &Client, std::function<void(const TDoorKey &)> Read);
    void Start();
    // After Stopping was set: the command threads end ...
    void JoinCommands();
    // ... and, last, the audit thread, once the rows waiting are stored.
    void StopAudits();

    // --- under the client's Mutex ------------------------------------------
    // PREFIX/gateway/ID/status as heard.
    void GatewayStatus(const std::string &Gateway, const std::string &Payload);
    // A message on a door's set topic; Lock may be let go.
    void Heard(std::unique_lock<std::mutex> &Lock, const mqtt::TDoorTopic &Door,
               const std::string &Topic, const std::string &Payload, bool Retain);
    // A door to read on a command thread.
    void QueueRead(const TDoorKey &Key);
    // At stop: the commands waiting are audited as not run; no reads.
    void Abandon();
    void Count(TMqttStats &Stats) const;

private:
    struct TJob {
        std::string Controller;
        std::string Door;     // as written in the topic
        std::string Payload;  // trimmed, at most MaxCommandBytes
        TClock::time_point Deadline;
        std::string Topic;
        size_t Bytes = 0;  // the payload's size as received
        bool Retained = false;
    };

    // AuditId: the row written before the command ran, given its outcome.
    void Answer(const TJob &Job, const TResult &Result, int64_t AuditId = 0);  // under Mutex
    void AuditCommand(const TJob &Job, TOutcome Outcome, const std::string &Error,
                      int64_t AuditId = 0);  // under Mutex
    TAuditEntry AuditEntry(const TJob &Job, const std::string &Outcome, int Status) const;
    void RunCommand(const TJob &Job);
    void CommandLoop();
    void AuditLoop();

    const TConfig &Config;
    TStore &Store;
    TWorkers &Workers;
    TOwnership &Ownership;
    TMqttClient &Client;
    const std::function<void(const TDoorKey &)> Read;

    std::map<std::string, bool> GatewaysOnline;  // from PREFIX/gateway/+/status
    std::deque<TJob> Jobs;
    std::deque<TDoorKey> Reads;
    std::deque<TAuditEntry> Audits;
    size_t AuditsDropped = 0;
    bool AuditStopping = false;
    uint64_t Commands = 0;  // answered

    std::vector<std::thread> CommandPool;
    std::thread AuditThread;
};

}  // namespace virede::gateway
