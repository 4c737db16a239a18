/*
 * Encodes content that arrives in pieces, writing encoded data to the caller's buffer and the file
 * header through a callback. quonFileStreamEncoder::Initialize picks the form from the e-spec: a
 * block table, a single lettered block in a frame, or a bare codec. Process then loops until
 * neither input nor output moves; for a table it goes through BlockStep, which opens a block,
 * feeds it and records its sizes and hashes. The table header depends on those values, so
 * FinishTable delivers it after the last block although it belongs in front.
 * quonBlockStreamEncoder handles one block, passing the inner codec's output through encryption
 * when the specifier asks for it.
 */
#include "quon/src/codec/file_stream_encoder.h"

#include <cstring>

#include "core/zc/zc_log.h"
#include "quon/src/codec/codec_text.h"
#include "quon/src/codec/stream_codecs.h"

quonBlockStreamEncoder::~quonBlockStreamEncoder() {
    delete codec_;
    delete encryption_;
}

// Builds the codec for one block or for the content inside an encrypted one. specifier is the part
// that selects the codec; wholeSpec is used just for the log, so that a bad nested specifier is
// reported with the full e-spec around it.
quonResult quonBlockStreamEncoder::CreateCodec(quonCodecStreamer** codec, quonEncodingKind* kind,
                                               uint32_t size, const char* specifier,
                                               const char* specEnd, const char* wholeSpec,
                                               const char* wholeSpecEnd, bool withLetter) {
    quonResult result = QUON_RESULT_SUCCESS;
    *kind = quonESpecGetEncodingKind(specifier, specEnd);
    switch (*kind) {
        case QUON_ENCODING_KIND_NONE:
            // Breaking out of the switch leads to the shared log line and refusal below, the same
            // path as an unknown kind.
            if (quonESpecIsNone(specifier, specEnd) != QUON_RESULT_SUCCESS) break;
            *codec = new quonUncompressedEncoder(withLetter, size);
            return *codec ? QUON_RESULT_SUCCESS : QUON_RESULT_UNKNOWN_FAILURE;
        case QUON_ENCODING_KIND_ZLIB: {
            quonZLibParams params;
            if (quonESpecParseZLib(specifier, specEnd, &params) != QUON_RESULT_SUCCESS) {
                return QUON_RESULT_INVALID_PARAMETER;
            }
            // The window depends on the size of this block, not of the file, so equal specifiers
            // may give different windows for blocks of different sizes.
            const int32_t bits =
                params.sizeDerivedWindow ? quonZLibWindowBitsForSize(size) : params.windowBits;
            *codec = quonCreateZLibEncoder(size, params.level, bits, withLetter, &result);
            return result;
        }
        case QUON_ENCODING_KIND_LZ4HC:
            quonLogLZ4HCDisabled();
            return QUON_RESULT_NOT_SUPPORTED;
        // Tables, encryption and BCPack end up here: none of them can be nested in a block through
        // this function.
        default:
            break;
    }
    zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                       "%sinvalid encoding detected in block for e-spec '%.*s'", kQuonInvalidESpec,
                       quonTextLength(wholeSpec, wholeSpecEnd), wholeSpec);
    return QUON_RESULT_INVALID_PARAMETER;
}

quonResult quonBlockStreamEncoder::Initialize(uint32_t blockIndex, uint32_t blockSize,
                                              const char* eSpec, const char* eSpecEnd,
                                              quonKeyGetterFunc keyGetter, void* user,
                                              bool withLetter) {
    eSpecEnd = quonESpecEnd(eSpec, eSpecEnd);
    // Without encryption the codec is all the block needs; encryption_ stays unset and Process
    // hands calls straight to the codec.
    if (quonESpecGetEncodingKind(eSpec, eSpecEnd) != QUON_ENCODING_KIND_ENCRYPTION) {
        return CreateCodec(&codec_, &codecKind_, blockSize, eSpec, eSpecEnd, eSpec, eSpecEnd,
                           withLetter);
    }
    quonEncryptionParams params;
    if (quonESpecParseEncryption(eSpec, eSpecEnd, &params) != QUON_RESULT_SUCCESS) {
        return QUON_RESULT_INVALID_PARAMETER;
    }
    // Only the lettered form carries an encryption header, whose length varies with the IV. A bare
    // encrypted file has none, so nothing is pending and output starts with the encrypted data.
    headerSize_ = withLetter ? kQuonEncryptionHeaderBaseSize + params.ivLength : 0;
    headerPending_ = withLetter;
    const quonEncodingKind nested = quonESpecGetEncodingKind(params.nestedBegin, params.nestedEnd);
    if (!quonEncryptionWrapsKind(nested, eSpec, eSpecEnd)) return QUON_RESULT_INVALID_PARAMETER;
    // The nested codec gets withLetter as well, so in the lettered form the inner letter is part
    // of the data that is encrypted.
    const quonResult result = CreateCodec(&codec_, &codecKind_, blockSize, params.nestedBegin,
                                          params.nestedEnd, eSpec, eSpecEnd, withLetter);
    if (result != QUON_RESULT_SUCCESS) return result;
    // blockIndex feeds the encryption, so it must be the block's position in the table; a lone
    // block uses 0.
    encryption_ = new quonEncryptionEncoder(0, blockIndex, params.keyId, params.iv, params.ivLength,
                                            keyGetter, user, withLetter);
    if (!encryption_) return QUON_RESULT_UNKNOWN_FAILURE;
    return encryption_->Init();
}

// The casts depend on CreateCodec making just two classes, told apart by codecKind_. A further
// codec kind needs its own branch here and in ProcessEncrypted.
bool quonBlockStreamEncoder::Finished() const {
    if (!codec_) return false;
    bool done = codecKind_ == QUON_ENCODING_KIND_ZLIB
                    ? static_cast<const quonZLibEncoder*>(codec_)->Finished()
                    : static_cast<const quonUncompressedEncoder*>(codec_)->Finished();
    // The inner codec can be done while its last bytes still sit in hold_ or the header is
    // unwritten, so with encryption all of these must hold before the block may be closed.
    if (encryption_) done = done && !headerPending_ && holdCount_ == 0 && reported_;
    return done;
}

quonResult quonBlockStreamEncoder::Process(uint8_t* out, uint32_t outCapacity, uint8_t* in,
                                           uint32_t inLength, uint32_t* produced,
                                           uint32_t* consumed) {
    *produced = *consumed = 0;
    // Both pointers must be non-null even when the matching length is 0, as when a codec is only
    // being drained.
    if (!out || !in) return QUON_RESULT_INVALID_PARAMETER;
    if (!codec_) return QUON_RESULT_INVALID_PARAMETER;
    if (!encryption_) return codec_->Process(out, outCapacity, in, inLength, produced, consumed);
    return ProcessEncrypted(out, outCapacity, in, inLength, produced, consumed);
}

// Lets the inner codec write into out, then encrypts those bytes in place. *consumed stays 0 until
// the block is complete and then reports all of its input at once, so the caller must keep
// offering the block's input from the start; innerConsumed_ remembers how far the codec really
// got.
quonResult quonBlockStreamEncoder::ProcessEncrypted(uint8_t* out, uint32_t outCapacity, uint8_t* in,
                                                    uint32_t inLength, uint32_t* produced,
                                                    uint32_t* consumed) {
    uint32_t made = 0, used = 0;
    if (headerPending_) {
        // The header is written whole or not at all. Too little room is not an error: the zero
        // counts tell the caller to come back with more.
        if (outCapacity < headerSize_) return QUON_RESULT_SUCCESS;
        // The encryption encoder writes its header when first called.
        const quonResult result = encryption_->Process(out, outCapacity, out, 0, &made, &used);
        if (result != QUON_RESULT_SUCCESS) return result;
        headerPending_ = false;
        *produced = made;
        out += made;
        outCapacity -= made;
    }
    // The inner codec has finished and its input has been reported, so running on would count the
    // block's input twice.
    if (reported_) return QUON_RESULT_SUCCESS;
    // The inner output held back last time goes first, so the keystream stays
    // aligned to whole 64-byte blocks.
    if (outCapacity < holdCount_) return QUON_RESULT_SUCCESS;
    memcpy(out, hold_, holdCount_);
    uint32_t pending = holdCount_;
    holdCount_ = 0;
    // The caller offers the block's input from its start until it is reported.
    const uint32_t skip = quonMin(innerConsumed_, inLength);
    quonResult result = codec_->Process(out + pending, outCapacity - pending, in + skip,
                                        inLength - skip, &made, &used);
    if (result != QUON_RESULT_SUCCESS) return result;
    innerConsumed_ += used;
    pending += made;
    const bool innerDone = codecKind_ == QUON_ENCODING_KIND_ZLIB
                               ? static_cast<quonZLibEncoder*>(codec_)->Finished()
                               : static_cast<quonUncompressedEncoder*>(codec_)->Finished();
    uint32_t ready = pending;
    if (innerDone) {
        // The total is known only once the inner codec ends: what was encrypted in earlier calls
        // plus what is pending. It has to be set before the final Process call below.
        encryption_->SetDataSize(encryption_->Encrypted() + pending);
    } else {
        // With 150 bytes pending, 128 are encrypted now and 22 go to hold_, to lead the next
        // call's output. The final round skips this rounding and may end on a partial block. Bytes
        // in out beyond *produced are leftovers and not output.
        ready = pending & ~63u;
        holdCount_ = pending - ready;
        memcpy(hold_, out + ready, holdCount_);
    }
    // Fewer than 64 pending bytes in a round that is not the last are all held back, which leaves
    // nothing to encrypt.
    if (ready) {
        result = encryption_->Process(out, ready, out, ready, &made, &used);
        if (result != QUON_RESULT_SUCCESS) return result;
    }
    *produced += ready;
    if (innerDone) {
        reported_ = true;
        *consumed = innerConsumed_;
    }
    return QUON_RESULT_SUCCESS;
}

quonFileStreamEncoder::~quonFileStreamEncoder() {
    delete codec_;
    delete block_;
    quonChunkerDestroy(chunker_);
    quonBlockESpecFree(&blocks_);
}

// *headerSize tells the caller how much to leave free in front of the data: 8 for a frame, the
// full table size when the block count is fixed, and 0 for a bare codec. It is also 0 for dynamic
// blocks, whose count is unknown until the content has been cut.
quonResult quonFileStreamEncoder::Initialize(uint32_t contentSize, const char* eSpec, bool framed,
                                             HeaderCallback headerCallback, void* user,
                                             uint32_t* headerSize, quonKeyGetterFunc keyGetter,
                                             void* keyUser) {
    *headerSize = 0;
    contentSize_ = contentSize;
    // This keeps the caller's pointer and makes no copy, so the text must outlive its use here. A
    // null e-spec becomes an empty one, which is handled as a block table below.
    eSpec_ = eSpec ? eSpec : "";
    eSpecEnd_ = eSpec_ + strlen(eSpec_);
    framed_ = framed;
    headerCallback_ = headerCallback;
    headerUser_ = user;
    keyGetter_ = keyGetter;
    keyUser_ = keyUser;
    kind_ = *eSpec_ ? quonESpecGetEncodingKind(eSpec_, eSpecEnd_) : QUON_ENCODING_KIND_BLOCK_TABLE;
    const int length = quonTextLength(eSpec_, eSpecEnd_);
    if (kind_ == QUON_ENCODING_KIND_BLOCK_TABLE) {
        blockTable_ = true;
        quonResult result = quonESpecParseBlocks(contentSize, eSpec_, eSpecEnd_, &blocks_);
        if (result != QUON_RESULT_SUCCESS) return result;
        const uint64_t count = quonBlockESpecBlockCount(blocks_);
        // The count is 64-bit and is checked before it sizes any allocation or the header.
        if (count > kQuonEncodingHeaderMaxBlocks) {
            zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                               "%s'%.*s', block count would exceed maximum of %u",
                               kQuonInvalidESpec, length, eSpec_, kQuonEncodingHeaderMaxBlocks);
            return QUON_RESULT_INVALID_PARAMETER;
        }
        if (blocks_.dynamic) {
            if (blocks_.averageBlockSize == 0) {
                zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                                   "%s'%.*s', missing average block size when using dynamic block "
                                   "sizing.",
                                   kQuonInvalidESpec, length, eSpec_);
                return QUON_RESULT_INVALID_PARAMETER;
            }
            chunker_ = quonChunkerCreate(blocks_.averageBlockSize);
            if (!chunker_) return QUON_RESULT_UNKNOWN_FAILURE;
            // Averages below 4 give a minimum of 0, which would divide by zero on the next line.
            // Chunks other than the last reach the minimum, so the reservation is an upper bound:
            // 1000000 bytes at a minimum of 16384 reserve 61 + 1 entries.
            const uint32_t minimum = chunker_->minimumSize ? chunker_->minimumSize : 1;
            table_.Reserve(contentSize / minimum + 1);
        } else {
            table_.Reserve(count);
            if (count)
                *headerSize = headerSize_ = quonEncodingHeaderSize(count, blocks_.contentHashes);
        }
        return QUON_RESULT_SUCCESS;
    }
    if (framed) {
        *headerSize = 8;
        // The frame bytes are not sent yet; the first Process call delivers them through the
        // callback.
        emitFrame_ = true;
        block_ = new quonBlockStreamEncoder();
        if (!block_) return QUON_RESULT_UNKNOWN_FAILURE;
        const quonResult result =
            block_->Initialize(0, contentSize, eSpec_, eSpecEnd_, keyGetter, keyUser, true);
        return result;
    }
    // From here on the output has no frame and no letter, so nothing in it names the codec that
    // made it.
    quonResult result = QUON_RESULT_SUCCESS;
    switch (kind_) {
        case QUON_ENCODING_KIND_NONE:
            if (quonESpecIsNone(eSpec_, eSpecEnd_) != QUON_RESULT_SUCCESS) {
                return QUON_RESULT_INVALID_PARAMETER;
            }
            codec_ = new quonUncompressedEncoder(false, contentSize);
            break;
        case QUON_ENCODING_KIND_ZLIB: {
            quonZLibParams params;
            if (quonESpecParseZLib(eSpec_, eSpecEnd_, &params) != QUON_RESULT_SUCCESS) {
                return QUON_RESULT_INVALID_PARAMETER;
            }
            const int32_t bits = params.sizeDerivedWindow ? quonZLibWindowBitsForSize(contentSize)
                                                          : params.windowBits;
            codec_ = quonCreateZLibEncoder(contentSize, params.level, bits, false, &result);
            if (result != QUON_RESULT_SUCCESS) return result;
            break;
        }
        case QUON_ENCODING_KIND_LZ4HC:
            quonLogLZ4HCDisabled();
            return QUON_RESULT_NOT_SUPPORTED;
        // BCPack is accepted in this bare form alone; inside a frame or a table CreateCodec
        // refuses it.
        case QUON_ENCODING_KIND_BCPACK: {
            uint32_t bcn = 0;
            result = quonESpecParseBCPack(eSpec_, eSpecEnd_, &bcn);
            if (result != QUON_RESULT_SUCCESS) return result;
            codec_ = new quonBCPackEncoder(contentSize, bcn);
            break;
        }
        case QUON_ENCODING_KIND_ENCRYPTION: {
            auto* encoder = new quonBlockStreamEncoder();
            if (!encoder) return QUON_RESULT_UNKNOWN_FAILURE;
            // Ownership passes to codec_ before Initialize runs, so the destructor frees the
            // encoder if that fails.
            codec_ = encoder;
            return encoder->Initialize(0, contentSize, eSpec_, eSpecEnd_, keyGetter, keyUser,
                                       false);
        }
        default:
            return QUON_RESULT_INVALID_PARAMETER;
    }
    return codec_ ? QUON_RESULT_SUCCESS : QUON_RESULT_UNKNOWN_FAILURE;
}

// Picks the size and specifier of the next block and opens it. Success with *started false means
// that more input is needed before a cut can be chosen.
quonResult quonFileStreamEncoder::NextBlock(const uint8_t* in, uint32_t inLength, bool* started) {
    *started = false;
    const uint64_t rest = contentSize_ - consumedTotal_;
    uint32_t size = 0;
    const quonBlockESpecEntry* entry = nullptr;
    if (blocks_.dynamic) {
        entry = &blocks_.entries[0];
        // Cuts are taken only over the whole rest or at least a maximum's
        // worth of input, so they do not depend on how the input arrives.
        if (inLength < rest && inLength < chunker_->maximumSize) return QUON_RESULT_SUCCESS;
        uint32_t cut = 0;
        const uint32_t length =
            static_cast<uint32_t>(quonMin(inLength, static_cast<uint32_t>(rest)));
        const quonResult result = chunker_->NextCut(in, length, &cut);
        if (result == QUON_RESULT_TRUNCATED) {
            // No cut was found. If more content is still to come, the decision waits for it;
            // otherwise the rest becomes the last block.
            if (length < rest) return QUON_RESULT_SUCCESS;
            cut = length;
        } else if (result != QUON_RESULT_SUCCESS) {
            return result;
        }
        size = cut ? cut : length;
    } else {
        // Moves past empty and used-up entries. For "16K*2=z,1K=z" the first two calls take the
        // first entry, and the third finds blocksDoneInEntry_ at 2, resets it and takes the 1K
        // entry.
        while (entry_ < blocks_.entryCount) {
            const quonBlockESpecEntry& e = blocks_.entries[entry_];
            if (e.blockSize == 0 || blocksDoneInEntry_ >= e.blockCount) {
                ++entry_;
                blocksDoneInEntry_ = 0;
                continue;
            }
            entry = &e;
            size = e.blockSize;
            ++blocksDoneInEntry_;
            break;
        }
        // Content remains but the entries are used up, so no specifier applies to it.
        if (!entry) return QUON_RESULT_INVALID_PARAMETER;
    }
    const uint32_t index = table_.Count();
    // Dynamic blocks are counted only as they are cut, so the limit has to be enforced here as
    // well as in Initialize.
    if (index >= kQuonEncodingHeaderMaxBlocks) return QUON_RESULT_INVALID_PARAMETER;
    // The encoded size and hash stay zero until BlockStep sees the block finish.
    if (!table_.PushBack({size, 0, {}})) return QUON_RESULT_UNKNOWN_FAILURE;
    encodedMd5_.Init();
    contentMd5_.Init();
    blockProduced_ = blockConsumed_ = 0;
    block_ = new quonBlockStreamEncoder();
    if (!block_) return QUON_RESULT_UNKNOWN_FAILURE;
    *started = true;
    return block_->Initialize(index, size, entry->eSpecBegin, entry->eSpecEnd, keyGetter_, keyUser_,
                              true);
}

// Runs once all content is consumed and no block is open. headerWritten_ is set first, so a later
// call does nothing, even if this one fails. For dynamic blocks this is the first point at which
// the header size is known.
quonResult quonFileStreamEncoder::FinishTable() {
    if (headerWritten_ || !headerCallback_) return QUON_RESULT_SUCCESS;
    headerWritten_ = true;
    const bool ich = blocks_.contentHashes != 0;
    const uint32_t size = quonEncodingHeaderSize(table_.Count(), ich);
    headerSize_ = size;
    auto* bytes =
        static_cast<uint8_t*>(quonGetTemporaryAllocator()->AllocateAt(size, 8, __FILE__, __LINE__));
    if (!bytes) return QUON_RESULT_UNKNOWN_FAILURE;
    quonEncodingHeaderWrite(
        bytes, table_.Data(), table_.Count(),
        ich ? reinterpret_cast<const uint8_t(*)[16]>(contentHashes_.Data()) : nullptr);
    // The bytes are freed right after the callback returns, so the receiver must copy or write
    // them out during the call.
    const quonResult result = headerCallback_(headerUser_, bytes, size);
    quonGetTemporaryAllocator()->Free(bytes);
    return result;
}

quonResult quonFileStreamEncoder::BlockStep(uint8_t* out, uint32_t outCapacity, uint8_t* in,
                                            uint32_t inLength, uint32_t* produced,
                                            uint32_t* consumed) {
    *produced = *consumed = 0;
    if (!block_) {
        // Empty content still gets one empty block: a table needs an entry.
        const bool emptyContent = contentSize_ == 0 && table_.Count() == 0;
        if (consumedTotal_ == contentSize_ && !emptyContent) return FinishTable();
        if (emptyContent) {
            if (!blocks_.entryCount) return QUON_RESULT_INVALID_PARAMETER;
            if (!table_.PushBack({0, 0, {}})) return QUON_RESULT_UNKNOWN_FAILURE;
            encodedMd5_.Init();
            contentMd5_.Init();
            blockProduced_ = blockConsumed_ = 0;
            block_ = new quonBlockStreamEncoder();
            if (!block_) return QUON_RESULT_UNKNOWN_FAILURE;
            const quonBlockESpecEntry& e = blocks_.entries[0];
            const quonResult result =
                block_->Initialize(0, 0, e.eSpecBegin, e.eSpecEnd, keyGetter_, keyUser_, true);
            if (result != QUON_RESULT_SUCCESS) return result;
        } else {
            bool started = false;
            const quonResult result = NextBlock(in, inLength, &started);
            if (result != QUON_RESULT_SUCCESS || !started) return result;
        }
    }
    quonEncodingHeaderBlock& entry = table_[table_.Count() - 1];
    // The codec must not see bytes of the following block. With 262000 of 262144 bytes consumed,
    // at most 144 are offered, however much input there is.
    const uint32_t offer = quonMin(inLength, entry.decodedSize - blockConsumed_);
    uint32_t made = 0, used = 0;
    const quonResult result = block_->Process(out, outCapacity, in, offer, &made, &used);
    if (result != QUON_RESULT_SUCCESS) return result;
    // The encoded hash covers the bytes as stored, so after encryption and including any letter or
    // encryption header.
    encodedMd5_.Update(out, made);
    // An encrypted block reports its input in one go at the end. in still points at the start of
    // the block then, because blockConsumed_ has stayed 0, so the hash covers the right bytes.
    if (blocks_.contentHashes) contentMd5_.Update(in, used);
    blockProduced_ += made;
    blockConsumed_ += used;
    *produced = made;
    *consumed = used;
    // Both tests are needed: a codec may have taken all its input and still hold output, and an
    // empty block meets the first test before it has written anything.
    if (blockConsumed_ == entry.decodedSize && block_->Finished()) {
        entry.encodedSize = blockProduced_;
        encodedMd5_.Final(entry.hash);
        if (blocks_.contentHashes) {
            // Hashes are appended 16 bytes at a time as blocks finish, so their order matches the
            // entries in table_.
            const uint32_t at = contentHashes_.Count();
            if (!contentHashes_.Resize(at + 16)) return QUON_RESULT_UNKNOWN_FAILURE;
            contentMd5_.Final(contentHashes_.Data() + at);
        }
        delete block_;
        // A null block_ makes the next step open another block or write the header.
        block_ = nullptr;
        // Report progress so the caller loops on to the next block (or the header).
        if (made == 0 && used == 0) *produced = 0;
    }
    return QUON_RESULT_SUCCESS;
}

// Runs as far as the given input and room allow. The caller drops *consumed bytes, offers the rest
// again with more input or room, and may see both counts at 0 without an error.
quonResult quonFileStreamEncoder::Process(uint8_t* out, uint32_t outCapacity, uint8_t* in,
                                          uint32_t inLength, uint32_t* produced,
                                          uint32_t* consumed) {
    *produced = *consumed = 0;
    if (!out || !in) return QUON_RESULT_INVALID_PARAMETER;
    // The frame goes to the callback and not into out. The flag is cleared only on success, so a
    // failed callback is tried again on the next call.
    if (emitFrame_ && headerCallback_) {
        const quonResult result =
            headerCallback_(headerUser_, reinterpret_cast<const uint8_t*>("KVTE\0\0\0\0"), 8);
        if (result != QUON_RESULT_SUCCESS) return result;
        emitFrame_ = false;
    }
    for (;;) {
        uint32_t made = 0, used = 0;
        const uint32_t room = outCapacity - *produced;
        // A frame drives its single block directly like a codec. A table must not, since BlockStep
        // has to limit the input and keep the hashes, so codec is null there.
        quonCodecStreamer* codec = codec_ ? codec_ : (blockTable_ ? nullptr : block_);
        const bool hadBlock = block_ != nullptr;
        quonResult result = QUON_RESULT_SUCCESS;
        if (codec) {
            // BlockStep has no such early exit: with the buffer full it can still close a finished
            // block or deliver the header, neither of which needs room.
            if (room == 0) break;
            result = codec->Process(out + *produced, room, in + *consumed, inLength - *consumed,
                                    &made, &used);
        } else {
            result = BlockStep(out + *produced, room, in + *consumed, inLength - *consumed, &made,
                               &used);
        }
        if (result != QUON_RESULT_SUCCESS) return result;
        *produced += made;
        *consumed += used;
        consumedTotal_ += used;
        // A block that just finished or started is progress too.
        const bool blockChanged = blockTable_ && hadBlock != (block_ != nullptr);
        if (made == 0 && used == 0 && !blockChanged) break;
        // The header comes last, so once it is written the table encoding is complete.
        if (blockTable_ && headerWritten_) break;
    }
    return QUON_RESULT_SUCCESS;
}
