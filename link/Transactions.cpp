// The transaction log: one record per call, acknowledged when it asks.
#include <cstring>

#include "BasicCom.h"

namespace virede {

namespace {
constexpr int TransactionReplyLength = 20;
constexpr int RecordOffset = 5;     // reply bytes 5..18 are the record
constexpr int RecordSize = 14;
constexpr int AckFlagOffset = 15;   // record byte 10
constexpr int AckTagOffset = 17;    // record bytes 12 and 13
}  // namespace

// Reads the next record into Buffer (14 bytes).  A 20-byte reply is a
// record; when its byte 15 is nonzero the record is acknowledged 50 ms
// later with FF 03 22 <tag> (bytes 17 and 18 of the reply), whose own reply
// is not read.  1 with a record, -1 for any other reply (Buffer untouched).
// A NULL Buffer gives -1 with nothing sent.
//
// Unlike other replies, a record's checksum is checked: the acknowledgement
// makes the controller forget the record, so acknowledging a copy damaged
// on the way would lose it.  A damaged record is neither taken nor
// acknowledged (-1), and the controller delivers it again.
int32_t TBasicCom::ReadTransaction(uint8_t *Buffer) {
    if (!Buffer) return -1;
    BeginFrame(ccReadTransaction, 0);
    if (Exchange() != TransactionReplyLength) return -1;
    if (FRecvBuf[TransactionReplyLength - 1] != Checksum(FRecvBuf, TransactionReplyLength - 1))
        return -1;

    uint8_t *P = BeginFrame(ccAcknowledgeTransaction, 3);
    P[0] = ccReadTransaction;
    P[1] = FRecvBuf[AckTagOffset];
    P[2] = FRecvBuf[AckTagOffset + 1];
    FSendBuf[7] = Checksum(FSendBuf, 7);
    if (FRecvBuf[AckFlagOffset] != 0) {
        Pause(TransactionAckPause);
        SendRequest();
    }
    std::memcpy(Buffer, FRecvBuf + RecordOffset, RecordSize);
    return 1;
}

}  // namespace virede
