/*
 * Downloads one CDN object and streams its bytes to a data callback, moving to another server when
 * one fails. Data and patch keys first go through the CDN index, whose answer names the archive
 * and offset to request; other kinds are requested directly by key. The download queue then calls
 * back with data and finally a status, which either ends the operation or submits the same request
 * again. The servers that failed are kept in an exclusion list that lives until the operation
 * ends.
 */
#include "quon/src/async_state/async_file_download_state.h"

#include <vector>

#include "core/zc/zc_hex.h"
#include "core/zc/zc_log.h"
#include "quon/src/download/cdn_key_resolver.h"
#include "quon/src/instance.h"
#include "quon/src/ostrevin/ostrevin.h"

#define QUON_DOWNLOAD_LOG(severity, ...) \
    zcLogChannelPrintf("quon", severity, __FILE__, __LINE__, __VA_ARGS__)

quonAsyncFileDownloadState::quonAsyncFileDownloadState(quonInstance* instance,
                                                       quonAsyncCompletionCallback callback,
                                                       void* userData, uint64_t opId)
    : quonAsyncState(instance, callback, userData, opId) {}

quonAsyncFileDownloadState::~quonAsyncFileDownloadState() {
    // The queue holds a pointer to the request inside this object, so a linked request must be
    // withdrawn before the memory goes.
    if (request.IsLinked()) instance->downloadQueue.Cancel(&request);
}

void quonAsyncFileDownloadState::CloseTriedList() {
    if (triedListId == 0) return;
    if (quonCdnKeyResolver* r = instance->downloadQueue.Resolver())
        r->CloseServerExclusion(triedListId);
    // Both copies of the id are cleared, so a second call does nothing and the request cannot name
    // a closed list.
    triedListId = 0;
    request.triedListId = 0;
}

void quonAsyncFileDownloadState::End(quonResult r) {
    progress = kFinished;
    CloseTriedList();
    Complete(r);
}

// Used for the first try and for every retry. The count returns to zero because a retry fetches
// the object from the beginning, so the data callback can see offset 0 more than once.
void quonAsyncFileDownloadState::Start() {
    if (__atomic_load_n(&cancelFlag, __ATOMIC_ACQUIRE)) return End(QUON_RESULT_CANCELLED);
    bytesReceived = 0;
    instance->downloadQueue.Submit(&request);
}

void quonAsyncFileDownloadState::BeginDownload(const quonKey& key, uint8_t kind,
                                               quonFileDownloadDataCallback callback,
                                               void* userData) {
    if (!instance->downloadQueue.Enabled()) return End(QUON_RESULT_NOT_SUPPORTED);
    dataCallback = callback;
    dataUserData = userData;
    rangeSize = 0;
    rangeOffset = 0;
    if (kind != QUON_CDN_KIND_DATA && kind != QUON_CDN_KIND_PATCH) {
        request.kind = kind;
        request.offset = 0;
        request.cdnKey = key;
        request.size = 0;
        request.handler = this;
        progress = kDownloading;
        return Start();
    }
    progress = kLocating;
    lookup = quonCdnIndexLookup();
    lookup.keyLength = 16;
    lookup.patch = kind == QUON_CDN_KIND_PATCH ? 1 : 0;
    lookup.key = key;
    lookup.completion = OnLookup;
    lookup.userData = this;
    instance->cdnIndexSet.Lookup(&lookup);
}

// Any lookup failure is reported as not available, whatever its cause.
void quonAsyncFileDownloadState::OnLookup(quonCdnIndexLookup* lookup, quonResult result) {
    auto* self = static_cast<quonAsyncFileDownloadState*>(lookup->userData);
    quonAsyncStateHold held(self);
    if (result != QUON_RESULT_SUCCESS) return self->End(QUON_RESULT_NOT_AVAILABLE);
    quonDownloadRequest& r = self->request;
    r.offset = lookup->offset + self->rangeOffset;
    r.size = self->rangeSize;
    r.kind = lookup->patch ? QUON_CDN_KIND_PATCH : QUON_CDN_KIND_DATA;
    r.cdnKey = lookup->archiveKey;
    r.handler = self;
    self->progress = kDownloading;
    self->Start();
}

bool quonAsyncFileDownloadState::OnData(quonDownloadRequest* r, const void* data, uint32_t size) {
    if (r != &request) return false;
    const void* bytes = data;
    // The incoming bytes are const, so they are deciphered in a copy. The buffer is reused by
    // later calls on the same thread, so the callback must not keep the pointer.
    thread_local std::vector<uint8_t> clear;
    if (const quonCdnCipherKey* key = instance->downloadQueue.CipherKey()) {
        // The transport cipher runs over the object's bytes at their file offset.
        clear.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
        // The position counts from the start of the object, not of the request: at request offset
        // 1000 with 500 bytes received, this piece is deciphered from 1500.
        quonCdnCipherXor(clear.data(), size, request.offset + bytesReceived, *key,
                         request.cdnKey.bytes);
        bytes = clear.data();
    }
    if (dataCallback && !dataCallback(dataUserData, request.serverId, bytes, size, bytesReceived))
        return false;
    bytesReceived += size;
    return __atomic_load_n(&cancelFlag, __ATOMIC_ACQUIRE) == 0;
}

void quonAsyncFileDownloadState::OnComplete(quonDownloadRequest* r, int32_t status) {
    if (r != &request) return;
    quonAsyncStateHold held(this);
    const quonResult result = quonResultFromHttpStatus(status);
    if (status == 0 || quonIsDownloadSuccess(status)) return End(result);
    char hex[33];
    zcKeyToHexString(hex, request.cdnKey.bytes);
    if (result == QUON_RESULT_CDN_HOSTS_EXHAUSTED) {
        QUON_DOWNLOAD_LOG(4, "Exhausted all hosts trying to download %s(%llu, %d).", hex,
                          static_cast<unsigned long long>(request.offset),
                          static_cast<int>(request.size));
        return End(result);
    }
    QUON_DOWNLOAD_LOG(3,
                      "Retrying download %s(%llu, %d) due to failure. NodeId: %u : HTTP code: %d",
                      hex, static_cast<unsigned long long>(request.offset),
                      static_cast<int>(request.size), request.serverId, status);
    quonCdnKeyResolver* resolver = instance->downloadQueue.Resolver();
    if (resolver == nullptr) return End(result);
    // The first failure opens the list with the failed server, later ones add to it. Each retry
    // thus has fewer hosts to choose from, until the exhausted result above ends the loop.
    if (triedListId == 0) {
        triedListId = resolver->OpenServerExclusion(request.serverId);
    } else {
        resolver->ExcludeServer(triedListId, request.serverId);
    }
    request.triedListId = triedListId;
    Start();
}

void quonAsyncFileDownloadState::Cancel() {
    if (progress == kFinished) return;
    // If the queue cannot withdraw the request, nothing ends here; OnData and Start stop on
    // cancelFlag instead.
    if (progress == kNotStarted || instance->downloadQueue.Cancel(&request))
        End(QUON_RESULT_CANCELLED);
}
