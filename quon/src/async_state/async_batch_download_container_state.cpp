/*
 * Downloads two lists of files into the container by fetching byte ranges from CDN archives, with
 * neighbouring files merged into one request. Control moves by stages: archive locations are
 * looked up, first for content files and then for patch files, then space is optionally reserved
 * and the ranges are planned, and then the requests run over a fixed set of slots. Lookup and
 * request callbacks enter the state again and drive it onward. The shared merged_ result decides
 * whether a finished slot gets more work, and the operation completes when the last busy slot has
 * drained. Work items must be added before Start is called.
 */
#include "quon/src/async_state/async_batch_download_container_state.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/zc/zc_clock.h"
#include "core/zc/zc_hex.h"
#include "quon/src/download/download_queue.h"
#include "quon/src/file_streamer/container_file_streamer.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/memory.h"

namespace {

quonKey EKeyOf(const quonFileInfo* file) {
    quonKey key;
    std::memcpy(key.bytes, file->eKey, 16);
    return key;
}

bool EKeyLess(const quonBatchWorkItem& a, const quonBatchWorkItem& b) {
    return std::memcmp(a.file->eKey, b.file->eKey, 16) < 0;
}

// Bits 30 and up of a stored location are the container archive's number.
uint64_t ContainerArchive(const quonBatchWorkItem& item) {
    // An offset of 0x80000010 gives archive 2, with 0x10 as the position inside it.
    return item.reservation.span.offset >> 30;
}

}  // namespace

zcWriteLockedRef<quonAsyncBatchDownloadContainerState>
quonAsyncOpRegistry::LaunchBatchDownloadContainer(quonAsyncCompletionCallback callback,
                                                  void* userData) {
    return Launch<quonAsyncBatchDownloadContainerState>(callback, userData);
}

quonAsyncBatchDownloadContainerState::quonAsyncBatchDownloadContainerState(
    quonInstance* instance, quonAsyncCompletionCallback callback, void* userData, uint64_t opId)
    : quonAsyncStagedState(instance, callback, userData, opId),
      items_(quonGetTemporaryAllocator()),
      firstKeys_(quonGetTemporaryAllocator()),
      secondKeys_(quonGetTemporaryAllocator()),
      contentGroups_(quonGetTemporaryAllocator()),
      patchGroups_(quonGetTemporaryAllocator()),
      requests_(quonGetTemporaryAllocator()),
      runs_(quonGetTemporaryAllocator()) {}

// slots_ belongs to this state, from its creation in ReserveAndPlan until here.
quonAsyncBatchDownloadContainerState::~quonAsyncBatchDownloadContainerState() {
    quonDeleteBatchDownloadArray(slots_);
    lookup_.Reset();
}

bool quonAsyncBatchDownloadContainerState::Dump(zcString* out) {
    out->Format("\tStage: %u\n\tInflight Downloads: %u\n", nextStage, inFlight_);
    return true;
}

// Keeps only the pointer, so the file record must outlive the operation, callbacks included. Any
// nonzero list value is stored as 1. Items of list 0 must be added before those of list 1, because
// Locate splits items_ by the two counts alone.
bool quonAsyncBatchDownloadContainerState::AddWorkItem(const quonFileInfo* file, uint8_t list) {
    if (file == nullptr) return false;
    quonBatchWorkItem item;
    item.file = file;
    item.list = list ? 1 : 0;
    // The counts below grow only after a successful push, so their sum stays equal to the number
    // of items.
    if (!items_.PushBack(item)) return false;
    if (item.list)
        ++secondCount_;
    else
        ++firstCount_;
    return true;
}

// Checks the arguments, copies both lists into work items and hands over to Start. The three
// callbacks are required, and a list pointer may be null only when its count is zero. Errors reach
// the caller through the queued finish, since nothing is returned here.
void quonAsyncBatchDownloadContainerState::StartFromLists(
    bool preReserve, uint64_t memoryLimit, uint32_t /*reserved*/,
    quonBatchContainerProgress progress, quonBatchContainerFileDone firstListDone,
    quonBatchContainerFileDone secondListDone, void* user, const quonInitArtifact* firstList,
    uint32_t firstCount, const quonInitArtifact* secondList, uint32_t secondCount) {
    if ((firstCount == 0 && secondCount == 0) || progress == nullptr || firstListDone == nullptr ||
        secondListDone == nullptr || (firstCount != 0 && firstList == nullptr) ||
        (secondCount != 0 && secondList == nullptr)) {
        QueueFinish(QUON_RESULT_INVALID_PARAMETER);
        return;
    }
    // The cast widens the first count before the addition, so two large 32-bit counts do not wrap
    // where size_t has 64 bits.
    if (!items_.Reserve(size_t{firstCount} + secondCount)) {
        QueueFinish(QUON_RESULT_UNKNOWN_FAILURE);
        return;
    }
    for (uint32_t i = 0; i < firstCount; ++i) AddWorkItem(&firstList[i].info, 0);
    for (uint32_t i = 0; i < secondCount; ++i) AddWorkItem(&secondList[i].info, 1);
    Start(preReserve, memoryLimit, progress, firstListDone, secondListDone, user);
}

// Turns the memory limit and the queue's connection limit into a number of slots, stores the
// callbacks and queues the first stage. Progress may be null on this path: StartRequest then
// installs no progress callback.
void quonAsyncBatchDownloadContainerState::Start(bool preReserve, uint64_t memoryLimit,
                                                 quonBatchContainerProgress progress,
                                                 quonBatchContainerFileDone firstListDone,
                                                 quonBatchContainerFileDone secondListDone,
                                                 void* user) {
    quonDownloader* downloader = instance->downloadQueue.Downloader();
    // The assumed memory cost of one download. Without a downloader, the receive buffer counts as
    // zero and only the fixed extra remains.
    const uint64_t fileBuffer =
        uint64_t{downloader ? downloader->GetReceiveBufferSize() : 0} + kFileBufferExtra;
    if (memoryLimit < fileBuffer) {
        QUON_LOG(3, "Memory limit is below minimum for batch download.");
        memoryLimit = fileBuffer;
    }
    // The smaller of two limits wins. With memory for 10 buffers and a maximum concurrency of 3,
    // the candidates are 10 and 2 * 3 = 6, so 6 slots are used.
    const uint64_t byMemory = memoryLimit / fileBuffer;
    const uint64_t byConnections = 2ull * instance->downloadQueue.maximumConcurrency.load();
    // The lower bound of 1 matters when maximumConcurrency is 0: with no slots, no request could
    // ever start.
    concurrency_ = static_cast<uint32_t>(std::max<uint64_t>(1, std::min(byMemory, byConnections)));
    preReserve_ = preReserve;
    progress_ = progress;
    firstDone_ = firstListDone;
    secondDone_ = secondListDone;
    user_ = user;
    QueueStage(kStageLocate);
}

// Only the locate and plan stages run from here. The locating and running stages are left by
// callbacks instead, so reaching them through this switch is an error.
quonResult quonAsyncBatchDownloadContainerState::RunStage(uint32_t stage, bool* pending) {
    switch (stage) {
        case kStageLocate:
            return Locate(pending);
        case kStagePlan: {
            // The state stays pending only if requests are running. When planning fails or finds
            // nothing to start, pending is false and the stage ends at once.
            const quonResult r = ReserveAndPlan();
            *pending = r == QUON_RESULT_SUCCESS && nextStage == kStageRunning;
            return r;
        }
        default:
            return QUON_RESULT_UNKNOWN_FAILURE;
    }
}

// ---------------------------------------------------------------------------
// CDN locations

quonResult quonAsyncBatchDownloadContainerState::Locate(bool* pending) {
    // Each list is sorted within its own part of items_, list 0 first. The key arrays are then
    // filled in the same order, so a position reported by the lookup is also an index into that
    // part. This holds until ReserveAndPlan sorts the items again.
    quonBatchWorkItem* first = items_.Data();
    std::sort(first, first + firstCount_, EKeyLess);
    std::sort(first + firstCount_, first + firstCount_ + secondCount_, EKeyLess);
    if (!firstKeys_.Resize(firstCount_) || !secondKeys_.Resize(secondCount_))
        return QUON_RESULT_UNKNOWN_FAILURE;
    for (uint32_t i = 0; i < firstCount_; ++i) firstKeys_[i] = items_[i].file->eKey;
    for (uint32_t i = 0; i < secondCount_; ++i) secondKeys_[i] = items_[firstCount_ + i].file->eKey;
    // Must be set before the lookup starts, because OnLocationsFound can run inside Start and
    // ignores results that arrive in any other stage.
    nextStage = kStageLocating;
    *pending = true;
    // The lookup completes before Start returns; its completion queues
    // the next stage.
    if (firstCount_ != 0) {
        // One lookup object serves both lists, so they are looked up in turn. The patch list
        // follows from the completion of this call, or starts directly below when there are no
        // content files.
        lookup_.Start(instance, firstKeys_.Data(), firstCount_, 0, OnLocationsFound, this);
    } else {
        lookup_.Start(instance, secondKeys_.Data(), secondCount_, 1, OnLocationsFound, this);
    }
    return QUON_RESULT_SUCCESS;
}

void quonAsyncBatchDownloadContainerState::OnLocationsFound(void* user, quonResult result,
                                                            uint8_t patch,
                                                            zcArray<quonCdnKeyLocations>* groups) {
    auto* self = static_cast<quonAsyncBatchDownloadContainerState*>(user);
    quonAsyncStateHold held(self);
    // Drops a result that arrives once the state is no longer pending or has left the locating
    // stage.
    if (!self->pending || self->nextStage != kStageLocating) return;
    // A failed lookup of either list ends the whole operation, even if the other list was located.
    if (result != QUON_RESULT_SUCCESS) {
        self->merged_ = quonMergeResults(self->merged_, result);
        self->QueueFinish(self->merged_);
        return;
    }
    if (patch) {
        self->patchGroups_.MoveAssign(*groups);
    } else {
        self->contentGroups_.MoveAssign(*groups);
        if (self->secondCount_ != 0) {
            // The lookup does nothing after calling its completion, so the
            // patch-file lookup may start from here.
            self->lookup_.Start(self->instance, self->secondKeys_.Data(), self->secondCount_, 1,
                                OnLocationsFound, self);
            return;
        }
    }
    self->lookup_.Reset();
    self->AssignLocations();
    self->QueueStage(kStagePlan);
}

// Copies archive group and offset into each work item. Patch positions count from the start of the
// second list, so firstCount_ is added: with 3 content files, patch position 2 is item 5.
void quonAsyncBatchDownloadContainerState::AssignLocations() {
    for (uint32_t g = 0; g < contentGroups_.Count(); ++g) {
        for (const quonCdnLocation& location : contentGroups_[g].locations) {
            quonBatchWorkItem& item = items_[location.position];
            item.group = g;
            item.offset = location.offset;
        }
    }
    for (uint32_t g = 0; g < patchGroups_.Count(); ++g) {
        for (const quonCdnLocation& location : patchGroups_[g].locations) {
            quonBatchWorkItem& item = items_[firstCount_ + location.position];
            item.group = g;
            item.offset = location.offset;
        }
    }
    firstKeys_.Release();
    secondKeys_.Release();
}

// ---------------------------------------------------------------------------
// Planning

bool quonAsyncBatchDownloadContainerState::PlanGroups(const zcArray<quonBatchWorkItem>& items,
                                                      uint32_t first, uint32_t end,
                                                      zcArray<quonBatchDownloadGroup>* requests) {
    // Walks items [first, end) once, extending the open group while the next item may join it, and
    // appends the finished groups to requests. Returns whether any item came from the second list.
    // The caller must have sorted the items, since only neighbours are ever merged. An empty range
    // adds nothing and returns false.
    bool second = false;
    if (first >= end) return false;
    quonBatchDownloadGroup group;
    uint64_t waste = 0;
    uint64_t useful = 0;
    auto open = [&](uint32_t index) {
        const quonBatchWorkItem& item = items[index];
        group = quonBatchDownloadGroup();
        group.list = item.list;
        group.group = item.group;
        group.start = item.offset;
        group.length = item.file->encodedSize;
        group.items.push_back(index);
        waste = 0;
        useful = item.file->encodedSize;
        second = second || item.list != 0;
    };
    // Moves the group away, so open must run before group is read again.
    auto close = [&] { requests->PushBack(std::move(group)); };
    open(first);
    for (uint32_t i = first + 1; i < end; ++i) {
        const quonBatchWorkItem& item = items[i];
        // Both fields are compared because group numbers count separately for each list: content
        // group 0 and patch group 0 are different archives.
        if (item.list != group.list || item.group != group.group) {
            close();
            open(i);
            continue;
        }
        const uint64_t groupEnd = group.start + group.length;
        const uint32_t size = item.file->encodedSize;
        // Offsets that overlap or go back never share a request.
        const bool backwards = item.offset < groupEnd;
        // The gap is unsigned and would wrap to a huge value for a backwards offset, hence the
        // zero. Such offsets do occur, as reserved items are sorted by container offset and not by
        // archive offset.
        const uint64_t gap = backwards ? 0 : item.offset - groupEnd;
        const uint64_t newWaste = waste + gap;
        const uint64_t newUseful = useful + size;
        // Share of bytes fetched only to bridge gaps. For a group at 1000 with length 500 and no
        // waste yet, a 300-byte file at 1600 leaves a gap of 100, so the ratio is 100 / 800 =
        // 0.125. If it joins, the group's length becomes 900.
        const double ratio =
            newUseful ? static_cast<double>(newWaste) / static_cast<double>(newUseful) : 0.0;
        // The gap limit applies to every join, but the waste ratio counts only once the group has
        // reached kWasteCheckLength, so a short group is not split for its ratio.
        if (backwards || gap > kGapLimit ||
            (group.length >= kWasteCheckLength && ratio > kWasteRatio) ||
            !quonBatchRangeFits(group.length, gap, size)) {
            close();
            open(i);
            continue;
        }
        waste = newWaste;
        useful = newUseful;
        group.length += gap + size;
        group.items.push_back(i);
    }
    // The loop closes a group only when a new one opens, so the last one is still open here.
    close();
    return second;
}

// Reserves container space for all files in one ReserveBatch call, which pulls keys through
// nextKey and returns results through store. It uses the lookup's positions as item indexes, so it
// must run before ReserveAndPlan sorts items_.
quonResult quonAsyncBatchDownloadContainerState::Reserve() {
    // Offered in location-group order (content groups first), each group's
    // files by archive offset, so that the container lays them out in the
    // order they will arrive.
    std::vector<uint32_t> order;
    order.reserve(items_.Count());
    for (const quonCdnKeyLocations& g : contentGroups_)
        for (const quonCdnLocation& l : g.locations) order.push_back(l.position);
    for (const quonCdnKeyLocations& g : patchGroups_)
        for (const quonCdnLocation& l : g.locations) order.push_back(firstCount_ + l.position);
    struct Context {
        quonAsyncBatchDownloadContainerState* self;
        const std::vector<uint32_t>* order;
        size_t next;
        std::vector<std::pair<quonKey, uint32_t>> byKey;
    } context{this, &order, 0, {}};
    context.byKey.reserve(order.size());
    // store is given a key and no index, so this table leads from the key back to its items. It is
    // sorted for the binary search there.
    for (uint32_t i = 0; i < items_.Count(); ++i)
        context.byKey.push_back({EKeyOf(items_[i].file), i});
    auto keyLess = [](const std::pair<quonKey, uint32_t>& a,
                      const std::pair<quonKey, uint32_t>& b) {
        return std::memcmp(a.first.bytes, b.first.bytes, 16) < 0;
    };
    std::sort(context.byKey.begin(), context.byKey.end(), keyLess);
    auto nextKey = [](void* user, quonKey* key, uint32_t* size) -> bool {
        auto* c = static_cast<Context*>(user);
        // Returning false tells the container that the list has ended.
        if (c->next >= c->order->size()) return false;
        const quonFileInfo* file = c->self->items_[(*c->order)[c->next++]].file;
        *key = EKeyOf(file);
        *size = file->encodedSize;
        return true;
    };
    auto store = [](void* user, const quonKey* key, const vskBatchResult* outcome) {
        auto* c = static_cast<Context*>(user);
        // Finds the first entry with this key. The 0 in the probe plays no part, as the comparison
        // looks at the key bytes only.
        auto it = std::lower_bound(
            c->byKey.begin(), c->byKey.end(), std::pair<quonKey, uint32_t>{*key, 0},
            [](const std::pair<quonKey, uint32_t>& a, const std::pair<quonKey, uint32_t>& b) {
                return std::memcmp(a.first.bytes, b.first.bytes, 16) < 0;
            });
        // A key listed twice gets the same reservation for both items.
        for (; it != c->byKey.end() && it->first == *key; ++it) {
            vskDynamicHandle& handle = c->self->items_[it->second].reservation;
            std::memcpy(handle.key, outcome->key, 16);
            handle.span = outcome->span;
        }
    };
    const int64_t start = zcGetMonotonicTimeNs();
    // Without a main container the result is NOT_FOUND and neither callback runs.
    quonContainer* container = instance->mainContainer;
    const quonResult r = container ? container->ReserveBatch(static_cast<uint32_t>(order.size()),
                                                             nextKey, store, &context)
                                   : quonResult{QUON_RESULT_NOT_FOUND};
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to reserve batch. Error (%u): %s", r, quonResultTextOr(r));
        return r;
    }
    // Whole units only: 2,500,000,000 ns is logged as 2500 ms and 2 s.
    const uint64_t ms = static_cast<uint64_t>(zcGetMonotonicTimeNs() - start) / 1000000ull;
    QUON_LOG(2, "Batch container file reservation took '%llu ms' -or- '%llu s'",
             static_cast<unsigned long long>(ms), static_cast<unsigned long long>(ms / 1000));
    return QUON_RESULT_SUCCESS;
}

// Sorts the items, plans the requests and starts the first ones. With reservations, requests are
// bundled into runs, one for each container archive, and a slot works through a run in order.
// Without them, slots draw from one flat list. Requests refer to items by index, so items_ must
// not be reordered after PlanGroups.
quonResult quonAsyncBatchDownloadContainerState::ReserveAndPlan() {
    requests_.Reserve(4 * (size_t{contentGroups_.Count()} + patchGroups_.Count()));
    quonBatchWorkItem* items = items_.Data();
    const uint32_t count = items_.Count();
    if (preReserve_) {
        const quonResult r = Reserve();
        if (r != QUON_RESULT_SUCCESS) return r;
        // Brings files of the same container archive together, in the order of their reserved
        // places, which the loop below depends on.
        std::stable_sort(items, items + count,
                         [](const quonBatchWorkItem& a, const quonBatchWorkItem& b) {
                             return a.reservation.span.offset < b.reservation.span.offset;
                         });
        // Each pass takes the items [i, j) that share one container archive. Archives 0, 0, 1 give
        // two runs, items 0 to 1 and item 2. Reading the request count before and after PlanGroups
        // gives the run's half-open request range.
        for (uint32_t i = 0; i < count;) {
            uint32_t j = i + 1;
            while (j < count && ContainerArchive(items[j]) == ContainerArchive(items[i])) ++j;
            quonBatchDownloadRun run;
            run.nextRequest = requests_.Count();
            run.containsSecondList = PlanGroups(items_, i, j, &requests_) ? 1 : 0;
            run.endRequest = requests_.Count();
            if (!runs_.PushBack(run)) return QUON_RESULT_UNKNOWN_FAILURE;
            i = j;
        }
        // Runs that hold second-list files go first; the rest keep their planned order.
        std::stable_sort(runs_.begin(), runs_.end(),
                         [](const quonBatchDownloadRun& a, const quonBatchDownloadRun& b) {
                             if (a.containsSecondList != b.containsSecondList)
                                 return a.containsSecondList > b.containsSecondList;
                             return a.nextRequest < b.nextRequest;
                         });
    } else {
        // Second-list files come first here too. Sorting by group and then offset puts files that
        // are close in a CDN archive next to each other, which is what lets PlanGroups merge them.
        std::stable_sort(items, items + count,
                         [](const quonBatchWorkItem& a, const quonBatchWorkItem& b) {
                             if (a.list != b.list) return a.list > b.list;
                             if (a.group != b.group) return a.group < b.group;
                             return a.offset < b.offset;
                         });
        PlanGroups(items_, 0, count, &requests_);
    }
    // Only the archive keys of the groups are needed from here on.
    for (quonCdnKeyLocations& g : contentGroups_) g.locations.Release();
    for (quonCdnKeyLocations& g : patchGroups_) g.locations.Release();

    slots_ = quonNewBatchDownloadArray(instance, concurrency_);
    if (slots_ == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
    // Must come before the first request, since SlotDone finishes the operation only in this
    // stage.
    nextStage = kStageRunning;
    if (preReserve_) {
        // inFlight_ counts busy slots, not requests. All first runs are marked active before any
        // of them starts, so that a completion looking for more work cannot take a run already
        // given to another slot.
        inFlight_ = std::min<uint32_t>(concurrency_, runs_.Count());
        for (uint32_t j = 0; j < inFlight_; ++j) {
            runs_[j].active = 1;
            runs_[j].slot = j;
        }
        for (uint32_t j = 0; j < inFlight_ && inFlight_ != 0; ++j)
            StartRequest(j, runs_[j].nextRequest, j);
    } else {
        inFlight_ = nextRequest_ = std::min<uint32_t>(concurrency_, requests_.Count());
        for (uint32_t i = 0; i < nextRequest_; ++i) StartRequest(i, i, i);
    }
    // Nothing was started, so no completion will arrive to end the operation. RunStage sees this
    // stage and reports that nothing is pending.
    if (inFlight_ == 0) nextStage = kStageDone;
    return QUON_RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Requests

void quonAsyncBatchDownloadContainerState::StartRequest(uint32_t reportedIndex,
                                                        uint32_t requestIndex, uint32_t slot) {
    quonBatchDownloadGroup& request = requests_[requestIndex];
    const zcArray<quonCdnKeyLocations>& groups = request.list ? patchGroups_ : contentGroups_;
    quonBatchDownload& batch = slots_[slot];
    batch.Initialize(reportedIndex, groups[request.group].archiveKey, request.list,
                     static_cast<uint32_t>(request.items.size()), OnRequestComplete,
                     request.list ? OnSecondListFileComplete : OnFirstListFileComplete,
                     progress_ ? OnFileProgress : nullptr, this);
    const quonStreamerProgress progress =
        batch.HasProgress() ? quonBatchDownload::OnFileProgress : nullptr;
    for (uint32_t index : request.items) {
        quonBatchWorkItem& item = items_[index];
        const quonFileInfo* file = item.file;
        quonBatchFile* entry = batch.AddFile(file, EKeyOf(file), file->encodedSize, item.offset);
        if (entry == nullptr) continue;
        auto* streamer = static_cast<quonContainerFileStreamer*>(
            entry->streamer.Emplace(quonFileStreamerVariant::kContainer));
        // A zero-sized span means the item has no reserved place, so the streamer gets no handle.
        // Otherwise the handle points into items_.
        vskDynamicHandle* handle =
            preReserve_ && item.reservation.span.size != 0 ? &item.reservation : nullptr;
        quonResult r;
        // Second-list files are prepared whole, while first-list files are prepared as a span that
        // runs from 0 to the full encoded size.
        if (request.list) {
            r = streamer->PrepareFile(instance, file, quonBatchDownload::OnFileComplete, progress,
                                      entry, handle);
        } else {
            r = streamer->PrepareSpan(instance, file, quonSpan{0, file->encodedSize},
                                      quonBatchDownload::OnFileComplete, nullptr, nullptr, 0, 0,
                                      progress, entry, handle);
        }
        // A failure here stays with this one file: its streamer is cleared, the error is kept in
        // the entry, and the request still starts for the others.
        if (r != QUON_RESULT_SUCCESS) {
            char hex[33];
            zcKeyToHexString(hex, file->eKey);
            QUON_LOG(4, "Failed to prepare file with key %s for streaming. Error (%u): %s", hex, r,
                     quonResultTextOr(r));
            entry->streamer.Clear();
        }
        entry->prepared = r;
    }
    batch.Start();
}

// Gives the freed slot its next request or retires it. The number of failed files is only logged;
// what stops further requests is a merged_ that is no longer success.
void quonAsyncBatchDownloadContainerState::OnRequestComplete(void* user, uint32_t reportedIndex,
                                                             uint32_t failed, uint32_t files) {
    auto* self = static_cast<quonAsyncBatchDownloadContainerState*>(user);
    quonAsyncStateHold held(self);
    if (failed != 0) QUON_LOG(4, "%u/%u files failed during batch download.", failed, files);
    if (self->preReserve_) {
        quonBatchDownloadRun& run = self->runs_[reportedIndex];
        if (self->merged_ != QUON_RESULT_SUCCESS) return self->SlotDone();
        ++run.nextRequest;
        if (run.nextRequest < run.endRequest)
            return self->StartRequest(reportedIndex, run.nextRequest, run.slot);
        // Runs become active in index order, so every run before this one has been taken already
        // and searching forward is enough. With 5 runs and 3 slots, when run 1 ends first, run 3
        // starts in slot 1.
        for (uint32_t k = reportedIndex + 1; k < self->runs_.Count(); ++k) {
            quonBatchDownloadRun& next = self->runs_[k];
            if (next.active) continue;
            next.active = 1;
            next.slot = run.slot;
            return self->StartRequest(k, next.nextRequest, next.slot);
        }
        return self->SlotDone();
    }
    if (self->nextRequest_ >= self->requests_.Count() || self->merged_ != QUON_RESULT_SUCCESS)
        return self->SlotDone();
    // Without runs, the reported index is the slot itself, so it serves as both arguments while
    // the shared counter picks the request.
    self->StartRequest(reportedIndex, self->nextRequest_++, reportedIndex);
}

// Called when a slot gets no more work. The last one to retire passes the collected result to
// Finish.
void quonAsyncBatchDownloadContainerState::SlotDone() {
    if (inFlight_ != 0) --inFlight_;
    if (inFlight_ == 0 && nextStage == kStageRunning) Finish(merged_);
}

// The file's list is known only from which of these two callbacks StartRequest installed.
void quonAsyncBatchDownloadContainerState::OnFirstListFileComplete(void* user, const void* record,
                                                                   quonResult result) {
    static_cast<quonAsyncBatchDownloadContainerState*>(user)->FileComplete(
        static_cast<const quonFileInfo*>(record), result, false);
}

void quonAsyncBatchDownloadContainerState::OnSecondListFileComplete(void* user, const void* record,
                                                                    quonResult result) {
    static_cast<quonAsyncBatchDownloadContainerState*>(user)->FileComplete(
        static_cast<const quonFileInfo*>(record), result, true);
}

// Reports one file to the caller. An ordinary failure affects that file alone, while a critical
// one is merged into merged_ and so keeps slots from taking new requests. Cancelled files are
// reported but not logged as failures.
void quonAsyncBatchDownloadContainerState::FileComplete(const quonFileInfo* file, quonResult result,
                                                        bool secondList) {
    if (result != QUON_RESULT_SUCCESS && result != QUON_RESULT_CANCELLED) {
        char hex[33];
        zcKeyToHexString(hex, file->eKey);
        QUON_LOG(1, "File [%s] failed during batch download. Error (%u): %s", hex, result,
                 quonResultTextOr(result));
    }
    quonBatchContainerFileDone done;
    void* user;
    {
        quonAsyncStateHold held(this);
        if (quonIsCriticalResult(result)) {
            QUON_LOG(4, "Encountered critical download error, stopping batches. Error (%u): %s",
                     result, quonResultTextOr(result));
            merged_ = quonMergeResults(merged_, result);
        }
        done = secondList ? secondDone_ : firstDone_;
        user = user_;
    }
    // The caller's callback runs without this state's lock (unless the
    // calling thread held it already, as when a request starts).
    done(user, file, result);
}

void quonAsyncBatchDownloadContainerState::OnFileProgress(void* user, const void* record,
                                                          const quonBatchProgress* progress) {
    auto* self = static_cast<quonAsyncBatchDownloadContainerState*>(user);
    if (self->progress_)
        self->progress_(self->user_, static_cast<const quonFileInfo*>(record), progress);
}

// ---------------------------------------------------------------------------
// End

void quonAsyncBatchDownloadContainerState::Finish(quonResult r) {
    // Success is not merged, so an error recorded earlier still decides the final result.
    if (r != QUON_RESULT_SUCCESS) merged_ = quonMergeResults(merged_, r);
    // Running requests report to this state: it completes with the last one.
    if (nextStage == kStageRunning && inFlight_ != 0) return;
    // Set before Complete, so that a Cancel arriving from then on returns at once.
    nextStage = kStageDone;
    Complete(merged_);
}

// At stage 0 the operation finishes immediately. Later, the cancellation is recorded in merged_,
// and if requests are running, each one still waiting in the queue is withdrawn. Those that cannot
// be withdrawn end through their normal completion.
void quonAsyncBatchDownloadContainerState::Cancel() {
    if (nextStage == kStageDone || !pending) return;
    if (nextStage == 0) {
        Finish(QUON_RESULT_CANCELLED);
        return;
    }
    // Recorded before any slot is touched: the completions triggered below reach
    // OnRequestComplete, which would otherwise refill the slot with a new request.
    merged_ = quonMergeResults(merged_, QUON_RESULT_CANCELLED);
    if (nextStage != kStageRunning || slots_ == nullptr) return;
    for (uint32_t i = 0; i < concurrency_; ++i) {
        quonBatchDownload& slot = slots_[i];
        // Slots without a handler hold no request to take back. There may be more slots than
        // requests, so some may never have been used.
        if (slot.request.handler == nullptr) continue;
        // A request taken back while it still waited never completes
        // through the downloader: its files are finished here with
        // nothing, so that each one still reports (cancelled) and the slot
        // reports its batch.
        if (instance->downloadQueue.Cancel(&slot.request)) slot.OnComplete(&slot.request, 0);
    }
}
