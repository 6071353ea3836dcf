// Exports of the device administration.
#include "Exports.h"

using virede::library::Guarded;
using virede::library::Text;
using virede::library::TheController;

extern "C" {

// Every failure gives 0.
int32_t VIREDE_API ResetController(void) {
    // The controller's number goes back as it is, not mapped to 1 or 0 as in BeginSetDeviceID.
    return Guarded(0, [] { return TheController().ResetController(); });
}

// Text converts DeviceID inside the guard, so a failure there gives -1 as well.
int32_t VIREDE_API SendSetDeviceID(uint8_t ValueA, uint8_t ValueB, const char *DeviceID) {
    return Guarded(-1, [&] {
        return TheController().SendSetDeviceID(ValueA, ValueB, Text(DeviceID));
    });
}

// A 0 covers both a false from the controller and a guarded failure.
int32_t VIREDE_API BeginSetDeviceID(void) {
    return Guarded(0, [] { return TheController().BeginSetDeviceID() ? 1 : 0; });
}

int32_t VIREDE_API EndSetDeviceID(void) {
    return Guarded(0, [] { return TheController().EndSetDeviceID() ? 1 : 0; });
}

// Only the low 8 bits of NewControllerID go on: 257 is sent as 1.
int32_t VIREDE_API SendSetControllerID(int32_t NewControllerID, const char *DeviceID) {
    return Guarded(-1, [&] {
        return TheController().SendSetControllerID(static_cast<uint8_t>(NewControllerID),
                                                   Text(DeviceID));
    });
}

int32_t VIREDE_API SendSetLCDText(const char *Text) {
    // The parameter Text hides the function of that name, so the call needs the full
    // qualification.
    return Guarded(-1, [&] { return TheController().SendSetLCDText(virede::library::Text(Text)); });
}

}  // extern "C"
