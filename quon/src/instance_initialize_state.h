#pragma once

#include <cstdint>
#include <vector>

#include "core/zc/zc_array.h"
#include "core/zc/zc_hash_map.h"
#include "core/zc/zc_ref_count.h"
#include "core/zc/zc_string.h"
#include "quon/src/async_state/async_batch_download_container_state.h"
#include "quon/src/async_state/async_file_read_state.h"
#include "quon/src/async_state/async_state.h"
#include "quon/src/config/keyring_config.h"
#include "quon/src/container/container.h"
#include "quon/src/encoding_table/encoding_table.h"
#include "quon/src/file_manifest/file_manifest_reader.h"
#include "quon/src/instance_params.h"
#include "quon/src/queue/make_resident_queue.h"
#include "quon/src/update/artifact_retries.h"
#include "quon/src/update/file_progress_table.h"

struct quonConfigKeyEntry;

// The operation whose id quonCreateInstance answers: it starts downloading,
// loads the build configuration and the keyring, opens the main container,
// makes the build's artifacts resident, prepares the CDN index set, loads
// the patch data, opens the file-manifest cache and reads the encoding
// table; on success it sets the instance's initialised flag.
class quonAsyncInstanceInitializeState : public quonAsyncStagedState,
                                         private quonArtifactRetries::Owner {
public:
    enum : uint32_t {
        kStageDownloading = 3,
        kStageConfigurations = 4,
        kStageConfigurationsWait = 5,
        kStageContainer = 6,
        kStageArtifacts = 7,
        kStageCdnIndex = 8,
        kStageCdnIndexWait = 9,
        kStageMissingArtifacts = 10,
        kStageMissingArtifactsWait = 11,
        kStagePatchData = 12,
        kStagePatchDataWait = 13,
        kStageManifests = 14,
        kStageManifestsWait = 15,
        kStageDraining = 16,
    };
    // Bytes a batch download of missing artifacts may hold at once.
    static constexpr uint32_t kArtifactBatchBudget = 1073741824;
    static constexpr uint64_t kProgressIntervalNs = 600000000;
    // Patch-manifest read failures after which patching is given up.
    static constexpr uint32_t kMaxPatchManifestFailures = 3;

    quonAsyncInstanceInitializeState(quonInstance* instance, quonAsyncCompletionCallback callback,
                                     void* userData, uint64_t opId);
    ~quonAsyncInstanceInitializeState() override;

    void Destroy() override { DestroyState(this); }
    uint8_t GetOpType() override { return QUON_OP_INSTANCE_INITIALIZE; }
    bool Dump(zcString* out) override;
    void Cancel() override;
    quonResult RunStage(uint32_t stage, bool* pending) override;
    void Finish(quonResult result) override;

    // Copies the parameters and their texts, installs the instance's callbacks
    // and queues the first stage. Called while the state is locked.
    void Start(const quonInstanceParams& params);

    // Reports the progress table and the CDN index figures to the caller's
    // progress callback, at most every 600 ms unless everything is done.
    void ReportProgress();

    const quonInstanceParams& Params() const { return params_; }
    quonResult MergedResult() const { return merged_; }
    const zcArray<quonInitArtifact>& Artifacts() const { return artifacts_; }
    uint64_t ArtifactBytes() const { return artifactBytes_; }
    uint64_t ResidentArtifactBytes() const { return residentBytes_; }
    uint64_t MissingArtifactBytes() const { return missingBytes_; }

private:
    quonResult StartDownloading();
    quonResult LaunchConfigurations();
    void ConfigurationEnded(uint64_t opId, quonResult result);
    quonResult OpenContainer();
    quonResult CollectArtifacts();
    void AddArtifact(const quonConfigKeyEntry& entry);
    // The patch index or the patch manifest: its own read fetches it.
    bool IsPatchFile(const quonInitArtifact& artifact) const;
    quonResult LaunchCdnIndex();
    void CdnIndexEnded(quonResult result);
    quonResult FetchMissingArtifacts(bool* launched);
    void BatchEnded(quonResult result);
    quonAsyncState* ArtifactState() override { return this; }
    bool ArtifactsStopping() override {
        return nextStage == kStageDraining || nextStage == kStageDone;
    }
    bool ArtifactBatchRunning() override { return !batchDone_; }
    void ReportArtifactProgress() override { ReportProgress(); }
    // After the batch and the last retry: stage 12, or the finish with what
    // was merged.
    void ContinueAfterArtifacts() override;
    quonResult LaunchPatchData(bool* launched);
    void PatchDataEnded(quonResult result);
    quonResult LaunchManifests();
    void ManifestEnded(uint64_t opId, quonResult result);
    // The artifact's description as a file read wants it.
    quonFileInfo InfoOf(const quonConfigKeyEntry& entry) const;

    static void OnChildComplete(void* self, quonInstance* instance, uint64_t opId);
    static void OnCdnIndexProgress(void* self, uint64_t done, uint64_t expected);
    static void OnDrained(void* self);

    quonInstanceParams params_;
    zcString storageDirectory_;
    zcString buildConfigPath_;
    zcString cdnPath_;
    zcString ostrevinKeyName_;
    zcArray<zcString> serverUrls_;
    zcArray<const char*> serverUrlPointers_;
    quonResult merged_ = QUON_RESULT_SUCCESS;

    uint64_t children_[2] = {0, 0};      // the running children of stages 4 to 12
    uint64_t readChildren_[2] = {0, 0};  // stage 14: root manifest, encoding table
    uint32_t outstanding_ = 0;
    zcArray<quonKeyringEntry> keyring_;

    zcArray<quonInitArtifact> artifacts_;
    zcHashMap<quonKey> artifactKeys_;
    quonFileProgressTable progress_;
    uint64_t artifactBytes_ = 0;
    uint64_t residentBytes_ = 0;
    uint64_t missingBytes_ = 0;
    uint64_t cdnIndexDone_ = 0;
    uint64_t cdnIndexTotal_ = 0;
    // Retries single artifacts the batch could not bring.
    quonMakeResidentQueue retryQueue_;
    quonArtifactRetries retries_;
    bool batchDone_ = false;
    uint64_t lastReportNs_ = 0;
    bool reported_ = false;

    quonFileInfo patchInfo_{};  // the patch index or manifest being read
    std::vector<uint8_t> patchManifestData_;
    bool patchFileMissing_ = false;
    uint32_t patchManifestFailures_ = 0;

    quonFileInfo rootInfo_{};
    zcRefPtr<quonFileManifestReader> rootReader_;
    uint8_t* rootArea_ = nullptr;  // where the read puts the manifest's bytes
    quonFileInfo encodingInfo_{};
};
