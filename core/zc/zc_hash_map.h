#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "core/zc/zc_allocator.h"
#include "core/zc/zc_murmur.h"

// Hash containers of the zc library. Entries are kept dense in one array (an
// erased entry is replaced by the last one, so indices are not stable across
// erasure); collisions are chained through a parallel array of 32-bit entry
// indices; the power-of-two bucket array holds the index of each chain's head,
// -1 for an empty bucket. Entries grow by doubling from 8; the buckets double
// whenever an insertion makes the count exceed them. Memory comes from the
// container's zcMemoryAllocator; nothing throws (a failed allocation answers
// null or false and leaves the container as it was); not synchronised.

// The 64-bit finaliser of MurmurHash3, low 32 bits: the bucket hash of 64-bit keys.
inline uint32_t zcHashUInt64(uint64_t key) {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdull;
    key ^= key >> 33;
    key *= 0xc4ceb9fe1a85ec53ull;
    key ^= key >> 33;
    return static_cast<uint32_t>(key);
}
inline uint32_t zcHashUInt64(const uint64_t* key) {
    return zcHashUInt64(*key);
}

// The 32-bit finaliser of MurmurHash3: the bucket hash of 32-bit keys.
inline uint32_t zcHashUInt32(uint32_t key) {
    return zcMurmurFinalize32(key);
}

// How a key type is hashed and compared. 64- and 32-bit integers use the
// finalisers above; other plain keys (the 9- and 16-byte content keys) hash
// their first 9 bytes with zcMurmurHash3 and compare in full.
template <class K>
struct zcHashTraits {
    static_assert(std::is_trivially_copyable_v<K>, "specialise zcHashTraits for this key");
    static uint32_t Hash(const K& key) {
        return zcMurmurHash3(&key, sizeof(K) < 9 ? static_cast<uint32_t>(sizeof(K)) : 9);
    }
    static bool Equal(const K& a, const K& b) { return std::memcmp(&a, &b, sizeof(K)) == 0; }
};
template <>
struct zcHashTraits<uint64_t> {
    static uint32_t Hash(uint64_t key) { return zcHashUInt64(key); }
    static bool Equal(uint64_t a, uint64_t b) { return a == b; }
};
template <>
struct zcHashTraits<uint32_t> {
    static uint32_t Hash(uint32_t key) { return zcHashUInt32(key); }
    static bool Equal(uint32_t a, uint32_t b) { return a == b; }
};

// Hashes every byte of the key (the file caches of loose-file storage and of
// the trie directory).
template <class K>
struct zcFullKeyHashTraits : zcHashTraits<K> {
    static uint32_t Hash(const K& key) {
        return zcMurmurHash3(&key, static_cast<uint32_t>(sizeof(K)));
    }
};

// An entry: the key and the value, or the bare key in a set.
template <class K, class V>
struct zcHashEntry {
    K key;
    V value;
};
template <class K>
struct zcHashEntry<K, void> {
    K key;
};

template <class K, class V = void, class Traits = zcHashTraits<K>>
class zcHashMap {
public:
    using Entry = zcHashEntry<K, V>;

    struct InsertResult {
        Entry* entry;   // null when memory ran out
        int32_t index;  // the entry's index, -1 when memory ran out
        bool inserted;  // false when the key was present already
    };
    struct Link {
        int32_t index;  // the entry, or -1
        int32_t* link;  // the slot pointing to it (bucket or previous entry's next); the
                        // bucket slot when the key is absent; null without buckets
    };

    static constexpr uint32_t kDefaultBuckets = 16;

    explicit zcHashMap(zcMemoryAllocator* allocator = zcGetDefaultAllocator(),
                       uint32_t bucketCount = kDefaultBuckets)
        : allocator_(allocator), bucketCount_(RoundUpPowerOfTwo(bucketCount)) {}
    zcHashMap(const zcHashMap&) = delete;
    zcHashMap& operator=(const zcHashMap&) = delete;
    zcHashMap& operator=(zcHashMap&& source) {
        MoveAssign(source);
        return *this;
    }
    ~zcHashMap() { Release(); }

    static uint32_t HashOf(const K& key) { return Traits::Hash(key); }
    uint32_t BucketOf(const K& key) const { return HashOf(key) & (bucketCount_ - 1); }

    // The index of the key's entry in `bucket`, or -1.
    int32_t FindIndex(const K& key, uint32_t bucket) const {
        if (!buckets_) return -1;
        for (int32_t i = buckets_[bucket]; i != -1; i = next_[i]) {
            if (Traits::Equal(entries_[i].key, key)) return i;
        }
        return -1;
    }
    int32_t FindIndexInBucket(const K& key, uint32_t bucket) const {
        return FindIndex(key, bucket);
    }
    Entry* Find(const K& key) {
        int32_t i = FindIndex(key, BucketOf(key));
        return i < 0 ? nullptr : &entries_[i];
    }
    const Entry* Find(const K& key) const {
        int32_t i = FindIndex(key, BucketOf(key));
        return i < 0 ? nullptr : &entries_[i];
    }
    Link FindLink(const K& key) {
        if (!buckets_) return {-1, nullptr};
        int32_t* link = &buckets_[BucketOf(key)];
        for (int32_t i = *link; i != -1; i = next_[i]) {
            if (Traits::Equal(entries_[i].key, key)) return {i, link};
            link = &next_[i];
        }
        return {-1, &buckets_[BucketOf(key)]};
    }

    // A raw entry at the head of `bucket`'s chain, not constructed yet: the
    // caller writes key (and value) into it. Null when memory ran out.
    Entry* InsertSlot(uint32_t bucket) {
        if (!buckets_ && !Rehash(bucketCount_)) return nullptr;
        if (count_ == capacity_) {
            uint32_t grown = capacity_ * 2 < 8 ? 8 : capacity_ * 2;
            if (!SetEntryCapacity(grown)) return nullptr;
        }
        next_[count_] = buckets_[bucket];
        buckets_[bucket] = static_cast<int32_t>(count_);
        return &entries_[count_++];
    }

    // Finds or inserts the key (a set). The entry stays valid across the
    // bucket growth this may cause.
    // The key and value are taken before the entries grow, so they may refer
    // to entries of this map.
    InsertResult Insert(const K& key) requires std::is_void_v<V> {
        const K held = key;
        InsertResult r = FindOrAddSlot(held);
        if (r.inserted) Constructed(new (r.entry) Entry{held});
        return r;
    }
    // Finds or inserts the key with the value; the value is stored also when
    // the key was present.
    template <class U>
    InsertResult Insert(const K& key, U&& value) requires(!std::is_void_v<V>) {
        const K heldKey = key;
        V held(std::forward<U>(value));
        InsertResult r = FindOrAddSlot(heldKey);
        if (r.inserted) {
            Constructed(new (r.entry) Entry{heldKey, std::move(held)});
        } else if (r.entry) {
            if constexpr (std::is_move_assignable_v<V>) {
                r.entry->value = std::move(held);
            } else {
                r.entry->value.~V();
                new (&r.entry->value) V(std::move(held));
            }
        }
        return r;
    }

    // Removes the key; the last entry moves into the freed index.
    bool Erase(const K& key) {
        Link found = FindLink(key);
        if (found.index < 0) return false;
        const int32_t hole = found.index;
        *found.link = next_[hole];
        --count_;
        entries_[hole].~Entry();
        const int32_t last = static_cast<int32_t>(count_);
        if (hole != last) {
            Link moved = FindLink(entries_[last].key);
            *moved.link = hole;
            next_[hole] = next_[last];
            new (&entries_[hole]) Entry(std::move(entries_[last]));
            entries_[last].~Entry();
        }
        return true;
    }

    // Rebuilds the chains over n buckets (rounded up to a power of two); each
    // chain then lists its entries from the highest index to the lowest.
    bool Rehash(uint32_t n) {
        n = RoundUpPowerOfTwo(n);
        int32_t* buckets = static_cast<int32_t*>(allocator_->Allocate(sizeof(int32_t) * n, 8));
        if (!buckets) return false;
        for (uint32_t b = 0; b < n; ++b) buckets[b] = -1;
        for (uint32_t i = 0; i < count_; ++i) {
            uint32_t b = HashOf(entries_[i].key) & (n - 1);
            next_[i] = buckets[b];
            buckets[b] = static_cast<int32_t>(i);
        }
        if (buckets_) allocator_->Free(buckets_);
        buckets_ = buckets;
        bucketCount_ = n;
        return true;
    }

    // New entry and next arrays of n elements (never fewer than the count).
    bool SetEntryCapacity(uint32_t n) {
        if (n < count_ || n > kMaxEntries) return false;
        Entry* entries = static_cast<Entry*>(allocator_->Allocate(sizeof(Entry) * n, 8));
        int32_t* next = static_cast<int32_t*>(allocator_->Allocate(sizeof(int32_t) * n, 8));
        if (!entries || !next) {
            if (entries) allocator_->Free(entries);
            if (next) allocator_->Free(next);
            return false;
        }
        MoveEntries(entries, entries_, count_);
        if (count_) std::memcpy(next, next_, sizeof(int32_t) * count_);
        if (entries_) allocator_->Free(entries_);
        if (next_) allocator_->Free(next_);
        entries_ = entries;
        next_ = next;
        capacity_ = n;
        return true;
    }

    // A bucket array of `bucketCount` (when not 0) and entry arrays of
    // `capacity` (when not 0) for an empty map.
    bool Init(uint32_t bucketCount, uint32_t capacity) {
        Release();
        if (bucketCount != 0 && !Rehash(bucketCount)) return false;
        if (bucketCount == 0) bucketCount_ = kDefaultBuckets;
        return capacity == 0 || SetEntryCapacity(capacity);
    }

    // Destroys the entries and empties the buckets; the arrays stay.
    void Clear() {
        DestroyEntries();
        if (buckets_) {
            for (uint32_t b = 0; b < bucketCount_; ++b) buckets_[b] = -1;
        }
    }

    // Empties the map and frees its three arrays.
    void Release() {
        Clear();
        if (buckets_) allocator_->Free(buckets_);
        if (entries_) allocator_->Free(entries_);
        if (next_) allocator_->Free(next_);
        buckets_ = nullptr;
        entries_ = nullptr;
        next_ = nullptr;
        capacity_ = 0;
    }

    // Takes the source's entries. With the same allocator the arrays move and
    // the source ends empty; otherwise the entries are moved into arrays of
    // this map (the source keeps its keys and arrays).
    void MoveAssign(zcHashMap& source) {
        if (&source == this) return;
        Release();
        if (allocator_ == source.allocator_) {
            buckets_ = std::exchange(source.buckets_, nullptr);
            entries_ = std::exchange(source.entries_, nullptr);
            next_ = std::exchange(source.next_, nullptr);
            bucketCount_ = source.bucketCount_;
            count_ = std::exchange(source.count_, 0);
            capacity_ = std::exchange(source.capacity_, 0);
            return;
        }
        bucketCount_ = source.bucketCount_;
        if (!source.buckets_ || !Init(source.bucketCount_, source.capacity_)) return;
        for (uint32_t i = 0; i < source.count_; ++i) {
            Entry& from = source.entries_[i];
            uint32_t bucket = BucketOf(from.key);
            if (FindIndex(from.key, bucket) >= 0) continue;
            Entry* slot = InsertSlot(bucket);
            if (!slot) return;
            new (slot) Entry(std::move(from));
            if (count_ > bucketCount_) Rehash(bucketCount_ * 2);
        }
    }

    uint32_t Count() const { return count_; }
    uint32_t BucketCount() const { return bucketCount_; }
    uint32_t Capacity() const { return capacity_; }
    bool HasBuckets() const { return buckets_ != nullptr; }
    zcMemoryAllocator* Allocator() const { return allocator_; }
    Entry& operator[](uint32_t index) { return entries_[index]; }
    const Entry& operator[](uint32_t index) const { return entries_[index]; }
    Entry* begin() { return entries_; }
    Entry* end() { return entries_ + count_; }
    const Entry* begin() const { return entries_; }
    const Entry* end() const { return entries_ + count_; }

private:
    static constexpr uint32_t kMaxEntries = 1u << 30;

    // The key's entry, or a fresh raw slot for it (inserted = true).
    InsertResult FindOrAddSlot(const K& key) {
        uint32_t bucket = BucketOf(key);
        int32_t found = FindIndex(key, bucket);
        if (found >= 0) return {&entries_[found], found, false};
        Entry* slot = InsertSlot(bucket);
        if (!slot) return {nullptr, -1, false};
        return {slot, static_cast<int32_t>(count_ - 1), true};
    }
    // After a new entry was constructed: doubles the buckets when the count
    // exceeds them (a failed growth only lengthens the chains).
    void Constructed(Entry*) {
        if (count_ > bucketCount_) Rehash(bucketCount_ * 2);
    }

    static uint32_t RoundUpPowerOfTwo(uint32_t n) {
        if (n <= 1) return 1;
        if (n > (1u << 31)) return 1u << 31;
        return 1u << (32 - __builtin_clz(n - 1));
    }

    static void MoveEntries(Entry* to, Entry* from, uint32_t n) {
        if constexpr (std::is_trivially_copyable_v<Entry>) {
            if (n) std::memcpy(static_cast<void*>(to), from, sizeof(Entry) * n);
        } else {
            for (uint32_t i = 0; i < n; ++i) {
                new (&to[i]) Entry(std::move(from[i]));
                from[i].~Entry();
            }
        }
    }

    void DestroyEntries() {
        if constexpr (!std::is_trivially_destructible_v<Entry>) {
            for (uint32_t i = 0; i < count_; ++i) entries_[i].~Entry();
        }
        count_ = 0;
    }

    int32_t* buckets_ = nullptr;
    Entry* entries_ = nullptr;
    int32_t* next_ = nullptr;
    zcMemoryAllocator* allocator_;
    uint32_t bucketCount_;
    uint32_t count_ = 0;
    uint32_t capacity_ = 0;
};

// A set: the map layout with bare keys as entries.
template <class K, class Traits = zcHashTraits<K>>
using zcHashSet = zcHashMap<K, void, Traits>;
