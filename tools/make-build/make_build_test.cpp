#include "tools/make-build/make_build.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "core/zc/zc_md5.h"
#include "platform/test_root.h"
#include "quon/src/config/cdn_config.h"
#include "quon/src/download/cdn_index.h"
#include "quon/src/download/cdn_index_merge.h"
#include "quon/src/download/cdn_index_set.h"

namespace {

namespace fs = std::filesystem;

std::string Bytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>('a' + random() % 4);  // compressible
    return s;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file under a folder with its bytes.
std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            files[fs::relative(e.path(), root).generic_string()] = ReadAll(e.path());
    return files;
}

class MakeBuildTest : public ::testing::Test {
protected:
    MakeBuildTest() : root_("make_build") {
        input_ = root_.str() + "/input";
        const std::map<std::string, std::string> files = {
            {"a.txt", Bytes(3000, 1)},
            {"sub/b.bin", Bytes(20000, 2)},
            {"sub/copy.bin", Bytes(20000, 2)},
            {"sub/deep/c", Bytes(700, 3)},
            {"empty", ""},
            {"z", Bytes(5000, 4)},
        };
        for (const auto& [path, bytes] : files) {
            fs::create_directories(fs::path(input_ + "/" + path).parent_path());
            std::ofstream(input_ + "/" + path, std::ios::binary) << bytes;
        }
        options_.input = input_;
        options_.output = root_.str() + "/out";
        options_.archiveSizeCap = 2000;  // several archives
    }
    platform::ScopedTestRoot root_;
    std::string input_;
    make_build::Options options_;
};

TEST_F(MakeBuildTest, WritesArchivesIndicesAndTheCdnConfiguration) {
    make_build::Build build;
    std::string error;
    ASSERT_TRUE(make_build::MakeBuild(options_, &build, &error)) << error;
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
    for (size_t a = 0; a < build.archives.size(); ++a) {
        const std::string index =
            ReadAll(make_build::CdnFilePath(options_, "data", build.archives[a], ".index"));
        EXPECT_EQ(index.size(), config.archiveIndexSizes[a]);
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
    set.initialized = true;
    for (const auto& f : build.files) {
        if (f.eSize == 0) continue;
        SCOPED_TRACE(f.path);
        quonCdnIndexLookup lookup;
        lookup.key = f.eKey;
        ASSERT_EQ(set.LookupLocked(&lookup), 0);
        EXPECT_TRUE(lookup.archiveKey == build.archives[f.archive]);
        EXPECT_EQ(lookup.offset, f.offset);
        EXPECT_EQ(lookup.size, f.eSize);
        const std::string archive =
            ReadAll(make_build::CdnFilePath(options_, "data", lookup.archiveKey));
        quonKey eKey;
        zcMD5(eKey.bytes, archive.data() + lookup.offset, lookup.size);
        EXPECT_TRUE(eKey == f.eKey);  // the object's bytes are there
    }
    EXPECT_TRUE(fs::exists(options_.output + "/summary.json"));
}

TEST_F(MakeBuildTest, TheSameInputGivesTheSameBytes) {
    make_build::Build first, second;
    std::string error;
    ASSERT_TRUE(make_build::MakeBuild(options_, &first, &error)) << error;
    const auto tree = Tree(options_.output);
    options_.output = root_.str() + "/again";
    ASSERT_TRUE(make_build::MakeBuild(options_, &second, &error)) << error;
    EXPECT_EQ(Tree(options_.output), tree);
    for (const auto& [path, bytes] : tree)
        EXPECT_EQ(path.find(".partial"), std::string::npos) << path;
}

TEST_F(MakeBuildTest, Refusals) {
    make_build::Build build;
    std::string error;
    make_build::Options o = options_;
    o.input = root_.str() + "/missing";
    EXPECT_FALSE(make_build::MakeBuild(o, &build, &error));
    EXPECT_NE(error.find("is not a folder"), std::string::npos);
    o = options_;
    o.eSpec = "q:nonsense";
    EXPECT_FALSE(make_build::MakeBuild(o, &build, &error));
    EXPECT_NE(error.find("cannot encode with e-spec 'q:nonsense'"), std::string::npos);
    o = options_;
    fs::create_symlink("/etc/passwd", input_ + "/link");
    EXPECT_FALSE(make_build::MakeBuild(o, &build, &error));
    EXPECT_NE(error.find("is a symbolic link"), std::string::npos);
}

}  // namespace
