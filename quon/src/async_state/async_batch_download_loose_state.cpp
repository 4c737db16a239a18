/*
 * Fetches a set of loose files from CDN archives into loose storage, joining files that touch each
 * other into one ranged request. Initialize queues the lookup, whose completion gives each located
 * item its archive and offset and queues the planning; planning cuts the runs and starts the first
 * batches. A slot whose batch has ended takes the next run, and the last slot to stop finishes the
 * operation. Runs name their files by position in items_, so that order must stay fixed once
 * planned. stored_ gathers the results that end the whole operation, while each file's own outcome
 * goes to the caller's callback.
 */
#include "quon/src/async_state/async_batch_download_loose_state.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/zc/zc_hex.h"
#include "quon/src/download/download_queue.h"
#include "quon/src/file_streamer/loose_file_streamer.h"
#include "quon/src/instance.h"
#include "quon/src/key.h"
#include "quon/src/log.h"
#include "quon/src/loose_file/loose_file_record.h"
#include "quon/src/loose_file/loose_file_storage.h"
#include "quon/src/memory.h"

namespace {

quonKey EKeyOf(const quonLooseFileRecord* record) {
    quonKey key;
    std::memcpy(key.bytes, record->info.eKey, 16);
    return key;
}

}  // namespace

zcWriteLockedRef<quonAsyncBatchDownloadLooseState> quonAsyncOpRegistry::LaunchBatchDownloadLoose(
    quonAsyncCompletionCallback callback, void* userData) {
    return Launch<quonAsyncBatchDownloadLooseState>(callback, userData);
}

quonAsyncBatchDownloadLooseState::quonAsyncBatchDownloadLooseState(
    quonInstance* instance, quonAsyncCompletionCallback callback, void* userData, uint64_t opId)
    : quonAsyncStagedState(instance, callback, userData, opId),
      items_(quonGetTemporaryAllocator()),
      keys_(quonGetTemporaryAllocator()),
      locations_(quonGetTemporaryAllocator()),
      runs_(quonGetTemporaryAllocator()) {}

quonAsyncBatchDownloadLooseState::~quonAsyncBatchDownloadLooseState() {
    quonDeleteBatchDownloadArray(batches_);
    lookup_.Reset();
}

// The second number counts busy slots, not files: one batch may carry many files.
bool quonAsyncBatchDownloadLooseState::Dump(zcString* out) {
    out->Format("\tStage: %u\n\tInflight Downloads: %u\n", nextStage, running_);
    return true;
}

// Only the record pointers are kept, so the records must stay valid until the operation ends. A
// rejected call finishes the operation without any file reporting, since the callbacks are stored
// only at the end.
void quonAsyncBatchDownloadLooseState::Initialize(quonLooseFileStorage* storage,
                                                  uint64_t memoryLimit, void* user,
                                                  const quonLooseFileRecord* const* records,
                                                  uint32_t count, quonBatchLooseProgress progress,
                                                  quonBatchLooseFileDone fileDone) {
    if (storage == nullptr || count == 0 || records == nullptr)
        return QueueFinish(QUON_RESULT_INVALID_PARAMETER);
    if (!items_.Reserve(count)) return QueueFinish(QUON_RESULT_UNKNOWN_FAILURE);
    for (uint32_t i = 0; i < count; ++i) {
        quonLooseBatchItem item;
        item.record = records[i];
        items_.PushBack(item);
    }
    quonDownloader* downloader = instance->downloadQueue.Downloader();
    // The memory one batch is reckoned to need. A limit below it is raised to it, so that the
    // division further down gives at least one batch.
    const uint64_t perBatch =
        uint64_t{downloader ? downloader->GetReceiveBufferSize() : 0} + kBatchExtra;
    if (memoryLimit < perBatch) {
        QUON_LOG(3, "Memory limit is below minimum for batch download.");
        memoryLimit = perBatch;
    }
    const uint64_t byConnections = 2ull * instance->downloadQueue.maximumConcurrency.load();
    // The smaller of twice the connection limit and what the memory allows. With 3 connections, a
    // limit of 1000000 and 100000 per batch this is min(6, 10) = 6. The outer maximum keeps one
    // slot even when the connection limit is 0.
    concurrency_ = static_cast<uint32_t>(
        std::max<uint64_t>(1, std::min(byConnections, memoryLimit / perBatch)));
    storage_ = storage;
    progress_ = progress;
    fileDone_ = fileDone;
    user_ = user;
    QueueStage(kStageLookUp);
}

// Pending is set whatever the stage, because both stages go on through callbacks: the lookup's
// completion, then the reports of the batches.
quonResult quonAsyncBatchDownloadLooseState::RunStage(uint32_t stage, bool* pending) {
    *pending = true;
    switch (stage) {
        case kStageLookUp:
            return LookUp();
        case kStagePlan:
            return PlanBatches();
        default:  // a waiting stage, or one this state does not have
            return QUON_RESULT_UNKNOWN_FAILURE;
    }
}

// ---- where the files lie ----

quonResult quonAsyncBatchDownloadLooseState::LookUp() {
    // The items by encoding key, sorted as two words each rather than through
    // the records with a call per comparison.
    const uint32_t count = items_.Count();
    // Each entry carries its key and the item's old position. For keys B, A, C the sorted
    // positions are 1, 0, 2, so item 1 moves to the front.
    std::vector<quonKeyOrder> order(count);
    for (uint32_t i = 0; i < count; ++i)
        order[i] = quonKeyOrder::Of(items_[i].record->info.eKey, 16, i);
    std::sort(order.begin(), order.end());
    // The reordering needs a second array: writing straight into items_ would overwrite items that
    // are still to be read.
    std::vector<quonLooseBatchItem> sorted(count);
    for (uint32_t k = 0; k < count; ++k) sorted[k] = items_[order[k].position];
    std::copy(sorted.begin(), sorted.end(), items_.Data());
    if (!keys_.Resize(items_.Count())) return QUON_RESULT_UNKNOWN_FAILURE;
    // Key i belongs to item i. OnLookupComplete relies on this when it uses a location's position
    // as an index into items_, so items_ must not be reordered before then.
    for (uint32_t i = 0; i < items_.Count(); ++i) keys_[i] = items_[i].record->info.eKey;
    // Must be set before the lookup starts, as the completion returns without doing anything in
    // any other stage.
    nextStage = kStageLookingUp;
    // The lookup completes before Start returns; its completion queues the
    // next stage.
    lookup_.Start(instance, keys_.Data(), keys_.Count(), 0, OnLookupComplete, this);
    return QUON_RESULT_SUCCESS;
}

void quonAsyncBatchDownloadLooseState::OnLookupComplete(void* user, quonResult result, uint8_t,
                                                        zcArray<quonCdnKeyLocations>* locations) {
    auto* self = static_cast<quonAsyncBatchDownloadLooseState*>(user);
    quonAsyncStateHold held(self);
    if (!self->pending || self->nextStage != kStageLookingUp) return;
    if (result != QUON_RESULT_SUCCESS) {
        self->stored_ = quonMergeResults(self->stored_, result);
        return self->QueueFinish(self->stored_);
    }
    // The locations are taken over before the lookup is reset; from here on this state owns them.
    self->locations_.MoveAssign(*locations);
    self->keys_.Release();
    self->lookup_.Reset();
    // An item's group is the index of its archive in locations_, which StartBatch later uses to
    // find the archive key.
    for (uint32_t g = 0; g < self->locations_.Count(); ++g) {
        for (const quonCdnLocation& location : self->locations_[g].locations) {
            quonLooseBatchItem& item = self->items_[location.position];
            item.group = g;
            item.offset = location.offset;
        }
    }
    self->QueueStage(kStagePlan);
}

// ---- planning ----

void quonAsyncBatchDownloadLooseState::PlanGroups(const zcArray<quonLooseBatchItem>& items,
                                                  zcArray<quonBatchDownloadGroup>* runs) {
    // Expects the items sorted by group and offset, since an item is compared with the open run
    // only. Offsets 0, 100 and 200 with sizes 100, 50 and 10 give the runs [0, 150) and [200,
    // 210): unlike the container batch, no hole is bridged.
    quonBatchDownloadGroup run;
    bool open = false;
    for (uint32_t i = 0; i < items.Count(); ++i) {
        const quonLooseBatchItem& item = items[i];
        const uint32_t size = item.record->info.encodedSize;
        // The offset must be exactly the end of the run, so a second item at the same offset opens
        // a run of its own. The last check keeps the length within 32 bits.
        if (open && item.group == run.group && item.offset == run.start + run.length &&
            quonBatchRangeFits(run.length, 0, size)) {
            run.length += size;
            run.items.push_back(i);
            continue;
        }
        if (open) runs->PushBack(std::move(run));
        // The moved-from run is replaced with a fresh one before it is filled again, so nothing of
        // the old item list can linger.
        run = quonBatchDownloadGroup();
        run.group = item.group;
        run.start = item.offset;
        run.length = size;
        run.items.push_back(i);
        open = true;
    }
    if (open) runs->PushBack(std::move(run));
}

quonResult quonAsyncBatchDownloadLooseState::PlanBatches() {
    runs_.Reserve(4 * size_t{locations_.Count()});
    quonLooseBatchItem* first = items_.Data();
    // This replaces the key order by archive order, which PlanGroups needs to find neighbours.
    // Positions in items_ are final afterwards, because the runs store them.
    std::sort(first, first + items_.Count(),
              [](const quonLooseBatchItem& a, const quonLooseBatchItem& b) {
                  if (a.group != b.group) return a.group < b.group;
                  return a.offset < b.offset;
              });
    PlanGroups(items_, &runs_);
    // Only the archive keys of the groups are needed from here on.
    for (quonCdnKeyLocations& g : locations_) g.locations.Release();
    batches_ = quonNewBatchDownloadArray(instance, concurrency_);
    if (batches_ == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
    nextStage = kStageDownloading;
    // Both counters are in place before the first batch starts, since OnBatchComplete works on
    // them. With 3 slots and 10 runs, slots 0 to 2 take runs 0 to 2 and run 3 is the next to be
    // handed out; with 2 runs only two slots are used.
    running_ = nextRun_ = std::min<uint32_t>(concurrency_, runs_.Count());
    for (uint32_t i = 0; i < nextRun_; ++i) StartBatch(i, i);
    return QUON_RESULT_SUCCESS;
}

// ---- batches ----

void quonAsyncBatchDownloadLooseState::StartBatch(uint32_t slot, uint32_t runIndex) {
    const quonBatchDownloadGroup& run = runs_[runIndex];
    // A slot serves one run after another, so it is initialised anew each time. Its number comes
    // back in OnBatchComplete, which reuses it for the next run.
    quonBatchDownload& batch = batches_[slot];
    batch.Initialize(slot, locations_[run.group].archiveKey, 0,
                     static_cast<uint32_t>(run.items.size()), OnBatchComplete, OnFileComplete,
                     progress_ ? OnFileProgress : nullptr, this);
    const quonStreamerProgress progress =
        batch.HasProgress() ? quonBatchDownload::OnFileProgress : nullptr;
    for (uint32_t index : run.items) {
        const quonLooseBatchItem& item = items_[index];
        const quonLooseFileRecord* record = item.record;
        quonBatchFile* entry =
            batch.AddFile(record, EKeyOf(record), record->info.encodedSize, item.offset);
        if (entry == nullptr) continue;
        auto* streamer = static_cast<quonLooseFileStreamer*>(
            entry->streamer.Emplace(quonFileStreamerVariant::kLooseFile));
        const quonResult r =
            streamer->Prepare(instance, storage_, record, quonSpan{0, record->info.encodedSize},
                              quonBatchDownload::OnFileComplete, progress, entry, nullptr, true);
        // A file that cannot be prepared does not stop the batch: its streamer is cleared, the
        // error stays in its entry, and the other files of the range are still requested.
        if (r != QUON_RESULT_SUCCESS) {
            char hex[33];
            zcKeyToHexString(hex, record->info.eKey);
            QUON_LOG(4, "Failed to prepare loose file with key %s for streaming. Error (%u): %s",
                     hex, unsigned(r), quonResultTextOr(r));
            entry->streamer.Clear();
        } else {
            // The file must then be exactly its content: checked and moved
            // into place on the stream worker that ends it.
            streamer->FinishFileAtEnd();
        }
        entry->prepared = r;
    }
    // Started only once every file of the run has been added and its preparation result recorded.
    batch.Start();
}

void quonAsyncBatchDownloadLooseState::OnBatchComplete(void* user, uint32_t slot, uint32_t failed,
                                                       uint32_t files) {
    auto* self = static_cast<quonAsyncBatchDownloadLooseState*>(user);
    quonAsyncStateHold held(self);
    if (failed != 0) QUON_LOG(4, "%u/%u loose files failed during batch download.", failed, files);
    // One run replaces another on the same slot, so running_ stays as it is. Once stored_ holds an
    // error no further run starts, and each slot drops out as its batch ends.
    if (self->nextRun_ < self->runs_.Count() && self->stored_ == QUON_RESULT_SUCCESS)
        return self->StartBatch(slot, self->nextRun_++);
    if (self->running_ != 0) --self->running_;
    if (self->running_ == 0 && self->pending) self->Finish(self->stored_);
}

void quonAsyncBatchDownloadLooseState::OnFileComplete(void* user, const void* record,
                                                      quonResult result) {
    auto* self = static_cast<quonAsyncBatchDownloadLooseState*>(user);
    const auto* loose = static_cast<const quonLooseFileRecord*>(record);
    // Cancelled files are not logged as failures, though they still reach the caller's callback.
    if (result != QUON_RESULT_SUCCESS && result != QUON_RESULT_CANCELLED) {
        char hex[33];
        zcKeyToHexString(hex, loose->info.eKey);
        QUON_LOG(1, "Loose file [%s] failed during batch download. Error (%u): %s", hex,
                 unsigned(result), quonResultTextOr(result));
    }
    quonBatchLooseFileDone done;
    void* owner;
    {
        quonAsyncStateHold held(self);
        // Only a critical result touches stored_ and thereby keeps further runs from starting. Any
        // other failure concerns its own file, and the operation can still succeed.
        if (quonIsCriticalResult(result)) {
            QUON_LOG(4, "Encountered critical download error, stopping batches. Error (%u): %s",
                     unsigned(result), quonResultTextOr(result));
            self->stored_ = quonMergeResults(self->stored_, result);
        }
        // Copied under the hold, so that the call below needs nothing from this state.
        done = self->fileDone_;
        owner = self->user_;
    }
    // The launcher's callback runs without this state's lock (unless the
    // calling thread held it already, as while a batch starts).
    if (done) done(owner, loose, result);
}

void quonAsyncBatchDownloadLooseState::OnFileProgress(void* user, const void* record,
                                                      const quonBatchProgress* progress) {
    auto* self = static_cast<quonAsyncBatchDownloadLooseState*>(user);
    if (self->progress_)
        self->progress_(self->user_, static_cast<const quonLooseFileRecord*>(record), progress);
}

// ---- the end ----

void quonAsyncBatchDownloadLooseState::Finish(quonResult r) {
    if (!pending) return;
    // The result is noted even when the state cannot complete yet. While batches run, that alone
    // stops new runs, and the last OnBatchComplete comes back here with running_ at 0.
    if (r != QUON_RESULT_SUCCESS) stored_ = quonMergeResults(stored_, r);
    // Running batches report to this state: it completes with the last one.
    if (nextStage == kStageDownloading && running_ != 0) return;
    nextStage = kStageDone;
    Complete(stored_);
}

void quonAsyncBatchDownloadLooseState::Cancel() {
    if (!pending || nextStage == kStageDone) return;
    // Nothing has been queued at stage 0, so no later callback would end the operation; it is
    // finished right here.
    if (nextStage == 0) return Finish(QUON_RESULT_CANCELLED);
    // Noted before any request is taken back: a batch that reports during the loop below then
    // finds an error in stored_ and does not start the next run.
    stored_ = quonMergeResults(stored_, QUON_RESULT_CANCELLED);
    if (nextStage != kStageDownloading || batches_ == nullptr) return;
    // Goes over all slots rather than the running ones, as any of them may be idle by now; a slot
    // without a request handler is passed over.
    for (uint32_t i = 0; i < concurrency_; ++i) {
        quonBatchDownload& batch = batches_[i];
        if (batch.request.handler == nullptr) continue;
        // A request taken back while it still waited never completes
        // through the downloader: its files are finished here with nothing,
        // so that each one still reports (cancelled) and the batch reports.
        if (instance->downloadQueue.Cancel(&batch.request)) batch.OnComplete(&batch.request, 0);
    }
}
