#include "legacy/streaming/streaming_layer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/file/file_system.h"
#include "legacy/streaming/download.h"
#include "legacy/streaming/manifest.h"
#include "platform/test_root.h"

namespace Korvalen::Streaming {
namespace {

class StreamingLayerTest : public ::testing::Test {
protected:
    StreamingLayerTest() : root_("streaming_layer"), game_(root_.str() + "/game") {
        std::filesystem::create_directories(game_ + "/local");
        std::ofstream(game_ + "/a.bin") << "local a";
        std::ofstream(game_ + "/b.bin") << "local b";
        EXPECT_TRUE(InstallStreamingLayer());
        AddEntry(game_ + "/a.bin", 100);
        AddEntry(game_ + "/c.bin", 300);
        AddEntry(game_ + "/maps", 0);
        AddEntry(game_ + "/maps/m1/d.bin", 5);
    }
    ~StreamingLayerTest() override { UninstallStreamingLayer(); }

    void AddEntry(const std::string& path, int64_t size) {
        ManifestInfo* manifest = GetManifestInfo();
        FileEntry& entry = manifest->fileEntries[manifest->fileIds.GetId(path.c_str())];
        entry.localPath = path;
        entry.size = size;
        entry.present = true;
    }

    platform::ScopedTestRoot root_;
    const std::string game_;
};

TEST_F(StreamingLayerTest, ManifestFilesAppearInPathQueries) {
    EXPECT_EQ(File::GetPathKind((game_ + "/c.bin").c_str()), File::kPathFile);
    EXPECT_EQ(File::GetPathKind((game_ + "/maps").c_str()), File::kPathDirectory);
    EXPECT_EQ(File::GetPathKind((game_ + "/b.bin").c_str()), File::kPathFile);
    EXPECT_EQ(File::GetPathKind((game_ + "/none.bin").c_str()), File::kPathMissing);

    File::FileInfo info{};
    ASSERT_TRUE(File::GetPathInfo((game_ + "/c.bin").c_str(), &info));
    EXPECT_EQ(info.size, 300u);
    EXPECT_EQ(info.kind, File::kPathFile);
    EXPECT_EQ(info.attributes, static_cast<uint32_t>(File::kAttributeRegular));
    // A local file of a manifest path describes itself.
    ASSERT_TRUE(File::GetPathInfo((game_ + "/a.bin").c_str(), &info));
    EXPECT_EQ(info.size, 7u);
}

TEST_F(StreamingLayerTest, DeletingAManifestFileKeepsItsLocalBytes) {
    EXPECT_TRUE(File::Delete((game_ + "/a.bin").c_str()));
    EXPECT_TRUE(std::filesystem::exists(game_ + "/a.bin"));
    EXPECT_TRUE(File::Delete((game_ + "/b.bin").c_str()));
    EXPECT_FALSE(std::filesystem::exists(game_ + "/b.bin"));
}

TEST_F(StreamingLayerTest, EnumerationMergesLocalAndManifestEntries) {
    std::vector<std::pair<std::string, bool>> seen;
    ASSERT_TRUE(File::EnumerateDirectory(
        game_.c_str(), &seen,
        [](const File::DirectoryEntry* entry) {
            static_cast<std::vector<std::pair<std::string, bool>>*>(entry->user)
                ->emplace_back(entry->name, entry->isDirectory != 0);
            return true;
        },
        false));
    const std::vector<std::pair<std::string, bool>> expected{
        {"a.bin", false}, {"b.bin", false}, {"c.bin", false}, {"local", true}, {"maps/m1", true}};
    EXPECT_EQ(seen, expected);
    // A callback that stops ends the walk.
    int calls = 0;
    EXPECT_FALSE(File::EnumerateDirectory(
        game_.c_str(), &calls,
        [](const File::DirectoryEntry* entry) {
            ++*static_cast<int*>(entry->user);
            return false;
        },
        false));
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace Korvalen::Streaming
