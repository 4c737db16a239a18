/*
 * Checks names at both ends of the table and the Win32 mapping.
 */
#include "vesk/src/result.h"

#include <gtest/gtest.h>

TEST(VskResult, NamesAndWin32Mapping) {
    EXPECT_STREQ(vskResultToString(vskResult_Success), "Success");
    EXPECT_STREQ(vskResultToString(vskResult_IOError), "IOError");
    EXPECT_STREQ(vskResultToString(vskResult_InPageError), "InPageError");
    // One past the last name, so the bounds check must catch it.
    EXPECT_STREQ(vskResultToString(27), "Unknown");
    EXPECT_EQ(vskResultFromWin32(0), vskResult_Success);
    EXPECT_EQ(vskResultFromWin32(5), vskResult_PermissionDenied);
    EXPECT_EQ(vskResultFromWin32(112), vskResult_DiskFull);
    // 2 has no case of its own and takes the default.
    EXPECT_EQ(vskResultFromWin32(2), vskResult_IOError);
}
