// The door control exports.  Booleans travel as 1 or 0 in the whole result.
#include "Operations.h"

using virede::library::Guarded;

namespace {
// It sits in the global unnamed namespace, and the functions in op find it by outward lookup; a
// Flag declared in virede, library or op would hide it.
int32_t Flag(bool Value) { return Value ? 1 : 0; }
}  // namespace

namespace virede::library::op {

int32_t SetDoorOpenTime(TController &C, uint8_t Door, uint8_t ValueA, uint8_t ValueB) {
    return Guarded(int32_t{-1}, [&] { return C.SetDoorOpenTime(Door, ValueA, ValueB); });
}

int32_t SetDoorOpenMode(TController &C, uint8_t Door, uint8_t Mode) {
    return Guarded(int32_t{0}, [&] { return Flag(C.SetDoorOpenMode(Door, Mode)); });
}

int32_t ForceCloseDoorNow(TController &C, uint8_t Door) {
    return Guarded(int32_t{0}, [&] { return Flag(C.ForceCloseDoorNow(Door)); });
}

int32_t ForceOpenDoorNow(TController &C, uint8_t Door) {
    return Guarded(int32_t{0}, [&] { return Flag(C.ForceOpenDoorNow(Door)); });
}

// Status goes to the controller as the caller gave it, null included; the return value is just the
// 1 or 0 from Flag.
int32_t GetDoorStatus(TController &C, uint8_t Door, uint8_t *Status) {
    return Guarded(int32_t{0}, [&] { return Flag(C.GetDoorStatus(Door, Status)); });
}

int32_t OpenDoorNow(TController &C, uint8_t Door, uint8_t ValueA, uint8_t ValueB) {
    return Guarded(int32_t{0}, [&] { return Flag(C.OpenDoorNow(Door, ValueA, ValueB)); });
}

// As the fallback equals Flag(false), the caller cannot tell a refusal from a caught failure.
int32_t ResumeDoorNormalNow(TController &C, uint8_t Door) {
    return Guarded(int32_t{0}, [&] { return Flag(C.ResumeDoorNormalNow(Door)); });
}

}  // namespace virede::library::op
