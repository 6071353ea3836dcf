// Inside the MQTT outlet: the retained state of the controllers this
// gateway owns (their status, their doors' states, their discovery
// messages), published again on every connection and handed over when
// another gateway takes a controller.
//
// A door's retained state is only as fresh as the last gateway that
// published it: one killed while a door stood open leaves "open" behind.
// The outlet therefore subscribes to the door states too, and reads every
// door of a controller that it owns whose state at the broker is anything
// but "closed" and that it has not published itself since it took the
// controller (on start, after a takeover); one that cannot be read is
// published as "unknown" and read again while the controller answers.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "gateway/mqtt/MqttCommands.h"

namespace virede::gateway {

struct TConfig;
class TWorkers;
class TOwnership;
class TMqttClient;
class TMqttCommands;

class TMqttRetained {
public:
    TMqttRetained(const TConfig &Config, TWorkers &Workers, TOwnership &Ownership,
                  TMqttClient &Client, TMqttCommands &Commands);

    // --- under the client's Mutex ------------------------------------------
    // On a new connection: discovery, the status and door states owned.
    void Republish();
    // A door state seen at the broker.
    void BrokerState(const mqtt::TDoorTopic &Topic, const std::string &State);
    // From the workers.
    void ControllerStatus(const std::string &Controller, bool Online, const std::string &LastSeen);
    void DoorState(const std::string &Controller, int Door, const std::string &State);

    // --- without Mutex -----------------------------------------------------
    // About once a second (the outbox thread): controllers taken and given
    // up, the doors to read, controllers that answer shown online.
    void Poll();
    // Reads a door whose retained state may be stale (a command thread).
    void Read(const TDoorKey &Key);

private:
    using TSteady = std::chrono::steady_clock;

    // A door whose retained state is to be checked by reading it.
    struct TCheck {
        TSteady::time_point Due;
        bool Queued = false;  // waiting for or being read by a command thread
        bool Failed = false;  // a read failed and "unknown" was published
    };

    nlohmann::json StatusJson(bool Online, const std::string &LastSeen) const;
    void Announce(const std::string &Controller);  // under Mutex

    const TConfig &Config;
    TWorkers &Workers;
    TOwnership &Ownership;
    TMqttClient &Client;
    TMqttCommands &Commands;

    std::set<std::string> Owned;
    std::map<std::string, nlohmann::json> Statuses;
    std::map<TDoorKey, std::string> DoorStates;
    // The door states at the broker (PREFIX/+/doors/+/state) of the
    // controllers this gateway lists, and those of its own to be read.
    std::map<TDoorKey, std::string> BrokerStates;
    std::map<TDoorKey, TCheck> Unverified;
};

}  // namespace virede::gateway
