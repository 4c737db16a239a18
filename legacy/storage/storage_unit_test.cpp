/*
 * Runs storage units against a local HTTP server that serves one 40000-byte file, first plain and
 * then in checksummed chunks. The fixture ties the manifest entry, the HTTP source and the unit
 * together by one file id. The server's log shows which ranges were downloaded, while residency
 * and the count of slots in use show what the background queue did. Tests wait with
 * AwaitQueuedWrites before they look at the results of queued writes.
 */
#include "legacy/storage/storage_unit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/debug/error_state.h"
#include "core/hash/md5.h"
#include "core/zc/zc_hex.h"
#include "legacy/storage/storage_test_support.h"
#include "legacy/streaming/manifest.h"
#include "platform/test_root.h"
#include "tools/platform-server/platform_server.h"

namespace Korvalen::Storage {
namespace {

// Two blocks of 16384 bytes and a short last one of 7232.
constexpr uint64_t kSize = 40000;

class StorageUnitTest : public ::testing::Test {
protected:
    StorageUnitTest() : root_("storage_unit"), server_(root_.str() + "/www") {
        SetPartialRetrySleep([](uint32_t) {});
        File::Stack::AcquireGlobal(stack_);
        // The first term repeats every 256 bytes, so the second tells blocks apart: byte 0 is 0
        // and byte 16384 is 2. A block delivered in the place of another fails the comparison.
        for (uint64_t i = 0; i < kSize; ++i) data_ += char((i * 131 + (i >> 13)) & 0xFF);
        std::filesystem::create_directories(root_.str() + "/www/cdn/data");
        std::ofstream(root_.str() + "/www/cdn/data/file.bin", std::ios::binary) << data_;
        listener_ = server_.AddListener();
        Streaming::ManifestInfo* manifest = Streaming::GetManifestInfo();
        Streaming::ServerItem& item = manifest->servers["main"];
        item.name = "main";
        item.location = server_.BaseUrl(listener_) + "/cdn/";
        item.maxRetry = 1;
        unit_ = tracker_->GetOrCreateStorageUnit("/game/file.bin");
        const int32_t id = manifest->fileIds.GetId("/game/file.bin");
        Streaming::FileEntry& entry = manifest->fileEntries[id];
        entry.localPath = "/game/file.bin";
        entry.remoteDirectory = "data/";
        entry.remoteName = "file.bin";
        entry.size = int64_t(kSize);
        entry.present = true;
        unit_->size = int64_t(kSize);
        unit_->httpSource = std::make_unique<HttpSource>(id, int64_t(kSize));
        unit_->partialFile.reset(
            OpenPartialFile(stack_, (root_.str() + "/file.bin").c_str(), kSize, 1, nullptr));
    }
    ~StorageUnitTest() override {
        // The reference goes first because Release uses the tracker's lock and map. The tracker's
        // destructor would delete the unit itself and leave this pointer dangling.
        unit_->Release();
        tracker_.reset();
        Streaming::ReleaseManifestInfo();
        SetPartialRetrySleep(nullptr);
    }

    void AwaitQueuedWrites() { Testing::AwaitQueuedWrites(unit_); }

    std::vector<std::string> Ranges() {
        std::vector<std::string> ranges;
        for (const auto& entry : server_.Log()) ranges.push_back(entry.range);
        return ranges;
    }

    platform::ScopedTestRoot root_;
    platform_server::Server server_;
    File::Stack stack_;
    std::string data_;
    uint32_t listener_;
    std::unique_ptr<StorageTracker> tracker_ = std::make_unique<StorageTracker>();
    StorageUnit* unit_;
};

TEST_F(StorageUnitTest, FetchesMissingBlocksAndWritesThemInTheBackground) {
    std::string out(kSize, '\0');
    uint64_t count = kSize;
    ASSERT_TRUE(unit_->FetchData(0, count, out.data()));
    EXPECT_EQ(out, data_);
    // Two whole blocks straight into the reader's buffer, the short last block
    // through a slot.
    EXPECT_EQ(Ranges(), (std::vector<std::string>{"bytes=0-32767", "bytes=32768-39999"}));
    AwaitQueuedWrites();
    EXPECT_TRUE(unit_->IsResident(0, int64_t(kSize)));
    // The notice's event is set before its slot is released, but the record's Release then needs
    // the tracker lock, which the thread holds until its turn ends. So the slots are back by the
    // time AwaitQueuedWrites returns.
    EXPECT_EQ(tracker_->slotPool.SlotsInUse(), 0u);

    // Resident now: the partial file alone answers.
    std::string again(kSize, '\0');
    ASSERT_TRUE(unit_->FetchData(0, count, again.data()));
    EXPECT_EQ(again, data_);
    EXPECT_EQ(server_.Log().size(), 2u);

    unit_->MarkNotResident(0x4000, 1);
    EXPECT_FALSE(unit_->IsResident(0, int64_t(kSize)));
    Span span;
    unit_->FindMissing(0, 0x4000, span);
    EXPECT_EQ(span.length, 0);  // nothing missing in the first block
    // The range ends at 100 + 0x5000 = 0x5064, inside the second block. The run found is that
    // whole block, 0x4000 to 0x8000, which reaches past the range's end, hence true.
    EXPECT_TRUE(unit_->FindMissing(100, 0x5000, span));
    EXPECT_EQ(span.offset, 0x4000);
    EXPECT_EQ(span.length, 0x4000);
}

TEST_F(StorageUnitTest, MarkingNotResidentDropsQueuedWritesOfTheRange) {
    SlotPool& pool = tracker_->slotPool;
    {
        // Held, the tracker lock keeps the tracker from writing meanwhile.
        Lock::ScopedLock hold(tracker_->trackerLock);
        for (int64_t at : {0, 0x4000}) {
            const uint32_t slot = pool.AllocateBest(1);
            ASSERT_NE(slot, 0u);
            std::memcpy(pool.SlotBuffer(SlotPool::First(slot)), data_.data() + at, 0x4000);
            // This starts the thread, which then waits for the held lock. QueueWrite takes that
            // same lock again on this thread, so the test relies on the lock being recursive.
            unit_->QueueWrite(nullptr, at, 0x4000, slot);
            pool.ReleaseSlots(slot);
        }
        // Bytes 100 to 101 touch the write of 0 to 0x4000 but not the one that starts at 0x4000,
        // so one entry stays.
        EXPECT_TRUE(unit_->MarkNotResident(100, 1));
        EXPECT_EQ(unit_->QueuedCount(), 1u);
    }
    AwaitQueuedWrites();
    EXPECT_FALSE(unit_->IsResident(0, 0x4000));
    EXPECT_TRUE(unit_->IsResident(0x4000, 0x4000));
    EXPECT_EQ(pool.SlotsInUse(), 0u);
    unit_->partialFile.reset();
    EXPECT_FALSE(unit_->MarkNotResident(0, 1));  // nothing to fetch into
}

TEST_F(StorageUnitTest, UnalignedAndClippedFetches) {
    struct Case {
        uint64_t offset, count;
        bool ok;
        uint64_t clipped;
        const char* range;
    } cases[] = {
        {100, 50, true, 50, "bytes=0-16383"},              // inside one missing block
        {16484, 30000, true, 23516, "bytes=16384-32767"},  // passes the end: clipped
        {kSize, 10, false, 10, nullptr},                   // at the size
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        server_.ClearLog();
        std::string out(c.count, '\0');
        uint64_t count = c.count;
        EXPECT_EQ(unit_->FetchData(c.offset, count, out.data()), c.ok);
        // The refused case keeps its count of 10, since FetchData returns before it clips.
        EXPECT_EQ(count, c.clipped);
        if (!c.ok) continue;
        EXPECT_EQ(out.substr(0, count), data_.substr(c.offset, count));
        ASSERT_FALSE(server_.Log().empty());
        // The first request alone is compared. The clipped case makes two: the second block gives
        // 16284 bytes from offset 16484 on, and the last block gives 7232, together 23516.
        EXPECT_EQ(server_.Log()[0].range, c.range);
    }
}

TEST_F(StorageUnitTest, FailedFetchRecordsItsError) {
    platform_server::Fault fault;
    fault.status = 503;
    server_.AddFault(fault);
    std::string out(100, '\0');
    uint64_t count = 100;
    EXPECT_FALSE(unit_->FetchData(0, count, out.data()));
    Debug::ThreadErrorState* state = Debug::GetThreadErrorState();
    ASSERT_TRUE(state && state->chain);
    EXPECT_EQ(state->chain->code, kFetchErrorCode);
    EXPECT_EQ(unit_->QueuedCount(), 0u);
    // A 100-byte read takes the slot path, so a failed download has to give its slot back before
    // it returns.
    EXPECT_EQ(tracker_->slotPool.SlotsInUse(), 0u);
}

// Without a free slot an aligned fetch writes its blocks at once; an
// unaligned one has nowhere to put its block and fails.
TEST_F(StorageUnitTest, SlotShortage) {
    SlotPool& pool = tracker_->slotPool;
    // Together these 128 slots leave none free, so both kinds of allocation answer 0 from here on.
    const uint32_t most = pool.AllocateExact(127), last = pool.AllocateExact(1);
    ASSERT_NE(most, 0u);
    ASSERT_NE(last, 0u);
    std::string out(0x4000, '\0');
    uint64_t count = 0x4000;
    ASSERT_TRUE(unit_->FetchData(0, count, out.data()));
    EXPECT_EQ(out, data_.substr(0, 0x4000));
    // No wait is needed: FetchData wrote the block itself before it returned.
    EXPECT_TRUE(unit_->IsResident(0, 0x4000));
    EXPECT_EQ(unit_->QueuedCount(), 0u);
    count = 100;
    // Offset 100 inside the second block forces the slot path, which fails before anything is
    // requested.
    EXPECT_FALSE(unit_->FetchData(0x4000 + 100, count, out.data()));
    const Debug::ThreadErrorState* state = Debug::GetThreadErrorState();
    ASSERT_TRUE(state && state->chain);
    EXPECT_NE(std::string(state->chain->message).find("fail to fetch remote unaligned data"),
              std::string::npos);
    pool.ReleaseSlots(most);
    pool.ReleaseSlots(last);
}

// Shut-down does not wait for a reader whose server sends headers and then
// nothing.
TEST_F(StorageUnitTest, ThreadStopsWhileAReaderStalls) {
    AwaitQueuedWrites();  // the thread runs
    ASSERT_TRUE(tracker_->ThreadRunning());
    platform_server::Fault fault;
    fault.kind = platform_server::FaultKind::Stall;
    server_.AddFault(fault);
    std::atomic<bool> readerDone{false};
    std::thread reader([&] {
        std::string out(0x4000, '\0');
        uint64_t count = 0x4000;
        EXPECT_FALSE(unit_->FetchData(0x4000, count, out.data()));
        readerDone = true;
    });
    // Waits until the request has reached the server, so that Stop runs while the reader is inside
    // its download.
    ASSERT_TRUE(server_.WaitForArrivals(1, std::chrono::seconds(10)));
    tracker_->Stop();
    EXPECT_FALSE(tracker_->ThreadRunning());
    EXPECT_FALSE(readerDone);
    // Has to come before the join, which would otherwise wait on the stalled download.
    server_.Stop();  // ends the stalled answer
    reader.join();
    EXPECT_TRUE(readerDone);
    EXPECT_FALSE(tracker_->ThreadRunning());
}

// The same file stored in chunks of one unit block, each block of 1 KiB
// followed by the hexadecimal MD5 of its bytes, on two servers.
class ChecksummedStorageUnitTest : public StorageUnitTest {
protected:
    // Each full stored block is 1024 + 32 = 1056 bytes, so a chunk of 0x4000 data bytes holds 16
    // of them and takes 16896 bytes.
    static constexpr int64_t kChecked = 1024;
    ChecksummedStorageUnitTest() {
        // Makes file.bin.0, .1 and .2. The last holds 7232 data bytes in 8 blocks, seven full and
        // one of 64 bytes, and so takes 7232 + 8 * 32 = 7488 bytes.
        for (uint64_t k = 0; k * 0x4000 < kSize; ++k)
            std::ofstream(root_.str() + "/www/cdn/data/file.bin." + std::to_string(k),
                          std::ios::binary)
                << Checksummed(data_.substr(k * 0x4000, 0x4000));
        Streaming::ManifestInfo* manifest = Streaming::GetManifestInfo();
        manifest->fileEntries[unit_->httpSource->fileId].split =
            std::make_shared<Streaming::SplitDescriptor>(
                Streaming::SplitDescriptor{kChecked, 0x4000});
        // Leaves tries over after a corrupt answer, so that the second server gets asked.
        manifest->servers["main"].maxRetry = 3;
        second_ = server_.AddListener();
        manifest->serverList->AddServer(server_.BaseUrl(listener_) + "/cdn/");
        manifest->serverList->AddServer(server_.BaseUrl(second_) + "/cdn/");
    }
    static std::string Checksummed(const std::string& data) {
        std::string out;
        for (size_t at = 0; at < data.size(); at += kChecked) {
            const std::string block = data.substr(at, kChecked);
            uint8_t digest[16];
            Hash::MD5(digest, block.data(), block.size());
            char hex[33];
            zcHexEncode(hex, sizeof(hex), digest, 16);
            out += block + hex;
        }
        return out;
    }
    uint32_t second_;
};

TEST_F(ChecksummedStorageUnitTest, CorruptBlockIsFetchedAgainAndNeverWritten) {
    platform_server::Fault corrupt;
    corrupt.kind = platform_server::FaultKind::Corrupt;
    // Counted in stored bytes: 2000 - 1056 = 944 falls in the data of the second checksummed
    // block, so its digest no longer matches.
    corrupt.offset = 2000;
    corrupt.length = 1;
    corrupt.firstN = 1;
    server_.AddFault(corrupt);
    std::string out(0x4000, '\0');
    uint64_t count = 0x4000;
    ASSERT_TRUE(unit_->FetchData(0x4000, count, out.data()));
    EXPECT_EQ(out, data_.substr(0x4000, 0x4000));
    const auto log = server_.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].listener, log[1].listener);
    AwaitQueuedWrites();
    ASSERT_TRUE(unit_->IsResident(0x4000, 0x4000));
    // Read from the partial file itself, as a right answer in the reader's buffer does not prove
    // that the right bytes were stored.
    std::string stored(0x4000, '\0');
    ASSERT_TRUE(unit_->partialFile->Read(stored.data(), 0x4000, 0x4000));
    EXPECT_EQ(stored, data_.substr(0x4000, 0x4000));

    // Every server corrupts the block: the fetch fails and nothing is stored.
    server_.ClearLog();
    corrupt.firstN = 0;
    server_.AddFault(corrupt);
    count = 0x4000;
    EXPECT_FALSE(unit_->FetchData(0, count, out.data()));
    EXPECT_FALSE(server_.Log().empty());
    // Gives a wrongly queued write the time to land, so that the check below would notice it.
    AwaitQueuedWrites();
    EXPECT_FALSE(unit_->IsResident(0, 1));
}

}  // namespace
}  // namespace Korvalen::Storage
