/*
 * Keeps files in memory, each in one allocated block that holds the content followed by a bitmap
 * with one bit per content byte. Reserve creates the block with its bits clear, writes copy bytes
 * in and set their bits, reads succeed only where each requested bit is set, and RemoveSpan clears
 * bits again. One mutex guards the map and the blocks: the public calls take it, while ReadLocked,
 * WriteLocked, FindOrInsert and FreeAll rely on their caller. The asynchronous calls do their work
 * at once and run the completion on the calling thread.
 */
#include "quon/src/container/memory_container.h"

#include <cstring>
#include <new>

#include "quon/src/memory.h"

namespace {

// Bits count from the top of each byte: bit 0 is 0x80 of byte 0, and bit 10 is 0x20 of byte 1.
bool BitAt(const uint8_t* bitmap, uint32_t i) {
    return (bitmap[i >> 3] & (0x80u >> (i & 7))) != 0;
}

// Mask of bits [from, to) of one bitmap byte (0 <= from < to <= 8).
uint8_t ByteMask(uint32_t from, uint32_t to) {
    // ByteMask(2, 5) is 0x3F without 0x07, which leaves 0x38. With `to` at 8 the second shift
    // gives 0, so nothing is cut off at the end.
    return static_cast<uint8_t>((0xFFu >> from) & ~(0xFFu >> to));
}

// Sets or clears bits [begin, end): masks at the ends, whole bytes between.
void SetBits(uint8_t* bitmap, uint32_t begin, uint32_t end, bool value) {
    // Has to come first: for an empty range at 0, end - 1 would wrap round.
    if (begin >= end) return;
    uint32_t firstByte = begin >> 3;
    const uint32_t lastByte = (end - 1) >> 3;
    auto apply = [&](uint32_t index, uint8_t mask) {
        bitmap[index] = value ? bitmap[index] | mask : bitmap[index] & ~mask;
    };
    // A range inside one byte needs both limits in one mask: [10, 13) becomes ByteMask(2, 5).
    // Taking (end - 1) & 7 and adding 1 turns an end on a byte boundary into 8 instead of 0.
    if (firstByte == lastByte) {
        apply(firstByte, ByteMask(begin & 7, ((end - 1) & 7) + 1));
        return;
    }
    // Example [5, 20): byte 0 gets mask 0x07, byte 1 is filled whole, byte 2 gets 0xF0. A start on
    // a byte boundary has no head mask, and an end on one has no tail, so the last byte then
    // belongs to the whole ones.
    if (begin & 7) apply(firstByte++, ByteMask(begin & 7, 8));
    const uint32_t tailBits = end & 7;
    const uint32_t wholeEnd = tailBits ? lastByte : lastByte + 1;
    if (wholeEnd > firstByte) memset(bitmap + firstByte, value ? 0xFF : 0x00, wholeEnd - firstByte);
    if (tailBits) apply(lastByte, ByteMask(0, tailBits));
}

// Whether every bit of [begin, end) equals `value`.
bool AllBits(const uint8_t* bitmap, uint32_t begin, uint32_t end, bool value) {
    // Single bits up to a byte boundary, then whole bytes, then the rest bit by bit. An empty
    // range counts as matching.
    uint32_t i = begin;
    while (i < end && (i & 7)) {
        if (BitAt(bitmap, i++) != value) return false;
    }
    const uint8_t whole = value ? 0xFF : 0x00;
    while (i + 8 <= end) {
        if (bitmap[i >> 3] != whole) return false;
        i += 8;
    }
    while (i < end) {
        if (BitAt(bitmap, i++) != value) return false;
    }
    return true;
}

// The runs of bits equal to `value` inside [begin, end), as spans.
uint32_t Runs(const uint8_t* bitmap, uint32_t begin, uint32_t end, bool value, quonSpan* out,
              uint32_t capacity) {
    // Counting goes on after the output is full, so the result can exceed `capacity` and tells the
    // caller how much room is needed. With bits 0-3 and 8-9 set, [0, 10) has the runs {0, 4} and
    // {8, 2}; a capacity of 1 stores the first and still returns 2.
    uint32_t count = 0;
    uint32_t i = begin;
    while (i < end) {
        while (i < end && BitAt(bitmap, i) != value) ++i;
        if (i == end) break;
        const uint32_t start = i;
        while (i < end && BitAt(bitmap, i) == value) ++i;
        if (count < capacity) out[count] = quonSpan{start, i - start};
        ++count;
    }
    return count;
}

// The offset is tested alone first, so the 64-bit sum cannot wrap. Callers that pass this test may
// cut the offset to 32 bits without loss.
bool FitsIn32Bits(uint64_t offset, uint32_t size) {
    return offset <= UINT32_MAX && offset + size <= UINT32_MAX;
}

// The part of `span` that lies inside a file of `fileSize` bytes.
void Clip(quonSpan span, uint32_t fileSize, uint32_t* begin, uint32_t* end) {
    *begin = span.offset < fileSize ? span.offset : fileSize;
    // Added in 64 bits, as offset and size together can exceed 32. In a file of 100 bytes, {90,
    // 20} becomes [90, 100) and {150, 10} the empty [100, 100).
    const uint64_t last = static_cast<uint64_t>(span.offset) + span.size;
    *end = last < fileSize ? static_cast<uint32_t>(last) : fileSize;
}

}  // namespace

quonMemoryContainer::quonMemoryContainer() : files_(quonGetPersistentAllocator(), 16) {}

// The map knows nothing of the blocks its entries point to, so they are freed while the entries
// can still be walked, and the map's own storage goes last.
quonMemoryContainer::~quonMemoryContainer() {
    FreeAll();
    files_.Release();
}

void quonMemoryContainer::FreeAll() {
    for (auto& file : files_) {
        // Files of size 0 have no block.
        if (file.value.data) quonGetPersistentAllocator()->Free(file.value.data);
    }
    files_.Clear();
}

// No closed state is kept: later lookups simply find no file.
void quonMemoryContainer::Close() {
    std::lock_guard<std::mutex> hold(lock_);
    FreeAll();
}

bool quonMemoryContainer::IsFileResident(const quonKey* key) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto* file = files_.Find(*key);
    if (file == nullptr) return false;
    // An empty file has no bitmap and counts as resident once its key is known.
    return file->value.size == 0 || AllBits(file->value.bitmap, 0, file->value.size, true);
}

bool quonMemoryContainer::IsSpanResident(const quonKey* key, quonSpan span) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto* file = files_.Find(*key);
    if (file == nullptr) return false;
    // Tested after the lookup, so an empty span is resident only for a known key.
    if (span.size == 0) return true;
    // Bytes past the end of the file are never resident.
    if (static_cast<uint64_t>(span.offset) + span.size > file->value.size) return false;
    return AllBits(file->value.bitmap, span.offset, span.offset + span.size, true);
}

uint32_t quonMemoryContainer::GetResidentSpans(const quonKey* key, quonSpan* out, uint32_t capacity,
                                               quonSpan span) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto* file = files_.Find(*key);
    if (file == nullptr) return 0;
    // For an empty file the clipped range is empty as well, so its null bitmap is never read.
    uint32_t begin, end;
    Clip(span, file->value.size, &begin, &end);
    return Runs(file->value.bitmap, begin, end, true, out, capacity);
}

uint32_t quonMemoryContainer::GetMissingSpans(const quonKey* key, quonSpan* out, uint32_t capacity,
                                              quonSpan span) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto* file = files_.Find(*key);
    if (file == nullptr) {
        // With no file there is no size to clip against, so the span comes back whole as one
        // missing run. For a known file, bytes past its end are not reported as missing.
        if (capacity > 0) out[0] = span;
        return 1;
    }
    uint32_t begin, end;
    Clip(span, file->value.size, &begin, &end);
    return Runs(file->value.bitmap, begin, end, false, out, capacity);
}

quonResult quonMemoryContainer::GetLocation(const quonKey* key, quonContainerLocation* out) {
    std::lock_guard<std::mutex> hold(lock_);
    // Only the existence of the key matters; content in memory has no place to report, so the
    // location is all default values.
    if (files_.Find(*key) == nullptr) return QUON_RESULT_NOT_FOUND;
    *out = quonContainerLocation{};
    return QUON_RESULT_SUCCESS;
}

quonResult quonMemoryContainer::GetFileSize(const quonKey* key, uint32_t* out) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto* file = files_.Find(*key);
    if (file == nullptr) return QUON_RESULT_NOT_FOUND;
    *out = file->value.size;
    return QUON_RESULT_SUCCESS;
}

quonResult quonMemoryContainer::GetFileStates(const quonKey* keys, uint32_t count,
                                              quonContainerFileState* states) {
    std::lock_guard<std::mutex> hold(lock_);
    for (uint32_t i = 0; i < count; ++i) {
        quonContainerFileState& state = states[i];
        // Location and residency are reset for each entry, while flags is only added to, so bits
        // set by the caller stay. A zero key is skipped without the looked-up flag.
        state.location = quonContainerLocation{};
        state.residency = QUON_CONTAINER_FILE_NOT_RESIDENT;
        if (keys[i].IsZero()) continue;
        state.flags |= kQuonContainerFileLookedUp;
        const auto* file = files_.Find(keys[i]);
        if (file == nullptr || file->value.size == 0) continue;
        const uint32_t size = file->value.size;
        const uint8_t* bitmap = file->value.bitmap;
        // All bits set means resident, a mixture partly resident; with no bit set the default from
        // above stands.
        if (AllBits(bitmap, 0, size, true)) {
            state.residency = QUON_CONTAINER_FILE_RESIDENT;
        } else if (!AllBits(bitmap, 0, size, false)) {
            state.residency = QUON_CONTAINER_FILE_PARTLY_RESIDENT;
        }
    }
    return QUON_RESULT_SUCCESS;
}

quonResult quonMemoryContainer::ReadLocked(const quonKey& key, void* destination, uint64_t offset,
                                           uint32_t size) {
    // The order of the tests decides the answer: a bad range comes before an unknown key, and a
    // size of 0 succeeds for a known key before its end is looked at. Nothing is copied unless all
    // the bytes are resident, so a refused read leaves the destination as it was.
    if (!FitsIn32Bits(offset, size)) return QUON_RESULT_INVALID_PARAMETER;
    const auto* file = files_.Find(key);
    if (file == nullptr) return QUON_RESULT_NOT_FOUND;
    if (size == 0) return QUON_RESULT_SUCCESS;
    if (offset + size > file->value.size) return QUON_RESULT_INVALID_PARAMETER;
    const uint32_t begin = static_cast<uint32_t>(offset);
    if (!AllBits(file->value.bitmap, begin, begin + size, true)) return QUON_RESULT_NOT_AVAILABLE;
    memcpy(destination, file->value.data + begin, size);
    return QUON_RESULT_SUCCESS;
}

quonResult quonMemoryContainer::WriteLocked(const quonKey& key, const void* data, uint64_t offset,
                                            uint32_t size) {
    if (!FitsIn32Bits(offset, size)) return QUON_RESULT_INVALID_PARAMETER;
    auto* file = files_.Find(key);
    if (file == nullptr) return QUON_RESULT_NOT_FOUND;
    if (size == 0) return QUON_RESULT_SUCCESS;
    if (offset + size > file->value.size) return QUON_RESULT_INVALID_PARAMETER;
    const uint32_t begin = static_cast<uint32_t>(offset);
    memcpy(file->value.data + begin, data, size);
    // Marks just the copied bytes, so a file can be filled in pieces and in any order.
    SetBits(file->value.bitmap, begin, begin + size, true);
    return QUON_RESULT_SUCCESS;
}

quonResult quonMemoryContainer::ReadSpan(const quonKey* key, void* destination, uint64_t offset,
                                         uint32_t size) {
    std::lock_guard<std::mutex> hold(lock_);
    return ReadLocked(*key, destination, offset, size);
}

quonResult quonMemoryContainer::ReadSpanAsync(const quonKey* key, void* destination,
                                              uint64_t offset, uint32_t size,
                                              quonContainerRequest* request, bool* wouldBlock,
                                              uint8_t) {
    request->container = this;
    *wouldBlock = false;
    quonResult result;
    {
        // The lock is given up before the completion runs, since the completion may call into this
        // container again and std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> hold(lock_);
        result = ReadLocked(*key, destination, offset, size);
    }
    // A failure is reported by the return value alone, without a completion, so the caller hears
    // of each request once.
    if (result != QUON_RESULT_SUCCESS) return result;
    request->completion(request, QUON_RESULT_SUCCESS, size, 0);
    return QUON_RESULT_SUCCESS;
}

quonResult quonMemoryContainer::WriteSpan(const quonKey* key, const void* data, uint64_t offset,
                                          uint32_t size) {
    std::lock_guard<std::mutex> hold(lock_);
    return WriteLocked(*key, data, offset, size);
}

quonResult quonMemoryContainer::StageContingentWrite(const quonKey* key, const void* data,
                                                     uint64_t offset, uint32_t size) {
    // The bytes are resident as soon as this returns; there is no waiting state for a later
    // completion to end.
    return WriteSpan(key, data, offset, size);
}

quonResult quonMemoryContainer::WriteSpanAsync(const quonKey* key, const void* data,
                                               uint64_t offset, uint32_t size,
                                               quonContainerRequest* request) {
    request->container = this;
    const quonResult result = WriteSpan(key, data, offset, size);
    // These refusals go back directly and leave the completion uncalled. Any other result travels
    // through it, after WriteSpan has let go of the lock.
    if (result == QUON_RESULT_INVALID_PARAMETER || result == QUON_RESULT_NOT_FOUND ||
        result == QUON_RESULT_NOT_AVAILABLE) {
        return result;
    }
    request->completion(request, result, size, 0);
    return QUON_RESULT_SUCCESS;
}

quonMemoryContainer::Entry* quonMemoryContainer::FindOrInsert(const quonKey& key, bool* isNew) {
    auto* found = files_.Find(key);
    *isNew = found == nullptr;
    if (found) return &found->value;
    auto inserted = files_.Insert(key, Entry{});
    return inserted.entry ? &inserted.entry->value : nullptr;
}

quonResult quonMemoryContainer::Reserve(const quonKey* key, uint32_t size) {
    std::lock_guard<std::mutex> hold(lock_);
    bool isNew = false;
    Entry* found = FindOrInsert(*key, &isNew);
    if (found == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
    Entry& file = *found;
    // Same size: content and residency bits stay as they are. Any other size starts afresh, and
    // the old content is lost even if the allocation below fails.
    if (!isNew && file.size == size) return QUON_RESULT_SUCCESS;
    if (file.data) quonGetPersistentAllocator()->Free(file.data);
    file = Entry{};
    if (size != 0) {
        // One bit per byte, rounded up: 1000 bytes need 1000 + 125, and 9 bytes need 9 + 2.
        const size_t blockSize = static_cast<size_t>(size) + (size + 7u) / 8u;
        file.data = static_cast<uint8_t*>(quonGetPersistentAllocator()->Allocate(blockSize, 8));
        if (file.data == nullptr) {
            // Leaves no entry without a block behind. `file` refers into the map and must not be
            // used after this.
            files_.Erase(*key);
            return QUON_RESULT_UNKNOWN_FAILURE;
        }
        memset(file.data, 0, blockSize);
        // Points into the same block, so freeing `data` frees both.
        file.bitmap = file.data + size;
    }
    file.size = size;
    return QUON_RESULT_SUCCESS;
}

quonResult quonMemoryContainer::ReserveAndWrite(const quonKey* key, const void* data,
                                                uint32_t size) {
    std::lock_guard<std::mutex> hold(lock_);
    bool isNew = false;
    Entry* found = FindOrInsert(*key, &isNew);
    if (found == nullptr) return QUON_RESULT_UNKNOWN_FAILURE;
    Entry& file = *found;
    // Worked out before the branch because the bitmap is filled below for a reused block too.
    const size_t blockSize = static_cast<size_t>(size) + (size + 7u) / 8u;
    if (isNew || file.size != size) {
        if (file.data) quonGetPersistentAllocator()->Free(file.data);
        file = Entry{};
        if (size != 0) {
            file.data = static_cast<uint8_t*>(quonGetPersistentAllocator()->Allocate(blockSize, 8));
            if (file.data == nullptr) {
                files_.Erase(*key);
                return QUON_RESULT_UNKNOWN_FAILURE;
            }
            file.bitmap = file.data + size;
        }
        file.size = size;
    }
    if (size != 0) {
        memcpy(file.data, data, size);
        // blockSize - size is the length of the bitmap. For 9 bytes this sets 16 bits; the 7 spare
        // ones do no harm, as ranges are checked against the file size. A new block needs no
        // clearing first, since these two calls cover all of it.
        memset(file.bitmap, 0xFF, blockSize - size);
    }
    return QUON_RESULT_SUCCESS;
}

quonResult quonMemoryContainer::Remove(const quonKey* key) {
    std::lock_guard<std::mutex> hold(lock_);
    auto* file = files_.Find(*key);
    // Removing an unknown key is a success, so a removal can be repeated.
    if (file == nullptr) return QUON_RESULT_SUCCESS;
    if (file->value.data) quonGetPersistentAllocator()->Free(file->value.data);
    files_.Erase(*key);
    return QUON_RESULT_SUCCESS;
}

quonResult quonMemoryContainer::RemoveFiles(const quonKey* keys, uint32_t count) {
    // Remove takes the lock itself for each key, so it must not be held here, and other threads
    // may get in between two removals.
    for (uint32_t i = 0; i < count; ++i) Remove(&keys[i]);
    return QUON_RESULT_SUCCESS;
}

quonResult quonMemoryContainer::RemoveSpan(const quonKey* key, uint64_t offset, uint32_t size) {
    if (!FitsIn32Bits(offset, size)) return QUON_RESULT_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(lock_);
    auto* file = files_.Find(*key);
    // Nothing to remove counts as done, but a span that runs past the end of a known file is
    // refused.
    if (file == nullptr || size == 0) return QUON_RESULT_SUCCESS;
    if (offset + size > file->value.size) return QUON_RESULT_INVALID_PARAMETER;
    const uint32_t begin = static_cast<uint32_t>(offset);
    memset(file->value.data + begin, 0, size);
    // The file keeps its block and size; the span merely becomes missing and can be written again.
    SetBits(file->value.bitmap, begin, begin + size, false);
    return QUON_RESULT_SUCCESS;
}

quonMemoryContainer* quonCreateMemoryContainer() {
    void* block = quonGetPersistentAllocator()->Allocate(sizeof(quonMemoryContainer),
                                                         alignof(quonMemoryContainer));
    // Built in memory from the persistent allocator, so it must not be released with a plain
    // delete. A failed allocation gives null.
    return block ? new (block) quonMemoryContainer() : nullptr;
}
