/*
 * Builds, seals and verifies index files and forms their paths. A file holds fixed-size blocks of
 * sorted entries, then the last key of each block, the block hashes, a hash over those two tables,
 * and a 20-byte footer. The key is the MD5 of table hash and footer, so it covers the tables
 * through their hash and the blocks through the table. quonCdnIndexSeal writes this chain from the
 * blocks up; quonCdnIndexVerify follows it from the footer back down to the blocks. The only
 * shared state is the counter for temporary names.
 */
#include "quon/src/download/cdn_index_ops.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/zc/zc_directory.h"
#include "core/zc/zc_hex.h"
#include "core/zc/zc_log.h"
#include "core/zc/zc_md5.h"
#include "core/zc/zc_printf.h"
#include "platform/errors.h"
#include "platform/process.h"

#define QUON_INDEX_LOG(severity, ...) \
    zcLogChannelPrintf("quon", severity, __FILE__, __LINE__, __VA_ARGS__)

namespace {

std::atomic<uint32_t> gGroupTempCounter{0};

// `out` needs 2 * n + 1 characters, the last for the terminator.
void Hex(char* out, const uint8_t* bytes, uint32_t n) {
    zcHexEncode(out, 2 * n + 1, bytes, n);
}

// An empty directory gets no separator; otherwise the path would start at the root instead of
// being relative.
bool NeedsSeparator(const char* directory, size_t n) {
    return n != 0 && directory[n - 1] != '/' && directory[n - 1] != '\\';
}

}  // namespace

// Returns the length without the terminator, even when `out` is null or the path does not fit. A
// result of kQuonCdnIndexPathSize or more means failure, with `out` set to an empty string.
uint32_t quonCdnIndexMakePath(char* out, const char* directory, const quonKey& key) {
    const char* dir = directory ? directory : "";
    const size_t n = strlen(dir);
    // 38 is 32 hex digits plus ".index"; directory "data" gives 4 + 1 + 38 = 43.
    const uint32_t length = static_cast<uint32_t>(n + (NeedsSeparator(dir, n) ? 1 : 0) + 38);
    if (out == nullptr) return length;
    if (length >= kQuonCdnIndexPathSize) {
        out[0] = '\0';
        return length;
    }
    char hex[33];
    zcKeyToHexString(hex, key.bytes);
    zcSNPrintf(out, kQuonCdnIndexPathSize, "%s%s%s.index", dir, NeedsSeparator(dir, n) ? "/" : "",
               hex);
    return length;
}

quonResult quonCdnIndexDelete(const quonKey& key, const char* directory) {
    char path[kQuonCdnIndexPathSize];
    if (quonCdnIndexMakePath(path, directory, key) >= kQuonCdnIndexPathSize) {
        char hex[33];
        zcKeyToHexString(hex, key.bytes);
        QUON_INDEX_LOG(4, "Unable to delete CDN index '%s'. Path too long.", hex);
        return QUON_RESULT_INVALID_PARAMETER;
    }
    const int32_t error = zcDeleteFile(path);
    // A file or directory that is already gone counts as deleted, so the call can be repeated.
    if (error == 0 || error == platform::kErrorFileNotFound ||
        error == platform::kErrorPathNotFound)
        return QUON_RESULT_SUCCESS;
    const char* text = platform::Win32ErrorText(static_cast<uint32_t>(error));
    QUON_INDEX_LOG(4, "Failed to delete CDN index at '%s'. Error (%u): %s", path,
                   static_cast<unsigned>(error), text ? text : "");
    return QUON_RESULT_UNKNOWN_FAILURE;
}

// `data` may be just the end of the file, as only its last 20 bytes are read; `expectedFileSize`
// is the size of the whole file. `footer` is written only on success.
quonResult quonCdnIndexReadFooter(const uint8_t* data, uint32_t length, uint32_t expectedFileSize,
                                  quonCdnIndexFooter* footer) {
    if (length < kQuonCdnIndexFooterSize) {
        QUON_INDEX_LOG(
            4, "Failed to read CDN Index footer. Expected at least %u bytes, but only got %u",
            kQuonCdnIndexFooterSize, length);
        return QUON_RESULT_DATA_ERROR;
    }
    quonCdnIndexFooter f;
    memcpy(f.bytes, data + length - kQuonCdnIndexFooterSize, kQuonCdnIndexFooterSize);
    uint8_t stored[8];
    memcpy(stored, f.bytes + 12, 8);
    // The hash was made with its own field zeroed, so the field is cleared for the digest and then
    // put back. It must be restored because quonCdnIndexVerifyTable hashes these bytes again for
    // the key.
    memset(f.bytes + 12, 0, 8);
    uint8_t digest[16];
    zcMD5(digest, f.bytes, kQuonCdnIndexFooterSize);
    memcpy(f.bytes + 12, stored, 8);
    if (memcmp(digest, stored, 8) != 0) {
        char expected[17], got[17];
        Hex(expected, stored, 8);
        Hex(got, digest, 8);
        QUON_INDEX_LOG(4, "CDN Index footer failed hash verification. Expected %s, but got %s",
                       expected, got);
        return QUON_RESULT_DATA_ERROR;
    }
    if (f.Version() > kQuonCdnIndexVersion) {
        QUON_INDEX_LOG(
            4, "Unsupported CDN index version: %u. This client only supports versions <= %u",
            f.Version(), kQuonCdnIndexVersion);
        return QUON_RESULT_DATA_ERROR;
    }
    // quonCdnIndexVerifyTable sizes its tail buffer by this limit, so the width must be checked
    // before any table is verified.
    if (f.HashWidth() > kQuonCdnIndexMaxHashSize) {
        QUON_INDEX_LOG(4,
                       "Unsupported CDN index hash size: %u. This client only supports a hash size "
                       "<= %u",
                       f.HashWidth(), kQuonCdnIndexMaxHashSize);
        return QUON_RESULT_DATA_ERROR;
    }
    // Byte 3 counts KiB: 4 means blocks of 4096 bytes. With widths 6, 4 and 16 an entry takes 26
    // bytes and 157 fit in a block.
    f.blockSize = static_cast<uint32_t>(f.bytes[3]) * 1024;
    f.entrySize = static_cast<uint32_t>(f.OffsetWidth()) + f.SizeWidth() + f.KeyWidth();
    if (f.blockSize == 0 || f.entrySize == 0) {
        QUON_INDEX_LOG(4, "CDN Index footer invalid. Block size (%u) or element size (%u) is zero.",
                       f.blockSize, f.entrySize);
        return QUON_RESULT_DATA_ERROR;
    }
    f.entriesPerBlock = f.blockSize / f.entrySize;
    if (f.entriesPerBlock == 0) {
        // Only a block smaller than one entry; the sizes below would divide by zero.
        QUON_INDEX_LOG(4, "CDN Index footer invalid. Block size (%u) or element size (%u) is zero.",
                       f.blockSize, f.entrySize);
        return QUON_RESULT_DATA_ERROR;
    }
    // In 64 bits, so that a hostile entry count cannot wrap the expected size
    // around to the real one.
    const uint64_t count = f.EntryCount();
    // Rounds up: 1000 entries at 157 per block need 7 blocks. With 16-byte keys and 8-byte hashes
    // the file must be 28672 + 56 + 112 + 8 + 20 = 28868 bytes. No entries means no blocks, just
    // table hash and footer.
    const uint64_t blocks = (count + f.entriesPerBlock - 1) / f.entriesPerBlock;
    const uint64_t expected = blocks * f.blockSize + blocks * f.HashWidth() +
                              blocks * f.KeyWidth() + f.HashWidth() + kQuonCdnIndexFooterSize;
    // These casts may cut off high bits, but then the size check below fails and the values never
    // reach the caller. Once the 64-bit sum equals a 32-bit file size, each part fits too.
    f.blockCount = static_cast<uint32_t>(blocks);
    f.lastKeyTableSize = static_cast<uint32_t>(blocks * f.KeyWidth());
    f.blockHashTableSize = static_cast<uint32_t>(blocks * f.HashWidth());
    if (expected != expectedFileSize) {
        QUON_INDEX_LOG(4, "Invalid CDN Index file size. Expected %u bytes, but got %u.",
                       static_cast<uint32_t>(expected), expectedFileSize);
        return QUON_RESULT_DATA_ERROR;
    }
    *footer = f;
    return QUON_RESULT_SUCCESS;
}

// `table` starts at the last keys and ends with the table hash, without the footer. The first
// digest ties the tables to that hash, the second ties hash and footer to the key.
quonResult quonCdnIndexVerifyTable(const quonKey& key, const uint8_t* table, uint32_t tableLength,
                                   const quonCdnIndexFooter& footer) {
    const uint32_t h = footer.HashWidth();
    if (tableLength < h) return QUON_RESULT_DATA_ERROR;
    uint8_t digest[16];
    zcMD5(digest, table, tableLength - h);
    if (memcmp(digest, table + tableLength - h, h) != 0) return QUON_RESULT_DATA_ERROR;
    // Table hash and footer are joined here because they need not be adjacent in memory when only
    // the table was read.
    uint8_t tail[kQuonCdnIndexMaxHashSize + kQuonCdnIndexFooterSize];
    memcpy(tail, table + tableLength - h, h);
    memcpy(tail + h, footer.bytes, kQuonCdnIndexFooterSize);
    zcMD5(digest, tail, h + kQuonCdnIndexFooterSize);
    if (memcmp(digest, key.bytes, 16) != 0) {
        char hex[33];
        zcKeyToHexString(hex, key.bytes);
        QUON_INDEX_LOG(4, "CDN Index data does not match key '%s'", hex);
        return QUON_RESULT_DATA_ERROR;
    }
    return QUON_RESULT_SUCCESS;
}

// Expects the whole file from its first block, since the stored hashes are found behind the blocks
// and last keys. It relies on quonCdnIndexVerifyTable having checked those hashes against the key.
quonResult quonCdnIndexVerifyBlocks(const uint8_t* data, uint32_t length,
                                    const quonCdnIndexFooter& footer) {
    const uint64_t blocksBytes = static_cast<uint64_t>(footer.blockCount) * footer.blockSize;
    if (length < blocksBytes) return QUON_RESULT_INVALID_PARAMETER;
    const uint32_t h = footer.HashWidth();
    const uint8_t* hashes = data + blocksBytes + footer.lastKeyTableSize;
    for (uint32_t i = 0; i < footer.blockCount; ++i) {
        uint8_t digest[16];
        // The whole block is hashed, including the unused bytes after its last entry, so padding
        // must be stable too.
        zcMD5(digest, data + static_cast<uint64_t>(i) * footer.blockSize, footer.blockSize);
        if (memcmp(digest, hashes + static_cast<uint64_t>(i) * h, h) != 0) {
            char expected[33], got[33];
            Hex(expected, hashes + static_cast<uint64_t>(i) * h, h);
            Hex(got, digest, h);
            QUON_INDEX_LOG(4,
                           "CDN Index block %u failed hash verification. Expected %s, but got %s",
                           i, expected, got);
            return QUON_RESULT_DATA_ERROR;
        }
    }
    return QUON_RESULT_SUCCESS;
}

// For a file held completely in memory. The order matters: the footer gives the sizes that locate
// the tables, and the tables give the hashes for the blocks.
quonResult quonCdnIndexVerify(const quonKey& key, const uint8_t* data, uint32_t length,
                              quonCdnIndexFooter* footer) {
    quonCdnIndexFooter f;
    quonResult r = quonCdnIndexReadFooter(data, length, length, &f);
    if (r != QUON_RESULT_SUCCESS) return r;
    // Cannot wrap, because the footer check has matched the full layout to the 32-bit `length`.
    const uint32_t tableStart = f.blockCount * f.blockSize;
    r = quonCdnIndexVerifyTable(key, data + tableStart, f.TableRegionSize(), f);
    if (r != QUON_RESULT_SUCCESS) return r;
    r = quonCdnIndexVerifyBlocks(data, length, f);
    if (r != QUON_RESULT_SUCCESS) return r;
    *footer = f;
    return QUON_RESULT_SUCCESS;
}

quonResult quonCdnIndexMakeGroupTempPath(const char* directory, char* out) {
    const char* dir = directory ? directory : "";
    // The process id separates running processes and the atomic counter separates calls within
    // one, so concurrent writers get different names.
    const uint32_t n = ++gGroupTempCounter;
    char name[64];
    zcSNPrintf(name, sizeof(name), "index_group.%u.%u",
               static_cast<unsigned>(platform::CurrentProcessId()), n);
    const size_t dirLength = strlen(dir);
    // The 2 covers a separator and the terminator; the separator is counted even if the directory
    // already ends in one.
    if (dirLength + strlen(name) + 2 > kQuonCdnIndexPathSize) {
        QUON_INDEX_LOG(4, "Path '%s' is too long to create index file.", dir);
        return QUON_RESULT_INVALID_PARAMETER;
    }
    zcSNPrintf(out, kQuonCdnIndexPathSize, "%s%s%s", dir, NeedsSeparator(dir, dirLength) ? "/" : "",
               name);
    return QUON_RESULT_SUCCESS;
}

// Needs only the end of the file: with 8-byte hashes, the last 28 bytes. Returns false and leaves
// `key` alone when there are fewer.
bool quonCdnIndexComputeKey(const uint8_t* data, uint32_t length, uint8_t hashWidth, quonKey* key) {
    const uint32_t tail = static_cast<uint32_t>(hashWidth) + kQuonCdnIndexFooterSize;
    if (length < tail) return false;
    zcMD5(key->bytes, data + length - tail, tail);
    return true;
}

void quonCdnIndexHashFooter(uint8_t footer[20]) {
    // The field must be zero while hashing, since quonCdnIndexReadFooter clears it before
    // comparing.
    memset(footer + 12, 0, 8);
    uint8_t digest[16];
    zcMD5(digest, footer, kQuonCdnIndexFooterSize);
    memcpy(footer + 12, digest, 8);
}

// Blocks and last keys must already be in `file`; this adds the hashes and the footer. The footer
// hash is recomputed on a local copy, so the caller's bytes stay as they are.
quonKey quonCdnIndexSeal(uint8_t* file, uint32_t fileSize, const uint8_t footerBytes[20]) {
    uint8_t footer[kQuonCdnIndexFooterSize];
    memcpy(footer, footerBytes, sizeof(footer));
    quonCdnIndexHashFooter(footer);
    const uint32_t blockSize = static_cast<uint32_t>(footer[3]) * 1024;
    const uint32_t k = footer[6], h = footer[7];
    // Each block costs its own size plus one key and one hash. For 8236 bytes with 4096-byte
    // blocks, 16-byte keys and 8-byte hashes: (8236 - 28) / 4120 gives the block count by whole
    // division.
    const uint32_t blocks = (fileSize - kQuonCdnIndexFooterSize - h) / (blockSize + k + h);
    uint8_t* lastKeys = file + static_cast<uint64_t>(blocks) * blockSize;
    uint8_t* hashes = lastKeys + static_cast<uint64_t>(blocks) * k;
    uint8_t digest[16];
    for (uint32_t i = 0; i < blocks; ++i) {
        zcMD5(digest, file + static_cast<uint64_t>(i) * blockSize, blockSize);
        memcpy(hashes + static_cast<uint64_t>(i) * h, digest, h);
    }
    uint8_t* tableHash = hashes + static_cast<uint64_t>(blocks) * h;
    // Runs after the loop because it covers the block hashes as well as the last keys.
    zcMD5(digest, lastKeys, static_cast<uint32_t>(tableHash - lastKeys));
    memcpy(tableHash, digest, h);
    memcpy(tableHash + h, footer, kQuonCdnIndexFooterSize);
    quonKey key;
    quonCdnIndexComputeKey(file, fileSize, static_cast<uint8_t>(h), &key);
    return key;
}

// Takes the entries by value because it sorts them. Unusable widths, values too large for their
// field and files beyond 32-bit sizes return false before `bytes` or `key` is touched.
bool quonCdnIndexBuild(std::vector<quonCdnIndexEntry> entries, const quonCdnIndexLayout& layout,
                       std::vector<uint8_t>* bytes, quonKey* key) {
    const uint32_t k = layout.keyWidth, s = layout.sizeWidth, o = layout.offsetWidth;
    const uint32_t h = layout.hashWidth, blockSize = layout.blockKiB * 1024u;
    const uint32_t entrySize = k + s + o;
    // With at least one key byte entrySize is not zero, and a block holds at least one entry, so
    // perBlock below is never zero.
    if (k == 0 || k > 16 || s > 8 || o > 8 || h > 16 || blockSize < entrySize) return false;
    // A shift by 64 bits would be undefined, so widths of 8 pass directly. A width of 0 accepts
    // only the value 0.
    auto fits = [](uint64_t v, uint32_t width) { return width >= 8 || v >> (8 * width) == 0; };
    for (const quonCdnIndexEntry& e : entries) {
        if (!fits(e.size, s) || !fits(e.offset, o)) return false;
    }
    // Only the first k bytes count, as only they are stored. Entries equal in those bytes keep
    // their input order.
    std::stable_sort(entries.begin(), entries.end(), [k](const auto& a, const auto& b) {
        return memcmp(a.key.bytes, b.key.bytes, k) < 0;
    });
    const uint32_t perBlock = blockSize / entrySize;
    const uint64_t blocks = (entries.size() + perBlock - 1) / perBlock;
    const uint64_t total =
        blocks * blockSize + blocks * k + blocks * h + h + kQuonCdnIndexFooterSize;
    if (total > UINT32_MAX || entries.size() > UINT32_MAX) return false;
    bytes->assign(static_cast<size_t>(total), 0);
    uint8_t* lastKeys = bytes->data() + blocks * blockSize;
    for (size_t i = 0; i < entries.size(); ++i) {
        // At 157 entries of 26 bytes per 4096-byte block, entry 158 is block 1, slot 1, so it
        // starts at byte 4122.
        uint8_t* entry = bytes->data() + (i / perBlock) * blockSize + (i % perBlock) * entrySize;
        memcpy(entry, entries[i].key.bytes, k);
        for (uint32_t b = 0; b < s; ++b)
            entry[k + b] = static_cast<uint8_t>(entries[i].size >> (8 * (s - 1 - b)));
        for (uint32_t b = 0; b < o; ++b)
            entry[k + s + b] = static_cast<uint8_t>(entries[i].offset >> (8 * (o - 1 - b)));
        // The last block may be partly filled, so the final entry also supplies a last key.
        if (i % perBlock == perBlock - 1 || i + 1 == entries.size())
            memcpy(lastKeys + (i / perBlock) * k, entries[i].key.bytes, k);
    }
    uint8_t footer[kQuonCdnIndexFooterSize] = {};
    footer[0] = layout.version;
    footer[3] = layout.blockKiB;
    footer[4] = layout.offsetWidth;
    footer[5] = layout.sizeWidth;
    footer[6] = layout.keyWidth;
    footer[7] = layout.hashWidth;
    const uint32_t count = static_cast<uint32_t>(entries.size());
    // The count is stored low byte first, unlike the big-endian sizes and offsets: 300 becomes 2C
    // 01 00 00.
    for (int b = 0; b < 4; ++b) footer[8 + b] = static_cast<uint8_t>(count >> (8 * b));
    *key = quonCdnIndexSeal(bytes->data(), static_cast<uint32_t>(bytes->size()), footer);
    return true;
}
