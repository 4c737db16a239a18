#pragma once

#include <cstdint>

#include "core/zc/zc_hash_map.h"
#include "quon/src/codec/block_codecs.h"
#include "quon/src/codec/encoding_header.h"
#include "quon/src/result.h"

// Decoding of encoded files held whole in memory. Encrypted data is
// decrypted in place, so the input must be thrown away after a failure.
// failedBlocks (optional) receives the index of every block that could not be
// decoded.

using quonBlockIndexSet = zcHashSet<uint32_t>;

// Decodes a whole file; outCapacity is the content size the caller expects.
quonResult quonDecodeFile(uint8_t* out, uint32_t outCapacity, uint8_t* data, uint32_t dataLength,
                          const uint8_t* eKey, const char* eSpec, uint32_t keySize,
                          bool stagedOutput, quonKeyGetterFunc keyGetter, void* user, bool verify,
                          quonBlockIndexSet* failedBlocks);

// Decodes a framed file (single frame or block table) without its e-spec.
quonResult quonDecodeHeaderlessFile(uint8_t* out, uint32_t outCapacity, uint8_t* data,
                                    uint32_t dataLength, const uint8_t* eKey, const char* eSpec,
                                    uint32_t keySize, bool stagedOutput,
                                    quonKeyGetterFunc keyGetter, void* user, bool verify,
                                    quonBlockIndexSet* failedBlocks);

// Decodes the run of consecutive blocks [blocks, blockEnd) whose encoded
// bytes are exactly `in`.
quonResult quonDecodeBlocks(uint8_t* out, uint32_t outCapacity,
                            const quonEncodingHeaderBlock* blocks,
                            const quonEncodingHeaderBlock* blockEnd, uint32_t firstBlockIndex,
                            uint8_t* in, uint32_t inLength, bool stagedOutput,
                            quonKeyGetterFunc keyGetter, void* user, bool verify,
                            quonBlockIndexSet* failedBlocks);

// Decodes one block by its codec letter; produced (optional) receives the
// decoded size.
quonResult quonDecodeBlock(uint8_t* out, uint32_t outCapacity, uint8_t* in, uint32_t inLength,
                           uint32_t blockIndex, const uint8_t* expectedHash, uint32_t hashSize,
                           bool stagedOutput, quonKeyGetterFunc keyGetter, void* user, bool verify,
                           uint32_t* produced = nullptr);

// Decodes the blocks held in `in` (the encoded bytes of eSpan, which must lie
// on block boundaries) and writes the bytes of cSpan to out.
quonResult quonDecodeSpan(uint8_t* out, quonSpan cSpan, uint8_t* in, quonSpan eSpan,
                          const quonEncodingHeader* header, quonBlockIndexSet* failedBlocks,
                          bool stagedOutput, quonKeyGetterFunc keyGetter, void* user, bool verify);

// A buffer that returns itself to the allocation hook when it owns it.
struct quonTempBuffer {
    uint8_t* data = nullptr;
    bool owns = false;

    quonTempBuffer() = default;
    quonTempBuffer(const quonTempBuffer&) = delete;
    quonTempBuffer& operator=(const quonTempBuffer&) = delete;
    ~quonTempBuffer();
};
