#include "platform/fatal.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(FatalExit, WritesOneLineAndEndsWithCodeOne) {
    EXPECT_EXIT(FatalExit("PANIC", "Failed to create the thing."), testing::ExitedWithCode(1),
                "^PANIC: Failed to create the thing.\n$");
    EXPECT_EXIT(FatalExit(nullptr, nullptr), testing::ExitedWithCode(1), "^: \n$");
}

}  // namespace
}  // namespace platform
