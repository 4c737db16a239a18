/*
 * Drives one build update as a chain of stages: initialisation, extraction of loose files, then
 * for each priority up to 2 copies from an alternate container followed by a batch of downloads
 * and patches. Stages run as posted tasks; child operations, queues and patchers call back, take
 * the state's hold and change counters shared through this object and update_. Work that fails on
 * a cheaper road is moved to a download, and the callback that finds all counters at zero posts
 * the end of the priority. Finish stops what is left, waits for queues, patchers and report tasks,
 * and only then completes.
 */
#include "quon/src/update/async_build_update_state.h"

#include "quon/src/update/async_extract_compact_state.h"

#include <cstdarg>
#include <cstring>
#include <vector>

#include "core/time/time.h"
#include "core/zc/zc_hex.h"
#include "quon/src/async_state/async_batch_download_container_state.h"
#include "quon/src/async_state/async_batch_download_loose_state.h"
#include "quon/src/download/downloader.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/loose_file/loose_file_record.h"
#include "quon/src/loose_file/loose_file_storage.h"
#include "quon/src/loose_file/loose_file_utils.h"
#include "quon/src/loose_file/loose_patch_target.h"
#include "quon/src/memory.h"
#include "quon/src/update/async_build_update_init_state.h"

namespace {

// Sixteen key bytes give 32 hexadecimal digits and a terminating zero, hence 33 characters. Used
// as a temporary in a log call, its text lives only until the end of the full expression that
// creates it, so the pointer must not be kept.
struct KeyText {
    explicit KeyText(const uint8_t* key) { zcKeyToHexString(text, key); }
    char text[33];
};

// Reads exactly 16 bytes, so the argument must point to a full key. Progress tables and patchers
// are addressed by this value, which ties together callbacks that carry a descriptor, a file info
// or a loose record for the same file.
quonKey KeyOf(const uint8_t* bytes) {
    quonKey key{};
    std::memcpy(key.bytes, bytes, 16);
    return key;
}

// Results of a file that stop the whole update.
bool StopsUpdate(quonResult r) {
    // Cancellation is not in this list, so SettleFileResult tests for it separately. A failure
    // that is neither listed here nor a cancellation gets the file one more try.
    return r == QUON_RESULT_DISK_FULL || r == QUON_RESULT_NEEDS_REPAIR ||
           r == QUON_RESULT_MISSING_ENCRYPTION_KEY || r == QUON_RESULT_CDN_HOSTS_EXHAUSTED ||
           r == QUON_RESULT_CRITICAL_FAILURE;
}

// Once the update is cancelled its result is 2, unless a result that stops
// an update on its own came: failures of work the cancel cut off (transfers
// given up or timed out, files left short) are the cancel's.
bool KeptThroughCancel(quonResult r) {
    return StopsUpdate(r) || quonIsCriticalResult(r);
}

// The container batch takes every file by its full 16-byte key.
quonFileInfo InfoOf(const quonFileDescriptor& d) {
    quonFileInfo info = quonInfoOfDescriptor(d);
    info.eKeyLength = 16;
    return info;
}

void AppendFormat(zcString* out, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    out->AppendFormatV(format, arguments);
    va_end(arguments);
}

}  // namespace

// Splits nine tenths of the limit between the two download batches and the patchers. The unit is
// one file buffer: the receive buffer plus 30720 bytes, so 262144 gives 292864.
quonBuildUpdateMemoryLimits quonComputeBuildUpdateMemoryLimits(uint64_t limit,
                                                               uint32_t receiveBufferSize,
                                                               uint32_t connectionCount) {
    quonBuildUpdateMemoryLimits out{};
    const uint64_t usable = static_cast<uint64_t>(static_cast<double>(limit) * 0.9);
    const uint64_t fileBuffer = uint64_t{receiveBufferSize} + 30720;
    // The least that can work is one file buffer for each batch and 2 MiB for patches. With a
    // buffer of 292864 that is 2682880 bytes; if the usable part is no larger, these minimums are
    // handed out anyway and the limit is exceeded.
    if (2 * fileBuffer + 0x200000 >= usable) {
        QUON_LOG(3, "Update memory limit is too low, will be exceeded");
        out.containerBatch = out.looseBatch = fileBuffer;
        out.patch = 0x200000;
    } else {
        const uint64_t tenth = static_cast<uint64_t>(static_cast<double>(usable) * 0.1);
        const uint64_t perConnection = 2 * uint64_t{connectionCount} * fileBuffer;
        // Each batch gets two buffers per connection, but at most a tenth of the usable memory, so
        // the subtraction below cannot go under zero. Example: limit 100000000, buffer 292864, 4
        // connections: usable is 90000000, a tenth is 9000000, two per connection is 2342912; each
        // batch gets 2342912 and patches get 85314176.
        out.containerBatch = out.looseBatch = tenth < perConnection ? tenth : perConnection;
        out.patch = usable - out.containerBatch - out.looseBatch;
    }
    QUON_LOG(2, "Update Mem-Limits: C-Batch: %llu | L-Batch: %llu | Patch: %llu",
             static_cast<unsigned long long>(out.containerBatch),
             static_cast<unsigned long long>(out.looseBatch),
             static_cast<unsigned long long>(out.patch));
    return out;
}

quonAsyncBuildUpdateState::quonAsyncBuildUpdateState(quonInstance* instance,
                                                     quonAsyncCompletionCallback callback,
                                                     void* userData, uint64_t opId)
    : quonAsyncState(instance, callback, userData, opId) {}

quonAsyncBuildUpdateState::~quonAsyncBuildUpdateState() = default;

// The stage is set before Complete, so that a later Finish returns at once and NotifyProgress
// posts no further report.
void quonAsyncBuildUpdateState::CompleteNow(quonResult r) {
    stage_ = kStageDone;
    Complete(r);
}

// Checks the build, prepares limits, patchers and queues, and posts the first stage. Refusals here
// end through CompleteNow and not Finish, because the queues and patchers that Finish drains have
// not been set up yet.
void quonAsyncBuildUpdateState::Start(const quonBuildUpdateParams& params) {
    const quonBuildConfig& build = instance->buildConfig;
    if (!instance->downloadQueue.Enabled()) {
        QUON_LOG(4, "Cannot perform %s when downloading is disabled.", "build-update");
        CompleteNow(QUON_RESULT_NOT_SUPPORTED);
        return;
    }
    // Two zero keys mean that the build names no download manifest. This counts as a success with
    // no work done, unlike the refusals around it, so the result alone does not tell the caller
    // that nothing was updated.
    if (build.download.encodingKey.IsZero() && build.download.contentKey.IsZero()) {
        QUON_LOG(3, "Unable to initialize %s, no download manifest.", "build-update");
        CompleteNow(QUON_RESULT_SUCCESS);
        return;
    }
    // A build may go without the encoding table only if its encoding key is zero and it lists file
    // manifests. Either a key without a loaded table or an empty manifest list ends the update
    // here.
    if (!instance->encodingTable.Loaded() &&
        (!build.encoding.encodingKey.IsZero() || build.fileManifests.Empty())) {
        QUON_LOG(4, "Invalid build detected. Missing e-table when required.");
        CompleteNow(QUON_RESULT_UNKNOWN_FAILURE);
        return;
    }
    // An update fills the container without regard to a size limit: a
    // container that keeps one is refused.
    if (instance->mainContainer && instance->mainContainer->IsLRUEnabled()) {
        QUON_LOG(4, "Cannot perform %s with the size management feature enabled.", "build-update");
        CompleteNow(QUON_RESULT_INVALID_PARAMETER);
        return;
    }
    // Everything below reads update_: its copy of the parameters, the scheduler, the loose storage
    // and the alternate container. This call must therefore come before the limits, the patchers
    // and the queue bindings.
    const quonResult r = update_.Initialize(instance, params);
    if (r != QUON_RESULT_SUCCESS) {
        CompleteNow(r);
        return;
    }
    quonDownloader* downloader = instance->downloadQueue.Downloader();
    // Without a downloader the receive buffer counts as 0, and the file buffer is then just the
    // fixed 30720 bytes.
    limits_ = quonComputeBuildUpdateMemoryLimits(
        update_.params.memoryLimit, downloader ? downloader->GetReceiveBufferSize() : 0,
        kConnectionCount);
    quonBuildUpdatePatcherCallbacks patcherCallbacks;
    patcherCallbacks.update = this;
    patcherCallbacks.containerComplete = OnContainerPatchDone;
    patcherCallbacks.looseComplete = OnLoosePatchDone;
    patcherCallbacks.progress = OnPatchProgress;
    const uint32_t patchThreads = update_.scheduler ? update_.scheduler->ThreadCount() : 1;
    // Each patcher is given the whole patch share and not a part of it. Priorities run one after
    // another, and CheckPriorityDone lets none end while patches are outstanding, so two patchers
    // do not work at the same time.
    for (quonBuildUpdatePatcher& patcher : update_.patchers) {
        patcher.Initialize(instance, update_.scheduler, patchThreads, limits_.patch,
                           (update_.params.updateFlags & QUON_UPDATE_NO_PRE_RESERVE) != 0,
                           patcherCallbacks, update_.looseStorage);
        patcher.SetPreservationSet(update_.params.preservationSet);
    }
    if (update_.params.installDirectory)
        quonRemoveStaleTemporaryFiles(update_.params.installDirectory);
    char baseText[33], targetText[33];
    zcKeyToHexString(baseText, update_.params.baseBuildKey.bytes);
    zcKeyToHexString(targetText, instance->buildConfigKey.bytes);
    QUON_LOG(2, "Starting %s: %llu | Base: %s - ('%s') | Target: %s - ('%s')", "build-update",
             static_cast<unsigned long long>(opId), baseText,
             update_.params.baseTagQuery ? update_.params.baseTagQuery : "", targetText,
             update_.params.targetTagQuery ? update_.params.targetTagQuery : "");
    progress_.instance = instance;
    // The notification hook is set only when the caller wants progress. ReportProgressTask calls
    // progressCallback without testing it and relies on this.
    if (update_.params.progressCallback) {
        progress_.notify = NotifyProgress;
        progress_.notifyArgument = this;
    }
    // The copy queue stays unbound when there is no alternate container. StartAlternateCopies
    // tests the same pointer before it submits a file.
    if (update_.alternateContainer != nullptr) {
        copyQueue_.Bind(instance, OnAlternateCopyProgress, OnAlternateCopyDone, this,
                        update_.alternateContainer);
    }
    makeResidentQueue_.Bind(instance, update_.looseStorage, OnFileProgressUpdate,
                            OnLooseFileProgress, OnMakeResidentDone, this);
    startNs_ = Korvalen::Time::MonotonicNanoseconds();
    QueueStage(kStageInit);
}

// Stages are posted and not called, so a callback that moves the update on returns first, and the
// new stage begins in a task of its own with the hold taken afresh.
void quonAsyncBuildUpdateState::QueueStage(uint8_t stage) {
    stageQueued_ = 1;
    QUON_LOG(2, "Update: %llu|Queuing-Stage: %u", static_cast<unsigned long long>(opId), stage);
    stage_ = stage;
    PostTask(RunStageTask);
}

// The task holds a reference; an update whose scheduler refuses it cannot go on.
void quonAsyncBuildUpdateState::PostTask(quonTaskFunction task) {
    // The reference is taken before Post because the task may run, and release it, before Post
    // returns. If the post is refused no task will do that, so it is released here.
    AddRef();
    if (!instance->taskScheduler || !instance->taskScheduler->Post(task, this, 0)) {
        Release();
        Finish(QUON_RESULT_UNKNOWN_FAILURE);
    }
}

void quonAsyncBuildUpdateState::RunStageTask(void* self) {
    auto* state = static_cast<quonAsyncBuildUpdateState*>(self);
    {
        // The hold ends with this inner block, before the reference is dropped: the last Release
        // may free the state, and the hold must not outlive it.
        quonAsyncStateHold held(state);
        state->RunStage();
    }
    state->Release();  // the task's reference
}

void quonAsyncBuildUpdateState::RunStage() {
    stageQueued_ = 0;
    QUON_LOG(2, "Update: %llu|Executing-Stage: %u", static_cast<unsigned long long>(opId), stage_);
    // Finish may have run between the posting of the task and this point. The result is settled by
    // then, and a stage started now would add work that nobody waits for.
    if (stage_ >= kStageFinishing) return;
    // This is where a cancel that arrives between two stages takes effect, when there may be no
    // child operation or queue entry whose completion would report it.
    if (cancelFlag) {
        Finish(QUON_RESULT_CANCELLED);
        return;
    }
    bool async = false;
    quonResult r;
    switch (stage_) {
        case kStageInit:
            r = StartInitialisation(&async);
            break;
        case kStageExtract:
            r = StartExtractCompact(&async);
            break;
        case kStageAlternateCopies:
            r = StartAlternateCopies(&async);
            break;
        case kStageBatch:
            r = StartPriorityBatch(&async);
            break;
        // Only the four stages that start work are valid here. The running stages are left by
        // callbacks, so finding one of them in a stage task means that the order of stages was
        // broken.
        default:
            r = QUON_RESULT_UNKNOWN_FAILURE;
            break;
    }
    // A start method that sets async has left work behind whose completion moves the update on, so
    // nothing is queued here. Without it, the stage the method stored in stage_ is queued next, or
    // the update ends if that is kStageDone.
    if (r != QUON_RESULT_SUCCESS) {
        Finish(r);
    } else if (!async) {
        if (stage_ == kStageDone)
            Finish(QUON_RESULT_SUCCESS);
        else
            QueueStage(stage_);
    }
}

// Common completion for the initialisation, the extraction and both batches. The child is
// recognised by comparing its id with the stored ones, and each id is set to 0 once handled so
// that CancelWork does not cancel an operation that has ended.
void quonAsyncBuildUpdateState::OnChildComplete(void* self, quonInstance* inst, uint64_t id) {
    auto* state = static_cast<quonAsyncBuildUpdateState*>(self);
    const quonResult r = quonGetAsyncOpResult(inst, nullptr, id);
    {
        quonAsyncStateHold held(state);
        if (id == state->initOpId_) {
            state->initOpId_ = 0;
            if (r != QUON_RESULT_SUCCESS) {
                if (r != QUON_RESULT_CANCELLED)
                    QUON_LOG(4, "Failed to initialize build-update. Error(%u) : %s", r,
                             quonResultTextOr(r, ""));
                state->Finish(r);
            } else {
                state->QueueStage(kStageExtract);
            }
        } else if (id == state->extractOpId_) {
            state->extractOpId_ = 0;
            // A cancelled extraction is not finished here. The next stage is queued as usual, and
            // RunStage turns cancelFlag into the result.
            if (r != QUON_RESULT_SUCCESS && r != QUON_RESULT_CANCELLED) {
                QUON_LOG(4, "Failed to perform extraction and compaction. Error(%u) : %s", r,
                         quonResultTextOr(r, ""));
                state->Finish(r);
            } else {
                state->QueueStage(kStageAlternateCopies);
            }
        } else if (id == state->containerBatchOpId_ || id == state->looseBatchOpId_) {
            const bool container = id == state->containerBatchOpId_;
            (container ? state->containerBatchOpId_ : state->looseBatchOpId_) = 0;
            if (r != QUON_RESULT_SUCCESS) {
                if (r != QUON_RESULT_CANCELLED)
                    QUON_LOG(4,
                             container ? "Make container batch resident failed for priority %u. "
                                         "Error(%u) : %s"
                                       : "Make loose batch resident failed for priority %u. "
                                         "Error(%u) : %s",
                             state->priority_, r, quonResultTextOr(r, ""));
                // A batch failure does not end the update at once, since the other batch, requests
                // or patches may still be running. It is merged into priorityResult_, which
                // EndPriority looks at when all of them are done.
                state->priorityResult_ = quonMergeResults(state->priorityResult_, r);
            }
            (container ? state->containerBatchRunning_ : state->looseBatchRunning_) = 0;
            state->CheckPriorityDone();
        }
    }
    state->Release();  // the child's reference
}

// The child fills update_ and progress_ of this state directly. The reference taken before the
// launch keeps both alive until OnChildComplete releases it.
quonResult quonAsyncBuildUpdateState::StartInitialisation(bool* async) {
    *async = true;
    progress_.active = 1;
    AddRef();
    auto child = instance->registry.Launch<quonAsyncBuildUpdateInitState>(OnChildComplete, this);
    if (!child.object) {
        Release();
        *async = false;
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    // The id and the running stage are stored before Start, so that OnChildComplete can recognise
    // the child however early it completes.
    initOpId_ = child.object->opId;
    stage_ = kStageInitRunning;
    child.object->Start(&update_, &progress_, Background());
    return QUON_RESULT_SUCCESS;
}

// With nothing to extract the alternate copies start in the same task, without a round through the
// scheduler. Extraction happens once per update, since EndPriority returns to the alternate copies
// and not to this stage.
quonResult quonAsyncBuildUpdateState::StartExtractCompact(bool* async) {
    if (update_.extractList.Empty()) {
        stage_ = kStageAlternateCopies;
        return StartAlternateCopies(async);
    }
    *async = true;
    stage_ = kStageExtractRunning;
    progress_.active = 0;
    AddRef();
    auto child = instance->registry.Launch<quonAsyncExtractCompactState>(OnChildComplete, this);
    if (!child.object) {
        Release();
        *async = false;
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    extractOpId_ = child.object->opId;
    quonExtractCompactConfig config;
    config.storage = update_.looseStorage;
    // The child works on the array inside update_.extractList, so that list must not be changed
    // while the extraction runs. Files that fail are added to looseDownloadList, which is a
    // different list.
    config.records = update_.extractList.Data();
    config.count = update_.extractList.Count();
    config.memoryLimit = update_.params.memoryLimit;
    config.maxDuplicateExtractionGiB = update_.params.maxDuplicateExtractionGiB;
    if (update_.params.preservationSet != nullptr)
        config.keyTable = update_.params.preservationSet->keyTable;
    config.progress = OnFileProgressBegin;
    config.progressArgument = this;
    config.fileDone = OnExtractedFile;
    config.fileDoneArgument = this;
    child.object->Configure(config);
    return QUON_RESULT_SUCCESS;
}

// Settles one extracted file. Success closes its progress entry; a critical result or a cancel is
// kept in priorityResult_ until EndPriority; every other failure sends the file to the loose
// batch, which has not started at this stage.
void quonAsyncBuildUpdateState::OnExtractedFile(void* self, quonLooseFileRecord* record,
                                                quonResult r) {
    auto* state = static_cast<quonAsyncBuildUpdateState*>(self);
    quonAsyncStateHold held(state);
    const quonKey key = KeyOf(record->info.eKey);
    const uint32_t p = state->priority_;
    state->Track(key, record->info.encodedSize);
    if (r == QUON_RESULT_SUCCESS) {
        state->progress_.Complete(p, key);
    } else if (quonIsCriticalResult(r) || state->cancelFlag) {
        state->priorityResult_ = quonMergeResults(state->priorityResult_, r);
    } else {
        // Downloaded in the same priority's loose batch instead.
        ++state->update_.extractionFallbacks;
        state->progress_.Restart(p, key, record->info.encodedSize);
        state->update_.looseDownloadList.PushBack(record);
    }
}

// Copies the files of the current priority that the alternate container can supply. This has to
// end before the batch starts, because a failed copy is appended to containerLists, and the batch
// reads that list when it is launched.
quonResult quonAsyncBuildUpdateState::StartAlternateCopies(bool* async) {
    zcArray<quonFileDescriptor>& list = update_.alternateCopyLists[priority_];
    if (list.Empty()) {
        stage_ = kStageBatch;
        return StartPriorityBatch(async);
    }
    if (update_.alternateContainer == nullptr ||
        !copyQueue_.SetBufferSize(
            quonContainerCopyQueue::BufferSizeFor(update_.params.memoryLimit))) {
        // No copy can be made: every file takes the download road, as a
        // failed copy does.
        for (const quonFileDescriptor& file : list) {
            ++update_.alternateCopyFailures;
            update_.containerLists[priority_].PushBack(file);
        }
        list.Clear();
        stage_ = kStageBatch;
        return StartPriorityBatch(async);
    }
    *async = true;
    stage_ = kStageAlternateCopiesRunning;
    progress_.active = 0;
    // The count is set before the first Submit, so a copy that completes at once finds its share
    // in it. Submit receives pointers into the list, which therefore has to stay unchanged until
    // the last copy is done.
    outstandingCopies_ = list.Count();
    copyQueue_.ClearCancelled();
    for (const quonFileDescriptor& file : list) copyQueue_.Submit(&file);
    return QUON_RESULT_SUCCESS;
}

void quonAsyncBuildUpdateState::OnAlternateCopyProgress(void* self, const quonFileDescriptor* file,
                                                        const quonBatchProgress* sizes) {
    auto* state = static_cast<quonAsyncBuildUpdateState*>(self);
    quonAsyncStateHold held(state);
    const quonKey key = KeyOf(file->eKey);
    state->Track(key, file->eSize);
    state->progress_.Update(state->priority_, key, sizes->done, sizes->total);
}

void quonAsyncBuildUpdateState::OnAlternateCopyDone(void* self, const quonFileDescriptor* file,
                                                    quonResult r) {
    auto* state = static_cast<quonAsyncBuildUpdateState*>(self);
    quonAsyncStateHold held(state);
    const quonKey key = KeyOf(file->eKey);
    const uint32_t p = state->priority_;
    state->Track(key, file->eSize);
    if (r == QUON_RESULT_SUCCESS) {
        state->progress_.Complete(p, key);
    } else if (state->cancelFlag || state->finishing_) {
        state->priorityResult_ = quonMergeResults(state->priorityResult_, r);
    } else {
        ++state->update_.alternateCopyFailures;
        state->progress_.Restart(p, key, file->eSize);
        state->update_.containerLists[p].PushBack(*file);
    }
    // Of three copies, the first two completions lower the count to 2 and 1 and return; the third
    // reaches 0 and queues the batch. The test for zero comes first so that the unsigned count
    // cannot wrap.
    if (state->outstandingCopies_ == 0 || --state->outstandingCopies_ != 0) return;
    state->copyQueue_.Reset();
    // During finishing the last copies still arrive here, but the stage has changed, so no batch
    // is queued.
    if (state->stage_ == kStageAlternateCopiesRunning) state->QueueStage(kStageBatch);
}

// Opens a progress entry on first sight of the key and leaves an existing one alone, so callbacks
// may call it repeatedly without losing counts. The four numbers are written, to write, downloaded
// and to download; here both totals are the encoded size.
void quonAsyncBuildUpdateState::Track(const quonKey& key, uint32_t size) {
    quonFileProgressTable& table = progress_.tables[priority_];
    if (!table.Find(key)) table.Begin(key, {0, size, 0, size});
}

// Starts everything the priority has left to do at once: patches, single requests and the two
// download batches. Loose downloads and loose requests belong to priority 0 only. In the
// background mode no patch is started or counted, though listed patch files are still downloaded.
quonResult quonAsyncBuildUpdateState::StartPriorityBatch(bool* async) {
    const uint32_t p = priority_;
    const bool containerBatch =
        !update_.containerLists[p].Empty() || !update_.patchFileLists[p].Empty();
    const bool looseBatch = p == 0 && !update_.looseDownloadList.Empty();
    const uint32_t patches = Background() ? 0 : update_.PatchCount(p);
    const bool looseRequests =
        p == 0 && (!update_.looseResumeList.Empty() || !update_.looseHeaderList.Empty());
    stage_ = kStageBatchRunning;
    // With no work there will be no completion to end the priority, so its end is posted here
    // directly.
    if (!containerBatch && !looseBatch && patches == 0 && update_.spanLists[p].Empty() &&
        update_.headerLists[p].Empty() && !looseRequests) {
        QUON_LOG(2, "Update: %llu|Skipping Priority[%u] Batch",
                 static_cast<unsigned long long>(opId), p);
        *async = true;
        PostEndPriority();
        return QUON_RESULT_SUCCESS;
    }
    *async = true;
    QUON_LOG(2, "Update: %llu|Starting Priority[%u] Batch", static_cast<unsigned long long>(opId),
             p);
    progress_.active = 1;
    // Both flags go up before the requests are queued. A request that completes immediately then
    // finds the batches marked as running, and CheckPriorityDone cannot end the priority before
    // they are launched.
    containerBatchRunning_ = containerBatch;
    looseBatchRunning_ = looseBatch;
    outstandingPatches_ = patches;
    // Each queued file is one request. For priority 0 with 3 span files, 2 header files and 1
    // loose file to resume the count starts at 6, and every retry or patch fallback later adds
    // one.
    outstandingRequests_ = update_.spanLists[p].Count() + update_.headerLists[p].Count();
    if (p == 0)
        outstandingRequests_ += update_.looseResumeList.Count() + update_.looseHeaderList.Count();
    // The requests may complete inside these calls: the counters are set first.
    if (!Background()) update_.patchers[p].Start();
    makeResidentQueue_.QueueContainerFiles(update_.headerLists[p].Data(),
                                           update_.headerLists[p].Count(), true);
    makeResidentQueue_.QueueContainerFiles(update_.spanLists[p].Data(),
                                           update_.spanLists[p].Count(), false);
    if (p == 0) {
        makeResidentQueue_.QueueLooseFiles(update_.looseResumeList.Data(),
                                           update_.looseResumeList.Count(), false);
        makeResidentQueue_.QueueLooseFiles(update_.looseHeaderList.Data(),
                                           update_.looseHeaderList.Count(), true);
    }
    if (containerBatch) {
        AddRef();
        auto child = instance->registry.LaunchBatchDownloadContainer(OnChildComplete, this);
        // A batch that could not be launched has no completion, so its flag is cleared here, or
        // the priority would never end. The error waits in priorityResult_ while the rest of the
        // work runs out.
        if (!child.object) {
            Release();
            containerBatchRunning_ = 0;
            priorityResult_ = quonMergeResults(priorityResult_, QUON_RESULT_UNKNOWN_FAILURE);
        } else {
            containerBatchOpId_ = child.object->opId;
            for (const quonFileDescriptor& f : update_.containerLists[p]) {
                Track(KeyOf(f.eKey), f.eSize);
            }
            // The batch keeps pointers to the descriptions: they live in
            // this state until the batch has ended.
            std::vector<quonFileInfo>& infos = batchInfos_;
            infos.clear();
            for (const quonFileDescriptor& f : update_.containerLists[p])
                infos.push_back(InfoOf(f));
            // Update files come first and patch files after them: with 5 and 2, first is 5, items
            // 0 to 4 get kind 0 and items 5 and 6 get kind 1. Pointers are taken only after the
            // vector is complete, because growth could move its elements.
            const uint32_t first = static_cast<uint32_t>(infos.size());
            for (const quonFileDescriptor& f : update_.patchFileLists[p])
                infos.push_back(InfoOf(f));
            for (uint32_t i = 0; i < infos.size(); ++i)
                child.object->AddWorkItem(&infos[i], i < first ? 0 : 1);
            // In the background mode space is reserved in advance even when the flag asks for
            // none.
            const bool preReserve =
                Background() || !(update_.params.updateFlags & QUON_UPDATE_NO_PRE_RESERVE);
            child.object->Start(preReserve, limits_.containerBatch, OnFileProgressBegin,
                                OnContainerFileDone, OnPatchFileDone, this);
        }
    }
    if (looseBatch) {
        AddRef();
        auto child = instance->registry.LaunchBatchDownloadLoose(OnChildComplete, this);
        if (!child.object) {
            Release();
            looseBatchRunning_ = 0;
            priorityResult_ = quonMergeResults(priorityResult_, QUON_RESULT_UNKNOWN_FAILURE);
        } else {
            looseBatchOpId_ = child.object->opId;
            child.object->Initialize(
                update_.looseStorage, limits_.looseBatch, this, update_.looseDownloadList.Data(),
                update_.looseDownloadList.Count(), OnLooseBatchProgress, OnLooseFileDone);
        }
    }
    // Needed when no completion is still to come, for example when the only work was a batch that
    // failed to launch. In the usual case the counters are not zero and this call does nothing.
    CheckPriorityDone();
    return QUON_RESULT_SUCCESS;
}

void quonAsyncBuildUpdateState::OnFileProgressBegin(void* self, const quonFileInfo* file,
                                                    const quonBatchProgress* progress) {
    auto* state = static_cast<quonAsyncBuildUpdateState*>(self);
    quonAsyncStateHold held(state);
    const quonKey key = KeyOf(file->eKey);
    state->Track(key, file->encodedSize);
    state->progress_.Update(state->priority_, key, progress->done, progress->total);
}

// A loose file writes its decoded size and downloads its encoded size.
void quonAsyncBuildUpdateState::TrackLoose(const quonLooseFileRecord* record) {
    const quonKey key = KeyOf(record->info.eKey);
    quonFileProgressTable& table = progress_.tables[priority_];
    if (!table.Find(key))
        table.Begin(key, {0, record->info.contentSize, 0, record->info.encodedSize});
}

void quonAsyncBuildUpdateState::OnLooseBatchProgress(void* self, const quonLooseFileRecord* record,
                                                     const quonBatchProgress* progress) {
    auto* state = static_cast<quonAsyncBuildUpdateState*>(self);
    quonAsyncStateHold held(state);
    state->TrackLoose(record);
    state->progress_.Update(state->priority_, KeyOf(record->info.eKey), progress->done,
                            progress->total);
}

void quonAsyncBuildUpdateState::OnLooseFileDone(void* self, const quonLooseFileRecord* record,
                                                quonResult result) {
    auto* state = static_cast<quonAsyncBuildUpdateState*>(self);
    quonAsyncStateHold held(state);
    state->LooseFileDone(record, result);
}

// A file's result that calls for no retry: success completes its progress
// entry, a result that stops the update cancels the work, a cancellation is
// merged. Answers false when the file is to be tried once more.
bool quonAsyncBuildUpdateState::SettleFileResult(uint32_t p, const quonKey& key, quonResult r) {
    // The order of the tests matters: a result that stops the update is looked at before
    // cancelFlag, so a full disk met during a cancel is still merged under its own result.
    if (r == QUON_RESULT_SUCCESS) {
        progress_.Complete(p, key);
        return true;
    }
    if (StopsUpdate(r)) {
        priorityResult_ = quonMergeResults(priorityResult_, r);
        CancelWork();
        return true;
    }
    if (r == QUON_RESULT_CANCELLED || cancelFlag) {
        priorityResult_ = quonMergeResults(priorityResult_, r);
        return true;
    }
    return false;
}

// Handles a file of the loose batch. The second try reports to MakeResidentDone, which starts no
// further one, so a file is tried at most twice on this road.
void quonAsyncBuildUpdateState::LooseFileDone(const quonLooseFileRecord* record, quonResult r) {
    const quonKey key = KeyOf(record->info.eKey);
    const uint32_t p = priority_;
    TrackLoose(record);
    if (SettleFileResult(p, key, r)) return;
    // One more try on its own: a loose request for the whole file.
    ++update_.retriedFiles;
    progress_.RestartLoose(p, key, record->info.encodedSize, record->info.encodedSize,
                           record->info.contentSize);
    // Counted before it is queued, since the request may complete inside the call.
    ++outstandingRequests_;
    quonLooseFileRecord* retried = const_cast<quonLooseFileRecord*>(record);
    makeResidentQueue_.QueueLooseFiles(&retried, 1, false);
}

void quonAsyncBuildUpdateState::OnContainerFileDone(void* self, const quonFileInfo* file,
                                                    quonResult result) {
    auto* state = static_cast<quonAsyncBuildUpdateState*>(self);
    quonAsyncStateHold held(state);
    state->ContainerFileDone(file, result, false);
}

void quonAsyncBuildUpdateState::OnPatchFileDone(void* self, const quonFileInfo* file,
                                                quonResult result) {
    auto* state = static_cast<quonAsyncBuildUpdateState*>(self);
    quonAsyncStateHold held(state);
    state->ContainerFileDone(file, result, true);
}

// The type decides how MakeResidentDone treats the outcome: 0 is a file of the update, whose
// failure counts against the priority, and 2 is a patch file, whose failure only sends its patches
// to their fallback. QueueFile takes type and urgency in the opposite order to this method.
void quonAsyncBuildUpdateState::RetryContainerFile(const quonFileDescriptor& file, uint8_t urgency,
                                                   uint8_t type) {
    ++outstandingRequests_;
    makeResidentQueue_.QueueFile(file, type, urgency);
}

// Serves both kinds of the container batch. A patch file does not go through SettleFileResult,
// because losing it need not fail the priority: the targets of its patches can still be downloaded
// whole.
void quonAsyncBuildUpdateState::ContainerFileDone(const quonFileInfo* file, quonResult r,
                                                  bool patchFile) {
    const quonKey key = KeyOf(file->eKey);
    const uint32_t p = priority_;
    Track(key, file->encodedSize);
    if (patchFile) {
        if (r != QUON_RESULT_SUCCESS) {
            progress_.tables[p].Restart(key, 0, file->encodedSize,
                                        {0, file->encodedSize, 0, file->encodedSize});
        } else {
            progress_.Complete(p, key);
        }
        // After a cancel neither a retry nor a patch is started. CancelWork has dealt with the
        // patches that were waiting.
        if (cancelFlag) return;
        if (r != QUON_RESULT_SUCCESS) {
            ++update_.failedPatchFileDownloads;
            RetryContainerFile(quonDescriptorOfInfo(*file), 2, 2);
        } else if (!Background()) {
            // A patch waits for its patch file, and this tells the patcher that the file is
            // present. In the background mode the patcher was never started, so it is not told.
            update_.patchers[p].FlagReady(key);
        }
        return;
    }
    if (SettleFileResult(p, key, r)) return;
    // One more try on its own road.
    ++update_.retriedFiles;
    progress_.Restart(p, key, file->encodedSize);
    RetryContainerFile(quonDescriptorOfInfo(*file), 1, 0);
}

void quonAsyncBuildUpdateState::OnFileProgressUpdate(void* self, const quonFileDescriptor* file,
                                                     uint64_t downloaded, uint64_t toDownload) {
    auto* state = static_cast<quonAsyncBuildUpdateState*>(self);
    quonAsyncStateHold held(state);
    const quonKey key = KeyOf(file->eKey);
    state->Track(key, file->eSize);
    state->progress_.Update(state->priority_, key, downloaded, toDownload);
}

void quonAsyncBuildUpdateState::OnLooseFileProgress(void* self, const quonFileDescriptor* file,
                                                    const quonLooseMakeResidentProgress* f) {
    auto* state = static_cast<quonAsyncBuildUpdateState*>(self);
    quonAsyncStateHold held(state);
    state->progress_.UpdateLoose(state->priority_, KeyOf(file->eKey), f->done, f->total,
                                 f->downloaded, f->toDownload);
}

void quonAsyncBuildUpdateState::OnMakeResidentDone(void* self, const quonFileDescriptor* file,
                                                   uint8_t type, bool headerOnly,
                                                   quonResult result) {
    auto* state = static_cast<quonAsyncBuildUpdateState*>(self);
    quonAsyncStateHold held(state);
    state->MakeResidentDone(file, type, headerOnly, result);
}

// Ends one single request, whether it was planned by the priority, a second try or the fallback of
// a patch. The patcher is told first and the request is uncounted last, so a patch that fails
// inside that call can add its own download while this request still keeps the priority open.
void quonAsyncBuildUpdateState::MakeResidentDone(const quonFileDescriptor* file, uint8_t type,
                                                 bool headerOnly, quonResult r) {
    const quonKey key = KeyOf(file->eKey);
    const uint32_t p = priority_;
    if (r != QUON_RESULT_SUCCESS && r != QUON_RESULT_CANCELLED) {
        QUON_LOG(4, "Failed to make file [%s] resident. Type:%u HeaderOnly:%s Error(%u) : %s",
                 KeyText(file->eKey).text, type, headerOnly ? "Y" : "N", r,
                 quonResultTextOr(r, ""));
        if (StopsUpdate(r)) CancelWork();
    }
    quonBuildUpdatePatcher& patcher = update_.patchers[p];
    const bool patching = !Background() && !cancelFlag;
    if (r != QUON_RESULT_SUCCESS && headerOnly) {
        // The header the patch waited for is not there: it finds out itself.
        if (patching) patcher.FlagReady(key);
    } else if (r != QUON_RESULT_SUCCESS) {
        // Type 0 has no road left after this, so its failure becomes part of the priority's
        // result.
        if (type == 0) {
            priorityResult_ = quonMergeResults(priorityResult_, r);
        } else if (!cancelFlag) {
            // A patch file that could not be had: its patches fall back to
            // downloads of their targets.
            patcher.CancelPatch(key);
            progress_.tables[p].Restart(key, 0, file->eSize, {0, file->eSize, 0, file->eSize});
        }
        progress_.Complete(p, key);
    } else {
        // Patch files and headers are what patches wait for; other files need only their progress
        // closed.
        if ((type == 2 || headerOnly) && patching) patcher.FlagReady(key);
        progress_.Complete(p, key);
    }
    // The guard keeps the unsigned count from wrapping below zero.
    if (outstandingRequests_) --outstandingRequests_;
    CheckPriorityDone();
}

void quonAsyncBuildUpdateState::OnContainerPatchDone(void* self, const quonFileDescriptor* target,
                                                     quonResult result) {
    auto* state = static_cast<quonAsyncBuildUpdateState*>(self);
    quonAsyncStateHold held(state);
    state->ContainerPatchDone(*target, result);
}

void quonAsyncBuildUpdateState::OnPatchProgress(void* self, const quonFileDescriptor* target,
                                                uint64_t, uint64_t) {
    auto* state = static_cast<quonAsyncBuildUpdateState*>(self);
    quonAsyncStateHold held(state);
    // A patched file writes its encoded size and downloads nothing itself.
    const quonKey key = KeyOf(target->eKey);
    if (!state->progress_.tables[state->priority_].Find(key))
        state->progress_.Begin(state->priority_, key, {0, target->eSize, 0, 0});
}

// Ends one container patch. A failure is not an error of the update by itself: unless the update
// is ending, the target is downloaded whole, and only the failure of that request reaches
// priorityResult_.
void quonAsyncBuildUpdateState::ContainerPatchDone(const quonFileDescriptor& target, quonResult r) {
    const quonKey key = KeyOf(target.eKey);
    const uint32_t p = priority_;
    if (!progress_.tables[p].Find(key)) progress_.Begin(p, key, {0, target.eSize, 0, 0});
    if (r == QUON_RESULT_SUCCESS) {
        ++update_.appliedPatches;
        progress_.Complete(p, key);
    } else {
        ++update_.failedPatches;
        if (cancelFlag || finishing_) {
            priorityResult_ = quonMergeResults(priorityResult_, r);
            progress_.Complete(p, key);
        } else {
            // The patch did not produce the file: the file itself is fetched.
            progress_.Restart(p, key, target.eSize);
            RetryContainerFile(target, 1, 0);
        }
    }
    // Lowered only after a fallback has been counted. If the last patch fails with no requests
    // open, the requests go to 1 first and the patches to 0 afterwards, so the check below leaves
    // the priority open until the download is done.
    if (outstandingPatches_) --outstandingPatches_;
    CheckPriorityDone();
}

void quonAsyncBuildUpdateState::OnLoosePatchDone(void* self, quonLooseFileRecord* record,
                                                 quonResult result) {
    auto* state = static_cast<quonAsyncBuildUpdateState*>(self);
    quonAsyncStateHold held(state);
    state->LoosePatchDone(record, result);
}

// The loose counterpart of ContainerPatchDone, with the same counting order. It differs in that
// the storage's record is cleared before the whole file is requested, so the clearing must stay
// ahead of QueueLooseFiles.
void quonAsyncBuildUpdateState::LoosePatchDone(quonLooseFileRecord* record, quonResult r) {
    const quonKey key = KeyOf(record->info.eKey);
    const uint32_t p = priority_;
    // A patched loose file writes its content size and downloads nothing itself.
    if (!progress_.tables[p].Find(key))
        progress_.Begin(p, key, {0, record->info.contentSize, 0, 0});
    if (r == QUON_RESULT_SUCCESS) {
        ++update_.appliedPatches;
        progress_.Complete(p, key);
    } else {
        ++update_.failedPatches;
        if (cancelFlag || finishing_) {
            priorityResult_ = quonMergeResults(priorityResult_, r);
            progress_.Complete(p, key);
        } else {
            // The patch did not produce the file (or never ran: its patch
            // file could not be had): the whole file is fetched, as a new
            // file in place of the base.
            if (update_.looseStorage)
                quonLoosePatchTarget::ClearForDownload(update_.looseStorage, record);
            progress_.RestartLoose(p, key, record->info.encodedSize, record->info.encodedSize,
                                   record->info.contentSize);
            ++outstandingRequests_;
            makeResidentQueue_.QueueLooseFiles(&record, 1, false);
        }
    }
    if (outstandingPatches_) --outstandingPatches_;
    CheckPriorityDone();
}

// Called after every step that lowers a counter or clears a batch flag. All four must be zero; the
// stage test ignores completions that arrive while the update is already finishing.
void quonAsyncBuildUpdateState::CheckPriorityDone() {
    if (stage_ != kStageBatchRunning) return;
    if (outstandingPatches_ || outstandingRequests_ || containerBatchRunning_ || looseBatchRunning_)
        return;
    PostEndPriority();
}

void quonAsyncBuildUpdateState::PostEndPriority() {
    // Once per priority: the last completion and the batch start may both
    // find the counters at zero.
    if (endPosted_) return;
    endPosted_ = 1;
    // The end is posted because the caller may be in the middle of StartPriorityBatch or of a
    // queue callback. The task can take the hold only after that caller has let it go, so
    // priority_ does not change under it.
    PostTask(EndPriorityTask);
}

void quonAsyncBuildUpdateState::EndPriorityTask(void* self) {
    auto* state = static_cast<quonAsyncBuildUpdateState*>(self);
    {
        quonAsyncStateHold held(state);
        // Cleared so that the next priority can post its own end. The stage is tested again
        // because Finish may have run while this task was waiting.
        state->endPosted_ = 0;
        if (state->stage_ == kStageBatchRunning) state->EndPriority();
    }
    state->Release();
}

// Judges a priority whose work has all ended, and either finishes the update or moves on to the
// next priority. The buffer holds the longest name: 9 characters, up to 10 digits, the closing
// bracket and the terminating zero make 21.
void quonAsyncBuildUpdateState::EndPriority() {
    const uint32_t p = priority_;
    char name[24];
    snprintf(name, sizeof(name), "Priority[%u]", p);
    update_.patchers[p].LogResults(name);
    // A success is not exempt from this test, whereas Finish leaves a success as it is. A cancel
    // during the priority therefore decides its result here.
    if (cancelFlag && !KeptThroughCancel(priorityResult_)) priorityResult_ = QUON_RESULT_CANCELLED;
    if (priorityResult_ != QUON_RESULT_SUCCESS) {
        if (priorityResult_ == QUON_RESULT_CANCELLED)
            QUON_LOG(2, "Update priority %u cancelled.", p);
        else
            QUON_LOG(4, "Update priority %u failed. Error(%u) : %s", p, priorityResult_,
                     quonResultTextOr(priorityResult_, ""));
        Finish(priorityResult_);
        return;
    }
    if (p == 0) {
        // Loose files belong to priority 0, so they are finalised as soon as it is done. The
        // report follows only if that succeeded, so the caller is not told of changes whose
        // finalising failed.
        if (!Background() && update_.looseStorage) {
            const quonResult cleaned = update_.looseStorage->CleanUp();
            if (cleaned != QUON_RESULT_SUCCESS) {
                QUON_LOG(4, "Finalizing loose files failed. Error(%u) : %s", cleaned,
                         quonResultTextOr(cleaned, ""));
                Finish(cleaned);
                return;
            }
        }
        MakeLooseFileReport();
    }
    // This test comes before the one for the last priority, so with the flag the update ends after
    // the first priority that completes without error, and later ones are not begun.
    if (update_.params.updateFlags & QUON_UPDATE_END_AT_REQUIRED_DATA) {
        QUON_LOG(2, "Update: %llu|Ending at required data.", static_cast<unsigned long long>(opId));
        Finish(QUON_RESULT_SUCCESS);
        return;
    }
    if (p == 2) {
        Finish(QUON_RESULT_SUCCESS);
        return;
    }
    // The next priority starts again at the alternate copies. priorityResult_ needs no reset,
    // since only a success gets this far.
    priority_ = p + 1;
    QueueStage(kStageAlternateCopies);
}

// Tells the caller which loose files changed and which are obsolete. With neither, the callback is
// not called at all, so its absence means that there was nothing to report.
void quonAsyncBuildUpdateState::MakeLooseFileReport() {
    const quonBuildUpdateParams& params = update_.params;
    const quonLooseFileStorage* storage = update_.looseStorage;
    if (!params.reportCallback || Background() || !storage) return;
    if (storage->looseFiles.empty() && storage->obsoletePaths.empty()) return;
    std::vector<quonLooseFileReportEntry> entries;
    entries.reserve(storage->looseFiles.size() + storage->obsoletePaths.size());
    for (const quonLooseFileRecord* record : storage->looseFiles) {
        quonLooseFileReportEntry e{};
        e.kind = record->change;
        // The entries borrow their paths from the storage's strings, and the array itself is
        // local. A callback that needs either after it returns has to copy them.
        e.path = record->path.c_str();
        std::memcpy(e.contentKey.bytes, record->info.cKey, 16);
        e.size = record->info.contentSize;
        e.fileType = record->fileType;
        entries.push_back(e);
    }
    for (const std::string& path : storage->obsoletePaths) {
        quonLooseFileReportEntry e{};
        // Obsolete paths are reported as kind 4 with the path alone; key, size and file type stay
        // zero from the initialisation.
        e.kind = 4;
        e.path = path.c_str();
        entries.push_back(e);
    }
    params.reportCallback(params.reportUserData, instance, entries.data(),
                          static_cast<uint32_t>(entries.size()));
}

// Sums the work of all priorities, reports it as one event and sends the duration. The baselines
// are subtracted, so that what was already counted in them is not reported as work of this update.
void quonAsyncBuildUpdateState::SendSummary() {
    uint64_t written = 0, downloaded = 0;
    for (uint32_t p = 0; p < quonBuildUpdateInstance::kPriorities; ++p) {
        const quonFileProgressTable& t = progress_.tables[p];
        const quonProgressRow& base = progress_.baselines[p];
        const uint64_t done = t.completedWritten;
        // With 500 bytes completed over a baseline of 200, 300 are added. If the baseline is the
        // larger, nothing is added, which keeps the unsigned difference from wrapping.
        if (done > base.written) written += done - base.written;
        // Bytes of retried transfers are included, so this total can be larger than the size of
        // the files obtained.
        const uint64_t got = t.completedDownloaded + t.retried;
        if (got > base.downloaded) downloaded += got - base.downloaded;
    }
    update_.downloadedBytes = downloaded;
    char key[33];
    zcKeyToHexString(key, instance->buildConfigKey.bytes);
    quonReportEvent(&instance->statsSink,
                    "build_update|build_key=%s|missing_bytes=%llu|missing_files=%u|written=%llu|"
                    "leech_count=%u|leech_bytes=%llu|leech_failed=%u|downloaded=%llu|retried=%u|"
                    "download_pkey_fail=%u|patchable=%u|patch_applied=%u|patch_failed=%u|",
                    key, static_cast<unsigned long long>(update_.missingBytes),
                    update_.missingFiles, static_cast<unsigned long long>(written),
                    update_.alternateCopyCount,
                    static_cast<unsigned long long>(update_.alternateCopyBytes),
                    update_.alternateCopyFailures, static_cast<unsigned long long>(downloaded),
                    update_.retriedFiles, update_.failedPatchFileDownloads, update_.patchableFiles,
                    update_.appliedPatches, update_.failedPatches);
    const uint64_t now = Korvalen::Time::MonotonicNanoseconds();
    // Both times come from the monotonic clock in nanoseconds and are sent in milliseconds:
    // 2500000000 becomes 2500.
    quonEmitStatsTiming(&instance->statsSink, 1.0f, "build.update.duration",
                        (now - startNs_) / 1000000);
}

// Fixes the result and winds the update down. It usually does not complete at once: queues,
// patchers and report tasks may still refer to this state, and the last of them to end makes the
// completion.
void quonAsyncBuildUpdateState::Finish(quonResult r) {
    // The first call decides the result, and later ones are ignored, so several failing paths may
    // call Finish without completing the update twice.
    if (stage_ >= kStageFinishing) return;
    if (cancelFlag && r != QUON_RESULT_SUCCESS && !KeptThroughCancel(r)) r = QUON_RESULT_CANCELLED;
    // With flag 0x20 a successful update ends by resetting the eviction
    // state stored in the container's LRU tables; that result is the
    // update's.
    if (r == QUON_RESULT_SUCCESS && (update_.params.updateFlags & QUON_UPDATE_OPEN_LRU_TABLES) &&
        instance->mainContainer)
        r = instance->mainContainer->ResetLRUFiles();
    // Sent only for a success, and after the LRU reset, whose failure would have replaced the
    // result.
    if (r == QUON_RESULT_SUCCESS) SendSummary();
    QUON_LOG(2, "Update: %llu Complete", static_cast<unsigned long long>(opId));
    // Set before anything is cancelled: patches that complete inside the calls below see it and do
    // not start a download in place of the failed patch.
    finishing_ = 1;
    // One drain for the copy queue, one for the make-resident queue and one for each patcher. With
    // three priorities that is 5; if the copy queue and two patchers are idle, 2 remain for
    // OnQueueDrained. The full count is set first, so an early callback cannot bring it to zero
    // too soon.
    outstandingDrains_ = 2 + quonBuildUpdateInstance::kPriorities;
    stage_ = kStageFinishing;
    deferredResult_ = r;
    // The drain callback is registered before the pending work is cancelled, so that the end of
    // the cut-off work is reported to it.
    const bool copiesIdle = copyQueue_.Drain(OnQueueDrained, this);
    copyQueue_.CancelPending();
    copyQueue_.SetCancelled(true);
    if (copiesIdle) --outstandingDrains_;
    const bool idle = makeResidentQueue_.Drain(OnQueueDrained, this);
    makeResidentQueue_.Shutdown();
    if (idle) --outstandingDrains_;
    // Waiting patches complete with 2, running ones are cancelled; a
    // patcher with patches in flight drains through their completions.
    for (quonBuildUpdatePatcher& patcher : update_.patchers) {
        patcher.CancelAll();
        if (patcher.Finish(OnQueueDrained, this)) --outstandingDrains_;
    }
    // Report tasks in flight take over the completion: with this flag set OnQueueDrained does not
    // complete, and the last ReportProgressTask does so if the drains are done by then.
    if (reporters_ != 0) finishDeferred_ = 1;
    if (outstandingDrains_ == 0 && reporters_ == 0) CompleteNow(r);
}

// Counts down the parties that were busy when Finish ran. If report tasks still hold the
// completion back, the last drain leaves it to them; if they ended earlier they have cleared
// finishDeferred_, and it is made here.
void quonAsyncBuildUpdateState::OnQueueDrained(void* self) {
    auto* state = static_cast<quonAsyncBuildUpdateState*>(self);
    quonAsyncStateHold held(state);
    if (state->stage_ != kStageFinishing || state->outstandingDrains_ == 0) return;
    if (--state->outstandingDrains_ == 0 && !state->finishDeferred_)
        state->CompleteNow(state->deferredResult_);
}

// Once started, an update is not finished from here. The running work is told to stop, and its
// completions lead to RunStage or EndPriority, which turn cancelFlag into the result. Only an
// update with no stage begun is finished directly.
void quonAsyncBuildUpdateState::Cancel() {
    QUON_LOG(2, "Update: %llu Cancelled|Stage: %u", static_cast<unsigned long long>(opId), stage_);
    if (stage_ >= kStageFinishing) return;
    if (stage_ == kStageConstructed) {
        Finish(QUON_RESULT_CANCELLED);
        return;
    }
    CancelWork();
}

// Also used when a file's result stops the update without a cancel by the caller. It does not
// touch the stage or the counters: each stopped piece still has to report its end, and the
// priority closes through those reports.
void quonAsyncBuildUpdateState::CancelWork() {
    uint64_t ids[4];
    uint32_t count = 0;
    // An id of 0 means that this child is not running. The array has room for all four.
    for (uint64_t id : {initOpId_, extractOpId_, containerBatchOpId_, looseBatchOpId_})
        if (id) ids[count++] = id;
    // Only the current priority can have patches outstanding, so the other patchers need no cancel
    // here.
    if (outstandingPatches_) update_.patchers[priority_].CancelAll();
    if (count) instance->ScheduleCancel(ids, count);
    copyQueue_.CancelPending();
    copyQueue_.SetCancelled(true);
    makeResidentQueue_.Shutdown();
}

void quonAsyncBuildUpdateState::NotifyProgress(void* self) {
    auto* state = static_cast<quonAsyncBuildUpdateState*>(self);
    // Called under the state's lock by the progress throttle. Nothing is
    // reported once the completion has been made: while the update finishes,
    // the completion waits for every report task in flight, also one posted
    // after the previous task's last count and before that task has ended.
    if (state->stage_ == kStageDone) return;
    // The row is marked even when a task is already under way. Only the call that raises the count
    // from 0 posts one; the others rely on that task to notice the higher count.
    state->dirty_[state->priority_] = 1;
    if (state->notifications_.fetch_add(1) != 0) return;
    ++state->reporters_;
    state->AddRef();
    if (!state->instance->taskScheduler ||
        !state->instance->taskScheduler->Post(ReportProgressTask, state, 0)) {
        // With the count back at 0 the next notification tries to post again. The dirty mark
        // stays, so this change is reported then.
        state->notifications_ = 0;
        --state->reporters_;
        state->Release();
        return;
    }
    // The task cannot end before the lock held here is let go.
    if (state->stage_ == kStageFinishing) state->finishDeferred_ = 1;
}

// Reports the changed rows until no new notification has come in. Rows are copied under the hold
// and passed on after it is released, so the caller's progress callback does not run under this
// state's lock.
void quonAsyncBuildUpdateState::ReportProgressTask(void* self) {
    auto* state = static_cast<quonAsyncBuildUpdateState*>(self);
    for (;;) {
        const uint32_t noted = state->notifications_.load();
        quonProgressRow rows[quonBuildUpdateInstance::kPriorities];
        uint32_t count = 0;
        {
            quonAsyncStateHold held(state);
            for (uint32_t p = 0; p < quonBuildUpdateInstance::kPriorities; ++p) {
                if (!state->dirty_[p]) continue;
                rows[count++] = state->progress_.GetRow(p);
                state->dirty_[p] = 0;
            }
        }
        const quonBuildUpdateParams& params = state->update_.params;
        for (uint32_t i = 0; i < count; ++i)
            params.progressCallback(params.progressUserData, state->instance, &rows[i], 1);
        // If 3 were noted and 2 more came in meanwhile, the count is 5: the subtraction returns 5,
        // leaves 2, and the loop runs again. It ends only when the old value equals the noted one,
        // and because the count stays above zero until then, no second task is posted meanwhile.
        if (state->notifications_.fetch_sub(noted) == noted) break;
    }
    {
        quonAsyncStateHold held(state);
        // The last report task clears the deferral in any case. If drains are still open the
        // completion passes back to OnQueueDrained; otherwise nobody else is left to make it, and
        // it is made here.
        if (--state->reporters_ == 0 && state->pending && state->finishDeferred_) {
            state->finishDeferred_ = 0;
            if (state->outstandingDrains_ == 0) state->CompleteNow(state->deferredResult_);
        }
    }
    state->Release();
}

// Adds a text picture of the update to the string. The patch queue appears only while a batch
// runs; three counts of ten digits make 84 characters, which fit the buffer. A batch shown as
// complete may also never have been started.
bool quonAsyncBuildUpdateState::Dump(zcString* out) {
    char queue[128] = "";
    if (stage_ == kStageBatchRunning) {
        quonBuildUpdatePatcher& patcher = update_.patchers[priority_];
        snprintf(queue, sizeof(queue),
                 "PatchQueue:\n\tRegistered: %u\n\tInflight:   %u\n\tReady:      %u\n",
                 patcher.RegisteredCount(), patcher.InFlight(), patcher.ReadyCount());
    }
    AppendFormat(out,
                 "\tStage: %u\n\tCurrent Priority: %u\n\tC-Batch Complete: %c\n\tL-Batch Complete: "
                 "%c\n\tInflight Alt-Copy Count:   %u\n\tInflight Mk-Res Count:     %u\n%s",
                 stage_, priority_, containerBatchRunning_ ? 'F' : 'T',
                 looseBatchRunning_ ? 'F' : 'T', outstandingCopies_, outstandingRequests_, queue);
    return true;
}

// Returns the id of the new operation, or 0 if none was created. An update that Start refuses
// still returns its id, and the reason is found in the result of that operation.
uint64_t quonStartBuildUpdate(quonInstance* instance, const quonBuildUpdateParams* params) {
    if (!instance || !instance->initialized || !params) {
        QUON_LOG(4, "Unable to create async build update request. Invalid quon instance.");
        return 0;
    }
    auto state = instance->registry.Launch<quonAsyncBuildUpdateState>(nullptr, nullptr);
    if (!state.object) return 0;
    state.object->Start(*params);
    return state.object->opId;
}
