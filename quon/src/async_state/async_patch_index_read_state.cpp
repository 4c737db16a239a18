/*
 * Runs a staged operation that obtains an encoded patch index, decodes it and parses it into the
 * caller's index. The container is tried first; a miss or unusable copy leads to a CDN index
 * lookup, then to downloads that repeat on other servers until one decodes, and lastly to storing
 * the encoded bytes. Each asynchronous step sets its waiting stage and takes a reference before it
 * starts, and its completion queues the next stage under the state's lock and then gives the
 * reference back. Completions that find the state no longer pending queue nothing. One buffer of
 * exactly the encoded size serves reading, downloading and writing.
 */
#include "quon/src/async_state/async_patch_index_read_state.h"

#include <cstring>

#include "core/zc/zc_hex.h"
#include "core/zc/zc_log.h"
#include "quon/src/codec/decode.h"
#include "quon/src/download/cdn_key_resolver.h"
#include "quon/src/instance.h"
#include "quon/src/ostrevin/ostrevin.h"
#include "quon/src/patch/patch_index.h"

// A macro rather than a function, so that file and line are those of the place that logs.
#define QUON_PATCH_INDEX_LOG(severity, ...) \
    zcLogChannelPrintf("quon", severity, __FILE__, __LINE__, __VA_ARGS__)

quonAsyncPatchIndexReadState::quonAsyncPatchIndexReadState(quonInstance* instance,
                                                           quonAsyncCompletionCallback callback,
                                                           void* userData, uint64_t opId)
    : quonAsyncStagedState(instance, callback, userData, opId) {
    // Container completions receive only the request record; the owner pointer is their way back
    // to the state.
    readRequest_.owner = this;
    readRequest_.completion = OnContainerRead;
    writeRequest_.owner = this;
    writeRequest_.completion = OnWritten;
}

quonAsyncPatchIndexReadState::~quonAsyncPatchIndexReadState() {
    // A download still waiting in the queue holds no reference of the state.
    if (download_ && instance->downloadQueue.Cancel(download_))
        quonDownloadRequest::Destroy(download_);
    // The buffer lives until here because container reads and writes work on it directly. Each
    // holds a reference, so none can still be under way when the destructor runs.
    instance->scratchBuffer.Free(encoded_);
}

void quonAsyncPatchIndexReadState::Start(quonPatchIndex* index, bool filter,
                                         const quonConfigKeyEntry& entry) {
    // An encoded file is never empty: a zero size is as unusable as a zero key.
    if (index == nullptr || entry.encodingKey.IsZero() || entry.encodingSize == 0) {
        // Reported through the finish stage rather than returned, so the launcher learns of it the
        // same way as of any other outcome.
        storedResult = QUON_RESULT_INVALID_PARAMETER;
        return QueueStage(kStageFinish);
    }
    index_ = index;
    filter_ = filter;
    entry_.CopyFrom(entry);
    // Kept as text for the log messages: 16 key bytes give 32 hex digits, plus the terminator,
    // which fills the 33 characters.
    zcKeyToHexString(eKeyText_, entry_.encodingKey.bytes);
    QueueStage(kStageReadLocal);
}

quonResult quonAsyncPatchIndexReadState::RunStage(uint32_t stage, bool* pending) {
    quonResult r = QUON_RESULT_UNKNOWN_FAILURE;
    switch (stage) {
        case kStageReadLocal:
            r = ReadLocal();
            break;
        case kStageLocate:
            r = Locate();
            break;
        case kStageDownload:
            r = StartDownload();
            break;
        case kStageStore:
            r = Store();
            break;
        default:
            break;
    }
    // A completion may have run inside the stage already and queued what follows.
    *pending = r == QUON_RESULT_SUCCESS &&
               (nextStage == kStageReadingLocal || nextStage == kStageLocating ||
                nextStage == kStageDownloading || nextStage == kStageStoring);
    return r;
}

quonResult quonAsyncPatchIndexReadState::ReadLocal() {
    if (encoded_ == nullptr)
        encoded_ = static_cast<uint8_t*>(instance->scratchBuffer.Allocate(entry_.encodingSize));
    if (encoded_ == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
    quonContainer* container = instance->mainContainer;
    // Set in advance, so that without a container the operation goes straight on to the CDN.
    nextStage = kStageLocate;
    if (container == nullptr) return QUON_RESULT_SUCCESS;
    // Stage and reference both come before the call, because the completion may run before
    // ReadSpanAsync returns. Setting the stage later would overwrite what the completion queued.
    nextStage = kStageReadingLocal;
    AddRef();  // the read's
    bool wouldBlock = false;
    quonResult r = container->ReadSpanAsync(&entry_.encodingKey, encoded_, 0, entry_.encodingSize,
                                            &readRequest_, &wouldBlock, 0);
    if (r == QUON_RESULT_SUCCESS && !wouldBlock) return QUON_RESULT_SUCCESS;
    Release();  // no completion comes
    if (wouldBlock) {
        // The container could not take the read without blocking, so it is done synchronously
        // here, and decoding follows in the same stage. Success ends the operation at once;
        // nothing needs storing, as the bytes came from the container.
        r = container->ReadSpan(&entry_.encodingKey, encoded_, 0, entry_.encodingSize);
        if (r == QUON_RESULT_SUCCESS) r = DecodeAndParse(false);
        if (r == QUON_RESULT_SUCCESS) {
            nextStage = kStageDone;
            return QUON_RESULT_SUCCESS;
        }
    }
    // Critical results end the operation. Other failures, including a local copy that does not
    // decode, only mean that the CDN is tried.
    if (quonIsCriticalResult(r)) return r;
    nextStage = kStageLocate;
    return QUON_RESULT_SUCCESS;
}

void quonAsyncPatchIndexReadState::OnContainerRead(quonContainerRequest* request, quonResult result,
                                                   uint32_t bytes, uint32_t) {
    quonAsyncPatchIndexReadState* self = static_cast<ContainerRequest*>(request)->owner;
    {
        quonAsyncStateHold held(self);
        // False when Cancel finished the operation while the read was under way; then only the
        // reference is left to return.
        if (self->pending) {
            const uint32_t size = self->entry_.encodingSize;
            // The container judges the raw outcome, and the branches below follow its verdict. A
            // critical verdict is tested before cancellation, so it is not hidden by a cancel that
            // arrives at the same time.
            const quonResult verdict = self->instance->mainContainer->CheckReadResult(
                result, &self->entry_.encodingKey, bytes, size);
            if (quonIsCriticalResult(verdict)) {
                self->QueueFinish(result != QUON_RESULT_SUCCESS ? result : verdict);
            } else if (self->cancelFlag || verdict == QUON_RESULT_CANCELLED) {
                self->QueueFinish(QUON_RESULT_CANCELLED);
            } else {
                quonResult r = verdict;
                // A short read is turned into an error, which skips decoding and sends the
                // operation on to the CDN.
                if (r == QUON_RESULT_SUCCESS && bytes != size) r = QUON_RESULT_TRUNCATED;
                if (r == QUON_RESULT_SUCCESS) r = self->DecodeAndParse(false);
                if (r == QUON_RESULT_SUCCESS || quonIsCriticalResult(r)) {
                    self->QueueFinish(r);
                } else {
                    self->QueueStage(kStageLocate);
                }
            }
        }
    }
    self->Release();  // the read's
}

quonResult quonAsyncPatchIndexReadState::Locate() {
    // Set before the lookup starts, for its completion may queue the download stage before Lookup
    // returns.
    nextStage = kStageLocating;
    lookup_ = quonCdnIndexLookup();
    lookup_.keyLength = 16;
    lookup_.key = entry_.encodingKey;
    lookup_.completion = OnIndexLookup;
    lookup_.userData = this;
    AddRef();  // the lookup's
    instance->cdnIndexSet.Lookup(&lookup_);
    return QUON_RESULT_SUCCESS;
}

void quonAsyncPatchIndexReadState::OnIndexLookup(quonCdnIndexLookup* lookup, quonResult result) {
    auto* self = static_cast<quonAsyncPatchIndexReadState*>(lookup->userData);
    {
        quonAsyncStateHold held(self);
        if (self->pending) {
            if (result != QUON_RESULT_SUCCESS) {
                self->CloseServerExclusion();
                // Whatever the lookup's error was, the caller sees "not available": the file is
                // neither usable locally nor located on the CDN.
                self->QueueFinish(QUON_RESULT_NOT_AVAILABLE);
            } else {
                self->QueueStage(kStageDownload);
            }
        }
    }
    self->Release();  // the lookup's
}

quonResult quonAsyncPatchIndexReadState::StartDownload() {
    if (!instance->downloadQueue.Enabled()) return QUON_RESULT_NOT_SUPPORTED;
    // Every attempt starts over at the front of the buffer. Leftovers of an earlier attempt, or of
    // a local copy deciphered in place, are overwritten.
    bytesReceived_ = 0;
    overrun_ = false;
    download_ = quonDownloadRequest::Create();
    if (download_ == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
    // The file is a slice of an archive, so the request names the archive's key and the offset in
    // it, not the file's own key.
    download_->cdnKey = lookup_.archiveKey;
    download_->offset = lookup_.offset;
    download_->size = entry_.encodingSize;
    download_->kind = QUON_CDN_KIND_DATA;
    download_->handler = this;
    // Zero on the first attempt; after a failure, the list that ExcludeServer opened, so that the
    // servers on it are avoided.
    download_->triedListId = exclusionId_;
    nextStage = kStageDownloading;
    AddRef();  // the download's
    instance->downloadQueue.Submit(download_);
    return QUON_RESULT_SUCCESS;
}

bool quonAsyncPatchIndexReadState::OnData(quonDownloadRequest* request, const void* data,
                                          uint32_t size) {
    quonAsyncStateHold held(this);
    if (cancelFlag || request != download_) return false;
    // The buffer holds exactly the encoded size: a server that sends more is
    // refused, and its answer counts as bad data.
    if (overrun_ || size > entry_.encodingSize - bytesReceived_) {
        overrun_ = true;
        return false;
    }
    uint8_t* at = encoded_ + bytesReceived_;
    memcpy(at, data, size);
    // Deciphering is by position in the archive: with a request offset of 5000 and 900 bytes
    // received, this block starts at 5900. The count is therefore advanced only afterwards.
    if (const quonCdnCipherKey* key = instance->downloadQueue.CipherKey())
        quonCdnCipherXor(at, size, request->offset + bytesReceived_, *key, request->cdnKey.bytes);
    bytesReceived_ += size;
    return true;
}

void quonAsyncPatchIndexReadState::OnComplete(quonDownloadRequest* request, int32_t status) {
    {
        quonAsyncStateHold held(this);
        if (request != download_) return;  // not ours: holds no reference of the state
        const quonResult result = quonResultFromHttpStatus(status);
        serverId_ = request->serverId;
        // Copied out because the request is destroyed next, while ReportBadData still needs the
        // key.
        const quonKey archiveKey = request->cdnKey;
        quonDownloadRequest::Destroy(download_);
        download_ = nullptr;
        if (result != QUON_RESULT_SUCCESS && result != QUON_RESULT_CANCELLED) {
            QUON_PATCH_INDEX_LOG(4,
                                 "Failed to download the patch index. E-Key: %s. Server: %u | "
                                 "Error (%u): %s",
                                 eKeyText_, serverId_, result, quonResultText[result]);
        }
        if (!pending) {
            // Completed meanwhile: nothing more to do.
        } else if (cancelFlag) {
            QueueFinish(QUON_RESULT_CANCELLED);
        } else if (result == QUON_RESULT_CANCELLED || quonIsCriticalResult(result)) {
            QueueFinish(result);
        } else if (result == QUON_RESULT_CDN_HOSTS_EXHAUSTED) {
            // This is how the retry loop ends when no server is left to try.
            QueueFinish(QUON_RESULT_NOT_AVAILABLE);
        } else {
            // Stands for every answer that is too short or too long; only a complete buffer is
            // worth decoding.
            quonResult decoded = QUON_RESULT_DATA_ERROR;
            if (result == QUON_RESULT_SUCCESS && !overrun_ &&
                bytesReceived_ == entry_.encodingSize) {
                // The index is parsed before anything is stored, so bytes that failed to decode do
                // not reach the container.
                decoded = DecodeAndParse(true);
            }
            if (result == QUON_RESULT_SUCCESS && decoded == QUON_RESULT_SUCCESS) {
                QueueStage(kStageStore);
            } else if (result == QUON_RESULT_SUCCESS && quonIsCriticalResult(decoded)) {
                QueueFinish(decoded);
            } else {
                // Only a transfer that succeeded but brought unusable bytes is reported as bad
                // data. A failed transfer merely excludes the server for this operation.
                if (result == QUON_RESULT_SUCCESS) {
                    if (quonCdnKeyResolver* resolver = instance->downloadQueue.Resolver())
                        resolver->ReportBadData(serverId_, archiveKey);
                }
                ExcludeServer(serverId_);
                QueueStage(kStageDownload);
            }
        }
    }
    Release();  // the download's
}

void quonAsyncPatchIndexReadState::ExcludeServer(uint32_t serverId) {
    quonCdnKeyResolver* resolver = instance->downloadQueue.Resolver();
    if (resolver == nullptr) return;
    // The first failure opens the list with its server in it; later ones add to that list. Zero
    // means no list is open.
    if (exclusionId_ == 0) {
        exclusionId_ = resolver->OpenServerExclusion(serverId);
    } else {
        resolver->ExcludeServer(exclusionId_, serverId);
    }
}

void quonAsyncPatchIndexReadState::CloseServerExclusion() {
    if (exclusionId_ == 0) return;
    if (quonCdnKeyResolver* resolver = instance->downloadQueue.Resolver())
        resolver->CloseServerExclusion(exclusionId_);
    // Cleared so that a second call does nothing: OnWritten and Finish both close the list.
    exclusionId_ = 0;
}

quonResult quonAsyncPatchIndexReadState::Store() {
    quonContainer* container = instance->mainContainer;
    // The index is already parsed, so each failure in this method still leads to a successful end;
    // only the stored copy is lost.
    nextStage = kStageDone;
    if (container == nullptr) return QUON_RESULT_SUCCESS;
    quonResult r = container->Reserve(&entry_.encodingKey, entry_.encodingSize);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_PATCH_INDEX_LOG(4, "Failed to reserve patch index with key %s. Error(%u) : %s",
                             eKeyText_, r, quonResultText[r]);
        return QUON_RESULT_SUCCESS;
    }
    nextStage = kStageStoring;
    AddRef();  // the write's
    r = container->WriteSpanAsync(&entry_.encodingKey, encoded_, 0, entry_.encodingSize,
                                  &writeRequest_);
    if (r != QUON_RESULT_SUCCESS) {
        // The write did not start, so no completion will return its reference.
        Release();
        QUON_PATCH_INDEX_LOG(4, "Failed to start patch index write with key %s. Error(%u) : %s",
                             eKeyText_, r, quonResultText[r]);
        nextStage = kStageDone;
    }
    return QUON_RESULT_SUCCESS;
}

void quonAsyncPatchIndexReadState::OnWritten(quonContainerRequest* request, quonResult result,
                                             uint32_t bytes, uint32_t) {
    quonAsyncPatchIndexReadState* self = static_cast<ContainerRequest*>(request)->owner;
    {
        quonAsyncStateHold held(self);
        // A short write counts as failed, but like any write error it is only logged; the
        // operation still succeeds.
        if (result == QUON_RESULT_SUCCESS && bytes < self->entry_.encodingSize)
            result = QUON_RESULT_TRUNCATED;
        if (result != QUON_RESULT_SUCCESS) {
            QUON_PATCH_INDEX_LOG(4, "Failed to write patch index with key %s. Error(%u) : %s",
                                 self->eKeyText_, result, quonResultText[result]);
        }
        if (self->pending) {
            self->CloseServerExclusion();
            self->QueueFinish(QUON_RESULT_SUCCESS);
        }
    }
    self->Release();  // the write's
}

// Local reads pass false, since their bytes are not written back. A download passes true, because
// Store writes encoded_ afterwards. The buffers taken here are freed before returning, so the
// index must not depend on `content` after Parse.
quonResult quonAsyncPatchIndexReadState::DecodeAndParse(bool keepEncoded) {
    zcMemoryAllocator* allocator = quonGetTemporaryAllocator();
    const uint32_t contentSize = entry_.contentSize;
    const uint32_t encodedSize = entry_.encodingSize;
    // Decoding may decipher the bytes in place: a copy that is to be stored
    // afterwards is decoded from a scratch copy, so that what is stored still
    // matches its key.
    uint8_t* input = encoded_;
    if (keepEncoded) {
        input = static_cast<uint8_t*>(allocator->Allocate(encodedSize, 8));
        if (input == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
        memcpy(input, encoded_, encodedSize);
    }
    // At least one byte is requested, so that a null pointer means a failed allocation even when
    // the content size is 0. In that case r keeps its initial failure.
    uint8_t* content = static_cast<uint8_t*>(allocator->Allocate(contentSize ? contentSize : 1, 8));
    quonResult r = QUON_RESULT_UNKNOWN_FAILURE;
    if (content) {
        r = quonDecodeFile(content, contentSize, input, encodedSize, entry_.encodingKey.bytes,
                           entry_.eSpec.CStr(), 16, false, quonKeyGetter::GetKey,
                           &instance->keyGetter, true, nullptr);
        if (r != QUON_RESULT_SUCCESS) {
            QUON_PATCH_INDEX_LOG(4, "Failed to decode patch index. Error (%u) : %s", r,
                                 quonResultText[r]);
        } else {
            r = index_->Parse(content, contentSize, filter_, instance->mainContainer,
                              &instance->statsSink);
            if (r != QUON_RESULT_SUCCESS) {
                QUON_PATCH_INDEX_LOG(4, "Failed to initialize patch index. Error (%u) : %s", r,
                                     quonResultText[r]);
            }
        }
    }
    allocator->Free(content);
    if (keepEncoded) allocator->Free(input);
    return r;
}

// Closes the server list on every way out, including cancellation and errors, before the
// completion is announced.
void quonAsyncPatchIndexReadState::Finish(quonResult result) {
    CloseServerExclusion();
    nextStage = kStageDone;
    Complete(result);
}

void quonAsyncPatchIndexReadState::Cancel() {
    if (!pending) return;
    if (download_) {
        // Handed to the downloader already: its completion comes as cancelled.
        if (!instance->downloadQueue.Cancel(download_)) return;
        // Taken out of the queue in time, so OnComplete will not run. Its duties fall to this
        // branch: destroying the request, finishing, and returning the reference, which comes last
        // because the state is used until then.
        quonDownloadRequest::Destroy(download_);
        download_ = nullptr;
        Finish(QUON_RESULT_CANCELLED);
        Release();  // the download's
        return;
    }
    // A container read, lookup or write may still be under way. The operation finishes without it,
    // and its completion later finds pending cleared and just drops its reference.
    Finish(QUON_RESULT_CANCELLED);
}
