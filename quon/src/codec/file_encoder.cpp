/*
 * Turns a buffer into encoded bytes as its e-spec directs: a table of blocks, one lettered block
 * behind an 8-byte prefix, or bare encoded data. Encode drives the work. Validate parses the
 * specifier and stores the block layout, then EncodeBlockTable, EncodeBlock or EncodeFile fills
 * the shared buffer out_, where written_ marks the end of the data and capacity_ the end of the
 * allocation. Growing may move that buffer, so positions are kept as offsets across calls. On
 * success the buffer passes to the caller, and on failure it is freed.
 */
#include "quon/src/codec/file_encoder.h"

#include <cstring>

#include "core/zc/zc_array.h"
#include "core/zc/zc_log.h"
#include "core/zc/zc_md5.h"
#include "quon/src/codec/chunker.h"
#include "quon/src/codec/codec_text.h"
#include "quon/src/memory.h"

namespace {

// The file and line logged are those of this helper, not of its caller, so the message text has to
// identify the step.
void LogFailedStep(const char* message) {
    zcLogChannelPrintf("quon", 4, __FILE__, __LINE__, "%s", message);
}

// deflateBound for the level and window bits the block will be encoded with.
uint32_t DeflateBound(int32_t level, int32_t windowBits, uint32_t size) {
    z_stream stream;
    // A short-lived stream is set up because deflateBound depends on the stream's settings. If
    // zlib refuses them, a rough allowance is used instead: 800 bytes of input give 800 + 100 + 64
    // = 964.
    if (quonZLibDeflateInit(&stream, level, windowBits) != QUON_RESULT_SUCCESS) {
        return size + size / 8 + 64;
    }
    const uLong bound = deflateBound(&stream, size);
    deflateEnd(&stream);
    // uLong has 64 bits on some platforms, so the bound is capped rather than cut off by the cast.
    return bound > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bound);
}

}  // namespace

// Keeps pointers to the input and the e-spec text without copying them, so both must stay valid
// until Encode has returned. The e-spec needs no terminator when its end is given.
quonFileEncoder::quonFileEncoder(const uint8_t* input, uint32_t inputSize, const char* eSpec,
                                 const char* eSpecEnd, quonKeyGetterFunc keyGetter, void* user,
                                 bool framed)
    : input_(input),
      inputSize_(inputSize),
      eSpec_(eSpec ? eSpec : ""),
      eSpecEnd_(quonESpecEnd(eSpec ? eSpec : "", eSpecEnd)),
      keyGetter_(keyGetter),
      user_(user),
      framed_(framed) {}

// After a successful Encode out_ is null, so the buffer the caller received is not freed here.
quonFileEncoder::~quonFileEncoder() {
    quonBlockESpecFree(&blocks_);
    FreeOutput();
}

// Clearing the sizes along with the pointer matters, because the next Grow adds to capacity_ and
// passes out_ to Reallocate.
void quonFileEncoder::FreeOutput() {
    if (out_) quonGetTemporaryAllocator()->Free(out_);
    out_ = nullptr;
    capacity_ = written_ = 0;
}

// Adds to the capacity, not to the written size: with 100 bytes allocated and 90 written, Grow(50)
// gives 150 bytes, 60 of them free. The sum is formed in 64 bits so that passing the 32-bit limit
// is detected instead of wrapping.
quonResult quonFileEncoder::Grow(uint32_t bytes) {
    if (uint64_t(capacity_) + bytes > UINT32_MAX) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__, "Encoded data will exceed maximum size.");
        return QUON_RESULT_NOT_SUPPORTED;
    }
    const uint32_t capacity = capacity_ + bytes;
    // Asks for at least one byte, so that empty output still has a real buffer and a null result
    // can only mean failure.
    auto* grown = static_cast<uint8_t*>(
        quonGetTemporaryAllocator()->Reallocate(out_, capacity ? capacity : 1, 8));
    // The members are left unchanged on failure, so the old buffer is still owned and gets freed
    // later.
    if (!grown) return QUON_RESULT_UNKNOWN_FAILURE;
    out_ = grown;
    capacity_ = capacity;
    return QUON_RESULT_SUCCESS;
}

// Grows by the shortfall only: with 10 bytes free and 25 wanted, it asks for 15. This relies on
// written_ never exceeding capacity_, since the subtraction is unsigned.
quonResult quonFileEncoder::EnsureRoom(uint32_t bytes) {
    const uint32_t room = capacity_ - written_;
    if (room >= bytes) return QUON_RESULT_SUCCESS;
    return Grow(bytes - room);
}

// Room for `bytes` more in one allocation, as far as the size limit allows; a
// block that still finds too little room grows the output when it meets it.
quonResult quonFileEncoder::Reserve(uint64_t bytes) {
    // Capping the request keeps Grow from reporting the size limit for what is only an estimate;
    // the real data may still fit.
    const uint64_t left = UINT32_MAX - uint64_t(capacity_);
    return Grow(static_cast<uint32_t>(bytes < left ? bytes : left));
}

// The most bytes one encoded block of this specifier takes, letter and encryption
// header included, so that the output is sized once and no block is deflated
// a second time into a larger buffer (incompressible content grows a little).
uint64_t quonFileEncoder::BlockBound(uint32_t size, const char* specifier, const char* specEnd) {
    const quonEncodingKind kind = quonESpecGetEncodingKind(specifier, specEnd);
    if (kind == QUON_ENCODING_KIND_ENCRYPTION) {
        // The header of at most 8 IV bytes and zlib's bound for any settings.
        return kQuonEncryptionHeaderBaseSize + 8 + 1 + deflateBound(nullptr, size);
    }
    quonZLibParams params;
    // One letter plus the content is exact for kind n. For a specifier that cannot be encoded the
    // figure hardly matters, because EncodeInnerBlock meets the same problem later and returns the
    // error.
    if (kind != QUON_ENCODING_KIND_ZLIB ||
        quonESpecParseZLib(specifier, specEnd, &params, false) != QUON_RESULT_SUCCESS) {
        return uint64_t(size) + 1;
    }
    // Must choose the window the same way as the retry in EncodeInnerBlock, or the bound would
    // describe a different stream.
    const int32_t bits =
        params.sizeDerivedWindow ? quonZLibWindowBitsForSize(size) : params.windowBits;
    z_stream* stream = nullptr;
    // The stream belongs to deflate_, which the block encoder uses again, so it is not ended here.
    // Encode closes it once all blocks are done.
    if (deflate_.Prepare(params.level, bits, &stream) != QUON_RESULT_SUCCESS) {
        return uint64_t(size) + 1;
    }
    return 1 + uint64_t(deflateBound(stream, size));
}

// Hands the output back in a block of its own size when the reserve left
// much of it unused (content that compressed well).
void quonFileEncoder::ShrinkOutput() {
    const uint32_t unused = capacity_ - written_;
    // Moving the data is worth it only when more than 4096 bytes and more than a sixteenth of the
    // written size are unused. With 160000 bytes written, 9000 spare bytes are kept and 12000 are
    // given back.
    if (unused <= 4096 || unused <= written_ / 16) return;
    auto* shrunk = static_cast<uint8_t*>(
        quonGetTemporaryAllocator()->Reallocate(out_, written_ ? written_ : 1, 8));
    if (!shrunk) return;  // the larger block stays valid
    out_ = shrunk;
    capacity_ = written_ ? written_ : 1;
}

// Parses the whole specifier once before anything is allocated, so that a malformed one fails
// early. For a block table it also leaves the layout in blocks_, dynamic_ and blockCount_ for
// EncodeBlockTable. Passing does not mean the kind can be encoded: lz4hc, c and g are refused
// later.
quonResult quonFileEncoder::Validate() {
    // The e-spec may be a range without a terminator, so messages print it with an explicit
    // length.
    const int length = quonTextLength(eSpec_, eSpecEnd_);
    quonResult result = QUON_RESULT_SUCCESS;
    switch (kind_) {
        case QUON_ENCODING_KIND_ZLIB:
        case QUON_ENCODING_KIND_LZ4HC: {
            quonZLibParams params;
            result = quonESpecParseZLib(eSpec_, eSpecEnd_, &params);
            break;
        }
        case QUON_ENCODING_KIND_BCPACK: {
            uint32_t bcn = 0;
            result = quonESpecParseBCPack(eSpec_, eSpecEnd_, &bcn);
            break;
        }
        // Only the encryption arguments are parsed here. Whether the nested kind may be wrapped is
        // decided by EncodeBlock or EncodeFile.
        case QUON_ENCODING_KIND_ENCRYPTION: {
            quonEncryptionParams params;
            result = quonESpecParseEncryption(eSpec_, eSpecEnd_, &params);
            break;
        }
        case QUON_ENCODING_KIND_GDEFLATE: {
            int32_t level = 0;
            result = quonESpecParseGDeflate(eSpec_, eSpecEnd_, &level);
            break;
        }
        case QUON_ENCODING_KIND_BLOCK_TABLE:
            // Fixed block sizes are matched against the input size here, so EncodeBlockTable can
            // expect its cuts to cover the input.
            result = quonESpecParseBlocks(inputSize_, eSpec_, eSpecEnd_, &blocks_);
            if (result != QUON_RESULT_SUCCESS) break;
            dynamic_ = blocks_.dynamic != 0;
            blockCount_ = quonBlockESpecBlockCount(blocks_);
            // Covers layouts with fixed sizes. A dynamic layout gets its real block count from the
            // chunker and is checked again after cutting.
            if (blockCount_ > kQuonEncodingHeaderMaxBlocks) {
                zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                                   "%s'%.*s', block count would exceed maximum of %u",
                                   kQuonInvalidESpec, length, eSpec_, kQuonEncodingHeaderMaxBlocks);
                result = QUON_RESULT_INVALID_PARAMETER;
            } else if (dynamic_ && blocks_.averageBlockSize == 0) {
                zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                                   "%s'%.*s', missing average block size when using dynamic block "
                                   "sizing.",
                                   kQuonInvalidESpec, length, eSpec_);
                result = QUON_RESULT_INVALID_PARAMETER;
            }
            break;
        // Accepts any text whose kind is none, including an uppercase "N". The encoding steps
        // apply the stricter quonESpecIsNone and refuse that one.
        case QUON_ENCODING_KIND_NONE:
            break;
        default:
            zcLogChannelPrintf("quon", 4, __FILE__, __LINE__, "%s'%.*s'", kQuonInvalidESpec, length,
                               eSpec_);
            result = QUON_RESULT_INVALID_PARAMETER;
            break;
    }
    // Whatever code a parser returned, the caller sees an invalid parameter.
    if (result != QUON_RESULT_SUCCESS) return QUON_RESULT_INVALID_PARAMETER;
    return QUON_RESULT_SUCCESS;
}

// One lettered block of kind n, z or lz4hc appended to the output.
quonResult quonFileEncoder::EncodeInnerBlock(const uint8_t* in, uint32_t size,
                                             const char* specifier, const char* specEnd,
                                             const char* wholeSpec, const char* wholeSpecEnd) {
    const quonEncodingKind kind = quonESpecGetEncodingKind(specifier, specEnd);
    quonResult result = QUON_RESULT_SUCCESS;
    // Both conditions are needed: a text of kind none that fails the strict check drops through to
    // the invalid encoding message at the end.
    if (kind == QUON_ENCODING_KIND_NONE &&
        quonESpecIsNone(specifier, specEnd) == QUON_RESULT_SUCCESS) {
        if (size == UINT32_MAX) return Grow(UINT32_MAX);  // reports the size limit
        // The size check above guarantees that size + 1 does not wrap to 0.
        if ((result = EnsureRoom(size + 1)) != QUON_RESULT_SUCCESS) return result;
        out_[written_] = 'N';
        if (size) memcpy(out_ + written_ + 1, in, size);
        if (written_ + size + 1 > capacity_) {
            LogFailedStep("Encode uncompressed block failed.");
            return QUON_RESULT_DATA_ERROR;
        }
        written_ += size + 1;
        return QUON_RESULT_SUCCESS;
    }
    if (kind == QUON_ENCODING_KIND_ZLIB) {
        quonZLibParams params;
        if (quonESpecParseZLib(specifier, specEnd, &params) != QUON_RESULT_SUCCESS) {
            return QUON_RESULT_INVALID_PARAMETER;
        }
        uint32_t produced = 0;
        // The first attempt uses whatever room the earlier reserve left, with two bytes as the
        // minimum.
        if (EnsureRoom(2) != QUON_RESULT_SUCCESS) return QUON_RESULT_NOT_SUPPORTED;
        result =
            quonEncodeZLib(out_ + written_, capacity_ - written_, in, size, params.level,
                           params.windowBits, params.sizeDerivedWindow, &produced, true, &deflate_);
        // The reserve can fall short, for instance when it was capped at the size limit. The worst
        // case is then computed for exactly these settings, plus one byte for the letter, and the
        // block is deflated once more from the start.
        if (result == QUON_RESULT_BUFFER_TOO_SMALL) {
            const int32_t bits =
                params.sizeDerivedWindow ? quonZLibWindowBitsForSize(size) : params.windowBits;
            const uint64_t need = uint64_t(DeflateBound(params.level, bits, size)) + 1;
            const uint32_t room = capacity_ - written_;
            // Compared before subtracting, because both values are unsigned and the room may
            // already be large enough.
            if (need > room) {
                if (need - room > UINT32_MAX) return Grow(UINT32_MAX);
                if ((result = Grow(static_cast<uint32_t>(need - room))) != QUON_RESULT_SUCCESS) {
                    return result;
                }
            }
            // The destination is worked out again from out_ and written_, as Grow may have moved
            // the buffer.
            result = quonEncodeZLib(out_ + written_, capacity_ - written_, in, size, params.level,
                                    params.windowBits, params.sizeDerivedWindow, &produced, true,
                                    &deflate_);
        }
        // written_ has not moved yet, so a failed attempt leaves no partial block counted as
        // output.
        if (result != QUON_RESULT_SUCCESS) return result;
        if (uint64_t(written_) + produced > capacity_) {
            LogFailedStep("Encode Zlib block failed.");
            return QUON_RESULT_DATA_ERROR;
        }
        written_ += produced;
        return QUON_RESULT_SUCCESS;
    }
    if (kind == QUON_ENCODING_KIND_LZ4HC) {
        quonLogLZ4HCDisabled();
        return QUON_RESULT_NOT_SUPPORTED;
    }
    // Reached by c, g, nested tables, nested encryption and unknown letters. The message quotes
    // the enclosing specifier, which shows where the bad part sits.
    zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                       "%sinvalid encoding detected in block for e-spec '%.*s'", kQuonInvalidESpec,
                       quonTextLength(wholeSpec, wholeSpecEnd), wholeSpec);
    return QUON_RESULT_INVALID_PARAMETER;
}

// Appends one complete block, encrypted if its specifier says so, and fills the table entry when
// there is one. The single framed block has no table and passes null.
quonResult quonFileEncoder::EncodeBlock(const uint8_t* in, uint32_t size, const char* specifier,
                                        const char* specEnd, uint32_t blockIndex,
                                        quonEncodingHeaderBlock* entry) {
    // An offset rather than a pointer, because encoding the content can reallocate out_. The
    // block's address is formed from it again afterwards.
    const uint32_t start = written_;
    quonResult result = QUON_RESULT_SUCCESS;
    if (quonESpecGetEncodingKind(specifier, specEnd) == QUON_ENCODING_KIND_ENCRYPTION) {
        quonEncryptionParams params;
        if (quonESpecParseEncryption(specifier, specEnd, &params) != QUON_RESULT_SUCCESS) {
            return QUON_RESULT_INVALID_PARAMETER;
        }
        const quonEncodingKind nested =
            quonESpecGetEncodingKind(params.nestedBegin, params.nestedEnd);
        if (!quonEncryptionWrapsKind(nested, specifier, specEnd))
            return QUON_RESULT_INVALID_PARAMETER;
        const uint32_t headerSize = kQuonEncryptionHeaderBaseSize + params.ivLength;
        if ((result = EnsureRoom(headerSize)) != QUON_RESULT_SUCCESS) return result;
        // Skips the encryption header so that the content lands at its final place. The header's
        // room is counted as written, which is why it is subtracted again when the content size is
        // passed to quonEncryptBlock.
        written_ += headerSize;
        result =
            EncodeInnerBlock(in, size, params.nestedBegin, params.nestedEnd, specifier, specEnd);
        if (result != QUON_RESULT_SUCCESS) return result;
        // Encryption has to follow the inner encoding, since it works on the encoded bytes, letter
        // included. The block index goes along with the key ID and IV, so it must be the block's
        // position in the table.
        result = quonEncryptBlock(out_ + start, capacity_ - start, written_ - start - headerSize,
                                  params.keyId, params.iv, params.ivLength, blockIndex, keyGetter_,
                                  user_, true);
        if (result != QUON_RESULT_SUCCESS) return result;
    } else {
        result = EncodeInnerBlock(in, size, specifier, specEnd, eSpec_, eSpecEnd_);
        if (result != QUON_RESULT_SUCCESS) return result;
    }
    // Size and hash cover the bytes as stored, with letter and encryption header, so they can only
    // be taken after encryption.
    if (entry) {
        entry->decodedSize = size;
        entry->encodedSize = written_ - start;
        zcMD5(entry->hash, out_ + start, written_ - start);
    }
    return QUON_RESULT_SUCCESS;
}

// Writes bare data without letter, prefix or table, from the start of out_. It works within the
// inputSize_ bytes that Encode has allocated and does not grow the buffer itself.
quonResult quonFileEncoder::EncodeFile() {
    quonResult result = QUON_RESULT_SUCCESS;
    const char* specifier = eSpec_;
    const char* specEnd = eSpecEnd_;
    quonEncodingKind kind = kind_;
    quonEncryptionParams encryption{};
    if (kind == QUON_ENCODING_KIND_ENCRYPTION) {
        // The result can be ignored because Validate has already parsed the same text
        // successfully.
        quonESpecParseEncryption(eSpec_, eSpecEnd_, &encryption);
        specifier = encryption.nestedBegin;
        specEnd = encryption.nestedEnd;
        kind = quonESpecGetEncodingKind(specifier, specEnd);
        if (!quonEncryptionWrapsKind(kind, eSpec_, eSpecEnd_)) return QUON_RESULT_INVALID_PARAMETER;
    }
    switch (kind) {
        case QUON_ENCODING_KIND_NONE:
            if (quonESpecIsNone(specifier, specEnd) != QUON_RESULT_SUCCESS) {
                zcLogChannelPrintf("quon", 4, __FILE__, __LINE__, "%s'%.*s'", kQuonInvalidESpec,
                                   quonTextLength(eSpec_, eSpecEnd_), eSpec_);
                return QUON_RESULT_INVALID_PARAMETER;
            }
            // The copy needs exactly the inputSize_ bytes allocated by Encode. The size test
            // avoids calling memcpy with a possibly null input.
            if (inputSize_) memcpy(out_, input_, inputSize_);
            written_ = inputSize_;
            if (written_ > capacity_) {
                LogFailedStep("Encode uncompressed file failed.");
                return QUON_RESULT_DATA_ERROR;
            }
            break;
        case QUON_ENCODING_KIND_ZLIB: {
            quonZLibParams params;
            if (quonESpecParseZLib(specifier, specEnd, &params) != QUON_RESULT_SUCCESS) {
                return QUON_RESULT_INVALID_PARAMETER;
            }
            uint32_t produced = 0;
            result = quonEncodeZLib(out_, capacity_, input_, inputSize_, params.level,
                                    params.windowBits, params.sizeDerivedWindow, &produced, false);
            if (result != QUON_RESULT_SUCCESS) return result;
            if (produced > capacity_) {
                LogFailedStep("Encode ZLib file failed.");
                return QUON_RESULT_DATA_ERROR;
            }
            written_ = produced;
            break;
        }
        case QUON_ENCODING_KIND_LZ4HC:
            quonLogLZ4HCDisabled();
            return QUON_RESULT_NOT_SUPPORTED;
        // For a top-level g specifier Encode allocates no buffer, so this has to return before
        // out_ is touched.
        case QUON_ENCODING_KIND_BCPACK:
        case QUON_ENCODING_KIND_GDEFLATE:
            return QUON_RESULT_NOT_SUPPORTED;
        default:
            zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                               "%sinvalid encoding detected in '%.*s'", kQuonInvalidESpec,
                               quonTextLength(eSpec_, eSpecEnd_), eSpec_);
            return QUON_RESULT_INVALID_PARAMETER;
    }
    // Looks at kind_, the outer kind, because the local one was replaced by the nested kind above.
    // The data is encrypted in place as block 0 and written_ stays the same, so no encryption
    // header is added to the output.
    if (kind_ == QUON_ENCODING_KIND_ENCRYPTION) {
        result = quonEncryptBlock(out_, capacity_, written_, encryption.keyId, encryption.iv,
                                  encryption.ivLength, 0, keyGetter_, user_, false);
        if (result != QUON_RESULT_SUCCESS) return result;
    }
    zcMD5(eKey_, out_, written_);
    return QUON_RESULT_SUCCESS;
}

// Works in four steps: decide the cuts, reserve room for header and blocks, encode each block
// behind the header, then write the header. The header comes last because it holds the encoded
// sizes and hashes.
quonResult quonFileEncoder::EncodeBlockTable() {
    const bool ich = blocks_.contentHashes != 0;
    quonTemporaryMemoryAllocator* allocator = quonGetTemporaryAllocator();
    // The cuts: fixed sizes from the e-spec, or content-defined chunks.
    struct Cut {
        // One block to encode: its decoded size and the specifier that applies to it. The
        // specifier text is borrowed, not owned.
        uint32_t size;
        const char* specifier;
        const char* specEnd;
    };
    zcArray<Cut> cuts(allocator);
    quonResult result = QUON_RESULT_SUCCESS;
    if (dynamic_) {
        // Dynamic sizing allows a single instruction, so the first entry's specifier applies to
        // every chunk.
        const quonBlockESpecEntry& entry = blocks_.entries[0];
        quonChunker* chunker = quonChunkerCreate(blocks_.averageBlockSize);
        if (!chunker) return QUON_RESULT_UNKNOWN_FAILURE;
        uint32_t offset = 0;
        while (offset < inputSize_) {
            uint32_t cut = 0;
            // If the chunker fails, the rest of the input becomes one block.
            if (chunker->NextCut(input_ + offset, inputSize_ - offset, &cut) !=
                QUON_RESULT_SUCCESS) {
                cut = inputSize_ - offset;
            }
            // A cut of zero would leave the offset where it is and the loop would never end, so it
            // also takes the rest.
            if (cut == 0) cut = inputSize_ - offset;
            if (!cuts.PushBack({cut, entry.eSpecBegin, entry.eSpecEnd})) {
                quonChunkerDestroy(chunker);
                return QUON_RESULT_UNKNOWN_FAILURE;
            }
            offset += cut;
        }
        quonChunkerDestroy(chunker);
        // Only now is the number of chunks known, as it depends on the content and not just on its
        // size.
        if (cuts.Count() > kQuonEncodingHeaderMaxBlocks) {
            zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                               "%s'%.*s', block count would exceed maximum of %u",
                               kQuonInvalidESpec, quonTextLength(eSpec_, eSpecEnd_), eSpec_,
                               kQuonEncodingHeaderMaxBlocks);
            return QUON_RESULT_INVALID_PARAMETER;
        }
    } else {
        // Space for all cuts is taken up front, so the pushes in the loop need no check of their
        // own.
        if (!cuts.Reserve(blockCount_)) return QUON_RESULT_UNKNOWN_FAILURE;
        for (uint32_t i = 0; i < blocks_.entryCount; ++i) {
            const quonBlockESpecEntry& entry = blocks_.entries[i];
            // Skips the empty remainder that an even split leaves behind: 2048 bytes with
            // "b:1K*=z" parse as {1024, 2} and {0, 1}, and only the two full blocks are wanted.
            if (entry.blockSize == 0) continue;
            for (uint32_t n = 0; n < entry.blockCount; ++n) {
                cuts.PushBack({entry.blockSize, entry.eSpecBegin, entry.eSpecEnd});
            }
        }
    }
    // Empty content still gets one (empty) block: a table of no blocks is not
    // a readable encoded file.
    if (cuts.Count() == 0) {
        const quonBlockESpecEntry* entry = blocks_.entryCount ? &blocks_.entries[0] : nullptr;
        if (!entry) return QUON_RESULT_INVALID_PARAMETER;
        cuts.PushBack({0, entry->eSpecBegin, entry->eSpecEnd});
    }

    const uint32_t count = cuts.Count();
    const uint32_t headerSize = quonEncodingHeaderSize(count, ich);
    // Summed in 64 bits, since many block bounds together can pass the 32-bit limit. Reserve then
    // caps the total.
    uint64_t bound = headerSize;
    for (uint32_t i = 0; i < count; ++i)
        bound += BlockBound(cuts[i].size, cuts[i].specifier, cuts[i].specEnd);
    if ((result = Reserve(bound)) != QUON_RESULT_SUCCESS) return result;
    // Leaves a gap for the header. Its size depends only on the block count and on whether content
    // hashes are stored, so the blocks can go straight to their final place.
    written_ = headerSize;
    zcArray<quonEncodingHeaderBlock> table(allocator);
    zcArray<uint8_t> contentHashes(allocator);
    if (!table.Resize(count) || (ich && !contentHashes.Resize(size_t(count) * 16))) {
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    uint64_t offset = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const Cut& cut = cuts[i];
        // For fixed sizes the loop just stops and the offset test after it judges the outcome.
        // Chunks were cut from this very input, so one that runs past the end is an internal error
        // with its own message.
        if (offset + cut.size > inputSize_) {
            if (dynamic_) {
                zcLogChannelPrintf("quon", 4, __FILE__, __LINE__, "Dynamic block encoding failed.");
                return QUON_RESULT_DATA_ERROR;
            }
            break;
        }
        const uint8_t* in = input_ + offset;
        result = EncodeBlock(in, cut.size, cut.specifier, cut.specEnd, i, &table[i]);
        if (result != QUON_RESULT_SUCCESS) return result;
        // Hashes the input bytes of the block, whereas the hash in its table entry covers the
        // encoded bytes.
        if (ich) zcMD5(contentHashes.Data() + size_t(i) * 16, in, cut.size);
        offset += cut.size;
    }
    // Every input byte must have gone into a block before the header is written; otherwise the
    // table would describe truncated content.
    if (offset != inputSize_) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Size mismatch detected for e-spec '%.*s'",
                           quonTextLength(eSpec_, eSpecEnd_), eSpec_);
        return QUON_RESULT_INVALID_PARAMETER;
    }
    quonEncodingHeaderWrite(
        out_, table.Data(), count,
        ich ? reinterpret_cast<const uint8_t(*)[16]>(contentHashes.Data()) : nullptr);
    // Only the header is hashed. It contains the hash of each encoded block, so the key still
    // depends on all of the data.
    zcMD5(eKey_, out_, headerSize);
    return QUON_RESULT_SUCCESS;
}

// Produces the encoded data, its size and its key. On success the caller owns the buffer, which
// comes from the temporary allocator and has to be returned there. On failure the data pointer is
// null, the size is 0 and eKey is left as it was.
quonResult quonFileEncoder::Encode(uint8_t** data, uint32_t* size, uint8_t eKey[16]) {
    *data = nullptr;
    *size = 0;
    // Drops the output and layout of an earlier call, so an encoder can be run more than once
    // without leaking or appending to old data.
    FreeOutput();
    quonBlockESpecFree(&blocks_);
    kind_ = quonESpecGetEncodingKind(eSpec_, eSpecEnd_);
    quonResult result = Validate();
    if (result == QUON_RESULT_SUCCESS) {
        if (kind_ == QUON_ENCODING_KIND_BLOCK_TABLE) {
            // A block table brings its own header, so the framed option has no effect on it.
            framed_ = false;
            result = EncodeBlockTable();
        } else if (framed_) {
            const bool gdeflate = kind_ == QUON_ENCODING_KIND_GDEFLATE;
            if (!gdeflate && uint64_t(inputSize_) + 8 > UINT32_MAX) {
                result = Grow(UINT32_MAX);
            } else {
                // Room for the 8-byte prefix and the worst case of the block is taken in one
                // allocation. A g specifier gets just the prefix, as EncodeInnerBlock refuses that
                // kind before writing anything.
                result =
                    gdeflate ? Grow(8) : Reserve(8 + BlockBound(inputSize_, eSpec_, eSpecEnd_));
            }
            if (result == QUON_RESULT_SUCCESS) {
                memcpy(out_, "KVTE\0\0\0\0", 8);
                written_ = 8;
                // Runs after the prefix has been counted, so the block begins at offset 8. As
                // block 0 without a table entry it gets no hash of its own, and the key below
                // covers prefix and block together.
                result = EncodeBlock(input_, inputSize_, eSpec_, eSpecEnd_, 0, nullptr);
                if (result == QUON_RESULT_SUCCESS) zcMD5(eKey_, out_, written_);
            }
        } else {
            result = QUON_RESULT_SUCCESS;
            if (kind_ != QUON_ENCODING_KIND_GDEFLATE) result = Grow(inputSize_);
            if (result == QUON_RESULT_SUCCESS) result = EncodeFile();
        }
    }
    // Closed before the result is looked at, so the shared deflate state is released on failure
    // too.
    deflate_.Close();
    if (result != QUON_RESULT_SUCCESS) {
        FreeOutput();
        return result;
    }
    // Must come before the pointer is handed out, because shrinking may move the buffer.
    ShrinkOutput();
    *data = out_;
    *size = written_;
    memcpy(eKey, eKey_, 16);
    // Gives up ownership, so that neither the destructor nor a later Encode frees the caller's
    // buffer.
    out_ = nullptr;
    capacity_ = written_ = 0;
    return QUON_RESULT_SUCCESS;
}
