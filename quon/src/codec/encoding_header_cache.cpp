/*
 * Keeps parsed headers in a map for lookup and in a linked list for recency, both guarded by one
 * mutex. The map and list share one counted reference per entry, and each EntryRef handed out adds
 * its own, so eviction frees an entry only when no reader holds it.
 */
#include "quon/src/codec/encoding_header_cache.h"

#include <new>

#include "quon/src/memory.h"

void quonEncodingHeaderCache::Entry::Destroy() {
    // Insert builds entries by placement new in temporary-allocator memory, so the destructor,
    // which frees the header, is run by hand before the memory goes back.
    this->~Entry();
    quonGetTemporaryAllocator()->Free(this);
}

quonEncodingHeaderCache::quonEncodingHeaderCache(uint32_t capacity)
    : capacity_(capacity), map_(quonGetPersistentAllocator(), 16) {}

quonEncodingHeaderCache::~quonEncodingHeaderCache() {
    std::lock_guard<std::mutex> hold(lock_);
    for (Entry* entry = newest_; entry;) {
        // Read before Release, which may destroy the entry.
        Entry* next = entry->older;
        entry->newer = entry->older = nullptr;
        entry->Release();
        entry = next;
    }
    newest_ = oldest_ = nullptr;
    map_.Release();
}

// The entry must be linked: one with no neighbours is taken for the sole element, and both list
// ends become null.
void quonEncodingHeaderCache::Unlink(Entry* entry) {
    (entry->newer ? entry->newer->older : newest_) = entry->older;
    (entry->older ? entry->older->newer : oldest_) = entry->newer;
    entry->newer = entry->older = nullptr;
}

void quonEncodingHeaderCache::LinkFront(Entry* entry) {
    entry->newer = nullptr;
    entry->older = newest_;
    (newest_ ? newest_->newer : oldest_) = entry;
    newest_ = entry;
}

bool quonEncodingHeaderCache::Insert(EntryRef* out, const quonKey& eKey, quonEncodingHeader* header,
                                     EntryRef* requestSlot) {
    std::lock_guard<std::mutex> hold(lock_);
    if (auto* found = map_.Find(eKey)) {
        Entry* entry = found->value;
        if (entry->header != header) quonEncodingHeaderDestroy(header);
        if (requestSlot && !*requestSlot) *requestSlot = EntryRef(entry);
        *out = EntryRef(entry);
        return true;
    }
    void* memory =
        quonGetTemporaryAllocator()->AllocateAt(sizeof(Entry), alignof(Entry), __FILE__, __LINE__);
    if (!memory) {
        quonEncodingHeaderDestroy(header);
        return false;
    }
    Entry* entry = new (memory) Entry(eKey, header);
    entry->AddRef();  // the cache's reference
    if (!map_.Insert(eKey, entry).entry) {
        entry->Release();
        return false;
    }
    LinkFront(entry);
    *out = EntryRef(entry);
    // out already holds a reference, so even at capacity 0, where the new entry itself is evicted,
    // the request slot below gets a living entry.
    if (map_.Count() > capacity_) {
        Entry* evicted = oldest_;
        Unlink(evicted);
        // Erase reads the key inside the entry, so it has to come before Release.
        map_.Erase(evicted->eKey);
        evicted->Release();
    }
    if (requestSlot && !*requestSlot) *requestSlot = EntryRef(entry);
    return true;
}

bool quonEncodingHeaderCache::Find(EntryRef* out, const quonKey& eKey, EntryRef* requestSlot) {
    std::lock_guard<std::mutex> hold(lock_);
    // This path compares no key and leaves the recency order alone.
    if (requestSlot && *requestSlot) {
        *out = *requestSlot;
        return true;
    }
    auto* found = map_.Find(eKey);
    if (!found) return false;
    Entry* entry = found->value;
    if (newest_ != entry) {
        Unlink(entry);
        LinkFront(entry);
    }
    if (requestSlot) *requestSlot = EntryRef(entry);
    *out = EntryRef(entry);
    return true;
}

uint32_t quonEncodingHeaderCache::Count() {
    std::lock_guard<std::mutex> hold(lock_);
    return map_.Count();
}
