// The clock export.
#include "Exports.h"

using virede::library::Guarded;
using virede::library::TheController;

extern "C" {

int32_t VIREDE_API SendPCTime(void) {
    return Guarded(int32_t{-1}, [] { return TheController().SendPCTime(); });
}

}  // extern "C"
