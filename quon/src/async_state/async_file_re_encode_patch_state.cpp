/*
 * Rewrites a file that is already in the container under another encoding and stores the result
 * there under the target's key. Start checks the request and settles the memory budget, SetUp
 * reserves the target and builds the buffers and streamers, and Pump then repeats until the target
 * is written. Encoded base bytes go through read_ into middle_, and from there through encoded_ to
 * the container; when the two encodings differ just by encryption, middle_ is written directly.
 * Headers take a side path through OnHeader. Conclude compares the running MD5 with the target's
 * key, and Finish removes a reserved target after a failure.
 */
#include "quon/src/async_state/async_file_re_encode_patch_state.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/zc/zc_hex.h"
#include "platform/ascii_case.h"
#include "quon/src/codec/codec_stream.h"
#include "quon/src/codec/encoding_layout.h"
#include "quon/src/codec/file_stream_encoder.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/version.h"

namespace {

const char* Text(quonResult r) {
    return quonResultTextOr(r, "");
}

// The text is 32 hex digits and a terminator. It lives inside the object, so the pointer must not
// be kept longer than the Hex it came from.
struct Hex {
    explicit Hex(const uint8_t* key) { zcKeyToHexString(text, key); }
    char text[33];
};

// Takes the length with strlen, so the specifier must not be null. Start rejects null and empty
// specifiers before the first call.
uint32_t KindOf(const char* specifier) {
    return quonESpecGetEncodingKind(specifier, specifier + strlen(specifier));
}

}  // namespace

quonAsyncFileReEncodePatchState::quonAsyncFileReEncodePatchState(
    quonInstance* instance, quonAsyncCompletionCallback callback, void* userData, uint64_t opId)
    : quonAsyncStagedState(instance, callback, userData, opId) {}

quonAsyncFileReEncodePatchState::~quonAsyncFileReEncodePatchState() = default;

// Runs the checks inside the call: a failed one ends the operation through Finish before anything
// is reserved or queued. If both specifiers match apart from case, it ends with success and writes
// nothing.
void quonAsyncFileReEncodePatchState::Start(const quonFileTarget& target,
                                            const quonPatchEntry& entry,
                                            quonReEncodePatchProgress progress, void* progressUser,
                                            uint32_t budget, uint32_t* reserved,
                                            quonTaskScheduler* scheduler) {
    // Cleared first, so the early exits below report that no memory is taken.
    if (reserved) *reserved = 0;
    target_ = target;
    entry_ = entry;
    memcpy(baseKey_.bytes, entry.baseKey, 16);
    progress_ = progress;
    progressUser_ = progressUser;
    schedulerOverride = scheduler;
    quonContainer* c = instance->mainContainer;
    if (!c || !c->IsWritable()) {
        QUON_LOG(4, "Failed to apply re-encode patch.  Container write support is required.");
        return Finish(QUON_RESULT_NOT_SUPPORTED);
    }
    budget_ = std::min(budget, kBudgetLimit);
    quonEmitStatsCounter(&instance->statsSink, 1.0f, "patch_file.start_reencode_patch");
    const Hex base(baseKey_.bytes);
    if (!c->IsFileResident(&baseKey_)) {
        QUON_LOG(4, "Failed to apply re-encode patch. Base file with key '%s' is missing.",
                 base.text);
        return Finish(QUON_RESULT_NOT_AVAILABLE);
    }
    if (c->GetFileSize(&baseKey_, &baseEncodedSize_) != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to get base file size for patching, using key: %s", base.text);
        return Finish(QUON_RESULT_NOT_AVAILABLE);
    }
    if (!entry_.eSpec || !*entry_.eSpec || !target_.eSpec || !*target_.eSpec) {
        QUON_LOG(4,
                 "Failed to determine re-encode strategy: eSpec must be provided for both base "
                 "and target files.");
        return Finish(QUON_RESULT_INVALID_PARAMETER);
    }
    // The same encoding: the target is the base.
    if (platform::AsciiEqualIgnoringCase(entry_.eSpec, target_.eSpec))
        return Finish(QUON_RESULT_SUCCESS);
    // Zero means the size was not supplied. It is then computed from the specifier for a block
    // table and stays zero for other kinds.
    uint32_t baseHeader = entry_.value2;
    if (baseHeader == 0 && KindOf(entry_.eSpec) == QUON_ENCODING_KIND_BLOCK_TABLE) {
        // baseValue is the decoded length of the base: it is passed here where the target's call
        // passes cSize, and SetUp uses it as the decoder's content span.
        const quonResult r =
            quonESpecGetEncodingHeaderSize(entry_.eSpec, entry_.baseValue, &baseHeader);
        if (r != QUON_RESULT_SUCCESS) {
            QUON_LOG(4, "Failed to get encoding header size for base file with key: %s", base.text);
            return Finish(r);
        }
    }
    targetTable_ = KindOf(target_.eSpec) == QUON_ENCODING_KIND_BLOCK_TABLE;
    uint32_t targetHeader = entry_.value3;
    if (targetHeader == 0 && targetTable_) {
        const quonResult r =
            quonESpecGetEncodingHeaderSize(target_.eSpec, target_.cSize, &targetHeader);
        if (r != QUON_RESULT_SUCCESS) {
            QUON_LOG(4, "Failed to get encoding header size for target file with key: %s",
                     Hex(target_.eKey).text);
            return Finish(r);
        }
    }
    baseHeaderSize_ = baseHeader;
    targetHeaderSize_ = targetHeader;
    // With three headers as the least budget, the third that SetUp may give the read buffer still
    // holds a whole base header: a header of 40 bytes needs a budget of 120. Without a table, 3
    // leaves one byte for each buffer.
    const uint32_t minimum =
        KindOf(entry_.eSpec) == QUON_ENCODING_KIND_BLOCK_TABLE ? 3 * baseHeader : 3;
    if (budget_ < minimum) {
        QUON_LOG(4, "Minimum valid memory limit exceeded for base file with key: %s", base.text);
        return Finish(QUON_RESULT_NOT_SUPPORTED);
    }
    const uint64_t g = baseEncodedSize_, m = entry_.baseValue, t = target_.eSize;
    // Whether decrypting is enough is not known until SetUp, so this takes the larger need of the
    // two: three full buffers, or the base plus the base without its header. With g 1000, m 3000,
    // t 1200 and a header of 40 that is max(5200, 1960) = 5200. The comparison keeps the unsigned
    // subtraction from wrapping.
    const uint64_t want = std::max(t + m + g, 2 * g > baseHeader ? 2 * g - baseHeader : 0);
    if (reserved) *reserved = static_cast<uint32_t>(std::min<uint64_t>(budget_, want));
    QueueStage(kStageSetUp);
}

// Removes n consumed bytes from the front and moves the rest down, so waiting data starts at index
// 0 and the free room is at the end. The ranges may overlap, hence memmove. n must not exceed
// fill, or the unsigned subtraction wraps.
void quonAsyncFileReEncodePatchState::Buffer::Drop(uint32_t n) {
    if (n == 0) return;
    memmove(bytes.data(), bytes.data() + n, fill - n);
    fill -= n;
}

// A step leaves the operation pending even when it succeeds. What follows is arranged by the step
// itself, through QueueStage, QueueFinish or a base read whose completion queues the next pass.
quonResult quonAsyncFileReEncodePatchState::RunStage(uint32_t stage, bool* pending) {
    *pending = true;
    switch (stage) {
        case kStageSetUp:
            return SetUp();
        case kStagePump:
            return Pump();
        default:
            return QUON_RESULT_UNKNOWN_FAILURE;
    }
}

// The count covers header and body bytes stored in the container, not bytes read or decoded, so it
// is measured against the target's encoded size.
void quonAsyncFileReEncodePatchState::Report() {
    if (progress_) progress_(progressUser_, reported_, target_.eSize);
}

// Step 1: the target's place in the container, the strategy, the buffers
// and the streamers.
quonResult quonAsyncFileReEncodePatchState::SetUp() {
    const Hex target(target_.eKey), base(baseKey_.bytes);
    quonContainer* c = instance->mainContainer;
    quonKey key;
    memcpy(key.bytes, target_.eKey, 16);
    if (c->Reserve(&key, target_.eSize) != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to establish container residency for target file with key: %s",
                 target.text);
        return QUON_RESULT_NOT_AVAILABLE;
    }
    // Set only after Reserve succeeded. Finish removes the target on this flag alone, so a failed
    // reservation removes nothing.
    reserved_ = true;
    const char* baseSpec = entry_.eSpec;
    // Equal header sizes and equivalent specifiers mean the blocks can keep their encoding, so
    // they are decrypted without being decoded and encoded again.
    decryptOnly_ = baseHeaderSize_ == targetHeaderSize_ &&
                   quonESpecIsEquivalent(baseSpec, nullptr, entry_.baseValue, target_.eSpec,
                                         nullptr, target_.cSize);
    // The split: each buffer that needs less than its share leaves the rest
    // to the next one.
    const uint64_t g = baseEncodedSize_, m = entry_.baseValue, h = baseHeaderSize_,
                   t = target_.eSize, w = budget_;
    // These are the full sizes, kept when the budget covers them. Decrypted output leaves out the
    // header, which goes through OnHeader, so middle_ then needs just g less h.
    uint64_t readSize = g, middleSize = decryptOnly_ ? g - std::min(g, h) : m, encodedSize = t;
    if (w < std::max(g + m + t, 2 * g > h ? 2 * g - h : 0)) {
        if (decryptOnly_) {
            // Two buffers share the budget here. With w 1000, g 600 and h 40 both get 500. With g
            // 400 the read buffer takes 400, leaving 600 of which middle_ needs 360. Clearing the
            // low bit of w gives exactly twice the half.
            const uint64_t half = w / 2;
            readSize = std::min(half, g);
            middleSize = std::min(g - std::min(g, h), half < g ? half : (w & ~uint64_t(1)) - g);
        } else {
            // For example, w 900, g 200, m 350 and t 500 make a third of 300. The read buffer
            // takes 200, so middle_ may have 400 and takes 350; the 50 left over raise the encoded
            // buffer to 350, and the sum is 900 again.
            const uint64_t third = w / 3;
            readSize = std::min(third, g);
            const uint64_t v = third < g ? third : 2 * third - g;
            middleSize = std::min(v, m);
            // The encoded buffer has its third and what the decoded one
            // left of its share (never the decoded share again, which would
            // pass the budget).
            const uint64_t u = third + (v > m ? v - m : 0);
            encodedSize = std::min(u, t);
        }
    }
    // Streamers are handed a valid pointer even for nothing.
    read_.bytes.resize(size_t(std::max<uint64_t>(readSize, 1)));
    middle_.bytes.resize(size_t(std::max<uint64_t>(middleSize, 1)));
    if (!decryptOnly_) encoded_.bytes.resize(size_t(std::max<uint64_t>(encodedSize, 1)));
    bufferBytes_ = read_.bytes.size() + middle_.bytes.size() + encoded_.bytes.size();
    // Must come before OnHeader can run, because that adds the header to this hash.
    md5_.Init();
    if (decryptOnly_) {
        if (KindOf(baseSpec) != QUON_ENCODING_KIND_BLOCK_TABLE) {
            QUON_LOG(4,
                     "Failed to decrypt file with eKey %s.  Encryption is only supported with "
                     "block encoding.",
                     base.text);
            QUON_LOG(4, "Failed to initialize streaming decrypter for base file with key: %s",
                     base.text);
            return QUON_RESULT_INVALID_PARAMETER;
        }
        decoder_ =
            std::make_unique<quonFileStreamDecrypter>(baseKey_.bytes, uint8_t(16), OnHeader, this,
                                                      quonKeyGetter::GetKey, &instance->keyGetter);
    } else {
        quonFileStreamDecoder::Params params;
        memcpy(params.eKey, baseKey_.bytes, 16);
        params.eSpec = baseSpec;
        // The whole base is decoded, from its first encoded byte to its last.
        params.eSpan = {0, baseEncodedSize_};
        params.cSpan = {0, entry_.baseValue};
        params.keyGetter = quonKeyGetter::GetKey;
        params.keyUser = &instance->keyGetter;
        decoder_ = std::make_unique<quonFileStreamDecoder>(params);
        const bool below3 = quonVersionRange::Contains(kQuonVersionRangeBelow3_0_0,
                                                       instance->buildConfig.clientVersion);
        encoder_ = std::make_unique<quonFileStreamEncoder>();
        uint32_t headerSize = 0;
        const quonResult r =
            encoder_->Initialize(target_.cSize, target_.eSpec, below3, OnHeader, this, &headerSize,
                                 quonKeyGetter::GetKey, &instance->keyGetter);
        if (r != QUON_RESULT_SUCCESS) {
            QUON_LOG(4, "Failed to initialize streaming decoder for base file with key: %s",
                     base.text);
            return r;
        }
        // For a target without a block table the encoder's own figure replaces the one from Start.
        // For a table the earlier figure stays, since OnHeader compares the real header with it.
        if (!targetTable_) targetHeaderSize_ = headerSize;
    }
    // A block table's header is written last, into the space before the
    // blocks; a frame's first, by the encoder.
    writePosition_ = targetHeaderSize_;
    Report();
    QueueStage(kStagePump);
    return QUON_RESULT_SUCCESS;
}

// Both streamers hand their header here: hashed, written at offset 0.
quonResult quonAsyncFileReEncodePatchState::OnHeader(void* user, const uint8_t* header,
                                                     uint32_t size) {
    auto* self = static_cast<quonAsyncFileReEncodePatchState*>(user);
    // For a block table this is all that gets hashed, as its key covers the header alone. For
    // other targets the header must enter the hash first, and Pump adds the encoded bytes after
    // it.
    self->md5_.Update(header, size);
    quonKey key;
    memcpy(key.bytes, self->target_.eKey, 16);
    // A block table's blocks were written after a header of the size the
    // set-up took: a header of another size would leave them misplaced under
    // a header that still hashes to the key.
    quonResult r = QUON_RESULT_DATA_ERROR;
    if (size <= self->target_.eSize && (!self->targetTable_ || size == self->targetHeaderSize_))
        r = self->instance->mainContainer->WriteSpan(&key, header, 0, size);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to write encoding header for target file with key %s. Error(%u): %s",
                 Hex(self->target_.eKey).text, unsigned(r), Text(r));
        return r;
    }
    // Pump reads this flag twice: as a sign that a pass made progress, and as a condition for
    // concluding.
    self->headerWritten_ = true;
    self->reported_ += size;
    self->Report();
    return QUON_RESULT_SUCCESS;
}

// Writes what waits in the buffer at the write position.
quonResult quonAsyncFileReEncodePatchState::WriteOut(Buffer* from, bool* moved) {
    // Nothing to write is a success, but moved stays untouched so that Pump can tell an idle pass.
    if (from->fill == 0 || writePosition_ >= target_.eSize) return QUON_RESULT_SUCCESS;
    // Keeps the write inside the reserved size: with eSize 500, position 460 and 100 bytes
    // waiting, 40 are written.
    const uint32_t n = uint32_t(std::min<uint64_t>(from->fill, target_.eSize - writePosition_));
    quonKey key;
    memcpy(key.bytes, target_.eKey, 16);
    // Staged: the bytes become resident together once the whole target is
    // written and checked.
    const quonResult r =
        instance->mainContainer->StageContingentWrite(&key, from->bytes.data(), writePosition_, n);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to write data for target file with key %s. Error(%u): %s",
                 Hex(target_.eKey).text, unsigned(r), Text(r));
        return r;
    }
    // The buffer and the counters advance only after the write succeeded.
    from->Drop(n);
    writePosition_ += n;
    reported_ += n;
    *moved = true;
    Report();
    return QUON_RESULT_SUCCESS;
}

// Step 2, one pass: decode (or decrypt) what was read, encode what was
// decoded, write what was produced, read more of the base.
quonResult quonAsyncFileReEncodePatchState::Pump() {
    const Hex target(target_.eKey), base(baseKey_.bytes);
    bool moved = false;
    const bool headerBefore = headerWritten_;
    for (;;) {
        uint32_t made = 0, used = 0;
        // The decoder stops at the base's decoded length and is not called without input. The
        // decrypter has no such bound: its loop ends when a call neither takes nor gives a byte.
        const bool more = decryptOnly_ ? true : decoded_ < entry_.baseValue;
        if (!more || (read_.fill == 0 && !decryptOnly_)) break;
        const quonResult r = decoder_->Process(middle_.End(), middle_.Room(), read_.bytes.data(),
                                               read_.fill, &made, &used);
        if (r != QUON_RESULT_SUCCESS) {
            if (decryptOnly_)
                QUON_LOG(4, "Failed to decrypt data for base file with key %s. Error(%u): %s",
                         base.text, unsigned(r), Text(r));
            else
                QUON_LOG(4, "Failed to decode data for base file with key %s. Error(%u): %s",
                         base.text, unsigned(r), Text(r));
            return r;
        }
        read_.Drop(used);
        middle_.fill += made;
        decoded_ += made;
        // No progress means that this stage needs more input or more room. The stages below empty
        // middle_ and refill read_, and the next pass goes on from there.
        if (!made && !used) break;
        moved = true;
    }
    if (!decryptOnly_) {
        for (;;) {
            uint32_t made = 0, used = 0;
            // Called even when middle_ is empty, so output that needs no new input still comes
            // out.
            const quonResult r = encoder_->Process(
                encoded_.End(), encoded_.Room(), middle_.bytes.data(), middle_.fill, &made, &used);
            if (r != QUON_RESULT_SUCCESS) {
                QUON_LOG(4, "Failed to encode data for target file with key %s. Error(%u): %s",
                         target.text, unsigned(r), Text(r));
                return r;
            }
            // Has to precede the change of fill: until then End() points at the bytes just made.
            if (!targetTable_) md5_.Update(encoded_.End(), made);
            middle_.Drop(used);
            encoded_.fill += made;
            if (!made && !used) break;
            moved = true;
        }
    }
    quonResult r = WriteOut(decryptOnly_ ? &middle_ : &encoded_, &moved);
    if (r != QUON_RESULT_SUCCESS) return r;
    // A header stored by OnHeader during this pass counts as progress even if no body byte moved.
    moved = moved || headerWritten_ != headerBefore;
    // While base bytes remain and there is room for them, the pass ends by starting a read. The
    // test for the end of the target is reached only when the base is used up or the read buffer
    // is full.
    if (readOffset_ < baseEncodedSize_ && read_.Room() > 0) {
        // The next encoded bytes of the base, into the free end of the read
        // buffer; the completion (it may run inside the call) pumps again.
        readSize_ = uint32_t(std::min<uint64_t>(read_.Room(), baseEncodedSize_ - readOffset_));
        const quonSpan span{uint32_t(readOffset_), readSize_};
        reading_ = true;
        // Keeps the state alive while the read is out. It is given back by OnBaseRead, or by
        // Cancel if the read is withdrawn.
        AddRef();  // the read's completion
        // Asks for the stored bytes as they are, with no decoding and the same span on both sides.
        // They land directly in read_, whose fill grows only in OnBaseRead, so the buffer must
        // stay in place until then.
        instance->readQueue.QueueRead(&baseKey_, 0, "n", QUON_ENCODING_KIND_NONE, nullptr, span,
                                      span, read_.End(), 0, 1, kQuonReadSkipVerify, OnBaseRead,
                                      this, &readRequest_, nullptr);
        return QUON_RESULT_SUCCESS;
    }
    // A table's body can be complete before its header arrives, so both are required. A target
    // with no header has nothing to wait for.
    const bool headerDone = targetHeaderSize_ == 0 || headerWritten_;
    if (writePosition_ >= target_.eSize && headerDone) return Conclude();
    // With no read to start and nothing moved, another pass would find the same state and repeat
    // forever, so the data is reported as bad.
    if (!moved) return QUON_RESULT_DATA_ERROR;
    QueueStage(kStagePump);
    return QUON_RESULT_SUCCESS;
}

void quonAsyncFileReEncodePatchState::OnBaseRead(void* user, quonResult result) {
    auto* self = static_cast<quonAsyncFileReEncodePatchState*>(user);
    {
        quonAsyncStateHold held(self);
        self->readRequest_ = nullptr;
        self->reading_ = false;
        // If the operation has already ended, Finish has freed the buffers and the result is
        // ignored.
        if (self->pending) {
            if (result == QUON_RESULT_SUCCESS) {
                self->read_.fill += self->readSize_;
                self->readOffset_ += self->readSize_;
                self->QueueStage(kStagePump);
            } else {
                if (result != QUON_RESULT_CANCELLED)
                    QUON_LOG(4, "Failed to perform base file streaming read. Error(%u): %s",
                             unsigned(result), Text(result));
                self->QueueFinish(result);
            }
        }
    }
    // Comes after the hold's scope has closed, because it may drop the last reference and destroy
    // the object that the hold refers to.
    self->Release();  // the read's
}

// The whole target is written: its staged bytes become resident, and what
// was written must hash to the target's encoding key.
quonResult quonAsyncFileReEncodePatchState::Conclude() {
    const Hex target(target_.eKey);
    quonKey key;
    memcpy(key.bytes, target_.eKey, 16);
    const quonResult r = instance->mainContainer->CompleteContingentWrites(&key, 0, target_.eSize);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to finalize container data for target file with key %s. Error(%u): %s",
                 target.text, unsigned(r), Text(r));
        return r;
    }
    uint8_t digest[16];
    md5_.Final(digest);
    // A key may be given by its leading bytes: keyBytes 9 compares 9 bytes, while 0 or more than
    // 16 compares all 16.
    const uint32_t n = target_.keyBytes ? std::min<uint32_t>(target_.keyBytes, 16) : 16;
    if (memcmp(digest, target_.eKey, n) != 0) {
        QUON_LOG(4, "Failed to validate patched data for target file with key %s.", target.text);
        return QUON_RESULT_DATA_ERROR;
    }
    QueueFinish(QUON_RESULT_SUCCESS);
    return QUON_RESULT_SUCCESS;
}

// The first call decides the result; later ones return at once because the operation is no longer
// pending.
void quonAsyncFileReEncodePatchState::Finish(quonResult result) {
    if (!pending) return;
    nextStage = kStageFinished;
    if (result != QUON_RESULT_SUCCESS && reserved_) {
        quonKey key;
        memcpy(key.bytes, target_.eKey, 16);
        const quonResult removed = instance->mainContainer->Remove(&key);
        // A target that is already gone is as good as removed, so it is not logged.
        if (removed != QUON_RESULT_SUCCESS && removed != QUON_RESULT_NOT_FOUND)
            QUON_LOG(4, "Failed to remove target file for failed patch from container with key %s.",
                     Hex(target_.eKey).text);
    }
    decoder_.reset();
    encoder_.reset();
    // Swapping with an empty vector gives the memory back, which clear() would not do. The object
    // itself can outlive this call while references remain.
    for (Buffer* b : {&read_, &middle_, &encoded_}) std::vector<uint8_t>().swap(b->bytes);
    Complete(result);
}

void quonAsyncFileReEncodePatchState::Cancel() {
    if (!pending) return;
    // No step has been queued yet, so there is nothing to wait for.
    if (nextStage == kStageNew) return Finish(QUON_RESULT_CANCELLED);
    // A base read that has not started is taken back; one in flight, like
    // a queued step, ends in a step that sees the cancel flag.
    if (reading_ && instance->readQueue.Cancel(readRequest_)) {
        readRequest_ = nullptr;
        reading_ = false;
        Release();  // the read's: its completion never runs
        // Pump starts a read without queueing a step, and the withdrawn completion will not queue
        // one either. With nothing else left to end the operation, it ends here.
        if (!queued) Finish(QUON_RESULT_CANCELLED);
    }
}
