#include "ui/string_table.h"

#include <cstdlib>
#include <optional>

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include "platform/resources.h"
#include "tools/make-resources/string_table_writer.h"

namespace Bootstrapper {
namespace {

// Sets the locale variables for one test and restores them afterwards.
class LocaleEnvironment {
public:
    explicit LocaleEnvironment(const char* lang) {
        for (const char* var : kVars) {
            const char* v = std::getenv(var);
            saved_.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(var);
        }
        if (lang) setenv("LANG", lang, 1);
    }
    ~LocaleEnvironment() {
        for (const auto& [var, value] : saved_) {
            if (value) {
                setenv(var, value->c_str(), 1);
            } else {
                unsetenv(var);
            }
        }
    }

private:
    static constexpr const char* kVars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

class StringTableTest : public ::testing::Test {
protected:
    void TearDown() override {
        platform::ResetTestResources();
        StringTable::Load();
    }

    static void LoadFixture(const make_resources::StringTableSource& source) {
        platform::AddTestResource("STRINGS", "STRINGS.BIN",
                                  make_resources::BuildStringTable(source));
        StringTable::Load();
    }

    static make_resources::StringLanguage Language(const std::string& locale,
                                                   std::map<std::string, std::string> texts) {
        make_resources::StringLanguage lang;
        lang.locale = locale;
        lang.native_name = locale + " native";
        lang.english_name = locale + " English";
        lang.language_ids = {"0x0009"};
        lang.texts = std::move(texts);
        return lang;
    }
};

// Everything the sources say comes back out of the generated table.
TEST_F(StringTableTest, ShippedTableHoldsEverySourceText) {
    const auto source =
        make_resources::ReadStringTableSource(KORVALEN_SOURCE_DIR "/resources/strings");
    ASSERT_EQ(source.languages.size(), 15u);
    const make_resources::StringLanguage* en = nullptr;
    for (const auto& lang : source.languages) {
        if (lang.locale == "enUS") en = &lang;
    }
    ASSERT_NE(en, nullptr);
    ASSERT_EQ(en->texts.size(), 36u);

    std::vector<std::string> locales;
    for (const auto& lang : source.languages) locales.push_back(lang.locale);
    EXPECT_EQ(StringTable::GetLocales(), locales);
    const auto names = StringTable::GetLanguageNames();
    for (const auto& lang : source.languages) {
        SCOPED_TRACE(lang.locale);
        EXPECT_EQ(names.at(lang.locale), std::make_pair(lang.native_name, lang.english_name));
        const StringTable::Language* entry = StringTable::FindLanguage(lang.locale);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->locale, lang.locale);
        EXPECT_EQ(entry->default_region, lang.default_region);
        EXPECT_EQ(entry->decimal_comma, lang.decimal_comma);
        EXPECT_EQ(entry->identifiers.size(), lang.language_ids.size());
        StringTable::SetCurrentLanguage(lang.locale);
        EXPECT_EQ(StringTable::GetCurrentLocale(), lang.locale);
        for (const auto& [key, english] : en->texts) {
            auto it = lang.texts.find(key);
            EXPECT_EQ(StringTable::Lookup(key), it != lang.texts.end() ? it->second : english)
                << key;
        }
    }
    EXPECT_EQ(StringTable::FindLanguage("zhCN")->default_region, "CN");
    EXPECT_EQ(StringTable::FindLanguage("ruRU")->identifiers, (std::vector<uint16_t>{0x19, 0x23}));
}

TEST_F(StringTableTest, LookupOfAMissingKeyShowsTheKeyInBraces) {
    StringTable::SetCurrentLanguage("enUS");
    EXPECT_EQ(StringTable::Lookup("No_Such_Key"), "{No_Such_Key}");
    EXPECT_EQ(StringTable::Lookup("btn_close"), "{btn_close}");  // keys match exactly
    EXPECT_EQ(StringTable::Lookup("Btn_Close"), "Close");
    EXPECT_EQ(StringTable::FormatLocalized("Downloading_Setup", 42),
              "Downloading new files... (42%)");
}

TEST_F(StringTableTest, FormatSize) {
    const struct {
        const char* locale;
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {"enUS", 0, "0.00 bytes"},
        {"enUS", 999, "999 bytes"},
        {"enUS", 1000, "1.00 KB"},
        {"enUS", 1234567, "1.23 MB"},
        {"enUS", 12345678, "12.3 MB"},
        {"enUS", 123456789012ull, "123 GB"},
        {"enUS", 5000000000000000ull, "5000 TB"},  // stays in TB
        {"deDE", 1234567, "1,23 MB"},
        {"deDE", 999, "999 Bytes"},
        {"frFR", 12345678, "12,3 Mo"},
    };
    for (const auto& c : cases) {
        StringTable::SetCurrentLanguage(c.locale);
        EXPECT_EQ(StringTable::FormatSize(c.bytes), c.text) << c.locale << " " << c.bytes;
    }
}

TEST_F(StringTableTest, FindLanguageFollowsCaseAliasesAndTheSystemLanguage) {
    LocaleEnvironment env("ja_JP.UTF-8");
    StringTable::Load();
    EXPECT_EQ(StringTable::GetCanonicalLocale("ptPT"), "ptBR");
    EXPECT_EQ(StringTable::GetCanonicalLocale("enCN"), "zhCN");
    EXPECT_EQ(StringTable::GetCanonicalLocale("ENUS"), "enUS");
    EXPECT_EQ(StringTable::GetCanonicalLocale("xxXX"), "jaJP");
    EXPECT_EQ(StringTable::GetCanonicalLocale(""), "jaJP");

    // Setting an alias makes its target current, under the target's own code.
    StringTable::SetCurrentLanguage("enTW");
    EXPECT_EQ(StringTable::GetCurrentLocale(), "zhTW");
}

TEST_F(StringTableTest, LanguageIdentifiersChooseTheLanguage) {
    const struct {
        uint16_t id;
        const char* locale;
    } cases[] = {
        {0x0409, "enUS"}, {0x0c09, "enUS"}, {0x0809, "enGB"}, {0x0c0a, "esES"}, {0x040a, "esMX"},
        {0x2c0a, "esMX"}, {0x0804, "zhCN"}, {0x1004, "zhCN"}, {0x0404, "zhTW"}, {0x0c04, "zhTW"},
        {0x0816, "ptBR"}, {0x0416, "ptBR"}, {0x0423, "ruRU"}, {0x041e, "thTH"}, {0x081e, ""},
        {0x0407, "deDE"}, {0x0411, "jaJP"}, {0x0412, "koKR"}, {0x0415, "plPL"}, {0x041d, ""},
        {0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringTable::LocaleForLanguageId(c.id), c.locale) << std::hex << c.id;
    }
}

TEST_F(StringTableTest, StartLanguageComesFromTheEnvironment) {
    const struct {
        const char* lang;
        const char* locale;
    } cases[] = {
        {"en_AU.UTF-8", "enUS"}, {"pt_PT.UTF-8", "ptBR"}, {"zh_TW.UTF-8", "zhTW"},
        {"de_AT", "deDE"},       {"sv_SE.UTF-8", "enUS"}, {nullptr, "enUS"},
    };
    for (const auto& c : cases) {
        LocaleEnvironment env(c.lang);
        StringTable::Load();
        EXPECT_EQ(StringTable::GetCurrentLocale(), c.locale) << (c.lang ? c.lang : "(unset)");
    }
}

TEST_F(StringTableTest, MissingOrDamagedTableLeavesItEmpty) {
    const auto shipped = platform::FindResource("STRINGS", "STRINGS.BIN");
    ASSERT_NE(shipped.data(), nullptr);
    const std::string bytes(reinterpret_cast<const char*>(shipped.data()), shipped.size());

    for (const std::string& damaged : {std::string(), bytes.substr(0, 31), bytes.substr(0, 400),
                                       bytes.substr(0, bytes.size() - 1)}) {
        platform::AddTestResource("STRINGS", "STRINGS.BIN", damaged);
        StringTable::Load();
        EXPECT_EQ(StringTable::GetCurrentLocale(), "") << damaged.size();
        EXPECT_EQ(StringTable::Lookup("Btn_Close"), "{Btn_Close}");
        EXPECT_EQ(StringTable::FindLanguage("enUS"), nullptr);
        EXPECT_EQ(StringTable::FormatSize(1000), "{Kilobytes}");
    }
    platform::RemoveTestResource("STRINGS", "STRINGS.BIN");
    StringTable::Load();
    EXPECT_TRUE(StringTable::GetLocales().empty());
}

// Little-endian fields laid out by hand, for the byte-layout fixtures.
std::string U16(uint16_t v) {
    return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}
std::string U32(uint32_t v) {
    return U16(static_cast<uint16_t>(v & 0xffff)) + U16(static_cast<uint16_t>(v >> 16));
}
std::string Z(const char* text) {
    return std::string(text) + '\0';
}

// A small STRINGS.BIN laid out byte by byte: the writer must give exactly
// these bytes, and the reader must read them, so that the two cannot share a
// mistake unseen.
TEST_F(StringTableTest, ByteLayoutFixture) {
    const std::string fixture =
        // header: tag, version, offsets of the identifiers, native names,
        // English names and fonts; 2 keys, 0, 2 languages, 1 alias
        std::string("Str\0", 4) + U32(1) + U32(103) + U32(117) + U32(133) + U32(148) + U16(2) +
        U16(0) + U16(2) + U16(1) +
        // languages: text block, locale, 0, region (3), decimal comma, first
        // identifier, identifier count, 0
        U32(80) + "enUS" + std::string("\0US\0\0\0\x01\0", 8) + U32(90) + "deDE" +
        std::string("\0DE\0\x01\x01\x01\0", 8) +
        // alias, key offsets (from the start), key names
        "deATdeDE" + U16(76) + U16(78) + Z("A") + Z("B") +
        // text blocks: offsets from the block's start, texts
        U16(4) + U16(7) + Z("Hi") + Z("Yo") + U16(4) + U16(10) + Z("Hallo") + Z("Jo") +
        // identifiers, native names, English names, fonts
        Z("0x0009") + Z("0x0007") + Z("English") + Z("Deutsch") + Z("English") + Z("German") +
        Z("deDE") + Z("Face") + std::string(2, '\0');
    ASSERT_EQ(fixture.size(), 160u);

    make_resources::StringTableSource source;
    make_resources::StringLanguage en = Language("enUS", {{"A", "Hi"}, {"B", "Yo"}});
    en.native_name = en.english_name = "English";
    en.default_region = "US";
    make_resources::StringLanguage de = Language("deDE", {{"A", "Hallo"}, {"B", "Jo"}});
    de.native_name = "Deutsch";
    de.english_name = "German";
    de.default_region = "DE";
    de.decimal_comma = true;
    de.language_ids = {"0x0007"};
    de.fonts = {"Face"};
    source.languages = {en, de};
    source.aliases = {{"deAT", "deDE"}};
    EXPECT_EQ(make_resources::BuildStringTable(source), fixture);

    platform::AddTestResource("STRINGS", "STRINGS.BIN", fixture);
    LocaleEnvironment env("en_US.UTF-8");
    StringTable::Load();
    EXPECT_EQ(StringTable::GetLocales(), (std::vector<std::string>{"enUS", "deDE"}));
    EXPECT_EQ(StringTable::Lookup("B"), "Yo");
    EXPECT_EQ(StringTable::GetCanonicalLocale("deAT"), "deDE");
    const StringTable::Language* german = StringTable::FindLanguage("deDE");
    ASSERT_NE(german, nullptr);
    EXPECT_TRUE(german->decimal_comma);
    EXPECT_EQ(german->default_region, "DE");
    EXPECT_EQ(german->identifiers, (std::vector<uint16_t>{0x0007}));
    EXPECT_EQ(german->texts, (std::vector<std::string>{"Hallo", "Jo"}));
    EXPECT_EQ(StringTable::LocaleForLanguageId(0x0007), "deDE");
    EXPECT_EQ(StringTable::GetLanguageNames().at("deDE"),
              (std::pair<std::string, std::string>{"Deutsch", "German"}));
}

TEST_F(StringTableTest, TableWithoutEnglishOrWithABadAliasDoesNotThrow) {
    make_resources::StringTableSource source;
    source.languages.push_back(Language("enUS", {{"K", "en"}}));
    source.languages.push_back(Language("frFR", {{"K", "fr"}}));
    std::string bytes = make_resources::BuildStringTable(source);
    // Rename enUS to xxXX in its entry, so the table has no English.
    bytes.replace(32 + 4, 4, "xxXX");
    platform::AddTestResource("STRINGS", "STRINGS.BIN", bytes);
    {
        LocaleEnvironment env("de_DE.UTF-8");
        StringTable::Load();
        EXPECT_EQ(StringTable::FindLanguage("enUS"), nullptr);
        EXPECT_EQ(StringTable::Lookup("K"), "{K}");
        StringTable::SetCurrentLanguage("frFR");
        EXPECT_EQ(StringTable::Lookup("K"), "fr");
    }

    // An alias whose target is missing falls back like an unknown locale.
    source.aliases = {{"ptPT", "frFR"}};
    bytes = make_resources::BuildStringTable(source);
    bytes.replace(32 + 16 * 2 + 4, 4, "ptBR");
    platform::AddTestResource("STRINGS", "STRINGS.BIN", bytes);
    LocaleEnvironment env("fr_FR.UTF-8");  // no identifier of the table matches
    StringTable::Load();
    EXPECT_EQ(StringTable::GetCanonicalLocale("ptPT"), "enUS");
}

TEST_F(StringTableTest, FormattedTextIsCutAtACharacterBoundary) {
    make_resources::StringTableSource source;
    source.languages.push_back(Language("enUS", {{"K", "%s"}}));
    LoadFixture(source);
    const std::string fits = std::string(1021, 'a') + "\xc3\xa9";       // 1023 bytes
    const std::string overflows = std::string(1022, 'a') + "\xc3\xa9";  // 1024 bytes
    EXPECT_EQ(StringTable::FormatLocalized("K", fits.c_str()), fits);
    EXPECT_EQ(StringTable::FormatLocalized("K", overflows.c_str()), std::string(1022, 'a'));
}

TEST_F(StringTableTest, InstalledFontIsTheFirstInstalledFaceOfTheList) {
    EXPECT_EQ(StringTable::GetInstalledFont("enUS"), "");  // no list

    // Any family this machine has.
    std::string installed;
    if (FcInit()) {
        FcPattern* pattern = FcPatternCreate();
        FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
        FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
        FcChar8* family = nullptr;
        if (fonts && fonts->nfont > 0 &&
            FcPatternGetString(fonts->fonts[0], FC_FAMILY, 0, &family) == FcResultMatch) {
            installed = reinterpret_cast<const char*>(family);
        }
        if (fonts) FcFontSetDestroy(fonts);
        FcObjectSetDestroy(objects);
        FcPatternDestroy(pattern);
    }
    if (installed.empty()) GTEST_SKIP() << "this machine has no fonts installed";

    make_resources::StringTableSource source;
    source.languages.push_back(Language("enUS", {{"K", "en"}}));
    source.languages.push_back(Language("thTH", {{"K", "th"}}));
    source.languages.back().fonts = {"No Such Face Anywhere", installed, "Another Missing Face"};
    LoadFixture(source);
    EXPECT_EQ(StringTable::GetInstalledFont("THTH"), installed);
    source.languages.back().fonts = {"No Such Face Anywhere"};
    LoadFixture(source);
    EXPECT_EQ(StringTable::GetInstalledFont("thTH"), "");
}

}  // namespace
}  // namespace Bootstrapper
