/*
 * Checks the number writers, the number readers and the text helpers, mostly through tables of
 * input and expected result. Beyond the values, the cases fix what callers rely on: how many
 * characters are reported as needed or consumed, what is left untouched when a buffer is too
 * small, and what an overflow or a missing number gives. Buffers and results are often preset to a
 * telltale value, so that a write too many or too few is noticed.
 */
#include "core/zc/zc_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

TEST(ZcNumber, DecimalWriters) {
    char out[16];
    std::memset(out, '#', sizeof out);
    // A size of 3 goes through the scratch buffer: the first three digits arrive, the '#' after
    // them stays, and the answer is still the full 6.
    EXPECT_EQ(zcFormatUInt32(out, 3, 123456), 6u);
    EXPECT_EQ(std::string(out, 4), "123#");

    struct Case {
        int32_t value;
        const char* text;
    } cases[] = {{0, "0"},
                 {9, "9"},
                 {10, "10"},
                 {-1, "-1"},
                 {99, "99"},
                 {100, "100"},
                 {2147483647, "2147483647"},
                 {-2147483647 - 1, "-2147483648"}};
    for (const Case& c : cases) {
        // The writers add no terminator, so the zero fill provides it where the buffer is later
        // read as a C string.
        std::memset(out, 0, sizeof out);
        uint32_t n = zcFormatInt32(out, sizeof out, c.value);
        EXPECT_EQ(std::string(out, n), c.text);
        EXPECT_EQ(n, std::strlen(c.text));
    }
    // Every digit-count boundary: 10^k and 10^k - 1, both signs.
    for (int64_t power = 10; power <= 1000000000; power *= 10) {
        for (int64_t value : {power - 1, power, -(power - 1), -power}) {
            const std::string text = std::to_string(value);
            std::memset(out, 0, sizeof out);
            EXPECT_EQ(zcFormatInt32(out, sizeof out, static_cast<int32_t>(value)), text.size());
            EXPECT_STREQ(out, text.c_str());
            // The unsigned writer has no text for negative values, so only the signed one is
            // compared for them.
            if (value < 0) continue;
            std::memset(out, 0, sizeof out);
            EXPECT_EQ(zcFormatUInt32(out, sizeof out, static_cast<uint32_t>(value)), text.size());
            EXPECT_STREQ(out, text.c_str());
        }
    }
    std::memset(out, 0, sizeof out);
    // Exactly 10 bytes is the smallest size that zcFormatUInt32 writes without its scratch buffer.
    EXPECT_EQ(zcFormatUInt32(out, 10, 4294967295u), 10u);
    EXPECT_STREQ(out, "4294967295");
    // With size 0 nothing is stored, but the length is still answered: ten digits and the sign.
    EXPECT_EQ(zcFormatInt32(out, 0, -2147483647 - 1), 11u);

    std::memset(out, '#', sizeof out);
    EXPECT_EQ(zcWriteUInt32Digits(out, 2, 123), 3u);  // too small: nothing written
    EXPECT_EQ(out[0], '#');
    // An exact fit: the sign counts towards the 3 characters needed.
    EXPECT_EQ(zcWriteInt32Digits(out, 3, -12), 3u);
    EXPECT_EQ(std::string(out, 3), "-12");
}

// Covers the sign rules, both sides of the 32-bit limit, and inputs without digits, which must
// consume nothing even when white space or a sign comes first.
TEST(ZcNumber, ParseInt32) {
    struct Case {
        const char* text;
        uint32_t consumed, value;
        bool overflow;
    } cases[] = {
        {"  +42x", 5, 42, false},
        {"-0", 2, 0, false},
        {"-5", 2, 0, true},
        {"4294967295", 10, 4294967295u, false},
        {"4294967296", 10, 0xffffffffu, true},
        {"99999999999999", 14, 0xffffffffu, true},
        {"   ", 0, 0, false},
        {"+", 0, 0, false},
        {"\t\n\v\f\r 7", 7, 7, false},
        {"", 0, 0, false},
    };
    for (const Case& c : cases) {
        uint32_t value = 123;
        // Starts as the opposite of the expected flag, and value as 123, so a reader that leaves
        // either one unset fails.
        bool overflow = !c.overflow;
        EXPECT_EQ(zcParseInt32(&value, &overflow, c.text, std::strlen(c.text)), c.consumed)
            << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(overflow, c.overflow) << c.text;
    }
    // The length bounds the read: no terminator needed, nothing past it used.
    uint32_t value = 0;
    bool overflow = false;
    // Only three of the five digits may be used, which gives 123.
    EXPECT_EQ(zcParseInt32(&value, &overflow, "12345", 3), 3u);
    EXPECT_EQ(value, 123u);
}

TEST(ZcNumber, ParseOtherWidths) {
    uint8_t v8 = 0;
    bool overflow = false;
    // 300 does not fit in 8 bits: the value is held at 255 with the flag set, and all three digits
    // are consumed. 255 itself then has to pass without the flag, which tells the limit from an
    // overflow.
    EXPECT_EQ(zcParseInt8(&v8, &overflow, "300", 3), 3u);
    EXPECT_TRUE(overflow);
    EXPECT_EQ(v8, 255);
    EXPECT_EQ(zcParseInt8(&v8, &overflow, "255", 3), 3u);
    EXPECT_FALSE(overflow);
    EXPECT_EQ(v8, 255);

    uint64_t v64 = 0;
    // The largest 64-bit value; the text one higher, used below, must set the flag.
    const char* max = "18446744073709551615";
    EXPECT_EQ(zcParseInt64(&v64, &overflow, max, 20), 20u);
    EXPECT_FALSE(overflow);
    EXPECT_EQ(v64, UINT64_MAX);
    EXPECT_EQ(zcParseInt64(&v64, &overflow, "18446744073709551616", 20), 20u);
    EXPECT_TRUE(overflow);
    EXPECT_EQ(v64, UINT64_MAX);

    uint32_t v32 = 0;
    // The value overflows before the digits end, yet all 13 are consumed and only the 'z' is left.
    EXPECT_EQ(zcScanDecimalUInt32("5000000000123z", 14, &v32, &overflow), 13u);
    EXPECT_TRUE(overflow);
}

// `used` is the distance from the start of the text to the end pointer, including white space,
// sign and prefix. "0x" uses 1 because only its zero is a number, "19" in base 8 stops before the
// 9, and "xyz" in base 10 uses nothing.
TEST(ZcNumber, StrToUInt32) {
    struct Case {
        const char* text;
        uint32_t base, value, used;
    } cases[] = {
        {"0x1F", 0, 31, 4},
        {"017", 0, 15, 3},
        {"-1", 0, 0xffffffffu, 2},
        {"  42z", 10, 42, 4},
        {"ff", 16, 255, 2},
        {"0XfF", 16, 255, 4},
        {"Zz", 36, 35 * 36 + 35, 2},
        {"99999999999", 10, 0xffffffffu, 11},
        {"0x", 0, 0, 1},
        {"xyz", 10, 0, 0},
        {"+7", 0, 7, 2},
        {"19", 8, 1, 1},
    };
    for (const Case& c : cases) {
        char* end = nullptr;
        EXPECT_EQ(zcStrToUInt32(c.text, &end, c.base), c.value) << c.text;
        EXPECT_EQ(end - c.text, c.used) << c.text;
    }
    EXPECT_EQ(zcStrToUInt32("12", nullptr, 10), 12u);
}

TEST(ZcNumber, StrToDouble) {
    EXPECT_EQ(zcStrToDouble(" -INF"), -INFINITY);
    EXPECT_EQ(zcStrToDouble("Infinity"), INFINITY);
    double n = zcStrToDouble("nan(123)");
    EXPECT_TRUE(std::isnan(n));
    EXPECT_TRUE(std::isnan(zcStrToDouble("-NaN")));
    // Looks at the sign bit directly, because a NaN compares unequal to everything and cannot be
    // checked by value.
    EXPECT_FALSE(std::signbit(zcStrToDouble("-nan")));
    EXPECT_DOUBLE_EQ(zcStrToDouble("  -2.5e3"), -2500.0);
    // Text that holds no number gives 0, which the result alone cannot tell from a real zero.
    EXPECT_EQ(zcStrToDouble("x"), 0.0);
}

TEST(ZcText, ComparisonsAndConcatenation) {
    EXPECT_EQ(zcStrNICmp("ABC", "abd", 2), 0);
    EXPECT_LT(zcStrNICmp("ABC", "abd", 3), 0);
    EXPECT_EQ(zcStrNICmp("a", "A", 10), 0);  // stops after the terminator
    EXPECT_GT(zcStrNICmp("ab", "a", 10), 0);
    EXPECT_TRUE(zcStrEqualNoCase("Hello[", "hELLO["));
    // '[' and '{' are 32 apart, just like 'A' and 'a', so folding by that offset without a range
    // check would make them equal.
    EXPECT_FALSE(zcStrEqualNoCase("[", "{"));  // only A-Z fold
    EXPECT_FALSE(zcStrEqualNoCase("abc", "ab"));

    char buffer[8] = "abcde";
    EXPECT_EQ(zcStrLCat(buffer, 8, "xyz"), 8u);
    EXPECT_STREQ(buffer, "abcdexy");
    char full[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(zcStrLCat(full, 4, "xy"), 6u);  // no terminator: nothing written
    EXPECT_EQ(full[3], 'd');
    char empty[1] = "";
    // One byte holds only the terminator, so nothing is appended and the answer is the 3 that was
    // wanted.
    EXPECT_EQ(zcStrLCat(empty, 1, "abc"), 3u);
    EXPECT_STREQ(empty, "");

    EXPECT_EQ(zcStrCSpn("path/to:x", ":/"), 4u);
    EXPECT_EQ(zcStrCSpn("abc", "xyz"), 3u);
    EXPECT_EQ(zcSkipSpaces(" \t x ", 5), 3u);
    // The length stops the scan before the third space.
    EXPECT_EQ(zcSkipSpaces("   ", 2), 2u);
    EXPECT_FALSE(zcIsSpace('\0'));

    const char a[] = "0123456789abcdefXY", b[] = "0123456789abcdefXZ";
    // 17 bytes are four words and one single byte. The texts differ at index 17, so comparing 18
    // must find it in the byte loop, while the 4-byte case below differs inside a word.
    EXPECT_TRUE(zcMemEqual(a, b, 17));
    EXPECT_FALSE(zcMemEqual(a, b, 18));
    EXPECT_FALSE(zcMemEqual("abcd", "abce", 4));
    EXPECT_TRUE(zcMemEqual(a, b, 0));
}

}  // namespace
