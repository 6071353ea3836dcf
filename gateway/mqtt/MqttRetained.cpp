#include "gateway/mqtt/MqttRetained.h"

#include <mutex>
#include <utility>
#include <vector>

#include "gateway/config/Config.h"
#include "gateway/links/LinkWorker.h"
#include "gateway/common/Log.h"
#include "gateway/mqtt/MqttClient.h"
#include "gateway/mqtt/MqttTopics.h"
#include "gateway/operations/OperationTable.h"
#include "gateway/links/Ownership.h"

namespace virede::gateway {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A door whose retained state could not be checked is read again after
// this long (while its controller answers).
constexpr auto RecheckDelay = 10s;

// A retained state that may no longer hold: anything but closed (an empty
// payload deletes the retained message).
bool Unsure(const std::string &State) { return !State.empty() && State != "closed"; }

}  // namespace

TMqttRetained::TMqttRetained(const TConfig &Config, TWorkers &Workers, TOwnership &Ownership,
                             TMqttClient &Client, TMqttCommands &Commands)
    : Config(Config), Workers(Workers), Ownership(Ownership), Client(Client), Commands(Commands) {}

json TMqttRetained::StatusJson(bool Online, const std::string &LastSeen) const {
    return {{"state", Online ? "online" : "offline"},
            {"last_seen", LastSeen.empty() ? json(nullptr) : json(LastSeen)},
            {"gateway", Config.Gateway.Id}};
}

void TMqttRetained::Announce(const std::string &Controller) {
    if (!Config.Mqtt.Discovery) return;
    const TControllerConfig *K = Config.Find(Controller);
    if (!K) return;
    for (const mqtt::TMessage &M :
         mqtt::DiscoveryMessages(Config.Mqtt, Config.Gateway.Id, Controller, K->Doors))
        Client.Publish(M.Topic, M.Payload, M.Retain);
}

void TMqttRetained::Republish() {
    const std::string &Prefix = Config.Mqtt.Prefix;
    for (const std::string &C : Owned) Announce(C);
    for (const auto &[C, S] : Statuses)
        Client.Publish(mqtt::StatusTopic(Prefix, C), S.dump(), true);
    for (const auto &[Key, State] : DoorStates)
        Client.Publish(mqtt::DoorStateTopic(Prefix, Key.first, Key.second), State, true);
}

void TMqttRetained::BrokerState(const mqtt::TDoorTopic &Topic, const std::string &State) {
    const TControllerConfig *K = Config.Find(Topic.Controller);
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

void TMqttRetained::ControllerStatus(const std::string &Controller, bool Online,
                                     const std::string &LastSeen) {
    const json Status = StatusJson(Online, LastSeen);
    Statuses[Controller] = Status;
    if (!Client.Stopping)
        Client.Publish(mqtt::StatusTopic(Config.Mqtt.Prefix, Controller), Status.dump(), true);
}

void TMqttRetained::DoorState(const std::string &Controller, int Door, const std::string &State) {
    Unverified.erase({Controller, Door});
    auto &Known = DoorStates[{Controller, Door}];
    if (Known == State && Client.Connected()) return;
    Known = State;
    if (!Client.Stopping)
        Client.Publish(mqtt::DoorStateTopic(Config.Mqtt.Prefix, Controller, Door), State, true);
}

void TMqttRetained::Read(const TDoorKey &Key) {
    TResult Result{TOutcome::NotOwner, json::object(), ""};
    const TOperation *Operation = FindOperation("door-status");
    if (Operation && Ownership.Owns(Key.first)) {
        std::string Invalid;
        const auto Checked = CheckArguments(*Operation, {{"door", Key.second}}, Invalid);
        const auto Controller = Workers.Find(Key.first);
        Result = Checked && Controller
                     ? Workers.Run(
                           *Controller, *Checked,
                           TClock::now() + std::chrono::milliseconds(Config.Http.CommandDeadlineMs))
                     : TResult{Checked ? TOutcome::NotFound : TOutcome::BadInput, json::object(),
                               Invalid};
    }
    std::lock_guard Lock(Client.Mutex);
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
    Client.Publish(mqtt::DoorStateTopic(Config.Mqtt.Prefix, Key.first, Key.second), "unknown",
                   true);
}

void TMqttRetained::Poll() {
    std::vector<std::pair<std::string, bool>> Ownerships;
    for (const TControllerConfig &K : Config.Controllers)
        Ownerships.emplace_back(K.Name, Ownership.Owns(K.Name));
    const std::vector<TControllerStatus> Reported = Workers.Status();
    std::lock_guard Lock(Client.Mutex);
    for (const auto &[Name, Owns] : Ownerships) {
        const bool Was = Owned.count(Name) != 0;
        if (Owns && !Was) {
            Owned.insert(Name);
            Announce(Name);
            // What an earlier owner (or this gateway before a crash) left
            // at the broker is checked.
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
    // The doors to read: at once, and again while their controller answers.
    std::set<std::string> Online;
    for (const TControllerStatus &S : Reported)
        if (S.Online) Online.insert(S.Name);
    const auto Now = TSteady::now();
    for (auto &[Key, Check] : Unverified) {
        if (Check.Queued || Now < Check.Due || (Check.Failed && !Online.count(Key.first))) continue;
        Check.Queued = true;
        Commands.QueueRead(Key);
    }
    // A controller that answers while its status says otherwise (or says
    // nothing yet): online.  Offline comes from the workers.
    for (const TControllerStatus &S : Reported) {
        if (!Owned.count(S.Name) || !S.Online) continue;
        const auto It = Statuses.find(S.Name);
        if (It != Statuses.end() && It->second.value("state", "") == "online") continue;
        const json Status = StatusJson(true, S.LastSeen);
        Statuses[S.Name] = Status;
        Client.Publish(mqtt::StatusTopic(Config.Mqtt.Prefix, S.Name), Status.dump(), true);
    }
}

}  // namespace virede::gateway
