#pragma once

#include <cstdint>
#include <vector>

#include "core/zc/zc_array.h"
#include "quon/src/async_state/async_state.h"
#include "quon/src/container/container.h"
#include "quon/src/download/batch_download.h"
#include "quon/src/encoding_table/encoding_table.h"
#include "vesk/src/dynamic_container.h"

// One artifact of an instance's initialisation: the file's description and
// the main container's answer for it.
struct quonInitArtifact {
    uint32_t flags = 1;
    quonFileInfo info{};
    uint32_t residency = 0;
    quonContainerLocation location{};
};

// Callbacks of a container batch: one file's progress and one file's outcome,
// with the file's description from the caller's list.
typedef void (*quonBatchContainerProgress)(void* user, const quonFileInfo* file,
                                           const quonBatchProgress* progress);
typedef void (*quonBatchContainerFileDone)(void* user, const quonFileInfo* file, quonResult result);

// One file of a container batch.
struct quonBatchWorkItem {
    const quonFileInfo* file = nullptr;
    uint8_t list = 0;              // 0 first list, 1 second list (patch archives)
    vskDynamicHandle reservation;  // with pre-reserve: where the file is stored
    uint32_t group = 0;            // CDN location group
    uint64_t offset = 0;           // in the CDN archive
};

// One ranged request: files of one location group in offset order.
struct quonBatchDownloadGroup {
    uint8_t list = 0;
    uint32_t group = 0;
    uint64_t start = 0;
    uint64_t length = 0;
    std::vector<uint32_t> items;  // work-item positions
};

// The requests of one container archive, run one after another on one slot.
struct quonBatchDownloadRun {
    uint8_t active = 0;
    uint32_t nextRequest = 0;
    uint32_t endRequest = 0;
    uint32_t slot = 0;
    uint8_t containsSecondList = 0;
};

// Downloads many encoded files from the CDN into the main container with few
// ranged requests: files that lie close together in one CDN archive share a
// request; a bounded number of requests run at a time. Every file's outcome
// goes to the caller's callback of its list; only a critical result stops
// the remaining requests and becomes the operation's result.
class quonAsyncBatchDownloadContainerState : public quonAsyncStagedState {
public:
    enum : uint32_t { kStageLocate = 3, kStageLocating = 4, kStagePlan = 5, kStageRunning = 6 };
    // Receive buffer plus the per-file bookkeeping of one slot.
    static constexpr uint64_t kFileBufferExtra = 30720;
    static constexpr uint64_t kGapLimit = 8192;
    static constexpr double kWasteRatio = 0.05;
    static constexpr uint64_t kWasteCheckLength = 0x4000;

    quonAsyncBatchDownloadContainerState(quonInstance* instance,
                                         quonAsyncCompletionCallback callback, void* userData,
                                         uint64_t opId);
    ~quonAsyncBatchDownloadContainerState() override;

    void Destroy() override { DestroyState(this); }
    uint8_t GetOpType() override { return QUON_OP_BATCH_DOWNLOAD_CONTAINER; }
    uint32_t GetResultValue() override { return 0; }
    bool Dump(zcString* out) override;
    void Cancel() override;
    quonResult RunStage(uint32_t stage, bool* pending) override;
    void Finish(quonResult result) override;

    // Builds one work item per artifact of both lists, then starts. Both
    // lists empty or a callback missing finishes with 3 instead. The lists
    // must outlive the operation. `reserved` is 0.
    void StartFromLists(bool preReserve, uint64_t memoryLimit, uint32_t reserved,
                        quonBatchContainerProgress progress,
                        quonBatchContainerFileDone firstListDone,
                        quonBatchContainerFileDone secondListDone, void* user,
                        const quonInitArtifact* firstList, uint32_t firstCount,
                        const quonInitArtifact* secondList, uint32_t secondCount);
    // For callers with their own records: add the files (first list before
    // second), then Start.
    bool AddWorkItem(const quonFileInfo* file, uint8_t list);
    void Start(bool preReserve, uint64_t memoryLimit, quonBatchContainerProgress progress,
               quonBatchContainerFileDone firstListDone, quonBatchContainerFileDone secondListDone,
               void* user);

    // Plans the ranged requests of items [first, end) in the order given and
    // appends them to `requests`; answers whether any item is of the second
    // list. A request never passes 4 GiB.
    static bool PlanGroups(const zcArray<quonBatchWorkItem>& items, uint32_t first, uint32_t end,
                           zcArray<quonBatchDownloadGroup>* requests);

    uint32_t Concurrency() const { return concurrency_; }
    uint32_t InFlight() const { return inFlight_; }
    const zcArray<quonBatchDownloadGroup>& Requests() const { return requests_; }

private:
    quonResult Locate(bool* pending);
    static void OnLocationsFound(void* user, quonResult result, uint8_t patch,
                                 zcArray<quonCdnKeyLocations>* groups);
    void AssignLocations();
    quonResult ReserveAndPlan();
    quonResult Reserve();
    void StartRequest(uint32_t reportedIndex, uint32_t requestIndex, uint32_t slot);
    static void OnRequestComplete(void* user, uint32_t reportedIndex, uint32_t failed,
                                  uint32_t files);
    static void OnFirstListFileComplete(void* user, const void* record, quonResult result);
    static void OnSecondListFileComplete(void* user, const void* record, quonResult result);
    void FileComplete(const quonFileInfo* file, quonResult result, bool secondList);
    static void OnFileProgress(void* user, const void* record, const quonBatchProgress* progress);
    // One slot stops; the last one finishes the state.
    void SlotDone();

    uint32_t firstCount_ = 0;
    uint32_t secondCount_ = 0;
    zcArray<quonBatchWorkItem> items_;
    bool preReserve_ = false;
    uint32_t concurrency_ = 1;
    quonBatchContainerProgress progress_ = nullptr;
    quonBatchContainerFileDone firstDone_ = nullptr;
    quonBatchContainerFileDone secondDone_ = nullptr;
    void* user_ = nullptr;
    zcArray<const uint8_t*> firstKeys_;
    zcArray<const uint8_t*> secondKeys_;
    quonCdnIndexBatchLookup lookup_;
    zcArray<quonCdnKeyLocations> contentGroups_;
    zcArray<quonCdnKeyLocations> patchGroups_;
    zcArray<quonBatchDownloadGroup> requests_;
    uint32_t nextRequest_ = 0;
    zcArray<quonBatchDownloadRun> runs_;
    quonBatchDownload* slots_ = nullptr;
    uint32_t inFlight_ = 0;
    quonResult merged_ = QUON_RESULT_SUCCESS;
    bool lookupsDone_ = false;
};
