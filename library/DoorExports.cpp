// The door control exports.  Booleans travel as 1 or 0 in the whole result.
#include "Exports.h"

using virede::library::Guarded;
using virede::library::TheController;

namespace {
// The unnamed namespace keeps this helper private to the file, so the same name in another source
// file does not clash at link time.
int32_t Flag(bool Value) { return Value ? 1 : 0; }
}  // namespace

extern "C" {

// Unlike the other door calls, this one returns the controller's number without Flag and falls
// back to -1, so success must not be tested as nonzero.
int32_t VIREDE_API SetDoorOpenTime(uint8_t Door, uint8_t ValueA, uint8_t ValueB) {
    return Guarded(int32_t{-1},
                   [&] { return TheController().SetDoorOpenTime(Door, ValueA, ValueB); });
}

int32_t VIREDE_API SetDoorOpenMode(uint8_t Door, uint8_t Mode) {
    return Guarded(int32_t{0}, [&] { return Flag(TheController().SetDoorOpenMode(Door, Mode)); });
}

int32_t VIREDE_API ForceCloseDoorNow(uint8_t Door) {
    return Guarded(int32_t{0}, [&] { return Flag(TheController().ForceCloseDoorNow(Door)); });
}

int32_t VIREDE_API ForceOpenDoorNow(uint8_t Door) {
    return Guarded(int32_t{0}, [&] { return Flag(TheController().ForceOpenDoorNow(Door)); });
}

// The result is only the controller's yes or no; Status is passed on as given, with no null test
// here.
int32_t VIREDE_API GetDoorStatus(uint8_t Door, uint8_t *Status) {
    return Guarded(int32_t{0}, [&] { return Flag(TheController().GetDoorStatus(Door, Status)); });
}

// A 0 means either that the controller answered false or that the guard caught a failure.
int32_t VIREDE_API OpenDoorNow(uint8_t Door, uint8_t ValueA, uint8_t ValueB) {
    return Guarded(int32_t{0},
                   [&] { return Flag(TheController().OpenDoorNow(Door, ValueA, ValueB)); });
}

int32_t VIREDE_API ResumeDoorNormalNow(uint8_t Door) {
    return Guarded(int32_t{0}, [&] { return Flag(TheController().ResumeDoorNormalNow(Door)); });
}

}  // extern "C"
