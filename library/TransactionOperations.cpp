// The transaction log export.
#include "Operations.h"

using virede::library::Guarded;

namespace virede::library::op {

int32_t ReadTransaction(TController &C, void *Buffer) {
    return Guarded(int32_t{-1}, [&] { return C.ReadTransaction(static_cast<uint8_t *>(Buffer)); });
}

int32_t PeekTransaction(TController &C, void *Buffer, uint16_t *Tag, int32_t *NeedsAck) {
    return Guarded(int32_t{-1}, [&] {
        bool Asks = false;
        const int32_t Result = C.PeekTransaction(static_cast<uint8_t *>(Buffer), Tag, &Asks);
        // NeedsAck is written only when a record was read; otherwise the host's variable keeps its
        // old value.
        if (Result == 1 && NeedsAck) *NeedsAck = Asks ? 1 : 0;
        return Result;
    });
}

void AcknowledgeTransaction(TController &C, uint16_t Tag) {
    Guarded([&] { C.AcknowledgeTransaction(Tag); });
}

}  // namespace virede::library::op
