#pragma once

#include <cstdint>
#include <shared_mutex>

#include "quon/src/key.h"

// Decoded bytes that reads decoded beyond the end of what they were asked
// for, so that a following sequential read of the same file needs no
// container read: 16 slots by E-key and C-offset, the least recently used
// one replaced. One per instance, shared by all its reads.
class quonRecentReadCache {
public:
    static constexpr uint32_t kSlotCount = 16;

    quonRecentReadCache() = default;
    ~quonRecentReadCache();
    quonRecentReadCache(const quonRecentReadCache&) = delete;
    quonRecentReadCache& operator=(const quonRecentReadCache&) = delete;

    // Copies what a slot of the E-key holds from `offset` on (at most `size`
    // bytes); answers the bytes copied, 0 when no slot covers the offset.
    uint32_t Read(const uint8_t* eKey, void* destination, uint32_t offset, uint32_t size);
    // Keeps `size` bytes of the file at C-offset `offset`.
    void Insert(const uint8_t* eKey, const void* data, uint32_t offset, uint32_t size);

    bool enabled = true;

private:
    struct Slot {
        quonKey eKey{};
        uint32_t offset = 0;
        uint32_t size = 0;
        uint8_t* buffer = nullptr;
        uint32_t capacity = 0;
        uint64_t lastUse = 0;
    };

    std::shared_mutex lock_;
    Slot slots_[kSlotCount];
    uint64_t useCounter_ = 1;
};
