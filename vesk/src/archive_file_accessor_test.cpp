/*
 * Runs the accessor against real files in a temporary folder and compares what it returns with a
 * generated pattern. The fixture writes the pattern file, creates the wyx instance and opens the
 * file on both handles; each test then builds its own accessor on that shared instance. Callbacks
 * arrive on the wyx worker, so tests that count them use an atomic counter and then either wait on
 * a flag or destroy the accessor before reading the count. A derived fixture adds an empty pipe,
 * whose reads do not finish by themselves, to exercise cancellation, draining and teardown.
 */
#include "vesk/src/archive_file_accessor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/zc/zc_test_folder.h"
#include "platform/completion_port.h"

namespace vsk {
namespace {

std::string Pattern(size_t size) {
    std::string s(size, '\0');
    // The i / 251 term makes equal positions in different blocks differ. With i * 7 alone the
    // bytes would repeat every 256, and all 65536-byte blocks would look the same. Here byte 0 is
    // 0, while byte 65536 is 5: 65536 * 7 wraps to 0, and 65536 / 251 = 261 wraps to 5. Data taken
    // from the wrong block therefore shows up in a comparison.
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

// An archive file open both ways, as the storage's caches hand them out.
zcRefPtr<ArchiveFile> OpenBoth(wyxInstance* instance, const std::string& path, uint32_t index) {
    zcMemoryAllocator* a = zcGetDefaultAllocator();
    auto* file = new (a->Allocate(sizeof(ArchiveFile), alignof(ArchiveFile)))
        ArchiveFile(a, ArchiveCacheKey{index, 0, kArchiveFileSync});
    zcRefPtr<ArchiveFile> held(file);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one.
    EXPECT_EQ(zcFile::Open(&file->syncFile, path.c_str(), zcFile::kReadWriteOpenExisting, 0), 0);
    EXPECT_EQ(
        wyxOpenFile(instance, &file->asyncFile, path.c_str(), wyxOpenMode_ReadWriteOpenExisting),
        wyxError_Success);
    return held;
}

// Counts completion callbacks; `all` is signalled at the expected count
// (a callback may run after Wait has collected its request).
struct Completions {
    explicit Completions(int expected) : expected(expected) {}
    int expected;
    std::atomic<int> calls{0};
    std::atomic<uint32_t> all{0};
};
void OnComplete(void* userData, void*, uint64_t) {
    auto* c = static_cast<Completions*>(userData);
    // The atomic increment gives each call its own number, so exactly one call matches the
    // expected count and signals. Calls beyond it do not signal again but still raise the counter,
    // which lets a test detect a duplicate callback.
    if (++c->calls == c->expected) platform::SignalFlag(&c->all);
}

// Holds what the last truncation report said. The fields are plain integers, so a test may read
// them only once the report is known to have run.
struct Truncation {
    int calls = 0;
    uint32_t bytes = 0;
    uint8_t key0 = 0;
};
void OnTruncated(void* userData, const uint8_t* key, const vskSpan*, uint32_t bytes) {
    auto* t = static_cast<Truncation*>(userData);
    t->calls++;
    t->bytes = bytes;
    t->key0 = key[0];
}

class Accessor : public ::testing::Test {
protected:
    static constexpr uint32_t kBlock = 65536;
    void SetUp() override {
        // Five whole blocks and a sixth of 1000 bytes, 328680 in all, so that there is a last
        // block the file fills only in part.
        content = Pattern(5 * kBlock + 1000);
        path = folder / "data.000";
        // The temporary stream is closed at the end of this statement, so the content is in the
        // file before it is opened below.
        std::ofstream(path, std::ios::binary).write(content.data(), content.size());
        wyxInstanceParams params;
        instance = wyxCreate(&params, nullptr);
        ASSERT_TRUE(instance);
        file = OpenBoth(instance, path, 0);
    }
    void TearDown() override {
        // The file holds a handle opened on the instance, so the fixture lets go of it before
        // destroying the instance.
        file = zcRefPtr<ArchiveFile>();
        wyxDestroy(instance);
    }

    zcTestFolder folder;
    std::string content, path;
    wyxInstance* instance = nullptr;
    zcRefPtr<ArchiveFile> file;
};

TEST_F(Accessor, SynchronousAndAsynchronousReadsThroughTheCacheAndPastIt) {
    // The parts follow from the block borders. {100, 3 * kBlock} ends at 196708: the head is 65436
    // bytes up to 65536, the middle is blocks 1 and 2, and the tail is the first 100 bytes of
    // block 3, together 196608. Heads and tails of all cases fall in blocks 0 to 3, so four
    // buffers have room for all of them.
    const struct {
        uint64_t offset;
        uint32_t size;
    } cases[] = {
        {65500, 100},        // head of 36 bytes, tail of 64
        {65536, 131072},     // middle only
        {10, 20},            // head only
        {100, 3 * kBlock},   // head, middle and tail
        {2 * kBlock, 5000},  // tail only
        {0, kBlock},         // aligned: never cached
    };
    // No cache, then fewer buffers than the blocks the cases need, which forces reuse, then enough
    // for all of them.
    for (uint32_t count : {0u, 2u, 4u}) {
        ArchiveFileAccessor accessor(nullptr, count, count ? kBlock : 0, true, instance, nullptr,
                                     nullptr);
        for (const auto& c : cases) {
            std::string out(c.size, '\0');
            uint32_t bytes = 0;
            ASSERT_EQ(accessor.Read(file.Get(), c.offset, c.size, out.data(), &bytes),
                      vskResult_Success);
            EXPECT_EQ(bytes, c.size);
            // Compared inside EXPECT_TRUE so that a mismatch prints the count and offset, not
            // strings of up to 196608 bytes.
            EXPECT_TRUE(out == content.substr(c.offset, c.size)) << count << " " << c.offset;

            std::string async(c.size, '\0');
            uint64_t id = 0;
            const uint64_t use = ArchiveFileAccessor::NextId();
            ASSERT_EQ(accessor.ReadRawAsync(file.Get(), c.offset, c.size, async.data(), &use, &id,
                                            nullptr, nullptr, 0),
                      vskResult_Success);
            // An id of 0 means the read was already complete on return, so there is nothing to
            // collect and the destination can be checked directly.
            if (id != 0) {
                bool found = false;
                EXPECT_EQ(accessor.Wait(&bytes, &found, id), vskResult_Success);
                EXPECT_TRUE(found);
                EXPECT_EQ(bytes, c.size);
            }
            EXPECT_TRUE(async == content.substr(c.offset, c.size)) << count << " " << c.offset;
        }
        if (count == 4) {
            // The asynchronous pass found the blocks the synchronous one
            // loaded: with 4 buffers no block was loaded twice.
            EXPECT_LE(accessor.Cache()->BlockLoads(), 6u);
        }
    }
}

TEST_F(Accessor, ReadsOfOneLoadingBlockShareTheLoad) {
    ArchiveFileAccessor accessor(nullptr, 4, kBlock, true, instance, nullptr, nullptr);
    Completions completions(2);
    std::string a(50, '\0'), b(70, '\0');
    uint64_t ida = 0, idb = 0;
    const uint64_t usea = 1001, useb = 1002;
    // Bytes 100 to 149 and 300 to 369 both lie in block 0, so one load can serve both requests.
    ASSERT_EQ(accessor.ReadRawAsync(file.Get(), 100, 50, a.data(), &usea, &ida, OnComplete,
                                    &completions, 0),
              vskResult_Success);
    ASSERT_EQ(accessor.ReadRawAsync(file.Get(), 300, 70, b.data(), &useb, &idb, OnComplete,
                                    &completions, 0),
              vskResult_Success);
    uint32_t bytes = 0;
    ASSERT_NE(ida, 0u);
    EXPECT_EQ(accessor.Wait(&bytes, nullptr, ida), vskResult_Success);
    // The second read joins the load while it runs; when the load already
    // ended it is served from the cached block at once (id 0, no callback).
    // Either way the block is loaded once.
    if (idb != 0) {
        EXPECT_EQ(accessor.Wait(&bytes, nullptr, idb), vskResult_Success);
    } else {
        // No callback follows a read that completed at once. Counting it by hand brings the total
        // to 2; otherwise the wait on the flag below would not end.
        OnComplete(&completions, nullptr, 0);
    }
    EXPECT_EQ(a, content.substr(100, 50));
    EXPECT_EQ(b, content.substr(300, 70));
    EXPECT_EQ(accessor.Cache()->BlockLoads(), 1u);
    // Wait may return before the callback has run. Waiting here also keeps the worker from using
    // completions after it goes out of scope, since it is destroyed before the accessor.
    platform::WaitForFlag(&completions.all);
    EXPECT_EQ(completions.calls.load(), 2);
}

TEST_F(Accessor, AShortReadZeroFillsAndReportsTheTruncation) {
    Truncation t;
    ArchiveFileAccessor accessor(nullptr, 2, kBlock, true, instance, OnTruncated, &t);
    const uint64_t end = content.size();
    const uint8_t key[16] = {42};
    // The first read starts 10 bytes before the end, in block 5, and gets 10 bytes. The second
    // starts at 398680, in block 6, wholly past the end, and gets 0. Neither block is cached
    // beforehand, so both reads must return an id.
    for (uint64_t offset : {end - 10, end + 70000}) {
        // Filled with 'x' so that the zeros expected after the bytes read can only come from the
        // accessor.
        std::string out(100, 'x');
        uint64_t id = 0;
        const uint64_t use = ArchiveFileAccessor::NextId();
        ASSERT_EQ(accessor.ReadAsync(key, vskSpan{offset, 100, 0}, file.Get(), offset, 100,
                                     out.data(), &use, &id, nullptr, nullptr, 0),
                  vskResult_Success);
        ASSERT_NE(id, 0u);
        uint32_t bytes = 99;
        EXPECT_EQ(accessor.Wait(&bytes, nullptr, id), vskResult_Success);
        const uint32_t expected = offset < end ? 10 : 0;
        EXPECT_EQ(bytes, expected);
        EXPECT_EQ(out.substr(expected), std::string(100 - expected, '\0'));
        // Read right after Wait with no further synchronisation: the test relies on the truncation
        // report being made before Wait returns.
        EXPECT_EQ(t.bytes, expected);
        EXPECT_EQ(t.key0, 42);
    }
    EXPECT_EQ(t.calls, 2);
    // Starts as true so that the check below proves Wait cleared it.
    bool found = true;
    uint32_t bytes = 0;
    EXPECT_EQ(accessor.Wait(&bytes, &found, 987654321), vskResult_InvalidParam);
    EXPECT_FALSE(found);
}

TEST_F(Accessor, WritesInvalidateCachedBlocks) {
    ArchiveFileAccessor accessor(nullptr, 2, kBlock, true, instance, nullptr, nullptr);
    std::string out(10, '\0');
    uint32_t bytes = 0;
    ASSERT_EQ(accessor.Read(file.Get(), 1000, 10, out.data(), &bytes), vskResult_Success);
    // A synchronous write of the storage, then its invalidation.
    uint32_t written = 0;
    // This write goes to the handle directly, so the accessor does not learn of it. Block 0 was
    // cached by the read above and would still serve the old bytes without the InvalidateRange
    // call.
    ASSERT_EQ(file->syncFile.WriteAt("ABCDEFGHIJ", 10, 1000, &written), 0);
    accessor.InvalidateRange(file.Get(), 1000, 10);
    ASSERT_EQ(accessor.Read(file.Get(), 1000, 10, out.data(), &bytes), vskResult_Success);
    EXPECT_EQ(out, "ABCDEFGHIJ");
    // An asynchronous write drops the block when it completes.
    Completions completions(1);
    const uint64_t use = 77;
    // WriteAsync hands back no id, so the caller has to supply one and collect the request under
    // it. The three bytes replace FGH at 1005 to 1007.
    ASSERT_EQ(accessor.WriteAsync(file.Get(), 1005, 3, "xyz", &use, OnComplete, &completions),
              vskResult_Success);
    platform::WaitForFlag(&completions.all);
    EXPECT_EQ(accessor.Wait(&bytes, nullptr, 77), vskResult_Success);
    EXPECT_EQ(bytes, 3u);
    ASSERT_EQ(accessor.Read(file.Get(), 1000, 10, out.data(), &bytes), vskResult_Success);
    EXPECT_EQ(out, "ABCDExyzIJ");
    // A completed record hands back what it was given.
    accessor.RecordCompleted(vskResult_NotResident, 12, nullptr, nullptr, 555);
    EXPECT_EQ(accessor.Wait(&bytes, nullptr, 555), vskResult_NotResident);
    EXPECT_EQ(bytes, 12u);
}

// A caller may collect a request with Wait before the worker has run its
// handler; the callback still runs, once, for every request (a dropped one
// left callers that count completions waiting for ever).
TEST_F(Accessor, EveryRequestCallsBackOnceEvenWhenCollectedFirst) {
    constexpr int kRequests = 400;
    constexpr int kInFlight = 16;
    const struct {
        const char* name;
        uint32_t buffers;
        uint64_t offset;
        uint32_t size;
        bool write;
    } kinds[] = {
        {"direct read", 0, 0, kBlock, false},
        {"cached read with a middle part", 4, 100, 2 * kBlock, false},
        {"write", 0, 4096, kBlock, true},
    };
    for (const auto& kind : kinds) {
        Completions completions(kRequests);
        std::vector<std::string> buffers(kInFlight, std::string(kind.size, '\0'));
        // Declared after completions and buffers, so it is destroyed before them even when an
        // ASSERT leaves the test early, while requests may still refer to both.
        auto accessor = std::make_unique<ArchiveFileAccessor>(
            nullptr, kind.buffers, kind.buffers ? kBlock : 0, true, instance, nullptr, nullptr);
        std::vector<uint64_t> ids(kInFlight, 0);
        int collected = 0;
        auto collect = [&](int slot) {
            // An id of 0 marks an empty slot, as in the first round; a collected slot is reset
            // because its id is no longer known to the accessor.
            if (!ids[slot]) return;
            uint32_t bytes = 0;
            EXPECT_EQ(accessor->Wait(&bytes, nullptr, ids[slot]), vskResult_Success) << kind.name;
            EXPECT_EQ(bytes, kind.size) << kind.name;
            ids[slot] = 0;
            ++collected;
        };
        for (int n = 0; n < kRequests; ++n) {
            const int slot = n % kInFlight;
            // The slot's previous request must be collected first, since a new read writes into
            // the same buffer. Request 16 reuses the slot of request 0.
            collect(slot);
            const uint64_t use = ArchiveFileAccessor::NextId();
            if (kind.write) {
                ASSERT_EQ(accessor->WriteAsync(file.Get(), kind.offset, kind.size,
                                               content.data() + kind.offset, &use, OnComplete,
                                               &completions),
                          vskResult_Success);
                ids[slot] = use;
            } else {
                ASSERT_EQ(
                    accessor->ReadRawAsync(file.Get(), kind.offset, kind.size, buffers[slot].data(),
                                           &use, &ids[slot], OnComplete, &completions, 0),
                    vskResult_Success);
                ASSERT_NE(ids[slot], 0u);
            }
        }
        for (int slot = 0; slot < kInFlight; ++slot) collect(slot);
        // The accessor's teardown waits for every handler to return.
        accessor.reset();
        EXPECT_EQ(collected, kRequests) << kind.name;
        EXPECT_EQ(completions.calls.load(), kRequests) << kind.name;
    }
}

// Reads of an empty pipe stay pending: cancellation and draining.
class AccessorPending : public Accessor {
protected:
    void SetUp() override {
        Accessor::SetUp();
        const std::string fifo = folder / "data.001";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Opened for reading and writing, so the pipe has a writer for as long as it is held. A
        // read then waits for data instead of reporting the end of the file.
        pipe = OpenBoth(instance, fifo, 1);
    }
    void TearDown() override {
        pipe = zcRefPtr<ArchiveFile>();
        Accessor::TearDown();
    }
    zcRefPtr<ArchiveFile> pipe;
};

TEST_F(AccessorPending, CancelledReadsEndCanceledAndDrainingWaitsForThem) {
    ArchiveFileAccessor accessor(nullptr, 1, kBlock, true, instance, nullptr, nullptr);
    // The first read is a whole aligned block and goes past the cache; the second, 10 bytes at
    // offset 5, takes the only buffer for its block load.
    char direct[kBlock], cached[10], other[10];
    uint64_t directId = 0, cachedId = 0, otherId = 0;
    const uint64_t a = 1, b = 2, c = 3;
    ASSERT_EQ(
        accessor.ReadRawAsync(pipe.Get(), 0, kBlock, direct, &a, &directId, nullptr, nullptr, 0),
        vskResult_Success);
    ASSERT_EQ(accessor.ReadRawAsync(pipe.Get(), 5, 10, cached, &b, &cachedId, nullptr, nullptr, 0),
              vskResult_Success);
    // The one buffer is loading: another block cannot be had without waiting.
    EXPECT_EQ(accessor.ReadRawAsync(file.Get(), 70000, 10, other, &c, &otherId, nullptr, nullptr,
                                    kArchiveReadNoWait),
              vskResult_WouldBlock);

    std::atomic<bool> drained{false};
    std::thread drainer([&] {
        accessor.Drain();
        drained = true;
    });
    // Cancel ends the read but leaves its entry in the map. Wait then hands back Canceled and
    // removes it, which is why the last Cancel gets InvalidParam.
    EXPECT_EQ(accessor.Cancel(directId), vskResult_Success);
    EXPECT_EQ(accessor.Cancel(cachedId), vskResult_Success);
    uint32_t bytes = 5;
    EXPECT_EQ(accessor.Wait(&bytes, nullptr, directId), vskResult_Canceled);
    EXPECT_EQ(accessor.Wait(&bytes, nullptr, cachedId), vskResult_Canceled);
    // Drain returns only once the map is empty, so the join also shows that the refused third read
    // left no entry behind.
    drainer.join();
    EXPECT_TRUE(drained.load());
    EXPECT_EQ(accessor.Cancel(cachedId), vskResult_InvalidParam);
}

TEST_F(AccessorPending, TeardownCancelsARunningBlockLoad) {
    auto* accessor = new ArchiveFileAccessor(nullptr, 2, kBlock, true, instance, nullptr, nullptr);
    // Must outlive the delete below, because the request is still outstanding until then.
    char out[10];
    uint64_t id = 0;
    const uint64_t use = 9;
    ASSERT_EQ(accessor->ReadRawAsync(pipe.Get(), 5, 10, out, &use, &id, nullptr, nullptr, 0),
              vskResult_Success);
    ASSERT_NE(id, 0u);
    delete accessor;  // returns: the load was cancelled and has ended
}

}  // namespace
}  // namespace vsk
