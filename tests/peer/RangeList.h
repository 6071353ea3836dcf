// A time-zone range list as an Automation client builds it: an I4 array
// of minute values (start, end, start, end, ...) in a variant.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "virede_variant.h"

namespace virede::test {

struct TRangeList {
    explicit TRangeList(std::vector<int32_t> V, int32_t LowerBound = 0) : Values(std::move(V)) {
        Array.cDims = 1;
        Array.cbElements = sizeof(int32_t);
        Array.pvData = Values.data();
        Array.rgsabound[0].cElements = static_cast<uint32_t>(Values.size());
        Array.rgsabound[0].lLbound = LowerBound;
        Variant.vt = VIREDE_VT_ARRAY | VIREDE_VT_I4;
        Variant.u.parray = &Array;
    }
    TRangeList(const TRangeList &) = delete;
    // The number of ranges.
    int32_t Count() const { return static_cast<int32_t>(Values.size() / 2); }

    std::vector<int32_t> Values;
    VIREDE_SAFEARRAY Array{};
    VIREDE_VARIANT Variant{};
};

}  // namespace virede::test
