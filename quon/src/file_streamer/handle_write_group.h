#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "quon/src/container/container.h"

class quonContainerFileStreamer;

// Collects the writes that container streamers make through their write
// handles while a batch hands them its received bytes pass by pass, and
// stores each pass's writes together (quonContainer::WriteHandles), so that
// files lying one after another in the container go out with one gathered
// write instead of one write each, while the streamers already check the
// next pass.
//
// A pass's writes are added (from several threads at once), then sealed;
// WriteSealed stores them (on any thread, while the next pass's writes are
// added) and ReportSealed tells each streamer of its failed writes, when
// none of them is being fed. Bytes added without a copy stay valid until
// WriteSealed has returned.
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
    void ReportSealed();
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
