#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/zc/zc_array.h"
#include "core/zc/zc_hash_map.h"
#include "quon/src/async_state/async_batch_download_container_state.h"
#include "quon/src/async_state/async_state.h"
#include "quon/src/encoding_table/encoding_table.h"
#include "quon/src/queue/make_resident_queue.h"
#include "quon/src/update/artifact_retries.h"
#include "quon/src/update/build_update_instance.h"
#include "quon/src/update/file_progress_table.h"

class quonAsyncBuildUpdateInitState;
class quonBuildUpdatePlanning;

// What the planning stages of a build update's initialisation work from:
// the manifests the initialisation read (null when not read) and the
// working set whose lists and counters they fill.
struct quonBuildUpdatePlanInput {
    quonInstance* instance;
    quonBuildUpdateInstance* update;
    quonUpdateProgress* progress;
    bool background;
    const uint8_t* targetDownloadManifest;
    uint32_t targetDownloadManifestSize;
    const uint8_t* baseDownloadManifest;  // null without base build or when it failed
    uint32_t baseDownloadManifestSize;
    const uint8_t* targetInstallManifest;
    uint32_t targetInstallManifestSize;
    const uint8_t* baseInstallManifest;
    uint32_t baseInstallManifestSize;
    const quonEncodingTable* baseEncodingTable;  // null when not loaded
    uint32_t* oversizeFiles;                     // per priority, the "O-Files" of the plan
    // Reports the initialisation's progress (throttled); called by the
    // loose-file identifications as they end.
    void (*reportProgress)(void* user);
    void* reportProgressUser;
};

// The planning stages (loose-file preparation and identification, partial
// priorities, download-manifest tracking and classification) run through
// this function when one is installed (tests replace the planning with
// it); without one they run as quonBuildUpdatePlanning's stages.
typedef quonResult (*quonBuildUpdatePlanner)(const quonBuildUpdatePlanInput& input);
extern quonBuildUpdatePlanner quonBuildUpdatePlannerFunction;

// The first step of a build update: reads the base build configuration,
// makes the build's artifacts resident (one container batch, single
// retries), reads the download and install manifests, the encoding tables
// and the patch index, runs the planning, and at its end reports the
// per-priority totals and the plan.
class quonAsyncBuildUpdateInitState : public quonAsyncStagedState,
                                      private quonArtifactRetries::Owner {
public:
    enum : uint32_t {
        kStageBaseConfig = 3,
        kStageBaseConfigWait = 4,
        kStageArtifacts = 5,
        kStageArtifactsWait = 6,
        kStageReads = 7,
        kStageReadsWait = 8,
        kStageLoosePreparation = 9,
        kStagePlanning = 12,
        kStageEndOfPlanning = 16,
        kStageDraining = 17,
    };
    enum : uint32_t {
        kReadBaseDownload = 0,
        kReadBaseInstall = 1,
        kReadTargetDownload = 2,
        kReadTargetInstall = 3,
        kReadKinds = 4,
    };
    static constexpr uint64_t kProgressIntervalNs = 600000000;

    quonAsyncBuildUpdateInitState(quonInstance* instance, quonAsyncCompletionCallback callback,
                                  void* userData, uint64_t opId);
    ~quonAsyncBuildUpdateInitState() override;

    void Destroy() override { DestroyState(this); }
    uint8_t GetOpType() override { return QUON_OP_BUILD_UPDATE_INIT; }
    uint32_t GetResultValue() override { return 0; }
    bool Dump(zcString*) override { return false; }
    void Cancel() override;
    quonResult RunStage(uint32_t stage, bool* pending) override;
    void Finish(quonResult result) override;

    // The working set, the update's progress context and the background
    // flag; then queues stage 3 with a base build, else 5. Under the lock.
    void Start(quonBuildUpdateInstance* update, quonUpdateProgress* progress, bool background);

    quonResult MergedResult() const { return merged_; }

private:
    struct ManifestRead {
        uint8_t* buffer = nullptr;
        uint32_t size = 0;
        uint64_t opId = 0;
    };

    quonResult ReadBaseConfig();
    void BaseConfigEnded(quonResult r);
    quonResult CollectArtifacts(bool* pending);
    void AddArtifact(const quonConfigKeyEntry& entry);
    quonAsyncState* ArtifactState() override { return this; }
    bool ArtifactsStopping() override {
        return nextStage == kStageDraining || nextStage == kStageDone;
    }
    bool ArtifactBatchRunning() override { return childOpId_ != 0; }
    void ReportArtifactProgress() override { ReportProgress(); }
    void ArtifactRetried() override { ++update_->retriedFiles; }
    void ArtifactBatchEnded(quonResult r);
    void ContinueAfterArtifacts() override;
    quonResult StartReads();
    bool LaunchManifestRead(uint32_t kind, const quonConfigKeyEntry& entry);
    bool LaunchETableRead(const quonConfigKeyEntry& entry, quonEncodingTable* table, bool base);
    void ReadEnded(uint64_t opId, quonResult r);
    quonBuildUpdatePlanInput PlanInput();
    quonResult Plan();
    quonResult RunPlanning(uint32_t stage, bool* pending);
    static void OnPlanningResume(void* self, uint32_t stage);
    static void OnPlanningProgress(void* self);
    void ReportProgress();
    void FreeManifest(uint32_t kind);
    // The loose-file storage's buffer of an install manifest read, or null.
    std::vector<uint8_t>* InstallManifestData(uint32_t kind);
    const quonConfigKeyEntry& EffectiveInstall(const quonBuildConfig& build) const;

    static void OnChildComplete(void* self, quonInstance* instance, uint64_t opId);
    static void OnQueueDrained(void* self);

    quonBuildUpdateInstance* update_ = nullptr;
    quonUpdateProgress* progress_ = nullptr;
    bool background_ = false;
    quonResult merged_ = QUON_RESULT_SUCCESS;
    quonFileProgressTable artifactProgress_;
    uint64_t lastReportNs_ = 0;
    bool reported_ = false;
    bool finalReportSent_ = false;
    zcArray<quonInitArtifact> artifacts_;
    zcHashMap<quonKey> artifactKeys_;
    uint64_t childOpId_ = 0;
    bool batchRunning_ = false;
    quonMakeResidentQueue retryQueue_;
    quonArtifactRetries retries_;
    ManifestRead reads_[kReadKinds];
    uint32_t outstandingReads_ = 0;
    bool baseInstallRead_ = false;
    bool baseDownloadRead_ = false;
    uint64_t targetETableOpId_ = 0;
    uint64_t baseETableOpId_ = 0;
    uint64_t patchIndexOpId_ = 0;
    quonEncodingTable baseEncodingTable_;
    bool baseEncodingTableLoaded_ = false;
    uint32_t queuesToDrain_ = 0;
    uint32_t oversizeFiles_[quonBuildUpdateInstance::kPriorities] = {0, 0, 0};
    std::unique_ptr<quonBuildUpdatePlanning> planning_;
};
