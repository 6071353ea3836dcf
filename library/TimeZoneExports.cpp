// Exports of the time zones: every failure gives 0.
#include "Exports.h"

using virede::library::Guarded;
using virede::library::TheController;

extern "C" {

int32_t VIREDE_API SendTimeZone(uint8_t Zone, int32_t Count, const VIREDE_VARIANT *Ranges) {
    // Must come before the call: the lambda dereferences Ranges, and Guarded turns exceptions into
    // 0, not a null dereference.
    if (!Ranges) return 0;
    return Guarded(0, [&] { return TheController().SendTimeZone(Zone, Count, *Ranges); });
}

int32_t VIREDE_API SendTimeZoneMinutes(uint8_t Zone, int32_t Count, const int32_t *Minutes) {
    // Minutes stays a pointer here, so NULL and Count reach the controller as given.
    return Guarded(0, [&] { return TheController().SendTimeZoneMinutes(Zone, Count, Minutes); });
}

}  // extern "C"
