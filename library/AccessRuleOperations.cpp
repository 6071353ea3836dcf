// Exports of the access rules.
#include "Operations.h"

using virede::library::Guarded;

namespace virede::library::op {

int32_t SendAntiPassBack(TController &C, uint16_t ApbValue, uint8_t ApbParam1, uint8_t ApbParam2) {
    return Guarded(-1, [&] { return C.SendAntiPassBack(ApbValue, ApbParam1, ApbParam2); });
}

int32_t SendGroup(TController &C, int32_t GroupNo, int32_t GroupBits, const void *GroupTable) {
    return Guarded(-1, [&] {
        return C.SendGroup(GroupNo, GroupBits, static_cast<const uint8_t *>(GroupTable));
    });
}

// Any nonzero Allow means true. A 0 result can be the controller's false or the guard's fallback.
int32_t SetAllowAnyCard(TController &C, uint8_t Allow) {
    return Guarded(0, [&] { return C.SetAllowAnyCard(Allow != 0) ? 1 : 0; });
}

}  // namespace virede::library::op
