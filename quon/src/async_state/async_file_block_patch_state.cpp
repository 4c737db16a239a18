/*
 * Builds a target file from blocks already held in a base file or a patch, and downloads the rest.
 * Begin prepares the target, the header stages obtain the base's and the target's block lists, and
 * Plan turns the target's blocks into runs of adjacent blocks that share a source. NextRun then
 * handles one run at a time, so the source buffer, the two container requests and the child id are
 * shared by successive steps. A container target receives encoded blocks with its header last,
 * while a loose target receives decoded bytes and is checked as a whole. Finish undoes the target
 * on failure.
 */
#include "quon/src/async_state/async_file_block_patch_state.h"

#include <algorithm>
#include <cstring>

#include "core/zc/zc_hex.h"
#include "core/zc/zc_md5.h"
#include "quon/src/async_state/async_file_header_fetch_state.h"
#include "quon/src/async_state/async_file_make_resident_state.h"
#include "quon/src/async_state/async_span_download_state.h"
#include "quon/src/codec/decode.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/loose_file/loose_file_storage.h"

namespace {

constexpr uint32_t kPatchHeaderSize = 18;
constexpr uint32_t kEntrySize = 20;

const char* Text(quonResult r) {
    return r < kQuonResultCount ? quonResultText[r] : "";
}

struct Hex {
    explicit Hex(const uint8_t* key) { zcKeyToHexString(text, key); }
    char text[33];
};

// Reads a little-endian value byte by byte, so the position in the patch header or table needs no
// alignment: 12 00 00 00 gives 18.
uint32_t U32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Blocks are looked up by the first 9 bytes of their hash. That is only a candidate match; the
// full hash is checked before an encoded block is written or while it is decoded.
quonPatchIndex::Key9 Key9Of(const uint8_t* hash) {
    quonPatchIndex::Key9 k;
    memcpy(k.bytes, hash, 9);
    return k;
}

// The size the e-header takes when written out, which is also the offset of the first encoded
// block in the file.
uint32_t HeaderSizeOf(const quonEncodingHeader* h) {
    return quonEncodingHeaderSize(h->blockCount, h->contentHashes != nullptr);
}

}  // namespace

quonAsyncFileBlockPatchState::quonAsyncFileBlockPatchState(quonInstance* instance,
                                                           quonAsyncCompletionCallback callback,
                                                           void* userData, uint64_t opId)
    : quonAsyncStagedState(instance, callback, userData, opId) {
    // One read and one write request serve the whole patch, since runs follow one another. Each
    // carries the stage that OnContainerDone queues when it ends.
    read_.completion = write_.completion = OnContainerDone;
    read_.state = write_.state = this;
    read_.stage = kStageSourceRead;
    write_.stage = kStageTargetWritten;
}

quonAsyncFileBlockPatchState::~quonAsyncFileBlockPatchState() = default;

void quonAsyncFileBlockPatchState::Start(const quonFileTarget& target,
                                         const quonPatchIndexRecord& record, uint32_t budget,
                                         uint32_t* reserved, quonBlockPatchProgress progress,
                                         void* progressUser, bool downloadDisabled,
                                         quonTaskScheduler* scheduler) {
    target_ = target;
    record_ = record;
    progress_ = progress;
    progressUser_ = progressUser;
    downloadDisabled_ = downloadDisabled;
    schedulerOverride = scheduler;
    Begin(budget, reserved);
}

void quonAsyncFileBlockPatchState::StartLoose(quonLooseFileStorage* storage,
                                              const quonLooseFileRecord* record,
                                              const quonPatchIndexRecord& patch, uint32_t budget,
                                              uint32_t* reserved, quonBlockPatchProgress progress,
                                              void* progressUser, quonTaskScheduler* scheduler) {
    // Cleared first, so that a call refused for a missing storage or record reports no reserved
    // memory.
    if (reserved) *reserved = 0;
    record_ = patch;
    progress_ = progress;
    progressUser_ = progressUser;
    schedulerOverride = scheduler;
    if (!storage || !record) return Finish(QUON_RESULT_INVALID_PARAMETER);
    storage_ = storage;
    loose_.Bind(storage, record);
    target_ = loose_.Target();
    Begin(budget, reserved);
}

// Shared start of both target kinds. It fixes the memory limits, drops a patch that is not
// resident, opens or reserves the target and queues the base header. The reserved amount is
// reported before the checks, so it is set even when one of them then ends the state.
void quonAsyncFileBlockPatchState::Begin(uint32_t budget, uint32_t* reserved) {
    memcpy(baseKey_.bytes, record_.firstKey, 16);
    memcpy(patchKey_.bytes, record_.secondKey, 16);
    // A container target copies encoded blocks within 64 MiB; a loose target
    // also decodes them, into a buffer as large as the one it reads into.
    const uint32_t limit = Loose() ? kLooseLimit : kContainerLimit;
    // With a budget of 40 MiB a container target reserves 40 MiB and works with runs of up to 40,
    // while a loose target reserves 40 but limits runs to 20, leaving the other half for decoding.
    // From the limit upwards, both work with the container limit.
    const uint32_t reserve = budget >= limit ? limit : budget;
    const uint32_t working = budget >= limit ? kContainerLimit : Loose() ? budget / 2 : budget;
    if (reserved) *reserved = reserve;
    runLimit_ = working;
    quonContainer* c = instance->mainContainer;
    // A loose target needs the main container too, since patch blocks are read from it, but does
    // not need it to be writable.
    if (!c || (!Loose() && !c->IsWritable())) return Finish(QUON_RESULT_NOT_SUPPORTED);
    // A patch the container does not hold is not used: its blocks come
    // from the base or the CDN.
    if (!patchKey_.IsZero() && !c->IsFileResident(&patchKey_)) patchKey_ = quonKey{};
    if (Loose()) {
        if (loose_.BaseIsFile()) {
            const quonResult r = loose_.OpenBase();
            if (r != QUON_RESULT_SUCCESS) return Finish(r);
        }
        const quonResult r = loose_.OpenTarget();
        if (r != QUON_RESULT_SUCCESS) {
            QUON_LOG(4, "Failed to open loose file handle.");
            return Finish(r);
        }
        // Progress is counted in the units that are written: decoded bytes for a loose target,
        // encoded bytes including the e-header for a container target.
        total_ = target_.cSize;
        return QueueStage(kStageBaseHeader);
    }
    const quonKey key = KeyOf();
    const quonResult r = c->Reserve(&key, target_.eSize);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to reserve block-diff target file [%s]. Error(%u) : %s",
                 Hex(target_.eKey).text, unsigned(r), Text(r));
        return Finish(r);
    }
    // From here on a failure must take the reserved file out of the container again, which Finish
    // does when this is set.
    reserved_ = true;
    total_ = target_.eSize;
    QueueStage(kStageBaseHeader);
}

quonKey quonAsyncFileBlockPatchState::KeyOf() const {
    quonKey k;
    memcpy(k.bytes, target_.eKey, 16);
    return k;
}

// Every stage is reported as pending, because each one either queues its successor itself or waits
// for a completion that will. A stage that returns an error leaves the ending to the caller.
quonResult quonAsyncFileBlockPatchState::RunStage(uint32_t stage, bool* pending) {
    *pending = true;
    switch (stage) {
        case kStageBaseHeader:
            // A base at the target's own path keeps its header in the loose
            // storage.
            return FetchHeader(baseKey_.bytes, 0, nullptr, &baseHeader_, kStageBaseHeaderDone,
                               Loose() && loose_.BaseLocation() == QUON_PATCH_BASE_LOOSE_STORAGE);
        case kStageBaseHeaderDone:
            return BaseHeaderDone();
        case kStagePatchHeader:
            return ReadPatchHeader();
        case kStageTargetHeader:
            return FetchHeader(target_.eKey, target_.eSize, target_.eSpec, &targetHeader_,
                               kStageTargetHeaderDone, Loose());
        case kStageTargetHeaderDone:
            return TargetHeaderDone();
        case kStagePlan:
            return Plan();
        case kStageNextRun:
            return NextRun();
        case kStageDownloaded:
            return Downloaded();
        case kStageWriteDecoded:
            return WriteDecoded();
        case kStageSourceRead:
            return SourceRead();
        case kStageTargetWritten:
            return TargetWritten();
        case kStageLooseSourceRead:
            return LooseSourceRead();
        default:
            return QUON_RESULT_UNKNOWN_FAILURE;
    }
}

void quonAsyncFileBlockPatchState::Report() {
    if (progress_) progress_(progressUser_, &target_, written_, total_, downloaded_);
}

// ---- e-headers ----

quonResult quonAsyncFileBlockPatchState::FetchHeader(const uint8_t* eKey, uint32_t eSize,
                                                     const char* eSpec,
                                                     quonEncodingHeaderCache::EntryRef* out,
                                                     uint32_t waitStage, bool throughLooseStorage) {
    quonFileInfo info{};
    memcpy(info.eKey, eKey, 16);
    info.encodedSize = eSize;
    info.eSpec = eSpec;
    info.eKeyLength = 16;
    // The waiting stage, the child id and waitStage_ are all in place before the child is
    // initialised, since it may complete inside that call and OnChildComplete queues whatever
    // waitStage_ holds.
    nextStage = waitStage;
    AddRef();  // the child's completion
    auto child = instance->registry.Launch<quonAsyncFileHeaderFetchState>(OnChildComplete, this);
    if (!child.object) {
        Release();
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    child_ = child.object->opId;
    waitStage_ = waitStage;
    if (throughLooseStorage)
        child.object->InitializeLooseWrite(storage_, info, out, 0);
    else
        child.object->Initialize(info, out, !downloadDisabled_, 1, 0, nullptr);
    return QUON_RESULT_SUCCESS;
}

// Common completion of header fetches and downloads. It only queues the waiting stage, which
// fetches the child's result by its id. The reference taken at the launch is dropped after the
// hold's scope has closed, as it may be the last one.
void quonAsyncFileBlockPatchState::OnChildComplete(void* self, quonInstance*, uint64_t) {
    auto* state = static_cast<quonAsyncFileBlockPatchState*>(self);
    {
        quonAsyncStateHold held(state);
        if (state->pending) state->QueueStage(state->waitStage_);
    }
    state->Release();
}

quonResult quonAsyncFileBlockPatchState::BaseHeaderDone() {
    quonResult r = quonGetAsyncOpResult(instance, nullptr, child_);
    child_ = 0;
    // A fetch can succeed without delivering a header; that counts as not available, so the code
    // below may rely on baseHeader_ being set.
    if (r == QUON_RESULT_SUCCESS && !baseHeader_) r = QUON_RESULT_NOT_AVAILABLE;
    if (r != QUON_RESULT_SUCCESS) {
        if (r == QUON_RESULT_CANCELLED) return r;
        QUON_LOG(4, "Failed to read block-diff base header for file [%s]. Error (%u): %s",
                 Hex(baseKey_.bytes).text, unsigned(r), Text(r));
        if (r == QUON_RESULT_NOT_FOUND) r = QUON_RESULT_NOT_AVAILABLE;
        return r;
    }
    baseHeaderSize_ = HeaderSizeOf(baseHeader_->header);
    // With a patch the target's header is taken from the patch file, which saves fetching it
    // separately; without one it has to be fetched.
    QueueStage(patchKey_.IsZero() ? kStageTargetHeader : kStagePatchHeader);
    return QUON_RESULT_SUCCESS;
}

bool quonAsyncFileBlockPatchState::PatchUsable() const {
    // Blocks are read at their offsets in the stored patch file, which only
    // a plain patch file has.
    const char* specifier = record_.eSpec;
    return !specifier || !*specifier || (specifier[0] == 'n' && specifier[1] == 0);
}

// Reads the patch's fixed 18 bytes, the target header stored after them and the block table.
// Almost every problem drops the patch and carries on with the base and the CDN, so a bad patch
// costs a larger download rather than the whole operation. Only a failed insert into the header
// cache ends the state.
quonResult quonAsyncFileBlockPatchState::ReadPatchHeader() {
    const Hex patchHex(patchKey_.bytes);
    // Clears the target header as well, since a failure in the block table comes after it was
    // filled from the patch. The zero key is what later stages test to see that there is no patch.
    auto withoutPatch = [&]() {
        patchKey_ = quonKey{};
        targetHeader_ = quonEncodingHeaderCache::EntryRef();
        QueueStage(kStageTargetHeader);
        return QUON_RESULT_SUCCESS;
    };
    if (!PatchUsable()) return withoutPatch();
    quonContainer* c = instance->mainContainer;
    const uint32_t headerBytes = kPatchHeaderSize + record_.value4;
    std::vector<uint8_t> head(headerBytes);
    quonResult r = QUON_RESULT_DATA_ERROR;
    // The second test catches a sum that wrapped in 32 bits: a value4 of 0xFFFFFFF0 plus 18 gives
    // 2, which is smaller than value4, so nothing is read and the data error stands.
    if (record_.value4 < record_.value2 && headerBytes > record_.value4)
        r = c->ReadSpan(&patchKey_, head.data(), 0, headerBytes);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to read block-diff patch header for file [%s]. Error (%u): %s",
                 Hex(target_.eKey).text, unsigned(r), Text(r));
        return withoutPatch();
    }
    // t is where the block table starts, k its number of entries and b where the block data
    // starts. With a value4 of 100, t must be 118, just past the 18 fixed bytes and the target
    // header.
    const uint32_t t = U32(&head[2]), b = U32(&head[6]), k = U32(&head[10]);
    if (head[0] != 1 || head[1] != kEntrySize || U32(&head[14]) != kPatchHeaderSize || b <= t ||
        t - kPatchHeaderSize != record_.value4) {
        QUON_LOG(4, "Unsupported block-diff patch. EKey: %s", patchHex.text);
        return withoutPatch();
    }
    uint32_t parsedSize = 0;
    quonEncodingHeader* parsed =
        quonEncodingHeaderCreate(target_.eKey, target_.keyBytes ? target_.keyBytes : 16,
                                 head.data() + kPatchHeaderSize, record_.value4, &parsedSize, &r);
    if (!parsed) {
        QUON_LOG(4, "Invalid target header in block-diff patch. EKey: %s | Error (%u): %s",
                 patchHex.text, unsigned(r), Text(r));
        return withoutPatch();
    }
    if (!instance->encodingHeaderCache.Insert(&targetHeader_, KeyOf(), parsed, nullptr))
        return QUON_RESULT_UNKNOWN_FAILURE;
    // The table must lie inside the patch file.
    const uint64_t tableBytes = uint64_t(k) * kEntrySize;
    r = uint64_t(t) + tableBytes <= b && b <= record_.value2 ? QUON_RESULT_SUCCESS
                                                             : QUON_RESULT_DATA_ERROR;
    if (r == QUON_RESULT_SUCCESS) {
        patchTable_.resize(size_t(tableBytes));
        if (tableBytes) r = c->ReadSpan(&patchKey_, patchTable_.data(), t, uint32_t(tableBytes));
    }
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to read block-diff block table for file [%s]. Error (%u): %s",
                 Hex(target_.eKey).text, unsigned(r), Text(r));
        return withoutPatch();
    }
    // Set only once the table has been read in full; Plan counts the block positions from here.
    blockDataOffset_ = b;
    QueueStage(kStagePlan);
    return QUON_RESULT_SUCCESS;
}

quonResult quonAsyncFileBlockPatchState::TargetHeaderDone() {
    quonResult r = quonGetAsyncOpResult(instance, nullptr, child_);
    child_ = 0;
    if (r == QUON_RESULT_SUCCESS && !targetHeader_) r = QUON_RESULT_NOT_AVAILABLE;
    if (r != QUON_RESULT_SUCCESS) {
        if (r != QUON_RESULT_CANCELLED)
            QUON_LOG(4, "Failed to fetch block-diff target header for file [%s]. Error (%u): %s",
                     Hex(target_.eKey).text, unsigned(r), Text(r));
        return r;
    }
    QueueStage(kStagePlan);
    return QUON_RESULT_SUCCESS;
}

// ---- planning ----

quonResult quonAsyncFileBlockPatchState::Plan() {
    const quonEncodingHeader* target = targetHeader_->header;
    targetHeaderSize_ = HeaderSizeOf(target);
    BlockMap patchBlocks(quonGetTemporaryAllocator()), baseBlocks(quonGetTemporaryAllocator());
    if (!patchKey_.IsZero()) {
        // Table entries hold a 16-byte hash and a size but no position, so positions are summed
        // up: with data at 178 and sizes of 50 and 30, the blocks lie at 178 and 228. Skipping an
        // entry would shift all that follow.
        uint64_t at = blockDataOffset_;
        for (size_t e = 0; e + kEntrySize <= patchTable_.size(); e += kEntrySize) {
            const uint32_t size = U32(&patchTable_[e + 16]);
            if (at + size > record_.value2) break;  // blocks past the patch's end are not there
            patchBlocks.Insert(Key9Of(&patchTable_[e]), Location{uint32_t(at), size});
            at += size;
        }
    }
    // A base read as a decoded file is addressed by decoded sizes.
    const bool decodedBase = BaseDecoded();
    const quonEncodingHeader* base = baseHeader_->header;
    // A decoded base has no e-header in front of its first block, so its positions start at 0; an
    // encoded one starts after the header.
    uint64_t at = decodedBase ? 0 : baseHeaderSize_;
    for (uint32_t i = 0; i < base->blockCount; ++i) {
        const uint32_t size =
            decodedBase ? base->blocks[i].decodedSize : base->blocks[i].encodedSize;
        baseBlocks.Insert(Key9Of(base->blocks[i].hash), Location{uint32_t(at), size});
        at += size;
    }
    runs_.clear();
    // A loose target is written decoded from offset 0; a container target
    // encoded, after its e-header. Downloads are spans of the encoded file.
    const bool loose = Loose();
    uint32_t offset = loose ? 0 : targetHeaderSize_;
    // Advances over every block, downloaded or not, because it is the block's position in the
    // complete encoded target.
    uint32_t download = targetHeaderSize_;
    for (uint32_t i = 0; i < target->blockCount; ++i) {
        const quonEncodingHeaderBlock& block = target->blocks[i];
        const uint32_t encoded = block.encodedSize;
        const uint32_t size = loose ? block.decodedSize : encoded;
        // Grows to the largest block met so far, since a block is not split between runs. With a
        // limit of 1 MiB and a block of 3 MiB, later runs may also reach 3 MiB, and the buffers
        // grow with them.
        runLimit_ = std::max(runLimit_, std::max(size, encoded));
        // A source block of another size cannot be this block.
        auto lookup = [&](BlockMap& map, uint32_t expected) -> const Location* {
            auto* e = map.Find(Key9Of(block.hash));
            // A prefix match with another size is treated as no match, so the next source is
            // tried.
            return e && e->value.size == expected ? &e->value : nullptr;
        };
        // Kind 1 reads from the patch, 0 from the base and 2 from the CDN. The source size is the
        // encoded one unless the block comes from a decoded base.
        uint32_t kind = 1, source = 0, sourceSize = encoded;
        if (const Location* found = lookup(patchBlocks, encoded)) {
            source = found->offset;
        } else if (const Location* inBase =
                       lookup(baseBlocks, decodedBase ? block.decodedSize : encoded)) {
            kind = 0;
            source = inBase->offset;
            sourceSize = inBase->size;
        } else {
            kind = 2;
            source = download;
            toDownload_ += encoded;
        }
        quonBlockDiffRun* last = runs_.empty() ? nullptr : &runs_.back();
        // Joining needs the same kind and source bytes that follow on directly. Two downloaded
        // blocks of 40 and 60 bytes after a 100-byte header have sources 100 and 140 and become
        // one run at 100 of size 100. Source and target size must both stay within the limit, as a
        // decoded target can be larger than its source.
        if (last && last->kind == kind && last->sourceOffset + last->sourceSize == source &&
            std::max(uint64_t(last->sourceSize) + sourceSize, uint64_t(last->targetSize) + size) <=
                runLimit_) {
            ++last->blockCount;
            last->sourceSize += sourceSize;
            last->targetSize += size;
        } else {
            runs_.push_back({kind, i, 1, source, sourceSize, offset, size});
        }
        offset += size;
        download += encoded;
    }
    Report();
    // Checked before the first run, so a patch that cannot be completed without the CDN ends
    // before any block is written.
    if (toDownload_ && downloadDisabled_) {
        QUON_LOG(3, "Block-diff must download, but downloading is disabled.");
        return QUON_RESULT_NOT_AVAILABLE;
    }
    current_ = 0;
    QueueStage(kStageNextRun);
    return QUON_RESULT_SUCCESS;
}

// ---- the runs ----

quonResult quonAsyncFileBlockPatchState::NextRun() {
    if (current_ == runs_.size() && Loose()) return CompleteLoose();
    if (current_ < runs_.size() && Loose()) {
        const quonBlockDiffRun& run = runs_[current_];
        if (run.kind == 2) return StartDownload(run);
        if (run.kind == 0 && BaseDecoded()) return StartLooseSourceRead(run);
        return StartSourceRead(run);
    }
    if (current_ == runs_.size()) {
        // All runs are in the container by now, and the e-header in front of them is the last part
        // written.
        const quonResult r = WriteHeader();
        if (r != QUON_RESULT_SUCCESS) return r;
        QueueFinish(QUON_RESULT_SUCCESS);
        return QUON_RESULT_SUCCESS;
    }
    const quonBlockDiffRun& run = runs_[current_];
    if (run.kind != 2) return StartSourceRead(run);
    // The target's own span from the CDN, stored straight into the target.
    nextStage = kStageDownloaded;
    waitStage_ = kStageDownloaded;
    AddRef();  // the child's completion
    auto child = instance->registry.Launch<quonAsyncFileMakeResidentState>(OnChildComplete, this);
    if (!child.object) {
        Release();
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    child_ = child.object->opId;
    child.object->Setup(
        target_, targetHeader_, run.sourceOffset, run.sourceSize,
        [](void* user, quonInstance*, uint64_t done, uint64_t) {
            // Only reports: the bytes in progress are added for the call, while downloaded_ itself
            // grows in Downloaded once the whole run has arrived.
            auto* self = static_cast<quonAsyncFileBlockPatchState*>(user);
            if (self->progress_)
                self->progress_(self->progressUser_, &self->target_, self->written_, self->total_,
                                self->downloaded_ + done);
        },
        this, nullptr);
    return QUON_RESULT_SUCCESS;
}

quonResult quonAsyncFileBlockPatchState::Downloaded() {
    const quonResult r = quonGetAsyncOpResult(instance, nullptr, child_);
    child_ = 0;
    if (r != QUON_RESULT_SUCCESS) return r;
    const quonBlockDiffRun& run = runs_[current_];
    // Added before RunDone, so that the progress it reports already counts this run.
    downloaded_ += run.sourceSize;
    downloading_ = 0;
    // A loose run sits encoded in the source buffer and still has to be decoded and written. For a
    // container target the download has stored the span itself, so the run is done.
    if (Loose()) {
        QueueStage(kStageWriteDecoded);
        return QUON_RESULT_SUCCESS;
    }
    RunDone(run);
    QueueStage(kStageNextRun);
    return QUON_RESULT_SUCCESS;
}

// ---- loose targets ----

// ---- reads and writes of a run ----

// The run's source span under the patch's or the base's key, read from the
// container into the source buffer; the completion queues stage 15 (it may
// run inside the call).
quonResult quonAsyncFileBlockPatchState::StartSourceRead(const quonBlockDiffRun& run) {
    // The buffer must not be resized again until the read has ended, as the container writes into
    // it meanwhile.
    source_.resize(run.sourceSize);
    const quonKey& from = run.kind == 1 ? patchKey_ : baseKey_;
    nextStage = kStageSourceRead;
    AddRef();  // the read's completion
    bool wouldBlock = false;
    quonResult r = instance->mainContainer->ReadSpanAsync(&from, source_.data(), run.sourceOffset,
                                                          run.sourceSize, &read_, &wouldBlock, 0);
    // The read counts as started only if it succeeded without asking to block. In the other cases
    // the reference taken for the completion is given back here, and a read that would block fails
    // the patch.
    if (r == QUON_RESULT_SUCCESS && !wouldBlock) return QUON_RESULT_SUCCESS;
    Release();  // no completion comes
    if (wouldBlock) r = QUON_RESULT_WOULD_BLOCK;
    QUON_LOG(4, "Failed to start block-diff source read for file [%s]. Error(%u) : %s",
             Hex(target_.eKey).text, unsigned(r), Text(r));
    return r;
}

// A run's container read or write has ended: its stage takes the outcome.
void quonAsyncFileBlockPatchState::OnContainerDone(quonContainerRequest* request, quonResult result,
                                                   uint32_t bytes, uint32_t) {
    auto* own = static_cast<ContainerRequest*>(request);
    // The request is embedded in the state and names both its owner and the stage to queue, so one
    // callback serves reads and writes. The outcome is stored even if the state has ended, but a
    // stage is queued only while it is pending.
    quonAsyncFileBlockPatchState* state = own->state;
    {
        quonAsyncStateHold held(state);
        state->ioResult_ = result;
        state->ioBytes_ = bytes;
        if (state->pending) state->QueueStage(own->stage);
    }
    state->Release();  // the read's or the write's
}

quonResult quonAsyncFileBlockPatchState::SourceRead() {
    const quonBlockDiffRun& run = runs_[current_];
    const quonKey& from = run.kind == 1 ? patchKey_ : baseKey_;
    quonResult r =
        instance->mainContainer->CheckReadResult(ioResult_, &from, ioBytes_, run.sourceSize);
    // A read that succeeded with fewer bytes than the run needs would leave old or zero bytes in
    // the buffer, so it counts as truncated.
    if (r == QUON_RESULT_SUCCESS && ioBytes_ < run.sourceSize) r = QUON_RESULT_TRUNCATED;
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to read block-diff source for file [%s]. Error(%u) : %s",
                 Hex(target_.eKey).text, unsigned(r), Text(r));
        return r;
    }
    if (Loose()) return WriteDecoded();
    return StartTargetWrite(run);
}

// The run's span of a base read as a decoded file, through the I/O library;
// its completion queues stage 17.
quonResult quonAsyncFileBlockPatchState::StartLooseSourceRead(const quonBlockDiffRun& run) {
    source_.resize(run.sourceSize);
    nextStage = kStageLooseSourceRead;
    AddRef();  // the read's completion
    if (loose_.StartBaseRead(source_.data(), run.sourceOffset, run.sourceSize, OnLooseRead, this) !=
        0)
        return QUON_RESULT_SUCCESS;
    Release();
    const quonResult r = QUON_RESULT_UNKNOWN_FAILURE;
    QUON_LOG(4, "Failed to read block-diff loose source for file [%s]. Error(%u) : %s",
             Hex(target_.eKey).text, unsigned(r), Text(r));
    return r;
}

void quonAsyncFileBlockPatchState::OnLooseRead(void* user, wyxInstance* io, uint64_t id) {
    auto* state = static_cast<quonAsyncFileBlockPatchState*>(user);
    {
        quonAsyncStateHold held(state);
        // The result is taken here, while the I/O instance and request id are at hand. current_
        // still names the run that was read, because it moves on only after the run is written.
        state->ioResult_ =
            quonLoosePatchTarget::BaseReadResult(io, id, state->runs_[state->current_].sourceSize);
        if (state->pending) state->QueueStage(kStageLooseSourceRead);
    }
    state->Release();  // the read's
}

quonResult quonAsyncFileBlockPatchState::LooseSourceRead() {
    const quonResult r = ioResult_;
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to read block-diff loose source for file [%s]. Error(%u) : %s",
                 Hex(target_.eKey).text, unsigned(r), Text(r));
        return r;
    }
    return WriteDecoded();
}

// Each block must be the target's block before it is written; the write's
// completion queues stage 16.
quonResult quonAsyncFileBlockPatchState::StartTargetWrite(const quonBlockDiffRun& run) {
    // The lookup compared 9 bytes of the hash, so the full MD5 of each encoded block is compared
    // here. The source buffer holds the run's blocks back to back, so the position advances by
    // each encoded size: blocks of 40 and 60 bytes are hashed at 0 and 40.
    const quonEncodingHeader* target = targetHeader_->header;
    uint32_t at = 0;
    for (uint32_t i = 0; i < run.blockCount; ++i) {
        const quonEncodingHeaderBlock& block = target->blocks[run.firstBlock + i];
        uint8_t digest[16];
        zcMD5(digest, source_.data() + at, block.encodedSize);
        if (memcmp(digest, block.hash, 16) != 0) {
            QUON_LOG(4, "Failed to validate block-diff source block %u for file [%s].",
                     run.firstBlock + i, Hex(target_.eKey).text);
            return QUON_RESULT_DATA_ERROR;
        }
        at += block.encodedSize;
    }
    const quonKey key = KeyOf();
    nextStage = kStageTargetWritten;
    // The write uses the source buffer directly, so the state has to live and leave the buffer
    // alone until the completion arrives.
    AddRef();  // the write's completion
    const quonResult r = instance->mainContainer->WriteSpanAsync(
        &key, source_.data(), run.targetOffset, run.targetSize, &write_);
    if (r == QUON_RESULT_SUCCESS) return QUON_RESULT_SUCCESS;
    Release();  // no completion comes
    QUON_LOG(4, "Failed to start block-diff write for file [%s]. Error(%u) : %s",
             Hex(target_.eKey).text, unsigned(r), Text(r));
    return r;
}

quonResult quonAsyncFileBlockPatchState::TargetWritten() {
    const quonBlockDiffRun& run = runs_[current_];
    const quonKey key = KeyOf();
    quonResult r = instance->mainContainer->CheckWriteResult(ioResult_, &key);
    // A short write leaves a gap in the target, so it fails the run even when the container
    // reports success.
    if (r == QUON_RESULT_SUCCESS && ioBytes_ < run.targetSize) r = QUON_RESULT_TRUNCATED;
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to write block-diff target for file [%s]. Error(%u) : %s",
                 Hex(target_.eKey).text, unsigned(r), Text(r));
        return r;
    }
    RunDone(run);
    QueueStage(kStageNextRun);
    return QUON_RESULT_SUCCESS;
}

// The target's own encoded span from the CDN, into the source buffer. The
// place of the file on the CDN that the first download found is handed to
// the next, which then skips the lookup.
quonResult quonAsyncFileBlockPatchState::StartDownload(const quonBlockDiffRun& run) {
    source_.resize(run.sourceSize);
    nextStage = kStageDownloaded;
    waitStage_ = kStageDownloaded;
    AddRef();  // the child's completion
    auto child = instance->registry.Launch<quonAsyncSpanDownloadState>(OnChildComplete, this);
    if (!child.object) {
        Release();
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    child_ = child.object->opId;
    child.object->Initialize(
        KeyOf(), run.sourceOffset, run.sourceSize, source_.data(),
        [](void* user, const quonKey& archive, uint64_t archiveOffset, uint32_t received,
           uint32_t) {
            // Runs for each report of the download. It keeps the archive's key and offset for the
            // next run's download and passes on the progress; downloaded_ is left for Downloaded
            // to raise once the run is complete.
            auto* self = static_cast<quonAsyncFileBlockPatchState*>(user);
            self->archiveKey_ = archive;
            self->archiveOffset_ = archiveOffset;
            self->downloading_ = received;
            if (self->progress_)
                self->progress_(self->progressUser_, &self->target_, self->written_, self->total_,
                                self->downloaded_ + received);
        },
        this, archiveKey_, archiveOffset_);
    return QUON_RESULT_SUCCESS;
}

// Stage 13: the run's bytes, decoded unless they are a decoded base's,
// written at the run's place in the loose target. Decoding checks every
// block against the target's block hash.
quonResult quonAsyncFileBlockPatchState::WriteDecoded() {
    const quonBlockDiffRun& run = runs_[current_];
    const uint8_t* bytes = source_.data();
    uint64_t at = run.targetOffset;
    // Bytes from a decoded base go to the file as they are. They are not hashed block by block
    // here, so the check in CompleteLoose is what covers them.
    if (!(run.kind == 0 && BaseDecoded())) {
        // The run's decoded span through the target's e-header: its
        // covering blocks must be the run's own.
        if (run.targetSize != 0) {
            uint32_t first = 0, last = 0;
            quonSpan eSpan{}, cSpan{};
            quonResult r = quonEncodingHeaderFindSpan(targetHeader_->header,
                                                      quonSpan{run.targetOffset, run.targetSize},
                                                      false, 0, 0, &first, &last, &eSpan, &cSpan);
            if (r == QUON_RESULT_SUCCESS &&
                (cSpan.offset != run.targetOffset || cSpan.size != run.targetSize))
                r = QUON_RESULT_INVALID_PARAMETER;
            if (r != QUON_RESULT_SUCCESS) {
                QUON_LOG(4, "Failed to translate block-diff span for file [%s]. Error(%u) : %s",
                         Hex(target_.eKey).text, unsigned(r), Text(r));
                return r;
            }
            at = cSpan.offset;
        }
        decoded_.resize(run.targetSize);
        // The run's blocks are consecutive in the target header, so a pointer to the first and one
        // past the last describe them to the decoder.
        const quonEncodingHeaderBlock* blocks = targetHeader_->header->blocks + run.firstBlock;
        const quonResult r =
            quonDecodeBlocks(decoded_.data(), run.targetSize, blocks, blocks + run.blockCount,
                             run.firstBlock, source_.data(), run.sourceSize, false,
                             quonKeyGetter::GetKey, &instance->keyGetter, true, nullptr);
        if (r != QUON_RESULT_SUCCESS) {
            QUON_LOG(4, "Failed to decode block-diff data for file [%s]. Error(%u) : %s",
                     Hex(target_.eKey).text, unsigned(r), Text(r));
            return r;
        }
        bytes = decoded_.data();
    }
    const quonResult r = loose_.Write(bytes, at, run.targetSize);
    if (r != QUON_RESULT_SUCCESS) return r;
    RunDone(run);
    QueueStage(kStageNextRun);
    return QUON_RESULT_SUCCESS;
}

// Every run is written: the whole file must be the target's content before
// it is moved onto its path; its e-header then goes to the storage's header
// store.
quonResult quonAsyncFileBlockPatchState::CompleteLoose() {
    // The one check over the whole file. A mismatch fails the patch before Complete is called, so
    // the target's path is not given wrong content.
    if (!loose_.Matches()) {
        QUON_LOG(4, "Failed to validate block-diff target for file [%s].", Hex(target_.eKey).text);
        return QUON_RESULT_DATA_ERROR;
    }
    const quonEncodingHeader* target = targetHeader_->header;
    const uint32_t headerSize = HeaderSizeOf(target);
    quonContainer* cache = storage_->eHeaderCache;
    const quonKey key = KeyOf();
    // The header is stored before the file is completed, and skipped if the cache already has it.
    // A failed store is only logged: the patch still succeeds.
    if (cache && !cache->IsFileResident(&key)) {
        std::vector<uint8_t> bytes(headerSize);
        quonEncodingHeaderWrite(bytes.data(), target->blocks, target->blockCount,
                                target->contentHashes);
        const quonResult r = cache->ReserveAndWrite(&key, bytes.data(), headerSize);
        if (r != QUON_RESULT_SUCCESS)
            QUON_LOG(4, "Failed to write block-diff header for loose file [%s]. Error(%u) : %s",
                     Hex(target_.eKey).text, unsigned(r), Text(r));
    }
    const quonResult r = loose_.Complete(instance);
    if (r != QUON_RESULT_SUCCESS) return r;
    QueueFinish(QUON_RESULT_SUCCESS);
    return QUON_RESULT_SUCCESS;
}

// Called once per run, after its bytes are in the target. The run passed in is an element of
// runs_, which stays valid as only the index changes here.
void quonAsyncFileBlockPatchState::RunDone(const quonBlockDiffRun& run) {
    written_ += run.targetSize;
    ++current_;
    Report();
}

quonResult quonAsyncFileBlockPatchState::WriteHeader() {
    const quonEncodingHeader* target = targetHeader_->header;
    std::vector<uint8_t> bytes(targetHeaderSize_);
    quonEncodingHeaderWrite(bytes.data(), target->blocks, target->blockCount,
                            target->contentHashes);
    // A key length of 0 stands for the full 16 bytes.
    const uint32_t keySize = target_.keyBytes ? target_.keyBytes : 16;
    // The target's key must match the header's own bytes. They are rebuilt from the parsed blocks,
    // so this also proves that writing them out gives the original form back; a mismatch is not
    // stored.
    quonResult r = quonVerifyKey(target_.eKey, keySize, bytes.data(), uint32_t(bytes.size()))
                       ? QUON_RESULT_SUCCESS
                       : QUON_RESULT_DATA_ERROR;
    if (r == QUON_RESULT_SUCCESS) {
        const quonKey key = KeyOf();
        r = instance->mainContainer->WriteSpan(&key, bytes.data(), 0, uint32_t(bytes.size()));
    }
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to write block-diff header for file [%s]. Error(%u) : %s",
                 Hex(target_.eKey).text, unsigned(r), Text(r));
        return r;
    }
    written_ += bytes.size();
    Report();
    return QUON_RESULT_SUCCESS;
}

// ---- ending ----

void quonAsyncFileBlockPatchState::Finish(quonResult result) {
    if (!pending) return;
    nextStage = kStageFinished;
    if (result != QUON_RESULT_SUCCESS && reserved_) {
        const quonKey key = KeyOf();
        instance->mainContainer->Remove(&key);
    }
    // The running download writes into the source buffer until it ends.
    if (result != QUON_RESULT_SUCCESS) loose_.Fail(result);
    loose_.CloseBase();
    // A stage that has taken its child's result sets child_ to 0, so a nonzero id means the child
    // may still be writing here. The buffer then stays with the state, which the child's reference
    // keeps alive.
    if (!child_) std::vector<uint8_t>().swap(source_);
    std::vector<uint8_t>().swap(decoded_);
    Complete(result);
}

// Before the first stage the state can end at once. With a child running, only the child is asked
// to stop: its completion queues the waiting stage, which finds the cancelled result and returns
// it, so the state ends by the normal path.
void quonAsyncFileBlockPatchState::Cancel() {
    if (!pending) return;
    if (nextStage == kStageNew) return Finish(QUON_RESULT_CANCELLED);
    if (child_) instance->ScheduleCancel(&child_, 1);
}
