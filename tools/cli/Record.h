// A transaction record as the tool shows it: the 14 bytes in hex, the
// acknowledgement flag and tag that the library itself uses (bytes 10,
// 12 and 13), and the other fields decoded after the record layout of the
// simulator virede-sim (tools/sim/README.md):
//
//   0-3   card number, most significant byte first
//   4     door
//   5     event code
//   6-9   controller clock: seconds since 2000-01-01 00:00:00
//   10    acknowledgement flag
//   11    reason code
//   12-13 acknowledgement tag
//
// A real controller may lay out bytes 0-9 and 11 differently; the hex
// field is always the record exactly as it came.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace virede::cli {

nlohmann::json RecordJson(const uint8_t *Record);
std::string RecordText(const uint8_t *Record);

}  // namespace virede::cli
