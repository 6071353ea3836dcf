// Time tables, holidays and the PIN-disable table: fixed-size blocks of
// bytes that the controller interprets, copied into one frame each.
#include <cstring>

#include "BasicCom.h"

namespace virede {

namespace {
constexpr int TimeTableSize = 11;
constexpr int PinDisableTableSize = 16;
}  // namespace

int32_t TBasicCom::SendTimeTable(uint8_t TableNo, const uint8_t *Table) {
    if (!Table) return 0;
    uint8_t *P = BeginFrame(ccSendTimeTable, 1 + TimeTableSize);
    P[0] = TableNo;
    std::memcpy(P + 1, Table, TimeTableSize);
    return StatusResult(Exchange());
}

int32_t TBasicCom::SendHoliday(uint8_t Byte1, uint8_t Byte2, uint8_t Byte3, uint8_t Byte4) {
    uint8_t *P = BeginFrame(ccSendHoliday, 4);
    P[0] = Byte1;
    P[1] = Byte2;
    P[2] = Byte3;
    P[3] = Byte4;
    return StatusResult(Exchange());
}

int32_t TBasicCom::SendPinDisableTimeTable(const uint8_t *Table) {
    if (!Table) return -1;
    uint8_t *P = BeginFrame(ccSendPinDisableTimeTable, PinDisableTableSize);
    std::memcpy(P, Table, PinDisableTableSize);
    return StatusResult(Exchange());
}

}  // namespace virede
