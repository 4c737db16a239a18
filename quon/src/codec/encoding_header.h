#pragma once

#include <cstdint>

#include "quon/src/result.h"

// The "KVTE" frame of encoded files and its block table (the encoding
// header). Every number of the frame and table is big-endian.

constexpr uint32_t kQuonEncodingHeaderMinimumSize = 36;  // frame, counts and one 24-byte entry
constexpr uint32_t kQuonEncodingHeaderMaxBlocks = 0xFFFFFF;
constexpr uint8_t kQuonEncodingHeaderFormat24 = 0x0F;
constexpr uint8_t kQuonEncodingHeaderFormat40 = 0x10;
constexpr uint32_t kQuonMaxAlignedRun = 0x8000000;  // 128 MiB

// A span of one file: an E-span addresses the encoded file (frame and header
// included), a C-span its decoded content.
struct quonSpan {
    uint32_t offset;
    uint32_t size;
};

// One block of the table (the file stores the two sizes the other way round).
struct quonEncodingHeaderBlock {
    uint32_t decodedSize;
    uint32_t encodedSize;
    uint8_t hash[16];  // MD5 of the encoded block bytes
};

struct quonEncodingHeader {
    uint8_t headerHash[16];  // MD5 of the header bytes: the E-key of a block-table file
    quonEncodingHeaderBlock* blocks;
    uint32_t blockCount;
    uint8_t (*contentHashes)[16];  // null for 24-byte entries
};

// Size in bytes of a header with `count` entries.
inline uint32_t quonEncodingHeaderSize(uint32_t count, bool contentHashes) {
    return 12 + count * (contentHashes ? 40u : 24u);
}

// Parses and checks the header at the start of data. On result 7 headerSize
// holds the number of bytes needed.
quonResult quonEncodingHeaderParse(const uint8_t* eKey, uint32_t keySize, const uint8_t* data,
                                   uint32_t dataSize, quonEncodingHeader** header,
                                   uint32_t* headerSize);

// Parse that answers the header or null (with the result in the optional
// out-parameter); headerSize is cleared on failure unless the result is 7.
quonEncodingHeader* quonEncodingHeaderCreate(const uint8_t* eKey, uint32_t keySize,
                                             const uint8_t* data, uint32_t dataSize,
                                             uint32_t* headerSize, quonResult* result);

void quonEncodingHeaderDestroy(quonEncodingHeader* header);

// Writes a header of `count` blocks (40-byte entries when contentHashes is
// given) into out, which holds quonEncodingHeaderSize bytes.
void quonEncodingHeaderWrite(uint8_t* out, const quonEncodingHeaderBlock* blocks, uint32_t count,
                             const uint8_t (*contentHashes)[16]);

// The blocks that cover `span` (encoded or decoded side), scanning from
// startBlock at startEncodedOffset (0 = from block 0 after the header).
quonResult quonEncodingHeaderFindSpan(const quonEncodingHeader* header, quonSpan span,
                                      bool spanIsEncoded, uint32_t startEncodedOffset,
                                      uint32_t startBlock, uint32_t* firstBlock,
                                      uint32_t* lastBlock, quonSpan* eSpan, quonSpan* cSpan);

// FindSpan of an E-span from the start; endBlock is one past the last block.
quonResult quonEncodingHeaderGetBlockRange(const quonEncodingHeader* header, quonSpan eSpan,
                                           uint32_t* firstBlock, uint32_t* endBlock);

// The block range and C-span of an E-span that starts and ends on block
// boundaries; 3 otherwise.
quonResult quonEncodingHeaderMapESpan(const quonEncodingHeader* header, quonSpan eSpan,
                                      uint32_t* firstBlock, uint32_t* endBlock, quonSpan* cSpan);

// Widens ascending E-spans to whole blocks and merges them into runs of at
// most 128 MiB; count may exceed capacity (only capacity runs are written).
quonResult quonEncodingHeaderGetAlignedSpans(const quonEncodingHeader* header,
                                             const quonSpan* eSpans, uint32_t n, quonSpan* spans,
                                             uint32_t capacity, uint32_t* count);

// MD5 of data compared with the first keySize bytes of key; 0 always matches.
bool quonVerifyKey(const uint8_t* key, uint32_t keySize, const void* data, uint32_t dataSize);
