// Exports of the time tables, holidays and the PIN-disable table.
#include "Exports.h"

using virede::library::Guarded;
using virede::library::TheController;

extern "C" {

// Every failure gives 0.
int32_t VIREDE_API SendTimeTable(uint8_t TableNo, const void *Table) {
    return Guarded(0, [&] {
        return TheController().SendTimeTable(TableNo, static_cast<const uint8_t *>(Table));
    });
}

int32_t VIREDE_API SendHoliday(uint8_t Byte1, uint8_t Byte2, uint8_t Byte3, uint8_t Byte4) {
    return Guarded(-1, [&] { return TheController().SendHoliday(Byte1, Byte2, Byte3, Byte4); });
}

int32_t VIREDE_API SendPinDisableTimeTable(const void *Table) {
    return Guarded(-1, [&] {
        return TheController().SendPinDisableTimeTable(static_cast<const uint8_t *>(Table));
    });
}

}  // extern "C"
