// Routing of the library's message boxes to the host's handler.
#include <atomic>

#include "MessageBox.h"

namespace virede::platform {

namespace {
std::atomic<VIREDE_MESSAGE_BOX_HANDLER> Handler{nullptr};
}

void SetMessageBoxHandler(VIREDE_MESSAGE_BOX_HANDLER NewHandler) { Handler.store(NewHandler); }

int32_t ShowMessageBox(const char *Text, const char *Caption, uint32_t Style) {
    if (VIREDE_MESSAGE_BOX_HANDLER H = Handler.load()) return H(Text, Caption, Style);
    return DefaultMessageBox(Text, Caption, Style);
}

}  // namespace virede::platform
