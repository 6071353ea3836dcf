// Decoding of the 14-byte transaction records.  The library hands records
// over as they came; what their bytes mean depends on the controller.  The
// built-in layout is the one of the simulator virede-sim:
//
//   0-3   card number, most significant byte first (0 for door events)
//   4     door
//   5     event code: 01 granted, 02 denied, 10 door opened, 11 forced
//         open, 12 forced closed, 13 resumed, 20 alarm
//   6-9   controller clock: seconds since 2000-01-01 00:00:00
//   10    acknowledgement flag
//   11    reason (card events): 01 sorted-list, 02 unsorted-list,
//         03 any-card, 81 unknown-card, 82 outside-period
//   12-13 acknowledgement tag
//
// Another layout is one more entry in Layouts() (RecordLayout.cpp).
//
// A small library of its own (virede_records, records/records.cmake): the
// gateway stores what it decodes, and the command-line tool shows records
// from the same decoder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/Hex.h"

namespace virede::gateway {

using TRecord = std::array<uint8_t, 14>;

struct TDecoded {
    std::optional<uint32_t> Card;  // card events only
    std::optional<int> Door;
    std::string Event;            // "granted", "denied", "door-opened", ... or "event-NN"
    std::optional<bool> Granted;  // card events only
    std::string Reason;           // "sorted-list", ... ; empty when none
    std::string Time;             // controller clock, "YYYY-MM-DDTHH:MM:SS" (no zone)
};

struct TRecordLayout {
    std::string Name;
    TDecoded (*Decode)(const TRecord &Record);
};

const std::vector<TRecordLayout> &Layouts();
const TRecordLayout *FindLayout(const std::string &Name);

// The simulator's layout field by field, as numbers, with the names the
// decoded form uses.  Decode of the layout "sim" is made from it.
struct TSimRecord {
    uint32_t Card = 0;  // bytes 0-3, also for door events (there 0)
    uint8_t Door = 0;
    uint8_t Event = 0;   // the event code
    uint32_t Clock = 0;  // seconds since 2000-01-01 00:00:00
    bool Ack = false;    // the acknowledgement flag
    uint8_t Reason = 0;  // the reason code (door events: the command code)
    uint16_t Tag = 0;

    static TSimRecord From(const uint8_t *Record);  // 14 bytes
    bool CardEvent() const { return Event == 0x01 || Event == 0x02; }
    // "granted", ... ; nullptr for a code without a name.
    const char *EventName() const;
    // "sorted-list", ... , "" for 00; nullptr for a code without a name.
    // Only card events have a reason.
    const char *ReasonName() const;
    std::string Time() const;  // "YYYY-MM-DDTHH:MM:SS", the controller's clock
};

uint16_t RecordTag(const TRecord &Record);
// Until the gateway's callers name common::ToHex themselves.
using common::ToHex;

}  // namespace virede::gateway
