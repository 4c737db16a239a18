#pragma once

#include <cstdint>

#include "core/zc/zc_allocator.h"
#include "vesk/src/result.h"
#include "vesk/src/stats.h"
#include "vesk/src/types.h"

// Where new space of a dynamic container comes from. The shared table (10936
// bytes of the control block, used by every bound process under the writer
// lock) lists up to 1090 free pieces rebuilt from the key mapping tables,
// each inside one archive, consumed from their fronts. The process-local
// cache keeps spans this process freed, for reuse.
//
// Everything read back from the shared table is checked before use: another
// process or a damaged disk can write anything there.

namespace vskFreeSpaceLayout {
constexpr uint32_t kSize = 10936;
constexpr uint32_t kCapacity = 1090;
constexpr uint32_t kState = 0, kCount = 4, kChanging = 8, kPreviousOffset = 16, kPreviousSize = 24;
constexpr uint32_t kSizes = 32, kOffsets = 5482;
constexpr uint32_t kMinPiece = 64;
}  // namespace vskFreeSpaceLayout

struct vskFreeSpaceTable {
    explicit vskFreeSpaceTable(uint8_t* bytes) : bytes(bytes) {}

    // Rebuilds the entries from span records (40-bit big-endian offset, u32
    // size; the last one the sentinel at the container's maximum size).
    void Rebuild(const uint8_t* const* spans, uint32_t count);
    vskResult Allocate(uint32_t size, vskSpan* out);
    vskResult ReserveSegmentHeader(uint32_t archive);
    void Recover();
    // Clears the header fields 0 to 31 (the index's reset before a rebuild).
    void Reset();

    uint32_t State() const;
    uint32_t Count() const;  // at most the capacity
    uint64_t EntryOffset(uint32_t i) const;
    uint64_t EntrySize(uint32_t i) const;

    uint8_t* bytes;

private:
    void SetEntry(uint32_t i, uint64_t offset, uint64_t size);
    bool EntryValid(uint32_t i) const;
};

// Size class (0 to 51) of a free piece of at least 64 bytes.
uint32_t vskFreeSpaceClass(uint64_t size);

class vskFreeSpaceCache {
public:
    vskFreeSpaceCache(zcMemoryAllocator* allocator, const vskStatsCallback* stats)
        : allocator_(allocator ? allocator : zcGetDefaultAllocator()), stats_(stats) {}
    ~vskFreeSpaceCache() { Clear(); }
    vskFreeSpaceCache(const vskFreeSpaceCache&) = delete;
    vskFreeSpaceCache& operator=(const vskFreeSpaceCache&) = delete;

    vskResult Allocate(uint32_t size, vskSpan* out);
    void Release(const vskSpan& span);
    void Clear();
    // Reports the two counters and clears.
    void Shutdown();

    uint32_t BytesReallocated() const { return reallocated_; }
    uint32_t BytesUnused() const { return unused_; }
    uint32_t NodeCount() const;

private:
    struct Node {
        uint64_t offset;
        uint32_t size;
        Node* prevByOffset;
        Node* nextByOffset;
        Node* prevBySize;
        Node* nextBySize;
    };
    void Unlink(Node* node);
    void Free(Node* node);

    zcMemoryAllocator* allocator_;
    const vskStatsCallback* stats_;
    Node* byOffset_ = nullptr;  // heads
    Node* bySize_ = nullptr;
    Node* lastBySize_ = nullptr;
    uint32_t reallocated_ = 0;
    uint32_t unused_ = 0;
};
