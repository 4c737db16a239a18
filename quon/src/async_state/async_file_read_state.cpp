/*
 * Serves a read of a whole file or of a span of its content, from the container if possible, else
 * by a patch, else by a download. Setup checks the request and PlanRead picks the first stage;
 * from there RunStage does one step at a time, and callbacks of the read queue, child operations
 * and the CDN lookup queue the next one. Data is decoded into decodeBuffer_, either the caller's
 * memory or a scratch buffer that begins at coveringCSpan_.offset, and Complete16 copies the
 * wanted part out of the latter. The spans and the buffer must therefore change together. Finish
 * ends the read once.
 */
#include "quon/src/async_state/async_file_read_state.h"

#include <algorithm>
#include <cstring>

#include "core/zc/zc_hex.h"
#include "quon/src/async_state/async_file_block_patch_state.h"
#include "quon/src/async_state/async_file_bs_diff_patch_state.h"
#include "quon/src/async_state/async_file_header_fetch_state.h"
#include "quon/src/async_state/async_span_stream_state.h"
#include "quon/src/codec/encoding_layout.h"
#include "quon/src/download/cdn_key_resolver.h"
#include "quon/src/download/span_coalescer.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/patch/patch_record_lookup.h"
#include "quon/src/stats.h"

namespace {

// Holds the 32 digits of a 16-byte key and the terminator. Used as a temporary inside a log call,
// it lives until the end of that full expression, so its text must not be kept beyond it.
struct Hex {
    explicit Hex(const uint8_t* key) { zcKeyToHexString(text, key); }
    char text[33];
};

quonKey KeyOf(const uint8_t* bytes) {
    quonKey key;
    std::memcpy(key.bytes, bytes, sizeof(key.bytes));
    return key;
}

// Results the caller has to see as they are. Complete16 and the path without streaming turn other
// failures into NOT_AVAILABLE, and OnStreamReport does not retry a download that ended with one of
// these.
bool IsPassThrough(quonResult r) {
    return r == QUON_RESULT_CANCELLED || r == QUON_RESULT_DISK_FULL ||
           r == QUON_RESULT_NEEDS_REPAIR || r == QUON_RESULT_MISSING_ENCRYPTION_KEY ||
           r == QUON_RESULT_CRITICAL_FAILURE;
}

}  // namespace

quonAsyncFileReadState::quonAsyncFileReadState(quonInstance* instance,
                                               quonAsyncCompletionCallback callback, void* userData,
                                               uint64_t opId)
    : quonAsyncStagedState(instance, callback, userData, opId) {}

quonAsyncFileReadState::~quonAsyncFileReadState() {
    FreeDecodeBuffer();
    // Pieces are owned by pieces_ until their completion removes and deletes them; what is left
    // here never got that far.
    for (Piece* p : pieces_) delete p;
}

uint32_t quonAsyncFileReadState::GetResultValue() {
    if (result != QUON_RESULT_SUCCESS && result != QUON_RESULT_TRUNCATED) return 0;
    // HeaderReady takes the bytes served by the recent-read cache off size_, so they are added
    // back: 300 cached and 700 read make 1000.
    return size_ + cachedBytes_;
}

quonFileInfo quonAsyncFileReadState::Info() const {
    quonFileInfo info{};
    std::memcpy(info.cKey, target_.cKey, 16);
    std::memcpy(info.eKey, target_.eKey, 16);
    info.contentSize = target_.cSize;
    info.encodedSize = target_.eSize;
    info.eSpec = target_.eSpec;
    info.eKeyLength = 16;
    return info;
}

// Where the first block starts in the encoded file, or 0 while no header is known. A header with
// content hashes takes more room, so the flag has to match the parsed header.
uint32_t quonAsyncFileReadState::HeaderBytes() const {
    if (!header_) return 0;
    return quonEncodingHeaderSize(header_->header->blockCount,
                                  header_->header->contentHashes != nullptr);
}

bool quonAsyncFileReadState::SetDecodeBuffer(uint32_t coveringSize) {
    FreeDecodeBuffer();
    // The covering span contains the request, so equal sizes mean equal spans and decoding can go
    // straight to the caller's memory. In that case the buffer is not owned and FreeDecodeBuffer
    // leaves it alone.
    if (coveringSize == size_) {
        decodeBuffer_ = destination_;
        decodeBufferSize_ = size_;
        return true;
    }
    // An empty span still asks for one byte, so that a null pointer means only that the allocation
    // failed.
    decodeBuffer_ =
        static_cast<uint8_t*>(instance->scratchBuffer.Allocate(coveringSize ? coveringSize : 1));
    if (decodeBuffer_ == nullptr) return false;
    decodeBufferSize_ = coveringSize;
    ownsDecodeBuffer_ = true;
    return true;
}

void quonAsyncFileReadState::FreeDecodeBuffer() {
    if (ownsDecodeBuffer_ && decodeBuffer_) instance->scratchBuffer.Free(decodeBuffer_);
    ownsDecodeBuffer_ = false;
    decodeBuffer_ = nullptr;
    decodeBufferSize_ = 0;
}

// Falls back from a span to the whole file. Dropping header_ matters as much as the spans, because
// later stages take a set header as the sign that single blocks can be fetched. Callers that go on
// to decode must check decodeBuffer_ for null, since the scratch allocation can fail.
void quonAsyncFileReadState::UseWholeFileSpans() {
    coveringCSpan_ = {0, target_.cSize};
    eSpan_ = {0, target_.eSize};
    header_ = quonEncodingHeaderCache::EntryRef();
    // A buffer that already fits the whole file is kept. The caller's memory does not qualify once
    // offset_ is not zero, since content byte 0 would then land where byte offset_ belongs.
    if (decodeBuffer_ == nullptr || decodeBufferSize_ != target_.cSize ||
        (decodeBuffer_ == destination_ && offset_ != 0)) {
        if (offset_ == 0 && size_ >= target_.cSize) {
            FreeDecodeBuffer();
            decodeBuffer_ = destination_;
            decodeBufferSize_ = target_.cSize;
        } else {
            SetDecodeBuffer(target_.cSize);
        }
    }
}

// For use inside a stage: Finish has already delivered the result, so the stage itself reports
// success even when r is an error.
quonResult quonAsyncFileReadState::FinishNow(quonResult r) {
    Finish(r);
    return QUON_RESULT_SUCCESS;
}

void quonAsyncFileReadState::Setup(const quonFileTarget& target, void* destination, uint32_t offset,
                                   uint32_t size, uint32_t readFlags, bool prepareOnly) {
    if (prepareOnly) nextStage = kStagePrepared;
    // A prepared read is not completed on a bad request; the error waits in preparedResult. A
    // direct read has nobody to look there and ends at once.
    auto fail = [&](quonResult r) {
        if (prepareOnly) {
            preparedResult = r;
        } else {
            Finish(r);
        }
    };
    // An empty request exactly at the end of the file is let through; one byte more, or an offset
    // beyond the end, is refused.
    if (offset > target.cSize || (offset == target.cSize && size != 0)) {
        QUON_LOG(4, "Invalid read offset requested for file %s. Offset: %u FileSize: %u",
                 Hex(target.cKey).text, offset, target.cSize);
        return fail(QUON_RESULT_INVALID_PARAMETER);
    }
    const uint32_t left = target.cSize - offset;
    // Size 0 asks for the rest of the file and does not count as truncated. With cSize 100, offset
    // 90 and size 20, the read shrinks to 10 bytes and Finish later turns success into TRUNCATED.
    if (size == 0 || size > left) {
        truncated_ = size != 0;
        size = left;
    }
    target_ = target;
    destination_ = static_cast<uint8_t*>(destination);
    offset_ = offset;
    size_ = size;
    readFlags_ = readFlags;
    // Decided once for the whole read. Downloads need a writable container as well as an enabled
    // queue, and RunStage uses the flag to stop before the repair and CDN stages.
    streamingDisabled_ =
        instance->mainContainer == nullptr || !instance->mainContainer->IsWritable() ||
        !instance->downloadQueue.Enabled() || (readFlags & kQuonFileReadNoStreaming) != 0;
    // A missing or unreadable e-spec is treated as a block table, the kind whose spans are found
    // through the encoding header.
    kind_ = QUON_ENCODING_KIND_BLOCK_TABLE;
    if (target.eSpec && target.eSpec[0] != '\0') {
        const quonEncodingKind k =
            quonESpecGetEncodingKind(target.eSpec, target.eSpec + std::strlen(target.eSpec));
        if (k != QUON_ENCODING_KIND_INVALID) kind_ = k;
    }
    // A span can be cut out of a block table or out of plain bytes. Other kinds have no inner
    // border to start decoding from, so only whole reads of them are accepted.
    if (!IsWholeRead() && kind_ != QUON_ENCODING_KIND_BLOCK_TABLE &&
        kind_ != QUON_ENCODING_KIND_NONE) {
        QUON_LOG(4, "Attempted span read on non-block encoded file. Key: %s",
                 Hex(target.eKey).text);
        return fail(QUON_RESULT_INVALID_PARAMETER);
    }
    if (prepareOnly) {
        preparedResult = QUON_RESULT_SUCCESS;
        return;
    }
    PlanRead();
}

void quonAsyncFileReadState::SetupFull(const quonFileTarget& target, void* destination,
                                       uint32_t capacity, uint32_t readFlags) {
    // Checked here because Setup is not told the size of the caller's buffer and would decode
    // cSize bytes into it.
    if (capacity < target.cSize) {
        QUON_LOG(4,
                 "Attempted full file read of file %s with buffer smaller than cSize. Expected "
                 "%u, but got %u.",
                 Hex(target.cKey).text, target.cSize, capacity);
        Finish(QUON_RESULT_BUFFER_TOO_SMALL);
        return;
    }
    Setup(target, destination, 0, target.cSize, readFlags, false);
}

void quonAsyncFileReadState::PlanRead() {
    // A prepared read can be cancelled, and so finished, before it is planned.
    if (!pending) return;
    // Block borders are known only from the encoding header, so a span of a block file starts
    // there.
    if (!IsWholeRead() && kind_ != QUON_ENCODING_KIND_NONE) return QueueStage(kStageHeader);
    // Without encoding, content offsets are encoded offsets, so the span can be read as it is with
    // no header. This holds only when verification is skipped; otherwise the whole file is read
    // below.
    if (!IsWholeRead() && (readFlags_ & kQuonFileReadSkipVerify)) {
        eSpan_ = coveringCSpan_ = {offset_, size_};
        decodeBuffer_ = destination_;
        decodeBufferSize_ = size_;
        return QueueStage(kStageQueueRead);
    }
    if (!IsWholeRead())
        QUON_LOG(3,
                 "Attempting uncompressed span read with verification enabled. This is not "
                 "recommended. E-Key: %s",
                 Hex(target_.eKey).text);
    UseWholeFileSpans();
    if (decodeBuffer_ == nullptr) return Finish(QUON_RESULT_UNKNOWN_FAILURE);
    QueueStage(kStageQueueRead);
}

quonResult quonAsyncFileReadState::RunStage(uint32_t stage, bool* pending) {
    *pending = true;
    // Other stages may queue these without testing for streaming themselves: a read that may not
    // download ends here with NOT_AVAILABLE.
    if (streamingDisabled_ && (stage == kStageRepair || stage == kStageLocate ||
                               stage == kStageDownloadSpans || stage == kStageDownloadWhole))
        return QUON_RESULT_NOT_AVAILABLE;
    switch (stage) {
        case kStageHeader:
            return GetHeader();
        case kStageHeaderFetching:
            return HeaderDone();
        case kStageQueueRead:
            return QueueContainerRead();
        case kStageResidentRead:
            return ReadResident();
        case kStageRepair:
            return Repair();
        case kStagePatch:
            return Patch();
        case kStagePatching:
            return PatchDone();
        case kStageLocate:
            return Locate();
        case kStageDownloadSpans:
            return Download(true);
        case kStageDownloadWhole:
            return Download(false);
        case kStageDownloading:
            // Collects the span streams that ended; the last one moves on.
            CollectChildren();
            if (inFlight_ == 0) QueueStage(kStageComplete);
            return QUON_RESULT_SUCCESS;
        case kStageComplete:
            return Complete16();
        default:
            return QUON_RESULT_UNKNOWN_FAILURE;
    }
}

// ---- encoding header ----

quonResult quonAsyncFileReadState::GetHeader() {
    const quonKey key = KeyOf(target_.eKey);
    quonEncodingHeaderCache::EntryRef found;
    // A cached header saves the child operation; both ways meet in HeaderReady.
    if (instance->encodingHeaderCache.Find(&found, key, nullptr)) {
        header_ = found;
        return HeaderReady();
    }
    nextStage = kStageHeaderFetching;
    // The child writes into header_ and calls back with this state, so the state has to outlive
    // it. OnHeaderFetchComplete gives the reference back, or the failed launch does just below.
    AddRef();  // the child's completion
    auto child =
        instance->registry.Launch<quonAsyncFileHeaderFetchState>(OnHeaderFetchComplete, this);
    if (!child.object) {
        Release();
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    headerFetch_ = child.object->opId;
    child.object->Initialize(Info(), &header_, (readFlags_ & kQuonFileReadHeaderLocalOnly) == 0,
                             readPriority, 0, nullptr);
    return QUON_RESULT_SUCCESS;
}

void quonAsyncFileReadState::OnHeaderFetchComplete(void* self, quonInstance*, uint64_t) {
    auto* state = static_cast<quonAsyncFileReadState*>(self);
    {
        quonAsyncStateHold held(state);
        // The read may have ended while the child was running; then only the reference is left to
        // return.
        if (state->pending) state->QueueStage(kStageHeaderFetching);
    }
    // Comes after the hold's scope has closed, because this may be the last reference and the hold
    // still refers to the state.
    state->Release();
}

quonResult quonAsyncFileReadState::HeaderDone() {
    const quonResult r = quonGetAsyncOpResult(instance, nullptr, headerFetch_);
    // Cleared so that Cancel cannot address an operation whose result has already been collected.
    headerFetch_ = 0;
    if ((readFlags_ & kQuonFileReadHeaderLocalOnly) && r != QUON_RESULT_SUCCESS) return r;
    if (r == QUON_RESULT_SUCCESS && header_) return HeaderReady();
    // The file is not stored at all, so a patch is tried before a download.
    if (r == QUON_RESULT_NOT_FOUND) {
        QueueStage(kStagePatch);
        return QUON_RESULT_SUCCESS;
    }
    if (r == QUON_RESULT_CANCELLED) return r;
    // Without a usable header blocks cannot be told apart, so the read continues as one of the
    // whole file, and Complete16 cuts the requested part out.
    UseWholeFileSpans();
    if (decodeBuffer_ == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
    // NOT_AVAILABLE leaves the stored data alone. Other failures that reach this point drop the
    // container's copy before the file is fetched anew.
    if (r != QUON_RESULT_NOT_AVAILABLE && instance->mainContainer) {
        const quonKey key = KeyOf(target_.eKey);
        instance->mainContainer->Remove(&key);
    }
    QueueStage(kStageLocate);
    return QUON_RESULT_SUCCESS;
}

quonResult quonAsyncFileReadState::HeaderReady() {
    // The cache serves bytes from the front of the request. If 300 of 1000 bytes at offset 5000
    // are cached, the read goes on with 700 bytes at 5300, and the destination moves along by 300.
    const uint32_t served =
        instance->recentReadCache.Read(target_.eKey, destination_, offset_, size_);
    if (served >= size_) {
        cachedBytes_ = size_;
        size_ = 0;
        return FinishNow(QUON_RESULT_SUCCESS);
    }
    if (served) {
        offset_ += served;
        destination_ += served;
        size_ -= served;
        cachedBytes_ = served;
    }
    uint32_t first = 0, last = 0;
    // Widens the request to whole blocks: eSpan_ is what must be read, coveringCSpan_ what it
    // decodes to. With 4096-byte blocks, bytes 5000 to 6000 become content 4096 to 8192. This runs
    // after the cache step so that blocks already served are not read.
    if (quonEncodingHeaderFindSpan(header_->header, quonSpan{offset_, size_}, false, 0, 0, &first,
                                   &last, &eSpan_, &coveringCSpan_) != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Invalid C-Span (%u, %u) requested for file %s|%s.", offset_, size_,
                 Hex(target_.cKey).text, Hex(target_.eKey).text);
        return QUON_RESULT_INVALID_PARAMETER;
    }
    if (!SetDecodeBuffer(coveringCSpan_.size)) return QUON_RESULT_UNKNOWN_FAILURE;
    QueueStage(kStageQueueRead);
    return QUON_RESULT_SUCCESS;
}

// ---- patching a file that is not stored ----

// A block-diff patch from a base the container holds writes the file into
// the container, from where it is then read; else a bsdiff patch produces
// the whole file into the decode buffer; without either, or when the patch
// fails, the file is downloaded.
quonResult quonAsyncFileReadState::Patch() {
    // With the header gone, a failed patch leads OnLookup to download the whole file instead of
    // spans.
    header_ = quonEncodingHeaderCache::EntryRef();
    patchIsBlockDiff_ = false;
    if (instance->mainContainer) {
        const quonPatchIndexRecord* blockDiff = instance->patchIndex.FindPatchByKey(target_.eKey);
        quonKey base;
        if (blockDiff) memcpy(base.bytes, blockDiff->firstKey, 16);
        // Having a patch record is not enough, since the block diff needs its base in the
        // container; otherwise the bsdiff lookup below gets its turn.
        if (blockDiff && instance->mainContainer->IsFileResident(&base)) {
            patchIsBlockDiff_ = true;
            nextStage = kStagePatching;
            AddRef();  // the patch's completion
            auto child =
                instance->registry.Launch<quonAsyncFileBlockPatchState>(OnPatchComplete, this);
            if (!child.object) {
                Release();
                return QUON_RESULT_UNKNOWN_FAILURE;
            }
            patchOp_ = child.object->opId;
            child.object->Start(target_, *blockDiff, UINT32_MAX, nullptr, nullptr, nullptr,
                                streamingDisabled_, nullptr);
            return QUON_RESULT_SUCCESS;
        }
    }
    quonPatchLookupRequest request;
    memcpy(request.contentKey.bytes, target_.cKey, 16);
    memcpy(request.targetKey.bytes, target_.eKey, 16);
    if (instance->mainContainer == nullptr ||
        !quonLocatePatchRecord(instance, request, &patchRecord_, nullptr)) {
        QueueStage(kStageLocate);
        return QUON_RESULT_SUCCESS;
    }
    // The bsdiff patch yields the complete file even for a span read, so the buffer must hold all
    // of cSize; the span is copied out afterwards.
    UseWholeFileSpans();
    if (decodeBuffer_ == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
    quonEmitStatsCounter(&instance->statsSink, 1.0f, "read_file.not_resident.patch");
    nextStage = kStagePatching;
    AddRef();  // the patch's completion
    auto child = instance->registry.Launch<quonAsyncFileBsDiffPatchState>(OnPatchComplete, this);
    if (!child.object) {
        Release();
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    patchOp_ = child.object->opId;
    child.object->Start(decodeBuffer_, target_, patchRecord_, readPriority, nullptr, nullptr,
                        UINT32_MAX, nullptr, streamingDisabled_, nullptr);
    return QUON_RESULT_SUCCESS;
}

void quonAsyncFileReadState::OnPatchComplete(void* self, quonInstance*, uint64_t) {
    auto* state = static_cast<quonAsyncFileReadState*>(self);
    {
        quonAsyncStateHold held(state);
        if (state->pending) state->QueueStage(kStagePatching);
    }
    state->Release();
}

quonResult quonAsyncFileReadState::PatchDone() {
    const quonResult r = quonGetAsyncOpResult(instance, nullptr, patchOp_);
    patchOp_ = 0;
    // A block diff leaves its result in the container, not in decodeBuffer_, so the read starts
    // over from the header.
    if (r == QUON_RESULT_SUCCESS && patchIsBlockDiff_) {
        // The file is in the container now: read it from there.
        QueueStage(kStageHeader);
        return QUON_RESULT_SUCCESS;
    }
    if (r == QUON_RESULT_SUCCESS) {
        // When the patch wrote straight into the caller's memory there is nothing left to copy.
        if (decodeBuffer_ == destination_) return FinishNow(QUON_RESULT_SUCCESS);
        QueueStage(kStageComplete);
        return QUON_RESULT_SUCCESS;
    }
    if (r == QUON_RESULT_CANCELLED) return r;
    QUON_LOG(3, "Failed to patch file with e-key: %s. Error (%u): %s", Hex(target_.eKey).text,
             unsigned(r), quonResultTextOr(r));
    // A failed patch is not the end of the read: the download is still to be tried, and RunStage
    // refuses it if streaming is off.
    QueueStage(kStageLocate);
    return QUON_RESULT_SUCCESS;
}

// ---- container read ----

quonResult quonAsyncFileReadState::QueueContainerRead() {
    if (size_ == 0) return FinishNow(QUON_RESULT_SUCCESS);
    if (instance->mainContainer == nullptr) {
        // No container counts as a file that is not stored, so this joins the same path as a
        // failed read.
        ReadComplete(QUON_RESULT_NOT_FOUND);
        return QUON_RESULT_SUCCESS;
    }
    // Set before the request goes out, because Cancel chooses by nextStage and a completion must
    // not have its new stage overwritten here.
    nextStage = kStageReading;
    const quonKey key = KeyOf(target_.eKey);
    const bool spanRead = eSpan_.offset != 0 || eSpan_.size != target_.eSize;
    uint32_t options = readFlags_ & (kQuonReadStagedOutput | kQuonReadSkipVerify);
    // Staged output is asked for only when the queue decodes directly into the caller's memory;
    // Complete16 copies from a scratch buffer itself.
    if (decodeBuffer_ != destination_) options &= ~kQuonReadStagedOutput;
    instance->readQueue.QueueRead(&key, target_.keyBytes, target_.eSpec, kind_,
                                  header_ ? header_->header : nullptr, eSpan_, coveringCSpan_,
                                  decodeBuffer_, spanRead ? kQuonReadSpan : 0, readPriority,
                                  options, OnReadComplete, this, &readRequest_, &corruptBlocks_);
    return QUON_RESULT_SUCCESS;
}

void quonAsyncFileReadState::OnReadComplete(void* self, quonResult result) {
    auto* state = static_cast<quonAsyncFileReadState*>(self);
    quonAsyncStateHold held(state);
    // The request is over, so Cancel must not hand the old pointer to the queue.
    state->readRequest_ = nullptr;
    if (state->pending) state->ReadComplete(result);
}

void quonAsyncFileReadState::ReadComplete(quonResult r) {
    // Nothing can be fetched here, so a corrupt file is only marked for repair. The container
    // pointer is valid at that point: without a container the result is NOT_FOUND, which has
    // already left for the patch stage.
    if (streamingDisabled_ && r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Read failed for file '%s|%s' while streaming is disabled. Error (%u): %s",
                 Hex(target_.cKey).text, Hex(target_.eKey).text, unsigned(r), quonResultTextOr(r));
        if (r == QUON_RESULT_NOT_FOUND) return QueueStage(kStagePatch);
        if (r == QUON_RESULT_DATA_ERROR) {
            const quonKey key = KeyOf(target_.eKey);
            instance->mainContainer->MarkFileForRepair(&key);
            return QueueFinish(QUON_RESULT_NEEDS_REPAIR);
        }
        if (IsPassThrough(r)) return QueueFinish(r);
        return QueueFinish(QUON_RESULT_NOT_AVAILABLE);
    }
    switch (r) {
        case QUON_RESULT_SUCCESS:
            if (decodeBuffer_ != destination_) return QueueStage(kStageComplete);
            return QueueFinish(QUON_RESULT_SUCCESS);
        case QUON_RESULT_NOT_FOUND:
            return QueueStage(kStagePatch);
        case QUON_RESULT_NOT_AVAILABLE:
            // Some of the span is not resident. With a header the stored blocks can still be used
            // and only the gaps downloaded; without one the whole file has to come from the CDN.
            if (header_) return QueueStage(kStageResidentRead);
            UseWholeFileSpans();
            return QueueStage(kStageLocate);
        case QUON_RESULT_DATA_ERROR:
            quonEmitStatsCounter(&instance->statsSink, 1.0f, "read_file.repair.start");
            // The queue has noted the bad blocks in corruptBlocks_, but they can be placed in the
            // file only with a header.
            if (header_) return QueueStage(kStageRepair);
            UseWholeFileSpans();
            return QueueStage(kStageLocate);
        default:
            return QueueFinish(r);
    }
}

// ---- what is resident ----

quonResult quonAsyncFileReadState::ReadResident() {
    const quonKey key = KeyOf(target_.eKey);
    quonSpan inline_[8];
    std::vector<quonSpan> heap;
    quonSpan* spans = inline_;
    uint32_t count = instance->mainContainer->GetResidentSpans(&key, inline_, 8, eSpan_);
    // A count above 8 means the inline array was too small. The second call may report yet another
    // number, so the count is capped at the room that was allocated.
    if (count > 8) {
        heap.resize(count);
        spans = heap.data();
        count = std::min<uint32_t>(
            instance->mainContainer->GetResidentSpans(&key, spans, count, eSpan_), count);
    }
    if (count == 0) {
        AddMissing(eSpan_);
        QueueStage(kStageLocate);
        return QUON_RESULT_SUCCESS;
    }
    // The walk below moves through blocks and spans side by side and never steps back, which works
    // only in offset order.
    std::sort(spans, spans + count,
              [](const quonSpan& a, const quonSpan& b) { return a.offset < b.offset; });
    const quonEncodingHeader* header = header_->header;
    uint32_t first = 0, end = 0;
    quonSpan cStart{};
    if (quonEncodingHeaderMapESpan(header, eSpan_, &first, &end, &cStart) != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Internal Error: filter e-span is expected to be aligned.");
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    uint64_t eAt = eSpan_.offset;
    uint64_t cAt = coveringCSpan_.offset;
    uint32_t s = 0;
    std::vector<Piece*> made;
    for (uint32_t b = first; b < end; ++b) {
        const quonSpan block{static_cast<uint32_t>(eAt), header->blocks[b].encodedSize};
        const uint32_t blockC = header->blocks[b].decodedSize;
        while (s < count && uint64_t(spans[s].offset) + spans[s].size <= block.offset) ++s;
        // A block is used only if one resident span holds all of it. With a span from 100 to 250
        // and blocks 100 to 200 and 200 to 300, the first is read and the second counts as missing
        // as a whole. The sums are 64-bit so they cannot wrap.
        const bool inside =
            s < count && spans[s].offset <= block.offset &&
            uint64_t(spans[s].offset) + spans[s].size >= uint64_t(block.offset) + block.size;
        if (inside) {
            Piece* p = new Piece{this,
                                 block,
                                 {static_cast<uint32_t>(cAt), blockC},
                                 decodeBuffer_ + (cAt - coveringCSpan_.offset),
                                 0,
                                 nullptr,
                                 0,
                                 false,
                                 false};
            made.push_back(p);
        } else if (!missing_.empty() &&
                   uint64_t(missing_.back().offset) + missing_.back().size == block.offset) {
            missing_.back().size += block.size;  // neighbouring missing blocks stay one span
        } else {
            AddMissing(block);
        }
        // Missing blocks advance both positions too; otherwise later pieces would decode to the
        // wrong place.
        eAt += block.size;
        cAt += blockC;
    }
    if (made.empty()) {
        QueueStage(kStageLocate);
        return QUON_RESULT_SUCCESS;
    }
    nextStage = kStageReadingPieces;
    // All pieces are listed before the first is queued: PieceComplete takes an empty list as the
    // end of the stage, so an early completion could otherwise move on while others are still to
    // be queued.
    for (Piece* p : made) pieces_.push_back(p);
    uint32_t options = readFlags_ & (kQuonReadStagedOutput | kQuonReadSkipVerify);
    if (decodeBuffer_ != destination_) options &= ~kQuonReadStagedOutput;
    for (Piece* p : made) {
        instance->readQueue.QueueRead(&key, target_.keyBytes, target_.eSpec, kind_, header,
                                      p->eSpan, p->cSpan, p->output, kQuonReadSpan, readPriority,
                                      options, OnPieceReadComplete, p, &p->readRequest, nullptr);
    }
    return QUON_RESULT_SUCCESS;
}

void quonAsyncFileReadState::OnPieceReadComplete(void* user, quonResult result) {
    Piece* piece = static_cast<Piece*>(user);
    quonAsyncFileReadState* state = piece->state;
    quonAsyncStateHold held(state);
    piece->readRequest = nullptr;
    state->PieceComplete(piece, result);
}

void quonAsyncFileReadState::PieceComplete(Piece* piece, quonResult r) {
    // A piece that cannot be read after all simply becomes one more span to download.
    if (r != QUON_RESULT_SUCCESS) AddMissing(piece->eSpan);
    pieces_.erase(std::find(pieces_.begin(), pieces_.end(), piece));
    delete piece;
    if (!pieces_.empty() || !pending) return;
    // Tested before missing_, because cancelled pieces have just added their spans there and would
    // otherwise start a download.
    if (cancelFlag) return QueueFinish(QUON_RESULT_CANCELLED);
    if (!missing_.empty()) return QueueStage(kStageLocate);
    if (decodeBuffer_ != destination_) return QueueStage(kStageComplete);
    QueueFinish(QUON_RESULT_SUCCESS);
}

// ---- repair ----

quonResult quonAsyncFileReadState::Repair() {
    const quonEncodingHeader* header = header_->header;
    uint32_t first = 0, end = 0;
    quonSpan c{};
    if (quonEncodingHeaderMapESpan(header, eSpan_, &first, &end, &c) != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Internal Error: repair e-span is expected to be aligned.");
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    const quonKey key = KeyOf(target_.eKey);
    // Block numbers count from the start of the file, so the walk begins at block 0 even when the
    // span starts later. With a 60-byte header and blocks of 100, 120 and 80 bytes, corrupt block
    // 2 lies at 280.
    uint64_t eAt = HeaderBytes();
    uint32_t spans = 0;
    for (uint32_t b = 0; b < end; ++b) {
        const uint32_t size = header->blocks[b].encodedSize;
        if (corruptBlocks_.Find(b) != nullptr) {
            AddMissing({static_cast<uint32_t>(eAt), size});
            // The bad bytes must leave the container, or they would still count as resident.
            // decodeBuffer_ is kept, since only the corrupt blocks are downloaded into it.
            instance->mainContainer->RemoveSpan(&key, eAt, size);
            ++spans;
        }
        eAt += size;
    }
    corruptBlocks_.Clear();
    quonEmitStatsTiming(&instance->statsSink, 1.0f, "read_file.repair.corrupt_blocks", spans);
    QueueStage(kStageLocate);
    return QUON_RESULT_SUCCESS;
}

// ---- the CDN ----

quonResult quonAsyncFileReadState::Locate() {
    // The stage waits for OnLookup. location_ is a member because the lookup is still used after
    // this returns, and StartStream later takes the archive key and offset from it.
    nextStage = kStageLocating;
    location_ = quonCdnIndexLookup();
    location_.keyLength = 16;
    location_.key = KeyOf(target_.eKey);
    location_.completion = OnLookup;
    location_.userData = this;
    instance->cdnIndexSet.Lookup(&location_);
    return QUON_RESULT_SUCCESS;
}

void quonAsyncFileReadState::OnLookup(quonCdnIndexLookup* lookup, quonResult result) {
    auto* state = static_cast<quonAsyncFileReadState*>(lookup->userData);
    quonAsyncStateHold held(state);
    if (!state->pending) return;
    if (result != QUON_RESULT_SUCCESS) return state->QueueFinish(QUON_RESULT_NOT_AVAILABLE);
    // A header allows fetching just the missing blocks; without one the spans and the buffer are
    // reset to the whole file first.
    if (state->header_) return state->QueueStage(kStageDownloadSpans);
    state->UseWholeFileSpans();
    state->QueueStage(kStageDownloadWhole);
}

quonResult quonAsyncFileReadState::Download(bool withHeader) {
    std::vector<quonSpan> spans;
    if (withHeader && header_) {
        std::sort(missing_.begin(), missing_.end(),
                  [](const quonSpan& a, const quonSpan& b) { return a.offset < b.offset; });
        // No noted gap means that the whole span is wanted, for instance after a repair that
        // matched no block.
        if (missing_.empty()) missing_.push_back(eSpan_);
        quonSpanCoalescer coalescer(0.05f, 4096, UINT32_MAX);
        for (const quonSpan& m : missing_) coalescer.AddSpan(m.offset, m.size);
        for (const auto& s : coalescer.Spans())
            spans.push_back({static_cast<uint32_t>(s.offset), s.size});
    } else {
        if (decodeBuffer_ == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
        spans.push_back(eSpan_);
    }
    missing_.clear();
    nextStage = kStageDownloading;
    for (const quonSpan& e : spans) {
        quonSpan c{0, target_.cSize};
        if (header_) {
            uint32_t first = 0, end = 0;
            // A joined span still has to begin and end on block borders, or it cannot be mapped to
            // content.
            if (quonEncodingHeaderMapESpan(header_->header, e, &first, &end, &c) !=
                QUON_RESULT_SUCCESS)
                return QUON_RESULT_UNKNOWN_FAILURE;
        }
        // The output position is relative to the covering span: content 8192 with a covering start
        // of 4096 goes to byte 4096 of the buffer.
        const quonResult r = StartStream(e, c, decodeBuffer_ + (c.offset - coveringCSpan_.offset));
        if (r != QUON_RESULT_SUCCESS) {
            // If streams are already running they must end first, so the error is only noted; the
            // last of them leads to Complete16, which reports it.
            if (inFlight_ == 0) return r;
            if (downloadError_ == QUON_RESULT_SUCCESS) downloadError_ = r;
            break;
        }
    }
    return QUON_RESULT_SUCCESS;
}

quonResult quonAsyncFileReadState::StartStream(quonSpan eSpan, quonSpan cSpan, uint8_t* output) {
    Piece* piece = new Piece{this, eSpan, cSpan, output, 0, nullptr, 0, false, false};
    AddRef();  // the stream's completion
    auto stream = instance->registry.Launch<quonAsyncSpanStreamState>(OnStreamComplete, piece);
    if (!stream.object) {
        Release();
        delete piece;
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    // The piece is filled in, listed and counted before Initialize, because the stream's callbacks
    // look it up in pieces_ and lower inFlight_.
    piece->opId = stream.object->opId;
    pieces_.push_back(piece);
    ++inFlight_;
    stream.object->noVerification = (readFlags_ & kQuonFileReadSkipVerify) != 0;
    stream.object->requestKind = location_.patch ? QUON_CDN_KIND_PATCH : QUON_CDN_KIND_DATA;
    stream.object->Initialize(Info(), location_.archiveKey, location_.offset, eSpan, cSpan,
                              header_ ? header_->header : nullptr, nullptr, nullptr, OnStreamReport,
                              piece, exclusionListId_, output);
    return QUON_RESULT_SUCCESS;
}

void quonAsyncFileReadState::OnStreamReport(void* user, quonResult r, uint32_t serverId,
                                            quonEncodingHeader* header, const quonSpan* badSpans,
                                            uint32_t badSpanCount) {
    Piece* piece = static_cast<Piece*>(user);
    quonAsyncFileReadState* self = piece->state;
    quonAsyncStateHold held(self);
    // Kept for OnStreamComplete, which comes later and is not given the result itself.
    piece->result = r;
    if (header && header != (self->header_ ? self->header_->header : nullptr)) {
        // The stream parsed the header: it joins the cache and the read uses it.
        quonEncodingHeaderCache::EntryRef entry;
        if (self->instance->encodingHeaderCache.Insert(&entry, KeyOf(self->target_.eKey), header,
                                                       nullptr))
            self->header_ = entry;
    }
    if (r == QUON_RESULT_SUCCESS || IsPassThrough(r) || !self->pending || self->cancelFlag) return;
    if (r == QUON_RESULT_CDN_HOSTS_EXHAUSTED) {
        QUON_LOG(3, "Exhausted all hosts trying to download '%s' for read.",
                 Hex(self->target_.eKey).text);
        return;
    }
    QUON_LOG(3, "Failed to make data (%u, %u) resident for e-key %s. Server: %u | Error (%u): %s",
             piece->eSpan.offset, piece->eSpan.size, Hex(self->target_.eKey).text, serverId,
             unsigned(r), quonResultTextOr(r));
    // Nothing to fetch again means nothing was repaired: the failure stands.
    if (badSpanCount == 0) return;
    // The replacement streams start before this one's OnStreamComplete lowers inFlight_, so the
    // count cannot reach zero in between. The mark keeps this failure out of downloadError_; it is
    // taken back below for any bad span that could not be started again.
    piece->retried = true;
    if (quonCdnKeyResolver* resolver = self->instance->downloadQueue.Resolver()) {
        // Zero means that no list exists yet. The list belongs to this read: streams started from
        // now on get its id, and Finish closes it.
        if (self->exclusionListId_ == 0) {
            self->exclusionListId_ = resolver->OpenServerExclusion(serverId);
        } else {
            resolver->ExcludeServer(self->exclusionListId_, serverId);
        }
    }
    for (uint32_t i = 0; i < badSpanCount; ++i) {
        const quonSpan e = badSpans[i];
        quonSpan c{0, self->target_.cSize};
        if (self->header_) {
            uint32_t first = 0, end = 0;
            if (quonEncodingHeaderMapESpan(self->header_->header, e, &first, &end, &c) !=
                QUON_RESULT_SUCCESS) {
                piece->retried = false;
                continue;
            }
        }
        // The output pointer is computed from the covering span, so a bad span outside it would
        // write past the buffer. The 64-bit sums keep the comparison right near the 32-bit limit.
        if (c.offset < self->coveringCSpan_.offset ||
            uint64_t(c.offset) + c.size >
                uint64_t(self->coveringCSpan_.offset) + self->decodeBufferSize_) {
            piece->retried = false;  // outside what this read decodes
            continue;
        }
        if (self->StartStream(e, c,
                              self->decodeBuffer_ + (c.offset - self->coveringCSpan_.offset)) !=
            QUON_RESULT_SUCCESS)
            piece->retried = false;
    }
}

void quonAsyncFileReadState::OnStreamComplete(void* user, quonInstance*, uint64_t) {
    Piece* piece = static_cast<Piece*>(user);
    quonAsyncFileReadState* self = piece->state;
    {
        quonAsyncStateHold held(self);
        piece->done = true;
        self->finishedChildren_.push_back(piece->opId);
        const quonResult r = piece->result;
        if (!piece->retried && r != QUON_RESULT_SUCCESS) {
            if (r != QUON_RESULT_CANCELLED)
                QUON_LOG(4, "Streamer failed for '%s|%s'. Error (%u): %s",
                         Hex(self->target_.cKey).text, Hex(self->target_.eKey).text, unsigned(r),
                         quonResultTextOr(r));
            // The first error normally wins, but DISK_FULL, NEEDS_REPAIR and CRITICAL_FAILURE
            // replace it: NOT_AVAILABLE followed by DISK_FULL ends as DISK_FULL, and so does the
            // reverse order. INVALID_PARAMETER is recorded as an unknown failure, since the
            // caller's own parameters were accepted earlier.
            quonResult& e = self->downloadError_;
            if (r == QUON_RESULT_INVALID_PARAMETER) {
                if (e == QUON_RESULT_SUCCESS) e = QUON_RESULT_UNKNOWN_FAILURE;
            } else if (r == QUON_RESULT_DISK_FULL || r == QUON_RESULT_NEEDS_REPAIR ||
                       r == QUON_RESULT_CRITICAL_FAILURE) {
                e = r;
            } else if (e == QUON_RESULT_SUCCESS) {
                e = r;
            }
        }
        self->pieces_.erase(std::find(self->pieces_.begin(), self->pieces_.end(), piece));
        delete piece;
        if (--self->inFlight_ == 0 && self->pending) self->QueueStage(kStageDownloading);
    }
    // Matches the AddRef in StartStream and waits until the hold is gone, as the state may be
    // destroyed here.
    self->Release();
}

void quonAsyncFileReadState::CollectChildren() {
    // The results were already taken through the callbacks; asking for them again only settles the
    // finished operations.
    for (uint64_t op : finishedChildren_) quonGetAsyncOpResult(instance, nullptr, op);
    finishedChildren_.clear();
}

// ---- the end ----

quonResult quonAsyncFileReadState::Complete16() {
    CollectChildren();
    nextStage = kStageFinished;
    if (downloadError_ != QUON_RESULT_SUCCESS) {
        const quonResult e = downloadError_;
        QUON_LOG(4, "Failed to download missing data for target '%s|%s'. Error(%u) : %s",
                 Hex(target_.cKey).text, Hex(target_.eKey).text, unsigned(e), quonResultTextOr(e));
        return IsPassThrough(e) ? e : quonResult{QUON_RESULT_NOT_AVAILABLE};
    }
    if (decodeBuffer_ != destination_ && decodeBuffer_ != nullptr) {
        // For a request of 1000 bytes at 5000 inside the block 4096 to 8192, the copy starts 904
        // bytes into the buffer.
        const uint32_t at = offset_ - coveringCSpan_.offset;
        std::memcpy(destination_, decodeBuffer_ + at, size_);
        const uint64_t end = uint64_t(offset_) + size_;
        const uint64_t coveringEnd = uint64_t(coveringCSpan_.offset) + coveringCSpan_.size;
        // What was decoded beyond the request goes into the recent-read cache, here 2192 bytes
        // from offset 6000, so a read that continues there can be served by HeaderReady. It has to
        // happen before the buffer is freed.
        if (coveringEnd > end)
            instance->recentReadCache.Insert(target_.eKey, decodeBuffer_ + at + size_,
                                             static_cast<uint32_t>(end),
                                             static_cast<uint32_t>(coveringEnd - end));
        FreeDecodeBuffer();
    }
    return FinishNow(QUON_RESULT_SUCCESS);
}

void quonAsyncFileReadState::Finish(quonResult r) {
    // Several paths can try to end the read; only the first one counts.
    if (!pending) return;
    CollectChildren();
    if (r == QUON_RESULT_SUCCESS && truncated_) r = QUON_RESULT_TRUNCATED;
    nextStage = kStageFinished;
    if (exclusionListId_) {
        if (quonCdnKeyResolver* resolver = instance->downloadQueue.Resolver())
            resolver->CloseServerExclusion(exclusionListId_);
        exclusionListId_ = 0;
    }
    // The scratch buffer, the exclusion list and the children's results are given up before
    // Complete publishes the result.
    FreeDecodeBuffer();
    Complete(r);
}

// How to stop depends on what the state is waiting for. Work that has not begun is finished here,
// while child operations are asked to cancel and their completions carry the result onward. Stages
// not listed are left to run on.
void quonAsyncFileReadState::Cancel() {
    if (!pending) return;
    switch (nextStage) {
        case kStageNew:
        case kStagePrepared:
            return Finish(QUON_RESULT_CANCELLED);
        case kStageReading:
            // A successful cancel means that no completion will come, so the read is finished
            // here. If it fails, OnReadComplete is still due and must find the state pending.
            if (readRequest_ && instance->readQueue.Cancel(readRequest_)) {
                readRequest_ = nullptr;
                Finish(QUON_RESULT_CANCELLED);
            }
            return;
        case kStageReadingPieces: {
            for (auto it = pieces_.begin(); it != pieces_.end();) {
                Piece* p = *it;
                if (p->readRequest && instance->readQueue.Cancel(p->readRequest)) {
                    it = pieces_.erase(it);
                    delete p;
                } else {
                    ++it;
                }
            }
            // Pieces that could not be withdrawn stay listed; the last of them ends the read in
            // PieceComplete through cancelFlag.
            if (pieces_.empty()) Finish(QUON_RESULT_CANCELLED);
            return;
        }
        case kStageHeaderFetching:
            if (headerFetch_) instance->ScheduleCancel(&headerFetch_, 1);
            return;
        case kStagePatching:
            if (patchOp_) instance->ScheduleCancel(&patchOp_, 1);
            return;
        case kStageDownloading: {
            // The ids are collected first, so the scheduled cancel does not depend on pieces_,
            // which shrinks as the streams end. Their CANCELLED results reach the caller through
            // downloadError_ and Complete16.
            std::vector<uint64_t> ops;
            for (Piece* p : pieces_)
                if (!p->done) ops.push_back(p->opId);
            if (!ops.empty())
                instance->ScheduleCancel(ops.data(), static_cast<uint32_t>(ops.size()));
            return;
        }
        default:
            return;
    }
}
