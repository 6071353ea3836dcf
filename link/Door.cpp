// Door control: open, force open or closed, resume normal operation, set
// the open time and mode, read the state.
#include "BasicCom.h"

namespace virede {

namespace {
constexpr int DoorStatusReplyLength = 8;

// The controller's door state byte as the library reports it.
constexpr uint8_t DoorState(uint8_t Raw) {
    switch (Raw) {
        case 0: return 0;  // closed
        case 1:
        case 2: return 3;   // alarm
        case 5: return 1;   // open
        default: return 2;  // forced
    }
}
}  // namespace

// Payload Door, ValueB, ValueA: the controller takes the last two in this
// order.  Status result.
int32_t TBasicCom::SetDoorOpenTime(uint8_t Door, uint8_t ValueA, uint8_t ValueB) {
    uint8_t *P = BeginFrame(ccSetDoorOpenTime, 3);
    P[0] = Door;
    P[1] = ValueB;
    P[2] = ValueA;
    return StatusResult(Exchange());
}

// Payload Door, Mode, 0.  Status flag.
bool TBasicCom::SetDoorOpenMode(uint8_t Door, uint8_t Mode) {
    uint8_t *P = BeginFrame(ccSetDoorOpenMode, 3);
    P[0] = Door;
    P[1] = Mode;
    P[2] = 0;
    return StatusFlag(Exchange());
}

// Length flag: any 7-byte reply counts, whatever its status byte.
bool TBasicCom::ForceCloseDoorNow(uint8_t Door) {
    BeginFrame(ccForceCloseDoorNow, 1)[0] = Door;
    return LengthFlag(Exchange());
}

bool TBasicCom::ForceOpenDoorNow(uint8_t Door) {
    BeginFrame(ccForceOpenDoorNow, 1)[0] = Door;
    return LengthFlag(Exchange());
}

bool TBasicCom::ResumeDoorNormalNow(uint8_t Door) {
    BeginFrame(ccResumeDoorNormalNow, 1)[0] = Door;
    return LengthFlag(Exchange());
}

// The first payload byte carries twice the door number (mod 256).
bool TBasicCom::OpenDoorNow(uint8_t Door, uint8_t ValueA, uint8_t ValueB) {
    uint8_t *P = BeginFrame(ccOpenDoorNow, 3);
    P[0] = static_cast<uint8_t>(Door * 2);
    P[1] = ValueA;
    P[2] = ValueB;
    return LengthFlag(Exchange());
}

// Reads the reply 100 ms after the request.  True for an 8-byte reply
// naming Door in byte 5; *Status then gets the state mapped from byte 6
// (0 -> 0, 1 and 2 -> 3, 5 -> 1, all others -> 2).  Otherwise false with
// *Status untouched; a NULL Status gives false with nothing sent.
bool TBasicCom::GetDoorStatus(uint8_t Door, uint8_t *Status) {
    if (!Status) return false;
    BeginFrame(ccGetDoorStatus, 1)[0] = Door;
    if (Exchange(DoorStatusPause) != DoorStatusReplyLength || FRecvBuf[5] != Door) return false;
    FReply.DoorState = FRecvBuf[6];
    *Status = DoorState(FRecvBuf[6]);
    return true;
}

}  // namespace virede
