#include <cerrno>
#include <ctime>

#include "Pause.h"

namespace virede::platform {

void Pause(int32_t Milliseconds) {
    if (Milliseconds <= 0) return;
    timespec Left{Milliseconds / 1000, static_cast<long>(Milliseconds % 1000) * 1000000L};
    while (nanosleep(&Left, &Left) != 0 && errno == EINTR) {}
}

}  // namespace virede::platform
