#pragma once

#include <cstdint>

#include "core/zc/zc_allocator.h"
#include "vesk/src/dynamic/container_index.h"
#include "vesk/src/dynamic_storage.h"
#include "vesk/src/stats.h"

// The dynamic container and what the other containers of this library share
// with it: the request ids of asynchronous storage requests and the checks of
// an aligned read cache's settings.

// A dynamic container: its index (the key mappings and their residency) and
// its storage (the archive segment files). So far it holds the parts that
// the work on its keys (key reallocation) uses.
struct vskDynamicContainer {
    explicit vskDynamicContainer(zcMemoryAllocator* allocator)
        : allocator(allocator ? allocator : zcGetDefaultAllocator()),
          stats{this, nullptr, nullptr},
          index(this->allocator, &stats) {}
    vskDynamicContainer(const vskDynamicContainer&) = delete;
    vskDynamicContainer& operator=(const vskDynamicContainer&) = delete;

    zcMemoryAllocator* allocator;
    vskStatsCallback stats;
    vskContainerIndex index;
    vsk::DynamicStorage* storage = nullptr;  // made and destroyed by the owner
};

// The type of a storage request, kept in bits 56 to 63 of its id.
enum vskRequestType : uint8_t {
    vskRequestType_Read = 0,
    vskRequestType_Write = 1,
};

// A new request id: the next value of the process-wide request counter with
// its top byte replaced by the type. Id 0 means "completed at once" and is
// never handed out.
uint64_t vskNewRequestId(vskRequestType type);

// True for an id whose bits 56 to 62 are not all zero.
inline bool vskIsWriteRequestId(uint64_t id) {
    return (id & 0x7F00000000000000ull) != 0;
}

// The settings of an aligned read cache: a count of 0 means no cache;
// otherwise the count is at least 2 and the size a non-zero power of two.
// Each refusal is logged on the "vesk" channel.
bool vskCheckAlignedCacheSettings(uint32_t bufferCount, uint32_t bufferSize);
