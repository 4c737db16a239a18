/*
 * Exercises the object pool through a tracking allocator and checks the introsort against
 * std::sort. The pool tests compare the allocator's counts of allocations, frees and live memory
 * with the pool's own counters, and let the pool go out of scope first where they check that
 * everything was returned. The sort tests run one set of input shapes through several lengths and
 * budgets. Random engines have fixed seeds, so a failure repeats.
 */
#include "core/zc/zc_object_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "core/zc/zc_sort.h"
#include "core/zc/zc_test_allocator.h"

namespace {

TEST(ZcObjectPool, BlocksAreCreatedReusedAndFreed) {
    zcTrackingAllocator allocator;
    {
        zcObjectPool pool;
        pool.Init(&allocator, 24, 8, 4, 0);
        std::vector<void*> objects;
        for (int i = 0; i < 5; ++i) objects.push_back(pool.Allocate());
        // Five objects at four per block need two blocks, leaving 8 - 5 = 3 free. The index has
        // not been allocated yet, so only the blocks count.
        EXPECT_EQ(allocator.allocations, 2);
        EXPECT_EQ(pool.InUse(), 5u);
        EXPECT_EQ(pool.FreeObjects(), 3u);
        for (void* object : objects) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(object) % 8, 0u);
            std::memset(object, 0xab, 24);  // the whole object is usable
        }

        // The second block holds one object: freeing it frees the block (minimum 0).
        pool.Free(objects[4]);
        // Releasing the block also ran Trim, which moved the first block from its recent slot into
        // a newly allocated index. The frees below therefore go through the binary search.
        EXPECT_EQ(pool.FreeObjects(), 0u);
        EXPECT_EQ(pool.EmptyBlocks(), 0u);
        // A freed object of a partly used block is the next one handed out.
        pool.Free(objects[1]);
        // The free list is last in, first out, and the full block rejoined the partly used list
        // when this object came back.
        EXPECT_EQ(pool.Allocate(), objects[1]);

        // Emptying the first block frees it too, and the index with it.
        for (int i = 0; i < 4; ++i) pool.Free(objects[i]);
        EXPECT_EQ(allocator.live.size(), 0u);
        EXPECT_EQ(pool.InUse(), 0u);
        EXPECT_EQ(pool.FreeObjects(), 0u);

        // A pointer of no block of the pool changes nothing.
        int outside;
        // Neither a slot nor the index covers this address, so Free returns before it changes a
        // counter or writes a link into the variable.
        pool.Free(&outside);
        EXPECT_EQ(pool.InUse(), 0u);
    }
    EXPECT_EQ(allocator.live.size(), 0u);
    EXPECT_EQ(allocator.foreignFrees, 0);
}

TEST(ZcObjectPool, BlockTooLargeForItsSizesIsNeverMade) {
    // Object size times objects per block past 32 bits would wrap to a small block.
    const struct {
        // In 32 bits the products would be 0x10000 and 0, and the third size would round up to 0.
        // Computed in 64 bits, all three exceed the limit.
        uint32_t objectSize, objectsPerBlock;
    } shapes[] = {{0x10000, 0x10001}, {0x80000000u, 2}, {0xFFFFFFF9u, 1}};
    for (const auto& shape : shapes) {
        zcTrackingAllocator allocator;
        zcObjectPool pool;
        pool.Init(&allocator, shape.objectSize, 8, shape.objectsPerBlock, 0);
        EXPECT_EQ(pool.Allocate(), nullptr) << shape.objectSize << " x " << shape.objectsPerBlock;
        // Reserve has to give up when no block can be made; otherwise its loop would not end.
        pool.Reserve(1);
        EXPECT_EQ(allocator.allocations, 0);
    }
}

TEST(ZcObjectPool, ReserveKeepsItsBlocks) {
    zcTrackingAllocator allocator;
    {
        zcObjectPool pool;
        pool.Init(&allocator, 8, 8, 4, 0);
        pool.Reserve(10);
        // Ten objects at four per block round up to three blocks, which also become the minimum.
        EXPECT_EQ(allocator.allocations, 3);
        EXPECT_EQ(pool.MinimumBlocks(), 3u);
        EXPECT_EQ(pool.EmptyBlocks(), 3u);
        std::vector<void*> objects;
        for (int i = 0; i < 10; ++i) objects.push_back(pool.Allocate());
        EXPECT_EQ(allocator.allocations, 3);
        for (void* object : objects) pool.Free(object);
        // Three empty blocks do not exceed the minimum of three, so no free triggers Trim and the
        // allocator is left alone.
        EXPECT_EQ(pool.EmptyBlocks(), 3u);
        EXPECT_EQ(allocator.frees, 0);
        pool.Reserve(5);  // already room
        EXPECT_EQ(allocator.allocations, 3);
    }
    // Exactly the three blocks: with the slots cleared, the destructor's Trim needs no index.
    EXPECT_EQ(allocator.frees, 3);
    EXPECT_EQ(allocator.live.size(), 0u);
}

// More blocks than recent slots: frees find blocks through the sorted index,
// in any order, and the pool never hands out an object twice.
TEST(ZcObjectPool, ManyBlocksStayFindableThroughTheIndex) {
    zcTrackingAllocator allocator;
    {
        zcObjectPool pool;
        pool.Init(&allocator, 16, 16, 4, 1);
        std::map<void*, uint32_t> live;
        std::mt19937 random(3);
        uint32_t stamp = 0;
        // A quarter of the objects survives each round (25, then 32, 33 and 34), so later rounds
        // mix reused blocks with new ones.
        for (int round = 0; round < 4; ++round) {
            for (int i = 0; i < 100; ++i) {
                void* object = pool.Allocate();
                ASSERT_EQ(live.count(object), 0u);
                ASSERT_EQ(reinterpret_cast<uintptr_t>(object) % 16, 0u);
                std::memcpy(object, &stamp, sizeof stamp);
                live[object] = stamp++;
            }
            // In the first round 100 objects fill 25 blocks. The 17th finds all 16 slots taken,
            // which makes Trim build the index.
            EXPECT_GT(pool.IndexCount(), 0u);
            std::vector<void*> order;
            for (auto& [object, value] : live) order.push_back(object);
            std::shuffle(order.begin(), order.end(), random);
            order.resize(order.size() * 3 / 4);
            for (void* object : order) {
                uint32_t value;
                // The stamp occupies the bytes that hold the free-list link while an object is
                // free, so a link written into a live object would show up here.
                std::memcpy(&value, object, sizeof value);
                ASSERT_EQ(value, live[object]);  // nothing overwrote it
                pool.Free(object);
                live.erase(object);
            }
            EXPECT_EQ(pool.InUse(), live.size());
        }
        for (auto& [object, value] : live) pool.Free(object);
        EXPECT_EQ(pool.InUse(), 0u);
        // Everything is free again, and the minimum of 1 given to Init keeps a single block.
        EXPECT_EQ(pool.EmptyBlocks(), 1u);
    }
    EXPECT_EQ(allocator.live.size(), 0u);
    EXPECT_EQ(allocator.foreignFrees, 0);
}

// Sorts pairs of 32-bit words as uint32_t[2] elements. std::pair orders by first and then second,
// which makes std::sort the reference for the two-word comparison.
template <class Make>
void ExpectSortsLikeStdSort(Make make) {
    std::mt19937 random(11);
    for (size_t n : {0u, 1u, 2u, 31u, 32u, 33u, 100u, 1000u, 100000u}) {
        for (int shape = 0; shape < 5; ++shape) {
            std::vector<decltype(make(random, 0, 0))> values(n);
            for (size_t i = 0; i < n; ++i) values[i] = make(random, shape, i);
            auto expected = values;
            std::sort(expected.begin(), expected.end());
            // The full budget, and none (heap sort at once).
            for (int64_t budget : {static_cast<int64_t>(n), int64_t{0}}) {
                // Each budget starts from the same unsorted values, since the sort works in place.
                auto sorted = values;
                zcIntroSort<uint32_t[2]>(reinterpret_cast<uint32_t(*)[2]>(sorted.data()),
                                         reinterpret_cast<uint32_t(*)[2]>(sorted.data() + n),
                                         budget);
                ASSERT_EQ(sorted, expected) << n << " shape " << shape << " budget " << budget;
            }
        }
    }
}

// Element i of one of five input shapes; the two sort tests share it so that they cover the same
// patterns.
uint32_t Shaped(std::mt19937& random, int shape, size_t i) {
    switch (shape) {
        case 0:
            return random();  // random
        case 1:
            return 42;  // all equal
        case 2:
            return static_cast<uint32_t>(i);  // sorted
        case 3:
            // Truncated to 32 bits, i = 0 gives 4294967295 and i = 1 gives 4294967294, so the
            // sequence falls.
            return static_cast<uint32_t>(~i);  // reversed
        default:
            return random() % 4;  // few distinct values
    }
}

TEST(ZcIntroSort, SortsLikeStdSort) {
    std::mt19937 random(5);
    for (size_t n : {0u, 1u, 32u, 33u, 1000u, 100000u}) {
        for (int shape = 0; shape < 5; ++shape) {
            std::vector<uint32_t> values(n);
            for (size_t i = 0; i < n; ++i) values[i] = Shaped(random, shape, i);
            auto expected = values;
            std::sort(expected.begin(), expected.end());
            // The budget may change how the sort works but not its result, so each value must give
            // the same order.
            for (int64_t budget : {static_cast<int64_t>(n), int64_t{1}, int64_t{0}}) {
                auto sorted = values;
                zcIntroSort<uint32_t>(sorted.data(), sorted.data() + n, budget);
                ASSERT_EQ(sorted, expected) << n << " shape " << shape << " budget " << budget;
            }
        }
    }
    // Pairs: by the first word, then the second (both unsigned).
    ExpectSortsLikeStdSort([](std::mt19937& random, int shape, size_t i) {
        // Taking the first word modulo 64 forces many ties in long inputs, so that the second word
        // decides.
        return std::pair<uint32_t, uint32_t>(
            Shaped(random, shape, i) % 64,
            Shaped(random, shape, i) | (shape == 0 ? 0x80000000u : 0));
    });
}

}  // namespace
