/*
 * Checks the kinds and texts of error codes, the cutting of messages in small buffers, and the two
 * machine queries. The codes are written as plain numbers, which also pins the values behind the
 * platform's named constants.
 */
#include "core/zc/zc_system_error.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <string>

namespace {

TEST(ZcSystemError, Kinds) {
    struct Case {
        uint32_t error;
        zcSystemErrorKind kind;
    } cases[] = {{0, zcSystemErrorKind_None},
                 {1, zcSystemErrorKind_Other},
                 {2, zcSystemErrorKind_NotFound},
                 {3, zcSystemErrorKind_NotFound},
                 {5, zcSystemErrorKind_AccessDenied},
                 {112, zcSystemErrorKind_DiskFull},
                 {183, zcSystemErrorKind_AlreadyExists},
                 {232, zcSystemErrorKind_PipeClosing},
                 {32, zcSystemErrorKind_Other},
                 {0xffffffff, zcSystemErrorKind_Other}};
    for (const Case& c : cases) EXPECT_EQ(zcSystemErrorKindFromWin32(c.error), c.kind) << c.error;
}

TEST(ZcSystemError, Texts) {
    // The cases reach all three sources: the library's own texts, the system's messages, and the
    // unknown text, where 0xffffffff is printed as signed.
    struct Case {
        uint32_t error;
        const char* text;
    } cases[] = {{0, "Success"},
                 {1, "Operation not supported"},
                 {87, "Invalid argument"},
                 {122, "Result too large"},
                 {5, "Access is denied"},  // the system's text without its full stop
                 {2, "The system cannot find the file specified"},
                 {123456, "Unknown Error: 123456"},
                 {0xffffffff, "Unknown Error: -1"}};
    for (const Case& c : cases) {
        char out[256];
        EXPECT_EQ(zcErrorToString(out, &c.error), std::string(c.text).size());
        EXPECT_STREQ(out, c.text);
    }
}

TEST(ZcSystemError, FormatIntoSmallBuffers) {
    char out[64];
    EXPECT_EQ(zcFormatSystemError(out, 64, 123456), 21u);
    EXPECT_STREQ(out, "Unknown Error: 123456");
    // Only 9 characters fit, yet the result is the full 15 + 6.
    EXPECT_EQ(zcFormatSystemError(out, 10, 123456), 21u);
    EXPECT_STREQ(out, "Unknown E");
    EXPECT_EQ(zcFormatSystemError(out, 17, 123456), 21u);
    EXPECT_STREQ(out, "Unknown Error: 1");
    // A message that does not fit is not delivered; the unknown text stands in.
    EXPECT_EQ(zcFormatSystemError(out, 12, 5), 16u);
    EXPECT_STREQ(out, "Unknown Err");
    // 20 bytes is the smallest size that takes this message, because its full stop and line break
    // count towards the fit.
    EXPECT_EQ(zcFormatSystemError(out, 20, 5), 16u);
    EXPECT_STREQ(out, "Access is denied");
}

TEST(ZcMachine, ComputerNameAndRandom) {
    char name[780];
    ASSERT_EQ(zcGetComputerName(name), 0);
    char expected[256];
    ASSERT_EQ(::gethostname(expected, sizeof expected), 0);
    EXPECT_STREQ(name, expected);
    uint32_t a = 0, b = 0;
    if (zcRdRand32(&a) && zcRdRand32(&b)) {
        uint32_t c = 0;
        ASSERT_TRUE(zcRdRand32(&c));
        // Two equal values may happen by chance; three equal ones have odds of 1 in 2^64.
        EXPECT_FALSE(a == b && b == c);
    } else {
        GTEST_SKIP() << "no RDRAND on this processor";
    }
}

}  // namespace
