// The numbers that the handle API gives out.  A counter of the width of a
// pointer wraps on 32-bit systems after 2^32 creations; the number after
// the wrap must be neither NULL nor that of a controller still alive.
#pragma once

#include <limits>
#include <new>

namespace virede::library {

// Advances Last to the next number that is not 0 and for which InUse gives
// false, and gives it.  Raises std::bad_alloc when every number is in use.
template <typename TNumber, typename FInUse>
TNumber NextHandleNumber(TNumber &Last, FInUse &&InUse) {
    static_assert(!std::numeric_limits<TNumber>::is_signed);
    for (TNumber Tried = 0; Tried < std::numeric_limits<TNumber>::max(); ++Tried) {
        ++Last;
        if (Last != 0 && !InUse(Last)) return Last;
    }
    throw std::bad_alloc();
}

}  // namespace virede::library
