/*
 * Drives MakeBuild end to end: it writes a small folder of files, builds it, and reads the output
 * back through the client's own readers, so writer and reader are held to one format. The fixture
 * sets up input and options; a test changes them, builds, and follows keys from the returned Build
 * to paths under the output root. ReadTable and ReadObject find an object by its e-key through the
 * archive indices, the first decoding it and the second returning the stored bytes. The remaining
 * tests compare whole output trees, or check that a refusal returns false with a message naming
 * the cause. Patch tests build twice or more, and need the first build's input and summary set
 * aside before either changes.
 */
#include "tools/make-build/make_build.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "core/zc/zc_md5.h"
#include "platform/test_root.h"
#include "quon/src/codec/decode.h"
#include "quon/src/config/build_config.h"
#include "quon/src/config/cdn_config.h"
#include "quon/src/config/patch_config.h"
#include "quon/src/download/cdn_index.h"
#include "quon/src/download/cdn_index_merge.h"
#include "quon/src/download/cdn_index_set.h"
#include "quon/src/download_manifest/download_manifest.h"
#include "quon/src/encoding_table/encoding_table.h"
#include "quon/src/install_manifest/install_manifest.h"
#include "quon/src/patch/bs_patch.h"
#include "quon/src/patch/patch_index.h"
#include "quon/src/patch/patch_manifest.h"

namespace {

namespace fs = std::filesystem;

// One size and seed give the same bytes on every run, since the output sequence of mt19937 is
// fixed by the standard. The fixture uses this to make a duplicate: two calls with (20000, 2)
// yield equal content. With four letters a byte carries about two bits, so 20000 bytes still take
// some 5000 after compression.
std::string Bytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>('a' + random() % 4);  // compressible
    return s;
}

// A file that cannot be opened reads as an empty string, not as an error, so callers notice it by
// a failed comparison, size check or load.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file under a folder with its bytes.
std::map<std::string, std::string> Tree(const fs::path& root) {
    // Keys are paths relative to `root` with '/' separators, so trees under two different roots
    // compare equal when names and bytes agree. Folders themselves are not recorded.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            files[fs::relative(e.path(), root).generic_string()] = ReadAll(e.path());
    return files;
}

// GoogleTest constructs a new fixture for each test, so a test may freely edit options_ and the
// input files without affecting the next one.
class MakeBuildTest : public ::testing::Test {
protected:
    MakeBuildTest() : root_("make_build") {
        input_ = root_.str() + "/input";
        // The set covers the special cases: two paths with one content, an empty file, nested
        // folders, and names whose path order matters to the manifest checks.
        const std::map<std::string, std::string> files = {
            {"a.txt", Bytes(3000, 1)},
            {"sub/b.bin", Bytes(20000, 2)},
            {"sub/copy.bin", Bytes(20000, 2)},
            {"sub/deep/c", Bytes(700, 3)},
            {"empty", ""},
            {"z", Bytes(5000, 4)},
        };
        for (const auto& [path, bytes] : files) {
            // Creates "input", "input/sub" and "input/sub/deep" as needed; an output stream does
            // not create missing folders.
            fs::create_directories(fs::path(input_ + "/" + path).parent_path());
            // The stream is a temporary, closed at the end of the statement, so the bytes are on
            // disk before a test calls MakeBuild.
            std::ofstream(input_ + "/" + path, std::ios::binary) << bytes;
        }
        options_.input = input_;
        options_.output = root_.str() + "/out";
        // The encoded 20000-byte file alone is larger than this (about 5000 bytes), so the cap
        // also meets an object that cannot fit under it.
        options_.archiveSizeCap = 2000;  // several archives
    }
    platform::ScopedTestRoot root_;
    std::string input_;
    make_build::Options options_;
};

// Follows the client's route: CDN configuration by key, archive indices by archive key, merged
// group index, then each object by its e-key.
TEST_F(MakeBuildTest, WritesArchivesIndicesAndTheCdnConfiguration) {
    make_build::Build build;
    std::string error;
    ASSERT_TRUE(make_build::MakeBuild(options_, &build, &error)) << error;
    // One entry per input path, not per stored object: the duplicate and the empty file count too.
    ASSERT_EQ(build.files.size(), 6u);
    EXPECT_GE(build.archives.size(), 3u);
    // The duplicate is stored once; the empty file has no object.
    std::map<std::string, make_build::File> byPath;
    for (const auto& f : build.files) byPath[f.path] = f;
    EXPECT_TRUE(byPath["sub/b.bin"].eKey == byPath["sub/copy.bin"].eKey);
    EXPECT_EQ(byPath["empty"].eSize, 0u);

    // The configuration is stored under its MD5 and reads back.
    const std::string text =
        ReadAll(make_build::CdnFilePath(options_, "config", build.cdnConfigKey));
    EXPECT_EQ(text, build.cdnConfig);
    // The file was found by a path made from the key; hashing the text shows that the key really
    // comes from the content.
    quonKey md5;
    zcMD5(md5.bytes, text.data(), static_cast<uint32_t>(text.size()));
    EXPECT_TRUE(md5 == build.cdnConfigKey);
    quonCdnConfig config;
    quonCdnConfigReader reader(&config);
    ASSERT_TRUE(reader.ParseLines(text.data(), text.size()));
    ASSERT_EQ(config.archiveKeys.Count(), build.archives.size());
    EXPECT_TRUE(config.archiveGroupKey == build.archiveGroupKey);

    // Each archive index verifies under the archive's key and places the objects.
    std::vector<quonCdnIndex> members(build.archives.size());
    // Archives, members and configured index sizes are parallel lists, so one position `a` serves
    // all three.
    for (size_t a = 0; a < build.archives.size(); ++a) {
        const std::string index =
            ReadAll(make_build::CdnFilePath(options_, "data", build.archives[a], ".index"));
        EXPECT_EQ(index.size(), config.archiveIndexSizes[a]);
        // Must succeed before the footer is read, and the loaded members are merged below, hence
        // ASSERT and not EXPECT.
        ASSERT_EQ(members[a].LoadFromMemory(build.archives[a],
                                            reinterpret_cast<const uint8_t*>(index.data()),
                                            static_cast<uint32_t>(index.size())),
                  0);
        const quonCdnIndexFooter& f = members[a].Footer();
        EXPECT_EQ(f.Version(), 1);
        EXPECT_EQ(f.blockSize, 4096u);
        EXPECT_EQ(f.KeyWidth(), 16);
        EXPECT_EQ(f.SizeWidth(), 4);
        EXPECT_EQ(f.OffsetWidth(), 4);
        EXPECT_EQ(f.HashWidth(), 8);
    }
    // The client's merge of the members gives the configured group key, and
    // the set finds every object where make-build put it.
    quonKey groupKey;
    std::vector<uint8_t> group;
    // The merge is given the members in build order, the order in which the archive list is handed
    // to the set further down. It recomputes the group key from them, so a difference in any
    // member's content or place would show against the configured key.
    ASSERT_EQ(quonCdnIndexMergeGroup(members.data(), static_cast<uint32_t>(members.size()),
                                     &groupKey, &group),
              0);
    EXPECT_TRUE(groupKey == build.archiveGroupKey);
    quonCdnIndexSet set;
    ASSERT_EQ(
        set.data.group.LoadFromMemory(groupKey, group.data(), static_cast<uint32_t>(group.size())),
        0);
    set.data.SetLayout(4);
    set.data.archives = build.archives;
    // The set is filled by hand from memory here, so the test also sets the flag itself before the
    // first lookup.
    set.initialized = true;
    for (const auto& f : build.files) {
        // An empty file has no object and so nothing to look up.
        if (f.eSize == 0) continue;
        SCOPED_TRACE(f.path);
        quonCdnIndexLookup lookup;
        lookup.key = f.eKey;
        ASSERT_EQ(set.LookupLocked(&lookup), 0);
        // File::archive is a position in Build::archives, while the lookup answers with a key; the
        // list translates one into the other.
        EXPECT_TRUE(lookup.archiveKey == build.archives[f.archive]);
        EXPECT_EQ(lookup.offset, f.offset);
        EXPECT_EQ(lookup.size, f.eSize);
        const std::string archive =
            ReadAll(make_build::CdnFilePath(options_, "data", lookup.archiveKey));
        quonKey eKey;
        // With e-spec "z" the e-key is the MD5 of the whole stored object, so hashing `size` bytes
        // from `offset` proves both numbers at once.
        zcMD5(eKey.bytes, archive.data() + lookup.offset, lookup.size);
        EXPECT_TRUE(eKey == f.eKey);  // the object's bytes are there
    }
    EXPECT_TRUE(fs::exists(options_.output + "/summary.json"));

    // The version service's rows of the build; hosts and servers left for
    // the server to fill in.
    const std::string service = options_.output + "/version-service/tarnwick/";
    // The expected row has seven columns. "||" after the CDN configuration key is the empty
    // KeyRing, and the '|' that ends the row is followed by the empty ProductConfig, since no
    // product configuration was given.
    EXPECT_EQ(ReadAll(service + "versions"),
              "Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16|KeyRing!HEX:16|BuildId!DEC:4|"
              "VersionsName!String:0|ProductConfig!HEX:16\n## seqn = 1\nus|" +
                  make_build::KeyHex(build.buildConfigKey) + "|" +
                  make_build::KeyHex(build.cdnConfigKey) + "||1|make-build|\n");
    // The three '|' after the path enclose two empty columns, Hosts and Servers.
    EXPECT_EQ(ReadAll(service + "cdns"),
              "Name!STRING:0|Path!STRING:0|Hosts!STRING:0|Servers!STRING:0|ConfigPath!STRING:0\n"
              "## seqn = 1\nus|tpr/tarnwick|||tpr/tarnwick/config\n");
}

// Named CDN hosts and tables as files: what a plain file server serves as the
// whole product.
TEST_F(MakeBuildTest, ServedTablesNameTheCdnHosts) {
    options_.cdnHosts = {"127.0.0.1:8080", "127.0.0.1:8081"};
    options_.servedTables = true;
    make_build::Build build;
    std::string error;
    ASSERT_TRUE(make_build::MakeBuild(options_, &build, &error)) << error;
    // The served tables lie directly under the product's folder, not under "version-service".
    EXPECT_EQ(ReadAll(options_.output + "/tarnwick/cdns"),
              "Name!STRING:0|Path!STRING:0|Hosts!STRING:0|Servers!STRING:0|ConfigPath!STRING:0\n"
              "## seqn = 1\nus|tpr/tarnwick|127.0.0.1:8080 127.0.0.1:8081|http://127.0.0.1:8080 "
              "http://127.0.0.1:8081|tpr/tarnwick/config\n");
    EXPECT_EQ(ReadAll(options_.output + "/tarnwick/versions"), build.versionsTable);
}

// Builds with a product configuration and follows it from its MD5 to the stored file and the
// versions row, then checks that a configuration that cannot be read refuses the build.
TEST_F(MakeBuildTest, AProductConfigurationLiesUnderTheConfigPathAtItsMd5) {
    const std::string text = R"({"all":{"config":{"update_method":"containerless_pwdq"}}})";
    // Kept beside the input folder, not in it, so it does not become one of the build's own files.
    options_.productConfigFile = root_.str() + "/product.json";
    std::ofstream(options_.productConfigFile, std::ios::binary) << text;
    make_build::Build build;
    std::string error;
    ASSERT_TRUE(make_build::MakeBuild(options_, &build, &error)) << error;
    quonKey md5{};
    zcMD5(md5.bytes, text.data(), static_cast<uint32_t>(text.size()));
    ASSERT_TRUE(build.productConfigKey == md5);
    const std::string hex = make_build::KeyHex(md5);
    // ConfigPath of the cdns row is "tpr/tarnwick/config".
    EXPECT_EQ(ReadAll(options_.output + "/tpr/tarnwick/config/" + hex.substr(0, 2) + "/" +
                      hex.substr(2, 2) + "/" + hex),
              text);
    const std::string versions = ReadAll(options_.output + "/version-service/tarnwick/versions");
    // The pattern covers the row's tail: build id 1, the name, then the key in the last column up
    // to the newline.
    EXPECT_NE(versions.find("|1|make-build|" + hex + "\n"), std::string::npos) << versions;

    // A named file that is missing is an error, unlike an empty option, which just leaves the
    // column empty. The message has to name the path.
    options_.productConfigFile = root_.str() + "/missing.json";
    EXPECT_FALSE(make_build::MakeBuild(options_, &build, &error));
    EXPECT_NE(error.find("missing.json"), std::string::npos) << error;
}

TEST_F(MakeBuildTest, TheSameInputGivesTheSameBytes) {
    make_build::Build first, second;
    std::string error;
    ASSERT_TRUE(make_build::MakeBuild(options_, &first, &error)) << error;
    const auto tree = Tree(options_.output);
    // Only the output root differs between the two runs, so equal trees also mean that no file,
    // the summary included, contains the output path.
    options_.output = root_.str() + "/again";
    ASSERT_TRUE(make_build::MakeBuild(options_, &second, &error)) << error;
    EXPECT_EQ(Tree(options_.output), tree);
    // Files are compared by name as well as content, but a leftover present in both trees would
    // pass that comparison; this loop catches it.
    for (const auto& [path, bytes] : tree)
        EXPECT_EQ(path.find(".partial"), std::string::npos) << path;
}

TEST_F(MakeBuildTest, Refusals) {
    make_build::Build build;
    std::string error;
    // Each case starts from a fresh copy of the fixture's options, so only one thing is wrong at a
    // time and the message can be tied to it.
    make_build::Options o = options_;
    o.input = root_.str() + "/missing";
    EXPECT_FALSE(make_build::MakeBuild(o, &build, &error));
    EXPECT_NE(error.find("is not a folder"), std::string::npos);
    o = options_;
    o.eSpec = "q:nonsense";
    EXPECT_FALSE(make_build::MakeBuild(o, &build, &error));
    EXPECT_NE(error.find("cannot encode with e-spec 'q:nonsense'"), std::string::npos);
    o = options_;
    // The link leads out of the input folder. Following it would pack content that does not belong
    // to the folder, so the build must stop instead of reading or skipping it.
    fs::create_symlink("/etc/passwd", input_ + "/link");
    EXPECT_FALSE(make_build::MakeBuild(o, &build, &error));
    EXPECT_NE(error.find("is a symbolic link"), std::string::npos);
    // Must go before the product cases, which otherwise could be refused for the link and not for
    // the name.
    fs::remove(input_ + "/link");
    // The product names a folder in the output, so it has to be exactly one path component. With
    // "..", for example, "version-service/../versions" would land in the output root.
    for (const char* product : {"", "..", "a/b"}) {
        o = options_;
        o.product = product;
        EXPECT_FALSE(make_build::MakeBuild(o, &build, &error)) << product;
        EXPECT_NE(error.find("is no single folder name"), std::string::npos) << error;
    }
}

// The content bytes of a table object of the build, found through the CDN
// configuration's archives and decoded as the client does.
std::vector<uint8_t> ReadTable(const make_build::Options& options, const make_build::Build& build,
                               const make_build::TableKeys& keys) {
    // Searches the archives one by one through their indices, with no use of the group index, so a
    // table can be found even when the merge is what a test is checking.
    for (const quonKey& archive : build.archives) {
        const std::string index =
            ReadAll(make_build::CdnFilePath(options, "data", archive, ".index"));
        quonCdnIndex member;
        // An index that does not load is passed over; if the object was in that archive, the
        // search ends in the failure below.
        if (member.LoadFromMemory(archive, reinterpret_cast<const uint8_t*>(index.data()),
                                  static_cast<uint32_t>(index.size())) != 0)
            continue;
        uint64_t offset = 0;
        uint32_t size = 0;
        if (member.Find(keys.eKey.bytes, 16, &offset, &size) != 0) continue;
        std::string bytes =
            ReadAll(make_build::CdnFilePath(options, "data", archive)).substr(offset, size);
        // The decoder writes into a buffer of given size, so the content size recorded in the keys
        // must be exact.
        std::vector<uint8_t> content(keys.cSize);
        // The e-spec is a literal because MakeBuild stores its tables in this encoding whatever
        // options.eSpec says. EXPECT is used since GoogleTest's ASSERT macros cannot return from a
        // function that has a result.
        EXPECT_EQ(quonDecodeFile(content.data(), static_cast<uint32_t>(content.size()),
                                 reinterpret_cast<uint8_t*>(bytes.data()), size, keys.eKey.bytes,
                                 "b:256K*=z", 16, false, nullptr, nullptr, true, nullptr),
                  0);
        return content;
    }
    // Records the failure and returns an empty vector; the caller's ASSERT on loading the table
    // then ends the test.
    ADD_FAILURE() << "table object not found";
    return {};
}

// Opens the build configuration, encoding table, install manifest and download manifest with the
// client's readers and compares what they say with the Build and the input files.
TEST_F(MakeBuildTest, TheBuildsTablesReadBackThroughTheClient) {
    options_.tags = {{"Text", 1, "*.txt"}, {"Sub", 1, "sub/*"}};
    // Content that does not shrink is stored plain.
    std::mt19937 random(9);
    std::string noise(4000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    std::ofstream(input_ + "/noise", std::ios::binary) << noise;
    make_build::Build build;
    std::string error;
    ASSERT_TRUE(make_build::MakeBuild(options_, &build, &error)) << error;
    for (const make_build::File& f : build.files) {
        if (f.cSize == 0) continue;
        EXPECT_EQ(f.eSpec, f.path == "noise" ? "n" : "z") << f.path;
        if (f.path == "noise") {
            // Plain storage adds nothing around the bytes, so content and object have one MD5.
            EXPECT_TRUE(f.eKey == f.cKey);
        }
    }
    // The build configuration validates and names the three tables.
    quonBuildConfig config;
    quonBuildConfigReader reader(&config);
    ASSERT_TRUE(reader.ParseLines(build.buildConfig.data(), build.buildConfig.size()));
    EXPECT_TRUE(config.encoding.encodingKey == build.encoding.eKey);
    EXPECT_EQ(ReadAll(make_build::CdnFilePath(options_, "config", build.buildConfigKey)),
              build.buildConfig);

    const std::vector<uint8_t> en = ReadTable(options_, build, build.encoding);
    quonEncodingTable table;
    ASSERT_EQ(table.Load(en.data(), en.size()), 0);
    for (const make_build::File& f : build.files) {
        SCOPED_TRACE(f.path);
        quonFileInfo info{};
        // The lookup runs for the empty file too: it has no object, yet the table lists it, with
        // size 0 and e-spec "n".
        ASSERT_EQ(table.FindByCKey(f.cKey.bytes, 16, &info), 0);
        EXPECT_EQ(memcmp(info.eKey, f.eKey.bytes, 16), 0);
        EXPECT_EQ(info.contentSize, f.cSize);
        EXPECT_STREQ(info.eSpec, f.cSize == 0 ? "n" : f.eSpec.c_str());
        // The object decodes by the e-spec the table gives it, as the client reads it.
        if (f.cSize == 0) continue;
        const std::string object =
            ReadAll(make_build::CdnFilePath(options_, "data", build.archives[f.archive]))
                .substr(f.offset, f.eSize);
        // The decoder takes a pointer to writable input, so the object is copied out of the string
        // first.
        std::vector<uint8_t> encoded(object.begin(), object.end()), content(f.cSize);
        EXPECT_EQ(
            quonDecodeFile(content.data(), uint32_t(content.size()), encoded.data(), f.eSize,
                           f.eKey.bytes, info.eSpec, 16, false, nullptr, nullptr, true, nullptr),
            0);
        const std::string original = ReadAll(input_ + "/" + f.path);
        EXPECT_EQ(content, std::vector<uint8_t>(original.begin(), original.end()));
    }
    quonFileInfo info{};
    EXPECT_EQ(table.FindByCKey(build.install.cKey.bytes, 16, &info),
              0);  // the manifests are listed
    EXPECT_STREQ(info.eSpec, "b:256K*=z");

    const std::vector<uint8_t> in = ReadTable(options_, build, build.install);
    quonInstallManifest install(in.data(), in.size());
    ASSERT_EQ(install.ParseHeader(), 0);
    std::vector<std::string> paths;
    // Captures nothing, so it converts to the plain function pointer the reader wants; the result
    // vector travels through `user`. It returns true after each record and the walk goes on.
    auto collect = [](void* user, const quonInstallManifest::Record& r) {
        static_cast<std::vector<std::string>*>(user)->push_back(r.path);
        return true;
    };
    // The selection is kept in the manifest's tags and must be set before each walk.
    install.Tags().SelectEntries("Text");
    ASSERT_EQ(install.ForEachSelectedEntry(collect, &paths), 0);
    EXPECT_EQ(paths, std::vector<std::string>{"a.txt"});
    // The callback appends, so results of the previous query have to be cleared.
    paths.clear();
    install.Tags().SelectEntries("Text Sub");  // either tag of the one type
    ASSERT_EQ(install.ForEachSelectedEntry(collect, &paths), 0);
    EXPECT_EQ(paths,
              (std::vector<std::string>{"a.txt", "sub/b.bin", "sub/copy.bin", "sub/deep/c"}));
    const std::vector<uint8_t> dl = ReadTable(options_, build, build.download);
    quonDownloadManifest download(dl.data(), dl.size());
    ASSERT_EQ(download.ParseHeader(), 0);
    // Seven input files with the added "noise", less the copy and the empty one, make five.
    EXPECT_EQ(download.EntryCount(), 5u);  // the duplicate once, the empty file not at all
}

TEST_F(MakeBuildTest, PathRefusals) {
    make_build::Build build;
    std::string error;
    fs::create_directories(input_ + "/data");
    std::ofstream(input_ + "/data/x") << "x";
    EXPECT_FALSE(make_build::MakeBuild(options_, &build, &error));
    EXPECT_NE(error.find("top-level \"data/\" folder"), std::string::npos) << error;
    // Removed so that the next refusal can only come from the clash of names.
    fs::remove_all(input_ + "/data");
    // Relies on a case-sensitive file system, where this file stands beside "a.txt". On a client
    // without case sensitivity the two would be one file, hence the refusal.
    std::ofstream(input_ + "/A.TXT") << "x";
    EXPECT_FALSE(make_build::MakeBuild(options_, &build, &error));
    EXPECT_NE(error.find("differ only in case"), std::string::npos) << error;
}

// Eight encoders may finish in any order; equal trees show that the order does not reach the
// archive layout, the keys or the summary.
TEST_F(MakeBuildTest, TheSameBytesOnOneThreadAndOnMany) {
    make_build::Build one, many;
    std::string error;
    options_.threads = 1;
    ASSERT_TRUE(make_build::MakeBuild(options_, &one, &error)) << error;
    const auto tree = Tree(options_.output);
    options_.output = root_.str() + "/many";
    options_.threads = 8;
    ASSERT_TRUE(make_build::MakeBuild(options_, &many, &error)) << error;
    EXPECT_EQ(Tree(options_.output), tree);
}

// Archives are written in steps of at most 1 MiB: objects larger than a step,
// and archives of several of them, arrive whole; a write that cannot be made
// is answered and leaves no partial file.
TEST_F(MakeBuildTest, LargeArchivesArriveWholeAndAFailedWriteIsReported) {
    std::mt19937 random(9);
    // 3 * 1048576 + 77 = 3145805 bytes: longer than three write steps and no multiple of one, so
    // the last step is a short one.
    std::string noise(3 * 1048576 + 77, '\0');  // does not shrink: stored plain
    for (char& c : noise) c = static_cast<char>(random());
    std::ofstream(input_ + "/noise", std::ios::binary) << noise;
    std::ofstream(input_ + "/text", std::ios::binary) << Bytes(2 * 1048576 + 5, 7);
    options_.archiveSizeCap = 64ull << 20;  // everything in one archive
    make_build::Build build;
    std::string error;
    ASSERT_TRUE(make_build::MakeBuild(options_, &build, &error)) << error;
    ASSERT_EQ(build.archives.size(), 1u);
    const std::string archive =
        ReadAll(make_build::CdnFilePath(options_, "data", build.archives[0]));
    uint64_t objects = 0;
    for (const auto& f : build.files) {
        if (f.eSize == 0) continue;
        SCOPED_TRACE(f.path);
        // The lines below read archive memory at this offset, so the test has to stop here if the
        // range does not fit.
        ASSERT_LE(f.offset + f.eSize, archive.size());
        if (f.path == "noise") {
            EXPECT_EQ(f.eSpec, "n");
            EXPECT_EQ(archive.compare(f.offset, f.eSize, noise), 0);
        }
        quonKey eKey;
        zcMD5(eKey.bytes, archive.data() + f.offset, f.eSize);
        EXPECT_TRUE(eKey == f.eKey);
        if (f.path != "sub/copy.bin") objects += f.eSize;  // stored once with sub/b.bin
    }
    // The build's tables are objects of the archive as well.
    objects += build.install.eSize + build.download.eSize + build.encoding.eSize;
    // Equality, not just an upper bound: objects lie back to back, with no padding between them
    // and nothing after the last.
    EXPECT_EQ(archive.size(), objects);

    // The archive folder cannot be made: a file stands where it goes.
    options_.output = root_.str() + "/blocked";
    fs::create_directories(options_.output + "/" + options_.cdnPath);
    // A plain file named "data" makes it impossible to create the folders below it, which forces
    // the write failure without depending on permissions or a full disk.
    std::ofstream(options_.output + "/" + options_.cdnPath + "/data") << "x";
    EXPECT_FALSE(make_build::MakeBuild(options_, &build, &error));
    EXPECT_NE(error.find("cannot write archive"), std::string::npos) << error;
    for (const auto& e : fs::recursive_directory_iterator(options_.output))
        EXPECT_EQ(e.path().string().find(".partial"), std::string::npos) << e.path();
}

// Combines both sources of tags and runs the same queries against the install and the download
// manifest, which must agree on what is selected.
TEST_F(MakeBuildTest, TagsFromTheCommandLineAndAJsonFileBesideTheFolder) {
    // Type 1 from the options (a tag named twice is one tag matching either
    // pattern), type 2 from the JSON file beside the folder.
    options_.tags = {{"Text", 1, "*.txt"}, {"Text", 1, "sub/*"}, {"Zed", 1, "z"}};
    // The name is the input folder's path plus ".tags.json". It is read because tagsFile is empty,
    // and being beside the folder it is not packed.
    std::ofstream(input_ + ".tags.json") << R"([
        {"name": "Sub", "type": 2, "patterns": ["sub/*"]},
        {"name": "Deep", "type": 2, "pattern": "sub/deep/*"}
    ])";
    make_build::Build build;
    std::string error;
    ASSERT_TRUE(make_build::MakeBuild(options_, &build, &error)) << error;
    const std::vector<uint8_t> in = ReadTable(options_, build, build.install);
    quonInstallManifest install(in.data(), in.size());
    ASSERT_EQ(install.ParseHeader(), 0);
    const std::vector<uint8_t> dl = ReadTable(options_, build, build.download);
    quonDownloadManifest download(dl.data(), dl.size());
    ASSERT_EQ(download.ParseHeader(), 0);
    // Download entries are the objects in path order: a.txt 0, sub/b.bin and
    // its copy 1, sub/deep/c 2, z 3; the empty file has none.
    struct Query {
        const char* query;
        // The install manifest answers with paths, so a file and its duplicate both appear.
        std::vector<std::string> paths;
        // The download manifest answers with entry positions, so a file and its duplicate appear
        // once.
        std::vector<uint32_t> downloads;
    };
    const std::vector<std::string> sub = {"sub/b.bin", "sub/copy.bin", "sub/deep/c"};
    // Within one type any named tag is enough, but every type has to be satisfied. For "Text Sub",
    // a.txt carries Text but no type 2 tag and drops out, z carries neither named tag, and the
    // three files under "sub/" carry both. They give positions 1 and 2, as b.bin and its copy
    // share one object.
    const Query queries[] = {
        {"Text Sub", sub, {1, 2}},
        {"Text Deep", {"sub/deep/c"}, {2}},
        // Type 2 named by none: an entry needs every tag of it (Sub and Deep).
        {"Text", {"sub/deep/c"}, {2}},
        {"Zed", {}, {}},
        {"Text Zed Sub", sub, {1, 2}},
        {"Sub", {}, {}},  // type 1 named by none: Text and Zed together, which no file has
        {"Text Deep:Text Sub", sub, {1, 2}},  // groups add up
        {"", {}, {}},
    };
    for (const Query& q : queries) {
        SCOPED_TRACE(q.query);
        std::vector<std::string> paths;
        // Replaces the selection of the previous query: "Zed" must come back empty although "Text"
        // before it selected a file.
        install.Tags().SelectEntries(q.query);
        ASSERT_EQ(install.ForEachSelectedEntry(
                      [](void* user, const quonInstallManifest::Record& r) {
                          static_cast<std::vector<std::string>*>(user)->push_back(r.path);
                          return true;
                      },
                      &paths),
                  0);
        EXPECT_EQ(paths, q.paths);
        std::vector<uint32_t> downloads;
        // Takes the query with the call, where the install manifest needs a separate selection
        // first.
        ASSERT_EQ(download.ForEachSelectedEntry(
                      q.query,
                      [](void* user, const quonDownloadManifest::Record& r) {
                          static_cast<std::vector<uint32_t>*>(user)->push_back(r.index);
                          return true;
                      },
                      &downloads),
                  0);
        EXPECT_EQ(downloads, q.downloads);
    }
}

TEST_F(MakeBuildTest, RefusesBadTagsAndHugeFiles) {
    struct Case {
        const char* json;
        const char* error;
    };
    // Each text breaks one rule and is paired with part of the expected message. 70000 does not
    // fit the 16-bit type. "sub/../../x" comes second in its list, after an acceptable pattern, so
    // checking only the first would let it through.
    const Case cases[] = {
        {"{", "tags must be a JSON array"},
        {R"([{"type": 1, "pattern": "*"}])", "every tag needs a \"name\" text"},
        {R"([{"name": "A", "type": 70000, "pattern": "*"}])", "must be a number from 0 to 65535"},
        {R"([{"name": "A"}])", "tag 'A' names no \"pattern\""},
        {R"([{"name": "A", "pattern": "/etc/*"}])", "pattern '/etc/*' is empty or absolute"},
        {R"([{"name": "A", "patterns": ["ok", "sub/../../x"]}])",
         "pattern 'sub/../../x' climbs out with \"..\""},
        {R"([{"name": "A", "type": 1, "pattern": "a"}, {"name": "A", "type": 2, "pattern": "b"}])",
         "tag 'A' is given with two types"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        options_.tagsFile = root_.str() + "/tags.json";
        // Opening the stream truncates the file, so each case replaces the one before.
        std::ofstream(options_.tagsFile) << c.json;
        make_build::Build build;
        std::string error;
        EXPECT_FALSE(make_build::MakeBuild(options_, &build, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // A tag file named in the options must exist; only the default one beside the input folder may
    // be absent.
    options_.tagsFile = root_.str() + "/absent.json";
    make_build::Build build;
    std::string error;
    EXPECT_FALSE(make_build::MakeBuild(options_, &build, &error));
    EXPECT_NE(error.find("cannot read the tag file"), std::string::npos) << error;

    // A file of 4 GiB is refused before it is read (a sparse file).
    options_.tagsFile.clear();
    // 1 << 32 is 4294967296, one more than a uint32_t can hold, and File keeps encoded sizes and
    // offsets in 32 bits. Growing the file writes no data, so the test needs no 4 GiB of disk
    // where sparse files are supported.
    fs::resize_file(fs::path(input_) / "z", 1ull << 32);
    EXPECT_FALSE(make_build::MakeBuild(options_, &build, &error));
    EXPECT_NE(error.find("is 4 GiB or larger"), std::string::npos) << error;
}

}  // namespace

namespace {

// The stored bytes of an object of the archives under `directory`.
std::string ReadObject(const make_build::Options& options, const std::vector<quonKey>& archives,
                       const char* directory, const quonKey& key) {
    // The search is the same as in ReadTable, but `directory` chooses between the data and the
    // patch archives, and the bytes come back as stored, without decoding.
    for (const quonKey& archive : archives) {
        const std::string index =
            ReadAll(make_build::CdnFilePath(options, directory, archive, ".index"));
        quonCdnIndex member;
        uint64_t offset = 0;
        uint32_t size = 0;
        // The order matters: Find runs only on an index that has loaded, and `offset` and `size`
        // are used only after Find succeeds.
        if (member.LoadFromMemory(archive, reinterpret_cast<const uint8_t*>(index.data()),
                                  static_cast<uint32_t>(index.size())) != 0 ||
            member.Find(key.bytes, 16, &offset, &size) != 0)
            continue;
        return ReadAll(make_build::CdnFilePath(options, directory, archive)).substr(offset, size);
    }
    ADD_FAILURE() << "object " << make_build::KeyHex(key) << " not in " << directory;
    return {};
}

// The result refers into build.files, so it is valid only while that Build lives and its list is
// unchanged.
const make_build::File& FileAt(const make_build::Build& build, const std::string& path) {
    for (const make_build::File& f : build.files)
        if (f.path == path) return f;
    // Static, so that the reference returned for an unknown path stays valid after the function
    // ends.
    static const make_build::File none;
    ADD_FAILURE() << path;
    return none;
}

}  // namespace

// A second build with patches from the first: "a.txt" and "z" changed (a
// few bytes each), the rest kept. Every patch table reads back through the
// client's readers and every patch rebuilds its target. A third build keeps
// the content under another e-spec: its files are re-encodings.
TEST_F(MakeBuildTest, PatchesFromAnEarlierBuildReadBackThroughTheClient) {
    // Splits files into 1 KiB blocks, each compressed on its own. Block diffs need both builds
    // stored as block tables, which the default "z" would not give.
    options_.eSpec = "b:{1K*=z}";
    make_build::Build a;
    std::string error;
    ASSERT_TRUE(make_build::MakeBuild(options_, &a, &error)) << error;
    const std::string base = root_.str() + "/base";
    // Taken before the edits below, since the patch base must hold the files as the first build
    // saw them.
    fs::copy(input_, base, fs::copy_options::recursive);
    // The second build goes to the same output and writes its own summary.json there, while the
    // third still needs the first build's; hence the copy.
    fs::copy_file(options_.output + "/summary.json", root_.str() + "/base.json");

    std::string text = ReadAll(input_ + "/a.txt"), z = ReadAll(input_ + "/z");
    // Both edits keep the file's length and stay within one block: byte 1500 lies in the second
    // KiB of a.txt (1024 to 2047), bytes 100 to 102 in the first of z. The letters X, Y and Z do
    // not occur in the original, so all three bytes change.
    text[1500] ^= 1;
    z.replace(100, 3, "XYZ");
    std::ofstream(input_ + "/a.txt", std::ios::binary) << text;
    std::ofstream(input_ + "/z", std::ios::binary) << z;
    options_.patchBaseInput = base;
    options_.patchBaseSummary = root_.str() + "/base.json";
    options_.patchIndex = true;
    make_build::Build b;
    ASSERT_TRUE(make_build::MakeBuild(options_, &b, &error)) << error;

    std::map<std::string, std::vector<make_build::Patch>> patches;
    // Grouping keeps the order within each path; the loop below relies on the bsdiff patch coming
    // first and the block diff second.
    for (const make_build::Patch& p : b.patches) patches[p.path].push_back(p);
    ASSERT_EQ(patches["a.txt"].size(), 2u);  // bsdiff and block diff
    ASSERT_EQ(patches["z"].size(), 2u);
    // No other path has an entry, so unchanged files get no patch.
    EXPECT_EQ(patches.size(), 2u);
    ASSERT_FALSE(b.patchArchives.empty());

    // The build configuration names manifest, configuration and index; the
    // CDN configuration the patch archives.
    quonBuildConfig config;
    quonBuildConfigReader buildReader(&config);
    ASSERT_TRUE(buildReader.ParseLines(b.buildConfig.data(), b.buildConfig.size()));
    EXPECT_TRUE(config.patchManifestKey == b.patchManifestKey);
    EXPECT_EQ(config.patchManifestSize, b.patchManifestSize);
    EXPECT_TRUE(config.patchConfigKey == b.patchConfigKey);
    EXPECT_TRUE(config.patchIndex.encodingKey == b.patchIndex.eKey);
    quonCdnConfig cdn;
    quonCdnConfigReader cdnReader(&cdn);
    ASSERT_TRUE(cdnReader.ParseLines(b.cdnConfig.data(), b.cdnConfig.size()));
    ASSERT_EQ(cdn.patchArchiveKeys.Count(), b.patchArchives.size());
    EXPECT_TRUE(cdn.patchArchiveGroupKey == b.patchArchiveGroupKey);

    // The patch configuration, stored under its MD5.
    const std::string patchText =
        ReadAll(make_build::CdnFilePath(options_, "config", b.patchConfigKey));
    EXPECT_EQ(patchText, b.patchConfig);
    quonPatchConfig patchConfig;
    quonPatchConfigReader patchReader(&patchConfig);
    ASSERT_TRUE(patchReader.ParseLines(patchText.data(), patchText.size()));
    EXPECT_TRUE(patchConfig.patchManifestKey == b.patchManifestKey);
    ASSERT_EQ(patchConfig.entries.Count(), 2u);

    // The manifest, stored plain in the data archives under its header's MD5.
    const std::string m = ReadObject(options_, b.archives, "data", b.patchManifestKey);
    std::vector<uint8_t> manifestBytes(m.begin(), m.end());
    quonPatchManifest manifest;
    ASSERT_EQ(manifest.SetData(manifestBytes, b.patchManifestKey), 0);

    // Not const, because the third build reuses it. `index` is parsed again straight after the new
    // bytes are assigned and is not consulted in between.
    std::vector<uint8_t> indexBytes = ReadTable(options_, b, b.patchIndex);
    quonPatchIndex index;
    ASSERT_EQ(index.Parse(indexBytes.data(), indexBytes.size(), false), 0);

    for (const std::string path : {"a.txt", "z"}) {
        SCOPED_TRACE(path);
        const make_build::File& was = FileAt(a, path);
        const make_build::File& now = FileAt(b, path);
        const make_build::Patch& bs = patches[path][0];
        const make_build::Patch& block = patches[path][1];
        ASSERT_EQ(bs.type, make_build::Patch::kBsDiff);
        ASSERT_EQ(block.type, make_build::Patch::kBlockDiff);
        EXPECT_TRUE(bs.baseEKey == was.eKey);

        quonPatchRecord records[2];
        // The manifest is asked by content key, whereas the index below goes by e-key. The array
        // has room for two records, so an unexpected second one would show in the count.
        ASSERT_EQ(manifest.FindRecords(records, 2, now.cKey.bytes), 1u);
        EXPECT_EQ(memcmp(records[0].baseKey, was.eKey.bytes, 16), 0);
        EXPECT_EQ(memcmp(records[0].patchKey, bs.patchKey.bytes, 16), 0);
        EXPECT_EQ(records[0].patchSize, bs.patchSize);
        // The base size is that of the decoded content, since a bsdiff patch works on content and
        // not on encoded bytes.
        EXPECT_EQ(records[0].baseSize, was.cSize);

        const quonPatchRecord* target = index.FindPatchForTarget(now.eKey.bytes);
        ASSERT_NE(target, nullptr);
        EXPECT_EQ(memcmp(target->patchKey, bs.patchKey.bytes, 16), 0);
        EXPECT_STREQ(target->baseESpec, "b:{1K*=z}");
        EXPECT_STREQ(target->patchESpec, "n");
        // The same target e-key leads to the block diff here and to the bsdiff patch above. As the
        // checks show, firstKey holds the base's e-key, secondKey the patch's key and value2 the
        // patch's size.
        const quonPatchIndexRecord* keyed = index.FindPatchByKey(now.eKey.bytes);
        ASSERT_NE(keyed, nullptr);
        EXPECT_EQ(memcmp(keyed->firstKey, was.eKey.bytes, 16), 0);
        EXPECT_EQ(memcmp(keyed->secondKey, block.patchKey.bytes, 16), 0);
        EXPECT_EQ(keyed->value2, block.patchSize);
        EXPECT_STREQ(keyed->eSpec, "n");

        // The ZBSDIFF1 patch from the patch archives turns the earlier
        // content into the new one.
        const std::string patch = ReadObject(options_, b.patchArchives, "patch", bs.patchKey);
        ASSERT_EQ(patch.size(), bs.patchSize);
        const std::string before = ReadAll(base + "/" + path), after = ReadAll(input_ + "/" + path);
        std::vector<uint8_t> out(after.size());
        ASSERT_EQ(quonBsPatchApply(out.data(), out.size(),
                                   reinterpret_cast<const uint8_t*>(before.data()), before.size(),
                                   reinterpret_cast<const uint8_t*>(patch.data()), patch.size()),
                  0);
        EXPECT_EQ(std::string(out.begin(), out.end()), after);
        // A patch is of use only if fetching it costs less than fetching the encoded target.
        EXPECT_LT(patch.size(), now.eSize);

        // The block diff holds the target's e-header and only the blocks
        // the base lacks: the one edited 1 KiB block.
        const std::string blocks = ReadObject(options_, b.patchArchives, "patch", block.patchKey);
        // Guards the fixed-offset reads that follow, the last of which ends at byte 14.
        ASSERT_GE(blocks.size(), 18u);
        EXPECT_EQ(uint8_t(blocks[0]), 1);
        EXPECT_EQ(uint8_t(blocks[1]), 20);
        uint32_t count = 0;
        // Copied with memcpy because offset 10 need not be aligned for a 32-bit read.
        memcpy(&count, blocks.data() + 10, 4);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(keyed->value4 + 18, [&] {
            uint32_t t = 0;
            memcpy(&t, blocks.data() + 2, 4);
            return t;
        }());
    }
    // Same content and same encoding as before, so the client already holds the object and the
    // index says nothing about it.
    EXPECT_EQ(index.FindEntryByKey(FileAt(b, "sub/deep/c").eKey.bytes), nullptr);

    // Same blocks, stored plain this time. The patch base is still the first build, so unchanged
    // files now differ from it in encoding alone.
    options_.eSpec = "b:{1K*=n}";
    options_.output = root_.str() + "/out3";
    make_build::Build c;
    ASSERT_TRUE(make_build::MakeBuild(options_, &c, &error)) << error;
    indexBytes = ReadTable(options_, c, c.patchIndex);
    ASSERT_EQ(index.Parse(indexBytes.data(), indexBytes.size(), false), 0);
    uint32_t reEncoded = 0;
    for (const make_build::Patch& p : c.patches)
        reEncoded += p.type == make_build::Patch::kReEncode;
    // The changed a.txt and z are not counted, as their content differs from the base, and the
    // empty file has no object.
    EXPECT_EQ(reEncoded, 2u);  // sub/b.bin (its copy shares the object) and sub/deep/c
    const quonPatchEntry* entry = index.FindEntryByKey(FileAt(c, "sub/deep/c").eKey.bytes);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(memcmp(entry->baseKey, FileAt(a, "sub/deep/c").eKey.bytes, 16), 0);
    EXPECT_EQ(entry->baseValue, 700u);
    // The entry names the encoding of the earlier object, not of the new one, with its content
    // size of 700 in baseValue.
    EXPECT_STREQ(entry->eSpec, "b:{1K*=z}");
}

// The earlier build must be what its summary says; without a summary, or
// with a changed file, the build is refused.
TEST_F(MakeBuildTest, PatchesRefuseAnEarlierBuildThatDoesNotMatchItsSummary) {
    make_build::Build a, b;
    std::string error;
    ASSERT_TRUE(make_build::MakeBuild(options_, &a, &error)) << error;
    const std::string base = root_.str() + "/base";
    fs::copy(input_, base, fs::copy_options::recursive);
    // Gives the two builds a file with differing content, so there is something to patch.
    std::ofstream(input_ + "/z", std::ios::binary) << Bytes(5000, 5);
    options_.patchBaseInput = base;
    options_.patchBaseSummary = root_.str() + "/missing.json";
    EXPECT_FALSE(make_build::MakeBuild(options_, &b, &error));
    EXPECT_NE(error.find("summary"), std::string::npos) << error;
    fs::copy_file(options_.output + "/summary.json", root_.str() + "/base.json");
    options_.patchBaseSummary = root_.str() + "/base.json";
    // Five bytes where the summary recorded a 5000-byte file. A patch made from these would not
    // apply to what clients of the earlier build hold, so the build must stop and name the file.
    std::ofstream(base + "/z", std::ios::binary) << "other";
    EXPECT_FALSE(make_build::MakeBuild(options_, &b, &error));
    EXPECT_NE(error.find("'z'"), std::string::npos) << error;
}
