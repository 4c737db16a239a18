/*
 * Exercises the growable arrays and the linked list, with tracking allocators to see what memory
 * is requested and whether it comes back. The array cases go from growth and insertion to handing
 * storage between arrays. Allocators are declared before the arrays that use them, because an
 * array keeps a pointer to its allocator and frees through it on destruction.
 */
#include "core/zc/zc_array.h"

#include <gtest/gtest.h>

#include <string>

#include "core/zc/zc_list.h"
#include "core/zc/zc_string.h"
#include "core/zc/zc_test_allocator.h"

namespace {

TEST(ZcArray, GrowthRule) {
    zcTrackingAllocator a;
    zcArray<uint64_t> v(&a);
    ASSERT_TRUE(v.Reserve(1));
    // Reserve(1) asks for 8 elements, the least the growth rule requests; the capacity then
    // follows the usable bytes of the block, at 8 per element.
    EXPECT_EQ(v.Capacity(), a.UsableSize(v.Data()) / 8);
    EXPECT_GE(v.Capacity(), 8u);
    EXPECT_EQ(a.lastAlignment, alignof(uint64_t));

    zcArray<uint32_t> w(&a);
    ASSERT_TRUE(w.SetCapacity(8));
    uint32_t c = w.Capacity();
    // With c at 8 this asks for max(9, 12), so 12 elements. c is read back because the block may
    // hold more than the 8 requested.
    ASSERT_TRUE(w.Reserve(c + 1));
    EXPECT_GE(w.Capacity(), c + c / 2);

    zcArray<uint8_t> bytes(&a);
    ASSERT_TRUE(bytes.Resize(5));
    for (uint8_t x : bytes) EXPECT_EQ(x, 0);
    EXPECT_EQ(a.lastAlignment, 1u);
    // 2^40 is above the limit of UINT32_MAX / 2 elements, so the allocator is not even asked.
    EXPECT_FALSE(bytes.Reserve(size_t{1} << 40));  // refused: the array stays as it was
    EXPECT_EQ(bytes.Count(), 5u);
}

TEST(ZcArray, PushInsertAndMoveConstruct) {
    zcTrackingAllocator a;
    zcArray<int> v(&a);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(v.PushBack(i));
    ASSERT_TRUE(v.PushBack(v[0]));  // an element of itself while growing
    // Insert appends the value and swaps it down to its position, so the tail keeps its order and
    // the copied 0 ends at index 21.
    ASSERT_TRUE(v.Insert(1, 100));
    // Refused before anything is appended, so the count stays 22.
    EXPECT_FALSE(v.Insert(99, 1));
    ASSERT_EQ(v.Count(), 22u);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[1], 100);
    EXPECT_EQ(v[2], 1);
    EXPECT_EQ(v[21], 0);

    zcArray<int> moved(std::move(v));
    EXPECT_EQ(moved.Count(), 22u);
    EXPECT_EQ(moved.Allocator(), &a);
    EXPECT_EQ(v.Data(), nullptr);
    EXPECT_EQ(v.Count(), 0u);
    EXPECT_EQ(v.Capacity(), 0u);
    EXPECT_EQ(v.Allocator(), &a);
}

TEST(ZcArray, MoveAssignBySharedOrOtherAllocator) {
    zcTrackingAllocator a, b;
    zcArray<uint64_t> source(&a), same(&a), other(&b);
    for (uint64_t i = 0; i < 10; ++i) source.PushBack(i * 3);
    same.PushBack(7);
    const uint64_t* data = source.Data();
    same.MoveAssign(source);
    EXPECT_EQ(same.Data(), data);  // storage handed over
    EXPECT_EQ(same.Count(), 10u);
    EXPECT_EQ(source.Data(), nullptr);
    EXPECT_EQ(source.Capacity(), 0u);

    // A block must return to the allocator it came from, so the storage itself cannot change hands
    // here.
    other.MoveAssign(same);  // copied into the other allocator's memory
    EXPECT_EQ(other.Count(), 10u);
    EXPECT_EQ(other[9], 27u);
    EXPECT_EQ(same.Count(), 0u);
    EXPECT_EQ(same.Data(), data);  // keeps its storage
    EXPECT_GE(other.Capacity(), 10u);
}

TEST(ZcArray, RecordsOwningMemoryAreMovedAndDestroyed) {
    zcTrackingAllocator arrays, strings;
    {
        zcArray<zcString> v(&arrays);
        std::string longText(40, 'q');
        for (int i = 0; i < 30; ++i) ASSERT_TRUE(v.PushBack(zcString(&strings, longText.c_str())));
        EXPECT_EQ(strings.allocations, 30);  // growth moved the strings, never copied them
        v.Insert(0, zcString(&strings, "first"));
        EXPECT_STREQ(v[0].CStr(), "first");
        // The insert at 0 moved the strings up by one, so this is the last of the 30.
        EXPECT_EQ(v[30].CStr(), longText);
    }
    EXPECT_EQ(strings.live.size(), 0u);
    EXPECT_EQ(arrays.live.size(), 0u);
    EXPECT_EQ(strings.foreignFrees + arrays.foreignFrees, 0);
}

TEST(ZcSmallArray, BorrowedBufferIsNeverFreed) {
    zcTrackingAllocator a;
    {
        zcSmallVector<uint32_t, 4> small(&a);
        zcSmallArray<uint32_t>& array = small.array;
        EXPECT_TRUE(array.IsBorrowed());
        for (uint32_t i = 0; i < 4; ++i) array.PushBack(i);
        EXPECT_EQ(a.allocations, 0);
        array.Clear();
        EXPECT_TRUE(array.IsBorrowed());
    }
    EXPECT_EQ(a.frees, 0);
    {
        zcSmallVector<uint32_t, 4> small(&a);
        // The fifth push needs max(5, 6) elements, raised to 8, from the allocator. Growth leaves
        // the inline buffer unfreed, so the one free counted below is the destructor returning the
        // new block.
        for (uint32_t i = 0; i < 5; ++i) small.array.PushBack(i * 10);
        EXPECT_FALSE(small.array.IsBorrowed());
        EXPECT_GE(small.array.Capacity(), 8u);
        EXPECT_EQ(small.array[4], 40u);
        EXPECT_EQ(small.array[0], 0u);
    }
    EXPECT_EQ(a.frees, 1);
    EXPECT_EQ(a.live.size(), 0u);
}

TEST(ZcList, UnlinkAllLeavesEveryNodeSelfLinked) {
    zcList head, n1, n2, n3;
    head.InsertBefore(&n1);
    head.InsertBefore(&n2);
    head.InsertAfter(&n3);
    EXPECT_EQ(head.next, &n3);
    EXPECT_EQ(head.previous, &n2);
    // The ring runs head, n3, n1, n2 at this point, so taking n1 out joins n3 to n2.
    n1.Unlink();
    EXPECT_FALSE(n1.IsLinked());
    EXPECT_EQ(n3.next, &n2);
    zcList::UnlinkAll(&head);
    EXPECT_TRUE(head.IsEmpty());
    for (zcList* n : {&n1, &n2, &n3}) {
        EXPECT_EQ(n->next, n);
        EXPECT_EQ(n->previous, n);
    }
}

}  // namespace
