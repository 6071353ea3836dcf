// The transaction log export.
#include "Operations.h"

using virede::library::Guarded;

namespace virede::library::op {

int32_t ReadTransaction(TController &C, void *Buffer) {
    return Guarded(int32_t{-1}, [&] {
        return C.ReadTransaction(static_cast<uint8_t *>(Buffer));
    });
}

}  // namespace virede::library::op
