#pragma once

// The storage tracker's pool of 128 buffer slots of 16 KiB that carry
// downloaded blocks from a reader to the background writer, handed out as runs
// described by a slot descriptor (bits 0-6 the first slot, bits 7-13 the
// number of slots; 0 means none).

#include <cstdint>

#include "core/lock/critical_section.h"

namespace Korvalen::Storage {

class SlotPool {
public:
    static constexpr uint32_t kSlotSize = 0x4000;
    static constexpr uint32_t kSlotCount = 128;

    SlotPool();
    ~SlotPool();
    SlotPool(const SlotPool&) = delete;
    SlotPool& operator=(const SlotPool&) = delete;

    static uint32_t First(uint32_t descriptor) { return descriptor & 0x7F; }
    static uint32_t Length(uint32_t descriptor) { return (descriptor >> 7) & 0x7F; }

    // A run of exactly n free slots (first fit), or 0.
    uint32_t AllocateExact(uint32_t n);
    // The first longest free run of at most n slots, or 0 when no slot is free.
    uint32_t AllocateBest(uint32_t n);
    // One more reference on the slots that hold `length` bytes from `first`;
    // answers their descriptor.
    uint32_t AddRefSlots(uint32_t first, uint64_t length);
    // One reference less on each slot of the descriptor.
    void ReleaseSlots(uint32_t descriptor);
    // The bytes of slot s.
    uint8_t* SlotBuffer(uint32_t slot) { return buffer_ + static_cast<size_t>(slot) * kSlotSize; }

    uint32_t SlotsInUse();
    uint32_t PeakInUse();

private:
    // The free run at or after `position`, limited to n slots: its descriptor
    // (0 when none), and in `end` the slot after it.
    uint32_t FindRun(uint32_t position, uint32_t n, uint32_t& end) const;
    uint32_t Take(uint32_t descriptor);

    Lock::CriticalSection lock_;
    uint8_t* buffer_;
    uint8_t* counts_;
    uint32_t slotCount_ = kSlotCount;
    uint32_t highWater_ = 0;
    uint32_t largestRun_ = 0;
    uint32_t inUse_ = 0;
    uint32_t peak_ = 0;
    uint64_t total_ = 0;
};

}  // namespace Korvalen::Storage
