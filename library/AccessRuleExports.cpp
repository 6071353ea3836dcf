// Exports of the access rules.
#include "Exports.h"

using virede::library::Guarded;
using virede::library::TheController;

extern "C" {

// TheController() is called inside the lambda, so a failure while obtaining the controller falls
// under the guard too and gives -1.
int32_t VIREDE_API SendAntiPassBack(uint16_t ApbValue, uint8_t ApbParam1, uint8_t ApbParam2) {
    return Guarded(-1, [&] {
        return TheController().SendAntiPassBack(ApbValue, ApbParam1, ApbParam2);
    });
}

// GroupTable arrives without a length and goes on as a bare byte pointer; the cast copies nothing.
int32_t VIREDE_API SendGroup(int32_t GroupNo, int32_t GroupBits, const void *GroupTable) {
    return Guarded(-1, [&] {
        return TheController().SendGroup(GroupNo, GroupBits,
                                         static_cast<const uint8_t *>(GroupTable));
    });
}

// Any nonzero Allow means true, so 2 acts like 1.
int32_t VIREDE_API SetAllowAnyCard(uint8_t Allow) {
    return Guarded(0, [&] { return TheController().SetAllowAnyCard(Allow != 0) ? 1 : 0; });
}

}  // extern "C"
