#pragma once

#include <cstddef>
#include <cstdint>

#include "core/zc/zc_allocator.h"
#include "core/zc/zc_list.h"

// Fixed-size objects handed out from blocks of many objects, so that hot
// paths do not call the allocator per object. A freed object finds its block
// by address: through 16 slots of recently created blocks, else through a
// sorted index of block starts. Blocks with free and used objects wait in the
// partly used list, completely free ones in the empty list, of which
// `minimumBlocks` stay allocated. Not synchronised; the owner serialises access.
class zcObjectPool {
public:
    static constexpr uint32_t kRecentSlots = 16;

    // The header after a block's objects.
    struct Block {
        zcList links;       // in the partly used or the empty list; self-linked when full
        void* freeHead;     // first free object; null while the block was never threaded
        uint32_t areaSize;  // bytes of the object area
        uint32_t objectSize;
        uint32_t freeCount;
        bool inIndex;     // the block start is in the sorted index
        uintptr_t start;  // the block start address (the first object)
    };

    zcObjectPool() = default;
    zcObjectPool(const zcObjectPool&) = delete;
    zcObjectPool& operator=(const zcObjectPool&) = delete;
    // Frees every empty block and the index. Blocks still holding objects stay.
    ~zcObjectPool();

    // Object sizes are rounded up to a multiple of the alignment (at least 8,
    // the size of the free-list link). A block whose objects would not fit in
    // 32 bits of bytes is never made: every allocation then answers null.
    void Init(zcMemoryAllocator* allocator, uint32_t objectSize, uint32_t alignment,
              uint32_t objectsPerBlock, uint32_t minimumBlocks);

    // An object, or null when memory ran out.
    void* Allocate();
    // Gives an object of this pool back; other pointers are ignored.
    void Free(void* object);
    // Makes room for n objects without further allocation and keeps the blocks
    // for them allocated.
    void Reserve(uint32_t n);
    // Frees the empty blocks beyond the minimum and rebuilds the index.
    void Trim();

    // A new block, not linked into any list; null when memory ran out.
    Block* AllocateBlock();
    // Returns the object to its block; null when the block became empty (or
    // the object is not from this pool), else the block.
    Block* FindBlock(void* object);

    uint32_t InUse() const { return inUse_; }
    uint32_t FreeObjects() const { return freeObjects_; }
    uint32_t EmptyBlocks() const { return emptyBlocks_; }
    uint32_t MinimumBlocks() const { return minimumBlocks_; }
    uint32_t IndexCount() const { return indexCount_; }

private:
    Block* HeaderOf(uintptr_t start) const {
        return reinterpret_cast<Block*>(start + headerOffset_);
    }
    static Block* FromLinks(zcList* node) { return reinterpret_cast<Block*>(node); }
    bool IsFree(const Block* block) const { return block->freeCount == objectsPerBlock_; }
    bool EnterRecentSlot(Block* block);
    Block* FindBlock(void* object, bool* returned);
    Block* LookUpIndex(uintptr_t address) const;

    zcMemoryAllocator* allocator_ = nullptr;
    uint32_t objectSize_ = 0;
    uint32_t objectsPerBlock_ = 0;
    uint32_t alignment_ = 8;
    zcList partlyUsed_;
    zcList empty_;
    uintptr_t recent_[kRecentSlots] = {};
    uintptr_t* index_ = nullptr;
    uint32_t indexCount_ = 0;
    uint32_t inUse_ = 0;
    uint32_t freeObjects_ = 0;
    uint32_t emptyBlocks_ = 0;
    uint32_t minimumBlocks_ = 0;
    uint32_t headerOffset_ = 0;
    bool tooLarge_ = false;  // a block of this shape does not fit in 32 bits
};
