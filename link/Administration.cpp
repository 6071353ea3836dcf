// Device administration: reset, device ID, controller address, the
// information block and the display text.
//
// The device ID travels as a field of 8 bytes and the display text as one
// of 16: a longer text is cut, a shorter one filled with blanks (0x20), the
// byte a character display shows as empty.  SendSetControllerID compares
// the controller's echo with the field as sent, blanks included.
#include <algorithm>
#include <cstring>

#include "BasicCom.h"

namespace virede {

namespace {

constexpr size_t DeviceIDSize = 8;
constexpr size_t LCDTextSize = 16;
constexpr uint8_t FieldPadding = 0x20;
constexpr int IdentityReplyLength = 14;
constexpr int InfoReplyLength = 20;

void CopyField(uint8_t *Field, std::string_view Text, size_t Width) {
    const size_t Count = std::min(Text.size(), Width);
    if (Count) std::memcpy(Field, Text.data(), Count);
    std::memset(Field + Count, FieldPadding, Width - Count);
}

uint16_t BigEndian16(const uint8_t *Bytes) {
    return static_cast<uint16_t>(Bytes[0] << 8 | Bytes[1]);
}

}  // namespace

int32_t TBasicCom::ResetController() {
    BeginFrame(ccResetController, 0);
    return StatusResult(Exchange());
}

// Payload ValueB, ValueA, then the device ID; the controller needs 2000 ms
// before it answers.
int32_t TBasicCom::SendSetDeviceID(uint8_t ValueA, uint8_t ValueB, std::string_view DeviceID) {
    uint8_t *P = BeginFrame(ccSendSetDeviceID, 2 + DeviceIDSize);
    P[0] = ValueB;
    P[1] = ValueA;
    CopyField(P + 2, DeviceID, DeviceIDSize);
    return StatusResult(Exchange(SetDeviceIDPause));
}

bool TBasicCom::BeginSetDeviceID() {
    BeginFrame(ccBeginSetDeviceID, 0);
    return EchoedStatusFlag(Exchange(), ccBeginSetDeviceID);
}

bool TBasicCom::EndSetDeviceID() {
    BeginFrame(ccEndSetDeviceID, 0);
    return EchoedStatusFlag(Exchange(), ccEndSetDeviceID);
}

// Both frames go to address 0 and name the controller by its device ID.
// The first (new address and device ID) is not answered; the second
// (device ID) is answered with the device ID echoed in bytes 5-12 and a
// checksum in byte 13.  Silence gives -1, a wrong echo 0, and any other
// reply 1, a reply of another length included.  FControllerID is kept.
int32_t TBasicCom::SendSetControllerID(uint8_t NewControllerID, std::string_view DeviceID) {
    uint8_t *P = BeginFrame(ccSetControllerIDFirst, 1 + DeviceIDSize, 0);
    P[0] = NewControllerID;
    CopyField(P + 1, DeviceID, DeviceIDSize);
    SendRequest();
    Pause(SetControllerIDPause);

    P = BeginFrame(ccSetControllerIDSecond, DeviceIDSize, 0);
    CopyField(P, DeviceID, DeviceIDSize);
    const int Length = Exchange(SetControllerIDPause);
    if (Length == 0) return -1;
    if (Length != IdentityReplyLength) return 1;
    const bool Intact = FRecvBuf[13] == Checksum(FRecvBuf, 13);
    const bool Echoed = std::memcmp(FRecvBuf + 5, P, DeviceIDSize) == 0;
    return Intact && Echoed ? 1 : 0;
}

// Payload 0, then the 16 text bytes.
int32_t TBasicCom::SendSetLCDText(std::string_view Text) {
    uint8_t *P = BeginFrame(ccSendSetLCDText, 1 + LCDTextSize);
    P[0] = 0;
    CopyField(P + 1, Text, LCDTextSize);
    return EchoedStatusResult(Exchange(), ccSendSetLCDText);
}

// Seven 16-bit values, high byte first, in reply bytes 5-18; the first two
// change places: bytes 7-8 go to position 0 and bytes 5-6 to position 1.
bool TBasicCom::GetControllerInfo(TControllerInfo &Info) {
    BeginFrame(ccGetControllerInfo, 0);
    if (Exchange() != InfoReplyLength) return false;
    Info.Values[0] = BigEndian16(FRecvBuf + 7);
    Info.Values[1] = BigEndian16(FRecvBuf + 5);
    for (int i = 2; i < 7; ++i) Info.Values[i] = BigEndian16(FRecvBuf + 5 + 2 * i);
    return true;
}

}  // namespace virede
