#pragma once

#include <cstdint>

// Flags the library keeps for the calling thread.
struct quonThreadRecord {
    // Non-zero while the thread holds the read queue's lock for a batch.
    uint32_t readQueueBatchDepth = 0;
    // Set while the thread is inside a storage read of the dynamic or the
    // static container; a completion that arrives then is posted to the task
    // scheduler instead of running inside that read.
    uint8_t inDynamicRead = 0;
    uint8_t inStaticRead = 0;
};

inline quonThreadRecord& quonGetThreadRecord() {
    thread_local quonThreadRecord record;
    return record;
}
