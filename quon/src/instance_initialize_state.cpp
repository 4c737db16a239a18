#include "quon/src/instance_initialize_state.h"

#include <cstring>

#include "core/time/time.h"
#include "core/zc/zc_directory.h"
#include "core/zc/zc_hex.h"
#include "quon/src/async_state/async_cdn_index_initialize_state.h"
#include "quon/src/async_state/async_config_initialize_state.h"
#include "quon/src/async_state/async_e_table_init_state.h"
#include "quon/src/async_state/async_patch_index_read_state.h"
#include "quon/src/container/dynamic_container.h"
#include "quon/src/container/memory_container.h"
#include "quon/src/container/static_container.h"
#include "quon/src/file_descriptor.h"
#include "quon/src/file_manifest/file_manifest_cache.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/memory.h"

namespace {

void CopyText(zcString* target, const char* text) {
    if (text) target->Assign(text);
}

struct KeyText {
    explicit KeyText(const uint8_t* key) { zcKeyToHexString(text, key); }
    char text[33];
};

const char kPlainESpec[] = "n";

}  // namespace

quonAsyncInstanceInitializeState::quonAsyncInstanceInitializeState(
    quonInstance* instance, quonAsyncCompletionCallback callback, void* userData, uint64_t opId)
    : quonAsyncStagedState(instance, callback, userData, opId),
      storageDirectory_(quonGetPersistentAllocator()),
      buildConfigPath_(quonGetPersistentAllocator()),
      cdnPath_(quonGetPersistentAllocator()),
      ostrevinKeyName_(quonGetPersistentAllocator()),
      serverUrls_(quonGetPersistentAllocator()),
      serverUrlPointers_(quonGetPersistentAllocator()),
      keyring_(quonGetPersistentAllocator()),
      artifacts_(quonGetPersistentAllocator()),
      artifactKeys_(quonGetPersistentAllocator()) {}

quonAsyncInstanceInitializeState::~quonAsyncInstanceInitializeState() = default;

void quonAsyncInstanceInitializeState::Start(const quonInstanceParams& params) {
    params_ = params;
    // The caller's record and texts are not needed after the start.
    storageDirectory_.Assign(instance->storageDirectory.CStr(),
                             instance->storageDirectory.Length());
    CopyText(&buildConfigPath_, params.buildConfigPath);
    CopyText(&cdnPath_, params.cdnPath);
    CopyText(&ostrevinKeyName_, params.ostrevinKeyName);
    params_.storageDirectory = storageDirectory_.CStr();
    params_.buildConfigPath = params.buildConfigPath ? buildConfigPath_.CStr() : nullptr;
    params_.cdnPath = params.cdnPath ? cdnPath_.CStr() : nullptr;
    params_.ostrevinKeyName = params.ostrevinKeyName ? ostrevinKeyName_.CStr() : nullptr;
    if (params.cdnServerUrls && params.cdnServerUrlCount > 0 &&
        serverUrls_.Reserve(params.cdnServerUrlCount) &&
        serverUrlPointers_.Reserve(params.cdnServerUrlCount)) {
        for (uint32_t i = 0; i < params.cdnServerUrlCount; ++i) {
            serverUrls_.PushBack(zcString(quonGetPersistentAllocator(),
                                          params.cdnServerUrls[i] ? params.cdnServerUrls[i] : ""));
        }
        for (const zcString& url : serverUrls_) serverUrlPointers_.PushBack(url.CStr());
    }
    params_.cdnServerUrls = serverUrlPointers_.Data();
    params_.cdnServerUrlCount = serverUrlPointers_.Count();

    // A read-only container never downloads.
    if (params_.containerAccessMode == QUON_ACCESS_READ_ONLY) {
        params_.cdnConfigKey = quonKey{};
        params_.cdnPath = nullptr;
        params_.cdnServerUrls = nullptr;
        params_.cdnServerUrlCount = 0;
    }

    instance->statsSink.statsCallback = params_.statsLineCallback;
    instance->statsSink.statsUserData = params_.statsLineUserData;
    instance->statsSink.eventCallback = params_.eventLineCallback;
    instance->statsSink.eventUserData = params_.eventLineUserData;
    instance->keyGetter.fallback = params_.encryptionKeyFallback;
    instance->keyGetter.fallbackUserData = params_.encryptionKeyFallbackUserData;

    const bool downloads = params_.instanceMode <= QUON_INSTANCE_MODE_MEMORY &&
                           params_.containerAccessMode != QUON_ACCESS_READ_ONLY &&
                           params_.cdnServerUrlCount != 0 && !params_.cdnConfigKey.IsZero();
    QueueStage(downloads ? kStageDownloading : kStageConfigurations);
}

quonResult quonAsyncInstanceInitializeState::RunStage(uint32_t stage, bool* pending) {
    switch (stage) {
        case kStageDownloading:
            return StartDownloading();
        case kStageConfigurations:
            *pending = true;
            return LaunchConfigurations();
        case kStageContainer:
            return OpenContainer();
        case kStageArtifacts:
            return CollectArtifacts();
        case kStageCdnIndex:
            *pending = true;
            return LaunchCdnIndex();
        case kStageMissingArtifacts:
            return FetchMissingArtifacts(pending);
        case kStagePatchData:
            return LaunchPatchData(pending);
        case kStageManifests:
            *pending = true;
            return LaunchManifests();
        default:
            return QUON_RESULT_UNKNOWN_FAILURE;
    }
}

quonResult quonAsyncInstanceInitializeState::StartDownloading() {
    const quonResult r = instance->downloadQueue.Initialize(&params_);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to initialize download queue. Error(%u): %s", r,
                 quonResultTextOr(r, ""));
        return r;
    }
    nextStage = kStageConfigurations;
    return QUON_RESULT_SUCCESS;
}

// Child operations: each completion collects the child's result (which also
// removes it) and goes on under this state's lock.
void quonAsyncInstanceInitializeState::OnChildComplete(void* self, quonInstance* instance,
                                                       uint64_t opId) {
    auto* state = static_cast<quonAsyncInstanceInitializeState*>(self);
    const quonResult r = quonGetAsyncOpResult(instance, nullptr, opId);
    {
        quonAsyncStateHold held(state);
        switch (state->nextStage) {
            case kStageConfigurationsWait:
                state->ConfigurationEnded(opId, r);
                break;
            case kStageCdnIndexWait:
                state->CdnIndexEnded(r);
                break;
            case kStageMissingArtifactsWait:
                state->BatchEnded(r);
                break;
            case kStagePatchDataWait:
                state->PatchDataEnded(r);
                break;
            case kStageManifestsWait:
                state->ManifestEnded(opId, r);
                break;
            default:
                break;
        }
    }
    state->Release();  // the reference taken at the launch
}

quonResult quonAsyncInstanceInitializeState::LaunchConfigurations() {
    const bool writeBack = params_.instanceMode == QUON_INSTANCE_MODE_DYNAMIC &&
                           (params_.containerAccessMode == QUON_ACCESS_READ_WRITE ||
                            params_.containerAccessMode == QUON_ACCESS_READ_WRITE_EXCLUSIVE);
    const bool keyring = !params_.keyringKey.IsZero();
    // Set before any child runs: a child may complete inside its start.
    nextStage = kStageConfigurationsWait;
    outstanding_ = keyring ? 2 : 1;
    for (uint32_t i = 0; i < outstanding_; ++i) {
        AddRef();
        auto child =
            instance->registry.Launch<quonAsyncConfigInitializeState>(OnChildComplete, this);
        if (!child.object) {
            Release();
            outstanding_ = i;
            merged_ = quonMergeResults(merged_, QUON_RESULT_UNKNOWN_FAILURE);
            if (outstanding_ == 0) return QUON_RESULT_UNKNOWN_FAILURE;
            break;
        }
        children_[i] = child.object->opId;
        const char* directory = storageDirectory_.CStr();
        if (i == 1) {
            child.object->InitializeKeyring(directory, params_.keyringKey, &keyring_, writeBack);
        } else if (params_.instanceMode == QUON_INSTANCE_MODE_STATIC) {
            child.object->InitializeBuildFromPath(directory, params_.buildConfigPath,
                                                  params_.buildConfigKey, &instance->buildConfig);
        } else {
            child.object->InitializeBuild(directory, params_.buildConfigKey, &instance->buildConfig,
                                          writeBack, 0);
        }
    }
    return QUON_RESULT_SUCCESS;
}

void quonAsyncInstanceInitializeState::ConfigurationEnded(uint64_t opId, quonResult r) {
    const bool keyring = opId == children_[1];
    (keyring ? children_[1] : children_[0]) = 0;
    if (keyring) {
        if (r == QUON_RESULT_SUCCESS) {
            quonKeyGetter::Load(&instance->keyGetter, &keyring_);
        } else if (r != QUON_RESULT_CANCELLED) {
            // The build may still read without the keyring's keys.
            QUON_LOG(3, "Failed to read keyring config '%s'. Error (%u): %s",
                     KeyText(params_.keyringKey.bytes).text, r, quonResultTextOr(r, ""));
        }
    } else if (r != QUON_RESULT_SUCCESS && r != QUON_RESULT_CANCELLED) {
        QUON_LOG(4, "Failed to read build config '%s'. Error (%u): %s",
                 KeyText(params_.buildConfigKey.bytes).text, r, quonResultTextOr(r, ""));
        merged_ = quonMergeResults(merged_, r);
    }
    if (--outstanding_ != 0) return;
    if (merged_ == QUON_RESULT_SUCCESS)
        QueueStage(kStageContainer);
    else
        QueueFinish(merged_);
}

quonResult quonAsyncInstanceInitializeState::OpenContainer() {
    switch (params_.instanceMode) {
        case QUON_INSTANCE_MODE_DYNAMIC: {
            if (!instance->ioContext) {
                QUON_LOG(4, "Failed to initialize container. Wyx must be initialized first.");
                return QUON_RESULT_INVALID_PARAMETER;
            }
            const uint32_t length = storageDirectory_.Length();
            const bool slash = length != 0 && storageDirectory_.CStr()[length - 1] == '/';
            zcString directory(quonGetPersistentAllocator());
            if (directory.Format("%s%sdata", storageDirectory_.CStr(), slash ? "" : "/") != 0)
                return QUON_RESULT_UNKNOWN_FAILURE;
            zcCreateDirectoryRecursive(directory.CStr());
            quonDynamicContainerParams open;
            open.mode = params_.containerAccessMode;
            open.useLRU = params_.useLru;
            open.lruMaintenanceTarget = params_.lruMaintenanceTarget;
            open.directory = directory.CStr();
            open.ioInstance = static_cast<wyxInstance*>(instance->ioContext);
            open.archiveCacheOption = params_.archiveCacheOption;
            open.alignedCachedBufferCount = params_.alignedCachedBufferCount;
            open.alignedCachedBufferSize = params_.alignedCachedBufferSize;
            open.reclaimFreeSpace = params_.freeSpaceReclamation;
            quonDynamicContainer* container = nullptr;
            const quonResult r =
                quonOpenDynamicContainer(instance, &instance->statsSink, open, &container);
            if (r != QUON_RESULT_SUCCESS) {
                QUON_LOG(4, "Failed to initialize dynamic container. Error(%u): %s", r,
                         quonResultTextOr(r, ""));
                return r;
            }
            instance->mainContainer = container;
            break;
        }
        case QUON_INSTANCE_MODE_MEMORY: {
            quonMemoryContainer* container = quonCreateMemoryContainer();
            if (!container) return QUON_RESULT_UNKNOWN_FAILURE;
            instance->mainContainer = container;
            break;
        }
        case QUON_INSTANCE_MODE_STATIC: {
            const quonBuildConfig& build = instance->buildConfig;
            quonStaticContainerParams open;
            open.directory = storageDirectory_.CStr();
            open.archiveCacheOption = params_.archiveCacheOption;
            if (build.keyLayouts.Count() != 0) {
                open.keyLayoutIndexBits = build.keyLayoutIndexBits;
                open.keyLayouts = build.keyLayouts.Data();
                open.keyLayoutCount = build.keyLayouts.Count();
            }
            open.alignedCachedBufferCount = params_.alignedCachedBufferCount;
            open.alignedCachedBufferSize = params_.alignedCachedBufferSize;
            open.option = params_.staticContainerOption;
            open.options[0] = params_.staticContainerOptions[0];
            open.options[1] = params_.staticContainerOptions[1];
            quonStaticContainer* container = nullptr;
            const quonResult r = quonOpenStaticContainer(instance, open, &container);
            if (r != QUON_RESULT_SUCCESS) {
                QUON_LOG(4, "Failed to initialize static container. Error(%u): %s", r,
                         quonResultTextOr(r, ""));
                return r;
            }
            instance->mainContainer = container;
            break;
        }
        default:
            QUON_LOG(4, "Invalid container type %u.", params_.instanceMode);
            return QUON_RESULT_INVALID_PARAMETER;
    }
    instance->patchManifest.SetContainer(instance->mainContainer);
    instance->readQueue.SetMaxInFlight(params_.maxConcurrentContainerReads);
    if (params_.keepDecodeFlags == 0) instance->decodeFlags = 0;
    nextStage = instance->downloadQueue.Enabled() ? kStageArtifacts : kStagePatchData;
    return QUON_RESULT_SUCCESS;
}

quonFileInfo quonAsyncInstanceInitializeState::InfoOf(const quonConfigKeyEntry& entry) const {
    quonFileInfo info{};
    memcpy(info.cKey, entry.contentKey.bytes, 16);
    info.contentSize = entry.contentSize;
    memcpy(info.eKey, entry.encodingKey.bytes, 16);
    info.encodedSize = entry.encodingSize;
    info.eSpec = entry.eSpec.Length() ? entry.eSpec.CStr() : nullptr;
    info.eKeyLength = 16;
    return info;
}

bool quonAsyncInstanceInitializeState::IsPatchFile(const quonInitArtifact& artifact) const {
    const quonBuildConfig& build = instance->buildConfig;
    const quonKey& key = build.patchIndex.encodingKey.IsZero() ? build.patchManifestKey
                                                               : build.patchIndex.encodingKey;
    return !key.IsZero() && memcmp(artifact.info.eKey, key.bytes, 16) == 0;
}

void quonAsyncInstanceInitializeState::AddArtifact(const quonConfigKeyEntry& entry) {
    if (entry.encodingKey.IsZero()) return;
    if (!artifactKeys_.Insert(entry.encodingKey).inserted) return;
    quonInitArtifact artifact;
    artifact.info = InfoOf(entry);
    artifacts_.PushBack(artifact);
}

quonResult quonAsyncInstanceInitializeState::CollectArtifacts() {
    const quonBuildConfig& build = instance->buildConfig;
    const bool root = !build.vfsRoot.encodingKey.IsZero();
    AddArtifact(build.vfsRoot);
    if (!root || params_.loadEncodingTableWithRootManifest) AddArtifact(build.encoding);
    if (!build.patchIndex.encodingKey.IsZero()) {
        AddArtifact(build.patchIndex);
    } else if (!build.patchManifestKey.IsZero()) {
        // The patch manifest is stored plain under its own key.
        quonConfigKeyEntry manifest;
        manifest.contentKey = manifest.encodingKey = build.patchManifestKey;
        manifest.contentSize = manifest.encodingSize = build.patchManifestSize;
        const uint32_t before = artifacts_.Count();
        AddArtifact(manifest);
        if (artifacts_.Count() != before) artifacts_[before].info.eSpec = kPlainESpec;
    }
    if (params_.makeAllManifestsResident) {
        AddArtifact(build.download);
        AddArtifact(build.installInEffect);
        for (const quonConfigKeyEntry& manifest : build.fileManifests) AddArtifact(manifest);
    }

    const quonResult looked = quonLookUpArtifacts(instance->mainContainer, &artifacts_, true);
    if (looked != QUON_RESULT_SUCCESS) return looked;

    // Resident artifacts count as done; missing ones are what the batch
    // fetches, except the patch file, which its own read fetches.
    zcArray<quonInitArtifact> missing(quonGetPersistentAllocator());
    for (const quonInitArtifact& a : artifacts_) {
        const uint64_t size = a.info.encodedSize;
        artifactBytes_ += size;
        if (a.residency == QUON_CONTAINER_FILE_RESIDENT) {
            residentBytes_ += size;
            progress_.completedWritten += size;
            progress_.totalToWrite += size;
            progress_.completedDownloaded += size;
            progress_.totalToDownload += size;
            continue;
        }
        missingBytes_ += size;
        progress_.totalToWrite += size;
        progress_.totalToDownload += size;
        if (IsPatchFile(a)) {
            patchFileMissing_ = true;
            continue;
        }
        missing.PushBack(a);
    }
    artifacts_.MoveAssign(missing);

    const bool buildFileDb = !instance->buildConfig.buildFileDb.encodingKey.IsZero();
    if (params_.instanceMode == QUON_INSTANCE_MODE_DYNAMIC || buildFileDb) {
        nextStage = kStageCdnIndex;
    } else {
        ReportProgress();
        nextStage = kStageMissingArtifacts;
    }
    return QUON_RESULT_SUCCESS;
}

void quonAsyncInstanceInitializeState::OnCdnIndexProgress(void* self, uint64_t done,
                                                          uint64_t expected) {
    auto* state = static_cast<quonAsyncInstanceInitializeState*>(self);
    quonAsyncStateHold held(state);
    state->cdnIndexDone_ = done;
    state->cdnIndexTotal_ = expected;
    state->ReportProgress();
}

quonResult quonAsyncInstanceInitializeState::LaunchCdnIndex() {
    nextStage = kStageCdnIndexWait;
    AddRef();
    auto child = instance->registry.Launch<quonAsyncCdnIndexInitializeState>(OnChildComplete, this);
    if (!child.object) {
        Release();
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    children_[0] = child.object->opId;
    const quonCdnIndexReadMode mode = params_.instanceMode == QUON_INSTANCE_MODE_DYNAMIC
                                          ? quonCdnIndexReadMode::MemoryFetchStore
                                          : quonCdnIndexReadMode::MemoryFetch;
    const bool progress = params_.progressCallback != nullptr;
    child.object->Start(params_.cdnConfigKey, &instance->cdnIndexSet,
                        progress ? OnCdnIndexProgress : nullptr, progress ? this : nullptr, mode);
    return QUON_RESULT_SUCCESS;
}

void quonAsyncInstanceInitializeState::CdnIndexEnded(quonResult r) {
    children_[0] = 0;
    if (r == QUON_RESULT_SUCCESS) {
        QueueStage(kStageMissingArtifacts);
        return;
    }
    if (r != QUON_RESULT_CANCELLED)
        QUON_LOG(4, "Failed to initialize CDN index set. Error (%u): %s", r,
                 quonResultTextOr(r, ""));
    QueueFinish(r);
}

quonResult quonAsyncInstanceInitializeState::FetchMissingArtifacts(bool* launched) {
    if (artifacts_.Empty()) {
        nextStage = kStagePatchData;
        return QUON_RESULT_SUCCESS;
    }
    retryQueue_.Bind(instance, nullptr, quonArtifactRetries::OnRetryProgress, nullptr,
                     quonArtifactRetries::OnRetryDone, &retries_);
    retries_.Bind(this, &progress_, &retryQueue_, &merged_);
    nextStage = kStageMissingArtifactsWait;
    batchDone_ = false;
    AddRef();
    auto child = instance->registry.LaunchBatchDownloadContainer(OnChildComplete, this);
    if (!child.object) {
        Release();
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    *launched = true;
    children_[0] = child.object->opId;
    child.object->StartFromLists(params_.instanceMode == QUON_INSTANCE_MODE_DYNAMIC,
                                 kArtifactBatchBudget, 0, quonArtifactRetries::OnBatchProgress,
                                 quonArtifactRetries::OnBatchDone, quonArtifactRetries::OnBatchDone,
                                 &retries_, artifacts_.Data(), artifacts_.Count(), nullptr, 0);
    return QUON_RESULT_SUCCESS;
}

void quonAsyncInstanceInitializeState::BatchEnded(quonResult r) {
    children_[0] = 0;
    batchDone_ = true;
    if (r != QUON_RESULT_SUCCESS) {
        if (r != QUON_RESULT_CANCELLED)
            QUON_LOG(4, "Failed to make initialization artifacts resident. Error(%u) : %s", r,
                     quonResultTextOr(r, ""));
        merged_ = quonMergeResults(merged_, r);
    }
    // With retries in flight the last one decides.
    if (retries_.InFlight() == 0) ContinueAfterArtifacts();
}

void quonAsyncInstanceInitializeState::ContinueAfterArtifacts() {
    if (merged_ == QUON_RESULT_SUCCESS)
        QueueStage(kStagePatchData);
    else
        QueueFinish(merged_);
}

quonResult quonAsyncInstanceInitializeState::LaunchPatchData(bool* launched) {
    const quonBuildConfig& build = instance->buildConfig;
    const bool index = !build.patchIndex.encodingKey.IsZero();
    if (!index && build.patchManifestKey.IsZero()) {
        nextStage = kStageManifests;
        return QUON_RESULT_SUCCESS;
    }
    nextStage = kStagePatchDataWait;
    *launched = true;
    AddRef();
    if (index) {
        patchInfo_ = InfoOf(build.patchIndex);
        auto child = instance->registry.Launch<quonAsyncPatchIndexReadState>(OnChildComplete, this);
        if (!child.object) {
            Release();
            return QUON_RESULT_UNKNOWN_FAILURE;
        }
        children_[0] = child.object->opId;
        child.object->Start(&instance->patchIndex, false, build.patchIndex);
        return QUON_RESULT_SUCCESS;
    }
    patchInfo_ = quonFileInfo{};
    memcpy(patchInfo_.cKey, build.patchManifestKey.bytes, 16);
    memcpy(patchInfo_.eKey, build.patchManifestKey.bytes, 16);
    patchInfo_.contentSize = patchInfo_.encodedSize = build.patchManifestSize;
    patchInfo_.eSpec = kPlainESpec;
    patchInfo_.eKeyLength = 16;
    patchManifestData_.assign(build.patchManifestSize, 0);
    auto child = instance->registry.Launch<quonAsyncFileReadState>(OnChildComplete, this);
    if (!child.object) {
        Release();
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    children_[0] = child.object->opId;
    child.object->readPriority = 2;
    child.object->SetupFull(quonTargetOfInfo(patchInfo_), patchManifestData_.data(),
                            static_cast<uint32_t>(patchManifestData_.size()),
                            kQuonFileReadSkipVerify);
    return QUON_RESULT_SUCCESS;
}

void quonAsyncInstanceInitializeState::PatchDataEnded(quonResult r) {
    children_[0] = 0;
    if (r == QUON_RESULT_CANCELLED) {
        QueueFinish(r);
        return;
    }
    const quonBuildConfig& build = instance->buildConfig;
    const bool index = !build.patchIndex.encodingKey.IsZero();
    quonKey key{};
    memcpy(key.bytes, patchInfo_.eKey, 16);
    if (r != QUON_RESULT_SUCCESS) {
        // Whatever is stored of the file is no good: the next run fetches it again.
        instance->mainContainer->Remove(&key);
        if (!index && ++patchManifestFailures_ < kMaxPatchManifestFailures &&
            instance->downloadQueue.Enabled()) {
            progress_.Restart(key, patchInfo_.encodedSize);
        } else {
            // Patching is off for this instance; the build still installs.
            QUON_LOG(3,
                     "Failed to initialize Patch %s with key %s, patching will be disabled. "
                     "Error(%u) : %s",
                     index ? "Index" : "Manifest", KeyText(key.bytes).text, r,
                     quonResultTextOr(r, ""));
        }
    } else if (!index) {
        const quonResult set = instance->patchManifest.SetData(patchManifestData_, key);
        if (set != QUON_RESULT_SUCCESS)
            QUON_LOG(4, "Failed to initialize patch manifest. Error (%u) : %s", set,
                     quonResultTextOr(set, ""));
    }
    patchManifestData_.clear();
    patchManifestData_.shrink_to_fit();
    if (patchFileMissing_) {
        progress_.Begin(key, {0, patchInfo_.encodedSize, 0, patchInfo_.encodedSize});
        progress_.Update(key, patchInfo_.encodedSize, patchInfo_.encodedSize);
        progress_.Complete(key);
        ReportProgress();
    }
    QueueStage(kStageManifests);
}

quonResult quonAsyncInstanceInitializeState::LaunchManifests() {
    const quonBuildConfig& build = instance->buildConfig;
    const bool root = !build.vfsRoot.encodingKey.IsZero();
    const bool encoding = !build.encoding.encodingKey.IsZero() &&
                          (!root || params_.loadEncodingTableWithRootManifest);
    nextStage = kStageManifestsWait;
    outstanding_ = (root ? 1 : 0) + (encoding ? 1 : 0);
    if (outstanding_ == 0) {
        // A valid build configuration names one of the two.
        QUON_LOG(4, "Failed to read artifact '%s'. Error(%u) : %s",
                 KeyText(build.vfsRoot.encodingKey.bytes).text, QUON_RESULT_INVALID_PARAMETER,
                 quonResultTextOr(QUON_RESULT_INVALID_PARAMETER, ""));
        return QUON_RESULT_INVALID_PARAMETER;
    }
    const uint32_t wanted = outstanding_;
    for (uint32_t i = 0; i < 2; ++i) {
        const bool isRoot = i == 0;
        if (isRoot ? !root : !encoding) continue;
        AddRef();
        if (isRoot) {
            rootInfo_ = InfoOf(build.vfsRoot);
            uint8_t* area = nullptr;
            quonFileManifestReader* reader =
                quonFileManifestReader::Create(rootInfo_.contentSize, &area);
            auto child =
                reader ? instance->registry.Launch<quonAsyncFileReadState>(OnChildComplete, this)
                       : zcWriteLockedRef<quonAsyncFileReadState>();
            if (!child.object) {
                if (reader) reader->Release();
                Release();
                --outstanding_;
                merged_ = quonMergeResults(merged_, QUON_RESULT_UNKNOWN_FAILURE);
                continue;
            }
            rootReader_ = zcRefPtr<quonFileManifestReader>::Adopt(reader);
            rootArea_ = area;
            readChildren_[0] = child.object->opId;
            child.object->SetupFull(quonTargetOfInfo(rootInfo_), area, rootInfo_.contentSize, 0);
        } else {
            encodingInfo_ = InfoOf(build.encoding);
            auto child = instance->registry.Launch<quonAsyncETableInitState>(OnChildComplete, this);
            if (!child.object) {
                Release();
                --outstanding_;
                merged_ = quonMergeResults(merged_, QUON_RESULT_UNKNOWN_FAILURE);
                continue;
            }
            readChildren_[1] = child.object->opId;
            child.object->Start(encodingInfo_, &instance->encodingTable);
        }
    }
    if (outstanding_ == 0 && wanted != 0) return merged_;
    return QUON_RESULT_SUCCESS;
}

void quonAsyncInstanceInitializeState::ManifestEnded(uint64_t opId, quonResult r) {
    const bool isRoot = opId == readChildren_[0];
    (isRoot ? readChildren_[0] : readChildren_[1]) = 0;
    const quonFileInfo& info = isRoot ? rootInfo_ : encodingInfo_;
    if (r != QUON_RESULT_SUCCESS) {
        if (r != QUON_RESULT_CANCELLED)
            QUON_LOG(4, "Failed to read artifact '%s'. Error(%u) : %s", KeyText(info.eKey).text, r,
                     quonResultTextOr(r, ""));
        merged_ = quonMergeResults(merged_, r);
    } else if (isRoot) {
        quonFileManifestCache* cache = instance->fileManifestCache;
        quonResult c = QUON_RESULT_INVALID_PARAMETER;
        if (cache && rootReader_->ParseHeader(rootArea_, info.contentSize)) {
            c = cache->AddReader(info.eKey, rootReader_);
        }
        if (c == QUON_RESULT_SUCCESS && cache) {
            const uint32_t keyLength = 16;
            for (const quonConfigKeyEntry& manifest : instance->buildConfig.fileManifests)
                if (!manifest.encodingKey.IsZero())
                    cache->RegisterManifestKey(manifest.encodingKey.bytes, keyLength);
        } else {
            QUON_LOG(4, "Failed to initialize file manifest cache. Error (%u): %s", c,
                     quonResultTextOr(c, ""));
            merged_ = quonMergeResults(merged_, c);
        }
        rootReader_ = zcRefPtr<quonFileManifestReader>();
        rootArea_ = nullptr;
    } else if (params_.instanceMode == QUON_INSTANCE_MODE_STATIC) {
        instance->encodingTable.SetKeyFilter(instance->mainContainer);
    }
    if (--outstanding_ != 0) return;
    QueueFinish(merged_);
}

void quonAsyncInstanceInitializeState::ReportProgress() {
    if (!params_.progressCallback) return;
    const quonFileProgressTable::Totals t = progress_.GetTotals();
    const uint64_t completed = t.written + cdnIndexDone_;
    const uint64_t total = t.toWrite + cdnIndexTotal_;
    const uint64_t now = Korvalen::Time::MonotonicNanoseconds();
    if (reported_ && now - lastReportNs_ < kProgressIntervalNs && completed != total) return;
    reported_ = true;
    lastReportNs_ = now;
    params_.progressCallback(params_.progressUserData, instance, QUON_PROGRESS_INSTANCE_INITIALIZE,
                             completed, total);
}

void quonAsyncInstanceInitializeState::Finish(quonResult finalResult) {
    if (finalResult != QUON_RESULT_SUCCESS) merged_ = quonMergeResults(merged_, finalResult);
    if (merged_ == QUON_RESULT_SUCCESS) instance->initialized = 1;
    // Retries still running end first: the queue reports when it is idle,
    // which may happen inside the shutdown itself.
    nextStage = kStageDraining;
    const bool idle = retryQueue_.Drain(OnDrained, this);
    retryQueue_.Shutdown();
    if (idle && nextStage == kStageDraining) {
        nextStage = kStageDone;
        Complete(merged_);
    }
}

void quonAsyncInstanceInitializeState::OnDrained(void* self) {
    auto* state = static_cast<quonAsyncInstanceInitializeState*>(self);
    quonAsyncStateHold held(state);
    if (state->nextStage != kStageDraining) return;
    state->nextStage = kStageDone;
    state->Complete(state->merged_);
}

void quonAsyncInstanceInitializeState::Cancel() {
    if (nextStage == kStageDone || nextStage == kStageDraining || !pending) return;
    // Before any stage ran the state finishes at once; a queued stage sees the
    // cancel flag when its task starts.
    if (nextStage == 0) {
        Finish(QUON_RESULT_CANCELLED);
        return;
    }
    uint64_t running[4];
    uint32_t count = 0;
    for (uint64_t id : children_)
        if (id) running[count++] = id;
    if (nextStage == kStageManifestsWait) {
        for (uint64_t id : readChildren_)
            if (id) running[count++] = id;
    }
    if (count) instance->ScheduleCancel(running, count);
    if (nextStage == kStageMissingArtifactsWait) retryQueue_.Shutdown();
}

bool quonAsyncInstanceInitializeState::Dump(zcString* out) {
    return out->Format("\tStage: %u\n\tInflight Retry Count:   %u\n\tInflight Read Count: %u\n",
                       nextStage, retries_.InFlight(), outstanding_) == 0;
}
