// A library on a headless host cannot ask a person: the default box is one
// line on standard error, acknowledged at once with OK.
#include <cstdio>

#include "MessageBox.h"

namespace virede::platform {

int32_t DefaultMessageBox(const char *Text, const char *Caption, uint32_t) {
    std::fprintf(stderr, "%s: %s\n", Caption ? Caption : "", Text ? Text : "");
    std::fflush(stderr);
    return idOK;
}

}  // namespace virede::platform
