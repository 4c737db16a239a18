/*
 * Moves runs of adjacent keys to a new place in a container and points their index mappings there
 * once the bytes are written. Initialize must come first; it builds a fixed set of slots, and Move
 * takes a free one for each run. Completion callbacks then alternate reads and writes until the
 * run is copied, so a slot has at most one request in flight. Mappings normally change after the
 * last write, but a run sliding down over its own source leaves the index before the first one.
 * ReleaseSlot ends a started move and reports its result.
 */
#include "vesk/src/maintenance/compaction_file_mover.h"

#include <algorithm>
#include <cstring>

#include "core/zc/zc_allocator.h"
#include "core/zc/zc_hex.h"
#include "vesk/src/archive_file_accessor.h"
#include "vesk/src/dynamic/container_index.h"
#include "vesk/src/dynamic_storage.h"
#include "vesk/src/log.h"

namespace {

constexpr uint32_t kSlotBuffer = 131072;
constexpr uint32_t kMaxSlots = 16;
// A slot's buffer is a 32-bit size; larger limits gain nothing beyond this.
constexpr uint64_t kMaxBuffer = uint64_t{64} << 20;
constexpr uint32_t kHeader = kVskReconstructionHeaderSize;
constexpr uint32_t kBufferAlignment = 4096;

// Holds 32 hex digits and the terminator. A temporary KeyText lives to the end of the full
// expression, so its text can be passed straight to vskLog.
struct KeyText {
    explicit KeyText(const uint8_t* key) { zcKeyToHexString(text, key); }
    char text[33];
};

// NeedsRepair over DiskFull over the first other failure.
vskResult Worse(vskResult current, vskResult next) {
    if (current == vskResult_NeedsRepair || next == vskResult_NeedsRepair)
        return vskResult_NeedsRepair;
    if (current == vskResult_DiskFull || next == vskResult_DiskFull) return vskResult_DiskFull;
    return current == vskResult_Success ? next : current;
}

// Whether the ranges (sorted here) cover [0, size).
bool Covers(std::vector<vskSpan>* ranges, uint32_t size) {
    // The caller's vector is reordered, so callers pass a copy when they still need the original.
    std::sort(ranges->begin(), ranges->end(),
              [](const vskSpan& a, const vskSpan& b) { return a.offset < b.offset; });
    // The end of the gapless stretch from 0. For size 1000, ranges {0, 300} and {200, 800} raise
    // it to 300 and then 1000, which covers; with {400, 600} as the second range, 400 > 300 shows
    // a gap.
    uint64_t covered = 0;
    for (const vskSpan& r : *ranges) {
        if (r.offset > covered) return false;
        covered = std::max(covered, r.offset + r.size);
    }
    return covered >= size;
}

}  // namespace

// State of one move, valid from Move until ReleaseSlot. The spans are borrowed from the caller and
// must stay alive until the completion callback, since every chunk reads them again.
struct vskCompactionSlot {
    vskCompactionFileMover* mover = nullptr;
    uint8_t* buffer = nullptr;
    uint32_t sourceArchive = 0;
    const vskArchiveSpan* spans = nullptr;
    uint32_t count = 0;
    uint64_t destination = 0;
    vskMoveCompletion callback = nullptr;
    void* userData = nullptr;
    vskMoveProgress progress = nullptr;
    void* progressUserData = nullptr;
    // Ranges are relative to the start of their key. They are read before any mapping is removed,
    // because both the new mapping and a restored old one are built from them.
    std::vector<std::vector<vskSpan>> resident;  // per span of the run
    // Set when the keys have left the index ahead of an overlapping copy. From then on
    // cancellation passes the move by: stopping midway would leave the keys absent with their old
    // bytes partly overwritten.
    bool committed = false;
    // Bytes to copy, which can be less than the sum of the span sizes; done counts bytes written,
    // and buffered those in the buffer still to be written.
    uint32_t total = 0;
    uint32_t done = 0;
    uint32_t buffered = 0;
    // Guards requestId and changes of committed, which Cancel reads from another thread. The other
    // fields pass from one callback to the next without it.
    std::mutex lock;
    uint64_t requestId = 0;  // the read or write in flight, 0 for none

    // Archives are 2^30 apart in the container's address space: archive 2 with offset 480 gives
    // 2147484128.
    uint64_t Source() const { return (uint64_t{sourceArchive} << 30) + spans[0].offset; }
};

// The caller says whether it already holds the index locks; the query variant is chosen to match.
// On success out has exactly the ranges found, possibly none.
vskResult vskGetResidentSpans(vskDynamicContainer* container, bool locksHeld, const uint8_t* key,
                              std::vector<vskSpan>* out) {
    const vskSpan all{0, 0xFFFFFFFFu, 0};
    auto query = [&](vskSpan* spans, uint32_t capacity, uint32_t* count) {
        return locksHeld
                   ? container->index.GetResidencySpansHeld(key, true, spans, capacity, count, all)
                   : container->index.GetResidencySpans(key, true, spans, capacity, count, all);
    };
    // Most keys have a range or two: the first query already fills them, and
    // only a key with more ranges is asked again with room for all.
    constexpr uint32_t kFirstCapacity = 4;
    out->assign(kFirstCapacity, vskSpan{});
    uint32_t count = 0;
    vskResult r = query(out->data(), kFirstCapacity, &count);
    if (r != vskResult_Success) {
        out->clear();
        vskLog(4, "Failed to get resident span count for key %s. Error (%u): %s", KeyText(key).text,
               static_cast<uint32_t>(r), vskResultToString(r));
        return r;
    }
    // The count is taken as the number of ranges the key has, even when it exceeds the capacity
    // offered.
    if (count <= kFirstCapacity) {
        out->resize(count);
        return vskResult_Success;
    }
    out->assign(count, vskSpan{});
    uint32_t filled = 0;
    r = query(out->data(), count, &filled);
    if (r != vskResult_Success) {
        vskLog(4, "Failed to get resident spans for key %s. Error (%u): %s", KeyText(key).text,
               static_cast<uint32_t>(r), vskResultToString(r));
        return r;
    }
    // Without the locks the residency can change between the two queries. If 6 ranges were
    // announced and 5 came back, the blank sixth is cut; if 8 are reported, only the 6 there was
    // room for are kept.
    out->resize(std::min(count, filled));
    return vskResult_Success;
}

vskCompactionFileMover::vskCompactionFileMover(vskDynamicContainer* container)
    : container_(container) {}

// Buffers are freed without waiting for requests, so all moves must have completed by now.
vskCompactionFileMover::~vskCompactionFileMover() {
    for (auto& slot : slots_)
        if (slot->buffer) zcGetDefaultAllocator()->Free(slot->buffer);
}

// The key array is borrowed and must outlive the moves, whose spans refer to it by index.
vskResult vskCompactionFileMover::Initialize(bool locksHeld, uint64_t memoryLimit,
                                             const uint8_t (*keys)[16], uint32_t keyCount) {
    if (memoryLimit == 0) return vskResult_InvalidParam;
    const uint32_t mode = container_->index.OpenMode();
    if (!locksHeld && mode != 4 && mode != 5) return vskResult_Unsupported;
    locksHeld_ = locksHeld;
    keys_ = keys;
    keyCount_ = keyCount;
    uint64_t buffer;
    uint32_t slots;
    if (memoryLimit < kSlotBuffer) {
        slots = 1;
        buffer = memoryLimit;
        vskLog(
            3,
            "Compaction performance warning due to small buffers. Move operations will be slow.");
    } else {
        // A limit of 1 MiB gives 8 slots of 131072 bytes; 4 MiB would give 32, is held to 16, and
        // so gives each 262144 bytes.
        slots = static_cast<uint32_t>(std::min<uint64_t>(memoryLimit / kSlotBuffer, kMaxSlots));
        buffer = std::min(memoryLimit / slots, kMaxBuffer);
    }
    std::lock_guard<std::mutex> hold(stackLock_);
    for (uint32_t i = 0; i < slots; ++i) {
        auto slot = std::make_unique<vskCompactionSlot>();
        slot->buffer = static_cast<uint8_t*>(
            zcGetDefaultAllocator()->Allocate(static_cast<size_t>(buffer), kBufferAlignment));
        // Slots built so far stay in slots_, and the destructor frees their buffers.
        if (!slot->buffer) return vskResult_UnspecifiedError;
        slot->mover = this;
        free_.push_back(slot.get());
        slots_.push_back(std::move(slot));
    }
    slotCount_ = slots;
    bufferSize_ = static_cast<uint32_t>(buffer);
    return vskResult_Success;
}

// Starts a move and returns without waiting for it. On success the callback comes exactly once,
// possibly before this returns; on any error it does not come, and the result is only the return
// value.
vskResult vskCompactionFileMover::Move(uint32_t sourceArchive, const vskArchiveSpan* spans,
                                       uint32_t count, uint64_t destination,
                                       vskMoveCompletion callback, void* userData) {
    if (cancelled_.load()) return vskResult_Canceled;
    if (count == 0 || !spans) return vskResult_InvalidParam;
    // Checked up front for the whole run, because the later steps index keys_ without looking.
    for (uint32_t i = 0; i < count; ++i)
        if (spans[i].keyIndex >= keyCount_) return vskResult_InvalidParam;
    vskCompactionSlot* slot;
    {
        std::lock_guard<std::mutex> hold(stackLock_);
        // There is no waiting for a slot: a caller with more moves than slots gets Canceled, the
        // same answer as after Cancel.
        if (free_.empty()) return vskResult_Canceled;
        slot = free_.back();
        free_.pop_back();
    }
    slot->committed = false;
    slot->total = slot->done = slot->buffered = 0;
    slot->sourceArchive = sourceArchive;
    slot->spans = spans;
    slot->count = count;
    slot->destination = destination;
    slot->callback = callback;
    slot->userData = userData;
    // Copied per move, so a different progress callback set later applies only to moves started
    // after it.
    slot->progress = progress_;
    slot->progressUserData = progressUserData_;
    vskResult r = PrepareMove(slot);
    if (r == vskResult_Success) {
        PrefetchDestinationEdges(slot);
        r = ReadNext(slot);
    }
    // Nothing has been written or unmapped yet, so the slot goes straight back; ReleaseSlot would
    // also call the callback.
    if (r != vskResult_Success) {
        std::lock_guard<std::mutex> hold(stackLock_);
        free_.push_back(slot);
    }
    return r;
}

// Records what is resident and works out how much to copy. Earlier keys are copied in full, gaps
// included, because the run is copied as one continuous stretch; only the tail of the last key can
// be left out.
vskResult vskCompactionFileMover::PrepareMove(vskCompactionSlot* slot) {
    slot->resident.resize(slot->count);
    for (uint32_t i = 0; i < slot->count; ++i) {
        slot->resident[i].clear();
        vskResult r = vskGetResidentSpans(container_, locksHeld_, keys_[slot->spans[i].keyIndex],
                                          &slot->resident[i]);
        if (r != vskResult_Success) return r;
    }
    // Bytes after the last resident range of the last key are not copied.
    const vskArchiveSpan& last = slot->spans[slot->count - 1];
    uint64_t end = uint64_t{last.offset} + kHeader;
    uint64_t residentEnd = 0;
    for (const vskSpan& s : slot->resident[slot->count - 1])
        residentEnd = std::max(residentEnd, s.offset + s.size);
    // With the first key at 1000 and the last at 5000, size 3000 and resident up to 1200, the end
    // is 6200 and the total 5200. If nothing beyond the header is resident, the copy ends after
    // the header.
    if (residentEnd > kHeader)
        end = uint64_t{last.offset} + std::min<uint64_t>(residentEnd, last.size);
    slot->total = static_cast<uint32_t>(end - slot->spans[0].offset);
    return vskResult_Success;
}

// A write that covers a page of the file only in part makes the system read
// that page first, on the thread that writes, when it is not in the page
// cache; the asynchronous writes of one file mostly run one after the other,
// so each such read holds up every move. The move's first and last destination pages are
// the only ones its writes can cover in part (the bytes between its chunks
// were written by the chunk before): they start loading now, beside the
// move's first read.
void vskCompactionFileMover::PrefetchDestinationEdges(vskCompactionSlot* slot) {
    constexpr uint64_t kPage = 4096;
    const uint64_t first = slot->destination, end = slot->destination + slot->total;
    if (first % kPage != 0) container_->storage->Prefetch(first - first % kPage, kPage);
    // Skips the last page when it is the first page again. From 5000 to 6000 both edges lie in
    // page 4096, and 4096 > 5000 fails, so one prefetch is enough; from 10000 to 20000, pages 8192
    // and 16384 are both loaded.
    if (end % kPage != 0 && (end - end % kPage > first || first % kPage == 0))
        container_->storage->Prefetch(end - end % kPage, kPage);
}

// Queues the read of the next chunk, starting at the bytes already written. On failure the slot is
// left to the caller, because Move and OnWriteDone give it back in different ways.
vskResult vskCompactionFileMover::ReadNext(vskCompactionSlot* slot) {
    if (cancelled_.load() && !slot->committed) return vskResult_Canceled;
    const uint32_t length = std::min(slot->total - slot->done, bufferSize_);
    const uint64_t source = slot->Source() + slot->done;
    const uint64_t id = vskNewRequestId(vskRequestType_Read);
    uint64_t queued = 0;
    vskResult r;
    {
        std::lock_guard<std::mutex> hold(slot->lock);
        // The id is stored under the lock that OnReadDone takes to clear it. A read that completes
        // at once therefore waits here, and cannot clear the id before it is set and leave a stale
        // one behind.
        slot->requestId = id;
        r = container_->storage->ReadRawAsync(slot->buffer, source, length, &queued, OnReadDone,
                                              slot, vsk::kArchiveReadNoCache, &id);
        if (r != vskResult_Success || queued == 0) slot->requestId = 0;
    }
    // After a successful queueing the callback may already own the slot, so only local values are
    // used from here on.
    if (r != vskResult_Success) {
        vskLog(4, "Failed to queue async read. Error (%u): %s", static_cast<uint32_t>(r),
               vskResultToString(r));
        vskStatsCounter(&container_->stats, 1.0f, "dynamic.compaction.error.async_read", 1);
        return r;
    }
    // Without a queued request there is no completion to carry the move on, so this has to count
    // as a failure.
    if (queued == 0) {
        vskLog(4, "Compaction read finished synchronously.");
        return vskResult_UnspecifiedError;
    }
    return vskResult_Success;
}

void vskCompactionFileMover::OnReadDone(void* userData, void*, uint64_t id) {
    auto* slot = static_cast<vskCompactionSlot*>(userData);
    {
        // Cleared first, so that a Cancel arriving now does not aim at a request that has already
        // finished.
        std::lock_guard<std::mutex> hold(slot->lock);
        slot->requestId = 0;
    }
    vskCompactionFileMover* self = slot->mover;
    uint32_t bytes = 0;
    const vskResult r = self->container_->storage->Accessor().Wait(&bytes, nullptr, id);
    // A short read is fine: only these bytes are written, and the next read continues behind them.
    slot->buffered = bytes;
    self->OnRead(slot, r);
}

void vskCompactionFileMover::OnRead(vskCompactionSlot* slot, vskResult result) {
    if (result != vskResult_Success) {
        if (result != vskResult_Canceled)
            vskLog(4, "Failed to read file during compaction. Error (%u): %s",
                   static_cast<uint32_t>(result), vskResultToString(result));
        return ReleaseSlot(slot, result);
    }
    // Zero bytes would leave done where it is, and the same read would repeat without end.
    if (slot->buffered == 0) {
        vskLog(4, "Read truncated during compaction. 0 bytes read. Error (%u): %s", 8u, "IOError");
        return ReleaseSlot(slot, vskResult_IOError);
    }
    if (cancelled_.load() && !slot->committed) return ReleaseSlot(slot, vskResult_Canceled);
    PatchHeaders(slot);
    // Overlap is settled once, with the first chunk in memory and nothing written yet. It can only
    // occur inside one archive.
    if (slot->done == 0 && (slot->destination >> 30) == slot->sourceArchive) {
        const uint64_t s = slot->Source(), d = slot->destination, l = slot->total;
        // Chunks are copied upwards, so a destination inside the source would overwrite bytes not
        // yet read: source 1000, destination 1500 and length 2000 would destroy 1500 onwards.
        if ((s < d && d < s + l) || s == d) {
            vskLog(4, "Invalid move operation. DST: %llu SRC: %llu",
                   static_cast<unsigned long long>(d), static_cast<unsigned long long>(s));
            return ReleaseSlot(slot, vskResult_InvalidParam);
        }
        // Sliding down works, because each write ends below the point up to which the source has
        // been read. With source 5000, destination 4000 and length 3000, the writes reach 7000 and
        // so run over the old bytes.
        if (s > d && s < d + l) {
            // The first write overwrites source bytes: the keys leave the
            // index now and come back with their new mappings.
            {
                std::lock_guard<std::mutex> hold(slot->lock);
                slot->committed = true;
            }
            for (uint32_t i = 0; i < slot->count; ++i) {
                const vskResult r = RemoveKey(keys_[slot->spans[i].keyIndex]);
                if (r == vskResult_Success) continue;
                // Nothing is written yet: the keys removed so far go back.
                for (uint32_t j = 0; j < i; ++j) RestoreMapping(slot, j);
                {
                    std::lock_guard<std::mutex> hold(slot->lock);
                    slot->committed = false;
                }
                return ReleaseSlot(slot, r);
            }
        }
    }
    WriteBuffered(slot);
}

// Replaces the key headers inside the buffered chunk with ones made for the new offsets. It must
// run once per read, before the write; all positions are counted from the start of the run.
void vskCompactionFileMover::PatchHeaders(vskCompactionSlot* slot) {
    const uint32_t done = slot->done, buffered = slot->buffered;
    const uint32_t first = slot->spans[0].offset;
    // Recomputed from the start for every chunk, so a header split between two chunks gets the
    // same offset in both halves.
    uint64_t newOffset = slot->destination;
    for (uint32_t i = 0; i < slot->count; ++i) {
        const vskArchiveSpan& span = slot->spans[i];
        const uint32_t rel = span.offset - first;
        // Spans ascend, so the first one starting behind the chunk ends the search.
        if (rel >= done + buffered) break;
        if (done < rel + kHeader) {
            uint8_t header[kHeader];
            vskWriteReconstructionHeader(header, keys_[span.keyIndex], newOffset, span.size, 0);
            // The header began in an earlier chunk. If it starts at 65500 and the chunk at 65536,
            // its first 36 bytes are already written and the copy resumes at header + 36.
            if (rel < done) {
                const uint32_t from = done - rel;
                std::memcpy(slot->buffer, header + from, std::min(kHeader - from, buffered));
            } else {
                const uint32_t at = rel - done;
                std::memcpy(slot->buffer + at, header, std::min(kHeader, buffered - at));
            }
        }
        newOffset += span.size;
    }
}

// Writes the buffered bytes behind those already written. If queueing fails it releases the slot
// itself, so callers must not touch the slot afterwards.
void vskCompactionFileMover::WriteBuffered(vskCompactionSlot* slot) {
    const uint64_t id = vskNewRequestId(vskRequestType_Write);
    vskResult r;
    {
        std::lock_guard<std::mutex> hold(slot->lock);
        slot->requestId = id;
        r = container_->storage->WriteAsync(slot->buffer, slot->destination + slot->done,
                                            slot->buffered, OnWriteDone, slot, &id);
        if (r != vskResult_Success) slot->requestId = 0;
    }
    if (r != vskResult_Success) {
        vskLog(4, "Failed to queue async write. Error (%u): %s", static_cast<uint32_t>(r),
               vskResultToString(r));
        vskStatsCounter(&container_->stats, 1.0f, "dynamic.compaction.error.async_write", 1);
        ReleaseSlot(slot, r);
    }
}

void vskCompactionFileMover::OnWriteDone(void* userData, void*, uint64_t id) {
    auto* slot = static_cast<vskCompactionSlot*>(userData);
    {
        std::lock_guard<std::mutex> hold(slot->lock);
        slot->requestId = 0;
    }
    vskCompactionFileMover* self = slot->mover;
    uint32_t written = 0;
    const vskResult r = self->container_->storage->Accessor().Wait(&written, nullptr, id);
    if (r != vskResult_Success) {
        if (r != vskResult_Canceled)
            vskLog(4, "Failed to write file during compaction. Error (%u): %s",
                   static_cast<uint32_t>(r), vskResultToString(r));
        return self->ReleaseSlot(slot, r);
    }
    if (written == 0) {
        vskLog(4, "Write truncated during compaction. 0 bytes written. Error (%u): %s", 8u,
               "IOError");
        return self->ReleaseSlot(slot, vskResult_IOError);
    }
    // Keeps the subtraction below from wrapping should more bytes be reported than were asked for.
    written = std::min(written, slot->buffered);
    slot->done += written;
    // A cancelled move whose last byte is written still goes on to its mappings, as the copy is
    // complete.
    if (self->cancelled_.load() && !slot->committed && slot->done < slot->total)
        return self->ReleaseSlot(slot, vskResult_Canceled);
    if (slot->progress) slot->progress(slot->progressUserData, slot->done, slot->total);
    if (written < slot->buffered) {
        // After a short write the rest moves to the front: of 65536 bytes with 40000 written,
        // 25536 remain. Their headers are already patched, so they go out again without another
        // read.
        std::memmove(slot->buffer, slot->buffer + written, slot->buffered - written);
        slot->buffered -= written;
        return self->WriteBuffered(slot);
    }
    slot->buffered = 0;
    // The mappings change only after every chunk is written, so no key points at bytes still to
    // come.
    if (slot->done >= slot->total)
        return self->ReleaseSlot(slot, self->ReconstructKeyMappings(slot));
    const vskResult next = self->ReadNext(slot);
    if (next != vskResult_Success) self->ReleaseSlot(slot, next);
}

vskResult vskCompactionFileMover::DeleteMapping(const uint8_t* key) {
    return locksHeld_
               ? container_->index.DeleteKeyHeld(key, 0)
               : container_->index.DeleteKeys(reinterpret_cast<const uint8_t(*)[16]>(key), 1, 0);
}

vskResult vskCompactionFileMover::RemoveKey(const uint8_t* key) {
    const vskResult r = DeleteMapping(key);
    if (r != vskResult_Success) {
        vskLog(4, "Failed to remove key %s from index. Error (%u): %s", KeyText(key).text,
               static_cast<uint32_t>(r), vskResultToString(r));
        vskStatsCounter(&container_->stats, 1.0f, "dynamic.compaction.error.remove_key", 1);
    }
    return r;
}

vskResult vskCompactionFileMover::InsertMapping(const uint8_t* key, const vskSpan& span,
                                                bool resident) {
    const uint8_t type =
        resident ? vskKeyUpdateType_InsertResident : vskKeyUpdateType_InsertReserved;
    return locksHeld_ ? container_->index.UpdateKeyMappingHeld(key, 0, type, &span)
                      : container_->index.SetKeyMapping(key, span, resident);
}

// Marks the key's resident ranges; failed ranges are counted, and only a
// NeedsRepair or DiskFull among them is answered.
vskResult vskCompactionFileMover::MarkResident(const uint8_t* key,
                                               const std::vector<vskSpan>& ranges) {
    vskResult severe = vskResult_Success;
    int32_t failures = 0;
    // A failed range does not stop the loop, so the remaining ranges are still marked.
    for (const vskSpan& range : ranges) {
        const vskResult r = locksHeld_ ? container_->index.UpdateKeyMappingHeld(
                                             key, 0, vskKeyUpdateType_MarkResident, &range)
                                       : container_->index.UpdateResidency(key, range, true);
        if (r == vskResult_Success) continue;
        ++failures;
        if (r == vskResult_NeedsRepair || r == vskResult_DiskFull) severe = Worse(severe, r);
    }
    if (failures) {
        vskLog(4, "Failed to update %d residency spans within in a file.", failures);
        vskStatsCounter(&container_->stats, 1.0f, "dynamic.compaction.error.update_residency",
                        failures);
    }
    return severe;
}

// Points the keys at the copied bytes one by one, so a failure at one key leaves those before it
// at the new place.
vskResult vskCompactionFileMover::ReconstructKeyMappings(vskCompactionSlot* slot) {
    vskResult result = vskResult_Success;
    uint64_t newOffset = slot->destination;
    for (uint32_t i = 0; i < slot->count; ++i) {
        const vskArchiveSpan& s = slot->spans[i];
        const uint8_t* key = keys_[s.keyIndex];
        const vskSpan moved{newOffset, s.size, 0};
        // Advances by the full span size, as PatchHeaders does, so mapping and header agree: from
        // 480, sizes 1000 and 500 map to 480 and 1480.
        newOffset += s.size;
        const std::vector<vskSpan>& resident = slot->resident[i];
        // The old mapping goes just before the new one is inserted, which keeps the time a key is
        // absent short. Committed keys were already removed in OnRead.
        if (!slot->committed) {
            const vskResult r = RemoveKey(key);
            // Still mapped at its old place, as are the keys after it.
            if (r != vskResult_Success) return Worse(result, r);
        }
        // A copy, because Covers sorts it and the header range is added, while RestoreMapping
        // needs the ranges as they were at the old place.
        std::vector<vskSpan> ranges = resident;
        ranges.push_back(vskSpan{0, kHeader, 0});  // the header just written
        // A key resident throughout is mapped resident in one update, so no
        // crash can leave it mapped and not resident.
        const bool whole = Covers(&ranges, s.size);
        vskResult r = InsertMapping(key, moved, whole);
        if (r == vskResult_Success) {
            if (!whole) result = Worse(result, MarkResident(key, ranges));
            continue;
        }
        vskLog(4, "Failed to reconstruct key mapping.");
        vskStatsCounter(&container_->stats, 1.0f,
                        "dynamic.compaction.error.reconstruct_key_mapping", 1);
        result = Worse(result, r);
        // Past the point of no return its old bytes may be overwritten: it
        // stays absent. Otherwise they are untouched and it goes back there.
        if (!slot->committed) RestoreMapping(slot, i);
    }
    return result;
}

// Puts one key back at its source with the residency recorded before the move. It may only be used
// while the old bytes are untouched. A failure is just logged, since the caller is already
// returning an error of its own.
void vskCompactionFileMover::RestoreMapping(vskCompactionSlot* slot, uint32_t i) {
    const vskArchiveSpan& s = slot->spans[i];
    const uint8_t* key = keys_[s.keyIndex];
    const vskSpan old{(uint64_t{slot->sourceArchive} << 30) + s.offset, s.size, 0};
    std::vector<vskSpan> ranges = slot->resident[i];
    const bool whole = Covers(&ranges, s.size);
    if (InsertMapping(key, old, whole) != vskResult_Success ||
        (!whole && MarkResident(key, ranges) != vskResult_Success))
        vskLog(4, "Failed to restore the key mapping of key %s.", KeyText(key).text);
}

void vskCompactionFileMover::ReleaseSlot(vskCompactionSlot* slot, vskResult result) {
    // Taken out first: once the slot is on the free list, another thread's Move can reuse it and
    // overwrite these fields.
    const vskMoveCompletion callback = slot->callback;
    void* userData = slot->userData;
    const uint32_t done = slot->done;
    {
        std::lock_guard<std::mutex> hold(stackLock_);
        free_.push_back(slot);
    }
    // Called without stackLock_ and after the slot is free, so the callback can start the next
    // Move, which takes that lock itself.
    if (callback) callback(userData, result, done);
}

void vskCompactionFileMover::Cancel() {
    // Set before the slots are visited, so a request queued behind the loop's back is still
    // stopped at the next check of the flag. Cancel does not wait; running moves still report
    // through their callbacks.
    cancelled_.store(true);
    for (auto& slot : slots_) {
        std::lock_guard<std::mutex> hold(slot->lock);
        // Committed moves are left to finish, because their keys come back into the index only at
        // the end of the copy.
        if (slot->requestId != 0 && !slot->committed)
            container_->storage->Accessor().Cancel(slot->requestId);
    }
}
