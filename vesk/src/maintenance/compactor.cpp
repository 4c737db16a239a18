/*
 * Shrinks the archives of a container by moving key spans within them and cutting each file at its
 * new end. Start validates and scans the index, plans the work and runs the archive merge, whose
 * completion begins the moves. From there each successful move calls ScheduleMoves again, which
 * queues more until the mover takes no more, the stack is empty or stop_ is set. scheduler_ guards
 * the stack, the task pool, the in-flight count and the stop flag. The run ends once nothing is in
 * flight; Finish waits for that, validates the index again and folds the results into one.
 */
#include "vesk/src/maintenance/compactor.h"

#include <algorithm>

#include "vesk/src/archive_file_accessor.h"
#include "vesk/src/dynamic/container_index.h"
#include "vesk/src/dynamic_storage.h"
#include "vesk/src/log.h"

namespace {

constexpr uint64_t kArchive = uint64_t{1} << kVskArchiveBits;

// A segment header entry: 30 bytes at one of the 16 places below 480.
bool IsSegmentHeaderSpan(const vskSpan& span) {
    const uint64_t position = span.offset & (kArchive - 1);
    return span.size == 30 && position < kVskSegmentHeaderSize && position % 30 == 0;
}

}  // namespace

// Walks back from the last span, so the spans must be sorted by offset. It stops at the first one
// that fits the file: with a file of 1000 bytes and spans ending at 900 and 1200, a second key
// with nothing but its header resident is deleted, and the first then ends the loop.
vskResult vskCheckArchiveTail(vskDynamicContainer* container, bool locksHeld,
                              vskCompactionArchive* record, const uint8_t (*keys)[16]) {
    while (!record->spans.empty()) {
        const vskArchiveSpan s = record->spans.back();
        if (s.End() <= record->fileSize) return vskResult_Success;
        const uint8_t* key = keys[s.keyIndex];
        std::vector<vskSpan> resident;
        vskResult r = vskGetResidentSpans(container, locksHeld, key, &resident);
        if (r != vskResult_Success) return r;
        const bool empty = resident.empty() || (resident.size() == 1 && resident[0].offset == 0 &&
                                                resident[0].size == 30);
        if (!empty) {
            const vskSpan& last = resident.back();
            // A span may reach past the file's end as long as its resident bytes don't. In a file
            // of 1000 bytes a span at 800 with 150 resident bytes passes, while one with 300 ends
            // at 1100 and has lost data.
            if (s.offset + last.offset + last.size > record->fileSize) {
                vskLog(4, "Detected truncated resident span in archive %u; aborting compaction.",
                       record->archive);
                return vskResult_NeedsRepair;
            }
            return vskResult_Success;
        }
        // Only its header ever reached the file: the key goes.
        r = locksHeld
                ? container->index.DeleteKeyHeld(key, 0)
                : container->index.DeleteKeys(reinterpret_cast<const uint8_t(*)[16]>(key), 1, 0);
        if (r != vskResult_Success) return r;
        // The record stays in step with the index. The key array is not shrunk, so the keyIndex of
        // the other spans stays valid.
        record->usedBytes -= s.size;
        record->spans.pop_back();
    }
    return vskResult_Success;
}

vskCompactor::vskCompactor(vskDynamicContainer* container)
    : container_(container),
      mover_(container),
      merger_(container, &mover_),
      tailRelease_(container->storage) {
    init_.start = vskCompactionNow();
}

// Frees parked and pooled tasks only. A task in flight is owned by its pending completion, so the
// compactor must not be destroyed before the run is done.
vskCompactor::~vskCompactor() {
    delete delayed_;
    for (Task* t : pool_) delete t;
}

vskResult vskCompactor::Start(const vskCompactionOptions& o, vskCompactionCompleteCallback callback,
                              void* userData) {
    options.memoryLimit = o.memoryLimit;
    options.moveEfficiencyWeight = o.moveEfficiencyWeight;
    options.freeSpaceWeight = o.freeSpaceWeight;
    options.reclaimSizeWeight = o.reclaimSizeWeight;
    options.minimumEfficiency = o.minimumEfficiency;
    options.mergeThreshold = o.mergeThreshold;
    callback_ = callback;
    userData_ = userData;
    tracker.minimumEfficiency = o.minimumEfficiency;
    tracker.progressCallback = o.progressCallback;
    tracker.progressUserData = o.progressUserData;
    tracker.timeBudget = false;
    tracker.record = vskCompactionProgress{};
    algorithms.clear();
    algorithms.push_back(std::make_unique<vskDefrag>());
    algorithms.push_back(std::make_unique<vskFillHoles>());
    const vskResult r = Initialize();
    if (r != vskResult_Success) {
        vskLog(4, "Failed to initialize information necessary to run compaction.");
        // Nothing is in flight: a Finish answers the failure instead of
        // waiting for an end that never comes.
        {
            std::lock_guard<std::mutex> hold(scheduler_);
            result_ = r;
        }
        // The callback is not called here; the caller learns of the failure from the return value.
        SetDone();
        return r;
    }
    vskLog(2, "Starting Archive Merge");
    // Set before the merger is started, since the moves begin nowhere but in OnMergeComplete.
    merger_.SetCallbacks(OnMergeComplete, OnMergeProgress, this);
    if (merger_.CandidateCount() >= 2) {
        merger_.Run(false);
    } else {
        merger_.Finish();
    }
    return vskResult_Success;
}

// Scans, plans the merge, evaluates each archive and leaves in records_ just those worth
// compacting, best first. Nothing has been moved when it returns, but archives that were dropped
// from the list may already have been truncated.
vskResult vskCompactor::Initialize() {
    init_ = vskStopwatch{vskCompactionNow(), 0};
    if (options.mergeThreshold < 0.0 || options.mergeThreshold > 0.4) {
        vskLog(4, "Invalid archive merge threshold %.2f. Must be in range of [%.2f, %.2f].",
               options.mergeThreshold, 0.0, 0.4);
        return vskResult_InvalidParam;
    }
    vskResult r = ScanArchives();
    if (r != vskResult_Success) return r;
    r = mover_.Initialize(locksHeld, options.memoryLimit,
                          reinterpret_cast<const uint8_t(*)[16]>(keys_.data()),
                          static_cast<uint32_t>(keys_.size()));
    if (r != vskResult_Success) return r;
    // No merge is planned while the caller holds the index's locks. Otherwise the plan gets
    // records_ by pointer and may change it, so it comes before the archives are evaluated.
    if (!locksHeld) {
        merger_.Plan(&records_, options.mergeThreshold);
        std::lock_guard<std::mutex> hold(tracker.lock);
        tracker.record.archiveBytes += merger_.archiveBytes;
        tracker.record.initialFreeBytes += merger_.freedBytes;
        tracker.record.bytesRecoverable += merger_.freedBytes;
        tracker.totalInitialFree += merger_.freedBytes;
        tracker.totalBytesToMove += merger_.bytesToMove;
        tracker.totalKeysToMove += merger_.keysToMove;
        tracker.record.mergedArchives = static_cast<uint32_t>(merger_.Deleted().size());
    }
    for (vskCompactionArchive& record : records_) {
        vskEvaluateCompaction(options, algorithms, &record);
        tracker.AddArchive(record);
    }
    tracker.LogEstimate(options.moveEfficiencyWeight, options.freeSpaceWeight,
                        options.reclaimSizeWeight, &container_->stats);
    // Descending order lets the loop below stop at the first archive that falls short: with a
    // minimum of 0.5 and efficiencies of 0.9, 0.6 and 0.3, all with work to do, keep ends at 2.
    std::stable_sort(records_.begin(), records_.end(),
                     [](const vskCompactionArchive& a, const vskCompactionArchive& b) {
                         return a.efficiency > b.efficiency;
                     });
    size_t keep = 0;
    while (keep < records_.size()) {
        const vskCompactionArchive& a = records_[keep];
        if (!a.plan || !a.plan->HasWork() || a.efficiency < options.minimumEfficiency) break;
        ++keep;
    }
    for (size_t i = keep; i < records_.size(); ++i) {
        // Its plan is not run: the archive keeps every span.
        records_[i].plan.reset();
        // Without a plan the file is cut at the end of its present data. With the plan still there
        // it could be cut at a newEnd that counts on moves which never run, and spans past it
        // would be lost.
        TruncateArchive(&records_[i]);
    }
    records_.resize(keep);
    vskStatsElapsed(&container_->stats, 1.0f, "dynamic.compaction.time.init", &init_);
    if (tracker.timeBudget) {
        tracker.CheckTimeBudget(0);
        tracker.startTime = vskCompactionNow();
    } else if (tracker.progressCallback) {
        tracker.progressCallback(tracker.progressUserData, 0, tracker.totalBytesToMove);
    }
    return vskResult_Success;
}

// Builds one record for each archive file on disk and hands every key's span to the record of its
// archive. A span without a file ends the scan with NeedsRepair, except for segment header keys
// left by a merge.
vskResult vskCompactor::ScanArchives() {
    vskContainerIndex* index = &container_->index;
    vskResult r = index->ValidateSpans(!locksHeld);
    if (r != vskResult_Success) {
        vskLog(4, "Container failed validation before compaction. Error(%u): %s",
               static_cast<uint32_t>(r), vskResultToString(r));
        return r;
    }
    uint32_t n = 0;
    // The first scan passes no buffers and only counts, so that the arrays can be sized for the
    // second.
    r = index->ScanKeys(nullptr, nullptr, 0, &n, !locksHeld);
    if (r != vskResult_Success) return r;
    keys_.assign(n, {});
    spans_.assign(n, vskSpan{});
    uint32_t filled = 0;
    r = index->ScanKeys(reinterpret_cast<uint8_t(*)[16]>(keys_.data()), spans_.data(), n, &filled,
                        !locksHeld);
    if (r != vskResult_Success) return r;
    // Keys added between the two scans are not compacted.
    n = std::min(n, filled);
    keys_.resize(n);
    spans_.resize(n);
    uint8_t presence[kVskMaxArchives];
    uint32_t present = 0;
    if (!vskScanArchiveFiles(container_->storage->DataDirectory(), presence, &present)) {
        vskLog(4, "Failed to iterate through archives in container.");
        return vskResult_IOError;
    }
    // Maps an archive number to its index in records_, or -1 if it has no file: with files 0 and 2
    // present, slots 0 to 2 are 0, -1 and 1.
    int32_t slot[kVskMaxArchives];
    records_.clear();
    records_.reserve(present);
    for (uint32_t a = 0; a < kVskMaxArchives; ++a) {
        slot[a] = -1;
        if (!presence[a]) continue;
        vskCompactionArchive record;
        record.archive = a;
        r = container_->storage->GetArchiveSize(a, &record.fileSize);
        if (r != vskResult_Success) {
            vskLog(4, "Failed to query file size of segment %u. Error(%u) : %s", a,
                   static_cast<uint32_t>(r), vskResultToString(r));
            return vskResult_IOError;
        }
        if (record.fileSize < kVskSegmentHeaderSize) {
            vskLog(4, "Segment %u truncated below segment header; aborting compaction.", a);
            return vskResult_NeedsRepair;
        }
        slot[a] = static_cast<int32_t>(records_.size());
        records_.push_back(std::move(record));
    }
    for (uint32_t i = 0; i < n; ++i) {
        // An offset is the archive number times 2^30 plus the position in the file, so the shift
        // gives the archive and the mask below the position, which always fits 32 bits.
        const uint64_t archive = spans_[i].offset >> 30;
        if (archive < kVskMaxArchives && slot[archive] < 0 && IsSegmentHeaderSpan(spans_[i])) {
            // A merge deleted the file and stopped before its header keys.
            r = DropSegmentHeaderKey(keys_[i].data());
            if (r != vskResult_Success) return r;
            continue;
        }
        if (archive >= kVskMaxArchives || slot[archive] < 0) return vskResult_NeedsRepair;
        vskCompactionArchive& record = records_[static_cast<size_t>(slot[archive])];
        record.spans.push_back(
            {static_cast<uint32_t>(spans_[i].offset & (kArchive - 1)), spans_[i].size, i});
        record.usedBytes += spans_[i].size;
    }
    for (vskCompactionArchive& record : records_) {
        if (record.spans.empty()) continue;
        // The tail check looks at the back of the list and relies on this order.
        record.SortSpans();
        r = vskCheckArchiveTail(container_, locksHeld, &record,
                                reinterpret_cast<const uint8_t(*)[16]>(keys_.data()));
        if (r != vskResult_Success) return r;
    }
    return vskResult_Success;
}

// Passes the single 16 byte key as an array of one. A failure is logged here and ends the scan.
vskResult vskCompactor::DropSegmentHeaderKey(const uint8_t* key) {
    // Segment header keys live one table after their natural bucket.
    const vskResult r =
        locksHeld ? container_->index.DeleteKeyHeld(key, 1)
                  : container_->index.DeleteKeys(reinterpret_cast<const uint8_t(*)[16]>(key), 1, 1);
    if (r != vskResult_Success)
        vskLog(4, "Failed to remove segment header key of a deleted archive. Error(%u): %s",
               static_cast<uint32_t>(r), vskResultToString(r));
    return r;
}

// Cuts at the plan's new end if the archive is worth compacting, else at the end of its data. A
// plan's new end may be used only after its last move has completed, as sources past it hold live
// bytes until then.
void vskCompactor::TruncateArchive(vskCompactionArchive* record) {
    uint64_t target = record->DataEnd();
    if (record->plan && record->efficiency >= options.minimumEfficiency)
        target = record->plan->newEnd;
    // An archive without data keeps its file as it is, and a target of a full archive or more
    // leaves nothing to cut.
    if (target == 0 || target >= kArchive) return;
    // A failed cut costs only disk space, so it is logged and counted but does not fail the run.
    const vskResult r = container_->storage->SetArchiveSize(record->archive, target);
    if (r != vskResult_Success) {
        vskLog(4, "Failed to truncate Archive %u. Error(%u) : %s", record->archive,
               static_cast<uint32_t>(r), vskResultToString(r));
        vskStatsCounter(&container_->stats, 1.0f, "dynamic.compaction.error.truncate_archive", 1);
    }
}

// Any failure of the merge, cancellation included, ends the run without a single compaction move,
// and completed_ stays false.
void vskCompactor::OnMergeComplete(void* userData, vskResult result) {
    auto* self = static_cast<vskCompactor*>(userData);
    vskLog(2, "Archive Merge Completed");
    if (result != vskResult_Success) {
        if (result != vskResult_Canceled)
            vskLog(4, "Archive merging failed. Error(%u) : %s", static_cast<uint32_t>(result),
                   vskResultToString(result));
        std::unique_lock<std::mutex> hold(self->scheduler_);
        self->result_ = vskFoldResult(self->result_, result);
        self->Complete(hold);
        return;
    }
    self->tracker.AddFreedBytes(self->merger_.freedBytes);
    self->StartCompaction();
}

void vskCompactor::OnMergeProgress(void* userData, uint64_t bytes) {
    auto* self = static_cast<vskCompactor*>(userData);
    if (!self->tracker.AddMovedBytes(bytes)) self->Cancel();
}

void vskCompactor::StartCompaction() {
    vskLog(2, "Starting Compaction");
    // Neither the transfer clock nor the tail release has been started yet, so this path signals
    // the end directly instead of going through Complete.
    if (records_.empty()) {
        {
            std::lock_guard<std::mutex> hold(scheduler_);
            completed_ = true;
        }
        NotifyDone();
        return;
    }
    {
        std::lock_guard<std::mutex> hold(scheduler_);
        stack_.clear();
        // The stack and the tasks keep pointers into records_, which must not be resized from here
        // on.
        for (vskCompactionArchive& record : records_) stack_.push_back(&record);
        transfer_ = vskStopwatch{vskCompactionNow(), 0};
        transferStarted_ = true;
    }
    // No stale cached block may be served for moved data.
    container_->storage->DropReadCache();
    for (const vskCompactionArchive& record : records_) tailRelease_.AddHoles(record);
    ScheduleMoves(nullptr);
}

// Takes back a finished task, if there is one, and queues moves until something stops it. The lock
// is held across the calls to the mover, and OnMoveComplete takes the same lock, so the mover must
// not run the completion inside Move.
void vskCompactor::ScheduleMoves(Task* finished) {
    std::unique_lock<std::mutex> hold(scheduler_);
    if (finished) {
        pool_.push_back(finished);
        --inFlight_;
    }
    if (stop_) {
        // After a stop no new moves are queued; the ones in flight drain and the last of them
        // completes the run.
        if (inFlight_ == 0) return Complete(hold);
        return;
    }
    while (!stop_) {
        // A parked move goes first, because it was already taken from its plan and NextMove is not
        // asked for it again.
        Task* task = delayed_;
        delayed_ = nullptr;
        if (!task) {
            if (stack_.empty()) break;
            vskCompactionArchive* record = stack_.back();
            bool last = false;
            const vskCompactionMove* move = record->plan->NextMove(&last);
            if (!move) {
                vskLog(4, "Segment '%d', has zero work, skipping.",
                       static_cast<int>(record->archive));
                stack_.pop_back();
                continue;
            }
            if (last) stack_.pop_back();  // back when its batch has completed
            if (pool_.empty()) {
                task = new Task{this, record, move};
            } else {
                task = pool_.back();
                pool_.pop_back();
                *task = Task{this, record, move};
            }
        }
        ++inFlight_;
        const vskCompactionArchive* record = task->record;
        // The destination is a container offset: position 480 in archive 2 becomes 2147484128. The
        // archive number is widened before the shift, which would overflow 32 bits from archive 4
        // on.
        vskResult r = mover_.Move(record->archive, task->move->spans.data(),
                                  static_cast<uint32_t>(task->move->spans.size()),
                                  (uint64_t{record->archive} << 30) + task->move->destination,
                                  OnMoveComplete, task);
        if (r == vskResult_Success) continue;
        --inFlight_;
        if (r == vskResult_Canceled) {
            // Canceled is taken as a refusal for now if other moves are in flight, since a
            // completion will call this method again. With none in flight nothing would ever retry
            // the move, so it becomes an error.
            if (inFlight_ > 0) {
                delayed_ = task;  // a completion retries it
                break;
            }
            vskLog(4, "Failed to queue delayed move with none in flight.");
            r = vskResult_UnspecifiedError;
        }
        vskLog(4, "Failed to compact Archive %u. Error(%u) : %s", record->archive,
               static_cast<uint32_t>(r), vskResultToString(r));
        stop_ = true;
        task->record->result = r;
        pool_.push_back(task);
        break;
    }
    if (!delayed_ && inFlight_ == 0) {
        completed_ = true;
        // Nothing may touch the compactor after this call, because Finish may return and its owner
        // may destroy it. Complete has released the lock by then, so hold's destructor leaves the
        // mutex alone.
        return Complete(hold);
    }
}

void vskCompactor::OnMoveComplete(void* userData, vskResult result, uint32_t bytes) {
    Task* task = static_cast<Task*>(userData);
    vskCompactor* self = task->compactor;
    vskCompactionArchive* record = task->record;
    if (result != vskResult_Success) {
        vskLog(4, "Failed to compact Archive %u. Error(%u) : %s", record->archive,
               static_cast<uint32_t>(result), vskResultToString(result));
        // Only the first error sets things in motion, but each failed move is folded into its
        // archive's result. The failed task is returned here, as ScheduleMoves is not called on
        // this path.
        std::unique_lock<std::mutex> hold(self->scheduler_);
        self->stop_ = true;
        self->mover_.Cancel();
        record->result = vskFoldResult(record->result, result);
        --self->inFlight_;
        self->pool_.push_back(task);
        if (self->inFlight_ == 0) self->Complete(hold);
        return;
    }
    uint64_t freed = 0;
    {
        std::unique_lock<std::mutex> hold(self->scheduler_);
        vskCompactionPlan* plan = record->plan.get();
        // Only source bytes past the new end count as freed. With a new end of 1000, a move from
        // 1200 to 1500 frees 300 bytes, one from 800 to 1100 frees 100 and one ending at 1000
        // none.
        const uint32_t first = task->move->First(), end = task->move->End(), n = plan->newEnd;
        if (first >= n) {
            freed = end - first;
        } else if (end > n) {
            freed = end - n;
        }
        record->freed += static_cast<uint32_t>(freed);
        // The move is read for the last time here, before CompleteMove, which may take the plan on
        // to its next batch.
        self->tailRelease_.AddMoved(*record, *task->move);
        const vskCompactionPlan::Step step = plan->CompleteMove();
        // ScheduleMoves took the archive off the stack with the last move of the batch, so it goes
        // back on for the next one.
        if (step == vskCompactionPlan::Step::kNextBatch) {
            self->stack_.push_back(record);
        } else if (step == vskCompactionPlan::Step::kDone) {
            // The plan is done and no other task uses this record, so the file can be cut without
            // holding up the scheduler.
            hold.unlock();
            self->TruncateArchive(record);
            // The archive's freed total ends equal to its recoverable bytes.
            if (plan->recoverable > record->freed) {
                // Holes past the new end are never the source of a move, so the rest is added now:
                // with 1000 bytes recoverable and 900 counted, 100 more are reported.
                freed += plan->recoverable - record->freed;
                record->freed = plan->recoverable;
            }
        }
    }
    self->tracker.AddFreedBytes(freed);
    // Must run without scheduler_, which Cancel takes itself.
    if (!self->tracker.AddMovedBytes(bytes)) self->Cancel();
    // Comes last, because the task counts as in flight until this call. No other thread can
    // therefore complete the run while this one still uses the compactor.
    self->ScheduleMoves(task);
}

// Expects the lock to be held and nothing in flight, and returns with the lock released.
void vskCompactor::Complete(std::unique_lock<std::mutex>& hold) {
    vskLog(2, "Compaction Completed");
    delete delayed_;
    delayed_ = nullptr;
    if (vsk::AlignedBufferCache* cache = container_->storage->Accessor().Cache())
        cache->disabled = false;
    transfer_.end = vskCompactionNow();
    hold.unlock();
    // The release thread is ended before anyone is told of the end, so it can't outlive the
    // compactor or its storage.
    tailRelease_.Stop();
    NotifyDone();
}

void vskCompactor::NotifyDone() {
    // Finish may return and the compactor go as soon as the event is set.
    const vskCompactionCompleteCallback callback = callback_;
    void* const userData = userData_;
    void* const container = container_;
    SetDone();
    if (callback) callback(userData, container);
}

// Notifies under the lock, so that a waiter can't wake and destroy the condition variable while it
// is still in use.
void vskCompactor::SetDone() {
    std::lock_guard<std::mutex> hold(doneLock_);
    done_ = true;
    doneChanged_.notify_all();
}

// Only asks for the stop and does not wait; the run ends when the last move in flight has come
// back. The lock is dropped before the merger is called, whose completion callback takes it too.
void vskCompactor::Cancel() {
    {
        std::lock_guard<std::mutex> hold(scheduler_);
        stop_ = true;
        cancelled_ = true;
    }
    merger_.Cancel();
    mover_.Cancel();
}

// Blocks until the run is done, so Start must have been called first. It may be called after a
// failed Start as well, which has already set the event.
vskCompactionProgress vskCompactor::Finish(bool* completed) {
    {
        std::unique_lock<std::mutex> hold(doneLock_);
        doneChanged_.wait(hold, [&] { return done_; });
    }
    std::unique_lock<std::mutex> hold(scheduler_);
    uint32_t result = result_;
    for (const vskCompactionArchive& record : records_)
        if (record.result != 0) result = vskFoldResult(result, record.result);
    vskCompactionProgress out = tracker.Snapshot();
    // Guards the unsigned subtraction: 120 bytes moved of 100 planned leave 0 and not a huge
    // number.
    out.bytesRemaining =
        tracker.totalBytesToMove > out.bytesMoved ? tracker.totalBytesToMove - out.bytesMoved : 0;
    vskResult r = container_->index.ValidateSpans(!locksHeld);
    if (r != vskResult_Success) {
        vskLog(4, "Container failed validation after compaction. Error(%u): %s",
               static_cast<uint32_t>(r), vskResultToString(r));
        // A damaged index outranks whatever result the moves had.
        result = vskResult_NeedsRepair;
    }
    // A caller holding the index's locks (the LRU pass) holds the allocation
    // lock as well.
    if (locksHeld)
        container_->index.RebuildFreeSpaceHeld();
    else
        container_->index.RebuildFreeSpace();
    // A run that never reached the moves is timed from its initialization.
    vskStopwatch elapsed = transferStarted_ ? transfer_ : init_;
    elapsed.end = vskCompactionNow();
    if (cancelled_) {
        vskStatsElapsed(&container_->stats, 1.0f, "dynamic.compaction.time.data_transfer_cancel",
                        &elapsed);
    } else if (result == 0) {
        vskStatsElapsed(&container_->stats, 1.0f, "dynamic.compaction.time.data_transfer_success",
                        &elapsed);
    }
    // An error found before outranks the cancellation, which is reported only if nothing else went
    // wrong.
    if (cancelled_ && result == 0) result = vskResult_Canceled;
    if (completed) *completed = completed_;
    result_ = result;
    out.result = result;
    return out;
}
