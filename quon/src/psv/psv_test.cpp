/*
 * Tests the table readers from raw text to typed rows, through the versions and cdns forms of the
 * manifest reader. Each test builds a small table, runs it through the Parse helper and then
 * checks either the manifest or the last logged message. The error tests compare whole messages,
 * so the wording and the line number are part of what they hold fixed. A manifest points into its
 * reader, so each test keeps the reader alive while it looks at the rows.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_hex.h"
#include "quon/src/memory.h"
#include "quon/src/psv/psv_manifest.h"

namespace {

// Upper and lower case digits are mixed on purpose: the parser has to take both, while Hex gives
// back lower case.
const char kBuildKey[] = "0123456789abcdef0123456789ABCDEF";
const char kCdnKey[] = "ffeeddccbbaa99887766554433221100";

std::string Hex(const quonKey& key) {
    // Sixteen key bytes give 32 digits, plus the terminator.
    char text[33];
    zcKeyToHexString(text, key.bytes);
    return text;
}

// Returns the reader rather than its manifest, because the rows would dangle without it. The input
// is added to the failure message to show which table went wrong.
template <class Reader>
std::unique_ptr<Reader> Parse(const std::string& text, bool expectOk = true) {
    auto reader = std::make_unique<Reader>(quonGetPersistentAllocator());
    EXPECT_EQ(reader->Parse(text.data(), text.size()), expectOk) << text;
    return reader;
}

TEST(QuonPsvTest, VersionsTable) {
    // One table mixes many accepted forms: both line endings, an empty line, a comment and
    // metadata between rows, columns out of descriptor order, type names in other cases, a signed
    // number and a last row without a line feed.
    const std::string text = std::string() +
                             "## seqn = 2241\r\n"
                             "\n"
                             "buildid!dec:4|Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16|"
                             "KeyRing!HEX:16|Extra!String:0|VersionsName!String:0\r\n"
                             "# a comment\n"
                             "7|us|" +
                             kBuildKey + "|" + kCdnKey +
                             "||x|1.2.3\n"
                             "+8|US|" +
                             kCdnKey + "|" + kBuildKey + "|" + kCdnKey +
                             "| y |\n"
                             "##  note=  spaced value  \n"
                             "9||" +
                             kBuildKey + "|" + kBuildKey + "|||";
    auto reader = Parse<quonPsvVersionsReader>(text);
    const quonPsvManifest<quonPsvVersionsEntry>& manifest = reader->Manifest();

    ASSERT_EQ(manifest.columnCount, 7u);
    // The name is kept as written in the header, although it was matched to "BuildId" without
    // regard to case.
    EXPECT_STREQ(manifest.columns[0].name, "buildid");
    EXPECT_EQ(manifest.columns[0].type, QUON_PSV_TYPE_DEC);
    EXPECT_EQ(manifest.columns[0].width, 4u);
    EXPECT_EQ(manifest.columns[2].type, QUON_PSV_TYPE_HEX);
    EXPECT_EQ(manifest.columns[2].width, 16u);
    EXPECT_EQ(manifest.columns[5].type, QUON_PSV_TYPE_STRING);
    EXPECT_EQ(manifest.columns[5].descriptorIndex, -1) << "unknown columns are ignored";

    // The second entry stands between two rows, which shows that metadata is collected after the
    // header as well.
    ASSERT_EQ(manifest.metadataCount, 2u);
    EXPECT_STREQ(manifest.metadata[0].key, "seqn");
    EXPECT_STREQ(manifest.metadata[0].value, "2241");
    EXPECT_STREQ(manifest.metadata[1].key, "note");
    EXPECT_STREQ(manifest.metadata[1].value, "spaced value");

    ASSERT_EQ(manifest.rowCount, 3u);
    const quonPsvVersionsEntry* us = manifest.FindByRegion("us");
    ASSERT_NE(us, nullptr);
    EXPECT_EQ(us->buildId, 7u);
    // The key was given with upper case digits in its second half, so this compares against the
    // lower case form.
    EXPECT_EQ(Hex(us->buildConfig), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(Hex(us->cdnConfig), kCdnKey);
    EXPECT_TRUE(us->keyRing.IsZero()) << "an empty optional key stays zero";
    EXPECT_STREQ(us->versionsName, "1.2.3");
    // ProductConfig is not in the header at all. As an optional column it may be absent, and the
    // field keeps its zero default.
    EXPECT_TRUE(us->productConfig.IsZero());

    const quonPsvVersionsEntry* upper = manifest.FindByRegion("US");
    ASSERT_NE(upper, nullptr);
    EXPECT_NE(upper, us) << "region match is case-sensitive";
    EXPECT_EQ(upper->buildId, 8u);
    EXPECT_EQ(Hex(upper->keyRing), kCdnKey);
    // The row ends in "| y |", so "y" falls to the unknown column Extra and the versions name is
    // an empty text.
    EXPECT_STREQ(upper->versionsName, "");

    // An empty region is a value like any other: the third row is stored with it and can be found
    // by it.
    const quonPsvVersionsEntry* empty = manifest.FindByRegion("");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->buildId, 9u);
    EXPECT_EQ(manifest.FindByRegion("eu"), nullptr);
    EXPECT_EQ(manifest.owner, reader.get());
}

TEST(QuonPsvTest, CdnsTableArrays) {
    // The first host list is split by two spaces and by a tab, so runs of white space must not
    // produce empty elements. The second row leaves both lists empty.
    const std::string text =
        "Name!STRING:0|Path!STRING:0|Hosts!STRING:0|Servers!STRING:0|ConfigPath!STRING:0\n"
        "eu|tpr/app|a.example  b.example\tc.example|http://s1/?x=1 https://s2|tpr/configs/data\n"
        "us|tpr/app|||cfg\n";
    auto reader = Parse<quonPsvCdnsReader>(text);
    const quonPsvManifest<quonPsvCdnsEntry>& manifest = reader->Manifest();
    const quonPsvCdnsEntry* eu = manifest.FindByName("eu");
    ASSERT_NE(eu, nullptr);
    EXPECT_STREQ(eu->path, "tpr/app");
    ASSERT_EQ(eu->hostCount, 3u);
    EXPECT_STREQ(eu->hosts[0], "a.example");
    EXPECT_STREQ(eu->hosts[1], "b.example");
    EXPECT_STREQ(eu->hosts[2], "c.example");
    ASSERT_EQ(eu->serverCount, 2u);
    EXPECT_STREQ(eu->servers[1], "https://s2");
    EXPECT_STREQ(eu->configPath, "tpr/configs/data");

    const quonPsvCdnsEntry* us = manifest.FindByName("us");
    ASSERT_NE(us, nullptr);
    // An empty list is a null pointer with a zero count, not an allocated array of no elements.
    EXPECT_EQ(us->hosts, nullptr);
    EXPECT_EQ(us->hostCount, 0u);
    EXPECT_EQ(manifest.FindByName("EU"), nullptr);
}

TEST(QuonPsvTest, TablesWithoutRows) {
    // None of these texts has a header line, so the check for required columns never runs and the
    // parse succeeds with nothing in it.
    for (const char* text : {"", "\n\n", "# only a comment\n## k=v\n"}) {
        auto reader = Parse<quonPsvVersionsReader>(text);
        EXPECT_EQ(reader->Manifest().columnCount, 0u);
        EXPECT_EQ(reader->Manifest().rowCount, 0u);
        EXPECT_EQ(reader->Manifest().FindByRegion(""), nullptr);
    }
    // Hosts and Servers are left out, which is allowed because they are optional. A header alone
    // is a complete table.
    auto header = Parse<quonPsvCdnsReader>("Name!STRING:0|Path!STRING:0|ConfigPath!STRING:0");
    EXPECT_EQ(header->Manifest().columnCount, 3u);
    EXPECT_EQ(header->Manifest().rowCount, 0u);
    EXPECT_EQ(header->Manifest().FindByName("x"), nullptr);
}

// A NUL byte ends a line like a line feed does.
TEST(QuonPsvTest, NulEndsALine) {
    // The NUL is added as a single character, since inside the literal it would end the string
    // early.
    const std::string text =
        std::string("Name!STRING:0|Path!STRING:0|ConfigPath!STRING:0") + '\0' + "a|b|c\n";
    auto reader = Parse<quonPsvCdnsReader>(text);
    ASSERT_EQ(reader->Manifest().rowCount, 1u);
    EXPECT_STREQ(reader->Manifest().rows[0].configPath, "c");
}

TEST(QuonPsvTest, LineReaderErrors) {
    struct Case {
        std::string text;
        std::string message;
    };
    // A valid header, so that the row cases get past OnHeader and fail on the row itself.
    const std::string header = "Name!STRING:0|Path!STRING:0|ConfigPath!STRING:0\n";
    const Case cases[] = {
        {"## novalue\n", "Missing equals ('=') for metadata value on line 1"},
        {"Name STRING:0\n", "No header type separator ('!') found on line 1"},
        {" !STRING:0\n", "Header name '' is not valid on line 1"},
        {"Na:me!STRING:0\n", "Header name 'Na:me' is not valid on line 1"},
        {"A!DEC:1|B|C!DEC:1\n", "Header name 'B|C' is not valid on line 1"},
        {"Name!STRING 0\n", "No header width separator (':') found on line 1"},
        {"Name!TEXT:0\n", "Encountered unknown header type specifier 'TEXT' on line 1"},
        {"Name! DEC:0\n", "Encountered unknown header type specifier ' DEC' on line 1"},
        {"Name!DEC:x\n", "Unable to parse width value 'x' on line 1"},
        {"Name!DEC:-3|Path!DEC:1\n", "Unable to parse width value '-3' on line 1"},
        {"Name!DEC:4294967296\n", "Column width value is too large, got 4294967296 on line 1"},
        {"Name!DEC:4 x\n", "Encountered unexpected character at the end of header on line 1"},
        {header + "a|b|c|\n", "Too many columns in PSV file on line 2"},
        {header + "\n\n   \na|b\n", "Missing columns in PSV file on line 3"},
    };
    tarn::log::LogCapture log;
    for (const Case& c : cases) {
        // Without this, a case that logs nothing could pass on the message of the case before it.
        log.Clear();
        Parse<quonPsvCdnsReader>(c.text, false);
        EXPECT_EQ(log.Last(), c.message) << c.text;
    }
}

// The width may have white space around it and a plus sign, and 4294967295 is the largest value
// accepted; one more is an error in the test above.
TEST(QuonPsvTest, HeaderWidthForms) {
    auto reader =
        Parse<quonPsvCdnsReader>("Name!STRING: +12 |Path!string:4294967295|ConfigPath!STRING:0|");
    const quonPsvManifest<quonPsvCdnsEntry>& manifest = reader->Manifest();
    ASSERT_EQ(manifest.columnCount, 4u) << "a final '|' leaves an empty column";
    EXPECT_EQ(manifest.columns[0].width, 12u);
    EXPECT_EQ(manifest.columns[1].width, 4294967295u);
    EXPECT_STREQ(manifest.columns[3].name, "");
    EXPECT_EQ(manifest.columns[3].descriptorIndex, -1);
}

TEST(QuonPsvTest, TypedReaderErrors) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::string header =
        "Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16|BuildId!DEC:4|KeyRing!HEX:16\n";
    // Starts and ends with a separator, so "us" + keys + "12a|" fills Region, both configs and
    // BuildId and leaves KeyRing empty.
    const std::string keys = std::string("|") + kBuildKey + "|" + kCdnKey + "|";
    // Only the first message has no line number, as a missing column concerns the whole table. The
    // key cases are one digit short, one digit long and not hexadecimal. The last of them is in
    // KeyRing: an optional field may be empty, but what it holds must still parse.
    const Case cases[] = {
        {"Region!STRING:0|BuildConfig!HEX:16|BuildId!DEC:4\n",
         "Required column is missing: CDNConfig"},
        {header + "us" + keys + "|\n", "Missing required field data for field 'BuildId' on line 2"},
        {header + "us" + keys + "4294967296|\n",
         "Failed to parse field data '4294967296' for field 'BuildId' on line 2"},
        {header + "us" + keys + "12a|\n",
         "Failed to parse field data '12a' for field 'BuildId' on line 2"},
        {header + "us|" + std::string(kBuildKey, 31) + "|" + kCdnKey + "|1|\n",
         "Failed to parse field data '" + std::string(kBuildKey, 31) +
             "' for field 'BuildConfig' on line 2"},
        {header + "us|" + kBuildKey + "0|" + kCdnKey + "|1|\n",
         "Failed to parse field data '" + std::string(kBuildKey) +
             "0' for field 'BuildConfig' on line 2"},
        {header + "us" + keys + "1|" + std::string(kCdnKey, 30) + "zz\n",
         "Failed to parse field data '" + std::string(kCdnKey, 30) +
             "zz' for field 'KeyRing' on line 2"},
    };
    tarn::log::LogCapture log;
    for (const Case& c : cases) {
        log.Clear();
        Parse<quonPsvVersionsReader>(c.text, false);
        EXPECT_EQ(log.Last(), c.message) << c.text;
    }
}

// Covers the accepted side of the number checks: a leading plus sign, and 4294967295 as the last
// value that fits the field.
TEST(QuonPsvTest, DecimalFieldForms) {
    const std::string header =
        "Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16|BuildId!DEC:4\n";
    auto reader =
        Parse<quonPsvVersionsReader>(header + "a|" + kBuildKey + "|" + kCdnKey + "|+7\nb|" +
                                     kBuildKey + "|" + kCdnKey + "|4294967295\n");
    EXPECT_EQ(reader->Manifest().FindByRegion("a")->buildId, 7u);
    EXPECT_EQ(reader->Manifest().FindByRegion("b")->buildId, 4294967295u);
}

}  // namespace
