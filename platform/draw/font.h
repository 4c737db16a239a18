#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// Fonts for the drawing back end: the process's private fonts, added from
// memory, and the system's fonts found through the font configuration.
namespace platform::draw {

// Adds every face of a font file held in memory (TrueType, OpenType or a
// collection) to the process's private fonts, under each face's own family
// name and weight. The bytes are copied. Answers the number of faces added, 0
// when the bytes are no font. Private fonts are found by CreateFont only: the
// system's font list (platform::IsFontFamilyInstalled) does not show them.
int AddMemoryFont(std::span<const unsigned char> bytes);

// The language whose forms of the Han ideographs a text should show when its
// font lacks them and another font must stand in: a locale code such as "jaJP",
// "koKR", "zhCN" or "zhTW"; any other answers the Japanese forms.
void SetFallbackLanguage(std::string_view locale);

struct FontMetrics {
    int ascent = 0;   // pixels above the baseline
    int descent = 0;  // pixels below it
    int height = 0;   // ascent + descent: the distance between lines
};

class Font;
using FontHandle = std::shared_ptr<const Font>;

// A font of the face, pixel height and weight (100 to 900; 0 counts as 400).
// A negative height is the character height (the em size); a positive one is
// the cell height (ascent + descent), as the system's font creation takes
// them; 0 gives a 16-pixel character height. The face is looked up among the
// private fonts first (nearest weight), then in the system's fonts through the
// font configuration, which may substitute a similar family. A weight 200 or
// more above the face's own is drawn emboldened. Answers null only when no
// font at all can be had.
FontHandle CreateFont(std::string_view face, int height, int weight);

FontMetrics GetFontMetrics(const Font& font);

// The family of the face the font was made from (its private or system font).
std::string GetFontFamily(const Font& font);

}  // namespace platform::draw
