#include "platform/volume_sector.h"

#include <gtest/gtest.h>

TEST(VolumeSector, APowerOfTwoForAnExistingPathAndZeroOtherwise) {
    const uint32_t size = platform::VolumeSectorSize("/");
    EXPECT_GE(size, 512u);
    EXPECT_EQ(size & (size - 1), 0u);
    EXPECT_EQ(platform::VolumeSectorSize("/no/such/path/here"), 0u);
    EXPECT_EQ(platform::VolumeSectorSize(nullptr), 0u);
}
