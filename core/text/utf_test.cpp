#include "core/text/utf.h"

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/text/stack_buffer.h"

namespace {

using Korvalen::String::Utf8ToWide;
using Korvalen::String::WideToUtf8;

std::u16string ToWide(const char* utf8, int* result = nullptr) {
    char16_t out[64];
    int r = Utf8ToWide(out, 64, utf8);
    if (result) *result = r;
    return r == 0 ? std::u16string(out) : std::u16string();
}

TEST(Utf8ToWide, DecodesWellFormedText) {
    EXPECT_EQ(ToWide("abc"), u"abc");
    EXPECT_EQ(ToWide("\xC3\xA9t\xC3\xA9"), u"\u00e9t\u00e9");
    EXPECT_EQ(ToWide("\xE2\x82\xAC"), u"\u20ac");
    EXPECT_EQ(ToWide("\xF0\x9F\x98\x80"), std::u16string({0xD83D, 0xDE00}));
    EXPECT_EQ(ToWide("\xF4\x8F\xBF\xBF"), std::u16string({0xDBFF, 0xDFFF}));
    EXPECT_EQ(ToWide(""), u"");
    EXPECT_EQ(ToWide(nullptr), u"");
}

TEST(Utf8ToWide, IllFormedInputNeverSpellsAnotherCharacter) {
    struct {
        const char* in;
        std::u16string want;
    } cases[] = {
        {"\x80", u"\ufffd"},  // stray continuation byte
        {"a\xBF"
         "b",
         u"a\ufffd"
         "b"},  // stray continuation inside text
        {"\xC0\x80"
         "x",
         u"\ufffdx"},                                   // overlong NUL must not end the text
        {"..\xC0\xAF..", u"..\ufffd.."},                // overlong '/' must not appear
        {"\xE0\x80\xAF", u"\ufffd"},                    // three-byte overlong '/'
        {"\xED\xA0\xBD\xED\xB8\x80", u"\ufffd\ufffd"},  // encoded surrogates
        {"\xF4\x90\x80\x80", u"\ufffd"},                // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", u"\ufffd"},            // five-byte form
        {"\xE2\x82"
         "A",
         u"\ufffd"
         "A"},                        // cut short by an ASCII byte
        {"\xF0\x9F\x98", u"\ufffd"},  // cut short by the terminator
    };
    for (const auto& c : cases) EXPECT_EQ(ToWide(c.in), c.want) << c.in;
}

TEST(Utf8ToWide, ReportsAFullDestination) {
    char16_t out[4] = {1, 1, 1, 1};
    EXPECT_EQ(Utf8ToWide(out, 3, "abc"), 1);  // no room for the terminator
    EXPECT_EQ(out[2], u'c');
    EXPECT_EQ(Utf8ToWide(out, 4, "abc"), 0);
    // A surrogate pair needs two free units.
    EXPECT_EQ(Utf8ToWide(out, 2, "a\xF0\x9F\x98\x80"), 1);
    EXPECT_EQ(Utf8ToWide(out, 0, ""), 1);
}

TEST(WideToUtf8, EncodesAndReportsWhatDidNotFit) {
    char out[16];
    uint32_t written = 0;
    EXPECT_EQ(WideToUtf8(out, 16, u"a\u00e9\u20ac\U0001F600", -1, &written), 0);
    EXPECT_STREQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(written, 11u);

    // a, b, euro sign into 3 bytes: the euro sign needs 3 and is not written.
    char small[3] = {'x', 'x', 'x'};
    EXPECT_EQ(WideToUtf8(small, 3, u"ab\u20ac", -1, &written), 3);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(small[0], 'a');
    EXPECT_EQ(small[1], 'b');
    EXPECT_EQ(small[2], 'x');

    // No room for the terminator: 1.
    EXPECT_EQ(WideToUtf8(small, 2, u"ab", -1, &written), 1);

    // A counted source that runs out before a terminator: -1, unterminated.
    EXPECT_EQ(WideToUtf8(out, 16, u"abcd", 2, &written), -1);
    EXPECT_EQ(written, 2u);
    // A high surrogate at the end of a counted source ends the conversion.
    const char16_t cut[] = {u'a', 0xD83D};
    EXPECT_EQ(WideToUtf8(out, 16, cut, 2, &written), -1);
    EXPECT_EQ(written, 1u);
    // A lone surrogate is written as its own three-byte value.
    const char16_t lone[] = {0xDC00, u'z', 0};
    EXPECT_EQ(WideToUtf8(out, 16, lone, -1, &written), 0);
    EXPECT_STREQ(out, "\xED\xB0\x80z");
}

// An output of exactly the needed size (on the heap, so that a byte beyond it
// is seen) takes the whole text; one byte less holds all but the terminator.
TEST(WideToUtf8, AnOutputOfExactlyTheNeededSize) {
    const std::pair<const char16_t*, std::string> cases[] = {
        {u"a", "a"},
        {u"\u00e9", "\xC3\xA9"},
        {u"x\u20ac", "x\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"a\u00e9\u20ac\U0001F600", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    };
    for (const auto& [source, utf8] : cases) {
        const uint32_t size = static_cast<uint32_t>(utf8.size() + 1);
        const std::unique_ptr<char[]> exact(new char[size]);
        uint32_t written = 0;
        EXPECT_EQ(WideToUtf8(exact.get(), size, source, -1, &written), 0) << utf8;
        EXPECT_EQ(std::string(exact.get()), utf8);
        EXPECT_EQ(written, size);
        const std::unique_ptr<char[]> short_(new char[size - 1]);
        // The whole text fits, only the terminator does not: 1.
        EXPECT_EQ(WideToUtf8(short_.get(), size - 1, source, -1, &written), 1) << utf8;
        EXPECT_EQ(written, size - 1);
    }
}

TEST(StackBuffer, SizesFromTheUtf8TextAndMovesToTheHeapOnlyWhenLong) {
    Korvalen::Util::StackBuffer<char16_t, 300> none(static_cast<const char*>(nullptr));
    EXPECT_EQ(none.Size(), 1u);
    EXPECT_EQ(none.Data()[0], 0);
    EXPECT_FALSE(none.OnHeap());

    std::string fits(299, 'p');
    Korvalen::Util::StackBuffer<char16_t, 300> inline_text(fits.c_str());
    EXPECT_FALSE(inline_text.OnHeap());
    EXPECT_EQ(std::u16string(inline_text.Data()), std::u16string(299, u'p'));

    std::string path = "/data/\xE2\x82\xAC/" + std::string(400, 'q');
    Korvalen::Util::StackBuffer<char16_t, 300> heap(path.c_str());
    EXPECT_TRUE(heap.OnHeap());
    EXPECT_EQ(heap.Size(), path.size() + 1);
    EXPECT_EQ(std::u16string(heap.Data()), u"/data/\u20ac/" + std::u16string(400, u'q'));

    Korvalen::Util::StackBuffer<char, 256> narrow(1000);
    EXPECT_TRUE(narrow.OnHeap());
    EXPECT_EQ(narrow.Size(), 1000u);
}

}  // namespace
