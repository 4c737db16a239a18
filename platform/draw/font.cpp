/*
 * Finds, opens and caches the faces that text is drawn with, and renders their glyphs. CreateFont
 * picks a source, first among the private fonts that AddMemoryFont registered and then through
 * fontconfig, and turns the requested height into an em size. OpenSized shares opened faces
 * between fonts, FaceForCodePoint chooses a face per character and RenderGlyph fills the font's
 * glyph cache. EngineLock guards all this state: the public functions that use the engine take it,
 * while the detail functions expect it held.
 */
#include "platform/draw/font.h"

#include <fontconfig/fontconfig.h>
#include <hb-ft.h>
#include <unicode/uscript.h>

#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/ascii_case.h"
#include "platform/draw/font_internal.h"
#include "platform/fonts.h"

namespace platform::draw {
namespace {

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (platform::AsciiUpper(a[i]) != platform::AsciiUpper(b[i])) return false;
    return true;
}

}  // namespace

namespace detail {
namespace {

// Where a face comes from: a private font's bytes or a system font file.
struct FaceSource {
    std::string key;  // "mem:<n>" or the file path and face index
    std::shared_ptr<std::vector<unsigned char>> memory;
    std::string path;
    int index = 0;
    std::string family;
    int weight = 400;
};

// Entries of private_fonts and sized are not removed here: FreeType reads a private font's bytes
// in place for as long as its face is open, and each Font keeps plain SizedFace pointers.
struct Engine {
    FT_Library library = nullptr;
    std::vector<FaceSource> private_fonts;
    std::map<std::string, FaceSource> system_sources;                // by key
    std::map<std::tuple<std::string, int, bool>, SizedFace*> sized;  // never freed
    std::string han_language = "ja";
    int memory_serial = 0;
};

Engine& GetEngine() {
    // Lives for the process: fonts are never deleted.
    static Engine* engine = [] {
        auto* e = new Engine;
        if (FT_Init_FreeType(&e->library) != 0) e->library = nullptr;
        return e;
    }();
    return *engine;
}

int FaceWeight(FT_Face face) {
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    // FreeType marks an absent OS/2 table with version 0xFFFF. Without a weight class from 1 to
    // 1000, the style flag decides between 700 and 400.
    if (os2 && os2->version != 0xFFFF && os2->usWeightClass >= 1 && os2->usWeightClass <= 1000)
        return os2->usWeightClass;
    return (face->style_flags & FT_STYLE_FLAG_BOLD) ? 700 : 400;
}

// The face's line metrics in font units: the Windows ascent and descent of
// its OS/2 table, which the system's font mapper uses for the cell height.
void FaceLineUnits(FT_Face face, int& ascent, int& descent) {
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    if (os2 && os2->version != 0xFFFF && os2->usWinAscent + os2->usWinDescent > 0) {
        ascent = os2->usWinAscent;
        descent = os2->usWinDescent;
    } else {
        ascent = face->ascender;
        descent = -face->descender;
    }
    // CreateFont divides by the sum of the two, so a sum of zero or less is replaced by the em
    // size.
    if (ascent + descent <= 0) ascent = face->units_per_EM, descent = 0;
}

FT_Face OpenFace(Engine& e, const FaceSource& source) {
    FT_Face face = nullptr;
    FT_Error error;
    if (source.memory) {
        error =
            FT_New_Memory_Face(e.library, source.memory->data(),
                               static_cast<FT_Long>(source.memory->size()), source.index, &face);
    } else {
        error = FT_New_Face(e.library, source.path.c_str(), source.index, &face);
    }
    if (error != 0) return nullptr;
    if (!FT_IS_SCALABLE(face)) {
        FT_Done_Face(face);
        return nullptr;
    }
    return face;
}

// Two fonts of the same source, size and boldness get the same SizedFace. The pointer stays valid
// after the Font that asked for it is gone.
SizedFace* OpenSized(Engine& e, const FaceSource& source, int pixel_size, bool embolden) {
    const auto key = std::make_tuple(source.key, pixel_size, embolden);
    if (auto it = e.sized.find(key); it != e.sized.end()) return it->second;
    FT_Face face = OpenFace(e, source);
    SizedFace* sized = nullptr;
    if (face && FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixel_size)) == 0) {
        sized = new SizedFace;
        sized->face = face;
        // HarfBuzz takes its scale from the face's current size, so the pixel size has to be set
        // first. The call also takes its own reference to the face.
        sized->hb = hb_ft_font_create_referenced(face);
        sized->embolden = embolden;
        // The size also sets the bold widening, in 26.6 units where 64 is one pixel: sizes up to
        // 16 get the minimum of 64, and 32 gets 128.
        sized->pixel_size = pixel_size;
        // About one pixel of extra stroke per glyph, as synthetic bold has.
        sized->embolden_advance = embolden ? std::max(64, pixel_size * 64 / 16) : 0;
    } else if (face) {
        FT_Done_Face(face);
    }
    // A failed open is stored as null, so the same request is not tried again.
    e.sized.emplace(key, sized);
    return sized;
}

std::string FcString(FcPattern* pattern, const char* object) {
    FcChar8* value = nullptr;
    if (FcPatternGetString(pattern, object, 0, &value) != FcResultMatch || !value) return {};
    return reinterpret_cast<const char*>(value);
}

// The system font that the font configuration matches for the pattern, as a
// source; false when there is none.
bool MatchSystemFont(Engine& e, FcPattern* pattern, FaceSource& out, bool& embolden) {
    // fontconfig requires both substitutions before a match: the first applies the configured
    // rules, the second fills in what the pattern leaves open.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    if (!match) return false;
    FaceSource source;
    source.path = FcString(match, FC_FILE);
    int index = 0;
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    source.index = index & 0xFFFF;  // the low half names the face of a collection
    source.family = FcString(match, FC_FAMILY);
    double fc_weight = FC_WEIGHT_REGULAR;
    FcPatternGetDouble(match, FC_WEIGHT, 0, &fc_weight);
    source.weight = static_cast<int>(FcWeightToOpenTypeDouble(fc_weight));
    FcBool bold = FcFalse;
    embolden = FcPatternGetBool(match, FC_EMBOLDEN, 0, &bold) == FcResultMatch && bold;
    FcPatternDestroy(match);
    if (source.path.empty()) return false;
    source.key = source.path + "#" + std::to_string(source.index);
    out = e.system_sources.emplace(source.key, source).first->second;
    return true;
}

// Null leaves the language out of the match. The Han answer points into han_language, so it is
// good only while the lock is held.
const char* LanguageForScript(Engine& e, UScriptCode script) {
    switch (script) {
        case USCRIPT_HAN:
            return e.han_language.c_str();
        case USCRIPT_HIRAGANA:
        case USCRIPT_KATAKANA:
        case USCRIPT_KATAKANA_OR_HIRAGANA:
            return "ja";
        case USCRIPT_HANGUL:
            return "ko";
        case USCRIPT_THAI:
            return "th";
        default:
            return nullptr;
    }
}

// Numbers the language for the cache keys. One that LanguageForScript can return needs a slot
// here, or its choices mix with those of slot 0.
int LanguageSlot(const char* language) {
    static const char* const kSlots[] = {"ja", "ko", "zh-cn", "zh-tw", "th"};
    if (!language) return 0;
    for (int i = 0; i < 5; ++i)
        if (std::strcmp(kSlots[i], language) == 0) return i + 1;
    return 0;
}

// Glyph index 0 is FreeType's answer for a character the face lacks. A null face counts as lacking
// it.
bool HasGlyph(SizedFace* face, char32_t cp) {
    return face && FT_Get_Char_Index(face->face, cp) != 0;
}

}  // namespace

std::mutex& EngineLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

SizedFace* PrimaryFace(const Font& font) {
    return font.primary;
}

// Tries the font's own face, then the choice cached for this character and language, then the last
// face matched for that language, and finally fontconfig.
SizedFace* FaceForCodePoint(const Font& font, char32_t cp, uint32_t script_code) {
    if (HasGlyph(font.primary, cp)) return font.primary;
    Engine& e = GetEngine();
    const auto script = static_cast<UScriptCode>(script_code);
    const char* language = LanguageForScript(e, script);
    // The slot sits above the code point's 32 bits, so a new Han language needs no clearing of the
    // cache. U+4E00 under ja, slot 1, gives 0x100004E00; the slot's own entry adds bit 40:
    // 0x10100000000.
    const uint64_t key = (uint64_t{static_cast<uint32_t>(LanguageSlot(language))} << 32) | cp;
    if (auto it = font.fallback_by_key.find(key); it != font.fallback_by_key.end())
        return it->second;

    // A fallback already chosen for this language often has the next
    // character too, which spares a font-configuration match per character.
    const uint64_t slot_key =
        (uint64_t{1} << 40) | (uint64_t{static_cast<uint32_t>(LanguageSlot(language))} << 32);
    SizedFace* chosen = nullptr;
    if (auto it = font.fallback_by_key.find(slot_key);
        it != font.fallback_by_key.end() && HasGlyph(it->second, cp))
        chosen = it->second;
    if (!chosen && platform::InitFontConfiguration()) {
        FcPattern* pattern = FcPatternCreate();
        FcCharSet* charset = FcCharSetCreate();
        FcCharSetAddChar(charset, cp);
        FcPatternAddCharSet(pattern, FC_CHARSET, charset);
        FcCharSetDestroy(charset);
        if (language)
            FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>(language));
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
        FcPatternAddDouble(pattern, FC_WEIGHT, FcWeightFromOpenTypeDouble(font.weight));
        FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
        FaceSource source;
        bool embolden = false;
        if (MatchSystemFont(e, pattern, source, embolden)) {
            embolden = embolden || font.weight - source.weight >= 200;
            SizedFace* face = OpenSized(e, source, font.primary->pixel_size, embolden);
            // fontconfig answers with the nearest font even when it lacks the character, so the
            // glyph is checked before the face is taken or becomes the language's first candidate.
            if (HasGlyph(face, cp)) {
                chosen = face;
                font.fallback_by_key[slot_key] = face;
            }
        }
        FcPatternDestroy(pattern);
    }
    // Caching the font's own face here spares later draws of the character another fruitless
    // match.
    if (!chosen) chosen = font.primary;
    font.fallback_by_key[key] = chosen;
    return chosen;
}

// The entry is inserted before rendering, so a glyph that fails or has no pixels, such as a space,
// stays cached as an empty image. References survive the map's growth, since unordered_map does
// not move its elements.
const GlyphImage& RenderGlyph(const Font& font, SizedFace* face, uint32_t glyph) {
    const uint64_t key = (reinterpret_cast<uintptr_t>(face) << 20) ^ glyph;
    auto [it, inserted] = font.glyphs.try_emplace(key);
    GlyphImage& image = it->second;
    if (!inserted) return image;
    if (FT_Load_Glyph(face->face, glyph, FT_LOAD_TARGET_LIGHT | FT_LOAD_NO_BITMAP) != 0)
        return image;
    FT_GlyphSlot slot = face->face->glyph;
    // Only the horizontal strength is set, so stems get thicker while the height stays.
    // FT_LOAD_NO_BITMAP above keeps embedded bitmaps, which have no outline, out of the way.
    if (slot->format == FT_GLYPH_FORMAT_OUTLINE && face->embolden)
        FT_Outline_EmboldenXY(&slot->outline, face->embolden_advance, 0);
    if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return image;
    const FT_Bitmap& bitmap = slot->bitmap;
    if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY || bitmap.width == 0 || bitmap.rows == 0)
        return image;
    image.left = slot->bitmap_left;
    image.top = slot->bitmap_top;
    image.width = static_cast<int>(bitmap.width);
    image.height = static_cast<int>(bitmap.rows);
    image.coverage.resize(static_cast<size_t>(image.width) * image.height);
    for (int y = 0; y < image.height; ++y) {
        const unsigned char* src = bitmap.buffer + static_cast<ptrdiff_t>(y) * bitmap.pitch;
        std::memcpy(image.coverage.data() + static_cast<size_t>(y) * image.width, src, image.width);
    }
    return image;
}

}  // namespace detail

using detail::Engine;
using detail::FaceSource;
using detail::GetEngine;

// Opens each face once to read its family and weight, then closes it again. A face that does not
// open, does not scale or has no family name is skipped and not counted.
int AddMemoryFont(std::span<const unsigned char> bytes) {
    std::lock_guard lock(detail::EngineLock());
    Engine& e = GetEngine();
    if (!e.library || bytes.empty()) return 0;
    auto memory = std::make_shared<std::vector<unsigned char>>(bytes.begin(), bytes.end());
    FT_Face probe = nullptr;
    // Index -1 makes FreeType check the format and report the number of faces without choosing
    // one.
    if (FT_New_Memory_Face(e.library, memory->data(), static_cast<FT_Long>(memory->size()), -1,
                           &probe) != 0)
        return 0;
    const FT_Long faces = probe->num_faces;
    FT_Done_Face(probe);
    const int serial = ++e.memory_serial;
    int added = 0;
    for (FT_Long i = 0; i < faces; ++i) {
        FaceSource source;
        source.memory = memory;
        source.index = static_cast<int>(i);
        source.key = "mem:" + std::to_string(serial) + "#" + std::to_string(i);
        FT_Face face = detail::OpenFace(e, source);
        if (!face) continue;
        source.family = face->family_name ? face->family_name : "";
        source.weight = detail::FaceWeight(face);
        FT_Done_Face(face);
        if (source.family.empty()) continue;
        e.private_fonts.push_back(std::move(source));
        ++added;
    }
    return added;
}

void SetFallbackLanguage(std::string_view locale) {
    std::lock_guard lock(detail::EngineLock());
    std::string& language = GetEngine().han_language;
    if (SameIgnoringCase(locale, "koKR"))
        language = "ko";
    else if (SameIgnoringCase(locale, "zhCN"))
        language = "zh-cn";
    else if (SameIgnoringCase(locale, "zhTW"))
        language = "zh-tw";
    else
        language = "ja";
}

// Takes the non-recursive EngineLock, so the caller must not hold it. The metrics are complete on
// return, and GetFontMetrics reads them without the lock.
FontHandle CreateFont(std::string_view face_name, int height, int weight) {
    std::lock_guard lock(detail::EngineLock());
    Engine& e = GetEngine();
    if (!e.library) return nullptr;
    if (weight <= 0) weight = 400;
    weight = std::clamp(weight, 1, 1000);

    // The private fonts of that family first, the nearest weight winning.
    const FaceSource* chosen = nullptr;
    // chosen points into private_fonts, which stays put while the lock is held. The comparison is
    // strict, so of two equally near weights, 400 and 600 for 500, the font added first wins.
    for (const FaceSource& source : e.private_fonts) {
        if (!SameIgnoringCase(source.family, face_name)) continue;
        if (!chosen || std::abs(source.weight - weight) < std::abs(chosen->weight - weight))
            chosen = &source;
    }
    FaceSource system;
    bool embolden = false;
    if (!chosen && platform::InitFontConfiguration()) {
        FcPattern* pattern = FcPatternCreate();
        const std::string family(face_name);
        if (!family.empty())
            FcPatternAddString(pattern, FC_FAMILY,
                               reinterpret_cast<const FcChar8*>(family.c_str()));
        FcPatternAddDouble(pattern, FC_WEIGHT, FcWeightFromOpenTypeDouble(weight));
        FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
        FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
        if (detail::MatchSystemFont(e, pattern, system, embolden)) chosen = &system;
        FcPatternDestroy(pattern);
    }
    if (!chosen) return nullptr;
    embolden = embolden || weight - chosen->weight >= 200;

    // The pixel size: a negative height is the em size, a positive one the
    // cell height (ascent + descent) from which the em size follows.
    FT_Face probe = detail::OpenFace(e, *chosen);
    if (!probe) return nullptr;
    int ascent_units = 0, descent_units = 0;
    detail::FaceLineUnits(probe, ascent_units, descent_units);
    const int units = probe->units_per_EM > 0 ? probe->units_per_EM : 1000;
    FT_Done_Face(probe);
    // Widened to 64 bits before the sign changes, because the lowest int has no positive
    // counterpart.
    int64_t em = height < 0 ? -int64_t{height} : height;
    if (height == 0) em = 16;
    // With 1000 units, ascent 900 and descent 300, a height of 24 gives (24000 + 600) / 1200 = 20
    // pixels; half the divisor is added to round.
    if (height > 0)
        em = std::max<int64_t>(
            1, (em * units + (ascent_units + descent_units) / 2) / (ascent_units + descent_units));
    em = std::clamp<int64_t>(em, 1, 2048);

    auto font = std::make_shared<Font>();
    font->primary = detail::OpenSized(e, *chosen, static_cast<int>(em), embolden);
    if (!font->primary) return nullptr;
    font->family = chosen->family;
    font->weight = weight;
    // Scaled from the rounded em: in the same example ascent is (18000 + 500) / 1000 = 18, descent
    // 6 and height 24. Each part is rounded separately, so the height can differ from the one
    // requested.
    font->metrics.ascent = static_cast<int>((ascent_units * em + units / 2) / units);
    font->metrics.descent = static_cast<int>((descent_units * em + units / 2) / units);
    font->metrics.height = font->metrics.ascent + font->metrics.descent;
    return font;
}

FontMetrics GetFontMetrics(const Font& font) {
    return font.metrics;
}

std::string GetFontFamily(const Font& font) {
    return font.family;
}

}  // namespace platform::draw
