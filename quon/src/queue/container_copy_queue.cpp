/*
 * Copies files from an alternate container into the main one, a fixed number at a time, and
 * verifies each against its key on the way. Submit wraps a file in a request and gives it to
 * work_, which starts it on a slot through StartCopy. Drive then alternates reads and writes
 * through the slot's buffer until EndCopy reports the result, and OnCopyDone frees the request and
 * calls the bound completion. Bind and then SetBufferSize must come before the first Submit. lock_
 * guards the request pool, the buffers and the callbacks, while a separate count of threads inside
 * lets the destructor wait for them.
 */
#include "quon/src/queue/container_copy_queue.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/zc/zc_hex.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/memory.h"

namespace {

constexpr uint32_t kRequestsPerBlock = 64;
constexpr uint8_t kCopyUrgency = 1;

// Handoff of one container operation between its starter and its completion.
enum : uint8_t { kIssuing = 0, kWaiting = 1, kCompleted = 2 };

// Usable as a temporary in a log call, since its text lives until the full expression ends. Holds
// 32 digits and the terminator.
struct KeyText {
    char text[33];
    explicit KeyText(const uint8_t* key) { zcKeyToHexString(text, key); }
};

quonKey KeyOf(const quonFileDescriptor* file) {
    quonKey key{};
    std::memcpy(key.bytes, file->eKey, 16);
    return key;
}

}  // namespace

quonContainerCopyQueue::quonContainerCopyQueue() : work_(kSlots, StartCopy) {
    pool_.Init(quonGetPersistentAllocator(), sizeof(Request), alignof(Request), kRequestsPerBlock,
               0);
    // OnCopyIo gets only the io pointer and casts it back to the slot, so io must stay the first
    // member of Slot. The same holds for item in Request.
    for (Slot& slot : slots_) {
        slot.io.completion = OnCopyIo;
        slot.queue = this;
    }
}

quonContainerCopyQueue::~quonContainerCopyQueue() {
    {
        std::unique_lock<std::mutex> hold(insideLock_);
        // A completion callback may let the owner destroy the queue while the reporting thread is
        // still on its way out. Waiting here keeps the members alive until it has left. Only
        // threads are counted, not copies with an operation still pending, so all copies must have
        // ended before. Destroying the queue from a callback that runs under Submit or OnCopyIo
        // would wait forever.
        insideChanged_.wait(hold, [&] { return inside_ == 0; });
    }
    Reset();
}

quonContainerCopyQueue::Inside::Inside(quonContainerCopyQueue* queue) : queue_(queue) {
    std::lock_guard<std::mutex> hold(queue_->insideLock_);
    ++queue_->inside_;
}

quonContainerCopyQueue::Inside::~Inside() {
    // Signalled under the lock: the destructor cannot go on (and free the
    // lock) before this thread has released it.
    std::lock_guard<std::mutex> hold(queue_->insideLock_);
    if (--queue_->inside_ == 0) queue_->insideChanged_.notify_all();
}

uint32_t quonContainerCopyQueue::BufferSizeFor(uint64_t memoryLimit) {
    // The lower bound matters because SetBufferSize takes 0 as an order to free the buffers: a
    // limit smaller than the number of slots would otherwise divide to 0.
    return static_cast<uint32_t>(std::clamp<uint64_t>(memoryLimit / kSlots, 1, kMaxBufferSize));
}

void quonContainerCopyQueue::Bind(quonInstance* instance, quonCopyQueueProgress progress,
                                  quonCopyQueueCompletion completion, void* argument,
                                  quonContainer* alternate) {
    // The copy steps read instance_, alternate_ and bufferSize_ without this lock, so binding
    // again is allowed only while no copy is running.
    std::lock_guard<std::mutex> hold(lock_);
    // Binding drops the buffers, so SetBufferSize has to be called again afterwards; without a
    // buffer StartCopy fails the copy.
    FreeBuffersLocked();
    instance_ = instance;
    progress_ = progress;
    completion_ = completion;
    argument_ = argument;
    alternate_ = alternate;
}

// The caller holds lock_. Size and buffers are cleared together, so a size other than 0 means that
// each slot has a buffer.
void quonContainerCopyQueue::FreeBuffersLocked() {
    for (Slot& slot : slots_) {
        quonGetPersistentAllocator()->Free(slot.buffer);
        slot.buffer = nullptr;
    }
    bufferSize_ = 0;
}

bool quonContainerCopyQueue::SetBufferSize(uint32_t size) {
    std::lock_guard<std::mutex> hold(lock_);
    // The slots have either all their buffers or none, so the first one stands for the rest.
    if (size == bufferSize_) return size == 0 || slots_[0].buffer != nullptr;
    // The old buffers go before the new ones are allocated, so both sets never take up memory at
    // once. The contents are lost, which rules out a change of size during a copy.
    FreeBuffersLocked();
    if (size == 0) return true;
    for (Slot& slot : slots_) {
        slot.buffer = static_cast<uint8_t*>(quonGetPersistentAllocator()->Allocate(size, 8));
        if (slot.buffer == nullptr) {
            QUON_LOG(4, "Failed to allocate alternate source copy buffers of %u bytes.", size);
            // Gives back the slots already filled, so a failure leaves no buffers and a size of 0.
            FreeBuffersLocked();
            return false;
        }
    }
    bufferSize_ = size;
    return true;
}

uint32_t quonContainerCopyQueue::BufferSize() {
    std::lock_guard<std::mutex> hold(lock_);
    return bufferSize_;
}

void quonContainerCopyQueue::Reset() {
    std::lock_guard<std::mutex> hold(lock_);
    // Only the buffers go. The bound containers and callbacks stay, so SetBufferSize alone makes
    // the queue usable again.
    FreeBuffersLocked();
}

void quonContainerCopyQueue::Submit(const quonFileDescriptor* file) {
    // Counted before anything else is touched, so the queue outlives this call even if the copy
    // ends and the owner reacts at once.
    const Inside inside(this);
    Request* request = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock_);
        void* memory = pool_.Allocate();
        if (memory != nullptr) {
            request = new (memory) Request{};
            request->queue = this;
            // Only the pointer is kept, so the descriptor must stay valid until the completion
            // callback has been given it.
            request->file = file;
            request->item.completion = OnCopyDone;
        }
    }
    // Submit returns nothing, so a failed allocation is reported through the same callback as a
    // failed copy. The callback is copied under the lock and called after it is released, because
    // one that calls Submit again would otherwise block on lock_.
    if (request == nullptr) {
        QUON_LOG(4, "Failed to allocate an alternate source copy request.");
        quonCopyQueueCompletion completion;
        void* argument;
        {
            std::lock_guard<std::mutex> hold(lock_);
            completion = completion_;
            argument = argument_;
        }
        if (completion) completion(argument, file, QUON_RESULT_UNKNOWN_FAILURE);
        return;
    }
    // OnCopyDone frees the request, possibly before this call returns, so it must not be touched
    // afterwards.
    work_.Submit(&request->item, kCopyUrgency);
}

void quonContainerCopyQueue::LogTransferFailure(const Slot* slot, quonResult result) {
    QUON_LOG(4, "Failed to transfer alternate source file [%s]. Error(%u) : %s",
             KeyText(slot->request->file->eKey).text, result, quonResultTextOr(result, ""));
}

// ---- one copy ----

quonResult quonContainerCopyQueue::StartCopy(quonWorkItem* item, uint32_t slotIndex) {
    Request* request = reinterpret_cast<Request*>(item);
    quonContainerCopyQueue* q = request->queue;
    Slot* slot = &q->slots_[slotIndex];
    // Tells OnCopyDone that the item was given a slot which has to be cleared.
    request->started = true;
    slot->request = request;
    // Slots are reused, so the counters of the previous copy have to go before the first step.
    slot->readOffset = 0;
    slot->written = 0;
    slot->lastChunk = 0;
    slot->reading = 0;
    const quonFileDescriptor* file = request->file;
    slot->verifier.Begin(file->eKey, file->keySize, file->eSize);

    quonContainer* main = q->instance_ ? q->instance_->mainContainer : nullptr;
    // Stays the result when a container or the buffer is absent, so those cases share the failure
    // path of Reserve.
    quonResult r = QUON_RESULT_INVALID_PARAMETER;
    if (main != nullptr && q->alternate_ != nullptr && slot->buffer != nullptr) {
        const quonKey key = KeyOf(file);
        r = main->Reserve(&key, file->eSize);
    }
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to reserve alternate source file [%s] in container. Error(%u) : %s",
                 KeyText(file->eKey).text, r, quonResultTextOr(r, ""));
        // Reuses the failure path of a read: OnRead logs and ends the copy, and Drive gets kEnded
        // and does nothing. The error travels through EndCopy, so the return value is success here
        // too.
        q->Drive(slot, q->OnRead(slot, r, 0));
        return QUON_RESULT_SUCCESS;
    }
    // An empty file has nothing to read: it is whole once it verifies.
    slot->reading = 1;
    // For a size of 0 a write of 0 bytes is reported as done. It matches lastChunk and the file
    // size, so OnWrite goes straight to the final verification and makes no progress call.
    q->Drive(slot, file->eSize == 0 ? q->OnWrite(slot, QUON_RESULT_SUCCESS, 0) : Next::kIssue);
    return QUON_RESULT_SUCCESS;
}

void quonContainerCopyQueue::Drive(Slot* slot, Next next) {
    // A loop rather than calls from one step into the next, so a long run of operations that
    // complete at once does not deepen the stack.
    while (next == Next::kIssue) {
        // Set before the operation starts, since its completion can arrive before the starting
        // call returns.
        slot->handoff.store(kIssuing);
        next = slot->reading ? IssueRead(slot) : IssueWrite(slot);
        if (next != Next::kWait) continue;                           // not started: already handled
        // Both sides exchange the state, and whichever comes second carries on. If the completion
        // came first, this reads kCompleted and the loop goes on with the stored result. If not,
        // OnCopyIo will read kWaiting and continue the copy, and the slot must not be touched here
        // any more.
        if (slot->handoff.exchange(kWaiting) != kCompleted) return;  // it completes elsewhere
        next = slot->reading ? OnRead(slot, slot->ioResult, slot->ioBytes)
                             : OnWrite(slot, slot->ioResult, slot->ioBytes);
    }
}

void quonContainerCopyQueue::OnCopyIo(quonContainerRequest* io, quonResult result, uint32_t bytes,
                                      uint32_t) {
    Slot* slot = reinterpret_cast<Slot*>(io);
    // Must come before the exchange below, after which the starting thread may finish the copy and
    // let the owner destroy the queue.
    const Inside inside(slot->queue);
    // Stored before the exchange, so that a starter which sees kCompleted also sees these values.
    slot->ioResult = result;
    slot->ioBytes = bytes;
    // Still inside the starting call: the starter goes on with it.
    if (slot->handoff.exchange(kCompleted) == kIssuing) return;
    quonContainerCopyQueue* q = slot->queue;
    q->Drive(slot,
             slot->reading ? q->OnRead(slot, result, bytes) : q->OnWrite(slot, result, bytes));
}

quonContainerCopyQueue::Next quonContainerCopyQueue::IssueRead(Slot* slot) {
    const quonFileDescriptor* file = slot->request->file;
    const quonKey key = KeyOf(file);
    // The last read is cut to what is left: with a buffer of 4096 and a file of 10000 bytes, full
    // reads take 4096, 4096 and 1808.
    const uint32_t size = std::min(bufferSize_, file->eSize - slot->readOffset);
    slot->reading = 1;
    bool wouldBlock = false;
    quonResult r = alternate_->ReadSpanAsync(&key, slot->buffer, slot->readOffset, size, &slot->io,
                                             &wouldBlock, 0);
    // A read that would block counts as not started. Returning kWait for it would leave the slot
    // waiting for a completion.
    if (wouldBlock && r == QUON_RESULT_SUCCESS) r = QUON_RESULT_WOULD_BLOCK;
    if (r == QUON_RESULT_SUCCESS) return Next::kWait;
    QUON_LOG(4, "Failed to start alternate source read for file [%s]. Error(%u) : %s",
             KeyText(file->eKey).text, r, quonResultTextOr(r, ""));
    return OnRead(slot, r, 0);
}

quonContainerCopyQueue::Next quonContainerCopyQueue::IssueWrite(Slot* slot) {
    const quonFileDescriptor* file = slot->request->file;
    const quonKey key = KeyOf(file);
    slot->reading = 0;
    // Writes exactly the bytes of the last read, at the offset where the previous write ended.
    // Reads and writes never overlap in a slot, so one buffer is enough.
    const quonResult r = instance_->mainContainer->WriteSpanAsync(&key, slot->buffer, slot->written,
                                                                  slot->lastChunk, &slot->io);
    if (r == QUON_RESULT_SUCCESS) return Next::kWait;
    QUON_LOG(4, "Failed to start alternate source write for file [%s]. Error(%u) : %s",
             KeyText(file->eKey).text, r, quonResultTextOr(r, ""));
    if (r != QUON_RESULT_CANCELLED) LogTransferFailure(slot, r);
    return EndCopy(slot, r);
}

quonContainerCopyQueue::Next quonContainerCopyQueue::OnRead(Slot* slot, quonResult result,
                                                            uint32_t bytes) {
    if (result == QUON_RESULT_SUCCESS && bytes > 0) {
        // Cancelling is noticed between operations: one already under way is left to finish before
        // the copy ends.
        if (cancel_.load() != 0) return EndCopy(slot, QUON_RESULT_CANCELLED);
        // Advances by what was read, not by what was asked for, so a short read just leads to
        // another one.
        slot->readOffset += bytes;
        slot->lastChunk = bytes;
        // Checked before it is written: bytes that prove the file is not its
        // key's never reach the main container.
        if (!slot->verifier.Add(slot->buffer, bytes)) {
            LogTransferFailure(slot, QUON_RESULT_DATA_ERROR);
            return EndCopy(slot, QUON_RESULT_DATA_ERROR);
        }
        slot->reading = 0;
        return Next::kIssue;
    }
    // A successful read of no bytes means the source ended early. Treating it as progress would
    // repeat the read without end.
    if (result == QUON_RESULT_SUCCESS) result = QUON_RESULT_TRUNCATED;
    if (result != QUON_RESULT_CANCELLED) LogTransferFailure(slot, result);
    return EndCopy(slot, result);
}

quonContainerCopyQueue::Next quonContainerCopyQueue::OnWrite(Slot* slot, quonResult result,
                                                             uint32_t bytes) {
    const quonFileDescriptor* file = slot->request->file;
    // A short write is not continued; it ends the copy as truncated.
    if (result == QUON_RESULT_SUCCESS && bytes == slot->lastChunk) {
        slot->written += bytes;
        quonCopyQueueProgress progress;
        void* argument;
        {
            std::lock_guard<std::mutex> hold(lock_);
            progress = progress_;
            argument = argument_;
        }
        const quonBatchProgress sizes{slot->written, file->eSize, 0, 0};
        if (progress && bytes > 0) progress(argument, file, &sizes);
        // Checked after the progress call, so a cancel made from that callback takes effect at
        // once. It applies even to the last chunk, and the file is then removed again.
        if (cancel_.load() != 0) return EndCopy(slot, QUON_RESULT_CANCELLED);
        if (slot->written != file->eSize) {
            slot->reading = 1;
            return Next::kIssue;
        }
        // Only this check covers the file as a whole. By now all bytes are in the main container,
        // so a failure relies on EndCopy to remove them.
        if (!slot->verifier.End()) {
            LogTransferFailure(slot, QUON_RESULT_DATA_ERROR);
            return EndCopy(slot, QUON_RESULT_DATA_ERROR);
        }
        return EndCopy(slot, QUON_RESULT_SUCCESS);
    }
    if (result == QUON_RESULT_SUCCESS) result = QUON_RESULT_TRUNCATED;
    if (result != QUON_RESULT_CANCELLED) LogTransferFailure(slot, result);
    return EndCopy(slot, result);
}

quonContainerCopyQueue::Next quonContainerCopyQueue::EndCopy(Slot* slot, quonResult result) {
    Request* request = slot->request;
    // A copy that did not end whole and verified leaves nothing behind that
    // could pass for the file (it is downloaded instead).
    if (result != QUON_RESULT_SUCCESS && slot->written > 0 && instance_ != nullptr &&
        instance_->mainContainer != nullptr) {
        const quonKey key = KeyOf(request->file);
        instance_->mainContainer->Remove(&key);
    }
    // All work on the slot is done before the item is reported, because the slot may then be taken
    // by the next copy. kEnded makes Drive stop without looking at it again.
    slot->verifier.Reset();
    work_.OnItemComplete(&request->item, result);
    return Next::kEnded;
}

quonResult quonContainerCopyQueue::OnCopyDone(quonWorkItem* item, quonResult result) {
    Request* request = reinterpret_cast<Request*>(item);
    quonContainerCopyQueue* q = request->queue;
    const quonFileDescriptor* file = request->file;
    quonCopyQueueCompletion completion;
    void* argument;
    {
        std::lock_guard<std::mutex> hold(q->lock_);
        // An item that ended without being started has no slot of its own, and clearing one could
        // hit a running copy.
        if (request->started) q->slots_[item->slot].request = nullptr;
        // The request was built in pool memory with placement new, so its destructor is called by
        // hand before the memory goes back. The file pointer was read out beforehand for the
        // callback.
        request->~Request();
        q->pool_.Free(request);
        completion = q->completion_;
        argument = q->argument_;
    }
    // Called without lock_, so the callback may submit the next file.
    if (completion) completion(argument, file, result);
    return result;
}
