/*
 * Each codec here turns encoded bytes into plain ones, or back, in whatever pieces the caller can
 * offer. Every Process call zeroes its two counts first and then reports how much it wrote and
 * used, so success with both at zero means it needs more input or more output room. Unused input
 * must be offered again at the front of the next call, since members carry the position between
 * calls. Encryption works in place on the input buffer, and its decoder can pass the decrypted
 * bytes on to an inner decoder made by the factories. LZ4HC and BCPack are refused as not
 * supported.
 */
#include "quon/src/codec/stream_codecs.h"

#include <cstring>

#include "core/zc/zc_log.h"

namespace {

inline uint32_t Min(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}

// Runs before any check, so that each early return already reports no progress. Both pointers are
// written without a test and must be valid.
quonResult Clear(uint32_t* produced, uint32_t* consumed) {
    *produced = 0;
    *consumed = 0;
    return QUON_RESULT_SUCCESS;
}

}  // namespace

// With expectLetter_ set, the first byte must be the codec letter. It counts as consumed but
// produces nothing, so 5 input bytes give 4 output bytes. No end is tracked here; the caller
// decides when the block is over.
quonResult quonUncompressedDecoder::Process(uint8_t* out, uint32_t outCapacity, uint8_t* in,
                                            uint32_t inLength, uint32_t* produced,
                                            uint32_t* consumed) {
    Clear(produced, consumed);
    if (!out || !in) return QUON_RESULT_INVALID_PARAMETER;
    if (expectLetter_) {
        // An empty first piece is no error: expectLetter_ stays set and the letter is checked when
        // a byte arrives.
        if (inLength == 0) return QUON_RESULT_SUCCESS;
        if (in[0] != 'N') {
            zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                               "Failed decode uncompressed: invalid uncompressed codec '%c'. "
                               "Expected '%c'",
                               in[0], 'N');
            return QUON_RESULT_DATA_ERROR;
        }
        // Cleared even if the output has no room, because the letter is reported as consumed and
        // will not be offered again.
        expectLetter_ = false;
        *consumed = 1;
        ++in;
        --inLength;
    }
    const uint32_t n = Min(inLength, outCapacity);
    // The memcpy needs input and output that do not overlap, unlike the memmove in the encoder.
    if (n) memcpy(out, in, n);
    copied_ += n;
    *produced = n;
    *consumed += n;
    return QUON_RESULT_SUCCESS;
}

// Writes the letter once, then copies. The letter takes output room but no input: 4 input bytes
// with an outCapacity of 4 give 4 produced and 3 consumed.
quonResult quonUncompressedEncoder::Process(uint8_t* out, uint32_t outCapacity, uint8_t* in,
                                            uint32_t inLength, uint32_t* produced,
                                            uint32_t* consumed) {
    Clear(produced, consumed);
    if (!out || !in) return QUON_RESULT_INVALID_PARAMETER;
    if (writeLetter_) {
        if (outCapacity == 0) return QUON_RESULT_SUCCESS;
        out[0] = 'N';
        writeLetter_ = false;
        *produced = 1;
        ++out;
        --outCapacity;
    }
    const uint32_t n = Min(inLength, outCapacity);
    if (n) memmove(out, in, n);
    // Finished() compares this count with total_ for equality, and the copy does not stop at
    // total_, so the caller must not offer more than the total.
    copied_ += n;
    *produced += n;
    *consumed = n;
    return QUON_RESULT_SUCCESS;
}

quonResult quonZLibDecoder::Init() {
    const quonResult result = quonZLibInflateInit(&stream_);
    // The destructor calls inflateEnd only when this is set, so a decoder whose Init failed can
    // still be deleted.
    initialised_ = result == QUON_RESULT_SUCCESS;
    return result;
}

quonZLibDecoder::~quonZLibDecoder() {
    if (!initialised_) return;
    if (inflateEnd(&stream_) == Z_STREAM_ERROR) {
        zcLogChannelPrintf(
            "quon", 4, __FILE__, __LINE__,
            "Error destroying zlib stream. Error (%u): Stream state was inconsistent",
            unsigned(Z_STREAM_ERROR));
    }
}

// Feeds inflate whatever input and room there is. consumedTotal_ includes the letter, so expected_
// must count it too: a letter plus 9 stream bytes means an expected_ of 10.
quonResult quonZLibDecoder::Process(uint8_t* out, uint32_t outCapacity, uint8_t* in,
                                    uint32_t inLength, uint32_t* produced, uint32_t* consumed) {
    Clear(produced, consumed);
    if (!out || !in) return QUON_RESULT_INVALID_PARAMETER;
    if (expectLetter_) {
        if (inLength == 0) return QUON_RESULT_SUCCESS;
        if (in[0] != 'Z') {
            zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                               "Failed decode zlib: invalid zlib codec '%c'. Expected '%c'", in[0],
                               'Z');
            return QUON_RESULT_DATA_ERROR;
        }
        expectLetter_ = false;
        *consumed = 1;
        ++consumedTotal_;
        // With the letter alone there is nothing for inflate yet, so the call ends with one byte
        // consumed.
        if (inLength == 1) return QUON_RESULT_SUCCESS;
        ++in;
        --inLength;
    }
    // No input while encoded bytes are still due means wait. Once all expected bytes are consumed,
    // an empty call goes on to inflate, because output that did not fit earlier may still be held
    // inside it and has to be drained.
    if (inLength == 0 && consumedTotal_ < expected_ && !ended_) return QUON_RESULT_SUCCESS;
    if (ended_) {
        // Bytes offered after the end of the stream do not belong to it.
        if (inLength == 0) return QUON_RESULT_SUCCESS;
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Failed decode zlib: encoded data is malformed.");
        return QUON_RESULT_DATA_ERROR;
    }
    stream_.next_in = in;
    stream_.avail_in = inLength;
    stream_.next_out = out;
    stream_.avail_out = outCapacity;
    const int code = inflate(&stream_, Z_PARTIAL_FLUSH);
    const uint32_t used = inLength - stream_.avail_in;
    *produced = outCapacity - stream_.avail_out;
    *consumed += used;
    consumedTotal_ += used;
    // Bytes behind the end of the stream are left unconsumed by this call, which still succeeds;
    // offering them again then fails through the ended_ test above.
    if (code == Z_STREAM_END) {
        ended_ = true;
    } else if (code != Z_OK && !(code == Z_BUF_ERROR && (*produced == 0 && used == 0))) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Failed decode zlib: encoded data is malformed.");
        return QUON_RESULT_DATA_ERROR;
    }
    return QUON_RESULT_SUCCESS;
}

quonResult quonZLibEncoder::Init(int32_t level, int32_t windowBits) {
    const quonResult result = quonZLibDeflateInit(&stream_, level, windowBits);
    initialised_ = result == QUON_RESULT_SUCCESS;
    return result;
}

quonZLibEncoder::~quonZLibEncoder() {
    if (!initialised_) return;
    // deflateEnd answers Z_DATA_ERROR when a stream is dropped before its end. An abandoned
    // encoder is normal, so only an inconsistent state is logged.
    if (deflateEnd(&stream_) == Z_STREAM_ERROR) {
        zcLogChannelPrintf(
            "quon", 4, __FILE__, __LINE__,
            "Error destroying zlib stream. Error (%u): Stream state was inconsistent",
            unsigned(Z_STREAM_ERROR));
    }
}

// Compresses exactly total_ bytes. Input that deflate has taken is kept in held_ and reported as
// consumed only when the output it caused has been written, so the caller sees the same bytes at
// the front of its input until then.
quonResult quonZLibEncoder::Process(uint8_t* out, uint32_t outCapacity, uint8_t* in,
                                    uint32_t inLength, uint32_t* produced, uint32_t* consumed) {
    Clear(produced, consumed);
    if (!out || !in) return QUON_RESULT_INVALID_PARAMETER;
    if (writeLetter_) {
        if (outCapacity == 0) return QUON_RESULT_SUCCESS;
        out[0] = 'Z';
        writeLetter_ = false;
        *produced = 1;
        ++out;
        --outCapacity;
    }
    if (finished_ || outCapacity == 0) return QUON_RESULT_SUCCESS;
    uint32_t offered = 0;
    // While output is pending, the input still begins with bytes deflate already took. Offering
    // them again would compress them twice, so such a call passes no input and only drains.
    if (!outputPending_) {
        offered = Min(inLength, total_ - consumed_);
        // Without input there is nothing to do before the end. A total_ of 0 falls through
        // instead, so that Z_FINISH writes the stream for empty data.
        if (offered == 0 && consumed_ < total_) return QUON_RESULT_SUCCESS;
    }
    // Counts held bytes as well. With total_ 100, consumed_ 60 and 40 offered, the sum is 100 and
    // deflate gets Z_FINISH. If it took all 40 but ran out of room, the next call adds 60 + 40 + 0
    // and still passes Z_FINISH, as zlib requires until the stream ends.
    const bool last = consumed_ + held_ + offered == total_;
    stream_.next_in = in;
    stream_.avail_in = offered;
    stream_.next_out = out;
    stream_.avail_out = outCapacity;
    const int code = deflate(&stream_, last ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR only says that no progress was possible, for example when a draining call finds
    // nothing left to write. The held input is then released below.
    if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__, "Failed encode zlib: internal error.");
        return QUON_RESULT_DATA_ERROR;
    }
    *produced += outCapacity - stream_.avail_out;
    held_ += offered - stream_.avail_in;
    if (code == Z_STREAM_END) finished_ = true;
    if (stream_.avail_out == 0 && !finished_) {
        // The output filled before deflate was done: report the input only
        // once its output has been written out.
        outputPending_ = true;
        return QUON_RESULT_SUCCESS;
    }
    outputPending_ = false;
    *consumed = held_;
    consumed_ += held_;
    held_ = 0;
    return QUON_RESULT_SUCCESS;
}

// The member defaults describe a block that starts with its header and whose inner codec is named
// by a letter. InitUnframed switches to the other mode.
quonEncryptionDecoder::quonEncryptionDecoder(uint32_t encodedSize, uint32_t blockIndex,
                                             quonKeyGetterFunc keyGetter, void* user,
                                             bool decodeInner)
    : encodedSize_(encodedSize),
      blockIndex_(blockIndex),
      keyGetter_(keyGetter),
      user_(user),
      decodeInner_(decodeInner) {}

quonEncryptionDecoder::~quonEncryptionDecoder() {
    delete inner_;
    memset(key_, 0, sizeof(key_));
}

// Must be called before the first Process. It sets up the key and cipher state that ParseHeader
// would otherwise take from the header, and leaves headerSize_ at 0, so all encodedSize_ bytes
// count as payload.
quonResult quonEncryptionDecoder::InitUnframed(const quonEncryptionParams& params,
                                               quonEncodingKind innerKind) {
    if (!quonEncryptionFetchKey(keyGetter_, user_, params.keyId, key_)) {
        return QUON_RESULT_MISSING_ENCRYPTION_KEY;
    }
    uint8_t nonce[8];
    quonEncryptionNonce(nonce, params.iv, params.ivLength, blockIndex_);
    quonSalsa20Init(&state_, key_, nonce, 0);
    headerExpected_ = false;
    headerSize_ = 0;
    innerByLetter_ = false;
    innerKind_ = innerKind;
    decodeInner_ = true;
    return QUON_RESULT_SUCCESS;
}

quonResult quonEncryptionDecoder::HeaderTooLong(uint32_t needed) const {
    zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                       "Failed to read encryption header size: buffer too small to contain "
                       "header. Expected at least %u bytes, but got %u",
                       needed, encodedSize_);
    return QUON_RESULT_DATA_ERROR;
}

// Answers success with *headerSize at 0 while the header is incomplete. Nothing is consumed then,
// and the next call parses again from the first byte, so the caller has to gather the whole header
// in one buffer.
quonResult quonEncryptionDecoder::ParseHeader(const uint8_t* in, uint32_t inLength,
                                              uint32_t* headerSize) {
    *headerSize = 0;
    // A block shorter than its header can never deliver the rest of it.
    if (encodedSize_ < kQuonEncryptionHeaderBaseSize)
        return HeaderTooLong(kQuonEncryptionHeaderBaseSize);
    if (inLength < kQuonEncryptionHeaderBaseSize) return QUON_RESULT_SUCCESS;
    uint32_t ivLength = 0;
    const quonResult checked = quonEncryptionCheckHeader(in, keyGetter_, user_, key_, &ivLength);
    if (checked != QUON_RESULT_SUCCESS) return checked;
    const uint32_t size = kQuonEncryptionHeaderBaseSize + ivLength;
    // Keeps encodedSize_ - headerSize_ from wrapping below zero when Process works out the payload
    // size.
    if (size > encodedSize_) return HeaderTooLong(size);
    if (inLength < size) return QUON_RESULT_SUCCESS;
    // The algorithm byte follows the IV: with a 4-byte IV it lies at offset 15.
    if (!quonEncryptionCheckAlgorithm(in[11 + ivLength])) return QUON_RESULT_DATA_ERROR;
    memcpy(iv_, in + 11, ivLength);
    uint8_t nonce[8];
    // The block index goes into the nonce, so a block decrypts correctly only under the index it
    // was encrypted with.
    quonEncryptionNonce(nonce, iv_, ivLength, blockIndex_);
    quonSalsa20Init(&state_, key_, nonce, 0);
    *headerSize = size;
    return QUON_RESULT_SUCCESS;
}

// Called with the first decrypted byte, which is read as a letter only when innerByLetter_ is set.
// The byte is not used up here: the inner decoder sees it again and checks it, so the remaining
// size includes it.
quonResult quonEncryptionDecoder::CreateInner(uint8_t first) {
    quonResult result = QUON_RESULT_SUCCESS;
    const uint32_t remaining = encodedSize_ - headerSize_;
    quonEncodingKind kind = innerKind_;
    if (innerByLetter_) kind = quonPlainKindOfLetter(first);
    // False means the kind has no plain decoder. A bad letter comes from the data, while a bad
    // kind was passed in by the caller, hence the two different errors.
    if (!quonCreatePlainDecoder(kind, remaining, innerByLetter_, &inner_, &result))
        return innerByLetter_ ? QUON_RESULT_DATA_ERROR : QUON_RESULT_INVALID_PARAMETER;
    return result;
}

// 'E' is not among the letters, so an encrypted block inside another one ends as a data error in
// CreateInner.
quonEncodingKind quonPlainKindOfLetter(uint8_t letter) {
    return letter == 'N'   ? QUON_ENCODING_KIND_NONE
           : letter == 'Z' ? QUON_ENCODING_KIND_ZLIB
           : letter == '4' ? QUON_ENCODING_KIND_LZ4HC
                           : QUON_ENCODING_KIND_INVALID;
}

// True means that the kind was handled, not that a decoder exists; callers must look at *result as
// well.
bool quonCreatePlainDecoder(quonEncodingKind kind, uint32_t encodedSize, bool expectLetter,
                            quonCodecStreamer** decoder, quonResult* result) {
    *result = QUON_RESULT_SUCCESS;
    switch (kind) {
        case QUON_ENCODING_KIND_NONE:
            *decoder = quonCreateUncompressedDecoder(expectLetter);
            break;
        case QUON_ENCODING_KIND_ZLIB:
            *decoder = quonCreateZLibDecoder(encodedSize, expectLetter, result);
            // Returns early to keep the specific zlib error, which the null test at the end would
            // replace with an unknown failure.
            if (*result != QUON_RESULT_SUCCESS) return true;
            break;
        case QUON_ENCODING_KIND_LZ4HC:
            // *decoder is not written on this path, so a caller that reads it afterwards has to
            // set it to null beforehand.
            quonLogLZ4HCDisabled();
            *result = QUON_RESULT_NOT_SUPPORTED;
            return true;
        default:
            return false;
    }
    if (!*decoder) *result = QUON_RESULT_UNKNOWN_FAILURE;
    return true;
}

// Parses the header once, decrypts payload in place, then decodes or copies it. Decrypted bytes
// that the output could not take remain in the caller's buffer as plain text, and they must be
// offered again unchanged: consumed_ and decrypted_ tell which of them to skip.
quonResult quonEncryptionDecoder::Process(uint8_t* out, uint32_t outCapacity, uint8_t* in,
                                          uint32_t inLength, uint32_t* produced,
                                          uint32_t* consumed) {
    Clear(produced, consumed);
    if (!out || !in) return QUON_RESULT_INVALID_PARAMETER;
    uint32_t headerBytes = 0;
    if (headerExpected_) {
        const quonResult result = ParseHeader(in, inLength, &headerBytes);
        if (result != QUON_RESULT_SUCCESS || headerBytes == 0) return result;
        headerExpected_ = false;
        headerSize_ = headerBytes;
        in += headerBytes;
        inLength -= headerBytes;
    }
    // From here on all positions are relative to the payload. Input beyond the block is cut off
    // and left unconsumed.
    const uint32_t payload = encodedSize_ - headerSize_;
    inLength = Min(inLength, payload - consumed_);
    // Bytes [0, ready) of the offered input are decrypted already.
    const uint32_t ready = decrypted_ - consumed_;
    if (inLength > ready) {
        const uint32_t fresh = inLength - ready;
        const uint32_t left = payload - decrypted_;
        // Salsa20 makes its keystream in 64-byte blocks, so only the end of the payload may be
        // decrypted as a partial block. With 1000 bytes left and 100 fresh, 64 are decrypted and
        // 36 wait; with 100 left, all 100 are. An offer of 50 fresh bytes before the end decrypts
        // nothing, so the caller must be able to gather at least 64.
        const uint32_t n = fresh >= left ? left : fresh & ~63u;
        quonSalsa20Xor(&state_, in + ready, n);
        decrypted_ += n;
    }
    const uint32_t available = decrypted_ - consumed_;
    uint32_t used = 0;
    if (decodeInner_) {
        if (!inner_ && available > 0) {
            const quonResult result = CreateInner(in[0]);
            if (result != QUON_RESULT_SUCCESS) return result;
        }
        // Runs even when no decrypted input is left, since the inner zlib decoder may still hold
        // output to drain.
        if (inner_) {
            const quonResult result =
                inner_->Process(out, outCapacity, in, available, produced, &used);
            if (result != QUON_RESULT_SUCCESS) return result;
        }
    } else {
        // Without inner decoding the decrypted block leaves as it is, with its codec letter still
        // in front.
        used = Min(available, outCapacity);
        if (used) memmove(out, in, used);
        *produced = used;
    }
    consumed_ += used;
    *consumed = headerBytes + used;
    return QUON_RESULT_SUCCESS;
}

// At most 8 IV bytes are kept, and the header carries that reduced length. The key name and IV are
// copied, so the caller's buffers need not outlive the call; iv is not read when the length is 0.
quonEncryptionEncoder::quonEncryptionEncoder(uint32_t dataSize, uint32_t blockIndex,
                                             const uint8_t keyName[8], const uint8_t* iv,
                                             uint32_t ivLength, quonKeyGetterFunc keyGetter,
                                             void* user, bool writeHeader)
    : dataSize_(dataSize),
      blockIndex_(blockIndex),
      ivLength_(ivLength > 8 ? 8 : ivLength),
      keyGetter_(keyGetter),
      user_(user),
      writeHeader_(writeHeader) {
    memcpy(keyName_, keyName, 8);
    if (ivLength_) memcpy(iv_, iv, ivLength_);
}

quonEncryptionEncoder::~quonEncryptionEncoder() {
    memset(key_, 0, sizeof(key_));
}

// Must succeed before Process is called, because the cipher state is set up here.
quonResult quonEncryptionEncoder::Init() {
    if (!keyGetter_) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Failed to encrypt data: no key getter was specified");
        return QUON_RESULT_MISSING_ENCRYPTION_KEY;
    }
    if (!quonEncryptionFetchKey(keyGetter_, user_, keyName_, key_)) {
        return QUON_RESULT_MISSING_ENCRYPTION_KEY;
    }
    uint8_t nonce[8];
    quonEncryptionNonce(nonce, iv_, ivLength_, blockIndex_);
    quonSalsa20Init(&state_, key_, nonce, 0);
    return QUON_RESULT_SUCCESS;
}

// Mirrors the decoder: the input is encrypted in place and then copied out. If 128 bytes are
// encrypted but only 100 fit, the last 28 stay in the caller's buffer as cipher text and must be
// offered again unchanged; the next call sees them as ready and does not encrypt them twice.
quonResult quonEncryptionEncoder::Process(uint8_t* out, uint32_t outCapacity, uint8_t* in,
                                          uint32_t inLength, uint32_t* produced,
                                          uint32_t* consumed) {
    Clear(produced, consumed);
    if (!out || !in) return QUON_RESULT_INVALID_PARAMETER;
    if (writeHeader_) {
        // The header is written whole or not at all, so the output buffer must hold at least
        // HeaderSize() bytes before anything happens.
        if (outCapacity < HeaderSize()) return QUON_RESULT_SUCCESS;
        out[0] = 'E';
        out[1] = 8;
        memcpy(out + 2, keyName_, 8);
        out[10] = static_cast<uint8_t>(ivLength_);
        if (ivLength_) memcpy(out + 11, iv_, ivLength_);
        out[11 + ivLength_] = 'S';
        writeHeader_ = false;
        *produced = HeaderSize();
        out += HeaderSize();
        outCapacity -= HeaderSize();
    }
    if (dataSize_) inLength = Min(inLength, dataSize_ - consumed_);
    if (dataSize_ && consumed_ == dataSize_) return QUON_RESULT_SUCCESS;
    const uint32_t ready = encrypted_ - consumed_;
    if (inLength > ready) {
        const uint32_t fresh = inLength - ready;
        uint32_t n = fresh & ~63u;
        // Whole 64-byte blocks are encrypted until the known end is reached. With dataSize_ 100
        // and 100 fresh bytes all are taken; with dataSize_ 1000 only 64 are. When the size is
        // unknown, a piece of fewer than 64 fresh bytes is encrypted as it stands.
        if (dataSize_ ? encrypted_ + fresh == dataSize_ : fresh < 64) n = fresh;
        quonSalsa20Xor(&state_, in + ready, n);
        encrypted_ += n;
    }
    const uint32_t n = Min(encrypted_ - consumed_, outCapacity);
    // The copy is skipped when the caller encrypts into its own input buffer. The shift by a
    // header just written makes the pointers differ, and memmove then copes with overlap.
    if (n && out != in) memmove(out, in, n);
    consumed_ += n;
    *produced += n;
    *consumed = n;
    return QUON_RESULT_SUCCESS;
}

quonResult quonLZ4HCDecoder::Process(uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t* produced,
                                     uint32_t* consumed) {
    Clear(produced, consumed);
    quonLogLZ4HCDisabled();
    return QUON_RESULT_NOT_SUPPORTED;
}

quonResult quonLZ4HCEncoder::Process(uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t* produced,
                                     uint32_t* consumed) {
    Clear(produced, consumed);
    quonLogLZ4HCDisabled();
    return QUON_RESULT_NOT_SUPPORTED;
}

// Both pointers must be aligned to 8 bytes. A call with too little input or room succeeds without
// progress, and the refusal comes only once the whole block could be handled.
quonResult quonBCPackDecoder::Process(uint8_t* out, uint32_t outCapacity, uint8_t* in,
                                      uint32_t inLength, uint32_t* produced, uint32_t* consumed) {
    Clear(produced, consumed);
    if (!out || !in || reinterpret_cast<uintptr_t>(out) % 8 ||
        reinterpret_cast<uintptr_t>(in) % 8) {
        return QUON_RESULT_INVALID_PARAMETER;
    }
    if (inLength < encodedSize_ || outCapacity < offered_) return QUON_RESULT_SUCCESS;
    return QUON_RESULT_NOT_SUPPORTED;
}

// Same checks as the decoder, except that the room needed is measured by the input offered in this
// call.
quonResult quonBCPackEncoder::Process(uint8_t* out, uint32_t outCapacity, uint8_t* in,
                                      uint32_t inLength, uint32_t* produced, uint32_t* consumed) {
    Clear(produced, consumed);
    if (!out || !in || reinterpret_cast<uintptr_t>(out) % 8 ||
        reinterpret_cast<uintptr_t>(in) % 8) {
        return QUON_RESULT_INVALID_PARAMETER;
    }
    if (inLength < inputSize_ || outCapacity < inLength) return QUON_RESULT_SUCCESS;
    return QUON_RESULT_NOT_SUPPORTED;
}

// The caller owns the returned decoder and deletes it, as with the other factories below.
quonCodecStreamer* quonCreateUncompressedDecoder(bool expectLetter) {
    return new quonUncompressedDecoder(expectLetter);
}

quonCodecStreamer* quonCreateZLibDecoder(uint32_t expectedEncodedSize, bool expectLetter,
                                         quonResult* result) {
    auto* decoder = new quonZLibDecoder(expectedEncodedSize, expectLetter);
    if (!decoder) {
        *result = QUON_RESULT_UNKNOWN_FAILURE;
        return nullptr;
    }
    *result = decoder->Init();
    if (*result != QUON_RESULT_SUCCESS) {
        // Deleting after a failed Init is fine because the destructor skips inflateEnd while
        // initialised_ is false.
        delete decoder;
        return nullptr;
    }
    return decoder;
}

// windowBits goes to Init as given, and totalInput must be the exact input size, since the encoder
// ends its stream at that count.
quonCodecStreamer* quonCreateZLibEncoder(uint32_t totalInput, int32_t level, int32_t windowBits,
                                         bool writeLetter, quonResult* result) {
    auto* encoder = new quonZLibEncoder(totalInput, writeLetter);
    if (!encoder) {
        *result = QUON_RESULT_UNKNOWN_FAILURE;
        return nullptr;
    }
    *result = encoder->Init(level, windowBits);
    if (*result != QUON_RESULT_SUCCESS) {
        delete encoder;
        return nullptr;
    }
    return encoder;
}

// Makes a decoder for a block with a header. The key is not fetched here, so a missing one shows
// up in Process rather than in this call.
quonCodecStreamer* quonCreateEncryptionDecoder(uint32_t encodedSize, uint32_t blockIndex,
                                               quonKeyGetterFunc keyGetter, void* user,
                                               bool decodeInner) {
    return new quonEncryptionDecoder(encodedSize, blockIndex, keyGetter, user, decodeInner);
}
