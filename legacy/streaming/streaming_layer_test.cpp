/*
 * Drives the streaming layer through the public file calls, over a temporary folder with local
 * files and a manifest filled by hand. The base fixture installs the layer before it adds entries,
 * because uninstalling releases the global manifest they live in. The derived fixture adds a small
 * web server whose log tells whether a read was downloaded or came from the partial file. Checks
 * then compare the bytes with what is on disk, in the log or in the thread's error state. Write
 * switches and the retry sleep are global, so the derived destructor resets them.
 */
#include "legacy/streaming/streaming_layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/debug/error_state.h"
#include "core/file/file_system.h"
#include "legacy/storage/storage_test_support.h"
#include "legacy/streaming/download.h"
#include "legacy/streaming/locality.h"
#include "legacy/streaming/manifest.h"
#include "platform/test_root.h"
#include "tools/platform-server/platform_server.h"

namespace Korvalen::Streaming {
namespace {

class StreamingLayerTest : public ::testing::Test {
protected:
    StreamingLayerTest() : root_("streaming_layer"), game_(root_.str() + "/game") {
        std::filesystem::create_directories(game_ + "/local");
        // "a.bin" is both local (7 bytes) and in the manifest (100 bytes), so the size shows which
        // side answered. "b.bin" is only local, "c.bin" only in the manifest.
        std::ofstream(game_ + "/a.bin") << "local a";
        std::ofstream(game_ + "/b.bin") << "local b";
        EXPECT_TRUE(InstallStreamingLayer());
        AddEntry(game_ + "/a.bin", 100);
        AddEntry(game_ + "/c.bin", 300);
        // Size 0 makes this entry a directory.
        AddEntry(game_ + "/maps", 0);
        AddEntry(game_ + "/maps/m1/d.bin", 5);
    }
    // Does nothing more if the test has already uninstalled the layer, since stopping twice
    // returns early.
    ~StreamingLayerTest() override { UninstallStreamingLayer(); }

    void AddEntry(const std::string& path, int64_t size) {
        ManifestInfo* manifest = GetManifestInfo();
        // The id table gives a known path its old id, so adding a path again updates the same
        // entry.
        FileEntry& entry = manifest->fileEntries[manifest->fileIds.GetId(path.c_str())];
        entry.localPath = path;
        entry.size = size;
        entry.present = true;
    }

    // Declared before game_, which is built from it, and removed only after the destructor body
    // has taken the layer off.
    platform::ScopedTestRoot root_;
    const std::string game_;
};

TEST_F(StreamingLayerTest, ManifestFilesAppearInPathQueries) {
    EXPECT_EQ(File::GetPathKind((game_ + "/c.bin").c_str()), File::kPathFile);
    EXPECT_EQ(File::GetPathKind((game_ + "/maps").c_str()), File::kPathDirectory);
    EXPECT_EQ(File::GetPathKind((game_ + "/b.bin").c_str()), File::kPathFile);
    // Neither the manifest nor the disk knows this path, so the answer comes from below the layer.
    EXPECT_EQ(File::GetPathKind((game_ + "/none.bin").c_str()), File::kPathMissing);

    File::FileInfo info{};
    ASSERT_TRUE(File::GetPathInfo((game_ + "/c.bin").c_str(), &info));
    EXPECT_EQ(info.size, 300u);
    EXPECT_EQ(info.kind, File::kPathFile);
    EXPECT_EQ(info.attributes, static_cast<uint32_t>(File::kAttributeRegular));
    // A local file of a manifest path describes itself.
    ASSERT_TRUE(File::GetPathInfo((game_ + "/a.bin").c_str(), &info));
    // The 7 bytes of "local a", not the manifest's 100.
    EXPECT_EQ(info.size, 7u);
}

TEST_F(StreamingLayerTest, DeletingAManifestFileKeepsItsLocalBytes) {
    // Success is reported although nothing is removed; "b.bin" is not in the manifest, so its
    // delete reaches the disk.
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
    // "a.bin" appears once although both sides have it. "maps/m1" is listed because it directly
    // holds a file, while "maps" holds none.
    const std::vector<std::pair<std::string, bool>> expected{
        {"a.bin", false}, {"b.bin", false}, {"c.bin", false}, {"local", true}, {"maps/m1", true}};
    EXPECT_EQ(seen, expected);
    // A callback that stops ends the walk.
    int calls = 0;
    // A callback's false becomes the result of the whole call.
    EXPECT_FALSE(File::EnumerateDirectory(
        game_.c_str(), &calls,
        [](const File::DirectoryEntry* entry) {
            ++*static_cast<int*>(entry->user);
            return false;
        },
        false));
    EXPECT_EQ(calls, 1);
}

// Manifest files served by the stand-in server: "s.bin" of 40,000 bytes.
class StreamedFileTest : public StreamingLayerTest {
protected:
    static constexpr uint64_t kSize = 40000;

    StreamedFileTest() : server_(root_.str() + "/www") {
        // Replaces the wait between download attempts, so a retry does not slow the tests.
        Storage::SetPartialRetrySleep([](uint32_t) {});
        // i * 7 alone repeats every 256 bytes and would make all blocks of 0x4000 bytes alike.
        // Adding i >> 14 shifts each block by one: byte 0 is 0 and byte 16384 is 1, so a block
        // served from the wrong place is noticed.
        for (uint64_t i = 0; i < kSize; ++i) data_ += char((i * 7 + (i >> 14)) & 0xFF);
        std::filesystem::create_directories(root_.str() + "/www/cdn/data");
        std::ofstream(root_.str() + "/www/cdn/data/s.bin", std::ios::binary) << data_;
        const uint32_t listener = server_.AddListener();
        ServerItem& item = GetManifestInfo()->servers["main"];
        item.name = "main";
        // Location, remote directory and remote name join to "/cdn/data/s.bin", the file just
        // written under "www".
        item.location = server_.BaseUrl(listener) + "/cdn/";
        item.maxRetry = 1;
        path_ = game_ + "/s.bin";
        AddRemote(path_, "s.bin", kSize);
    }
    ~StreamedFileTest() override {
        LayerSwitches& switches = GetLayerSwitches();
        switches.writesAllowed = false;
        switches.markOnlyWrites = false;
        Storage::SetPartialRetrySleep(nullptr);
    }

    void AddRemote(const std::string& path, const std::string& name, int64_t size) {
        AddEntry(path, size);
        ManifestInfo* manifest = GetManifestInfo();
        FileEntry& entry = manifest->fileEntries[manifest->fileIds.GetId(path.c_str())];
        entry.remoteDirectory = "data/";
        entry.remoteName = name;
        // The tag is part of what a partial file is matched by; a fixed value lets a later open
        // take up the bytes of an earlier one.
        entry.contentTag = 7;
    }

    File::FileRecord* OpenStreamed(const std::string& path, uint32_t mode = 0x1005) {
        File::FileRecord* file = nullptr;
        EXPECT_TRUE(File::Open(path.c_str(), mode, &file));
        return file;
    }

    // Expects success, so failing reads need a direct ReadAt call. The result is cut to the count
    // that came back, which makes clipped reads visible as shorter strings.
    std::string Read(File::FileRecord* file, uint64_t offset, uint32_t count) {
        std::string out(count, '\0');
        EXPECT_TRUE(File::ReadAt(file, out.data(), offset, &count));
        out.resize(count);
        return out;
    }

    platform_server::Server server_;
    std::string data_;
    std::string path_;
};

TEST_F(StreamedFileTest, OpensOfOnePathShareOneRecordUntilTheLastClose) {
    File::FileRecord* first = OpenStreamed(path_);
    // The different mode makes no difference, because the record is already open.
    File::FileRecord* second = OpenStreamed(path_, 0x1003);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    ASSERT_TRUE(StreamedUnit(first));
    EXPECT_EQ(File::GetInfo(first)->size, kSize);
    EXPECT_EQ(File::GetInfo(first)->kind, File::kPathFile);
    EXPECT_TRUE(File::Flush(first));
    // The partial file holds its lock file while the record is open.
    const std::string lock = path_ + ".lock";
    EXPECT_TRUE(std::filesystem::exists(lock));
    EXPECT_TRUE(File::Close(first));
    // One of two opens is still there, so the partial file must stay locked and readable.
    EXPECT_TRUE(std::filesystem::exists(lock));
    EXPECT_EQ(Read(second, 0, 10), data_.substr(0, 10));
    EXPECT_TRUE(File::Close(second));
    EXPECT_FALSE(std::filesystem::exists(lock));

    // The streaming bit of the open mode makes the split form with its ".meta"
    // file; local files pass below and are no streamed records.
    File::FileRecord* split = OpenStreamed(path_, 0x9005);
    // The split form can only appear because both earlier opens are closed; a record still open
    // would have been shared with its plain partial file.
    EXPECT_TRUE(std::filesystem::exists(path_ + ".meta"));
    EXPECT_EQ(Read(split, 39990, 10), data_.substr(39990, 10));
    EXPECT_TRUE(File::Close(split));
    File::FileRecord* local = OpenStreamed(game_ + "/b.bin");
    EXPECT_EQ(StreamedUnit(local), nullptr);
    EXPECT_EQ(Read(local, 0, 100), "local b");
    EXPECT_TRUE(File::Close(local));
}

TEST_F(StreamedFileTest, ReadsFetchMissingBlocksAndThenServeThemLocally) {
    File::FileRecord* file = OpenStreamed(path_);
    ASSERT_TRUE(file);
    EXPECT_EQ(IsRangeLocal(file, 0, kSize), 0);
    EXPECT_EQ(Read(file, 0, uint32_t(kSize)), data_);
    // One read of 40000 bytes spans three blocks (two full ones and 7232 bytes) but takes only two
    // requests.
    EXPECT_EQ(server_.Log().size(), 2u);
    // Downloaded blocks reach the partial file through the tracker's queue, so residency is
    // certain only after the queue has been written out.
    Storage::Testing::AwaitQueuedWrites(StreamedUnit(file));
    EXPECT_EQ(IsRangeLocal(file, 0, kSize), 1);

    // From here until the log is checked again, every read, including those around the end of the
    // file, has to do without a download.
    server_.ClearLog();
    EXPECT_EQ(Read(file, 100, 30000), data_.substr(100, 30000));
    // Past the end a read is clipped; at the end it is empty; beyond it fails.
    EXPECT_EQ(Read(file, kSize - 5, 100), data_.substr(kSize - 5));
    EXPECT_EQ(Read(file, kSize, 100), "");
    char byte;
    uint32_t count = 1;
    EXPECT_FALSE(File::ReadAt(file, &byte, kSize + 1, &count));
    // The failed read must also set the count back from 1 to 0.
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(server_.Log().empty());
    EXPECT_TRUE(File::Close(file));

    // The bytes stay in the partial file for the next open.
    file = OpenStreamed(path_);
    EXPECT_EQ(IsRangeLocal(file, 0, kSize), 1);
    EXPECT_EQ(Read(file, 0, uint32_t(kSize)), data_);
    EXPECT_TRUE(server_.Log().empty());
    EXPECT_TRUE(File::Close(file));
    // Without the layer every range counts as local again.
    UninstallStreamingLayer();
    EXPECT_EQ(IsRangeLocal(file, 0, 1), 1);
}

// Writes still queued when the last record closes are dropped with the
// unit; the next open fetches those blocks again.
TEST_F(StreamedFileTest, ClosingDropsQueuedWrites) {
    Storage::StorageTracker& tracker = GetManifestInfo()->storageTracker;
    tracker.Stop();  // no thread writes the queue out
    File::FileRecord* file = OpenStreamed(path_);
    EXPECT_EQ(Read(file, 0, 0x4000), data_.substr(0, 0x4000));
    // The read got its bytes although the block is still only in the queue.
    EXPECT_EQ(StreamedUnit(file)->QueuedCount(), 1u);
    EXPECT_TRUE(File::Close(file));
    // The close gives back the queue's slot even though its block was never written.
    EXPECT_EQ(tracker.slotPool.SlotsInUse(), 0u);
    server_.ClearLog();
    file = OpenStreamed(path_);
    EXPECT_EQ(IsRangeLocal(file, 0, 0x4000), 0);
    EXPECT_EQ(Read(file, 0, 0x4000), data_.substr(0, 0x4000));
    // One new request proves that the dropped block did not reach the partial file.
    EXPECT_EQ(server_.Log().size(), 1u);
    EXPECT_TRUE(File::Close(file));
}

// Readers on several threads open, read and close the same file at once:
// each gets the right bytes whether its blocks are missing, in flight or
// written, and the last close lets go of the partial file.
TEST_F(StreamedFileTest, ConcurrentReadersOfOneFile) {
    constexpr int kThreads = 4, kRounds = 20;
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < kThreads; ++t) {
        readers.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                File::FileRecord* file = nullptr;
                if (!File::Open(path_.c_str(), 0x1005, &file)) {
                    // Failures are counted in an atomic and checked once after the joins, so the
                    // threads make no test assertions themselves.
                    ++wrong;
                    continue;
                }
                // Spreads the readers over the file so that their ranges overlap. Some reads get
                // clipped: thread 3 in round 7 starts at 27003 + 8659 = 35662 and gets 4338 bytes
                // instead of 5000, which is why the comparison uses the returned count.
                const uint64_t offset = (uint64_t(t) * 9001 + uint64_t(round) * 1237) % kSize;
                uint32_t count = 5000;
                std::string out(count, '\0');
                if (!File::ReadAt(file, out.data(), offset, &count) ||
                    out.substr(0, count) != data_.substr(offset, count))
                    ++wrong;
                File::Close(file);
            }
        });
    }
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong, 0);
    // The lock file is gone only if the opens and closes of all threads balanced out.
    EXPECT_FALSE(std::filesystem::exists(path_ + ".lock"));
}

TEST_F(StreamedFileTest, WritesAtAnOffsetFollowTheSwitches) {
    struct Case {
        const char* what;
        bool allowed, markOnly, ok;
        std::string stored;  // what the block reads back afterwards, without a download
    } cases[] = {
        {"writes not allowed", false, false, false, ""},
        {"mark only", true, true, true, std::string(0x4000, '\0')},
        {"written", true, false, true, std::string(0x4000, 'w')},
    };
    const std::string block(0x4000, 'w');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The layer looks at the switches at the write, not at the open.
        GetLayerSwitches().writesAllowed = c.allowed;
        GetLayerSwitches().markOnlyWrites = c.markOnly;
        // Each case starts without a partial file; otherwise a block marked resident by the case
        // before would still count as local.
        std::filesystem::remove(path_);
        File::FileRecord* file = OpenStreamed(path_, 0x1007);
        ASSERT_TRUE(file);
        EXPECT_EQ(File::WriteAtBytes(file, block.data(), 0x4000, 0x4000), c.ok);
        EXPECT_EQ(IsRangeLocal(file, 0x4000, 0x4000), c.ok ? 1 : 0);
        server_.ClearLog();
        // After a refused write the block is still missing, so reading it would download it and
        // break the empty log expected below.
        if (c.ok) {
            // In the mark-only case the block counts as resident but was never stored, so it reads
            // back as zeros and not as the 'w' bytes passed in.
            EXPECT_EQ(Read(file, 0x4000, 0x4000), c.stored);
        }
        EXPECT_TRUE(server_.Log().empty());
        EXPECT_TRUE(File::Close(file));
    }
}

TEST_F(StreamedFileTest, OpenFailureLeavesTheStorageMessage) {
    // The local path lies below a file, so no partial file can be made there.
    const std::string path = game_ + "/b.bin/s.bin";
    // The entry itself is valid, so the open gets as far as making the partial file and fails
    // there.
    AddRemote(path, "s.bin", kSize);
    File::FileRecord* file = nullptr;
    EXPECT_FALSE(File::Open(path.c_str(), 0x1005, &file));
    EXPECT_EQ(file, nullptr);
    const Debug::ThreadErrorState* state = Debug::GetThreadErrorState();
    ASSERT_TRUE(state && state->chain);
    bool found = false;
    // The whole chain is searched, since other layers may have recorded errors of their own around
    // this one.
    for (const Debug::ErrorRecord* r = state->chain; r; r = r->next)
        found =
            found || (std::string(r->message) ==
                          "FileStack_Streaming::StreamingOpen - Unable to open the storage file" &&
                      r->flag == kStreamingOpenErrorSource);
    EXPECT_TRUE(found);
    // A manifest directory is not opened as a streamed file.
    EXPECT_FALSE(File::Open((game_ + "/maps").c_str(), 0x1005, &file));
}

// Taking the layer away frees the records that are still open and lets go of
// their partial files.
TEST_F(StreamedFileTest, UninstallFreesOpenRecords) {
    File::FileRecord* file = OpenStreamed(path_);
    ASSERT_TRUE(StreamedUnit(file));
    // The record is left open on purpose; the pointer must not be used after this call.
    UninstallStreamingLayer();
    EXPECT_FALSE(std::filesystem::exists(path_ + ".lock"));
    // The layer can be installed again after a stop, and the fixture's destructor takes this
    // second one off.
    EXPECT_TRUE(InstallStreamingLayer());
}

}  // namespace
}  // namespace Korvalen::Streaming
