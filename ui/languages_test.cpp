// Every text the window shows, in every language, drawn with each of the
// program's faces: each character has a real glyph (in the face or in the
// fallback font for its script), none shows the missing-glyph box.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "platform/draw/text.h"
#include "platform/fonts.h"
#include "ui/drawing.h"
#include "ui/layer.h"
#include "ui/string_table.h"
#include "ui/test_support.h"

namespace ui {
namespace {

// The keys come from the enUS table alone, so a key that exists only in another language is not
// checked.
std::vector<std::string> TableKeys() {
    std::ifstream file(std::string(KORVALEN_SOURCE_DIR) + "/resources/strings/enUS.json");
    const auto json = nlohmann::json::parse(file);
    std::vector<std::string> keys;
    for (const auto& [key, text] : json.at("texts").items()) keys.push_back(key);
    return keys;
}

// The set reduces a long text to its distinct characters, so each one is checked once per face and
// locale.
std::set<char32_t> CodePoints(const std::string& utf8) {
    std::set<char32_t> out;
    for (char16_t u : ToUtf16(utf8)) out.insert(u);  // the table holds no characters beyond U+FFFF
    return out;
}

TEST(LanguagesTest, EveryTextOfEveryLanguageHasItsGlyphsInEveryShippedFace) {
    testing::AddEmbeddedFonts();
    const std::vector<std::string> keys = TableKeys();
    ASSERT_FALSE(keys.empty());
    struct Face {
        const char* family;
        int weight;
    };
    const Face faces[] = {{"Noto Sans", 400}, {"Noto Sans", 700}, {"Object Sans", 700}};
    // The current language is process-wide, so it is kept here and put back after the loop.
    const std::string saved = Bootstrapper::StringTable::GetCurrentLocale();
    // Every language's own name is checked under every locale, not just under the one it belongs
    // to.
    std::string all_native_names;
    for (const auto& [locale, names] : Bootstrapper::StringTable::GetLanguageNames())
        all_native_names += names.first;
    for (const std::string& locale : Bootstrapper::StringTable::GetLocales()) {
        Bootstrapper::StringTable::SetCurrentLanguage(locale);
        // Has to follow SetCurrentLanguage, because it reads the current locale to choose the
        // default face and the fallback language.
        SetDefaultFaceForLanguage();
        std::string texts = all_native_names;
        for (const std::string& key : keys) {
            const std::string text = Bootstrapper::StringTable::Lookup(key);
            // A lookup that gives back the key in braces, such as "{Btn_Close}" for Btn_Close,
            // counts as a missing text.
            ASSERT_NE(text, "{" + key + "}") << locale;
            texts += text;
        }
        for (const Face& face : faces) {
            const auto font = FontCache::Get(face.family, 14, face.weight);
            ASSERT_NE(font, nullptr);
            // Makes sure the font is the requested family; with a substitute, the glyph checks
            // below would say nothing about this face.
            EXPECT_EQ(platform::draw::GetFontFamily(*font), face.family);
            for (char32_t cp : CodePoints(texts)) {
                // Control characters such as line breaks need no glyph.
                if (cp < 0x20) continue;
                EXPECT_TRUE(platform::draw::FontOrFallbackHasGlyph(*font, cp))
                    << locale << " " << face.family << " " << face.weight << " U+" << std::hex
                    << uint32_t(cp);
            }
        }
    }
    Bootstrapper::StringTable::SetCurrentLanguage(saved);
    SetDefaultFaceForLanguage();
}

TEST(LanguagesTest, EmbeddedFacesAreFoundButNotListedAsInstalled) {
    testing::AddEmbeddedFonts();
    const auto font = FontCache::Get("Object Sans", 20, 700);
    ASSERT_NE(font, nullptr);
    // The family is read back because a non-null handle alone would not rule out a substitute
    // face.
    EXPECT_EQ(platform::draw::GetFontFamily(*font), "Object Sans");
    EXPECT_FALSE(platform::IsFontFamilyInstalled("Object Sans"));
    // A face the program does not carry comes from the system's fonts.
    const auto thai = FontCache::Get("Noto Sans Thai", 14, 400);
    ASSERT_NE(thai, nullptr);
    EXPECT_EQ(platform::draw::GetFontFamily(*thai), "Noto Sans Thai");
}

TEST(LanguagesTest, AWeightWellAboveTheFacesOwnIsDrawnEmboldened) {
    testing::AddEmbeddedFonts();
    // Counts the pixel columns that hold at least one bright pixel. Thicker stems cover more
    // columns, so the count stands in for the drawn weight.
    auto inked_columns = [](int weight) {
        const auto font = platform::draw::CreateFont("Object Sans", -30, weight);
        auto s = platform::draw::Surface::Create(300, 50);
        platform::draw::TextRect r{0, 0, 300, 50};
        const uint8_t white[3] = {255, 255, 255};
        platform::draw::DrawText(s.get(), *font, u"IIII", r, platform::draw::DT_SINGLELINE, white);
        int count = 0;
        for (int x = 0; x < 300; ++x)
            for (int y = 0; y < 50; ++y)
                if (s->at(x, y)[0] > 128) {
                    ++count;
                    // One bright pixel is enough; going on would count the column again for each
                    // further one.
                    break;
                }
        return count;
    };
    EXPECT_EQ(inked_columns(600), inked_columns(700));  // the nearest weight, as it is
    EXPECT_GT(inked_columns(900), inked_columns(700));  // 200 above the bold face
}

TEST(LanguagesTest, HanFallbackFollowsTheLanguage) {
    // U+76F4 has visibly different Japanese and Chinese forms; the text drawn
    // differs with the chosen language.
    auto render = [&](const char* locale) {
        // The language is set before the font is made, since the font's fallback choices depend on
        // it. FontCache would not do here: its key holds face, size and weight but no language, so
        // both renders would share one font.
        platform::draw::SetFallbackLanguage(locale);
        const auto handle =
            platform::draw::CreateFont("Noto Sans", -24, 400);  // fresh fallback choices
        auto s = platform::draw::Surface::Create(40, 40);
        platform::draw::TextRect r{0, 0, 40, 40};
        const uint8_t white[3] = {255, 255, 255};
        platform::draw::DrawText(s.get(), *handle, u"\u76F4", r, 0, white);
        // Copies the 40 × 40 pixels at four bytes each, 6400 bytes, because the surface is gone
        // once the lambda returns.
        return std::vector<uint8_t>(s->pixels(), s->pixels() + 40 * 40 * 4);
    };
    EXPECT_NE(render("jaJP"), render("zhCN"));
    // A language that is not written in Han gets the Japanese form here.
    EXPECT_EQ(render("jaJP"), render("enUS"));
    // The two renders compared above may run in either order, so the language they leave behind is
    // not fixed without this call.
    platform::draw::SetFallbackLanguage("enUS");
}

}  // namespace
}  // namespace ui
