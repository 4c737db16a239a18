/*
 * Rebuilds a target file by applying a bsdiff patch to a base file, as a chain of queued stages.
 * Both entry points record their arguments and meet in Begin(), which weighs the memory needed
 * against the budget and picks the whole form or the streamed form; a patch that is not resident
 * is fetched first. The whole form reads patch and base side by side, applies them in memory and
 * checks the result before it counts as the target. Asynchronous children hold a reference on the
 * state until their completion has run. Finish() is the common way out and removes a container
 * target that failed.
 */
#include "quon/src/async_state/async_file_bs_diff_patch_state.h"

#include <algorithm>
#include <cstring>

#include "core/zc/zc_hex.h"
#include "core/zc/zc_md5.h"
#include "quon/src/async_state/async_file_make_resident_state.h"
#include "quon/src/codec/encoding_layout.h"
#include "quon/src/codec/file_encoder.h"
#include "quon/src/codec/file_stream_encoder.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/patch/bs_patch.h"
#include "quon/src/version.h"

namespace {

// Codes from kQuonResultCount upward give an empty text and do not index the table, so any result
// can be put in a log line.
const char* Text(quonResult r) {
    return r < kQuonResultCount ? quonResultText[r] : "";
}

// Copies 16 bytes whatever key length the record states, so the source has to be a full 16-byte
// array.
quonKey KeyOf(const uint8_t* bytes) {
    quonKey k;
    memcpy(k.bytes, bytes, 16);
    return k;
}

// The kind of an e-spec; an empty one counts as `empty`.
uint32_t KindOf(const char* eSpec, uint32_t empty) {
    if (!eSpec || !*eSpec) return empty;
    return quonESpecGetEncodingKind(eSpec, eSpec + strlen(eSpec));
}

}  // namespace

quonAsyncFileBsDiffPatchState::quonAsyncFileBsDiffPatchState(quonInstance* instance,
                                                             quonAsyncCompletionCallback callback,
                                                             void* userData, uint64_t opId)
    : quonAsyncStagedState(instance, callback, userData, opId) {
    // The read callbacks receive only the Read they belong to and find the state through this
    // pointer, so it is set before any read can start.
    patch_.state = base_.state = this;
    for (SpanRead& read : spanReads_) read.state = this;
}

quonAsyncFileBsDiffPatchState::~quonAsyncFileBsDiffPatchState() = default;

// Built from the record alone, so it can be called at any time after the record is stored. A
// missing spec becomes "n", in line with Begin(), which counts such a patch as not encoded; a key
// size of 0 means 16.
quonFileTarget quonAsyncFileBsDiffPatchState::PatchFile() const {
    quonFileTarget f{};
    memcpy(f.eKey, record_.patchKey, 16);
    f.cSize = record_.patchSize;
    f.eSize = record_.patchEncodedSize;
    f.eSpec = record_.patchESpec && *record_.patchESpec ? record_.patchESpec : "n";
    f.keyBytes = record_.patchKeySize ? record_.patchKeySize : 16;
    return f;
}

quonFileTarget quonAsyncFileBsDiffPatchState::BaseFile() const {
    quonFileTarget f{};
    memcpy(f.eKey, record_.baseKey, 16);
    f.cSize = record_.baseSize;
    // Looked up in the container by Begin(), not taken from the record, so this description is
    // complete only after Begin() has run.
    f.eSize = baseEncodedSize_;
    f.eSpec = record_.baseESpec;
    f.keyBytes = record_.baseKeySize ? record_.baseKeySize : 16;
    return f;
}

// With a targetBuffer the decoded content goes there, and the buffer must hold target.cSize bytes
// and stay valid until the operation ends. With null the target is encoded and written to the main
// container.
void quonAsyncFileBsDiffPatchState::Start(uint8_t* targetBuffer, const quonFileTarget& target,
                                          const quonPatchRecord& record, uint8_t readPriority,
                                          quonBsDiffPatchProgress progress, void* progressUser,
                                          uint32_t budget, uint32_t* reserved,
                                          bool downloadDisabled, quonTaskScheduler* scheduler) {
    // Cleared first, so a start that ends early reports no memory as reserved.
    if (reserved) *reserved = 0;
    target_ = target;
    record_ = record;
    callerBuffer_ = targetBuffer;
    readPriority_ = readPriority;
    progress_ = progress;
    progressUser_ = progressUser;
    budget_ = budget;
    schedulerOverride = scheduler;
    quonContainer* c = instance->mainContainer;
    if (!c || !c->IsWritable()) return Finish(QUON_RESULT_NOT_SUPPORTED);
    const quonKey baseKey = KeyOf(record_.baseKey);
    // Only the patch can be fetched on the way; a base that is not resident ends the operation
    // here.
    if (!c->IsFileResident(&baseKey)) return Finish(QUON_RESULT_NOT_AVAILABLE);
    Begin(downloadDisabled, reserved);
}

void quonAsyncFileBsDiffPatchState::StartLoose(quonLooseFileStorage* storage,
                                               const quonLooseFileRecord* record,
                                               const quonPatchRecord& patch, uint8_t readPriority,
                                               quonBsDiffPatchProgress progress, void* progressUser,
                                               uint32_t budget, uint32_t* reserved,
                                               quonTaskScheduler* scheduler) {
    if (reserved) *reserved = 0;
    loose_.Bind(storage, record);
    record_ = patch;
    readPriority_ = readPriority;
    progress_ = progress;
    progressUser_ = progressUser;
    budget_ = budget;
    schedulerOverride = scheduler;
    if (!storage || !record) return Finish(QUON_RESULT_INVALID_PARAMETER);
    target_ = loose_.Target();
    baseLocation_ = record->baseLocation;
    if (!instance->mainContainer) return Finish(QUON_RESULT_NOT_AVAILABLE);
    // The base's handle stays open across the stages until WriteLooseTarget() or Finish() closes
    // it.
    if (loose_.BaseIsFile() && loose_.OpenBase() != QUON_RESULT_SUCCESS)
        return Finish(QUON_RESULT_NOT_AVAILABLE);
    // Passes true for downloadDisabled: a loose target's patch must already be resident, or
    // Begin() ends with QUON_RESULT_NOT_AVAILABLE.
    Begin(true, reserved);
}

void quonAsyncFileBsDiffPatchState::Begin(bool downloadDisabled, uint32_t* reserved) {
    quonContainer* c = instance->mainContainer;
    const quonKey baseKey = KeyOf(record_.baseKey);
    // Only a base in the main container has an encoded size to look up; it feeds both the memory
    // estimate and BaseFile().
    if (baseLocation_ == QUON_PATCH_BASE_MAIN_CONTAINER &&
        c->GetFileSize(&baseKey, &baseEncodedSize_) != QUON_RESULT_SUCCESS)
        return Finish(QUON_RESULT_NOT_AVAILABLE);
    zcKeyToHexString(cKeyText_, target_.cKey);
    zcKeyToHexString(eKeyText_, target_.eKey);
    // The defaults differ: a base or target without a spec counts as a block table, a patch
    // without one as unencoded.
    baseKind_ = KindOf(record_.baseESpec, QUON_ENCODING_KIND_BLOCK_TABLE);
    targetKind_ = KindOf(target_.eSpec, QUON_ENCODING_KIND_BLOCK_TABLE);
    patchKind_ = KindOf(record_.patchESpec, QUON_ENCODING_KIND_NONE);
    const bool patchEncoded = patchKind_ != QUON_ENCODING_KIND_NONE;
    if (budget_ < 16) return Finish(QUON_RESULT_NOT_SUPPORTED);
    const quonKey patchKey = KeyOf(record_.patchKey);
    const bool patchResident = c->IsFileResident(&patchKey);
    if (!patchResident) {
        if (downloadDisabled) return Finish(QUON_RESULT_NOT_AVAILABLE);
        patchDone_ = 0;
        patchTotal_ = record_.patchEncodedSize;
    }
    // A container target is counted in encoded bytes, the other two kinds in decoded bytes. total_
    // has to use the same unit as written_, or progress would not end at its total.
    const bool container = callerBuffer_ == nullptr && !loose_.Bound();
    total_ = container ? target_.eSize : target_.cSize;
    // The need is the largest of three moments: encoding the result, applying the patch, and
    // reading the inputs. With a container target of 1000 bytes (600 encoded), a base of 900 (500
    // encoded) and a patch of 100 (80 encoded), these are 1600, 2000 and 1580, so need is 2000.
    // The sums are made in 64 bits so that large sizes do not wrap.
    const uint64_t content = uint64_t(target_.cSize) + (container ? target_.eSize : 0);
    const uint64_t all = uint64_t(record_.patchSize) + record_.baseSize + target_.cSize;
    const uint64_t inputs = uint64_t(record_.baseSize) + record_.patchSize + baseEncodedSize_ +
                            (patchEncoded ? record_.patchEncodedSize : 0);
    const uint64_t need = std::max({content, all, inputs});
    const bool below3 = quonVersionRange::Contains(kQuonVersionRangeBelow3_0_0,
                                                   instance->buildConfig.clientVersion);
    // The streamed form needs a base stored as a block table. A base and patch that are both
    // unencoded will also do, unless the client version is below 3.0.0.
    const bool streamable =
        baseKind_ == QUON_ENCODING_KIND_BLOCK_TABLE ||
        (baseKind_ == QUON_ENCODING_KIND_NONE && patchKind_ == QUON_ENCODING_KIND_NONE && !below3);
    if (need > kWholeFormLimit || need > budget_) {
        if (!streamable) {
            // Two different refusals: above kWholeFormLimit no budget would help, while below it a
            // larger budget would let the whole form run.
            if (need > kWholeFormLimit) return Finish(QUON_RESULT_NOT_SUPPORTED);
            quonEmitStatsCounter(&instance->statsSink, 1.0f,
                                 "patch_file.bsdiff.insufficient_memory");
            return Finish(QUON_RESULT_BUFFER_TOO_SMALL);
        }
        whole_ = false;
        // The minimum with the 32-bit budget makes the cast lossless. The amount reported as
        // reserved has a limit of its own and can differ from working_.
        working_ = uint32_t(std::min<uint64_t>(budget_, kWholeFormLimit));
        if (reserved) *reserved = uint32_t(std::min<uint64_t>(budget_, kStreamReserveLimit));
        QueueStage(patchResident ? kStageStreamHeaders : kStageMakeResident);
        return;
    }
    whole_ = true;
    // This branch has need <= budget_, so the value fits in 32 bits.
    if (reserved) *reserved = static_cast<uint32_t>(need);
    QueueStage(patchResident ? kStageWholeRead : kStageMakeResident);
}

// Each stage leaves *pending true, because its end comes later through a queued stage, a queued
// finish or a callback. A stage that fails at once returns its error instead.
quonResult quonAsyncFileBsDiffPatchState::RunStage(uint32_t stage, bool* pending) {
    *pending = true;
    switch (stage) {
        case kStageMakeResident:
            return MakeResident();
        case kStageMadeResident:
            return MadeResident();
        case kStageWholeRead:
            return StartReads();
        case kStageApply:
            return Apply();
        case kStageStreamHeaders:
            return FetchStreamHeaders();
        case kStageHeaderFetched:
            return HeaderFetched();
        case kStageStreamSetUp:
            return SetUpStream();
        case kStageAdvance:
            return Advance();
        case kStageReadsDone:
            return DriveReads();
        case kStageValidate:
            return ValidateStream();
        // kStageWholeReading has no case: it only marks the wait for the reads, and
        // WholeReadEnded() queues the stage that follows it.
        default:
            return QUON_RESULT_UNKNOWN_FAILURE;
    }
}

void quonAsyncFileBsDiffPatchState::Report() {
    if (progress_) progress_(progressUser_, &target_, patchDone_, patchTotal_, written_, total_);
}

// ---- making the patch resident ----

quonResult quonAsyncFileBsDiffPatchState::MakeResident() {
    nextStage = kStageMadeResident;
    AddRef();  // the child's completion
    auto child = instance->registry.Launch<quonAsyncFileMakeResidentState>(OnMadeResident, this);
    // Without a child OnMadeResident() will not run, so the reference taken for it is given back
    // here.
    if (!child.object) {
        Release();
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    // Stored before Setup() so that Cancel() can reach the child and MadeResident() can ask for
    // its result.
    makeResident_ = child.object->opId;
    child.object->requestType = 1;  // among the patch archives
    child.object->Setup(PatchFile(), quonEncodingHeaderCache::EntryRef(), 0, 0,
                        OnMakeResidentProgress, this, nullptr);
    return QUON_RESULT_SUCCESS;
}

void quonAsyncFileBsDiffPatchState::OnMakeResidentProgress(void* user, quonInstance*, uint64_t done,
                                                           uint64_t) {
    auto* state = static_cast<quonAsyncFileBsDiffPatchState*>(user);
    state->patchDone_ = done;
    state->Report();
}

void quonAsyncFileBsDiffPatchState::OnMadeResident(void* self, quonInstance*, uint64_t) {
    auto* state = static_cast<quonAsyncFileBsDiffPatchState*>(self);
    {
        // The hold ends with the inner scope, before Release(), which may drop the last reference.
        // A state that has already finished queues nothing but still gives the reference back.
        quonAsyncStateHold held(state);
        if (state->pending) state->QueueStage(kStageMadeResident);
    }
    state->Release();
}

quonResult quonAsyncFileBsDiffPatchState::MadeResident() {
    const quonResult r = quonGetAsyncOpResult(instance, nullptr, makeResident_);
    // Cleared once the result has been read, so that a later Cancel() does not name an operation
    // that has ended.
    makeResident_ = 0;
    if (r != QUON_RESULT_SUCCESS) {
        // Cancellation is an ordinary ending and is not logged as a failed download.
        if (r != QUON_RESULT_CANCELLED)
            QUON_LOG(4, "Failed to download patch file. Error (%u): %s", unsigned(r), Text(r));
        return r;
    }
    // Sets the count to the full size, so the download part of the progress ends complete even if
    // the last child report fell short.
    patchDone_ = patchTotal_;
    Report();
    QueueStage(whole_ ? kStageWholeRead : kStageStreamHeaders);
    return QUON_RESULT_SUCCESS;
}

// ---- the whole form ----

quonResult quonAsyncFileBsDiffPatchState::StartReads() {
    nextStage = kStageWholeReading;
    firstError_ = QUON_RESULT_SUCCESS;
    const bool looseBase = baseLocation_ != QUON_PATCH_BASE_MAIN_CONTAINER;
    // Counted as one more until both are started, so that a read ending
    // inside its start cannot end the stage early.
    pendingReads_ = 3;
    quonResult r = StartRead(&patch_, PatchFile());
    if (r != QUON_RESULT_SUCCESS) {
        firstError_ = quonMergeResults(firstError_, r);
        // A read that did not start has no completion to count it down. Plain subtraction is
        // enough, since the guard still keeps the count above 0.
        --pendingReads_;
    }
    r = looseBase ? StartLooseBaseRead() : StartRead(&base_, BaseFile());
    if (r != QUON_RESULT_SUCCESS) {
        firstError_ = quonMergeResults(firstError_, r);
        --pendingReads_;
    }
    WholeReadEnded();
    // Success even when a start failed: the error waits in firstError_ until the other read has
    // ended, because that read still writes into its buffer.
    return QUON_RESULT_SUCCESS;
}

// The whole base file of a loose target, through the I/O library.
quonResult quonAsyncFileBsDiffPatchState::StartLooseBaseRead() {
    // Sized before the read starts and not resized while it runs, since the I/O writes straight
    // into this memory.
    base_.bytes.assign(record_.baseSize, 0);
    AddRef();  // the read's completion
    // A nonzero return means the read has started and OnLooseBaseRead() will give the reference
    // back; zero means neither will happen.
    if (loose_.StartBaseRead(base_.bytes.data(), 0, uint32_t(base_.bytes.size()), OnLooseBaseRead,
                             this) != 0)
        return QUON_RESULT_SUCCESS;
    Release();
    const quonResult r = QUON_RESULT_UNKNOWN_FAILURE;
    QUON_LOG(4, "Patch full loose read failed. Error (%u): %s", unsigned(r), Text(r));
    return r;
}

void quonAsyncFileBsDiffPatchState::OnLooseBaseRead(void* user, wyxInstance* io, uint64_t id) {
    auto* state = static_cast<quonAsyncFileBsDiffPatchState*>(user);
    {
        quonAsyncStateHold held(state);
        const quonResult r =
            quonLoosePatchTarget::BaseReadResult(io, id, uint32_t(state->base_.bytes.size()));
        if (r != QUON_RESULT_SUCCESS) {
            QUON_LOG(4, "Patch full loose read failed. Error (%u): %s", unsigned(r), Text(r));
            // Merged before WholeReadEnded(), which may be the last one and then decides on
            // firstError_.
            state->firstError_ = quonMergeResults(state->firstError_, r);
        }
        state->WholeReadEnded();
    }
    state->Release();  // the read's
}

// One whole-form read has ended; the last goes on to the application.
void quonAsyncFileBsDiffPatchState::WholeReadEnded() {
    // The count goes down even after the state has finished, so it stays true to the reads in
    // flight; only the queueing is skipped.
    if (--pendingReads_ != 0 || !pending) return;
    if (firstError_ != QUON_RESULT_SUCCESS)
        QueueFinish(firstError_);
    else
        QueueStage(kStageApply);
}

quonResult quonAsyncFileBsDiffPatchState::StartRead(Read* read, const quonFileTarget& file) {
    read->bytes.assign(file.cSize, 0);
    AddRef();  // the read's completion
    // The Read is passed as user data, not the state, so that one callback serves both patch and
    // base.
    auto child = instance->registry.Launch<quonAsyncFileReadState>(OnReadComplete, read);
    if (!child.object) {
        Release();
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    read->opId = child.object->opId;
    child.object->readPriority = readPriority_;
    child.object->SetupFull(file, read->bytes.data(), file.cSize, kQuonFileReadNoStreaming);
    return QUON_RESULT_SUCCESS;
}

void quonAsyncFileBsDiffPatchState::OnReadComplete(void* user, quonInstance*, uint64_t) {
    auto* read = static_cast<Read*>(user);
    quonAsyncFileBsDiffPatchState* state = read->state;
    {
        quonAsyncStateHold held(state);
        const quonResult r = quonGetAsyncOpResult(state->instance, nullptr, read->opId);
        // The operation is over, so its id is cleared and Cancel() will pass over it.
        read->opId = 0;
        if (r != QUON_RESULT_SUCCESS) {
            QUON_LOG(4, "Patch full container read failed. Error (%u): %s", unsigned(r), Text(r));
            state->firstError_ = quonMergeResults(state->firstError_, r);
        }
        state->WholeReadEnded();
    }
    state->Release();
}

// Decodes straight into the caller's buffer if there is one, else into a local one. The caller's
// buffer can therefore hold wrong or partial bytes after a failure, and its content counts only
// once the result is success.
quonResult quonAsyncFileBsDiffPatchState::Apply() {
    std::vector<uint8_t> own;
    uint8_t* out = callerBuffer_;
    if (!out) {
        own.resize(target_.cSize);
        out = own.data();
    }
    quonBsPatchHeader header;
    quonResult r = quonBsPatchParseHeader(patch_.bytes.data(), patch_.bytes.size(),
                                          patch_.bytes.size(), &header);
    // A patch for a target of another size cannot produce this file.
    if (r == QUON_RESULT_SUCCESS && uint64_t(header.targetSize) != target_.cSize)
        r = QUON_RESULT_DATA_ERROR;
    if (r == QUON_RESULT_SUCCESS)
        r = quonBsPatchApply(out, target_.cSize, base_.bytes.data(), base_.bytes.size(),
                             patch_.bytes.data(), patch_.bytes.size());
    // Swapping with an empty vector gives the memory back, which clear() would not. Begin() relies
    // on this: its figure for the encoding step leaves out patch and base.
    std::vector<uint8_t>().swap(patch_.bytes);
    std::vector<uint8_t>().swap(base_.bytes);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to apply full patch for file [%s|%s]. Error (%u): %s", cKeyText_,
                 eKeyText_, unsigned(r), Text(r));
        return r;
    }
    const bool loose = loose_.Bound();
    if (callerBuffer_ || loose) {
        // The decoded bytes must be the target's content before anyone reads
        // them or they replace anything (a loose file's content key counts
        // on its first 9 bytes).
        uint8_t digest[16];
        zcMD5(digest, out, target_.cSize);
        // A key length of 0 means all 16 bytes, and longer ones are cut to the digest's size: 9
        // compares 9 bytes, 20 compares 16.
        const uint32_t n = loose              ? 9
                           : target_.keyBytes ? std::min<uint32_t>(target_.keyBytes, 16)
                                              : 16;
        if (memcmp(digest, target_.cKey, n) != 0) {
            QUON_LOG(4, "Applied patch failed validation for file [%s|%s].", cKeyText_, eKeyText_);
            return QUON_RESULT_DATA_ERROR;
        }
        if (loose) {
            r = WriteLooseTarget(out);
            if (r != QUON_RESULT_SUCCESS) return r;
        }
        written_ = total_;
        Report();
        QueueFinish(QUON_RESULT_SUCCESS);
        return QUON_RESULT_SUCCESS;
    }
    // No MD5 of the content is taken for a container target; WriteContainerTarget() checks the
    // encoded size and key instead.
    r = WriteContainerTarget(out);
    if (r != QUON_RESULT_SUCCESS) return r;
    QueueFinish(QUON_RESULT_SUCCESS);
    return QUON_RESULT_SUCCESS;
}

// Encodes the content again and accepts it only if the outcome has the size and key that the
// target names. The encoder's settings, such as the spec and the version flag, therefore have to
// reproduce the target's encoding exactly.
quonResult quonAsyncFileBsDiffPatchState::WriteContainerTarget(const uint8_t* content) {
    const char* specifier = target_.eSpec ? target_.eSpec : "";
    const bool below3 = quonVersionRange::Contains(kQuonVersionRangeBelow3_0_0,
                                                   instance->buildConfig.clientVersion);
    quonFileEncoder encoder(content, target_.cSize, specifier, specifier + strlen(specifier),
                            quonKeyGetter::GetKey, &instance->keyGetter, below3);
    uint8_t* data = nullptr;
    uint32_t size = 0;
    uint8_t eKey[16];
    quonResult r = encoder.Encode(&data, &size, eKey);
    const uint32_t n = target_.keyBytes ? std::min<uint32_t>(target_.keyBytes, 16) : 16;
    if (r == QUON_RESULT_SUCCESS && (size != target_.eSize || memcmp(eKey, target_.eKey, n) != 0))
        r = QUON_RESULT_DATA_ERROR;
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to encode full patch for file [%s|%s]. Error (%u): %s", cKeyText_,
                 eKeyText_, unsigned(r), Text(r));
        // The encoder may have handed out a buffer before the size or key check failed, so this
        // path frees it too.
        if (data) quonGetTemporaryAllocator()->Free(data);
        return r;
    }
    const quonKey key = KeyOf(target_.eKey);
    // Set before the write, so that Finish() also removes what a failed write may have left under
    // the key.
    wroteTarget_ = true;
    r = instance->mainContainer->ReserveAndWrite(&key, data, size);
    // Freed before the result is looked at, so success and failure share one release.
    quonGetTemporaryAllocator()->Free(data);
    if (r != QUON_RESULT_SUCCESS) return r;
    written_ = size;
    Report();
    return QUON_RESULT_SUCCESS;
}

// A checked loose target goes into a file beside its path, which is then
// moved onto the path: the base standing there is only replaced by a
// complete target.
quonResult quonAsyncFileBsDiffPatchState::WriteLooseTarget(const uint8_t* content) {
    // Closed before the move, because the file being replaced may be the base itself. Its bytes
    // are no longer needed: the patch has already been applied in memory.
    loose_.CloseBase();
    quonResult r = loose_.OpenTarget();
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to open patch target file handle.");
        return r;
    }
    r = loose_.Write(content, 0, target_.cSize);
    if (r == QUON_RESULT_SUCCESS) r = loose_.Complete(instance);
    return r;
}

// ---- ending ----

void quonAsyncFileBsDiffPatchState::Finish(quonResult result) {
    if (!pending) return;
    nextStage = kStageFinished;
    // Only a target this state began to write is removed; a failure before that leaves whatever
    // the container holds under the key.
    if (result != QUON_RESULT_SUCCESS && wroteTarget_ && callerBuffer_ == nullptr) {
        const quonKey key = KeyOf(target_.eKey);
        instance->mainContainer->Remove(&key);
    }
    if (result != QUON_RESULT_SUCCESS) loose_.Fail(result, true);
    loose_.CloseBase();
    // Reads still in flight keep writing into their buffers until they
    // complete; the buffers then go with the state.
    if (pendingReads_ == 0) {
        std::vector<uint8_t>().swap(patch_.bytes);
        std::vector<uint8_t>().swap(base_.bytes);
    }
    // The streamed form's windows and chunks go now, not with the state.
    patcher_.Release();
    encoder_.reset();
    std::vector<uint8_t>().swap(chunk_);
    std::vector<uint8_t>().swap(encodedChunk_);
    // Likewise the sources' buffers while a span read is in flight.
    if (spansPending_ == 0) {
        for (Source& source : sources_) {
            std::vector<uint8_t>().swap(source.cache);
            std::vector<uint8_t>().swap(source.encoded);
        }
    }
    // Comes last, so that a failed target has been removed and the base's handle closed before the
    // result is given out.
    Complete(result);
}

void quonAsyncFileBsDiffPatchState::Cancel() {
    if (!pending) return;
    // No stage has started yet, so there are no children to wait for and the state can finish on
    // the spot.
    if (nextStage == kStageNew) return Finish(QUON_RESULT_CANCELLED);
    // The running children end early; their completions, or the next
    // stage, see the cancel flag and finish with 2.
    uint64_t children[4];
    // Ids are nonzero only while their operation runs, so this collects the live children. The
    // array has one place for each of the four ids in the list.
    uint32_t count = 0;
    for (uint64_t id : {makeResident_, patch_.opId, base_.opId, headerFetch_})
        if (id) children[count++] = id;
    if (count) instance->ScheduleCancel(children, count);
    // Span reads still waiting in the read queue are taken back; when none
    // is left in flight, the round ends now and sees the cancel flag.
    bool tookBack = false;
    for (SpanRead& read : spanReads_) {
        // A read that the queue no longer holds is left alone; its own completion will count it
        // down.
        if (!read.queued || !instance->readQueue.Cancel(read.queued)) continue;
        read.queued = nullptr;
        read.inFlight = false;
        read.active = false;
        --spansPending_;
        tookBack = true;
        Release();  // the read's: its completion never runs
    }
    // Only when reads were taken back and none remain. With three pending and two taken back, one
    // is still in flight and its completion ends the round instead.
    if (tookBack && spansPending_ == 0) QueueStage(kStageReadsDone);
}
