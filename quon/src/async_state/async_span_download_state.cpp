#include "quon/src/async_state/async_span_download_state.h"

#include <cstring>
#include <vector>

#include "core/zc/zc_hex.h"
#include "quon/src/download/cdn_key_resolver.h"
#include "quon/src/download/download_queue.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/ostrevin/ostrevin.h"

namespace {}  // namespace

quonAsyncSpanDownloadState::quonAsyncSpanDownloadState(quonInstance* instance,
                                                       quonAsyncCompletionCallback callback,
                                                       void* userData, uint64_t opId)
    : quonAsyncStagedState(instance, callback, userData, opId) {}

quonAsyncSpanDownloadState::~quonAsyncSpanDownloadState() {
    FreeRequest();
}

void quonAsyncSpanDownloadState::FreeRequest() {
    if (request == nullptr) return;
    if (request->IsLinked()) instance->downloadQueue.Cancel(request);
    quonDownloadRequest::Destroy(request);
    request = nullptr;
}

void quonAsyncSpanDownloadState::CloseTriedList() {
    if (triedListId == 0) return;
    if (quonCdnKeyResolver* r = instance->downloadQueue.Resolver())
        r->CloseServerExclusion(triedListId);
    triedListId = 0;
}

void quonAsyncSpanDownloadState::ExcludeServer(uint32_t serverId) {
    quonCdnKeyResolver* r = instance->downloadQueue.Resolver();
    if (r == nullptr) return;
    if (triedListId == 0) {
        triedListId = r->OpenServerExclusion(serverId);
    } else {
        r->ExcludeServer(triedListId, serverId);
    }
}

void quonAsyncSpanDownloadState::Initialize(const quonKey& key, uint32_t offset, uint32_t size,
                                            void* buffer, quonSpanDownloadProgress progressFn,
                                            void* progressUserData, const quonKey& archive,
                                            uint64_t base) {
    eKey = key;
    spanOffset = offset;
    spanSize = size;
    destination = static_cast<uint8_t*>(buffer);
    progress = progressFn;
    progressUser = progressUserData;
    archiveKey = archive;
    baseOffset = base;
    bytesReceived = 0;
    if (!instance->downloadQueue.Enabled() || (destination == nullptr && spanSize != 0)) {
        QueueFinish(QUON_RESULT_INVALID_PARAMETER);
        return;
    }
    QueueStage(archiveKey.IsZero() ? kStageLocate : kStageRequest);
}

quonResult quonAsyncSpanDownloadState::RunStage(uint32_t stage, bool* pending) {
    if (stage == kStageLocate) {
        nextStage = kStageLocating;
        *pending = true;
        lookup = quonCdnIndexLookup();
        lookup.keyLength = 9;
        lookup.patch = 0;
        lookup.key = eKey;
        lookup.completion = OnLookup;
        lookup.userData = this;
        instance->cdnIndexSet.Lookup(&lookup);
        return QUON_RESULT_SUCCESS;
    }
    if (stage == kStageRequest) {
        const quonResult r = SubmitRest();
        *pending = r == QUON_RESULT_SUCCESS;
        return r;
    }
    return QUON_RESULT_UNKNOWN_FAILURE;
}

void quonAsyncSpanDownloadState::OnLookup(quonCdnIndexLookup* lookup, quonResult result) {
    auto* self = static_cast<quonAsyncSpanDownloadState*>(lookup->userData);
    quonAsyncStateHold held(self);
    if (!self->pending || self->nextStage != kStageLocating) return;
    if (result != QUON_RESULT_SUCCESS) {
        self->QueueFinish(result);
        return;
    }
    self->archiveKey = lookup->archiveKey;
    self->baseOffset = lookup->offset;
    self->QueueStage(kStageRequest);
}

quonResult quonAsyncSpanDownloadState::SubmitRest() {
    FreeRequest();
    // A queue shut down meanwhile would fail every attempt at once.
    if (!instance->downloadQueue.Enabled()) return QUON_RESULT_INVALID_PARAMETER;
    request = quonDownloadRequest::Create();
    if (request == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
    request->kind = QUON_CDN_KIND_DATA;
    request->cdnKey = archiveKey;
    request->offset = baseOffset + spanOffset + bytesReceived;
    request->size = spanSize - bytesReceived;
    request->triedListId = triedListId;
    request->handler = this;
    nextStage = kStageDownloading;
    instance->downloadQueue.Submit(request);
    return QUON_RESULT_SUCCESS;
}

bool quonAsyncSpanDownloadState::OnData(quonDownloadRequest* r, const void* data, uint32_t size) {
    quonAsyncStateHold held(this);
    if (r == nullptr || r != request) return false;
    const uint32_t room = spanSize - bytesReceived;
    // Bytes beyond the span are never written.
    const uint32_t take = size < room ? size : room;
    if (take != 0) {
        uint8_t* at = destination + bytesReceived;
        std::memcpy(at, data, take);
        if (const quonCdnCipherKey* key = instance->downloadQueue.CipherKey())
            quonCdnCipherXor(at, take, baseOffset + spanOffset + bytesReceived, *key,
                             archiveKey.bytes);
        bytesReceived += take;
    }
    if (progress) progress(progressUser, archiveKey, baseOffset, bytesReceived, spanSize);
    return __atomic_load_n(&cancelFlag, __ATOMIC_ACQUIRE) == 0;
}

void quonAsyncSpanDownloadState::OnComplete(quonDownloadRequest* r, int32_t status) {
    quonAsyncStateHold held(this);
    if (r == nullptr || r != request) {
        CloseTriedList();
        Finish(QUON_RESULT_UNKNOWN_FAILURE);
        return;
    }
    const uint32_t serverId = request->serverId;
    FreeRequest();
    quonResult result = quonResultFromHttpStatus(status);
    if (result == QUON_RESULT_SUCCESS) {
        if (bytesReceived >= spanSize) {
            Finish(QUON_RESULT_SUCCESS);
            return;
        }
        // An answer that claims success but ends short is a failure of
        // that server: the missing bytes are asked of another one.
        result = QUON_RESULT_TRUNCATED;
    }
    if (__atomic_load_n(&cancelFlag, __ATOMIC_ACQUIRE) || result == QUON_RESULT_CANCELLED) {
        Finish(QUON_RESULT_CANCELLED);
        return;
    }
    char hex[33];
    zcKeyToHexString(hex, eKey.bytes);
    QUON_LOG(4, "Span download failed for '%s'. Error (%u): %s", hex, result,
             quonResultTextOr(result));
    if (result == QUON_RESULT_CDN_HOSTS_EXHAUSTED) {
        Finish(QUON_RESULT_NOT_AVAILABLE);
    } else if (bytesReceived >= spanSize) {
        Finish(QUON_RESULT_UNKNOWN_FAILURE);
    } else if (quonIsCriticalResult(result)) {
        Finish(result);
    } else {
        ExcludeServer(serverId);
        QueueStage(kStageRequest);
    }
}

void quonAsyncSpanDownloadState::Finish(quonResult r) {
    FreeRequest();
    CloseTriedList();
    nextStage = kStageDone;
    Complete(r);
}

void quonAsyncSpanDownloadState::Cancel() {
    if (nextStage == kStageDone || !pending) return;
    if (nextStage == 0) {
        Finish(QUON_RESULT_CANCELLED);
        return;
    }
    if (request != nullptr && instance->downloadQueue.Cancel(request)) {
        quonDownloadRequest::Destroy(request);
        request = nullptr;
        Finish(QUON_RESULT_CANCELLED);
    }
}
