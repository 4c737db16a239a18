#pragma once

#include <cstdint>

#include "core/zc/zc_sync.h"
#include "vesk/src/dynamic_container.h"
#include "vesk/src/result.h"
#include "vesk/src/types.h"

// A write into a key of a frozen archive. The container index has already
// moved the key to a new span of the same size (with its resident ranges);
// the reallocation makes the new span's bytes right: it reads the key's
// content from the old span, puts a reconstruction header for the new place
// in front of it, lays the pending write's bytes over it, writes the whole
// span asynchronously and marks the written range resident. What could not
// be carried over is marked non-resident, so that it is fetched again rather
// than read back wrong.

// (user value, container, user value 1, user value 2), on the wyx worker or,
// when the work ended before any request was queued, on the caller's thread.
using vskKeyReallocationCallback = void (*)(void* userData, vskDynamicContainer* container,
                                            uint64_t user1, uint64_t user2);

// Owned by the writer, which waits for `done` (or its callback) and then
// reads the result.
struct vskKeyReallocationState {
    vskKeyReallocationState() { zcSyncEvent::Create(&done, true); }

    // The written range relative to the key's span (header included); the
    // reallocation marks {30 + write offset, write size}, which it equals.
    vskSpan range;
    vskKeyReallocationCallback callback = nullptr;
    void* userData = nullptr;
    zcSyncEvent done;  // manual reset
    vskResult result = vskResult_Success;
    uint32_t bytesWritten = 0;
};

class vskKeyReallocation {
public:
    // `writeOffset` counts from the key's first content byte (after its
    // 30-byte header); `data` (writeSize bytes) must stay valid until the
    // completion. Both spans include the header and have the same size.
    vskKeyReallocation(vskDynamicContainer* container, const uint8_t* key, const void* data,
                       uint64_t writeOffset, uint32_t writeSize, const vskSpan& newSpan,
                       const vskSpan& oldSpan);
    // Frees the work buffer.
    ~vskKeyReallocation();
    vskKeyReallocation(const vskKeyReallocation&) = delete;
    vskKeyReallocation& operator=(const vskKeyReallocation&) = delete;

    // From the container's allocator, and back to it.
    static vskKeyReallocation* Create(vskDynamicContainer* container, const uint8_t* key,
                                      const void* data, uint64_t writeOffset, uint32_t writeSize,
                                      const vskSpan& newSpan, const vskSpan& oldSpan);
    static void Destroy(vskKeyReallocation* reallocation);

    // Starts the copy and answers 0: the outcome is always reported through
    // the state (its event, then its callback), exactly once. Nothing of the
    // record or the state is touched after the event is set.
    vskResult Start(vskKeyReallocationState* state, uint64_t user1, uint64_t user2);

private:
    static void OnRead(void* userData, void* owner, uint64_t id);
    static void OnWrite(void* userData, void* owner, uint64_t id);
    // Fills the buffer around the `carried` bytes of old content read.
    void Prepare(uint32_t carried);
    void Write();
    // A failure that leaves the new span without valid bytes.
    void Fail(vskResult result);
    void Finish(vskResult result, uint32_t bytesWritten);

    vskDynamicContainer* container_;
    uint8_t key_[16];
    const uint8_t* data_;
    uint64_t writeOffset_;
    uint32_t writeSize_;
    vskSpan newSpan_;
    vskSpan oldSpan_;
    uint64_t user1_ = 0;
    uint64_t user2_ = 0;
    vskKeyReallocationState* state_ = nullptr;
    uint8_t* buffer_ = nullptr;
    uint32_t carried_ = 0;  // bytes of old content in the buffer
};
