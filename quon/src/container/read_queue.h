#pragma once

#include <cstdint>
#include <mutex>

#include "core/zc/zc_list.h"
#include "core/zc/zc_object_pool.h"
#include "quon/src/codec/decode.h"
#include "quon/src/codec/encoding_header.h"
#include "quon/src/container/container.h"
#include "quon/src/key.h"
#include "quon/src/result.h"

struct quonInstance;
class quonReadQueue;

// The requester's completion: its user data and the read's result.
typedef void (*quonReadCompletion)(void* user, quonResult result);

// Read options.
constexpr uint32_t kQuonReadStagedOutput = 1;  // handed to decoding unchanged
constexpr uint32_t kQuonReadSkipVerify = 2;
// Request flags.
constexpr uint8_t kQuonReadSpan = 1;  // decode only the blocks that cover the C-span

struct quonReadRequest;

// A request's place in its priority list.
struct quonReadRequestLink : zcList {
    quonReadRequest* request = nullptr;
};

// One read of stored encoded bytes: waiting in a priority list, in flight
// (its container read started), decoding, or back in the pool.
struct quonReadRequest : quonContainerRequest {
    quonReadRequestLink links;
    quonReadQueue* queue;
    const char* eSpec;
    const quonEncodingHeader* header;  // the block table, for span reads
    quonBlockIndexSet* corruptBlocks;  // optional: the blocks that failed their hash
    uint8_t* readBuffer;
    uint8_t* destination;
    quonReadCompletion onComplete;
    void* user;
    quonKey key;
    quonSpan eSpan;  // the encoded bytes read from the container
    quonSpan cSpan;  // the decoded bytes wanted
    uint32_t eSpecKind;
    uint32_t readOptions;
    uint8_t keyBytes;  // key bytes to verify
    uint8_t priority;  // 0 to 2, 2 the highest
    uint8_t flags;
    uint8_t ownsReadBuffer;
};

// The instance's single gate for reading stored encoded files out of its
// main container: it limits the container reads in flight, starts waiting
// requests by priority, and verifies and decodes each read on a scheduler
// thread before the requester's completion runs. The lock guards the lists,
// the pool and the counters and is never held across a container read, a
// decode or a completion.
class quonReadQueue {
public:
    static constexpr uint32_t kPriorities = 3;
    static constexpr uint32_t kDefaultMaxInFlight = 16;

    explicit quonReadQueue(quonInstance* instance);
    ~quonReadQueue();
    quonReadQueue(const quonReadQueue&) = delete;
    quonReadQueue& operator=(const quonReadQueue&) = delete;

    // Queues (or starts) one read; never fails. The completion may already
    // have run when this returns.
    quonReadRequest* QueueRead(const quonKey* key, uint8_t keyBytes, const char* eSpec,
                               uint32_t eSpecKind, const quonEncodingHeader* header, quonSpan eSpan,
                               quonSpan cSpan, void* destination, uint8_t flags, uint8_t priority,
                               uint32_t readOptions, quonReadCompletion completion, void* user,
                               quonReadRequest** outRequest, quonBlockIndexSet* corruptBlocks);
    // Removes a request that is still waiting (true); its completion never
    // runs. False for null or a request that has started.
    bool Cancel(quonReadRequest* request);
    // Starts waiting requests while there is room; nothing while the calling
    // thread holds a batch.
    void Pump();

    // A batch: the thread holds the lock from the outermost BeginBatch to
    // its EndBatch, and requests queued meanwhile are only listed. The
    // outermost EndBatch releases the lock and pumps.
    void BeginBatch();
    void EndBatch();

    void SetMaxInFlight(uint32_t count) { maxInFlight_ = count; }
    uint32_t MaxInFlight() const { return maxInFlight_; }
    uint32_t InFlight();

private:
    void Schedule(quonReadRequest* request);
    void PumpLocked();
    // Entered and left with the lock held; false tells a pump to stop.
    bool StartLocked(quonReadRequest* request, bool pumped);
    void FinishWithoutDecode(quonReadRequest* request, quonResult result);
    void FreeReadBuffer(quonReadRequest* request);
    void Release(quonReadRequest* request);
    static void OnContainerReadComplete(quonContainerRequest* request, quonResult result,
                                        uint32_t bytes, uint32_t reserved);
    static void DecodeTask(void* request);
    void Decode(quonReadRequest* request);
    void Lock();
    void Unlock();

    quonInstance* instance_;
    zcList lists_[kPriorities];
    zcObjectPool pool_;
    std::mutex lock_;
    uint32_t maxInFlight_ = kDefaultMaxInFlight;
    uint32_t inFlight_ = 0;
    uint32_t pumpDepth_ = 0;
};
