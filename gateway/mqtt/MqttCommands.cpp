/*
 * Turns messages on door set topics into jobs, runs them on a small pool of threads and publishes
 * one result for those this gateway answers. The client thread only queues: Heard fills Jobs,
 * CommandLoop takes them and RunCommand checks and runs them, then Answer publishes the result and
 * AuditCommand queues a row that AuditLoop stores. All queues and counters are guarded by the
 * client's Mutex and signalled through its Changed, while store, workers and ownership are called
 * without that Mutex. At stop the command threads must end before the audit thread, because a
 * command still finishing adds a row.
 */
#include "gateway/mqtt/MqttCommands.h"
#include "gateway/config/Roles.h"

#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "gateway/config/Config.h"
#include "gateway/links/LinkWorker.h"
#include "gateway/common/Log.h"
#include "gateway/mqtt/MqttClient.h"
#include "gateway/mqtt/MqttOutlet.h"
#include "gateway/mqtt/MqttTopics.h"
#include "gateway/operations/OperationTable.h"
#include "gateway/links/Ownership.h"

namespace virede::gateway {

using nlohmann::json;

namespace {

// Door commands waiting for a command thread, at most; more are busy.
constexpr size_t MaxQueuedCommands = 64;
// Jobs are taken in order of arrival, but two of them can be running at the same time.
constexpr int CommandThreads = 2;
// Once the map is full, gateways already in it are still updated and new ones are ignored.
constexpr size_t MaxKnownGateways = 1000;
// Audit rows waiting for the store, at most; more are counted and logged.
constexpr size_t MaxQueuedAudits = 4096;

// Text of nothing but blanks gives an empty string. For " open\r\n" First is 1 and Last is 4, so 4
// characters are kept.
std::string Trim(const std::string &Text) {
    const size_t First = Text.find_first_not_of(" \t\r\n");
    if (First == std::string::npos) return "";
    const size_t Last = Text.find_last_not_of(" \t\r\n");
    return Text.substr(First, Last - First + 1);
}

}  // namespace

// Store, workers, ownership, client and configuration are kept as references, so they must outlive
// this object and its threads. No thread runs before Start.
TMqttCommands::TMqttCommands(const TConfig &Config, TStore &Store, TWorkers &Workers,
                             TOwnership &Ownership, TMqttClient &Client,
                             std::function<void(const TDoorKey &)> Read)
    : Config(Config),
      Store(Store),
      Workers(Workers),
      Ownership(Ownership),
      Client(Client),
      Read(std::move(Read)) {}

void TMqttCommands::Start() {
    AuditThread = std::thread([this] { AuditLoop(); });
    for (int N = 0; N < CommandThreads; ++N) CommandPool.emplace_back([this] { CommandLoop(); });
}

// Blocks until a command already running has finished and queued its audit row. Stopping must be
// set first, or the loops never return.
void TMqttCommands::JoinCommands() {
    for (std::thread &T : CommandPool) T.join();
    CommandPool.clear();
}

// Call it after JoinCommands and Abandon, since rows queued after the audit thread has ended would
// stay unwritten.
void TMqttCommands::StopAudits() {
    {
        // Set under Mutex so that the audit thread cannot miss the wake-up between testing its
        // condition and going to sleep.
        std::lock_guard Lock(Client.Mutex);
        AuditStopping = true;
    }
    Client.Changed.notify_all();
    if (AuditThread.joinable()) AuditThread.join();
}

// --- under Mutex -------------------------------------------------------------

void TMqttCommands::GatewayStatus(const std::string &Gateway, const std::string &Payload) {
    // Bounded: anyone who may publish there could invent gateways.
    if (GatewaysOnline.size() < MaxKnownGateways || GatewaysOnline.count(Gateway))
        GatewaysOnline[Gateway] = Payload == "online";
}

// Runs on the client thread, so it must not wait for a controller. The deadline counts from
// arrival, so time spent in the queue uses it up. The payload is cut before it is trimmed, while
// Bytes keeps the received size.
void TMqttCommands::Heard(std::unique_lock<std::mutex> &Lock, const mqtt::TDoorTopic &Door,
                          const std::string &Topic, const std::string &Payload, bool Retain) {
    if (Client.Stopping) return;
    // An empty retained message deletes a retained command: no command.
    if (Retain && Payload.empty()) return;
    // A command is a short word; a long payload is answered as bad input
    // without echoing all of it.
    TJob Job{Door.Controller,
             Door.Door,
             Trim(Payload.substr(0, MaxCommandBytes)),
             TClock::now() + std::chrono::milliseconds(Config.Http.CommandDeadlineMs),
             Topic,
             Payload.size(),
             Retain};
    if (Jobs.size() < MaxQueuedCommands) {
        Jobs.push_back(std::move(Job));
        // Changed is shared by threads that wait for different things; waking only one could wake
        // a thread with no use for this job.
        Client.Changed.notify_all();
        return;
    }
    // The queue is full from here on. As in RunCommand, a controller that is not listed gets an
    // audit row but no answer.
    if (!Config.Find(Job.Controller)) {
        AuditCommand(Job, TOutcome::NotFound, "this gateway does not list the controller");
        return;
    }
    // Ownership must not be called with Mutex held. If this gateway is not the owner, the function
    // returns with Lock released, and the caller has to allow for that.
    Lock.unlock();
    if (!Ownership.Owns(Job.Controller)) return;
    // Answer needs Mutex again, as it publishes and changes the counters and the audit queue.
    Lock.lock();
    Answer(Job, TResult{TOutcome::Busy, json::object(),
                        "too many MQTT commands are waiting; try again"});
}

void TMqttCommands::QueueRead(const TDoorKey &Key) {
    Reads.push_back(Key);
    Client.Changed.notify_all();
}

// Publishes no result for these commands; they only get audit rows, so the audit thread must still
// be running or yet to drain its queue.
void TMqttCommands::Abandon() {
    for (const TJob &Job : Jobs)
        AuditCommand(Job, TOutcome::Busy, "the gateway stopped before running it");
    Jobs.clear();
    Reads.clear();
}

// Counts results passed to Answer, so commands that were only audited are not included.
void TMqttCommands::Count(TMqttStats &Stats) const { Stats.Commands = Commands; }

// One audit row and one log line for a door command.
void TMqttCommands::AuditCommand(const TJob &Job, TOutcome Outcome, const std::string &Error,
                                 int64_t AuditId) {
    const std::string Outcome_ = OutcomeName(Outcome);
    const std::string Line = "mqtt: " + Printable(Job.Payload) + " on " + Printable(Job.Topic) +
                             (Job.Retained ? " (retained)" : "") + ": " + Outcome_ +
                             (Error.empty() ? "" : " (" + Error + ")");
    // NotFound is ordinary where several gateways hear the same topics, so it is no warning.
    if (Outcome == TOutcome::Accepted || Outcome == TOutcome::NotFound)
        LogInfo(Line);
    else
        LogWarning(Line);
    // The log line above is already written when the row is dropped; AuditLoop reports the number
    // dropped.
    if (Audits.size() >= MaxQueuedAudits) {
        ++AuditsDropped;
        Client.Changed.notify_all();
        return;
    }
    TAuditEntry Entry = AuditEntry(Job, Outcome_, OutcomeStatus(Outcome));
    Entry.Id = AuditId;
    Audits.push_back(std::move(Entry));
    Client.Changed.notify_all();
}

TAuditEntry TMqttCommands::AuditEntry(const TJob &Job, const std::string &Outcome,
                                      int Status) const {
    TAuditEntry Entry;
    Entry.Token = "mqtt:" + Config.Mqtt.ClientId;
    Entry.Method = "MQTT";
    Entry.Route = Job.Topic;
    // The replace handler matters: the payload is arbitrary bytes, and the cut may split a UTF-8
    // character, on which a strict dump would throw.
    Entry.Arguments =
        json{{"payload", Job.Payload}, {"bytes", Job.Bytes}, {"retain", Job.Retained}}.dump(
            -1, ' ', false, json::error_handler_t::replace);
    Entry.Outcome = Outcome;
    Entry.Status = Status;
    Entry.Role = Config.Mqtt.CommandRole;
    Entry.Client = "mqtt " + Config.Mqtt.Host + ":" + std::to_string(Config.Mqtt.Port);
    Entry.Subject = "controller:" + Job.Controller;
    return Entry;
}

void TMqttCommands::Answer(const TJob &Job, const TResult &Result, int64_t AuditId) {
    json Body = {{"command", Job.Payload},
                 {"outcome", OutcomeName(Result.Outcome)},
                 {"error", Result.Message.empty() ? json(nullptr) : json(Result.Message)},
                 {"gateway", Config.Gateway.Id}};
    // Result data is merged in without overriding the fixed fields: "owner" is added, but a data
    // key named "error" would be skipped.
    if (Result.Data.is_object())
        for (const auto &[Key, Value] : Result.Data.items())
            if (!Body.contains(Key)) Body[Key] = Value;
    ++Commands;
    // Not retained, so a later subscriber does not take an old result for a new one. The command
    // is counted and audited even when there is no connection to publish on.
    Client.Publish(mqtt::DoorResultTopic(Config.Mqtt.Prefix, Job.Controller, Job.Door), Body.dump(),
                   false);
    AuditCommand(Job, Result.Outcome, Result.Message, AuditId);
}

// --- the command threads -----------------------------------------------------

void TMqttCommands::RunCommand(const TJob &Job) {
    // Every gateway that lists the controller hears the command; only its
    // owner answers.  Another gateway answers "not owner" only when the
    // owner is not online at the broker to answer for itself.
    if (!Config.Find(Job.Controller)) {
        // Another gateway's controller, or none: not answered, since the
        // gateway that lists it answers.
        std::lock_guard Lock(Client.Mutex);
        AuditCommand(Job, TOutcome::NotFound, "this gateway does not list the controller");
        return;
    }
    if (!Ownership.Owns(Job.Controller)) {
        const std::string Owner = Ownership.Holder(Job.Controller);
        std::lock_guard Lock(Client.Mutex);
        // Silent only if another gateway holds the controller and was last heard as online. An
        // owner never heard from counts as offline, so this gateway answers for it.
        if (!Owner.empty() && Owner != Config.Gateway.Id) {
            const auto It = GatewaysOnline.find(Owner);
            if (It != GatewaysOnline.end() && It->second) return;
        }
        Answer(Job, TResult{TOutcome::NotOwner,
                            {{"owner", Owner}},
                            Owner.empty() ? "no gateway holds this controller now"
                                          : "gateway " + Owner + " holds this controller"});
        return;
    }
    // The checks below run in order and the first that fails sets the result. AuditId stays 0
    // unless a row was stored before the run.
    TResult Result;
    int64_t AuditId = 0;
    const auto Door = mqtt::ParseDoor(Job.Door);
    const char *Name = mqtt::DoorCommandOperation(Job.Payload);
    // Name is null for a payload that is no door command, and then no lookup is made.
    const TOperation *Operation = Name ? FindOperation(Name) : nullptr;
    json Args = json::object();
    if (Job.Retained) {
        // It would run again at every connection of every gateway.
        Result = {TOutcome::Refused, json::object(),
                  "a retained command is not run: publish commands without the retain flag, "
                  "and delete this one with an empty retained message"};
    } else if (!Door) {
        Result = {TOutcome::BadInput, json::object(),
                  "door \"" + Job.Door + "\" must be a number 1..255"};
    } else if (!Operation) {
        Result = {TOutcome::BadInput, json::object(),
                  "the payload must be " + mqtt::DoorCommandPayloads()};
    } else if (!Allows(ParseRole(Config.Mqtt.CommandRole).value_or(TRole::Viewer),
                       TRight::DoorCommand)) {
        // The broker's command topics act with one configured role
        // (mqtt.command_role); the broker's access control says who may
        // publish there.
        Result = {TOutcome::Refused, json::object(),
                  "MQTT commands act as the role '" + Config.Mqtt.CommandRole +
                      "' (mqtt.command_role), which lacks the right 'door-command'"};
    } else {
        Args["door"] = *Door;
        std::string Invalid;
        const auto Checked = CheckArguments(*Operation, Args, Invalid);
        const auto Controller = Workers.Find(Job.Controller);
        if (!Checked) {
            Result = {TOutcome::BadInput, json::object(), Invalid};
        } else if (!Controller) {
            Result = {TOutcome::NotFound, json::object(),
                      "no controller named '" + Job.Controller + "' on this gateway"};
        } else {
            // Recorded before it runs: a command whose audit row cannot be
            // stored is refused before anything reaches the controller.
            try {
                AuditId = Store.Audit(AuditEntry(Job, "requested", 0));
            } catch (const std::exception &E) {
                LogError("mqtt: " + Printable(Job.Payload) + " on " + Printable(Job.Topic) +
                         " refused: its audit row could not be stored: " + E.what());
                Result = {TOutcome::StoreError, json::object(),
                          "the gateway's store failed, so nothing was run; try again"};
            }
            // Zero means the row could not be stored; Result already holds the store error and the
            // worker is not called.
            if (AuditId)
                Result = Workers.Run(*Controller, *Checked, Job.Deadline,
                                     "mqtt:" + Config.Mqtt.ClientId);
        }
    }
    // Mutex is taken only now, so the client thread's callbacks were not held up while the command
    // ran.
    std::lock_guard Lock(Client.Mutex);
    Answer(Job, Result, AuditId);
}

void TMqttCommands::CommandLoop() {
    for (;;) {
        TJob Job;
        std::optional<TDoorKey> Key;
        {
            std::unique_lock Lock(Client.Mutex);
            Client.Changed.wait(Lock,
                                [&] { return Client.Stopping || !Jobs.empty() || !Reads.empty(); });
            // Tested before the queues, so jobs still waiting at stop are not started; Abandon
            // accounts for them.
            if (Client.Stopping) return;
            // Commands go first: a door is read only when no command is waiting.
            if (!Jobs.empty()) {
                Job = std::move(Jobs.front());
                Jobs.pop_front();
            } else {
                Key = std::move(Reads.front());
                Reads.pop_front();
            }
        }
        // Done after the lock's scope has ended, since RunCommand takes Mutex itself.
        if (Key)
            Read(*Key);
        else
            RunCommand(Job);
    }
}

void TMqttCommands::AuditLoop() {
    for (;;) {
        std::deque<TAuditEntry> Batch;
        size_t Dropped = 0;
        {
            std::unique_lock Lock(Client.Mutex);
            Client.Changed.wait(Lock,
                                [&] { return AuditStopping || !Audits.empty() || AuditsDropped; });
            // Being told to stop is not enough to end: rows or a drop count still waiting get one
            // more pass first.
            if (Audits.empty() && !AuditsDropped) return;  // stopping
            // Taking the whole queue at once lets the slow store writes run without Mutex and
            // makes room for new rows.
            Batch.swap(Audits);
            // Reset as it is read, so each dropped row is reported once.
            Dropped = std::exchange(AuditsDropped, 0);
        }
        for (const TAuditEntry &Entry : Batch) {
            try {
                // A row that fails is logged and not tried again, and the rest of the batch is
                // still written.
                Store.Audit(Entry);
            } catch (const std::exception &E) {
                LogError("mqtt: the audit row of a command on " + Printable(Entry.Route) +
                         " could not be stored: " + E.what());
            }
        }
        if (Dropped)
            LogError("mqtt: " + std::to_string(Dropped) +
                     " door commands have no audit row: more came than the store took");
    }
}

}  // namespace virede::gateway
