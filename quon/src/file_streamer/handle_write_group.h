#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "quon/src/container/container.h"

class quonContainerFileStreamer;

// A stored write that failed, for its streamer.
struct quonHandleWriteFailure {
    quonContainerFileStreamer* streamer;
    uint32_t offset;
    uint32_t size;
    uint32_t split;
    quonResult result;

    // Tells the streamer (when none is being fed).
    void Report() const;
};

// Collects the writes that container streamers make through their write
// handles while a batch hands them one received piece, and stores the
// piece's writes together (quonContainer::WriteHandles), so that files lying
// one after another in the container go out with one gathered write instead
// of one write each.
//
// A piece's writes are added (from several threads at once), then sealed;
// WriteSealed stores them (on any thread, while the next writes are added)
// and ReportSealed tells each streamer of its failed writes, when none of
// them is being fed (or TakeSealedFailures keeps them for such a time).
// Bytes added without a copy stay valid until WriteSealed has returned.
class quonHandleWriteGroup {
public:
    // `split`: the size of a first part (a header written with the blocks
    // after it) that the streamer reports as a span of its own on failure.
    // With `copy` the group keeps its own copy of the bytes.
    void Add(quonContainerFileStreamer* streamer, vskDynamicHandle* handle, const uint8_t* data,
             uint32_t offset, uint32_t size, uint32_t split, bool copy);
    // The writes added so far wait for WriteSealed; later ones form the next
    // set. Only when no sealed set is left.
    void Seal();
    bool HasSealed() const { return !sealed_.writes.empty(); }
    void WriteSealed(quonContainer* container);
    // The sealed writes of several groups, stored in one call.
    static void WriteSealedTogether(quonHandleWriteGroup* const* groups, size_t count,
                                    quonContainer* container);
    void ReportSealed();
    // The sealed writes that failed, appended to `failures` for a later
    // report, and the sealed set emptied.
    void TakeSealedFailures(std::vector<quonHandleWriteFailure>* failures);
    // The writes added so far, stored and reported at once.
    void Flush(quonContainer* container) {
        Seal();
        WriteSealed(container);
        ReportSealed();
    }

private:
    struct Owner {
        quonContainerFileStreamer* streamer;
        uint32_t split;
    };
    struct Set {
        std::vector<quonHandleWrite> writes;
        std::vector<Owner> owners;
        std::vector<std::unique_ptr<uint8_t[]>> copies;
        void Clear() {
            writes.clear();
            owners.clear();
            copies.clear();
        }
    };
    std::mutex lock_;  // guards `adding_`
    Set adding_;
    Set sealed_;
};
