// The MQTT outlet.  Three kinds of thread:
//
// - the client thread runs libmosquitto's network loop and its callbacks,
//   and connects again with back-off.  Every connection starts from a
//   fresh client state (mosquitto_reinitialise), so nothing that the
//   library queued for an earlier connection is sent twice by it; what
//   must reach the broker is published again by this outlet instead.
// - the outbox thread holds (or waits for) the lease "outbox:mqtt", reads
//   events in id order from the store and publishes them at QoS 1, at most
//   Window unacknowledged at once, and moves the cursor over every id the
//   broker acknowledged without a hole before it.  A new connection, a
//   lost lease or a refused message start again from the cursor, so
//   repeats are possible and gaps are not.
// - command threads run the door commands received over MQTT through the
//   link workers, never on the client thread, and read the doors whose
//   retained state at the broker may be stale (below).
// - the audit thread writes a row to the store's audit table for every
//   door command heard, as the HTTP API does for its writes.
//
// A door's retained state is only as fresh as the last gateway that
// published it: one killed while a door stood open leaves "open" behind.
// The outlet therefore subscribes to the door states too, and reads every
// door of a controller that it owns whose state at the broker is anything
// but "closed" and that it has not published itself since it took the
// controller (on start, after a takeover); one that cannot be read is
// published as "unknown" and read again while the controller answers.
//
// One mutex guards the outlet's state.  It is taken by the callbacks and
// held around mosquitto_publish, so that an acknowledgement cannot be seen
// before its message id was recorded; libmosquitto takes none of its own
// locks around a callback that mosquitto_publish would wait for.  It is
// never held while calling the store, the workers or the ownership.
#include "MqttOutlet.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Config.h"
#include "LinkWorker.h"
#include "Log.h"
#include "MqttTopics.h"
#include "OperationTable.h"
#include "OutcomeStatus.h"
#include "Ownership.h"
#include "Store.h"

namespace virede::gateway {

using nlohmann::json;
using namespace std::chrono_literals;
using TSteady = std::chrono::steady_clock;

namespace {

constexpr const char *CursorName = "mqtt";
constexpr const char *OutboxLease = "outbox:mqtt";
// Events published and not yet acknowledged, at most.
constexpr size_t Window = 100;
// Door commands waiting for a command thread, at most; more are busy.
constexpr size_t MaxQueuedCommands = 64;
constexpr int CommandThreads = 2;
constexpr size_t MaxCommandBytes = 64;
constexpr size_t MaxKnownGateways = 1000;
// Audit rows waiting for the store, at most; more are counted and logged.
constexpr size_t MaxQueuedAudits = 4096;
// A door whose retained state could not be checked is read again after
// this long (while its controller answers).
constexpr auto RecheckDelay = 10s;
constexpr auto MinReconnectDelay = 1s;
constexpr auto MaxReconnectDelay = 30s;
constexpr auto StableConnection = 10s;
// After the broker refused an event (its access control), wait this long
// before publishing from the cursor again.
constexpr auto RefusedRetryDelay = 5s;
// How often ownership and the controllers' status are looked at.
constexpr auto PollInterval = 1s;
// The cursor is written to the store at most this often while events flow.
constexpr auto CursorWriteInterval = 200ms;
// A problem logged once is logged again after this long at the latest.
constexpr auto RepeatLogInterval = 60s;

std::once_flag LibraryInit;

// The outlet started in this process, for MqttMetricsText().
std::mutex RunningMutex;
const TMqttOutlet *Running = nullptr;

struct TJob {
    std::string Controller;
    std::string Door;        // as written in the topic
    std::string Payload;     // trimmed, at most MaxCommandBytes
    TClock::time_point Deadline;
    std::string Topic;
    size_t Bytes = 0;        // the payload's size as received
    bool Retained = false;
};

using TDoorKey = std::pair<std::string, int>;

// A door whose retained state is to be checked by reading it.
struct TCheck {
    TSteady::time_point Due;
    bool Queued = false;     // waiting for or being read by a command thread
    bool Failed = false;     // a read failed and "unknown" was published
};

// Text for one log line: control characters escaped as JSON does.
std::string Printable(const std::string &Text) {
    const std::string Quoted = json(Text).dump(-1, ' ', false, json::error_handler_t::replace);
    return Quoted.substr(1, Quoted.size() - 2);
}

// A retained state that may no longer hold: anything but closed (an
// empty payload deletes the retained message).
bool Unsure(const std::string &State) { return !State.empty() && State != "closed"; }

std::string Trim(const std::string &Text) {
    const size_t First = Text.find_first_not_of(" \t\r\n");
    if (First == std::string::npos) return "";
    const size_t Last = Text.find_last_not_of(" \t\r\n");
    return Text.substr(First, Last - First + 1);
}

}  // namespace

struct TMqttOutlet::TImpl {
    TImpl(const TConfig &Config, TStore &Store, TWorkers &Workers, TOwnership &Ownership)
        : Config(Config), Mqtt(Config.Mqtt), Store(Store), Workers(Workers), Ownership(Ownership),
          GatewayId(Config.Gateway.Id),
          GatewayTopic(mqtt::GatewayStatusTopic(Config.Mqtt.Prefix, Config.Gateway.Id)) {}

    const TConfig &Config;
    const TMqttConfig &Mqtt;
    TStore &Store;
    TWorkers &Workers;
    TOwnership &Ownership;
    const std::string GatewayId;
    const std::string GatewayTopic;
    std::string Password;
    bool HavePassword = false;

    mutable std::mutex Mutex;
    std::condition_variable Changed;
    mosquitto *Client = nullptr;
    bool Started = false;
    bool Stopping = false;
    bool Connected = false;
    int Protocol = MQTT_PROTOCOL_V5;

    // The outbox.
    bool Holder = false;
    uint64_t Epoch = 0;                  // changes whenever publishing starts again from Cursor
    int64_t Cursor = 0;                  // every event up to this id was acknowledged
    int64_t Next = 0;                    // the last event id handed to the client
    std::map<int64_t, bool> Pending;     // id -> acknowledged, for ids after Cursor
    std::map<int, int64_t> Mids;         // message id -> event id
    bool Refused = false;                // the broker refused an event: start again later
    int OfflineMid = -1;                 // the "offline" published at stop
    bool OfflineAcknowledged = false;

    // Retained state of the controllers this gateway owns.
    std::set<std::string> Owned;
    std::map<std::string, json> Statuses;
    std::map<std::pair<std::string, int>, std::string> DoorStates;
    std::map<std::string, bool> GatewaysOnline;  // from PREFIX/gateway/+/status
    // The door states at the broker (PREFIX/+/doors/+/state) of the
    // controllers this gateway lists, and those of its own to be read.
    std::map<TDoorKey, std::string> BrokerStates;
    std::map<TDoorKey, TCheck> Unverified;
    std::deque<TDoorKey> Reads;

    std::deque<TJob> Jobs;
    std::deque<TAuditEntry> Audits;
    size_t AuditsDropped = 0;
    bool AuditStopping = false;
    TMqttStats Counters;

    std::string LastProblem;
    TSteady::time_point LastProblemLogged{};
    uint64_t AttemptFailures = 0;        // ConnectFailures when the attempt began
    std::mutex LibraryErrorMutex;
    std::string LibraryError;

    std::thread ClientThread;
    std::thread OutboxThread;
    std::thread AuditThread;
    std::vector<std::thread> CommandPool;

    // --- helpers under Mutex ---------------------------------------------

    std::string Where() const {
        return (Mqtt.Tls ? "mqtts://" : "mqtt://") + Mqtt.Host + ":" + std::to_string(Mqtt.Port);
    }

    void Problem(const std::string &Text, bool Error) {
        const auto Now = TSteady::now();
        if (Text == LastProblem && Now - LastProblemLogged < RepeatLogInterval) return;
        LastProblem = Text;
        LastProblemLogged = Now;
        if (Error)
            LogError("mqtt: " + Text);
        else
            LogWarning("mqtt: " + Text);
    }

    void Publish(const std::string &Topic, const std::string &Payload, bool Retain,
                 int *Mid = nullptr) {
        if (!Connected || !Client) return;
        const int Rc = mosquitto_publish(Client, Mid, Topic.c_str(), static_cast<int>(Payload.size()),
                                         Payload.data(), 1, Retain);
        if (Rc != MOSQ_ERR_SUCCESS)
            Problem("cannot publish to " + Topic + ": " + mosquitto_strerror(Rc), false);
    }

    json StatusJson(bool Online, const std::string &LastSeen) const {
        return {{"state", Online ? "online" : "offline"},
                {"last_seen", LastSeen.empty() ? json(nullptr) : json(LastSeen)},
                {"gateway", GatewayId}};
    }

    const TControllerConfig *Find(const std::string &Name) const { return Config.Find(Name); }

    void Announce(const std::string &Controller) {
        if (!Mqtt.Discovery) return;
        const TControllerConfig *K = Find(Controller);
        if (!K) return;
        for (const mqtt::TMessage &M :
             mqtt::DiscoveryMessages(Mqtt, GatewayId, Controller, K->Doors))
            Publish(M.Topic, M.Payload, M.Retain);
    }

    // Publishing starts again from the cursor.
    void Rewind() {
        ++Epoch;
        Pending.clear();
        Mids.clear();
        Next = Cursor;
        Counters.InFlight = 0;
    }

    // On a new connection: the gateway's status, the retained state that
    // this gateway owns, discovery, the subscriptions.
    void Connect() {
        Connected = true;
        ++Counters.Connects;
        Counters.Connected = true;
        Rewind();
        if (!LastProblem.empty()) LogInfo("mqtt: connected to " + Where() + " again");
        else LogInfo("mqtt: connected to " + Where() + " as " + Mqtt.ClientId);
        LastProblem.clear();
        // The subscriptions first: the broker takes a connection's packets
        // in order, so whoever sees this gateway "online" can be sure that
        // its commands are heard.
        Subscribe(Mqtt.Prefix + "/gateway/+/status", 0);
        // Not this gateway's own states back (MQTT 5): the retained ones
        // that were there before are what it looks for.
        Subscribe(Mqtt.Prefix + "/+/doors/+/state", MQTT_SUB_OPT_NO_LOCAL);
        // A broker clears the retain flag of a message that it forwards to
        // a subscriber at once, unless the subscription asks for it as
        // published (MQTT 5): so a retained command is told from one that
        // is not, also while connected.
        if (Mqtt.Commands)
            Subscribe(Mqtt.Prefix + "/+/doors/+/set", MQTT_SUB_OPT_RETAIN_AS_PUBLISHED);
        Publish(GatewayTopic, "online", true);
        for (const std::string &C : Owned) Announce(C);
        for (const auto &[C, S] : Statuses) Publish(mqtt::StatusTopic(Mqtt.Prefix, C), S.dump(), true);
        for (const auto &[Key, State] : DoorStates)
            Publish(mqtt::DoorStateTopic(Mqtt.Prefix, Key.first, Key.second), State, true);
    }

    // Options are MQTT 5 subscription options, left out with MQTT 3.1.1
    // (which has none).
    void Subscribe(const std::string &Filter, int Options) {
        const int Rc = mosquitto_subscribe_v5(Client, nullptr, Filter.c_str(), 1,
                                              Protocol == MQTT_PROTOCOL_V5 ? Options : 0, nullptr);
        if (Rc != MOSQ_ERR_SUCCESS)
            Problem("cannot subscribe to " + Filter + ": " + mosquitto_strerror(Rc), false);
    }

    // A door state seen at the broker; under Mutex.
    void BrokerState(const mqtt::TDoorTopic &Topic, const std::string &State) {
        const TControllerConfig *K = Find(Topic.Controller);
        const auto Door = mqtt::ParseDoor(Topic.Door);
        if (!K || !Door || *Door > K->Doors) return;
        const TDoorKey Key{Topic.Controller, *Door};
        if (State.empty())
            BrokerStates.erase(Key);
        else
            BrokerStates[Key] = State.substr(0, MaxCommandBytes);
        if (Owned.count(Key.first) && !DoorStates.count(Key) && Unsure(State))
            Unverified.try_emplace(Key, TCheck{TSteady::now()});
    }

    // One audit row and one log line for a door command; under Mutex.
    void AuditCommand(const TJob &Job, TOutcome Outcome, const std::string &Error) {
        const std::string Outcome_ = OutcomeName(Outcome);
        const std::string Line = "mqtt: " + Printable(Job.Payload) + " on " +
                                 Printable(Job.Topic) + (Job.Retained ? " (retained)" : "") +
                                 ": " + Outcome_ + (Error.empty() ? "" : " (" + Error + ")");
        if (Outcome == TOutcome::Accepted || Outcome == TOutcome::NotFound)
            LogInfo(Line);
        else
            LogWarning(Line);
        if (Audits.size() >= MaxQueuedAudits) {
            ++AuditsDropped;
            Changed.notify_all();
            return;
        }
        TAuditEntry Entry;
        Entry.Token = "mqtt:" + Mqtt.ClientId;
        Entry.Method = "MQTT";
        Entry.Route = Job.Topic;
        Entry.Arguments = json{{"payload", Job.Payload},
                               {"bytes", Job.Bytes},
                               {"retain", Job.Retained}}
                              .dump(-1, ' ', false, json::error_handler_t::replace);
        Entry.Outcome = Outcome_;
        Entry.Status = HttpStatus(Outcome);
        Audits.push_back(std::move(Entry));
        Changed.notify_all();
    }

    // --- libmosquitto callbacks (client thread) ---------------------------

    static void OnConnect(mosquitto *, void *Self, int Rc, int, const mosquitto_property *) {
        auto *I = static_cast<TImpl *>(Self);
        std::lock_guard Lock(I->Mutex);
        if (Rc == 0) {
            I->Connect();
        } else {
            ++I->Counters.ConnectFailures;
            const bool V5 = I->Protocol == MQTT_PROTOCOL_V5;
            const std::string Reason = V5 ? mosquitto_reason_string(Rc) : mosquitto_connack_string(Rc);
            I->Problem("the broker " + I->Where() + " refused the connection: " + Reason +
                           " (" + (V5 ? "reason code " : "return code ") + std::to_string(Rc) +
                           "); trying again with back-off",
                       true);
            // A broker of MQTT 3.1.1 only: speak that from now on.  Such a
            // broker answers the MQTT 5 CONNECT in its own terms (return
            // code 1, "unacceptable protocol version"), a newer one 0x84.
            if (V5 && (Rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || Rc == 1)) {
                I->Protocol = MQTT_PROTOCOL_V311;
                LogWarning("mqtt: the broker does not speak MQTT 5; using MQTT 3.1.1");
            }
        }
        I->Changed.notify_all();
    }

    static void OnDisconnect(mosquitto *, void *Self, int Rc, const mosquitto_property *) {
        auto *I = static_cast<TImpl *>(Self);
        std::lock_guard Lock(I->Mutex);
        // Rc is the library's error code, or the reason code of a
        // DISCONNECT that an MQTT 5 broker sent (0x80 and above).
        if (I->Connected && !I->Stopping && Rc != 0)
            I->Problem("the connection to " + I->Where() + " was lost (" +
                           (Rc >= 0x80 ? std::string("the broker said: ") +
                                             mosquitto_reason_string(Rc)
                                       : I->ErrorText(Rc)) +
                           "); connecting again",
                       false);
        I->Connected = false;
        I->Counters.Connected = false;
        I->Changed.notify_all();
    }

    static void OnPublish(mosquitto *, void *Self, int Mid, int Reason, const mosquitto_property *) {
        auto *I = static_cast<TImpl *>(Self);
        std::lock_guard Lock(I->Mutex);
        if (Mid == I->OfflineMid) I->OfflineAcknowledged = true;
        const auto It = I->Mids.find(Mid);
        if (It == I->Mids.end()) {
            I->Changed.notify_all();
            return;
        }
        const int64_t Id = It->second;
        I->Mids.erase(It);
        if (Reason >= 0x80) {
            // Not taken (the broker's access control, a quota): nothing
            // after this id may count as delivered before it is.
            ++I->Counters.EventsRefused;
            I->Problem("the broker refused event " + std::to_string(Id) + ": " +
                           mosquitto_reason_string(Reason) + "; publishing again from id " +
                           std::to_string(I->Cursor + 1) + " in a few seconds",
                       true);
            I->Refused = true;
        } else {
            ++I->Counters.EventsAcknowledged;
            I->Pending[Id] = true;
            while (!I->Pending.empty() && I->Pending.begin()->second) {
                I->Cursor = I->Pending.begin()->first;
                I->Pending.erase(I->Pending.begin());
            }
            I->Counters.Cursor = I->Cursor;
            I->Counters.InFlight = I->Mids.size();
        }
        I->Changed.notify_all();
    }

    static void OnMessage(mosquitto *, void *Self, const mosquitto_message *Message,
                          const mosquitto_property *) {
        auto *I = static_cast<TImpl *>(Self);
        const std::string Topic = Message->topic ? Message->topic : "";
        const std::string Payload(static_cast<const char *>(Message->payload),
                                  static_cast<size_t>(std::max(0, Message->payloadlen)));
        std::unique_lock Lock(I->Mutex);
        if (auto Gateway = mqtt::ParseGatewayStatusTopic(I->Mqtt.Prefix, Topic)) {
            // Bounded: anyone who may publish there could invent gateways.
            if (I->GatewaysOnline.size() < MaxKnownGateways || I->GatewaysOnline.count(*Gateway))
                I->GatewaysOnline[*Gateway] = Payload == "online";
            return;
        }
        if (auto Door = mqtt::ParseDoorStateTopic(I->Mqtt.Prefix, Topic)) {
            I->BrokerState(*Door, Payload);
            return;
        }
        if (!I->Mqtt.Commands) return;
        auto Door = mqtt::ParseDoorSetTopic(I->Mqtt.Prefix, Topic);
        if (!Door || I->Stopping) return;
        // An empty retained message deletes a retained command: no command.
        if (Message->retain && Payload.empty()) return;
        // A command is a short word; a long payload is answered as bad
        // input without echoing all of it.
        TJob Job{Door->Controller, Door->Door, Trim(Payload.substr(0, MaxCommandBytes)),
                 TClock::now() + std::chrono::milliseconds(I->Config.Http.CommandDeadlineMs),
                 Topic, Payload.size(), Message->retain};
        if (I->Jobs.size() < MaxQueuedCommands) {
            I->Jobs.push_back(std::move(Job));
            I->Changed.notify_all();
            return;
        }
        if (!I->Find(Job.Controller)) {
            I->AuditCommand(Job, TOutcome::NotFound, "this gateway does not list the controller");
            return;
        }
        Lock.unlock();
        if (!I->Ownership.Owns(Job.Controller)) return;
        Lock.lock();
        I->Answer(Job, TResult{TOutcome::Busy, json::object(),
                               "too many MQTT commands are waiting; try again"});
    }

    // --- door commands (command threads) ----------------------------------

    // Under Mutex.
    void Answer(const TJob &Job, const TResult &Result) {
        json Body = {{"command", Job.Payload},
                     {"outcome", OutcomeName(Result.Outcome)},
                     {"error", Result.Message.empty() ? json(nullptr) : json(Result.Message)},
                     {"gateway", GatewayId}};
        if (Result.Data.is_object())
            for (const auto &[Key, Value] : Result.Data.items())
                if (!Body.contains(Key)) Body[Key] = Value;
        ++Counters.Commands;
        Publish(mqtt::DoorResultTopic(Mqtt.Prefix, Job.Controller, Job.Door), Body.dump(), false);
        AuditCommand(Job, Result.Outcome, Result.Message);
    }

    void RunCommand(const TJob &Job) {
        // Every gateway that lists the controller hears the command; only
        // its owner answers.  Another gateway answers "not owner" only when
        // the owner is not online at the broker to answer for itself.
        if (!Find(Job.Controller)) {
            // Another gateway's controller, or none: not answered, since
            // the gateway that lists it answers.
            std::lock_guard Lock(Mutex);
            AuditCommand(Job, TOutcome::NotFound, "this gateway does not list the controller");
            return;
        }
        if (!Ownership.Owns(Job.Controller)) {
            const std::string Owner = Ownership.Holder(Job.Controller);
            std::lock_guard Lock(Mutex);
            if (!Owner.empty() && Owner != GatewayId) {
                const auto It = GatewaysOnline.find(Owner);
                if (It != GatewaysOnline.end() && It->second) return;
            }
            Answer(Job, TResult{TOutcome::NotOwner, {{"owner", Owner}},
                                Owner.empty() ? "no gateway holds this controller now"
                                              : "gateway " + Owner + " holds this controller"});
            return;
        }
        TResult Result;
        const auto Door = mqtt::ParseDoor(Job.Door);
        // The door commands' payloads and the operations they run.
        static constexpr std::pair<const char *, const char *> DoorCommands[] = {
            {"open", "door-open"},
            {"force-open", "door-force-open"},
            {"force-close", "door-force-close"},
            {"resume", "door-resume"},
        };
        const TOperation *Operation = nullptr;
        for (const auto &[Payload, Name] : DoorCommands)
            if (Job.Payload == Payload) Operation = FindOperation(Name);
        json Args = json::object();
        if (Job.Retained) {
            // It would run again at every connection of every gateway.
            Result = {TOutcome::Refused, json::object(),
                      "a retained command is not run: publish commands without the retain "
                      "flag, and delete this one with an empty retained message"};
        } else if (!Door) {
            Result = {TOutcome::BadInput, json::object(),
                      "door \"" + Job.Door + "\" must be a number 1..255"};
        } else if (!Operation) {
            Result = {TOutcome::BadInput, json::object(),
                      "the payload must be open, force-open, force-close or resume"};
        } else {
            Args["door"] = *Door;
            std::string Invalid;
            const auto Checked = CheckArguments(*Operation, Args, Invalid);
            const auto Controller = Workers.Find(Job.Controller);
            if (!Checked)
                Result = {TOutcome::BadInput, json::object(), Invalid};
            else if (!Controller)
                Result = {TOutcome::NotFound, json::object(), "this gateway does not list the controller"};
            else
                Result = Workers.Run(*Controller, *Checked, Job.Deadline);
        }
        std::lock_guard Lock(Mutex);
        Answer(Job, Result);
    }

    // Reads a door whose retained state may be stale: its state is then
    // published (the workers tell every observer); or "unknown".
    void RunRead(const TDoorKey &Key) {
        TResult Result{TOutcome::NotOwner, json::object(), ""};
        const TOperation *Operation = FindOperation("door-status");
        if (Operation && Ownership.Owns(Key.first)) {
            std::string Invalid;
            const auto Checked = CheckArguments(*Operation, {{"door", Key.second}}, Invalid);
            const auto Controller = Workers.Find(Key.first);
            Result = Checked && Controller
                         ? Workers.Run(*Controller, *Checked,
                                       TClock::now() + std::chrono::milliseconds(
                                                           Config.Http.CommandDeadlineMs))
                         : TResult{Checked ? TOutcome::NotFound : TOutcome::BadInput, json::object(),
                                   Invalid};
        }
        std::lock_guard Lock(Mutex);
        const auto It = Unverified.find(Key);
        if (It == Unverified.end()) return;  // published meanwhile, or given up
        if (Result.Outcome == TOutcome::Accepted || !Owned.count(Key.first)) {
            Unverified.erase(It);
            return;
        }
        It->second.Queued = false;
        It->second.Due = TSteady::now() + RecheckDelay;
        if (It->second.Failed) return;
        It->second.Failed = true;
        const auto Was = BrokerStates.find(Key);
        LogWarning("mqtt: door " + std::to_string(Key.second) + " of " + Key.first +
                   " was last published as " +
                   Printable(Was == BrokerStates.end() ? std::string("?") : Was->second) +
                   " and cannot be read now (" + OutcomeName(Result.Outcome) +
                   (Result.Message.empty() ? "" : ": " + Result.Message) +
                   "); published as unknown until it can be read");
        Publish(mqtt::DoorStateTopic(Mqtt.Prefix, Key.first, Key.second), "unknown", true);
    }

    void CommandLoop() {
        for (;;) {
            TJob Job;
            std::optional<TDoorKey> Read;
            {
                std::unique_lock Lock(Mutex);
                Changed.wait(Lock, [&] { return Stopping || !Jobs.empty() || !Reads.empty(); });
                if (Stopping) return;
                if (!Jobs.empty()) {
                    Job = std::move(Jobs.front());
                    Jobs.pop_front();
                } else {
                    Read = std::move(Reads.front());
                    Reads.pop_front();
                }
            }
            if (Read)
                RunRead(*Read);
            else
                RunCommand(Job);
        }
    }

    void AuditLoop() {
        for (;;) {
            std::deque<TAuditEntry> Batch;
            size_t Dropped = 0;
            {
                std::unique_lock Lock(Mutex);
                Changed.wait(Lock,
                             [&] { return AuditStopping || !Audits.empty() || AuditsDropped; });
                if (Audits.empty() && !AuditsDropped) return;  // stopping
                Batch.swap(Audits);
                Dropped = std::exchange(AuditsDropped, 0);
            }
            for (const TAuditEntry &Entry : Batch) {
                try {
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

    // --- the client thread -------------------------------------------------

    // Sets up the client for one connection; under Mutex.  Gives "" or
    // what is wrong (a TLS file that cannot be used).
    std::string Configure(bool Fresh) {
        if (!Fresh) mosquitto_reinitialise(Client, Mqtt.ClientId.c_str(), true, this);
        mosquitto_threaded_set(Client, true);
        mosquitto_int_option(Client, MOSQ_OPT_PROTOCOL_VERSION, Protocol);
        mosquitto_connect_v5_callback_set(Client, &OnConnect);
        mosquitto_disconnect_v5_callback_set(Client, &OnDisconnect);
        mosquitto_publish_v5_callback_set(Client, &OnPublish);
        mosquitto_message_v5_callback_set(Client, &OnMessage);
        mosquitto_log_callback_set(Client, &OnLog);
        if (!Mqtt.Username.empty())
            mosquitto_username_pw_set(Client, Mqtt.Username.c_str(),
                                      HavePassword ? Password.c_str() : nullptr);
        mosquitto_will_set(Client, GatewayTopic.c_str(), 7, "offline", 1, true);
        if (Mqtt.Tls) {
            const std::string Ca = Mqtt.CaFile.string(), Cert = Mqtt.CertFile.string(),
                              Key = Mqtt.KeyFile.string();
            const int Rc = mosquitto_tls_set(Client, Ca.empty() ? nullptr : Ca.c_str(),
                                             Ca.empty() ? "/etc/ssl/certs" : nullptr,
                                             Cert.empty() ? nullptr : Cert.c_str(),
                                             Key.empty() ? nullptr : Key.c_str(), nullptr);
            if (Rc != MOSQ_ERR_SUCCESS)
                return std::string("the TLS files cannot be used: ") + mosquitto_strerror(Rc);
        }
        return "";
    }

    // Sleeps Delay unless stopping; gives false when stopping.
    bool Pause(std::chrono::milliseconds Delay) {
        std::unique_lock Lock(Mutex);
        return !Changed.wait_for(Lock, Delay, [&] { return Stopping; });
    }

    // What failed, with the library's own last error message where it gave
    // one (OpenSSL's reason for a TLS failure).
    std::string ErrorText(int Rc) {
        std::string Text = Rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(Rc);
        while (!Text.empty() && Text.back() == '.') Text.pop_back();
        std::lock_guard Lock(LibraryErrorMutex);
        if (!LibraryError.empty()) Text += ": " + LibraryError;
        LibraryError.clear();
        return Text;
    }

    // libmosquitto's log: its errors are kept for the next message.  It
    // may be called inside any library call, Mutex held or not.
    static void OnLog(mosquitto *, void *Self, int Level, const char *Text) {
        if (Level != MOSQ_LOG_ERR || !Text) return;
        auto *I = static_cast<TImpl *>(Self);
        std::lock_guard Lock(I->LibraryErrorMutex);
        I->LibraryError = Text;
    }

    // One connection: from the attempt to its end.  Gives whether the
    // broker accepted it; Stopped when the outlet stops.
    bool RunConnection(bool &Stopped) {
        errno = 0;
        int Rc = mosquitto_connect_async(Client, Mqtt.Host.c_str(), Mqtt.Port, Mqtt.KeepaliveS);
        if (Rc != MOSQ_ERR_SUCCESS) {
            std::lock_guard Lock(Mutex);
            ++Counters.ConnectFailures;
            Problem("cannot connect to " + Where() + ": " + ErrorText(Rc) +
                        "; trying again with back-off",
                    false);
            return false;
        }
        bool Accepted = false;
        for (;;) {
            Rc = mosquitto_loop(Client, 100, 1);
            std::unique_lock Lock(Mutex);
            Accepted = Accepted || Connected;
            if (Stopping) {
                Lock.unlock();
                Farewell();
                Stopped = true;
                return Accepted;
            }
            if (Rc == MOSQ_ERR_SUCCESS) continue;
            if (Connected) {
                Problem("the connection to " + Where() + " was lost (" + ErrorText(Rc) +
                            "); connecting again",
                        false);
            } else if (!Accepted && Counters.ConnectFailures == AttemptFailures) {
                // Not refused by the broker (that was counted and logged
                // in OnConnect): the TCP or TLS connection failed.
                ++Counters.ConnectFailures;
                Problem("cannot connect to " + Where() + ": " + ErrorText(Rc) +
                            "; trying again with back-off",
                        false);
            }
            Connected = false;
            Counters.Connected = false;
            Changed.notify_all();
            return Accepted;
        }
    }

    void ClientLoop() {
        std::chrono::milliseconds Delay = MinReconnectDelay;
        bool Fresh = true;
        for (;;) {
            bool Configured = true;
            {
                std::lock_guard Lock(Mutex);
                if (Stopping) return;
                Connected = false;
                Counters.Connected = false;
                const std::string Error = Configure(Fresh);
                Fresh = false;
                if (!Error.empty()) {
                    // Never without the TLS that was asked for.
                    Problem(Error + "; not connecting until it can be used", true);
                    Configured = false;
                }
                AttemptFailures = Counters.ConnectFailures;
            }
            bool Stopped = false;
            const auto Began = TSteady::now();
            // The back-off starts again after a connection that lasted, not
            // after one that the broker accepts and then drops at once (it
            // may do so on every attempt).
            if (Configured && RunConnection(Stopped) &&
                TSteady::now() - Began >= StableConnection)
                Delay = MinReconnectDelay;
            if (Stopped || !Pause(Delay)) return;
            Delay = std::min<std::chrono::milliseconds>(Delay * 2, MaxReconnectDelay);
        }
    }

    // At stop: "offline" on the gateway's status (a clean disconnect sends
    // no last will), the acknowledgements in flight, then DISCONNECT.
    void Farewell() {
        {
            std::lock_guard Lock(Mutex);
            if (!Connected) return;
            OfflineAcknowledged = false;
            Publish(GatewayTopic, "offline", true, &OfflineMid);
        }
        const auto Until = TSteady::now() + 2s;
        while (TSteady::now() < Until) {
            if (mosquitto_loop(Client, 50, 1) != MOSQ_ERR_SUCCESS) return;
            std::lock_guard Lock(Mutex);
            if (OfflineAcknowledged && Mids.empty()) break;
        }
        mosquitto_disconnect(Client);
        const auto DisconnectUntil = TSteady::now() + 1s;
        while (TSteady::now() < DisconnectUntil)
            if (mosquitto_loop(Client, 50, 1) != MOSQ_ERR_SUCCESS) break;
    }

    // --- the outbox thread -------------------------------------------------

    void PollControllers() {
        std::vector<std::pair<std::string, bool>> Ownerships;
        for (const TControllerConfig &K : Config.Controllers)
            Ownerships.emplace_back(K.Name, Ownership.Owns(K.Name));
        const std::vector<TControllerStatus> Reported = Workers.Status();
        std::lock_guard Lock(Mutex);
        for (const auto &[Name, Owns] : Ownerships) {
            const bool Was = Owned.count(Name) != 0;
            if (Owns && !Was) {
                Owned.insert(Name);
                Announce(Name);
                // What an earlier owner (or this gateway before a crash)
                // left at the broker is checked.
                for (const auto &[Key, State] : BrokerStates)
                    if (Key.first == Name && !DoorStates.count(Key) && Unsure(State))
                        Unverified.try_emplace(Key, TCheck{TSteady::now()});
            } else if (!Owns && Was) {
                // Its new owner publishes its state from now on.
                Owned.erase(Name);
                Statuses.erase(Name);
                for (auto It = DoorStates.begin(); It != DoorStates.end();)
                    It = It->first.first == Name ? DoorStates.erase(It) : std::next(It);
                for (auto It = Unverified.begin(); It != Unverified.end();)
                    It = It->first.first == Name ? Unverified.erase(It) : std::next(It);
            }
        }
        // The doors to read: at once, and again while their controller
        // answers.
        std::set<std::string> Online;
        for (const TControllerStatus &S : Reported)
            if (S.Online) Online.insert(S.Name);
        const auto Now = TSteady::now();
        for (auto &[Key, Check] : Unverified) {
            if (Check.Queued || Now < Check.Due || (Check.Failed && !Online.count(Key.first)))
                continue;
            Check.Queued = true;
            Reads.push_back(Key);
            Changed.notify_all();
        }
        // A controller that answers while its status says otherwise (or
        // says nothing yet): online.  Offline comes from the workers.
        for (const TControllerStatus &S : Reported) {
            if (!Owned.count(S.Name) || !S.Online) continue;
            const auto It = Statuses.find(S.Name);
            if (It != Statuses.end() && It->second.value("state", "") == "online") continue;
            const json Status = StatusJson(true, S.LastSeen);
            Statuses[S.Name] = Status;
            Publish(mqtt::StatusTopic(Mqtt.Prefix, S.Name), Status.dump(), true);
        }
    }

    void OutboxLoop() {
        const int LeaseS = std::max(1, Config.Gateway.LeaseS);
        const auto RenewEvery = std::chrono::seconds(std::max(1, LeaseS / 3));
        const auto Hold = std::chrono::seconds(LeaseS - std::max(1, LeaseS / 3));
        TSteady::time_point NextRenewal{}, OwnedUntil{}, NextPoll{}, LastCursorWrite{};
        std::string LastHolder = "?";
        int64_t Stored = -1;
        int64_t Notified = 0;
        for (;;) {
            const auto Now = TSteady::now();
            {
                std::lock_guard Lock(Mutex);
                if (Stopping) return;
            }
            if (Now >= NextRenewal) {
                std::string Holder_;
                try {
                    Holder_ = Store.TryLease(OutboxLease, GatewayId, LeaseS);
                } catch (const TStoreError &E) {
                    std::lock_guard Lock(Mutex);
                    Problem(std::string("cannot renew the outbox lease: ") + E.what(), false);
                }
                if (Holder_ == GatewayId) OwnedUntil = Now + Hold;
                if (Holder_ != LastHolder && !Holder_.empty()) {
                    if (Holder_ == GatewayId)
                        LogInfo("mqtt: this gateway publishes the events (lease outbox:mqtt)");
                    else
                        LogInfo("mqtt: gateway " + Holder_ +
                                " publishes the events (lease outbox:mqtt)");
                    LastHolder = Holder_;
                }
                NextRenewal = Now + RenewEvery;
            }
            const bool Holding = Now < OwnedUntil;
            bool Took = false;
            {
                std::lock_guard Lock(Mutex);
                if (Holding != Holder) {
                    Holder = Holding;
                    Counters.OutboxHolder = Holding;
                    Took = Holding;
                    if (!Holding) {
                        LogWarning("mqtt: the outbox lease is lost; publishing stops");
                        Rewind();
                    }
                }
            }
            if (Took) {
                int64_t FromStore = 0;
                try {
                    FromStore = Store.Cursor(CursorName);
                } catch (const TStoreError &E) {
                    std::lock_guard Lock(Mutex);
                    Problem(std::string("cannot read the outbox cursor: ") + E.what(), false);
                    Holder = false;
                    Counters.OutboxHolder = false;
                    OwnedUntil = {};
                    NextRenewal = Now + 1s;
                    continue;
                }
                std::lock_guard Lock(Mutex);
                Cursor = FromStore;
                Counters.Cursor = Cursor;
                Stored = FromStore;
                Rewind();
                LogInfo("mqtt: publishing events after id " + std::to_string(Cursor));
            }
            if (Now >= NextPoll) {
                PollControllers();
                NextPoll = Now + PollInterval;
            }

            // The cursor to the store: while holding the lease only.
            int64_t ToStore = -1;
            bool Idle = false;
            {
                std::lock_guard Lock(Mutex);
                if (Holder && Cursor != Stored &&
                    (Pending.empty() || Now - LastCursorWrite >= CursorWriteInterval))
                    ToStore = Cursor;
                if (Refused) {
                    Refused = false;
                    Rewind();
                    Idle = true;  // wait before publishing again
                }
            }
            if (ToStore >= 0) {
                try {
                    Store.SetCursor(CursorName, ToStore);
                    Stored = ToStore;
                    LastCursorWrite = Now;
                } catch (const TStoreError &E) {
                    std::lock_guard Lock(Mutex);
                    Problem(std::string("cannot write the outbox cursor: ") + E.what(), false);
                }
            }
            if (Idle) {
                if (!Pause(RefusedRetryDelay)) return;
                continue;
            }

            // Publish what fits in the window.
            TEventFilter Filter;
            uint64_t Epoch_ = 0;
            {
                std::unique_lock Lock(Mutex);
                if (!Holder || !Connected || Pending.size() >= Window) {
                    Changed.wait_for(Lock, 250ms);
                    continue;
                }
                Filter.After = Next;
                Filter.Limit = static_cast<int>(Window - Pending.size());
                Epoch_ = Epoch;
            }
            std::vector<TEvent> Events;
            try {
                Events = Store.Events(Filter);
            } catch (const TStoreError &E) {
                {
                    std::lock_guard Lock(Mutex);
                    Problem(std::string("cannot read events from the store: ") + E.what(), false);
                }
                if (!Pause(1s)) return;
                continue;
            }
            if (Events.empty()) {
                // Caught up: woken by a commit of this process, or polling
                // for commits of other gateways on a shared store.
                Notified = Store.Notifier().WaitAfter(std::max(Filter.After, Notified), 500ms);
                continue;
            }
            std::lock_guard Lock(Mutex);
            if (Epoch_ != Epoch || !Connected || !Holder) continue;  // started again meanwhile
            for (const TEvent &E : Events) {
                const std::string Topic = mqtt::EventsTopic(Mqtt.Prefix, E.Controller);
                const std::string Payload = mqtt::EventJson(E).dump();
                int Mid = 0;
                const int Rc = mosquitto_publish(Client, &Mid, Topic.c_str(),
                                                 static_cast<int>(Payload.size()), Payload.data(), 1,
                                                 false);
                if (Rc != MOSQ_ERR_SUCCESS) {
                    Problem("cannot publish event " + std::to_string(E.Id) + ": " +
                                mosquitto_strerror(Rc),
                            false);
                    break;
                }
                Mids[Mid] = E.Id;
                Pending[E.Id] = false;
                Next = E.Id;
                ++Counters.EventsPublished;
            }
            Counters.InFlight = Mids.size();
        }
    }
};

TMqttOutlet::TMqttOutlet(const TConfig &Config, TStore &Store, TWorkers &Workers,
                         TOwnership &Ownership)
    : FImpl(std::make_unique<TImpl>(Config, Store, Workers, Ownership)) {}

TMqttOutlet::~TMqttOutlet() { Stop(); }

bool TMqttOutlet::Start(std::string &Error) {
    TImpl &I = *FImpl;
    if (!I.Mqtt.PasswordFile.empty()) {
        std::ifstream In(I.Mqtt.PasswordFile);
        if (!In || !std::getline(In, I.Password)) {
            Error = "mqtt: cannot read the password file " + I.Mqtt.PasswordFile.string() + ": " +
                    (In ? "it is empty" : std::strerror(errno));
            return false;
        }
        if (!I.Password.empty() && I.Password.back() == '\r') I.Password.pop_back();
        I.HavePassword = true;
    }
    std::call_once(LibraryInit, [] { mosquitto_lib_init(); });
    std::lock_guard Lock(I.Mutex);
    I.Client = mosquitto_new(I.Mqtt.ClientId.c_str(), true, &I);
    if (!I.Client) {
        Error = std::string("mqtt: cannot make a client: ") + std::strerror(errno);
        return false;
    }
    const std::string Problem = I.Configure(true);
    if (!Problem.empty()) {
        Error = "mqtt: " + Problem;
        mosquitto_destroy(I.Client);
        I.Client = nullptr;
        return false;
    }
    I.Started = true;
    I.ClientThread = std::thread([&I] { I.ClientLoop(); });
    I.OutboxThread = std::thread([&I] { I.OutboxLoop(); });
    I.AuditThread = std::thread([&I] { I.AuditLoop(); });
    for (int N = 0; N < CommandThreads; ++N)
        I.CommandPool.emplace_back([&I] { I.CommandLoop(); });
    std::lock_guard RunningLock(RunningMutex);
    Running = this;
    return true;
}

void TMqttOutlet::Stop() {
    TImpl &I = *FImpl;
    {
        std::lock_guard RunningLock(RunningMutex);
        if (Running == this) Running = nullptr;
    }
    {
        std::lock_guard Lock(I.Mutex);
        if (!I.Started) return;
        I.Started = false;
        I.Stopping = true;
        for (const TJob &Job : I.Jobs)
            I.AuditCommand(Job, TOutcome::Busy, "the gateway stopped before running it");
        I.Jobs.clear();
        I.Reads.clear();
    }
    I.Changed.notify_all();
    for (std::thread &T : I.CommandPool) T.join();
    I.CommandPool.clear();
    I.OutboxThread.join();
    I.ClientThread.join();
    {
        std::lock_guard Lock(I.Mutex);
        I.AuditStopping = true;
    }
    I.Changed.notify_all();
    I.AuditThread.join();
    // What was acknowledged up to the end, and the lease for the next
    // gateway at once.
    bool Holder = false;
    int64_t Cursor = 0;
    {
        std::lock_guard Lock(I.Mutex);
        Holder = I.Holder;
        Cursor = I.Cursor;
        I.Holder = false;
        I.Connected = false;
    }
    if (Holder) {
        try {
            I.Store.SetCursor(CursorName, Cursor);
            I.Store.ReleaseLease(OutboxLease, I.GatewayId);
        } catch (const TStoreError &E) {
            LogWarning(std::string("mqtt: cannot write the outbox cursor at stop: ") + E.what());
        }
    }
    std::lock_guard Lock(I.Mutex);
    mosquitto_destroy(I.Client);
    I.Client = nullptr;
}

bool TMqttOutlet::Connected() const {
    std::lock_guard Lock(FImpl->Mutex);
    return FImpl->Connected;
}

TMqttStats TMqttOutlet::Stats() const {
    std::lock_guard Lock(FImpl->Mutex);
    return FImpl->Counters;
}

std::string TMqttOutlet::MetricsText() const {
    const TMqttStats S = Stats();
    std::string Out;
    auto Line = [&](const char *Name, const char *Type, const char *Help, int64_t Value) {
        Out += std::string("# HELP ") + Name + " " + Help + "\n# TYPE " + Name + " " + Type + "\n" +
               Name + " " + std::to_string(Value) + "\n";
    };
    Line("virede_mqtt_connected", "gauge", "1 while the broker connection is up", S.Connected);
    Line("virede_mqtt_outbox_holder", "gauge", "1 while this gateway publishes the events",
         S.OutboxHolder);
    Line("virede_mqtt_connects_total", "counter", "connections the broker accepted",
         static_cast<int64_t>(S.Connects));
    Line("virede_mqtt_connect_failures_total", "counter", "connection attempts that failed",
         static_cast<int64_t>(S.ConnectFailures));
    Line("virede_mqtt_events_published_total", "counter", "event messages published",
         static_cast<int64_t>(S.EventsPublished));
    Line("virede_mqtt_events_acknowledged_total", "counter",
         "event messages the broker acknowledged", static_cast<int64_t>(S.EventsAcknowledged));
    Line("virede_mqtt_events_refused_total", "counter", "event messages the broker refused",
         static_cast<int64_t>(S.EventsRefused));
    Line("virede_mqtt_commands_total", "counter", "door commands answered",
         static_cast<int64_t>(S.Commands));
    Line("virede_mqtt_cursor", "gauge", "last event id delivered in order",
         static_cast<int64_t>(S.Cursor));
    Line("virede_mqtt_in_flight", "gauge", "events published and not yet acknowledged",
         static_cast<int64_t>(S.InFlight));
    return Out;
}

std::string MqttMetricsText() {
    std::lock_guard Lock(RunningMutex);
    return Running ? Running->MetricsText() : "";
}

void TMqttOutlet::ControllerStatus(const std::string &Controller, bool Online,
                                   const std::string &LastSeen) {
    TImpl &I = *FImpl;
    std::lock_guard Lock(I.Mutex);
    const json Status = I.StatusJson(Online, LastSeen);
    I.Statuses[Controller] = Status;
    if (!I.Stopping) I.Publish(mqtt::StatusTopic(I.Mqtt.Prefix, Controller), Status.dump(), true);
}

void TMqttOutlet::DoorState(const std::string &Controller, int Door, const std::string &State) {
    TImpl &I = *FImpl;
    std::lock_guard Lock(I.Mutex);
    I.Unverified.erase({Controller, Door});
    auto &Known = I.DoorStates[{Controller, Door}];
    if (Known == State && I.Connected) return;
    Known = State;
    if (!I.Stopping)
        I.Publish(mqtt::DoorStateTopic(I.Mqtt.Prefix, Controller, Door), State, true);
}

}  // namespace virede::gateway
