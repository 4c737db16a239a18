/*
 * Turns lists of container files or loose files, and single files, into pooled requests, runs each
 * as an asynchronous operation of the instance and tells the bound owner how it ended. A request
 * passes through work_ to Dispatch, which picks the kind of operation; LaunchFor starts it and
 * notes its id in running_, OnSubOpDone fetches the result, and OnRequestDone frees the request
 * and calls the owner. lock_ guards the binding, the pool, running_ and the shutdown count, and is
 * released before the owner's callbacks and the calls into work_. Bind comes first, because a
 * request dispatched without an instance ends with QUON_RESULT_INVALID_PARAMETER.
 */
#include "quon/src/queue/make_resident_queue.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "quon/src/async_state/async_file_header_fetch_state.h"
#include "quon/src/async_state/async_file_make_resident_state.h"
#include "quon/src/async_state/async_loose_file_make_resident_state.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/loose_file/loose_file_record.h"
#include "quon/src/memory.h"

namespace {

constexpr uint32_t kRequestsPerBlock = 64;
// Both list submissions use this urgency, loose files included; QueueFile takes its caller's
// instead.
constexpr uint8_t kContainerUrgency = 1;

}  // namespace

quonMakeResidentQueue::quonMakeResidentQueue() : work_(kRunSlots, Dispatch) {
    pool_.Init(quonGetPersistentAllocator(), sizeof(Request), alignof(Request), kRequestsPerBlock,
               0);
}

quonMakeResidentQueue::~quonMakeResidentQueue() = default;

// The callbacks and owner are read again at each call, so a later Bind also redirects requests
// already queued. Whether an operation reports progress at all is settled at its launch: with a
// null progress callback then, it stays silent even if one is bound later.
void quonMakeResidentQueue::Bind(quonInstance* instance, quonLooseFileStorage* storage,
                                 quonMakeResidentQueueProgress containerProgress,
                                 quonMakeResidentQueueLooseProgress looseProgress,
                                 quonMakeResidentQueueCompletion completion, void* owner) {
    std::lock_guard<std::mutex> hold(lock_);
    instance_ = instance;
    storage_ = storage;
    containerProgress_ = containerProgress;
    looseProgress_ = looseProgress;
    completion_ = completion;
    owner_ = owner;
}

// ---- building requests ----

quonMakeResidentQueue::Request* quonMakeResidentQueue::NewRequestLocked(
    const quonFileDescriptor& file) {
    void* memory = pool_.Allocate();
    if (memory == nullptr) return nullptr;
    // The pool hands out raw memory, so the request is constructed in place here and OnRequestDone
    // runs its destructor by hand before giving the memory back.
    Request* r = new (memory) Request{};
    r->queue = this;
    // Stamps the request with the current shutdown count; LaunchFor compares it to find out
    // whether a Shutdown came in between.
    r->shutdowns = shutdowns_;
    r->item.completion = OnRequestDone;
    r->file = file;
    if (file.eSpec != nullptr) {
        // The caller's e-spec text may be gone before the request runs, so the request keeps its
        // own copy and points its descriptor at it. That pointer leads into the request itself,
        // which therefore must not be moved or copied.
        r->eSpec = file.eSpec;
        r->file.eSpec = r->eSpec.c_str();
    }
    return r;
}

// Takes lock_, so callers must have released it. The owner's completion runs on the queueing
// thread, before the Queue call returns; with no completion bound the files are only logged.
void quonMakeResidentQueue::ReportUnmade(const std::vector<quonFileDescriptor>& files,
                                         bool headerOnly) {
    if (files.empty()) return;
    QUON_LOG(4, "Failed to allocate %u make-resident requests.", unsigned(files.size()));
    quonMakeResidentQueueCompletion completion;
    void* owner;
    {
        std::lock_guard<std::mutex> hold(lock_);
        completion = completion_;
        owner = owner_;
    }
    if (completion == nullptr) return;
    for (const quonFileDescriptor& f : files)
        completion(owner, &f, 0, headerOnly, QUON_RESULT_UNKNOWN_FAILURE);
}

void quonMakeResidentQueue::Submit(const std::vector<Request*>& requests, uint8_t urgency) {
    for (Request* r : requests) work_.Submit(&r->item, urgency);
}

void quonMakeResidentQueue::QueueContainerFiles(const quonMakeResidentSpan* spans, uint32_t count,
                                                bool headerOnly) {
    std::vector<Request*> made;
    std::vector<quonFileDescriptor> unmade;
    {
        std::lock_guard<std::mutex> hold(lock_);
        pool_.Reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            Request* r = NewRequestLocked(spans[i].file);
            // One failed allocation does not stop the list: with five spans and a failure on the
            // third, four requests are submitted in their order and one file is reported with
            // QUON_RESULT_UNKNOWN_FAILURE.
            if (r == nullptr) {
                unmade.push_back(spans[i].file);
                continue;
            }
            r->eOffset = spans[i].eOffset;
            r->size = spans[i].size;
            r->header = spans[i].header;
            r->headerOnly = headerOnly;
            made.push_back(r);
        }
    }
    ReportUnmade(unmade, headerOnly);
    // Submitted only after lock_ is released, since Dispatch takes it again in LaunchFor.
    Submit(made, kContainerUrgency);
}

void quonMakeResidentQueue::QueueLooseFiles(quonLooseFileRecord* const* records, uint32_t count,
                                            bool headerOnly) {
    std::vector<Request*> made;
    std::vector<quonFileDescriptor> unmade;
    {
        std::lock_guard<std::mutex> hold(lock_);
        pool_.Reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            const quonFileDescriptor file = quonDescriptorOfInfo(records[i]->info);
            Request* r = NewRequestLocked(file);
            if (r == nullptr) {
                unmade.push_back(file);
                continue;
            }
            // Only the pointer is kept, so the record must stay valid until the request has ended.
            // It also marks the request as loose for Dispatch.
            r->loose = records[i];
            // Only a header request passes this size on; DispatchLoose hands over the whole record
            // instead.
            r->size = headerOnly ? records[i]->eHeaderSize : records[i]->info.encodedSize;
            r->headerOnly = headerOnly;
            made.push_back(r);
        }
    }
    ReportUnmade(unmade, headerOnly);
    Submit(made, kContainerUrgency);
}

void quonMakeResidentQueue::QueueFile(const quonFileDescriptor& file, uint8_t type,
                                      uint8_t urgency) {
    Request* r;
    {
        std::lock_guard<std::mutex> hold(lock_);
        r = NewRequestLocked(file);
        if (r != nullptr) {
            r->size = file.eSize;
            r->type = type;
        }
    }
    if (r == nullptr) return ReportUnmade({file}, false);
    work_.Submit(&r->item, urgency);
}

// ---- running requests ----

quonResult quonMakeResidentQueue::Dispatch(quonWorkItem* item, uint32_t) {
    // The cast from item to request holds only while item is the first member of Request.
    Request* r = reinterpret_cast<Request*>(item);
    quonMakeResidentQueue* q = r->queue;
    // Tested before loose, because a header request may be for a loose file too and DispatchHeader
    // handles both kinds.
    if (r->headerOnly) return q->DispatchHeader(r);
    if (r->loose) return q->DispatchLoose(r);
    return q->DispatchContainer(r);
}

// Ends a request whose operation never started, so no OnSubOpDone will come for it. The completion
// frees the request, which must not be touched afterwards.
quonResult quonMakeResidentQueue::EndUnlaunched(Request* request, quonResult result) {
    return work_.OnItemComplete(&request->item, result);
}

// Checks, launches and records the operation under one hold of lock_. Shutdown raises its count
// under the same lock, so a request either sees the new count and ends cancelled, or already has
// its id in running_ when Shutdown copies the list. On failure the returned reference is empty and
// failure holds the reason.
template <class T>
zcWriteLockedRef<T> quonMakeResidentQueue::LaunchFor(Request* r, bool needsStorage,
                                                     Binding* binding, quonResult* failure) {
    std::lock_guard<std::mutex> hold(lock_);
    *binding =
        Binding{instance_, storage_, containerProgress_ != nullptr, looseProgress_ != nullptr};
    // A request made at count 0 and dispatched after a Shutdown finds 1 and is cancelled; one
    // queued after that Shutdown carries 1 and runs.
    if (r->shutdowns != shutdowns_) {
        *failure = QUON_RESULT_CANCELLED;
        return {};
    }
    if (instance_ == nullptr || (needsStorage && storage_ == nullptr)) {
        *failure = QUON_RESULT_INVALID_PARAMETER;
        return {};
    }
    auto state = instance_->registry.Launch<T>(OnSubOpDone, r);
    if (!state.object) {
        *failure = QUON_RESULT_UNKNOWN_FAILURE;
        return {};
    }
    r->opId = state.object->opId;
    // OnSubOpDone needs lock_ to remove the id, so an operation ending at once on another thread
    // cannot look for it before it is listed here.
    running_.push_back(r->opId);
    return state;
}

quonResult quonMakeResidentQueue::DispatchHeader(Request* r) {
    Binding bound;
    quonResult failure = QUON_RESULT_SUCCESS;
    // Only a loose header needs the storage, which it is written to; a container header launches
    // without one.
    auto state = LaunchFor<quonAsyncFileHeaderFetchState>(r, r->loose != nullptr, &bound, &failure);
    if (!state.object) return EndUnlaunched(r, failure);
    if (r->loose) {
        state.object->InitializeLooseWrite(bound.storage, r->loose->info, &r->header, r->size);
    } else {
        state.object->Initialize(quonInfoOfDescriptor(r->file), &r->header, true, 1, r->size,
                                 nullptr);
    }
    // Success here means launched, not finished: the item stays open until OnSubOpDone passes its
    // result to work_.
    return QUON_RESULT_SUCCESS;
}

quonResult quonMakeResidentQueue::DispatchLoose(Request* r) {
    Binding bound;
    quonResult failure = QUON_RESULT_SUCCESS;
    auto state = LaunchFor<quonAsyncLooseFileMakeResidentState>(r, false, &bound, &failure);
    if (!state.object) return EndUnlaunched(r, failure);
    // Without a loose-file storage the state finishes with 3.
    state.object->Initialize(bound.storage, *r->loose, r->header,
                             bound.looseProgress ? ForwardLooseProgress : nullptr, r);
    return QUON_RESULT_SUCCESS;
}

quonResult quonMakeResidentQueue::DispatchContainer(Request* r) {
    Binding bound;
    quonResult failure = QUON_RESULT_SUCCESS;
    auto state = LaunchFor<quonAsyncFileMakeResidentState>(r, false, &bound, &failure);
    if (!state.object) return EndUnlaunched(r, failure);
    quonFileTarget target{};
    std::memcpy(target.cKey, r->file.cKey, 16);
    target.cSize = r->file.cSize;
    std::memcpy(target.eKey, r->file.eKey, 16);
    target.eSize = r->file.eSize;
    target.eSpec = r->file.eSpec;
    target.keyBytes = r->file.keySize;
    target.extra = r->file.spare;
    state.object->requestType = r->type;
    state.object->Setup(target, r->header, r->eOffset, r->size,
                        bound.containerProgress ? ForwardContainerProgress : nullptr, r, nullptr);
    return QUON_RESULT_SUCCESS;
}

void quonMakeResidentQueue::ForwardContainerProgress(void* user, quonInstance*, uint64_t done,
                                                     uint64_t planned) {
    Request* r = static_cast<Request*>(user);
    quonMakeResidentQueue* q = r->queue;
    quonMakeResidentQueueProgress progress;
    void* owner;
    {
        // The callback is copied out and called without the lock, so the owner may call back into
        // the queue from it.
        std::lock_guard<std::mutex> hold(q->lock_);
        progress = q->containerProgress_;
        owner = q->owner_;
    }
    if (progress) progress(owner, &r->file, done, planned);
}

void quonMakeResidentQueue::ForwardLooseProgress(void* user, uint64_t encodedDone,
                                                 uint64_t encodedTotal, uint64_t decodedDone,
                                                 uint64_t decodedTotal) {
    Request* r = static_cast<Request*>(user);
    quonMakeResidentQueue* q = r->queue;
    quonMakeResidentQueueLooseProgress progress;
    void* owner;
    {
        std::lock_guard<std::mutex> hold(q->lock_);
        progress = q->looseProgress_;
        owner = q->owner_;
    }
    // The decoded pair goes first here, the reverse of the parameters: 40 of 100 encoded and 90 of
    // 250 decoded become {90, 250, 40, 100}.
    const quonLooseMakeResidentProgress figures{decodedDone, decodedTotal, encodedDone,
                                                encodedTotal};
    if (progress) progress(owner, &r->file, &figures);
}

// Fills the gap with the last id instead of shifting: removing 7 from {7, 9, 12} leaves {12, 9},
// so running_ is not in launch order. An unknown id is ignored.
void quonMakeResidentQueue::RemoveRunningLocked(uint64_t opId) {
    auto it = std::find(running_.begin(), running_.end(), opId);
    if (it == running_.end()) return;
    *it = running_.back();
    running_.pop_back();
}

void quonMakeResidentQueue::OnSubOpDone(void* user, quonInstance* instance, uint64_t opId) {
    Request* r = static_cast<Request*>(user);
    quonMakeResidentQueue* q = r->queue;
    const quonResult result = quonGetAsyncOpResult(instance, nullptr, opId);
    {
        std::lock_guard<std::mutex> hold(q->lock_);
        q->RemoveRunningLocked(opId);
    }
    // This leads to OnRequestDone, which frees the request, so it has to be the last use of r.
    q->work_.OnItemComplete(&r->item, result);
}

quonResult quonMakeResidentQueue::OnRequestDone(quonWorkItem* item, quonResult result) {
    Request* r = reinterpret_cast<Request*>(item);
    quonMakeResidentQueue* q = r->queue;
    // The descriptor goes to the owner after the request is gone: its e-spec
    // text comes along in a copy of its own.
    quonFileDescriptor file = r->file;
    const std::string eSpec = r->eSpec;
    if (file.eSpec != nullptr) file.eSpec = eSpec.c_str();
    const uint8_t type = r->type;
    const bool headerOnly = r->headerOnly != 0;
    quonMakeResidentQueueCompletion completion;
    void* owner;
    {
        std::lock_guard<std::mutex> hold(q->lock_);
        // The pool is shared with the Queue calls, so the request is freed under lock_. Everything
        // needed later was copied out above.
        r->~Request();
        q->pool_.Free(r);
        completion = q->completion_;
        owner = q->owner_;
    }
    // The descriptor and its e-spec text are locals, so the owner must copy what it wants to keep
    // beyond this call.
    if (completion) completion(owner, &file, type, headerOnly, result);
    return result;
}

// ---- stopping ----

void quonMakeResidentQueue::Shutdown() {
    {
        // Before the waiting ones go: a request taken from the line from
        // here on launches after the copy below, and ends with 2 instead.
        std::lock_guard<std::mutex> hold(lock_);
        ++shutdowns_;
    }
    // Called without lock_, because the cancelled items complete through OnRequestDone, which
    // takes it.
    work_.CancelPending();
    std::vector<uint64_t> running;
    quonInstance* instance;
    {
        std::lock_guard<std::mutex> hold(lock_);
        running = running_;
        instance = instance_;
    }
    // Cancelled outside the lock: a cancellation may complete its operation
    // on this thread, and that completion takes the lock. Op ids are never
    // reused, so an id that ended meanwhile is only skipped.
    if (instance != nullptr && !running.empty())
        instance->ScheduleCancel(running.data(), static_cast<uint32_t>(running.size()));
}

bool quonMakeResidentQueue::Drain(quonPriorityWorkQueue::DrainCallback callback, void* userData) {
    return work_.Drain(callback, userData);
}

// Returns a copy, so some of its operations may have ended by the time the caller looks at it.
std::vector<uint64_t> quonMakeResidentQueue::RunningOps() {
    std::lock_guard<std::mutex> hold(lock_);
    return running_;
}
