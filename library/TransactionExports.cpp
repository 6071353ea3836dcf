// The transaction log export.
#include "Exports.h"

using virede::library::Guarded;
using virede::library::TheController;

extern "C" {

int32_t VIREDE_API ReadTransaction(void *Buffer) {
    return Guarded(int32_t{-1}, [&] {
        return TheController().ReadTransaction(static_cast<uint8_t *>(Buffer));
    });
}

}  // extern "C"
