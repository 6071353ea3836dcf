/*
 * Keeps each pause and message box in order, so that a test can check them afterwards.
 */
#include "RecordingServices.h"

#include <chrono>
#include <thread>

namespace virede::test {

// --- TRecordingServices -----------------------------------------------------

void TRecordingServices::Pause(int32_t Milliseconds) {
    Pauses.push_back(Milliseconds);
    if (RealPauses && Milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

int32_t TRecordingServices::MessageBox(const char *Text, const char *Caption, uint32_t Style) {
    // A null pointer becomes empty text, since std::string cannot be built from null.
    Boxes.push_back({Text ? Text : "", Caption ? Caption : "", Style});
    return BoxResult;
}

}  // namespace virede::test
