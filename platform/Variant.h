// Reading the range list of SendTimeZone out of an Automation VARIANT.
//
// The variant holds a one-dimensional SAFEARRAY, directly (VT_ARRAY|type),
// by reference (VT_ARRAY|VT_BYREF|type) or through a variant that refers to
// another variant (VT_VARIANT|VT_BYREF, followed up to VariantDepthLimit
// times).  The array is indexed absolutely: elements 0 .. 2*Count-1 must
// exist, so an array whose lower bound is 1 fails on element 0; elements
// beyond are not read.
//
// Each element is read as a 32-bit signed integer with the Automation
// conversion: integer types (I1, UI1, I2, UI2, I4, UI4, INT, UINT, I8, UI8)
// as they are, BOOL as its value (VARIANT_TRUE is -1), R4, R8 and DATE
// rounded to the nearest integer with halves to even, CY divided by 10000
// and DECIMAL by its power of ten rounded the same way, BSTR as a numeric
// text (the forms are listed in virede.h, at SendTimeZone).  An array of VARIANTs has
// each element converted likewise (an element may be held by reference).
// Anything else, and any value outside the 32-bit range, fails.
//
// Every failure raises EVariantError before the callback sees the range it
// belongs to; the caller's variant is never changed.  On Windows the
// system's SAFEARRAY and variant functions do the reading; elsewhere the
// library's own code reads the library's structures of the same layout,
// without allocating.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "virede_variant.h"

namespace virede::platform {

// How many referring variants are followed before the variant counts as
// holding no array.
inline constexpr int VariantDepthLimit = 16;

// The reader's failures, the same on every system.
[[noreturn]] void FailVariant(const std::string &Message);
[[noreturn]] void FailElement(int64_t Index, const char *Why);

// Called once per range k, in order: Start is element 2k, End element
// 2k+1 (End is read first).
using TRangeFunction = void (*)(void *Context, int32_t Start, int32_t End);

// Reads Count ranges out of Ranges.  A Count of 0 or less reads nothing
// and does not look at the variant.  Raises EVariantError.
void ReadRanges(const VIREDE_VARIANT &Ranges, int32_t Count, TRangeFunction OnRange, void *Context);

// The same with any callable taking (int32_t Start, int32_t End).
template <typename F>
void ReadRangeMinutes(const VIREDE_VARIANT &Ranges, int32_t Count, F &&OnRange) {
    using TCallable = std::remove_reference_t<F>;
    ReadRanges(
        Ranges, Count,
        [](void *Context, int32_t Start, int32_t End) {
            (*static_cast<TCallable *>(Context))(Start, End);
        },
        const_cast<void *>(static_cast<const void *>(&OnRange)));
}

}  // namespace virede::platform
