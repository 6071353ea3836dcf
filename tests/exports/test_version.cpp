// The version: the header's macros, the loaded library's virede_version()
// and the project's version agree.
#include <gtest/gtest.h>

#include "virede.h"

namespace {

TEST(Version, HeaderLibraryAndProjectAgree) {
    EXPECT_EQ(VIREDE_VERSION_MAJOR, VIREDE_PROJECT_VERSION_MAJOR);
    EXPECT_EQ(VIREDE_VERSION_MINOR, VIREDE_PROJECT_VERSION_MINOR);
    EXPECT_EQ(VIREDE_VERSION_PATCH, VIREDE_PROJECT_VERSION_PATCH);
    EXPECT_EQ(virede_version(), (uint32_t{VIREDE_PROJECT_VERSION_MAJOR} << 16) |
                                    (uint32_t{VIREDE_PROJECT_VERSION_MINOR} << 8) |
                                    uint32_t{VIREDE_PROJECT_VERSION_PATCH});
}

}  // namespace
