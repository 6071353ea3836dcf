// A stored event and the forms it goes out in, written once: the JSON
// object of the HTTP API, the event stream and the MQTT events topic, and
// the row of the CSV download.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/RecordLayout.h"

namespace virede::gateway {

// The person a card belongs to, as the event was stored.
struct TPersonRef {
    int64_t Id = 0;
    std::string Name;
    bool operator==(const TPersonRef &) const = default;
};

struct TEvent {
    int64_t Id = 0;  // gateway-wide (store-wide), increasing
    std::string Controller;
    uint16_t Tag = 0;
    TRecord Raw{};
    std::string ReceivedAt;  // UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ"
    std::string Gateway;     // id of the gateway that stored it
    TDecoded Decoded;
    // Read in the normal course of polling within a few seconds of the
    // controller's time (true), or out of a backlog (false); unknown
    // (null) for events stored before the gateway recorded it.
    std::optional<bool> Live;
    // The holder of the card when the event was stored; none for a card
    // nobody holds, a door event, or an event stored before the gateway
    // recorded it.
    std::optional<TPersonRef> Person;
    // Who sent the door command that made the controller log this record:
    // the operator's or the token's name, "mqtt:CLIENT" for a command on
    // MQTT; empty (null) for every other record, and for a command that
    // did not come through this system.
    std::string By = {};
};

// An event's fields read in place (the texts point into the caller's
// buffers, for example a store's row, and are valid as long as those):
// what the JSON text is written from without copying the row into a
// TEvent.  An empty text is what TEvent holds as an empty string.
struct TEventView {
    int64_t Id = 0;
    std::string_view Controller;
    uint16_t Tag = 0;
    TRecord Raw{};
    std::string_view ReceivedAt;
    std::string_view Gateway;
    std::optional<uint32_t> Card;
    std::optional<int> Door;
    std::string_view Event;
    std::optional<bool> Granted;
    std::string_view Reason;
    std::string_view Time;
    std::optional<bool> Live;
    bool HasPerson = false;
    int64_t PersonId = 0;
    std::string_view PersonName;
    std::string_view By;
};
TEventView ViewOf(const TEvent &Event);

// by, card, controller, door, event, gateway, granted, id, live, person
// ({"id", "name"} or null), raw (hex), reason, received_at, tag, time
// (null where the layout gives nothing).
nlohmann::json EventJson(const TEvent &Event);

// The same object as JSON text, written at the end of Out without building
// the object: exactly the bytes of EventJson(Event).dump(-1, ' ', false,
// error_handler_t::replace), the form every outlet sends (keys in name
// order, no blanks, control characters, quotes and backslashes escaped,
// other UTF-8 as it is, each ill-formed sequence one U+FFFD).  The pages of
// the API, the event stream and the MQTT events topic are written with it.
void AppendEventJson(std::string &Out, const TEvent &Event);
void AppendEventJson(std::string &Out, const TEventView &Event);
std::string EventJsonText(const TEvent &Event);

// Text as a JSON string (quotes included), escaped as above.
void AppendJsonString(std::string &Out, std::string_view Text);

// The CSV download: the header line and one row per event, the same fields
// in the same order (empty where the JSON has null; person as two columns,
// person_id and person_name), CRLF line ends, a field quoted when it holds
// a comma, a quote or a line break.
extern const char *const EventCsvHeader;
std::string EventCsvRow(const TEvent &Event);
void AppendEventCsvRow(std::string &Out, const TEvent &Event);

}  // namespace virede::gateway
