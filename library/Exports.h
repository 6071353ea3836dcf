// What the exported functions share: the library's single controller and
// the guards that keep every failure inside the library.
#pragma once

#include <string_view>

#include "Controller.h"
#include "Errors.h"
#include "virede.h"

namespace virede::library {

// The library's one controller, created when the library is loaded and
// freed when it is unloaded.
TController &TheController();

// A host text: NULL is the empty text.
inline std::string_view Text(const char *Value) {
    return Value ? std::string_view(Value) : std::string_view();
}

// Runs Body; any failure that escapes it gives Fail instead.  Used by the
// exports that turn every failure into their failure value, and at the
// boundary of every other export, so that no exception ever unwinds into
// the host.
template <typename R, typename F>
R Guarded(R Fail, F &&Body) noexcept {
    try {
        return Body();
    } catch (...) {
        return Fail;
    }
}

template <typename F>
void Guarded(F &&Body) noexcept {
    try {
        Body();
    } catch (...) {}
}

}  // namespace virede::library
