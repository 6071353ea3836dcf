// The in-process wake-up of the outlets after a commit.
#include "gateway/store/Store.h"

#include <algorithm>

namespace virede::gateway {

void TEventNotifier::Notify(int64_t LastId) {
    {
        std::lock_guard<std::mutex> Lock(FMutex);
        // A lower id told late leaves FLast as it is, so it never goes back.
        FLast = std::max(FLast, LastId);
    }
    FChanged.notify_all();
}

int64_t TEventNotifier::WaitAfter(int64_t After, std::chrono::milliseconds Timeout) {
    std::unique_lock<std::mutex> Lock(FMutex);
    // Tested before the first wait, so an id already past After returns at once; a time-out or a
    // stop gives FLast unchanged.
    FChanged.wait_for(Lock, Timeout, [&] { return FStopped || FLast > After; });
    return FLast;
}

void TEventNotifier::Stop() {
    {
        std::lock_guard<std::mutex> Lock(FMutex);
        FStopped = true;
    }
    FChanged.notify_all();
}

}  // namespace virede::gateway
