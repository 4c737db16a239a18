/*
 * Carries a build update from its configuration keys to a finished plan, one stage at a time:
 * optional base configuration, artifacts, reads, planning, summary. A stage either names the next
 * one in nextStage or launches children, which hold a reference to the state and come back through
 * OnChildComplete under its lock. Failures on the target build's side gather in merged_ and end
 * the run, while a failed base read only drops that input. Start must come first because the
 * stages dereference update_, and Finish drains the retry queue and the planning before the state
 * completes.
 */
#include "quon/src/update/async_build_update_init_state.h"

#include <cstring>
#include <vector>

#include "core/time/time.h"
#include "core/zc/zc_hex.h"
#include "quon/src/async_state/async_config_initialize_state.h"
#include "quon/src/async_state/async_e_table_init_state.h"
#include "quon/src/async_state/async_file_read_state.h"
#include "quon/src/async_state/async_patch_index_read_state.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/memory.h"
#include "quon/src/update/build_update_planning.h"

quonBuildUpdatePlanner quonBuildUpdatePlannerFunction = nullptr;

namespace {

// The eSpec pointer is borrowed from the entry, so the configuration holding the entry must
// outlive the result. An empty eSpec becomes null rather than an empty string.
quonFileInfo InfoOf(const quonConfigKeyEntry& entry) {
    quonFileInfo info{};
    std::memcpy(info.cKey, entry.contentKey.bytes, 16);
    info.contentSize = entry.contentSize;
    std::memcpy(info.eKey, entry.encodingKey.bytes, 16);
    info.encodedSize = entry.encodingSize;
    info.eSpec = entry.eSpec.Length() ? entry.eSpec.CStr() : nullptr;
    info.eKeyLength = 16;
    return info;
}

// Same conversion as InfoOf for the single-file reads, with the same borrowed eSpec pointer.
quonFileTarget TargetOf(const quonConfigKeyEntry& entry) {
    quonFileTarget target{};
    std::memcpy(target.cKey, entry.contentKey.bytes, 16);
    target.cSize = entry.contentSize;
    std::memcpy(target.eKey, entry.encodingKey.bytes, 16);
    target.eSize = entry.encodingSize;
    target.eSpec = entry.eSpec.Length() ? entry.eSpec.CStr() : nullptr;
    target.keyBytes = 16;
    return target;
}

// With a capacity of 64, twenty entries end at a capacity of 20 and three end at 8. A list whose
// capacity equals its count is left alone.
template <class T>
void ShrinkToFit(zcArray<T>* list) {
    if (list->Empty()) {
        list->Release();
    } else if (list->Capacity() > list->Count()) {
        list->SetCapacity(list->Count() < 8 ? 8 : list->Count());
    }
}

}  // namespace

quonAsyncBuildUpdateInitState::quonAsyncBuildUpdateInitState(quonInstance* instance,
                                                             quonAsyncCompletionCallback callback,
                                                             void* userData, uint64_t opId)
    : quonAsyncStagedState(instance, callback, userData, opId),
      artifacts_(quonGetPersistentAllocator()),
      artifactKeys_(quonGetPersistentAllocator()) {}

quonAsyncBuildUpdateInitState::~quonAsyncBuildUpdateInitState() {
    // The install manifests stay with the loose-file storage.
    for (uint32_t kind : {kReadBaseDownload, kReadTargetDownload}) FreeManifest(kind);
}

// The answer settles who owns a manifest's bytes: null makes LaunchManifestRead take them from the
// persistent allocator, anything else is a vector that stays with the loose-file storage after
// this state is gone.
std::vector<uint8_t>* quonAsyncBuildUpdateInitState::InstallManifestData(uint32_t kind) {
    // Only install manifests live with the loose-file storage. Other kinds
    // never touch the update: the destructor frees them, and this state can
    // outlive the update that launched it.
    if (kind != kReadTargetInstall && kind != kReadBaseInstall) return nullptr;
    quonLooseFileStorage* storage = update_ ? update_->looseStorage : nullptr;
    if (!storage) return nullptr;
    if (kind == kReadTargetInstall) return &storage->targetManifestData;
    if (kind == kReadBaseInstall) return &storage->baseManifestData;
    return nullptr;
}

void quonAsyncBuildUpdateInitState::FreeManifest(uint32_t kind) {
    // The buffer is compared with the vector's data to find its owner, since memory inside the
    // vector must never be handed to the allocator.
    std::vector<uint8_t>* kept = InstallManifestData(kind);
    if (kept && reads_[kind].buffer == kept->data()) {
        kept->clear();
        kept->shrink_to_fit();
    } else if (reads_[kind].buffer) {
        quonGetPersistentAllocator()->Free(reads_[kind].buffer);
    }
    // Clearing both fields makes a second call harmless and lets PlanInput pass the manifest on as
    // null with size 0.
    reads_[kind].buffer = nullptr;
    reads_[kind].size = 0;
}

// The installHighVer entry wins as soon as either of its keys is set; only when both are zero does
// the plain install entry count. Every use of an install entry here goes through this choice, so
// that the artifact made resident is also the one read and planned with.
const quonConfigKeyEntry& quonAsyncBuildUpdateInitState::EffectiveInstall(
    const quonBuildConfig& build) const {
    return build.installHighVer.encodingKey.IsZero() && build.installHighVer.contentKey.IsZero()
               ? build.install
               : build.installHighVer;
}

void quonAsyncBuildUpdateInitState::Start(quonBuildUpdateInstance* update,
                                          quonUpdateProgress* progress, bool background) {
    update_ = update;
    progress_ = progress;
    background_ = background;
    QueueStage(update->HasBaseBuild() ? kStageBaseConfig : kStageArtifacts);
}

// *pending tells the caller that the stage goes on in a later completion instead of on return. The
// base configuration and the reads always wait; CollectArtifacts and RunPlanning decide for
// themselves.
quonResult quonAsyncBuildUpdateInitState::RunStage(uint32_t stage, bool* pending) {
    switch (stage) {
        case kStageBaseConfig:
            *pending = true;
            return ReadBaseConfig();
        case kStageArtifacts:
            return CollectArtifacts(pending);
        case kStageReads:
            *pending = true;
            return StartReads();
        case kStageLoosePreparation:
        case kStagePlanning:
            // An installed planner does the whole planning in one call and Plan jumps to
            // kStageEndOfPlanning, so stages 11, 13 and 14 belong to the built-in planning alone.
            if (quonBuildUpdatePlannerFunction) return Plan();
            return RunPlanning(stage, pending);
        case 11:
        case 13:
        case 14:
            return RunPlanning(stage, pending);
        case kStageEndOfPlanning:
            nextStage = kStageDone;
            return QUON_RESULT_SUCCESS;
        default:
            return QUON_RESULT_UNKNOWN_FAILURE;
    }
}

// Children: each completion collects the child's result (which also removes
// it) and goes on under this state's lock.
void quonAsyncBuildUpdateInitState::OnChildComplete(void* self, quonInstance* instance,
                                                    uint64_t opId) {
    auto* state = static_cast<quonAsyncBuildUpdateInitState*>(self);
    const quonResult r = quonGetAsyncOpResult(instance, nullptr, opId);
    {
        quonAsyncStateHold held(state);
        // childOpId_ serves the configuration read and later the artifact batch, so the stage or
        // batchRunning_ tells which of them ended. Any other id is left to ReadEnded, which looks
        // it up among the reads.
        if (opId == state->childOpId_ && state->nextStage == kStageBaseConfigWait) {
            state->BaseConfigEnded(r);
        } else if (opId == state->childOpId_ && state->batchRunning_) {
            state->ArtifactBatchEnded(r);
        } else {
            state->ReadEnded(opId, r);
        }
    }
    state->Release();  // the child's reference
}

quonResult quonAsyncBuildUpdateInitState::ReadBaseConfig() {
    QUON_LOG(2, "Base build declared, reading build configuration file.");
    // The wait stage is set before the launch because OnChildComplete recognises this child by it.
    nextStage = kStageBaseConfigWait;
    // This reference belongs to the child and is given back at the end of OnChildComplete. If no
    // child was created, that callback never comes, so the failure path below gives it back
    // itself.
    AddRef();
    auto child = instance->registry.Launch<quonAsyncConfigInitializeState>(OnChildComplete, this);
    if (!child.object) {
        Release();
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    childOpId_ = child.object->opId;
    child.object->InitializeBuild(instance->storageDirectory.CStr(), update_->params.baseBuildKey,
                                  &update_->baseBuildConfig, true, 0);
    return QUON_RESULT_SUCCESS;
}

// Cancellation ends the whole initialisation, while any other failure only costs the base build
// and the update goes on with the target alone.
void quonAsyncBuildUpdateInitState::BaseConfigEnded(quonResult r) {
    childOpId_ = 0;
    if (r == QUON_RESULT_CANCELLED) {
        QueueFinish(r);
        return;
    }
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to read base build configuration file. Error(%u) : %s", r,
                 quonResultTextOr(r, ""));
        QUON_LOG(3, "Update will continue without base build artifacts.");
        // Later stages consult the key and the configuration again, so whatever the failed read
        // left behind must not pass for a base build.
        update_->params.baseBuildKey = quonKey{};
        update_->baseBuildConfig.Reset();
    }
    QueueStage(kStageArtifacts);
}

// A zero encoding key means the configuration has no such artifact. Entries sharing an encoding
// key are added once, otherwise the same bytes would be fetched and counted in the progress totals
// twice.
void quonAsyncBuildUpdateInitState::AddArtifact(const quonConfigKeyEntry& entry) {
    if (entry.encodingKey.IsZero()) return;
    if (!artifactKeys_.Insert(entry.encodingKey).inserted) return;
    quonInitArtifact artifact;
    artifact.info = InfoOf(entry);
    artifacts_.PushBack(artifact);
}

quonResult quonAsyncBuildUpdateInitState::CollectArtifacts(bool* pending) {
    // Both bindings come before the batch starts, since its per-file callbacks arrive at retries_,
    // which may at once put a failed file into the queue.
    retryQueue_.Bind(instance, nullptr, quonArtifactRetries::OnRetryProgress, nullptr,
                     quonArtifactRetries::OnRetryDone, &retries_);
    retries_.Bind(this, &artifactProgress_, &retryQueue_, &merged_);
    const quonBuildConfig& build = instance->buildConfig;
    AddArtifact(build.download);
    AddArtifact(EffectiveInstall(build));
    AddArtifact(build.encoding);
    AddArtifact(build.patchIndex);
    for (const quonConfigKeyEntry& manifest : build.fileManifests) AddArtifact(manifest);

    const quonResult looked = quonLookUpArtifacts(instance->mainContainer, &artifacts_, false);
    if (looked != QUON_RESULT_SUCCESS) return looked;
    // Resident artifacts are done; the rest is what the batch fetches.
    uint64_t resident = 0;
    // A resident entry is overwritten by the last one, and i stays put because the moved entry has
    // not been examined yet. Take sizes 10, 20 and 30 with only 20 missing: slot 0 receives 30,
    // then 20, and the loop ends with one entry to fetch, 40 bytes resident and totals of 60 with
    // 40 already completed.
    for (uint32_t i = 0; i < artifacts_.Count();) {
        const uint64_t size = artifacts_[i].info.encodedSize;
        if (artifacts_[i].residency == QUON_CONTAINER_FILE_RESIDENT) {
            resident += size;
            artifactProgress_.completedWritten += size;
            artifactProgress_.totalToWrite += size;
            artifactProgress_.completedDownloaded += size;
            artifactProgress_.totalToDownload += size;
            artifacts_[i] = artifacts_[artifacts_.Count() - 1];
            artifacts_.Resize(artifacts_.Count() - 1);
            continue;
        }
        artifactProgress_.totalToWrite += size;
        artifactProgress_.totalToDownload += size;
        ++i;
    }
    // This is the starting figure; a successful Finish adds the toWrite of every priority to it.
    update_->residentArtifactBytes = resident;
    ReportProgress();
    // With nothing to fetch there is no completion to wait for, so *pending is not set and the
    // reads follow directly.
    if (artifacts_.Empty()) {
        nextStage = kStageReads;
        return QUON_RESULT_SUCCESS;
    }
    nextStage = kStageArtifactsWait;
    AddRef();
    auto child = instance->registry.LaunchBatchDownloadContainer(OnChildComplete, this);
    if (!child.object) {
        Release();
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    *pending = true;
    // The id and the flag are set before the batch starts, so that a batch ending inside
    // StartFromLists is still recognised by OnChildComplete and not handed to ReadEnded.
    childOpId_ = child.object->opId;
    batchRunning_ = true;
    // The batch gets a pointer into artifacts_, which is not changed after this point; the eSpec
    // pointers inside lead on into instance->buildConfig.
    child.object->StartFromLists(!update_->HasBaseBuild(), update_->params.memoryLimit, 0,
                                 quonArtifactRetries::OnBatchProgress,
                                 quonArtifactRetries::OnBatchDone, quonArtifactRetries::OnBatchDone,
                                 &retries_, artifacts_.Data(), artifacts_.Count(), nullptr, 0);
    return QUON_RESULT_SUCCESS;
}

void quonAsyncBuildUpdateInitState::ArtifactBatchEnded(quonResult r) {
    // ArtifactBatchRunning answers from this id, so it must be zero before a later retry's end can
    // count as the last event of the stage.
    childOpId_ = 0;
    batchRunning_ = false;
    if (r != QUON_RESULT_SUCCESS) {
        if (r != QUON_RESULT_CANCELLED)
            QUON_LOG(4, "Failed to make artifacts resident. Error(%u) : %s", r,
                     quonResultTextOr(r, ""));
        merged_ = quonMergeResults(merged_, r);
    }
    // While retries are in flight the stage stays open, and the last of them calls
    // ContinueAfterArtifacts instead.
    if (retries_.InFlight() == 0) ContinueAfterArtifacts();
}

// By now merged_ holds the failures of the batch and of the retries alike, and any of them ends
// the run before a read is launched.
void quonAsyncBuildUpdateInitState::ContinueAfterArtifacts() {
    if (merged_ != QUON_RESULT_SUCCESS)
        QueueFinish(merged_);
    else
        QueueStage(kStageReads);
}

bool quonAsyncBuildUpdateInitState::LaunchManifestRead(uint32_t kind,
                                                       const quonConfigKeyEntry& entry) {
    ManifestRead& read = reads_[kind];
    read.size = entry.contentSize;
    // The install manifests go where the loose-file storage parses them.
    std::vector<uint8_t>* kept = InstallManifestData(kind);
    if (kept) {
        // At least one byte is reserved, because an empty vector may have a null data pointer and
        // the launch below would take that for a failed allocation. read.size still says 0. The
        // child writes through this pointer, so the vector must not be resized until the read has
        // ended.
        kept->assign(read.size ? read.size : 1, 0);
        read.buffer = kept->data();
    } else {
        read.buffer = static_cast<uint8_t*>(
            quonGetPersistentAllocator()->Allocate(read.size ? read.size : 1, 16));
    }
    AddRef();
    // A failed allocation yields an empty reference here and so shares the cleanup path of a
    // failed launch.
    auto child = read.buffer
                     ? instance->registry.Launch<quonAsyncFileReadState>(OnChildComplete, this)
                     : zcWriteLockedRef<quonAsyncFileReadState>();
    if (!child.object) {
        Release();
        FreeManifest(kind);
        return false;
    }
    // The id is stored and the read counted before SetupFull, since a read that completes inside
    // that call is looked up by its id and takes one off the count.
    read.opId = child.object->opId;
    ++outstandingReads_;
    child.object->SetupFull(TargetOf(entry), read.buffer, read.size, 0);
    return true;
}

// The child works on *table directly, so the table must outlive the read; callers pass the
// instance's own table or baseEncodingTable_. The caller also decides what a false return means:
// fatal for the target, ignored for the base.
bool quonAsyncBuildUpdateInitState::LaunchETableRead(const quonConfigKeyEntry& entry,
                                                     quonEncodingTable* table, bool base) {
    AddRef();
    auto child = instance->registry.Launch<quonAsyncETableInitState>(OnChildComplete, this);
    if (!child.object) {
        Release();
        return false;
    }
    (base ? baseETableOpId_ : targetETableOpId_) = child.object->opId;
    ++outstandingReads_;
    table->Reset();
    child.object->Start(InfoOf(entry), table);
    return true;
}

quonResult quonAsyncBuildUpdateInitState::StartReads() {
    const quonBuildConfig& target = instance->buildConfig;
    const quonBuildConfig& base = update_->baseBuildConfig;
    const bool installs = update_->params.installDirectory != nullptr;
    const bool hasBase = update_->HasBaseBuild();
    nextStage = kStageReadsWait;
    // Counted as one until every read is launched, so that a read that
    // completes inside its launch cannot end the stage early.
    ++outstandingReads_;
    bool ok = LaunchManifestRead(kReadTargetDownload, target.download);
    if (ok && installs && !EffectiveInstall(target).encodingKey.IsZero())
        ok = LaunchManifestRead(kReadTargetInstall, EffectiveInstall(target));
    // Base manifests are optional: a failed launch leaves ok untouched, and the planning sees a
    // null manifest.
    if (ok && hasBase) {
        if ((update_->params.updateFlags & QUON_UPDATE_OPEN_LRU_TABLES) &&
            !base.download.encodingKey.IsZero()) {
            baseDownloadRead_ = LaunchManifestRead(kReadBaseDownload, base.download);
        }
        if (installs && !EffectiveInstall(base).encodingKey.IsZero())
            baseInstallRead_ = LaunchManifestRead(kReadBaseInstall, EffectiveInstall(base));
    }
    if (ok && !instance->encodingTable.Loaded() && !target.encoding.encodingKey.IsZero())
        ok = LaunchETableRead(target.encoding, &instance->encodingTable, false);
    // The base encoding table is wanted only together with a base install manifest. A failed
    // launch needs no handling, because baseEncodingTableLoaded_ stays false and PlanInput then
    // passes null.
    if (ok && hasBase && installs && !EffectiveInstall(base).encodingKey.IsZero() &&
        !base.encoding.encodingKey.IsZero()) {
        LaunchETableRead(base.encoding, &baseEncodingTable_, true);
    }
    if (ok && !target.patchIndex.encodingKey.IsZero()) {
        AddRef();
        auto child = instance->registry.Launch<quonAsyncPatchIndexReadState>(OnChildComplete, this);
        if (!child.object) {
            Release();
            ok = false;
        } else {
            patchIndexOpId_ = child.object->opId;
            ++outstandingReads_;
            child.object->Start(&instance->patchIndex, false, target.patchIndex);
        }
    }
    // A failed launch is recorded rather than returned, because reads launched earlier may still
    // be writing into their buffers. ReadEnded finishes with the error once the last of them has
    // ended.
    if (!ok) merged_ = quonMergeResults(merged_, QUON_RESULT_UNKNOWN_FAILURE);
    ReadEnded(0, QUON_RESULT_SUCCESS);  // the launch's own count
    return QUON_RESULT_SUCCESS;
}

void quonAsyncBuildUpdateInitState::ReadEnded(uint64_t opId, quonResult r) {
    const bool failed = r != QUON_RESULT_SUCCESS && r != QUON_RESULT_CANCELLED;
    // Zero has to be tested first, as the id fields of idle reads are zero too. Otherwise the
    // launch's own count would match baseETableOpId_ and mark a base table as loaded that was
    // never read.
    if (opId == 0) {
        // the launch's own count
    } else if (opId == targetETableOpId_ || opId == baseETableOpId_) {
        const bool base = opId == baseETableOpId_;
        (base ? baseETableOpId_ : targetETableOpId_) = 0;
        if (failed)
            QUON_LOG(4, "Failed to read %s encoding table. Error(%u) : %s",
                     base ? "base" : "target", r, quonResultTextOr(r, ""));
        // A missing base table is only noted, whereas the target's table is required and its
        // failure, cancellation included, ends the run.
        if (base)
            baseEncodingTableLoaded_ = r == QUON_RESULT_SUCCESS;
        else if (r != QUON_RESULT_SUCCESS)
            merged_ = quonMergeResults(merged_, r);
    } else if (opId == patchIndexOpId_) {
        patchIndexOpId_ = 0;
        if (failed)
            QUON_LOG(4, "Failed to reinitialize patch index. Error(%u) : %s", r,
                     quonResultTextOr(r, ""));
        if (r != QUON_RESULT_SUCCESS) merged_ = quonMergeResults(merged_, r);
    } else {
        for (uint32_t kind = 0; kind < kReadKinds; ++kind) {
            if (reads_[kind].opId != opId) continue;
            reads_[kind].opId = 0;
            if (r == QUON_RESULT_SUCCESS) break;
            if (failed)
                QUON_LOG(4, "Failed to read artifact %u. Error(%u) : %s", kind, r,
                         quonResultTextOr(r, ""));
            // A base manifest that was not read is dropped and the update continues without it; a
            // target manifest has no substitute, so its result goes into merged_.
            if (kind == kReadBaseDownload) {
                FreeManifest(kind);
                baseDownloadRead_ = false;
            } else if (kind == kReadBaseInstall) {
                FreeManifest(kind);
                baseInstallRead_ = false;
            } else {
                merged_ = quonMergeResults(merged_, r);
            }
            break;
        }
    }
    if (outstandingReads_) --outstandingReads_;
    // Only the last read to end goes further, so no buffer is in use by a read when the run
    // finishes or the planning begins.
    if (outstandingReads_ != 0) return;
    if (merged_ != QUON_RESULT_SUCCESS) {
        QueueFinish(merged_);
        return;
    }
    const quonBuildConfig& base = update_->baseBuildConfig;
    // One non-empty install manifest is enough: with an install directory, a target size of 0 and
    // a base size of 500 lead to stage 9, while two sizes of 0 lead straight to stage 12.
    const bool installManifest =
        EffectiveInstall(instance->buildConfig).contentSize != 0 ||
        (update_->HasBaseBuild() && EffectiveInstall(base).contentSize != 0);
    QueueStage(update_->params.installDirectory && installManifest ? kStageLoosePreparation
                                                                   : kStagePlanning);
}

// The input borrows the manifest buffers, the base table and oversizeFiles_ from this state or the
// loose-file storage. It is built after the last read has ended, when failed base reads have
// already been reset to null.
quonBuildUpdatePlanInput quonAsyncBuildUpdateInitState::PlanInput() {
    quonBuildUpdatePlanInput input{};
    input.instance = instance;
    input.update = update_;
    input.progress = progress_;
    input.background = background_;
    input.targetDownloadManifest = reads_[kReadTargetDownload].buffer;
    input.targetDownloadManifestSize = reads_[kReadTargetDownload].size;
    input.baseDownloadManifest = reads_[kReadBaseDownload].buffer;
    input.baseDownloadManifestSize = reads_[kReadBaseDownload].size;
    input.targetInstallManifest = reads_[kReadTargetInstall].buffer;
    input.targetInstallManifestSize = reads_[kReadTargetInstall].size;
    input.baseInstallManifest = reads_[kReadBaseInstall].buffer;
    input.baseInstallManifestSize = reads_[kReadBaseInstall].size;
    input.baseEncodingTable = baseEncodingTableLoaded_ ? &baseEncodingTable_ : nullptr;
    input.oversizeFiles = oversizeFiles_;
    input.reportProgress = OnPlanningProgress;
    input.reportProgressUser = this;
    return input;
}

quonResult quonAsyncBuildUpdateInitState::Plan() {
    if (!quonBuildUpdatePlannerFunction) {
        QUON_LOG(4, "Build update planning is not available. Error(%u) : %s",
                 QUON_RESULT_NOT_SUPPORTED, quonResultTextOr(QUON_RESULT_NOT_SUPPORTED, ""));
        return QUON_RESULT_NOT_SUPPORTED;
    }
    const quonBuildUpdatePlanInput input = PlanInput();
    const quonResult r = quonBuildUpdatePlannerFunction(input);
    if (r != QUON_RESULT_SUCCESS) return r;
    nextStage = kStageEndOfPlanning;
    return QUON_RESULT_SUCCESS;
}

quonResult quonAsyncBuildUpdateInitState::RunPlanning(uint32_t stage, bool* pending) {
    // Created by the first planning stage, 9 or 12, and kept for the following ones, which
    // continue on the same object.
    if (!planning_) {
        planning_ = std::make_unique<quonBuildUpdatePlanning>(PlanInput(), OnPlanningResume, this);
    }
    // A stage that waits goes on at the following one (10 or 15) unless its
    // wait ended inside this call and queued the stage after it already.
    nextStage = stage + 1;
    uint32_t next = kStageEndOfPlanning;
    const quonResult r = planning_->RunStage(stage, pending, &next);
    // An error must not leave *pending set, since no completion would follow to end the wait.
    if (r != QUON_RESULT_SUCCESS) {
        *pending = false;
        return r;
    }
    // nextStage is left alone when the stage waits: OnPlanningResume may already have queued a
    // later stage from inside the call, and writing here would undo that.
    if (!*pending) nextStage = next;
    return QUON_RESULT_SUCCESS;
}

// The planning's waits end on the thread of their last completion.
void quonAsyncBuildUpdateInitState::OnPlanningResume(void* self, uint32_t stage) {
    auto* state = static_cast<quonAsyncBuildUpdateInitState*>(self);
    quonAsyncStateHold held(state);
    // A wait that ends after Finish has begun must not queue a stage over the draining.
    if (state->nextStage == kStageDraining || state->nextStage == kStageDone) return;
    state->QueueStage(stage);
}

// An identification has ended, on the thread of its completion.
void quonAsyncBuildUpdateInitState::OnPlanningProgress(void* self) {
    auto* state = static_cast<quonAsyncBuildUpdateInitState*>(self);
    quonAsyncStateHold held(state);
    if (state->nextStage == kStageDraining || state->nextStage == kStageDone) return;
    state->ReportProgress();
}

// Reports are at least 600 ms apart, except that the first report and the first complete one go
// out at once. After a report at 0 ms, a call at 200 ms is dropped unless it is the first to find
// everything written, and one at 700 ms passes.
void quonAsyncBuildUpdateInitState::ReportProgress() {
    if (!update_ || !update_->params.progressCallback) return;
    const quonFileProgressTable::Totals t = artifactProgress_.GetTotals();
    const bool complete = artifactProgress_.InFlightCount() == 0 && t.written == t.toWrite;
    const uint64_t now = Korvalen::Time::MonotonicNanoseconds();
    const bool due = !reported_ || now - lastReportNs_ >= kProgressIntervalNs;
    if (!due && !(complete && !finalReportSent_)) return;
    reported_ = true;
    lastReportNs_ = now;
    if (complete) finalReportSent_ = true;
    quonProgressRow row;
    row.priority = -1;
    row.active = 1;
    row.downloaded = t.downloaded;
    row.toDownload = t.toDownload;
    row.written = t.written;
    row.toWrite = t.toWrite;
    update_->params.progressCallback(update_->params.progressUserData, instance, &row, 1);
}

// The lists are trimmed and the summary reported only on success; every outcome then goes through
// the draining below, and Complete is called when both queues are idle.
void quonAsyncBuildUpdateInitState::Finish(quonResult result) {
    if (result != QUON_RESULT_SUCCESS) merged_ = quonMergeResults(merged_, result);
    if (merged_ == QUON_RESULT_SUCCESS && update_ && progress_) {
        update_->patchableFiles = 0;
        quonProgressRow rows[quonBuildUpdateInstance::kPriorities];
        for (uint32_t p = 0; p < quonBuildUpdateInstance::kPriorities; ++p) {
            // The lists keep what they hold and no more (at least 8; none when empty).
            ShrinkToFit(&update_->containerLists[p]);
            ShrinkToFit(&update_->spanLists[p]);
            ShrinkToFit(&update_->patchFileLists[p]);
            // Background downloads apply no patch: the lane's are discarded.
            if (background_) update_->patchers[p].Release();
            const uint32_t patches = update_->PatchCount(p);
            update_->patchableFiles += patches;
            // The loose-file lists are not split by priority, so they are logged under priority 0
            // alone.
            const uint32_t looseFiles = p == 0 ? update_->looseDownloadList.Count() +
                                                     update_->looseResumeList.Count() +
                                                     update_->looseHeaderList.Count()
                                               : 0;
            QUON_LOG(2, "Priority[%u] | C-Files: %u | L-Files: %u | O-Files: %u | Patch: %u", p,
                     update_->containerLists[p].Count() + update_->spanLists[p].Count(), looseFiles,
                     oversizeFiles_[p], patches);
            rows[p] = progress_->GetRow(p);
            // The baseline keeps each row as the planning left it, before any download adds to it.
            progress_->baselines[p] = rows[p];
            // With 40 bytes of resident artifacts and rows of 100, 0 and 60 to write, the figure
            // ends at 200.
            update_->residentArtifactBytes += rows[p].toWrite;
        }
        if (update_->params.summaryCallback)
            update_->params.summaryCallback(update_->params.summaryUserData, instance, rows, 3);
    }
    QUON_LOG(2, "Completing UpdateInit|Op: %llu|Stage: %u | Result: %u",
             static_cast<unsigned long long>(opId), nextStage, merged_);
    // Set before the Drain calls, because OnQueueDrained counts only in this stage and
    // ArtifactsStopping uses it to turn late retries away.
    nextStage = kStageDraining;
    // Each queue is counted off once, here if its Drain answers that it is idle, otherwise by
    // OnQueueDrained. With an idle retry queue and a busy planning the count goes from 2 to 1, and
    // the planning's callback completes the state.
    queuesToDrain_ = planning_ ? 2 : 1;
    const bool retryIdle = retryQueue_.Drain(OnQueueDrained, this);
    retryQueue_.Shutdown();
    bool planningIdle = true;
    if (planning_) {
        planning_->Cancel();
        planningIdle = planning_->Drain(OnQueueDrained, this);
    }
    // The drain callbacks wait for this state's lock, held here.
    if (retryIdle) --queuesToDrain_;
    if (planning_ && planningIdle) --queuesToDrain_;
    // Whoever brings the count to zero moves the stage to kStageDone, which keeps Complete to a
    // single call.
    if (queuesToDrain_ == 0 && nextStage == kStageDraining) {
        nextStage = kStageDone;
        Complete(merged_);
    }
}

void quonAsyncBuildUpdateInitState::OnQueueDrained(void* self) {
    auto* state = static_cast<quonAsyncBuildUpdateInitState*>(self);
    quonAsyncStateHold held(state);
    if (state->nextStage != kStageDraining) return;
    if (state->queuesToDrain_ && --state->queuesToDrain_ != 0) return;
    state->nextStage = kStageDone;
    state->Complete(state->merged_);
}

// Running work is only asked to stop; the state then finishes through the usual completions, which
// bring the cancelled results.
void quonAsyncBuildUpdateInitState::Cancel() {
    QUON_LOG(2, "OnCancel for UpdateInit|Op: %llu|Stage: %u", static_cast<unsigned long long>(opId),
             nextStage);
    if (nextStage == kStageDone || nextStage == kStageDraining || !pending) return;
    // At stage 0 there is no child whose completion could finish the state, so it is finished
    // here.
    if (nextStage == 0) {
        Finish(QUON_RESULT_CANCELLED);
        return;
    }
    // Eight slots hold exactly the ids listed below: the current child, four manifests, two
    // encoding tables and the patch index. Zero ids are idle and skipped.
    uint64_t running[8];
    uint32_t count = 0;
    for (uint64_t id : {childOpId_, reads_[0].opId, reads_[1].opId, reads_[2].opId, reads_[3].opId,
                        targetETableOpId_, baseETableOpId_, patchIndexOpId_})
        if (id) running[count++] = id;
    if (count) instance->ScheduleCancel(running, count);
    // Retries and planning work have no id in this list, so they are stopped through their own
    // objects.
    retryQueue_.Shutdown();
    if (planning_) planning_->Cancel();
}
