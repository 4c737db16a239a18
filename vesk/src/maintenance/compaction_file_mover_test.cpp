/*
 * Runs moves against a container in a test folder and checks where the keys end up, how many bytes
 * were written and which code came back. The move tests place keys at chosen offsets, fill the key
 * list, initialize a mover whose memory limit fixes the chunk size, start a move and wait for its
 * callback before they look at the index. The third number of a run's span is the key's position
 * in that list. Two subclasses override the mapping hooks to make one insertion or one removal
 * fail, which drives the paths that put keys back.
 */
#include "vesk/src/maintenance/compaction_file_mover.h"

#include <gtest/gtest.h>

#include "core/zc/zc_test_folder.h"
#include "vesk/src/maintenance/compaction_test_support.h"

namespace {

using vskTest::Container;
using vskTest::G;
using vskTest::MoveWait;

// A mover keeps pointers to the container and to the key list, so both have to outlive it. Movers
// are locals of the test bodies and are gone before TearDown closes the container.
class FileMover : public vskTest::LogTest {
protected:
    void SetUp() override {
        LogTest::SetUp();
        c = std::make_unique<Container>(folder.Path() + "/c");
        ASSERT_EQ(c->result, vskResult_Success);
        // The first reservation makes archive 0 with its segment header.
        vskSpan span{};
        ASSERT_EQ(c->Reserve(999, 100, &span), vskResult_Success);
        // Key 999 was needed only to create the archive; it goes again so that it does not stand
        // in the way of keys placed from offset 480 on.
        ASSERT_EQ(c->Delete(999), vskResult_Success);
    }
    void TearDown() override {
        c.reset();
        LogTest::TearDown();
    }
    // Key list entries 0..n-1 are keys 0..n-1.
    void Keys(uint32_t n) {
        keys.resize(n);
        for (uint32_t i = 0; i < n; ++i) c->KeyEntry(i, keys[i].data());
    }
    const uint8_t (*KeyList() const)[16] {
        // std::array<uint8_t, 16> holds just its sixteen bytes, so the vector's storage can be
        // read as the contiguous 16-byte entries that Initialize takes.
        return reinterpret_cast<const uint8_t(*)[16]>(keys.data());
    }

    zcTestFolder folder;
    std::unique_ptr<Container> c;
    std::vector<std::array<uint8_t, 16>> keys;
};

TEST_F(FileMover, SlotsFollowTheMemoryLimit) {
    Keys(1);
    // The rows fit one slot per 131072 bytes of limit, at least 1 and at most 16, with the limit
    // divided evenly among them: 4 MiB would make 32 slots, is held to 16, and gives each 262144
    // bytes. One byte less than 131072 still works with a single slot but logs the warning.
    const struct {
        uint64_t limit;
        vskResult result;
        uint32_t slots, buffer;
        bool warning;
    } cases[] = {
        {0, vskResult_InvalidParam, 0, 0, false},
        {131071, vskResult_Success, 1, 131071, true},
        {131072, vskResult_Success, 1, 131072, false},
        {1 << 20, vskResult_Success, 8, 131072, false},
        {4 << 20, vskResult_Success, 16, 262144, false},
        {16 << 20, vskResult_Success, 16, 1 << 20, false},
    };
    for (const auto& t : cases) {
        // The warning of the 131071 row would otherwise still be found when the later rows check
        // that none was logged.
        log.clear();
        vskCompactionFileMover mover(c->container);
        EXPECT_EQ(mover.Initialize(false, t.limit, KeyList(), 1), t.result) << t.limit;
        EXPECT_EQ(mover.SlotCount(), t.slots) << t.limit;
        EXPECT_EQ(mover.BufferSize(), t.buffer) << t.limit;
        EXPECT_EQ(Logged("Compaction performance warning due to small buffers."), t.warning)
            << t.limit;
    }
    // An index that cannot take new mappings is refused up front.
    c.reset();
    // The fixture's container was closed first because this one opens the same folder, with mode
    // 0. Since locksHeld is false, the open mode alone decides whether the index can take new
    // mappings.
    Container shared(folder.Path() + "/c", 0);
    ASSERT_EQ(shared.result, vskResult_Success);
    vskCompactionFileMover mover(shared.container);
    EXPECT_EQ(mover.Initialize(false, 1 << 20, KeyList(), 1), vskResult_Unsupported);
}

// The destination, 4000 to 12000, reaches 2000 bytes into the source at 10000, so the keys leave
// the index before the first write. The run is copied in chunks of 4010 and 3990 bytes, and the
// first chunk ends 10 bytes into the second key.
TEST_F(FileMover, BackwardOverlapAcrossChunksWithStraddlingHeaders) {
    // 8000 bytes of two keys slide from 10000 to 4000 inside archive 0; the
    // 4010-byte buffer splits the second key's header between two chunks.
    ASSERT_EQ(c->Place(0, 480, 3520), vskResult_Success);
    ASSERT_EQ(c->Place(1, 10000, 4000), vskResult_Success);
    ASSERT_EQ(c->Place(2, 14000, 4000), vskResult_Success);
    Keys(3);
    vskCompactionFileMover mover(c->container);
    ASSERT_EQ(mover.Initialize(false, 4010, KeyList(), 3), vskResult_Success);
    const vskArchiveSpan run[] = {{10000, 4000, 1}, {14000, 4000, 2}};
    MoveWait wait;
    ASSERT_EQ(mover.Move(0, run, 2, 4000, MoveWait::Done, &wait), vskResult_Success);
    wait.Await();
    EXPECT_EQ(wait.result, vskResult_Success);
    EXPECT_EQ(wait.bytes, 8000u);
    uint64_t at = 0;
    EXPECT_TRUE(c->Holds(1, 4000, &at));
    EXPECT_EQ(at, 4000u);
    EXPECT_TRUE(c->Holds(2, 4000, &at));
    EXPECT_EQ(at, 8000u);
    // Key 0 ends at 4000, exactly where the destination begins, so a write that started too low
    // would damage it.
    EXPECT_TRUE(c->Holds(0, 3520));
    EXPECT_EQ(c->index->ValidateSpans(true), vskResult_Success);
}

TEST_F(FileMover, ForwardOverlapAndSamePlaceAreRefused) {
    ASSERT_EQ(c->Place(0, 4000, 8000), vskResult_Success);
    Keys(1);
    vskCompactionFileMover mover(c->container);
    ASSERT_EQ(mover.Initialize(false, 1 << 20, KeyList(), 1), vskResult_Success);
    const vskArchiveSpan run[] = {{4000, 8000, 0}};
    // The source covers 4000 to 12000. Writing from 10000 would overwrite source bytes before they
    // are read, and 4000 is where the key already lies.
    for (uint64_t destination : {uint64_t{10000}, uint64_t{4000}}) {
        MoveWait wait;
        // The refusal does not show in Move's own answer: the move counts as started, and
        // InvalidParam arrives through the callback with 0 bytes written.
        ASSERT_EQ(mover.Move(0, run, 1, destination, MoveWait::Done, &wait), vskResult_Success);
        wait.Await();
        EXPECT_EQ(wait.result, vskResult_InvalidParam);
        EXPECT_EQ(wait.bytes, 0u);
        uint64_t at = 0;
        EXPECT_TRUE(c->Holds(0, 8000, &at));
        EXPECT_EQ(at, 4000u);
    }
    EXPECT_TRUE(Logged("Invalid move operation. DST: 10000 SRC: 4000"));
}

TEST_F(FileMover, CancelBeforeThePointOfNoReturnKeepsTheOldSpans) {
    ASSERT_EQ(c->Place(0, 480, 100000), vskResult_Success);
    Keys(1);
    vskCompactionFileMover mover(c->container);
    ASSERT_EQ(mover.Initialize(false, 8192, KeyList(), 1), vskResult_Success);
    // Progress is reported per chunk, so the move cancels itself after the first 8192 of its
    // 100000 bytes. That makes the byte count checked below exact.
    mover.SetProgress([](void* user, uint32_t,
                         uint32_t) { static_cast<vskCompactionFileMover*>(user)->Cancel(); },
                      &mover);
    const vskArchiveSpan run[] = {{480, 100000, 0}};
    MoveWait wait;
    ASSERT_EQ(mover.Move(0, run, 1, G + 480, MoveWait::Done, &wait), vskResult_Success);
    wait.Await();
    EXPECT_EQ(wait.result, vskResult_Canceled);
    EXPECT_EQ(wait.bytes, 8192u);
    uint64_t at = 1;
    EXPECT_TRUE(c->Holds(0, 100000, &at));
    EXPECT_EQ(at, 480u);
    // Once cancelled, the mover answers Canceled directly and makes no callback, so the count of
    // calls stays at the 1 of the first move.
    EXPECT_EQ(mover.Move(0, run, 1, G + 480, MoveWait::Done, &wait), vskResult_Canceled);
    EXPECT_EQ(wait.calls, 1);

    // A cancel from another thread while a read or write is in flight stops
    // that request; the key stays where it was.
    ASSERT_EQ(c->Place(1, 200000, 8 << 20), vskResult_Success);
    Keys(2);
    vskCompactionFileMover busy(c->container);
    ASSERT_EQ(busy.Initialize(false, 65536, KeyList(), 2), vskResult_Success);
    // 8 MiB in chunks of 65536 bytes makes 128 rounds of read and write, which leaves plenty to do
    // when the cancel arrives. Where it lands depends on timing, so the test only requires fewer
    // bytes than the full run.
    const vskArchiveSpan big[] = {{200000, 8 << 20, 1}};
    MoveWait stopped;
    ASSERT_EQ(busy.Move(0, big, 1, 2 * G + 480, MoveWait::Done, &stopped), vskResult_Success);
    busy.Cancel();
    stopped.Await();
    EXPECT_EQ(stopped.result, vskResult_Canceled);
    EXPECT_LT(stopped.bytes, 8u << 20);
    EXPECT_TRUE(c->Holds(1, 8 << 20, &at));
    EXPECT_EQ(at, 200000u);
}

// Runs three moves one after the other, each later one started from the callback of the one
// before. The test starts run 0 itself, hence next begins at 1. The object is the callbacks' user
// data and must live until wait is signalled.
struct Chain {
    vskCompactionFileMover* mover = nullptr;
    const vskArchiveSpan* runs[3] = {};
    uint64_t destinations[3] = {};
    int next = 1;
    MoveWait wait;
    std::vector<vskResult> results;

    static void Done(void* user, vskResult result, uint32_t bytes) {
        auto* chain = static_cast<Chain*>(user);
        chain->results.push_back(result);
        if (chain->next < 3) {
            const int i = chain->next++;
            // The only slot is free again: the next move starts from here.
            const vskResult r =
                chain->mover->Move(0, chain->runs[i], 1, chain->destinations[i], Done, chain);
            // A started move brings its own callback, which carries the chain on. A refused one
            // brings none, so its code is recorded here and the waiter is woken below; otherwise
            // the test would hang.
            if (r == vskResult_Success) return;
            chain->results.push_back(r);
        }
        MoveWait::Done(&chain->wait, result, bytes);
    }
};

TEST_F(FileMover, ResidentSpansOfKeysWithFewAndManyRanges) {
    // Key n is resident in n + 1 ranges of 100 bytes, 100 bytes apart.
    for (uint32_t n : {0u, 3u, 4u, 9u}) {
        SCOPED_TRACE(n);
        ASSERT_EQ(c->Place(n, 480 + n * 10000, 5000, 100), vskResult_Success);
        uint8_t key[16];
        vskTest::KeyOf(n, key);
        std::vector<vskSpan> expected(1, vskSpan{0, 100, 0});
        // The gaps keep the ranges from merging into one. For n = 3 they start at 0, 200, 400 and
        // 600; for n = 9 the last one ends at 1900, well inside the key's 5000 bytes.
        for (uint32_t i = 1; i <= n; ++i) {
            expected.push_back(vskSpan{i * 200, 100, 0});
            ASSERT_EQ(c->index->UpdateResidency(key, expected.back(), true), vskResult_Success);
        }
        for (bool held : {false, true}) {
            std::vector<vskSpan> spans(1, vskSpan{7, 7, 0});  // replaced, not appended to
            ASSERT_EQ(vskGetResidentSpans(c->container, held, key, &spans), vskResult_Success);
            ASSERT_EQ(spans.size(), expected.size());
            for (size_t i = 0; i < spans.size(); ++i) {
                EXPECT_EQ(spans[i].offset, expected[i].offset) << i;
                EXPECT_EQ(spans[i].size, expected[i].size) << i;
            }
        }
    }
    uint8_t absent[16];
    vskTest::KeyOf(77, absent);
    std::vector<vskSpan> spans;
    EXPECT_NE(vskGetResidentSpans(c->container, false, absent, &spans), vskResult_Success);
    EXPECT_TRUE(Logged("Failed to get resident span count for key"));
}

TEST_F(FileMover, MovesStartFromTheCallbackAndPartlyResidentKeysKeepTheirRanges) {
    ASSERT_EQ(c->Place(0, 480, 1000), vskResult_Success);
    ASSERT_EQ(c->Place(1, 5000, 300000), vskResult_Success);
    // Only the header and the first 5000 data bytes of key 2 are resident.
    ASSERT_EQ(c->Place(2, 400000, 10030, 5030), vskResult_Success);
    Keys(3);
    vskCompactionFileMover mover(c->container);
    // This limit yields a single slot, so a move started from the callback succeeds only if the
    // finished one has already given its slot back. Key 1 with 300000 bytes needs three chunks.
    ASSERT_EQ(mover.Initialize(false, 131072, KeyList(), 3), vskResult_Success);
    const vskArchiveSpan runs[3] = {{480, 1000, 0}, {5000, 300000, 1}, {400000, 10030, 2}};
    Chain chain;
    chain.mover = &mover;
    // The destinations are packed end to end: 480 + 1000 = 1480, and 1480 + 300000 = 301480.
    const uint64_t destinations[3] = {G + 480, G + 1480, G + 301480};
    for (int i = 0; i < 3; ++i) {
        chain.runs[i] = &runs[i];
        chain.destinations[i] = destinations[i];
    }
    ASSERT_EQ(mover.Move(0, &runs[0], 1, G + 480, Chain::Done, &chain), vskResult_Success);
    chain.wait.Await();
    EXPECT_EQ(chain.results,
              (std::vector<vskResult>{vskResult_Success, vskResult_Success, vskResult_Success}));
    EXPECT_EQ(chain.wait.bytes, 5030u);  // the non-resident end is not copied
    uint64_t at = 0;
    EXPECT_TRUE(c->Holds(0, 1000, &at));
    EXPECT_EQ(at, G + 480);
    EXPECT_TRUE(c->Holds(1, 300000, &at));
    EXPECT_EQ(at, G + 1480);
    EXPECT_TRUE(c->Holds(2, 10030, &at, 5030));
    EXPECT_EQ(at, G + 301480);
    uint8_t key[16];
    vskTest::KeyOf(2, key);
    // Bytes 0 to 5029 were copied, so byte 5030 is the first that must not be marked resident at
    // the new place, where nothing was written for it.
    EXPECT_EQ(c->index->QuerySpanResidency(key, vskSpan{5030, 1, 0}), vskResult_NotResident);
}

// Refuses the new mapping of one key once.
class RefusingMover : public vskCompactionFileMover {
public:
    RefusingMover(vskDynamicContainer* c, uint64_t refused)
        : vskCompactionFileMover(c), refused_(refused) {}

protected:
    vskResult InsertMapping(const uint8_t* key, const vskSpan& span, bool resident) override {
        if (span.offset == refused_) {
            // No span starts at this value, so every later insertion goes through to the base
            // class.
            refused_ = ~uint64_t{0};
            return vskResult_IOError;
        }
        return vskCompactionFileMover::InsertMapping(key, span, resident);
    }

private:
    uint64_t refused_;
};

TEST_F(FileMover, AKeyWhoseNewMappingFailsStaysAtItsOldPlace) {
    ASSERT_EQ(c->Place(0, 480, 2000), vskResult_Success);
    ASSERT_EQ(c->Place(1, 2480, 3000), vskResult_Success);
    Keys(2);
    RefusingMover mover(c->container, G + 480);
    ASSERT_EQ(mover.Initialize(false, 1 << 20, KeyList(), 2), vskResult_Success);
    const vskArchiveSpan run[] = {{480, 2000, 0}, {2480, 3000, 1}};
    MoveWait wait;
    ASSERT_EQ(mover.Move(0, run, 2, G + 480, MoveWait::Done, &wait), vskResult_Success);
    wait.Await();
    // One refused key decides the result of the whole move, yet it does not hold back the others:
    // key 1 is mapped at its new place, 2000 bytes after the refused one, while key 0 is found at
    // 480 again.
    EXPECT_EQ(wait.result, vskResult_IOError);  // not a success with a key lost
    uint64_t at = 0;
    EXPECT_TRUE(c->Holds(0, 2000, &at));
    EXPECT_EQ(at, 480u);
    EXPECT_TRUE(c->Holds(1, 3000, &at));
    EXPECT_EQ(at, G + 2480);
    EXPECT_TRUE(Logged("Failed to reconstruct key mapping."));
    bool counted = false;
    // Other statistics may have been sent as well, so the lines are searched for this one, with a
    // count of exactly 1.
    for (const std::string& l : c->statLines)
        counted |= l == "vesk.stats.dynamic.compaction.error.reconstruct_key_mapping:1|c";
    EXPECT_TRUE(counted);
}

// Refuses to remove one key.
class StuckKeyMover : public vskCompactionFileMover {
public:
    StuckKeyMover(vskDynamicContainer* c, uint32_t stuck) : vskCompactionFileMover(c) {
        vskTest::KeyOf(stuck, stuck_);
    }

protected:
    vskResult DeleteMapping(const uint8_t* key) override {
        // Only the first 9 bytes of the 16-byte entry decide the match. Other keys are really
        // removed by the base class.
        if (std::memcmp(key, stuck_, 9) == 0) return vskResult_IOError;
        return vskCompactionFileMover::DeleteMapping(key);
    }

private:
    uint8_t stuck_[16];
};

TEST_F(FileMover, AFailedRemovalAtThePointOfNoReturnPutsTheRemovedKeysBack) {
    // The run's first key leaves the index, the second refuses: nothing has
    // been written, so the first comes back at its old place.
    ASSERT_EQ(c->Place(0, 480, 3520), vskResult_Success);
    ASSERT_EQ(c->Place(1, 10000, 4000), vskResult_Success);
    ASSERT_EQ(c->Place(2, 14000, 4000), vskResult_Success);
    Keys(3);
    StuckKeyMover mover(c->container, 2);
    ASSERT_EQ(mover.Initialize(false, 1 << 20, KeyList(), 3), vskResult_Success);
    const vskArchiveSpan run[] = {{10000, 4000, 1}, {14000, 4000, 2}};
    MoveWait wait;
    // The target range ends at 12000 and so overlaps the source at 10000, which forces the removal
    // of both keys before any write. That order is why 0 bytes are reported and why key 1 can
    // return to 10000: its old bytes are still intact.
    ASSERT_EQ(mover.Move(0, run, 2, 4000, MoveWait::Done, &wait), vskResult_Success);
    wait.Await();
    EXPECT_EQ(wait.result, vskResult_IOError);
    EXPECT_EQ(wait.bytes, 0u);
    uint64_t at = 0;
    EXPECT_TRUE(c->Holds(1, 4000, &at));
    EXPECT_EQ(at, 10000u);
    EXPECT_TRUE(c->Holds(2, 4000, &at));
    EXPECT_EQ(at, 14000u);
    EXPECT_TRUE(Logged("Failed to remove key"));
}

}  // namespace
