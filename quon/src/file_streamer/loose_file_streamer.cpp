/*
 * Decodes one file's encoded bytes as they arrive in pieces of any size. Prepare picks a path from
 * the e-spec, OnData feeds it and Finish settles the outcome. Block tables pass through
 * OnHeaderData, OnBlockData and DecodeBlock, single-codec content through OnPlainData and
 * OnPayload, and both end in WriteDecoded. encodedPos_ and writePos_ track the place in the
 * encoded and the decoded file, while failed_ stops decoding but lets bytes still be counted. The
 * header, frame, block and whole-file steps share pending_, so each must empty it before the next
 * one uses it.
 */
#include "quon/src/file_streamer/loose_file_streamer.h"

#include <cstring>
#include <new>
#include <utility>

#include "core/zc/zc_hex.h"
#include "quon/src/codec/block_codecs.h"
#include "quon/src/codec/decode.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/loose_file/loose_file_storage.h"
#include "quon/src/memory.h"
#include "quon/src/version.h"

// How a stream's bytes are framed (the container file streamer follows the
// same rule): a block-table e-spec means the "KVTE" header and its blocks;
// any other e-spec kind is one codec over the whole content, unframed, except
// that builds older than 3.0.0 put the 8-byte frame ("KVTE" and a zero header
// size) and the codec letter before it. A file without an e-spec is framed
// either way; a zero header size in its first eight bytes is the single frame
// (one codec block, the E-key the MD5 of the whole file, as the whole-file
// decoder takes it), anything else the block table.

namespace {

constexpr uint32_t kFrameSize = 8;
// frameSeen_ jumps to this value once the codec letter has been looked at, even when the letter is
// left in place for the whole-file decoder.
constexpr uint32_t kFrameAndLetter = 9;

// A null and an empty e-spec count as the same thing: the framing must then be found from the
// first bytes.
bool HasESpec(const quonLooseFileRecord* record) {
    return record->info.eSpec != nullptr && record->info.eSpec[0] != '\0';
}

// Sizes the one decode buffer that all blocks share. The start value 1 keeps the reservation above
// zero when the table has no blocks or only empty ones; decoded sizes 4096, 65536 and 100 give
// 65536.
uint32_t LargestDecodedBlock(const quonEncodingHeader* header) {
    uint32_t largest = 1;
    for (uint32_t i = 0; i < header->blockCount; ++i) {
        if (header->blocks[i].decodedSize > largest) largest = header->blocks[i].decodedSize;
    }
    return largest;
}

}  // namespace

// The header pointer and its ownership are exchanged out of the source, because the source's
// destructor runs Reset and would otherwise destroy a header this object now uses. Plain positions
// and flags are copied.
quonLooseFileStreamer::quonLooseFileStreamer(quonLooseFileStreamer&& other) noexcept
    : quonFileStreamerBase(std::move(other)),
      storage_(other.storage_),
      record_(other.record_),
      eSpan_(other.eSpan_),
      framed_(other.framed_),
      writeEHeader_(other.writeEHeader_),
      handleDone_(other.handleDone_),
      newTemporary_(other.newTemporary_),
      kind_(other.kind_),
      decodeWhole_(other.decodeWhole_),
      encodedPos_(other.encodedPos_),
      writePos_(other.writePos_),
      decodedWritten_(other.decodedWritten_),
      result_(other.result_),
      pending_(std::move(other.pending_)),
      blockBuffer_(std::move(other.blockBuffer_)),
      failed_(other.failed_),
      badSpans_(std::move(other.badSpans_)),
      cSpan_(other.cSpan_),
      headerBytes_(std::move(other.headerBytes_)),
      headerBytesSize_(other.headerBytesSize_),
      header_(std::exchange(other.header_, nullptr)),
      ownsHeader_(std::exchange(other.ownsHeader_, false)),
      firstBlock_(other.firstBlock_),
      endBlock_(other.endBlock_),
      block_(other.block_),
      frameSeen_(other.frameSeen_),
      md5_(other.md5_),
      inOrder_(other.inOrder_),
      plainDecode_(other.plainDecode_),
      finishesFile_(other.finishesFile_),
      fileFinishFailed_(other.fileFinishFailed_),
      inflater_(std::move(other.inflater_)) {
    handle_ = std::move(other.handle_);
}

// Run by Prepare and by the destructor. A header is destroyed only if this streamer parsed it; one
// handed to Prepare stays the caller's. The flag set by FinishFileAtEnd is cleared too, so that
// call must come after Prepare.
void quonLooseFileStreamer::Reset() {
    if (header_ != nullptr && ownsHeader_) {
        quonEncodingHeaderDestroy(const_cast<quonEncodingHeader*>(header_));
    }
    header_ = nullptr;
    ownsHeader_ = false;
    inflater_.End();
    handle_.Reset();
    handleDone_ = false;
    newTemporary_ = false;
    pending_.Release();
    blockBuffer_.Release();
    headerBytes_.Release();
    badSpans_.Release();
    headerBytesSize_ = 0;
    encodedPos_ = writePos_ = decodedWritten_ = 0;
    firstBlock_ = endBlock_ = block_ = frameSeen_ = 0;
    result_ = 0;
    failed_ = decodeWhole_ = false;
    lastProgressNs_ = 0;
    md5_.Init();
    inOrder_ = 0;
    plainDecode_ = true;
    finishesFile_ = fileFinishFailed_ = false;
}

// The format must hold exactly one %s, which takes the content key as hex text.
void quonLooseFileStreamer::LogWithCKey(unsigned severity, const char* format) {
    char keyText[33];
    zcKeyToHexString(keyText, record_->info.cKey);
    QUON_LOG(severity, format, keyText);
}

// Null arguments are refused before Reset, so such a call leaves the current state alone; later
// refusals come after it. The record, the storage and a given header are kept as pointers and must
// outlive the stream. A span that does not start at offset 0 needs both a block table and its
// header.
quonResult quonLooseFileStreamer::Prepare(quonInstance* instance, quonLooseFileStorage* storage,
                                          const quonLooseFileRecord* record, quonSpan eSpan,
                                          quonStreamerCompletion completion,
                                          quonStreamerProgress progress, void* user,
                                          const quonEncodingHeader* header, bool writeEHeader) {
    if (instance == nullptr || storage == nullptr || completion == nullptr || record == nullptr) {
        return QUON_RESULT_INVALID_PARAMETER;
    }
    Reset();
    instance_ = instance;
    storage_ = storage;
    record_ = record;
    eSpan_ = eSpan;
    completion_ = completion;
    progress_ = progress;
    user_ = user;
    writeEHeader_ = writeEHeader;
    framed_ = quonVersionRange::Contains(kQuonVersionRangeBelow3_0_0,
                                         instance->buildConfig.clientVersion);
    const quonFileInfo& info = record->info;
    char cKeyText[33];
    zcKeyToHexString(cKeyText, info.cKey);
    // Without an e-spec the block table is only the starting assumption; OnHeaderData changes the
    // kind if the first eight bytes turn out to be the single frame.
    kind_ = HasESpec(record) ? quonESpecGetEncodingKind(info.eSpec, nullptr)
                             : QUON_ENCODING_KIND_BLOCK_TABLE;
    if (kind_ == QUON_ENCODING_KIND_INVALID) {
        QUON_LOG(4, "Failed to prepare loose file streamer for file '%s' due to a bad eSpec: %s",
                 cKeyText, info.eSpec);
        return QUON_RESULT_INVALID_PARAMETER;
    }
    // The span must lie inside the encoded file, after a given header and,
    // past offset 0, on the block boundaries of the table.
    bool valid = static_cast<uint64_t>(eSpan.offset) + eSpan.size <= info.encodedSize;
    // The content span covers the whole file unless the mapping below narrows it to the requested
    // blocks.
    cSpan_ = quonSpan{0, info.contentSize};
    if (valid && header != nullptr) {
        valid = eSpan.offset >=
                quonEncodingHeaderSize(header->blockCount, header->contentHashes != nullptr);
        // With a header given, OnHeaderData does not run, so the decode buffer it would reserve
        // has to be made here.
        if (valid && !blockBuffer_.Reserve(LargestDecodedBlock(header))) {
            return QUON_RESULT_UNKNOWN_FAILURE;
        }
    }
    // A later span starts both positions in the middle of the file. If encoded offset 1000 maps to
    // content offset 4096, encodedPos_ starts at 1000 and writePos_ at 4096, while decodedWritten_
    // still counts from 0.
    if (valid && eSpan.offset != 0) {
        valid = IsBlockTable() && header != nullptr &&
                quonEncodingHeaderMapESpan(header, eSpan, &firstBlock_, &endBlock_, &cSpan_) == 0;
        block_ = firstBlock_;
        encodedPos_ = eSpan.offset;
        writePos_ = cSpan_.offset;
        header_ = header;
    }
    if (!valid) {
        char eKeyText[33];
        zcKeyToHexString(eKeyText, info.eKey);
        QUON_LOG(4,
                 "Failed to prepare loose file streamer for block encoded file '%s' due to an "
                 "invalid block span. Requested span: {%u, %u}",
                 eKeyText, eSpan.offset, eSpan.size);
        return QUON_RESULT_INVALID_PARAMETER;
    }
    // Stored and zlib content can be decoded piece by piece, and a table block by block. Any other
    // kind is held in memory in full until its last byte arrives.
    if (kind_ != QUON_ENCODING_KIND_NONE && kind_ != QUON_ENCODING_KIND_ZLIB && !IsBlockTable()) {
        QUON_LOG(3,
                 "Inefficient loose file encoding '%s', memory usage will increase for file '%s'.",
                 info.eSpec, cKeyText);
        decodeWhole_ = true;
    }
    if (kind_ == QUON_ENCODING_KIND_ZLIB) {
        const quonResult result = inflater_.Begin();
        if (result != QUON_RESULT_SUCCESS) {
            QUON_LOG(4, "Failed to initialize decoding stream for loose file '%s'. Error (%u): %s",
                     cKeyText, result, quonResultText[result]);
            return result;
        }
    }
    return QUON_RESULT_SUCCESS;
}

// The caller gets the parsed header and must destroy it, or gets back the pointer it gave to
// Prepare. Call it after Finish: without header_ Process would read further bytes as a new header,
// and without ownsHeader_ Finish would no longer count a parsed header as checked.
quonEncodingHeader* quonLooseFileStreamer::TakeEncodingHeader() {
    quonEncodingHeader* header = const_cast<quonEncodingHeader*>(header_);
    header_ = nullptr;
    ownsHeader_ = false;
    return header;
}

// The one place where content reaches the disk. The handle is opened at the first write, so a
// stream without good bytes opens none, and closed as soon as the whole content is written. An
// error sets failed_, which turns later calls into no-ops.
void quonLooseFileStreamer::WriteDecoded(const uint8_t* data, uint32_t size) {
    // The sum is taken in 64 bits so that it cannot wrap. With a content size of 100, 20 bytes at
    // position 90 would end at 110, and the whole piece is refused rather than cut to 10.
    if (size == 0 || failed_) return;
    // Decoded bytes past the end of the file are damage, never written.
    if (static_cast<uint64_t>(writePos_) + size > record_->info.contentSize) {
        LogWithCKey(4, "Detected bad data for loose file '%s'");
        DataError();
        failed_ = true;
        return;
    }
    if (handle_.Get() == nullptr) {
        const quonResult opened = quonLooseFileStorage::OpenHandle(storage_, &handle_, record_, 0);
        if (opened != QUON_RESULT_SUCCESS) {
            QUON_LOG(4, "Failed to open loose file handle to '%s'. Error (%u): %s",
                     record_->path.c_str(), opened, quonResultText[opened]);
            Merge(opened);
            failed_ = true;
            return;
        }
    }
    const quonResult written = handle_.Get()->Write(data, writePos_, size);
    if (written != QUON_RESULT_SUCCESS) {
        Merge(written);
        failed_ = true;
        return;
    }
    // Counts the unbroken run from offset 0. With three blocks of 100 bytes and the second one
    // bad, the first write brings it to 100, the third lands at 200 and leaves it at 100, so
    // Finish sees the gap.
    if (inOrder_ == writePos_) inOrder_ += size;
    writePos_ += size;
    decodedWritten_ += size;
    if (decodedWritten_ >= record_->info.contentSize) {
        // Asked before Reset, while the handle is still open; Finish passes the answer on to
        // FinishFile.
        newTemporary_ = handle_.WritesNewTemporary();
        handle_.Reset();
        handleDone_ = true;
    }
}

// For a block table encodedPos_ leaves out the bytes held in pending_, so they are added to find
// the next expected offset. With span {0, 100}, encodedPos_ at 60 and 30 bytes held, 10 more are
// allowed; of a 25-byte piece 10 are processed and 15 refused.
void quonLooseFileStreamer::OnData(const uint8_t* data, uint32_t size) {
    if (size == 0) return;
    // Bytes past the end of the requested span are refused.
    const uint32_t next = encodedPos_ + (IsBlockTable() ? pending_.Size() : 0);
    const uint32_t room = SpanEnd() > next ? SpanEnd() - next : 0;
    const uint32_t allowed = size < room ? size : room;
    if (allowed) Process(data, allowed);
    if (allowed < size) {
        if (!failed_) {
            char keyText[33];
            zcKeyToHexString(keyText, record_->info.eKey);
            QUON_LOG(4, "Received %u bytes past the end of span {%u, %u} for key '%s'",
                     size - allowed, eSpan_.offset, eSpan_.size, keyText);
            DataError();
            failed_ = true;
        }
        encodedPos_ += size - allowed;
    }
    ReportProgress(encodedPos_ - eSpan_.offset, eSpan_.size, decodedWritten_, cSpan_.size);
}

// Loops because a header can end inside a piece, and because OnHeaderData can change the kind,
// which each turn tests again. After a failure the rest is only counted, so that the position
// keeps moving.
void quonLooseFileStreamer::Process(const uint8_t* data, uint32_t size) {
    while (size > 0) {
        if (failed_) {
            encodedPos_ += size;
            return;
        }
        if (!IsBlockTable()) {
            OnPlainData(data, size);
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

// Returns how many bytes of the piece it used; Process goes on with the rest. Until the header is
// complete the bytes gather in pending_ and encodedPos_ stands still.
uint32_t quonLooseFileStreamer::OnHeaderData(const uint8_t* data, uint32_t size) {
    const bool hasESpec = HasESpec(record_);
    // The first eight bytes may come split. Pieces of 5 and 10 bytes give 5 and then 3 here, and
    // the other 7 go round Process again, as plain data after a single frame or as more header
    // bytes otherwise.
    if (!hasESpec && pending_.Size() < kFrameSize) {
        const uint32_t take =
            kFrameSize - pending_.Size() < size ? kFrameSize - pending_.Size() : size;
        if (!pending_.Append(data, take)) {
            Merge(QUON_RESULT_UNKNOWN_FAILURE);
            failed_ = true;
            return take;
        }
        if (pending_.Size() == kFrameSize && quonStreamerIsFrame(pending_.Data())) {
            // The single frame: the codec letter decides how it decodes.
            kind_ = QUON_ENCODING_KIND_NONE;
            framed_ = true;
            // The frame is moved out first because OnPlainData gathers its own copy in pending_.
            // It has to pass through there so that the MD5 covers it and encodedPos_ counts it.
            quonStreamerBytes frame = std::move(pending_);
            OnPlainData(frame.Data(), frame.Size());
        }
        return take;
    }

    const bool wasPending = !pending_.Empty();
    if (wasPending && !pending_.Append(data, size)) {
        Merge(QUON_RESULT_UNKNOWN_FAILURE);
        failed_ = true;
        return size;
    }
    // With nothing held, the header is parsed straight from the caller's bytes; otherwise from the
    // joined buffer, which this piece was just added to.
    const uint8_t* in = wasPending ? pending_.Data() : data;
    const uint32_t length = wasPending ? pending_.Size() : size;
    uint32_t headerSize = 0;
    quonResult result = QUON_RESULT_SUCCESS;
    quonEncodingHeader* header = quonEncodingHeaderCreate(
        record_->info.eKey, record_->info.eKeyLength, in, length, &headerSize, &result);
    if (header != nullptr) {
        header_ = header;
        ownsHeader_ = true;
        // The header's bytes are kept only for the cache.
        headerBytes_.Clear();
        if ((writeEHeader_ && !headerBytes_.Append(in, headerSize)) ||
            !blockBuffer_.Reserve(LargestDecodedBlock(header))) {
            Merge(QUON_RESULT_UNKNOWN_FAILURE);
            failed_ = true;
            return size;
        }
        headerBytesSize_ = headerSize;
        // Set rather than added to, since header bytes held from earlier pieces were not counted
        // yet.
        encodedPos_ = eSpan_.offset + headerSize;
        firstBlock_ = block_ = 0;
        endBlock_ = header->blockCount;
        // Parsed from the caller's piece, only the header is used up: of 200 bytes with a 52-byte
        // header, Process passes on the other 148. Parsed from the joined buffer, the rest must go
        // on from that buffer, and pending_ must be empty first or OnBlockData would take it for a
        // started block.
        if (!wasPending) return headerSize;
        quonStreamerBytes rest = std::move(pending_);
        OnBlockData(rest.Data() + headerSize, rest.Size() - headerSize);
        return size;
    }
    // The header is not complete yet. The first piece makes room for the size worked out from the
    // e-spec, or for the larger of kDefaultHeaderRoom and the piece when that size is unknown;
    // later pieces were already appended above.
    if (result == QUON_RESULT_NOT_AVAILABLE) {
        if (!wasPending) {
            uint32_t room = 0;
            quonResult sized = QUON_RESULT_NOT_AVAILABLE;
            if (hasESpec) {
                sized = quonESpecGetEncodingHeaderSize(record_->info.eSpec,
                                                       record_->info.contentSize, &room);
            }
            if (sized != QUON_RESULT_SUCCESS && sized != QUON_RESULT_NOT_AVAILABLE) {
                QUON_LOG(4, "Invalid encoding specifier: '%s'", record_->info.eSpec);
                failed_ = true;
                if (result_ == QUON_RESULT_SUCCESS) result_ = QUON_RESULT_INVALID_PARAMETER;
                encodedPos_ += size;
                return size;
            }
            if (sized != QUON_RESULT_SUCCESS)
                room = kDefaultHeaderRoom > size ? kDefaultHeaderRoom : size;
            if (!pending_.Reserve(room) || !pending_.Append(data, size)) {
                Merge(QUON_RESULT_UNKNOWN_FAILURE);
                failed_ = true;
            }
        }
        return size;
    }
    // Any other answer means a damaged header. No block can be placed without it, so the stream
    // fails, and the held bytes are counted as passed.
    failed_ = true;
    DataError();
    encodedPos_ += length;
    pending_.Clear();
    return size;
}

// Expects the block's full encodedSize bytes. A block that fails its hash or decoding does not
// stop the stream: its encoded span is recorded and writePos_ skips its decoded size, so later
// blocks still land in place. After blocks of 100 and 100 bytes with the second bad, the third is
// written at 200.
void quonLooseFileStreamer::DecodeBlock(const uint8_t* block) {
    const quonEncodingHeaderBlock& entry = header_->blocks[block_];
    quonResult result = quonVerifyKey(entry.hash, 16, block, entry.encodedSize)
                            ? QUON_RESULT_SUCCESS
                            : QUON_RESULT_DATA_ERROR;
    quonStreamerBytes encrypted;
    uint8_t* input = const_cast<uint8_t*>(block);
    // An empty block or any letter but N and Z means Finish may not call the file verified. The
    // size is tested first so that block[0] is not read from an empty block.
    if (entry.encodedSize == 0 || (block[0] != 'N' && block[0] != 'Z')) plainDecode_ = false;
    if (result == QUON_RESULT_SUCCESS && entry.encodedSize > 0 && block[0] == 'E') {
        // Decryption works in place: decode a copy of the caller's bytes.
        result = encrypted.Append(block, entry.encodedSize) ? QUON_RESULT_SUCCESS
                                                            : QUON_RESULT_UNKNOWN_FAILURE;
        input = encrypted.Data();
    }
    uint32_t produced = 0;
    if (result == QUON_RESULT_SUCCESS) {
        result = quonDecodeBlock(blockBuffer_.Data(), entry.decodedSize, input, entry.encodedSize,
                                 block_, entry.hash, 16, false, quonKeyGetter::GetKey,
                                 &instance_->keyGetter, false, &produced);
        // A block that decodes without error but to another length than the table says is damaged
        // too; writing it would leave stale buffer bytes in the file or shift what follows.
        if (result == QUON_RESULT_SUCCESS && produced != entry.decodedSize) {
            result = QUON_RESULT_DATA_ERROR;
        }
    }
    if (result == QUON_RESULT_SUCCESS) {
        WriteDecoded(blockBuffer_.Data(), entry.decodedSize);
    } else {
        char keyText[33];
        zcKeyToHexString(keyText, record_->info.cKey);
        QUON_LOG(4, "Detected bad block at index %u for loose file '%s'", block_, keyText);
        Merge(result);
        badSpans_.Add(quonSpan{encodedPos_, entry.encodedSize});
        writePos_ += entry.decodedSize;
    }
    encodedPos_ += entry.encodedSize;
    ++block_;
    // The decode buffer is not needed past the last block: a batch finishes
    // its streamers only when its whole request is in, and thousands of
    // files of one request must not each keep a block's worth until then.
    if (block_ >= endBlock_) blockBuffer_.Release();
}

// A block lying whole in the piece is decoded in place; only split ones are copied. For a 100-byte
// block, a piece of 40 is held; from a following piece of 90, 60 bytes complete it and 30 start
// the next block.
void quonLooseFileStreamer::OnBlockData(const uint8_t* data, uint32_t size) {
    while (size > 0 && block_ < endBlock_ && !failed_) {
        const quonEncodingHeaderBlock& entry = header_->blocks[block_];
        if (!pending_.Empty() || size < entry.encodedSize) {
            const uint32_t missing = entry.encodedSize - pending_.Size();
            const uint32_t take = size < missing ? size : missing;
            if (!pending_.Reserve(entry.encodedSize) || !pending_.Append(data, take)) {
                Merge(QUON_RESULT_UNKNOWN_FAILURE);
                failed_ = true;
                break;
            }
            data += take;
            size -= take;
            // encodedPos_ stays at the start of the unfinished block, so if nothing more comes
            // Finish reports that whole block as missing.
            if (pending_.Size() < entry.encodedSize) return;
            // Moved out before decoding so that the next turn finds pending_ empty and starts a
            // fresh block.
            quonStreamerBytes complete = std::move(pending_);
            DecodeBlock(complete.Data());
            continue;
        }
        DecodeBlock(data);
        data += entry.encodedSize;
        size -= entry.encodedSize;
    }
    // Bytes after the end block are ignored; their count still moves on.
    encodedPos_ += size;
}

// Every byte enters the MD5 before anything is stripped, frame and letter included, because Finish
// compares the digest with the key of the whole encoded file. Frame and letter may be spread over
// several calls; frameSeen_ remembers how far they got.
void quonLooseFileStreamer::OnPlainData(const uint8_t* data, uint32_t size) {
    md5_.Update(data, size);
    if (framed_ && frameSeen_ < kFrameAndLetter) {
        if (frameSeen_ < kFrameSize) {
            const uint32_t take = kFrameSize - frameSeen_ < size ? kFrameSize - frameSeen_ : size;
            pending_.Append(data, take);
            frameSeen_ += take;
            encodedPos_ += take;
            data += take;
            size -= take;
            if (frameSeen_ < kFrameSize) return;
            const bool good = pending_.Size() == kFrameSize && quonStreamerIsFrame(pending_.Data());
            pending_.Clear();
            if (!good) {
                LogWithCKey(4, "Detected bad encoding frame for loose file '%s'");
                Merge(QUON_RESULT_DATA_ERROR);
                failed_ = true;
                encodedPos_ += size;
                return;
            }
        }
        if (size == 0) return;
        const uint8_t letter = data[0];
        frameSeen_ = kFrameAndLetter;
        if (!decodeWhole_) {
            // A single frame without an e-spec takes its kind from the letter;
            // one with an e-spec must carry that kind's letter.
            const bool singleFrame = !HasESpec(record_);
            // In a single frame without an e-spec, N keeps the stored kind, Z switches to
            // inflating and any other letter, such as E, has the whole payload collected. With an
            // e-spec the letter must agree: N before content declared as zlib is a data error.
            if (singleFrame && letter == 'Z' && !inflater_.Active()) {
                inflater_.Begin();  // a failure shows below as no stream
                kind_ = QUON_ENCODING_KIND_ZLIB;
            } else if (singleFrame && letter != 'N') {
                decodeWhole_ = true;  // the letter stays with its payload
            }
            if (!decodeWhole_) {
                const bool matches = (kind_ == QUON_ENCODING_KIND_NONE && letter == 'N') ||
                                     (kind_ == QUON_ENCODING_KIND_ZLIB && letter == 'Z');
                if (!matches || (kind_ == QUON_ENCODING_KIND_ZLIB && !inflater_.Active())) {
                    DataError();
                    failed_ = true;
                    encodedPos_ += size;
                    return;
                }
                // The letter is stripped here and so counted here; a letter kept for the
                // whole-file decoder is counted in OnPayload with the rest.
                ++encodedPos_;
                ++data;
                --size;
            }
        }
        if (size == 0) return;
    }
    OnPayload(data, size);
}

// The position moves first, because the tests for the last byte here and in Inflate compare it
// with the encoded size.
void quonLooseFileStreamer::OnPayload(const uint8_t* data, uint32_t size) {
    encodedPos_ += size;
    if (decodeWhole_) {
        // The room needed is the encoded size less the frame: a framed file of 1008 bytes collects
        // 1000, the codec letter among them.
        const uint32_t payload = record_->info.encodedSize - (framed_ ? kFrameSize : 0);
        if (!pending_.Reserve(payload) || !pending_.Append(data, size)) {
            Merge(QUON_RESULT_UNKNOWN_FAILURE);
            failed_ = true;
            return;
        }
        if (encodedPos_ == record_->info.encodedSize) DecodeCollected();
        return;
    }
    if (kind_ == QUON_ENCODING_KIND_NONE) {
        WriteDecoded(data, size);
        return;
    }
    Inflate(data, size);
}

// The inflated output goes to WriteDecoded window by window, and the sink returns false to stop
// once a write has failed. In that case failed_ is already set, so the write's own error is not
// overlaid with a data error.
void quonLooseFileStreamer::Inflate(const uint8_t* data, uint32_t size) {
    auto sink = [](void* user, const uint8_t* window, uint32_t produced) {
        auto* self = static_cast<quonLooseFileStreamer*>(user);
        self->WriteDecoded(window, produced);
        return !self->failed_;
    };
    const bool last = encodedPos_ == record_->info.encodedSize;
    const uint32_t contentSize = record_->info.contentSize;
    const uint64_t room = contentSize > writePos_ ? contentSize - writePos_ : 0;
    if (!inflater_.Inflate(data, size, last, room, sink, this) && !failed_) {
        LogWithCKey(4, "Detected bad data for loose file '%s'");
        DataError();
        failed_ = true;
    }
}

// Runs once the last encoded byte is in. A framed payload is decoded as a single block with no
// hash of its own, which leaves its check to the MD5 in Finish; unframed content is decoded by its
// e-spec and encoding key.
void quonLooseFileStreamer::DecodeCollected() {
    const quonFileInfo& info = record_->info;
    plainDecode_ = false;
    quonResult result = blockBuffer_.Reserve(info.contentSize ? info.contentSize : 1)
                            ? QUON_RESULT_SUCCESS
                            : QUON_RESULT_UNKNOWN_FAILURE;
    // Starts at the expected size because quonDecodeFile is not given this variable; the length
    // test below thus has an effect only for the framed case.
    uint32_t produced = info.contentSize;
    if (result == QUON_RESULT_SUCCESS) {
        if (framed_) {
            result = quonDecodeBlock(blockBuffer_.Data(), info.contentSize, pending_.Data(),
                                     pending_.Size(), 0, nullptr, 0, false, quonKeyGetter::GetKey,
                                     &instance_->keyGetter, false, &produced);
        } else {
            result = quonDecodeFile(blockBuffer_.Data(), info.contentSize, pending_.Data(),
                                    pending_.Size(), info.eKey, info.eSpec, info.eKeyLength, false,
                                    quonKeyGetter::GetKey, &instance_->keyGetter, false, nullptr);
        }
        if (result == QUON_RESULT_SUCCESS && produced != info.contentSize) {
            result = QUON_RESULT_DATA_ERROR;
        }
    }
    if (result == QUON_RESULT_SUCCESS) {
        WriteDecoded(blockBuffer_.Data(), info.contentSize);
    } else {
        LogWithCKey(4, "Detected bad data for loose file '%s'");
        Merge(result);
        failed_ = true;
    }
    pending_.Release();
    blockBuffer_.Release();
}

// True means the header still has to be stored, and out then points into headerBytes_, which must
// stay untouched until HeaderStored. Otherwise, for instance when the cache already holds the key,
// the bytes are released at once.
bool quonLooseFileStreamer::KeepsHeader(quonKeptHeader* out) {
    quonContainer* cache = storage_ ? storage_->eHeaderCache : nullptr;
    if (IsBlockTable() && writeEHeader_ && !headerBytes_.Empty() && record_->info.eKeyLength != 0 &&
        cache != nullptr) {
        memcpy(out->eKey.bytes, record_->info.eKey, sizeof(out->eKey.bytes));
        if (!cache->IsFileResident(&out->eKey)) {
            out->cache = cache;
            out->data = headerBytes_.Data();
            out->size = headerBytes_.Size();
            return true;
        }
    }
    headerBytes_.Release();
    return false;
}

// The outcome of the store is merged into the stream's result, and only now may the header bytes
// go, as the write read from them.
void quonLooseFileStreamer::HeaderStored(quonResult result) {
    if (result != QUON_RESULT_SUCCESS) {
        char keyText[33];
        zcKeyToHexString(keyText, record_->info.eKey);
        QUON_LOG(4, "Failed to write streamed loose file eHeader data for key '%s'. Error (%u): %s",
                 keyText, result, quonResultText[result]);
        Merge(result);
    }
    headerBytes_.Release();
}

void quonLooseFileStreamer::StoreEncodingHeader() {
    quonKeptHeader kept;
    if (KeepsHeader(&kept))
        HeaderStored(kept.cache->ReserveAndWrite(&kept.eKey, kept.data, kept.size));
}

// Closes the handle, then turns what is known into a result and bad spans, and posts the
// completion last, when both are final.
void quonLooseFileStreamer::Finish() {
    handle_.Reset();
    if (IsBlockTable()) {
        // Comes before result_ is tested below, since a failed store can change it and so keep the
        // file from being finished.
        StoreEncodingHeader();
        if (failed_) {
            badSpans_.Add(eSpan_);
        } else if (encodedPos_ < SpanEnd()) {
            // The first recorded error is kept; being cut short is reported only for a stream that
            // was good so far. With span {0, 1000} and encodedPos_ at 640, the missing span is
            // {640, 360}.
            if (result_ == QUON_RESULT_SUCCESS) result_ = QUON_RESULT_TRUNCATED;
            badSpans_.Add(quonSpan{encodedPos_, SpanEnd() - encodedPos_});
        }
    } else {
        const uint32_t encodedSize = record_->info.encodedSize;
        if (encodedPos_ != encodedSize && result_ == QUON_RESULT_SUCCESS) {
            result_ = QUON_RESULT_TRUNCATED;
        }
        // The digest means something only when all bytes have passed through it. A key shorter
        // than 16 bytes is compared on its own length, so a 9-byte key checks the first 9 digest
        // bytes.
        if (!failed_ && encodedPos_ == encodedSize) {
            uint8_t digest[16];
            md5_.Final(digest);
            const uint32_t keyBytes = record_->info.eKeyLength < 16 ? record_->info.eKeyLength : 16;
            if (memcmp(digest, record_->info.eKey, keyBytes) != 0) DataError();
        }
        if (result_ != QUON_RESULT_SUCCESS) {
            // One codec over the whole content gives no smaller unit that could be checked, so any
            // error marks the entire encoded file as bad.
            badSpans_.Add(quonSpan{0, encodedSize});
            // The bytes went out before the whole file could be checked: none
            // of them stays recorded resident.
            storage_->MarkNonResident(record_, 0, writePos_);
        }
    }
    if (finishesFile_ && result_ == QUON_RESULT_SUCCESS) {
        // A header handed in was not checked here against the encoding key.
        const bool checked = (!IsBlockTable() || ownsHeader_) && record_->info.eKeyLength >= 9;
        // True only if the content was also written without a gap from offset 0. A stream whose
        // content span starts at 4096 leaves inOrder_ at 0, so its file is finished as not
        // verified.
        const bool verified = checked && plainDecode_ && inOrder_ == record_->info.contentSize;
        result_ = storage_->FinishFile(record_, verified, newTemporary_);
        // Set only when the stream itself was good, which lets the caller tell a failed finish
        // from bad or missing data.
        fileFinishFailed_ = result_ != QUON_RESULT_SUCCESS;
    }
    PostCompletion();
}

// The completion receives a pointer into the streamer's own span list, so the streamer must stay
// in place while the callback reads it.
void quonLooseFileStreamer::RunCompletion() {
    badSpans_.MergeAdjacent();
    completion_(user_, result_, badSpans_.Data(), badSpans_.Count(), badSpans_.TotalBytes());
}
