/*
 * Turns encoded data back into its decoded bytes, for a whole file, a run of blocks, one block or
 * a byte range. The file entry points choose a path from the specifier or the leading bytes. Data
 * with a block table goes to quonDecodeBlocks, which passes blocks in order to quonDecodeBlock,
 * where the first byte selects the codec. Decryption rewrites the input buffer in place, so hashes
 * must be checked before it, and encrypted input no longer matches its hash afterwards. Damaged
 * blocks are noted in failedBlocks and the run goes on, while a missing key ends it.
 */
#include "quon/src/codec/decode.h"

#include <cstring>

#include "core/zc/zc_hex.h"
#include "core/zc/zc_log.h"
#include "quon/src/codec/encoding_layout.h"
#include "quon/src/memory.h"

namespace {

// The format must hold exactly one %s, which receives the key as hex. The 33 characters fit the 32
// digits of a 16-byte key and the terminator.
void LogKeyMessage(const char* format, const uint8_t* key) {
    char hex[33];
    zcKeyToHexString(hex, key);
    zcLogChannelPrintf("quon", 4, __FILE__, __LINE__, format, hex);
}

// The text table is indexed only for results below kQuonResultCount; a value beyond it is logged
// as "unknown" with its number.
void LogFailure(const uint8_t* eKey, quonResult result) {
    char hex[33];
    zcKeyToHexString(hex, eKey);
    zcLogChannelPrintf(
        "quon", 4, __FILE__, __LINE__, "Failed to decode v2 file using e-key %s. Error(%u): %s",
        hex, unsigned(result), result < kQuonResultCount ? quonResultText[result] : "unknown");
}

// The set is optional: with null, callers still learn of a failure from the result code, but not
// which block caused it.
void AddFailed(quonBlockIndexSet* failedBlocks, uint32_t index) {
    if (failedBlocks) failedBlocks->Insert(index);
}

// An unframed file of kind none or zlib (also the inside of an encrypted one).
quonResult DecodeUnframed(quonEncodingKind kind, uint8_t* out, uint32_t outCapacity,
                          const uint8_t* data, uint32_t dataLength, bool stagedOutput) {
    switch (kind) {
        case QUON_ENCODING_KIND_NONE:
            // A plain copy needs room for the whole input, so nothing is written when the output
            // is too small.
            if (outCapacity < dataLength) return QUON_RESULT_BUFFER_TOO_SMALL;
            memcpy(out, data, dataLength);
            return QUON_RESULT_SUCCESS;
        case QUON_ENCODING_KIND_ZLIB:
            return quonDecodeZLib(out, outCapacity, data, dataLength, false, stagedOutput);
        case QUON_ENCODING_KIND_LZ4HC:
            quonLogLZ4HCDisabled();
            return QUON_RESULT_NOT_SUPPORTED;
        // Reached for example when an encryption specifier wraps a kind other than the three
        // above.
        default:
            return QUON_RESULT_DATA_ERROR;
    }
}

// Parses the table at the front of data, then decodes the blocks that follow it. The headerless
// flag changes only whether failures are logged here; the results are the same either way.
quonResult DecodeBlockTable(uint8_t* out, uint32_t outCapacity, uint8_t* data, uint32_t dataLength,
                            const uint8_t* eKey, uint32_t keySize, bool stagedOutput,
                            quonKeyGetterFunc keyGetter, void* user, bool verify,
                            quonBlockIndexSet* failedBlocks, bool headerless) {
    uint32_t headerSize = 0;
    quonResult result = QUON_RESULT_SUCCESS;
    quonEncodingHeader* header =
        quonEncodingHeaderCreate(eKey, keySize, data, dataLength, &headerSize, &result);
    // With no header there is nothing to destroy, and result carries the reason set by
    // quonEncodingHeaderCreate.
    if (!header) {
        if (headerless) {
            LogKeyMessage(
                "Failed to decode v2 file: could not create encoding header using e-key %s", eKey);
        }
        return result;
    }
    result = quonDecodeBlocks(out, outCapacity, header->blocks, header->blocks + header->blockCount,
                              0, data + headerSize, dataLength - headerSize, stagedOutput,
                              keyGetter, user, verify, failedBlocks);
    // The block entries belong to the header, so it may go only after quonDecodeBlocks has
    // returned. Both outcomes of the decode pass through this one release.
    quonEncodingHeaderDestroy(header);
    if (result != QUON_RESULT_SUCCESS && headerless) LogFailure(eKey, result);
    return result;
}

}  // namespace

// The owns flag lets the buffer also point at memory that belongs to someone else, which is then
// left alone.
quonTempBuffer::~quonTempBuffer() {
    if (owns && data) quonGetTemporaryAllocator()->Free(data);
}

// Decodes one block whose first byte names its codec. An 'E' block is decrypted in place and its
// payload, itself starting with a codec letter, goes through this function a second time.
quonResult quonDecodeBlock(uint8_t* out, uint32_t outCapacity, uint8_t* in, uint32_t inLength,
                           uint32_t blockIndex, const uint8_t* expectedHash, uint32_t hashSize,
                           bool stagedOutput, quonKeyGetterFunc keyGetter, void* user, bool verify,
                           uint32_t* produced) {
    // Cleared up front so that the early error returns report zero bytes.
    if (produced) *produced = 0;
    // The hash covers the block as stored, codec letter and encryption header included, so this
    // has to run before the 'E' case alters the bytes.
    if (verify && !quonVerifyKey(expectedHash, hashSize, in, inLength)) {
        char hex[33];
        zcKeyToHexString(hex, expectedHash);
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Failed decode block (%u): hash verification failed using e-key %s",
                           blockIndex, hex);
        return QUON_RESULT_DATA_ERROR;
    }
    // An empty block has no codec letter, and the switch below would read past the input.
    if (inLength == 0) {
        quonLogUnknownBlockCodec(blockIndex, nullptr);
        return QUON_RESULT_DATA_ERROR;
    }
    switch (in[0]) {
        case '4':
            quonLogLZ4HCDisabled();
            return QUON_RESULT_NOT_SUPPORTED;
        case 'F':
            zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                               "Failed decode block (%u): recursive block encoding is no longer "
                               "supported",
                               blockIndex);
            return QUON_RESULT_NOT_SUPPORTED;
        case 'N':
            // The codec letter is still at the front of the data passed here and to
            // quonDecodeZLib, and the flag is true; DecodeUnframed has no such letter and passes
            // false.
            return quonDecodeUncompressed(out, outCapacity, in, inLength, true, produced);
        case 'Z':
            return quonDecodeZLib(out, outCapacity, in, inLength, true, stagedOutput, produced);
        case 'E': {
            uint32_t headerSize = 0;
            quonResult result = quonEncryptionGetHeaderSize(in, inLength, &headerSize);
            if (result != QUON_RESULT_SUCCESS) return result;
            // At least one byte must follow the header, because in[headerSize] is read as the
            // inner codec. With 20 bytes of input, a header of 19 leaves just that letter and a
            // header of 20 is refused.
            if (headerSize >= inLength) {
                zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                                   "Failed decode block (%u): encrypted block has no payload",
                                   blockIndex);
                return QUON_RESULT_DATA_ERROR;
            }
            const uint32_t payload = inLength - headerSize;
            result = quonDecryptBlock(in, inLength, payload, blockIndex, keyGetter, user);
            if (result != QUON_RESULT_SUCCESS) return result;
            const uint8_t inner = in[headerSize];
            // Refusing 'E' and 'F' here keeps the recursion to a single level. '4' is let through,
            // so the nested call answers "not supported" rather than "data error".
            if (inner != 'N' && inner != 'Z' && inner != '4') {
                zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                                   "Failed decode block (%u): invalid codec '%c' in decrypted "
                                   "block. Expected one of: '%c', '%c', or '%c'",
                                   blockIndex, inner, 'N', 'Z', '4');
                return QUON_RESULT_DATA_ERROR;
            }
            // Verification is off for the nested call: the expected hash belongs to the encrypted
            // bytes, which were checked above and have since been overwritten.
            return quonDecodeBlock(out, outCapacity, in + headerSize, payload, blockIndex,
                                   expectedHash, hashSize, stagedOutput, keyGetter, user, false,
                                   produced);
        }
        default:
            quonLogUnknownBlockCodec(blockIndex, in);
            return QUON_RESULT_DATA_ERROR;
    }
}

// Decodes consecutive blocks, packed back to back in both input and output. Indices given to logs
// and failedBlocks start at firstBlockIndex, so they stay relative to the whole table even when
// only part of it is decoded.
quonResult quonDecodeBlocks(uint8_t* out, uint32_t outCapacity,
                            const quonEncodingHeaderBlock* blocks,
                            const quonEncodingHeaderBlock* blockEnd, uint32_t firstBlockIndex,
                            uint8_t* in, uint32_t inLength, bool stagedOutput,
                            quonKeyGetterFunc keyGetter, void* user, bool verify,
                            quonBlockIndexSet* failedBlocks) {
    bool failed = false;
    uint32_t inOffset = 0, outOffset = 0;
    uint32_t index = firstBlockIndex;
    for (const quonEncodingHeaderBlock* b = blocks; b < blockEnd; ++b, ++index) {
        // Testing the offset first keeps the subtraction from wrapping. For encoded sizes 100 and
        // 50 with 120 bytes of input, the second block sees 20 < 50 and counts as missing.
        if (inOffset >= inLength || inLength - inOffset < b->encodedSize) {
            // The data ends inside this block: it and every later one are missing.
            failed = true;
            // This loop advances the outer b to blockEnd, so the break after it is required; the
            // code below would otherwise read an entry past the table.
            for (uint32_t i = index; b < blockEnd; ++b, ++i) AddFailed(failedBlocks, i);
            break;
        }
        // Blocks that decode to nothing skip the room check, so one may sit at the very end of a
        // full output. Too little room ends the run at once and is not recorded as a failed block.
        if (b->decodedSize > 0 &&
            (outOffset >= outCapacity || outCapacity - outOffset < b->decodedSize)) {
            return QUON_RESULT_BUFFER_TOO_SMALL;
        }
        uint32_t produced = 0;
        const quonResult result =
            quonDecodeBlock(out + outOffset, b->decodedSize, in + inOffset, b->encodedSize, index,
                            b->hash, 16, stagedOutput, keyGetter, user, verify, &produced);
        // Returned as it is and left out of failedBlocks, so the caller can tell an absent key
        // from damaged data.
        if (result == QUON_RESULT_MISSING_ENCRYPTION_KEY) return result;
        if (result == QUON_RESULT_SUCCESS && produced != b->decodedSize) {
            // The table promised more bytes than the block holds; the rest of
            // the output would be left unwritten.
            zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                               "Failed decode block (%u): decoded %u bytes, but expected %u", index,
                               produced, b->decodedSize);
            failed = true;
            AddFailed(failedBlocks, index);
        } else if (result != QUON_RESULT_SUCCESS) {
            failed = true;
            AddFailed(failedBlocks, index);
        }
        // Both offsets move by the sizes in the table, even after a failure, so later blocks still
        // land at their proper place and a bad block leaves only its own range unreliable.
        inOffset += b->encodedSize;
        outOffset += b->decodedSize;
    }
    // The separate error codes of failed blocks are merged into one data error; details remain in
    // the log and in failedBlocks.
    return failed ? QUON_RESULT_DATA_ERROR : QUON_RESULT_SUCCESS;
}

// Works without a specifier, whose parameter is ignored. "KVTE" followed by four zero bytes marks
// a file that is one single block; anything else is read as a block table. failedBlocks is used
// only for the latter.
quonResult quonDecodeHeaderlessFile(uint8_t* out, uint32_t outCapacity, uint8_t* data,
                                    uint32_t dataLength, const uint8_t* eKey, const char*,
                                    uint32_t keySize, bool stagedOutput,
                                    quonKeyGetterFunc keyGetter, void* user, bool verify,
                                    quonBlockIndexSet* failedBlocks) {
    if (!out || !data || dataLength == 0 || !eKey) return QUON_RESULT_INVALID_PARAMETER;
    if (dataLength >= 8 && memcmp(data, "KVTE\0\0\0\0", 8) == 0) {
        if (verify && !quonVerifyKey(eKey, keySize, data, dataLength)) {
            LogKeyMessage("Failed to decode v2 file: hash verification failed using e-key %s",
                          eKey);
            return QUON_RESULT_DATA_ERROR;
        }
        // The key was matched against the whole file, including the 8 leading bytes, so it would
        // not match the block alone and verification is turned off here.
        const quonResult result = quonDecodeBlock(out, outCapacity, data + 8, dataLength - 8, 0,
                                                  eKey, keySize, false, keyGetter, user, false);
        if (result != QUON_RESULT_SUCCESS) LogFailure(eKey, result);
        return result;
    }
    return DecodeBlockTable(out, outCapacity, data, dataLength, eKey, keySize, stagedOutput,
                            keyGetter, user, verify, failedBlocks, true);
}

// A specifier, when given, decides how the data is read. With a null or empty one, the leading
// bytes decide between a single-block file and a block table.
quonResult quonDecodeFile(uint8_t* out, uint32_t outCapacity, uint8_t* data, uint32_t dataLength,
                          const uint8_t* eKey, const char* eSpec, uint32_t keySize,
                          bool stagedOutput, quonKeyGetterFunc keyGetter, void* user, bool verify,
                          quonBlockIndexSet* failedBlocks) {
    if (!out || !data || dataLength == 0 || !eKey) return QUON_RESULT_INVALID_PARAMETER;
    if (eSpec && *eSpec) {
        const quonEncodingKind kind = quonESpecGetEncodingKind(eSpec, nullptr);
        // These kinds have one hash over the whole data, checked before any decryption. For a
        // block table the key goes to quonEncodingHeaderCreate instead, and blocks are checked
        // against their own hashes.
        if (kind != QUON_ENCODING_KIND_BLOCK_TABLE) {
            if (verify && !quonVerifyKey(eKey, keySize, data, dataLength)) {
                LogKeyMessage("Failed decode file: hash verification failed using e-key %s", eKey);
                return QUON_RESULT_DATA_ERROR;
            }
        }
        switch (kind) {
            case QUON_ENCODING_KIND_INVALID:
                return QUON_RESULT_INVALID_PARAMETER;
            case QUON_ENCODING_KIND_NONE:
            case QUON_ENCODING_KIND_ZLIB:
            case QUON_ENCODING_KIND_LZ4HC:
                return DecodeUnframed(kind, out, outCapacity, data, dataLength, stagedOutput);
            // Neither outcome decodes anything; parsing only separates a malformed specifier from
            // a valid one that is not supported.
            case QUON_ENCODING_KIND_BCPACK: {
                uint32_t bcn = 0;
                return quonESpecParseBCPack(eSpec, nullptr, &bcn) == QUON_RESULT_SUCCESS
                           ? QUON_RESULT_NOT_SUPPORTED
                           : QUON_RESULT_INVALID_PARAMETER;
            }
            case QUON_ENCODING_KIND_GDEFLATE:
                return QUON_RESULT_NOT_SUPPORTED;
            case QUON_ENCODING_KIND_ENCRYPTION: {
                quonEncryptionParams params;
                quonResult result = quonESpecParseEncryption(eSpec, nullptr, &params);
                if (result != QUON_RESULT_SUCCESS) return result;
                // Unlike an 'E' block, the key id and IV come from the specifier, so the whole of
                // data is ciphertext and is decrypted over itself before the nested kind is
                // applied.
                result =
                    quonDecryptData(data, dataLength, params.keyId, params.iv, keyGetter, user);
                if (result != QUON_RESULT_SUCCESS) return result;
                const quonEncodingKind nested =
                    quonESpecGetEncodingKind(params.nestedBegin, params.nestedEnd);
                return DecodeUnframed(nested, out, outCapacity, data, dataLength, stagedOutput);
            }
            default:
                break;  // a block table
        }
    } else if (dataLength >= 8 && memcmp(data, "KVTE\0\0\0\0", 8) == 0) {
        return quonDecodeHeaderlessFile(out, outCapacity, data, dataLength, eKey, eSpec, keySize,
                                        stagedOutput, keyGetter, user, verify, failedBlocks);
    }
    return DecodeBlockTable(out, outCapacity, data, dataLength, eKey, keySize, stagedOutput,
                            keyGetter, user, verify, failedBlocks, false);
}

// Decodes the content range cSpan from the blocks that eSpan covers, where in points at the first
// byte of eSpan, not of the file. Whole blocks are always decoded, so a partial range takes a
// detour through a temporary buffer.
quonResult quonDecodeSpan(uint8_t* out, quonSpan cSpan, uint8_t* in, quonSpan eSpan,
                          const quonEncodingHeader* header, quonBlockIndexSet* failedBlocks,
                          bool stagedOutput, quonKeyGetterFunc keyGetter, void* user, bool verify) {
    if (!out || !in || !header) return QUON_RESULT_INVALID_PARAMETER;
    uint32_t first = 0, end = 0;
    quonSpan blocksSpan{};
    if (quonEncodingHeaderMapESpan(header, eSpan, &first, &end, &blocksSpan) !=
        QUON_RESULT_SUCCESS) {
        return QUON_RESULT_INVALID_PARAMETER;
    }
    // Rejects a range that is larger than the decoded blocks, starts before them, or has their
    // size but is shifted. A smaller range running past their end is caught later, by the skip
    // check.
    if (cSpan.size > blocksSpan.size || cSpan.offset < blocksSpan.offset ||
        (cSpan.size == blocksSpan.size && cSpan.offset != blocksSpan.offset)) {
        return QUON_RESULT_INVALID_PARAMETER;
    }
    const quonEncodingHeaderBlock* blocks = header->blocks + first;
    const quonEncodingHeaderBlock* blockEnd = header->blocks + end;
    // An exact match needs no trimming, so blocks go straight to out. If one is damaged, the
    // others have still been written there.
    if (cSpan.offset == blocksSpan.offset && cSpan.size == blocksSpan.size) {
        return quonDecodeBlocks(out, cSpan.size, blocks, blockEnd, first, in, eSpan.size,
                                stagedOutput, keyGetter, user, verify, failedBlocks);
    }
    quonTempBuffer buffer;
    buffer.data = static_cast<uint8_t*>(quonGetTemporaryAllocator()->AllocateAt(
        blocksSpan.size ? blocksSpan.size : 1, 8, __FILE__, __LINE__));
    // Hands the memory to the destructor, which frees it on each of the returns below.
    buffer.owns = true;
    if (!buffer.data) return QUON_RESULT_UNKNOWN_FAILURE;
    const quonResult result =
        quonDecodeBlocks(buffer.data, blocksSpan.size, blocks, blockEnd, first, in, eSpan.size,
                         false, keyGetter, user, verify, failedBlocks);
    // On this path out stays untouched unless all blocks decoded, even if the bad one lies outside
    // cSpan.
    if (result != QUON_RESULT_SUCCESS) return result;
    const uint64_t skip = uint64_t(cSpan.offset) - blocksSpan.offset;
    // The sum is taken in 64 bits so it cannot wrap. For blocks covering 500 bytes from 1000, a
    // range of 100 at 1200 gives 200 + 100 and is copied, while one at 1450 gives 550 and is
    // refused.
    if (skip + cSpan.size > blocksSpan.size) return QUON_RESULT_DATA_ERROR;
    memcpy(out, buffer.data + skip, cSpan.size);
    return QUON_RESULT_SUCCESS;
}
