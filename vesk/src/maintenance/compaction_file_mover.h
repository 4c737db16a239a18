#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vesk/src/maintenance/compaction_algorithms.h"
#include "vesk/src/result.h"
#include "vesk/src/stats.h"
#include "vesk/src/types.h"

#include "vesk/src/dynamic_container.h"

// The resident ranges of a key, relative to its span (the locks-held form
// takes no index lock).
vskResult vskGetResidentSpans(vskDynamicContainer* container, bool locksHeld, const uint8_t* key,
                              std::vector<vskSpan>* out);

// (user value, result, bytes written); called once per started move, after
// its slot is free again and without any mover lock held.
using vskMoveCompletion = void (*)(void* userData, vskResult result, uint32_t bytesDone);
using vskMoveProgress = void (*)(void* userData, uint32_t bytesDone, uint32_t total);

struct vskCompactionSlot;

// Copies runs of contiguous key blobs to another place of the container,
// rewriting their reconstruction headers for the new place in the buffer, and
// then maps the keys there and marks their resident ranges again. A fixed
// number of moves run at once, each in a slot with its own buffer, read and
// write alternating.
//
// A move whose destination overlaps its own source from below reaches a
// point of no return before its first write: its keys leave the index then
// and come back only with their new mappings (a failure in between leaves
// them absent, never mapped over overwritten bytes). Any other move leaves
// every key at its old mapping until its new one is in place: a key whose new
// mapping cannot be inserted gets its old mapping back and the move answers
// the failure.
class vskCompactionFileMover {
public:
    explicit vskCompactionFileMover(vskDynamicContainer* container);
    // No move may be in flight.
    virtual ~vskCompactionFileMover();
    vskCompactionFileMover(const vskCompactionFileMover&) = delete;
    vskCompactionFileMover& operator=(const vskCompactionFileMover&) = delete;

    // Allocates the slots and their buffers: InvalidParam for a limit of 0;
    // Unsupported for an index that cannot take new mappings (without
    // locksHeld, only an exclusive open mode can).
    // The key list (16-byte entries) is the owner's and outlives the mover.
    vskResult Initialize(bool locksHeld, uint64_t memoryLimit, const uint8_t (*keys)[16],
                         uint32_t keyCount);
    // Moves spans (contiguous, ascending, inside the source archive; they must
    // stay valid until the callback) to the container offset `destination`.
    // Success: the callback follows exactly once. Canceled: cancelled or no
    // free slot. Any other code: nothing started, no callback.
    vskResult Move(uint32_t sourceArchive, const vskArchiveSpan* spans, uint32_t count,
                   uint64_t destination, vskMoveCompletion callback, void* userData);
    // No new move starts; moves before their point of no return end Canceled.
    void Cancel();
    bool Cancelled() const { return cancelled_.load(); }

    uint32_t SlotCount() const { return slotCount_; }
    uint32_t BufferSize() const { return bufferSize_; }
    // The optional per-chunk progress of moves started afterwards.
    void SetProgress(vskMoveProgress progress, void* userData) {
        progress_ = progress;
        progressUserData_ = userData;
    }

protected:
    // Maps a key at a span, reserved or resident throughout.
    virtual vskResult InsertMapping(const uint8_t* key, const vskSpan& span, bool resident);
    // Removes a key's mapping.
    virtual vskResult DeleteMapping(const uint8_t* key);

private:
    friend struct vskCompactionSlot;

    vskResult PrepareMove(vskCompactionSlot* slot);
    void PrefetchDestinationEdges(vskCompactionSlot* slot);
    vskResult ReadNext(vskCompactionSlot* slot);
    void OnRead(vskCompactionSlot* slot, vskResult result);
    void WriteBuffered(vskCompactionSlot* slot);
    void PatchHeaders(vskCompactionSlot* slot);
    vskResult ReconstructKeyMappings(vskCompactionSlot* slot);
    vskResult RemoveKey(const uint8_t* key);
    vskResult MarkResident(const uint8_t* key, const std::vector<vskSpan>& ranges);
    // Maps key i of the run at its old span again, with its resident ranges.
    void RestoreMapping(vskCompactionSlot* slot, uint32_t i);
    void ReleaseSlot(vskCompactionSlot* slot, vskResult result);

    static void OnReadDone(void* userData, void* owner, uint64_t id);
    static void OnWriteDone(void* userData, void* owner, uint64_t id);

    vskDynamicContainer* container_;
    const uint8_t (*keys_)[16] = nullptr;
    uint32_t keyCount_ = 0;
    bool locksHeld_ = false;
    std::vector<std::unique_ptr<vskCompactionSlot>> slots_;
    std::mutex stackLock_;
    std::vector<vskCompactionSlot*> free_;
    uint32_t slotCount_ = 0;
    uint32_t bufferSize_ = 0;
    std::atomic<bool> cancelled_{false};
    vskMoveProgress progress_ = nullptr;
    void* progressUserData_ = nullptr;
};
