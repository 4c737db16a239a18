// A legacy archive streamed from the stand-in server: its local partial file
// starts with every other block, the archive is opened through the file API's
// streaming layer and read file by file through the archive library, and the
// server is asked for exactly the blocks that were missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "legacy/archive/archive_test_support.h"
#include "legacy/archive/file_api.h"
#include "legacy/archive/global_context.h"
#include "legacy/archive/tables.h"
#include "legacy/archive/write_pass.h"
#include "legacy/storage/partial_file.h"
#include "legacy/storage/storage_test_support.h"
#include "legacy/streaming/locality.h"
#include "legacy/streaming/manifest.h"
#include "legacy/streaming/streaming_layer.h"
#include "platform/test_root.h"
#include "tools/platform-server/platform_server.h"

namespace {

using Korvalen::Tessolm::Archive;
using Korvalen::Tessolm::Testing::ArchiveWriter;
using Korvalen::Tessolm::Testing::FixtureFile;
using System_Tessolm::FileRef;
namespace Storage = Korvalen::Storage;
namespace Streaming = Korvalen::Streaming;

constexpr uint64_t kBlock = 0x4000;
constexpr int32_t kTag = 3;

// Text with runs of zeros and some noise, so that sectors compress but not to nothing.
std::string Content(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::string out;
    while (out.size() < n) {
        out += "entry " + std::to_string(random() % 100000) + " of the streamed data;";
        out.append(random() % 64, '\0');
    }
    out.resize(n);
    return out;
}

class StreamedArchiveTest : public ::testing::Test {
protected:
    StreamedArchiveTest() : root_("streamed_archive"), server_(root_.str() + "/www") {
        Storage::SetPartialRetrySleep([](uint32_t) {});
        ArchiveWriter writer;
        const uint32_t sizes[] = {9000, 40000, 3000, 25000, 17000, 60000, 1200, 33000, 21000};
        for (uint32_t i = 0; i < std::size(sizes); ++i) {
            FixtureFile file{"data\\file" + std::to_string(i) + ".bin", Content(sizes[i], i + 1)};
            file.sectors = i % 3 == 1;
            file.compress = i % 3 == 2;
            files_.push_back(file);
        }
        writer.files = files_;
        archive_ = writer.Build();
        blocks_ = writer.blocks;
        std::filesystem::create_directories(root_.str() + "/www/cdn/data");
        std::filesystem::create_directories(root_.str() + "/game");
        Korvalen::Tessolm::Testing::WriteFile(root_.str() + "/www/cdn/data/base.rvk", archive_);
        path_ = root_.str() + "/game/base.rvk";
        SeedEveryOtherBlock();

        EXPECT_TRUE(Streaming::InstallStreamingLayer());
        Streaming::ManifestInfo* manifest = Streaming::GetManifestInfo();
        Streaming::ServerItem& item = manifest->servers["cdn"];
        item.name = "cdn";
        item.location = server_.BaseUrl(server_.AddListener()) + "/cdn/";
        item.maxRetry = 2;
        Streaming::FileEntry& entry = manifest->fileEntries[manifest->fileIds.GetId(path_.c_str())];
        entry.localPath = path_;
        entry.remoteDirectory = "data/";
        entry.remoteName = "base.rvk";
        entry.size = int64_t(archive_.size());
        entry.contentTag = kTag;
        entry.present = true;
    }
    ~StreamedArchiveTest() override {
        Streaming::UninstallStreamingLayer();
        Storage::SetPartialRetrySleep(nullptr);
    }

    uint64_t BlockCount() const { return (archive_.size() + kBlock - 1) / kBlock; }

    // The local partial file holds the even blocks only.
    void SeedEveryOtherBlock() {
        Korvalen::File::Stack local;
        Korvalen::File::Stack::AcquireLocal(local);
        std::unique_ptr<Storage::PartialFile> partial(
            Storage::OpenPartialFile(local, path_.c_str(), archive_.size(), kTag, nullptr));
        ASSERT_TRUE(partial);
        for (uint64_t b = 0; b < BlockCount(); b += 2) {
            const uint64_t at = b * kBlock;
            const uint64_t length = std::min<uint64_t>(kBlock, archive_.size() - at);
            ASSERT_TRUE(partial->WriteAndMark(archive_.data() + at, int64_t(at), int64_t(length)));
        }
    }

    // Whether the stored bytes of the file lie in the given blocks only.
    bool StoredIn(size_t index, const std::set<uint64_t>& blocks) const {
        const Korvalen::Tessolm::BlockEntry& e = blocks_[index];
        if (e.storedSize == 0) return true;
        for (uint64_t b = e.filePos / kBlock; b <= (e.filePos + e.storedSize - 1) / kBlock; ++b)
            if (!blocks.count(b)) return false;
        return true;
    }

    // The blocks the server was asked for; every request must be one whole
    // block of the archive.
    std::set<uint64_t> RequestedBlocks() {
        std::set<uint64_t> requested;
        for (const platform_server::LogEntry& entry : server_.Log()) {
            EXPECT_EQ(entry.path, "/cdn/data/base.rvk");
            unsigned long long first = 0, last = 0;
            EXPECT_EQ(std::sscanf(entry.range.c_str(), "bytes=%llu-%llu", &first, &last), 2)
                << entry.range;
            EXPECT_EQ(first % kBlock, 0u) << entry.range;
            EXPECT_EQ(last + 1, std::min<uint64_t>(first + kBlock, archive_.size())) << entry.range;
            requested.insert(first / kBlock);
        }
        return requested;
    }

    std::string ReadWhole(Archive* archive, const std::string& name) {
        FileRef file;
        if (Korvalen::Tessolm::SFileOpenFileEx(nullptr, archive->handle, name.c_str(), 0, &file) !=
            1)
            return "<not opened>";
        std::string out(Korvalen::Tessolm::GetFileSize(file), '\0');
        uint32_t read = 0;
        if (!out.empty() &&
            !Korvalen::Tessolm::SFileReadFile(file, out.data(), uint32_t(out.size()), &read))
            return "<not read>";
        out.resize(read);
        return out;
    }

    platform::ScopedTestRoot root_;
    platform_server::Server server_;
    std::vector<FixtureFile> files_;
    std::vector<Korvalen::Tessolm::BlockEntry> blocks_;
    std::string archive_;
    std::string path_;
};

TEST_F(StreamedArchiveTest, ReadsEveryFileFetchingOnlyTheMissingBlocks) {
    Archive* archive = Korvalen::Tessolm::OpenArchive(path_.c_str(), 0);
    ASSERT_NE(archive, nullptr);
    Korvalen::File::FileRecord* base = archive->archiveFile->baseFile;
    Storage::StorageUnit* unit = Streaming::StreamedUnit(base);
    ASSERT_NE(unit, nullptr);

    // With the tables loaded and written out, the locality helpers see the
    // seeded blocks and the fetched ones, nothing else.
    ASSERT_TRUE(Korvalen::Tessolm::InitializeTables(archive));
    Storage::Testing::AwaitQueuedWrites(unit);
    std::set<uint64_t> resident = RequestedBlocks();
    for (uint64_t b = 0; b < BlockCount(); b += 2) resident.insert(b);
    std::set<int> answers;
    for (size_t i = 0; i < files_.size(); ++i) {
        const int expected = StoredIn(i, resident) ? 1 : 0;
        EXPECT_EQ(Streaming::IsArchivedFileLocal(files_[i].name.c_str(),
                                                 System_Tessolm::HandleValue(archive->handle)),
                  expected)
            << files_[i].name;
        answers.insert(expected);
    }
    EXPECT_EQ(answers, (std::set<int>{0, 1}));

    for (const FixtureFile& f : files_) EXPECT_EQ(ReadWhole(archive, f.name), f.data) << f.name;

    std::set<uint64_t> missing;
    for (uint64_t b = 1; b < BlockCount(); b += 2) missing.insert(b);
    EXPECT_EQ(RequestedBlocks(), missing);

    // Once the tracker's thread has written them, every block is local.
    Storage::Testing::AwaitQueuedWrites(unit);
    EXPECT_TRUE(unit->IsResident(0, int64_t(archive_.size())));
    for (const FixtureFile& f : files_) {
        FileRef file;
        ASSERT_EQ(
            Korvalen::Tessolm::SFileOpenFileEx(nullptr, archive->handle, f.name.c_str(), 0, &file),
            1);
        EXPECT_EQ(Streaming::IsFileLocal(file), 1) << f.name;
    }
    Korvalen::Tessolm::ReleaseArchive(archive);

    // Opened again, the archive is read from the local disk alone.
    server_.ClearLog();
    archive = Korvalen::Tessolm::OpenArchive(path_.c_str(), 0);
    ASSERT_NE(archive, nullptr);
    for (const FixtureFile& f : files_) EXPECT_EQ(ReadWhole(archive, f.name), f.data) << f.name;
    EXPECT_TRUE(server_.Log().empty());
    Korvalen::Tessolm::ReleaseArchive(archive);
}

}  // namespace
