#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "core/zc/zc_thread.h"
#include "vesk/src/maintenance/compaction_algorithms.h"

namespace vsk {
class DynamicStorage;
}

// Lets the page cache drop the pages of an archive's tail that a compaction
// empties (the holes past the archive's new end at once, a move's source
// past it once the move completed), on a thread of its own while the moves
// run. Truncating the archive frees its cached tail otherwise, all at once on
// the completion thread at the very end, which takes as long as the moves of
// a cached archive. Only whole pages that hold no byte of a span still to be
// moved go; the hints change no byte of any file.
class vskCompactionTailRelease {
public:
    explicit vskCompactionTailRelease(vsk::DynamicStorage* storage) : storage_(storage) {}
    // Stops the thread.
    ~vskCompactionTailRelease();
    vskCompactionTailRelease(const vskCompactionTailRelease&) = delete;
    vskCompactionTailRelease& operator=(const vskCompactionTailRelease&) = delete;

    // The holes of a planned archive between its new end and its file's end.
    void AddHoles(const vskCompactionArchive& record);
    // The source of a completed move and the holes beside it, as far as they
    // lie past the new end.
    void AddMoved(const vskCompactionArchive& record, const vskCompactionMove& move);
    // Ranges not yet released are dropped (the truncation frees them) and the
    // thread ends; it may start again with the next range.
    void Stop();

    // Waits until every range given so far has been released.
    void Wait();

    // Ranges released so far.
    uint64_t Released() const { return released_.load(); }

private:
    void Add(uint32_t archive, uint64_t from, uint64_t to);
    static void Run(void* self);

    vsk::DynamicStorage* storage_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::pair<uint64_t, uint32_t>> ranges_;  // container offset, size
    bool running_ = false;
    bool busy_ = false;  // a range is being released
    bool stop_ = false;
    std::atomic<uint64_t> released_{0};
    zcThread thread_;
};
