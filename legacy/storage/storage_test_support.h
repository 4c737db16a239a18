#pragma once

// Waits for a storage unit's queued writes in tests: a write with a notice
// goes behind them, and the tracker's thread reaches it only after it has
// written every earlier one.
#include <gtest/gtest.h>

#include "legacy/storage/storage_unit.h"

namespace Korvalen::Storage::Testing {

inline void AwaitQueuedWrites(StorageUnit* unit) {
    auto* record = new CompletionRecord;
    record->unit = unit;
    unit->AddRef();
    SlotPool& pool = unit->tracker->slotPool;
    const uint32_t slot = pool.AllocateBest(1);
    ASSERT_NE(slot, 0u);
    unit->QueueWrite(record, 0, 0, slot);
    pool.ReleaseSlots(slot);
    ASSERT_TRUE(record->event.Wait(10000));
    record->Release();
}

}  // namespace Korvalen::Storage::Testing
