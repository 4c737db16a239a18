/*
 * Runs a dynamic container against real files in a scratch directory and checks result codes,
 * stored bytes, index state and log text. Each test opens the container through the fixture,
 * reserves keys before writing them, and reads back through the asynchronous path. Content comes
 * from Pattern and keys from KeyOf, both driven by one number, so a read can be checked without
 * keeping what was written. Some tests go below the public calls to the container's index and
 * storage, where offsets count from the start of the blob, header included, rather than from its
 * content.
 */
#include "vesk/src/dynamic_container.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/sinks.h"
#include "platform/completion_port.h"
#include "platform/test_root.h"
#include "vesk/src/dynamic_container_test_support.h"
#include "vesk/src/dynamic_storage.h"

namespace {

using vesk_testing::Completions;
using vesk_testing::KeyOf;
using vesk_testing::Pattern;

// Copies each log message into a vector owned by someone else. Both pointers are borrowed, so the
// sink has to leave the sink list before the mutex and the vector are destroyed.
struct LogSink : tarn::log::Sink {
    LogSink(std::mutex* lock, std::vector<std::string>* lines) : lock(lock), lines(lines) {}
    void Write(const tarn::log::Entry& entry) override {
        // Entries may arrive from a thread other than the test's, so the append takes the same
        // mutex that Logged holds while it searches.
        std::lock_guard<std::mutex> hold(*lock);
        lines->push_back(entry.message);
    }
    std::mutex* lock;
    std::vector<std::string>* lines;
};

// Gives each test its own scratch root, log capture and at most one open container. The container
// pointer is null whenever nothing is open, which lets Open and TearDown close it unconditionally.
class DynamicContainer : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink is registered before any container call, so messages from a refused open are
        // captured as well.
        tarn::log::GetSinkList().Add(std::make_unique<LogSink>(&logLock, &log));
        // Only the path is formed here. The directory itself is left absent, which the refusal
        // test for modes 2 and 3 depends on.
        dir = root.str() + "/c";
    }
    void TearDown() override {
        // Closing comes first so that messages logged during the close still find a live sink. The
        // sinks are then dropped while logLock and log still exist.
        vskDynamicClose(c);
        tarn::log::GetSinkList().StopAndClear();
    }
    // Searches for a substring of any message since SetUp. Nothing clears the log between steps,
    // so a match proves that the message appeared at some point, not that the latest call wrote
    // it.
    bool Logged(const std::string& text) {
        std::lock_guard<std::mutex> hold(logLock);
        for (const std::string& l : log)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Replaces the open container, so calling it twice is a close and reopen on the same
    // directory. In these tests mode 0 creates what isn't there, 1 discards old container files, 2
    // refuses changes, 3 needs an existing container and 5 permits compaction.
    vskResult Open(uint32_t mode, vskDynamicOpenParams params = {}) {
        vskDynamicClose(c);
        // Cleared before the attempt so that a failed open can't leave the closed container's
        // pointer behind for TearDown to close again.
        c = nullptr;
        return vskDynamicOpen(&c, dir.c_str(), mode, params);
    }
    // Reserves key n with `size` content bytes and writes its pattern.
    void Store(uint32_t n, uint32_t size) {
        uint8_t key[16];
        KeyOf(n, key);
        // An ASSERT failure returns from Store only; the calling test is marked failed but carries
        // on.
        ASSERT_EQ(vskDynamicReserve(c, key, size), vskResult_Success);
        const std::vector<uint8_t> bytes = Pattern(n, size);
        vskDynamicWriteParams w;
        w.span = {0, size, 0};
        w.source = bytes.data();
        ASSERT_EQ(vskDynamicWrite(c, key, w), vskResult_Success);
    }
    // Reads key n's content span back asynchronously.
    vskResult Read(uint32_t n, uint64_t offset, uint32_t size, std::vector<uint8_t>* out) {
        uint8_t key[16];
        KeyOf(n, key);
        // Zeroed before each read, so bytes left by an earlier read into the same vector can't
        // pass for a fresh result.
        out->assign(size, 0);
        // The callback gets a pointer to this local, so the function must not return while a read
        // is queued. AwaitCount below guarantees that.
        Completions done;
        uint64_t id = 0;
        vskResult r = vskDynamicReadAsync(c, key, {offset, size, 0}, out->data(), &id,
                                          Completions::Done, &done, 0);
        // An id of 0 means that nothing was queued: no callback will come, and waiting for one
        // would hang.
        if (r != vskResult_Success || id == 0) return r;
        done.AwaitCount(1);
        uint32_t bytes = 0;
        r = vskDynamicCompleteRead(id, c, &bytes);
        // A short read is turned into a failure, so callers that see success know that the whole
        // of out was filled.
        if (r == vskResult_Success && bytes != size) return vskResult_InvalidSpan;
        return r;
    }

    platform::ScopedTestRoot root{"vesk_dynamic_container"};
    std::string dir;
    vskDynamicContainer* c = nullptr;
    std::mutex logLock;
    std::vector<std::string> log;
};

// Walks the open calls that must fail, then shows that the same directory opens normally. The
// order of the cases matters: the refused mode 0 opens must not create the directory, or the mode
// 3 and mode 2 cases after them would no longer meet a missing one.
TEST_F(DynamicContainer, OpenRefusals) {
    vskDynamicOpenParams zero;
    zero.maxArchiveCount = 0;
    vskDynamicOpenParams many;
    many.maxArchiveCount = 1024;
    vskDynamicOpenParams one;
    one.alignedBufferCount = 1;
    struct Case {
        uint32_t mode;
        vskDynamicOpenParams params;
        vskResult result;
    } cases[] = {
        {4, {}, vskResult_Unsupported},    {0, zero, vskResult_InvalidParam},
        {0, many, vskResult_InvalidParam}, {0, one, vskResult_InvalidParam},
        {3, {}, vskResult_NoIndexFound},  // the directory doesn't exist yet
        {2, {}, vskResult_NoIndexFound},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(Open(k.mode, k.params), k.result) << "mode " << k.mode;
        // A refusal must hand back no container. The fixture's pointer was nulled before the call,
        // so a value here could only come from the failed open.
        EXPECT_EQ(c, nullptr);
    }
    EXPECT_TRUE(Logged("Aligned cached buffer count of 1 isn't valid, it must be 2 or greater"));
    EXPECT_TRUE(Logged("missing directory '" + dir + "' for existing container"));
    EXPECT_EQ(vskDynamicOpen(&c, nullptr, 0, {}), vskResult_InvalidDriveType);
    // Mode 0 makes the directory; modes 3 and 2 open it then.
    ASSERT_EQ(Open(0), vskResult_Success);
    EXPECT_EQ(Open(3), vskResult_Success);
    EXPECT_EQ(Open(2), vskResult_Success);
}

// Plants files with container-like names beside a foreign file and a subdirectory called data,
// then opens with mode 1. The subdirectory shows that a name resembling data.001 isn't enough for
// removal.
TEST_F(DynamicContainer, TruncateRemovesOnlyTheContainerFiles) {
    std::filesystem::create_directories(dir);
    for (const char* name : {"0300000012.idx", "data.001", "shmem", "keep.lru"})
        std::ofstream(dir + "/" + name) << "x";
    std::filesystem::create_directories(dir + "/data");
    ASSERT_EQ(Open(1), vskResult_Success);
    vskDynamicClose(c);
    // Nulled by hand because the close bypassed Open; TearDown would otherwise close the same
    // container twice.
    c = nullptr;
    EXPECT_TRUE(std::filesystem::exists(dir + "/keep.lru"));
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/data"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/0300000012.idx"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/data.001"));
}

TEST_F(DynamicContainer, ReserveWriteAndReadBack) {
    ASSERT_EQ(Open(0), vskResult_Success);
    uint8_t key[16];
    KeyOf(1, key);
    // The size limit is checked at reservation. The refusal leaves the key free, so the 5000 byte
    // reservation that follows succeeds.
    EXPECT_EQ(vskDynamicReserve(c, key, 0x3FFFFE03), vskResult_FileTooBig);
    ASSERT_EQ(vskDynamicReserve(c, key, 5000), vskResult_Success);
    // Reserving again at the same size succeeds, while 5001 against the stored 5000 is a conflict.
    // The size query afterwards shows that the conflict changed nothing.
    EXPECT_EQ(vskDynamicReserve(c, key, 5000), vskResult_Success);
    EXPECT_EQ(vskDynamicReserve(c, key, 5001), vskResult_FileExists);
    uint32_t size = 0;
    ASSERT_EQ(vskDynamicGetFileSize(c, key, &size), vskResult_Success);
    EXPECT_EQ(size, 5000u);

    // Nothing of the content is resident yet.
    std::vector<uint8_t> back;
    EXPECT_EQ(Read(1, 0, 10, &back), vskResult_NotResident);

    const std::vector<uint8_t> bytes = Pattern(1, 5000);
    vskDynamicWriteParams w;
    // The span ends at 4990 + 11 = 5001 in a blob of 5000 bytes. Writes answer this with
    // InvalidParam, whereas the same span on a read further down gives InvalidSpan.
    w.span = {4990, 11, 0};
    w.source = bytes.data();
    EXPECT_EQ(vskDynamicWrite(c, key, w), vskResult_InvalidParam);  // one byte past the end
    w.span = {0, 3000, 0};
    ASSERT_EQ(vskDynamicWrite(c, key, w), vskResult_Success);
    // The rest asynchronously.
    Completions done;
    uint64_t id = 0;
    vskDynamicWriteAsyncParams a;
    a.span = {3000, 2000, 0};
    // The source points at the first byte of the span, not of the content, hence the same 3000 on
    // both sides.
    a.source = bytes.data() + 3000;
    a.outId = &id;
    a.callback = Completions::Done;
    a.userData = &done;
    ASSERT_EQ(vskDynamicWriteAsync(c, key, a), vskResult_Success);
    ASSERT_NE(id, 0u);
    // Write ids can be told apart from read ids, yet both are collected through
    // vskDynamicCompleteRead.
    EXPECT_TRUE(vskIsWriteRequestId(id));
    done.AwaitCount(1);
    uint32_t written = 0;
    EXPECT_EQ(vskDynamicCompleteRead(id, c, &written), vskResult_Success);
    EXPECT_EQ(written, 2000u);

    ASSERT_EQ(Read(1, 0, 5000, &back), vskResult_Success);
    EXPECT_EQ(back, bytes);
    ASSERT_EQ(Read(1, 1234, 100, &back), vskResult_Success);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), bytes.begin() + 1234));
    EXPECT_EQ(Read(1, 4990, 11, &back), vskResult_InvalidSpan);
    // A read of nothing completes at once.
    uint64_t none = 1;
    EXPECT_EQ(vskDynamicReadAsync(c, key, {0, 0, 0}, back.data(), &none, nullptr, nullptr, 0),
              vskResult_Success);
    EXPECT_EQ(none, 0u);
    uint8_t other[16];
    KeyOf(2, other);
    EXPECT_EQ(Read(2, 0, 1, &back), vskResult_NotReserved);

    // The content survives a reopen.
    ASSERT_EQ(Open(3), vskResult_Success);
    ASSERT_EQ(Read(1, 0, 5000, &back), vskResult_Success);
    EXPECT_EQ(back, bytes);
}

// Reads queued 16 at a time and collected in their order, on both back ends
// of the completion port: every read calls back once, including those that
// were collected before the worker ran their callback.
TEST_F(DynamicContainer, ReadsInFlightAllCallBack) {
    // 64 keys for 8 rounds make 512 reads per back end, with at most 16 outstanding. Read n uses
    // slot n % 16 and key n % 64, so read 16 first collects read 0 from slot 0 and then queues key
    // 16 there.
    constexpr uint32_t kKeys = 64, kSize = 65536, kInFlight = 16, kRounds = 8;
    for (platform::CompletionBackend backend :
         {platform::CompletionBackend::Ring, platform::CompletionBackend::Threads}) {
        // Chosen before the open, so that the container and all its requests run on the back end
        // under test.
        platform::SetCompletionBackend(backend);
        ASSERT_EQ(Open(0), vskResult_Success);
        for (uint32_t n = 0; n < kKeys; ++n) Store(n, kSize);
        Completions done;
        std::vector<std::vector<uint8_t>> buffers(kInFlight, std::vector<uint8_t>(kSize));
        std::vector<uint64_t> ids(kInFlight, 0);
        std::vector<uint32_t> keys(kInFlight, 0);
        uint32_t queued = 0;
        // Finishes the read held by a slot and checks its bytes. It deliberately doesn't wait for
        // the callback, so completion and callback may happen in either order.
        auto collect = [&](uint32_t slot) {
            // An id of 0 marks an empty slot, as on the first pass through the 16 slots.
            if (!ids[slot]) return;
            uint32_t bytes = 0;
            EXPECT_EQ(vskDynamicCompleteRead(ids[slot], c, &bytes), vskResult_Success);
            EXPECT_EQ(bytes, kSize);
            EXPECT_TRUE(buffers[slot] == Pattern(keys[slot], kSize)) << keys[slot];
            // Marks the slot free, so that one request is never completed twice.
            ids[slot] = 0;
        };
        for (uint32_t n = 0; n < kKeys * kRounds; ++n) {
            const uint32_t slot = n % kInFlight;
            collect(slot);
            uint8_t key[16];
            keys[slot] = n % kKeys;
            KeyOf(keys[slot], key);
            ASSERT_EQ(vskDynamicReadAsync(c, key, {0, kSize, 0}, buffers[slot].data(), &ids[slot],
                                          Completions::Done, &done, 0),
                      vskResult_Success);
            ASSERT_NE(ids[slot], 0u);
            ++queued;
        }
        for (uint32_t slot = 0; slot < kInFlight; ++slot) collect(slot);
        // Closing waits for every callback still under way.
        vskDynamicClose(c);
        c = nullptr;
        // Counted only after the close, because a collected read may still have its callback
        // outstanding until then. The total must be exactly 512: fewer means a lost callback, more
        // a repeated one.
        EXPECT_EQ(done.ids.size(), queued) << static_cast<int>(backend);
        // Lets the second back end start from an empty directory instead of finding the first
        // one's blobs.
        std::filesystem::remove_all(dir);
    }
    // The loop leaves the Threads back end selected, so the choice is put back for later tests in
    // the same process.
    platform::SetCompletionBackend(platform::CompletionBackend::Automatic);
}

// Checks that residency is reported in content offsets: the write at 100 must come back as 100,
// without the header in front of the content being added.
TEST_F(DynamicContainer, ResidencySpansAreContentRelative) {
    ASSERT_EQ(Open(0), vskResult_Success);
    uint8_t key[16];
    KeyOf(3, key);
    ASSERT_EQ(vskDynamicReserve(c, key, 1000), vskResult_Success);
    const std::vector<uint8_t> bytes = Pattern(3, 1000);
    vskDynamicWriteParams w;
    w.span = {100, 200, 0};
    w.source = bytes.data();
    ASSERT_EQ(vskDynamicWrite(c, key, w), vskResult_Success);
    w.span = {600, 50, 0};
    w.flags = 1;  // written, not marked resident
    ASSERT_EQ(vskDynamicWrite(c, key, w), vskResult_Success);
    vskSpan spans[4];
    uint32_t count = 0;
    ASSERT_EQ(vskDynamicGetResidencySpans(c, true, key, spans, 4, &count, {0, 1000, 0}),
              vskResult_Success);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(spans[0].offset, 100u);
    EXPECT_EQ(spans[0].size, 200u);
    // With false the gaps are returned. The unmarked write at 600 to 650 doesn't split the second
    // gap, which runs from 300 to 1000 and so has size 700.
    ASSERT_EQ(vskDynamicGetResidencySpans(c, false, key, spans, 4, &count, {0, 1000, 0}),
              vskResult_Success);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(spans[0].offset, 0u);
    EXPECT_EQ(spans[0].size, 100u);
    EXPECT_EQ(spans[1].offset, 300u);
    EXPECT_EQ(spans[1].size, 700u);
}

TEST_F(DynamicContainer, DeleteScanAndReadOnly) {
    ASSERT_EQ(Open(0), vskResult_Success);
    // Key n gets 100 * n bytes, so each size identifies its key: 1000, 1100, 1200, 1300 and 1400.
    // Deleting key 12 must take 1200 out of the scan.
    for (uint32_t n = 10; n < 15; ++n) Store(n, 100 * n);
    uint8_t gone[1][16];
    KeyOf(12, gone[0]);
    ASSERT_EQ(vskDynamicDeleteKeys(c, gone, 1), vskResult_Success);
    EXPECT_EQ(vskDynamicDeleteKeys(c, gone, 0), vskResult_Success);
    std::vector<uint8_t> back;
    EXPECT_EQ(Read(12, 0, 1, &back), vskResult_NotReserved);

    vskDynamicScanner* scanner = nullptr;
    ASSERT_EQ(vskDynamicOpenScanner(c, &scanner), vskResult_Success);
    // Four keys and the sixteen keys of archive 0's segment header.
    ASSERT_EQ(scanner->keys.size(), 20u);
    uint32_t headerKeys = 0;
    std::vector<uint32_t> sizes;
    uint64_t last = 0;
    // The positions are indices into spans, and following them visits the blobs by rising offset.
    // Entries of size ~0u are header keys and are left out of the order check.
    for (uint32_t p : scanner->positions) {
        const vskSpan& s = scanner->spans[p];
        if (s.size == ~0u) {
            ++headerKeys;
            continue;
        }
        EXPECT_GE(s.offset, last);
        last = s.offset;
        sizes.push_back(s.size);
    }
    EXPECT_EQ(headerKeys, 16u);
    EXPECT_EQ(sizes, (std::vector<uint32_t>{1000, 1100, 1300, 1400}));
    vskDynamicFreeScanner(scanner);

    ASSERT_EQ(Open(2), vskResult_Success);
    uint8_t key[16];
    KeyOf(10, key);
    const uint8_t byte = 0;
    vskDynamicWriteParams w;
    w.span = {0, 1, 0};
    w.source = &byte;
    // Key 10 already exists with 1000 bytes, which would be a size conflict in a writable
    // container. Unsupported shows that the read-only refusal takes precedence.
    EXPECT_EQ(vskDynamicReserve(c, key, 10), vskResult_Unsupported);
    EXPECT_EQ(vskDynamicWrite(c, key, w), vskResult_Unsupported);
    EXPECT_EQ(vskDynamicDeleteKeys(c, gone, 1), vskResult_Unsupported);
    ASSERT_EQ(Read(10, 0, 1000, &back), vskResult_Success);
    EXPECT_EQ(back, Pattern(10, 1000));
}

TEST_F(DynamicContainer, AMissingArchiveDeletesTheKey) {
    ASSERT_EQ(Open(0), vskResult_Success);
    Store(20, 300);
    ASSERT_EQ(Open(0), vskResult_Success);
    // Another process lost the archive file under the container.
    std::filesystem::remove(dir + "/data.000");
    std::vector<uint8_t> back;
    // The read finds no archive behind the index entry and drops the key, so the answer is
    // NotReserved rather than an I/O error. The size query at the end confirms that the key has
    // left the index, not just failed this one read.
    EXPECT_EQ(Read(20, 0, 300, &back), vskResult_NotReserved);
    EXPECT_TRUE(Logged("Missing archive detected for offset '"));
    uint8_t key[16];
    KeyOf(20, key);
    uint32_t size = 0;
    EXPECT_EQ(vskDynamicGetFileSize(c, key, &size), vskResult_NotReserved);
}

// Writes through a handle, which carries the key, the reserved span and whether the header is
// stored. Unlike vskDynamicWrite, these writes leave residency to the caller.
TEST_F(DynamicContainer, HandleWritesHeaderOnceThenData) {
    ASSERT_EQ(Open(0), vskResult_Success);
    uint8_t key[16];
    KeyOf(30, key);
    vskSpan span{};
    bool created = false;
    ASSERT_EQ(vskDynamicReserveSpace(c, key, 400, &span, &created), vskResult_Success);
    EXPECT_TRUE(created);
    vskDynamicHandle handle;
    std::memcpy(handle.key, key, 16);
    const std::vector<uint8_t> bytes = Pattern(30, 400);
    EXPECT_EQ(vskDynamicHandleWrite(c, &handle, {0, 1, 0}, bytes.data()),
              vskResult_InvalidParam);  // no span yet
    handle.span = span;
    EXPECT_EQ(vskDynamicHandleWrite(c, &handle, {300, 101, 0}, bytes.data()),
              vskResult_InvalidParam);
    // The end of this span wraps round 64 bits: the offset is 2^64 - 6, and adding 10 gives 4. A
    // plain test of offset plus size against 400 would accept it.
    EXPECT_EQ(vskDynamicHandleWrite(c, &handle, {~uint64_t{0} - 5, 10, 0}, bytes.data()),
              vskResult_InvalidParam);
    ASSERT_EQ(vskDynamicHandleWrite(c, &handle, {0, 400, 0}, bytes.data()), vskResult_Success);
    EXPECT_TRUE(handle.headerWritten);
    // The caller marks what the handle wrote resident.
    ASSERT_EQ(c->index.UpdateResidency(key, {30, 400, 0}, true), vskResult_Success);
    std::vector<uint8_t> back;
    ASSERT_EQ(Read(30, 0, 400, &back), vskResult_Success);
    EXPECT_EQ(back, bytes);

    // A handle whose first write starts later writes the header first; the
    // header is the same whichever write carried it.
    uint8_t later[16];
    KeyOf(31, later);
    vskDynamicHandle second;
    std::memcpy(second.key, later, 16);
    ASSERT_EQ(vskDynamicReserveSpace(c, later, 400, &second.span, &created), vskResult_Success);
    ASSERT_EQ(vskDynamicHandleWrite(c, &second, {100, 300, 0}, bytes.data() + 100),
              vskResult_Success);
    ASSERT_EQ(vskDynamicHandleWrite(c, &second, {0, 100, 0}, bytes.data()), vskResult_Success);
    ASSERT_EQ(c->index.UpdateResidency(later, {30, 400, 0}, true), vskResult_Success);
    ASSERT_EQ(Read(31, 0, 400, &back), vskResult_Success);
    EXPECT_EQ(back, bytes);
    // Reads the headers straight from storage at each blob's own offset, bypassing the index, so
    // what is checked is the stored bytes themselves.
    for (const vskDynamicHandle* h : {&handle, &second}) {
        uint8_t raw[kVskReconstructionHeaderSize];
        uint32_t got = 0;
        ASSERT_EQ(c->storage->Read(raw, h->span.offset, sizeof raw, &got), vskResult_Success);
        vskReconstructionHeader header{};
        ASSERT_TRUE(vskReadReconstructionHeader(raw, h->span.offset, &header));
        EXPECT_EQ(std::memcmp(header.key, h->key, 16), 0);
        EXPECT_EQ(header.size, h->span.size);
    }
}

// Reserving several blobs at once answers each as its own reservation would:
// new blobs are stored with their content (or only their header) behind a
// valid header and recorded resident, a key reserved at that size is found,
// one at another size or beyond the largest size is refused, and a key given
// twice is reserved once; the other items are untouched by a refusal. A
// read-only container refuses them all.
TEST_F(DynamicContainer, ReservingSpacesAnswersEachAsItsOwnReservation) {
    ASSERT_EQ(Open(0), vskResult_Success);
    uint8_t keys[8][16];
    for (uint32_t n = 0; n < 8; ++n) KeyOf(60 + n, keys[n]);
    vskSpan earlier{};
    bool created = false;
    // Two keys are reserved in advance, key 0 at 200 bytes and key 1 at 100, so the batch meets
    // one matching and one conflicting reservation.
    ASSERT_EQ(vskDynamicReserveSpace(c, keys[0], 200, &earlier, &created), vskResult_Success);
    vskSpan other{};
    ASSERT_EQ(vskDynamicReserveSpace(c, keys[1], 100, &other, &created), vskResult_Success);
    std::vector<uint8_t> bytes[8];
    // Each pattern has 400 bytes and smaller cases use its beginning. The oversized case points at
    // the same 400 bytes, so it must be refused before its data is read.
    for (uint32_t n = 0; n < 8; ++n) bytes[n] = Pattern(60 + n, 400);
    struct Case {
        uint32_t key;
        uint32_t size;
        bool data;
        vskResult result;
        bool created;
    };
    const Case cases[] = {
        {0, 200, false, vskResult_Success, false},  // reserved at that size: found
        {2, 200, true, vskResult_Success, true},
        {1, 300, true, vskResult_FileExists, false},  // reserved at another size
        {3, 250, true, vskResult_Success, true},
        {4, kVskMaxContentSize + 1, true, vskResult_FileTooBig, false},
        {5, 350, false, vskResult_Success, true},  // the header alone
        {6, 400, true, vskResult_Success, true},
        {6, 400, true, vskResult_Success, false},  // given twice
    };
    std::vector<vskDynamicReservation> items;
    for (const Case& k : cases) {
        vskDynamicReservation item;
        item.key = keys[k.key];
        item.size = k.size;
        item.data = k.data ? bytes[k.key].data() : nullptr;
        items.push_back(item);
    }
    vskDynamicReserveSpaces(c, items.data(), static_cast<uint32_t>(items.size()));
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].result, cases[i].result);
        EXPECT_EQ(items[i].created, cases[i].created);
    }
    // A key that was found returns the place it already had, and the repeated key shares the span
    // made for its first occurrence.
    EXPECT_EQ(items[0].span.offset, earlier.offset);
    EXPECT_EQ(items[7].span.offset, items[6].span.offset);
    for (size_t i : {1u, 3u, 6u}) {
        SCOPED_TRACE(i);
        const uint32_t n = cases[i].key;
        std::vector<uint8_t> back;
        ASSERT_EQ(Read(60 + n, 0, cases[i].size, &back), vskResult_Success);
        EXPECT_EQ(back, std::vector<uint8_t>(bytes[n].begin(), bytes[n].begin() + cases[i].size));
    }
    // Case 5 joins the three cases with data here, because a blob reserved without content still
    // gets a stored and resident header.
    for (size_t i : {1u, 3u, 5u, 6u}) {
        SCOPED_TRACE(i);
        uint8_t raw[kVskReconstructionHeaderSize];
        uint32_t got = 0;
        ASSERT_EQ(c->storage->Read(raw, items[i].span.offset, sizeof raw, &got), vskResult_Success);
        vskReconstructionHeader header{};
        ASSERT_TRUE(vskReadReconstructionHeader(raw, items[i].span.offset, &header));
        EXPECT_EQ(std::memcmp(header.key, items[i].key, 16), 0);
        EXPECT_EQ(header.size, items[i].span.size);
        EXPECT_EQ(c->index.QuerySpanResidency(items[i].key, {0, kVskReconstructionHeaderSize, 0}),
                  vskResult_Success);
    }
    std::vector<uint8_t> back;
    // Key 65 is case 5, reserved with its header alone, so its content isn't resident. Key 64 was
    // refused for its size and must have left no reservation at all.
    EXPECT_EQ(Read(65, 0, 350, &back), vskResult_NotResident);
    EXPECT_EQ(Read(64, 0, 1, &back), vskResult_NotReserved);

    ASSERT_EQ(Open(vskDynamicOpenMode_ReadOnly), vskResult_Success);
    uint8_t fresh[16];
    KeyOf(70, fresh);
    vskDynamicReservation refused[2];
    refused[0].key = fresh;
    refused[0].size = 10;
    // This key already exists at 200 bytes and would be found in a writable container; the
    // read-only one refuses it too.
    refused[1].key = keys[2];
    refused[1].size = 200;
    vskDynamicReserveSpaces(c, refused, 2);
    for (const vskDynamicReservation& item : refused) {
        EXPECT_EQ(item.result, vskResult_Unsupported);
        EXPECT_FALSE(item.created);
    }
}

// A batch of handle writes over blobs that lie one after another stores what
// the same writes one by one would: every blob's bytes and one header each,
// whichever of its writes carries it; a bad item fails alone.
TEST_F(DynamicContainer, HandleWriteBatchStoresBlobsLikeSingleWrites) {
    ASSERT_EQ(Open(0), vskResult_Success);
    const uint32_t sizes[3] = {400, 300, 500};
    vskDynamicHandle handles[3];
    std::vector<uint8_t> bytes[3];
    for (uint32_t i = 0; i < 3; ++i) {
        KeyOf(40 + i, handles[i].key);
        bool created = false;
        ASSERT_EQ(vskDynamicReserveSpace(c, handles[i].key, sizes[i], &handles[i].span, &created),
                  vskResult_Success);
        bytes[i] = Pattern(40 + i, sizes[i]);
    }
    // Blob 0 whole; blob 1 in two writes, the later half first; blob 2's
    // first write starts later (its header goes alone); one write past blob
    // 0's end.
    auto item = [&](uint32_t i, uint64_t offset, uint32_t size) {
        vskDynamicHandleWriteItem w;
        w.handle = &handles[i];
        w.span = {offset, size, 0};
        w.source = bytes[i].data() + offset;
        return w;
    };
    std::vector<vskDynamicHandleWriteItem> items = {
        item(1, 150, 150), item(0, 0, 400), item(2, 200, 300), item(1, 0, 150), item(2, 0, 200)};
    // Built as an empty write and then given a span ending at 300 + 101 = 401, one byte beyond
    // blob 0. It goes in at index 2, between good items, to show that those on either side still
    // succeed.
    vskDynamicHandleWriteItem past = item(0, 0, 0);
    past.span = {300, 101, 0};
    items.insert(items.begin() + 2, past);
    // The batch as a whole reports the failure even though five of its six items are stored, so
    // callers need the per-item results to know which ones failed.
    EXPECT_EQ(vskDynamicHandleWriteBatch(c, items.data(), static_cast<uint32_t>(items.size())),
              vskResult_InvalidParam);
    for (size_t k = 0; k < items.size(); ++k)
        EXPECT_EQ(items[k].result, k == 2 ? vskResult_InvalidParam : vskResult_Success) << k;
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(handles[i].headerWritten);
        ASSERT_EQ(c->index.UpdateResidency(handles[i].key, {30, sizes[i], 0}, true),
                  vskResult_Success);
        std::vector<uint8_t> back;
        ASSERT_EQ(Read(40 + i, 0, sizes[i], &back), vskResult_Success);
        EXPECT_EQ(back, bytes[i]);
        uint8_t raw[kVskReconstructionHeaderSize];
        uint32_t got = 0;
        ASSERT_EQ(c->storage->Read(raw, handles[i].span.offset, sizeof raw, &got),
                  vskResult_Success);
        vskReconstructionHeader header{};
        ASSERT_TRUE(vskReadReconstructionHeader(raw, handles[i].span.offset, &header));
        EXPECT_EQ(std::memcmp(header.key, handles[i].key, 16), 0);
        EXPECT_EQ(header.size, handles[i].span.size);
    }

    // A run that cannot be stored (it would leave its archive) fails every
    // write of the handle whose header it carried, and the header stays
    // unwritten; a closed container fails them all.
    vskDynamicHandle edge;
    KeyOf(50, edge.key);
    // The span is made by hand, not reserved. It starts 20 bytes before the end of an archive,
    // while the 30 byte header and 70 content bytes need 100, so the run can't fit.
    edge.span = {(uint64_t{1} << kVskArchiveBits) - 20, 100, 0};
    std::vector<uint8_t> some(70, 0x5A);
    std::vector<vskDynamicHandleWriteItem> failing(2);
    // Both writes share one handle and together cover content 0 to 70, later part first. Neither
    // may report success when the header they depend on isn't stored.
    failing[0].handle = failing[1].handle = &edge;
    failing[0].span = {40, 30, 0};
    failing[1].span = {0, 40, 0};
    failing[0].source = failing[1].source = some.data();
    EXPECT_NE(vskDynamicHandleWriteBatch(c, failing.data(), 2), vskResult_Success);
    EXPECT_NE(failing[0].result, vskResult_Success);
    EXPECT_NE(failing[1].result, vskResult_Success);
    EXPECT_FALSE(edge.headerWritten);
    EXPECT_TRUE(Logged("Failed to write header for key"));
    vskDynamicClose(c);
    c = nullptr;
    EXPECT_EQ(vskDynamicHandleWriteBatch(c, failing.data(), 2), vskResult_NotOpened);
    EXPECT_EQ(failing[1].result, vskResult_NotOpened);
}

// Checks the refusals first, then a real compaction. Beginning needs an exclusive container, and
// finishing without a successful begin is an error that is also recorded in the progress
// structure.
TEST_F(DynamicContainer, CompactionFrontEnd) {
    vskCompactionProgress progress{};
    EXPECT_EQ(vskDynamicBeginCompaction(nullptr, {}, nullptr, nullptr), vskResult_NotOpened);
    ASSERT_EQ(Open(0), vskResult_Success);
    EXPECT_EQ(vskDynamicBeginCompaction(c, {}, nullptr, nullptr), vskResult_InvalidParam);
    EXPECT_TRUE(
        Logged("Container to compact was not opened with vskDynamicOpenMode::ReadWriteExclusive."));
    EXPECT_EQ(vskDynamicFinishCompaction(c, &progress), vskResult_InvalidParam);
    EXPECT_EQ(progress.result, uint32_t{vskResult_InvalidParam});
    for (uint32_t n = 40; n < 50; ++n) Store(n, 20000);
    uint8_t gone[5][16];
    // Deletes keys 40, 42, 44, 46 and 48, which leaves a hole in front of every surviving blob, so
    // compacting has something to move.
    for (uint32_t i = 0; i < 5; ++i) KeyOf(40 + 2 * i, gone[i]);
    ASSERT_EQ(vskDynamicDeleteKeys(c, gone, 5), vskResult_Success);
    ASSERT_EQ(Open(5), vskResult_Success);
    ASSERT_EQ(vskDynamicBeginCompaction(c, {}, nullptr, nullptr), vskResult_Success);
    EXPECT_EQ(vskDynamicFinishCompaction(c, &progress), vskResult_Success);
    EXPECT_GT(progress.bytesMoved, 0u);
    std::vector<uint8_t> back;
    // The odd keys survived. Reading them after the move shows that the index follows the blobs to
    // wherever their bytes now lie.
    for (uint32_t n = 41; n < 50; n += 2) {
        ASSERT_EQ(Read(n, 0, 20000, &back), vskResult_Success) << n;
        EXPECT_EQ(back, Pattern(n, 20000)) << n;
    }
}

}  // namespace
