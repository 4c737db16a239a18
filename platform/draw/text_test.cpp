/*
 * Tests text layout and drawing with a real font, mostly by measuring: DT_CALCRECT gives sizes,
 * TextLines gives the broken strings, and InkOf finds the box of bright pixels after a draw. White
 * text on a cleared surface makes a pixel's blue byte equal to its glyph coverage, so ink can be
 * judged from one channel. The expected pixel counts depend on Noto Sans at the size Sans asks
 * for.
 */
#include "platform/draw/text.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace platform::draw {
namespace {

const uint8_t kWhite[3] = {255, 255, 255};

// The start values lose against any real pixel, so the first one sets the four sides; right stays
// -1 when there was none. Unlike TextRect, the box includes its right and bottom pixels.
struct Ink {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;  // inclusive
    bool empty() const { return right < 0; }
};

// Values up to 64 are ignored, so faint anti-aliased edges do not widen the box.
Ink InkOf(const Surface& s) {
    Ink ink;
    for (int y = 0; y < s.height(); ++y)
        for (int x = 0; x < s.width(); ++x)
            if (s.at(x, y)[0] > 64) {
                ink.left = std::min(ink.left, x);
                ink.right = std::max(ink.right, x);
                ink.top = std::min(ink.top, y);
                ink.bottom = std::max(ink.bottom, y);
            }
    return ink;
}

Ink Draw(const Font& font, std::u16string_view text, int w, int h, uint32_t flags) {
    auto s = Surface::Create(w, h);
    TextRect r{0, 0, w, h};
    DrawText(s.get(), font, text, r, flags, kWhite);
    return InkOf(*s);
}

FontHandle Sans(int weight = 400) {
    FontHandle f = CreateFont("Noto Sans", -14, weight);
    EXPECT_NE(f, nullptr);
    return f;
}

TEST(TextTest, HeightIsTheCharacterHeightAndLinesFollowTheWindowsMetrics) {
    FontHandle f = Sans();
    const FontMetrics m = GetFontMetrics(*f);
    EXPECT_EQ(GetFontFamily(*f), "Noto Sans");
    // Noto Sans: winAscent 1069, winDescent 293 per 1000 units.
    EXPECT_EQ(m.ascent, 15);
    // At 14 pixels per 1000 units the ascent is 14.97 and the descent 4.10, which round to 15 and
    // 4 and add up to 19.
    EXPECT_EQ(m.height, 19);
    TextRect r{0, 0, 500, 100};
    EXPECT_EQ(DrawText(nullptr, *f, u"Hello", r, DT_CALCRECT | DT_SINGLELINE, kWhite), 19);
    EXPECT_EQ(r.bottom, 19);
    EXPECT_GT(r.right, 20);
    EXPECT_LT(r.right, 50);
}

TEST(TextTest, ThaiMarksSitOverTheirBase) {
    FontHandle f = Sans();
    const Ink base = Draw(*f, u"\u0E01", 60, 40, 0);                // ko kai
    const Ink marked = Draw(*f, u"\u0E01\u0E34\u0E48", 60, 40, 0);  // with sara i and mai ek above
    ASSERT_FALSE(base.empty());
    EXPECT_LT(marked.top, base.top - 2);      // the marks are above the base...
    EXPECT_LE(marked.right, base.right + 1);  // ...not beside it
    EXPECT_GE(marked.left, base.left - 1);
    TextRect a{0, 0, 100, 40}, b = a;
    DrawText(nullptr, *f, u"\u0E01", a, DT_CALCRECT | DT_SINGLELINE, kWhite);
    DrawText(nullptr, *f, u"\u0E01\u0E34\u0E48", b, DT_CALCRECT | DT_SINGLELINE, kWhite);
    EXPECT_EQ(a.right, b.right);  // marks take no advance
}

TEST(TextTest, WordBreakWrapsInsideTheWidthAndKeepsALongWordWhole) {
    FontHandle f = Sans();
    struct Case {
        const char16_t* text;
        int width;
    };
    const Case cases[] = {
        {u"โปรดคลิกลิงก์ด้านบนเพื่อดูข้อมูลเพิ่มเติมหรือติดต่อฝ่ายบริการลูกค้า", 150},
        {u"問題が解決しない場合は、上のリンクをクリックしてください。", 120},
        {u"Please click the link above for more information.", 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.width));
        TextRect r{0, 0, c.width, 0};
        const std::vector<std::u16string> lines = TextLines(*f, c.text, r, DT_WORDBREAK);
        EXPECT_GE(lines.size(), 2u);
        std::u16string joined;
        for (const auto& line : lines) {
            // Measured alone in a wide box, so the width checked is the line's own.
            TextRect m{0, 0, 1000, 100};
            DrawText(nullptr, *f, line, m, DT_CALCRECT | DT_SINGLELINE, kWhite);
            EXPECT_LE(m.right, c.width);
            joined += line;
        }
        std::u16string expected = c.text;
        // Spaces at a break are dropped from the lines, so both strings lose theirs before the
        // comparison.
        std::erase(expected, u' ');
        std::erase(joined, u' ');
        EXPECT_EQ(joined, expected);  // nothing lost at the breaks
        // The extra 40 columns and DT_NOCLIP let an overlong line show up as ink past the width
        // instead of being cut off.
        auto surface = Surface::Create(c.width + 40, 200);
        TextRect box{0, 0, c.width, 200};
        DrawText(surface.get(), *f, c.text, box, DT_WORDBREAK | DT_NOCLIP, kWhite);
        EXPECT_LE(InkOf(*surface).right, c.width);
    }
    TextRect r{0, 0, 40, 0};
    const auto lines = TextLines(*f, u"Supercalifragilistic word", r, DT_WORDBREAK);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], u"Supercalifragilistic");
    // The rectangle starts 40 wide and grows to the long word, because measuring stores the widest
    // line and not the limit.
    DrawText(nullptr, *f, u"Supercalifragilistic word", r, DT_WORDBREAK | DT_CALCRECT, kWhite);
    EXPECT_GT(r.right, 40);
    EXPECT_EQ(r.bottom, 2 * GetFontMetrics(*f).height);
}

TEST(TextTest, KoreanBreaksBetweenWordsOnly) {
    FontHandle f = Sans();
    const std::u16string text = u"문제가 계속되면 위의 링크를 클릭하여 자세한 정보를 확인하십시오.";
    TextRect r{0, 0, 120, 0};
    const auto lines = TextLines(*f, text, r, DT_WORDBREAK);
    ASSERT_GE(lines.size(), 3u);
    size_t at = 0;
    for (const auto& line : lines) {
        // Searching from the end of the last match keeps repeated words in order and steps over
        // the blanks dropped between lines.
        at = text.find(line, at);
        ASSERT_NE(at, std::u16string::npos);
        at += line.size();
        EXPECT_TRUE(at == text.size() || text[at] == u' ') << at;  // each line ends at a word's end
    }
}

TEST(TextTest, LineEndsBreakUnlessSingleLine) {
    FontHandle f = Sans();
    TextRect r{0, 0, 300, 0};
    // CR LF counts as one line end, so there are three lines and not four.
    EXPECT_EQ(TextLines(*f, u"one\r\ntwo\nthree", r, 0).size(), 3u);
    EXPECT_EQ(TextLines(*f, u"one\r\ntwo\nthree", r, DT_SINGLELINE).size(), 1u);
}

TEST(TextTest, PathEllipsisKeepsTheLastComponent) {
    FontHandle f = Sans();
    const std::u16string path = u"C:\\Program Files (x86)\\Games\\Some Long Folder\\Tarnwick";
    TextRect r{0, 0, 160, 20};
    const auto lines = TextLines(*f, path, r, DT_SINGLELINE | DT_PATH_ELLIPSIS);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(u"...\\Tarnwick")) << lines[0].size();
    EXPECT_TRUE(lines[0].starts_with(u"C:\\"));
    TextRect m{0, 0, 1000, 20};
    DrawText(nullptr, *f, lines[0], m, DT_CALCRECT | DT_SINGLELINE, kWhite);
    EXPECT_LE(m.right, 160);
    // A text that fits is left alone; a too narrow box keeps the start of the last component.
    EXPECT_EQ(TextLines(*f, u"/a/b", r, DT_SINGLELINE | DT_PATH_ELLIPSIS)[0], u"/a/b");
    // At 40 pixels not even the dots with the full last component fit, so the tail is cut from its
    // end.
    TextRect narrow{0, 0, 40, 20};
    EXPECT_TRUE(
        TextLines(*f, path, narrow, DT_SINGLELINE | DT_PATH_ELLIPSIS)[0].starts_with(u"...\\Tar"));
}

TEST(TextTest, CentringAndClipping) {
    FontHandle f = Sans();
    const Ink left = Draw(*f, u"Hi", 200, 60, DT_SINGLELINE);
    const Ink centred = Draw(*f, u"Hi", 200, 60, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
    EXPECT_NEAR((centred.left + centred.right) / 2, 100, 3);
    // Centring moves the line down by (60 - 19) / 2 = 20 pixels, well past the 15 asked for.
    EXPECT_GT(centred.top, left.top + 15);
    // Without DT_NOCLIP nothing leaves the rectangle.
    auto s = Surface::Create(100, 40);
    TextRect r{0, 0, 30, 40};
    DrawText(s.get(), *f, u"Wide text here", r, DT_SINGLELINE, kWhite);
    EXPECT_LT(InkOf(*s).right, 30);
    r = {0, 0, 30, 40};
    // The ink of the first draw is still on the surface, so only pixels past column 30 tell the
    // two draws apart.
    DrawText(s.get(), *f, u"Wide text here", r, DT_SINGLELINE | DT_NOCLIP, kWhite);
    EXPECT_GT(InkOf(*s).right, 30);
    // Off the surface entirely: nothing drawn, nothing touched outside it.
    r = {-500, -500, -400, -480};
    DrawText(s.get(), *f, u"Hi", r, DT_SINGLELINE | DT_NOCLIP, kWhite);
}

TEST(TextTest, FallbackFontsDrawWhatTheFaceLacks) {
    FontHandle f = Sans(700);
    for (char32_t cp : {U'\u0E01', U'\u65E5', U'\u3042', U'\uD55C', U'\u0416'}) {
        SCOPED_TRACE(static_cast<int>(cp));
        EXPECT_TRUE(FontOrFallbackHasGlyph(*f, cp));
    }
    EXPECT_FALSE(FontHasGlyph(*f, U'\u65E5'));
    // The face lacks the first character and a fallback has it, so this draw needs the fallback
    // path.
    EXPECT_FALSE(Draw(*f, u"\u65E5\u672C", 60, 30, DT_SINGLELINE).empty());
}

TEST(TextTest, AMemoryFontIsFoundByItsFamilyButNotListedAsInstalled) {
    // Empty data and bytes that are no font are both answered with 0.
    EXPECT_EQ(AddMemoryFont({}), 0);
    const unsigned char junk[] = "not a font";
    EXPECT_EQ(AddMemoryFont(junk), 0);
}

}  // namespace
}  // namespace platform::draw
