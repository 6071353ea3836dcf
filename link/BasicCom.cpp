// The frame exchange shared by every command.
#include "BasicCom.h"

#include <chrono>
#include <cstring>

#include "MessageBox.h"
#include "Pause.h"

namespace virede {

// Builds each request in FSendBuf, sends it and turns the reply in FRecvBuf into a result. A
// command calls BeginFrame, fills the payload, then passes the length from Exchange to a result
// rule. Both buffers are reused, so a reply must be read before the next exchange.
void TServices::Pause(int32_t Milliseconds) { platform::Pause(Milliseconds); }

int32_t TServices::MessageBox(const char *Text, const char *Caption, uint32_t Style) {
    return platform::ShowMessageBox(Text, Caption, Style);
}

int64_t TServices::SteadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TServices &DefaultServices() {
    static TServices Services;
    return Services;
}

TBasicCom::TBasicCom() : FServices(&DefaultServices()) {}

TBasicCom::~TBasicCom() = default;

void TBasicCom::ClearBuffers(bool ClearSend, bool ClearRecv) {
    if (ClearSend) std::memset(FSendBuf, 0, sizeof FSendBuf);
    if (ClearRecv) std::memset(FRecvBuf, 0, sizeof FRecvBuf);
}

uint8_t TBasicCom::Checksum(const uint8_t *Data, int Count) {
    unsigned Sum = 0;
    for (int i = 0; i < Count; ++i) Sum += Data[i];
    // Keeps the low byte only: FF + 03 = 102 hex becomes 02.
    return static_cast<uint8_t>(Sum);
}

uint8_t *TBasicCom::BeginFrame(uint8_t Code, uint8_t PayloadLength) {
    return BeginFrame(Code, PayloadLength, FControllerID);
}

uint8_t *TBasicCom::BeginFrame(uint8_t Code, uint8_t PayloadLength, uint8_t Address) {
    FSendBuf[0] = FrameHeader;
    FSendBuf[1] = Address;
    FSendBuf[2] = Code;
    FSendBuf[3] = PayloadLength;
    // The payload area may still hold bytes of earlier frames, so the caller must fill all of it.
    return FSendBuf + 4;
}

void TBasicCom::SendRequest() {
    const int N = FSendBuf[3];
    FSendBuf[N + 4] = Checksum(FSendBuf, N + 4);
    FArrived = 0;
    ++FReply.Sent;
    SendFrame(N + FrameOverhead);
}

int TBasicCom::Exchange(int32_t PauseMs) {
    SendRequest();
    if (PauseMs > 0) Pause(PauseMs);
    const int Length = ReceiveFrame();
    ReportReply(Length);
    return Length;
}

// A whole reply is what the link took as a frame (Length), all that
// arrived, with the header, the request's address (any, for a request to
// address 0), the request's code, a length byte that fits and the
// checksum behind it.
void TBasicCom::ReportReply(int Length) {
    FReply.Length = FArrived;
    FReply.Status = FArrived == AckReplyLength ? FRecvBuf[5] : 0;
    if (FArrived == 0) {
        FReply.Outcome = roNoReply;
        return;
    }
    const uint8_t *R = FRecvBuf;
    const bool Whole = Length > 0 && static_cast<uint32_t>(Length) == FArrived &&
                       Length == R[3] + FrameOverhead && R[0] == FrameHeader &&
                       (FSendBuf[1] == 0 || R[1] == FSendBuf[1]) && R[2] == FSendBuf[2] &&
                       R[Length - 1] == Checksum(R, Length - 1);
    if (!Whole)
        FReply.Outcome = roDamaged;
    else if (Length == AckReplyLength && FReply.Status != 0)
        FReply.Outcome = roRefused;
    else
        FReply.Outcome = roAccepted;
}

int32_t TBasicCom::StatusResult(int Length) const {
    if (Length != AckReplyLength) return -1;
    return FRecvBuf[5] == 0 ? 1 : 0;
}

int32_t TBasicCom::LengthResult(int Length) const {
    // Unlike in StatusResult, only silence gives -1; any other wrong length gives 0, and the
    // status byte is ignored.
    if (Length == 0) return -1;
    return Length == AckReplyLength ? 1 : 0;
}

bool TBasicCom::StatusFlag(int Length) const {
    return Length == AckReplyLength && FRecvBuf[5] == 0;
}

bool TBasicCom::LengthFlag(int Length) const { return Length == AckReplyLength; }

bool TBasicCom::EchoedStatusFlag(int Length, uint8_t Code) const {
    return StatusFlag(Length) && FRecvBuf[4] == Code;
}

int32_t TBasicCom::EchoedStatusResult(int Length, uint8_t Code) const {
    // A wrong length gives -1; a wrong echo or a nonzero status gives 0.
    if (Length != AckReplyLength) return -1;
    return EchoedStatusFlag(Length, Code) ? 1 : 0;
}

}  // namespace virede
