/*
 * Moves the blob of one key to a new span of the same size and merges a pending write into it on
 * the way. The old content is read into a buffer, the header is rebuilt for the new offset, the
 * new bytes are laid over it and the whole blob goes out as one write. Completion callbacks drive
 * the steps: Start leads to OnRead, then Write, then OnWrite. Each path ends in Finish, which
 * publishes the outcome in the caller's state, so the object must live until then.
 */
#include "vesk/src/key_reallocation.h"

#include <cstring>
#include <new>

#include "core/zc/zc_hex.h"
#include "vesk/src/log.h"

namespace {

// Write offsets count from the content, residency ranges from the start of the span; this is the
// difference between them.
constexpr uint32_t kHeader = kVskReconstructionHeaderSize;

}  // namespace

// The key is copied but `data` is only pointed to. It is read in Prepare, possibly after Start has
// returned, so it must stay valid until then.
vskKeyReallocation::vskKeyReallocation(vskDynamicContainer* container, const uint8_t* key,
                                       const void* data, uint64_t writeOffset, uint32_t writeSize,
                                       const vskSpan& newSpan, const vskSpan& oldSpan)
    : container_(container),
      data_(static_cast<const uint8_t*>(data)),
      writeOffset_(writeOffset),
      writeSize_(writeSize),
      newSpan_(newSpan),
      oldSpan_(oldSpan) {
    std::memcpy(key_, key, sizeof key_);
}

vskKeyReallocation::~vskKeyReallocation() {
    if (buffer_) container_->allocator->Free(buffer_);
    buffer_ = nullptr;
}

vskKeyReallocation* vskKeyReallocation::Create(vskDynamicContainer* container, const uint8_t* key,
                                               const void* data, uint64_t writeOffset,
                                               uint32_t writeSize, const vskSpan& newSpan,
                                               const vskSpan& oldSpan) {
    void* memory = container->allocator->Allocate(sizeof(vskKeyReallocation), 8);
    if (!memory) return nullptr;
    return new (memory)
        vskKeyReallocation(container, key, data, writeOffset, writeSize, newSpan, oldSpan);
}

// The allocator is fetched first because it is reached through a member of the object being
// destroyed.
void vskKeyReallocation::Destroy(vskKeyReallocation* reallocation) {
    if (!reallocation) return;
    zcMemoryAllocator* allocator = reallocation->container_->allocator;
    reallocation->~vskKeyReallocation();
    allocator->Free(reallocation);
}

// Returns success even when the move fails; the real outcome is in `state`. Finish can run before
// this returns, so the callback fields must be set beforehand.
vskResult vskKeyReallocation::Start(vskKeyReallocationState* state, uint64_t user1,
                                    uint64_t user2) {
    state_ = state;
    user1_ = user1;
    user2_ = user2;
    // The writer checks the range against the span; a range that would not
    // fit the buffer is refused here rather than written past it.
    const uint32_t size = oldSpan_.size;
    // The order keeps the subtractions from wrapping. With a size of 130 the content is 100:
    // offset 90 passes, but a write of 20 there exceeds the remaining 10 and is refused.
    if (size != newSpan_.size || size < kHeader || writeOffset_ > size - kHeader ||
        writeSize_ > size - kHeader - writeOffset_ || (writeSize_ && !data_)) {
        Fail(vskResult_InvalidParam);
        return vskResult_Success;
    }
    buffer_ = static_cast<uint8_t*>(container_->allocator->Allocate(size, 8));
    if (!buffer_) {
        Fail(vskResult_UnspecifiedError);
        return vskResult_Success;
    }
    const uint64_t id = vskNewRequestId(vskRequestType_Read);
    uint64_t queued = 0;
    // Reads the content only, since the old header is tied to the old offset. Once a request is
    // queued, OnRead carries the work on, and Start touches no member after that.
    const vskResult r = container_->storage->ReadRawAsync(
        buffer_ + kHeader, oldSpan_.offset + kHeader, size - kHeader, &queued, OnRead, this,
        vsk::kArchiveReadNoCache, &id);
    if (r != vskResult_Success) {
        char hex[33];
        zcKeyToHexString(hex, key_);
        vskLog(4,
               "Failed to queue async read for key reallocation. Error: %s. Continuing with write "
               "request for key %s ",
               vskResultToString(r), hex);
        // The move goes on without the old content: zeros take its place, and OnWrite marks them
        // as not resident.
        Prepare(0);
        Write();
    } else if (queued == 0) {
        // Nothing to read (a key without content), or read at once.
        Prepare(size - kHeader);
        Write();
    }
    return vskResult_Success;
}

void vskKeyReallocation::OnRead(void* userData, void*, uint64_t id) {
    auto* self = static_cast<vskKeyReallocation*>(userData);
    uint32_t bytes = 0;
    const vskResult r = self->container_->storage->Accessor().Wait(&bytes, nullptr, id);
    if (r != vskResult_Success) {
        vskLog(4, "Async read for key reallocation failed. Error: %s", vskResultToString(r));
        bytes = 0;  // bytes of a failed read are not trusted
    }
    self->Prepare(bytes);
    self->Write();
}

// `carried` is how many content bytes arrived from the old span; a short read is allowed. With 100
// bytes of content and 60 carried, buffer bytes 90 to 129 become zeros.
void vskKeyReallocation::Prepare(uint32_t carried) {
    const uint32_t content = newSpan_.size - kHeader;
    carried_ = carried < content ? carried : content;
    // What was not read is zeros, never what the buffer held before.
    std::memset(buffer_ + kHeader + carried_, 0, content - carried_);
    if (!vskWriteReconstructionHeader(buffer_, key_, newSpan_.offset, newSpan_.size, 0))
        vskLog(4, "Failed to serialize reconstruction header.");
    // Comes after the zeroing, because the new bytes may lie in the part that was not read.
    if (writeSize_) std::memcpy(buffer_ + kHeader + writeOffset_, data_, writeSize_);
}

void vskKeyReallocation::Write() {
    const uint64_t id = vskNewRequestId(vskRequestType_Write);
    const vskResult r = container_->storage->WriteAsync(buffer_, newSpan_.offset, newSpan_.size,
                                                        OnWrite, this, &id);
    if (r != vskResult_Success) {
        vskLog(4, "Failed to queue async write during key reallocation. Error: %s",
               vskResultToString(r));
        // Ends in Finish, after which the object may be gone, so nothing may follow.
        Fail(r);
    }
}

void vskKeyReallocation::OnWrite(void* userData, void*, uint64_t id) {
    auto* self = static_cast<vskKeyReallocation*>(userData);
    uint32_t written = 0;
    vskResult r = self->container_->storage->Accessor().Wait(&written, nullptr, id);
    if (r != vskResult_Success) return self->Fail(r);
    if (written != self->newSpan_.size) {
        vskLog(4, "Truncated write during key reallocation.");
        return self->Fail(vskResult_IOError);
    }
    vskContainerIndex& index = self->container_->index;
    const uint32_t content = self->newSpan_.size - kHeader;
    // The index carried the old resident ranges over; content that could not
    // be read from the old span is not at the new place.
    if (self->carried_ < content)
        r = index.UpdateResidency(
            self->key_, vskSpan{kHeader + uint64_t{self->carried_}, content - self->carried_, 0},
            false);
    // Must follow the removal above. With 60 of 100 bytes carried and 20 written at 50, the first
    // call drops 90 to 129 and this one marks 80 to 99, restoring the overlap.
    if (r == vskResult_Success && self->writeSize_)
        r = index.UpdateResidency(self->key_,
                                  vskSpan{kHeader + self->writeOffset_, self->writeSize_, 0}, true);
    self->Finish(r, r == vskResult_Success ? self->writeSize_ : 0);
}

void vskKeyReallocation::Fail(vskResult result) {
    // The new span holds nothing valid: nothing of it may read as resident.
    if (newSpan_.size) {
        // A failure here is only logged; the caller still gets the error that caused the move to
        // fail.
        const vskResult r =
            container_->index.UpdateResidency(key_, vskSpan{0, newSpan_.size, 0}, false);
        if (r != vskResult_Success) {
            char hex[33];
            zcKeyToHexString(hex, key_);
            vskLog(4, "Failed to update residency for key '%s'. Error (%u): %s", hex,
                   static_cast<uint32_t>(r), vskResultToString(r));
        }
    }
    Finish(result, 0);
}

void vskKeyReallocation::Finish(vskResult result, uint32_t bytesWritten) {
    vskKeyReallocationState* state = state_;
    // The writer may free the record and the state once the event is set.
    const vskKeyReallocationCallback callback = state->callback;
    void* userData = state->userData;
    vskDynamicContainer* container = container_;
    const uint64_t user1 = user1_, user2 = user2_;
    // Both fields are set before the event, so a waiter that wakes finds them filled in. The
    // callback runs after the event and uses the local copies.
    state->result = result;
    state->bytesWritten = bytesWritten;
    state->done.Set();
    if (callback) callback(userData, container, user1, user2);
}
