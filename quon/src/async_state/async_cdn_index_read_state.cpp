/*
 * Brings one CDN index, named by its key, into a quonCdnIndex supplied by the caller. The stored
 * file is tried first; if that fails and the mode allows fetching, the index is downloaded into
 * buffer_, checked against the key and, depending on the mode, written to disk. RunStage runs one
 * step, and the step sets nextStage for what follows. Steps that start file or download work leave
 * the state waiting, and a static callback queues the stage that collects the result. Such work
 * holds a reference to the state until its callback has finished. An in-place index is opened
 * again from the file just written.
 */
#include "quon/src/async_state/async_cdn_index_read_state.h"

#include <cstdio>
#include <string>

#include "core/zc/zc_directory.h"
#include "core/zc/zc_hex.h"
#include "core/zc/zc_log.h"
#include "quon/src/async_state/async_file_download_state.h"
#include "quon/src/download/cdn_key_resolver.h"
#include "quon/src/instance.h"
#include "quon/src/temporary_name.h"
#include "wyx/src/wyx.h"

#define QUON_INDEX_READ_LOG(severity, ...) \
    zcLogChannelPrintf("quon", severity, __FILE__, __LINE__, __VA_ARGS__)

namespace {

wyxInstance* Io(quonInstance* instance) {
    return static_cast<wyxInstance*>(instance->ioContext);
}

}  // namespace

quonAsyncCdnIndexReadState::quonAsyncCdnIndexReadState(quonInstance* instance,
                                                       quonAsyncCompletionCallback callback,
                                                       void* userData, uint64_t opId)
    : quonAsyncStagedState(instance, callback, userData, opId) {}

quonAsyncCdnIndexReadState::~quonAsyncCdnIndexReadState() {
    CloseWrite();
}

// Can be called repeatedly: the handle goes back to -1, so the destructor has nothing to close
// once WriteDone has run.
void quonAsyncCdnIndexReadState::CloseWrite() {
    if (writeHandle_ >= 0) wyxCloseFile(writeHandle_);
    writeHandle_ = -1;
}

// Must run before any stage does. The directory and index pointers are kept without a copy, so
// both must outlive the read. The mode is split into three flags: MemoryFetchStore sets store_
// alone, InPlaceLocal sets localOnly_ and inPlace_, and MemoryFetch sets none, so a downloaded
// index then stays in memory only.
void quonAsyncCdnIndexReadState::Initialize(const quonKey& key, const char* directory, bool patch,
                                            quonCdnIndex* index, quonCdnIndexReadMode mode,
                                            uint64_t expectedSize) {
    key_ = key;
    zcKeyToHexString(keyText_, key.bytes);
    directory_ = directory;
    patch_ = patch;
    index_ = index;
    localOnly_ =
        mode == quonCdnIndexReadMode::InPlaceLocal || mode == quonCdnIndexReadMode::MemoryLocal;
    inPlace_ =
        mode == quonCdnIndexReadMode::InPlaceFetch || mode == quonCdnIndexReadMode::InPlaceLocal;
    store_ = mode == quonCdnIndexReadMode::InPlaceFetch ||
             mode == quonCdnIndexReadMode::MemoryFetchStore;
    // With no expected size, limit_ keeps its default of 512 << 20, which is 536,870,912 bytes.
    if (expectedSize != 0) limit_ = expectedSize;
    // A zero key goes straight to the finish stage with its error stored, before any file is
    // opened or download launched.
    if (key.IsZero()) {
        storedResult = QUON_RESULT_INVALID_PARAMETER;
        return QueueStage(kStageFinish);
    }
    QueueStage(kStageOpen);
}

// Reports pending only when a step succeeded and left nextStage at a stage that waits for a
// callback. A step that moves on by itself, such as DownloadDone choosing kStageWrite, leaves it
// false, and so does a failure.
quonResult quonAsyncCdnIndexReadState::RunStage(uint32_t stage, bool* pending) {
    quonResult r = QUON_RESULT_UNKNOWN_FAILURE;
    switch (stage) {
        case kStageOpen:
            r = StartOpen();
            break;
        case kStageDownload:
            r = StartDownload();
            break;
        case kStageDownloading:
            r = DownloadDone();
            break;
        case kStageWrite:
            r = StartWrite();
            break;
        case kStageWriting:
            r = WriteDone();
            break;
        default:
            break;
    }
    *pending =
        r == QUON_RESULT_SUCCESS && (nextStage == kStageOpening || nextStage == kStageDownloading ||
                                     nextStage == kStageWriting);
    return r;
}

// Passes this object as the read handler, so the index gets its bytes through ReadAsync and
// reports the end to OnOpenComplete. nextStage is set before the call because Finish looks for
// kStageOpening to tell that a read may still be filling the index.
quonResult quonAsyncCdnIndexReadState::StartOpen() {
    nextStage = kStageOpening;
    const quonResult r =
        index_->Open(Io(instance), key_, directory_, inPlace_, this, OnOpenComplete, this);
    if (r == QUON_RESULT_SUCCESS) return QUON_RESULT_SUCCESS;
    // An open that fails at once is final in the local modes. In the others the stored file is
    // dropped and a download takes its place.
    if (localOnly_) return r;
    quonCdnIndexDelete(key_, directory_);
    nextStage = kStageDownload;
    return QUON_RESULT_SUCCESS;
}

void quonAsyncCdnIndexReadState::OnOpenComplete(void* self, quonResult result) {
    auto* state = static_cast<quonAsyncCdnIndexReadState*>(self);
    quonAsyncStateHold held(state);
    if (result != QUON_RESULT_SUCCESS) {
        QUON_INDEX_READ_LOG(4, "Failed to initialize CDN index %s. Error(%u) : %s", state->keyText_,
                            result, quonResultText[result]);
        // The index is closed before its file is deleted, since some platforms refuse to delete a
        // file that is still open.
        state->index_->Close();
        quonCdnIndexDelete(state->key_, state->directory_);
        if (state->localOnly_) {
            state->storedResult = result;
            state->QueueStage(kStageFinish);
        } else {
            state->QueueStage(kStageDownload);
        }
        return;
    }
    state->storedResult = QUON_RESULT_SUCCESS;
    state->QueueStage(kStageFinish);
}

// Called by the index while it opens. Only one read may be outstanding, because the id, length and
// completion each have a single field. These are stored under the same hold that OnReadComplete
// takes before it uses them.
void quonAsyncCdnIndexReadState::ReadAsync(int* fileHandle, uint32_t offset, uint32_t length,
                                           uint8_t* buffer, Completion completion, void* userData) {
    bool failed = false;
    {
        quonAsyncStateHold held(this);
        AddRef();  // the request's
        const uint64_t id =
            wyxReadAsync(Io(instance), fileHandle, buffer, offset, length, OnReadComplete, this);
        if (id == 0) {
            Release();
            QUON_INDEX_READ_LOG(4, "Failed to start read for CDN index %s.", keyText_);
            failed = true;
        } else {
            pendingFileRequest_ = id;
            readLength_ = length;
            readCompletion_ = completion;
            readUserData_ = userData;
        }
    }
    // A read that could not start is reported through the completion like one that failed later,
    // so the index handles both in one place. The call comes after the hold's scope has ended, as
    // in OnReadComplete.
    if (failed) {
        quonResult r = QUON_RESULT_UNKNOWN_FAILURE;
        completion(userData, &r);
    }
}

void quonAsyncCdnIndexReadState::OnReadComplete(void* self, wyxInstance* io, uint64_t id) {
    auto* state = static_cast<quonAsyncCdnIndexReadState*>(self);
    uint32_t bytes = 0;
    wyxError error = wyxWait(io, id, &bytes);
    Completion completion;
    void* userData;
    {
        quonAsyncStateHold held(state);
        state->pendingFileRequest_ = 0;
        // A read that succeeds with too few bytes, say 1,000 of 4,096, becomes an error, so the
        // index does not take a partly filled buffer for a full one.
        if (error == wyxError_Success && bytes < state->readLength_) error = wyxError_TruncatedRead;
        if (error != wyxError_Success && error != wyxError_Cancelled)
            QUON_INDEX_READ_LOG(4, "Failed to read CDN index %s. wyxError(%u) : %s",
                                state->keyText_, error, wyxErrorToString(error));
        // Copied out and cleared under the hold, then called outside it: the completion may ask
        // for the next read, and ReadAsync takes the hold and fills these fields again.
        completion = state->readCompletion_;
        userData = state->readUserData_;
        state->readCompletion_ = nullptr;
        if (state->finishDeferred_) {
            // The state finished meanwhile: the index read into memory it no
            // longer needs; nothing is handed on.
            state->finishDeferred_ = false;
            // pendingFileRequest_ is already 0 here, so this second call to Finish gets past its
            // deferral test and completes.
            state->Finish(state->deferredResult_);
            completion = nullptr;
        }
    }
    quonResult r = quonResultFromWyxError(error);
    if (completion) completion(userData, &r);
    // Comes last because dropping the final reference can destroy the state.
    state->Release();  // the request's
}

// Also the start of every retry, so the bytes and the oversized_ flag of a rejected answer are
// cleared first.
quonResult quonAsyncCdnIndexReadState::StartDownload() {
    buffer_.clear();
    // Asks for at most 2,097,152 bytes up front. An expected size of 300,000 reserves that much,
    // while an unknown size does not claim the whole default limit before any data has arrived.
    buffer_.reserve(std::min<uint64_t>(limit_, 2097152));
    oversized_ = false;
    nextStage = kStageDownloading;
    // Taken before the launch so that the Release in OnDownloadComplete has its match; a failed
    // launch gives it back here.
    AddRef();  // the download's
    zcWriteLockedRef<quonAsyncFileDownloadState> download =
        instance->registry.Launch<quonAsyncFileDownloadState>(OnDownloadComplete, this);
    if (!download.object) {
        Release();
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    download_ = download.object->opId;
    download.object->BeginDownload(
        key_, patch_ ? QUON_CDN_KIND_PATCH_INDEX : QUON_CDN_KIND_DATA_INDEX, OnDownloadData, this);
    return QUON_RESULT_SUCCESS;
}

// Remembers the sending server so that DownloadDone can report it if the content turns out bad.
// With a limit of 1,000 and 900 bytes held, a chunk of 100 is kept and one of 101 is refused.
// After a refusal, oversized_ makes further chunks fail as well.
bool quonAsyncCdnIndexReadState::OnDownloadData(void* self, uint32_t serverId, const void* data,
                                                uint32_t size, uint32_t) {
    auto* state = static_cast<quonAsyncCdnIndexReadState*>(self);
    quonAsyncStateHold held(state);
    state->lastServer_ = serverId;
    // Never past the index's expected size (or the ceiling): such an answer is bad data.
    if (state->oversized_ || state->buffer_.size() + size > state->limit_) {
        state->oversized_ = true;
        return false;
    }
    state->buffer_.insert(state->buffer_.end(), static_cast<const uint8_t*>(data),
                          static_cast<const uint8_t*>(data) + size);
    return true;
}

void quonAsyncCdnIndexReadState::OnDownloadComplete(void* self, quonInstance*, uint64_t) {
    auto* state = static_cast<quonAsyncCdnIndexReadState*>(self);
    {
        quonAsyncStateHold held(state);
        state->QueueStage(kStageDownloading);
    }
    state->Release();  // the download's
}

quonResult quonAsyncCdnIndexReadState::DownloadDone() {
    const quonResult r = quonGetAsyncOpResult(instance, nullptr, download_);
    download_ = 0;
    // Cancellation is passed on unchanged. Other download failures end as not available without a
    // retry here; only content that fails its check is fetched again.
    if (r == QUON_RESULT_CANCELLED) return r;
    if (r != QUON_RESULT_SUCCESS) {
        QUON_INDEX_READ_LOG(4, "Failed to download CDN index %s. Error(%u) : %s", keyText_, r,
                            quonResultText[r]);
        return QUON_RESULT_NOT_AVAILABLE;
    }
    quonResult check = QUON_RESULT_DATA_ERROR;
    if (!oversized_) {
        const uint32_t size = static_cast<uint32_t>(buffer_.size());
        // An in-place index is only verified at this point, because it will be opened from the
        // stored file. For the memory modes the check itself loads index_, so no later open is
        // needed.
        if (inPlace_) {
            quonCdnIndexFooter footer;
            check = quonCdnIndexVerify(key_, buffer_.data(), size, &footer);
        } else {
            check = index_->LoadFromMemory(key_, buffer_.data(), size);
        }
    }
    if (check != QUON_RESULT_SUCCESS) {
        QUON_INDEX_READ_LOG(4, "Bad data downloaded for CDN index %s. Error(%u) : %s", keyText_,
                            check, quonResultText[check]);
        // The old count is compared, so 0, 1 and 2 each lead to another download and the fourth
        // bad answer gives up.
        if (badDownloads_++ < 3) {
            if (quonCdnKeyResolver* resolver = instance->downloadQueue.Resolver())
                resolver->ReportBadData(lastServer_, key_);
            nextStage = kStageDownload;
            return QUON_RESULT_SUCCESS;
        }
        return QUON_RESULT_NOT_AVAILABLE;
    }
    // MemoryFetch is done here; the other fetching modes go on to store the buffer.
    nextStage = inPlace_ || store_ ? kStageWrite : kStageDone;
    return QUON_RESULT_SUCCESS;
}

quonResult quonAsyncCdnIndexReadState::StartWrite() {
    CloseWrite();
    char path[kQuonCdnIndexPathSize];
    quonCdnIndexMakePath(path, directory_, key_);
    // Written under a temporary name of this write's own and renamed into
    // place, so that an interrupted run never leaves a truncated index under a
    // valid key; the folder's scan removes what interrupted runs left.
    temporaryPath_ = quonMakeTemporaryPath(path);
    const wyxError error = wyxOpenFile(Io(instance), &writeHandle_, temporaryPath_.c_str(),
                                       wyxOpenMode_WriteCreateAlways);
    if (error != wyxError_Success) {
        writeHandle_ = -1;
        QUON_INDEX_READ_LOG(4, "Failed to open index file '%s' for writing. Error (%u): %s",
                            keyText_, error, wyxErrorToString(error));
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    nextStage = kStageWriting;
    AddRef();
    // The request gets the addresses of writeHandle_ and of the bytes in buffer_, so neither may
    // change until WriteDone has collected it.
    pendingFileRequest_ =
        wyxWriteAsync(Io(instance), &writeHandle_, buffer_.data(), 0,
                      static_cast<uint32_t>(buffer_.size()), OnWriteComplete, this);
    if (pendingFileRequest_ == 0) {
        Release();
        QUON_INDEX_READ_LOG(4, "Failed to start write for CDN index %s.", keyText_);
        CloseWrite();
        zcDeleteFile(temporaryPath_.c_str());
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    return QUON_RESULT_SUCCESS;
}

void quonAsyncCdnIndexReadState::OnWriteComplete(void* self, wyxInstance*, uint64_t) {
    auto* state = static_cast<quonAsyncCdnIndexReadState*>(self);
    {
        quonAsyncStateHold held(state);
        state->QueueStage(kStageWriting);
    }
    state->Release();
}

quonResult quonAsyncCdnIndexReadState::WriteDone() {
    uint32_t bytes = 0;
    wyxError error = wyxWait(Io(instance), pendingFileRequest_, &bytes);
    pendingFileRequest_ = 0;
    // Closed before the rename, since some platforms refuse to rename an open file.
    CloseWrite();
    // A short write counts as a failure, so the partial file is deleted and does not reach the
    // key's path.
    if (error == wyxError_Success && bytes < buffer_.size()) error = wyxError_TruncatedRead;
    char path[kQuonCdnIndexPathSize];
    quonCdnIndexMakePath(path, directory_, key_);
    if (error == wyxError_Success && std::rename(temporaryPath_.c_str(), path) != 0)
        error = wyxError_UnknownFailure;
    if (error != wyxError_Success) {
        zcDeleteFile(temporaryPath_.c_str());
        if (error == wyxError_Cancelled) return QUON_RESULT_CANCELLED;
        QUON_INDEX_READ_LOG(4, "Failed to write CDN index '%s'. wyxError(%u) : %s", keyText_, error,
                            wyxErrorToString(error));
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    if (!inPlace_) {
        nextStage = kStageDone;
        return QUON_RESULT_SUCCESS;
    }
    localOnly_ = true;  // the stored file is opened in place; its failure ends the read
    nextStage = kStageOpen;
    return QUON_RESULT_SUCCESS;
}

// Completing while a read still fills the index would let the caller release memory that is being
// written to. The result is therefore parked, the read is cancelled, and OnReadComplete calls back
// in.
void quonAsyncCdnIndexReadState::Finish(quonResult r) {
    if (pendingFileRequest_ && nextStage == kStageOpening) {
        // The index is reading into its own buffers: finish once that read is back.
        finishDeferred_ = true;
        deferredResult_ = r;
        wyxCancel(Io(instance), pendingFileRequest_);
        return;
    }
    // A failed read hands back a closed index, not one that is partly loaded.
    if (r != QUON_RESULT_SUCCESS && index_) index_->Close();
    nextStage = kStageDone;
    Complete(r);
}

// With nextStage at 0 the operation completes right here. Otherwise running work is only asked to
// stop, and the result arrives through its usual callback and stage.
void quonAsyncCdnIndexReadState::Cancel() {
    if (!pending) return;
    if (nextStage == 0) {
        if (index_) index_->Close();
        Complete(QUON_RESULT_CANCELLED);
        return;
    }
    if (pendingFileRequest_) wyxCancel(Io(instance), pendingFileRequest_);
    if (download_) instance->ScheduleCancel(&download_, 1);
}
