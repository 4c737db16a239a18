/*
 * Checks the bytes of a binary patch manifest against their key and looks up the patches that
 * produce a target file. SetData runs ParseHeader over the header and block table; FindRecords and
 * ScanTo then pick a block from that table, have MakeCurrent check it by MD5, and decode a
 * matching entry with ReadPatchRecords. One block at a time is remembered as checked, so lookups
 * that jump between blocks hash again. The public methods take lock_ and the private helpers
 * expect it to be held. A scanner from OpenScanner must go back to CloseScanner of the same
 * manifest.
 */
#include "quon/src/patch/patch_manifest.h"

#include <algorithm>
#include <cstring>

#include "core/zc/zc_hex.h"
#include "core/zc/zc_log.h"
#include "core/zc/zc_md5.h"

// A macro, so that __LINE__ is the line of the call and not that of a shared helper.
#define QUON_PA_LOG(severity, ...)                                                                \
    zcLogChannelPrintf("quon", severity, "quon/src/patch/patch_manifest_binary_reader", __LINE__, \
                       __VA_ARGS__)

namespace {

// Bounds how much ParseHeader hashes and walks. With 16-byte keys a table row is 36 bytes, so at
// most 1820 blocks fit when there is no extended header.
constexpr uint32_t kMaxHeaderSize = 65536;
// Two magic bytes, version, three key sizes, block shift, a 2-byte block count and flags.
constexpr uint32_t kFixedHeaderSize = 10;

uint32_t Be16(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}
// The casts come before the shifts because a byte promotes to int, where 0x80 or more shifted by
// 24 would not fit. Bytes 00 01 00 00 give 65536.
uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Sixteen key bytes make 32 hex digits plus the NUL. The text lives in the object, which must
// therefore outlast the log call that prints it.
struct KeyText {
    explicit KeyText(const uint8_t* key) { zcKeyToHexString(text, key); }
    char text[33];
};

}  // namespace

// Matters the next time a block fails its check; nothing already loaded is looked at again.
void quonPatchManifest::SetContainer(quonContainer* container) {
    std::lock_guard<std::mutex> hold(lock_);
    container_ = container;
}

// Returns a copy made under the lock, so a SetData on another thread cannot change it halfway.
quonKey quonPatchManifest::Key() {
    std::lock_guard<std::mutex> hold(lock_);
    return key_;
}

// Key sizes, block size and flags keep their old values. The empty block table and loaded_ = false
// are what stop lookups from using them. The container stays set.
void quonPatchManifest::Clear() {
    key_ = quonKey{};
    size_ = 0;
    blocks_.clear();
    current_ = -1;
    currentUsed_ = 0;
    data_.clear();
    loaded_ = false;
}

// The previous manifest is gone as soon as this runs, even when the new data is then refused.
quonResult quonPatchManifest::SetData(std::vector<uint8_t>& data, const quonKey& key) {
    std::lock_guard<std::mutex> hold(lock_);
    Clear();
    // Has to come before ParseHeader, which compares the header's MD5 with key_ and prints it in
    // its messages.
    key_ = key;
    // Positions in the file are kept in 32 bits, so larger input is refused without being parsed.
    size_ = data.size() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(data.size());
    const quonResult r =
        data.size() > UINT32_MAX ? quonResult{QUON_RESULT_DATA_ERROR} : ParseHeader(data);
    if (r != QUON_RESULT_SUCCESS) {
        Clear();
        return r;
    }
    // Clear left data_ empty, so the swap takes the bytes without copying them and hands the
    // caller an empty vector.
    data_.swap(data);
    data.clear();
    loaded_ = true;
    return QUON_RESULT_SUCCESS;
}

// The checks are ordered so that a field is read only after the bytes holding it are known to
// exist, and the hash runs only after the header size is bounded. A failure can leave blocks_
// partly filled; SetData then empties it with Clear.
quonResult quonPatchManifest::ParseHeader(const std::vector<uint8_t>& data) {
    const KeyText key(key_.bytes);
    const uint8_t* d = data.data();
    const uint64_t size = data.size();
    if (size < kFixedHeaderSize) {
        QUON_PA_LOG(3, "Invalid patch manifest. The file is too small using key: %s", key.text);
        return QUON_RESULT_DATA_ERROR;
    }
    if (d[0] != 'P' || d[1] != 'A') {
        QUON_PA_LOG(4, "Invalid patch manifest. Magic header bytes do not match using key: %s",
                    key.text);
        return QUON_RESULT_DATA_ERROR;
    }
    // The one failure here that is not a data error, so a caller can tell a format this code
    // cannot read from damaged bytes.
    if (d[2] == 0 || d[2] > 2) {
        QUON_PA_LOG(4,
                    "Unsupported patch manifest version: %u, using key: %s. This client only "
                    "supports non-zero versions <= %u",
                    d[2], key.text, 2u);
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    cKeySize_ = d[3];
    baseKeySize_ = d[4];
    patchKeySize_ = d[5];
    // Block::key has room for 16 bytes. A size of zero would make every memcmp report a match.
    if (cKeySize_ == 0 || cKeySize_ > 16) {
        QUON_PA_LOG(
            4, "Invalid patch manifest. Target file C-Key size of %u is invalid, using key: %s",
            cKeySize_, key.text);
        return QUON_RESULT_DATA_ERROR;
    }
    if (baseKeySize_ == 0 || baseKeySize_ > 16) {
        QUON_PA_LOG(4,
                    "Invalid patch manifest. Base file E-Key size of %u is invalid, using key: %s",
                    baseKeySize_, key.text);
        return QUON_RESULT_DATA_ERROR;
    }
    if (patchKeySize_ == 0 || patchKeySize_ > 16) {
        QUON_PA_LOG(4, "Invalid patch manifest. P-Key size of %u is invalid, using key: %s",
                    patchKeySize_, key.text);
        return QUON_RESULT_DATA_ERROR;
    }
    const uint32_t shift = d[6];
    // Allows block sizes from 4096 bytes to 16 MiB and keeps the shift below well inside 32 bits.
    if (shift < 12 || shift > 24) {
        QUON_PA_LOG(4, "Invalid patch manifest. Block shift of %u is invalid, using key: %s", shift,
                    key.text);
        return QUON_RESULT_DATA_ERROR;
    }
    blockSize_ = 1u << shift;
    blockCount_ = static_cast<uint16_t>(Be16(d + 7));
    if (blockCount_ == 0) {
        QUON_PA_LOG(4, "Invalid patch manifest. Block count is zero, using key: %s", key.text);
        return QUON_RESULT_DATA_ERROR;
    }
    flags_ = d[9];
    // This bit only causes the log line; parsing goes on the same way with or without it.
    if (flags_ & 1)
        QUON_PA_LOG(2, "Plain data mode patch manifest detected, using key: %s", key.text);
    uint64_t extended = 0;
    if (flags_ & 2) {
        // The fixed part of the extended header ends in a length byte for what follows it. With
        // 16-byte keys, fixed is 51 and the length is at byte 50; if that is 20, the file needs 71
        // bytes and extended becomes 61. The size test against fixed alone comes first because the
        // second one reads that byte.
        const uint64_t fixed = cKeySize_ + baseKeySize_ + 19ull;
        if (size < fixed || size < fixed + d[fixed - 1]) {
            QUON_PA_LOG(4,
                        "Invalid patch manifest. File too small to fit extended header, using "
                        "key: %s",
                        key.text);
            return QUON_RESULT_DATA_ERROR;
        }
        extended = fixed - kFixedHeaderSize + d[fixed - 1];
    }
    // A table row is the key, 16 bytes of MD5 and a 4-byte offset.
    const uint32_t entrySize = cKeySize_ + 20u;
    const uint64_t headerSize = kFixedHeaderSize + extended + uint64_t{blockCount_} * entrySize;
    if (headerSize > kMaxHeaderSize) {
        QUON_PA_LOG(4, "Invalid patch manifest. Header size is larger than allowed, using key: %s",
                    key.text);
        return QUON_RESULT_DATA_ERROR;
    }
    // The block table must be in the bytes before it is hashed or read.
    if (size < headerSize) {
        QUON_PA_LOG(4,
                    "Invalid patch manifest. File too small to fit the block table, using key: %s",
                    key.text);
        return QUON_RESULT_DATA_ERROR;
    }
    uint8_t digest[16];
    // Hashes the header and block table but no block data. Once this matches the key, the block
    // hashes in the table can be used to check the blocks later.
    zcMD5(digest, d, static_cast<uint32_t>(headerSize));
    if (memcmp(digest, key_.bytes, 16) != 0) {
        const KeyText computed(digest);
        QUON_PA_LOG(4, "Invalid patch manifest. Header hash mismatch using key: %s (expected: %s)",
                    key.text, computed.text);
        return QUON_RESULT_DATA_ERROR;
    }
    blocks_.resize(blockCount_);
    const uint8_t* at = d + kFixedHeaderSize + extended;
    for (uint32_t i = 0; i < blockCount_; ++i, at += entrySize) {
        Block& b = blocks_[i];
        memset(b.key, 0, sizeof(b.key));
        memcpy(b.key, at, cKeySize_);
        memcpy(b.md5, at + cKeySize_, 16);
        b.offset = Be32(at + cKeySize_ + 16);
        // Equal neighbours pass; only a step down is refused. The binary search in FindRecords
        // depends on this order.
        if (i > 0 && memcmp(b.key, blocks_[i - 1].key, cKeySize_) < 0) {
            QUON_PA_LOG(4,
                        "Invalid patch manifest. Block table is not properly sorted, using key: %s",
                        key.text);
            return QUON_RESULT_DATA_ERROR;
        }
        // A block must start after the header and inside the file the build
        // names; fetching the file again cannot mend a table that points elsewhere.
        if (b.offset < headerSize || b.offset >= size) {
            QUON_PA_LOG(4,
                        "Invalid patch manifest. Block %u lies outside the file of %u bytes, using "
                        "key: %s",
                        i, static_cast<unsigned>(size), key.text);
            return QUON_RESULT_DATA_ERROR;
        }
    }
    return QUON_RESULT_SUCCESS;
}

// An upper bound for the block, not its used length. With 4096-byte blocks, a file of 5000 bytes
// and offset 4000, it is 1000.
uint32_t quonPatchManifest::BlockLimit(const Block& block) const {
    return std::min(blockSize_, size_ - block.offset);
}

// The first byte is the number of patches. With 16-byte keys, one patch gives 6 + 16 + 42 = 64
// bytes and two give 106.
uint32_t quonPatchManifest::EntrySize(const uint8_t* entry) const {
    return 6u + cKeySize_ + entry[0] * (baseKeySize_ + patchKeySize_ + 10u);
}

// The table does not store a block's length, so it is found by stepping from entry to entry up to
// the closing zero byte. The MD5 covers the bytes up to and including that zero.
quonResult quonPatchManifest::ReadBlock(uint32_t index) {
    const Block& block = blocks_[index];
    const uint8_t* bytes = data_.data() + block.offset;
    const uint32_t limit = BlockLimit(block);
    const KeyText key(key_.bytes);
    uint64_t at = 0;
    bool fits = true;
    while (true) {
        // Tested before the byte is read. As the closing zero must lie inside the limit, the
        // entries in front of it do too.
        if (at >= limit) {
            fits = false;
            break;
        }
        // A patch count of zero cannot start an entry here, which is why it can mark the end.
        if (bytes[at] == 0) break;
        at += EntrySize(bytes + at);
    }
    uint8_t digest[16];
    if (fits) zcMD5(digest, bytes, static_cast<uint32_t>(at + 1));
    // The digest is not set when the walk failed, so that case has to be tested first.
    if (!fits || memcmp(digest, block.md5, 16) != 0) {
        if (!fits) {
            QUON_PA_LOG(4, "Invalid patch manifest block. Block data corrupted, using key: %s",
                        key.text);
        } else {
            QUON_PA_LOG(4, "Invalid patch manifest block. Block hash mismatch, using key: %s",
                        key.text);
        }
        // Runs with lock_ held, so the container must not call back into this manifest. The whole
        // limit is removed because a failed walk leaves the real length unknown. A failed removal
        // is logged but does not change the result.
        const quonResult r = container_ ? container_->RemoveSpan(&key_, block.offset, limit)
                                        : quonResult{QUON_RESULT_SUCCESS};
        if (r != QUON_RESULT_SUCCESS) {
            QUON_PA_LOG(4,
                        "Failed to remove patch manifest block of size %u at offset %u from "
                        "container, using key: %s. Error (%u): %s",
                        limit, block.offset, key.text, r,
                        r < kQuonResultCount ? quonResultText[r] : "");
        }
        // The bytes in data_ stay as they are, so the next lookup in this block checks it again
        // and fails again until SetData brings new data.
        current_ = -1;
        return QUON_RESULT_DATA_ERROR;
    }
    current_ = index;
    // Includes the closing zero byte.
    currentUsed_ = static_cast<uint32_t>(at + 1);
    return QUON_RESULT_SUCCESS;
}

// Skips the hash when this block was the last one checked. The -1 for none never equals a block
// number, because the comparison is made in 64 bits.
quonResult quonPatchManifest::MakeCurrent(uint32_t block) {
    if (current_ == static_cast<int64_t>(block)) return QUON_RESULT_SUCCESS;
    return ReadBlock(block);
}

quonResult quonPatchManifest::ReadPatchRecords(quonPatchRecord* records, uint32_t capacity,
                                               const uint8_t* entry, uint32_t* count) const {
    const uint32_t n = entry[0];
    // A matching block hash does not limit the count, so an entry with 17 patches is refused here.
    // Lookups of other targets still step over it by its size.
    if (n > kMaxRecordsPerTarget) {
        const KeyText key(key_.bytes);
        QUON_PA_LOG(4, "Invalid patch manifest block. Too many records., using key: %s", key.text);
        return QUON_RESULT_DATA_ERROR;
    }
    // Surplus patches are left out without an error: with 5 in the entry and room for 2, the first
    // two in file order are returned and count is 2.
    const uint32_t out = std::min(n, capacity);
    // Past the count byte, the target key and five more bytes.
    const uint8_t* p = entry + 6 + cKeySize_;
    for (uint32_t i = 0; i < out; ++i) {
        quonPatchRecord& r = records[i];
        memset(r.baseKey, 0, sizeof(r.baseKey));
        memcpy(r.baseKey, p, baseKeySize_);
        p += baseKeySize_;
        r.baseSize = Be32(p + 1);  // the low 32 bits of the 40-bit size
        p += 5;
        r.baseESpec = nullptr;
        memset(r.patchKey, 0, sizeof(r.patchKey));
        memcpy(r.patchKey, p, patchKeySize_);
        p += patchKeySize_;
        // The entry stores one size, which fills both fields; the fifth byte is stepped over.
        r.patchSize = r.patchEncodedSize = Be32(p);
        p += 5;
        r.patchESpec = "n";
        r.baseKeySize = baseKeySize_;
        r.patchKeySize = patchKeySize_;
    }
    *count = out;
    return QUON_RESULT_SUCCESS;
}

// Reads cKeySize_ bytes of targetKey, so the caller must supply at least that many.
uint32_t quonPatchManifest::FindRecords(quonPatchRecord* records, uint32_t capacity,
                                        const uint8_t* targetKey) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!loaded_) return 0;
    // Only the first C bytes name a target: a block's last key is zero-padded,
    // so a longer comparison would send that target to the next block.
    const auto below = [&](const Block& b, const uint8_t* k) {
        return memcmp(b.key, k, cKeySize_) < 0;
    };
    // Finds the first block whose last key is not below the target. With last keys 10, 20 and 30,
    // target 15 leads to the second block and 31 to none. No other block is searched.
    const auto it = std::lower_bound(blocks_.begin(), blocks_.end(), targetKey, below);
    if (it == blocks_.end()) return 0;
    const uint32_t index = static_cast<uint32_t>(it - blocks_.begin());
    if (MakeCurrent(index) != QUON_RESULT_SUCCESS) return 0;
    const uint8_t* bytes = data_.data() + it->offset;
    for (uint32_t at = 0; at < currentUsed_ && bytes[at] != 0; at += EntrySize(bytes + at)) {
        const int c = memcmp(bytes + at + 1, targetKey, cKeySize_);
        // Entries are taken to be in ascending key order, so a larger key means the target is
        // absent.
        if (c > 0) return 0;
        if (c == 0) {
            uint32_t count = 0;
            // A refused entry looks to the caller like a target without patches.
            return ReadPatchRecords(records, capacity, bytes + at, &count) == QUON_RESULT_SUCCESS
                       ? count
                       : 0;
        }
    }
    return 0;
}

quonPatchManifestScanner* quonPatchManifest::OpenScanner() {
    std::lock_guard<std::mutex> hold(lock_);
    if (!loaded_) {
        QUON_PA_LOG(4, "Cannot open scanner to uninitialized patch manifest.");
        return nullptr;
    }
    return new quonPatchManifestScanner{this, 0, 0};
}

// Finds the next entry that matches the key, starting where the previous call stopped. Entries
// already passed are not visited again, so a smaller key after a larger one is missed and gives a
// count of zero with success.
quonResult quonPatchManifest::ScanTo(quonPatchManifestScanner* scanner, const uint8_t* targetKey,
                                     uint32_t keyLength, quonPatchRecord* records,
                                     uint32_t capacity, uint32_t* count) {
    std::lock_guard<std::mutex> hold(lock_);
    *count = 0;
    if (scanner == nullptr) return QUON_RESULT_INVALID_PARAMETER;
    if (scanner->manifest != this) {
        QUON_PA_LOG(4, "Scanner does not match patch manifest it was opened for.");
        return QUON_RESULT_NOT_SUPPORTED;
    }
    // A shorter key matches by its prefix, and repeated calls with the same prefix return the
    // matching entries one after another.
    const uint32_t n = std::min<uint32_t>(cKeySize_, keyLength);
    const uint32_t blocks = static_cast<uint32_t>(blocks_.size());
    auto nextBlock = [&] {
        ++scanner->block;
        scanner->position = 0;
    };
    // Judges blocks by their last key in the table, so those passed over here are neither read nor
    // hashed.
    while (scanner->block < blocks && memcmp(blocks_[scanner->block].key, targetKey, n) < 0)
        nextBlock();
    while (scanner->block < blocks) {
        const quonResult r = MakeCurrent(scanner->block);
        // The scanner stays on this block, so calling again checks the same block once more.
        if (r != QUON_RESULT_SUCCESS) return r;
        const uint8_t* bytes = data_.data() + blocks_[scanner->block].offset;
        if (scanner->position >= currentUsed_ || bytes[scanner->position] == 0) {
            nextBlock();
            continue;
        }
        const uint8_t* entry = bytes + scanner->position;
        const int c = memcmp(entry + 1, targetKey, n);
        // The scanner stays in front of this entry, because a later, larger key may be the one
        // that matches it.
        if (c > 0) return QUON_RESULT_SUCCESS;
        if (c == 0) {
            const quonResult read = ReadPatchRecords(records, capacity, entry, count);
            if (read != QUON_RESULT_SUCCESS) return read;
        }
        // Moves past a matched entry as well, but only after it was decoded; a refused entry keeps
        // the scanner where it is.
        scanner->position += EntrySize(entry);
        if (scanner->position >= currentUsed_) nextBlock();
        if (c == 0) return QUON_RESULT_SUCCESS;
    }
    // Reached when the blocks run out, and right away when nothing is loaded, as the block table
    // is then empty. Count is still zero.
    return QUON_RESULT_SUCCESS;
}

void quonPatchManifest::CloseScanner(quonPatchManifestScanner** scanner) {
    if (scanner == nullptr || *scanner == nullptr) return;
    std::lock_guard<std::mutex> hold(lock_);
    // On a mismatch the scanner is not deleted and the caller's pointer is kept, so it can still
    // be closed through its own manifest.
    if ((*scanner)->manifest != this) {
        QUON_PA_LOG(4, "Scanner does not match patch manifest it was opened for.");
        return;
    }
    delete *scanner;
    *scanner = nullptr;
}
