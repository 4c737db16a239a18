#include "quon/src/instance_initialize_state.h"

#include "core/zc/zc_log.h"
#include "quon/src/instance.h"
#include "quon/src/memory.h"

namespace {

void CopyText(zcString* target, const char* text) {
    if (text) target->Assign(text);
}

}  // namespace

quonAsyncInstanceInitializeState::quonAsyncInstanceInitializeState(
    quonInstance* instance, quonAsyncCompletionCallback callback, void* userData, uint64_t opId)
    : quonAsyncStagedState(instance, callback, userData, opId),
      storageDirectory_(quonGetPersistentAllocator()),
      buildConfigPath_(quonGetPersistentAllocator()),
      cdnPath_(quonGetPersistentAllocator()),
      ostrevinKeyName_(quonGetPersistentAllocator()),
      serverUrls_(quonGetPersistentAllocator()),
      serverUrlPointers_(quonGetPersistentAllocator()) {}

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

quonResult quonAsyncInstanceInitializeState::RunStage(uint32_t stage, bool*) {
    switch (stage) {
        case kStageDownloading:
        case kStageConfigurations:
            zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                               "Instance initialization stage %u is not available in this build.",
                               stage);
            return QUON_RESULT_NOT_SUPPORTED;
        default:
            return QUON_RESULT_UNKNOWN_FAILURE;
    }
}

void quonAsyncInstanceInitializeState::Finish(quonResult finalResult) {
    if (finalResult != QUON_RESULT_SUCCESS) merged_ = quonMergeResults(merged_, finalResult);
    if (merged_ == QUON_RESULT_SUCCESS) instance->initialized = 1;
    nextStage = kStageDone;
    Complete(merged_);
}

void quonAsyncInstanceInitializeState::Cancel() {
    if (nextStage == kStageDone || nextStage == kStageDraining) return;
    // Before any stage ran the state finishes at once; a queued stage sees the
    // cancel flag when its task starts.
    if (nextStage == 0) Finish(QUON_RESULT_CANCELLED);
}

bool quonAsyncInstanceInitializeState::Dump(zcString* out) {
    // No retries or reads run before the artifact stages exist.
    return out->Format("\tStage: %u\n\tInflight Retry Count:   %u\n\tInflight Read Count: %u\n",
                       nextStage, 0u, 0u) == 0;
}
