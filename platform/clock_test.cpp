#include "platform/clock.h"

#include <ctime>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Clock, MonotonicNeverGoesBackAndWallIsUnixTime) {
    uint64_t last = MonotonicNanoseconds();
    for (int i = 0; i < 1000; ++i) {
        uint64_t now = MonotonicNanoseconds();
        ASSERT_GE(now, last);
        last = now;
    }
    const int64_t wall_s = WallNanosecondsSinceUnixEpoch() / 1000000000;
    EXPECT_LE(std::llabs(wall_s - static_cast<int64_t>(std::time(nullptr))), 2);
}

}  // namespace
}  // namespace platform
