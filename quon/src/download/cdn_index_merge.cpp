/*
 * Combines several in-memory indices into one key-sorted index file whose offsets also tell which
 * member an entry came from. quonCdnIndexMergeGroup drives it: SetMembers, then Prepare to settle
 * widths, cursors and heap, then Write, which calls EmitNext for each merged entry and lets
 * quonCdnIndexSeal add hashes, footer and key. Write sizes the file from what Prepare left behind,
 * so the order is fixed. Each member must already be sorted by key. Members are borrowed: cursors
 * and heap items point into their data, which must stay put until Write returns.
 */
#include "quon/src/download/cdn_index_merge.h"

#include <cstring>

#include "core/zc/zc_log.h"

#define QUON_MERGE_LOG(severity, ...) \
    zcLogChannelPrintf("quon", severity, __FILE__, __LINE__, __VA_ARGS__)

namespace {

constexpr uint32_t kMergedBlockSize = 4096;
constexpr uint32_t kMergedHashWidth = 8;

uint64_t ReadBigEndian(const uint8_t* p, uint32_t width) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < width; ++i) v = v << 8 | p[i];
    return v;
}

// Fills from the last byte back, so a larger width pads with leading zeros and a smaller one drops
// high bytes. Prepare takes the widest size and offset of the members, so nothing is lost in the
// merge.
void WriteBigEndian(uint8_t* p, uint32_t width, uint64_t value) {
    for (uint32_t i = width; i-- > 0;) {
        p[i] = static_cast<uint8_t>(value & 0xFF);
        value >>= 8;
    }
}

}  // namespace

// Archive numbers run from 0 to archives - 1, so 256 archives still fit one byte and 257 need two.
uint32_t quonCdnIndexArchiveNumberWidth(uint64_t archives) {
    if (archives <= 256) return 1;
    if (archives <= 65536) return 2;
    if (archives <= 16777216) return 3;
    return 4;
}

void quonCdnIndexMerge::SetMembers(const quonCdnIndex* m, uint32_t count) {
    members = m;
    memberCount = count;
    bytes.clear();
    key = quonKey{};
}

// Compares keys only: equal keys from different members are all emitted, in no promised order.
bool quonCdnIndexMerge::Less(const HeapItem& a, const HeapItem& b) const {
    return memcmp(a.entry, b.entry, keyWidth) < 0;
}

// Moves the hole down to a leaf, pulling up the smaller child each time, then lets `value` climb
// from there, but not above `start`. That bound lets Prepare build the heap from subtrees whose
// parents are not ordered yet.
void quonCdnIndexMerge::Sink(size_t hole, HeapItem value, size_t n, size_t start) {
    for (;;) {
        size_t child = 2 * hole + 1;
        if (child >= n) break;
        if (child + 1 < n && !Less(heap[child], heap[child + 1])) ++child;
        heap[hole] = heap[child];
        hole = child;
    }
    while (hole > start) {
        const size_t parent = (hole - 1) / 2;
        if (!Less(value, heap[parent])) break;
        heap[hole] = heap[parent];
        hole = parent;
    }
    heap[hole] = value;
}

// Leaves the smallest item at the back of the vector, outside the heap formed by the first n - 1
// items. A single item is already there.
void quonCdnIndexMerge::Pop() {
    const size_t n = heap.size();
    if (n <= 1) return;
    const HeapItem value = heap[n - 1];
    heap[n - 1] = heap[0];
    Sink(0, value, n - 1, 0);
}

void quonCdnIndexMerge::Push() {
    size_t hole = heap.size() - 1;
    const HeapItem value = heap[hole];
    while (hole > 0) {
        const size_t parent = (hole - 1) / 2;
        if (!Less(value, heap[parent])) break;
        heap[hole] = heap[parent];
        hole = parent;
    }
    heap[hole] = value;
}

bool quonCdnIndexMerge::Prepare(uint8_t footer[20]) {
    cursors.assign(memberCount, Cursor());
    heap.clear();
    keyWidth = 0;
    inArchiveOffsetWidth = 0;
    mergedSizeWidth = 0;
    uint64_t total = 0;
    for (uint32_t m = 0; m < memberCount; ++m) {
        const quonCdnIndexFooter& f = members[m].Footer();
        // An in-place member has no Data() and is skipped like an empty one. Skipped members keep
        // their number, so later archive numbers do not shift.
        if (!members[m].Loaded() || members[m].Data() == nullptr || f.EntryCount() == 0) {
            QUON_MERGE_LOG(3, "Attempted to merge empty sub-index.");
            continue;
        }
        if (keyWidth == 0) {
            keyWidth = f.KeyWidth();
        } else if (keyWidth != f.KeyWidth()) {
            QUON_MERGE_LOG(4, "Key size mismatch between CDN Indices.");
            return true;
        }
        inArchiveOffsetWidth = std::max<uint32_t>(inArchiveOffsetWidth, f.OffsetWidth());
        mergedSizeWidth = std::max<uint32_t>(mergedSizeWidth, f.SizeWidth());
        total += f.EntryCount();
        Cursor& c = cursors[m];
        c.block = 0;
        c.entriesLeft = f.EntryCount();
        c.entriesLeftInBlock = std::min(f.EntryCount(), f.entriesPerBlock);
        c.entry = members[m].Data();
        heap.push_back({c.entry, m});
    }
    const uint32_t archiveWidth = quonCdnIndexArchiveNumberWidth(memberCount);
    // The combined offset is built in a uint64_t. With 300 members the number takes 2 bytes, so
    // offsets of up to 6 bytes still fit.
    if (archiveWidth + inArchiveOffsetWidth > 8) {
        QUON_MERGE_LOG(4, "Unable to support CDN index count due to large offsets.");
        return true;
    }
    if (total > UINT32_MAX) {
        QUON_MERGE_LOG(4, "Merged index will exceed supported size.");
        return true;
    }
    mergedOffsetWidth = archiveWidth + inArchiveOffsetWidth;
    entriesLeft = static_cast<uint32_t>(total);
    // Starts at the last parent and goes back to the root, so both subtrees are heaps when their
    // parent is sunk.
    for (size_t p = heap.size() / 2; p-- > 0;) Sink(p, heap[p], heap.size(), p);
    footer[4] = static_cast<uint8_t>(mergedOffsetWidth);
    footer[5] = static_cast<uint8_t>(mergedSizeWidth);
    footer[6] = static_cast<uint8_t>(keyWidth);
    footer[8] = static_cast<uint8_t>(entriesLeft);
    footer[9] = static_cast<uint8_t>(entriesLeft >> 8);
    footer[10] = static_cast<uint8_t>(entriesLeft >> 16);
    footer[11] = static_cast<uint8_t>(entriesLeft >> 24);
    return false;
}

// Writes the smallest remaining entry as key, size, offset, then advances its member. Between Pop
// and Push the back item is outside the heap order, so it can be edited in place.
quonResult quonCdnIndexMerge::EmitNext(uint8_t* destination, uint32_t room) {
    if (room < mergedSizeWidth + keyWidth + mergedOffsetWidth || heap.empty())
        return QUON_RESULT_INVALID_PARAMETER;
    Pop();
    HeapItem& item = heap.back();
    const quonCdnIndex& member = members[item.member];
    const quonCdnIndexFooter& f = member.Footer();
    const uint8_t* entry = item.entry;
    memcpy(destination, entry, keyWidth);
    WriteBigEndian(destination + keyWidth, mergedSizeWidth,
                   ReadBigEndian(entry + keyWidth, f.SizeWidth()));
    const uint64_t offset = ReadBigEndian(entry + keyWidth + f.SizeWidth(), f.OffsetWidth());
    // Member 3 with 4 offset bytes and offset 0x10 gives 0x300000010. A shift by 64 bits would be
    // undefined, hence the guard.
    const uint64_t number = inArchiveOffsetWidth >= 8
                                ? 0
                                : static_cast<uint64_t>(item.member) << (8 * inArchiveOffsetWidth);
    WriteBigEndian(destination + keyWidth + mergedSizeWidth, mergedOffsetWidth, number | offset);

    Cursor& c = cursors[item.member];
    --c.entriesLeft;
    bool done = false;
    if (--c.entriesLeftInBlock == 0) {
        if (c.entriesLeft == 0) {
            done = true;
        } else {
            // Entries do not span blocks, so the next one starts at the block boundary, past any
            // padding.
            ++c.block;
            c.entriesLeftInBlock = std::min(c.entriesLeft, f.entriesPerBlock);
            c.entry = member.Data() + static_cast<uint64_t>(c.block) * f.blockSize;
        }
    } else {
        c.entry += f.entrySize;
    }
    if (done) {
        heap.pop_back();
    } else {
        item.entry = c.entry;
        Push();
    }
    --entriesLeft;
    return QUON_RESULT_SUCCESS;
}

quonResult quonCdnIndexMerge::Write(const uint8_t footer[20]) {
    const uint32_t entrySize = keyWidth + mergedSizeWidth + mergedOffsetWidth;
    const uint32_t perBlock = entrySize ? kMergedBlockSize / entrySize : 0;
    // Kept apart because EmitNext counts entriesLeft down while the blocks are filled.
    const uint64_t count = entriesLeft;
    const uint64_t blocks = perBlock ? (count + perBlock - 1) / perBlock : 0;
    // One hash per block plus one over the tables. With 26-byte entries 157 fit a block, so 158
    // entries with 16-byte keys take 2 * 4096 + 2 * 16 + 3 * 8 = 8216 bytes, and 8236 with the
    // footer.
    const uint64_t total =
        blocks * kMergedBlockSize + blocks * keyWidth + (blocks + 1) * kMergedHashWidth;
    if (total + 20 > UINT32_MAX) {
        QUON_MERGE_LOG(4, "Merged index will exceed supported size.");
        return QUON_RESULT_NOT_SUPPORTED;
    }
    bytes.assign(static_cast<size_t>(total + 20), 0);
    uint8_t* lastKeys = bytes.data() + blocks * kMergedBlockSize;
    for (uint64_t b = 0; b < blocks; ++b) {
        uint8_t* block = bytes.data() + b * kMergedBlockSize;
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(perBlock, entriesLeft));
        for (uint32_t i = 0; i < n; ++i) {
            const quonResult r = EmitNext(block + i * entrySize, kMergedBlockSize - i * entrySize);
            if (r != QUON_RESULT_SUCCESS) return r;
        }
        memcpy(lastKeys + b * keyWidth, block + (n - 1) * entrySize, keyWidth);
    }
    key = quonCdnIndexSeal(bytes.data(), static_cast<uint32_t>(bytes.size()), footer);
    return QUON_RESULT_SUCCESS;
}

quonResult quonCdnIndexMergeGroup(const quonCdnIndex* members, uint32_t count, quonKey* key,
                                  std::vector<uint8_t>* bytes) {
    quonCdnIndexMerge merge;
    merge.SetMembers(members, count);
    uint8_t footer[kQuonCdnIndexFooterSize] = {};
    footer[0] = kQuonCdnIndexVersion;
    footer[3] = kMergedBlockSize / 1024;
    footer[7] = kMergedHashWidth;
    // Prepare fills only the width and count bytes; the fixed ones are set above. On failure `key`
    // and `bytes` stay untouched.
    if (merge.Prepare(footer)) return QUON_RESULT_UNKNOWN_FAILURE;
    quonCdnIndexHashFooter(footer);
    const quonResult r = merge.Write(footer);
    if (r != QUON_RESULT_SUCCESS) return r;
    *key = merge.key;
    *bytes = std::move(merge.bytes);
    return QUON_RESULT_SUCCESS;
}
