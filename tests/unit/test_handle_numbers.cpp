// Handle numbers after the counter wraps: never 0, never one in use.  The
// counter is as wide as a pointer, so the wrap is shown on a narrow one.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <set>

#include "../../library/HandleNumbers.h"

namespace virede::library {
namespace {

TEST(HandleNumbers, SkipZeroAndNumbersInUseAfterTheWrap) {
    std::set<uint8_t> Live = {255, 1, 2, 5};
    auto InUse = [&](uint8_t N) { return Live.count(N) != 0; };
    uint8_t Last = 253;
    EXPECT_EQ(NextHandleNumber(Last, InUse), 254);
    Live.insert(254);
    EXPECT_EQ(NextHandleNumber(Last, InUse), 3);  // 255 live, 0 never, 1 and 2 live
    Live.insert(3);
    EXPECT_EQ(NextHandleNumber(Last, InUse), 4);
    Live.insert(4);
    EXPECT_EQ(NextHandleNumber(Last, InUse), 6);
}

TEST(HandleNumbers, AllNumbersInUseIsAnAllocationFailure) {
    uint8_t Last = 17;
    EXPECT_THROW(NextHandleNumber(Last, [](uint8_t) { return true; }), std::bad_alloc);
    Last = 0;
    EXPECT_EQ(NextHandleNumber(Last, [](uint8_t N) { return N != 200; }), 200);
}

}  // namespace
}  // namespace virede::library
