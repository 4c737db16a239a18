/*
 * Extracts a list of loose files from local containers, with a compaction of the main container
 * alongside when conditions ask for it. Configure queues the start stage, which either submits
 * every record at once or starts an extractor that hands out keys in its own order. Submitted
 * records pass through the work queue, run as separate extraction operations and come back through
 * OnFileExtracted and OnItemDone. StopAndFinish is the shared way to the end: it queues the
 * completing stage once no operation is in flight and the queue has drained. Records left in the
 * key map are then reported as not extracted.
 */
#include "quon/src/update/async_extract_compact_state.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/zc/zc_hex.h"
#include "quon/src/async_state/async_loose_file_extract_state.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/loose_file/loose_file_record.h"
#include "vesk/src/maintenance/extractor.h"

namespace {

constexpr uint32_t kItemsPerBlock = 128;
constexpr uint8_t kExtractUrgency = 1;

// Holds 32 hex digits and the terminator. Used as a temporary in a log call, it lives until that
// call returns.
struct KeyText {
    char text[33];
    explicit KeyText(const uint8_t* key) { zcKeyToHexString(text, key); }
};

// The length is given explicitly because a raw key may contain zero bytes.
std::string MapKey(const uint8_t* key) {
    return std::string(reinterpret_cast<const char*>(key), 16);
}

// Results kept when an unknown key ends the extraction.
bool KeepsOverUnknownKey(quonResult r) {
    // Success and cancelled are not listed, so an unknown key turns those into an unknown failure,
    // while a disk-full result recorded earlier survives.
    return r == QUON_RESULT_DISK_FULL || r == QUON_RESULT_NEEDS_REPAIR ||
           r == QUON_RESULT_MISSING_ENCRYPTION_KEY || r == QUON_RESULT_CDN_HOSTS_EXHAUSTED ||
           r == QUON_RESULT_CRITICAL_FAILURE || r == QUON_RESULT_IN_PAGE_ERROR;
}

}  // namespace

// True when the bytes to extract belong to the base a patch is re-encoded from, not to the file
// itself.
bool quonExtractsReEncodeBase(const quonLooseFileRecord& record) {
    return record.hasPatch && record.patchSource == QUON_LOOSE_PATCH_REENCODE &&
           record.baseLocation == QUON_PATCH_BASE_MAIN_CONTAINER;
}

// Key map, extractor array and completion all take their key from here, so they agree on base or
// file. The size is the encoded one and may be skipped with null.
quonKey quonExtractKeyOf(const quonLooseFileRecord& record, uint32_t* size) {
    const quonFileInfo& info = quonExtractsReEncodeBase(record) ? record.base : record.info;
    quonKey key{};
    std::memcpy(key.bytes, info.eKey, 16);
    if (size) *size = info.encodedSize;
    return key;
}

quonAsyncExtractCompactState::quonAsyncExtractCompactState(quonInstance* instance,
                                                           quonAsyncCompletionCallback callback,
                                                           void* userData, uint64_t opId)
    : quonAsyncStagedState(instance, callback, userData, opId),
      work_(kRunSlots, StartFileExtraction) {
    pool_.Init(quonGetPersistentAllocator(), sizeof(Item), alignof(Item), kItemsPerBlock, 0);
    keyMap_.reserve(16);
}

quonAsyncExtractCompactState::~quonAsyncExtractCompactState() {
    ReleaseExtractor(true);
}

// A duplicate limit of 0 means compaction is forced, which needs exclusive access. Each refusal
// queues a finish instead of a stage, so the result still arrives through the normal ending.
void quonAsyncExtractCompactState::Configure(const quonExtractCompactConfig& config) {
    if (config.storage == nullptr) return QueueFinish(QUON_RESULT_INVALID_PARAMETER);
    const bool exclusive = instance->containerAccessMode == QUON_ACCESS_READ_WRITE_EXCLUSIVE;
    const bool forced = config.maxDuplicateExtractionGiB == 0;
    if (forced && !exclusive) {
        QUON_LOG(4, "Cannot force extraction compaction without exclusive container access.");
        return QueueFinish(QUON_RESULT_NOT_SUPPORTED);
    }
    if (config.memoryLimit < kMinCompactionMemory) {
        // Only the compaction needs that much memory; the extraction itself
        // reads in 512 KiB chunks. A forced compaction cannot be had, so it
        // fails; otherwise the files are extracted and the container keeps
        // its copies.
        if (forced) {
            QUON_LOG(4, "Memory limit is too small for extraction state.");
            return QueueFinish(QUON_RESULT_INVALID_PARAMETER);
        }
        QUON_LOG(3,
                 "Memory limit is too small for extraction compaction, extracting without "
                 "compaction.");
    }
    config_ = config;
    // Zero served as the force signal; from here on the extractor needs a real limit, so it
    // becomes 1 GiB and forced_ carries the signal.
    if (forced) config_.maxDuplicateExtractionGiB = 1;
    forced_ = forced;
    QueueStage(kStageStart);
}

quonResult quonAsyncExtractCompactState::RunStage(uint32_t stage, bool* pending) {
    switch (stage) {
        case kStageStart:
            return StartExtraction(pending);
        // The operation is completed inside CompleteExtraction, so the stage reports itself as
        // pending and its success value is not the final result.
        case kStageCompleting:
            *pending = true;
            CompleteExtraction();
            return QUON_RESULT_SUCCESS;
        default:
            return QUON_RESULT_UNKNOWN_FAILURE;
    }
}

quonResult quonAsyncExtractCompactState::StartExtraction(bool* pending) {
    started_ = true;
    // Rounds up to a power of two, at least 8: 8 files give 8 buckets, 100 files give 128.
    uint32_t buckets = 8;
    while (buckets < config_.count) buckets *= 2;
    keyMap_.reserve(buckets);
    // Keys lie back to back, record i at byte i * 16, which is the layout the extractor's Start
    // takes. The array is a member and so outlives this call.
    keyArray_.resize(size_t(config_.count) * 16);
    for (uint32_t i = 0; i < config_.count; ++i) {
        uint32_t size = 0;
        const quonKey key = quonExtractKeyOf(*config_.records[i], &size);
        std::memcpy(&keyArray_[size_t(i) * 16], key.bytes, 16);
        keyMap_[MapKey(key.bytes)] = config_.records[i];
        totalBytes_ += size;
    }
    outstanding_ = config_.count;
    quonContainer* main = instance->mainContainer;
    const bool exclusive =
        main != nullptr && instance->containerAccessMode == QUON_ACCESS_READ_WRITE_EXCLUSIVE;
    // Widened before the shift, since 4 GiB would already overflow 32 bits. A limit of 3 gives
    // 3221225472 bytes; a total of exactly that does not exceed it, one byte more does.
    const uint64_t limit = uint64_t(config_.maxDuplicateExtractionGiB) << 30;
    // An extractor backup in the main container brings compaction on even for a small total, but
    // access and memory must still allow it unless it is forced.
    compacting_ = forced_ || (exclusive && config_.memoryLimit >= kMinCompactionMemory &&
                              (totalBytes_ > limit || main->HasExtractorBackup()));
    nextStage = kStageExtracting;
    if (!compacting_) {
        *pending = true;
        for (uint32_t i = 0; i < config_.count && !stopping_; ++i) {
            uint32_t size = 0;
            // Taken out of the map before submission, because OnItemDone reports this record; what
            // stays in the map is reported at the end. If a submission stops the loop, the
            // remaining records are covered that way.
            keyMap_.erase(MapKey(quonExtractKeyOf(*config_.records[i], &size).bytes));
            Submit(config_.records[i]);
        }
        // With no files there is no OnItemDone to bring the count to zero, so the end is started
        // here.
        if (config_.count == 0) StopAndFinish();
        return QUON_RESULT_SUCCESS;
    }
    QUON_LOG(2, "Partial compaction will be used to extract %llu bytes for %u files.",
             static_cast<unsigned long long>(totalBytes_), config_.count);
    // This default stands when there is no main container, so a forced compaction then fails
    // instead of silently extracting without it.
    quonResult r = QUON_RESULT_NOT_SUPPORTED;
    if (main != nullptr) r = main->CreateExtractor(&extractor_);
    if (r == QUON_RESULT_SUCCESS && extractor_ == nullptr)
        r = quonResultFromVskResult(static_cast<uint32_t>(vskResult_InvalidParam));
    if (r == QUON_RESULT_SUCCESS) {
        // The memory limit is clamped, not truncated, to 32 bits: 8 GiB is passed as 4294967295,
        // where a plain cast would give 0.
        const vskResult started = extractor_->Start(
            reinterpret_cast<const uint8_t(*)[16]>(keyArray_.data()), config_.count,
            config_.maxDuplicateExtractionGiB,
            static_cast<uint32_t>(std::min<uint64_t>(config_.memoryLimit, UINT32_MAX)),
            OnExtractorReady, this);
        r = quonResultFromVskResult(started);
    }
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to start extractor. Error(%u) : %s", r, quonResultTextOr(r, ""));
        return r;
    }
    *pending = true;
    PostPull();
    return QUON_RESULT_SUCCESS;
}

// ---- keys from the extractor ----

void quonAsyncExtractCompactState::OnExtractorReady(void* self) {
    static_cast<quonAsyncExtractCompactState*>(self)->PostPull();
}

void quonAsyncExtractCompactState::PostPull() {
    // This reference keeps the state alive until the task has run. PullTask gives it back, whether
    // it was posted or is called directly because posting was not possible.
    AddRef();
    if (instance->taskScheduler != nullptr && instance->taskScheduler->Post(PullTask, this, 0))
        return;
    PullTask(this);
}

void quonAsyncExtractCompactState::PullTask(void* self) {
    auto* state = static_cast<quonAsyncExtractCompactState*>(self);
    {
        quonAsyncStateHold held(state);
        // A task may arrive after the operation has completed, when the extractor is already gone.
        if (state->pending) state->PullExtractedKeys();
    }
    // Outside the block, so the hold has ended before what may be the last reference is dropped.
    state->Release();
}

// Takes keys until the extractor has none ready, is finished, or the extraction stops. The stop
// flag is read again on each round because Submit can set it.
void quonAsyncExtractCompactState::PullExtractedKeys() {
    for (;;) {
        if (stopping_) return;
        if (extractor_ == nullptr) return StopAndFinish();
        uint8_t key[16];
        const vskExtractor::Next next = extractor_->NextKey(key);
        if (next == vskExtractor::Next::Wait) return;  // the extractor calls back
        if (next == vskExtractor::Next::Finished) return StopAndFinish();
        auto it = keyMap_.find(MapKey(key));
        // A key handed out twice also ends here, since its entry is erased the first time.
        if (it == keyMap_.end()) {
            QUON_LOG(4, "Extractor returned unknown key.");
            if (!KeepsOverUnknownKey(result_) && result_ != QUON_RESULT_CDN_HOSTS_EXHAUSTED)
                result_ = QUON_RESULT_UNKNOWN_FAILURE;
            return StopAndFinish();
        }
        quonLooseFileRecord* record = it->second;
        keyMap_.erase(it);
        Submit(record);
    }
}

// ---- one file ----

void quonAsyncExtractCompactState::Submit(quonLooseFileRecord* record) {
    void* memory = pool_.Allocate();
    if (memory == nullptr) {
        QUON_LOG(4, "Failed to allocate an extraction request.");
        result_ = quonMergeResults(result_, QUON_RESULT_UNKNOWN_FAILURE);
        return StopAndFinish();
    }
    // Built in pool memory, so OnItemDone must run the destructor by hand and return the block to
    // the pool.
    Item* item = new (memory) Item{};
    item->state = this;
    item->record = record;
    item->item.completion = OnItemDone;
    work_.Submit(&item->item, kExtractUrgency);
}

// Tells the file's extraction whether the container keeps its copy. With an extractor the answer
// is yes in every case, as the copy's fate is settled later through ExtractKey. Without one it is
// no for an unshared key flagged extractable, or when there is no key table.
bool quonAsyncExtractCompactState::Retain(const quonLooseFileRecord* record) const {
    const bool extracting = extractor_ != nullptr;
    const quonExtractKeyTable* table = config_.keyTable;
    if (table == nullptr) return extracting;
    const quonKey key = quonExtractKeyOf(*record, nullptr);
    if (table->IsShared(key)) return true;
    if (table->TestFlag(key, quonExtractKeyTable::kFlagExtractable)) return extracting;
    return true;
}

quonResult quonAsyncExtractCompactState::StartFileExtraction(quonWorkItem* work, uint32_t) {
    Item* item = reinterpret_cast<Item*>(work);
    quonAsyncExtractCompactState* self = item->state;
    auto launched =
        self->instance->registry.Launch<quonAsyncLooseFileExtractState>(OnFileExtracted, item);
    // No operation exists to call OnFileExtracted, so the work item is completed here with a
    // failure.
    if (!launched.object) return self->work_.OnItemComplete(work, QUON_RESULT_UNKNOWN_FAILURE);
    item->opId = launched.object->opId;
    // Recorded before Initialize, so that the completion finds the id to remove and a stop can
    // cancel the operation.
    self->inFlight_.push_back(item->opId);
    // Without a record or storage the extraction finishes with 3.
    launched.object->Initialize(item->record, self->config_.storage, false,
                                self->config_.progress ? OnFileProgress : nullptr, item,
                                self->Retain(item->record),
                                item->record && quonExtractsReEncodeBase(*item->record));
    return QUON_RESULT_SUCCESS;
}

void quonAsyncExtractCompactState::OnFileProgress(void* user, quonInstance*, uint64_t written,
                                                  uint64_t size) {
    Item* item = static_cast<Item*>(user);
    const quonExtractCompactConfig& config = item->state->config_;
    const quonBatchProgress sizes{written, size, 0, 0};
    if (config.progress) config.progress(config.progressArgument, &item->record->info, &sizes);
}

void quonAsyncExtractCompactState::OnFileExtracted(void* user, quonInstance* inst, uint64_t opId) {
    Item* item = static_cast<Item*>(user);
    quonAsyncExtractCompactState* self = item->state;
    const quonResult r = quonGetAsyncOpResult(inst, nullptr, opId);
    quonAsyncStateHold held(self);
    auto it = std::find(self->inFlight_.begin(), self->inFlight_.end(), opId);
    if (it != self->inFlight_.end()) self->inFlight_.erase(it);

    const quonLooseFileRecord* record = item->record;
    const bool reEncodeBase = quonExtractsReEncodeBase(*record);
    const quonKey key = quonExtractKeyOf(*record, nullptr);
    // A missing encryption key counts as bad data just for a re-encode base; for the file itself
    // the container's copy is left alone.
    const bool bad = r == QUON_RESULT_NOT_FOUND || r == QUON_RESULT_NOT_AVAILABLE ||
                     r == QUON_RESULT_DATA_ERROR || r == QUON_RESULT_TRUNCATED ||
                     (r == QUON_RESULT_MISSING_ENCRYPTION_KEY && reEncodeBase);
    if (bad) {
        QUON_LOG(4, "Detected bad data attempting to extract %s. Error(%u) : %s",
                 KeyText(key.bytes).text, r, quonResultTextOr(r, ""));
    }
    if (self->extractor_ != nullptr && r != QUON_RESULT_CANCELLED) {
        // Data the preserved builds still use stays; so does data whose
        // extraction failed for another reason than being bad, so that the
        // file is not left without any local copy.
        const quonExtractKeyTable* table = self->config_.keyTable;
        // Disk full is not bad data, so keep is true and -1 is passed. Not found is bad, the table
        // is not consulted, and 0 is passed even for a shared key.
        bool keep = !bad && r != QUON_RESULT_SUCCESS;
        if (!bad && table != nullptr)
            keep = keep || table->IsShared(key) || !table->Contains(key) ||
                   !table->TestFlag(key, quonExtractKeyTable::kFlagExtractable);
        self->extractor_->ExtractKey(key.bytes, keep ? -1 : 0);
    } else if (self->extractor_ == nullptr && bad && inst->mainContainer != nullptr) {
        inst->mainContainer->Remove(&key);
    }
    if (r != QUON_RESULT_SUCCESS && r != QUON_RESULT_CANCELLED) {
        QUON_LOG(4, "Failed to extract file %s. Error(%u) : %s", KeyText(key.bytes).text, r,
                 quonResultTextOr(r, ""));
        // Other failures concern this one file and reach the owner through fileDone; a critical
        // one ends the whole extraction.
        if (quonIsCriticalResult(r)) {
            self->result_ = quonMergeResults(self->result_, r);
            self->StopAndFinish();
        }
    }
    // Pulling comes before the item is completed, because completion leads to OnItemDone, which
    // frees the item.
    if (!self->stopping_ && self->extractor_ != nullptr) self->PullExtractedKeys();
    self->work_.OnItemComplete(&item->item, r);
}

quonResult quonAsyncExtractCompactState::OnItemDone(quonWorkItem* work, quonResult result) {
    Item* item = reinterpret_cast<Item*>(work);
    quonAsyncExtractCompactState* self = item->state;
    // Copied out first, since the item is gone by the time fileDone needs the record.
    quonLooseFileRecord* record = item->record;
    item->~Item();
    self->pool_.Free(item);
    if (self->config_.fileDone)
        self->config_.fileDone(self->config_.fileDoneArgument, record, result);
    if (self->outstanding_ > 0) --self->outstanding_;
    // With an extractor, a count of zero is not the end: the extractor's own Finished answer is
    // awaited.
    if (self->outstanding_ == 0 && self->extractor_ == nullptr) self->StopAndFinish();
    return result;
}

// ---- ending ----

void quonAsyncExtractCompactState::OnDrained(void* user) {
    auto* self = static_cast<quonAsyncExtractCompactState*>(user);
    quonAsyncStateHold held(self);
    self->drainPending_ = false;
    self->StopAndFinish();
}

void quonAsyncExtractCompactState::Stop() {
    if (stopping_) return;
    stopping_ = true;
    // Set before Drain so that OnDrained, whenever it comes, clears a flag already raised. When
    // Drain returns true it is cleared directly.
    drainPending_ = true;
    if (work_.Drain(OnDrained, this)) drainPending_ = false;
    work_.CancelPending();
    if (!inFlight_.empty())
        instance->ScheduleCancel(inFlight_.data(), static_cast<uint32_t>(inFlight_.size()));
}

void quonAsyncExtractCompactState::StopAndFinish() {
    Stop();
    // Callers may come here repeatedly; each returns until the last operation or the drain is
    // done, and completing_ lets the stage be queued once.
    if (!inFlight_.empty() || drainPending_ || completing_ || !pending) return;
    completing_ = true;
    QueueStage(kStageCompleting);
}

void quonAsyncExtractCompactState::ReleaseExtractor(bool abort) {
    if (extractor_ == nullptr) return;
    // The member is cleared before the extractor is finished, so a further call finds nothing to
    // release.
    vskExtractor* extractor = extractor_;
    extractor_ = nullptr;
    // Finished first, so that no compaction still runs when it goes.
    const quonResult r = quonResultFromVskResult(extractor->Finish(abort));
    // A failure while finishing the extractor becomes part of the result, which is why callers
    // read result_ after this call.
    result_ = quonMergeResults(result_, r);
    if (instance->mainContainer != nullptr)
        instance->mainContainer->DestroyExtractor(extractor);
    else
        vskDestroyExtractor(extractor);
}

void quonAsyncExtractCompactState::ReportUnextracted(quonResult ending) {
    // Files the extraction never reached (the container did not hold their
    // data, or it stopped first) go back to the update, which downloads them.
    std::unordered_map<std::string, quonLooseFileRecord*> left;
    // Emptying the member first means a second call reports nothing, and the callbacks run over a
    // private map.
    left.swap(keyMap_);
    if (!started_ || config_.fileDone == nullptr) return;
    const quonResult r =
        ending == QUON_RESULT_SUCCESS ? QUON_RESULT_NOT_AVAILABLE : QUON_RESULT_CANCELLED;
    for (const auto& entry : left) config_.fileDone(config_.fileDoneArgument, entry.second, r);
}

void quonAsyncExtractCompactState::CompleteExtraction() {
    if (extractor_ == nullptr) return Finish(result_);
    // Aborts the extractor after a cancel or failure and otherwise lets it finish normally.
    // Reporting and completion follow, as they depend on the result this may change.
    ReleaseExtractor(cancelFlag != 0 || result_ != QUON_RESULT_SUCCESS);
    ReportUnextracted(result_);
    if (result_ == QUON_RESULT_NEEDS_REPAIR && instance->mainContainer != nullptr)
        instance->mainContainer->MarkContainerForRepair();
    Complete(result_);
}

void quonAsyncExtractCompactState::Finish(quonResult result) {
    if (result == QUON_RESULT_CANCELLED && !inFlight_.empty()) {
        // Cancelled while files run: they end first, then the completion.
        if (result_ == QUON_RESULT_SUCCESS) result_ = result;
        // Cleared so that StopAndFinish can queue the completing stage again once the running
        // files have ended.
        completing_ = false;
        return StopAndFinish();
    }
    ReleaseExtractor(true);
    // A recorded disk-full replaces both success and cancelled. A cancel with nothing recorded
    // stays cancelled, and any other result passed in is kept as it is.
    if (result == QUON_RESULT_SUCCESS ||
        (result == QUON_RESULT_CANCELLED && result_ != QUON_RESULT_SUCCESS))
        result = result_;
    ReportUnextracted(result);
    if (result == QUON_RESULT_NEEDS_REPAIR && instance->mainContainer != nullptr)
        instance->mainContainer->MarkContainerForRepair();
    Complete(result);
}

void quonAsyncExtractCompactState::Cancel() {
    if (!pending) return;
    // Before the start stage no file was submitted, so the operation completes directly and no
    // file is reported.
    if (!started_) {
        ReleaseExtractor(true);
        return Complete(QUON_RESULT_CANCELLED);
    }
    // A failure recorded earlier is kept and outranks the cancel.
    if (result_ == QUON_RESULT_SUCCESS) result_ = QUON_RESULT_CANCELLED;
    StopAndFinish();
}
