// The MQTT outlet's topics and payloads: the command topics it accepts,
// the event JSON against the HTTP API's, and the discovery messages.
#include <gtest/gtest.h>

#include <set>

#include "gateway/api/ApiInternal.h"
#include "gateway/config/Config.h"
#include "gateway/mqtt/MqttTopics.h"
#include "gateway/operations/OperationTable.h"

namespace virede::gateway {
namespace {

using nlohmann::json;

// The table gives accepted and refused topics together. An accepted row names the controller and
// door expected, and a refused one has nullptr for both.
TEST(MqttTopics, DoorSetTopicsBelowThePrefixOnly) {
    struct TCase {
        const char *Prefix;
        const char *Topic;
        const char *Controller;  // nullptr: refused
        const char *Door;
    };
    // The prefix may contain a slash itself, so the controller is not always the second level:
    // with "site/a" it is the third. "viredex" begins with the characters of "virede" but is
    // another level, so comparing leading characters alone would wrongly accept it. An empty
    // controller level is refused as well.
    const TCase Cases[] = {
        {"virede", "virede/front/doors/1/set", "front", "1"},
        {"virede", "virede/front/doors/x/set", "front", "x"},  // the door is checked later
        {"site/a", "site/a/front/doors/2/set", "front", "2"},
        {"site/a", "site/b/front/doors/2/set", nullptr, nullptr},
        {"virede", "viredex/front/doors/1/set", nullptr, nullptr},
        {"virede", "virede/front/doors/1/set/more", nullptr, nullptr},
        {"virede", "virede//doors/1/set", nullptr, nullptr},
        {"virede", "virede/front/door/1/set", nullptr, nullptr},
        {"virede", "virede/front/doors/1/result", nullptr, nullptr},
        {"virede", "virede/gateway/gw/status", nullptr, nullptr},
        {"virede", "virede", nullptr, nullptr},
    };
    for (const TCase &C : Cases) {
        SCOPED_TRACE(C.Topic);
        const auto Parsed = mqtt::ParseDoorSetTopic(C.Prefix, C.Topic);
        // ASSERT, not EXPECT: a topic parsed against expectation must end the test here, before
        // the std::string comparisons below are given a null pointer.
        ASSERT_EQ(Parsed.has_value(), C.Controller != nullptr);
        if (!Parsed) continue;
        EXPECT_EQ(Parsed->Controller, C.Controller);
        EXPECT_EQ(Parsed->Door, C.Door);
    }
    EXPECT_EQ(mqtt::ParseDoorStateTopic("site/a", "site/a/front/doors/3/state")->Door, "3");
    // Set and state topics differ in their last level alone, so each parser has to refuse the
    // other's.
    EXPECT_FALSE(mqtt::ParseDoorStateTopic("site/a", "site/a/front/doors/3/set"));
    EXPECT_FALSE(mqtt::ParseDoorSetTopic("site/a", "site/a/front/doors/3/state"));
    EXPECT_EQ(mqtt::ParseGatewayStatusTopic("site/a", "site/a/gateway/gw-b/status"), "gw-b");
    EXPECT_FALSE(mqtt::ParseGatewayStatusTopic("site/a", "site/a/gateway/gw-b/state"));
    EXPECT_FALSE(mqtt::ParseGatewayStatusTopic("site/a", "site/a/front/doors/1/set"));
}

TEST(MqttTopics, EntityIdsAreHomeAssistantSlugs) {
    // Letters become lower case, a run of other characters becomes one underscore, and underscores
    // at either end go: "__a--b__" gives "a_b". When nothing is left, as with "---", the name
    // falls back to "virede".
    const std::pair<const char *, const char *> Cases[] = {
        {"virede_front_door1_open", "lock.virede_front_door1_open"},
        {"Site-A_Front-Door_1", "lock.site_a_front_door_1"},
        {"__a--b__", "lock.a_b"},
        {"x.y/z", "lock.x_y_z"},
        {"---", "lock.virede"},
        {"", "lock.virede"},
    };
    for (const auto &[Object, Expected] : Cases)
        EXPECT_EQ(mqtt::EntityId("lock", Object), Expected);
}

TEST(MqttTopics, DoorNumbersAsWrittenInTopics) {
    EXPECT_EQ(mqtt::ParseDoor("1"), 1);
    EXPECT_EQ(mqtt::ParseDoor("255"), 255);
    // One spelling per door, without sign, space or leading zero. 4294967297 is 2^32 + 1, which
    // would come out as door 1 if the number were cut to 32 bits before the range check.
    for (const char *Bad : {"", "0", "256", "01", "-1", "+1", " 1", "1a", "1000", "4294967297"})
        EXPECT_FALSE(mqtt::ParseDoor(Bad)) << Bad;
}

TEST(MqttTopics, EventJsonIsTheApis) {
    TEvent Card;
    Card.Id = 7;
    Card.Controller = "front";
    Card.Tag = 513;
    Card.Raw = {0, 0x0f, 0x42, 0x41, 1, 2, 0x32, 0xbf, 0xaa, 0xbb, 1, 0x81, 0x02, 0x01};
    Card.ReceivedAt = "2026-12-24T10:04:43.762Z";
    Card.Gateway = "gw";
    Card.Decoded.Card = 1000001;
    Card.Decoded.Door = 1;
    Card.Decoded.Event = "denied";
    Card.Decoded.Granted = false;
    Card.Decoded.Reason = "unknown-card";
    Card.Decoded.Time = "2026-12-24T10:04:43";
    TEvent Unknown = Card;  // a layout that gave nothing
    // Only the decoded part is reset; id, controller, tag, raw bytes and times of receipt stay
    // those of Card.
    Unknown.Decoded = TDecoded{};
    Unknown.Decoded.Event = "event-77";
    for (const TEvent &E : {Card, Unknown}) {
        EXPECT_EQ(mqtt::EventJson(E), api::EventJson(E));
    }
    // The comparison above would also pass if both functions changed alike, so the text is fixed
    // here: two lower-case digits per byte with zeros kept, 14 bytes giving 28 characters.
    EXPECT_EQ(mqtt::EventJson(Card)["raw"], "000f4241010232bfaabb01810201");
    EXPECT_TRUE(mqtt::EventJson(Unknown)["card"].is_null());
}

TEST(MqttTopics, DiscoveryAnnouncesEveryDoorWithItsTopics) {
    TMqttConfig Config;
    Config.Prefix = "site/a";
    Config.Commands = true;
    // Declared outside the loop, so that topics and ids must differ between the two controllers
    // too, not just within one.
    std::set<std::string> Ids, Topics;
    for (const char *Controller : {"front", "back"}) {
        const auto Messages = mqtt::DiscoveryMessages(Config, "gw-1", Controller, 2);
        ASSERT_EQ(Messages.size(), 1u + 2u * 5u);  // connection; per door state and 4 buttons
        for (const mqtt::TMessage &M : Messages) {
            SCOPED_TRACE(M.Topic);
            EXPECT_TRUE(M.Retain);
            EXPECT_EQ(M.Topic.rfind("homeassistant/", 0), 0u);
            EXPECT_EQ(M.Topic.find("site/a"), std::string::npos) << "a / in a node id";
            EXPECT_TRUE(Topics.insert(M.Topic).second);
            const json J = json::parse(M.Payload);
            EXPECT_TRUE(Ids.insert(J["unique_id"].get<std::string>()).second);
            // Home Assistant reads "COMPONENT.OBJECT" (object_id is no more).
            const std::string Component = M.Topic.substr(14, M.Topic.find('/', 14) - 14);
            // 14 is the length of "homeassistant/", so a topic "homeassistant/button/..." gives
            // the component "button".
            EXPECT_EQ(J["default_entity_id"], Component + "." + J["unique_id"].get<std::string>());
            EXPECT_FALSE(J.contains("object_id"));
            if (J.contains("command_topic")) {
                // The button's topic is one the outlet takes commands from.
                const auto Door = mqtt::ParseDoorSetTopic("site/a", J["command_topic"]);
                // Door is dereferenced next, so a topic the parser refuses has to end the test.
                ASSERT_TRUE(Door);
                EXPECT_EQ(Door->Controller, Controller);
                EXPECT_TRUE(mqtt::ParseDoor(Door->Door));
            }
            if (J.contains("availability")) {
                // Here the prefix keeps its slash, unlike in the discovery topic itself.
                EXPECT_EQ(J["availability"][0]["topic"], "site/a/gateway/gw-1/status");
            }
        }
    }
    // Commands off: the buttons are removed (empty retained payloads).
    Config.Commands = false;
    int Removed = 0;
    for (const mqtt::TMessage &M : mqtt::DiscoveryMessages(Config, "gw-1", "front", 2)) {
        if (M.Topic.find("/button/") == std::string::npos) continue;
        EXPECT_EQ(M.Payload, "");
        ++Removed;
    }
    // Two doors with four buttons each. Without this count the loop would pass even if the buttons
    // were simply left out.
    EXPECT_EQ(Removed, 8);
}

// Each door command runs an operation of the table that a door alone
// satisfies; the answer to a wrong payload names them all.
TEST(MqttTopics, DoorCommandsRunDoorOperations) {
    for (const mqtt::TDoorCommand &C : mqtt::DoorCommands) {
        // Compares the text, not the pointers, and reports a null result as a failure.
        EXPECT_STREQ(mqtt::DoorCommandOperation(C.Payload), C.Operation);
        const TOperation *Operation = FindOperation(C.Operation);
        ASSERT_NE(Operation, nullptr) << C.Payload;
        EXPECT_TRUE(Operation->Writes) << C.Payload;
        json Args = {{"door", 1}};
        EXPECT_EQ(ValidateArguments(*Operation, Args), "") << C.Payload;
    }
    // Payloads match exactly: neither upper case nor a trailing space is forgiven.
    for (const char *Payload : {"", "OPEN", "open ", "door-open", "status"})
        EXPECT_EQ(mqtt::DoorCommandOperation(Payload), nullptr) << Payload;
    // Fixes the order of the table too, with "or" before the last entry.
    EXPECT_EQ(mqtt::DoorCommandPayloads(), "open, force-open, force-close or resume");
}

}  // namespace
}  // namespace virede::gateway
