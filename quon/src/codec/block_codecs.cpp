/*
 * Turns single data blocks into their stored form and back: plain copies, zlib streams and
 * Salsa20-encrypted blocks, with a leading letter naming the codec. Decoding zlib first tries a
 * whole-buffer pass and falls back to zlib itself, whose return codes are then mapped to quon
 * results. Both compression libraries take their memory from the temporary allocator, through
 * hooks that must be in place before a stream or inflater is made. Encryption works in place on
 * the payload, and both directions derive the nonce through the same helper, so a change to it or
 * to the header layout has to suit both.
 */
#include "quon/src/codec/block_codecs.h"

#include <libdeflate.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/zc/zc_hex.h"
#include "core/zc/zc_log.h"
#include "quon/src/memory.h"
#include "quon/src/ostrevin/salsa20.h"

namespace {

// The product is formed in 64 bits because both factors are 32-bit: 65536 items of 65536 bytes
// would wrap to 0 and yield a far too small block. Null tells zlib that memory ran out, and its
// init call then fails with an error code.
voidpf ZAlloc(voidpf, uInt items, uInt size) {
    const uint64_t bytes = uint64_t(items) * size;
    if (bytes > UINT32_MAX) return nullptr;
    return quonGetTemporaryAllocator()->AllocateAt(bytes, 8, __FILE__, __LINE__);
}

void ZFree(voidpf, voidpf block) {
    quonGetTemporaryAllocator()->Free(block);
}

// zlib leaves msg null when it has no text for an error, and a null pointer must not reach a %s in
// the log calls.
const char* ZMessage(const z_stream& s) {
    return s.msg ? s.msg : "error";
}

// Has to run before inflateInit2 or deflateInit2: zlib reads the hooks there and would install its
// own for null ones. The clearing also leaves opaque, next_in and avail_in at zero, which
// inflateInit2 expects to find set.
void SetupAllocation(z_stream* stream) {
    memset(stream, 0, sizeof(*stream));
    stream->zalloc = ZAlloc;
    stream->zfree = ZFree;
}

// libdeflate passes a size_t, so a request beyond 32 bits is refused here just as ZAlloc refuses
// one.
void* DeflateAlloc(size_t size) {
    if (size > UINT32_MAX) return nullptr;
    return quonGetTemporaryAllocator()->AllocateAt(size, 8, __FILE__, __LINE__);
}

void DeflateFree(void* block) {
    quonGetTemporaryAllocator()->Free(block);
}

// A whole zlib stream inflated in one pass by the whole-buffer inflater, which
// decodes the same bytes as zlib about twice as fast. True only when the stream
// is complete, its check value matches and it fits the output; every other
// case is left to zlib, which gives the result codes and messages.
//
// Each thread keeps one inflater (about 11 KiB, zeroed when it is made) for
// all its blocks: the stream workers inflate every block of an install, and
// making one for each block cost an allocation and a clearing per block.
bool InflateWhole(uint8_t* out, uint32_t outCapacity, const uint8_t* in, uint32_t inLength,
                  uint32_t* total) {
    struct Inflater {
        Inflater() {
            static std::once_flag routed;
            // libdeflate's allocator setting is global to the process, so one thread sets it, and
            // call_once makes the others wait until it is done. It has to precede the first
            // decompressor, or a block could be allocated by one allocator and freed by the other.
            std::call_once(routed,
                           [] { libdeflate_set_memory_allocator(DeflateAlloc, DeflateFree); });
            state = libdeflate_alloc_decompressor();
        }
        // Runs when the thread ends, so the temporary allocator must still be usable then. A null
        // state is accepted by the free function.
        ~Inflater() { libdeflate_free_decompressor(state); }
        libdeflate_decompressor* state;
    };
    thread_local Inflater inflater;
    // A failed allocation is not retried: the null state stays with the thread, and its later
    // blocks all go to zlib.
    if (!inflater.state) return false;
    size_t made = 0;
    // Passing &made is what allows a stream shorter than outCapacity. With a null pointer there,
    // libdeflate demands that the output be filled exactly.
    const libdeflate_result result =
        libdeflate_zlib_decompress(inflater.state, in, inLength, out, outCapacity, &made);
    // The output may be partly written at this point. That does no harm, since the caller's zlib
    // pass starts again at the first byte of both buffers.
    if (result != LIBDEFLATE_SUCCESS) return false;
    *total = static_cast<uint32_t>(made);
    return true;
}

}  // namespace

void quonLogLZ4HCDisabled() {
    zcLogChannelPrintf("quon", 1, __FILE__, __LINE__,
                       "Attempted to use lz4hc encoding without enabling.");
}

// A printable letter is shown as it is, another byte as an escape: 0x07 becomes \x07, four
// characters that with the terminator fill the five bytes of the buffer. A null letter gives an
// empty string.
void quonLogUnknownBlockCodec(uint32_t blockIndex, const uint8_t* letter) {
    char shown[5] = {};
    if (letter && *letter >= 0x20 && *letter < 0x7f) {
        shown[0] = static_cast<char>(*letter);
    } else if (letter) {
        snprintf(shown, sizeof shown, "\\x%02x", *letter);
    }
    zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                       "Failed decode block (%u): unknown block codec '%s'", blockIndex, shown);
}

quonResult quonZLibInflateInit(z_stream* stream) {
    SetupAllocation(stream);
    // 15 is the largest window, so streams made with any smaller one are accepted too, and the
    // value asks for a zlib header and check value. When init fails there is nothing for the
    // caller to end.
    const int code = inflateInit2(stream, 15);
    if (code == Z_OK) return QUON_RESULT_SUCCESS;
    zcLogChannelPrintf("quon", 4, __FILE__, __LINE__, "Zlib inflateInit failed. Error (%d): %s",
                       code, ZMessage(*stream));
    return code == Z_STREAM_ERROR ? QUON_RESULT_INVALID_PARAMETER : QUON_RESULT_UNKNOWN_FAILURE;
}

quonResult quonZLibDeflateInit(z_stream* stream, int32_t level, int32_t windowBits) {
    SetupAllocation(stream);
    const int code = deflateInit2(stream, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    if (code == Z_OK) return QUON_RESULT_SUCCESS;
    zcLogChannelPrintf(
        "quon", 4, __FILE__, __LINE__,
        "Zlib deflateInit2 failed using compression level %d and window bits %u. Error (%d): %s",
        level, unsigned(windowBits), code, ZMessage(*stream));
    return code == Z_STREAM_ERROR ? QUON_RESULT_INVALID_PARAMETER : QUON_RESULT_UNKNOWN_FAILURE;
}

// Hands out a stream ready for new input, keeping zlib's allocations when level and window bits
// match the last call. The pointer refers to the member, so it holds only while this object lives,
// and the caller must leave ending it to Close.
quonResult quonZLibDeflateStream::Prepare(int32_t level, int32_t windowBits, z_stream** stream) {
    *stream = &stream_;
    // deflateReset drops whatever the previous block left behind, even one cut short by a full
    // output. If it fails, the code below closes the stream and builds a new one.
    if (open_ && level == level_ && windowBits == windowBits_ && deflateReset(&stream_) == Z_OK) {
        return QUON_RESULT_SUCCESS;
    }
    Close();
    const quonResult result = quonZLibDeflateInit(&stream_, level, windowBits);
    if (result != QUON_RESULT_SUCCESS) return result;
    // Set only after a successful init, so that Close never ends a stream that was not opened.
    open_ = true;
    level_ = level;
    windowBits_ = windowBits;
    return QUON_RESULT_SUCCESS;
}

void quonZLibDeflateStream::Close() {
    if (open_) deflateEnd(&stream_);
    open_ = false;
}

// Finds the smallest window from 8 to 15 bits that covers the size. For 300 bytes, 256 is too
// small and 512 is enough, so the answer is 9; exactly 256 gives 8, and anything above 16384 gives
// 15.
int32_t quonZLibWindowBitsForSize(uint64_t size) {
    int32_t bits = 8;
    while (bits < 15 && size > (uint64_t(1) << bits)) ++bits;
    return bits;
}

// Copies the payload behind the optional letter: five bytes starting with 'N' produce four. A lone
// 'N' is a valid empty block. The capacity is checked before the letter, so an oversized block
// with a wrong letter is reported as a buffer that is too small.
quonResult quonDecodeUncompressed(uint8_t* out, uint32_t outCapacity, const uint8_t* in,
                                  uint32_t inLength, bool hasLetter, uint32_t* produced) {
    if (produced) *produced = 0;
    const uint32_t skip = hasLetter ? 1 : 0;
    // Keeps the unsigned subtraction below from wrapping, and in[0] from being read in an empty
    // block.
    if (inLength < skip) return QUON_RESULT_DATA_ERROR;
    if (inLength - skip > outCapacity) return QUON_RESULT_BUFFER_TOO_SMALL;
    if (hasLetter && in[0] != 'N') {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Failed decode uncompressed: invalid uncompressed codec '%c'. Expected "
                           "'%c'",
                           in[0], 'N');
        return QUON_RESULT_DATA_ERROR;
    }
    // An empty payload skips the copy, so its pointers may be null.
    if (inLength > skip) memcpy(out, in + skip, inLength - skip);
    if (produced) *produced = inLength - skip;
    return QUON_RESULT_SUCCESS;
}

// With staged set, zlib writes to a stack buffer and the output receives only copies in ascending
// order; otherwise zlib writes to the output directly and also uses it to resolve back references.
// The count in produced is also filled when inflating stops with an error, but stays 0 for a bad
// letter, a failed init or a staged stream that overruns the output.
quonResult quonDecodeZLib(uint8_t* out, uint32_t outCapacity, const uint8_t* in, uint32_t inLength,
                          bool hasLetter, bool staged, uint32_t* produced) {
    if (produced) *produced = 0;
    if (hasLetter) {
        if (inLength < 2 || in[0] != 'Z') {
            zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                               "Failed decode zlib: invalid zlib codec '%c'. Expected '%c'",
                               inLength ? in[0] : 0, 'Z');
            return QUON_RESULT_DATA_ERROR;
        }
        ++in;
        --inLength;
    }
    uint32_t whole = 0;
    if (!staged && outCapacity > 0 && InflateWhole(out, outCapacity, in, inLength, &whole)) {
        if (produced) *produced = whole;
        return QUON_RESULT_SUCCESS;
    }
    z_stream stream;
    const quonResult init = quonZLibInflateInit(&stream);
    if (init != QUON_RESULT_SUCCESS) return init;
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = inLength;
    int code = Z_OK;
    uint32_t total = 0;
    if (!staged) {
        stream.next_out = out;
        stream.avail_out = outCapacity;
        code = inflate(&stream, Z_FINISH);
        total = outCapacity - stream.avail_out;
    } else {
        uint8_t stage[kQuonZLibStageSize];
        // Goes on while input is left even if the output is full, because the stream's end and
        // check value may still have to be read.
        while ((total < outCapacity || stream.avail_in > 0) && code == Z_OK) {
            const uint32_t room = outCapacity - total;
            const uint32_t limit = room < kQuonZLibStageSize ? room : kQuonZLibStageSize;
            stream.next_out = stage;
            // A full output still gets one byte of room so that a stream that
            // goes on past the expected size is seen.
            stream.avail_out = limit ? limit : 1;
            code = inflate(&stream, Z_FINISH);
            // With Z_FINISH, zlib answers Z_BUF_ERROR whenever the stage fills before the stream
            // ends. That is the normal case between passes here, not a failure.
            if (code == Z_BUF_ERROR) code = Z_OK;
            const uint32_t made = stream.next_out - stage;
            // Possible only when room is 0 and the one spare byte was used. A staged stream that
            // overruns this way is a data error, while the direct path reports a full output as
            // too small.
            if (made > room) {
                zcLogChannelPrintf("quon", 4, __FILE__, __LINE__, "Failed decode zlib.");
                inflateEnd(&stream);
                return QUON_RESULT_DATA_ERROR;
            }
            memcpy(out + total, stage, made);
            total += made;
            // A pass that makes nothing means the input has run dry. Without this exit the loop
            // would spin, as code is Z_OK again and the output still has room.
            if (code == Z_STREAM_END || made == 0) break;
        }
        // A stream that stopped without finishing ran out of input.
        if (code == Z_OK) code = total == outCapacity ? Z_BUF_ERROR : Z_DATA_ERROR;
    }
    // Tells the two meanings of Z_BUF_ERROR apart. A 100-byte stream with room for 60 stops at
    // total 60 with the output full: too small. A truncated stream that stops at 60 of 100 leaves
    // room over: damaged data.
    const bool outputFull = total == outCapacity;
    inflateEnd(&stream);
    if (produced) *produced = total;
    if (code == Z_STREAM_END) return QUON_RESULT_SUCCESS;
    if (code == Z_BUF_ERROR && outputFull) return QUON_RESULT_BUFFER_TOO_SMALL;
    if (code == Z_STREAM_ERROR) {
        zcLogChannelPrintf("quon", 3, __FILE__, __LINE__,
                           "Potential memory stomp detected during decoding. Error (%d): %s", code,
                           ZMessage(stream));
    }
    zcLogChannelPrintf("quon", 4, __FILE__, __LINE__, "Zlib inflate failed. Error (%d): %s", code,
                       ZMessage(stream));
    if (code == Z_OK) return QUON_RESULT_INVALID_PARAMETER;
    // A damaged or truncated stream is damaged data.
    if (code == Z_DATA_ERROR || code == Z_NEED_DICT || code == Z_BUF_ERROR) {
        return QUON_RESULT_DATA_ERROR;
    }
    return QUON_RESULT_UNKNOWN_FAILURE;
}

// Compresses the input in a single deflate call, after an optional 'Z'. produced must not be null
// and stays 0 on failure, when the output may already hold part of a stream.
quonResult quonEncodeZLib(uint8_t* out, uint32_t outCapacity, const uint8_t* in, uint32_t inLength,
                          int32_t level, int32_t windowBits, bool sizeDerivedWindow,
                          uint32_t* produced, bool withLetter, quonZLibDeflateStream* reuse) {
    *produced = 0;
    if (outCapacity < 2) return QUON_RESULT_BUFFER_TOO_SMALL;
    const int32_t bits = sizeDerivedWindow ? quonZLibWindowBitsForSize(inLength) : windowBits;
    z_stream own;
    z_stream* s = &own;
    const quonResult init =
        reuse ? reuse->Prepare(level, bits, &s) : quonZLibDeflateInit(&own, level, bits);
    if (init != QUON_RESULT_SUCCESS) return init;
    z_stream& stream = *s;
    const uint32_t letter = withLetter ? 1 : 0;
    if (withLetter) out[0] = 'Z';
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = inLength;
    stream.next_out = out + letter;
    stream.avail_out = outCapacity - letter;
    const int code = deflate(&stream, Z_FINISH);
    quonResult result = QUON_RESULT_SUCCESS;
    switch (code) {
        case Z_STREAM_END:
            *produced = letter + uint32_t(stream.total_out);
            break;
        // Z_OK under Z_FINISH means deflate still has output to deliver but no room for it.
        case Z_OK:
            result = QUON_RESULT_BUFFER_TOO_SMALL;
            break;
        case Z_STREAM_ERROR:
            zcLogChannelPrintf("quon", 3, __FILE__, __LINE__,
                               "Potential memory stomp detected during encoding. Error (%d): %s",
                               code, ZMessage(stream));
            zcLogChannelPrintf("quon", 4, __FILE__, __LINE__, "Zlib deflate failed. Error (%d): %s",
                               code, ZMessage(stream));
            result = QUON_RESULT_UNKNOWN_FAILURE;
            break;
        case Z_BUF_ERROR:
            zcLogChannelPrintf("quon", 4, __FILE__, __LINE__, "Zlib deflate failed. Error (%d): %s",
                               code, ZMessage(stream));
            result = stream.avail_out == 0 && stream.avail_in > 0 ? QUON_RESULT_BUFFER_TOO_SMALL
                                                                  : QUON_RESULT_INVALID_PARAMETER;
            break;
        default:
            zcLogChannelPrintf("quon", 4, __FILE__, __LINE__, "Zlib deflate failed. Error (%d): %s",
                               code, ZMessage(stream));
            result = QUON_RESULT_UNKNOWN_FAILURE;
            break;
    }
    // A reused stream stays open for the next block; its owner ends it.
    if (!reuse) deflateEnd(&own);
    return result;
}

// Pads the IV with zeros to eight bytes and mixes the block index into the first four, so blocks
// sharing key and IV get different key streams. IV 11 22 33 44 (hex) with block index 0x102 gives
// 13 23 33 44 00 00 00 00.
void quonEncryptionNonce(uint8_t nonce[8], const uint8_t* iv, uint32_t ivLength,
                         uint32_t blockIndex) {
    memset(nonce, 0, 8);
    if (ivLength > 8) ivLength = 8;
    if (ivLength) memcpy(nonce, iv, ivLength);
    // Takes the index low byte first by shifting, so the nonce is the same on hosts of either byte
    // order.
    for (int i = 0; i < 4; ++i) nonce[i] ^= uint8_t(blockIndex >> (8 * i));
}

// A null getter counts as a missing key. The name is logged as 16 hex digits, which with the
// terminator fill the 17-byte buffer.
bool quonEncryptionFetchKey(quonKeyGetterFunc keyGetter, void* user, const uint8_t keyName[8],
                            uint8_t key[16]) {
    if (keyGetter && keyGetter(user, keyName, key)) return true;
    char hex[17];
    zcToHexString<8>(hex, keyName);
    // The same text for encryption: callers tell a missing key by result 13.
    zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                       "Failed to decrypt data: encryption key id %s was not found", hex);
    return false;
}

// Reads bytes 0 to 10 without knowing the buffer's length, so the caller checks that first. They
// are the letter 'E', the key name's length, the eight-byte name and the IV length; the IV starts
// at byte 11 and the algorithm letter follows it. The key is looked up before the IV length is
// judged, so a missing key is reported first. ivLength is meaningful only on success.
quonResult quonEncryptionCheckHeader(const uint8_t* header, quonKeyGetterFunc keyGetter, void* user,
                                     uint8_t key[16], uint32_t* ivLength) {
    if (header[0] != 'E') {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Failed to decrypt data: invalid encryption codec '%c'. Expected '%c'",
                           header[0], 'E');
        return QUON_RESULT_DATA_ERROR;
    }
    if (header[1] != 8) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Failed to decrypt data: invalid encryption key length. Expected %u, "
                           "but got %u",
                           8u, unsigned(header[1]));
        return QUON_RESULT_DATA_ERROR;
    }
    if (!quonEncryptionFetchKey(keyGetter, user, header + 2, key)) {
        return QUON_RESULT_MISSING_ENCRYPTION_KEY;
    }
    *ivLength = header[10];
    if (*ivLength > 8) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Failed to decrypt data: invalid encryption IV length. Expected <= %u, "
                           "but got %u",
                           8u, *ivLength);
        return QUON_RESULT_DATA_ERROR;
    }
    return QUON_RESULT_SUCCESS;
}

bool quonEncryptionCheckAlgorithm(uint8_t algorithm) {
    if (algorithm == 'S') return true;
    zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                       "Failed to decrypt data: unknown encryption algorithm specifier '%c'",
                       algorithm);
    return false;
}

// Finds where the payload starts without needing a key, because the IV length is the one variable
// part of the header. size is left alone on failure.
quonResult quonEncryptionGetHeaderSize(const uint8_t* block, uint32_t length, uint32_t* size) {
    if (length < kQuonEncryptionHeaderBaseSize) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Failed to read encryption header size: buffer too small to contain "
                           "header. Expected at least %u bytes, but got %u",
                           kQuonEncryptionHeaderBaseSize, length);
        return QUON_RESULT_DATA_ERROR;
    }
    if (block[0] != 'E') {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Failed to read encryption header size: invalid encryption codec '%c'. "
                           "Expected '%c'",
                           block[0], 'E');
        return QUON_RESULT_DATA_ERROR;
    }
    const uint32_t ivLength = block[10];
    if (ivLength > 8) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Failed to read encryption header size: IV length is invalid. Expected "
                           "<= %u bytes, but got %u",
                           8u, ivLength);
        return QUON_RESULT_DATA_ERROR;
    }
    *size = kQuonEncryptionHeaderBaseSize + ivLength;
    return QUON_RESULT_SUCCESS;
}

// Decrypts in place: the payload stays behind its header and is not moved to the front. length
// covers the whole buffer and may exceed header plus payload.
quonResult quonDecryptBlock(uint8_t* block, uint32_t length, uint32_t payloadLength,
                            uint32_t blockIndex, quonKeyGetterFunc keyGetter, void* user) {
    if (length < kQuonEncryptionHeaderBaseSize) return QUON_RESULT_BUFFER_TOO_SMALL;
    if (!keyGetter) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Failed to decrypt data: no key getter was specified");
        return QUON_RESULT_MISSING_ENCRYPTION_KEY;
    }
    uint8_t key[16];
    uint32_t ivLength = 0;
    const quonResult checked = quonEncryptionCheckHeader(block, keyGetter, user, key, &ivLength);
    if (checked != QUON_RESULT_SUCCESS) return checked;
    // Summed in 64 bits, since a payloadLength near the 32-bit limit would wrap and pass. It also
    // has to come before the algorithm letter is read, whose position depends on the IV length.
    if (uint64_t(length) < uint64_t(payloadLength) + kQuonEncryptionHeaderBaseSize + ivLength) {
        return QUON_RESULT_BUFFER_TOO_SMALL;
    }
    if (!quonEncryptionCheckAlgorithm(block[11 + ivLength])) return QUON_RESULT_DATA_ERROR;
    uint8_t nonce[8];
    quonEncryptionNonce(nonce, block + 11, ivLength, blockIndex);
    quonSalsa20State state;
    quonSalsa20Init(&state, key, nonce, 0);
    quonSalsa20Xor(&state, block + kQuonEncryptionHeaderBaseSize + ivLength, payloadLength);
    memset(key, 0, sizeof(key));
    return QUON_RESULT_SUCCESS;
}

// The caller places the plain payload in out beforehand, behind the space for the header, or at
// the very start when writeHeader is false. Without a header, the key name, IV and block index
// must reach the decrypting side some other way.
quonResult quonEncryptBlock(uint8_t* out, uint32_t outCapacity, uint32_t payloadLength,
                            const uint8_t keyName[8], const uint8_t* iv, uint32_t ivLength,
                            uint32_t blockIndex, quonKeyGetterFunc keyGetter, void* user,
                            bool writeHeader) {
    // Clamped before the header size is computed, so that the stored length, the copied IV and the
    // nonce agree: an IV of 12 bytes is written and used as its first 8.
    if (ivLength > 8) ivLength = 8;
    const uint32_t headerSize = writeHeader ? kQuonEncryptionHeaderBaseSize + ivLength : 0;
    if (uint64_t(outCapacity) < uint64_t(payloadLength) + headerSize) {
        return QUON_RESULT_BUFFER_TOO_SMALL;
    }
    if (!keyGetter) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Failed to encrypt data: no key getter was specified");
        return QUON_RESULT_MISSING_ENCRYPTION_KEY;
    }
    uint8_t key[16];
    if (!quonEncryptionFetchKey(keyGetter, user, keyName, key)) {
        return QUON_RESULT_MISSING_ENCRYPTION_KEY;
    }
    // Written only after the key was found, so a missing key leaves out unchanged. With a
    // four-byte IV, the IV takes bytes 11 to 14 and the 'S' lands at 15.
    if (writeHeader) {
        out[0] = 'E';
        out[1] = 8;
        memcpy(out + 2, keyName, 8);
        out[10] = static_cast<uint8_t>(ivLength);
        if (ivLength) memcpy(out + 11, iv, ivLength);
        out[11 + ivLength] = 'S';
    }
    uint8_t nonce[8];
    quonEncryptionNonce(nonce, iv, ivLength, blockIndex);
    quonSalsa20State state;
    quonSalsa20Init(&state, key, nonce, 0);
    quonSalsa20Xor(&state, out + headerSize, payloadLength);
    memset(key, 0, sizeof(key));
    return QUON_RESULT_SUCCESS;
}

// For data without a header: the eight IV bytes are the nonce itself, the same one a block with
// index 0 and a full IV would get. The cipher only XORs a key stream over the data, so running it
// twice restores the input.
quonResult quonDecryptData(uint8_t* data, uint32_t length, const uint8_t keyName[8],
                           const uint8_t iv[8], quonKeyGetterFunc keyGetter, void* user) {
    uint8_t key[16];
    if (!quonEncryptionFetchKey(keyGetter, user, keyName, key)) {
        return QUON_RESULT_MISSING_ENCRYPTION_KEY;
    }
    quonSalsa20State state;
    quonSalsa20Init(&state, key, iv, 0);
    quonSalsa20Xor(&state, data, length);
    memset(key, 0, sizeof(key));
    return QUON_RESULT_SUCCESS;
}
