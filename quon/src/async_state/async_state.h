#pragma once

#include <cstdint>
#include <new>

#include "core/zc/zc_ref_count.h"
#include "core/zc/zc_spin_lock.h"
#include "core/zc/zc_string.h"
#include "quon/src/memory.h"
#include "quon/src/result.h"

struct quonInstance;
class quonTaskScheduler;

// Called once when a state completes.
typedef void (*quonAsyncCompletionCallback)(void* userData, quonInstance* instance, uint64_t opId);

// Operation types, as GetOpType answers them.
enum : uint8_t {
    QUON_OP_FILE_READ = 1,
    QUON_OP_FILE_BSDIFF_PATCH = 2,
    QUON_OP_FILE_BLOCK_PATCH = 3,
    QUON_OP_FILE_REENCODE_PATCH = 5,
    QUON_OP_FILE_DOWNLOAD = 6,
    QUON_OP_FILE_MAKE_RESIDENT = 7,
    QUON_OP_FILE_HEADER_FETCH = 10,
    QUON_OP_BUILD_UPDATE = 11,
    QUON_OP_BUILD_UPDATE_INIT = 12,
    QUON_OP_LOOSE_FILE_MAKE_RESIDENT = 14,
    QUON_OP_LOOSE_FILE_EXTRACT = 15,
    QUON_OP_LOOSE_FILE_IDENTIFY = 16,
    QUON_OP_CONFIG_INITIALIZE = 20,
    QUON_OP_SPAN_STREAM = 21,
    QUON_OP_CDN_INDEX_INITIALIZE = 25,
    QUON_OP_CDN_INDEX_GROUP_READ = 26,
    QUON_OP_CDN_INDEX_READ = 27,
    QUON_OP_INSTANCE_INITIALIZE = 28,
    QUON_OP_ETABLE_INIT = 35,
    QUON_OP_BATCH_DOWNLOAD_LOOSE = 36,
    QUON_OP_BATCH_DOWNLOAD_CONTAINER = 37,
    QUON_OP_SPAN_DOWNLOAD = 38,
    QUON_OP_EXTRACT_COMPACT = 39,
    QUON_OP_PATCH_INDEX_READ = 40,
};

// Exclusive holds of a state's spin lock. A thread that already owns the lock
// gets null and releasing null does nothing, so nested code may lock freely.
struct quonAsyncStateLock {
    static zcRWSpinLock* Acquire(zcRWSpinLock* lock) { return zcRWSpinLock::LockExclusive(lock); }
    static void Release(zcRWSpinLock* lock) { zcRWSpinLock::UnlockExclusive(lock); }
};

// One long-running operation, registered under its op id until its result is
// collected. It completes exactly once.
class quonAsyncState : public zcRefCount {
public:
    quonAsyncState(quonInstance* instance, quonAsyncCompletionCallback callback, void* userData,
                   uint64_t opId);
    ~quonAsyncState() override = default;

    virtual uint8_t GetOpType() = 0;
    virtual uint32_t GetResultValue() { return 0; }
    // A diagnostic description; the base writes nothing.
    virtual bool Dump(zcString* out);
    // Stops children and downloads; the base does nothing.
    virtual void Cancel() {}

    // Stores the result, clears pending and calls the completion callback.
    // The caller holds the state's lock exclusively.
    void Complete(quonResult result);

    quonInstance* instance;
    uint64_t opId;
    quonAsyncCompletionCallback completionCallback;
    void* callbackUserData;
    quonResult result = QUON_RESULT_UNKNOWN_FAILURE;
    uint8_t pending = 1;
    uint8_t cancelFlag = 0;
    zcRWSpinLock lock;

protected:
    // The Destroy of every state: runs the destructor and frees the memory
    // through the temporary allocator it came from.
    template <class T>
    static void DestroyState(T* state) {
        state->~T();
        quonGetTemporaryAllocator()->Free(state);
    }
};

// A state that runs as numbered stages, one task per stage. Stage 1 means
// finished with success, stage 2 finish with the stored result; each state
// numbers its own stages from 0 and from 3 on.
class quonAsyncStagedState : public quonAsyncState {
public:
    static constexpr uint32_t kStageDone = 1;
    static constexpr uint32_t kStageFinish = 2;

    using quonAsyncState::quonAsyncState;

    // Runs one stage. A non-zero result finishes the state with it; *pending
    // set to true means the stage started work that queues the next stage.
    virtual quonResult RunStage(uint32_t stage, bool* pending) = 0;
    // Ends the state and completes it, at once or when its last work ends.
    virtual void Finish(quonResult result) = 0;

    // Posts the task that runs `stage` (normal priority); while a task is
    // already queued it only sets the stage that task runs. When the
    // scheduler cannot queue it, the state finishes at once with an unknown
    // failure. The caller holds the state's lock.
    void QueueStage(uint32_t stage);
    // Posts the task that finishes with `result`; the same as QueueStage
    // when it cannot be queued.
    void QueueFinish(quonResult result);

    quonTaskScheduler* schedulerOverride = nullptr;
    uint8_t queued = 0;
    uint32_t nextStage = 0;
    quonResult storedResult = QUON_RESULT_SUCCESS;

private:
    static void StageTask(void* data);
    void PostStageTask();

    bool finishingUnqueued_ = false;  // Finish runs because a task could not be queued
};

// A reference and the exclusive lock of a state, for one callback that comes
// back to it from another thread (a child's completion, a file or download
// callback); the last reference may go with it.
class quonAsyncStateHold {
public:
    explicit quonAsyncStateHold(quonAsyncState* state) : state_(state) {
        state_->AddRef();
        lock_ = quonAsyncStateLock::Acquire(&state_->lock);
    }
    ~quonAsyncStateHold() {
        quonAsyncStateLock::Release(lock_);
        state_->Release();
    }
    quonAsyncStateHold(const quonAsyncStateHold&) = delete;
    quonAsyncStateHold& operator=(const quonAsyncStateHold&) = delete;

private:
    quonAsyncState* state_;
    zcRWSpinLock* lock_;
};
