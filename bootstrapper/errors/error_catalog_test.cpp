/*
 * Checks the error catalogues from the stored bytes up to the code and message an error shows.
 * Most tests run on the catalogues built into the program, registered in enUS by the fixture, and
 * take the expected translations from the same source files the catalogues are made from. Others
 * hand bytes of their own to FromStored, which leaves the registry alone, to pin the layout and
 * the refusal of damaged data. The last test covers placeholder filling, which needs no catalogue.
 */
#include "bootstrapper/errors/error_catalog.h"

#include <sstream>

#include <gtest/gtest.h>

#include "bootstrapper/errors/bootstrapper_exception.h"
#include "bootstrapper/errors/stored_catalogs.h"
#include "tools/make-resources/catalog_writer.h"
#include "ui/string_table.h"

namespace Bootstrapper {
namespace {

const char kSources[] = KORVALEN_SOURCE_DIR "/resources/errors";

// Reads the texts of a category from the source tree, so that expected translations are not copied
// into the tests and follow any change of wording.
make_resources::CatalogSource Source(const std::string& category) {
    return make_resources::ReadCatalogSource(category, std::string(kSources) + "/languages.json",
                                             std::string(kSources) + "/" + category);
}

// The registry outlives a single test, so each one starts with a fresh load and leaves it empty.
// The string table is loaded again as well, because one test sets its language to French.
class ErrorCatalogTest : public ::testing::Test {
protected:
    void SetUp() override { ErrorCatalog::LoadAll("enUS"); }
    void TearDown() override {
        ErrorCatalog::UnloadAll();
        StringTable::Load();
    }
};

// The number is the code in base 16: 2000 is 0x7D0 and 2300 is 0x8FC. The -1 case shows that a
// negative code fills all eight digits instead of getting a sign.
TEST_F(ErrorCatalogTest, DisplayedCodes) {
    const struct {
        std::string text;
        const char* expected;
    } cases[] = {
        {FormatBootstrapperErrorCode(12), "TWKQXNBTS0000000C"},
        {FormatBootstrapperErrorCode(2000), "TWKQXNBTS000007D0"},
        {FormatBootstrapperErrorCode(1000), "TWKQXNBTS000003E8"},
        {FormatBootstrapperErrorCode(-1), "TWKQXNBTSFFFFFFFF"},
        {FormatAgentErrorCode(2300), "TWKQXNAGT000008FC"},
        {FormatAgentErrorCode(0x7fffffff), "TWKQXNAGT7FFFFFFF"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST_F(ErrorCatalogTest, DescribeErrorChoosesTheCatalogueByTheAgentCode) {
    const auto agent = DescribeError(AgentException(2300));
    EXPECT_EQ(agent.first, "TWKQXNAGT000008FC");
    EXPECT_EQ(
        agent.second,
        "Whoops! Looks like something broke. We'll try to fix it, so please try again later.");

    // Code 1000 without an Agent code is a setup error the catalogue lacks.
    const BootstrapperException setupError(1000);
    // The type alone does not make an Agent error: with Agent code 0 this object has the same two
    // codes as setupError and must be described the same way.
    const AgentException agentWithoutCode(0);
    for (const BootstrapperException* e :
         {&setupError, static_cast<const BootstrapperException*>(&agentWithoutCode)}) {
        EXPECT_FALSE(e->IsAgentError());
        // 1000 is 0x3E8. BTS has no text for it, so the message is the generic one with the
        // decimal number, while the displayed code keeps the hexadecimal form.
        EXPECT_EQ(DescribeError(*e), std::make_pair(std::string("TWKQXNBTS000003E8"),
                                                    std::string("Whoops! Looks like something "
                                                                "broke. Error Code: 1000")));
    }

    // The detail must reach the text: {filename} in message 13 becomes a.dll.
    const auto setup = DescribeError(BootstrapperException(13, {{"filename", "a.dll"}}));
    EXPECT_EQ(setup.first, "TWKQXNBTS0000000D");
    EXPECT_EQ(setup.second,
              "We're trying to patch a file that is currently in use (\"a.dll\"). Please try "
              "closing the program and try again. If you see this error again, you may need to "
              "reinstall Tarnwick.");
}

TEST_F(ErrorCatalogTest, LogForm) {
    const auto logged = [](const BootstrapperException& e) {
        std::ostringstream out;
        out << e;
        return out.str();
    };
    EXPECT_EQ(logged(BootstrapperException(15, {{"directory", "C:\\x"}})),
              "BootstrapperException(code=TWKQXNBTS0000000F, details={directory=C:\\x})");
    EXPECT_EQ(logged(AgentException(2300)), "AgentException(code=TWKQXNAGT000008FC, details={})");
    // Details are a sorted map, so the log lists them by key, whatever order they were given in.
    EXPECT_EQ(logged(BootstrapperException(1, {{"b", "2"}, {"a", "1"}})),
              "BootstrapperException(code=TWKQXNBTS00000001, details={a=1,b=2})");
}

TEST_F(ErrorCatalogTest, MessagesWithPlaceholdersInEnglishAndFrench) {
    const ErrorDetails details = {{"directory", "D:\\Games"}};
    EXPECT_EQ(ErrorCatalog::GetBootstrapperErrorText(15, details),
              "Something went wrong while trying to create a directory (\"D:\\Games\"). Please "
              "ensure you have permission to create the directory and try again.");

    // LoadAll without an argument takes the locale from the string table, so the language has to
    // be set before it.
    StringTable::SetCurrentLanguage("frFR");
    ErrorCatalog::LoadAll();
    const auto fr = Source("BTS").texts.at("frFR");
    std::string expected = fr.at(15);
    // The expected text is filled by the same function as the actual one, so equality alone would
    // not show a filling mistake. The search for the literal folder below does.
    ReplaceTokens(expected, details);
    const std::string text = ErrorCatalog::GetBootstrapperErrorText(15, details);
    EXPECT_EQ(text, expected);
    EXPECT_NE(text.find("(\"D:\\Games\")"), std::string::npos) << text;
    EXPECT_EQ(ErrorCatalog::GetAgentErrorText(2201, {}), Source("AGT").texts.at("frFR").at(2201));

    // A placeholder without a value stays as written.
    EXPECT_NE(ErrorCatalog::GetBootstrapperErrorText(15, {}).find("{directory}"),
              std::string::npos);
}

TEST_F(ErrorCatalogTest, UnknownCodesGiveTheGenericText) {
    // Neither detail may show up: the fallback fills 1001 with the code alone, so "ignored" must
    // not replace 9999.
    ErrorDetails details = {{"error_code", "ignored"}, {"game_name", "X"}};
    EXPECT_EQ(ErrorCatalog::GetAgentErrorText(9999, details),
              "Whoops! Looks like something broke. Error Code: 9999");
    EXPECT_EQ(ErrorCatalog::GetBootstrapperErrorText(4242, details),
              "Whoops! Looks like something broke. Error Code: 4242");
    // A negative code is looked up like any other and appears in the text with its sign.
    EXPECT_EQ(ErrorCatalog::GetAgentErrorText(-7, {}),
              "Whoops! Looks like something broke. Error Code: -7");

    ErrorCatalog::UnloadAll();  // as before the Bootstrap loads them
    // Code 12 exists in BTS, yet the result is empty and not the generic text, because that text
    // is stored in the same unloaded catalogue.
    EXPECT_EQ(ErrorCatalog::GetBootstrapperErrorText(12, {}), "");
    EXPECT_EQ(ErrorCatalog::GetAgentErrorText(2300, {}), "");
}

TEST_F(ErrorCatalogTest, LanguageChoiceAndSwitching) {
    const std::string en = ErrorCatalog::GetAgentErrorText(2201, {});
    EXPECT_EQ(en,
              "We weren\u2019t able to contact the server. Please check your internet "
              "connection and try again.");
    // LoadAll builds new catalogues, and each starts on enUS when the locale is unknown.
    ErrorCatalog::LoadAll("xxXX");  // a locale the catalogues lack: enUS
    EXPECT_EQ(ErrorCatalog::GetAgentErrorText(2201, {}), en);
    EXPECT_EQ(ErrorCatalog::Find("AGT")->CurrentLocale(), "enUS");

    ErrorCatalog::SwitchLanguage("deDE");
    EXPECT_EQ(ErrorCatalog::GetAgentErrorText(2201, {}), Source("AGT").texts.at("deDE").at(2201));
    // Here an unknown locale changes nothing: unlike LoadAll, SwitchLanguage keeps the language in
    // use, so deDE stays and enUS does not come back.
    ErrorCatalog::SwitchLanguage("xxXX");
    EXPECT_EQ(ErrorCatalog::Find("BTS")->CurrentLocale(), "deDE");
    // Only the first four characters count, and case matters.
    ErrorCatalog::SwitchLanguage("jaJP.UTF-8");
    EXPECT_EQ(ErrorCatalog::Find("BTS")->CurrentLocale(), "jaJP");
    // "DEDE" differs from "deDE" in case alone and must not match, so the Japanese chosen before
    // stays.
    ErrorCatalog::SwitchLanguage("DEDE");
    EXPECT_EQ(ErrorCatalog::Find("BTS")->CurrentLocale(), "jaJP");
    // ptPT has an entry of its own but shares the block of ptBR: the locale reads ptPT while the
    // texts are those of ptBR.
    ErrorCatalog::SwitchLanguage("ptPT");
    EXPECT_EQ(ErrorCatalog::Find("BTS")->CurrentLocale(), "ptPT");
    EXPECT_EQ(*ErrorCatalog::Find("BTS")->Text(12), Source("BTS").texts.at("ptBR").at(12));
}

// Generator output read back: every language and every code of the sources.
TEST_F(ErrorCatalogTest, StoredCataloguesHoldEverySourceText) {
    const struct {
        const char* category;
        // The expected number of codes, fixed here so that a source file that loses or gains a
        // code fails the test. It has to change together with the sources.
        size_t codes;
    } categories[] = {{"BTS", 40}, {"AGT", 97}};
    for (const auto& c : categories) {
        SCOPED_TRACE(c.category);
        const auto source = Source(c.category);
        const auto& en = source.texts.at("enUS");
        ASSERT_EQ(source.languages.size(), 16u);
        ASSERT_EQ(en.size(), c.codes);
        // Taken once and used through all the switches below, which change the catalogue in place.
        // A LoadAll in the loop would leave the pointer dangling.
        const ErrorCatalog* catalog = ErrorCatalog::Find(c.category);
        ASSERT_NE(catalog, nullptr);
        EXPECT_EQ(catalog->Locales(), source.languages);
        std::vector<int32_t> codes;
        for (const auto& entry : en) codes.push_back(entry.first);
        EXPECT_EQ(catalog->Codes(), codes);
        for (const std::string& locale : source.languages) {
            ErrorCatalog::SwitchLanguage(locale);
            // Fatal on purpose: on the wrong language each comparison below would fail and bury
            // the cause.
            ASSERT_EQ(catalog->CurrentLocale(), locale);
            // A language listed as shared has its texts under the language it borrows from, so the
            // lookup goes to that one.
            auto shared = source.shared.find(locale);
            const auto& texts =
                source.texts.at(shared != source.shared.end() ? shared->second : locale);
            for (const auto& [code, english] : en) {
                auto it = texts.find(code);
                // A code without a translation must hold the English text in the stored block, so
                // Text gives no null for it in any language.
                EXPECT_EQ(*catalog->Text(code), it != texts.end() ? it->second : english)
                    << locale << " " << code;
            }
        }
    }
}

// Four bytes, lowest first, as the catalogue stores its numbers: 300 gives 2C 01 00 00.
std::string U32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}
// A text with its terminating zero, which the stored form needs to mark the end and which counts
// in the offsets: "Cinq" takes 5 bytes.
std::string Z(const char* text) {
    return std::string(text) + '\0';
}

// A small catalogue laid out byte by byte: the writer must give exactly these
// bytes, and the reader must read them, so that the two cannot share a
// mistake unseen. enUS is not the first block, and frCA shares frFR's.
TEST_F(ErrorCatalogTest, ByteLayoutFixture) {
    // The offsets follow from the sizes: 12 bytes of header, 8 of codes and 24 of entries put the
    // first block at 44. Its table takes 8 bytes, so the texts start at 8 and, after the 5 bytes
    // of "Cinq", at 13. "Douze {x}" ends it at 23, hence the next block at 67, which is 24 long
    // and ends at 91. The tag needs its explicit length, or the string would stop before the zero.
    const std::string fixture =
        // tag, 3 languages, 2 codes, the codes
        std::string("BTS\0", 4) + U32(3) + U32(2) + U32(5) + U32(12) +
        // language entries: locale, block offset
        "frFR" + U32(44) + "enUS" + U32(67) + "frCA" + U32(44) +
        // blocks: text offsets from the block's start, texts
        U32(8) + U32(13) + Z("Cinq") + Z("Douze {x}") + U32(8) + U32(13) + Z("Five") +
        Z("Twelve {x}");
    ASSERT_EQ(fixture.size(), 91u);

    make_resources::CatalogSource source;
    source.tag = "BTS";
    source.languages = {"frFR", "enUS", "frCA"};
    source.shared = {{"frCA", "frFR"}};
    source.texts = {{"enUS", {{5, "Five"}, {12, "Twelve {x}"}}},
                    {"frFR", {{5, "Cinq"}, {12, "Douze {x}"}}}};
    EXPECT_EQ(make_resources::BuildCatalog(source), fixture);

    const auto catalog = ErrorCatalog::FromStored(
        "BTS", {reinterpret_cast<const unsigned char*>(fixture.data()), fixture.size()});
    ASSERT_NE(catalog, nullptr);
    EXPECT_EQ(catalog->Locales(), (std::vector<std::string>{"frFR", "enUS", "frCA"}));
    EXPECT_EQ(catalog->Codes(), (std::vector<int32_t>{5, 12}));
    // enUS is the second entry here, so this fails if the reader simply stayed on the first.
    EXPECT_EQ(catalog->CurrentLocale(), "enUS");
    ASSERT_NE(catalog->Text(12), nullptr);
    EXPECT_EQ(*catalog->Text(12), "Twelve {x}");
    EXPECT_EQ(*catalog->Text(5), "Five");
    // 6 lies between the two stored codes: a missing code gives null, not its neighbour's text.
    EXPECT_EQ(catalog->Text(6), nullptr);
}

TEST_F(ErrorCatalogTest, DamagedCataloguesAreRefused) {
    const StoredCatalog* bts = kStoredCatalogs;
    while (bts->name && std::string(bts->name) != "BTS") ++bts;
    ASSERT_NE(bts->name, nullptr);
    const std::string good(reinterpret_cast<const char*>(bts->data), bts->size);
    // The untouched bytes must be accepted first, or the refusals below would prove nothing.
    ASSERT_NE(ErrorCatalog::FromStored("BTS", {bts->data, bts->size}), nullptr);

    // Gives a copy of the good bytes with the four at `at` overwritten by v, lowest byte first, so
    // each case has one damaged field.
    auto with = [&](size_t at, uint32_t v) {
        std::string s = good;
        for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
        return s;
    };
    // With 40 codes the language entries start at 12 + 4 * 40 = 172, and 16 of them end at 300, so
    // the cut at 300 keeps the whole header and loses the blocks. The cut at 11 ends inside the
    // code count. The count 0x40000000 times 4 is exactly 2^32, which would become 0 in 32 bits
    // and pass a careless size check.
    const std::string damaged[] = {
        std::string(),
        good.substr(0, 11),
        good.substr(0, 300),
        good.substr(0, good.size() - 1),        // last text unterminated
        with(4, 0xffffffff),                    // languages beyond the data
        with(8, 0x40000000),                    // codes beyond the data
        with(12, 20),                           // codes out of order (10 is followed by 11)
        with(12 + 4 * 40 + 4, 0x7fffffff),      // a block offset beyond the data
        with(12 + 4 * 40 + 8 * 2, 0x41414141),  // the enUS entry renamed: no enUS
    };
    for (const std::string& d : damaged) {
        EXPECT_EQ(ErrorCatalog::FromStored(
                      "BTS", {reinterpret_cast<const unsigned char*>(d.data()), d.size()}),
                  nullptr)
            << d.size();
    }
}

TEST(ReplaceTokens, FillsPlaceholdersInKeyOrder) {
    // The first three cases fix the key order. "{b}" stays "{a}" because key a was handled before
    // b brought its placeholder in, while in the first case b comes after a and is still filled.
    // The others cover the suffixes, an unknown suffix, an unclosed brace, a longer key with the
    // same start and a value that contains its own placeholder.
    const struct {
        const char* text;
        ErrorDetails details;
        const char* expected;
    } cases[] = {
        {"{a}", {{"a", "{b}"}, {"b", "x"}}, "x"},
        {"{a}", {{"b", "{a}"}, {"a", "y"}}, "y"},
        {"{b}", {{"b", "{a}"}, {"a", "y"}}, "{a}"},
        {"{size:bytes} at {size:bps}", {{"size", "10 MB"}}, "10 MB at 10 MB"},
        {"{size:kb}", {{"size", "10 MB"}}, "{size:kb}"},
        {"ends in {key", {{"key", "v"}}, "ends in {key"},
        {"{k}{k} {kk} {k", {{"k", "1"}}, "11 {kk} {k"},
        {"{self}", {{"self", "{self}"}}, "{self}"},
        {"{missing}", {{"other", "x"}}, "{missing}"},
        {"", {{"a", "b"}}, ""},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        ReplaceTokens(text, c.details);
        EXPECT_EQ(text, c.expected) << c.text;
    }
}

}  // namespace
}  // namespace Bootstrapper
