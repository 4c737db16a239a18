#pragma once

#include <cstdint>
#include <mutex>

#include "core/zc/zc_hash_map.h"
#include "core/zc/zc_ref_count.h"
#include "quon/src/codec/encoding_header.h"
#include "quon/src/key.h"

// The most recently used parsed encoding headers of one instance, keyed by
// E-key. Entries are reference counted, so a reader keeps its header after
// the cache has evicted it.
class quonEncodingHeaderCache {
public:
    // One cached header; it owns the header and frees it with itself.
    class Entry : public zcRefCount {
    public:
        Entry(const quonKey& key, quonEncodingHeader* parsed) : eKey(key), header(parsed) {}
        ~Entry() override { quonEncodingHeaderDestroy(header); }
        void Destroy() override;

        quonKey eKey;
        quonEncodingHeader* header;

    private:
        friend class quonEncodingHeaderCache;
        Entry* newer = nullptr;  // recency list, most recently used first
        Entry* older = nullptr;
    };
    using EntryRef = zcRefPtr<Entry>;

    static constexpr uint32_t kDefaultCapacity = 16;

    explicit quonEncodingHeaderCache(uint32_t capacity = kDefaultCapacity);
    ~quonEncodingHeaderCache();
    quonEncodingHeaderCache(const quonEncodingHeaderCache&) = delete;
    quonEncodingHeaderCache& operator=(const quonEncodingHeaderCache&) = delete;

    // Stores a freshly parsed header and answers the entry the cache holds
    // for the key; when the key is cached already the passed header is freed
    // and the cached one wins. An empty request slot receives a reference.
    // Answers false only when memory ran out (the header is then freed).
    bool Insert(EntryRef* out, const quonKey& eKey, quonEncodingHeader* header,
                EntryRef* requestSlot);

    // The cached entry, or false. A filled request slot answers at once.
    bool Find(EntryRef* out, const quonKey& eKey, EntryRef* requestSlot);

    uint32_t Count();

private:
    void Unlink(Entry* entry);
    void LinkFront(Entry* entry);

    std::mutex lock_;  // every operation changes the recency order, so all are exclusive
    const uint32_t capacity_;
    Entry* newest_ = nullptr;
    Entry* oldest_ = nullptr;
    zcHashMap<quonKey, Entry*> map_;
};
