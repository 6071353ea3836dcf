// Exports of the time tables, holidays and the PIN-disable table.
#include "Operations.h"

using virede::library::Guarded;

namespace virede::library::op {

// Every failure gives 0.
int32_t SendTimeTable(TController &C, uint8_t TableNo, const void *Table) {
    return Guarded(0,
                   [&] { return C.SendTimeTable(TableNo, static_cast<const uint8_t *>(Table)); });
}

int32_t SendHoliday(TController &C, uint8_t Byte1, uint8_t Byte2, uint8_t Byte3, uint8_t Byte4) {
    return Guarded(-1, [&] { return C.SendHoliday(Byte1, Byte2, Byte3, Byte4); });
}

int32_t SendPinDisableTimeTable(TController &C, const void *Table) {
    return Guarded(-1,
                   [&] { return C.SendPinDisableTimeTable(static_cast<const uint8_t *>(Table)); });
}

}  // namespace virede::library::op
