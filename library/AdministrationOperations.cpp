// Exports of the device administration.
#include "Operations.h"

using virede::library::Guarded;
using virede::library::Text;

namespace virede::library::op {

// Every failure gives 0.
int32_t ResetController(TController &C) {
    // The controller's own number is returned, so the caller may see values other than 1 and 0.
    return Guarded(0, [&] { return C.ResetController(); });
}

int32_t SendSetDeviceID(TController &C, uint8_t ValueA, uint8_t ValueB, const char *DeviceID) {
    return Guarded(-1, [&] { return C.SendSetDeviceID(ValueA, ValueB, Text(DeviceID)); });
}

// False from the controller and a guarded failure both come back as 0.
int32_t BeginSetDeviceID(TController &C) {
    return Guarded(0, [&] { return C.BeginSetDeviceID() ? 1 : 0; });
}

int32_t EndSetDeviceID(TController &C) {
    return Guarded(0, [&] { return C.EndSetDeviceID() ? 1 : 0; });
}

int32_t SendSetControllerID(TController &C, int32_t NewControllerID, const char *DeviceID) {
    return Guarded(-1, [&] {
        return C.SendSetControllerID(static_cast<uint8_t>(NewControllerID), Text(DeviceID));
    });
}

int32_t SendSetLCDText(TController &C, const char *Text) {
    // Unqualified, Text would name the char pointer parameter here and not the conversion
    // function.
    return Guarded(-1, [&] { return C.SendSetLCDText(virede::library::Text(Text)); });
}

}  // namespace virede::library::op
