/*
 * Feeds short configuration texts through the build, CDN, patch and keyring readers, then checks
 * the filled record or the captured log text. Each Parse helper binds a reader to a record owned
 * by the test and runs ParseLines, so a false result can come from one line (OnKeyValue) or from
 * the final check (Validate). Tables of cases share one LogCapture, which has to be cleared before
 * each case, while the record is declared inside the loop so that nothing carries over. Messages
 * are compared in full, so changing the wording in a reader means changing it here too.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_hex.h"
#include "quon/src/config/build_config.h"
#include "quon/src/config/cdn_config.h"
#include "quon/src/config/keyring_config.h"
#include "quon/src/config/patch_config.h"
#include "quon/src/memory.h"

namespace {

// kA and kC are written in lower case and kB in upper case. Parsing accepts both, but Hex prints
// lower case, so a parsed kB has to be compared with its lower-case spelling and not with kB
// itself.
const std::string kA = "00112233445566778899aabbccddeeff";
const std::string kB = "FFEEDDCCBBAA99887766554433221100";
const std::string kC = "0123456789abcdef0123456789abcdef";
// A build configuration that validates: a complete encoding table.
const std::string kValidTail = "encoding = " + kA + " " + kB + "\nencoding-size = 10 20\n";

// Needs a full 16-byte key: two digits per byte and the terminator make the 33 characters of the
// buffer. An 8-byte key id must not be passed here.
std::string Hex(const uint8_t* bytes) {
    char text[33];
    zcKeyToHexString(text, bytes);
    return text;
}

// The reader lives only for this call; the results stay in the caller's config. The text goes in
// with its length, so the parse does not depend on a terminator.
bool ParseBuild(const std::string& text, quonBuildConfig* config) {
    quonBuildConfigReader reader(config);
    return reader.ParseLines(text.data(), text.size());
}

TEST(QuonBuildConfigTest, KeyValueSeparatorsAreEquivalent) {
    // Any run of "=" and white space counts as one separator, even "==", and a carriage return
    // before the line end is white space too. The last form shows that tokens after the key are
    // ignored.
    for (const std::string& line : {"root=" + kA, "root = " + kA, "root\t" + kA,
                                    "  root ==  " + kA + " \r", "root = " + kA + " trailing"}) {
        // A new record for each line, otherwise the key stored by an earlier spelling would let a
        // later one pass.
        quonBuildConfig config;
        ASSERT_TRUE(ParseBuild(line + "\n" + kValidTail, &config)) << line;
        EXPECT_EQ(Hex(config.rootKey.bytes), kA) << line;
    }
    quonBuildConfig config;
    // The line "root =" has no value and is skipped instead of failing as a bad key, so rootKey
    // stays zero. The name "down" is only the beginning of "download" and must not match it.
    EXPECT_TRUE(ParseBuild("root =\n# comment\n\ndown = x\n" + kValidTail, &config))
        << "empty values, comments and partial names are skipped";
    EXPECT_TRUE(config.rootKey.IsZero());
}

TEST(QuonBuildConfigTest, FillsEveryField) {
    // The order of some lines matters. The no-frame-encoding line follows client-version to show
    // that it does not replace a version already given, and the second chunk line follows the
    // first to show appending. An unknown suffix such as "vfs-2-other" is accepted and ignored.
    const std::string text =
        "root = " + kA + "\n" + "patch = " + kB + "\npatch-size = 77\npatch-config = " + kC + "\n" +
        "download = " + kA + " " + kB + "\ndownload-size = 1 2\n" + "install = " + kA + " " + kA +
        "\ninstall-size = 3 4\n" + "size = " + kB + " " + kB + "\nsize-size = 5 6\n" +
        "vfs-root = " + kC + " " + kA + "\nvfs-root-size = 7 8\nvfs-root-espec = b:{*=z} \n" +
        "vfs-1 = " + kA + " " + kB + "\nvfs-1-size = 9 10\nvfs-2 = " + kB + " " + kC +
        "\nvfs-2-espec = n\nvfs-2-other = junk\n" + "patch-index = " + kC + " " + kC +
        "\npatch-index-size = 11 12\nbuild-file-db = " + kB + " " + kA + "\n" +
        "key-layout-index-bits = 2\nkey-layout-1 = 8 9 10 4096\n" +
        "chunk-3 = 1 2\nchunk-3x = 3\nchunk-4 = 9\n" + "build-partial-priority = " + kA + ":100 " +
        kB + ":200\n" + "build-name = WOW 1.2\nbuild-uid = app\n" + "client-version = 3.9.0\n" +
        "no-frame-encoding = true\nfeature-use-hardlinks = TRUE\n";
    quonBuildConfig config;
    ASSERT_TRUE(ParseBuild(text, &config));
    EXPECT_EQ(Hex(config.patchManifestKey.bytes), "ffeeddccbbaa99887766554433221100");
    EXPECT_EQ(config.patchManifestSize, 77u);
    EXPECT_EQ(Hex(config.patchConfigKey.bytes), kC);
    EXPECT_EQ(Hex(config.download.encodingKey.bytes), "ffeeddccbbaa99887766554433221100");
    // Pairs hold the content value first and the encoded value second: "download-size = 1 2" gives
    // contentSize 1 and encodingSize 2.
    EXPECT_EQ(config.download.encodingSize, 2u);
    // Read through installInEffect, which mirrors the plain install entry as long as no
    // install-high-ver line is present.
    EXPECT_EQ(config.installInEffect.contentSize, 3u);
    EXPECT_EQ(config.size.encodingSize, 6u);
    EXPECT_EQ(Hex(config.vfsRoot.contentKey.bytes), kC);
    // The line in the text ends with a space, which must not become part of the stored text.
    EXPECT_STREQ(config.vfsRoot.eSpec.CStr(), "b:{*=z}");
    // vfs-root has its own field and is not counted here. Numbered entries start at 1, so vfs-1 is
    // element 0 and vfs-2 is element 1.
    ASSERT_EQ(config.fileManifests.Count(), 2u);
    EXPECT_EQ(config.fileManifests[0].encodingSize, 10u);
    EXPECT_EQ(Hex(config.fileManifests[1].encodingKey.bytes), kC);
    EXPECT_STREQ(config.fileManifests[1].eSpec.CStr(), "n");
    EXPECT_EQ(config.patchIndex.contentSize, 11u);
    EXPECT_EQ(Hex(config.buildFileDb.encodingKey.bytes), kA);
    EXPECT_EQ(config.keyLayoutIndexBits, 2);
    // Layout numbers start at 0, unlike the vfs numbers, so key-layout-1 is element 1 and element
    // 0 exists only as a zero-filled gap.
    ASSERT_EQ(config.keyLayouts.Count(), 2u) << "key-layout-1 alone gives two layouts";
    EXPECT_EQ(config.keyLayouts[0].alignment, 0u);
    // The four numbers are chunk bits, archive bits, offset bits and alignment, so "8 9 10 4096"
    // puts 10, the third one, into offsetBits.
    EXPECT_EQ(config.keyLayouts[1].chunkBits, 8);
    EXPECT_EQ(config.keyLayouts[1].offsetBits, 10);
    EXPECT_EQ(config.keyLayouts[1].alignment, 4096u);
    // Chunks are looked up by number, not by position, and Find gives null for an absent one,
    // hence the ASSERT before the value is read.
    auto* chunk3 = config.chunks.Find(3);
    ASSERT_NE(chunk3, nullptr);
    // "chunk-3 = 1 2" gives two archives and "chunk-3x = 3" adds the third: the number is read up
    // to the x. Layout names are stricter, since "key-layout-2x" is an error.
    ASSERT_EQ(chunk3->value.Count(), 3u) << "a second line for a chunk appends";
    EXPECT_EQ(chunk3->value[2], 3u);
    ASSERT_NE(config.chunks.Find(4), nullptr);
    ASSERT_EQ(config.partialPriority.Count(), 2u);
    EXPECT_EQ(config.partialPriority[1].size, 200u);
    // The buffer holds several lines, each closed by a zero byte, so it is copied by count. The
    // expected text needs its explicit length as well, 21 + 16 = 37, because a plain literal would
    // end at the first zero.
    const std::string other(config.otherBuildLines.Data(), config.otherBuildLines.Count());
    EXPECT_EQ(other, std::string("build-name = WOW 1.2\0build-uid = app\0", 37));
    // The inner parentheses keep the commas of the braced version from being taken as separators
    // between macro arguments.
    EXPECT_EQ(config.clientVersion, (quonVersion{3, 9, 0})) << "no-frame-encoding after a version";
    EXPECT_TRUE(config.useHardLinks);
}

TEST(QuonBuildConfigTest, ClientVersionAndNoFrameEncoding) {
    struct Case {
        std::string lines;
        quonVersion version;
    };
    // The flag alone implies version 3.0.0, and a false flag implies nothing. An explicit
    // client-version wins even when the flag comes first, "containerless" maps to 9.99.99, and
    // text after the three numbers is ignored.
    const Case cases[] = {
        {"", {0, 0, 0}},
        {"no-frame-encoding = true\n", {3, 0, 0}},
        {"no-frame-encoding = false\n", {0, 0, 0}},
        {"no-frame-encoding = True\nclient-version = 3.9.1\n", {3, 9, 1}},
        {"client-version = containerless\n", {9, 99, 99}},
        {"client-version = 3.12.1 (beta)\n", {3, 12, 1}},
    };
    for (const Case& c : cases) {
        quonBuildConfig config;
        // The valid tail lets Validate succeed, so the outcome depends only on the lines of the
        // case.
        ASSERT_TRUE(ParseBuild(c.lines + kValidTail, &config)) << c.lines;
        EXPECT_EQ(config.clientVersion, c.version) << c.lines;
    }
    // Capturing starts after the loop, so the check for an empty log covers the failing parse
    // alone.
    tarn::log::LogCapture log;
    quonBuildConfig config;
    EXPECT_FALSE(ParseBuild("no-frame-encoding = yes\n" + kValidTail, &config));
    EXPECT_TRUE(log.Lines().empty()) << "a bad no-frame-encoding fails without a message";
}

TEST(QuonBuildConfigTest, ValueErrors) {
    struct Case {
        std::string line;
        std::string message;
    };
    // Several values sit just past a limit: 256 does not fit 8 bits, 4294967296 is one more than
    // 32 bits can hold, and kA.substr(1) has 31 digits instead of 32. The message names the first
    // part that fails, so "download" with one good key complains about the E-Key. vfs-0 is refused
    // as a name, while key-layout-0 is a good name and fails only on its value.
    const Case cases[] = {
        {"root = " + kA.substr(1),
         "Invalid build config. Missing or invalid value for key 'root'."},
        {"patch-size = -4", "Invalid build config. Missing or invalid value for key 'patch-size'."},
        {"patch-config = zz",
         "Invalid build config. Missing or invalid value for key 'patch-config'."},
        {"client-version = 3",
         "Invalid build config. Missing or invalid value for key 'client-version'."},
        {"key-layout-index-bits = 256",
         "Invalid build config. Missing or invalid value for key 'key-layout-index-bits'."},
        {"download = " + kA,
         "Invalid build config. Missing or invalid E-Key value for manfiest key 'download'."},
        {"install-high-ver = x " + kA,
         "Invalid build config. Missing or invalid C-Key value for manfiest key "
         "'install-high-ver'."},
        {"size-size = 4294967296 1",
         "Invalid build config. Missing or invalid C-Size value for manfiest key 'size-size'."},
        {"vfs-3-size = 1",
         "Invalid build config. Missing or invalid E-Size value for manfiest key 'vfs-3-size'."},
        {"vfs-0 = " + kA + " " + kA,
         "Invalid build config. VFS manifest entry has malformed identifier, expected "
         "'vfs-<number>'."},
        {"vfs-x = 1",
         "Invalid build config. VFS manifest entry has malformed identifier, expected "
         "'vfs-<number>'."},
        {"vfs-999999999 = " + kA + " " + kA,
         "Invalid build config. VFS manifest entry has malformed identifier, expected "
         "'vfs-<number>'."},
        {"key-layout-2x = 1 1 1 1",
         "Invalid build config. Key layout has malformed identifier, expected "
         "'key-layout-<number>'."},
        {"key-layout-4000000000 = 1 1 1 1",
         "Invalid build config. Key layout has malformed identifier, expected "
         "'key-layout-<number>'."},
        {"key-layout-0 = x",
         "Invalid build config. Missing or invalid Chunk Bits value for static layout key "
         "'key-layout-0'."},
        {"key-layout-3 = 1 2",
         "Invalid build config. Missing or invalid Offset Bits value for static layout key "
         "'key-layout-3'."},
        {"key-layout-1 = 1 300 1 1",
         "Invalid build config. Missing or invalid Archive Bits value for static layout key "
         "'key-layout-1'."},
        {"key-layout-1 = 1 3 1 -1",
         "Invalid build config. Missing or invalid Alignment value for static layout key "
         "'key-layout-1'."},
        {"chunk- = 1",
         "Invalid build config. Chunk entry has malformed identifier, expected 'chunk-<number>'."},
        {"chunk-12 = 1 x",
         "Invalid build config. Missing or invalid archives for chunk key 'chunk-12'."},
        {"build-partial-priority = " + kA,
         "Invalid build config. Malformed partial priority entry."},
        {"build-partial-priority = " + kA + "0:1",
         "Invalid build config. Bad partial priority key."},
        {"build-partial-priority = " + kA + ":1x",
         "Invalid build config. Bad partial priority size."},
        {"feature-use-hardlinks = yes", "Invalid build config. Malformed hard link entry."},
    };
    tarn::log::LogCapture log;
    for (const Case& c : cases) {
        log.Clear();
        quonBuildConfig config;
        // The bad line comes before a tail that would validate by itself, so the failure must come
        // from the line and not from the final check.
        EXPECT_FALSE(ParseBuild(c.line + "\n" + kValidTail, &config)) << c.line;
        EXPECT_EQ(log.Last(), c.message) << c.line;
    }
}

TEST(QuonBuildConfigTest, Validation) {
    struct Case {
        std::string text;
        std::string message;  // empty: valid
    };
    // The smallest root manifest that passes. Cases that start with it get beyond the check for a
    // missing root or encoding table and reach the later rules.
    const std::string root = "vfs-root = " + kA + " " + kB + "\nvfs-root-size = 1 2\n";
    // An encoding or vfs-root entry counts as present only with an encoded size as well as its
    // keys, so leaving out encoding-size or giving "1 0" equals having none. For the other
    // manifests a size without its key is the error. The install checks look at the entry in
    // effect: "install-size = 3 0" fails alone but passes once install-high-ver replaces it.
    const Case cases[] = {
        {kValidTail, ""},
        {root, ""},
        {"encoding = " + kA + " " + kB + "\n",
         "Invalid build config. Root file manifest (vfs-root) and encoding table are missing."},
        {"vfs-root = " + kA + " " + kB + "\nvfs-root-size = 1 0\n",
         "Invalid build config. Root file manifest (vfs-root) and encoding table are missing."},
        {"", "Invalid build config. Root file manifest (vfs-root) and encoding table are missing."},
        {root + "download-size = 5 0\n",
         "Invalid build config. Download manifest C-Key is missing, but C-Size was specified."},
        {root + "download = " + kA + " 00000000000000000000000000000000\ndownload-size = 5 6\n",
         "Invalid build config. Download manifest E-Key is missing, but E-Size was specified."},
        {root + "size-size = 1 0\n",
         "Invalid build config. Size manifest C-Key is missing, but C-Size was specified."},
        {root + "size-size = 0 1\n",
         "Invalid build config. Size manifest E-Key is missing, but E-Size was specified."},
        {root + "install-size = 3 0\n",
         "Invalid build config. Install manifest C-Key is missing, but C-Size was specified."},
        {root + "install-size = 3 0\ninstall-high-ver = " + kA + " " + kA + "\n", ""},
        {root + "install-high-ver-size = 0 3\ninstall-high-ver = " + kA +
             " 00000000000000000000000000000000\n",
         "Invalid build config. Install manifest E-Key is missing, but E-Size was specified."},
        {root + "key-layout-index-bits = 1\n",
         "Invalid build config. Static key layouts are missing."},
    };
    tarn::log::LogCapture log;
    for (const Case& c : cases) {
        log.Clear();
        quonBuildConfig config;
        // The message doubles as the expected result: an empty one means the parse must succeed.
        // The next check then also demands that a valid text logs nothing.
        EXPECT_EQ(ParseBuild(c.text, &config), c.message.empty()) << c.text;
        EXPECT_EQ(log.Last(), c.message) << c.text;
    }
}

TEST(QuonBuildConfigTest, InstallHighVerReplacesInstall) {
    quonBuildConfig config;
    ASSERT_TRUE(ParseBuild(kValidTail + "install = " + kA + " " + kA + "\ninstall-size = 1 1\n" +
                               "install-high-ver = " + kB + " " + kC +
                               "\ninstall-high-ver-size = 2 3\n",
                           &config));
    // The high version supplies the entry in effect, with its second key kC and its second size 3.
    EXPECT_EQ(Hex(config.installInEffect.encodingKey.bytes), kC);
    EXPECT_EQ(config.installInEffect.encodingSize, 3u);
    // The plain install entry keeps its own values; replacing happens only in installInEffect.
    EXPECT_EQ(Hex(config.install.contentKey.bytes), kA);

    // Reset must clear the entry in effect too, not just the entries it was taken from, or a
    // reused record would report an old install manifest.
    config.Reset();
    EXPECT_TRUE(config.installInEffect.contentKey.IsZero());
    EXPECT_TRUE(config.encoding.contentKey.IsZero());
    EXPECT_EQ(config.fileManifests.Count(), 0u);
}

// The list is resized to the number of the latest vfs line, downwards as well. Here vfs-3 makes
// three entries and the later vfs-2-size cuts them to two, so the order of lines in the file
// decides the count.
TEST(QuonBuildConfigTest, FileManifestCountFollowsTheLastNumber) {
    quonBuildConfig config;
    ASSERT_TRUE(
        ParseBuild(kValidTail + "vfs-3 = " + kA + " " + kA + "\nvfs-2-size = 1 2\n", &config));
    EXPECT_EQ(config.fileManifests.Count(), 2u) << "entries above n are dropped";
    EXPECT_EQ(config.fileManifests[1].encodingSize, 2u);
}

// Works like ParseBuild, but Validate compares lists of keys and sizes here, so a list may be
// complete only after its last line.
bool ParseCdn(const std::string& text, quonCdnConfig* config) {
    quonCdnConfigReader reader(config);
    return reader.ParseLines(text.data(), text.size());
}

TEST(QuonCdnConfigTest, FillsListsAndKeys) {
    // The archives key appears twice on purpose: the second line appends, giving 2 + 1 = 3 keys,
    // which must match the three index sizes.
    const std::string text =
        "archives = " + kA + " " + kB + "\narchives = " + kC + "\narchives-index-size = 1 2 3\n" +
        "patch-archives = " + kB + "\npatch-archives-index-size = 18446744073709551615\n" +
        "archive-group = " + kC + "\narchive-group-index-size = 44\n" +
        "patch-archive-group = " + kA + "\npatch-archive-group-index-size = 45\n" +
        "file-index = " + kB + "\nfile-index-size = 46\n" + "patch-file-index = " + kC +
        "\npatch-file-index-size = 47\n";
    quonCdnConfig config;
    ASSERT_TRUE(ParseCdn(text, &config));
    ASSERT_EQ(config.archiveKeys.Count(), 3u);
    EXPECT_EQ(Hex(config.archiveKeys[2].bytes), kC);
    // Keys and sizes belong together by position: the third size goes with the third archive key,
    // although that key came from another line.
    EXPECT_EQ(config.archiveIndexSizes[2], 3u);
    // The largest 64-bit value shows that index sizes are not narrowed to 32 bits.
    EXPECT_EQ(config.patchArchiveIndexSizes[0], 18446744073709551615ull);
    EXPECT_EQ(Hex(config.archiveGroupKey.bytes), kC);
    EXPECT_EQ(config.archiveGroupIndexSize, 44u);
    EXPECT_EQ(config.patchArchiveGroupIndexSize, 45u);
    EXPECT_EQ(config.fileIndexSize, 46u);
    EXPECT_EQ(Hex(config.patchFileIndexKey.bytes), kC);
    EXPECT_EQ(config.patchFileIndexSize, 47u);
}

TEST(QuonCdnConfigTest, Errors) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The first three cases fail on their own line. The others parse line by line and fail in
    // Validate, where three keys against two sizes is a mismatch, and so is a size list with no
    // keys at all.
    const Case cases[] = {
        {"archives = " + kA + " x\n",
         "Invalid CDN config. Missing or invalid value for key 'archives'."},
        {"file-index-size = 1.5\n",
         "Invalid CDN config. Missing or invalid value for key 'file-index-size'."},
        {"archive-group = 12\n",
         "Invalid CDN config. Missing or invalid value for key 'archive-group'."},
        {"archives = " + kA + " " + kB + " " + kC + "\narchives-index-size = 1 2\n",
         "Invalid CDN config. Archive keys and sizes are mismatched. Got 3 keys and 2 sizes."},
        {"patch-archives-index-size = 1\n",
         "Invalid CDN config. Patch archive keys and sizes are mismatched. Got 0 keys and 1 "
         "sizes."},
        {"file-index-size = 9\n",
         "Invalid CDN config. File index key is missing, but size was specified."},
        {"patch-file-index-size = 9\n",
         "Invalid CDN config. Patch file index key is missing, but size was specified."},
    };
    tarn::log::LogCapture log;
    for (const Case& c : cases) {
        log.Clear();
        quonCdnConfig config;
        EXPECT_FALSE(ParseCdn(c.text, &config)) << c.text;
        EXPECT_EQ(log.Last(), c.message) << c.text;
    }
    quonCdnConfig config;
    // One key with no sizes is accepted, because the counts are compared only when sizes are
    // given. A group size without its key passes as well, unlike the file-index sizes above.
    EXPECT_TRUE(ParseCdn("archives = " + kA + "\narchive-group-index-size = 3\n", &config))
        << "sizes absent and a group size without key are valid";
}

bool ParsePatch(const std::string& text, quonPatchConfig* config) {
    quonPatchConfigReader reader(config);
    return reader.ParseLines(text.data(), text.size());
}

TEST(QuonPatchConfigTest, EntriesAndRecords) {
    // After the name come the target's key, size, encoded key, encoded size and spec, then groups
    // of four tokens, one group per patch. The first entry has eight tokens left and so two
    // records; the second has four and so one. The pkey-unknown line starts with the same letter
    // as the known keys but is ignored.
    const std::string text = "patch = " + kA + "\npatch-size = 99\n" + "patch-entry = install " +
                             kB + " 100 " + kC + " 50 b:{*=z} " + kA + " 90 " + kB + " 7 " + kC +
                             " 91 " + kA + " 8\n" + "patch-entry = extra " + kA + " 1 " + kA +
                             " 2 n " + kB + " 3 " + kC + " 4\n" + "pkey-unknown = ignored\n";
    quonPatchConfig config;
    ASSERT_TRUE(ParsePatch(text, &config));
    EXPECT_EQ(config.patchManifestSize, 99u);
    ASSERT_EQ(config.entries.Count(), 2u);
    const quonPatchConfigEntry& first = config.entries[0];
    EXPECT_STREQ(first.name.CStr(), "install");
    EXPECT_EQ(first.contentSize, 100u);
    EXPECT_EQ(Hex(first.encodingKey.bytes), kC);
    EXPECT_STREQ(first.eSpec.CStr(), "b:{*=z}");
    ASSERT_EQ(first.records.Count(), 2u);
    // The second group of the line: base key kC with size 91, then patch key kA with size 8.
    const quonPatchRecord& record = first.records[1];
    EXPECT_EQ(Hex(record.baseKey), kC);
    EXPECT_EQ(record.baseSize, 91u);
    EXPECT_EQ(Hex(record.patchKey), kA);
    EXPECT_EQ(record.patchSize, 8u);
    // The line carries one patch size only, so the encoded size has to equal it.
    EXPECT_EQ(record.patchEncodedSize, 8u);
    EXPECT_STREQ(record.patchESpec, "n");
    EXPECT_EQ(record.baseKeySize, 16);
    EXPECT_EQ(record.patchKeySize, 16);
    EXPECT_EQ(config.entries[1].records.Count(), 1u);
}

TEST(QuonPatchConfigTest, Errors) {
    struct Case {
        std::string text;
        std::string message;
    };
    // A complete target without any patch group. Appending tokens to it moves the failure into the
    // records, one field further each time.
    const std::string target = kA + " 1 " + kB + " 2 n";
    // Each case stops one field later than the one before, which pins the reading order. The last
    // one has a full first record and then a lone key, so the second record fails at its size
    // rather than being dropped.
    const Case cases[] = {
        {"patch = 1\n", "Invalid patch config. Missing or invalid value for key 'patch'."},
        {"patch-size = x\n",
         "Invalid patch config. Missing or invalid value for key 'patch-size'."},
        {"patch-size = 5\n",
         "Invalid patch config. Patch size manifest Key is missing, but Size was specified."},
        {"patch-entry = e x\n",
         "Invalid patch config. Missing or invalid target C-Key value for patch entry 'e'."},
        {"patch-entry = e " + kA + "\n",
         "Invalid patch config. Missing or invalid target C-Size value for patch entry 'e'."},
        {"patch-entry = e " + kA + " 1 2\n",
         "Invalid patch config. Missing or invalid target E-Key value for patch entry 'e'."},
        {"patch-entry = e " + kA + " 1 " + kB + "\n",
         "Invalid patch config. Missing or invalid target E-Size value for patch entry 'e'."},
        {"patch-entry = e " + kA + " 1 " + kB + " 2\n",
         "Invalid patch config. Missing or invalid target E-Spec value for patch entry 'e'."},
        {"patch-entry = e " + target + "\n",
         "Invalid patch config. Missing entire patch record for patch entry 'e'."},
        {"patch-entry = e " + target + " 5\n",
         "Invalid patch config. Missing or invalid original E-Key value for patch entry 'e'."},
        {"patch-entry = e " + target + " " + kC + "\n",
         "Invalid patch config. Missing or invalid original C-Size value for patch entry 'e'."},
        {"patch-entry = e " + target + " " + kC + " 3 4\n",
         "Invalid patch config. Missing or invalid P-Key value for patch entry 'e'."},
        {"patch-entry = e " + target + " " + kC + " 3 " + kA + "\n",
         "Invalid patch config. Missing or invalid P-Size value for patch entry 'e'."},
        {"patch-entry = e " + target + " " + kC + " 3 " + kA + " 4 " + kB + "\n",
         "Invalid patch config. Missing or invalid original C-Size value for patch entry 'e'."},
    };
    tarn::log::LogCapture log;
    for (const Case& c : cases) {
        log.Clear();
        quonPatchConfig config;
        EXPECT_FALSE(ParsePatch(c.text, &config)) << c.text;
        EXPECT_EQ(log.Last(), c.message) << c.text;
    }
}

// Unlike the other helpers this one fills a bare array. Entries are appended to what it already
// holds, and Validate only asks whether it is empty.
bool ParseKeyring(const std::string& text, zcArray<quonKeyringEntry>* entries) {
    quonKeyringConfigReader reader(entries);
    return reader.ParseLines(text.data(), text.size());
}

TEST(QuonKeyringConfigTest, EntriesInFileOrder) {
    zcArray<quonKeyringEntry> entries(quonGetPersistentAllocator());
    // The second line has only a space between name and value, and the "other" line lacks the
    // "key-" prefix and is passed over.
    ASSERT_TRUE(ParseKeyring(
        "key-0011223344556677 = " + kA + "\nkey-FFEEDDCCBBAA9988 " + kB + "\nother = 1\n",
        &entries));
    ASSERT_EQ(entries.Count(), 2u);
    // The id keeps the order of the text: the first two digits become byte 0, with no byte
    // swapping.
    const uint8_t id0[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    EXPECT_EQ(memcmp(entries[0].keyId, id0, 8), 0);
    EXPECT_EQ(Hex(entries[0].key), kA);
    EXPECT_EQ(entries[1].keyId[0], 0xFF);
    EXPECT_EQ(Hex(entries[1].key), "ffeeddccbbaa99887766554433221100");
}

TEST(QuonKeyringConfigTest, ErrorsNeverShowKeyValues) {
    tarn::log::LogCapture log;
    // Shared by the three parses below. The first two must leave it empty, and it is cleared
    // before the third so that the count there stands alone.
    zcArray<quonKeyringEntry> entries(quonGetPersistentAllocator());
    EXPECT_FALSE(ParseKeyring("# nothing\n", &entries));
    EXPECT_EQ(log.Last(), "Keyring config doesn't contain any keys.");

    log.Clear();
    // Thirty digits make 15 bytes, one short of a key. Unlike a bad id, a bad value ends the parse
    // with false.
    EXPECT_FALSE(ParseKeyring("key-0011223344556677 = " + kA.substr(0, 30) + "\n", &entries));
    EXPECT_EQ(log.Last(),
              "Invalid keyring config. Missing or invalid value for key 'key-0011223344556677'.");

    // An id that does not give 8 bytes adds no key: the line is skipped with a
    // warning and the other keys stay usable.
    log.Clear();
    entries.Clear();
    EXPECT_TRUE(
        ParseKeyring("key-00112233 = " + kA + "\nkey-0011223344556677 = " + kB + "\n", &entries));
    ASSERT_EQ(entries.Count(), 1u);
    EXPECT_EQ(Hex(entries[0].key), "ffeeddccbbaa99887766554433221100");
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // Severity 3 marks the skipped line as a warning; the errors that stop a parse are logged with
    // 4.
    EXPECT_EQ(lines[0].severity, 3u);
    EXPECT_EQ(lines[0].text,
              "Invalid keyring config. Missing or invalid value for key 'key-00112233'.");

    for (const auto& line : log.Lines()) {
        EXPECT_EQ(line.text.find(kA), std::string::npos);
        // The 30-digit beginning is searched too, so a shortened key in a message would also count
        // as shown.
        EXPECT_EQ(line.text.find(kA.substr(0, 30)), std::string::npos);
    }
}

}  // namespace
