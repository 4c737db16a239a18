#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/zc/zc_object_pool.h"
#include "core/zc/zc_ref_count.h"
#include "quon/src/codec/encoding_header_cache.h"
#include "quon/src/file_descriptor.h"
#include "quon/src/queue/priority_work_queue.h"
#include "quon/src/result.h"

struct quonInstance;
struct quonLooseFileStorage;
struct quonLooseFileRecord;

// Progress of a loose-file request: decoded bytes written and to write,
// encoded bytes downloaded and to download.
struct quonLooseMakeResidentProgress {
    uint64_t done;
    uint64_t total;
    uint64_t downloaded;
    uint64_t toDownload;
};

// The owner's callbacks: container progress (owner, file, downloaded bytes,
// bytes to download), loose progress (owner, file, figures) and completion
// (owner, file, request type, header-only, result).
typedef void (*quonMakeResidentQueueProgress)(void* owner, const quonFileDescriptor* file,
                                              uint64_t downloaded, uint64_t toDownload);
typedef void (*quonMakeResidentQueueLooseProgress)(void* owner, const quonFileDescriptor* file,
                                                   const quonLooseMakeResidentProgress* progress);
typedef void (*quonMakeResidentQueueCompletion)(void* owner, const quonFileDescriptor* file,
                                                uint8_t type, bool headerOnly, quonResult result);

// One entry of a list of container spans to make resident.
struct quonMakeResidentSpan {
    quonFileDescriptor file;
    uint32_t eOffset;
    uint32_t size;  // 0: to the end of the file
    quonEncodingHeaderCache::EntryRef header;
};

// Runs single requests that make data resident (a whole container file or
// one span of it, a file's e-header, or a whole loose file), at most 8 at
// once, the most urgent waiting request first (urgency 2, then 1, then 0).
// Each request runs as one asynchronous operation of the bound instance,
// whose op id is kept while it runs so that Shutdown can cancel it; every
// finished request is reported to the bound completion, after the queue's
// lock is released.
class quonMakeResidentQueue {
public:
    static constexpr uint32_t kRunSlots = 8;

    quonMakeResidentQueue();
    ~quonMakeResidentQueue();
    quonMakeResidentQueue(const quonMakeResidentQueue&) = delete;
    quonMakeResidentQueue& operator=(const quonMakeResidentQueue&) = delete;

    // The instance, the loose-file storage (may be null: loose requests then
    // fail with 3), the callbacks (progress ones may be null) and the owner
    // handed to each.
    void Bind(quonInstance* instance, quonLooseFileStorage* storage,
              quonMakeResidentQueueProgress containerProgress,
              quonMakeResidentQueueLooseProgress looseProgress,
              quonMakeResidentQueueCompletion completion, void* owner);

    // One request per span (urgency 1); header-only requests fetch the
    // e-header into the instance's cache, `size` being its known size or 0.
    void QueueContainerFiles(const quonMakeResidentSpan* spans, uint32_t count, bool headerOnly);
    // One request per loose file, the whole file or its e-header (urgency
    // 1). The records must outlive their requests.
    void QueueLooseFiles(quonLooseFileRecord* const* records, uint32_t count, bool headerOnly);
    // One request for a whole container file at the given urgency.
    void QueueFile(const quonFileDescriptor& file, uint8_t type, uint8_t urgency);

    // Completes the waiting requests with 2 and asks the instance to cancel
    // the running ones, which then complete through their operations; one
    // that was being started meanwhile completes with 2 as well.
    void Shutdown();
    // The work queue's drain: true when nothing runs (no callback comes);
    // else the callback comes when the last running request has ended.
    // Requests queued afterwards complete at once with 5.
    bool Drain(quonPriorityWorkQueue::DrainCallback callback, void* userData);

    // The op ids of the running requests (for tests and the state dump).
    std::vector<uint64_t> RunningOps();

private:
    struct Request {
        quonWorkItem item;  // first: the work queue hands it back
        quonMakeResidentQueue* queue;
        quonFileDescriptor file;
        std::string eSpec;  // the descriptor's own copy
        quonLooseFileRecord* loose;
        uint8_t type;
        uint32_t eOffset;
        uint32_t size;
        quonEncodingHeaderCache::EntryRef header;
        uint8_t headerOnly;
        uint64_t opId;
        uint32_t shutdowns;  // Shutdown calls before the request was made
    };

    // Under lock_.
    Request* NewRequestLocked(const quonFileDescriptor& file);
    void RemoveRunningLocked(uint64_t opId);
    // Completions of requests that could not be made (out of memory).
    void ReportUnmade(const std::vector<quonFileDescriptor>& files, bool headerOnly);
    void Submit(const std::vector<Request*>& requests, uint8_t urgency);

    // What a request's operation takes of the binding, read under the lock.
    struct Binding {
        quonInstance* instance;
        quonLooseFileStorage* storage;
        bool containerProgress;
        bool looseProgress;
    };

    // Launches the request's operation and keeps its op id among the running
    // ones, under the lock; empty with the failure when there is no instance
    // (or no storage that the request needs) or no memory.
    template <class T>
    zcWriteLockedRef<T> LaunchFor(Request* request, bool needsStorage, Binding* binding,
                                  quonResult* failure);

    static quonResult Dispatch(quonWorkItem* item, uint32_t slotValue);
    quonResult DispatchHeader(Request* request);
    quonResult DispatchLoose(Request* request);
    quonResult DispatchContainer(Request* request);
    // The request ends at once (nothing was launched).
    quonResult EndUnlaunched(Request* request, quonResult result);

    static void OnSubOpDone(void* request, quonInstance* instance, uint64_t opId);
    static quonResult OnRequestDone(quonWorkItem* item, quonResult result);
    static void ForwardContainerProgress(void* request, quonInstance* instance, uint64_t done,
                                         uint64_t planned);
    static void ForwardLooseProgress(void* request, uint64_t encodedDone, uint64_t encodedTotal,
                                     uint64_t decodedDone, uint64_t decodedTotal);

    std::mutex lock_;
    zcObjectPool pool_;
    std::vector<uint64_t> running_;
    // Counts Shutdown calls: a request made before the last one that only
    // launches after it (it was taken from the line while Shutdown ran) is
    // cancelled rather than run.
    uint32_t shutdowns_ = 0;
    quonPriorityWorkQueue work_;
    quonInstance* instance_ = nullptr;
    quonLooseFileStorage* storage_ = nullptr;
    quonMakeResidentQueueProgress containerProgress_ = nullptr;
    quonMakeResidentQueueLooseProgress looseProgress_ = nullptr;
    quonMakeResidentQueueCompletion completion_ = nullptr;
    void* owner_ = nullptr;
};
