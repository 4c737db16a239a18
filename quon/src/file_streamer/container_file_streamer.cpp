/*
 * Takes the encoded bytes of one file, or of a span of it, in consecutive pieces of any size,
 * stores them in the container and, as asked, checks them against their MD5 hashes and decodes
 * them into a caller's buffer. A Prepare call sets up the state, OnData takes the pieces in order,
 * Finish settles the result and RunCompletion does the late decoding, removes bad spans and calls
 * back. Whole streams pass straight through, while block-table streams first collect a header and
 * are then cut into blocks. Both paths advance encodedPos_ and gather failures in result_ and
 * badSpans_.
 */
#include "quon/src/file_streamer/container_file_streamer.h"

#include <cstring>
#include <new>
#include <utility>

#include "core/zc/zc_hex.h"
#include "quon/src/codec/block_codecs.h"
#include "quon/src/codec/decode.h"
#include "quon/src/file_streamer/handle_write_group.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/memory.h"
#include "quon/src/version.h"

// How a stream's bytes are framed. The e-spec decides when there is one: a
// block-table e-spec ("b:") means the "KVTE" header and its blocks; any other
// kind is one codec applied to the whole content, unframed, except that
// builds older than 3.0.0 put the 8-byte frame ("KVTE" and a zero header
// size) and the codec letter before it. A file without an e-spec is framed
// either way, and its first eight bytes tell which: a zero header size is the
// single-frame form (one codec block after the frame, the E-key the MD5 of the
// whole file, as the whole-file decoder takes it), anything else the block
// table.

namespace {

constexpr uint32_t kFrameSize = 8;
constexpr uint32_t kFrameAndLetter = 9;

bool HasESpec(const quonFileInfo& file) {
    return file.eSpec != nullptr && file.eSpec[0] != '\0';
}

}  // namespace

// Taking header_ and mode_ out of other leaves it without a header and without kOwnsHeader, so the
// header is destroyed once. The pointers into a caller's piece are not carried over, as they mean
// something only during an OnData call; move a streamer between calls, not inside one.
quonContainerFileStreamer::quonContainerFileStreamer(quonContainerFileStreamer&& other) noexcept
    : quonFileStreamerBase(std::move(other)),
      badSpans_(std::move(other.badSpans_)),
      file_(other.file_),
      eKey_(other.eKey_),
      kind_(other.kind_),
      rawPrefix_(other.rawPrefix_),
      eSpan_(other.eSpan_),
      cSpan_(other.cSpan_),
      pending_(std::move(other.pending_)),
      decodeBuffer_(std::move(other.decodeBuffer_)),
      inflater_(std::move(other.inflater_)),
      writeHandle_(other.writeHandle_),
      writeGroup_(other.writeGroup_),
      header_(std::exchange(other.header_, nullptr)),
      headerSize_(other.headerSize_),
      headerWanted_(other.headerWanted_),
      firstBlock_(other.firstBlock_),
      endBlock_(other.endBlock_),
      block_(other.block_),
      encodedPos_(other.encodedPos_),
      decodedPos_(other.decodedPos_),
      md5_(other.md5_),
      destination_(other.destination_),
      destinationSize_(other.destinationSize_),
      options_(other.options_),
      mode_(std::exchange(other.mode_, 0)),
      result_(other.result_) {}

void quonContainerFileStreamer::Reset() {
    // A header handed to PrepareSpan belongs to the caller and is left alone; one parsed from the
    // stream carries kOwnsHeader until TakeEncodingHeader gives it away.
    if (header_ != nullptr && (mode_ & kOwnsHeader)) quonEncodingHeaderDestroy(header_);
    header_ = nullptr;
    inflater_.End();
    pending_.Release();
    decodeBuffer_.Release();
    badSpans_.Release();
    file_ = quonFileInfo{};
    eKey_ = quonKey{};
    kind_ = 0;
    rawPrefix_ = false;
    eSpan_ = cSpan_ = quonSpan{};
    writeHandle_ = nullptr;
    writeGroup_ = nullptr;
    callData_ = nullptr;
    callSize_ = 0;
    headerSize_ = headerWanted_ = firstBlock_ = endBlock_ = block_ = 0;
    encodedPos_ = decodedPos_ = 0;
    destination_ = nullptr;
    destinationSize_ = options_ = mode_ = 0;
    result_ = 0;
    lastProgressNs_ = 0;
}

quonResult quonContainerFileStreamer::PrepareCommon(quonInstance* instance,
                                                    const quonFileInfo* file,
                                                    quonStreamerCompletion completion,
                                                    quonStreamerProgress progress, void* user,
                                                    vskDynamicHandle* writeHandle) {
    // The reset comes before the parameter check, so even a rejected call drops the state of the
    // previous stream.
    Reset();
    if (instance == nullptr || file == nullptr || completion == nullptr) {
        return QUON_RESULT_INVALID_PARAMETER;
    }
    instance_ = instance;
    completion_ = completion;
    progress_ = progress;
    user_ = user;
    file_ = *file;
    memcpy(eKey_.bytes, file->eKey, sizeof(eKey_.bytes));
    writeHandle_ = writeHandle;
    // Without an e-spec the block table is a provisional choice: OnHeaderData sets kSingleFrame
    // later if the first eight bytes say so, and kind_ itself stays as it is.
    kind_ = HasESpec(*file) ? quonESpecGetEncodingKind(file->eSpec, nullptr)
                            : QUON_ENCODING_KIND_BLOCK_TABLE;
    if (kind_ == QUON_ENCODING_KIND_INVALID) {
        char keyText[33];
        zcKeyToHexString(keyText, eKey_.bytes);
        QUON_LOG(4, "Failed to prepare file streamer for key '%s' due to a bad eSpec: %s", keyText,
                 file->eSpec);
        return QUON_RESULT_INVALID_PARAMETER;
    }
    return QUON_RESULT_SUCCESS;
}

// An offset of 0 works without a header, but any other offset needs the block table and its header
// to find where the span lies in the decoded content. All checks on the span and the destination
// come before space is reserved in the container.
quonResult quonContainerFileStreamer::PrepareSpan(quonInstance* instance, const quonFileInfo* file,
                                                  quonSpan eSpan, quonStreamerCompletion completion,
                                                  quonEncodingHeader* header, void* destination,
                                                  uint32_t destinationSize, uint32_t options,
                                                  quonStreamerProgress progress, void* user,
                                                  vskDynamicHandle* writeHandle) {
    quonResult result = PrepareCommon(instance, file, completion, progress, user, writeHandle);
    if (result != QUON_RESULT_SUCCESS) return result;
    eSpan_ = eSpan;
    destination_ = static_cast<uint8_t*>(destination);
    destinationSize_ = destination ? destinationSize : 0;
    options_ = options;
    // The flag depends on the build alone. FramedStream ignores it for block-table files, whose
    // header is parsed instead.
    if (quonVersionRange::Contains(kQuonVersionRangeBelow3_0_0,
                                   instance->buildConfig.clientVersion)) {
        mode_ |= kFramed;
    }
    char keyText[33];
    zcKeyToHexString(keyText, eKey_.bytes);
    if (header != nullptr) {
        header_ = header;
        headerSize_ = quonEncodingHeaderSize(header->blockCount, header->contentHashes != nullptr);
        // With a given header its bytes count as already received, so a span at offset 0 expects
        // the first block's bytes next, not the header's. A span further in overrides this
        // position below.
        encodedPos_ = headerSize_;
        endBlock_ = header->blockCount;
    }
    // The span must lie inside the encoded file and, past offset 0, on the
    // block boundaries of the table.
    quonSpan blocksCSpan{0, file->contentSize};
    // The sum is taken in 64 bits: offset 0xFFFFFFF0 with size 0x20 would wrap to 0x10 in 32 bits
    // and pass.
    bool validSpan = static_cast<uint64_t>(eSpan.offset) + eSpan.size <= file->encodedSize;
    if (validSpan && eSpan.offset != 0) {
        uint32_t first = 0, end = 0;
        // The mapping returns 0 on success and fills in the block range [first, end) and the
        // decoded span those blocks cover.
        validSpan = kind_ == QUON_ENCODING_KIND_BLOCK_TABLE && header != nullptr &&
                    quonEncodingHeaderMapESpan(header, eSpan, &first, &end, &blocksCSpan) == 0;
        firstBlock_ = block_ = first;
        endBlock_ = end;
        encodedPos_ = eSpan.offset;
    }
    if (!validSpan) {
        QUON_LOG(4,
                 "Failed to prepare file streamer for a block encoded key '%s' due to an invalid "
                 "block span. Requested span: {%u, %u}",
                 keyText, eSpan.offset, eSpan.size);
        return QUON_RESULT_INVALID_PARAMETER;
    }
    // At offset 0 this is {0, contentSize} whatever the size of the encoded span, so the
    // destination must then have room for the full content.
    cSpan_ = blocksCSpan;
    decodedPos_ = cSpan_.offset;
    if (eSpan.offset == 0 && destination_ != nullptr && kind_ == QUON_ENCODING_KIND_ZLIB) {
        result = inflater_.Begin();
        if (result != QUON_RESULT_SUCCESS) return result;
    }
    if (destination_ != nullptr && destinationSize_ < cSpan_.size) {
        QUON_LOG(4,
                 "Failed to prepare file streamer for key '%s' with the offset '%u'. The "
                 "destination buffer of size '%u' is smaller than the raw span size: '%u'",
                 keyText, eSpan.offset, destinationSize_, cSpan_.size);
        return QUON_RESULT_INVALID_PARAMETER;
    }
    md5_.Init();
    // With a write handle nothing is reserved here. Without one, room is reserved under the E-key
    // for the full encoded file, even if a smaller span is streamed, since writes use offsets
    // within the file.
    if (writeHandle_ != nullptr) return QUON_RESULT_SUCCESS;
    if (instance->mainContainer == nullptr) return QUON_RESULT_NOT_FOUND;
    return instance->mainContainer->Reserve(&eKey_, file->encodedSize);
}

quonResult quonContainerFileStreamer::PrepareFile(quonInstance* instance, const quonFileInfo* file,
                                                  quonStreamerCompletion completion,
                                                  quonStreamerProgress progress, void* user,
                                                  vskDynamicHandle* writeHandle) {
    if (file == nullptr) return QUON_RESULT_INVALID_PARAMETER;
    const quonResult result =
        PrepareSpan(instance, file, quonSpan{0, file->encodedSize}, completion, nullptr, nullptr, 0,
                    0, progress, user, writeHandle);
    // Set after PrepareSpan, because the Reset inside it clears mode_.
    mode_ |= kWholeFile;
    return result;
}

bool quonContainerFileStreamer::FramedStream() const {
    return (mode_ & kSingleFrame) != 0 ||
           ((mode_ & kFramed) != 0 && kind_ != QUON_ENCODING_KIND_BLOCK_TABLE);
}

// Tells whether bytes go through without being cut into blocks. A block-table stream does so too
// when nothing is verified or decoded, as its header is then of no use here. The answer can change
// in mid-stream, when OnHeaderData finds a single frame.
bool quonContainerFileStreamer::StreamsWhole() const {
    return kind_ != QUON_ENCODING_KIND_BLOCK_TABLE || (mode_ & kSingleFrame) != 0 ||
           (!Verifying() && !HasDestination());
}

// On the block path pending_ holds bytes received but not yet counted: encodedPos_ 100 with 30
// bytes of a partial block gives 130. On the whole path encodedPos_ has already moved past what
// pending_ keeps for the late decode, so adding it would count those bytes twice.
uint32_t quonContainerFileStreamer::NextOffset() const {
    return encodedPos_ + (StreamsWhole() ? 0 : pending_.Size());
}

uint32_t quonContainerFileStreamer::GetStreamedOffset() {
    return NextOffset();
}

// Passes the duty to destroy the header to the caller. header_ still points at it and block
// processing goes on reading it, so the caller must keep it alive while pieces are still coming.
// The result is null if no header has been parsed or given.
quonEncodingHeader* quonContainerFileStreamer::TakeEncodingHeader() {
    mode_ &= ~kOwnsHeader;
    return header_;
}

// consumed covers the bytes held in pending_ as well as the rest of the piece, so that encodedPos_
// still matches what was received and later pieces are just counted.
void quonContainerFileStreamer::Stop(uint32_t consumed) {
    mode_ |= kStopped;
    encodedPos_ += consumed;
}

// True means stored or queued: the outcome of a queued write is not known yet, and its failure is
// dealt with by OnWriteFailed. A false return has already recorded the error, but marking the span
// bad is left to the caller. split is the length of the first part when one write joins a header
// and blocks; just the write group uses it.
bool quonContainerFileStreamer::WriteStreamedData(const uint8_t* data, uint32_t size,
                                                  uint32_t offset, uint32_t split) {
    if (size == 0) return true;
    quonContainer* container = instance_->mainContainer;
    quonResult result = QUON_RESULT_NOT_FOUND;
    // The addresses are compared as integers, because ordering pointers into different buffers is
    // not defined and data may point into pending_ instead of the caller's piece.
    const auto at = reinterpret_cast<uintptr_t>(data);
    const auto call = reinterpret_cast<uintptr_t>(callData_);
    if (static_cast<uint64_t>(offset) + size > file_.encodedSize) {
        result = QUON_RESULT_INVALID_PARAMETER;
    } else if (writeGroup_ != nullptr && writeHandle_ != nullptr) {
        // Bytes of the caller's piece stay valid until the group stores
        // them; bytes held here (a header or block split over pieces) are
        // copied.
        const bool inCall = callData_ != nullptr && at >= call && at - call + size <= callSize_;
        writeGroup_->Add(this, writeHandle_, data, offset, size, split, !inCall);
        return true;
    } else if (container != nullptr) {
        result = writeHandle_ ? container->WriteHandle(writeHandle_, data, offset, size)
                              : container->WriteSpan(&eKey_, data, offset, size);
    }
    if (result == QUON_RESULT_SUCCESS) return true;
    LogWriteFailure(offset, size, result);
    return false;
}

void quonContainerFileStreamer::LogWriteFailure(uint32_t offset, uint32_t size, quonResult result) {
    Fail(result);
    char keyText[33];
    zcKeyToHexString(keyText, eKey_.bytes);
    QUON_LOG(4, "Failed to write streamed file data (%u, %u) for key '%s'. Error (%u): %s", offset,
             size, keyText, result, quonResultText[result]);
}

void quonContainerFileStreamer::OnWriteFailed(uint32_t offset, uint32_t size, uint32_t split,
                                              quonResult result) {
    LogWriteFailure(offset, size, result);
    // A whole stream's failed write counts through its result alone: Finish
    // reports the whole span.
    if (StreamsWhole()) return;
    // A joined write is marked as its two parts: size 300 at offset 0 with split 40 gives {0, 40}
    // and {40, 260}. A split of 0 means one plain span.
    if (split != 0 && split < size) {
        AddBad(offset, split);
        AddBad(offset + split, size - split);
    } else {
        AddBad(offset, size);
    }
}

// Places decoded bytes by decodedPos_, relative to the start of the decoded span, and leaves
// advancing it to the caller. With cSpan_ {1000, 500} and decodedPos_ 1200, 300 bytes go to index
// 200 and just fit, while 301 are refused and nothing is copied. Without a destination it reports
// success.
bool quonContainerFileStreamer::CopyDecoded(const uint8_t* data, uint32_t size) {
    if (destination_ == nullptr || size == 0) return true;
    if (decodedPos_ < cSpan_.offset) return false;
    const uint64_t at = decodedPos_ - cSpan_.offset;
    if (at + size > destinationSize_ || at + size > cSpan_.size) return false;
    memcpy(destination_ + at, data, size);
    return true;
}

// Pieces carry no offset, so they must come in stream order without gaps.
void quonContainerFileStreamer::OnData(const uint8_t* data, uint32_t size) {
    if (size == 0) return;
    callData_ = data;
    callSize_ = size;
    // Bytes past the end of the requested span are never stored or decoded.
    const uint32_t next = NextOffset();
    const uint32_t room = SpanEnd() > next ? SpanEnd() - next : 0;
    // With the span ending at 1000 and 900 expected next, a piece of 150 bytes has 100 processed;
    // the other 50 are an error, yet are still added to encodedPos_.
    const uint32_t allowed = size < room ? size : room;
    Process(data, allowed);
    if (allowed < size) {
        // The first overrun sets kStopped, so further surplus pieces are not logged again.
        if ((mode_ & kStopped) == 0) {
            char keyText[33];
            zcKeyToHexString(keyText, eKey_.bytes);
            QUON_LOG(4, "Received %u bytes past the end of span {%u, %u} for key '%s'",
                     size - allowed, eSpan_.offset, eSpan_.size, keyText);
            DataError();
            mode_ |= kStopped;
        }
        encodedPos_ += size - allowed;
    }
    // Cleared because the piece is the caller's: a stale range could make WriteStreamedData take
    // held bytes for bytes of the current call and queue them without a copy.
    callData_ = nullptr;
    callSize_ = 0;
    const uint32_t streamed = GetStreamedBytes();
    ReportProgress(streamed, eSpan_.size, encodedPos_ - eSpan_.offset, eSpan_.size);
}

void quonContainerFileStreamer::Process(const uint8_t* data, uint32_t size) {
    ProcessPieces(data, size);
    // A header held for the blocks after it goes out before the data does.
    WriteHeldHeader();
    // A header that began in this piece but is completed by a later one must not be written
    // through a pointer into this one. With headerFrom_ null, OnHeaderData writes it from pending_
    // instead.
    headerFrom_ = nullptr;
}

void quonContainerFileStreamer::ProcessPieces(const uint8_t* data, uint32_t size) {
    // The path is chosen anew after each header step, since OnHeaderData may have set header_,
    // switched to the single frame or stopped the stream.
    while (size > 0) {
        if (mode_ & kStopped) {
            encodedPos_ += size;
            return;
        }
        if (StreamsWhole()) {
            OnWholeData(data, size);
            return;
        }
        if (header_ == nullptr) {
            const uint32_t used = OnHeaderData(data, size);
            data += used;
            size -= used;
            continue;
        }
        OnBlockData(data, size);
        return;
    }
}

void quonContainerFileStreamer::OnWholeData(const uint8_t* data, uint32_t size) {
    if (Verifying()) md5_.Update(data, size);
    const uint32_t at = encodedPos_;
    // The return value is not needed: a failed write is already in result_, and Finish then marks
    // the whole span bad.
    WriteStreamedData(data, size, at);
    encodedPos_ += size;
    if (destination_ == nullptr || (mode_ & kWholeFile)) return;

    const bool framed = FramedStream();
    // A first byte of 'P' in place of the frame means the payload starts at once. The flag is kept
    // for later pieces, which may also begin below offset 9 and must not lose bytes to the skip.
    if (framed && at == 0 && (mode_ & kSingleFrame) == 0 && data[0] == 'P') rawPrefix_ = true;
    // Kinds without a streaming decoder, and the single frame whose codec
    // the e-spec does not name, are decoded whole once the stream is in.
    if ((mode_ & kSingleFrame) ||
        (kind_ != QUON_ENCODING_KIND_NONE && kind_ != QUON_ENCODING_KIND_ZLIB)) {
        if (!pending_.Reserve(file_.encodedSize) || !pending_.Append(data, size)) {
            Fail(QUON_RESULT_UNKNOWN_FAILURE);
            mode_ |= kStopped;
            return;
        }
        mode_ |= kDecodeAtEnd;
        return;
    }
    uint32_t skip = 0;
    // The frame and letter may be split over pieces: with pieces of 4 and 10 bytes, the first is
    // skipped whole, and the second starts at 4, skips 5 and yields 5 payload bytes.
    if (framed && !rawPrefix_ && at < kFrameAndLetter) {
        skip = kFrameAndLetter - at < size ? kFrameAndLetter - at : size;
    }
    const uint8_t* payload = data + skip;
    const uint32_t length = size - skip;
    if (length == 0) return;
    if (kind_ == QUON_ENCODING_KIND_NONE) {
        if (!CopyDecoded(payload, length)) {
            DataError();
            mode_ |= kStopped;
            return;
        }
        decodedPos_ += length;
    } else {
        // encodedPos_ already includes this piece, so reaching encodedSize marks it as the last
        // input for the inflater.
        Inflate(payload, length, encodedPos_ == file_.encodedSize);
    }
}

// Decoded output comes back through the sink in windows, which are copied and counted one by one.
// A window that does not fit makes the sink return false.
void quonContainerFileStreamer::Inflate(const uint8_t* data, uint32_t size, bool last) {
    auto sink = [](void* user, const uint8_t* window, uint32_t produced) {
        auto* self = static_cast<quonContainerFileStreamer*>(user);
        if (!self->CopyDecoded(window, produced)) return false;
        self->decodedPos_ += produced;
        return true;
    };
    // Output is limited to what is left of the content size, so input that expands further than
    // announced cannot run on.
    const uint64_t room = file_.contentSize > decodedPos_ ? file_.contentSize - decodedPos_ : 0;
    if (!inflater_.Inflate(data, size, last, room, sink, this)) {
        DataError();
        mode_ |= kStopped;
    }
}

// Collects the header in pending_ in stages and returns how many bytes of the piece it used.
// headerWanted_ grows from the eight deciding bytes, when there is no e-spec, to the minimum
// header size and then to the size the header announces. pending_ keeps its bytes between stages,
// and encodedPos_ does not move until the header is complete.
uint32_t quonContainerFileStreamer::OnHeaderData(const uint8_t* data, uint32_t size) {
    // Without an e-spec the first eight bytes decide between the single frame
    // and the block table; with one, the smallest header is collected first.
    if (headerWanted_ == 0) {
        headerWanted_ = HasESpec(file_) ? kQuonEncodingHeaderMinimumSize : kFrameSize;
    }
    const uint32_t missing = headerWanted_ - pending_.Size();
    const uint32_t take = size < missing ? size : missing;
    if (pending_.Empty()) headerFrom_ = data;
    if (!pending_.Append(data, take)) {
        Fail(QUON_RESULT_UNKNOWN_FAILURE);
        Stop(pending_.Size() + size);
        pending_.Clear();
        return size;
    }
    if (pending_.Size() < headerWanted_) return take;

    if (headerWanted_ == kFrameSize && !HasESpec(file_)) {
        if (quonStreamerIsFrame(pending_.Data())) {
            mode_ |= kSingleFrame;
            // Moved out first, because OnWholeData may append these same bytes to pending_ for the
            // late decode and must not read from the buffer it is filling.
            quonStreamerBytes frame = std::move(pending_);
            OnWholeData(frame.Data(), frame.Size());
            return take;
        }
        headerWanted_ = kQuonEncodingHeaderMinimumSize;
        return take;
    }

    uint32_t headerSize = 0;
    quonResult result = QUON_RESULT_SUCCESS;
    quonEncodingHeader* header = quonEncodingHeaderCreate(
        eKey_.bytes, file_.eKeyLength, pending_.Data(), pending_.Size(), &headerSize, &result);
    if (header != nullptr && headerSize == pending_.Size()) {
        header_ = header;
        mode_ |= kOwnsHeader;
        headerSize_ = headerSize;
        firstBlock_ = block_ = 0;
        endBlock_ = header->blockCount;
        // headerFrom_ is still set just when the header began in this same call; otherwise Process
        // has cleared it.
        if (headerFrom_ != nullptr) {
            // Every header byte came in this call: it is written together
            // with the good blocks that follow it here, or alone at its end.
            heldHeader_ = headerFrom_;
            heldHeaderOffset_ = encodedPos_;
        } else if (!WriteStreamedData(pending_.Data(), headerSize, encodedPos_)) {
            AddBad(encodedPos_, headerSize);
        }
        encodedPos_ += headerSize;
        // From here on pending_ collects partial blocks, so no header byte may remain in it.
        pending_.Clear();
        return take;
    }
    if (header != nullptr) quonEncodingHeaderDestroy(header);
    const uint64_t headerEnd = static_cast<uint64_t>(encodedPos_) + headerSize;
    // The parser asks for more bytes by giving the full size with QUON_RESULT_NOT_AVAILABLE. That
    // is followed only if the size is larger than what is held, so that the loop makes progress,
    // and ends within the span, so that the bytes can still arrive.
    if (header == nullptr && result == QUON_RESULT_NOT_AVAILABLE && headerSize > pending_.Size() &&
        headerEnd <= SpanEnd()) {
        headerWanted_ = headerSize;
        return take;
    }
    // A header that does not parse, or whose announced size cannot arrive.
    Fail(QUON_RESULT_DATA_ERROR);
    Stop(pending_.Size() + (size - take));
    pending_.Clear();
    return size;
}

// Returns whether the block may be stored, not whether it decoded. A hash mismatch gives false and
// keeps the block out of the container; a decoding failure marks the span bad but still gives
// true. It reads block_, encodedPos_ and decodedPos_ for the current block, so the caller must
// advance them afterwards.
bool quonContainerFileStreamer::CheckBlock(const uint8_t* block) {
    const quonEncodingHeaderBlock& entry = header_->blocks[block_];
    if (Verifying() && !quonVerifyKey(entry.hash, 16, block, entry.encodedSize)) {
        AddBad(encodedPos_, entry.encodedSize);
        DataError();
        return false;
    }
    if (destination_ == nullptr) return true;
    quonStreamerBytes encrypted;
    uint8_t* input = const_cast<uint8_t*>(block);
    if (entry.encodedSize > 0 && block[0] == 'E') {
        // Decryption works in place: decode a copy, the stored bytes stay as they came.
        if (!encrypted.Append(block, entry.encodedSize)) {
            Fail(QUON_RESULT_UNKNOWN_FAILURE);
            AddBad(encodedPos_, entry.encodedSize);
            return true;
        }
        input = encrypted.Data();
    }
    quonResult result = decodeBuffer_.Reserve(entry.decodedSize ? entry.decodedSize : 1)
                            ? QUON_RESULT_SUCCESS
                            : QUON_RESULT_UNKNOWN_FAILURE;
    uint32_t produced = 0;
    if (result == QUON_RESULT_SUCCESS) {
        result = quonDecodeBlock(decodeBuffer_.Data(), entry.decodedSize, input, entry.encodedSize,
                                 block_, entry.hash, 16, false, quonKeyGetter::GetKey,
                                 &instance_->keyGetter, false, &produced);
    }
    // A short result is an error too, since decodedPos_ advances by decodedSize and a gap would
    // otherwise stay in the destination.
    if (result == QUON_RESULT_SUCCESS && produced != entry.decodedSize) {
        result = QUON_RESULT_DATA_ERROR;
    }
    if (result == QUON_RESULT_SUCCESS && !CopyDecoded(decodeBuffer_.Data(), produced)) {
        result = QUON_RESULT_DATA_ERROR;
    }
    if (result != QUON_RESULT_SUCCESS) {
        Fail(result);
        AddBad(encodedPos_, entry.encodedSize);
    }
    return true;
}

void quonContainerFileStreamer::WriteHeldHeader() {
    if (heldHeader_ == nullptr) return;
    const uint8_t* header = heldHeader_;
    heldHeader_ = nullptr;
    if (!WriteStreamedData(header, headerSize_, heldHeaderOffset_))
        AddBad(heldHeaderOffset_, headerSize_);
}

// Cuts the piece at the block boundaries of the table. Good blocks that lie whole in the piece are
// joined into a run and stored with one write; a block split over pieces is gathered in pending_
// and written by itself. Since the run points into the caller's data, it is always flushed before
// returning.
void quonContainerFileStreamer::OnBlockData(const uint8_t* data, uint32_t size) {
    const uint8_t* runData = nullptr;
    uint32_t runOffset = 0;
    uint32_t runSize = 0;
    auto flush = [&] {
        // For a 40-byte header at offset 0 followed by good blocks of 100 and 200 bytes in the
        // same piece, the run starts at offset 40 with 300 bytes, and one write of 340 with split
        // 40 stores both. If the first block is bad, the run is empty and the header goes out
        // alone.
        if (runSize != 0 && heldHeader_ != nullptr && heldHeader_ + headerSize_ == runData &&
            heldHeaderOffset_ + headerSize_ == runOffset) {
            // The held header and the run lie one after the other in the
            // data and in the file: one write.
            const uint8_t* header = heldHeader_;
            heldHeader_ = nullptr;
            if (!WriteStreamedData(header, headerSize_ + runSize, heldHeaderOffset_, headerSize_)) {
                AddBad(heldHeaderOffset_, headerSize_);
                AddBad(runOffset, runSize);
            }
            runSize = 0;
            return;
        }
        WriteHeldHeader();
        if (runSize != 0 && !WriteStreamedData(runData, runSize, runOffset)) {
            AddBad(runOffset, runSize);
        }
        runSize = 0;
    };
    auto advance = [&](const quonEncodingHeaderBlock& entry) {
        encodedPos_ += entry.encodedSize;
        decodedPos_ += entry.decodedSize;
        ++block_;
    };
    while (size > 0 && block_ < endBlock_ && (mode_ & kStopped) == 0) {
        const quonEncodingHeaderBlock& entry = header_->blocks[block_];
        // A block with bytes in pending_ must be finished there even if the piece is large. With
        // 60 of 100 bytes held, a piece of 70 gives 40 to this block and the other 30 go on to the
        // next.
        if (!pending_.Empty() || size < entry.encodedSize) {
            // The run so far is stored first, which keeps writes in file order and covers the
            // early returns below.
            flush();
            const uint32_t missing = entry.encodedSize - pending_.Size();
            const uint32_t take = size < missing ? size : missing;
            if (!pending_.Reserve(entry.encodedSize) || !pending_.Append(data, take)) {
                Fail(QUON_RESULT_UNKNOWN_FAILURE);
                Stop(pending_.Size() + size);
                pending_.Clear();
                return;
            }
            data += take;
            size -= take;
            if (pending_.Size() < entry.encodedSize) return;
            if (CheckBlock(pending_.Data()) &&
                !WriteStreamedData(pending_.Data(), entry.encodedSize, encodedPos_)) {
                AddBad(encodedPos_, entry.encodedSize);
            }
            pending_.Clear();
            advance(entry);
            continue;
        }
        if (CheckBlock(data)) {
            if (runSize == 0) {
                runData = data;
                runOffset = encodedPos_;
            }
            runSize += entry.encodedSize;
        } else {
            // A rejected block leaves a hole in the file, so the run ends before it and the next
            // good block starts a new one at its own offset.
            flush();
        }
        data += entry.encodedSize;
        size -= entry.encodedSize;
        advance(entry);
    }
    flush();
    // Bytes after the last block of the range are only counted.
    encodedPos_ += size;
}

// To be called once, after the last piece. The result is settled here, but the late decode and the
// container clean-up wait for RunCompletion.
void quonContainerFileStreamer::Finish() {
    if (StreamsWhole()) {
        // Length is checked before the hash, so a short stream is reported as truncated and not as
        // bad data. An earlier error is kept.
        if (encodedPos_ != SpanEnd() && result_ == QUON_RESULT_SUCCESS) {
            result_ = QUON_RESULT_TRUNCATED;
        }
        if (Verifying() && result_ == QUON_RESULT_SUCCESS) {
            uint8_t digest[16];
            md5_.Final(digest);
            // A shortened E-key is compared over its known length: with eKeyLength 9, the first 9
            // digest bytes decide.
            const uint32_t keyBytes = file_.eKeyLength < 16 ? file_.eKeyLength : 16;
            if (memcmp(digest, eKey_.bytes, keyBytes) != 0) DataError();
        }
        if (result_ != QUON_RESULT_SUCCESS) badSpans_.Add(eSpan_);
    } else if (mode_ & kStopped) {
        badSpans_.Add(eSpan_);
    } else if (encodedPos_ < SpanEnd()) {
        if (result_ == QUON_RESULT_SUCCESS) result_ = QUON_RESULT_TRUNCATED;
        // Bytes of an unfinished block are not in encodedPos_, so they fall into the missing part:
        // with 50 bytes held at position 800 of a span ending at 1000, the bad span is {800, 200}.
        // Blocks before it stay good.
        AddBad(encodedPos_, SpanEnd() - encodedPos_);
    }
    PostCompletion();
}

void quonContainerFileStreamer::RunCompletion() {
    // The late decode needs the complete stream, and result_ is a success here only if the length
    // and, when verifying, the hash were right.
    if (result_ == QUON_RESULT_SUCCESS && (mode_ & kDecodeAtEnd)) {
        quonResult result = decodeBuffer_.Reserve(file_.contentSize ? file_.contentSize : 1)
                                ? QUON_RESULT_SUCCESS
                                : QUON_RESULT_UNKNOWN_FAILURE;
        if (result == QUON_RESULT_SUCCESS) {
            auto decode = FramedStream() ? quonDecodeHeaderlessFile : quonDecodeFile;
            result = decode(decodeBuffer_.Data(), file_.contentSize, pending_.Data(),
                            pending_.Size(), eKey_.bytes, file_.eSpec, file_.eKeyLength, false,
                            quonKeyGetter::GetKey, &instance_->keyGetter, false, nullptr);
        }
        if (result == QUON_RESULT_SUCCESS) {
            // Decoding yields the content from its start, so the copy must begin at the first byte
            // of the destination.
            decodedPos_ = cSpan_.offset;
            if (!CopyDecoded(decodeBuffer_.Data(), file_.contentSize)) {
                result = QUON_RESULT_DATA_ERROR;
            }
        }
        if (result != QUON_RESULT_SUCCESS) {
            char keyText[33];
            zcKeyToHexString(keyText, file_.cKey);
            QUON_LOG(4, "Detected bad data for file '%s'", keyText);
            Fail(result);
            badSpans_.Add(eSpan_);
        }
        pending_.Release();
    }
    quonContainer* container = instance_->mainContainer;
    if (container != nullptr && writeHandle_ != nullptr) {
        if (result_ == QUON_RESULT_SUCCESS || result_ == QUON_RESULT_DATA_ERROR) {
            // The whole span is completed first and the bad parts are then taken out of it. A
            // failure in either step changes the reported result.
            quonResult result =
                container->CompleteHandleWrites(writeHandle_, eSpan_.offset, eSpan_.size);
            if (result != QUON_RESULT_SUCCESS) Fail(result);
            for (uint32_t i = 0; i < badSpans_.Count(); ++i) {
                const quonSpan span = badSpans_.Data()[i];
                result = container->RemoveSpan(&eKey_, span.offset, span.size);
                if (result != QUON_RESULT_SUCCESS) Fail(result);
            }
        }
    } else if (container != nullptr &&
               (result_ == QUON_RESULT_DATA_ERROR || result_ == QUON_RESULT_TRUNCATED)) {
        // Bytes of a whole stream are stored before its check: whatever it
        // left behind is removed, so no unverified byte stays resident.
        for (uint32_t i = 0; i < badSpans_.Count(); ++i) {
            const quonSpan span = badSpans_.Data()[i];
            container->RemoveSpan(&eKey_, span.offset, span.size);
        }
    }
    // Called last, so the callback sees the final result, including a failed decode or removal.
    // The span array belongs to this streamer and is released by the next Reset, so a receiver
    // that needs it longer must copy it.
    completion_(user_, result_, badSpans_.Data(), badSpans_.Count(), badSpans_.TotalBytes());
}
