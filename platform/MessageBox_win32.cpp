// The default box on Windows: a modal MessageBoxA without an owner window.
#include <windows.h>

#include "MessageBox.h"

namespace virede::platform {

int32_t DefaultMessageBox(const char *Text, const char *Caption, uint32_t Style) {
    return MessageBoxA(nullptr, Text ? Text : "", Caption ? Caption : "", Style);
}

}  // namespace virede::platform
