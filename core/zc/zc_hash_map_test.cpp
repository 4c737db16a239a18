/*
 * Exercises the hash map and set through their public calls: when arrays are allocated and grow,
 * what inserting a present key does, how erasure moves entries, how 16-byte keys hash, and how
 * owned values survive moves. Tests that watch memory hand the map a tracking allocator, keep the
 * map in an inner block and read the allocator's records once that block has ended. The erase test
 * also replays random operations against std::unordered_map. Several numbers follow from the
 * growth rules (8 entries at first, buckets doubled when the count exceeds them) and change with
 * them.
 */
#include "core/zc/zc_hash_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <unordered_map>

#include "core/zc/zc_array.h"
#include "core/zc/zc_murmur.h"
#include "core/zc/zc_ref_count.h"
#include "core/zc/zc_test_allocator.h"

namespace {

// Uses the general zcHashTraits: it is trivially copyable and has no padding, so memcmp over its
// 16 bytes compares key content only.
struct Key16 {
    uint8_t bytes[16];
};

// On a little-endian machine the lowest byte of `high` becomes the ninth byte of the key, the last
// one the bucket hash reads.
Key16 MakeKey(uint64_t low, uint64_t high) {
    Key16 k;
    std::memcpy(k.bytes, &low, 8);
    std::memcpy(k.bytes + 8, &high, 8);
    return k;
}

TEST(ZcHashMap, GrowsEntriesAndBucketsAtTheirPoints) {
    zcTrackingAllocator allocator;
    {
        zcHashMap<uint64_t, void*> map(&allocator, 16);
        // The first insertion makes the bucket array, so until then FindIndex and FindLink have to
        // return before they touch it.
        EXPECT_FALSE(map.HasBuckets());
        EXPECT_EQ(map.Find(1), nullptr);
        EXPECT_FALSE(map.Erase(1));
        EXPECT_EQ(allocator.allocations, 0);

        map.Insert(1, nullptr);
        EXPECT_TRUE(map.HasBuckets());
        EXPECT_EQ(map.BucketCount(), 16u);
        EXPECT_EQ(map.Capacity(), 8u);
        for (uint64_t k = 2; k <= 8; ++k) map.Insert(k, nullptr);
        EXPECT_EQ(map.Capacity(), 8u);
        // Count equals capacity (8) here, so InsertSlot doubles the entry arrays before it links
        // the ninth key.
        map.Insert(9, nullptr);
        EXPECT_EQ(map.Capacity(), 16u);
        for (uint64_t k = 10; k <= 16; ++k) map.Insert(k, nullptr);
        EXPECT_EQ(map.BucketCount(), 16u);
        // The 17th key outgrows both: the entry arrays go from 16 to 32 before the slot is handed
        // out, then 17 > 16 doubles the buckets.
        auto* seventeenth = map.Insert(17, &allocator).entry;
        EXPECT_EQ(map.BucketCount(), 32u);
        // Rehashing never moves entries.
        EXPECT_EQ(map.Find(17), seventeenth);
        EXPECT_EQ(seventeenth->value, &allocator);
        for (uint64_t k = 1; k <= 17; ++k) EXPECT_NE(map.Find(k), nullptr) << k;
    }
    EXPECT_EQ(allocator.live.size(), 0u);
    EXPECT_EQ(allocator.foreignFrees, 0);
    EXPECT_EQ(allocator.lastAlignment, 8u);
}

TEST(ZcHashMap, InsertOfAPresentKeyKeepsTheEntry) {
    zcHashMap<uint64_t, void*> map;
    int a, b;
    auto first = map.Insert(5, &a);
    auto again = map.Insert(5, &b);
    EXPECT_TRUE(first.inserted);
    EXPECT_FALSE(again.inserted);
    EXPECT_EQ(again.entry, first.entry);
    EXPECT_EQ(map.Count(), 1u);
    EXPECT_EQ(map.Find(5)->value, &b);  // the map form stores the new value

    zcHashSet<uint32_t> set;
    EXPECT_TRUE(set.Insert(7).inserted);
    EXPECT_FALSE(set.Insert(7).inserted);
    EXPECT_EQ(set.Count(), 1u);
    EXPECT_EQ(set.FindIndexInBucket(7, set.BucketOf(7)), 0);
    set.Release();
    EXPECT_FALSE(set.HasBuckets());
    // Release keeps the bucket count but drops the array, so the lookup must end at the null
    // check.
    EXPECT_EQ(set.FindIndexInBucket(7, 0), -1);
}

TEST(ZcHashMap, InsertTakesAValueFromItsOwnEntriesAcrossGrowth) {
    // The ninth insertion moves the entries to a larger array; a value that
    // refers to an entry of the map must be read before that.
    zcHashMap<uint64_t, uint64_t> map;
    for (uint64_t k = 0; k < 8; ++k) map.Insert(k, k * 10);
    ASSERT_EQ(map.Count(), map.Capacity());
    // Insert copies the value, 30, into a local before the growth frees the array that the
    // argument refers to.
    map.Insert(100, map.Find(3)->value);
    EXPECT_EQ(map.Find(100)->value, 30u);

    zcHashMap<uint64_t, zcRefPtr<>> refs;
    struct Counted : zcRefCount {
        void Destroy() override { delete this; }
    };
    refs.Insert(1, zcRefPtr<>(new Counted));
    for (uint64_t k = 2; k <= 8; ++k) refs.Insert(k, zcRefPtr<>());
    refs.Insert(9, refs.Find(1)->value);
    EXPECT_EQ(refs.Find(9)->value.Get(), refs.Find(1)->value.Get());
    // One reference each for keys 1 and 9; the local that carried the copy through the growth was
    // moved from.
    EXPECT_EQ(refs.Find(1)->value->RefCount(), 2);
}

TEST(ZcHashMap, EraseKeepsEveryOtherKeyFindable) {
    zcHashSet<uint64_t> set;
    for (uint64_t k = 0; k < 5; ++k) set.Insert(k * 1000);
    // The last entry: only unlinked.
    EXPECT_TRUE(set.Erase(4000));
    EXPECT_EQ(set.Count(), 4u);
    // A middle entry: the last one moves into its index.
    EXPECT_TRUE(set.Erase(1000));
    // Keys 0, 1000, 2000 and 3000 stood at indices 0 to 3; freeing index 1 brings 3000 down from
    // index 3, and the link to it is redirected.
    EXPECT_EQ(set[1].key, 3000u);
    EXPECT_EQ(set.Find(1000), nullptr);
    EXPECT_FALSE(set.Erase(1000));
    for (uint64_t k : {0u, 2000u, 3000u}) EXPECT_NE(set.Find(k), nullptr) << k;

    // Random work against a reference, with few buckets so chains are long.
    zcHashMap<uint32_t, uint32_t> map(zcGetDefaultAllocator(), 2);
    std::unordered_map<uint32_t, uint32_t> reference;
    std::mt19937 random(7);
    for (int step = 0; step < 20000; ++step) {
        // With 600 possible keys over 20000 steps, insertion and erasure both meet present and
        // absent keys; the fixed seed repeats the same sequence on each run.
        uint32_t key = random() % 600;
        if (random() % 3 == 0) {
            EXPECT_EQ(map.Erase(key), reference.erase(key) == 1);
        } else {
            map.Insert(key, static_cast<uint32_t>(step));
            reference[key] = static_cast<uint32_t>(step);
        }
    }
    ASSERT_EQ(map.Count(), reference.size());
    // The counts are equal, so finding each reference key also shows that the map holds no extra
    // ones.
    for (const auto& [key, value] : reference) {
        auto* entry = map.Find(key);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->value, value);
    }
    EXPECT_LE(map.Count(), map.BucketCount());
}

TEST(ZcHashMap, SixteenByteKeysSharingTheirFirst9BytesStayApart) {
    zcHashMap<Key16, int> map;
    Key16 a = MakeKey(0x1111111111111111ull, 0x22);
    // Differs from a in its last byte alone, which the 9-byte hash does not reach but Equal does.
    Key16 b = MakeKey(0x1111111111111111ull, 0x2200000000000022ull);
    Key16 c = MakeKey(0x1111111111111111ull, 0x33);  // differs in the 9th byte
    // The bucket hash is MurmurHash3 of exactly the first 9 bytes.
    using Traits = zcHashTraits<Key16>;
    EXPECT_EQ(Traits::Hash(a), zcMurmurHash3(&a, 9));
    EXPECT_EQ(Traits::Hash(a), Traits::Hash(b));
    EXPECT_NE(Traits::Hash(a), Traits::Hash(c));
    EXPECT_EQ(map.BucketOf(a), map.BucketOf(b));
    map.Insert(a, 1);
    map.Insert(b, 2);
    EXPECT_EQ(map.Count(), 2u);
    EXPECT_EQ(map.Find(a)->value, 1);
    EXPECT_EQ(map.Find(b)->value, 2);
    // b was inserted later and heads the shared chain, so a is unlinked from b's next slot; b then
    // moves from index 1 to 0.
    EXPECT_TRUE(map.Erase(a));
    EXPECT_EQ(map.Find(a), nullptr);
    EXPECT_EQ(map.Find(b)->value, 2);
    EXPECT_EQ(map.Find(c), nullptr);

    // The full-key form tells them apart by hash too.
    using Full = zcFullKeyHashTraits<Key16>;
    EXPECT_NE(Full::Hash(a), Full::Hash(b));
}

// Reports its own destruction through a counter of the test, which must outlive the object.
struct Counted : zcRefCount {
    explicit Counted(int* destroyed) : destroyed(destroyed) {}
    void Destroy() override {
        ++*destroyed;
        delete this;
    }
    int* destroyed;
};

TEST(ZcHashMap, OwningValuesAreMovedAndReleased) {
    int destroyed = 0;
    {
        zcHashMap<uint64_t, zcRefPtr<Counted>> map;
        for (uint64_t k = 0; k < 20; ++k) map.Insert(k, zcRefPtr<Counted>(new Counted(&destroyed)));
        EXPECT_EQ(destroyed, 0);  // growth moved the references
        // Growing to 32 entries move-constructed each pointer and destroyed the old one, leaving
        // no extra reference behind.
        EXPECT_EQ(map.Find(3)->value->RefCount(), 1);
        EXPECT_TRUE(map.Erase(3));
        EXPECT_EQ(destroyed, 1);
        map.Insert(4, zcRefPtr<Counted>(new Counted(&destroyed)));  // replaces the value
        EXPECT_EQ(destroyed, 2);
    }
    // 20 objects plus the replacement for key 4: two went earlier, the other 19 with the map.
    EXPECT_EQ(destroyed, 21);

    zcTrackingAllocator mine, theirs;
    {
        zcHashMap<uint64_t, zcArray<uint64_t>> source(&theirs);
        for (uint64_t k = 0; k < 12; ++k) {
            zcArray<uint64_t> values(&theirs);
            values.PushBack(k * 2);
            source.Insert(k, std::move(values));
        }
        source.Erase(0);
        zcHashMap<uint64_t, zcArray<uint64_t>> same(&theirs);
        // Equal allocators: the three arrays change hands and no entry is touched.
        same = std::move(source);
        EXPECT_EQ(source.Count(), 0u);
        EXPECT_EQ(same.Count(), 11u);

        zcHashMap<uint64_t, zcArray<uint64_t>> other(&mine);
        // Different allocators: `other` builds its own arrays and moves the entries in one by one.
        other = std::move(same);
        EXPECT_EQ(other.Count(), 11u);
        // This form leaves the source its bucket array and count; 11 entries in 16 buckets cause
        // no growth in `other`.
        EXPECT_EQ(other.BucketCount(), same.BucketCount());
        for (uint64_t k = 1; k < 12; ++k) EXPECT_EQ((*other.Find(k)).value[0], k * 2);
        other.Clear();
        EXPECT_EQ(other.Count(), 0u);
        // Clear keeps the bucket array, so this lookup reads an emptied bucket instead of stopping
        // at a null array.
        EXPECT_EQ(other.Find(1), nullptr);
    }
    EXPECT_EQ(mine.live.size(), 0u);
    EXPECT_EQ(theirs.live.size(), 0u);
    EXPECT_EQ(mine.foreignFrees + theirs.foreignFrees, 0);
}

}  // namespace
