// The modal message box.  All boxes of the library go through
// ShowMessageBox, which hands them to the host's handler when one is set
// and to the platform's default otherwise: MessageBoxA without an owner
// window on Windows, one line "caption: text" on standard error elsewhere.
#pragma once

#include <cstdint>

#include "virede.h"

namespace virede::platform {

inline constexpr uint32_t mbOK = VIREDE_MB_OK;
inline constexpr uint32_t mbIconInformation = VIREDE_MB_ICONINFORMATION;
inline constexpr int32_t idOK = 1;

// Sets the process-wide handler; nullptr restores the default.
void SetMessageBoxHandler(VIREDE_MESSAGE_BOX_HANDLER Handler);

// Shows a box and returns the id of the button that closed it.
int32_t ShowMessageBox(const char *Text, const char *Caption, uint32_t Style);

// The platform's own box, without the host's handler.
int32_t DefaultMessageBox(const char *Text, const char *Caption, uint32_t Style);

}  // namespace virede::platform
