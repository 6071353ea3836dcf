// Access rules: anti-passback, group definitions and the allow-any-card
// switch.  The library carries the values; it checks and keeps none.
#include <cstring>

#include "BasicCom.h"

namespace virede {

int32_t TBasicCom::SendAntiPassBack(uint16_t ApbValue, uint8_t ApbParam1, uint8_t ApbParam2) {
    uint8_t *P = BeginFrame(ccSendAntiPassBack, 4);
    P[0] = static_cast<uint8_t>(ApbValue >> 8);
    P[1] = static_cast<uint8_t>(ApbValue);
    P[2] = ApbParam1;
    P[3] = ApbParam2;
    return StatusResult(Exchange());
}

// Two frames: the upper half of the table (selector 1, GroupBits bits
// 8-15, table bytes 8-15), then the lower half (selector 0, bits 0-7,
// bytes 0-7).  Each counts by its length result; a first frame that gives
// anything but 1 ends the command.
int32_t TBasicCom::SendGroup(int32_t GroupNo, int32_t GroupBits, const uint8_t *GroupTable) {
    if (!GroupTable) return -1;
    uint8_t *P = BeginFrame(ccSendGroup, 11);
    P[0] = 1;
    P[1] = static_cast<uint8_t>(GroupNo);
    P[2] = static_cast<uint8_t>(GroupBits >> 8);
    std::memcpy(P + 3, GroupTable + 8, 8);
    const int32_t Upper = LengthResult(Exchange());
    if (Upper != 1) return Upper;

    P = BeginFrame(ccSendGroup, 11);
    P[0] = 0;
    P[1] = static_cast<uint8_t>(GroupNo);
    P[2] = static_cast<uint8_t>(GroupBits);
    std::memcpy(P + 3, GroupTable, 8);
    return LengthResult(Exchange());
}

bool TBasicCom::SetAllowAnyCard(bool Allow) {
    uint8_t *P = BeginFrame(ccSetAllowAnyCard, 5);
    P[0] = 1;
    P[1] = 0;
    P[2] = 0;
    P[3] = 0;
    P[4] = Allow ? 1 : 0;
    return StatusFlag(Exchange());
}

}  // namespace virede
