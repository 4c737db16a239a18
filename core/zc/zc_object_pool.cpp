/*
 * Carves fixed-size objects out of blocks whose header lies behind the objects, so a block's start
 * address is enough to reach its header. Allocate takes from a partly used block, then from an
 * empty one, then from a new one. Free finds the block by address, and Trim merges the recent
 * slots into the sorted index and releases surplus empty blocks. Between calls, a block that holds
 * objects is either in a recent slot or in the index, not in both. Init must run first, on a pool
 * that owns no blocks.
 */
#include "core/zc/zc_object_pool.h"

#include <cstring>
#include <new>

#include "core/zc/zc_sort.h"

void zcObjectPool::Init(zcMemoryAllocator* allocator, uint32_t objectSize, uint32_t alignment,
                        uint32_t objectsPerBlock, uint32_t minimumBlocks) {
    allocator_ = allocator;
    alignment_ = alignment < 8 ? 8 : alignment;
    const uint64_t size = objectSize < sizeof(void*) ? sizeof(void*) : objectSize;
    // Rounding to the alignment keeps neighbouring objects aligned: 20 bytes at alignment 8 give
    // (20 + 7) / 8 * 8 = 24. The sum is 64-bit, so a size of 0xFFFFFFF9 becomes 2^32 here instead
    // of wrapping to zero.
    const uint64_t rounded = (size + alignment_ - 1) / alignment_ * alignment_;
    objectsPerBlock_ = objectsPerBlock == 0 ? 1 : objectsPerBlock;
    minimumBlocks_ = minimumBlocks;
    // The object area and its header offset are 32-bit: a block that does not
    // fit is never allocated.
    const uint64_t area = (rounded * objectsPerBlock_ + 7u) & ~uint64_t{7};
    tooLarge_ = area > UINT32_MAX - sizeof(Block);
    objectSize_ = tooLarge_ ? 0 : static_cast<uint32_t>(rounded);
    headerOffset_ = tooLarge_ ? 0 : static_cast<uint32_t>(area);
    zcList::UnlinkAll(&partlyUsed_);
    zcList::UnlinkAll(&empty_);
    std::memset(recent_, 0, sizeof recent_);
    index_ = nullptr;
    indexCount_ = 0;
    inUse_ = freeObjects_ = emptyBlocks_ = 0;
}

zcObjectPool::~zcObjectPool() {
    if (!allocator_) return;
    minimumBlocks_ = 0;
    Trim();
    if (index_) allocator_->Free(index_);
    index_ = nullptr;
}

zcObjectPool::Block* zcObjectPool::AllocateBlock() {
    if (tooLarge_) return nullptr;
    size_t bytes = static_cast<size_t>(headerOffset_) + sizeof(Block);
    void* memory = allocator_->Allocate(bytes, alignment_);
    if (!memory) return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(memory);
    // The header goes behind the object area; Init rounded that offset to 8. The caller must link
    // the block into a list and do the empty-block count, while its free objects are counted here.
    Block* block = new (reinterpret_cast<void*>(start + headerOffset_)) Block{};
    block->freeHead = nullptr;
    block->areaSize = objectSize_ * objectsPerBlock_;
    block->objectSize = objectSize_;
    block->freeCount = objectsPerBlock_;
    block->inIndex = false;
    block->start = start;
    freeObjects_ += objectsPerBlock_;
    return block;
}

// Makes the block findable by address before any of its objects is handed out. The block is in no
// list at this point, so the Trim below cannot release it.
bool zcObjectPool::EnterRecentSlot(Block* block) {
    for (uintptr_t& slot : recent_) {
        if (slot == 0) {
            slot = block->start;
            return true;
        }
    }
    // All slots taken: move them into the index first.
    Trim();
    if (recent_[0] != 0) return false;  // no memory for the index
    recent_[0] = block->start;
    return true;
}

void* zcObjectPool::Allocate() {
    Block* block;
    if (!partlyUsed_.IsEmpty()) {
        block = FromLinks(partlyUsed_.next);
        // A full block belongs to no list; the test runs before the count drops, so 1 means the
        // last free object is being taken.
        if (block->freeCount == 1) block->links.Unlink();  // full after this
    } else {
        if (!empty_.IsEmpty()) {
            block = FromLinks(empty_.next);
            block->links.Unlink();
            --emptyBlocks_;
        } else {
            block = AllocateBlock();
            if (!block) return nullptr;
        }
        if (!block->inIndex && !EnterRecentSlot(block)) {
            // Without a slot, Free could not find the block again, so it is kept as a spare and
            // the call fails.
            empty_.InsertBefore(&block->links);
            ++emptyBlocks_;
            return nullptr;
        }
        // With one object per block the block is full at once and stays unlinked.
        if (block->freeCount != 1) partlyUsed_.InsertBefore(&block->links);
    }
    ++inUse_;
    --freeObjects_;
    // The chosen block has a free object, so a null head can only mean that it was never threaded.
    // Four objects of 24 bytes link as 0, 24, 48, 72, null.
    if (!block->freeHead) {
        // Thread the block on first use: each object links to the next.
        char* first = reinterpret_cast<char*>(block->start);
        for (uint32_t i = 0; i + 1 < objectsPerBlock_; ++i) {
            *reinterpret_cast<void**>(first + i * objectSize_) = first + (i + 1) * objectSize_;
        }
        *reinterpret_cast<void**>(first + (objectsPerBlock_ - 1) * objectSize_) = nullptr;
        block->freeHead = first;
    }
    void* object = block->freeHead;
    block->freeHead = *static_cast<void**>(object);
    --block->freeCount;
    return object;
}

zcObjectPool::Block* zcObjectPool::LookUpIndex(uintptr_t address) const {
    // The last block start at or below the address.
    uint32_t low = 0, high = indexCount_;
    // With starts 100, 200, 300 and address 250 the search ends at low = 2, so entry 1 (200) is
    // the candidate. The area check afterwards rejects addresses behind its objects.
    while (low < high) {
        uint32_t middle = low + (high - low) / 2;
        if (index_[middle] <= address) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low == 0) return nullptr;
    Block* block = HeaderOf(index_[low - 1]);
    return address < block->start + block->areaSize ? block : nullptr;
}

zcObjectPool::Block* zcObjectPool::FindBlock(void* object) {
    bool returned;
    return FindBlock(object, &returned);
}

zcObjectPool::Block* zcObjectPool::FindBlock(void* object, bool* returned) {
    *returned = false;
    uintptr_t address = reinterpret_cast<uintptr_t>(object);
    Block* block = nullptr;
    for (uintptr_t& slot : recent_) {
        if (slot != 0 && slot <= address && address < slot + HeaderOf(slot)->areaSize) {
            block = HeaderOf(slot);
            // An emptied block may be released at once by Trim below, so its slot must not outlive
            // it. If the block is reused, Allocate enters it again.
            if (block->freeCount + 1 == objectsPerBlock_) slot = 0;  // about to be empty
            break;
        }
    }
    if (!block) block = LookUpIndex(address);
    if (!block) return nullptr;
    *returned = true;
    *static_cast<void**>(object) = block->freeHead;
    block->freeHead = object;
    ++block->freeCount;
    if (!IsFree(block)) return block;
    block->links.Unlink();
    empty_.InsertBefore(&block->links);
    ++emptyBlocks_;
    if (emptyBlocks_ > minimumBlocks_) Trim();
    // Null, because Trim may already have freed the block; callers must not touch it.
    return nullptr;
}

void zcObjectPool::Free(void* object) {
    if (!object) return;
    bool returned;
    Block* block = FindBlock(object, &returned);
    if (!returned) return;  // not an object of this pool
    --inUse_;
    // Trim may already have subtracted the whole block: 3 free objects minus 4 wraps, and this
    // increment brings the unsigned count back to 0.
    ++freeObjects_;
    if (!block) return;
    if (block->freeCount == 1) {
        partlyUsed_.InsertBefore(&block->links);
    } else if (!partlyUsed_.IsEmpty()) {
        Block* first = FromLinks(partlyUsed_.next);
        if (first != block && block->freeCount < first->freeCount) {
            block->links.Unlink();
            partlyUsed_.InsertBefore(&block->links);
        }
    }
}

void zcObjectPool::Trim() {
    // Slots of blocks still in use join the index; free blocks leave the slots.
    for (uintptr_t& slot : recent_) {
        if (slot == 0) continue;
        Block* block = HeaderOf(slot);
        if (IsFree(block)) {
            slot = 0;
        } else {
            block->inIndex = true;
        }
    }
    // Sorting moves the unused zero slots to the front and leaves the rest ascending for the
    // merge. The cast needs a 64-bit uintptr_t.
    zcIntroSort<uint64_t>(reinterpret_cast<uint64_t*>(recent_),
                          reinterpret_cast<uint64_t*>(recent_) + kRecentSlots, kRecentSlots);
    uint32_t kept = 0;
    // Compacts the index in place. Dropped blocks lose their mark, so Allocate gives them a recent
    // slot when they are used again.
    for (uint32_t i = 0; i < indexCount_; ++i) {
        Block* block = HeaderOf(index_[i]);
        if (IsFree(block)) {
            block->inIndex = false;
        } else {
            index_[kept++] = index_[i];
        }
    }
    uint32_t firstSlot = 0;
    while (firstSlot < kRecentSlots && recent_[firstSlot] == 0) ++firstSlot;
    uint32_t total = kept + (kRecentSlots - firstSlot);
    // Capacity grows in steps of 16: 17 entries take 32. With no entries nothing is allocated and
    // the old index is simply released.
    uint32_t capacity = (total + 15) / 16 * 16;
    uintptr_t* merged = nullptr;
    if (capacity != 0) {
        merged = static_cast<uintptr_t*>(allocator_->Allocate(sizeof(uintptr_t) * capacity, 8));
    }
    if (capacity != 0 && !merged) {
        // No memory for a new index: the slots keep their blocks.
        indexCount_ = kept;
        for (uint32_t s = firstSlot; s < kRecentSlots; ++s) HeaderOf(recent_[s])->inIndex = false;
    } else {
        uint32_t i = 0, s = firstSlot, out = 0;
        while (i < kept || s < kRecentSlots) {
            if (s >= kRecentSlots || (i < kept && index_[i] < recent_[s])) {
                merged[out++] = index_[i++];
            } else {
                merged[out++] = recent_[s++];
            }
        }
        std::memset(recent_, 0, sizeof recent_);
        if (index_) allocator_->Free(index_);
        index_ = merged;
        indexCount_ = total;
    }
    // Runs after slots and index have dropped the free blocks, so neither refers to memory
    // released here.
    while (emptyBlocks_ > minimumBlocks_) {
        Block* block = FromLinks(empty_.next);
        block->links.Unlink();
        --emptyBlocks_;
        freeObjects_ -= objectsPerBlock_;
        allocator_->Free(reinterpret_cast<void*>(block->start));
    }
}

void zcObjectPool::Reserve(uint32_t n) {
    if (static_cast<uint64_t>(inUse_) + freeObjects_ >= n) return;
    // Rounds up to whole blocks: 10 objects at 4 per block need 3. Raising the minimum stops Trim
    // from releasing them later.
    uint32_t blocks = (n + objectsPerBlock_ - 1) / objectsPerBlock_;
    if (minimumBlocks_ < blocks) minimumBlocks_ = blocks;
    while (static_cast<uint64_t>(inUse_) + freeObjects_ < n) {
        Block* block = AllocateBlock();
        if (!block) return;
        empty_.InsertBefore(&block->links);
        ++emptyBlocks_;
    }
}
