/*
 * Passes positive pauses on to Sleep.
 */
#include <windows.h>

#include "Pause.h"

namespace virede::platform {

void Pause(int32_t Milliseconds) {
    // Cast to DWORD, -1 would become INFINITE.
    if (Milliseconds <= 0) return;
    Sleep(static_cast<DWORD>(Milliseconds));
}

}  // namespace virede::platform
