// Shared enumerations of the controller component.
#pragma once

#include <cstdint>

namespace virede {

// The link that ConnectMethod makes active.  Stored as a byte: a value
// above cmModem given through the library keeps the active link, as
// cmModem does.
enum TConnectMethod : uint8_t {
    cmSerial = 0,
    cmTCPIP = 1,
    cmModem = 2,
};

}  // namespace virede
