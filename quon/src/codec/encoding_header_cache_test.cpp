/*
 * Exercises eviction order, duplicate keys, request slots and concurrent use of the header cache.
 * Each header carries its tag as the decoded size of its single block, so a test can tell which
 * header an entry holds.
 */
#include "quon/src/codec/encoding_header_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "core/zc/zc_hash_map.h"
#include "core/zc/zc_md5.h"
#include "quon/src/memory.h"

namespace {

// Only the first byte varies, so keys differ for n from 0 to 255.
quonKey KeyOf(int n) {
    quonKey key{};
    key.bytes[0] = static_cast<uint8_t>(n);
    key.bytes[15] = 0xEE;
    return key;
}

// A parsed one-block header whose decoded size tells it apart.
quonEncodingHeader* MakeHeader(uint32_t tag) {
    quonEncodingHeaderBlock block{tag, 1, {}};
    uint8_t bytes[36];
    quonEncodingHeaderWrite(bytes, &block, 1, nullptr);
    uint32_t size = 0;
    // Key size 0 skips the hash comparison, which is why a null key will do.
    return quonEncodingHeaderCreate(nullptr, 0, bytes, 36, &size, nullptr);
}

using Ref = quonEncodingHeaderCache::EntryRef;

TEST(EncodingHeaderCache, EvictsTheLeastRecentlyUsed) {
    // The seventeenth insert exceeds the default capacity of 16. Untouched, key 0 is the oldest
    // and goes; after a Find of key 0, key 1 is the oldest and goes instead.
    for (bool touchFirst : {false, true}) {
        quonEncodingHeaderCache cache;
        for (int i = 0; i < 16; ++i) {
            Ref ref;
            ASSERT_TRUE(cache.Insert(&ref, KeyOf(i), MakeHeader(i), nullptr));
        }
        Ref ref;
        if (touchFirst) {
            ASSERT_TRUE(cache.Find(&ref, KeyOf(0), nullptr));
        }
        ref = Ref();
        ASSERT_TRUE(cache.Insert(&ref, KeyOf(16), MakeHeader(16), nullptr));
        EXPECT_EQ(cache.Count(), 16u);
        EXPECT_EQ(cache.Find(&ref, KeyOf(0), nullptr), touchFirst);
        EXPECT_EQ(cache.Find(&ref, KeyOf(1), nullptr), !touchFirst);
        EXPECT_TRUE(cache.Find(&ref, KeyOf(16), nullptr));
        EXPECT_EQ(ref->header->blocks[0].decodedSize, 16u);
    }
}

TEST(EncodingHeaderCache, CachedHeaderWinsAndReadersOutliveEviction) {
    quonEncodingHeaderCache cache(2);
    Ref first, second;
    ASSERT_TRUE(cache.Insert(&first, KeyOf(1), MakeHeader(100), nullptr));
    // A second header for the same key is freed (ASan would report a leak
    // otherwise) and the first is answered.
    ASSERT_TRUE(cache.Insert(&second, KeyOf(1), MakeHeader(200), nullptr));
    EXPECT_EQ(first.Get(), second.Get());
    EXPECT_EQ(second->header->blocks[0].decodedSize, 100u);
    // Drops the second reference to the entry of key 1, so that after the eviction first is its
    // only holder and the count below is 1.
    second = Ref();

    Ref other;
    cache.Insert(&other, KeyOf(2), MakeHeader(2), nullptr);
    cache.Insert(&other, KeyOf(3), MakeHeader(3), nullptr);  // evicts key 1
    Ref probe;
    EXPECT_FALSE(cache.Find(&probe, KeyOf(1), nullptr));
    // The reader's entry is still whole.
    EXPECT_EQ(first->RefCount(), 1);
    EXPECT_EQ(first->header->blocks[0].decodedSize, 100u);
}

TEST(EncodingHeaderCache, RequestSlotAndNineByteBuckets) {
    quonEncodingHeaderCache cache;
    quonKey a = KeyOf(7), b = KeyOf(7);
    b.bytes[12] = 0x01;  // differs only after the ninth byte
    using Map = zcHashMap<quonKey, int>;
    // Equal hashes put both keys in one bucket, so the lookups below succeed only if the map
    // compares the whole key.
    EXPECT_EQ(Map::HashOf(a), Map::HashOf(b));
    Ref slot, out;
    ASSERT_TRUE(cache.Insert(&out, a, MakeHeader(1), &slot));
    EXPECT_EQ(slot.Get(), out.Get());
    ASSERT_TRUE(cache.Insert(&out, b, MakeHeader(2), nullptr));
    ASSERT_TRUE(cache.Find(&out, a, nullptr));
    EXPECT_EQ(out->header->blocks[0].decodedSize, 1u);
    ASSERT_TRUE(cache.Find(&out, b, nullptr));
    EXPECT_EQ(out->header->blocks[0].decodedSize, 2u);
    // A filled slot answers without a lookup, even for another key.
    ASSERT_TRUE(cache.Find(&out, KeyOf(99), &slot));
    EXPECT_EQ(out.Get(), slot.Get());
}

TEST(EncodingHeaderCache, ConcurrentUse) {
    quonEncodingHeaderCache cache;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 500; ++i) {
                Ref ref;
                // 7 and 40 share no factor, so each thread visits all 40 keys in every 40 rounds.
                // That is more than the 16 places, which forces constant eviction.
                const quonKey key = KeyOf((i * 7 + t) % 40);
                // Another thread may insert the same key between the miss and the Insert. The
                // cached header then wins, and it carries the same tag, so the check below holds
                // either way.
                if (!cache.Find(&ref, key, nullptr)) {
                    ASSERT_TRUE(cache.Insert(&ref, key, MakeHeader(key.bytes[0]), nullptr));
                }
                ASSERT_EQ(ref->header->blocks[0].decodedSize, key.bytes[0]);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Once the cache is full each new key evicts one entry, so the count ends at the capacity.
    EXPECT_EQ(cache.Count(), 16u);
}

}  // namespace
