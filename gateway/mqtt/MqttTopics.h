// Inside the MQTT outlet: topic names, the payloads, and the Home
// Assistant discovery messages.  Pure functions, no client.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/store/Store.h"

namespace virede::gateway {

struct TMqttConfig;

namespace mqtt {

std::string EventsTopic(const std::string &Prefix, const std::string &Controller);
// The same events, only those read live (see TEvent::Live).
std::string LiveEventsTopic(const std::string &Prefix, const std::string &Controller);
std::string StatusTopic(const std::string &Prefix, const std::string &Controller);
// A managed controller's card list drifted, or is in step again after it
// (retained; TCardSync::DriftNotice).
std::string SyncTopic(const std::string &Prefix, const std::string &Controller);
std::string DoorStateTopic(const std::string &Prefix, const std::string &Controller, int Door);
std::string DoorSetTopic(const std::string &Prefix, const std::string &Controller, int Door);
std::string DoorResultTopic(const std::string &Prefix, const std::string &Controller,
                            const std::string &Door);
std::string GatewayStatusTopic(const std::string &Prefix, const std::string &GatewayId);

// PREFIX/CONTROLLER/doors/DOOR/set, the door as written (checked later).
struct TDoorTopic {
    std::string Controller;
    std::string Door;
};
std::optional<TDoorTopic> ParseDoorSetTopic(const std::string &Prefix, const std::string &Topic);
// PREFIX/CONTROLLER/doors/DOOR/state, likewise.
std::optional<TDoorTopic> ParseDoorStateTopic(const std::string &Prefix, const std::string &Topic);
// PREFIX/gateway/ID/status: the gateway id.
std::optional<std::string> ParseGatewayStatusTopic(const std::string &Prefix,
                                                   const std::string &Topic);
// "1".."255" without sign, blanks or leading zeros; nullopt otherwise.
std::optional<int> ParseDoor(const std::string &Text);

// The door commands: a payload of PREFIX/CONTROLLER/doors/DOOR/set and the
// operation it runs (FindOperation).
struct TDoorCommand {
    const char *Payload;
    const char *Operation;
};
inline constexpr TDoorCommand DoorCommands[] = {
    {"open", "door-open"},
    {"force-open", "door-force-open"},
    {"force-close", "door-force-close"},
    {"resume", "door-resume"},
};
// The operation's name for a payload as received (trimmed), or nullptr.
const char *DoorCommandOperation(const std::string &Payload);
// "open, force-open, force-close or resume".
std::string DoorCommandPayloads();

// The event as the HTTP API gives it (records/Event.h).
using gateway::EventJson;

// A Home Assistant entity id, "COMPONENT.OBJECT" with Object made a slug
// as Home Assistant wants it: lower case letters, digits and single "_",
// none at either end ("Front-Door 1" gives "front_door_1").
std::string EntityId(const std::string &Component, const std::string &Object);

struct TMessage {
    std::string Topic;
    std::string Payload;  // empty with Retain: deletes the retained message
    bool Retain = true;
};

// The discovery messages of one controller as its owner announces it: a
// connectivity sensor for the controller, per door a sensor of the state,
// and buttons for the door commands when commands are on (with commands
// off, empty retained payloads that remove buttons announced before).
std::vector<TMessage> DiscoveryMessages(const TMqttConfig &Config, const std::string &GatewayId,
                                        const std::string &Controller, int Doors);

}  // namespace mqtt
}  // namespace virede::gateway
