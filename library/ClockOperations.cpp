// The clock export.
#include "Operations.h"

using virede::library::Guarded;

namespace virede::library::op {

int32_t SendPCTime(TController &C) {
    return Guarded(int32_t{-1}, [&] { return C.SendPCTime(); });
}

}  // namespace virede::library::op
