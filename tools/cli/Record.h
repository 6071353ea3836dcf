// A transaction record as the tool shows it: the 14 bytes in hex, the
// acknowledgement flag and tag that the library itself uses (bytes 10,
// 12 and 13), and the other fields decoded by the record decoder after
// the layout of the simulator virede-sim (records/RecordLayout.h,
// tools/sim/README.md): card, door, event code, controller clock and
// reason code, with their names where they have one.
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
