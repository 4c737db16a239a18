/*
 * Feeds encoded reads to the main container, at most maxInFlight_ at a time, and decodes what
 * comes back. QueueRead builds a request from the pool, and Schedule starts it or puts it on the
 * list of its priority. StartLocked issues the container read, and OnContainerReadComplete either
 * finishes the request or hands it to Decode, on a task where possible. The user's completion runs
 * before the request returns to the pool. lock_ guards the lists, the pool, inFlight_ and
 * pumpDepth_, and is released around the container call.
 */
#include "quon/src/container/read_queue.h"

#include <cstring>
#include <new>

#include "core/zc/zc_hex.h"
#include "quon/src/codec/encoding_layout.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/memory.h"
#include "quon/src/stats.h"
#include "quon/src/thread_record.h"

namespace {

// Valid for the node inside a request, not for a list head, which has no request around it.
// Callers check IsEmpty first.
quonReadRequest* FromLinks(zcList* links) {
    return static_cast<quonReadRequestLink*>(links)->request;
}

// The depth is kept per thread. Nonzero means this thread already holds lock_ through BeginBatch.
bool InBatch() {
    return quonGetThreadRecord().readQueueBatchDepth != 0;
}

}  // namespace

quonReadQueue::quonReadQueue(quonInstance* instance) : instance_(instance) {
    pool_.Init(quonGetPersistentAllocator(), sizeof(quonReadRequest), 8, 32, 0);
}

// Requests still waiting are destroyed without their completion running. A read in flight is on no
// list, so this loop doesn't reach it.
quonReadQueue::~quonReadQueue() {
    for (zcList& list : lists_) {
        while (!list.IsEmpty()) {
            quonReadRequest* request = FromLinks(list.next);
            request->links.Unlink();
            request->~quonReadRequest();
            pool_.Free(request);
        }
    }
    pool_.Trim();
}

// Inside a batch the thread already owns the mutex, which is not recursive, so locking again would
// deadlock. Unlock likewise leaves it held until EndBatch.
void quonReadQueue::Lock() {
    if (!InBatch()) lock_.lock();
}

void quonReadQueue::Unlock() {
    if (!InBatch()) lock_.unlock();
}

uint32_t quonReadQueue::InFlight() {
    // Takes lock_ directly and not through Lock, so a thread must not call this inside its own
    // batch.
    std::lock_guard<std::mutex> hold(lock_);
    return inFlight_;
}

// Batches nest: the outermost call takes the lock, the inner ones just count. Until the matching
// EndBatch, reads queued by this thread are listed and not started.
void quonReadQueue::BeginBatch() {
    quonThreadRecord& record = quonGetThreadRecord();
    if (record.readQueueBatchDepth++ == 0) lock_.lock();
}

void quonReadQueue::EndBatch() {
    quonThreadRecord& record = quonGetThreadRecord();
    // An EndBatch with no open batch is ignored, which keeps the depth from wrapping below zero.
    if (record.readQueueBatchDepth == 0) return;
    if (--record.readQueueBatchDepth != 0) return;
    lock_.unlock();
    // Starts what the batch collected. The depth must already be 0, or Pump would return at once,
    // and the lock must be free because Pump takes it.
    Pump();
}

quonReadRequest* quonReadQueue::QueueRead(const quonKey* key, uint8_t keyBytes, const char* eSpec,
                                          uint32_t eSpecKind, const quonEncodingHeader* header,
                                          quonSpan eSpan, quonSpan cSpan, void* destination,
                                          uint8_t flags, uint8_t priority, uint32_t readOptions,
                                          quonReadCompletion completion, void* user,
                                          quonReadRequest** outRequest,
                                          quonBlockIndexSet* corruptBlocks) {
    if (outRequest) *outRequest = nullptr;
    if (corruptBlocks) corruptBlocks->Release();
    Lock();
    void* slot = pool_.Allocate();
    if (slot == nullptr) {
        // The pool could not grow: the read fails as out of memory.
        Unlock();
        completion(user, QUON_RESULT_UNKNOWN_FAILURE);
        return nullptr;
    }
    // The pool hands out raw memory, so the request is constructed in place. Each path that frees
    // a slot calls the destructor by hand first.
    quonReadRequest* request = new (slot) quonReadRequest();
    request->links.request = request;
    request->queue = this;
    request->eSpec = eSpec;
    request->header = header;
    request->corruptBlocks = corruptBlocks;
    request->readBuffer = nullptr;
    request->destination = static_cast<uint8_t*>(destination);
    request->onComplete = completion;
    request->user = user;
    request->key = *key;
    request->eSpan = eSpan;
    request->cSpan = cSpan;
    request->eSpecKind = eSpecKind;
    request->readOptions = readOptions;
    request->keyBytes = keyBytes;
    // Three lists: anything above the highest priority counts as the highest.
    request->priority = priority < kPriorities ? priority : kPriorities - 1;
    request->flags = flags;
    request->ownsReadBuffer = 1;
    // Written before Schedule, which may start the read and even see it finish within the call.
    // The completion can then already find the handle set.
    if (outRequest) *outRequest = request;
    Schedule(request);
    Unlock();
    return request;
}

// A request starts at once when a slot is free and nothing waits at its own priority or above.
// With priority 1, lists 1 and 2 must be empty, while a waiter in list 0 doesn't hold it back. In
// a batch it is listed regardless, since StartLocked would release the lock the batch relies on.
void quonReadQueue::Schedule(quonReadRequest* request) {
    bool startNow = !InBatch() && inFlight_ < maxInFlight_;
    for (uint32_t p = request->priority; startNow && p < kPriorities; ++p) {
        startNow = lists_[p].IsEmpty();
    }
    if (startNow) {
        StartLocked(request, false);
    } else {
        // The list is circular, so inserting before the head appends: equal priorities leave in
        // the order they came.
        lists_[request->priority].InsertBefore(&request->links);
    }
}

// Succeeds while the request is on a list, including one put back after the container would have
// blocked, and its completion then doesn't run. Once started it is unlinked, so this returns false
// and the completion still comes. The pointer must not be used after that completion, because the
// request goes back to the pool.
bool quonReadQueue::Cancel(quonReadRequest* request) {
    if (request == nullptr) return false;
    Lock();
    const bool waiting = request->links.IsLinked();
    if (waiting) {
        request->links.Unlink();
        request->~quonReadRequest();
        pool_.Free(request);
    }
    Unlock();
    return waiting;
}

void quonReadQueue::Pump() {
    if (InBatch()) return;
    std::lock_guard<std::mutex> hold(lock_);
    PumpLocked();
}

void quonReadQueue::PumpLocked() {
    // A pump is already running and has dropped the lock inside StartLocked. Counting and leaving
    // avoids recursion when the container completes reads in place, and the raised count tells
    // that pump something changed meanwhile.
    if (pumpDepth_ != 0) {
        ++pumpDepth_;
        return;
    }
    while (inFlight_ < maxInFlight_) {
        zcList* list = nullptr;
        // Highest priority first, searched afresh on each turn because the lists can change while
        // StartLocked has the lock released.
        for (uint32_t p = kPriorities; p-- > 0;) {
            if (!lists_[p].IsEmpty()) {
                list = &lists_[p];
                break;
            }
        }
        if (list == nullptr) return;
        quonReadRequest* request = FromLinks(list->next);
        request->links.Unlink();
        pumpDepth_ = 1;
        const bool goOn = StartLocked(request, true);
        pumpDepth_ = 0;
        if (!goOn) return;
    }
}

// Enters and leaves with lock_ held but releases it in between, so callers must not rely on queue
// state read earlier. A false result tells the pump to stop; Schedule ignores it.
bool quonReadQueue::StartLocked(quonReadRequest* request, bool pumped) {
    // The slot is taken before the lock is dropped, so other threads can't exceed the limit
    // meanwhile.
    ++inFlight_;
    lock_.unlock();

    quonResult failed = QUON_RESULT_SUCCESS;
    if (request->readBuffer == nullptr) {
        const bool skipVerify = (request->readOptions & kQuonReadSkipVerify) != 0;
        // A whole-file read without staged output may be verified in the destination itself. A
        // staged or span read that verifies gets its own buffer, so the destination receives bytes
        // after the check has passed.
        const bool plainNoDecode = (request->readOptions & kQuonReadStagedOutput) == 0 &&
                                   (request->flags & kQuonReadSpan) == 0;
        // Plain bytes go straight to the destination, which holds the C-span;
        // an E-span larger than that is read into a buffer of its own.
        if (request->eSpecKind == QUON_ENCODING_KIND_NONE && (skipVerify || plainNoDecode) &&
            request->eSpan.size <= request->cSpan.size) {
            request->readBuffer = request->destination;
        } else {
            request->readBuffer =
                static_cast<uint8_t*>(instance_->scratchBuffer.Allocate(request->eSpan.size));
            if (request->readBuffer == nullptr) failed = QUON_RESULT_UNKNOWN_FAILURE;
        }
    }
    quonContainer* container = instance_->mainContainer;
    if (failed == QUON_RESULT_SUCCESS && container == nullptr) failed = QUON_RESULT_NOT_FOUND;
    if (failed != QUON_RESULT_SUCCESS) {
        // Takes the lock itself, hence the call while it is free and the relock before returning.
        FinishWithoutDecode(request, failed);
        lock_.lock();
        return true;
    }

    request->completion = OnContainerReadComplete;
    bool wouldBlock = false;
    const quonResult result =
        container->ReadSpanAsync(&request->key, request->readBuffer, request->eSpan.offset,
                                 request->eSpan.size, request, &wouldBlock, 0);
    if (!wouldBlock) {
        // After a success the request may already be completed and released, so it must not be
        // touched here. A failure is taken to mean that the completion won't run, so the request
        // is finished in its place.
        if (result != QUON_RESULT_SUCCESS) FinishWithoutDecode(request, result);
        lock_.lock();
        return true;
    }

    // The container can't take the read now. The buffer and the slot are given back, and the
    // request goes to the front of its list to keep its turn.
    FreeReadBuffer(request);
    lock_.lock();
    --inFlight_;
    lists_[request->priority].InsertAfter(&request->links);
    // A depth above 1 means another pump was attempted while the lock was free, typically because
    // a read finished, so trying again is worthwhile. Otherwise the pump stops instead of spinning
    // on a blocked container.
    if (pumped) return pumpDepth_ > 1;
    // With nothing in flight, no finishing read would pump the list later, so it is tried once
    // more here.
    if (pumpDepth_ == 0 && inFlight_ == 0) PumpLocked();
    return true;
}

void quonReadQueue::FreeReadBuffer(quonReadRequest* request) {
    // The buffer may be the caller's destination, which is not ours to free. Clearing the pointer
    // makes a restarted request choose its buffer again.
    if (request->readBuffer != nullptr && request->readBuffer != request->destination) {
        instance_->scratchBuffer.Free(request->readBuffer);
    }
    request->readBuffer = nullptr;
}

// Locks for the pool, so it must be called with lock_ free.
void quonReadQueue::Release(quonReadRequest* request) {
    std::lock_guard<std::mutex> hold(lock_);
    request->~quonReadRequest();
    pool_.Free(request);
}

void quonReadQueue::FinishWithoutDecode(quonReadRequest* request, quonResult result) {
    FreeReadBuffer(request);
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The slot is given back and the next read started before the user's completion, so a slow
        // completion doesn't hold up the queue. It runs outside this lock scope and may queue
        // further reads.
        --inFlight_;
        PumpLocked();
    }
    request->onComplete(request->user, result);
    Release(request);
}

void quonReadQueue::OnContainerReadComplete(quonContainerRequest* containerRequest,
                                            quonResult result, uint32_t bytes, uint32_t) {
    quonReadRequest* request = static_cast<quonReadRequest*>(containerRequest);
    quonReadQueue* queue = request->queue;
    quonContainer* container = queue->instance_->mainContainer;
    // The container has the last word on the outcome. The memory container, for one, keeps a
    // success even when 99 of 100 bytes arrived.
    result = container->CheckReadResult(result, &request->key, bytes, request->eSpan.size);
    if (result != QUON_RESULT_SUCCESS) {
        queue->FinishWithoutDecode(request, result);
        return;
    }
    const bool verify = (request->readOptions & kQuonReadSkipVerify) == 0;
    // Nothing is left to do when the bytes already sit in the destination and need no check. A
    // separate buffer still goes through Decode, if only to be copied.
    if (!request->ownsReadBuffer || (request->readBuffer == request->destination && !verify)) {
        queue->FinishWithoutDecode(request, QUON_RESULT_SUCCESS);
        return;
    }
    quonTaskScheduler* scheduler = queue->instance_->taskScheduler;
    // Once posted, the request may be decoded and released on another thread at any moment, so
    // what follows uses the saved queue pointer and touches the request just when posting failed.
    const bool posted = scheduler != nullptr && scheduler->Post(DecodeTask, request, 0);
    {
        std::lock_guard<std::mutex> hold(queue->lock_);
        // The slot is freed before decoding: the limit covers container reads, not decodes.
        --queue->inFlight_;
        queue->PumpLocked();
    }
    // No task could be queued: decode on this thread rather than lose the read.
    if (!posted) queue->Decode(request);
}

void quonReadQueue::DecodeTask(void* data) {
    quonReadRequest* request = static_cast<quonReadRequest*>(data);
    request->queue->Decode(request);
}

void quonReadQueue::Decode(quonReadRequest* request) {
    quonInstance* instance = instance_;
    const uint8_t containerKeyBytes = instance->mainContainer->GetKeySize();
    // Compares no more key bytes than both sides have: a 16-byte container key with a request for
    // 9 checks 9.
    const uint8_t keyBytes =
        containerKeyBytes < request->keyBytes ? containerKeyBytes : request->keyBytes;
    const bool staged = (request->readOptions & kQuonReadStagedOutput) != 0;
    // 32 hex digits for a 16-byte key, plus the terminator.
    char keyText[33];
    quonResult result = QUON_RESULT_SUCCESS;

    if (request->eSpecKind == QUON_ENCODING_KIND_NONE) {
        // The check covers the whole E-span and comes before the copy, so a mismatch leaves a
        // separate destination unwritten.
        if ((request->readOptions & kQuonReadSkipVerify) == 0 &&
            !quonVerifyKey(request->key.bytes, keyBytes, request->readBuffer,
                           request->eSpan.size)) {
            zcKeyToHexString(keyText, request->key.bytes);
            QUON_LOG(4, "Unencoded data failed hash validation during file read. E-Key: %s",
                     keyText);
            result = QUON_RESULT_DATA_ERROR;
        } else if (request->readBuffer != request->destination) {
            // The destination holds the C-span; the buffer holds the E-span.
            if (request->cSpan.size > request->eSpan.size) {
                result = QUON_RESULT_INVALID_PARAMETER;
            } else {
                memcpy(request->destination, request->readBuffer, request->cSpan.size);
            }
        }
    } else if ((request->flags & kQuonReadSpan) == 0) {
        result = quonDecodeFile(request->destination, request->cSpan.size, request->readBuffer,
                                request->eSpan.size, request->key.bytes, request->eSpec, keyBytes,
                                staged, quonKeyGetter::GetKey, &instance->keyGetter, true,
                                request->corruptBlocks);
        if (result != QUON_RESULT_SUCCESS) {
            zcKeyToHexString(keyText, request->key.bytes);
            QUON_LOG(4, "Decode failed for file read. E-Key: %s", keyText);
        }
    } else {
        // A span can't be located without the encoding header, so its absence fails the read
        // before any decoding.
        result = request->header == nullptr
                     ? quonResult{QUON_RESULT_INVALID_PARAMETER}
                     : quonDecodeSpan(request->destination, request->cSpan, request->readBuffer,
                                      request->eSpan, request->header, request->corruptBlocks,
                                      staged, quonKeyGetter::GetKey, &instance->keyGetter, true);
        if (result != QUON_RESULT_SUCCESS) {
            zcKeyToHexString(keyText, request->key.bytes);
            QUON_LOG(4, "Decode failed for span read. Span: { %u, %u }, E-Key: %s",
                     request->cSpan.offset, request->cSpan.size, keyText);
        }
    }
    if (result == QUON_RESULT_DATA_ERROR) {
        quonEmitStatsCounter(&instance->statsSink, 1.0f, "read_file.decode.corrupt");
    } else if (result != QUON_RESULT_SUCCESS) {
        quonEmitStatsCounter(&instance->statsSink, 1.0f, "read_file.decode.failure");
    }
    // The output is in the destination by now, so the buffer can go before the completion runs. No
    // slot is returned here, since OnContainerReadComplete already did that.
    FreeReadBuffer(request);
    request->onComplete(request->user, result);
    Release(request);
}
