/*
 * Lays out UTF-16 text with ICU, HarfBuzz and FreeType and blends the glyphs into a surface.
 * Layout splits the text into lines, Shape turns a stretch of it into glyphs with 26.6 positions,
 * Widths measures ranges of them, and PathEllipsis rewrites and reshapes a line that is too wide.
 * DrawText turns pen positions into pixels and hands the rendered glyphs to DrawGlyph, while
 * TextLines stops after the layout and returns strings. Glyphs are tied to their text by UTF-16
 * index. The break iterators are shared and hold state, so both functions take the engine lock
 * before the layout.
 */
#include "platform/draw/text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/draw/font_internal.h"

namespace platform::draw {
namespace {

using detail::SizedFace;

struct ShapedGlyph {
    SizedFace* face;
    uint32_t glyph;
    int32_t advance;  // 26.6
    int32_t x_offset;
    int32_t y_offset;
    uint32_t cluster;  // UTF-16 index of the first unit of its character group
    bool invisible;    // a control character: no ink, no width
};

// Reads the code point at i, which must be below text.size(), and sets length to the units it
// takes. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600 with length 2; a surrogate
// without its partner comes back as it is with length 1.
char32_t DecodeAt(std::u16string_view text, size_t i, size_t& length) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
        length = 2;
        return 0x10000 + ((char32_t{u} - 0xD800) << 10) + (text[i + 1] - 0xDC00);
    }
    length = 1;
    return u;
}

bool IsControl(char32_t cp) {
    return cp < 0x20 || cp == 0x7F;
}

// Korean keeps its words whole: no break between two Hangul letters.
bool IsHangul(char16_t u) {
    return (u >= 0xAC00 && u <= 0xD7A3) || (u >= 0x1100 && u <= 0x11FF) ||
           (u >= 0x3130 && u <= 0x318F);
}

bool IsSpace(char32_t cp) {
    return cp == ' ' || cp == 0x3000 || cp == 0xA0 || cp == '\t';
}

hb_script_t HbScript(UScriptCode script) {
    const char* name = uscript_getShortName(script);
    return name ? hb_script_from_string(name, -1) : HB_SCRIPT_UNKNOWN;
}

// Shapes text[begin, end) in runs of one face and one script; clusters stay
// indices into the whole text, which is given to the shaper as context.
std::vector<ShapedGlyph> Shape(const Font& font, std::u16string_view text, size_t begin,
                               size_t end) {
    std::vector<ShapedGlyph> out;
    hb_buffer_t* buffer = hb_buffer_create();
    size_t i = begin;
    while (i < end) {
        // Gather one run.
        size_t run_begin = i;
        SizedFace* run_face = nullptr;
        UScriptCode run_script = USCRIPT_COMMON;
        while (i < end) {
            size_t length = 1;
            const char32_t cp = DecodeAt(text, i, length);
            UErrorCode error = U_ZERO_ERROR;
            UScriptCode script = uscript_getScript(static_cast<UChar32>(cp), &error);
            if (U_FAILURE(error)) script = USCRIPT_COMMON;
            const bool neutral = script == USCRIPT_COMMON || script == USCRIPT_INHERITED;
            // Neutral characters (spaces, digits, marks) stay in the current
            // run when its face has them, so runs stay long.
            SizedFace* face = nullptr;
            if (neutral && run_face && FT_Get_Char_Index(run_face->face, cp) != 0)
                face = run_face;
            else if (!IsControl(cp))
                face = detail::FaceForCodePoint(font, cp, neutral ? run_script : script);
            else
                face = run_face ? run_face : font.primary;
            // The first character always sets the face, so a run takes at least one character and
            // the outer loop moves on.
            if (!run_face) {
                run_face = face;
                if (!neutral) run_script = script;
            } else if (face != run_face ||
                       (!neutral && run_script != USCRIPT_COMMON && script != run_script)) {
                break;
            } else if (!neutral && run_script == USCRIPT_COMMON) {
                // A run that began with neutral characters takes the first real script it meets:
                // in "12 ab" digits and letters form one Latin run if one face serves both.
                run_script = script;
            }
            i += length;
        }
        // The buffer is reused; clearing it also drops the direction and script, so both are set
        // again for each run.
        hb_buffer_clear_contents(buffer);
        hb_buffer_add_utf16(buffer, reinterpret_cast<const uint16_t*>(text.data()),
                            static_cast<int>(text.size()), static_cast<unsigned>(run_begin),
                            static_cast<int>(i - run_begin));
        hb_buffer_set_direction(buffer, HB_DIRECTION_LTR);
        hb_buffer_set_script(buffer,
                             run_script == USCRIPT_COMMON ? HB_SCRIPT_LATIN : HbScript(run_script));
        hb_buffer_guess_segment_properties(buffer);
        hb_shape(run_face->hb, buffer, nullptr, 0);
        unsigned count = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
        const hb_glyph_position_t* position = hb_buffer_get_glyph_positions(buffer, &count);
        for (unsigned g = 0; g < count; ++g) {
            size_t length = 1;
            const bool invisible = IsControl(DecodeAt(text, info[g].cluster, length));
            int32_t advance = position[g].x_advance;
            // Emboldening widens only glyphs that already advance, so a combining mark with
            // advance 0 stays over its base.
            if (advance > 0) advance += run_face->embolden_advance;
            out.push_back({run_face, info[g].codepoint, invisible ? 0 : advance,
                           position[g].x_offset, position[g].y_offset, info[g].cluster, invisible});
        }
    }
    hb_buffer_destroy(buffer);
    return out;
}

// Rounds 26.6 units to the nearest pixel, halves upward: 95 gives 127 >> 6 = 1 and 96 gives 128 >>
// 6 = 2.
int Pixels(int64_t units) {
    return static_cast<int>((units + 32) >> 6);
}

// The width of the glyphs of text[begin, end), trailing spaces and line ends
// not counted.
// Widths of ranges of one shaped text: the advances summed per UTF-16 index,
// so that a range's width costs two look-ups.
class Widths {
public:
    Widths(const std::vector<ShapedGlyph>& glyphs, std::u16string_view text, size_t begin,
           size_t end)
        : text_(text), begin_(begin), prefix_(end - begin + 1, 0) {
        // prefix_[k] ends up as the summed advances of the first k units. Advances 640 and 320 on
        // units 0 and 1 are first stored as 0, 640, 320 and then summed to 0, 640, 960, so the
        // second unit measures 960 - 640 = 320. Units that start no cluster add 0.
        for (const ShapedGlyph& g : glyphs)
            if (g.cluster >= begin && g.cluster < end) prefix_[g.cluster - begin + 1] += g.advance;
        for (size_t i = 1; i < prefix_.size(); ++i) prefix_[i] += prefix_[i - 1];
    }

    // The width of text[begin, end), trailing spaces and line ends not counted.
    int64_t Of(size_t begin, size_t end) const {
        while (end > begin && (IsSpace(text_[end - 1]) || IsControl(text_[end - 1]))) --end;
        return prefix_[end - begin_] - prefix_[begin - begin_];
    }

private:
    // A view only: the text must outlive this object.
    std::u16string_view text_;
    size_t begin_;
    std::vector<int64_t> prefix_;
};

// One laid-out line. begin, end and the glyph clusters index the text given to Layout, or owned
// once that is set, so they must change together. The width is in pixels without trailing blanks,
// whose glyphs are still kept.
struct Line {
    std::u16string owned;  // set when the line's text was rewritten (ellipsis)
    size_t begin = 0;
    size_t end = 0;
    std::vector<ShapedGlyph> glyphs;  // of this line only
    int width = 0;
};

// A break iterator of the root locale made once (null when ICU cannot make
// it); used under the engine lock only.
using BreakerFactory = icu::BreakIterator* (*)(const icu::Locale&, UErrorCode&);

icu::BreakIterator* MakeBreaker(BreakerFactory factory) {
    UErrorCode error = U_ZERO_ERROR;
    icu::BreakIterator* breaker = factory(icu::Locale::getRoot(), error);
    return U_SUCCESS(error) ? breaker : nullptr;
}

// The static is set on the first call and a failed creation is kept too, so callers must be ready
// for null.
icu::BreakIterator* LineBreaker() {
    static icu::BreakIterator* breaker = MakeBreaker(icu::BreakIterator::createLineInstance);
    return breaker;
}

icu::BreakIterator* CharacterBreaker() {
    static icu::BreakIterator* breaker = MakeBreaker(icu::BreakIterator::createCharacterInstance);
    return breaker;
}

Line MakeLine(const std::vector<ShapedGlyph>& glyphs, const Widths& widths, size_t begin,
              size_t end) {
    Line line;
    line.begin = begin;
    line.end = end;
    for (const ShapedGlyph& g : glyphs)
        if (g.cluster >= begin && g.cluster < end) line.glyphs.push_back(g);
    line.width = Pixels(widths.Of(begin, end));
    return line;
}

// One unbroken line of text[begin, end).
Line ShapeLine(const Font& font, std::u16string_view text, size_t begin, size_t end) {
    const std::vector<ShapedGlyph> glyphs = Shape(font, text, begin, end);
    return MakeLine(glyphs, Widths(glyphs, text, begin, end), begin, end);
}

// Breaks one paragraph text[begin, end) into lines no wider than max_width
// at the line-break opportunities; a word wider than the line stays whole.
void WrapParagraph(const Font& font, std::u16string_view text, size_t begin, size_t end,
                   int max_width, std::vector<Line>& lines) {
    // The paragraph is shaped once and the lines are cut out of that result, so trying a break
    // needs no new shaping.
    const std::vector<ShapedGlyph> glyphs = Shape(font, text, begin, end);
    const Widths widths(glyphs, text, begin, end);
    icu::BreakIterator* breaker = LineBreaker();
    // An empty paragraph still gives one line, so a blank line keeps its height. Without a breaker
    // the paragraph stays in one piece.
    if (!breaker || end == begin) {
        lines.push_back(MakeLine(glyphs, widths, begin, end));
        return;
    }
    icu::UnicodeString paragraph(false, text.data() + begin, static_cast<int32_t>(end - begin));
    breaker->setText(paragraph);
    const int64_t limit = int64_t{max_width} * 64;
    size_t line_begin = begin;
    size_t candidate = begin;  // the last break at which the line still fitted
    // With a limit of 100 and three words of 40 with spaces of 5, the first two breaks measure 40
    // and 85 and fit. The third measures 130, so the first two words go out as a line, the third
    // word is measured again from the new start, and the code after the loop adds it.
    for (int32_t b = breaker->following(0); b != icu::BreakIterator::DONE; b = breaker->next()) {
        const size_t position = begin + static_cast<size_t>(b);
        // position < end keeps text[position] inside the paragraph and its final boundary from
        // being skipped.
        if (position < end && position > begin && IsHangul(text[position - 1]) &&
            IsHangul(text[position]))
            continue;
        if (widths.Of(line_begin, position) <= limit) {
            candidate = position;
            continue;
        }
        if (candidate > line_begin) {
            lines.push_back(MakeLine(glyphs, widths, line_begin, candidate));
            line_begin = candidate;
            if (widths.Of(line_begin, position) <= limit) {
                candidate = position;
                continue;
            }
        }
        // One word wider than the line: it gets a line of its own, whole.
        lines.push_back(MakeLine(glyphs, widths, line_begin, position));
        // Both move on, so candidate > line_begin is false until another break fits.
        line_begin = candidate = position;
    }
    // The loop leaves the last fitting piece unwritten; when an overlong word ended the paragraph,
    // nothing is left to add.
    if (line_begin < end || lines.empty())
        lines.push_back(MakeLine(glyphs, widths, line_begin, end));
}

// Rewrites a line too wide for max_width: its middle gives way to "...", the
// part from the last '/' or '\' on kept as long as possible.
void PathEllipsis(const Font& font, std::u16string_view text, Line& line, int max_width) {
    const std::u16string_view whole = text.substr(line.begin, line.end - line.begin);
    const size_t separator = whole.find_last_of(u"/\\");
    // Without a separator the tail is empty, so only the start of the text and the dots remain.
    const size_t tail_begin = separator == std::u16string_view::npos ? whole.size() : separator;
    std::vector<size_t> stops;  // character boundaries, for cutting
    if (icu::BreakIterator* chars = CharacterBreaker()) {
        icu::UnicodeString view(false, whole.data(), static_cast<int32_t>(whole.size()));
        chars->setText(view);
        for (int32_t b = chars->first(); b != icu::BreakIterator::DONE; b = chars->next())
            stops.push_back(static_cast<size_t>(b));
    } else {
        for (size_t i = 0; i <= whole.size(); ++i) stops.push_back(i);
    }
    // For C:\a\b the tail starts at index 4, and build(3, 6) gives C:\...\b with the middle folder
    // gone.
    auto build = [&](size_t prefix_end, size_t tail_end) {
        std::u16string candidate(whole.substr(0, prefix_end));
        candidate += u"...";
        candidate += whole.substr(tail_begin, tail_end - tail_begin);
        return candidate;
    };
    // Shapes the candidate from scratch and fills out whether it fits or not, which the last step
    // of PathEllipsis relies on. Begin, end and clusters now count from the start of owned.
    auto fits = [&](const std::u16string& candidate, Line& out) {
        out.owned = candidate;
        out.glyphs = Shape(font, out.owned, 0, out.owned.size());
        out.begin = 0;
        out.end = out.owned.size();
        out.width =
            Pixels(Widths(out.glyphs, out.owned, 0, out.owned.size()).Of(0, out.owned.size()));
        return out.width <= max_width;
    };
    // First the prefix shrinks, then the tail loses its end; the width grows
    // with either part, so the longest part that fits is found by halving.
    auto longest = [&](std::vector<size_t> candidates, auto make) {
        size_t low = 0, high = candidates.size();  // candidates[0, low) fit
        Line best, trial;
        while (low < high) {
            const size_t mid = (low + high) / 2;
            if (fits(make(candidates[mid]), trial)) {
                best = std::move(trial);
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        return std::make_pair(low > 0, std::move(best));
    };
    std::vector<size_t> prefixes(stops.begin(),
                                 std::upper_bound(stops.begin(), stops.end(), tail_begin));
    if (auto [found, best] = longest(prefixes, [&](size_t p) { return build(p, whole.size()); });
        found) {
        line = std::move(best);
        return;
    }
    // Only stops past the separator's start count, so a tail keeps at least the separator; without
    // a separator the list is empty.
    std::vector<size_t> tails(std::upper_bound(stops.begin(), stops.end(), tail_begin),
                              stops.end());
    if (auto [found, best] = longest(tails, [&](size_t t) { return build(0, t); }); found) {
        line = std::move(best);
        return;
    }
    Line trial;
    // The last resort is the bare dots, taken even when they are wider than max_width.
    fits(build(0, tail_begin), trial);
    line = std::move(trial);
}

// Blends one coverage image with its top left corner at (x, y). It is cut to clip first, which
// must itself lie inside the target, because the pixel loops check no bounds; a clip turned inside
// out leaves nothing to draw.
void DrawGlyph(Surface& target, const detail::GlyphImage& image, int x, int y, const TextRect& clip,
               const uint8_t bgr[3], TextRect& ink) {
    const int x0 = std::max(x, clip.left), x1 = std::min(x + image.width, clip.right);
    const int y0 = std::max(y, clip.top), y1 = std::min(y + image.height, clip.bottom);
    if (x0 >= x1 || y0 >= y1) return;
    // An empty box is replaced, not merged, as its zeros would pull the union to the origin.
    if (ink.right <= ink.left) {
        ink = {x0, y0, x1, y1};
    } else {
        ink = {std::min(ink.left, x0), std::min(ink.top, y0), std::max(ink.right, x1),
               std::max(ink.bottom, y1)};
    }
    for (int py = y0; py < y1; ++py) {
        const uint8_t* coverage =
            image.coverage.data() + static_cast<size_t>(py - y) * image.width + (x0 - x);
        uint8_t* d = target.at(x0, py);
        for (int px = x0; px < x1; ++px, ++coverage, d += 4) {
            const uint32_t c = *coverage;
            if (c == 0) continue;
            // Adding 127 rounds to nearest: colour 0 over 200 at coverage 128 gives (200 × 127 +
            // 127) / 255 = 100.
            for (int ch = 0; ch < 3; ++ch)
                d[ch] = static_cast<uint8_t>((bgr[ch] * c + d[ch] * (255 - c) + 127) / 255);
        }
    }
}

// The caller must hold the engine lock. DT_SINGLELINE wins over DT_WORDBREAK, and line ends then
// stay in the text as glyphs without ink or width.
std::vector<Line> Layout(const Font& font, std::u16string_view text, const TextRect& rect,
                         uint32_t flags) {
    const int max_width = std::max(0, rect.right - rect.left);
    std::vector<Line> lines;
    if (flags & DT_SINGLELINE) {
        lines.push_back(ShapeLine(font, text, 0, text.size()));
    } else {
        // Paragraphs end at CR LF, CR or LF.
        size_t start = 0;
        // i runs up to text.size() so that the last paragraph is closed too: empty text gives one
        // empty line, and a text ending in LF gives an empty line after it.
        for (size_t i = 0; i <= text.size(); ++i) {
            if (i < text.size() && text[i] != u'\n' && text[i] != u'\r') continue;
            if (flags & DT_WORDBREAK)
                WrapParagraph(font, text, start, i, max_width, lines);
            else
                lines.push_back(ShapeLine(font, text, start, i));
            // CR LF counts once: in "a\r\nb" the CR at 1 ends the first line, i skips to 2 and the
            // next line starts at 3.
            if (i + 1 < text.size() && text[i] == u'\r' && text[i + 1] == u'\n') ++i;
            start = i + 1;
        }
    }
    if (flags & DT_PATH_ELLIPSIS)
        for (Line& line : lines)
            if (line.width > max_width) PathEllipsis(font, text, line, max_width);
    return lines;
}

}  // namespace

int DrawText(Surface* target, const Font& font, std::u16string_view text, TextRect& rect,
             uint32_t flags, const uint8_t bgr[3], TextRect* ink) {
    // Cleared before the early returns, so measuring or a null target leaves ink empty.
    TextRect touched;
    if (ink) *ink = touched;
    std::lock_guard lock(detail::EngineLock());
    const int max_width = std::max(0, rect.right - rect.left);
    const std::vector<Line> lines = Layout(font, text, rect, flags);

    const FontMetrics& metrics = font.metrics;
    const int total = static_cast<int>(lines.size()) * metrics.height;
    if (flags & DT_CALCRECT) {
        int widest = 0;
        for (const Line& line : lines) widest = std::max(widest, line.width);
        rect.right = rect.left + widest;
        rect.bottom = rect.top + total;
        return total;
    }
    if (!target) return total;

    // Clipping to the surface is never lifted, as DrawGlyph writes wherever the clip lets it;
    // DT_NOCLIP lifts only the rectangle.
    TextRect clip{0, 0, target->width(), target->height()};
    if (!(flags & DT_NOCLIP)) {
        clip.left = std::max(clip.left, rect.left);
        clip.top = std::max(clip.top, rect.top);
        clip.right = std::min(clip.right, rect.right);
        clip.bottom = std::min(clip.bottom, rect.bottom);
    }
    int y = rect.top;
    if ((flags & DT_SINGLELINE) && (flags & DT_VCENTER))
        y = rect.top + (rect.bottom - rect.top - metrics.height) / 2;
    for (const Line& line : lines) {
        int x = rect.left;
        // A line wider than the box gets a negative offset and sticks out about equally on both
        // sides.
        if (flags & DT_CENTER) x = rect.left + (max_width - line.width) / 2;
        const int baseline = y + metrics.ascent;
        // The pen stays in 26.6 units and each glyph is rounded by itself, so errors do not add
        // up: after two advances of 608 (9.5 pixels) it stands at 19, where rounded advances would
        // give 20.
        int64_t pen = int64_t{x} * 64;
        for (const ShapedGlyph& g : line.glyphs) {
            if (!g.invisible) {
                const detail::GlyphImage& image = detail::RenderGlyph(font, g.face, g.glyph);
                if (!image.coverage.empty())
                    DrawGlyph(*target, image, Pixels(pen + g.x_offset) + image.left,
                              baseline - Pixels(g.y_offset) - image.top, clip, bgr, touched);
            }
            pen += g.advance;
        }
        y += metrics.height;
    }
    if (ink) *ink = touched;
    return total;
}

std::vector<std::u16string> TextLines(const Font& font, std::u16string_view text,
                                      const TextRect& rect, uint32_t flags) {
    std::lock_guard lock(detail::EngineLock());
    std::vector<std::u16string> out;
    for (const Line& line : Layout(font, text, rect, flags)) {
        // A line shortened by ellipsis holds at least the dots, so an empty owned means the line
        // indexes text.
        const std::u16string_view source =
            line.owned.empty() ? text : std::u16string_view(line.owned);
        std::u16string_view shown = source.substr(line.begin, line.end - line.begin);
        while (!shown.empty() && (IsSpace(shown.back()) || IsControl(shown.back())))
            shown.remove_suffix(1);
        // Copied, since shown may point into a line that lives only as long as this loop.
        out.emplace_back(shown);
    }
    return out;
}

bool FontHasGlyph(const Font& font, char32_t code_point) {
    std::lock_guard lock(detail::EngineLock());
    return FT_Get_Char_Index(font.primary->face, code_point) != 0;
}

bool FontOrFallbackHasGlyph(const Font& font, char32_t code_point) {
    std::lock_guard lock(detail::EngineLock());
    UErrorCode error = U_ZERO_ERROR;
    UScriptCode script = uscript_getScript(static_cast<UChar32>(code_point), &error);
    if (U_FAILURE(error)) script = USCRIPT_COMMON;
    SizedFace* face = detail::FaceForCodePoint(font, code_point, script);
    // The chosen face is asked itself, as glyph index 0 stands for the missing glyph; being chosen
    // is not taken as proof.
    return FT_Get_Char_Index(face->face, code_point) != 0;
}

}  // namespace platform::draw
