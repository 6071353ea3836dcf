#include "gateway/mqtt/MqttTopics.h"

#include <iterator>

#include "gateway/config/Config.h"

namespace virede::gateway::mqtt {

using nlohmann::json;

std::string EventsTopic(const std::string &Prefix, const std::string &Controller) {
    return Prefix + "/" + Controller + "/events";
}

std::string LiveEventsTopic(const std::string &Prefix, const std::string &Controller) {
    return EventsTopic(Prefix, Controller) + "/live";
}

std::string StatusTopic(const std::string &Prefix, const std::string &Controller) {
    return Prefix + "/" + Controller + "/status";
}

std::string SyncTopic(const std::string &Prefix, const std::string &Controller) {
    return Prefix + "/" + Controller + "/sync";
}

std::string DoorStateTopic(const std::string &Prefix, const std::string &Controller, int Door) {
    return Prefix + "/" + Controller + "/doors/" + std::to_string(Door) + "/state";
}

std::string DoorSetTopic(const std::string &Prefix, const std::string &Controller, int Door) {
    return Prefix + "/" + Controller + "/doors/" + std::to_string(Door) + "/set";
}

// Door is text here, not a number, so a result topic can also be built for a door that ParseDoor
// refuses.
std::string DoorResultTopic(const std::string &Prefix, const std::string &Controller,
                            const std::string &Door) {
    return Prefix + "/" + Controller + "/doors/" + Door + "/result";
}

std::string GatewayStatusTopic(const std::string &Prefix, const std::string &GatewayId) {
    return Prefix + "/gateway/" + GatewayId + "/status";
}

const char *DoorCommandOperation(const std::string &Payload) {
    for (const TDoorCommand &C : DoorCommands)
        if (Payload == C.Payload) return C.Operation;
    return nullptr;
}

std::string DoorCommandPayloads() {
    std::string Out;
    const size_t N = std::size(DoorCommands);
    for (size_t I = 0; I < N; ++I)
        Out += (I == 0 ? "" : I + 1 == N ? " or " : ", ") + std::string(DoorCommands[I].Payload);
    return Out;
}

namespace {

// The levels of Topic below Prefix ("PREFIX/a/b" gives a, b), or nothing
// when Topic is not below Prefix.
std::optional<std::vector<std::string>> LevelsBelow(const std::string &Prefix,
                                                    const std::string &Topic) {
    if (Topic.size() <= Prefix.size() + 1 || Topic.compare(0, Prefix.size(), Prefix) != 0 ||
        Topic[Prefix.size()] != '/')
        return std::nullopt;
    std::vector<std::string> Levels;
    size_t Start = Prefix.size() + 1;
    for (;;) {
        const size_t Slash = Topic.find('/', Start);
        Levels.push_back(
            Topic.substr(Start, Slash == std::string::npos ? std::string::npos : Slash - Start));
        if (Slash == std::string::npos) break;
        Start = Slash + 1;
    }
    return Levels;
}

// Replaces byte by byte, so the length stays the same: "site/a" becomes "site_a". The slash has to
// go because the result is used as a single topic level.
std::string IdPart(const std::string &Text) {
    std::string Out;
    for (const char C : Text) {
        const bool Plain = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') ||
                           (C >= '0' && C <= '9') || C == '_' || C == '-';
        Out += Plain ? C : '_';
    }
    return Out;
}

}  // namespace

namespace {

std::optional<TDoorTopic> ParseDoorTopic(const std::string &Prefix, const std::string &Topic,
                                         const char *Leaf) {
    const auto Levels = LevelsBelow(Prefix, Topic);
    if (!Levels || Levels->size() != 4 || (*Levels)[1] != "doors" || (*Levels)[3] != Leaf ||
        (*Levels)[0].empty())
        return std::nullopt;
    return TDoorTopic{(*Levels)[0], (*Levels)[2]};
}

}  // namespace

std::optional<TDoorTopic> ParseDoorSetTopic(const std::string &Prefix, const std::string &Topic) {
    return ParseDoorTopic(Prefix, Topic, "set");
}

std::optional<TDoorTopic> ParseDoorStateTopic(const std::string &Prefix, const std::string &Topic) {
    return ParseDoorTopic(Prefix, Topic, "state");
}

std::string EntityId(const std::string &Component, const std::string &Object) {
    std::string Slug;
    for (const char C : Object) {
        const char L = (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C;
        if ((L >= 'a' && L <= 'z') || (L >= '0' && L <= '9'))
            Slug += L;
        else if (!Slug.empty() && Slug.back() != '_')
            Slug += '_';
    }
    while (!Slug.empty() && Slug.back() == '_') Slug.pop_back();
    return Component + "." + (Slug.empty() ? "virede" : Slug);
}

std::optional<std::string> ParseGatewayStatusTopic(const std::string &Prefix,
                                                   const std::string &Topic) {
    const auto Levels = LevelsBelow(Prefix, Topic);
    if (!Levels || Levels->size() != 3 || (*Levels)[0] != "gateway" || (*Levels)[2] != "status" ||
        (*Levels)[1].empty())
        return std::nullopt;
    return (*Levels)[1];
}

// At most three characters are read, so Door cannot exceed 999 and the sum cannot overflow. "255"
// runs through 2, 25 and 255 and passes; "256" fails the range test; "0" and "07" already fail on
// the first character.
std::optional<int> ParseDoor(const std::string &Text) {
    if (Text.empty() || Text.size() > 3 || Text[0] == '0') return std::nullopt;
    int Door = 0;
    for (const char C : Text) {
        if (C < '0' || C > '9') return std::nullopt;
        Door = Door * 10 + (C - '0');
    }
    if (Door < 1 || Door > 255) return std::nullopt;
    return Door;
}

std::vector<TMessage> DiscoveryMessages(const TMqttConfig &Config, const std::string &GatewayId,
                                        const std::string &Controller, int Doors) {
    const std::string Node = IdPart(Config.Prefix) + "_" + IdPart(Controller);
    const std::string Base = Config.DiscoveryPrefix;
    const json Device = {
        {"identifiers", json::array({Node})},
        {"name", "Door controller " + Controller},
        {"model", "virede door controller"},
    };
    const std::string GatewayStatus = GatewayStatusTopic(Config.Prefix, GatewayId);
    const std::string Status = StatusTopic(Config.Prefix, Controller);
    const json Availability = json::array({
        {{"topic", GatewayStatus}},
        {{"topic", Status}, {"value_template", "{{ value_json.state }}"}},
    });

    std::vector<TMessage> Out;
    json Connectivity = {
        {"name", "Connection"},
        {"unique_id", Node + "_connection"},
        {"default_entity_id", EntityId("binary_sensor", Node + "_connection")},
        {"device", Device},
        {"device_class", "connectivity"},
        {"state_topic", Status},
        {"value_template", "{{ value_json.state }}"},
        {"payload_on", "online"},
        {"payload_off", "offline"},
        {"availability_topic", GatewayStatus},
        {"json_attributes_topic", Status},
    };
    Out.push_back({Base + "/binary_sensor/" + Node + "/connection/config", Connectivity.dump()});

    struct TButton {
        const char *Command;
        const char *Key;
        const char *Name;
    };
    static const TButton Buttons[] = {
        {"open", "open", "Open"},
        {"force-open", "force_open", "Force open"},
        {"force-close", "force_close", "Force close"},
        {"resume", "resume", "Resume"},
    };
    for (int Door = 1; Door <= Doors; ++Door) {
        const std::string N = std::to_string(Door);
        const std::string Object = "door" + N;
        json State = {
            {"name", "Door " + N},
            {"unique_id", Node + "_" + Object + "_state"},
            {"default_entity_id", EntityId("sensor", Node + "_" + Object + "_state")},
            {"device", Device},
            {"state_topic", DoorStateTopic(Config.Prefix, Controller, Door)},
            {"icon", "mdi:door"},
            {"availability", Availability},
            {"availability_mode", "all"},
        };
        Out.push_back({Base + "/sensor/" + Node + "/" + Object + "_state/config", State.dump()});
        for (const TButton &B : Buttons) {
            const std::string Topic =
                Base + "/button/" + Node + "/" + Object + "_" + B.Key + "/config";
            if (!Config.Commands) {
                Out.push_back({Topic, ""});
                continue;
            }
            json Button = {
                {"name", "Door " + N + " " + B.Name},
                {"unique_id", Node + "_" + Object + "_" + B.Key},
                {"default_entity_id", EntityId("button", Node + "_" + Object + "_" + B.Key)},
                {"device", Device},
                {"command_topic", DoorSetTopic(Config.Prefix, Controller, Door)},
                {"payload_press", B.Command},
                {"qos", 1},
                {"availability", Availability},
                {"availability_mode", "all"},
            };
            Out.push_back({Topic, Button.dump()});
        }
    }
    return Out;
}

}  // namespace virede::gateway::mqtt
