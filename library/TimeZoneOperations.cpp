// Exports of the time zones: every failure gives 0.
#include "Operations.h"

using virede::library::Guarded;

namespace virede::library::op {

int32_t SendTimeZone(TController &C, uint8_t Zone, int32_t Count, const VIREDE_VARIANT *Ranges) {
    // Gives the same 0 that the operations table names as the failure value, so NULL looks like a
    // failed call.
    if (!Ranges) return 0;
    return Guarded(0, [&] { return C.SendTimeZone(Zone, Count, *Ranges); });
}

int32_t SendTimeZoneMinutes(TController &C, uint8_t Zone, int32_t Count, const int32_t *Minutes) {
    // Capturing C by reference is enough: Guarded runs the lambda before it returns, and the
    // handle form holds its share until then.
    return Guarded(0, [&] { return C.SendTimeZoneMinutes(Zone, Count, Minutes); });
}

}  // namespace virede::library::op
