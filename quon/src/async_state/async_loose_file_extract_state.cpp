/*
 * Extracts one encoded file from the main container into loose file storage, piece by piece.
 * Initialize picks the encoding to read and sizes the buffer, and Prepare sets up the streamer.
 * After that StartRead fills the buffer, OnReadComplete queues the feed stage, and Feed passes the
 * bytes to the streamer and starts the next read. All pieces share one buffer, so a single read is
 * in flight at a time. When the whole encoded size has been fed the streamer is finished, and its
 * completion callback queues the final result.
 */
#include "quon/src/async_state/async_loose_file_extract_state.h"

#include <algorithm>
#include <cstring>

#include "core/zc/zc_hex.h"
#include "quon/src/file_streamer/loose_file_streamer.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/loose_file/loose_file_storage.h"

namespace {

// Hex form of a 16-byte key for log lines: 32 digits plus the terminator.
struct KeyText {
    char text[33];
    explicit KeyText(const uint8_t* key) { zcKeyToHexString(text, key); }
};

// Results a cancelled or empty read keeps instead of its own mapping.
bool IsKeptReadResult(quonResult r) {
    // OnReadComplete asks this before replacing a result, so a full disk on a cancelled state is
    // still reported as a full disk.
    return r == QUON_RESULT_UNKNOWN_FAILURE || r == QUON_RESULT_DISK_FULL ||
           r == QUON_RESULT_NEEDS_REPAIR || r == QUON_RESULT_MISSING_ENCRYPTION_KEY ||
           r == QUON_RESULT_CDN_HOSTS_EXHAUSTED || r == QUON_RESULT_CRITICAL_FAILURE ||
           r == QUON_RESULT_IN_PAGE_ERROR;
}

}  // namespace

quonAsyncLooseFileExtractState::quonAsyncLooseFileExtractState(quonInstance* instance,
                                                               quonAsyncCompletionCallback callback,
                                                               void* userData, uint64_t opId)
    : quonAsyncStagedState(instance, callback, userData, opId) {
    // The completion receives just the request, so the request carries the pointer back to its
    // state.
    read_.completion = OnReadComplete;
    read_.state = this;
}

quonAsyncLooseFileExtractState::~quonAsyncLooseFileExtractState() {
    streamer_.Clear();
    FreeBuffer();
}

void quonAsyncLooseFileExtractState::FreeBuffer() {
    instance->scratchBuffer.Free(buffer_);
    // Finish and the destructor both come here; clearing the pointer keeps the second call from
    // freeing the same block again.
    buffer_ = nullptr;
}

void quonAsyncLooseFileExtractState::Initialize(const quonLooseFileRecord* entry,
                                                quonLooseFileStorage* storage, bool useAlternative,
                                                quonLooseExtractProgress progress,
                                                void* progressUser, bool keepInContainer,
                                                bool reEncodeBase) {
    entry_ = entry;
    storage_ = storage;
    // The alternative wins over re-encoding to the base, and either falls back to the entry's own
    // encoding when the record lacks it. A null entry is tolerated here because it is rejected
    // only further down.
    useAlternative_ = useAlternative && entry != nullptr && entry->hasAlternative;
    reEncodeBase_ = !useAlternative_ && reEncodeBase && entry != nullptr && entry->hasPatch;
    progress_ = progress;
    progressUser_ = progressUser;
    keepInContainer_ = keepInContainer;
    if (entry_ == nullptr || storage_ == nullptr) return QueueFinish(QUON_RESULT_INVALID_PARAMETER);
    // Must follow the same choice as Prepare, which later fills in the matching record; this size
    // bounds the reads and tells Feed when to stop.
    encodedSize_ = useAlternative_ ? entry_->alternative.encodedSize
                   : reEncodeBase_ ? entry_->base.encodedSize
                                   : entry_->info.encodedSize;
    pieceSize_ = std::min(encodedSize_, kMaxPieceSize);
    // An empty file needs no buffer, and Prepare finishes it without reading.
    if (pieceSize_ != 0) {
        buffer_ = static_cast<uint8_t*>(instance->scratchBuffer.Allocate(pieceSize_));
        if (buffer_ == nullptr) return QueueFinish(QUON_RESULT_UNKNOWN_FAILURE);
    }
    QueueStage(kStagePrepare);
}

quonResult quonAsyncLooseFileExtractState::RunStage(uint32_t stage, bool* pending) {
    switch (stage) {
        case kStagePrepare:
            *pending = true;
            return Prepare();
        case kStageFeed:
            *pending = true;
            return Feed();
        case kStageDone:
            return QUON_RESULT_SUCCESS;
        // The read and finishing stages have no case: they mark a wait for a callback, which
        // itself queues what comes next.
        default:
            return QUON_RESULT_UNKNOWN_FAILURE;
    }
}

quonResult quonAsyncLooseFileExtractState::Prepare() {
    if (useAlternative_) {
        alternative_ = *entry_;
        alternative_.info = entry_->alternative;
        alternative_.eHeaderSize = entry_->alternativeEHeaderSize;
    } else if (reEncodeBase_) {
        // The same content under the base's encoding.
        alternative_ = *entry_;
        alternative_.info = entry_->base;
        // The content key and size are put back to the entry's, while the encoded key and size
        // stay the base's, since that is what StartRead fetches.
        memcpy(alternative_.info.cKey, entry_->info.cKey, 16);
        alternative_.info.contentSize = entry_->info.contentSize;
        alternative_.eHeaderSize = entry_->baseEHeaderSize;
    }
    auto* streamer =
        static_cast<quonLooseFileStreamer*>(streamer_.Emplace(quonFileStreamerVariant::kLooseFile));
    const quonResult prepared = streamer->Prepare(
        instance, storage_, Record(), quonSpan{0, encodedSize_}, OnStreamerDone,
        progress_ ? OnStreamerProgress : nullptr, this, nullptr, Record() == entry_);
    if (prepared != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to prepare loose file streamer. Error (%u): %s", prepared,
                 quonResultTextOr(prepared, ""));
        return prepared;
    }
    // Once the whole file is written it must be exactly its content.
    streamer->FinishFileAtEnd();
    if (progress_) progress_(progressUser_, instance, 0, entry_->info.contentSize);
    // With nothing to read, no read completion would ever move the state on, so the streamer is
    // finished here.
    if (encodedSize_ == 0) {
        nextStage = kStageFinishing;
        streamer->Finish();
        return QUON_RESULT_SUCCESS;
    }
    // Set ahead of StartRead because the completion can run, and queue a stage, before that call
    // returns.
    nextStage = kStageRead;
    return StartRead();
}

quonResult quonAsyncLooseFileExtractState::StartRead() {
    const quonLooseFileRecord* record = Record();
    quonKey eKey;
    memcpy(eKey.bytes, record->info.eKey, sizeof(eKey.bytes));
    quonContainer* main = instance->mainContainer;
    if (main == nullptr) return QUON_RESULT_NOT_AVAILABLE;
    // The last piece may be shorter: 250 encoded bytes with a 100-byte piece size are read as 100,
    // 100 and 50.
    const uint32_t size = std::min(encodedSize_ - bytesRead_, pieceSize_);
    // Raised before the call, as a completion running inside it lowers the flag again. Raised
    // afterwards, it would stay set with no read outstanding and Finish would keep deferring.
    reading_ = true;
    bool wouldBlock = false;
    // The completion may run inside this call; the state's lock is ours
    // already, so it proceeds in place.
    quonResult r = main->ReadSpanAsync(&eKey, buffer_, bytesRead_, size, &read_, &wouldBlock, 0);
    if (wouldBlock) {
        QUON_LOG(4, "Loose file extraction would block.");
        r = QUON_RESULT_WOULD_BLOCK;
    } else if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to start read for loose file extraction. [%s|%s]. Error (%u): %s",
                 KeyText(record->info.cKey).text, KeyText(record->info.eKey).text, r,
                 quonResultTextOr(r, ""));
    }
    // A read that did not start must not hold up Finish.
    if (r != QUON_RESULT_SUCCESS) reading_ = false;
    return r;
}

void quonAsyncLooseFileExtractState::OnReadComplete(quonContainerRequest* request,
                                                    quonResult result, uint32_t bytes, uint32_t) {
    quonAsyncLooseFileExtractState* state = static_cast<ReadRequest*>(request)->state;
    quonAsyncStateHold held(state);
    // Cleared before anything is queued, because Finish returns early while it is set.
    state->reading_ = false;
    if (state->cancelFlag && !IsKeptReadResult(result)) result = QUON_RESULT_CANCELLED;
    if (bytes != 0 && result == QUON_RESULT_SUCCESS) {
        state->lastReadBytes_ = bytes;
        state->QueueStage(kStageFeed);
        return;
    }
    // A read that succeeds with zero bytes would make no progress, so it ends as truncated. A
    // failure that did deliver bytes keeps its own result.
    if (bytes == 0 && !IsKeptReadResult(result) && result != QUON_RESULT_CANCELLED)
        result = QUON_RESULT_TRUNCATED;
    state->QueueFinish(result);
}

quonResult quonAsyncLooseFileExtractState::Feed() {
    quonFileStreamerBase* streamer = streamer_.Get();
    if (streamer == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
    streamer->OnData(buffer_, lastReadBytes_);
    // Advances by what arrived, not by what was asked for. If 80 of 100 bytes come from a 250-byte
    // file, the next read starts at 80 and asks for min(170, 100) = 100.
    bytesRead_ += lastReadBytes_;
    if (bytesRead_ >= encodedSize_) {
        nextStage = kStageFinishing;
        streamer->Finish();
        return QUON_RESULT_SUCCESS;
    }
    nextStage = kStageRead;
    return StartRead();
}

void quonAsyncLooseFileExtractState::OnStreamerProgress(void* user, uint64_t, uint64_t,
                                                        uint64_t done2, uint64_t) {
    auto* state = static_cast<quonAsyncLooseFileExtractState*>(user);
    quonAsyncStateHold held(state);
    if (state->progress_)
        state->progress_(state->progressUser_, state->instance, done2,
                         state->Record()->info.contentSize);
}

void quonAsyncLooseFileExtractState::OnStreamerDone(void* user, quonResult result, const quonSpan*,
                                                    uint32_t, uint32_t) {
    auto* state = static_cast<quonAsyncLooseFileExtractState*>(user);
    quonAsyncStateHold held(state);
    const quonLooseFileRecord* record = state->Record();
    if (result == QUON_RESULT_CANCELLED) result = QUON_RESULT_SUCCESS;
    if (result != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Loose file extraction streamer failed. [%s|%s]. Error (%u): %s",
                 KeyText(record->info.cKey).text, KeyText(record->info.eKey).text, result,
                 quonResultTextOr(result, ""));
    }
    // Removal goes by the encoded key of the record that was read, so extracting an alternative
    // drops the alternative's copy and not the entry's main encoding.
    if (!state->keepInContainer_ && state->instance->mainContainer != nullptr) {
        quonKey eKey;
        memcpy(eKey.bytes, record->info.eKey, sizeof(eKey.bytes));
        state->instance->mainContainer->Remove(&eKey);
    }
    // The streamer is still running this completion: it goes with Finish.
    state->QueueFinish(result);
}

void quonAsyncLooseFileExtractState::Finish(quonResult result) {
    if (reading_) {
        // The outstanding read's completion finishes the state.
        storedResult = result;
        return;
    }
    // The streamer and buffer are released before Complete reports the result.
    streamer_.Clear();
    FreeBuffer();
    nextStage = kStageDone;
    Complete(result);
}

void quonAsyncLooseFileExtractState::Cancel() {
    // A running extraction notices the cancel at its next read completion.
    if (pending && nextStage == 0) Finish(QUON_RESULT_CANCELLED);
}
