/*
 * Keeps copies of recently inserted spans in a fixed set of slots, at most one span per 16-byte
 * key. Insert fills or replaces a slot, and Read copies out whatever part of a request the key's
 * span covers from the requested offset on. Both hold the lock exclusively.
 */
#include "quon/src/recent_read_cache.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "quon/src/memory.h"

quonRecentReadCache::~quonRecentReadCache() {
    for (Slot& s : slots_)
        if (s.buffer) quonGetPersistentAllocator()->Free(s.buffer);
}

uint32_t quonRecentReadCache::Read(const uint8_t* eKey, void* destination, uint32_t offset,
                                   uint32_t size) {
    if (!enabled) return 0;
    // Stamping the slot changes it, so the hold is exclusive.
    std::unique_lock<std::shared_mutex> hold(lock_);
    for (Slot& s : slots_) {
        if (s.buffer == nullptr || memcmp(s.eKey.bytes, eKey, 16) != 0) continue;
        // The end is computed in 64 bits so that it cannot wrap. No other slot can hold this key,
        // so a miss here ends the search.
        if (offset < s.offset || offset >= uint64_t{s.offset} + s.size) return 0;
        // May be short: a span at 100 of size 50, read at 120 for 64 bytes, gives 30.
        const uint32_t n = std::min(s.offset + s.size - offset, size);
        memcpy(destination, s.buffer + (offset - s.offset), n);
        s.lastUse = useCounter_++;
        return n;
    }
    return 0;
}

void quonRecentReadCache::Insert(const uint8_t* eKey, const void* data, uint32_t offset,
                                 uint32_t size) {
    if (!enabled || size == 0) return;
    std::unique_lock<std::shared_mutex> hold(lock_);
    Slot* target = nullptr;
    for (Slot& s : slots_) {
        if (s.buffer == nullptr || memcmp(s.eKey.bytes, eKey, 16) != 0) continue;
        if (s.offset == offset && s.size == size) {
            ++s.lastUse;
            return;
        }
        // Same key but another span: reusing this slot keeps the key unique.
        target = &s;
        break;
    }
    if (target == nullptr) {
        for (Slot& s : slots_) {
            if (s.buffer == nullptr) {
                target = &s;
                break;
            }
        }
    }
    if (target == nullptr) {
        target = std::min_element(slots_, slots_ + kSlotCount, [](const Slot& a, const Slot& b) {
            return a.lastUse < b.lastUse;
        });
    }
    // Buffers only grow: a slot with capacity 4096 takes 1000 bytes without allocating.
    if (target->capacity < size) {
        if (target->buffer) quonGetPersistentAllocator()->Free(target->buffer);
        target->buffer = static_cast<uint8_t*>(quonGetPersistentAllocator()->Allocate(size, 8));
        target->capacity = target->buffer ? size : 0;
        // The null buffer marks the slot as empty, so its old key is no longer matched.
        if (target->buffer == nullptr) return;
    }
    memcpy(target->eKey.bytes, eKey, 16);
    target->offset = offset;
    target->size = size;
    memcpy(target->buffer, data, size);
    target->lastUse = useCounter_++;
}
