#include "quon/src/async_state/async_span_stream_state.h"

#include <cstring>
#include <vector>

#include "quon/src/download/cdn_key_resolver.h"
#include "quon/src/download/download_queue.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/ostrevin/ostrevin.h"

namespace {}  // namespace

quonAsyncSpanStreamState::quonAsyncSpanStreamState(quonInstance* instance,
                                                   quonAsyncCompletionCallback callback,
                                                   void* userData, uint64_t opId)
    : quonAsyncStagedState(instance, callback, userData, opId) {}

quonAsyncSpanStreamState::~quonAsyncSpanStreamState() {
    FreeRequest();
    streamer_.Clear();
}

void quonAsyncSpanStreamState::FreeRequest() {
    if (request_ == nullptr) return;
    if (request_->IsLinked()) instance->downloadQueue.Cancel(request_);
    quonDownloadRequest::Destroy(request_);
    request_ = nullptr;
}

void quonAsyncSpanStreamState::Record(const quonFileInfo& file, const quonKey& archiveKey,
                                      uint64_t baseOffset, quonSpan eSpan, quonSpan cSpan,
                                      quonEncodingHeader* header, quonStreamerProgress progress,
                                      void* progressUser, quonSpanStreamCompletion completion,
                                      void* completionUser, uint32_t triedListId) {
    file_ = file;
    file_.patchCount = 0;
    file_.patches = nullptr;
    archiveKey_ = archiveKey;
    baseOffset_ = baseOffset;
    eSpan_ = eSpan;
    cSpan_ = cSpan;
    header_ = header;
    progress_ = progress;
    progressUser_ = progressUser;
    completion_ = completion;
    completionUser_ = completionUser;
    triedListId_ = triedListId;
    if (!instance->downloadQueue.Enabled()) {
        finalResult = QUON_RESULT_INVALID_PARAMETER;
        QueueFinish(QUON_RESULT_INVALID_PARAMETER);
        return;
    }
    QueueStage(kStageStart);
}

void quonAsyncSpanStreamState::Initialize(const quonFileInfo& file, const quonKey& archiveKey,
                                          uint64_t baseOffset, quonSpan eSpan, quonSpan cSpan,
                                          quonEncodingHeader* header, quonStreamerProgress progress,
                                          void* progressUser, quonSpanStreamCompletion completion,
                                          void* completionUser, uint32_t triedListId,
                                          void* destination) {
    destination_ = destination;
    Record(file, archiveKey, baseOffset, eSpan, cSpan, header, progress, progressUser, completion,
           completionUser, triedListId);
}

void quonAsyncSpanStreamState::InitializeLoose(
    quonLooseFileStorage* storage, const quonLooseFileRecord* record, const quonFileInfo& file,
    const quonKey& archiveKey, uint64_t baseOffset, quonSpan eSpan, quonSpan cSpan,
    quonEncodingHeader* header, quonStreamerProgress progress, void* progressUser,
    quonSpanStreamCompletion completion, void* completionUser, uint32_t triedListId) {
    looseStorage_ = storage;
    looseRecord_ = record;
    Record(file, archiveKey, baseOffset, eSpan, cSpan, header, progress, progressUser, completion,
           completionUser, triedListId);
}

quonResult quonAsyncSpanStreamState::RunStage(uint32_t stage, bool* pending) {
    if (stage != kStageStart) return QUON_RESULT_UNKNOWN_FAILURE;
    const quonResult r = Start();
    *pending = r == QUON_RESULT_SUCCESS;
    return r;
}

quonResult quonAsyncSpanStreamState::Start() {
    quonStreamerProgress forward = progress_ ? ForwardProgress : nullptr;
    quonResult prepared;
    if (looseStorage_) {
        auto* loose = static_cast<quonLooseFileStreamer*>(
            streamer_.Emplace(quonFileStreamerVariant::kLooseFile));
        prepared = loose->Prepare(instance, looseStorage_, looseRecord_, eSpan_, OnStreamerDone,
                                  forward, this, header_, true);
    } else {
        auto* container = static_cast<quonContainerFileStreamer*>(
            streamer_.Emplace(quonFileStreamerVariant::kContainer));
        prepared = container->PrepareSpan(instance, &file_, eSpan_, OnStreamerDone, header_,
                                          destination_, destination_ ? cSpan_.size : 0,
                                          noVerification ? quonContainerFileStreamer::kNoVerify : 0,
                                          forward, this, nullptr);
    }
    if (prepared != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to prepare file streamer. Error (%u): %s", unsigned(prepared),
                 quonResultTextOr(prepared));
        streamer_.Clear();
        finalResult = prepared;
        return prepared;
    }
    request_ = quonDownloadRequest::Create();
    if (request_ == nullptr) {
        streamer_.Clear();
        finalResult = QUON_RESULT_UNKNOWN_FAILURE;
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    request_->kind = requestKind;
    request_->size = eSpan_.size;
    request_->cdnKey = archiveKey_;
    request_->offset = baseOffset_ + eSpan_.offset;
    request_->handler = this;
    request_->triedListId = triedListId_;
    nextStage = kStageDownloading;
    downloading = true;
    instance->downloadQueue.Submit(request_);
    return QUON_RESULT_SUCCESS;
}

bool quonAsyncSpanStreamState::OnData(quonDownloadRequest* request, const void* data,
                                      uint32_t size) {
    quonAsyncStateHold held(this);
    if (cancelFlag || request != request_ || request_ == nullptr) return false;
    quonFileStreamerBase* streamer = streamer_.Get();
    if (streamer == nullptr) return false;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    thread_local std::vector<uint8_t> clear;
    if (const quonCdnCipherKey* key = instance->downloadQueue.CipherKey()) {
        // The transport cipher runs over the object's bytes at their offset in it.
        clear.assign(bytes, bytes + size);
        quonCdnCipherXor(clear.data(), size, request_->offset + streamer->GetStreamedBytes(), *key,
                         request_->cdnKey.bytes);
        bytes = clear.data();
    }
    streamer->OnData(bytes, size);
    return true;
}

void quonAsyncSpanStreamState::OnComplete(quonDownloadRequest* request, int32_t status) {
    quonAsyncStateHold held(this);
    if (request != request_ || request_ == nullptr) return;
    const quonResult r = quonResultFromHttpStatus(status);
    if (status != 0 && !quonIsDownloadSuccess(status))
        QUON_LOG(4, "Span stream download failed. Error (%u): %s", unsigned(r),
                 quonResultTextOr(r));
    downloadResult = r;
    serverId = request_->serverId;
    FreeRequest();
    if (quonFileStreamerBase* streamer = streamer_.Get()) streamer->Finish();
}

void quonAsyncSpanStreamState::OnStreamerDone(void* user, quonResult result,
                                              const quonSpan* badSpans, uint32_t badSpanCount,
                                              uint32_t) {
    auto* self = static_cast<quonAsyncSpanStreamState*>(user);
    quonAsyncStateHold held(self);
    self->downloading = false;
    quonEncodingHeader* header = self->header_;
    if (header == nullptr) {
        if (quonFileStreamerBase* streamer = self->streamer_.Get())
            header = streamer->TakeEncodingHeader();
    }
    const quonSpan whole = self->eSpan_;
    const quonSpan* spans = nullptr;
    uint32_t count = 0;
    quonResult final;
    if (self->downloadResult == QUON_RESULT_CANCELLED) {
        final = QUON_RESULT_CANCELLED;
    } else if (result == QUON_RESULT_DISK_FULL || result == QUON_RESULT_NEEDS_REPAIR ||
               result == QUON_RESULT_CRITICAL_FAILURE) {
        final = result;
        spans = &whole;
        count = 1;
    } else if (result == QUON_RESULT_MISSING_ENCRYPTION_KEY) {
        final = result;
    } else if (badSpanCount > 0) {
        final = result;
        if (result == QUON_RESULT_TRUNCATED && self->downloadResult != QUON_RESULT_SUCCESS)
            final = self->downloadResult;
        if (result == QUON_RESULT_DATA_ERROR) {
            quonKey eKey;
            std::memcpy(eKey.bytes, self->file_.eKey, sizeof(eKey.bytes));
            if (quonCdnKeyResolver* resolver = self->instance->downloadQueue.Resolver())
                resolver->ReportBadData(self->serverId, eKey);
        }
        spans = badSpans;
        count = badSpanCount;
    } else {
        // Without bad spans only a clean stream is a success: any other
        // result is a failure the starter must see rather than a span it
        // believes stored.
        final = result;
    }
    self->finalResult = final;
    self->Report(final, header, spans, count);
    // The streamer is still running this completion: it goes with Finish.
    self->QueueFinish(final);
}

void quonAsyncSpanStreamState::ForwardProgress(void* user, uint64_t done, uint64_t total,
                                               uint64_t done2, uint64_t total2) {
    auto* self = static_cast<quonAsyncSpanStreamState*>(user);
    if (self->progress_) self->progress_(self->progressUser_, done, total, done2, total2);
}

void quonAsyncSpanStreamState::Report(quonResult r, quonEncodingHeader* header,
                                      const quonSpan* spans, uint32_t count) {
    if (reported_) return;
    reported_ = true;
    if (completion_) {
        completion_(completionUser_, r, serverId, header, spans, count);
    } else if (header != header_) {
        quonEncodingHeaderDestroy(header);
    }
}

void quonAsyncSpanStreamState::Finish(quonResult r) {
    FreeRequest();
    streamer_.Clear();
    // A state that ends before its stream did (off, refused, cancelled
    // before the start) still tells its starter, before it completes.
    Report(r, header_, nullptr, 0);
    nextStage = kStageDone;
    Complete(r);
}

void quonAsyncSpanStreamState::Cancel() {
    if (!pending || nextStage == kStageDone) return;
    if (nextStage == 0) {
        finalResult = QUON_RESULT_CANCELLED;
        Finish(QUON_RESULT_CANCELLED);
        return;
    }
    if (request_ && instance->downloadQueue.Cancel(request_)) {
        // Still waiting: it will not complete, so the stream ends here.
        downloadResult = QUON_RESULT_CANCELLED;
        serverId = request_->serverId;
        quonDownloadRequest::Destroy(request_);
        request_ = nullptr;
        if (quonFileStreamerBase* streamer = streamer_.Get()) streamer->Finish();
    }
}
