/*
 * Decodes a binary patch index into three hash maps, each looked up by the first 9 bytes of a
 * target key. Parse clears the old content, checks the header and its block table, then passes the
 * blocks in a fixed order to a reader chosen by block id. Every reader pulls fields through a
 * bounds-checked cursor, so truncation is found in one place after the reader returns. The e-spec
 * block is decoded first because records of the other blocks hold pointers into its text. Those
 * pointers, and the ones the Find methods return, must not be used after the next Parse.
 */
#include "quon/src/patch/patch_index.h"

#include <algorithm>
#include <cstring>

#include "core/zc/zc_log.h"

// A macro rather than a function, so that __LINE__ gives the line of the log call itself.
#define QUON_PI_LOG(severity, ...)                                                             \
    zcLogChannelPrintf("quon", severity, "quon/src/patch/patch_index_binary_reader", __LINE__, \
                       __VA_ARGS__)

namespace {

// Three 32-bit fields and the 16-bit extension length: 4 + 4 + 4 + 2. The block count that follows
// is not included; the cursor checks it.
constexpr uint32_t kMinHeaderSize = 14;

// The width of an offset into a string of `length` bytes.
uint32_t OffsetWidth(uint32_t length) {
    // A width of 0 means the offset takes no bytes in the entry at all. Otherwise the width is the
    // fewest bytes that can hold length - 1: 255 gives 1, 256 gives 2, 65536 gives 3.
    if (length == 0) return 0;
    if (length < 256) return 1;
    if (length < 65536) return 2;
    if (length < (1u << 24)) return 3;
    return 4;
}

// Blocks are read in this order, so that a target described by several
// blocks keeps the record of the first of them.
uint32_t Rank(uint32_t id) {
    // The position in this table is the rank, so block 8 (rank 1) wins over block 7 (rank 2) and
    // block 2 (rank 3) for the same target. An id not listed gets 9 and sorts last.
    static const uint32_t kOrder[] = {1, 8, 7, 2, 10, 6, 5, 9, 3};
    for (uint32_t i = 0; i < 9; ++i)
        if (kOrder[i] == id) return i;
    return 9;
}

// Reads 16 bytes whatever the index's key size is, so callers pass buffers that Cursor::Key has
// padded with zeros.
bool Holds(quonContainer* container, const uint8_t* key) {
    quonKey k;
    memcpy(k.bytes, key, 16);
    return container->IsFileResident(&k);
}

// Needs at least 9 readable bytes. Keys that differ only after the ninth byte count as the same
// target.
quonPatchIndex::Key9 Key9Of(const uint8_t* key) {
    quonPatchIndex::Key9 k;
    memcpy(k.bytes, key, 9);
    return k;
}

}  // namespace

// Reads little-endian fields of one block; a read past the block's end
// answers zeros and marks the cursor failed.
struct quonPatchIndex::Cursor {
    const uint8_t* p;
    uint64_t size;
    // Stays at or below size, which keeps the subtraction in Take from wrapping around.
    uint64_t at = 0;
    bool ok = true;

    const uint8_t* Take(uint64_t n) {
        // Compares with the bytes left instead of adding n to the position, so a huge length from
        // the file cannot overflow the test. Once a read has failed, all later ones fail too,
        // which lets callers read several fields and test ok once.
        if (!ok || n > size - at) {
            ok = false;
            return nullptr;
        }
        const uint8_t* r = p + at;
        at += n;
        return r;
    }
    // Builds the value from the lowest byte up: bytes 34 12 with width 2 give 0x1234. Width 0
    // reads nothing and gives 0.
    uint32_t Number(uint32_t width) {
        const uint8_t* b = Take(width);
        uint32_t v = 0;
        for (uint32_t i = 0; b && i < width; ++i) v |= static_cast<uint32_t>(b[i]) << (8 * i);
        return v;
    }
    uint32_t U8() { return Number(1); }
    uint32_t U16() { return Number(2); }
    uint32_t U32() { return Number(4); }
    // A key shorter than 16 bytes is padded with zeros, so its 9-byte form is always defined. The
    // caller must have checked that k is at most 16, the size of the buffer.
    void Key(uint32_t k, uint8_t out[16]) {
        memset(out, 0, 16);
        const uint8_t* b = Take(k);
        if (b) memcpy(out, b, k);
    }
    // The position counts from the start of the block, not from the current one, and may lie
    // before it.
    void Seek(uint64_t to) {
        if (to > size) ok = false;
        if (ok) at = to;
    }
};

// Clears the maps along with the e-spec text their records point into, so neither outlives the
// other.
void quonPatchIndex::Reset() {
    data_ = nullptr;
    container_ = nullptr;
    stats_ = nullptr;
    filter_ = false;
    headerSize_ = headerA_ = headerB_ = 0;
    memset(headerKey_, 0, sizeof(headerKey_));
    headerText_.clear();
    eSpecs_.clear();
    eSpecWidth_ = 0;
    blocks_.clear();
    blockOffsets_.Clear();
    keyedKeySize_ = targetKeySize_ = entryKeySize_ = 0;
    block5String_.clear();
    block6String_.clear();
    keyed_.Clear();
    targets_.Clear();
    entries_.Clear();
}

quonResult quonPatchIndex::Parse(const uint8_t* data, uint64_t size, bool filter,
                                 quonContainer* container, quonStatsSink* stats) {
    Reset();
    container_ = container;
    stats_ = stats;
    filter_ = filter;
    // The log format takes 32-bit numbers, so larger sizes are shown as UINT32_MAX.
    const unsigned shownSize = static_cast<unsigned>(std::min<uint64_t>(size, UINT32_MAX));
    if (size < kMinHeaderSize) {
        QUON_PI_LOG(4,
                    "Detected truncated patch index. Only got %u bytes, but minimum header size is "
                    "%u bytes.",
                    shownSize, kMinHeaderSize);
        return QUON_RESULT_DATA_ERROR;
    }
    Cursor h{data, size};
    // The declared size counts from the first byte of the file, these four bytes included, and is
    // also where the first block starts.
    headerSize_ = h.U32();
    if (size < headerSize_) {
        QUON_PI_LOG(4,
                    "Detected truncated patch index. Only got %u bytes, but declared header size "
                    "is %u bytes.",
                    shownSize, headerSize_);
        return QUON_RESULT_DATA_ERROR;
    }
    // The rest of the header lies within the declared header size.
    h.size = std::max<uint64_t>(headerSize_, kMinHeaderSize);
    headerA_ = h.U32();
    headerB_ = h.U32();
    const uint32_t extension = h.U16();
    if (extension > 0) {
        const uint32_t k = h.U8();
        // The extension length covers the key length byte, the key and the text. With an extension
        // of 20 and a key of 16, 3 bytes of text remain. The bound also keeps the text length
        // computed below from wrapping.
        if (k > 16 || k > extension - 1) {
            QUON_PI_LOG(4, "Invalid patch index header. Key length: %u Header extension length: %u",
                        k, extension);
            return QUON_RESULT_DATA_ERROR;
        }
        h.Key(k, headerKey_);
        const uint8_t* text = h.Take(extension - k - 1);
        if (text) headerText_.assign(reinterpret_cast<const char*>(text), extension - k - 1);
    }
    // The count takes 4 bytes after the 14 fixed ones, so a header declared shorter than 18 bytes
    // fails even without an extension.
    const uint32_t count = h.U32();
    if (h.ok) {
        // Each table row takes 8 bytes, so the reservation is limited by what the header can still
        // hold, not by the count it claims.
        blocks_.reserve(std::min<uint64_t>(count, (h.size - h.at) / 8));
        for (uint32_t i = 0; i < count && h.ok; ++i) {
            const uint32_t id = h.U32();
            const uint32_t blockSize = h.U32();
            if (h.ok) blocks_.push_back({id, blockSize});
        }
    }
    if (!h.ok) {
        QUON_PI_LOG(4,
                    "Detected truncated patch index header. Header size is %u bytes, but its "
                    "fields need %u bytes.",
                    headerSize_,
                    static_cast<unsigned>(
                        std::min<uint64_t>(18ull + extension + 8ull * count, UINT32_MAX)));
        return QUON_RESULT_DATA_ERROR;
    }
    uint64_t expected = headerSize_;
    for (const BlockRef& b : blocks_) {
        // Blocks lie back to back in table order. With a 40-byte header and blocks of 100 and 50
        // bytes, the offsets are 40 and 140 and the file needs 190 bytes. A repeated id keeps its
        // first offset, but its size still moves the later blocks.
        if (!blockOffsets_.Find(b.id)) blockOffsets_.Insert(b.id, expected);
        expected += b.size;
    }
    if (size < expected) {
        QUON_PI_LOG(4, "Detected truncated patch index. Only got %u bytes, but expected %u bytes.",
                    shownSize, static_cast<unsigned>(std::min<uint64_t>(expected, UINT32_MAX)));
        return QUON_RESULT_DATA_ERROR;
    }
    data_ = data;

    // Sorted as a copy, since ReadBlock needs blocks_ in file order to find the first size of an
    // id. Unlisted ids share rank 9 and are ordered by id.
    std::vector<BlockRef> order = blocks_;
    std::stable_sort(order.begin(), order.end(), [](const BlockRef& a, const BlockRef& b) {
        const uint32_t ra = Rank(a.id), rb = Rank(b.id);
        return ra != rb ? ra < rb : (ra == 9 && a.id < b.id);
    });
    // The e-spec strings come first: entries point into them.
    for (const BlockRef& b : order) {
        // Only one block 1 is read, and the loop below skips any others: assigning the strings
        // again would invalidate pointers already stored in records.
        if (b.id != 1) continue;
        const quonResult r = ReadBlock(1, blockOffsets_.Find(1)->value, b.size);
        if (r != QUON_RESULT_SUCCESS) return r;
        break;
    }
    for (const BlockRef& b : order) {
        if (b.id == 1) continue;
        const quonResult r = ReadBlock(b.id, blockOffsets_.Find(b.id)->value, b.size);
        // The first failing block ends the parse. Records stored before it stay in the maps until
        // the next Parse, so callers must go by the result.
        if (r != QUON_RESULT_SUCCESS) return r;
    }
    data_ = nullptr;
    return QUON_RESULT_SUCCESS;
}

void quonPatchIndex::ReportUnknownBlock(uint32_t id, unsigned severity) {
    QUON_PI_LOG(severity, "Unknown Patch Index block. BlockId:%u", id);
    if (stats_) quonReportEvent(stats_, "patch_index_unknown_block_id|block_id=%u|", id);
}

quonResult quonPatchIndex::ReadBlock(uint32_t id, uint64_t offset, uint32_t size) {
    // The size of the first block of an id: a repeated id reads that block again.
    for (const BlockRef& b : blocks_) {
        if (b.id == id) {
            size = b.size;
            break;
        }
    }
    Cursor c{data_ + offset, size};
    quonResult r;
    switch (id) {
        case 1:
            r = ReadESpecBlock(c);
            break;
        case 2:
        case 7:
        case 8:
            r = ReadTargetPatches(id, c);
            break;
        case 5:
        case 6:
        case 10:
            r = ReadKeyedPatches(id, c);
            break;
        case 3:
        case 9:
            r = ReadPatchEntries(id, c);
            break;
        // An id without a reader is reported and skipped, and the parse goes on.
        default:
            ReportUnknownBlock(id, 3);
            return QUON_RESULT_SUCCESS;
    }
    // The readers return success when the cursor runs out, and this check turns that into an
    // error. Records completed before the cut are already in the maps.
    if (r == QUON_RESULT_SUCCESS && !c.ok) {
        QUON_PI_LOG(4, "Detected truncated patch index block. BlockId:%u Block size: %u", id, size);
        r = QUON_RESULT_DATA_ERROR;
    }
    return r;
}

// Without this block the text stays empty and the offset width 0, so e-spec fields in other blocks
// take no bytes and read as offset 0.
quonResult quonPatchIndex::ReadESpecBlock(Cursor& c) {
    const uint32_t length = c.U32();
    const uint8_t* text = c.Take(length);
    if (!text) return QUON_RESULT_SUCCESS;  // reported as truncated
    eSpecs_.assign(reinterpret_cast<const char*>(text), length);
    eSpecWidth_ = OffsetWidth(length);
    return QUON_RESULT_SUCCESS;
}

// An e-spec offset of `width` bytes (absent: 0) into the e-spec strings.
// The strings are kept with a terminator after their last byte, so every
// offset inside them gives a terminated text; one outside them is refused.
bool quonPatchIndex::ESpecAt(Cursor& c, uint32_t id, bool present, const char** text,
                             bool nullForZero) {
    const uint32_t offset = present ? c.Number(eSpecWidth_) : 0;
    if (offset == 0 && nullForZero) {
        *text = nullptr;
        return true;
    }
    // With 300 bytes of text, offset 299 is accepted and 300 refused. Offset 0 passes even when
    // the text is empty, because c_str() still gives a terminated string. A failed read also gives
    // 0 and is left to ReadBlock to report.
    if (offset > 0 && offset >= eSpecs_.size()) {
        QUON_PI_LOG(4, "Invalid e-spec offset in patch index block. BlockId:%u Offset:%u", id,
                    offset);
        return false;
    }
    *text = eSpecs_.c_str() + offset;
    return true;
}

// The header of the flagged block forms: a version byte, the key size, the
// header's length, the entry count, a reserved word, then a length-prefixed
// run of flag bytes of which the first counts; entries start after the header.
void quonPatchIndex::ReadFlaggedHeader(Cursor& c, uint32_t* k, uint32_t* count, uint32_t* flags) {
    c.U8();
    *k = c.U8();
    const uint32_t headerLength = c.U16();
    *count = c.U32();
    c.U32();
    const uint32_t flagLength = c.U8();
    const uint8_t* flagBytes = c.Take(flagLength);
    // With no flag bytes the caller's initial flags stand.
    if (flagBytes && flagLength > 0) *flags = flagBytes[0];
    c.Seek(headerLength);
}

bool quonPatchIndex::KeySizeFits(uint32_t id, uint32_t k) {
    if (k <= 16) return true;
    QUON_PI_LOG(4, "Invalid key size in patch index block. BlockId:%u Key size: %u", id, k);
    return false;
}

// Fills targets_ from blocks 2, 7 and 8. Block 7 stores both e-spec offsets and block 2 only the
// patch's, while in block 8 flag 1 adds the base e-spec, 2 the patch e-spec and 4 the extra word.
// With 16-byte keys an entry of block 8 without flags takes 60 bytes. Residency plays no part
// here, not even with the filter on.
quonResult quonPatchIndex::ReadTargetPatches(uint32_t id, Cursor& c) {
    uint32_t count, k, flags = 0;
    if (id == 8) {
        ReadFlaggedHeader(c, &k, &count, &flags);
    } else {
        count = c.U32();
        k = c.U8();
    }
    if (!c.ok) return QUON_RESULT_SUCCESS;
    if (!KeySizeFits(id, k)) return QUON_RESULT_DATA_ERROR;
    targetKeySize_ = static_cast<uint8_t>(k);
    for (uint32_t i = 0; i < count && c.ok; ++i) {
        quonPatchRecord r{};
        uint8_t target[16];
        c.Key(k, r.baseKey);
        r.baseSize = c.U32();
        if (id != 2 && !ESpecAt(c, id, id == 7 || (flags & 1), &r.baseESpec, false))
            return QUON_RESULT_DATA_ERROR;
        if (id == 8 && (flags & 4)) r.extra = c.U32();
        c.Key(k, r.patchKey);
        r.patchSize = c.U32();
        r.patchEncodedSize = c.U32();
        const bool patchESpec = id != 8 || (flags & 2);
        if (!ESpecAt(c, id, patchESpec, &r.patchESpec, false)) return QUON_RESULT_DATA_ERROR;
        c.Key(k, target);
        r.baseKeySize = r.patchKeySize = static_cast<uint8_t>(k);
        // The cursor is tested before storing, so an entry cut off midway never enters the map.
        // The first record for a target stays.
        if (c.ok && !targets_.Find(Key9Of(target))) targets_.Insert(Key9Of(target), r);
    }
    return QUON_RESULT_SUCCESS;
}

quonResult quonPatchIndex::ReadKeyedPatches(uint32_t id, Cursor& c) {
    uint32_t count, k, stringLength, flags = 0;
    if (id == 5) {
        c.U32();
        count = c.U32();
        k = c.U8();
        stringLength = c.U32();
    } else {
        const uint32_t version = c.U8();
        // Block 6 must have version 2 and block 10 version 3. Any other version skips the block
        // without failing the parse.
        if (c.ok && version != (id == 6 ? 2u : 3u)) {
            ReportUnknownBlock(6, 4);
            return QUON_RESULT_SUCCESS;
        }
        k = c.U8();
        const uint32_t headerLength = c.U16();
        count = c.U32();
        c.U32();
        stringLength = c.U32();
        if (id == 10) {
            const uint32_t flagLength = c.U8();
            const uint8_t* flagBytes = c.Take(flagLength);
            if (flagBytes && flagLength > 0) flags = flagBytes[0];
        } else {
            flags = 7;  // every field present
        }
        // The block string starts where the declared header ends, and the entries follow it.
        c.Seek(headerLength);
        const uint8_t* text = c.Take(stringLength);
        if (text) block6String_.assign(reinterpret_cast<const char*>(text), stringLength);
    }
    if (!c.ok) return QUON_RESULT_SUCCESS;
    if (!KeySizeFits(id, k)) return QUON_RESULT_DATA_ERROR;
    // Keeps the first nonzero key size among blocks 10, 6 and 5, in that reading order. Each
    // record also carries its own size.
    if (keyedKeySize_ == 0) keyedKeySize_ = static_cast<uint8_t>(k);
    const uint32_t stringWidth = OffsetWidth(stringLength);
    for (uint32_t i = 0; i < count && c.ok; ++i) {
        quonPatchIndexRecord r{};
        uint8_t target[16];
        if (id == 5) {
            c.Key(k, target);
            c.U32();
            r.value4 = c.U32();
            c.Key(k, r.firstKey);
            r.value1 = c.U32();
            // Block 5 stores this offset in 4 bytes whatever the string length, while blocks 6 and
            // 10 use the narrowest width that fits.
            if (stringLength > 0) c.U32();  // the block-string offset: not kept
        } else {
            c.Key(k, r.firstKey);
            if (flags & 1) c.Number(stringWidth);  // the block-string offset: not kept
            if (flags & 4) r.value1 = c.U32();
            c.Key(k, r.secondKey);
            r.value2 = c.U32();
            r.value3 = c.U32();
            // Offset 0 means no e-spec here and gives null, unlike in the target patches and patch
            // entries, where it gives the start of the strings.
            if (!ESpecAt(c, id, flags & 2, &r.eSpec, true)) return QUON_RESULT_DATA_ERROR;
            c.Key(k, target);
            r.value4 = c.U32();
        }
        if (!c.ok) break;
        r.keySize = static_cast<uint8_t>(k);
        if (keyed_.Find(Key9Of(target))) continue;
        // With the filter on, a patch is kept only if its target is not held and its base is. A
        // dropped patch leaves no mark, so a later one for the same target with a base that is
        // held can still get in.
        if (filter_ && container_ && (Holds(container_, target) || !Holds(container_, r.firstKey)))
            continue;
        keyed_.Insert(Key9Of(target), r);
    }
    // The block string of block 5 follows its entries.
    if (id == 5 && c.ok) {
        const uint8_t* text = c.Take(stringLength);
        if (text) block5String_.assign(reinterpret_cast<const char*>(text), stringLength);
    }
    return QUON_RESULT_SUCCESS;
}

quonResult quonPatchIndex::ReadPatchEntries(uint32_t id, Cursor& c) {
    uint32_t count, k, flags = 0;
    if (id == 9) {
        ReadFlaggedHeader(c, &k, &count, &flags);
    } else {
        count = c.U32();
        k = c.U8();
    }
    if (!c.ok) return QUON_RESULT_SUCCESS;
    if (!KeySizeFits(id, k)) return QUON_RESULT_DATA_ERROR;
    entryKeySize_ = static_cast<uint8_t>(k);
    for (uint32_t i = 0; i < count && c.ok; ++i) {
        quonPatchEntry e{};
        uint8_t target[16];
        c.Key(k, e.baseKey);
        e.baseValue = c.U32();
        // Flag 1 of block 9 adds two words to every entry. Otherwise both values stay 0, as they
        // do for block 3.
        if (id == 9 && (flags & 1)) {
            e.value2 = c.U32();
            e.value3 = c.U32();
        }
        c.Key(k, target);
        if (!ESpecAt(c, id, true, &e.eSpec, false)) return QUON_RESULT_DATA_ERROR;
        if (!c.ok) break;
        if (entries_.Find(Key9Of(target))) continue;
        // A target already held needs no patch, so it is dropped even with the filter off. The
        // test for the base below applies only with the filter on.
        if (container_ && Holds(container_, target)) continue;
        if (filter_ && container_ && !Holds(container_, e.baseKey)) continue;
        entries_.Insert(Key9Of(target), e);
    }
    return QUON_RESULT_SUCCESS;
}

// The three lookups read 9 bytes of the key and return null when the target has no record. The
// pointer leads into the map, so it must not be kept across a Parse.
const quonPatchIndexRecord* quonPatchIndex::FindPatchByKey(const uint8_t* key) const {
    const auto* e = keyed_.Find(Key9Of(key));
    return e ? &e->value : nullptr;
}

const quonPatchRecord* quonPatchIndex::FindPatchForTarget(const uint8_t* key) const {
    const auto* e = targets_.Find(Key9Of(key));
    return e ? &e->value : nullptr;
}

const quonPatchEntry* quonPatchIndex::FindEntryByKey(const uint8_t* key) const {
    const auto* e = entries_.Find(Key9Of(key));
    return e ? &e->value : nullptr;
}
