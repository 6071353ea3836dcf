// The names of a door's state, in the two vocabularies the programs show.
#pragma once

#include <cstdint>
#include <string>

namespace virede::common {

// The controller's door-state byte (byte 6 of the door-state reply, before
// the library maps it to its four values), as the gateway names it: 0
// "closed", 1 and 2 "alarm", 3 "forced-open", 4 "forced-closed", 5 "open",
// or "state-NN" (hex) for any other.
std::string DoorStateText(uint8_t Status);

// The library's four door states (GetDoorStatus), as the command-line tool
// names them: 0 "closed", 1 "open", 2 "forced" (open or closed), 3 "alarm";
// "unknown" for any other.
const char *DoorStatusName(uint8_t Status);

}  // namespace virede::common
