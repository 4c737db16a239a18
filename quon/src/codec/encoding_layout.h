#pragma once

#include <cstdint>

#include "quon/src/result.h"

// Encoding specifiers (e-specs): the text that names how content became its
// encoded form. Every parser takes a begin pointer and an optional end
// pointer (null = up to the terminating zero) and answers 0 for valid text
// and 3 otherwise, logging the cause.

typedef uint32_t quonEncodingKind;
enum : quonEncodingKind {
    QUON_ENCODING_KIND_INVALID = 0,
    QUON_ENCODING_KIND_NONE = 1,
    QUON_ENCODING_KIND_ZLIB = 2,
    QUON_ENCODING_KIND_LZ4HC = 3,
    QUON_ENCODING_KIND_BCPACK = 4,
    QUON_ENCODING_KIND_ENCRYPTION = 5,
    QUON_ENCODING_KIND_BLOCK_TABLE = 6,
    QUON_ENCODING_KIND_GDEFLATE = 7,
};

struct quonZLibParams {
    int32_t level = 9;
    int32_t windowBits = 15;
    uint8_t sizeDerivedWindow = 0;  // "rvk": window bits from the data size
    uint32_t variant = 0;           // 0 zlib, 1 lz4hc
};

struct quonEncryptionParams {
    uint8_t keyId[8];
    uint8_t iv[8];  // zero-padded
    uint32_t ivLength;
    const char* nestedBegin;  // the nested e-spec inside the parsed text
    const char* nestedEnd;
};

struct quonBlockESpecEntry {
    uint32_t blockSize;  // 0 for a dynamic entry or an empty remainder
    uint32_t blockCount;
    const char* eSpecBegin;  // the entry's own e-spec inside the caller's text
    const char* eSpecEnd;
};

// All zero is the empty value. The entries point into the parsed text.
struct quonBlockESpec {
    uint32_t dynamic;
    quonBlockESpecEntry* entries;
    uint32_t entryCount;
    uint32_t averageBlockSize;
    uint8_t contentHashes;  // "ich": 40-byte table entries
};

quonEncodingKind quonESpecGetEncodingKind(const char* eSpec, const char* end);
// 0 when the text is exactly "n" with blanks around it, else 3 (no message).
quonResult quonESpecIsNone(const char* eSpec, const char* end);
// Without `log` a bad specifier is answered without a log line (for callers that
// only look ahead and meet the same specifier again later).
quonResult quonESpecParseZLib(const char* eSpec, const char* end, quonZLibParams* params,
                              bool log = true);
quonResult quonESpecParseGDeflate(const char* eSpec, const char* end, int32_t* level);
quonResult quonESpecParseBCPack(const char* eSpec, const char* end, uint32_t* bcn);
quonResult quonESpecParseEncryption(const char* eSpec, const char* end,
                                    quonEncryptionParams* params);
// Parses a block table against the content size; on failure `blocks` is empty.
quonResult quonESpecParseBlocks(uint64_t rawSize, const char* eSpec, const char* end,
                                quonBlockESpec* blocks);
// Frees the entry array and empties the value.
void quonBlockESpecFree(quonBlockESpec* blocks);
// The number of blocks an entry list makes (entries with a non-zero size).
uint64_t quonBlockESpecBlockCount(const quonBlockESpec& blocks);

// Header size of a block-table e-spec for rawSize bytes; 7 for dynamic sizing.
quonResult quonESpecGetEncodingHeaderSize(const char* eSpec, uint64_t rawSize,
                                          uint32_t* headerSize);

// Whether decrypting a file encoded by A yields exactly the encoding B.
bool quonESpecIsEquivalent(const char* eSpecA, const char* endA, uint64_t sizeA, const char* eSpecB,
                           const char* endB, uint64_t sizeB);

// The end pointer for (eSpec, end): end itself, or the terminating zero.
const char* quonESpecEnd(const char* eSpec, const char* end);
