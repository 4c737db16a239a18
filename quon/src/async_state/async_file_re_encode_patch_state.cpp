#include "quon/src/async_state/async_file_re_encode_patch_state.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/zc/zc_hex.h"
#include "quon/src/codec/decode.h"
#include "quon/src/codec/encoding_layout.h"
#include "quon/src/codec/file_encoder.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/version.h"

namespace {

const char* Text(quonResult r) {
    return r < kQuonResultCount ? quonResultText[r] : "";
}

struct Hex {
    explicit Hex(const uint8_t* key) { zcKeyToHexString(text, key); }
    char text[33];
};

uint32_t KindOf(const char* specifier) {
    return quonESpecGetEncodingKind(specifier, specifier + strlen(specifier));
}

}  // namespace

void quonAsyncFileReEncodePatchState::Start(const quonFileTarget& target,
                                            const quonPatchEntry& entry,
                                            quonReEncodePatchProgress progress, void* progressUser,
                                            uint32_t budget, uint32_t* reserved,
                                            quonTaskScheduler* scheduler) {
    if (reserved) *reserved = 0;
    target_ = target;
    entry_ = entry;
    memcpy(baseKey_.bytes, entry.baseKey, 16);
    progress_ = progress;
    progressUser_ = progressUser;
    schedulerOverride = scheduler;
    quonContainer* c = instance->mainContainer;
    if (!c || !c->IsWritable()) {
        QUON_LOG(4, "Failed to apply re-encode patch.  Container write support is required.");
        return Finish(QUON_RESULT_NOT_SUPPORTED);
    }
    budget_ = std::min(budget, kBudgetLimit);
    quonEmitStatsCounter(&instance->statsSink, 1.0f, "patch_file.start_reencode_patch");
    const Hex base(baseKey_.bytes);
    if (!c->IsFileResident(&baseKey_)) {
        QUON_LOG(4, "Failed to apply re-encode patch. Base file with key '%s' is missing.",
                 base.text);
        return Finish(QUON_RESULT_NOT_AVAILABLE);
    }
    if (c->GetFileSize(&baseKey_, &baseEncodedSize_) != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to get base file size for patching, using key: %s", base.text);
        return Finish(QUON_RESULT_NOT_AVAILABLE);
    }
    if (!entry_.eSpec || !*entry_.eSpec || !target_.eSpec || !*target_.eSpec) {
        QUON_LOG(4,
                 "Failed to determine re-encode strategy: eSpec must be provided for both base "
                 "and target files.");
        return Finish(QUON_RESULT_INVALID_PARAMETER);
    }
    // The same encoding: the target is the base.
    if (strcasecmp(entry_.eSpec, target_.eSpec) == 0) return Finish(QUON_RESULT_SUCCESS);
    uint32_t baseHeader = entry_.value2;
    if (baseHeader == 0 && KindOf(entry_.eSpec) == QUON_ENCODING_KIND_BLOCK_TABLE) {
        const quonResult r =
            quonESpecGetEncodingHeaderSize(entry_.eSpec, entry_.baseValue, &baseHeader);
        if (r != QUON_RESULT_SUCCESS) {
            QUON_LOG(4, "Failed to get encoding header size for base file with key: %s", base.text);
            return Finish(r);
        }
    }
    const uint32_t minimum =
        KindOf(entry_.eSpec) == QUON_ENCODING_KIND_BLOCK_TABLE ? 3 * baseHeader : 3;
    if (budget_ < minimum) {
        QUON_LOG(4, "Minimum valid memory limit exceeded for base file with key: %s", base.text);
        return Finish(QUON_RESULT_NOT_SUPPORTED);
    }
    const uint64_t g = baseEncodedSize_, m = entry_.baseValue, t = target_.eSize;
    const uint64_t want = std::max(t + m + g, 2 * g > baseHeader ? 2 * g - baseHeader : 0);
    if (reserved) *reserved = static_cast<uint32_t>(std::min<uint64_t>(budget_, want));
    QueueStage(kStageSetUp);
}

quonResult quonAsyncFileReEncodePatchState::RunStage(uint32_t stage, bool* pending) {
    *pending = true;
    if (stage != kStageSetUp) return QUON_RESULT_UNKNOWN_FAILURE;
    const quonResult r = Reencode();
    if (r == QUON_RESULT_SUCCESS) QueueFinish(QUON_RESULT_SUCCESS);
    return r;
}

// The base, the content and the target are held whole; that fits the
// working budget for every file up to about a third of it.
quonResult quonAsyncFileReEncodePatchState::Reencode() {
    const Hex target(target_.eKey), base(baseKey_.bytes);
    const uint64_t need = uint64_t(baseEncodedSize_) + entry_.baseValue + target_.eSize;
    if (need > budget_) {
        QUON_LOG(4,
                 "Failed to apply re-encode patch for target file with key %s: it needs %llu "
                 "bytes and only the whole form is available.",
                 target.text, static_cast<unsigned long long>(need));
        return QUON_RESULT_NOT_SUPPORTED;
    }
    quonContainer* c = instance->mainContainer;
    quonKey key;
    memcpy(key.bytes, target_.eKey, 16);
    quonResult r = c->Reserve(&key, target_.eSize);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to establish container residency for target file with key: %s",
                 target.text);
        return QUON_RESULT_NOT_AVAILABLE;
    }
    reserved_ = true;
    if (progress_) progress_(progressUser_, 0, target_.eSize);
    std::vector<uint8_t> encoded(baseEncodedSize_), content(entry_.baseValue);
    r = c->ReadSpan(&baseKey_, encoded.data(), 0, baseEncodedSize_);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to perform base file streaming read. Error(%u): %s", unsigned(r),
                 Text(r));
        return r;
    }
    r = quonDecodeFile(content.data(), uint32_t(content.size()), encoded.data(),
                       uint32_t(encoded.size()), baseKey_.bytes, entry_.eSpec, 16, false,
                       quonKeyGetter::GetKey, &instance->keyGetter, true, nullptr);
    std::vector<uint8_t>().swap(encoded);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to decode data for base file with key %s. Error(%u): %s", base.text,
                 unsigned(r), Text(r));
        return r;
    }
    const bool below3 = quonVersionRange::Contains(kQuonVersionRangeBelow3_0_0,
                                                   instance->buildConfig.clientVersion);
    quonFileEncoder encoder(content.data(), uint32_t(content.size()), target_.eSpec,
                            target_.eSpec + strlen(target_.eSpec), quonKeyGetter::GetKey,
                            &instance->keyGetter, below3);
    uint8_t* data = nullptr;
    uint32_t size = 0;
    uint8_t eKey[16];
    r = encoder.Encode(&data, &size, eKey);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to encode data for target file with key %s. Error(%u): %s", target.text,
                 unsigned(r), Text(r));
        return r;
    }
    const uint32_t n = target_.keyBytes ? std::min<uint32_t>(target_.keyBytes, 16) : 16;
    if (size != target_.eSize || memcmp(eKey, target_.eKey, n) != 0) {
        quonGetTemporaryAllocator()->Free(data);
        QUON_LOG(4, "Failed to validate patched data for target file with key %s.", target.text);
        return QUON_RESULT_DATA_ERROR;
    }
    r = c->WriteSpan(&key, data, 0, size);
    quonGetTemporaryAllocator()->Free(data);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to write data for target file with key %s. Error(%u): %s", target.text,
                 unsigned(r), Text(r));
        return r;
    }
    if (progress_) progress_(progressUser_, size, target_.eSize);
    return QUON_RESULT_SUCCESS;
}

void quonAsyncFileReEncodePatchState::Finish(quonResult result) {
    if (!pending) return;
    nextStage = kStageFinished;
    if (result != QUON_RESULT_SUCCESS && reserved_) {
        quonKey key;
        memcpy(key.bytes, target_.eKey, 16);
        const quonResult removed = instance->mainContainer->Remove(&key);
        if (removed != QUON_RESULT_SUCCESS && removed != QUON_RESULT_NOT_FOUND)
            QUON_LOG(4, "Failed to remove target file for failed patch from container with key %s.",
                     Hex(target_.eKey).text);
    }
    Complete(result);
}

void quonAsyncFileReEncodePatchState::Cancel() {
    if (!pending) return;
    if (nextStage == kStageNew) Finish(QUON_RESULT_CANCELLED);
    // Otherwise the queued step sees the cancel flag.
}
