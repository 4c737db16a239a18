#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/draw/font.h"
#include "platform/draw/surface.h"

// Text drawing of the back end: the text-formatting call of the system's
// drawing interface, for the flags this program uses. Text is UTF-16, shaped
// per script (marks placed by the font's own positioning), with glyphs the
// font lacks taken from a fallback font that has them, anti-aliased in grey.
namespace platform::draw {

// The system's text-format flags (values kept).
enum : uint32_t {
    DT_CENTER = 0x1,            // each line centred in the rectangle's width
    DT_VCENTER = 0x4,           // with DT_SINGLELINE: the line centred in the height
    DT_WORDBREAK = 0x10,        // lines broken between words to fit the width
    DT_SINGLELINE = 0x20,       // one line: line ends are not broken
    DT_NOCLIP = 0x100,          // drawing may leave the rectangle
    DT_CALCRECT = 0x400,        // measure only: the rectangle becomes the text's
    DT_PATH_ELLIPSIS = 0x4000,  // a line too wide loses its middle to "...",
                                // keeping the text after the last '/' or '\'
};

struct TextRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

// Draws `text` in `font` and the colour (blue, green, red bytes) into the
// rectangle of `target`: each pixel's colour moves toward the text colour by
// the glyph coverage; alpha bytes are left alone. With DT_CALCRECT nothing is
// drawn (target may be null) and the rectangle's right and bottom become those
// of the text (the widest line and all lines). Answers the height of the text.
// Drawing never leaves the target surface. `ink`, when given, receives the
// box of the pixels the glyphs touched (empty, right <= left, when none).
int DrawText(Surface* target, const Font& font, std::u16string_view text, TextRect& rect,
             uint32_t flags, const uint8_t bgr[3], TextRect* ink = nullptr);

// The lines DrawText would draw for the text in the rectangle's width (after
// breaking and ellipsis), trailing spaces and line ends left out.
std::vector<std::u16string> TextLines(const Font& font, std::u16string_view text,
                                      const TextRect& rect, uint32_t flags);

// Whether the font's own face (no fallback) has a glyph for the code point.
bool FontHasGlyph(const Font& font, char32_t code_point);

// Whether the font or one of its fallback fonts has a real glyph for the code
// point: what a text shows for it is not the missing-glyph box.
bool FontOrFallbackHasGlyph(const Font& font, char32_t code_point);

}  // namespace platform::draw
