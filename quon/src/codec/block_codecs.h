#pragma once

#include <zlib.h>

#include <cstdint>

#include "quon/src/result.h"

// One-shot codecs of single encoded blocks ('N', 'Z', 'E'), the zlib set-up
// they share, and the encryption header of 'E' blocks.

// Answers true and writes the 16-byte key when it knows the 8-byte key name.
typedef bool (*quonKeyGetterFunc)(void* user, const uint8_t* keyName, uint8_t* key);

constexpr uint32_t kQuonEncryptionHeaderBaseSize = 12;
constexpr uint32_t kQuonZLibStageSize = 4096;

quonResult quonDecodeUncompressed(uint8_t* out, uint32_t outCapacity, const uint8_t* in,
                                  uint32_t inLength, bool hasLetter, uint32_t* produced = nullptr);

// Inflates one zlib stream; with `staged` the output goes through a 4096-byte
// stack buffer.
quonResult quonDecodeZLib(uint8_t* out, uint32_t outCapacity, const uint8_t* in, uint32_t inLength,
                          bool hasLetter, bool staged, uint32_t* produced = nullptr);

quonResult quonZLibDeflateInit(z_stream* stream, int32_t level, int32_t windowBits);

// A deflate stream kept from one block to the next. Set up again only when the
// level or window bits change, and otherwise reset, which gives the same bytes
// as a new stream without freeing and allocating its state for every block.
class quonZLibDeflateStream {
public:
    quonZLibDeflateStream() = default;
    ~quonZLibDeflateStream() { Close(); }
    quonZLibDeflateStream(const quonZLibDeflateStream&) = delete;
    quonZLibDeflateStream& operator=(const quonZLibDeflateStream&) = delete;

    // Points `stream` at a stream ready to deflate new content with these
    // settings; a failure to set one up is logged and answered as
    // quonZLibDeflateInit answers it.
    quonResult Prepare(int32_t level, int32_t windowBits, z_stream** stream);
    void Close();

private:
    z_stream stream_{};
    bool open_ = false;
    int32_t level_ = 0;
    int32_t windowBits_ = 0;
};

// Deflates in one call; 4 when the output is too small. With `reuse` the
// stream comes from there and stays open for the next call.
quonResult quonEncodeZLib(uint8_t* out, uint32_t outCapacity, const uint8_t* in, uint32_t inLength,
                          int32_t level, int32_t windowBits, bool sizeDerivedWindow,
                          uint32_t* produced, bool withLetter,
                          quonZLibDeflateStream* reuse = nullptr);
quonResult quonZLibInflateInit(z_stream* stream);
int32_t quonZLibWindowBitsForSize(uint64_t size);

// 12 + IV length of the 'E' block at `block`.
quonResult quonEncryptionGetHeaderSize(const uint8_t* block, uint32_t length, uint32_t* size);

// Checks the 'E' header of `block` and decrypts in place the payloadLength
// bytes after it.
quonResult quonDecryptBlock(uint8_t* block, uint32_t length, uint32_t payloadLength,
                            uint32_t blockIndex, quonKeyGetterFunc keyGetter, void* user);

// Writes the 'E' header (with writeHeader) and encrypts in place the
// payloadLength bytes that follow it.
quonResult quonEncryptBlock(uint8_t* out, uint32_t outCapacity, uint32_t payloadLength,
                            const uint8_t keyName[8], const uint8_t* iv, uint32_t ivLength,
                            uint32_t blockIndex, quonKeyGetterFunc keyGetter, void* user,
                            bool writeHeader);

// Decrypts an unframed encrypted file in place (no header, block index 0).
quonResult quonDecryptData(uint8_t* data, uint32_t length, const uint8_t keyName[8],
                           const uint8_t iv[8], quonKeyGetterFunc keyGetter, void* user);

// The nonce of block `blockIndex`: the IV zero-padded to 8 bytes with its
// first four bytes XORed with the index, little-endian.
void quonEncryptionNonce(uint8_t nonce[8], const uint8_t* iv, uint32_t ivLength,
                         uint32_t blockIndex);

// Fetches the key for keyName, logging the missing-key message; false when
// there is no getter or the key is unknown.
bool quonEncryptionFetchKey(quonKeyGetterFunc keyGetter, void* user, const uint8_t keyName[8],
                            uint8_t key[16]);

// Checks the fixed part of an 'E' block header (the codec letter, the 8-byte
// key name's length, the IV length of at most 8) and fetches the named key, in
// that order; answers 0 with the IV length, or the failure after logging it.
quonResult quonEncryptionCheckHeader(const uint8_t* header, quonKeyGetterFunc keyGetter, void* user,
                                     uint8_t key[16], uint32_t* ivLength);
// True for the one encryption algorithm, 'S' (Salsa20); logs any other.
bool quonEncryptionCheckAlgorithm(uint8_t algorithm);

// The message of every path that meets the LZ4HC codec.
void quonLogLZ4HCDisabled();
// Logs a block whose codec letter is not known; null for an empty block. A
// letter that is not printable is shown as a hex escape, so the line stays whole.
void quonLogUnknownBlockCodec(uint32_t blockIndex, const uint8_t* letter);
