/*
 * Hands out container space from two sources: a table in shared bytes, and a process-local cache
 * of released spans. Rebuild fills the table from the gaps between used spans, after which entries
 * are merely consumed from their fronts. Its state word says whether it is unusable (0), ready (1)
 * or in the middle of an entry change (2); changes save the old entry first, so that Recover, run
 * at the start of both reserving calls, can undo an interrupted one. The cache keeps its nodes on
 * two linked lists, by offset and by size, and a node joins and leaves both together.
 */
#include "vesk/src/dynamic/free_space_table.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace F = vskFreeSpaceLayout;

namespace {

constexpr uint64_t kArchive = uint64_t{1} << 30;
constexpr uint64_t kSegmentHeader = 480;
// Just below 2^40, so an accepted offset fits the five bytes of a stored entry.
constexpr uint64_t kMaxOffset = uint64_t{1023} << 30;  // archives 0 to 1022

uint64_t Load40(const uint8_t* p) {
    return (uint64_t{p[0]} << 32) | (uint64_t{p[1]} << 24) | (uint64_t{p[2]} << 16) |
           (uint64_t{p[3]} << 8) | p[4];
}
void Store40(uint8_t* p, uint64_t v) {
    p[0] = static_cast<uint8_t>(v >> 32);
    p[1] = static_cast<uint8_t>(v >> 24);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 8);
    p[4] = static_cast<uint8_t>(v);
}
// The atomic accesses through this pointer need 4-byte alignment, which the header offsets keep as
// long as the table itself starts aligned.
uint32_t* Word(uint8_t* bytes, uint32_t at) {
    return reinterpret_cast<uint32_t*>(bytes + at);
}
// Keeps the plain byte stores of an entry on their own side of the atomic state stores, for the
// compiler and the processor alike.
void Barrier() {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
uint64_t SpanOffset(const uint8_t* s) {
    return Load40(s);
}
uint32_t SpanSize(const uint8_t* s) {
    // The size follows the five offset bytes and so may be unaligned, hence the copy. Unlike the
    // offset it is in native byte order.
    uint32_t v;
    std::memcpy(&v, s + 5, 4);
    return v;
}

// Calls piece(offset, size) for every free piece of at least 64 bytes between
// the sorted spans, each inside one archive.
template <class Piece>
void Walk(const std::vector<const uint8_t*>& spans, Piece piece) {
    uint64_t cursor = 0;
    for (const uint8_t* s : spans) {
        const uint64_t offset = SpanOffset(s);
        while (cursor < offset) {
            // A gap is cut at archive boundaries: one from 100 bytes before a boundary to 200
            // bytes after it becomes pieces of 100 and 200.
            const uint64_t boundary = (cursor / kArchive + 1) * kArchive;
            const uint64_t end = std::min(offset, boundary);
            if (end - cursor >= F::kMinPiece) piece(cursor, end - cursor);
            cursor = end;
        }
        const uint64_t end = offset + SpanSize(s);
        // The cursor does not move back when a span lies inside an earlier, longer one.
        if (end > cursor) cursor = end;
    }
}

}  // namespace

// The bounds rise through the loop, so the last one reached decides: 64 gives 0, 96 gives 1, 128
// gives 2. Sizes under 64 also give 0, and those of 3 x 2^30 or more give 51.
uint32_t vskFreeSpaceClass(uint64_t size) {
    // Bounds 2^k and 3 x 2^(k-1) for k = 6 to 31.
    uint32_t c = 0;
    for (uint32_t k = 6; k <= 31; ++k) {
        if (size >= (uint64_t{1} << k)) c = (k - 6) * 2;
        if (size >= 3 * (uint64_t{1} << (k - 1))) c = (k - 6) * 2 + 1;
    }
    return c;
}

uint32_t vskFreeSpaceTable::State() const {
    return __atomic_load_n(Word(bytes, F::kState), __ATOMIC_SEQ_CST);
}

// The stored count is clamped so that loops over the entries stay inside the two arrays.
uint32_t vskFreeSpaceTable::Count() const {
    const uint32_t n = __atomic_load_n(Word(bytes, F::kCount), __ATOMIC_SEQ_CST);
    return n < F::kCapacity ? n : F::kCapacity;
}

// Sizes and offsets are separate arrays of 5-byte values: 1090 sizes from byte 32 end at 5482,
// where the offsets begin.
uint64_t vskFreeSpaceTable::EntryOffset(uint32_t i) const {
    return Load40(bytes + F::kOffsets + 5 * i);
}

uint64_t vskFreeSpaceTable::EntrySize(uint32_t i) const {
    return Load40(bytes + F::kSizes + 5 * i);
}

bool vskFreeSpaceTable::EntryValid(uint32_t i) const {
    // An entry lies inside one archive of the container's offset space.
    const uint64_t offset = EntryOffset(i), size = EntrySize(i);
    if (offset >= kMaxOffset || size > kArchive) return false;
    // An entry used up to its archive's end has size 0 and an offset in the next archive, so size
    // 0 is accepted before the last byte is compared.
    return size == 0 || (offset + size - 1) / kArchive == offset / kArchive;
}

// Zeroing the header sets state 0, so both reserving calls answer vskResult_VeskFull until a
// rebuild. The entry arrays keep their old bytes.
void vskFreeSpaceTable::Reset() {
    std::memset(bytes, 0, 32);
    Barrier();
}

// Walks the gaps twice, first to count pieces by size class and then to store those that fit, so
// that small pieces do not crowd out large ones.
void vskFreeSpaceTable::Rebuild(const uint8_t* const* spans, uint32_t count) {
    std::vector<const uint8_t*> sorted(spans, spans + count);
    std::stable_sort(sorted.begin(), sorted.end(), [](const uint8_t* a, const uint8_t* b) {
        return SpanOffset(a) < SpanOffset(b);
    });
    uint32_t perClass[52] = {};
    Walk(sorted, [&](uint64_t, uint64_t size) { ++perClass[vskFreeSpaceClass(size)]; });
    uint32_t left = F::kCapacity;
    // Room goes to the largest classes first. With 1000 pieces in the top class and 200 in the
    // next, the quotas are 1000 and 90, and lower classes get 0.
    for (int c = 51; c >= 0; --c) {
        perClass[c] = std::min(perClass[c], left);
        left -= perClass[c];
    }
    // State 0 goes in before the entries are overwritten, so a rebuild cut short leaves a table
    // that is not allocated from.
    __atomic_store_n(Word(bytes, F::kState), 0u, __ATOMIC_SEQ_CST);
    Barrier();
    // Entries enter only here: the count starts at 0 and the quotas stop it
    // at the capacity.
    uint32_t n = 0;
    // Entries are stored in offset order, not by size; within a class that exceeds its quota, the
    // pieces at the lowest offsets are kept.
    Walk(sorted, [&](uint64_t offset, uint64_t size) {
        uint32_t& quota = perClass[vskFreeSpaceClass(size)];
        if (quota == 0 || n == F::kCapacity) return;
        --quota;
        Store40(bytes + F::kSizes + 5 * n, size);
        Store40(bytes + F::kOffsets + 5 * n, offset);
        ++n;
    });
    // The count has to be in place before state 1 makes the entries usable.
    __atomic_store_n(Word(bytes, F::kCount), n, __ATOMIC_SEQ_CST);
    Barrier();
    __atomic_store_n(Word(bytes, F::kState), 1u, __ATOMIC_SEQ_CST);
    Barrier();
}

// Acts in state 2 alone, putting back the entry that SetEntry saved. The state stays 2 until both
// fields are restored, so a recovery that is itself interrupted can simply run again.
void vskFreeSpaceTable::Recover() {
    if (State() != 2) return;
    const uint32_t i = __atomic_load_n(Word(bytes, F::kChanging), __ATOMIC_SEQ_CST);
    const uint32_t count = __atomic_load_n(Word(bytes, F::kCount), __ATOMIC_SEQ_CST);
    if (i >= count || i >= F::kCapacity) {
        // A record that names no entry: the table cannot be trusted; it
        // waits for the next rebuild.
        __atomic_store_n(Word(bytes, F::kState), 0u, __ATOMIC_SEQ_CST);
        Barrier();
        return;
    }
    uint64_t offset, size;
    std::memcpy(&offset, bytes + F::kPreviousOffset, 8);
    std::memcpy(&size, bytes + F::kPreviousSize, 8);
    Store40(bytes + F::kSizes + 5 * i, size);
    Store40(bytes + F::kOffsets + 5 * i, offset);
    Barrier();
    __atomic_store_n(Word(bytes, F::kState), 1u, __ATOMIC_SEQ_CST);
    Barrier();
}

// The order carries the undo: index and old values are saved, state 2 marks them as valid, the
// entry is overwritten, and state 1 ends the change. Setting state 2 earlier could make Recover
// restore a half-written record; overwriting the entry earlier would leave a torn entry that
// nothing marks.
void vskFreeSpaceTable::SetEntry(uint32_t i, uint64_t offset, uint64_t size) {
    __atomic_store_n(Word(bytes, F::kChanging), i, __ATOMIC_SEQ_CST);
    const uint64_t oldOffset = EntryOffset(i), oldSize = EntrySize(i);
    std::memcpy(bytes + F::kPreviousOffset, &oldOffset, 8);
    std::memcpy(bytes + F::kPreviousSize, &oldSize, 8);
    Barrier();
    __atomic_store_n(Word(bytes, F::kState), 2u, __ATOMIC_SEQ_CST);
    Barrier();
    Store40(bytes + F::kSizes + 5 * i, size);
    Store40(bytes + F::kOffsets + 5 * i, offset);
    Barrier();
    __atomic_store_n(Word(bytes, F::kState), 1u, __ATOMIC_SEQ_CST);
    Barrier();
}

// Takes the first entry that is large enough. A request for 300 from the entry at 4096 with 1000
// bytes returns 4096 and leaves 4396 with 700.
vskResult vskFreeSpaceTable::Allocate(uint32_t size, vskSpan* out) {
    Recover();
    if (State() != 1) return vskResult_VeskFull;
    *out = vskSpan{};
    if (size == 0) return vskResult_Success;
    const uint32_t count = Count();
    for (uint32_t i = 0; i < count; ++i) {
        if (!EntryValid(i) || EntrySize(i) < size) continue;
        const uint64_t offset = EntryOffset(i), available = EntrySize(i);
        // The piece starts an archive and has room for the segment header, so nothing is taken.
        // The result describes the whole piece and the table stays as it was; ReserveSegmentHeader
        // is what moves such an entry past the header.
        if (offset % kArchive == 0 && available >= kSegmentHeader) {
            *out = vskSpan{offset, static_cast<uint32_t>(available), 0};
            return vskResult_ArchiveFull;
        }
        // An entry consumed to size 0 stays in the table and is passed over by later requests,
        // which are for at least 1 byte.
        SetEntry(i, offset + size, available - size);
        *out = vskSpan{offset, size, 0};
        return vskResult_Success;
    }
    return vskResult_VeskFull;
}

// Looks for the entry that covers the archive's first 480 bytes and moves its front past them. For
// archive 2 the entry then starts at 2147484128, that is 2 x 2^30 + 480.
vskResult vskFreeSpaceTable::ReserveSegmentHeader(uint32_t archive) {
    Recover();
    if (State() != 1) return vskResult_VeskFull;
    const uint64_t start = uint64_t{archive} * kArchive;
    const uint64_t headerEnd = start + kSegmentHeader;
    const uint32_t count = Count();
    for (uint32_t i = 0; i < count; ++i) {
        if (!EntryValid(i)) continue;
        const uint64_t offset = EntryOffset(i), end = offset + EntrySize(i);
        if (offset > start || end < headerEnd) continue;
        SetEntry(i, headerEnd, end - headerEnd);
        return vskResult_Success;
    }
    return vskResult_VeskFull;
}

// ----- the process-local cache -------------------------------------------------

uint32_t vskFreeSpaceCache::NodeCount() const {
    uint32_t n = 0;
    for (Node* node = byOffset_; node; node = node->nextByOffset) ++n;
    return n;
}

// Takes the node off both lists and mends the heads and the size list's tail. The node's memory
// and its own links are left alone, so the caller still has to free it.
void vskFreeSpaceCache::Unlink(Node* node) {
    if (node->prevByOffset)
        node->prevByOffset->nextByOffset = node->nextByOffset;
    else
        byOffset_ = node->nextByOffset;
    if (node->nextByOffset) node->nextByOffset->prevByOffset = node->prevByOffset;
    if (node->prevBySize)
        node->prevBySize->nextBySize = node->nextBySize;
    else
        bySize_ = node->nextBySize;
    if (node->nextBySize)
        node->nextBySize->prevBySize = node->prevBySize;
    else
        lastBySize_ = node->prevBySize;
}

void vskFreeSpaceCache::Free(Node* node) {
    allocator_->Free(node);
}

vskResult vskFreeSpaceCache::Allocate(uint32_t size, vskSpan* out) {
    if (size == 0 || !lastBySize_ || lastBySize_->size < size) return vskResult_VeskFull;
    Node* node = bySize_;
    while (node && node->size < size) node = node->nextBySize;
    if (!node) return vskResult_VeskFull;
    *out = vskSpan{node->offset, size, 0};
    // Space is cut from the node's front, which keeps its place in the offset list because the
    // following nodes lie beyond its end.
    reallocated_ += size;
    node->offset += size;
    node->size -= size;
    // A remainder under 64 bytes is given up: 150 taken from a node of 200 leaves 50, which are
    // added to unused_ while the node is removed.
    if (node->size < F::kMinPiece) {
        unused_ += node->size;
        Unlink(node);
        Free(node);
    }
    return vskResult_Success;
}

void vskFreeSpaceCache::Release(const vskSpan& span) {
    const uint64_t o = span.offset, n = span.size, e = o + n;
    // Spans that start within an archive's first 480 bytes are not cached. This also means a node
    // ending at an archive boundary is not extended into the next archive.
    if (n == 0 || o % kArchive < kSegmentHeader) return;
    Node* before = nullptr;  // the node the new one goes in front of
    for (Node* node = byOffset_; node; node = node->nextByOffset) {
        const uint64_t end = node->offset + node->size;
        if (node->offset <= o) {
            // Dropping the span keeps bytes that are already cached, as after a repeated release,
            // from being handed out twice.
            if (end > o) return;  // overlaps cached space
            if (end == o) {
                node->size += static_cast<uint32_t>(n);
                return;
            }
            continue;
        }
        if (e > node->offset) return;
        // The node grows downwards. Its place in the offset list holds, since the nodes passed
        // before it end below the new start.
        if (e == node->offset) {
            node->offset = o;
            node->size += static_cast<uint32_t>(n);
            return;
        }
        before = node;
        break;
    }
    // Checked after the neighbours, so a small span is still kept when it touches a cached node
    // and is counted as unused otherwise.
    if (n < F::kMinPiece) {
        unused_ += static_cast<uint32_t>(n);
        return;
    }
    void* memory = allocator_->Allocate(sizeof(Node), 8);
    // Nothing is linked yet, so a failed allocation leaves both lists intact and the span is just
    // not cached.
    if (!memory) return;
    Node* node = new (memory) Node{o, static_cast<uint32_t>(n), nullptr, nullptr, nullptr, nullptr};
    // The offset list.
    if (before) {
        node->nextByOffset = before;
        node->prevByOffset = before->prevByOffset;
        if (before->prevByOffset)
            before->prevByOffset->nextByOffset = node;
        else
            byOffset_ = node;
        before->prevByOffset = node;
    } else {
        // No node lies above the span, so it goes last. The offset list has no tail pointer and is
        // walked to its end.
        Node* last = byOffset_;
        while (last && last->nextByOffset) last = last->nextByOffset;
        node->prevByOffset = last;
        if (last)
            last->nextByOffset = node;
        else
            byOffset_ = node;
    }
    // The size list: before the first node of at least n bytes.
    Node* larger = bySize_;
    while (larger && larger->size < n) larger = larger->nextBySize;
    if (larger) {
        node->nextBySize = larger;
        node->prevBySize = larger->prevBySize;
        if (larger->prevBySize)
            larger->prevBySize->nextBySize = node;
        else
            bySize_ = node;
        larger->prevBySize = node;
    } else {
        node->prevBySize = lastBySize_;
        if (lastBySize_)
            lastBySize_->nextBySize = node;
        else
            bySize_ = node;
        lastBySize_ = node;
    }
}

void vskFreeSpaceCache::Clear() {
    for (Node* node = byOffset_; node;) {
        // The link is read before the node is freed. Walking one list reaches all nodes, as they
        // are on both.
        Node* next = node->nextByOffset;
        Free(node);
        node = next;
    }
    byOffset_ = bySize_ = lastBySize_ = nullptr;
}

void vskFreeSpaceCache::Shutdown() {
    // Bytes still cached were not reused, so they are added to the unused counter before it is
    // reported and the nodes are freed.
    for (Node* node = byOffset_; node; node = node->nextByOffset) unused_ += node->size;
    vskStatsTiming(stats_, 1.0f, "free_space_cache.bytes_reallocated", reallocated_);
    vskStatsTiming(stats_, 1.0f, "free_space_cache.bytes_unused", unused_);
    Clear();
}
