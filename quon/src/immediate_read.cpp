/*
 * Serves reads on the calling thread by picking one of three routes from the file's encoding and
 * the range asked for: a plain read, a decode of the whole file, or a decode of just the blocks
 * that cover a span. The span route asks the recent-read cache first, then gets the block table
 * from the header cache or the container, and only then reads encoded bytes. All routes share the
 * instance's container and scratch buffer. When a check finds damage, the bad bytes are removed
 * before the call returns, so a later read finds them missing instead of failing on them again.
 */
#include "quon/src/immediate_read.h"

#include <algorithm>
#include <cstring>

#include "core/zc/zc_hex.h"
#include "quon/src/container/read_queue.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"

namespace {

// First guess for a header of unknown size. With 12 bytes plus 24 for each block, 170 blocks (4092
// bytes) fit in one read and 171 need a second.
constexpr uint32_t kFirstHeaderRead = 4096;

struct KeyText {
    explicit KeyText(const uint8_t* key) { zcKeyToHexString(text, key); }
    // Two hex digits for each of the 16 key bytes, and the terminator.
    char text[33];
};

quonKey KeyOf(const quonFileInfo& file) {
    quonKey k;
    memcpy(k.bytes, file.eKey, 16);
    return k;
}

// The number of E-key bytes every comparison uses.
uint32_t KeySize(quonInstance* instance, const quonFileInfo& file) {
    // The shorter length wins: a 16-byte file key in a container that keeps 9 bytes is compared
    // over 9.
    return std::min<uint32_t>(file.eKeyLength, instance->mainContainer->GetKeySize());
}

// A container read; "not found" is reported as "not available", and other
// failures than that one are logged with `message`.
quonResult ReadStored(quonInstance* instance, const quonKey& key, void* out, uint64_t offset,
                      uint32_t size, const char* message) {
    quonResult r = instance->mainContainer->ReadSpan(&key, out, offset, size);
    if (r == QUON_RESULT_NOT_FOUND) r = QUON_RESULT_NOT_AVAILABLE;
    if (r != QUON_RESULT_SUCCESS && r != QUON_RESULT_NOT_AVAILABLE) {
        const KeyText text(key.bytes);
        // The message is a format string, so it must take the key, the result number and the
        // result text, in that order.
        QUON_LOG(4, message, text.text, r, quonResultTextOr(r, ""));
    }
    return r;
}

// A piece of the instance's scratch buffer, returned when it goes.
struct Scratch {
    // Allocate can yield null, so data is checked after each construction. Copying is deleted
    // because two owners would free the same piece twice.
    Scratch(quonInstance* owner, size_t size)
        : instance(owner), data(static_cast<uint8_t*>(owner->scratchBuffer.Allocate(size))) {}
    ~Scratch() { instance->scratchBuffer.Free(data); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    quonInstance* instance;
    uint8_t* data;
};

}  // namespace

quonResult quonImmediateReadPlainFile(quonInstance* instance, void* out, const quonFileInfo& file) {
    const quonKey key = KeyOf(file);
    const quonResult r = ReadStored(instance, key, out, 0, file.encodedSize,
                                    "Failed to read uncompressed file for key: %s. Error (%u): %s");
    if (r != QUON_RESULT_SUCCESS) return r;
    // The hash covers all stored bytes, so out must have room for encodedSize bytes even if the
    // caller wants fewer.
    if (!quonVerifyKey(file.eKey, KeySize(instance, file), out, file.encodedSize)) {
        const KeyText text(file.eKey);
        QUON_LOG(4, "Corrupt uncompressed file for key: %s.", text.text);
        // A plain file has no block table to narrow the damage down, so the whole file goes.
        instance->mainContainer->Remove(&key);
        return QUON_RESULT_NOT_AVAILABLE;
    }
    return QUON_RESULT_SUCCESS;
}

// Decodes from one read of all stored bytes and leaves the header cache alone. The block table is
// parsed here only after a failure, to find out which blocks to remove.
quonResult quonImmediateReadEncodedFile(quonInstance* instance, const quonFileInfo& file,
                                        quonEncodingKind kind, void* out, uint32_t flags) {
    const quonKey key = KeyOf(file);
    Scratch piece(instance, file.encodedSize);
    if (piece.data == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
    quonResult r = ReadStored(instance, key, piece.data, 0, file.encodedSize,
                              "Failed to read encoded file for key: %s. Error (%u): %s");
    if (r != QUON_RESULT_SUCCESS) return r;
    const uint32_t keySize = KeySize(instance, file);
    quonBlockIndexSet failed;
    r = quonDecodeFile(static_cast<uint8_t*>(out), file.contentSize, piece.data, file.encodedSize,
                       file.eKey, file.eSpec, keySize, (flags & kQuonReadStagedOutput) != 0,
                       quonKeyGetter::GetKey, &instance->keyGetter,
                       (flags & kQuonReadSkipVerify) == 0, &failed);
    if (r == QUON_RESULT_SUCCESS) return r;
    const KeyText text(file.eKey);
    // A missing key says nothing against the stored bytes, so this returns before any removal and
    // a later read can succeed once the key is known.
    if (r == QUON_RESULT_MISSING_ENCRYPTION_KEY) {
        QUON_LOG(4, "Missing decryption key for file: %s.", text.text);
        return r;
    }
    QUON_LOG(4, "Corrupt file data found for key: %s.", text.text);
    quonEncodingHeader* header = nullptr;
    uint32_t headerSize = 0;
    // Other kinds have no table and leave header null, as does a table too damaged to parse; both
    // end in removal of the whole file below.
    if (kind == QUON_ENCODING_KIND_BLOCK_TABLE)
        header = quonEncodingHeaderCreate(file.eKey, keySize, piece.data, file.encodedSize,
                                          &headerSize, nullptr);
    if (header != nullptr) {
        quonRemoveFailedBlocks(instance, key, header, headerSize, failed);
        quonEncodingHeaderDestroy(header);
    } else {
        instance->mainContainer->Remove(&key);
    }
    return QUON_RESULT_NOT_AVAILABLE;
}

// Answers an empty entry on failure, with the reason in *result. On success *headerSize is the
// offset of the first block in the stored file, which quonRemoveFailedBlocks depends on.
quonEncodingHeaderCache::EntryRef quonImmediateGetEncodingHeader(quonInstance* instance,
                                                                 const quonFileInfo& file,
                                                                 quonResult* result,
                                                                 uint32_t* headerSize) {
    const quonKey key = KeyOf(file);
    const KeyText text(file.eKey);
    quonEncodingHeaderCache::EntryRef entry;
    *result = QUON_RESULT_SUCCESS;
    if (instance->encodingHeaderCache.Find(&entry, key, nullptr)) {
        *headerSize = quonEncodingHeaderSize(entry->header->blockCount,
                                             entry->header->contentHashes != nullptr);
        return entry;
    }
    // Capped so that a small file is not read past its end.
    uint32_t readSize = std::min(file.encodedSize, kFirstHeaderRead);
    if (file.eSpec != nullptr && file.eSpec[0] != 0) {
        uint32_t exact = 0;
        const quonResult r = quonESpecGetEncodingHeaderSize(file.eSpec, file.contentSize, &exact);
        if (r == QUON_RESULT_SUCCESS) {
            // A fixed block size gives the header size up front: 4000 content bytes under
            // "b:16*=n" make 250 blocks and a 6012-byte header, fetched in one read instead of
            // two.
            readSize = exact;
        } else if (r != QUON_RESULT_NOT_AVAILABLE) {  // 7: dynamic sizing, size unknown
            QUON_LOG(4, "Failed to extract encoding header size for key: %s. Error (%u): %s",
                     text.text, r, quonResultTextOr(r, ""));
            *result = r;
            return {};
        }
    }
    const uint32_t keySize = KeySize(instance, file);
    // The first pass may learn the true header size from the parser; the second reads that much.
    // The limit of two keeps a header that goes on asking for more from looping.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Lives for one pass only, so the short piece is returned before the longer one is
        // allocated.
        Scratch piece(instance, readSize);
        if (piece.data == nullptr) {
            *result = QUON_RESULT_UNKNOWN_FAILURE;
            return {};
        }
        quonResult r = instance->mainContainer->ReadSpan(&key, piece.data, 0, readSize);
        if (r == QUON_RESULT_NOT_FOUND) r = QUON_RESULT_NOT_AVAILABLE;
        if (r != QUON_RESULT_SUCCESS) {
            if (r != QUON_RESULT_NOT_AVAILABLE)
                QUON_LOG(4, "Failed to read encoding header for key: %s. Error (%u): %s", text.text,
                         r, quonResultTextOr(r, ""));
            *result = r;
            return {};
        }
        uint32_t needed = 0;
        quonEncodingHeader* header =
            quonEncodingHeaderCreate(file.eKey, keySize, piece.data, readSize, &needed, &r);
        if (header != nullptr) {
            *headerSize = needed;
            if (!instance->encodingHeaderCache.Insert(&entry, key, header, nullptr)) {
                *result = QUON_RESULT_UNKNOWN_FAILURE;
                return {};
            }
            *headerSize = quonEncodingHeaderSize(entry->header->blockCount,
                                                 entry->header->contentHashes != nullptr);
            return entry;
        }
        // From the parser, "not available" means that it needs more bytes and has set needed;
        // other errors would not be cured by a longer read.
        if (r != QUON_RESULT_NOT_AVAILABLE) {
            QUON_LOG(4, "Failed to parse encoding header for key: %s. Error (%u): %s", text.text, r,
                     quonResultTextOr(r, ""));
            *result = r;
            return {};
        }
        // The header is longer than what was read: once more with its size.
        if (needed <= readSize || needed > file.encodedSize) break;
        // The check above lets only a larger size that still fits the file through, so the second
        // read differs from the first and stays in bounds.
        readSize = needed;
    }
    *result = QUON_RESULT_UNKNOWN_FAILURE;
    return {};
}

// Blocks lie back to back after the header, so a block's position is the header size plus the
// sizes of all blocks before it. With a 132-byte header and blocks of 100 and 80 bytes, block 1 is
// removed as 80 bytes at 232.
void quonRemoveFailedBlocks(quonInstance* instance, const quonKey& eKey,
                            const quonEncodingHeader* header, uint32_t headerSize,
                            const quonBlockIndexSet& failedBlocks) {
    uint64_t offset = headerSize;
    for (uint32_t i = 0; i < header->blockCount; ++i) {
        const uint32_t size = header->blocks[i].encodedSize;
        if (failedBlocks.Find(i)) instance->mainContainer->RemoveSpan(&eKey, offset, size);
        // Added for intact blocks too, or later positions would be wrong.
        offset += size;
    }
}

// Expects a non-empty range inside the content, as quonImmediateReadFile has already clipped it.
// On failure out may be partly written, for example with bytes from the recent-read cache.
quonResult quonImmediateReadSpan(quonInstance* instance, const quonFileInfo& file, void* out,
                                 uint32_t offset, uint32_t size, uint32_t flags) {
    uint8_t* destination = static_cast<uint8_t*>(out);
    // The cache can only serve the front of the range. If it holds content up to 2048, a read of
    // 400 bytes at 1900 gets 148 from it and goes on with 252 at 2048.
    const uint32_t served = instance->recentReadCache.Read(file.eKey, destination, offset, size);
    if (served == size) return QUON_RESULT_SUCCESS;
    offset += served;
    size -= served;
    destination += served;

    const quonKey key = KeyOf(file);
    const KeyText text(file.eKey);
    quonResult r = QUON_RESULT_SUCCESS;
    uint32_t headerSize = 0;
    const quonEncodingHeaderCache::EntryRef entry =
        quonImmediateGetEncodingHeader(instance, file, &r, &headerSize);
    if (!entry) {
        if (r != QUON_RESULT_NOT_AVAILABLE)
            QUON_LOG(4, "Failed to get encoding header for key: %s. Error (%u): %s", text.text, r,
                     quonResultTextOr(r, ""));
        // Without a usable header no block can be located, so the whole file is removed and counts
        // as missing.
        if (r == QUON_RESULT_DATA_ERROR) {
            instance->mainContainer->Remove(&key);
            r = QUON_RESULT_NOT_AVAILABLE;
        }
        return r;
    }
    const quonEncodingHeader* header = entry->header;
    uint32_t first = 0, last = 0;
    quonSpan eSpan{}, cSpan{};
    // Widens the request to whole blocks: eSpan is their place in the stored file, cSpan the
    // content they hold. With 1 KiB blocks, 100 bytes at 1100 give a cSpan of 1024 bytes at 1024.
    r = quonEncodingHeaderFindSpan(header, quonSpan{offset, size}, false, 0, 0, &first, &last,
                                   &eSpan, &cSpan);
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to translate c-span for key: %s. Error (%u): %s", text.text, r,
                 quonResultTextOr(r, ""));
        return r;
    }
    Scratch encoded(instance, eSpan.size);
    if (encoded.data == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
    r = ReadStored(instance, key, encoded.data, eSpan.offset, eSpan.size,
                   "Failed to read encoded span for key: %s. Error (%u): %s");
    if (r != QUON_RESULT_SUCCESS) return r;

    // Both ends are 64-bit so that a range near the 32-bit limit does not wrap in the comparison.
    const uint64_t end = uint64_t{offset} + size;
    const uint64_t blocksEnd = uint64_t{cSpan.offset} + cSpan.size;
    // Worth a scratch decode only if the blocks hold content after the request; here 2048 - 1200
    // leaves 848 bytes.
    const bool keepRest = instance->recentReadCache.enabled && blocksEnd > end;
    const bool staged = (flags & kQuonReadStagedOutput) != 0;
    const bool verify = (flags & kQuonReadSkipVerify) == 0;
    quonBlockIndexSet failed;
    if (keepRest) {
        // The whole blocks do not fit the caller's buffer, which has room for size bytes only.
        Scratch decoded(instance, cSpan.size);
        if (decoded.data == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
        r = quonDecodeSpan(decoded.data, cSpan, encoded.data, eSpan, header, &failed, staged,
                           quonKeyGetter::GetKey, &instance->keyGetter, verify);
        if (r == QUON_RESULT_SUCCESS) {
            // Positions in decoded count from cSpan.offset: the request starts at 1100 - 1024 = 76
            // and the rest at 176. The rest is filed under its content offset, 1200, where a
            // sequential reader asks next.
            memcpy(destination, decoded.data + (offset - cSpan.offset), size);
            instance->recentReadCache.Insert(file.eKey, decoded.data + (end - cSpan.offset),
                                             static_cast<uint32_t>(end),
                                             static_cast<uint32_t>(blocksEnd - end));
            return r;
        }
    } else {
        // Nothing to keep, so the decoder writes the requested bytes straight to the caller.
        r = quonDecodeSpan(destination, quonSpan{offset, size}, encoded.data, eSpan, header,
                           &failed, staged, quonKeyGetter::GetKey, &instance->keyGetter, verify);
        if (r == QUON_RESULT_SUCCESS) return r;
    }
    if (r == QUON_RESULT_MISSING_ENCRYPTION_KEY) {
        QUON_LOG(4, "Missing decryption key for file: %s.", text.text);
        return r;
    }
    QUON_LOG(4, "Corrupt span data found for key: %s.", text.text);
    // The set must number blocks from the start of the file, not of the span, because the removal
    // walks the full table. The header and the healthy blocks stay stored.
    quonRemoveFailedBlocks(instance, key, header, headerSize, failed);
    return QUON_RESULT_NOT_AVAILABLE;
}

// Checks and clips the range, then picks the route. *readSize is set before any data is read, so
// it only counts if the call succeeds.
quonResult quonImmediateReadFile(quonInstance* instance, const quonFileInfo& file, void* out,
                                 uint32_t offset, uint32_t size, uint32_t* readSize,
                                 uint32_t flags) {
    *readSize = 0;
    const KeyText text(file.eKey);
    // Without an e-spec the file is taken to be a block table, whose header describes itself. That
    // also means the messages below that print eSpec never get a null one.
    const bool noESpec = file.eSpec == nullptr || file.eSpec[0] == 0;
    const quonEncodingKind kind =
        noESpec ? QUON_ENCODING_KIND_BLOCK_TABLE
                : quonESpecGetEncodingKind(file.eSpec, file.eSpec + strlen(file.eSpec));
    if (kind == QUON_ENCODING_KIND_INVALID) {
        QUON_LOG(4, "Unknown encoding %s for key: %s.", file.eSpec, text.text);
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    // An empty read exactly at the end is valid: for 3000 bytes, offset 3000 with size 0 passes
    // and with size 1 is refused. Past this check contentSize - offset cannot wrap.
    if (offset > file.contentSize || (offset == file.contentSize && size != 0)) {
        QUON_LOG(4, "Invalid span[%u, %u] requested for key: %s. FileSize: %u", offset, size,
                 text.text, file.contentSize);
        return QUON_RESULT_INVALID_PARAMETER;
    }
    // Compares with the remainder instead of adding offset and size, which could overflow. Of 3000
    // bytes, offset 100 with size 0 becomes 2900.
    if (size == 0 || size > file.contentSize - offset) size = file.contentSize - offset;
    *readSize = size;
    if (size == 0) return QUON_RESULT_SUCCESS;
    // Comes after the empty case, so an empty read succeeds even with no container.
    if (instance->mainContainer == nullptr) return QUON_RESULT_NOT_AVAILABLE;
    if (kind != QUON_ENCODING_KIND_NONE) {
        if (offset == 0 && size == file.contentSize)
            return quonImmediateReadEncodedFile(instance, file, kind, out, flags);
        if (kind == QUON_ENCODING_KIND_BLOCK_TABLE)
            return quonImmediateReadSpan(instance, file, out, offset, size, flags);
        // A single encoded stream has no table that says where a middle part begins, so it can
        // only be read whole.
        QUON_LOG(4, "Invalid encoding %s for span reads for key: %s.", file.eSpec, text.text);
        return QUON_RESULT_INVALID_PARAMETER;
    }
    const quonKey key = KeyOf(file);
    // Plain content sits at the same offsets in the stored file, so without the check just the
    // requested bytes are read.
    if (flags & kQuonReadSkipVerify) {
        return ReadStored(instance, key, out, offset, size,
                          "Failed to read uncompressed file for key: %s. Error (%u): %s");
    }
    if (size == file.encodedSize) return quonImmediateReadPlainFile(instance, out, file);
    // A part of a plain file: the whole file is read and checked, the part copied.
    if (uint64_t{offset} + size > file.encodedSize) return QUON_RESULT_INVALID_PARAMETER;
    Scratch whole(instance, file.encodedSize);
    if (whole.data == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
    const quonResult r = quonImmediateReadPlainFile(instance, whole.data, file);
    // The caller's buffer is touched only after the whole file has passed its check.
    if (r == QUON_RESULT_SUCCESS) memcpy(out, whole.data + offset, size);
    return r;
}
