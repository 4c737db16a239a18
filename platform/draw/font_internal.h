#pragma once

// Shared between the font registry and the text layout; not for other callers.

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/draw/font.h"

namespace platform::draw {
namespace detail {

// One face opened at one pixel size, with its shaping font.
struct SizedFace {
    FT_Face face = nullptr;
    hb_font_t* hb = nullptr;
    bool embolden = false;
    int pixel_size = 0;
    int embolden_advance = 0;  // 26.6 units added to every advance when emboldened
};

// A rendered glyph: grey coverage, its offset from the pen position on the
// baseline, and its size.
struct GlyphImage {
    int left = 0;
    int top = 0;  // rows above the baseline
    int width = 0;
    int height = 0;
    std::vector<uint8_t> coverage;
};

// Everything the text code touches is guarded by this one lock: FreeType
// faces and the caches are not safe to share between threads without it.
std::mutex& EngineLock();

// The face that should draw the code point for this font: the font's own
// when it has the glyph, else a fallback face that has it, else the font's own
// (which then shows its missing-glyph box). Lock held.
SizedFace* FaceForCodePoint(const Font& font, char32_t cp, uint32_t script);

// The rendered glyph, cached. Lock held.
const GlyphImage& RenderGlyph(const Font& font, SizedFace* face, uint32_t glyph);

SizedFace* PrimaryFace(const Font& font);

}  // namespace detail

class Font {
public:
    detail::SizedFace* primary = nullptr;
    FontMetrics metrics;
    std::string family;
    int weight = 400;
    // Fallback choices and rendered glyphs of this font (lock held).
    mutable std::unordered_map<uint64_t, detail::SizedFace*> fallback_by_key;
    mutable std::unordered_map<uint64_t, detail::GlyphImage> glyphs;
};

}  // namespace platform::draw
