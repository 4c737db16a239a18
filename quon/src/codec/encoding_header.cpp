/*
 * Translates the block table at the front of an encoded file between its big-endian bytes and a
 * quonEncodingHeader, and answers which blocks cover a byte span. Parse checks the frame fields
 * and then the MD5 before it allocates the result, which the caller later gives to
 * quonEncodingHeaderDestroy. The table stores no offsets, so the span functions add up block sizes
 * as they scan: encoded positions start at the header size, decoded ones at 0. GetBlockRange and
 * GetAlignedSpans build on FindSpan, while MapESpan does its own scan for exact boundaries.
 */
#include "quon/src/codec/encoding_header.h"

#include <cstring>

#include "core/zc/zc_hex.h"
#include "core/zc/zc_log.h"
#include "core/zc/zc_md5.h"
#include "quon/src/memory.h"

namespace {

inline uint32_t ReadBE32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline void WriteBE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

}  // namespace

bool quonVerifyKey(const uint8_t* key, uint32_t keySize, const void* data, uint32_t dataSize) {
    if (keySize == 0) return true;
    uint8_t digest[16];
    zcMD5(digest, data, dataSize);
    return memcmp(digest, key, keySize > 16 ? 16 : keySize) == 0;
}

// headerSize is written on success and when more data is needed; the other failures leave it as it
// was. header is null after every failure.
quonResult quonEncodingHeaderParse(const uint8_t* eKey, uint32_t keySize, const uint8_t* data,
                                   uint32_t dataSize, quonEncodingHeader** header,
                                   uint32_t* headerSize) {
    *header = nullptr;
    // 36 bytes reach past all the fixed fields, so the reads up to data[11] need no further length
    // check. A caller with less learns this minimum first and the real size on its next try.
    if (dataSize < kQuonEncodingHeaderMinimumSize) {
        *headerSize = kQuonEncodingHeaderMinimumSize;
        return QUON_RESULT_NOT_AVAILABLE;
    }
    if (memcmp(data, "KVTE", 4) != 0) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Failed to parse encoding header: invalid KVTE header bytes");
        return QUON_RESULT_DATA_ERROR;
    }
    const uint32_t storedSize = ReadBE32(data + 4);
    if (storedSize == 0) return QUON_RESULT_DATA_ERROR;
    const uint8_t format = data[8];
    if (format != kQuonEncodingHeaderFormat24 && format != kQuonEncodingHeaderFormat40) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__, "Invalid encoding header format: %02x",
                           format);
        return QUON_RESULT_DATA_ERROR;
    }
    // The count has 24 bits, so the largest table is 12 + 16,777,215 x 40 = 671,088,612 bytes and
    // the size computed from it cannot wrap in 32 bits.
    const uint32_t count = uint32_t(data[9]) << 16 | uint32_t(data[10]) << 8 | data[11];
    if (count == 0) return QUON_RESULT_DATA_ERROR;
    const bool withContentHashes = format == kQuonEncodingHeaderFormat40;
    const uint32_t expected = quonEncodingHeaderSize(count, withContentHashes);
    // The entry loop runs by count while the length check uses storedSize, so the two must agree
    // or the loop could read past data. Two 24-byte entries need 12 + 48 = 60.
    if (storedSize != expected) {
        zcLogChannelPrintf(
            "quon", 4, __FILE__, __LINE__,
            "Failed to parse encoding header: invalid header size. Expected %u, but got %u",
            expected, storedSize);
        return QUON_RESULT_DATA_ERROR;
    }
    // Comes after the field checks, so that an inconsistent size is reported as an error and not
    // as a request for more bytes.
    if (dataSize < storedSize) {
        *headerSize = storedSize;
        return QUON_RESULT_NOT_AVAILABLE;
    }
    uint8_t digest[16];
    // The digest covers exactly the header bytes, not what follows them in data. It is computed
    // even when keySize is 0, because it is kept as headerHash.
    zcMD5(digest, data, storedSize);
    if (keySize && memcmp(digest, eKey, keySize > 16 ? 16 : keySize) != 0) {
        char hex[33];
        zcKeyToHexString(hex, eKey);
        zcLogChannelPrintf(
            "quon", 4, __FILE__, __LINE__,
            "Failed to parse encoding header: hash verification failed using e-key %s", hex);
        return QUON_RESULT_DATA_ERROR;
    }

    quonTemporaryMemoryAllocator* allocator = quonGetTemporaryAllocator();
    auto* parsed = static_cast<quonEncodingHeader*>(
        allocator->AllocateAt(sizeof(quonEncodingHeader), 4, __FILE__, __LINE__));
    if (!parsed) return QUON_RESULT_UNKNOWN_FAILURE;
    // Cleanup may run with one of the arrays missing, so both pointers must be null until they are
    // set. contentHashes also stays null for 24-byte entries, which is how the other functions
    // tell the formats apart.
    memset(parsed, 0, sizeof(*parsed));
    memcpy(parsed->headerHash, digest, 16);
    parsed->blockCount = count;
    parsed->blocks = static_cast<quonEncodingHeaderBlock*>(
        allocator->AllocateAt(sizeof(quonEncodingHeaderBlock) * count, 4, __FILE__, __LINE__));
    if (withContentHashes) {
        parsed->contentHashes = static_cast<uint8_t(*)[16]>(
            allocator->AllocateAt(16 * size_t(count), 1, __FILE__, __LINE__));
    }
    if (!parsed->blocks || (withContentHashes && !parsed->contentHashes)) {
        quonEncodingHeaderDestroy(parsed);
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    const uint32_t entrySize = withContentHashes ? 40 : 24;
    const uint8_t* entry = data + 12;
    for (uint32_t i = 0; i < count; ++i, entry += entrySize) {
        parsed->blocks[i].encodedSize = ReadBE32(entry);
        parsed->blocks[i].decodedSize = ReadBE32(entry + 4);
        memcpy(parsed->blocks[i].hash, entry + 8, 16);
        if (withContentHashes) memcpy(parsed->contentHashes[i], entry + 24, 16);
    }
    *header = parsed;
    *headerSize = storedSize;
    return QUON_RESULT_SUCCESS;
}

quonEncodingHeader* quonEncodingHeaderCreate(const uint8_t* eKey, uint32_t keySize,
                                             const uint8_t* data, uint32_t dataSize,
                                             uint32_t* headerSize, quonResult* result) {
    quonEncodingHeader* header = nullptr;
    uint32_t size = 0;
    const quonResult parsed =
        quonEncodingHeaderParse(eKey, keySize, data, dataSize, &header, &size);
    if (result) *result = parsed;
    if (parsed == QUON_RESULT_SUCCESS) {
        if (headerSize) *headerSize = size;
        return header;
    }
    quonEncodingHeaderDestroy(header);
    if (headerSize) *headerSize = parsed == QUON_RESULT_NOT_AVAILABLE ? size : 0;
    return nullptr;
}

// Accepts null, which Create passes after a failed parse. The struct is freed last because its
// pointers are read for the first two calls.
void quonEncodingHeaderDestroy(quonEncodingHeader* header) {
    if (!header) return;
    quonTemporaryMemoryAllocator* allocator = quonGetTemporaryAllocator();
    allocator->Free(header->blocks);
    allocator->Free(header->contentHashes);
    allocator->Free(header);
}

// count must fit in 24 bits, since higher bits are dropped from the three count bytes. The E-key
// is not produced here: it is the MD5 of the finished bytes, so it can be taken only afterwards.
void quonEncodingHeaderWrite(uint8_t* out, const quonEncodingHeaderBlock* blocks, uint32_t count,
                             const uint8_t (*contentHashes)[16]) {
    memcpy(out, "KVTE", 4);
    WriteBE32(out + 4, quonEncodingHeaderSize(count, contentHashes != nullptr));
    out[8] = contentHashes ? kQuonEncodingHeaderFormat40 : kQuonEncodingHeaderFormat24;
    out[9] = uint8_t(count >> 16);
    out[10] = uint8_t(count >> 8);
    out[11] = uint8_t(count);
    uint8_t* entry = out + 12;
    for (uint32_t i = 0; i < count; ++i) {
        WriteBE32(entry, blocks[i].encodedSize);
        WriteBE32(entry + 4, blocks[i].decodedSize);
        memcpy(entry + 8, blocks[i].hash, 16);
        entry += 24;
        if (contentHashes) {
            memcpy(entry, contentHashes[i], 16);
            entry += 16;
        }
    }
}

// The first loop finds the block that holds the start of the span, the second extends to the block
// that holds its end, and both sides are summed together. With encoded sizes 10, 20, 30 and
// decoded sizes 100, 200, 300, the C-span {99, 2} starts in block 0 (end 100) and ends in block 1
// (300 >= 101), giving E-span {84, 30} and C-span {0, 300}.
quonResult quonEncodingHeaderFindSpan(const quonEncodingHeader* header, quonSpan span,
                                      bool spanIsEncoded, uint32_t startEncodedOffset,
                                      uint32_t startBlock, uint32_t* firstBlock,
                                      uint32_t* lastBlock, quonSpan* eSpan, quonSpan* cSpan) {
    uint64_t encoded = startEncodedOffset;
    uint32_t block = startBlock;
    if (startEncodedOffset == 0) {
        // 0 can mean "from the start" because the first block lies behind the header and so cannot
        // begin at 0.
        encoded = quonEncodingHeaderSize(header->blockCount, header->contentHashes != nullptr);
        block = 0;
    }
    // Counts from the block where the scan begins. After a resumed scan the C-span offset is
    // therefore relative to startBlock, not to the start of the content.
    uint64_t decoded = 0;
    const uint64_t spanEnd = uint64_t(span.offset) + span.size;
    const uint32_t count = header->blockCount;
    for (; block < count; ++block) {
        const quonEncodingHeaderBlock& b = header->blocks[block];
        const uint64_t end = spanIsEncoded ? encoded + b.encodedSize : decoded + b.decodedSize;
        // The strict comparison sends a span that starts exactly at a block's end to the next
        // block. An offset at or past the end of the table finds no block and fails, even with
        // size 0.
        if (end > span.offset) break;
        encoded += b.encodedSize;
        decoded += b.decodedSize;
    }
    if (block >= count) return QUON_RESULT_INVALID_PARAMETER;
    const uint64_t eStart = encoded, cStart = decoded;
    if (eStart > UINT32_MAX || cStart > UINT32_MAX) return QUON_RESULT_INVALID_PARAMETER;
    *firstBlock = block;
    eSpan->offset = static_cast<uint32_t>(eStart);
    cSpan->offset = static_cast<uint32_t>(cStart);
    // Starts again at the first block, whose sizes have not been added yet. With >= a span that
    // ends on a block's end does not pull in the next one.
    for (; block < count; ++block) {
        const quonEncodingHeaderBlock& b = header->blocks[block];
        encoded += b.encodedSize;
        decoded += b.decodedSize;
        if ((spanIsEncoded ? encoded : decoded) >= spanEnd) break;
    }
    if (block >= count) return QUON_RESULT_INVALID_PARAMETER;
    if (encoded - eStart > UINT32_MAX || decoded - cStart > UINT32_MAX) {
        return QUON_RESULT_INVALID_PARAMETER;
    }
    *lastBlock = block;
    eSpan->size = static_cast<uint32_t>(encoded - eStart);
    cSpan->size = static_cast<uint32_t>(decoded - cStart);
    return QUON_RESULT_SUCCESS;
}

quonResult quonEncodingHeaderGetBlockRange(const quonEncodingHeader* header, quonSpan eSpan,
                                           uint32_t* firstBlock, uint32_t* endBlock) {
    uint32_t last = 0;
    quonSpan e, c;
    const quonResult result =
        quonEncodingHeaderFindSpan(header, eSpan, true, 0, 0, firstBlock, &last, &e, &c);
    if (result == QUON_RESULT_SUCCESS) *endBlock = last + 1;
    return result;
}

// Both ends must match a running sum exactly; a start inside a block leaves found false until the
// scan passes the end. cSpan and endBlock are written only on success, but firstBlock as soon as
// the start matches.
quonResult quonEncodingHeaderMapESpan(const quonEncodingHeader* header, quonSpan eSpan,
                                      uint32_t* firstBlock, uint32_t* endBlock, quonSpan* cSpan) {
    uint64_t encoded = quonEncodingHeaderSize(header->blockCount, header->contentHashes != nullptr);
    uint64_t decoded = 0;
    const uint64_t end = uint64_t(eSpan.offset) + eSpan.size;
    bool found = false;
    uint64_t cStart = 0;
    for (uint32_t i = 0; i < header->blockCount; ++i) {
        const quonEncodingHeaderBlock& b = header->blocks[i];
        if (!found && encoded == eSpan.offset) {
            found = true;
            *firstBlock = i;
            cStart = decoded;
        }
        encoded += b.encodedSize;
        decoded += b.decodedSize;
        if (found && encoded == end) {
            if (cStart > UINT32_MAX || decoded - cStart > UINT32_MAX) break;
            *endBlock = i + 1;
            cSpan->offset = static_cast<uint32_t>(cStart);
            cSpan->size = static_cast<uint32_t>(decoded - cStart);
            return QUON_RESULT_SUCCESS;
        }
        if (encoded > end) break;
    }
    return QUON_RESULT_INVALID_PARAMETER;
}

// Keeps one open run and carries on each search from its end, so the table is walked once for all
// spans. On failure the open run is not reported, and count holds just the runs closed before.
quonResult quonEncodingHeaderGetAlignedSpans(const quonEncodingHeader* header,
                                             const quonSpan* eSpans, uint32_t n, quonSpan* spans,
                                             uint32_t capacity, uint32_t* count) {
    *count = 0;
    bool open = false;
    uint64_t runStart =
        quonEncodingHeaderSize(header->blockCount, header->contentHashes != nullptr);
    uint64_t runLength = 0;
    uint32_t nextBlock = 0;
    // Counts a run even when there is no room to write it, so a caller can learn the capacity it
    // needs.
    auto close = [&]() {
        if (*count < capacity) {
            spans[*count] = {static_cast<uint32_t>(runStart), static_cast<uint32_t>(runLength)};
        }
        ++*count;
    };
    for (uint32_t i = 0; i < n; ++i) {
        quonSpan span = eSpans[i];
        const uint64_t runEnd = runStart + runLength;
        // This relies on the ascending order: whatever begins before runEnd counts as covered up
        // to there. With the run ending at 118, a span {111, 10} ends at 121 and is cut to {118,
        // 3}.
        if (open && span.offset < runEnd) {
            const uint64_t spanEnd = uint64_t(span.offset) + span.size;
            if (spanEnd <= runEnd) continue;
            span.size = static_cast<uint32_t>(spanEnd - runEnd);
            span.offset = static_cast<uint32_t>(runEnd);
        }
        uint32_t first = 0, last = 0;
        quonSpan e, c;
        const uint32_t from = runEnd > UINT32_MAX ? 0 : static_cast<uint32_t>(runEnd);
        // FindSpan would take 0 as a restart from block 0, which would no longer fit nextBlock, so
        // a run end beyond 32 bits is refused here.
        if (from == 0) return QUON_RESULT_INVALID_PARAMETER;
        const quonResult result =
            quonEncodingHeaderFindSpan(header, span, true, from, nextBlock, &first, &last, &e, &c);
        if (result != QUON_RESULT_SUCCESS) return result;
        uint64_t blockStart = e.offset;
        for (uint32_t b = first; b <= last; ++b) {
            const uint32_t size = header->blocks[b].encodedSize;
            if (!open) {
                open = true;
                runStart = blockStart;
                runLength = size;
            } else if (runStart + runLength == blockStart &&
                       runLength + size <= kQuonMaxAlignedRun) {
                runLength += size;
            } else {
                // Reached on a gap or when the block would push the run over the limit. The limit
                // is tested only on appending, so a single block larger than 128 MiB still forms a
                // run of its own.
                close();
                runStart = blockStart;
                runLength = size;
            }
            blockStart += size;
        }
        // Keeps nextBlock in step with runEnd: the block that starts at the end of the open run.
        nextBlock = last + 1;
    }
    if (open) close();
    return QUON_RESULT_SUCCESS;
}
