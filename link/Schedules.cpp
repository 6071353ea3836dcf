// The automatic door schedules.  The open schedule and the force-close
// schedule travel in the same frame, code 0x14: the controller is not told
// which of the two it receives.
#include <cstring>

#include "BasicCom.h"

namespace virede {

namespace {
constexpr size_t ScheduleSize = 16;
}  // namespace

bool TBasicCom::SendAutoOpenDoorTimeTable(std::span<const uint8_t> Schedule) {
    return SendAutoDoorTimeTable(Schedule);
}

bool TBasicCom::SendAutoForceCloseDoorTimeTable(std::span<const uint8_t> Schedule) {
    return SendAutoDoorTimeTable(Schedule);
}

// The first 16 bytes go out; a shorter schedule is refused unsent.
bool TBasicCom::SendAutoDoorTimeTable(std::span<const uint8_t> Schedule) {
    if (Schedule.size() < ScheduleSize) return false;
    uint8_t *P = BeginFrame(ccSendAutoDoorTimeTable, ScheduleSize);
    std::memcpy(P, Schedule.data(), ScheduleSize);
    return StatusFlag(Exchange());
}

}  // namespace virede
