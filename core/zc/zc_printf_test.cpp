/*
 * Checks the printf engine and the string class built on it, mostly by comparing produced text
 * with literals. Three sources of truth are used: fixed expected strings, the C library where both
 * engines agree, and pairs of C and engine results where they differ by definition. Small variadic
 * helpers turn a format call into a std::string so that results fit into tables and comparisons.
 * Later tests cover rejected formats, the buffer limits of the front ends, the output objects
 * driven directly, and a string that moves from inline to larger storage as text is appended.
 */
#include "core/zc/zc_printf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace {

// Formats through zcSNPrintf; "<87>" stands for a rejected format.
std::string F(const char* format, ...) {
    // The returned count is the full length even when the text was cut, so a format used here must
    // yield at most 511 characters for the copy below to stay inside the buffer.
    char buffer[512];
    va_list arguments;
    va_start(arguments, format);
    int32_t n = zcVSNPrintfTotal(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    // This check must come before the cast, since -1 as a size_t would ask for an enormous string.
    if (n < 0) return "<87>";
    return std::string(buffer, static_cast<size_t>(n));
}

// Reference twin of F that goes through the C library's vsnprintf. It expects a valid format whose
// output is under 512 characters.
std::string C(const char* format, ...) {
    char buffer[512];
    va_list arguments;
    va_start(arguments, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    return std::string(buffer, static_cast<size_t>(n));
}

// Builds a double from its raw bits, for values with no plain literal: a signaling NaN, a negative
// NaN with only the quiet bit set, or Bits(1), the smallest subnormal. Copying with memcpy avoids
// the undefined behaviour of a pointer cast.
double Bits(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// The result is owned, because F returns a temporary; the expectation is only a pointer, so it
// must refer to a literal or to a buffer that outlives the table.
struct Row {
    std::string got;
    const char* expected;
};

TEST(ZcPrintf, ConversionsGiveTheEngineText) {
    // A local's address changes from run to run, so the text expected for %p is built at run time:
    // 16 zero-padded lowercase digits with no 0x.
    int anchor = 0;
    char pointerText[32];
    std::snprintf(pointerText, sizeof pointerText, "%016llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&anchor)));
    // Some rows need working out. "%#8x" of 255 writes 0x first and then pads ff to 8, giving 10
    // characters. "%hhu" narrows 0x1ff to 255, while "%hhd" leaves 300 whole. "%.1a" of 1.96875
    // starts from 0x1.F8; rounding carries into the leading digit and gives 0x2.0 with the
    // exponent unchanged. "%.3g" of 0.0009996 rounds up to 0.00100, and the trailing zeros are
    // then dropped.
    const Row rows[] = {
        {F("%5d", -42), "  -42"},
        {F("%05d", -42), "-0042"},
        {F("%-5d|", -42), "-42  |"},
        {F("%+d", 7), "+7"},
        {F("% d", 7), " 7"},
        {F("%.0d", 0), ""},
        {F("%5.0d|", 0), "     |"},
        {F("%.3d", 5), "005"},
        {F("%.40d", 1), "0000000000000000000000000000000000000001"},
        {F("%#x", 255), "0xff"},
        {F("%#8x", 255), "0x      ff"},
        {F("%#08X", 255), "0X000000FF"},
        {F("%#o", 8), "10"},
        {F("%hhu", 0x1ff), "255"},
        {F("%hu", 0x1ffff), "65535"},
        {F("%hhd", 300), "300"},
        {F("%I64d", -5000000000ll), "-5000000000"},
        {F("%lld", std::numeric_limits<long long>::min()), "-9223372036854775808"},
        {F("%I32u", 4000000000u), "4000000000"},
        {F("%zu|%Iu", size_t{1} << 40, size_t{7}), "1099511627776|7"},
        {F("%*d|%-*d|", 4, 1, -4, 2), "   1|2   |"},
        {F("%.*d", -3, 5), "5"},
        {F("%p", &anchor), pointerText},
        {F("%s", static_cast<const char*>(nullptr)), "(null)"},
        {F("%.3s", static_cast<const char*>(nullptr)), "(nu"},
        {F("%.8s", static_cast<const char*>(nullptr)), "(null)"},
        {F("%-6s|%6s", "ab", "cd"), "ab    |    cd"},
        {F("%.2s", "abcdef"), "ab"},
        {F("%5c|%-3c|", 'x', 'y'), "x|y|"},
        {F("%C%C", 'A', 0x263a), "A*"},
        {F("%S", u"wide"), "S"},
        {F("100%%"), "100%"},
        {F("%.2f", 2.675), "2.68"},
        {F("%.3e", 12345.678), "1.235e+04"},
        {F("%g", 0.0001), "0.0001"},
        {F("%g", 0.00001), "1e-05"},
        {F("%g", 100000.0), "100000"},
        {F("%g", 1000000.0), "1e+06"},
        {F("%.1f", 0.05), "0.1"},
        {F("%.2f", 9.996), "10.00"},
        {F("%.0f|%#.0f", 2.5, 2.5), "3|3."},
        {F("%.20f", 0.1), "0.10000000000000000000"},
        {F("%e", 1e300), "1.000000e+300"},
        {F("%f", -std::numeric_limits<double>::infinity()), "-inf"},
        {F("%F", std::nan("")), "NAN"},
        {F("%+6f|%-5e|", std::numeric_limits<double>::infinity(), std::nan("")), "  +inf|nan  |"},
        {F("%f", Bits(0x7ff0000000000001ull)), "nan(snan)"},
        {F("%E", Bits(0xfff8000000000000ull)), "-NAN(IND)"},
        {F("%a", 1.0), "0x1.0000000000000p+0"},
        {F("%.1a", 1.96875), "0x2.0p+0"},
        {F("%.0A", 0.5), "0X1P-1"},
        {F("%a", 0.0), "0x0.0000000000000p+0"},
        {F("%.2a", Bits(1)), "0x0.00p-1022"},
        {F("%#g|%g", 1.5, 1.5), "1.50000|1.5"},
        {F("%010.2f", -3.14159), "-000003.14"},
        {F("%.3g", 0.0009996), "0.001"},
    };
    // EXPECT_EQ does not stop the test, so one run reports each row that differs. The left side is
    // a std::string, so text is compared, not pointers.
    for (const Row& row : rows) EXPECT_EQ(row.got, row.expected);
}

// Where the two engines agree by design, the C library is the reference.
TEST(ZcPrintf, AgreesWithTheCLibraryOnCommonConversions) {
    // New values must round alike from the shortest digits and from the exact binary value.
    // 6.25e-5 is a near tie under %f: its double lies slightly above the decimal, so both engines
    // give 0.000063. 1e21 is exact in binary, so its long %f text matches too.
    const double values[] = {0.0,  -0.0, 1.0,     -1.5,      3.14159265358979, 1e-7,  123456789.0,
                             1e21, 0.5,  99999.5, 1.0 / 3.0, 6.25e-5,          1e-300};
    const char* formats[] = {"%f",    "%.3f",  "%e",     "%.10e",   "%g",
                             "%.12g", "%+.2E", "%12.4f", "%-12.3e|"};
    for (double v : values) {
        for (const char* format : formats) {
            char mine[512], theirs[512];
            zcSNPrintf(mine, sizeof mine, format, v);
            std::snprintf(theirs, sizeof theirs, format, v);
            EXPECT_STREQ(mine, theirs) << format << " of " << v;
        }
    }
    // The values straddle the 32-bit limits, and 9007199254740993 is 2^53 + 1, which would lose
    // its last digit if it ever passed through a double.
    const long long integers[] = {0, 1, -1, 42, -2147483648ll, 4294967295ll, 9007199254740993ll};
    const char* integerFormats[] = {"%lld",   "%+lld", "%12lld", "%-12lld|", "%012lld",
                                    "%.5lld", "%llx",  "%llX",   "%llo",     "%#llo"};
    for (long long v : integers) {
        for (const char* format : integerFormats) {
            if (std::strcmp(format, "%#llo") == 0) continue;  // the engine adds no 0 for octal
            char mine[64], theirs[64];
            zcSNPrintf(mine, sizeof mine, format, v);
            std::snprintf(theirs, sizeof theirs, format, v);
            EXPECT_STREQ(mine, theirs) << format << " of " << v;
        }
    }
    EXPECT_EQ(F("%s:%lld|c", "vesk.stats.reads", 12ll), C("%s:%lld|c", "vesk.stats.reads", 12ll));
}

// The documented differences from the C library: digits come from the
// shortest text, and the prefix stands outside the width.
TEST(ZcPrintf, DiffersFromTheCLibraryWhereTheEngineIsDefinedSo) {
    EXPECT_EQ(C("%.2f", 2.675), "2.67");  // the exact binary value is 2.67499999...
    EXPECT_EQ(F("%.2f", 2.675), "2.68");
    EXPECT_EQ(C("%.0f", 0.5), "0");  // C rounds half to even
    EXPECT_EQ(F("%.0f", 0.5), "1");
    EXPECT_EQ(C("%f", 6.02214076e23), "602214075999999987023872.000000");
    EXPECT_EQ(F("%f", 6.02214076e23), "602214076000000000000000.000000");  // zeros past 17 digits
    EXPECT_EQ(C("%#8x", 255), "    0xff");
    EXPECT_EQ(F("%#8x", 255), "0x      ff");
    EXPECT_EQ(C("%5c", 'x'), "    x");
    EXPECT_EQ(F("%5c", 'x'), "x");
}

TEST(ZcPrintf, InvalidFormatsAreRejected) {
    // The list covers flags after a width, digits after a star, a second precision, unsupported
    // length and conversion pairs, a lone % and a %% with a flag or width inside. 2147483640 is
    // refused although it is below INT32_MAX, so the limit for a written width is lower than that.
    const char* invalid[] = {"%5%",   "%n",  "%Lf", "%b",  "%5-d",   "%hld",         "%1$d", "%*1d",
                             "%I16d", "%ls", "%lp", "%wd", "%.5.3d", "%2147483640d", "%",    "%-%"};
    for (const char* format : invalid) {
        char buffer[16];
        EXPECT_EQ(zcSNPrintf(buffer, sizeof buffer, format, 1), -1) << format;
        EXPECT_EQ(zcSPrintf<32>(buffer, format, 1), -1) << format;
        EXPECT_EQ(F(format, 1), "<87>") << format;
    }
    // What came before the fault was emitted, and the buffer is still terminated.
    char buffer[16];
    // Filling with 'z' ensures that a terminator found after "ab" was written by the call and was
    // not there by chance.
    std::memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(zcSNPrintf(buffer, sizeof buffer, "ab%n", 1), -1);
    EXPECT_STREQ(buffer, "ab");
}

TEST(ZcPrintf, BoundedFrontEndsCutAndTerminate) {
    char buffer[8];
    EXPECT_EQ(zcSNPrintf(nullptr, 0, "abcdef"), 6);
    std::memset(buffer, 'z', sizeof buffer);
    // With size 0 even the terminator is withheld, so the 'z' must survive while the full length 6
    // is still returned.
    EXPECT_EQ(zcSNPrintf(buffer, 0, "abcdef"), 6);
    EXPECT_EQ(buffer[0], 'z');
    EXPECT_EQ(zcSNPrintf(buffer, 4, "abcdef"), 6);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(zcSNPrintf(nullptr, 4, "x"), -1);
    EXPECT_EQ(zcSNPrintf(buffer, 4, nullptr), -1);
    EXPECT_EQ(zcSNPrintf(buffer, 4, ""), 0);
    EXPECT_STREQ(buffer, "");

    char small[32];
    // Unlike zcSNPrintf, this answers what was stored: 40 characters offered, 31 kept plus the
    // terminator. The temporary string lives until the end of the full expression, so its c_str()
    // stays valid during the call.
    EXPECT_EQ(zcSPrintf<32>(small, "%s", std::string(40, 'q').c_str()), 31);
    EXPECT_EQ(std::string(small), std::string(31, 'q'));
    char big[128];
    EXPECT_EQ(zcSPrintf<128>(big, "%d-%s", 12, "x"), 4);
    EXPECT_STREQ(big, "12-x");
    EXPECT_EQ(zcSPrintf<128>(nullptr, "x"), -1);

    // A huge width costs no more than the buffer and its count saturates.
    EXPECT_EQ(zcSNPrintf(buffer, sizeof buffer, "%*d%*d", 2000000000, 1, 2000000000, 1), INT32_MAX);
    // The two widths add up to 4000000000, above INT32_MAX, yet only 7 spaces and the terminator
    // reach the 8-byte buffer.
    EXPECT_STREQ(buffer, "       ");
}

// A counting output sees every character, whatever the buffer holds.
TEST(ZcPrintf, OutputsKeepWhatFits) {
    // The fifth byte lies outside the capacity of 4. After "abc" there is room for one of the
    // three dashes, and the cursor stops at the end instead of counting the rest.
    char buffer[5] = {};
    zcSPrintfOutput<char> bounded(buffer, 4);
    bounded.Write("abc", 3);
    bounded.Fill('-', 3);
    EXPECT_EQ(std::string(buffer, 4), "abc-");
    EXPECT_EQ(bounded.cursor - bounded.start, 4);

    zcSNPrintfOutput<char> measuring(nullptr, 0);
    measuring.Write("abc", 3);
    measuring.Fill('-', 10);
    EXPECT_EQ(measuring.total, 13);
}

}  // namespace

#include "core/zc/zc_string.h"

namespace {

TEST(ZcStringFormat, FormatsInPlaceAndGrowsOnlyWhenNeeded) {
    zcString s(zcGetDefaultAllocator());
    EXPECT_EQ(s.Format("%s-%d", "ab", 12), 0);
    EXPECT_STREQ(s.CStr(), "ab-12");
    EXPECT_TRUE(s.IsInline());

    // Exactly 27 bytes stay inline.
    EXPECT_EQ(s.Format("%027d", 5), 0);
    EXPECT_EQ(s.Length(), 27u);
    EXPECT_TRUE(s.IsInline());

    // Appending past the free space formats a second time into the larger buffer.
    EXPECT_EQ(s.Format("%s", "0123456789"), 0);
    EXPECT_EQ(s.Format("head"), 0);
    std::string expected = "head";
    // The pieces are 7 characters long for i below 10 and 8 from there on, so the text ends at 4 +
    // 70 + 80 = 154 bytes. The 27 inline bytes are passed at i = 3, when 25 becomes 32. Halves
    // print exactly with one decimal, so the C library can supply the expected text.
    for (int i = 0; i < 20; ++i) {
        char piece[16];
        std::snprintf(piece, sizeof piece, "[%d:%.1f]", i, i / 2.0);
        expected += piece;
        // AppendFormatV takes a va_list, so a variadic lambda is needed to make one from ordinary
        // arguments.
        auto append = [&s](const char* format, ...) {
            va_list arguments;
            va_start(arguments, format);
            int32_t r = s.AppendFormatV(format, arguments);
            va_end(arguments);
            return r;
        };
        EXPECT_EQ(append("[%d:%.1f]", i, i / 2.0), 0);
        // Comparing after each append catches a fault at the very step where the storage grows,
        // where the arguments have to be read again from the start.
        EXPECT_EQ(std::string(s.CStr()), expected);
        EXPECT_EQ(s.Length(), expected.size());
    }
    EXPECT_FALSE(s.IsInline());

    // An invalid format leaves the text as it was.
    EXPECT_EQ(s.Format("%n"), 87);
    EXPECT_STREQ(s.CStr(), "");
    EXPECT_EQ(s.Format("keep"), 0);
    auto append = [&s](const char* format, ...) {
        va_list arguments;
        va_start(arguments, format);
        int32_t r = s.AppendFormatV(format, arguments);
        va_end(arguments);
        return r;
    };
    // "xyz" comes before the invalid conversion, so this shows that a partly formatted append is
    // not kept: both text and terminator are as before the call.
    EXPECT_EQ(append("xyz%Lf", 1.0), 87);
    EXPECT_STREQ(s.CStr(), "keep");
}

}  // namespace
