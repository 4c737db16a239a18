/*
 * Decodes or decrypts encoded files piece by piece: each Process call reports how much it made and
 * took, and success with both counts at zero means waiting for input or room, or having finished.
 * quonFileStreamDecoder settles the layout in Start, then either runs one decoder over the whole
 * file or steps through the block table with a fresh quonBlockStreamDecoder per block.
 * quonFileStreamDecrypter walks such a table too, but removes just the encryption and rewrites the
 * entries as it goes, so that a new header can follow the last block.
 */
#include "quon/src/codec/codec_stream.h"

#include <cstring>
#include <new>

#include "core/zc/zc_log.h"
#include "quon/src/codec/codec_text.h"
#include "quon/src/codec/stream_codecs.h"

namespace {

void LogBlockSize(uint32_t block, uint32_t produced, uint32_t expected) {
    zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                       "Failed decode block (%u): decoded %u bytes, but expected %u", block,
                       produced, expected);
}

}  // namespace

quonBlockStreamDecoder::~quonBlockStreamDecoder() {
    delete inner_;
}

// With byLetter the codec stays open until Process sees the first byte, and the e-spec is not
// looked at. Without it the e-spec must be non-empty and picks the codec at once, for data that
// has no letter in front.
quonResult quonBlockStreamDecoder::Initialize(uint32_t blockIndex, uint32_t encodedSize,
                                              const char* eSpec, const char* eSpecEnd,
                                              quonKeyGetterFunc keyGetter, void* user,
                                              bool byLetter) {
    blockIndex_ = blockIndex;
    encodedSize_ = encodedSize;
    keyGetter_ = keyGetter;
    user_ = user;
    chooseOnFirstByte_ = byLetter;
    if (byLetter) return QUON_RESULT_SUCCESS;
    if (!eSpec || !*eSpec) return QUON_RESULT_INVALID_PARAMETER;
    eSpecEnd = quonESpecEnd(eSpec, eSpecEnd);
    quonResult result = QUON_RESULT_SUCCESS;
    const quonEncodingKind kind = quonESpecGetEncodingKind(eSpec, eSpecEnd);
    // True means the kind was a plain codec and result tells how its creation went; false leaves
    // the kind to the switch below. The false argument stands for data without a codec letter,
    // where Choose passes true.
    if (quonCreatePlainDecoder(kind, encodedSize, false, &inner_, &result)) return result;
    switch (kind) {
        case QUON_ENCODING_KIND_ENCRYPTION: {
            quonEncryptionParams params;
            result = quonESpecParseEncryption(eSpec, eSpecEnd, &params);
            if (result != QUON_RESULT_SUCCESS) return result;
            auto* decoder =
                new quonEncryptionDecoder(encodedSize, blockIndex, keyGetter, user, true);
            if (!decoder) return QUON_RESULT_UNKNOWN_FAILURE;
            // Stored before InitUnframed runs, so that the destructor frees the decoder if that
            // call fails.
            inner_ = decoder;
            return decoder->InitUnframed(
                params, quonESpecGetEncodingKind(params.nestedBegin, params.nestedEnd));
        }
        default:
            zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                               "Failed decode block (%u): unknown encoding type", blockIndex);
            return QUON_RESULT_INVALID_PARAMETER;
    }
}

// Turns the codec letter into inner_. The letter is just looked at here: Process hands on the same
// bytes from in[0], and the chosen decoder takes the letter itself and counts it as consumed.
quonResult quonBlockStreamDecoder::Choose(uint8_t letter) {
    quonResult result = QUON_RESULT_SUCCESS;
    if (quonCreatePlainDecoder(quonPlainKindOfLetter(letter), encodedSize_, true, &inner_, &result))
        return result;
    switch (letter) {
        case 'E':
            inner_ =
                quonCreateEncryptionDecoder(encodedSize_, blockIndex_, keyGetter_, user_, true);
            break;
        case 'F':
            zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                               "Failed decode block (%u): recursive block encoding is no longer "
                               "supported",
                               blockIndex_);
            return QUON_RESULT_NOT_SUPPORTED;
        default:
            quonLogUnknownBlockCodec(blockIndex_, &letter);
            return QUON_RESULT_DATA_ERROR;
    }
    return inner_ ? QUON_RESULT_SUCCESS : QUON_RESULT_UNKNOWN_FAILURE;
}

quonResult quonBlockStreamDecoder::Process(uint8_t* out, uint32_t outCapacity, uint8_t* in,
                                           uint32_t inLength, uint32_t* produced,
                                           uint32_t* consumed) {
    *produced = *consumed = 0;
    if (!out || !in) return QUON_RESULT_INVALID_PARAMETER;
    if (chooseOnFirstByte_) {
        // No letter to go by yet, so the flag stays set and the next call tries again. A block of
        // encoded size zero never gets past this point, and BlockStep can finish it without a
        // codec.
        if (inLength == 0) return QUON_RESULT_SUCCESS;
        const quonResult result = Choose(in[0]);
        if (result != QUON_RESULT_SUCCESS) return result;
        chooseOnFirstByte_ = false;
    }
    if (!inner_) return QUON_RESULT_INVALID_PARAMETER;
    const quonResult result = inner_->Process(out, outCapacity, in, inLength, produced, consumed);
    consumedTotal_ += *consumed;
    return result;
}

// Params is copied, but the e-spec text and a given header are only pointed to, so both must
// outlive the decoder. headerGiven_ is kept apart from header_ because Start also points header_
// at a header it has parsed itself.
quonFileStreamDecoder::quonFileStreamDecoder(const Params& params)
    : params_(params), headerGiven_(params.header != nullptr) {
    kind_ = params.eSpec && *params.eSpec ? quonESpecGetEncodingKind(params.eSpec, nullptr)
                                          : QUON_ENCODING_KIND_BLOCK_TABLE;
    header_ = params.header;
}

quonFileStreamDecoder::~quonFileStreamDecoder() {
    delete blockDecoder_;
    delete inner_;
    quonEncodingHeaderDestroy(ownedHeader_);
}

// Works out the layout and reports the header or frame bytes it used up. When too little input has
// arrived it returns success with initialising_ still set and nothing consumed, so Process calls
// it again with the same bytes and more.
quonResult quonFileStreamDecoder::Start(uint8_t* in, uint32_t inLength, uint32_t* consumed) {
    *consumed = 0;
    const quonSpan& eSpan = params_.eSpan;
    encodedPosition_ = eSpan.offset;
    if (kind_ == QUON_ENCODING_KIND_BLOCK_TABLE && !params_.framed) {
        if (!headerGiven_) {
            uint32_t headerSize = 0;
            quonResult result = QUON_RESULT_SUCCESS;
            ownedHeader_ = quonEncodingHeaderCreate(params_.eKey, params_.keySize, in, inLength,
                                                    &headerSize, &result);
            if (result == QUON_RESULT_NOT_AVAILABLE) return QUON_RESULT_SUCCESS;  // wait for more
            if (!ownedHeader_) return result;
            header_ = ownedHeader_;
            *consumed = headerSize;
            block_ = 0;
            endBlock_ = header_->blockCount;
            decodedPosition_ = 0;
        } else {
            // The input holds no header here; it starts with the blocks that eSpan covers. The
            // lookup by encoded offsets gives those blocks, with e and c as their encoded and
            // decoded ranges.
            uint32_t first = 0, last = 0;
            quonSpan e{}, c{};
            const quonResult result =
                quonEncodingHeaderFindSpan(header_, eSpan, true, 0, 0, &first, &last, &e, &c);
            if (result != QUON_RESULT_SUCCESS) return result;
            const quonSpan& want = params_.cSpan;
            // eSpan has to begin at a block start, and the wanted content has to lie inside what
            // these blocks decode to. With 1024-byte blocks 0 to 2, c runs from 0 to 3072, so
            // content from 1000 of size 1500 ends at 2500 and passes. The sums are 64-bit so that
            // they cannot wrap.
            if (e.offset != eSpan.offset || want.size > c.size || want.offset < c.offset ||
                (want.size == c.size && want.offset != c.offset) ||
                uint64_t(want.offset) + want.size > uint64_t(c.offset) + c.size) {
                return QUON_RESULT_INVALID_PARAMETER;
            }
            block_ = first;
            endBlock_ = last + 1;
            // This is the start of the first block, not of the wanted content; BlockStep decodes
            // and drops the bytes between the two.
            decodedPosition_ = c.offset;
        }
        initialising_ = false;
        encodedPosition_ += *consumed;
        return QUON_RESULT_SUCCESS;
    }
    // A framed file: "KVTE", a zero header size, then one lettered block.
    const bool framed = params_.framed;
    if (!headerGiven_ && eSpan.size >= 8) {
        // Bare data waits for eight bytes as well, although none are consumed for it. Bare data
        // with a total size below eight does not enter this branch and so does not wait.
        if (inLength < 8) return QUON_RESULT_SUCCESS;
        if (framed) {
            if (memcmp(in, "KVTE\0\0\0\0", 8) != 0) {
                zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                                   "QUONv2 file is missing the encoding header. Error (%u): %s", 0u,
                                   "success");
                return QUON_RESULT_DATA_ERROR;
            }
            *consumed = 8;
            // From here on the block's letter decides, whatever kind the e-spec named. Process
            // still tells this case from a real table, because inner_ is set below.
            kind_ = QUON_ENCODING_KIND_BLOCK_TABLE;
        }
    } else if (framed) {
        return QUON_RESULT_DATA_ERROR;  // too short to hold the frame
    }
    quonResult result = QUON_RESULT_SUCCESS;
    if (quonCreatePlainDecoder(kind_, eSpan.size, false, &inner_, &result)) {
        if (result != QUON_RESULT_SUCCESS) return result;
    } else
        switch (kind_) {
            case QUON_ENCODING_KIND_BCPACK: {
                uint32_t bcn = 0;
                if (quonESpecParseBCPack(params_.eSpec, nullptr, &bcn) != QUON_RESULT_SUCCESS) {
                    return QUON_RESULT_INVALID_PARAMETER;
                }
                inner_ = new quonBCPackDecoder(eSpan.size, inLength, bcn);
                break;
            }
            case QUON_ENCODING_KIND_ENCRYPTION:
            case QUON_ENCODING_KIND_BLOCK_TABLE: {
                auto* decoder = new quonBlockStreamDecoder();
                if (!decoder) return QUON_RESULT_UNKNOWN_FAILURE;
                inner_ = decoder;
                if (kind_ == QUON_ENCODING_KIND_ENCRYPTION) {
                    quonEncryptionParams params;
                    result = quonESpecParseEncryption(params_.eSpec, nullptr, &params);
                    if (result != QUON_RESULT_SUCCESS) return result;
                    result = decoder->Initialize(0, eSpan.size, params_.eSpec, nullptr,
                                                 params_.keyGetter, params_.keyUser, false);
                } else {
                    // The 8 frame bytes are already counted out, so a 108-byte file holds a
                    // 100-byte block. The subtraction cannot wrap: an unframed table has returned
                    // earlier and a framed file under 8 bytes was refused.
                    result = decoder->Initialize(0, eSpan.size - 8, nullptr, nullptr,
                                                 params_.keyGetter, params_.keyUser, true);
                }
                if (result != QUON_RESULT_SUCCESS) return result;
                break;
            }
            default:
                return QUON_RESULT_INVALID_PARAMETER;
        }
    if (!inner_) return QUON_RESULT_UNKNOWN_FAILURE;
    initialising_ = false;
    encodedPosition_ += *consumed;
    return QUON_RESULT_SUCCESS;
}

// Advances the current block by one decoder call. produced counts just the bytes of the wanted
// content, while decodedPosition_ and blockProduced_ also count those dropped before it.
quonResult quonFileStreamDecoder::BlockStep(uint8_t* out, uint32_t outCapacity, uint8_t* in,
                                            uint32_t inLength, uint32_t* produced,
                                            uint32_t* consumed) {
    *produced = *consumed = 0;
    if (block_ >= endBlock_) return QUON_RESULT_SUCCESS;
    const quonEncodingHeaderBlock& b = header_->blocks[block_];
    if (!blockDecoder_) {
        blockDecoder_ = new quonBlockStreamDecoder();
        if (!blockDecoder_) return QUON_RESULT_UNKNOWN_FAILURE;
        const quonResult result = blockDecoder_->Initialize(
            block_, b.encodedSize, nullptr, nullptr, params_.keyGetter, params_.keyUser, true);
        if (result != QUON_RESULT_SUCCESS) return result;
    }
    // The offer ends with the current block, so its decoder cannot run into the next block's
    // bytes, and the output is held to what the entry promises.
    uint32_t inOffer = quonMin(inLength, b.encodedSize - blockConsumed_);
    uint32_t limit = quonMin(outCapacity, b.decodedSize - blockProduced_);
    uint64_t skip = 0;
    if (headerGiven_) {
        // Take 1024-byte blocks and wanted content from 1000 of size 1500. At the start of block
        // 0, skip is 1000 and wanted is 2500, which does not limit the block. At the start of
        // block 2, decodedPosition_ is 2048 and wanted is 452, so decoding stops inside the block.
        const uint64_t start = params_.cSpan.offset;
        const uint64_t end = start + params_.cSpan.size;
        skip = decodedPosition_ < start ? start - decodedPosition_ : 0;
        const uint64_t wanted = end > decodedPosition_ ? end - decodedPosition_ : 0;
        if (wanted < limit) limit = static_cast<uint32_t>(wanted);
        const uint64_t eEnd = uint64_t(params_.eSpan.offset) + params_.eSpan.size;
        const uint64_t eLeft = eEnd > encodedPosition_ ? eEnd - encodedPosition_ : 0;
        if (eLeft < inOffer) inOffer = static_cast<uint32_t>(eLeft);
        // Once the span is complete nothing more is read. A block whose output
        // is complete still takes the rest of its bytes (a zlib trailer).
        if (wanted == 0) return QUON_RESULT_SUCCESS;
    }
    const uint32_t inRest = b.encodedSize - blockConsumed_;
    uint32_t made = 0, used = 0;
    const quonResult result = blockDecoder_->Process(out, limit, in, inOffer, &made, &used);
    if (result != QUON_RESULT_SUCCESS) return result;
    blockConsumed_ += used;
    blockProduced_ += made;
    decodedPosition_ += made;
    // Bytes before the requested offset were decoded only to get past them.
    const uint32_t discard = static_cast<uint32_t>(skip < made ? skip : made);
    // If 1024 bytes were made and 1000 are to be dropped, the last 24 move to the front of out.
    // With room for 64 that is filled each time, the first 15 steps drop everything and the
    // sixteenth keeps 24.
    if (discard && made > discard) memmove(out, out + discard, made - discard);
    *produced = made - discard;
    *consumed = used;
    // Both sides must finish before the next block, since either the last output or the last input
    // can come first. An entry with both sizes zero passes in one step. A step that moves nothing
    // is an error if the input is used up while room remains, or if the output is complete and the
    // whole rest of the input was offered; otherwise it is a wait. An entry promising 8 bytes for
    // 'N' and 3 stored bytes stalls with 5 to go and fails.
    const bool allIn = blockConsumed_ == b.encodedSize;
    const bool allOut = blockProduced_ == b.decodedSize;
    if (allIn && allOut) {
        delete blockDecoder_;
        blockDecoder_ = nullptr;
        blockConsumed_ = blockProduced_ = 0;
        ++block_;
    } else if (made == 0 && used == 0 &&
               ((allIn && limit > 0) || (allOut && inOffer > 0 && inOffer == inRest))) {
        // The block's bytes and its table entry disagree.
        LogBlockSize(block_, blockProduced_, b.decodedSize);
        return QUON_RESULT_DATA_ERROR;
    }
    return QUON_RESULT_SUCCESS;
}

// Repeats steps within one call, because a reader takes zero produced and zero consumed as a sign
// to wait, and a step that decodes only bytes to be dropped can look just like that.
quonResult quonFileStreamDecoder::Process(uint8_t* out, uint32_t outCapacity, uint8_t* in,
                                          uint32_t inLength, uint32_t* produced,
                                          uint32_t* consumed) {
    *produced = *consumed = 0;
    if (!out || !in) return QUON_RESULT_INVALID_PARAMETER;
    if (initialising_) {
        const quonResult result = Start(in, inLength, consumed);
        if (result != QUON_RESULT_SUCCESS) return result;
        if (initialising_) return QUON_RESULT_SUCCESS;
    }
    for (;;) {
        uint32_t made = 0, used = 0;
        uint8_t* at = out + *produced;
        const uint32_t room = outCapacity - *produced;
        quonResult result = QUON_RESULT_SUCCESS;
        // A framed file also has the block-table kind, so the missing inner_ is what marks a real
        // table.
        const bool table = !inner_ && kind_ == QUON_ENCODING_KIND_BLOCK_TABLE;
        // A table block that decodes to nothing still has to be read, also
        // when the output is full.
        const bool emptyBlock =
            table && block_ < endBlock_ && header_->blocks[block_].decodedSize == 0;
        if (room == 0 && !emptyBlock) break;
        // Bytes decoded before a requested span and finished empty blocks
        // are progress that the counts do not show.
        const uint64_t decodedBefore = decodedPosition_;
        const uint32_t blockBefore = block_;
        if (inner_) {
            result = inner_->Process(at, room, in + *consumed, inLength - *consumed, &made, &used);
        } else if (table) {
            result = BlockStep(at, room, in + *consumed, inLength - *consumed, &made, &used);
        }
        if (result != QUON_RESULT_SUCCESS) return result;
        *produced += made;
        *consumed += used;
        // BlockStep moves decodedPosition_ itself but leaves encodedPosition_ to this line, and
        // reads it to find the end of eSpan.
        encodedPosition_ += used;
        if (made == 0 && used == 0 && decodedPosition_ == decodedBefore && block_ == blockBefore) {
            break;
        }
    }
    return QUON_RESULT_SUCCESS;
}

quonBlockStreamDecrypter::~quonBlockStreamDecrypter() {
    delete decoder_;
}

quonResult quonBlockStreamDecrypter::Process(uint8_t* out, uint32_t outCapacity, uint8_t* in,
                                             uint32_t inLength, uint32_t* produced,
                                             uint32_t* consumed) {
    *produced = *consumed = 0;
    if (!out || !in) return QUON_RESULT_INVALID_PARAMETER;
    if (firstByte_) {
        if (inLength == 0) return QUON_RESULT_SUCCESS;
        if (in[0] != 'E') {
            zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                               "Failed decrypt block (%u): no encryption codec id detected",
                               blockIndex_);
            return QUON_RESULT_NOT_SUPPORTED;
        }
        // The false asks for the decrypted bytes as they are, where Choose passes true to have the
        // inner block decoded too.
        decoder_ = quonCreateEncryptionDecoder(encodedSize_, blockIndex_, keyGetter_, user_, false);
        if (!decoder_) return QUON_RESULT_UNKNOWN_FAILURE;
        firstByte_ = false;
    }
    const quonResult result = decoder_->Process(out, outCapacity, in, inLength, produced, consumed);
    consumedTotal_ += *consumed;
    return result;
}

quonFileStreamDecrypter::quonFileStreamDecrypter(const uint8_t eKey[16], uint8_t keySize,
                                                 HeaderCallback callback, void* callbackUser,
                                                 quonKeyGetterFunc keyGetter, void* keyUser)
    : keySize_(keySize),
      callback_(callback),
      callbackUser_(callbackUser),
      keyGetter_(keyGetter),
      keyUser_(keyUser) {
    memcpy(eKey_, eKey, 16);
}

quonFileStreamDecrypter::~quonFileStreamDecrypter() {
    delete decrypter_;
    quonEncodingHeaderDestroy(header_);
}

// Writes out the blocks without a header, since the new header depends on sizes and hashes that
// are complete only after the last block. header_ doubles as the working table: entries before
// block_ already describe the new blocks, the rest still describe the input.
quonResult quonFileStreamDecrypter::Process(uint8_t* out, uint32_t outCapacity, uint8_t* in,
                                            uint32_t inLength, uint32_t* produced,
                                            uint32_t* consumed) {
    *produced = *consumed = 0;
    if (!out || !in) return QUON_RESULT_INVALID_PARAMETER;
    if (initialising_) {
        quonResult result = QUON_RESULT_SUCCESS;
        header_ = quonEncodingHeaderCreate(eKey_, keySize_, in, inLength, &headerSize_, &result);
        if (result == QUON_RESULT_NOT_AVAILABLE) return QUON_RESULT_SUCCESS;
        if (!header_) return result;
        *consumed = headerSize_;
        initialising_ = false;
    }
    while (block_ < header_->blockCount) {
        quonEncodingHeaderBlock& b = header_->blocks[block_];
        if (b.encodedSize == 0) {
            // An empty block has no codec byte, so it cannot be an 'E' block.
            zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                               "Failed decrypt block (%u): no encryption codec id detected",
                               block_);
            return QUON_RESULT_NOT_SUPPORTED;
        }
        if (!decrypter_) {
            decrypter_ = new quonBlockStreamDecrypter(block_, b.encodedSize, keyGetter_, keyUser_);
            if (!decrypter_) return QUON_RESULT_UNKNOWN_FAILURE;
            md5_.Init();
            blockProduced_ = blockConsumed_ = 0;
        }
        uint32_t made = 0, used = 0;
        const uint32_t offer = quonMin(inLength - *consumed, b.encodedSize - blockConsumed_);
        const quonResult result = decrypter_->Process(out + *produced, outCapacity - *produced,
                                                      in + *consumed, offer, &made, &used);
        if (result != QUON_RESULT_SUCCESS) return result;
        // Hashed before *produced moves on, while out + *produced still points at this step's
        // bytes.
        md5_.Update(out + *produced, made);
        *produced += made;
        *consumed += used;
        blockProduced_ += made;
        blockConsumed_ += used;
        // The old encodedSize is needed for this test and for the offer above, so the entry is
        // rewritten only now. With 12 fixed encryption bytes and a 2-byte IV, an entry of 514
        // becomes 500.
        if (blockConsumed_ == b.encodedSize) {
            delete decrypter_;
            decrypter_ = nullptr;
            md5_.Final(b.hash);
            b.encodedSize = blockProduced_;
            ++block_;
            continue;
        }
        // Returning here, and not just leaving the loop, keeps the header back until the last
        // block is done.
        if (made == 0 && used == 0) return QUON_RESULT_SUCCESS;
    }
    if (!headerSent_ && callback_) {
        // Set before the callback runs, so a later call does not deliver the header again, even if
        // the callback failed.
        headerSent_ = true;
        // The new header is as large as the old one, as the block count and content hashes stay.
        // The bytes live only until the callback returns, so it must copy what it keeps.
        auto* bytes = static_cast<uint8_t*>(
            quonGetTemporaryAllocator()->AllocateAt(headerSize_, 8, __FILE__, __LINE__));
        if (!bytes) return QUON_RESULT_UNKNOWN_FAILURE;
        quonEncodingHeaderWrite(bytes, header_->blocks, header_->blockCount,
                                header_->contentHashes);
        const quonResult result = callback_(callbackUser_, bytes, headerSize_);
        quonGetTemporaryAllocator()->Free(bytes);
        return result;
    }
    return QUON_RESULT_SUCCESS;
}

// quonCodecStream's operator new is noexcept, so when it gives null the constructor is skipped and
// the null reaches the caller.
quonDecoderCodecStream* quonCreateDecoderCodecStream(const quonFileStreamDecoder::Params& params) {
    return new quonDecoderCodecStream(params);
}
