/*
 * Checks the formatting functions against fixed expected texts, in three groups: valid conversions
 * with their positions, formats that must be rejected as a whole, and behaviour at the end of the
 * buffer or with null arguments. The cases go through the public wrappers, so VFormat is tested
 * through Format and QuickFormat.
 */
#include "core/text/format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using Korvalen::String::Format;
using Korvalen::String::FormatShort;
using Korvalen::String::QuickFormat;

TEST(Format, ConversionsAndPositions) {
    char buf[256];
    struct Case {
        std::string got;
        const char* want;
    };
    // Returns a copy, because all calls share buf and the table below keeps every result until the
    // loop compares them.
    auto f = [&](const char* fmt, auto... args) {
        Format(buf, sizeof buf, fmt, args...);
        return std::string(buf);
    };
    const Case cases[] = {
        {f("%2$s %1$s", "a", "b"), "b a"},
        {f("%1$s-%1$s", "x"), "x-x"},
        {f("%s=%d", "n", 42), "n=42"},
        {f("100%%"), "100%"},
        {f("%lld", -9000000000LL), "-9000000000"},
        {f("%I64u", 18446744073709551615ULL), "18446744073709551615"},
        {f("%llx|%x", 0x123456789aLL, 0xff), "123456789a|ff"},
        {f("%5.2f|%-4d|%04X", 3.14159, 7, 0xab), " 3.14|7   |00AB"},
        {f("%D %U %O", -5, 6u, 8), "-5 6 10"},
        {f("%p", reinterpret_cast<void*>(0xabcULL)), "0000000000000ABC"},
        {f("%S|%C", u"\u20ac!", u'\u00e9'), "\xE2\x82\xAC!|\xC3\xA9"},
        {f("%s", static_cast<const char*>(nullptr)), "(null)"},
        {f("%c%c", 'o', 'k'), "ok"},
        {f("%g %e", 0.5, 1.0), "0.5 1.000000e+00"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(cases[i].got, cases[i].want) << i;
    // A conversion without '$' takes the position after the previous one:
    // "%2$d %d" uses 2 and 3 and leaves 1 unused, a gap.
    EXPECT_EQ(f("%2$d %d", 1, 2, 3), "");
    // The last conversion follows position 1, so it prints the second argument again.
    EXPECT_EQ(f("%2$d %1$d %d", 1, 2), "2 1 2");
}

TEST(Format, InvalidFormatsGiveAnEmptyString) {
    char buf[64];
    // The first two entries parse one conversion at a time but fail as a whole: "%2$d" leaves
    // position 1 unused, and "%1$d %1$s" gives one position two types.
    const char* bad[] = {"%2$d", "%1$d %1$s", "%ld",  "%hd",   "%zu", "%*d", "end %", "%n",
                         "%lf",  "%lls",      "%0$d", "%65$d", "%5%", "%a",  "%j",    "%q"};
    for (const char* fmt : bad) {
        // Filling the buffer first shows that the empty string was written by the call and was not
        // there before.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(Format(buf, sizeof buf, fmt, 1, 2), 0) << fmt;
        EXPECT_STREQ(buf, "") << fmt;
    }
    // 64 conversions are accepted, a 65th is an error.
    std::string fmt64, fmt65;
    for (int i = 0; i < 64; ++i) fmt64 += "%%";
    fmt65 = fmt64 + "%%";
    // The 64 percent signs need 64 bytes plus a terminator, so the 64-byte buffer cuts them to 63.
    // A count other than 0 shows that the format was accepted.
    EXPECT_EQ(Format(buf, sizeof buf, fmt64.c_str()), 63);
    EXPECT_EQ(Format(buf, sizeof buf, fmt65.c_str()), 0);
    EXPECT_STREQ(buf, "");
    // A conversion text longer than 63 characters.
    std::string longConv = "%" + std::string(62, '1') + "d";
    EXPECT_EQ(Format(buf, sizeof buf, longConv.c_str(), 1), 0);
}

TEST(Format, CutsAtTheBufferEndAndAlwaysTerminates) {
    char big[1024];
    std::string a(1000, 'a'), b(1000, 'b');
    char* r = QuickFormat(big, "%s%s", a.c_str(), b.c_str());
    EXPECT_EQ(r, big);
    EXPECT_EQ(std::strlen(big), 1023u);
    // Of the 1023 characters that fit, 1000 come from the first argument, which leaves 23 for the
    // second.
    EXPECT_EQ(std::string(big), a + std::string(23, 'b'));

    char small[8];
    EXPECT_EQ(Format(small, sizeof small, "%d-%s", 123456, "xyz"), 7);
    EXPECT_STREQ(small, "123456-");
    EXPECT_EQ(Format(small, sizeof small, "abcdefghij"), 7);
    EXPECT_STREQ(small, "abcdefg");

    EXPECT_EQ(Format(nullptr, 10, "x"), 0);
    // The marker shows that a size of 0 leaves the buffer unchanged, without even a terminator.
    small[0] = 'q';
    EXPECT_EQ(Format(small, 0, "x"), 0);
    EXPECT_EQ(small[0], 'q');
    EXPECT_EQ(Format(small, sizeof small, nullptr), 0);
    EXPECT_STREQ(small, "");
    EXPECT_STREQ(QuickFormat(big, nullptr), "");

    char shortBuf[120];
    std::string longText(200, 'z');
    EXPECT_EQ(FormatShort(shortBuf, "%s", longText.c_str()), 119);
    EXPECT_EQ(std::strlen(shortBuf), 119u);
}

}  // namespace
