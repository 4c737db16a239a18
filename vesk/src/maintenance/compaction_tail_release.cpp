/*
 * Gives cached file pages past an archive's planned new end back early, on a background thread.
 * Callers queue page-aligned ranges, first the holes between the spans and later the surroundings
 * of each finished move; the first range starts the thread, which takes them in order. One lock
 * guards the queue and the flags, and one condition variable serves both the worker and those who
 * wait for it.
 */
#include "vesk/src/maintenance/compaction_tail_release.h"

#include <algorithm>

#include "vesk/src/dynamic_storage.h"

namespace {

constexpr uint64_t kPage = 4096;

}  // namespace

vskCompactionTailRelease::~vskCompactionTailRelease() {
    Stop();
}

void vskCompactionTailRelease::AddHoles(const vskCompactionArchive& record) {
    if (!record.plan) return;
    uint64_t covered = record.plan->newEnd;  // the bytes below stay
    // Needs the spans in ascending order. With newEnd 10000, spans 5000-12000 and 20000-30000 and
    // a file size of 40000, the holes are 12000-20000 and 30000-40000.
    for (const vskArchiveSpan& s : record.spans) {
        if (s.End() <= covered) continue;
        if (s.offset > covered) Add(record.archive, covered, s.offset);
        covered = std::max<uint64_t>(covered, s.End());
    }
    if (record.fileSize > covered) Add(record.archive, covered, record.fileSize);
}

// With the move done, the holes on either side of it hold nothing wanted
// either: a cached block that spans such a hole and the move's bytes can go
// whole now (files written in large writes are cached in large blocks).
void vskCompactionTailRelease::AddMoved(const vskCompactionArchive& record,
                                        const vskCompactionMove& move) {
    if (!record.plan) return;
    const auto byOffset = [](const vskArchiveSpan& s, uint64_t offset) {
        return s.offset < offset;
    };
    const auto& spans = record.spans;
    const auto first =
        std::lower_bound(spans.begin(), spans.end(), uint64_t{move.First()}, byOffset);
    const auto next = std::lower_bound(first, spans.end(), uint64_t{move.End()}, byOffset);
    // The range reaches from the end of the span before the move to the start of the one after it,
    // and is then cut at newEnd, below which the data stays.
    const uint64_t from = first == spans.begin() ? 0 : std::prev(first)->End();
    const uint64_t to = next == spans.end() ? std::max<uint64_t>(record.fileSize, move.End())
                                            : uint64_t{next->offset};
    Add(record.archive, std::max<uint64_t>(from, record.plan->newEnd), to);
}

// The whole pages inside [from, to) of the archive.
void vskCompactionTailRelease::Add(uint32_t archive, uint64_t from, uint64_t to) {
    // Rounds inward, so a page shared with wanted bytes is left alone: 12000-20000 becomes
    // 12288-16384.
    from = (from + kPage - 1) / kPage * kPage;
    to = to / kPage * kPage;
    if (to <= from) return;
    std::unique_lock<std::mutex> hold(lock_);
    ranges_.push_back({(uint64_t{archive} << kVskArchiveBits) + from,
                       static_cast<uint32_t>(std::min<uint64_t>(to - from, UINT32_MAX))});
    if (running_) {
        changed_.notify_all();
        return;
    }
    stop_ = false;
    running_ = zcThread::Create(&thread_, Run, this, 0) == 0;
    if (!running_) ranges_.clear();  // only a hint: the truncation frees the pages
}

void vskCompactionTailRelease::Stop() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!running_) return;
        stop_ = true;
        ranges_.clear();
    }
    changed_.notify_all();
    // Joined without the lock, which the worker needs in order to see stop_. A release already
    // under way is finished first.
    thread_.Join();
    std::lock_guard<std::mutex> hold(lock_);
    running_ = false;
    changed_.notify_all();
}

void vskCompactionTailRelease::Wait() {
    std::unique_lock<std::mutex> hold(lock_);
    // An empty queue is not enough: the last range has left it while its release is still running,
    // and busy_ covers that time.
    changed_.wait(hold, [&] { return !running_ || (ranges_.empty() && !busy_); });
}

void vskCompactionTailRelease::Run(void* argument) {
    auto* self = static_cast<vskCompactionTailRelease*>(argument);
    zcThread::SetCurrentThreadName("Compaction Tail Release");
    std::unique_lock<std::mutex> hold(self->lock_);
    for (;;) {
        self->changed_.wait(hold, [&] { return self->stop_ || !self->ranges_.empty(); });
        if (self->stop_) return;
        const auto [offset, size] = self->ranges_.front();
        self->ranges_.pop_front();
        self->busy_ = true;
        // Unlocked during the release so that callers can go on queueing ranges.
        hold.unlock();
        self->storage_->ReleaseCached(offset, size);
        hold.lock();
        self->busy_ = false;
        ++self->released_;
        self->changed_.notify_all();
    }
}
