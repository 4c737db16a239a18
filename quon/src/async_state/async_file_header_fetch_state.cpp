/*
 * Fetches one file's e-header in stages: a stage either does its work at once or parks the state
 * until a callback queues the next. A cache hit ends the operation inside the initializer;
 * otherwise a local read leads to the parser or to a CDN lookup, a download and a store. One
 * buffer serves reading, downloading and storing, and headerSize_ carries what is known of the
 * header's length from stage to stage. Parse fills the cache and the caller's reference, so a
 * later store cannot change the outcome. Failed or damaged downloads are repeated with their
 * server excluded.
 */
#include "quon/src/async_state/async_file_header_fetch_state.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/zc/zc_hex.h"
#include "quon/src/codec/encoding_layout.h"
#include "quon/src/download/cdn_key_resolver.h"
#include "quon/src/download/download_queue.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/loose_file/loose_file_storage.h"
#include "quon/src/ostrevin/ostrevin.h"

namespace {

// Hex text of a key for log lines: 16 bytes give 32 digits, and the 33rd char is the terminator.
// Used as a temporary, it lives only to the end of the full expression, so the text pointer must
// not be kept.
struct KeyText {
    explicit KeyText(const quonKey& key) { zcKeyToHexString(text, key.bytes); }
    char text[33];
};

}  // namespace

quonAsyncFileHeaderFetchState::quonAsyncFileHeaderFetchState(quonInstance* instance,
                                                             quonAsyncCompletionCallback callback,
                                                             void* userData, uint64_t opId)
    : quonAsyncStagedState(instance, callback, userData, opId) {
    // The container hands back only the request pointer; this back link lets the static
    // OnWriteComplete find the state again.
    write_.state = this;
    write_.completion = OnWriteComplete;
}

quonAsyncFileHeaderFetchState::~quonAsyncFileHeaderFetchState() {
    if (request_) {
        // A request still linked in the queue has to leave it before it is destroyed, or the queue
        // would keep a dangling pointer.
        if (request_->IsLinked()) instance->downloadQueue.Cancel(request_);
        quonDownloadRequest::Destroy(request_);
    }
    FreeBuffer();
    CloseTriedList();
}

// Shared start of both initializers: it records the file, the caller's reference and the cache
// slot, then tries the cache. On true the operation is already complete and the caller must return
// without queueing a stage.
bool quonAsyncFileHeaderFetchState::FindCached(const quonFileInfo& file, EntryRef* headerRef,
                                               EntryRef* cacheSlot) {
    file_ = file;
    // The copy drops the patch list, so no pointer to the caller's array is kept. The e-spec
    // pointer stays and is read later by PrepareBuffer.
    file_.patchCount = 0;
    file_.patches = nullptr;
    std::memcpy(eKey_.bytes, file.eKey, sizeof(eKey_.bytes));
    headerRef_ = headerRef;
    cacheSlot_ = cacheSlot;
    EntryRef found;
    if (!instance->encodingHeaderCache.Find(&found, eKey_, cacheSlot)) return false;
    *headerRef_ = found;
    // A cached entry does not carry its encoded length here, so it is computed from the block
    // count and from whether content hashes are present; HeaderSize() then answers as it does
    // after a parse.
    headerSize_ =
        quonEncodingHeaderSize(found->header->blockCount, found->header->contentHashes != nullptr);
    nextStage = kStageDone;
    Complete(QUON_RESULT_SUCCESS);
    return true;
}

void quonAsyncFileHeaderFetchState::Initialize(const quonFileInfo& file, EntryRef* headerRef,
                                               bool allowDownload, uint8_t readPriority,
                                               uint32_t knownHeaderSize, EntryRef* cacheSlot) {
    if (FindCached(file, headerRef, cacheSlot)) return;
    allowDownload_ = allowDownload;
    readPriority_ = readPriority;
    // Zero means the size is unknown, and PrepareBuffer then works it out from other sources.
    headerSize_ = knownHeaderSize;
    QueueStage(kStageReadMain);
}

void quonAsyncFileHeaderFetchState::InitializeLooseWrite(quonLooseFileStorage* storage,
                                                         const quonFileInfo& file,
                                                         EntryRef* headerRef,
                                                         uint32_t knownHeaderSize) {
    // Loose writes pass no cache slot, so both the lookup and the later insert get null for it.
    if (FindCached(file, headerRef, nullptr)) return;
    looseStorage_ = storage;
    allowDownload_ = true;
    headerSize_ = knownHeaderSize;
    QueueStage(kStageReadLoose);
}

quonContainer* quonAsyncFileHeaderFetchState::LooseHeaderContainer() const {
    return looseStorage_ ? looseStorage_->eHeaderCache : nullptr;
}

// Replaces the buffer; the old bytes are not carried over, so whoever grows it has to read or
// download from the start again. A size of 0 still allocates one byte, which keeps null as the
// sign of a failed allocation, while bufferSize_ stays 0.
bool quonAsyncFileHeaderFetchState::AllocateBuffer(uint32_t size) {
    FreeBuffer();
    buffer_ = static_cast<uint8_t*>(instance->scratchBuffer.Allocate(size ? size : 1));
    if (buffer_ == nullptr) return false;
    bufferSize_ = size;
    return true;
}

void quonAsyncFileHeaderFetchState::FreeBuffer() {
    if (buffer_) instance->scratchBuffer.Free(buffer_);
    buffer_ = nullptr;
    bufferSize_ = 0;
}

// Guesses the header's length from what the main container holds of the file. If an earlier fetch
// stored just the header, the first resident span is likely to be exactly that. Without a
// container, an entry or a resident span, the guess is the file's size capped at kMaxEstimate. A
// wrong guess costs another round, since Parse learns the announced size.
uint32_t quonAsyncFileHeaderFetchState::EstimateHeaderSize() {
    const uint32_t whole = std::min(file_.encodedSize, kMaxEstimate);
    quonContainer* main = instance->mainContainer;
    uint32_t stored = 0;
    if (main == nullptr || main->GetFileSize(&eKey_, &stored) != QUON_RESULT_SUCCESS) return whole;
    quonSpan inline_[8];
    std::vector<quonSpan> heap;
    quonSpan* spans = inline_;
    uint32_t count = main->GetResidentSpans(&eKey_, inline_, 8, quonSpan{0, file_.encodedSize});
    // The returned count can exceed the eight places offered; then a second call fills a list of
    // the right length. The min keeps the count within that list should the second answer be
    // larger.
    if (count > 8) {
        heap.resize(count);
        spans = heap.data();
        count = std::min<uint32_t>(
            main->GetResidentSpans(&eKey_, spans, count, quonSpan{0, file_.encodedSize}), count);
    }
    if (count == 0) return whole;
    // The code below needs the span with the lowest offset first, so the order is made here
    // instead of being expected from the container.
    std::sort(spans, spans + count, [](const quonSpan& a, const quonSpan& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.size < b.size;
    });
    const quonSpan first = spans[0];
    // A first span (0, 300) gives 300. A first span (5000, 10) neither starts the file nor reaches
    // the minimum header size, so the file's size is used, and the return caps it at 4096.
    const uint32_t estimate = first.offset == 0 || first.size >= kQuonEncodingHeaderMinimumSize
                                  ? first.size
                                  : file_.encodedSize;
    return std::min(estimate, kMaxEstimate);
}

// Picks the buffer size from the first source that knows it: headerSize_, the length stored in the
// loose header container, the e-spec, and last the estimate. After Parse has grown the buffer,
// headerSize_ equals bufferSize_, so a repeated stage keeps that buffer.
quonResult quonAsyncFileHeaderFetchState::PrepareBuffer() {
    uint32_t size = headerSize_;
    if (size == 0 && LooseHeaderContainer()) {
        uint32_t stored = 0;
        if (LooseHeaderContainer()->GetFileSize(&eKey_, &stored) == QUON_RESULT_SUCCESS)
            size = stored;
    }
    if (size == 0 && file_.eSpec && file_.eSpec[0] != '\0') {
        uint32_t fromSpec = 0;
        const quonResult r =
            quonESpecGetEncodingHeaderSize(file_.eSpec, file_.contentSize, &fromSpec);
        // NOT_AVAILABLE only means the e-spec does not tell the size, and the estimate takes over;
        // other errors end the preparation.
        if (r != QUON_RESULT_SUCCESS && r != QUON_RESULT_NOT_AVAILABLE) {
            QUON_LOG(4, "Failed to extract encoding header size for key: %s", KeyText(eKey_).text);
            return r;
        }
        if (r == QUON_RESULT_SUCCESS) size = fromSpec;
    }
    if (size == 0) size = EstimateHeaderSize();
    // Never more than the file holds.
    if (file_.encodedSize != 0) size = std::min(size, file_.encodedSize);
    if (buffer_ != nullptr && bufferSize_ == size) return QUON_RESULT_SUCCESS;
    return AllocateBuffer(size) ? QUON_RESULT_SUCCESS : QUON_RESULT_UNKNOWN_FAILURE;
}

// Turns the first `size` bytes of the buffer into a header and puts it into the cache. With 4096
// bytes given and 6000 announced, the buffer is replaced by one of 6000 and NOT_AVAILABLE asks the
// caller to fetch again. Since the announced size must exceed `size`, each such round asks for
// more than the last one delivered.
quonResult quonAsyncFileHeaderFetchState::Parse(uint32_t size) {
    uint8_t keySize = file_.eKeyLength ? file_.eKeyLength : 16;
    // A container may keep shorter keys than the file info states, so the header is checked with
    // the shorter of the two lengths.
    if (instance->mainContainer) keySize = std::min(keySize, instance->mainContainer->GetKeySize());
    uint32_t parsedSize = 0;
    quonResult r = QUON_RESULT_SUCCESS;
    quonEncodingHeader* header =
        quonEncodingHeaderCreate(eKey_.bytes, keySize, buffer_, size, &parsedSize, &r);
    if (header == nullptr) {
        if (r == QUON_RESULT_NOT_AVAILABLE) {
            quonEmitStatsCounter(&instance->statsSink, 1.0f, "read_file.header_read.too_small");
            // A header never announces less than what was too small for it,
            // nor more than the file: anything else is damaged data.
            if (parsedSize <= size || (file_.encodedSize && parsedSize > file_.encodedSize)) {
                // The freed buffer makes a following Download prepare a new one instead of reusing
                // this one.
                FreeBuffer();
                return QUON_RESULT_DATA_ERROR;
            }
            headerSize_ = parsedSize;
            if (!AllocateBuffer(parsedSize)) return QUON_RESULT_UNKNOWN_FAILURE;
        }
        return r;
    }
    // From here on headerSize_ is the parsed length, which may be less than the buffer; Store
    // writes just that many bytes.
    headerSize_ = parsedSize;
    EntryRef entry;
    if (!instance->encodingHeaderCache.Insert(&entry, eKey_, header, cacheSlot_))
        return QUON_RESULT_UNKNOWN_FAILURE;
    *headerRef_ = entry;
    return QUON_RESULT_SUCCESS;
}

// Runs one active stage and reports whether more is to come. A stage ends the work by setting
// nextStage to kStageDone and returning success; with another nextStage, success counts as
// pending.
quonResult quonAsyncFileHeaderFetchState::RunStage(uint32_t stage, bool* pending) {
    quonResult r = QUON_RESULT_UNKNOWN_FAILURE;
    switch (stage) {
        case kStageReadMain:
            r = ReadMain();
            break;
        case kStageReadLoose:
            r = ReadLoose();
            break;
        case kStageLocate:
            r = Locate();
            break;
        case kStageDownload:
            r = Download();
            break;
        case kStageStore:
            r = Store();
            break;
        default:
            // The waiting stages only wait for a callback.
            return QUON_RESULT_UNKNOWN_FAILURE;
    }
    *pending = r == QUON_RESULT_SUCCESS && nextStage != kStageDone;
    return r;
}

quonResult quonAsyncFileHeaderFetchState::ReadMain() {
    const quonResult prepared = PrepareBuffer();
    if (prepared != QUON_RESULT_SUCCESS) return prepared;
    if (instance->mainContainer == nullptr) {
        // Without a main container the CDN is the only source left, so a caller that forbids
        // downloads gets NOT_FOUND.
        if (!allowDownload_) return QUON_RESULT_NOT_FOUND;
        QueueStage(kStageLocate);
        return QUON_RESULT_SUCCESS;
    }
    // The waiting stage is set before the read is queued; set afterwards, it could overwrite the
    // stage a quick callback has queued.
    nextStage = kStageReading;
    const quonSpan span{0, bufferSize_};
    // The header is wanted in its encoded form, so the read names no encoding and gives the same
    // span twice, from the file's start to the buffer's length.
    instance->readQueue.QueueRead(&eKey_, 0, "n", QUON_ENCODING_KIND_NONE, nullptr, span, span,
                                  buffer_, 0, readPriority_, kQuonReadSkipVerify, OnReadComplete,
                                  this, &readRequest_, nullptr);
    return QUON_RESULT_SUCCESS;
}

// Decides what follows a container read: finish, read again with the grown buffer, or go to the
// CDN. The request pointer is cleared first, so that a later Cancel does not hand a finished read
// to the queue.
void quonAsyncFileHeaderFetchState::OnReadComplete(void* user, quonResult result) {
    auto* self = static_cast<quonAsyncFileHeaderFetchState*>(user);
    quonAsyncStateHold held(self);
    self->readRequest_ = nullptr;
    if (!self->pending) return;
    if (result == QUON_RESULT_SUCCESS) {
        const quonResult parsed = self->Parse(self->bufferSize_);
        if (parsed == QUON_RESULT_SUCCESS) return self->QueueFinish(QUON_RESULT_SUCCESS);
        if (parsed == QUON_RESULT_NOT_AVAILABLE) return self->QueueStage(kStageReadMain);
        // Local data that does not parse is replaced by a download where that is allowed;
        // otherwise the parse error is the result.
        if (self->allowDownload_) return self->QueueStage(kStageLocate);
        return self->QueueFinish(parsed);
    }
    // Only a missing file or missing bytes lead to the CDN. Other read errors end the fetch even
    // when downloads are allowed.
    if ((result == QUON_RESULT_NOT_FOUND || result == QUON_RESULT_NOT_AVAILABLE) &&
        self->allowDownload_)
        return self->QueueStage(kStageLocate);
    self->QueueFinish(result);
}

// Reads synchronously, so it parses in the same stage instead of waiting for a callback. Critical
// results end the fetch; a missing, unreadable or damaged entry falls through to the lookup.
quonResult quonAsyncFileHeaderFetchState::ReadLoose() {
    const quonResult prepared = PrepareBuffer();
    if (prepared != QUON_RESULT_SUCCESS) return prepared;
    quonContainer* cache = LooseHeaderContainer();
    quonResult r = cache ? cache->ReadSpan(&eKey_, buffer_, 0, bufferSize_)
                         : quonResult{QUON_RESULT_NOT_FOUND};
    if (quonIsCriticalResult(r)) return r;
    if (r == QUON_RESULT_SUCCESS) {
        r = Parse(bufferSize_);
        if (r == QUON_RESULT_SUCCESS) {
            nextStage = kStageDone;
            return QUON_RESULT_SUCCESS;
        }
        // A stored header that is shorter than it announces is fetched with
        // the announced size.
    }
    QueueStage(kStageLocate);
    return QUON_RESULT_SUCCESS;
}

quonResult quonAsyncFileHeaderFetchState::Locate() {
    nextStage = kStageLocating;
    // Starts from a fresh lookup, so no field of an earlier answer remains. The object lives in
    // the state because Download reads the archive key and offset from it, on retries too.
    lookup_ = quonCdnIndexLookup();
    lookup_.keyLength = file_.eKeyLength ? file_.eKeyLength : 16;
    lookup_.patch = 0;
    lookup_.key = eKey_;
    lookup_.completion = OnLookup;
    lookup_.userData = this;
    instance->cdnIndexSet.Lookup(&lookup_);
    return QUON_RESULT_SUCCESS;
}

void quonAsyncFileHeaderFetchState::OnLookup(quonCdnIndexLookup* lookup, quonResult result) {
    auto* self = static_cast<quonAsyncFileHeaderFetchState*>(lookup->userData);
    quonAsyncStateHold held(self);
    if (!self->pending) return;
    // Whatever the lookup's error was, the caller sees NOT_AVAILABLE.
    if (result != QUON_RESULT_SUCCESS) return self->QueueFinish(QUON_RESULT_NOT_AVAILABLE);
    self->QueueStage(kStageDownload);
}

// Asks for the first bufferSize_ bytes of the file within its CDN object: with a lookup offset of
// 1000000 and a buffer of 4096, the range is 1000000 to 1004095. It runs again for each retry,
// with a new request, as OnComplete destroys the old one.
quonResult quonAsyncFileHeaderFetchState::Download() {
    if (!instance->downloadQueue.Enabled()) return QUON_RESULT_NOT_AVAILABLE;
    if (buffer_ == nullptr) {
        const quonResult prepared = PrepareBuffer();
        if (prepared != QUON_RESULT_SUCCESS) return prepared;
    }
    if (request_ == nullptr) request_ = quonDownloadRequest::Create();
    if (request_ == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
    request_->kind = QUON_CDN_KIND_DATA;
    request_->cdnKey = lookup_.archiveKey;
    request_->offset = lookup_.offset;
    request_->size = bufferSize_;
    request_->handler = this;
    request_->triedListId = triedListId_;
    request_->serverId = UINT32_MAX;
    // A retry fills the buffer from the start; a count left over from the last attempt would
    // misplace the bytes and the cipher position.
    bytesReceived_ = 0;
    nextStage = kStageDownloading;
    instance->downloadQueue.Submit(request_);
    return QUON_RESULT_SUCCESS;
}

bool quonAsyncFileHeaderFetchState::OnData(quonDownloadRequest* request, const void* data,
                                           uint32_t size) {
    quonAsyncStateHold held(this);
    // Returning false refuses the data, here after a cancel or for a request that is no longer the
    // current one.
    if (cancelFlag || request != request_ || request_ == nullptr) return false;
    // Never past the buffer: a longer answer is refused.
    if (size > bufferSize_ - bytesReceived_) return false;
    uint8_t* at = buffer_ + bytesReceived_;
    std::memcpy(at, data, size);
    // The cipher position is the byte's place in the CDN object, not in the file: offset 1000 with
    // 300 bytes received gives 1300. It must therefore be taken before bytesReceived_ is advanced.
    if (const quonCdnCipherKey* key = instance->downloadQueue.CipherKey())
        quonCdnCipherXor(at, size, request_->offset + bytesReceived_, *key, request_->cdnKey.bytes);
    bytesReceived_ += size;
    return true;
}

void quonAsyncFileHeaderFetchState::OnComplete(quonDownloadRequest* request, int32_t status) {
    quonAsyncStateHold held(this);
    if (request != request_ || request_ == nullptr) return;
    // The server id is saved before the request is destroyed, because the log, the report and the
    // exclusion below still need it.
    serverId_ = request_->serverId;
    quonDownloadRequest::Destroy(request_);
    request_ = nullptr;
    const quonResult r = quonResultFromHttpStatus(status);
    if (r != QUON_RESULT_SUCCESS && r != QUON_RESULT_CANCELLED)
        QUON_LOG(4, "Failed to make e-header resident. E-Key: %s. Server: %u | Error (%u): %s",
                 KeyText(eKey_).text, serverId_, unsigned(r), quonResultTextOr(r));
    if (!pending) return;
    if (cancelFlag) return QueueFinish(QUON_RESULT_CANCELLED);
    if (r == QUON_RESULT_CANCELLED || quonIsCriticalResult(r)) return QueueFinish(r);
    if (r == QUON_RESULT_CDN_HOSTS_EXHAUSTED) return QueueFinish(QUON_RESULT_NOT_AVAILABLE);
    if (r != QUON_RESULT_SUCCESS) {
        // Excluding the failed server makes the next attempt go elsewhere. The retries end when
        // the queue reports exhausted hosts, which the caller sees as NOT_AVAILABLE.
        ExcludeServer(serverId_);
        return QueueStage(kStageDownload);
    }
    // Parse may replace the buffer and change bufferSize_, so the size asked for is kept for the
    // comparison below. Asked 4096 and announced 6000 is nobody's fault; asked 4096, received 2000
    // and announced 3000 is a short answer and blames the server.
    const uint32_t asked = bufferSize_;
    const quonResult parsed = Parse(bytesReceived_);
    if (parsed == QUON_RESULT_SUCCESS) return QueueStage(kStageStore);
    if (parsed == QUON_RESULT_UNKNOWN_FAILURE) return QueueFinish(parsed);
    // A header longer than what was asked for: once more with the size it
    // announces, and no server is blamed. Announced within what was asked,
    // the answer was short.
    if (parsed == QUON_RESULT_NOT_AVAILABLE && headerSize_ > asked)
        return QueueStage(kStageDownload);
    if (quonCdnKeyResolver* resolver = instance->downloadQueue.Resolver())
        resolver->ReportBadData(serverId_, eKey_);
    ExcludeServer(serverId_);
    QueueStage(kStageDownload);
}

// The list is opened with the first failed server and extended after that; id 0 means that none is
// open. Without a resolver nothing is recorded.
void quonAsyncFileHeaderFetchState::ExcludeServer(uint32_t serverId) {
    quonCdnKeyResolver* resolver = instance->downloadQueue.Resolver();
    if (resolver == nullptr) return;
    if (triedListId_ == 0) {
        triedListId_ = resolver->OpenServerExclusion(serverId);
    } else {
        resolver->ExcludeServer(triedListId_, serverId);
    }
}

// Clearing the id makes a second call harmless, as Finish and the destructor both come here.
void quonAsyncFileHeaderFetchState::CloseTriedList() {
    if (triedListId_ == 0) return;
    if (quonCdnKeyResolver* resolver = instance->downloadQueue.Resolver())
        resolver->CloseServerExclusion(triedListId_);
    triedListId_ = 0;
}

quonResult quonAsyncFileHeaderFetchState::Store() {
    // The header is in the cache already: a failed store is only logged.
    if (looseStorage_) {
        quonContainer* cache = LooseHeaderContainer();
        const quonResult r = cache ? cache->ReserveAndWrite(&eKey_, buffer_, headerSize_)
                                   : quonResult{QUON_RESULT_NOT_FOUND};
        if (r != QUON_RESULT_SUCCESS)
            QUON_LOG(4, "Failed to write loose header for file [%s]. Error(%u) : %s",
                     KeyText(eKey_).text, unsigned(r), quonResultTextOr(r));
        nextStage = kStageDone;
        return QUON_RESULT_SUCCESS;
    }
    quonContainer* main = instance->mainContainer;
    if (main == nullptr || !main->IsWritable()) {
        nextStage = kStageDone;
        return QUON_RESULT_SUCCESS;
    }
    // Room is reserved for the whole encoded file although only the header is written now. A
    // failed reservation is logged and the write is still tried.
    quonResult r = main->Reserve(&eKey_, file_.encodedSize);
    if (r != QUON_RESULT_SUCCESS)
        QUON_LOG(4, "Failed to reserve header for file [%s]. Error(%u) : %s", KeyText(eKey_).text,
                 unsigned(r), quonResultTextOr(r));
    nextStage = kStageWriting;
    // The write reads from buffer_ after this call returns, so the buffer has to stay until
    // OnWriteComplete leads to Finish.
    r = main->WriteSpanAsync(&eKey_, buffer_, 0, headerSize_, &write_);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to start header write for file [%s]. Error(%u) : %s",
                 KeyText(eKey_).text, unsigned(r), quonResultTextOr(r));
        nextStage = kStageDone;
    }
    return QUON_RESULT_SUCCESS;
}

void quonAsyncFileHeaderFetchState::OnWriteComplete(quonContainerRequest* request,
                                                    quonResult result, uint32_t bytes, uint32_t) {
    auto* self = static_cast<WriteCompletion*>(request)->state;
    quonAsyncStateHold held(self);
    // A write that reports success with fewer bytes than the header has is logged as truncated.
    // The fetch still succeeds, because the cache already holds the header.
    if (result == QUON_RESULT_SUCCESS && bytes < self->headerSize_) result = QUON_RESULT_TRUNCATED;
    if (result != QUON_RESULT_SUCCESS)
        QUON_LOG(4, "Failed to write header for file [%s]. Error(%u) : %s",
                 KeyText(self->eKey_).text, unsigned(result), quonResultTextOr(result));
    if (self->pending) self->QueueFinish(QUON_RESULT_SUCCESS);
}

void quonAsyncFileHeaderFetchState::Finish(quonResult r) {
    FreeBuffer();
    CloseTriedList();
    nextStage = kStageDone;
    Complete(r);
}

// Ends the state at once only if nothing has started or the queue gives the request back.
// Otherwise the state stays pending: a running download, for instance, reaches OnComplete, which
// sees cancelFlag. A header write is not interrupted.
void quonAsyncFileHeaderFetchState::Cancel() {
    if (!pending || nextStage == kStageDone) return;
    if (nextStage == 0) return Finish(QUON_RESULT_CANCELLED);
    if (request_ && instance->downloadQueue.Cancel(request_)) {
        quonDownloadRequest::Destroy(request_);
        request_ = nullptr;
        return Finish(QUON_RESULT_CANCELLED);
    }
    if (readRequest_ && instance->readQueue.Cancel(readRequest_)) {
        readRequest_ = nullptr;
        return Finish(QUON_RESULT_CANCELLED);
    }
}
