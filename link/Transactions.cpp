// The transaction log: one record per call, acknowledged when it asks.
#include <cstring>

#include "BasicCom.h"

namespace virede {

namespace {
constexpr int TransactionReplyLength = 20;
constexpr int RecordOffset = 5;  // reply bytes 5..18 are the record
constexpr int RecordSize = 14;
constexpr int AckFlagOffset = 15;  // record byte 10
constexpr int AckTagOffset = 17;   // record bytes 12 and 13
}  // namespace

// A 20-byte reply is taken as a record only when it answers this request:
// it carries the transaction code, and the controller's address unless the
// request went to address 0.  A late 20-byte reply of another command (the
// information block), or of another controller on the same line, would
// otherwise be taken for a record, and acknowledging its bytes 17-18 as a
// tag could delete a real one.  The first payload byte is not looked at:
// controllers need not repeat the code there.  Unlike other replies, a
// record's checksum is checked: the acknowledgement makes the controller
// forget the record, so acknowledging a copy damaged on the way would lose
// it.  A reply that fails either check is neither taken nor acknowledged,
// and the controller delivers the record again.
bool TBasicCom::ReceiveRecord() {
    BeginFrame(ccReadTransaction, 0);
    if (Exchange() != TransactionReplyLength) return false;
    if (FRecvBuf[2] != ccReadTransaction) return false;
    if (FControllerID != 0 && FRecvBuf[1] != FControllerID) return false;
    if (FRecvBuf[TransactionReplyLength - 1] != Checksum(FRecvBuf, TransactionReplyLength - 1))
        return false;
    FRecordReadAt = FServices->SteadyMilliseconds();
    return true;
}

void TBasicCom::SendAcknowledgement(uint8_t TagHigh, uint8_t TagLow) {
    uint8_t *P = BeginFrame(ccAcknowledgeTransaction, 3);
    P[0] = ccReadTransaction;
    P[1] = TagHigh;
    P[2] = TagLow;
    SendRequest();
}

// Reads the next record into Buffer (14 bytes).  When its byte 10 is
// nonzero the record is acknowledged 50 ms later with FF 03 22 <tag>
// (bytes 17 and 18 of the reply), whose own reply is not read.  1 with a
// record, -1 for any other reply (Buffer untouched).  A NULL Buffer gives
// -1 with nothing sent.
int32_t TBasicCom::ReadTransaction(uint8_t *Buffer) {
    if (!Buffer) return -1;
    if (!ReceiveRecord()) return -1;
    if (FRecvBuf[AckFlagOffset] != 0) {
        Pause(TransactionAckPause);
        SendAcknowledgement(FRecvBuf[AckTagOffset], FRecvBuf[AckTagOffset + 1]);
    }
    std::memcpy(Buffer, FRecvBuf + RecordOffset, RecordSize);
    return 1;
}

int32_t TBasicCom::PeekTransaction(uint8_t *Buffer, uint16_t *Tag, bool *NeedsAck) {
    if (!Buffer) return -1;
    if (!ReceiveRecord()) return -1;
    std::memcpy(Buffer, FRecvBuf + RecordOffset, RecordSize);
    if (Tag) *Tag = static_cast<uint16_t>(FRecvBuf[AckTagOffset] << 8 | FRecvBuf[AckTagOffset + 1]);
    if (NeedsAck) *NeedsAck = FRecvBuf[AckFlagOffset] != 0;
    return 1;
}

void TBasicCom::AcknowledgeTransaction(uint16_t Tag) {
    const int64_t Elapsed = FServices->SteadyMilliseconds() - FRecordReadAt;
    if (Elapsed < TransactionAckPause) Pause(static_cast<int32_t>(TransactionAckPause - Elapsed));
    SendAcknowledgement(static_cast<uint8_t>(Tag >> 8), static_cast<uint8_t>(Tag & 0xFF));
}

}  // namespace virede
