// Pause of the calling thread.
#pragma once

#include <cstdint>

namespace virede::platform {

// Blocks the calling thread for at least Milliseconds (0 or less returns
// at once).
void Pause(int32_t Milliseconds);

}  // namespace virede::platform
