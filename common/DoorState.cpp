#include "common/DoorState.h"

#include <cstdio>

namespace virede::common {

std::string DoorStateText(uint8_t Status) {
    switch (Status) {
        case 0: return "closed";
        case 1:
        case 2: return "alarm";
        case 3: return "forced-open";
        case 4: return "forced-closed";
        case 5: return "open";
        default: break;
    }
    char Buffer[16];
    std::snprintf(Buffer, sizeof Buffer, "state-%02x", Status);
    return Buffer;
}

const char *DoorStatusName(uint8_t Status) {
    switch (Status) {
        case 0: return "closed";
        case 1: return "open";
        case 2: return "forced";
        case 3: return "alarm";
        default: return "unknown";
    }
}

}  // namespace virede::common
