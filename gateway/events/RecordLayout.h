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
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace virede::gateway {

using TRecord = std::array<uint8_t, 14>;

struct TDecoded {
    std::optional<uint32_t> Card;        // card events only
    std::optional<int> Door;
    std::string Event;                   // "granted", "denied", "door-opened", ... or "event-NN"
    std::optional<bool> Granted;         // card events only
    std::string Reason;                  // "sorted-list", ... ; empty when none
    std::string Time;                    // controller clock, "YYYY-MM-DDTHH:MM:SS" (no zone)
};

struct TRecordLayout {
    std::string Name;
    TDecoded (*Decode)(const TRecord &Record);
};

const std::vector<TRecordLayout> &Layouts();
const TRecordLayout *FindLayout(const std::string &Name);

uint16_t RecordTag(const TRecord &Record);
std::string ToHex(const uint8_t *Bytes, size_t Count);  // "0a1b..." lower case, no blanks

}  // namespace virede::gateway
