/*
 * Checks that an absolute path is only normalised and that a relative one is resolved against the
 * directory getcwd reports, with "x/.." cancelling out.
 */
#include "core/zc/zc_make_absolute_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

TEST(ZcMakeAbsolutePathTest, AbsoluteAndRelativePaths) {
    char out[kZcPathBufferSize];
    ASSERT_TRUE(zcMakeAbsolutePath(out, "/a/./b//c/../d"));
    EXPECT_STREQ(out, "/a/b/d");

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_TRUE(zcMakeAbsolutePath(out, "x/../store"));
    EXPECT_EQ(std::string(out), std::string(cwd) + "/store");
}

}  // namespace
