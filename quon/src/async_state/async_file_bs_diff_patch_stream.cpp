// The streamed form of the bsdiff patch state: the patch and the base move
// through the streaming applier's windows, the target through an output
// chunk (and the stream encoder, for a container target), all within the
// working budget.
#include <algorithm>
#include <cstring>

#include "quon/src/async_state/async_file_bs_diff_patch_state.h"
#include "quon/src/async_state/async_file_header_fetch_state.h"
#include "quon/src/codec/decode.h"
#include "quon/src/codec/encoding_layout.h"
#include "quon/src/codec/file_stream_encoder.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/version.h"

namespace {

const char* Text(quonResult r) {
    return quonResultTextOr(r, "");
}

// Copies a full 16 bytes however short the key in use is, so the source array must have all 16
// readable.
quonKey KeyOf(const uint8_t* bytes) {
    quonKey k;
    memcpy(k.bytes, bytes, 16);
    return k;
}

// Floor for the output buffers, applied in SetUpPatcher even when the budget share or the target
// itself is smaller: a 1000-byte target still gets a 65536-byte chunk.
constexpr uint32_t kMinimumChunk = 65536;

}  // namespace

// ---- e-headers of an encoded patch and of a block-table base ----

quonResult quonAsyncFileBsDiffPatchState::FetchStreamHeaders() {
    const bool patchTable = patchKind_ == QUON_ENCODING_KIND_BLOCK_TABLE;
    if (patchKind_ != QUON_ENCODING_KIND_NONE && !patchTable) {
        // Only a plain or block-table patch can be read at an offset.
        QUON_LOG(4, "Failed to translate patch stream header span. Error (%u): %s",
                 unsigned(QUON_RESULT_INVALID_PARAMETER), Text(QUON_RESULT_INVALID_PARAMETER));
        return QUON_RESULT_INVALID_PARAMETER;
    }
    quonFileInfo info{};
    if (patchTable && !patchHeader_) {
        memcpy(info.eKey, record_.patchKey, 16);
        info.encodedSize = record_.patchEncodedSize;
        info.eSpec = record_.patchESpec;
        // A recorded key size of 0 stands for the full 16 bytes.
        info.eKeyLength = record_.patchKeySize ? record_.patchKeySize : 16;
        // fetchingBase_ remembers which of the two headers the child fills, since HeaderFetched
        // serves both and needs it to pick the pointer to check and the message to log.
        fetchingBase_ = false;
    } else if (baseLocation_ == QUON_PATCH_BASE_MAIN_CONTAINER &&
               baseKind_ == QUON_ENCODING_KIND_BLOCK_TABLE && !baseHeader_) {
        memcpy(info.eKey, record_.baseKey, 16);
        info.encodedSize = baseEncodedSize_;
        info.eSpec = record_.baseESpec;
        info.eKeyLength = record_.baseKeySize ? record_.baseKeySize : 16;
        fetchingBase_ = true;
    } else {
        QueueStage(kStageStreamSetUp);
        return QUON_RESULT_SUCCESS;
    }
    nextStage = kStageHeaderFetched;
    AddRef();  // the child's completion
    auto child = instance->registry.Launch<quonAsyncFileHeaderFetchState>(OnHeaderFetched, this);
    if (!child.object) {
        // Without a child OnHeaderFetched never runs, so the reference taken for it has to be
        // given back here.
        Release();
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    headerFetch_ = child.object->opId;
    child.object->Initialize(info, fetchingBase_ ? &baseHeader_ : &patchHeader_, false,
                             readPriority_, 0, nullptr);
    return QUON_RESULT_SUCCESS;
}

// Completion of the child fetch: it only queues the next stage, and does so only while the state
// is still pending. The reference is released after the hold's scope has closed, so that dropping
// what may be the last reference cannot pull the state from under the hold.
void quonAsyncFileBsDiffPatchState::OnHeaderFetched(void* self, quonInstance*, uint64_t) {
    auto* state = static_cast<quonAsyncFileBsDiffPatchState*>(self);
    {
        quonAsyncStateHold held(state);
        if (state->pending) state->QueueStage(kStageHeaderFetched);
    }
    state->Release();
}

// Collects the child's result by its operation id and clears the id, as the fetch is over either
// way.
quonResult quonAsyncFileBsDiffPatchState::HeaderFetched() {
    quonResult r = quonGetAsyncOpResult(instance, nullptr, headerFetch_);
    headerFetch_ = 0;
    const bool got = fetchingBase_ ? bool(baseHeader_) : bool(patchHeader_);
    // A fetch that reports success but left no header counts as a failure; otherwise
    // FetchStreamHeaders would find the header still missing and launch the same fetch again.
    if (r == QUON_RESULT_SUCCESS && !got) r = QUON_RESULT_INVALID_PARAMETER;
    if (r != QUON_RESULT_SUCCESS) {
        // Cancellation is passed on without a log line, since it is not a fault of the file.
        if (r != QUON_RESULT_CANCELLED) {
            if (fetchingBase_)
                QUON_LOG(4, "Failed to fetch base file e-header. Error (%u): %s", unsigned(r),
                         Text(r));
            else
                QUON_LOG(4, "Failed to fetch patch e-header. Error (%u): %s", unsigned(r), Text(r));
        }
        return r;
    }
    QueueStage(kStageStreamHeaders);
    return QUON_RESULT_SUCCESS;
}

// ---- reading decoded spans out of the container ----

void quonAsyncFileBsDiffPatchState::SetUpSource(Source* source, const quonKey& key, uint32_t size,
                                                const quonEncodingHeader* header) {
    source->key = key;
    source->size = size;
    source->header = header;
    source->cache.clear();
    source->cacheStart = 0;
    if (!header) return;
    // The encoded sums begin after the e-header, because the blocks follow it in the stored file
    // and these sums are used as file offsets.
    source->decodedStart.assign(1, 0);
    source->encodedStart.assign(
        1, quonEncodingHeaderSize(header->blockCount, header->contentHashes != nullptr));
    for (uint32_t i = 0; i < header->blockCount; ++i) {
        source->decodedStart.push_back(source->decodedStart.back() + header->blocks[i].decodedSize);
        source->encodedStart.push_back(source->encodedStart.back() + header->blocks[i].encodedSize);
    }
}

// ---- set-up ----

quonResult quonAsyncFileBsDiffPatchState::SetUpStream() {
    firstError_ = QUON_RESULT_SUCCESS;
    const quonKey patchKey = KeyOf(record_.patchKey);
    // The three patch channels read the same file but have a source each, so every channel keeps
    // its own cached piece. With a common one, channels reading at different places would keep
    // throwing out each other's blocks.
    for (uint8_t channel :
         {quonBsDiffPatcher::kControl, quonBsDiffPatcher::kDiff, quonBsDiffPatcher::kExtra})
        SetUpSource(&sources_[channel], patchKey, record_.patchSize,
                    patchHeader_ ? patchHeader_->header : nullptr);
    if (baseLocation_ == QUON_PATCH_BASE_MAIN_CONTAINER)
        SetUpSource(&sources_[quonBsDiffPatcher::kBase], KeyOf(record_.baseKey), record_.baseSize,
                    baseHeader_ ? baseHeader_->header : nullptr);
    // The patch's first 32 bytes, then the applier.
    headerRead_ = true;
    moved_ = false;
    SpanRead& read = spanReads_[quonBsDiffPatcher::kControl];
    read.request = quonBsDiffSpanRequest{quonBsDiffPatcher::kControl, head_, 0, sizeof(head_)};
    read.done = 0;
    read.active = true;
    read.ended = false;
    return DriveReads();
}

// An encoded patch is read channel by channel through its e-header: each
// channel's region must translate into the patch's encoded blocks.
quonResult quonAsyncFileBsDiffPatchState::CheckChannelRegions() {
    if (patchKind_ == QUON_ENCODING_KIND_NONE) return QUON_RESULT_SUCCESS;
    const quonBsPatchHeader& h = patcher_.Header();
    const struct {
        uint8_t channel;
        int64_t offset, length;
    } regions[] = {{quonBsDiffPatcher::kControl, h.controlOffset, h.controlLength},
                   {quonBsDiffPatcher::kDiff, h.diffOffset, h.diffLength},
                   {quonBsDiffPatcher::kExtra, h.extraOffset, h.extraLength}};
    for (const auto& region : regions) {
        // The patch header is tested inside the loop so that the log line can name a channel.
        if (!patchHeader_) {
            const quonResult r = QUON_RESULT_INVALID_PARAMETER;
            QUON_LOG(4, "Failed to initialize patch stream decoder. Channel: %u. Error (%u): %s",
                     unsigned(region.channel), unsigned(r), Text(r));
            return r;
        }
        // An empty region has no blocks to translate and is passed over.
        if (region.length <= 0) continue;
        quonResult r = QUON_RESULT_INVALID_PARAMETER;
        // The span type holds 32-bit values, so a negative offset or an end beyond UINT32_MAX is
        // refused before the casts below could truncate it. In that case r keeps its initial
        // error.
        if (region.offset >= 0 && region.offset + region.length <= int64_t(UINT32_MAX)) {
            uint32_t first = 0, last = 0;
            quonSpan eSpan{}, cSpan{};
            r = quonEncodingHeaderFindSpan(
                patchHeader_->header, quonSpan{uint32_t(region.offset), uint32_t(region.length)},
                false, 0, 0, &first, &last, &eSpan, &cSpan);
        }
        if (r != QUON_RESULT_SUCCESS) {
            QUON_LOG(4, "Failed to translate patch stream header span. Channel: %u. Error (%u): %s",
                     unsigned(region.channel), unsigned(r), Text(r));
            return r;
        }
    }
    return QUON_RESULT_SUCCESS;
}

// Runs once the patch's first bytes are in head_. It starts the applier, opens the output for the
// mode in use (caller's buffer, loose file or container), sizes the chunks and queues the first
// round.
quonResult quonAsyncFileBsDiffPatchState::SetUpPatcher() {
    // Cleared first, so that the rounds that follow feed the applier and finish in Extract.
    headerRead_ = false;
    // The applier's windows get half the working budget; the output
    // chunks share what is left.
    uint32_t allocated = 0;
    quonResult r = patcher_.Initialize(record_.baseSize, working_ / 2, head_, sizeof(head_),
                                       record_.patchSize, &allocated);
    if (r != QUON_RESULT_SUCCESS) return r;
    r = CheckChannelRegions();
    if (r != QUON_RESULT_SUCCESS) return r;
    // The size in the patch header must equal the size the target was requested with. Extract
    // stops at cSize and the caller's buffer is written up to that size, so a patch for another
    // size is rejected before any output.
    if (uint64_t(patcher_.Header().targetSize) != target_.cSize) {
        QUON_LOG(4, "Failed to advance patch for file [%s|%s]. Error (%u): %s", cKeyText_,
                 eKeyText_, unsigned(QUON_RESULT_DATA_ERROR), Text(QUON_RESULT_DATA_ERROR));
        return QUON_RESULT_DATA_ERROR;
    }
    const bool container = callerBuffer_ == nullptr && !loose_.Bound();
    if (loose_.Bound()) {
        r = loose_.OpenTarget();
        if (r != QUON_RESULT_SUCCESS) {
            QUON_LOG(4, "Failed to open patch target file handle.");
            return r;
        }
    } else if (container) {
        const bool below3 = quonVersionRange::Contains(kQuonVersionRangeBelow3_0_0,
                                                       instance->buildConfig.clientVersion);
        encoder_ = std::make_unique<quonFileStreamEncoder>();
        r = encoder_->Initialize(target_.cSize, target_.eSpec, below3, OnTargetHeader, this,
                                 &encoderHeaderSize_, quonKeyGetter::GetKey, &instance->keyGetter);
        if (r != QUON_RESULT_SUCCESS) {
            QUON_LOG(4, "Failed to initialize target stream encoder. Error (%u): %s", unsigned(r),
                     Text(r));
            return r;
        }
        // A block table's header is written last but sits at the front, so its size must be known
        // now to place the first block behind it. When the encoder reports 0, the size comes from
        // the patch record; OnTargetHeader later compares it with the real one.
        if (targetKind_ == QUON_ENCODING_KIND_BLOCK_TABLE && encoderHeaderSize_ == 0) {
            encoderHeaderSize_ = record_.extra;
            if (encoderHeaderSize_ == 0) {
                QUON_LOG(4,
                         "Failed to deduce target header size; header size missing from patch "
                         "record. Error (%u): %s",
                         unsigned(QUON_RESULT_NOT_AVAILABLE), Text(QUON_RESULT_NOT_AVAILABLE));
                return QUON_RESULT_NOT_AVAILABLE;
            }
        }
        const quonKey key = KeyOf(target_.eKey);
        r = instance->mainContainer->Reserve(&key, target_.eSize);
        if (r != QUON_RESULT_SUCCESS) return r;
        // Set only after the reservation succeeded, so a failed Reserve leaves no mark of a
        // written target.
        wroteTarget_ = true;
        // Encoded bytes start behind the space kept for the header, which OnTargetHeader writes at
        // offset 0.
        writeOffset_ = encoderHeaderSize_;
    }
    md5_.Init();
    // A caller's buffer needs no chunk, a loose file needs one share, and a container target needs
    // three: one for decoded and two for encoded bytes. With 4194304 bytes of budget and 2097152
    // taken by the applier, a container's share is 699050, so the chunks are at most 699050 and
    // 1398100 bytes. The min keeps the subtraction from wrapping when the applier took more than
    // the budget.
    const uint32_t shares = (callerBuffer_ ? 0 : 1) + (container ? 2 : 0);
    const uint32_t share = shares ? (working_ - std::min(working_, allocated)) / shares : 0;
    if (!callerBuffer_)
        chunk_.resize(std::max<uint32_t>(std::min<uint32_t>(target_.cSize, share), kMinimumChunk));
    if (container)
        encodedChunk_.resize(
            std::max<uint32_t>(std::min<uint32_t>(target_.eSize, 2 * share), kMinimumChunk));
    QueueStage(kStageAdvance);
    return QUON_RESULT_SUCCESS;
}

// ---- one round: read what the windows ask for, extract what they allow ----

bool quonAsyncFileBsDiffPatchState::LooseBase(const SpanRead& read) const {
    return read.request.channel == quonBsDiffPatcher::kBase && loose_.Bound() &&
           loose_.BaseIsFile();
}

void quonAsyncFileBsDiffPatchState::LogReadFailure(const SpanRead& read, quonResult r) {
    // The header case is tested first because that read uses the control channel's slot and would
    // otherwise be logged as an ordinary channel read.
    if (headerRead_)
        QUON_LOG(4, "Failed to read patch stream header. Error (%u): %s", unsigned(r), Text(r));
    else if (LooseBase(read))
        QUON_LOG(4, "Loose file base read failed. Error (%u): %s", unsigned(r), Text(r));
    else
        QUON_LOG(4, "Patch read failed. Channel: %u. Error (%u): %s",
                 unsigned(read.request.channel), unsigned(r), Text(r));
}

// Copies what the source's cache holds of the span; when bytes are still
// missing, starts the read that brings them (its completion may run inside
// the call).
quonResult quonAsyncFileBsDiffPatchState::ContinueSpan(SpanRead* read) {
    const quonBsDiffSpanRequest& q = read->request;
    Source* source = &sources_[q.channel];
    const bool looseBase = LooseBase(*read);
    // Summed in 64 bits, so that a span near the 32-bit limit cannot wrap and pass the check.
    if (!looseBase && uint64_t(q.offset) + q.length > source->size) {
        // The windows ask for bytes the file does not have.
        const quonResult r = QUON_RESULT_TRUNCATED;
        if (headerRead_ || q.channel == quonBsDiffPatcher::kBase)
            LogReadFailure(*read, r);
        else
            QUON_LOG(4, "Failed to advance patch stream(%d) for file [%s|%s]. Error (%u): %s",
                     int(q.channel), cKeyText_, eKeyText_, unsigned(r), Text(r));
        return r;
    }
    if (!looseBase && source->header) {
        // The e-header's blocks must cover the whole decoded file.
        if (source->decodedStart.back() < source->size) {
            QUON_LOG(4, "Failed to translate patch read c-span");
            return QUON_RESULT_INVALID_PARAMETER;
        }
        while (read->done < q.length) {
            const uint64_t offset = uint64_t(q.offset) + read->done;
            const uint64_t cacheEnd = source->cacheStart + source->cache.size();
            // An offset outside the cached piece ends the copying and leads to a read of the
            // blocks that hold it. An empty cache always ends up here.
            if (offset < source->cacheStart || offset >= cacheEnd) break;
            const uint32_t n =
                uint32_t(std::min<uint64_t>(q.length - read->done, cacheEnd - offset));
            memcpy(q.buffer + read->done, source->cache.data() + (offset - source->cacheStart), n);
            read->done += n;
        }
    }
    if (read->done == q.length) return QUON_RESULT_SUCCESS;
    const uint64_t offset = uint64_t(q.offset) + read->done;
    // All of this is set before the read is started, because a completion that runs inside the
    // call flips these flags, lowers the count and releases the reference.
    read->ended = false;
    read->inFlight = true;
    ++spansPending_;
    AddRef();  // the read's completion
    quonResult r = QUON_RESULT_UNKNOWN_FAILURE;
    if (looseBase) {
        read->piece = false;
        read->asked = q.length - read->done;
        // A non-zero return means the read is under way and OnLooseSpanRead will account for it;
        // zero falls through to the undo at the end.
        if (loose_.StartBaseRead(q.buffer + read->done, offset, read->asked, OnLooseSpanRead,
                                 read) != 0)
            return QUON_RESULT_SUCCESS;
    } else {
        uint8_t* into = q.buffer + read->done;
        uint64_t at = offset;
        read->piece = source->header != nullptr;
        read->asked = q.length - read->done;
        if (read->piece) {
            // Whole blocks from the one that holds the offset, about a
            // mebibyte of decoded bytes at a time.
            const auto& starts = source->decodedStart;
            const size_t blocks = starts.size() - 1;
            // The first start beyond the offset, less one, is the block that holds it. With starts
            // {0, 100, 150}, offset 120 finds 150 at index 2 and gives block 1. Blocks with no
            // decoded bytes share a start with the next one and are skipped.
            read->first =
                size_t(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin()) - 1;
            read->last = read->first + 1;
            const uint64_t want = std::min<uint64_t>(read->asked, kSourcePiece);
            // Counted from the block's start, not from the offset, so one piece may fall short of
            // the span. With starts {0, 100, 150}, offset 90 and 40 bytes wanted, block 0 alone is
            // read; it yields 10 bytes, and the next pass reads block 1 for the other 30.
            while (read->last < blocks && starts[read->last] - starts[read->first] < want)
                ++read->last;
            // The old piece is dropped before its replacement is read; EndSpanRead fills the cache
            // again once the encoded bytes are here.
            source->cache.clear();
            source->encoded.resize(
                size_t(source->encodedStart[read->last] - source->encodedStart[read->first]));
            into = source->encoded.data();
            at = source->encodedStart[read->first];
            read->asked = uint32_t(source->encoded.size());
        }
        // Through the instance's read queue, which holds a read back while
        // the container cannot take it; the completion may run inside.
        const quonSpan span{uint32_t(at), read->asked};
        const uint8_t keyBytes =
            q.channel == quonBsDiffPatcher::kBase ? record_.baseKeySize : record_.patchKeySize;
        // The call gives no status back, so failures too arrive through OnSpanRead. The key, the
        // buffer and the slot handed over belong to this state or to the applier it owns, and the
        // reference taken above keeps them alive until then.
        instance->readQueue.QueueRead(&source->key, keyBytes, "n", QUON_ENCODING_KIND_NONE, nullptr,
                                      span, span, into, 0, readPriority_, kQuonReadSkipVerify,
                                      OnSpanRead, read, &read->queued, nullptr);
        return QUON_RESULT_SUCCESS;
    }
    // Takes back, in full, what was set before the start. If the count stayed raised, DriveReads
    // would wait for a read that does not exist.
    read->inFlight = false;
    --spansPending_;
    Release();  // no completion comes
    LogReadFailure(*read, r);
    return r;
}

// Only records the outcome; decoding and further reads are left to DriveReads. The read that
// brings the count to zero queues the next stage, so one round of reads queues it once.
void quonAsyncFileBsDiffPatchState::OnSpanRead(void* user, quonResult result) {
    auto* read = static_cast<SpanRead*>(user);
    quonAsyncFileBsDiffPatchState* state = read->state;
    {
        quonAsyncStateHold held(state);
        read->queued = nullptr;
        read->result = result;
        read->bytes = result == QUON_RESULT_SUCCESS ? read->asked : 0;
        read->inFlight = false;
        read->ended = true;
        if (--state->spansPending_ == 0 && state->pending) state->QueueStage(kStageReadsDone);
    }
    state->Release();  // the read's
}

// Same bookkeeping as OnSpanRead, except that the result has to be taken from the I/O instance by
// the request's id and checked against the length asked for.
void quonAsyncFileBsDiffPatchState::OnLooseSpanRead(void* user, wyxInstance* io, uint64_t id) {
    auto* read = static_cast<SpanRead*>(user);
    quonAsyncFileBsDiffPatchState* state = read->state;
    {
        quonAsyncStateHold held(state);
        read->result = quonLoosePatchTarget::BaseReadResult(io, id, read->asked);
        read->bytes = read->result == QUON_RESULT_SUCCESS ? read->asked : 0;
        read->inFlight = false;
        read->ended = true;
        if (--state->spansPending_ == 0 && state->pending) state->QueueStage(kStageReadsDone);
    }
    state->Release();  // the read's
}

// A read that ended: its bytes are in the span, or (a piece of blocks)
// decoded and checked into the source's cache, here on the scheduler.
quonResult quonAsyncFileBsDiffPatchState::EndSpanRead(SpanRead* read) {
    Source* source = &sources_[read->request.channel];
    quonResult r = read->result;
    if (r == QUON_RESULT_SUCCESS && read->bytes < read->asked) r = QUON_RESULT_TRUNCATED;
    if (r != QUON_RESULT_SUCCESS) {
        LogReadFailure(*read, r);
        return r;
    }
    // These bytes were read straight into the window, so only the count moves. For a piece, done
    // stays as it is until ContinueSpan copies out of the cache.
    if (!read->piece) {
        read->done += read->asked;
        return QUON_RESULT_SUCCESS;
    }
    const auto& starts = source->decodedStart;
    const uint64_t decodedSize = starts[read->last] - starts[read->first];
    // The cache takes the decoded size of the whole piece, including bytes before the span's
    // offset, since blocks are decoded whole.
    source->cache.resize(size_t(decodedSize));
    const quonEncodingHeaderBlock* table = source->header->blocks;
    r = quonDecodeBlocks(source->cache.data(), uint32_t(decodedSize), table + read->first,
                         table + read->last, uint32_t(read->first), source->encoded.data(),
                         read->asked, false, quonKeyGetter::GetKey, &instance->keyGetter, true,
                         nullptr);
    if (r != QUON_RESULT_SUCCESS) {
        // After a failed decode the buffer may hold partly written data, and an emptied cache
        // cannot satisfy a later span.
        source->cache.clear();
        QUON_LOG(4, "Failed to process e-patch read. Channel: %u. Error (%u): %s",
                 unsigned(read->request.channel), unsigned(r), Text(r));
        return r;
    }
    // Moved only now, together with valid contents, because ContinueSpan uses the cache's start
    // and size to decide which offsets it covers.
    source->cacheStart = starts[read->first];
    return QUON_RESULT_SUCCESS;
}

// Hands a filled span to the applier. The header read is left out, as the applier is not
// initialized until SetUpPatcher runs on those bytes.
quonResult quonAsyncFileBsDiffPatchState::CompleteSpan(SpanRead* read) {
    if (headerRead_) return QUON_RESULT_SUCCESS;
    const quonResult r = patcher_.InsertData(read->request);
    if (r != QUON_RESULT_SUCCESS) {
        if (LooseBase(*read))
            QUON_LOG(4, "Failed to complete loose base read. Error (%u): %s", unsigned(r), Text(r));
        else
            QUON_LOG(4, "Failed to complete patch read. Channel: %u. Error (%u): %s",
                     unsigned(read->request.channel), unsigned(r), Text(r));
    }
    return r;
}

// Moves each active span as far as it can go: takes in a read that ended, copies or starts the
// next one, and completes the span when it is full. It is entered at the start of a round and
// carries on with whatever the slots hold, so progress lives in the slots and not in local
// variables.
quonResult quonAsyncFileBsDiffPatchState::DriveReads() {
    // Counted as one more while driving, so that a read ending meanwhile
    // cannot queue the next round early.
    ++spansPending_;
    for (SpanRead& read : spanReads_) {
        // Loops for as long as reads complete inside their own call; a read left in flight ends
        // the loop and is picked up on a later pass.
        while (read.active && !read.inFlight) {
            quonResult r = QUON_RESULT_SUCCESS;
            if (read.ended) {
                read.ended = false;
                r = EndSpanRead(&read);
            }
            // After a failure nothing more is started; what runs ends first.
            if (r == QUON_RESULT_SUCCESS && firstError_ == QUON_RESULT_SUCCESS) {
                r = ContinueSpan(&read);
            } else if (r == QUON_RESULT_SUCCESS) {
                read.active = false;
                break;
            }
            // Neither in flight nor ended means ContinueSpan found the span full. An ended read
            // still has bytes to be taken in, so the loop goes round once more.
            if (r == QUON_RESULT_SUCCESS && !read.inFlight && !read.ended) {
                read.active = false;
                r = CompleteSpan(&read);
            }
            if (r != QUON_RESULT_SUCCESS) {
                read.active = false;
                firstError_ = quonMergeResults(firstError_, r);
            }
        }
    }
    // Reads are still running, so this returns and the last completion queues kStageReadsDone. An
    // error already noted waits as well, because running reads still write into this state's
    // buffers.
    if (--spansPending_ != 0) {
        nextStage = kStageReadsPending;
        return QUON_RESULT_SUCCESS;
    }
    if (firstError_ != QUON_RESULT_SUCCESS) return firstError_;
    return headerRead_ ? SetUpPatcher() : Extract();
}

// Stage 8: the spans the applier's windows ask for, read; then as much of
// the target as they allow.
quonResult quonAsyncFileBsDiffPatchState::Advance() {
    quonBsDiffSpanRequest requests[quonBsDiffPatcher::kChannels];
    uint32_t count = 0;
    quonResult r = patcher_.GetNextSpans(requests, &count);
    if (r != QUON_RESULT_SUCCESS) return r;
    // Asking for new spans counts as progress for the round, even if Extract then produces nothing
    // from them.
    moved_ = count > 0;
    for (uint32_t i = 0; i < count; ++i) {
        // There is one slot per channel, and it is free here because a round starts only after
        // every read of the previous one has ended.
        SpanRead& read = spanReads_[requests[i].channel];
        read.request = requests[i];
        read.done = 0;
        read.active = true;
        read.ended = false;
    }
    return DriveReads();
}

// Produces target bytes until the applier runs out of input or the target is full, then decides
// between another round, validation and failure.
quonResult quonAsyncFileBsDiffPatchState::Extract() {
    quonResult r = QUON_RESULT_SUCCESS;
    bool moved = moved_;
    const uint64_t total = target_.cSize;
    quonBsPatchStream* stream = patcher_.Stream();
    while (produced_ < total) {
        // With a caller's buffer the bytes are produced in place at their final position and the
        // whole remainder is offered at once; otherwise the chunk is reused from its start on each
        // pass.
        uint8_t* out = callerBuffer_ ? callerBuffer_ + produced_ : chunk_.data();
        const uint32_t capacity =
            uint32_t(std::min<uint64_t>(total - produced_, callerBuffer_ ? total : chunk_.size()));
        const bool loaded = stream->entry.loaded;
        uint32_t made = 0;
        r = quonBsPatchStreamExtract(stream, out, capacity, &made, nullptr);
        // Not an error: the windows need more data, which the next Advance asks for.
        if (r == QUON_RESULT_NOT_AVAILABLE) break;
        if (r != QUON_RESULT_SUCCESS) {
            QUON_LOG(4, "Failed to extract from patch stream. Error (%u): %s", unsigned(r),
                     Text(r));
            return r;
        }
        if (made) {
            // Must come before produced_ grows, because Emit uses the old value as the offset of
            // these bytes.
            r = Emit(out, made);
            if (r != QUON_RESULT_SUCCESS) {
                QUON_LOG(4, "Failed to advance patch for file [%s|%s]. Error (%u): %s", cKeyText_,
                         eKeyText_, unsigned(r), Text(r));
                return r;
            }
            produced_ += made;
        }
        // Using up a loaded control entry is progress even without output. Without this, a round
        // that only finished an entry would be taken for a stuck patch.
        if (made || (loaded && !stream->entry.loaded)) moved = true;
        if (made == 0) break;
    }
    Report();
    if (produced_ == total) {
        // The target is complete; the patch's streams are read on to their
        // ends before the target counts as made.
        bool ended = false;
        r = quonBsPatchStreamFinish(stream, &ended);
        if (r != QUON_RESULT_SUCCESS) {
            QUON_LOG(4, "Failed to extract from patch stream. Error (%u): %s", unsigned(r),
                     Text(r));
            return r;
        }
        if (ended) {
            QueueStage(kStageValidate);
            return QUON_RESULT_SUCCESS;
        }
    }
    if (!moved) {
        // Nothing more can be read or produced: the patch ends early.
        QUON_LOG(4, "Unable to progress patch for file [%s|%s].", cKeyText_, eKeyText_);
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    QueueStage(kStageAdvance);
    return QUON_RESULT_SUCCESS;
}

// Passes produced bytes to the output in use. A caller's buffer already holds them, so there only
// the progress count changes.
quonResult quonAsyncFileBsDiffPatchState::Emit(const uint8_t* data, uint32_t size) {
    if (loose_.Bound()) {
        const quonResult r = loose_.Write(data, produced_, size);
        if (r == QUON_RESULT_SUCCESS) written_ = produced_ + size;
        return r;
    }
    if (callerBuffer_) {
        written_ = produced_ + size;
        return QUON_RESULT_SUCCESS;
    }
    return Encode(data, size);
}

// Feeds content to the encoder and writes what it produces at the running
// end of the container file (with no input: drains what it still holds).
quonResult quonAsyncFileBsDiffPatchState::Encode(const uint8_t* data, uint32_t size) {
    const quonKey key = KeyOf(target_.eKey);
    uint32_t at = 0;
    for (;;) {
        uint32_t made = 0, used = 0;
        quonResult r = encoder_->Process(encodedChunk_.data(), uint32_t(encodedChunk_.size()),
                                         const_cast<uint8_t*>(data) + at, size - at, &made, &used);
        if (r != QUON_RESULT_SUCCESS) return r;
        at += used;
        if (made) {
            // Output beyond the reserved encoded size is refused before it is written; output that
            // is too short is caught at the end by ValidateStream.
            if (writeOffset_ + made > target_.eSize) return QUON_RESULT_DATA_ERROR;
            r = instance->mainContainer->WriteSpan(&key, encodedChunk_.data(),
                                                   uint32_t(writeOffset_), made);
            if (r != QUON_RESULT_SUCCESS) return r;
            // The encoding key of a block table covers its header alone, which OnTargetHeader
            // checks. For other kinds the key covers the whole stored file, so header and data are
            // hashed here and there in file order.
            if (targetKind_ != QUON_ENCODING_KIND_BLOCK_TABLE)
                md5_.Update(encodedChunk_.data(), made);
            writeOffset_ += made;
            written_ += made;
        }
        // Stops only when a call neither took input nor gave output. Consuming all input is not
        // enough, as the encoder may still hold bytes that did not fit in the chunk.
        if (!made && !used) return QUON_RESULT_SUCCESS;
    }
}

// The encoder's header (a block table's, at the end; a frame's, at the
// start) goes to offset 0. A block table's header is what the encoding key
// hashes, so it is checked before it is written.
quonResult quonAsyncFileBsDiffPatchState::OnTargetHeader(void* user, const uint8_t* header,
                                                         uint32_t size) {
    auto* self = static_cast<quonAsyncFileBsDiffPatchState*>(user);
    const quonFileTarget& t = self->target_;
    if (self->targetKind_ == QUON_ENCODING_KIND_BLOCK_TABLE) {
        uint8_t digest[16];
        zcMD5(digest, header, size);
        // Only the bytes the key really has are compared: 9 key bytes compare the first 9 of the
        // digest, and 0 means all 16.
        const uint32_t n = t.keyBytes ? std::min<uint32_t>(t.keyBytes, 16) : 16;
        // The size must also match the room left at the front. A longer header would overwrite the
        // first block, a shorter one would leave a gap.
        if (size != self->encoderHeaderSize_ || memcmp(digest, t.eKey, n) != 0) {
            QUON_LOG(4, "Applied patch failed header validation for file [%s|%s].", self->cKeyText_,
                     self->eKeyText_);
            return QUON_RESULT_DATA_ERROR;
        }
        self->headerChecked_ = true;
    } else {
        self->md5_.Update(header, size);
    }
    const quonKey key = KeyOf(t.eKey);
    const quonResult r = self->instance->mainContainer->WriteSpan(&key, header, 0, size);
    if (r == QUON_RESULT_SUCCESS) self->written_ += size;
    return r;
}

// ---- the end ----

quonResult quonAsyncFileBsDiffPatchState::ValidateStream() {
    bool valid = true;
    if (loose_.Bound()) {
        valid = loose_.Matches();
    } else if (callerBuffer_) {
        uint8_t digest[16];
        zcMD5(digest, callerBuffer_, target_.cSize);
        const uint32_t n = target_.keyBytes ? std::min<uint32_t>(target_.keyBytes, 16) : 16;
        valid = memcmp(digest, target_.cKey, n) == 0;
    } else {
        // Called with no input to drain the encoder, which is when a block table's header is
        // delivered. It has to precede the checks, as headerChecked_, the digest and writeOffset_
        // are final only afterwards.
        const quonResult r = Encode(chunk_.data(), 0);
        if (r != QUON_RESULT_SUCCESS) return r;
        if (targetKind_ == QUON_ENCODING_KIND_BLOCK_TABLE) {
            valid = headerChecked_;
        } else {
            uint8_t digest[16];
            md5_.Final(digest);
            const uint32_t n = target_.keyBytes ? std::min<uint32_t>(target_.keyBytes, 16) : 16;
            valid = memcmp(digest, target_.eKey, n) == 0;
        }
        // The file must fill the reserved size exactly.
        valid = valid && writeOffset_ == target_.eSize;
    }
    if (!valid) {
        QUON_LOG(4, "Applied patch failed validation for file [%s|%s].", cKeyText_, eKeyText_);
        return QUON_RESULT_DATA_ERROR;
    }
    // The loose file is completed only after its content matched, so a bad result never gets this
    // far.
    if (loose_.Bound()) {
        const quonResult r = loose_.Complete(instance);
        if (r != QUON_RESULT_SUCCESS) return r;
    }
    written_ = total_;
    Report();
    QueueFinish(QUON_RESULT_SUCCESS);
    return QUON_RESULT_SUCCESS;
}
