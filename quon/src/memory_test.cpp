/*
 * Exercises the allocation hook, the two allocators and quonScratchBuffer, mostly by swapping the
 * temporary allocator's hook for a recorder and reading back which calls arrived. The scratch
 * tests pin the page layout down in numbers: a request is rounded up to 16 bytes and gains a
 * 16-byte header, and a shared page of 131072 bytes offers 131056 for such pieces. They also check
 * when a piece gets its own page, when the shared page is switched and when pages are released.
 * The last test runs eight threads on the default hook.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "quon/src/memory.h"
#include "quon/src/scratch_buffer.h"

namespace {

TEST(QuonMemoryTest, DefaultHookAllocatesAlignedAndFrees) {
    void* block = quonDefaultAllocationHook(nullptr, nullptr, 100, 16, 0, nullptr, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    memset(block, 0x5A, 100);
    // The flag changes from 0 to 1 without effect, as the default hook ignores it. Byte 99 is the
    // last one of the old block.
    block = quonDefaultAllocationHook(nullptr, block, 300, 16, 1, nullptr, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(block)[99], 0x5A) << "a resize keeps the contents";
    EXPECT_EQ(quonDefaultAllocationHook(nullptr, block, 0, 0, 0, nullptr, 0), nullptr);
}

// Records every call of the temporary allocator's hook and can refuse allocations.
struct HookRecorder {
    struct Call {
        void* block;
        uint32_t size;
        uint32_t alignment;
        uint32_t persistent;
    };
    std::vector<Call> calls;
    bool refuse = false;

    static void* Hook(void* user, void* block, uint32_t size, uint32_t alignment,
                      uint32_t persistent, const char* file, uint32_t line) {
        HookRecorder* self = static_cast<HookRecorder*>(user);
        // Recorded before a refusal, so refused requests show up in AllocatedSizes too. Frees have
        // size 0 and are never refused, so blocks made earlier can still be released.
        self->calls.push_back({block, size, alignment, persistent});
        if (self->refuse && size != 0) return nullptr;
        return quonDefaultAllocationHook(nullptr, block, size, alignment, persistent, file, line);
    }
    std::vector<uint32_t> AllocatedSizes() const {
        std::vector<uint32_t> sizes;
        for (const Call& c : calls) {
            if (c.block == nullptr) sizes.push_back(c.size);
        }
        return sizes;
    }
    size_t Frees() const {
        size_t n = 0;
        for (const Call& c : calls) n += c.size == 0;
        return n;
    }
};

class QuonScratchBufferTest : public ::testing::Test {
protected:
    void SetUp() override {
        temporary_ = quonGetTemporaryAllocator();
        temporary_->hook = HookRecorder::Hook;
        temporary_->userData = &recorder_;
    }
    void TearDown() override {
        // The allocator outlives the fixture, so without this reset later allocations would write
        // to a destroyed recorder_. Scratch buffers local to a test body are gone by now, so their
        // frees were still recorded.
        temporary_->hook = quonDefaultAllocationHook;
        temporary_->userData = nullptr;
    }

    quonTemporaryMemoryAllocator* temporary_ = nullptr;
    HookRecorder recorder_;
};

TEST_F(QuonScratchBufferTest, AllocatorsPassTheirFlag) {
    quonPersistentMemoryAllocator* persistent = quonGetPersistentAllocator();
    void* a = temporary_->Allocate(24, 8);
    ASSERT_EQ(recorder_.calls.size(), 1u);
    EXPECT_EQ(recorder_.calls[0].persistent, 0u);
    EXPECT_EQ(recorder_.calls[0].alignment, 8u);
    size_t usable = 1;
    EXPECT_EQ(temporary_->UsableSize(a), 0u);
    EXPECT_EQ(temporary_->ResizeInPlace(a, 8), nullptr);
    temporary_->Free(a);
    temporary_->Free(nullptr);
    EXPECT_EQ(recorder_.Frees(), 1u) << "a null block is not handed to the hook";
    HookRecorder persistentCalls;
    persistent->hook = HookRecorder::Hook;
    persistent->userData = &persistentCalls;
    // This inherited overload also reports a usable size, which is the requested 40 although
    // UsableSize itself answers 0.
    void* b = persistent->Allocate(&usable, 40, 16);
    persistent->Free(b);
    // Restored before the assertions below, because a failing ASSERT returns at once and would
    // leave the hook pointing at the local persistentCalls.
    persistent->hook = quonDefaultAllocationHook;
    persistent->userData = nullptr;
    EXPECT_EQ(usable, 40u);
    ASSERT_EQ(persistentCalls.calls.size(), 2u);
    EXPECT_EQ(persistentCalls.calls[0].persistent, 1u);
    EXPECT_EQ(persistentCalls.calls[0].alignment, 16u);
    EXPECT_EQ(persistentCalls.calls[1].persistent, 1u) << "the free carries the flag too";
}

TEST_F(QuonScratchBufferTest, PiecesAndOwnPages) {
    quonScratchBuffer scratch;
    ASSERT_EQ(recorder_.AllocatedSizes(), std::vector<uint32_t>{131072}) << "the reserve page";
    quonScratchBuffer::Page* reserve = scratch.ReservePage();
    ASSERT_NE(reserve, nullptr);
    EXPECT_EQ(reserve->marker, 0xDEADBEEF);

    void* empty = scratch.Allocate(0);
    EXPECT_EQ(quonScratchBuffer::PageOf(empty), reserve);
    EXPECT_EQ(reserve->fill, 16u) << "a 0-byte request still takes its header";
    void* small = scratch.Allocate(17);
    // 17 bytes round up to 32 and the header adds 16, which makes 48. The empty piece ends where
    // the next header starts, so the two pointers lie just 16 bytes apart.
    EXPECT_EQ(reserve->fill, 16u + 48u);
    EXPECT_EQ(static_cast<uint8_t*>(small) - static_cast<uint8_t*>(empty), 16);
    const uint32_t* header = reinterpret_cast<const uint32_t*>(small) - 4;
    EXPECT_EQ(header[0], 0xBAADF00D);
    EXPECT_EQ(header[1], 16u);
    EXPECT_EQ(header[3], 0x600DF00D);

    recorder_.calls.clear();
    // Both requests round to 131040, or 131056 with the header; 16 more bytes of page overhead
    // give the 131072 that the hook sees.
    void* own1 = scratch.Allocate(131040);
    void* own2 = scratch.Allocate(131030);
    EXPECT_EQ(recorder_.AllocatedSizes(), (std::vector<uint32_t>{131072, 131072}));
    EXPECT_NE(quonScratchBuffer::PageOf(own1), reserve);
    EXPECT_NE(quonScratchBuffer::PageOf(own2), quonScratchBuffer::PageOf(own1));
    scratch.Free(own1);
    scratch.Free(own2);
    EXPECT_EQ(recorder_.Frees(), 2u);

    // A piece of 131040 bytes does not fit the partly used reserve page, which
    // has carved less than the piece: it gets a page of its own.
    recorder_.calls.clear();
    void* large = scratch.Allocate(131020);
    // An own page is sized to its piece: 131020 rounds to 131024, and 16 bytes of header plus 16
    // of page overhead make 131056. The current page does not change.
    EXPECT_EQ(recorder_.AllocatedSizes(), std::vector<uint32_t>{131056});
    EXPECT_EQ(scratch.CurrentPage(), reserve);
    scratch.Free(large);

    scratch.Free(empty);
    scratch.Free(small);
    EXPECT_EQ(reserve->fill, 0u) << "the idle reserve page is reset and kept";
    recorder_.calls.clear();

    // On an idle page 131020 bytes (rounded to 131024, a piece of 131040) are
    // carved from the shared page.
    large = scratch.Allocate(131020);
    EXPECT_EQ(quonScratchBuffer::PageOf(large), reserve);
    EXPECT_EQ(reserve->fill, 131040u);
    EXPECT_TRUE(recorder_.calls.empty());
    // Needs 112 + 16 = 128 bytes where 131056 - 131040 = 16 are left. The reserve page has carved
    // more than 128, so the shared page is switched and the piece gets no page of its own.
    void* more = scratch.Allocate(100);  // switches to a new page
    quonScratchBuffer::Page* second = quonScratchBuffer::PageOf(more);
    EXPECT_NE(second, reserve);
    EXPECT_EQ(scratch.CurrentPage(), second);
    scratch.Free(large);
    EXPECT_EQ(recorder_.Frees(), 0u);
    scratch.Free(more);
    EXPECT_EQ(recorder_.Frees(), 1u) << "another page is freed with its last piece";
    EXPECT_EQ(scratch.CurrentPage(), reserve);

    // A piece of exactly the data area (131025 bytes round to 131040, 131056
    // with the header) gets its own page even from an idle reserve page.
    ASSERT_EQ(reserve->fill, 0u);
    recorder_.calls.clear();
    void* whole = scratch.Allocate(131025);
    EXPECT_NE(quonScratchBuffer::PageOf(whole), reserve);
    EXPECT_EQ(recorder_.AllocatedSizes(), std::vector<uint32_t>{131072});
    EXPECT_EQ(reserve->fill, 0u);
    scratch.Free(whole);
}

TEST_F(QuonScratchBufferTest, SwitchesPagesAndKeepsThemAliveUntilTheLastPiece) {
    quonScratchBuffer scratch;
    quonScratchBuffer::Page* reserve = scratch.ReservePage();
    std::vector<void*> first;
    for (int i = 0; i < 2; ++i) first.push_back(scratch.Allocate(60000));
    EXPECT_EQ(quonScratchBuffer::PageOf(first[1]), reserve);
    recorder_.calls.clear();
    // Each piece takes 60016 bytes, so two use 120032 of the 131056 and leave 11024, too few for a
    // third.
    void* next = scratch.Allocate(60000);  // does not fit the reserve page any more
    quonScratchBuffer::Page* second = quonScratchBuffer::PageOf(next);
    EXPECT_NE(second, reserve);
    EXPECT_EQ(recorder_.AllocatedSizes(), std::vector<uint32_t>{131072});
    void* also = scratch.Allocate(100);
    EXPECT_EQ(quonScratchBuffer::PageOf(also), second);

    scratch.Free(also);
    EXPECT_EQ(recorder_.Frees(), 0u) << "one piece keeps the page";
    scratch.Free(first[0]);
    scratch.Free(first[1]);
    EXPECT_EQ(reserve->fill, 0u);
    scratch.Free(next);
    EXPECT_EQ(recorder_.Frees(), 1u);
    EXPECT_EQ(scratch.CurrentPage(), reserve);
    void* again = scratch.Allocate(10);
    EXPECT_EQ(quonScratchBuffer::PageOf(again), reserve) << "the reserve page is carved again";
    scratch.Free(again);
}

TEST_F(QuonScratchBufferTest, RefusedPagesAnswerNull) {
    tarn::log::LogCapture log;
    recorder_.refuse = true;
    {
        quonScratchBuffer scratch;
        EXPECT_EQ(scratch.ReservePage(), nullptr);
        EXPECT_EQ(scratch.Allocate(10), nullptr);
        EXPECT_EQ(scratch.Allocate(200000), nullptr);
        // 200000 is already a multiple of 16, so just the piece header and the page overhead, 16
        // bytes each, are added.
        EXPECT_EQ(log.Last(), "Failed to allocate page in scratch buffer. Size: 200032");
        recorder_.refuse = false;
        void* piece = scratch.Allocate(10);
        ASSERT_NE(piece, nullptr) << "a later request gets a page";
        memset(piece, 1, 10);
        scratch.Free(piece);
    }
    EXPECT_TRUE(log.Contains("Failed to allocate page in scratch buffer. Size: 131072"));
}

// Runs without the fixture because HookRecorder appends to an unlocked vector and would itself
// race when eight threads allocate.
TEST(QuonScratchBufferConcurrencyTest, ThreadsShareThePages) {
    quonScratchBuffer scratch;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&scratch, t] {
            std::vector<std::pair<uint8_t*, size_t>> held;
            uint32_t seed = 1234u + t;
            for (int i = 0; i < 2000; ++i) {
                seed = seed * 1103515245u + 12345u;
                // Every 50th request can reach 139999 bytes, beyond the 131056 of a shared page,
                // so own pages mix with shared ones; the others stay below 3000. The seed depends
                // on t alone, so each run asks for the same sizes.
                const size_t size = (seed >> 8) % (i % 50 == 0 ? 140000 : 3000);
                uint8_t* piece = static_cast<uint8_t*>(scratch.Allocate(size));
                ASSERT_NE(piece, nullptr);
                memset(piece, t, size);
                held.push_back({piece, size});
                if (held.size() > 6 || (seed & 1)) {
                    auto [old, oldSize] = held.front();
                    // A byte other than t would mean that another thread wrote into this piece
                    // while it was held. A failing ASSERT returns from this lambda only, so the
                    // other threads go on and the joins still complete.
                    for (size_t b = 0; b < oldSize; b += 97) ASSERT_EQ(old[b], t);
                    scratch.Free(old);
                    held.erase(held.begin());
                }
            }
            for (auto& [piece, size] : held) scratch.Free(piece);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(scratch.ReservePage()->useCount, 0u);
    EXPECT_EQ(scratch.ReservePage()->fill, 0u);
}

}  // namespace
