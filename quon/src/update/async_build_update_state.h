#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "quon/src/async_state/async_state.h"
#include "quon/src/encoding_table/encoding_table.h"
#include "quon/src/instance_params.h"
#include "quon/src/queue/container_copy_queue.h"
#include "quon/src/queue/make_resident_queue.h"
#include "quon/src/update/build_update_instance.h"
#include "quon/src/update/file_progress_table.h"

struct quonBatchProgress;
struct quonLooseFileRecord;

// One changed loose file of the loose-file report: kind 0 unchanged,
// 1 added, 2 modified, 4 removed.
struct quonLooseFileReportEntry {
    uint8_t kind;
    const char* path;
    quonKey contentKey;
    uint32_t size;
    uint32_t reserved;
    uint8_t fileType;
};

// The three memory budgets of an update, in bytes.
struct quonBuildUpdateMemoryLimits {
    uint64_t containerBatch;
    uint64_t looseBatch;
    uint64_t patch;
};

// 90% of the limit: a tenth of that (at most two receive buffers per
// connection) for each batch download, the rest for patching; a limit too
// low for that gives one buffer per batch and 2 MiB for patching.
quonBuildUpdateMemoryLimits quonComputeBuildUpdateMemoryLimits(uint64_t limit,
                                                               uint32_t receiveBufferSize,
                                                               uint32_t connectionCount);

// Brings the files of one build up to date: checks the instance, sets up
// the working set, runs the initialisation that plans the work, then works
// through the plan priority by priority (extraction, alternate copies,
// container and loose batches, single make-resident requests, patches),
// and ends with one result, a summary line and a timing. It drives its own
// stages on the instance's task scheduler.
class quonAsyncBuildUpdateState : public quonAsyncState {
public:
    enum : uint8_t {
        kStageConstructed = 0,
        kStageInit = 1,
        kStageInitRunning = 2,
        kStageExtract = 3,
        kStageExtractRunning = 4,
        kStageAlternateCopies = 5,
        kStageAlternateCopiesRunning = 6,
        kStageBatch = 7,
        kStageBatchRunning = 8,
        kStageFinishing = 9,
        kStageDone = 10,
    };
    static constexpr uint32_t kConnectionCount = 32;

    quonAsyncBuildUpdateState(quonInstance* instance, quonAsyncCompletionCallback callback,
                              void* userData, uint64_t opId);
    ~quonAsyncBuildUpdateState() override;

    void Destroy() override { DestroyState(this); }
    uint8_t GetOpType() override { return QUON_OP_BUILD_UPDATE; }
    bool Dump(zcString* out) override;
    void Cancel() override;

    // Runs the start checks and queues stage 1, or completes at once.
    // Called once, under the lock, right after the launch.
    void Start(const quonBuildUpdateParams& params);

    uint8_t Stage() const { return stage_; }
    const quonBuildUpdateInstance& Update() const { return update_; }
    const quonBuildUpdateMemoryLimits& Limits() const { return limits_; }
    uint64_t ContainerBatchOpId() const { return containerBatchOpId_; }

private:
    void QueueStage(uint8_t stage);
    void PostTask(quonTaskFunction task);
    static void RunStageTask(void* self);
    void RunStage();
    quonResult StartInitialisation(bool* async);
    quonResult StartExtractCompact(bool* async);
    quonResult StartAlternateCopies(bool* async);
    quonResult StartPriorityBatch(bool* async);
    void Finish(quonResult result);
    void CompleteNow(quonResult result);
    void CancelWork();
    void CheckPriorityDone();
    void PostEndPriority();
    static void EndPriorityTask(void* self);
    void EndPriority();
    void SendSummary();
    void MakeLooseFileReport();
    bool Background() const { return update_.Background(); }

    // A file's progress entry of the current priority, begun when new.
    void Track(const quonKey& key, uint32_t size);
    void RetryContainerFile(const quonFileDescriptor& file, uint8_t urgency, uint8_t type);
    void TrackLoose(const quonLooseFileRecord* record);
    static void OnLooseBatchProgress(void* self, const quonLooseFileRecord* record,
                                     const quonBatchProgress* progress);
    static void OnLooseFileDone(void* self, const quonLooseFileRecord* record, quonResult result);
    bool SettleFileResult(uint32_t p, const quonKey& key, quonResult r);
    void LooseFileDone(const quonLooseFileRecord* record, quonResult r);

    static void OnChildComplete(void* self, quonInstance* instance, uint64_t opId);
    static void OnExtractedFile(void* self, quonLooseFileRecord* record, quonResult result);
    static void OnAlternateCopyProgress(void* self, const quonFileDescriptor* file,
                                        const quonBatchProgress* sizes);
    static void OnAlternateCopyDone(void* self, const quonFileDescriptor* file, quonResult result);
    static void OnFileProgressBegin(void* self, const quonFileInfo* file,
                                    const quonBatchProgress* progress);
    static void OnContainerFileDone(void* self, const quonFileInfo* file, quonResult result);
    static void OnPatchFileDone(void* self, const quonFileInfo* file, quonResult result);
    static void OnFileProgressUpdate(void* self, const quonFileDescriptor* file,
                                     uint64_t downloaded, uint64_t toDownload);
    static void OnLooseFileProgress(void* self, const quonFileDescriptor* file,
                                    const quonLooseMakeResidentProgress* progress);
    static void OnMakeResidentDone(void* self, const quonFileDescriptor* file, uint8_t type,
                                   bool headerOnly, quonResult result);
    static void OnContainerPatchDone(void* self, const quonFileDescriptor* target,
                                     quonResult result);
    static void OnPatchProgress(void* self, const quonFileDescriptor* target, uint64_t written,
                                uint64_t total);
    void ContainerPatchDone(const quonFileDescriptor& target, quonResult r);
    static void OnLoosePatchDone(void* self, quonLooseFileRecord* record, quonResult result);
    void LoosePatchDone(quonLooseFileRecord* record, quonResult r);
    static void OnQueueDrained(void* self);
    static void NotifyProgress(void* self);
    static void ReportProgressTask(void* self);
    void ContainerFileDone(const quonFileInfo* file, quonResult r, bool patchFile);
    void MakeResidentDone(const quonFileDescriptor* file, uint8_t type, bool headerOnly,
                          quonResult r);

    uint8_t stage_ = kStageConstructed;
    uint8_t stageQueued_ = 0;
    quonUpdateProgress progress_;
    quonBuildUpdateInstance update_;
    quonBuildUpdateMemoryLimits limits_{};
    uint64_t initOpId_ = 0;
    std::atomic<uint32_t> notifications_{0};
    uint8_t dirty_[quonBuildUpdateInstance::kPriorities] = {0, 0, 0};
    uint8_t finishDeferred_ = 0;
    quonResult deferredResult_ = QUON_RESULT_SUCCESS;
    uint32_t priority_ = 0;
    quonResult priorityResult_ = QUON_RESULT_SUCCESS;
    uint32_t outstandingCopies_ = 0;
    quonContainerCopyQueue copyQueue_;
    uint32_t outstandingPatches_ = 0;
    uint32_t outstandingRequests_ = 0;
    quonMakeResidentQueue makeResidentQueue_;
    uint64_t extractOpId_ = 0;
    uint8_t containerBatchRunning_ = 0;
    uint64_t containerBatchOpId_ = 0;
    uint8_t looseBatchRunning_ = 0;
    uint64_t looseBatchOpId_ = 0;
    uint64_t startNs_ = 0;
    uint32_t outstandingDrains_ = 0;
    uint8_t finishing_ = 0;
    uint8_t endPosted_ = 0;  // the priority's end task is queued
    // Report tasks posted and not yet ended (under the state's lock). Two can
    // overlap: a new one is posted as soon as the last one has taken its
    // final count, before it takes the lock to end.
    uint32_t reporters_ = 0;
    std::vector<quonFileInfo> batchInfos_;  // what the container batch points at
};

// The library's entry point of a build update: launches the operation on an
// initialised instance and answers its op id; 0 (logged) without one.
uint64_t quonStartBuildUpdate(quonInstance* instance, const quonBuildUpdateParams* params);
