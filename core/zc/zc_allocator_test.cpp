/*
 * Runs the heap allocator through the interface, then a small counting allocator that shows what
 * the base class does by itself. Some size variables start at odd values such as 7 or 99, so that
 * a result left unwritten would show. Blocks go back through Free or through a reallocation to
 * size 0.
 */
#include "core/zc/zc_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

bool AlignedTo(void* p, size_t a) {
    return reinterpret_cast<uintptr_t>(p) % a == 0;
}

TEST(ZcMallocAllocator, AlignmentIsAtLeastThePointerWord) {
    zcMemoryAllocator* a = zcGetDefaultAllocator();
    struct Case {
        size_t requested, expected;
    } cases[] = {{0, 8}, {1, 8}, {2, 8}, {4, 8}, {8, 8}, {16, 16}, {64, 64}, {4096, 4096}};
    for (const Case& c : cases) {
        // Size 0 must also give a real block: alignment and header are added to the request, so
        // the heap is asked for more than 0 bytes.
        for (size_t size : {size_t{0}, size_t{1}, size_t{13}, size_t{1000}}) {
            size_t usable = 12345;
            void* p = a->Allocate(&usable, size, c.requested);
            ASSERT_NE(p, nullptr);
            EXPECT_TRUE(AlignedTo(p, c.expected)) << c.requested << "/" << size;
            EXPECT_GE(usable, size);
            EXPECT_EQ(a->UsableSize(p), usable);
            std::memset(p, 0xab, usable);  // the whole usable range belongs to the block
            a->Free(p);
        }
    }
}

TEST(ZcMallocAllocator, ImpossibleRequestsFailCleanly) {
    zcMemoryAllocator* a = zcGetDefaultAllocator();
    size_t usable = 7;
    // Alignment 8 plus the 8-byte header would take the sum past SIZE_MAX, so this is refused
    // before the heap is asked.
    EXPECT_EQ(a->Allocate(&usable, SIZE_MAX - 4, 8), nullptr);
    EXPECT_EQ(usable, 0u);
    // 24 & 23 is 16, where a power of two would give 0.
    EXPECT_EQ(a->Allocate(16, 24), nullptr);  // not a power of two
    EXPECT_EQ(a->UsableSize(nullptr), 0u);
    a->Free(nullptr);
}

TEST(ZcMallocAllocator, ReallocateAllocatesMovesAndFrees) {
    zcMemoryAllocator* a = zcGetDefaultAllocator();
    zcReallocSizes sizes{99, 99};
    char* p = static_cast<char*>(a->Reallocate(nullptr, &sizes, 10, 16));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(sizes.oldUsable, 0u);
    EXPECT_EQ(sizes.newUsable, a->UsableSize(p));
    std::memcpy(p, "0123456789", 10);

    char* q = static_cast<char*>(a->Reallocate(p, &sizes, 5000, 32));
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(AlignedTo(q, 32));
    EXPECT_EQ(std::memcmp(q, "0123456789", 10), 0);
    EXPECT_GE(sizes.oldUsable, 10u);
    EXPECT_GE(sizes.newUsable, 5000u);

    // A failed move leaves the old block valid.
    EXPECT_EQ(a->Reallocate(q, SIZE_MAX - 2, 8), nullptr);
    EXPECT_EQ(std::memcmp(q, "0123456789", 10), 0);

    // This frees q, so no Free follows.
    EXPECT_EQ(a->Reallocate(q, &sizes, 0, 8), nullptr);
    EXPECT_EQ(sizes.newUsable, 0u);
}

TEST(ZcMallocAllocator, ResizeInPlaceNeverMoves) {
    zcMemoryAllocator* a = zcGetDefaultAllocator();
    size_t usable = 0;
    void* p = a->Allocate(&usable, 40, 8);
    // A smaller size returns the same block and gives no memory back, as the unchanged usable size
    // below confirms.
    EXPECT_EQ(a->ResizeInPlace(p, 1), p);
    EXPECT_EQ(a->ResizeInPlace(p, usable), p);
    EXPECT_EQ(a->ResizeInPlace(p, usable + 1), nullptr);
    EXPECT_EQ(a->UsableSize(p), usable);
    EXPECT_EQ(a->ResizeInPlace(nullptr, 1), nullptr);
    a->Free(p);
}

// An allocator with only the required operations uses the base defaults.
class CountingAllocator : public zcMemoryAllocator {
public:
    using zcMemoryAllocator::Allocate;
    using zcMemoryAllocator::Reallocate;
    // The base's size-reporting Allocate and its Reallocate of a null block both arrive here by
    // virtual call, so the counter includes them.
    void* Allocate(size_t size, size_t alignment) override {
        ++allocations;
        return zcGetDefaultAllocator()->Allocate(size, alignment);
    }
    void* ResizeInPlace(void*, size_t) override { return nullptr; }
    void Free(void* block) override {
        ++frees;
        zcGetDefaultAllocator()->Free(block);
    }
    int allocations = 0, frees = 0;
};

TEST(ZcMemoryAllocator, BaseOperations) {
    CountingAllocator a;
    size_t usable = 0;
    void* p = a.Allocate(&usable, 24, 8);
    // The base repeats the requested 24 here, although its UsableSize knows nothing of the block.
    EXPECT_EQ(usable, 24u);
    EXPECT_EQ(a.UsableSize(p), 0u);
    EXPECT_EQ(a.Reallocate(p, 100, 8), nullptr);  // the base cannot move blocks
    EXPECT_EQ(a.frees, 0);
    EXPECT_EQ(a.Reallocate(p, 0, 8), nullptr);
    EXPECT_EQ(a.frees, 1);
    zcReallocSizes sizes{};
    void* q = a.Reallocate(nullptr, &sizes, 16, 8);
    EXPECT_EQ(sizes.newUsable, 16u);
    // These are p and q; the refused move to 100 bytes asked for no memory.
    EXPECT_EQ(a.allocations, 2);
    a.Free(q);
}

}  // namespace
