#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/zc/zc_object_pool.h"
#include "quon/src/codec/encoded_file_verifier.h"
#include "quon/src/container/container.h"
#include "quon/src/download/batch_download.h"
#include "quon/src/file_descriptor.h"
#include "quon/src/queue/priority_work_queue.h"
#include "quon/src/result.h"

struct quonInstance;

// The owner's callbacks: one file's progress ({written, e-size, 0, 0}) and
// its end.
typedef void (*quonCopyQueueProgress)(void* argument, const quonFileDescriptor* file,
                                      const quonBatchProgress* sizes);
typedef void (*quonCopyQueueCompletion)(void* argument, const quonFileDescriptor* file,
                                        quonResult result);

// Copies files from the alternate container into the instance's main
// container, at most 16 at once, each chunk by chunk through a buffer of its
// own with asynchronous container reads and writes. Every copied file is
// checked against its encoding key as it is read: a file that does not match
// (or whose copy fails part-way) is removed from the main container again,
// so that only whole, verified files count as present there.
class quonContainerCopyQueue {
public:
    static constexpr uint32_t kSlots = 16;
    static constexpr uint32_t kMaxBufferSize = 0x1000000;

    quonContainerCopyQueue();
    ~quonContainerCopyQueue();
    quonContainerCopyQueue(const quonContainerCopyQueue&) = delete;
    quonContainerCopyQueue& operator=(const quonContainerCopyQueue&) = delete;

    // The buffer size of a memory limit: a sixteenth, at least 1 byte, at
    // most 16 MiB.
    static uint32_t BufferSizeFor(uint64_t memoryLimit);

    // Under the lock: the instance (its main container is the target), no
    // buffers, the callbacks with their argument and the alternate container.
    void Bind(quonInstance* instance, quonCopyQueueProgress progress,
              quonCopyQueueCompletion completion, void* argument, quonContainer* alternate);
    // Reallocates every slot's buffer when the size changes. False (and no
    // buffers) when they cannot be allocated.
    bool SetBufferSize(uint32_t size);
    // Queues one copy at urgency 1; the descriptor must outlive it.
    void Submit(const quonFileDescriptor* file);
    // Frees the buffers (buffer size 0).
    void Reset();

    // The waiting copies end with 2; running ones end with 2 at their next
    // chunk once the cancel flag is set.
    void CancelPending() { work_.CancelPending(); }
    void SetCancelled(bool cancelled) { cancel_.store(cancelled ? 1 : 0); }
    // Clears the cancel flag; answers whether it was set.
    bool ClearCancelled() { return cancel_.exchange(0) != 0; }
    bool Drain(quonPriorityWorkQueue::DrainCallback callback, void* userData) {
        return work_.Drain(callback, userData);
    }
    uint32_t BufferSize();

private:
    struct Request {
        quonWorkItem item;  // first: the work queue hands it back
        quonContainerCopyQueue* queue;
        const quonFileDescriptor* file;
        bool started;  // it ran in a slot (item.slot is its slot)
    };
    // One running copy. Its fields are touched by one thread at a time: the
    // one that starts an operation, or the one its completion arrives on.
    struct Slot {
        quonContainerRequest io;  // first: the containers hand it back
        quonContainerCopyQueue* queue = nullptr;
        uint8_t* buffer = nullptr;
        Request* request = nullptr;
        uint32_t readOffset = 0;
        uint32_t written = 0;
        uint32_t lastChunk = 0;
        uint8_t reading = 0;
        // Hands an operation's completion either to the thread still
        // starting it or to the thread the completion arrives on.
        std::atomic<uint8_t> handoff{0};
        quonResult ioResult = QUON_RESULT_SUCCESS;
        uint32_t ioBytes = 0;
        quonEncodedFileVerifier verifier;
    };
    // What a step of a copy asks for next.
    enum class Next { kWait, kIssue, kEnded };

    static quonResult StartCopy(quonWorkItem* item, uint32_t slotIndex);
    static quonResult OnCopyDone(quonWorkItem* item, quonResult result);
    static void OnCopyIo(quonContainerRequest* io, quonResult result, uint32_t bytes, uint32_t);

    // Starts the slot's next read or write and goes on with every completion
    // that arrives inside the call, until one is outstanding or the copy ends.
    void Drive(Slot* slot, Next next);
    Next IssueRead(Slot* slot);
    Next IssueWrite(Slot* slot);
    Next OnRead(Slot* slot, quonResult result, uint32_t bytes);
    Next OnWrite(Slot* slot, quonResult result, uint32_t bytes);
    Next EndCopy(Slot* slot, quonResult result);
    void LogTransferFailure(const Slot* slot, quonResult result);
    void FreeBuffersLocked();

    std::mutex lock_;
    zcObjectPool pool_;
    quonPriorityWorkQueue work_;
    Slot slots_[kSlots];
    quonInstance* instance_ = nullptr;
    uint32_t bufferSize_ = 0;
    quonCopyQueueProgress progress_ = nullptr;
    quonCopyQueueCompletion completion_ = nullptr;
    void* argument_ = nullptr;
    quonContainer* alternate_ = nullptr;
    std::atomic<uint8_t> cancel_{0};

    // Threads inside the queue's own code (a submission or a container
    // completion): the owner's completion may come from there, and an owner
    // may destroy the queue as soon as its last completion arrives, so the
    // destructor waits until every such thread has left.
    class Inside {
    public:
        explicit Inside(quonContainerCopyQueue* queue);
        ~Inside();

    private:
        quonContainerCopyQueue* queue_;
    };
    std::mutex insideLock_;
    std::condition_variable insideChanged_;
    uint32_t inside_ = 0;
};
