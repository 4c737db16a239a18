/*
 * Hands out runs of adjacent buffer slots and keeps a reference count per slot, where 0 means
 * free. Both allocators search through FindRun, which changes nothing, and claim the run through
 * Take under the same hold of lock_, so no other thread can claim it in between. AddRefSlots and
 * ReleaseSlots raise and lower the counts, and a slot is free again when its last reference goes.
 */
#include "legacy/storage/slot_pool.h"

#include <algorithm>
#include <cstring>

#include "core/memory/memory.h"

namespace Korvalen::Storage {

SlotPool::SlotPool()
    : buffer_(
          static_cast<uint8_t*>(Memory::Allocate(static_cast<uint64_t>(kSlotSize) * kSlotCount))),
      counts_(static_cast<uint8_t*>(Memory::Allocate(kSlotCount))) {
    std::memset(counts_, 0, kSlotCount);
}

SlotPool::~SlotPool() {
    Memory::Free(buffer_);
    Memory::Free(counts_);
}

uint32_t SlotPool::FindRun(uint32_t position, uint32_t n, uint32_t& end) const {
    uint32_t start = position;
    while (start < slotCount_ && counts_[start] != 0) ++start;
    end = start;
    while (end < slotCount_ && counts_[end] == 0 && end - start < n) ++end;
    if (start >= slotCount_ || end == start) return 0;
    // 127 is the most that the 7-bit length holds. With slots 0-2 free, slot 3 taken and n = 4,
    // position 0 gives 0 | (3 << 7) = 384 and end = 3; AllocateExact finds that too short and goes
    // on from slot 3.
    return start | (std::min<uint32_t>(end - start, 127) << 7);
}

// The caller holds lock_ and passes a run that FindRun has just found free.
uint32_t SlotPool::Take(uint32_t descriptor) {
    const uint32_t first = First(descriptor), length = Length(descriptor);
    for (uint32_t s = first; s < first + length; ++s) counts_[s] = 1;
    highWater_ = std::max(highWater_, first + length);
    largestRun_ = std::max(largestRun_, length);
    inUse_ += length;
    total_ += length;
    peak_ = std::max(peak_, inUse_);
    return descriptor;
}

uint32_t SlotPool::AllocateExact(uint32_t n) {
    if (n == 0 || n > 127) return 0;
    Lock::ScopedLock hold(lock_);
    // A run may end at the last slot.
    for (uint32_t position = 0; position + n <= slotCount_;) {
        uint32_t end = 0;
        const uint32_t run = FindRun(position, n, end);
        if (run == 0) return 0;
        if (Length(run) == n) return Take(run);
        position = end;
    }
    return 0;
}

uint32_t SlotPool::AllocateBest(uint32_t n) {
    if (n == 0) return 0;
    n = std::min<uint32_t>(n, 127);
    Lock::ScopedLock hold(lock_);
    uint32_t best = 0;
    for (uint32_t position = 0; position < slotCount_;) {
        uint32_t end = 0;
        const uint32_t run = FindRun(position, n, end);
        if (run == 0) break;
        // Strictly longer, so the first of several equal runs is kept.
        if (Length(run) > Length(best)) best = run;
        if (Length(run) == n) break;
        position = end;
    }
    return best ? Take(best) : 0;
}

uint32_t SlotPool::AddRefSlots(uint32_t first, uint64_t length) {
    const uint32_t slots = static_cast<uint32_t>((length + kSlotSize - 1) / kSlotSize);
    const uint32_t descriptor = (first & 0x7F) | ((slots & 0x7F) << 7);
    Lock::ScopedLock hold(lock_);
    for (uint32_t s = First(descriptor);
         s < First(descriptor) + Length(descriptor) && s < slotCount_; ++s)
        counts_[s] += 1;
    return descriptor;
}

void SlotPool::ReleaseSlots(uint32_t descriptor) {
    Lock::ScopedLock hold(lock_);
    for (uint32_t s = First(descriptor);
         s < First(descriptor) + Length(descriptor) && s < slotCount_; ++s) {
        // A slot that is already free is passed over, so its count cannot wrap to 255.
        if (counts_[s] == 0) continue;
        if (--counts_[s] == 0) inUse_ -= 1;
    }
}

uint32_t SlotPool::SlotsInUse() {
    Lock::ScopedLock hold(lock_);
    return inUse_;
}

uint32_t SlotPool::PeakInUse() {
    Lock::ScopedLock hold(lock_);
    return peak_;
}

}  // namespace Korvalen::Storage
