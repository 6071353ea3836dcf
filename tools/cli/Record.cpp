#include "Record.h"

#include <cstdio>
#include <string>

#include "Conversions.h"
#include "Parse.h"

namespace virede::cli {

namespace {

constexpr TDateTime Day2000 = 36526.0;  // 2000-01-01 00:00 as a date-time value

uint32_t Be32(const uint8_t *P) {
    return uint32_t{P[0]} << 24 | uint32_t{P[1]} << 16 | uint32_t{P[2]} << 8 | P[3];
}

const char *EventName(uint8_t Code) {
    switch (Code) {
    case 0x01: return "granted";
    case 0x02: return "denied";
    case 0x10: return "door-opened";
    case 0x11: return "forced-open";
    case 0x12: return "forced-closed";
    case 0x13: return "resumed";
    case 0x20: return "alarm";
    default: return nullptr;
    }
}

const char *ReasonName(uint8_t Code) {
    switch (Code) {
    case 0x00: return "none";
    case 0x01: return "sorted-list";
    case 0x02: return "unsorted-list";
    case 0x03: return "any-card";
    case 0x81: return "unknown-card";
    case 0x82: return "outside-period";
    default: return nullptr;
    }
}

// The reason byte tells why a card was granted or denied; for the door
// events the simulator puts the command code there.
bool CardEvent(const uint8_t *Record) { return Record[5] == 0x01 || Record[5] == 0x02; }

std::string Time(const uint8_t *Record) {
    const TDateTimeFields F = SplitDateTime(Day2000 + Be32(Record + 6) / 86400.0);
    char Buffer[48];
    std::snprintf(Buffer, sizeof Buffer, "%04d-%02u-%02u %02u:%02u:%02u", static_cast<int>(F.Year),
                  F.Month, F.Day, F.Hour, F.Minute, F.Second);
    return Buffer;
}

}  // namespace

nlohmann::json RecordJson(const uint8_t *Record) {
    nlohmann::json Object = {
        {"record", ToHex(Record, 14)},
        {"card", Be32(Record)},
        {"door", Record[4]},
        {"event", Record[5]},
        {"time", Time(Record)},
        {"ack", Record[10] != 0},
        {"reason", Record[11]},
        {"tag", Record[12] << 8 | Record[13]},
    };
    if (const char *Name = EventName(Record[5])) Object["event_name"] = Name;
    if (const char *Name = CardEvent(Record) ? ReasonName(Record[11]) : nullptr)
        Object["reason_name"] = Name;
    return Object;
}

std::string RecordText(const uint8_t *Record) {
    const char *Event = EventName(Record[5]);
    const char *Reason = CardEvent(Record) ? ReasonName(Record[11]) : nullptr;
    std::string Text = ToHex(Record, 14) + "  " + Time(Record) + " door " +
                       std::to_string(Record[4]) + " card " + std::to_string(Be32(Record)) + " " +
                       (Event ? std::string(Event) : "event-" + std::to_string(Record[5]));
    if (Reason) Text += std::string(" (") + Reason + ")";
    Text += " tag " + std::to_string(Record[12] << 8 | Record[13]);
    if (Record[10]) Text += " ack";
    return Text;
}

}  // namespace virede::cli
