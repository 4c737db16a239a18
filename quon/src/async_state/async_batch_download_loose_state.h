#pragma once

#include <cstdint>
#include <vector>

#include "core/zc/zc_array.h"
#include "quon/src/async_state/async_batch_download_container_state.h"
#include "quon/src/async_state/async_state.h"
#include "quon/src/download/batch_download.h"

struct quonLooseFileStorage;
struct quonLooseFileRecord;

// Callbacks of a loose batch: one file's progress and one file's outcome,
// with the launcher's record of the file.
typedef void (*quonBatchLooseProgress)(void* user, const quonLooseFileRecord* record,
                                       const quonBatchProgress* progress);
typedef void (*quonBatchLooseFileDone)(void* user, const quonLooseFileRecord* record,
                                       quonResult result);

// One loose file of the batch and where it lies on the CDN.
struct quonLooseBatchItem {
    const quonLooseFileRecord* record = nullptr;
    uint32_t group = 0;   // CDN location group (archive)
    uint64_t offset = 0;  // in the CDN archive
};

// Downloads a list of loose files from the CDN with as few requests as
// possible: files that lie back to back in one CDN archive share one ranged
// request, and a memory-bounded number of requests run at a time. Each file
// streams into a loose-file streamer that writes it through the install's
// loose-file storage. Every file's outcome goes to the launcher's callback;
// only a critical result (or a cancellation) stops further requests and
// becomes the operation's result.
class quonAsyncBatchDownloadLooseState : public quonAsyncStagedState {
public:
    enum : uint32_t {
        kStageLookUp = 3,
        kStageLookingUp = 4,
        kStagePlan = 5,
        kStageDownloading = 6
    };
    // The per-file bookkeeping of one batch beside its receive buffer.
    static constexpr uint64_t kBatchExtra = 30720;

    quonAsyncBatchDownloadLooseState(quonInstance* instance, quonAsyncCompletionCallback callback,
                                     void* userData, uint64_t opId);
    ~quonAsyncBatchDownloadLooseState() override;

    void Destroy() override { DestroyState(this); }
    uint8_t GetOpType() override { return QUON_OP_BATCH_DOWNLOAD_LOOSE; }
    bool Dump(zcString* out) override;
    void Cancel() override;
    quonResult RunStage(uint32_t stage, bool* pending) override;
    void Finish(quonResult result) override;

    // The storage and the records (keyed by their E-keys, each once) must
    // outlive the operation. No storage or no files finishes with 3.
    void Initialize(quonLooseFileStorage* storage, uint64_t memoryLimit, void* user,
                    const quonLooseFileRecord* const* records, uint32_t count,
                    quonBatchLooseProgress progress, quonBatchLooseFileDone fileDone);

    // Cuts items sorted by group and offset into runs of files that lie
    // exactly back to back in one archive; a run never passes 4 GiB.
    static void PlanGroups(const zcArray<quonLooseBatchItem>& items,
                           zcArray<quonBatchDownloadGroup>* runs);

    uint32_t Concurrency() const { return concurrency_; }
    const zcArray<quonBatchDownloadGroup>& Runs() const { return runs_; }

private:
    quonResult LookUp();
    static void OnLookupComplete(void* user, quonResult result, uint8_t patch,
                                 zcArray<quonCdnKeyLocations>* locations);
    quonResult PlanBatches();
    void StartBatch(uint32_t slot, uint32_t run);
    static void OnBatchComplete(void* user, uint32_t slot, uint32_t failed, uint32_t files);
    static void OnFileComplete(void* user, const void* record, quonResult result);
    static void OnFileProgress(void* user, const void* record, const quonBatchProgress* progress);

    quonLooseFileStorage* storage_ = nullptr;
    zcArray<quonLooseBatchItem> items_;
    uint32_t concurrency_ = 1;
    quonBatchLooseProgress progress_ = nullptr;
    quonBatchLooseFileDone fileDone_ = nullptr;
    void* user_ = nullptr;
    zcArray<const uint8_t*> keys_;
    quonCdnIndexBatchLookup lookup_;
    zcArray<quonCdnKeyLocations> locations_;
    zcArray<quonBatchDownloadGroup> runs_;
    uint32_t nextRun_ = 0;
    uint32_t running_ = 0;
    quonBatchDownload* batches_ = nullptr;
    quonResult stored_ = QUON_RESULT_SUCCESS;
};
