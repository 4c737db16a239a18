/*
 * Runs posted tasks on a set of threads that share one heap of entries, guarded by lock_. Post
 * starts the threads when there are none, pushes an entry and wakes one thread; Run takes the
 * entry that comes first and runs it with the lock released. Stop lets the threads empty the heap
 * before it joins them.
 */
#include "quon/src/download/stream_workers.h"

#include <algorithm>
#include <thread>

#include "core/zc/zc_clock.h"

namespace {

constexpr const char* kThreadName = "QUON Stream Worker Thread";

// Rounds are counted on the monotonic clock: at 3999 ms the round is 1, at 4000 ms it is 2.
uint64_t CurrentRound() {
    const uint64_t ms = static_cast<uint64_t>(zcGetMonotonicTimeNs()) / 1000000;
    return ms / quonStreamWorkers::kRoundMilliseconds;
}

}  // namespace

quonStreamWorkers::~quonStreamWorkers() {
    Stop();
}

uint32_t quonStreamWorkers::ThreadCount() {
    // Each file's streamer is fed by one thread at a time, so more threads
    // than processors would only take turns.
    return std::max<uint32_t>(std::thread::hardware_concurrency(), 1);
}

// The std heap functions keep the greatest entry in front, so the comparison is reversed to bring
// the smallest round, order and sequence there.
bool quonStreamWorkers::Later(const Entry& a, const Entry& b) {
    if (a.round != b.round) return a.round > b.round;
    if (a.order != b.order) return a.order > b.order;
    return a.sequence > b.sequence;
}

bool quonStreamWorkers::Post(Task task, void* data, uint64_t order) {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_) return false;
    if (threads_.empty()) {
        for (uint32_t i = 0; i < ThreadCount(); ++i) {
            auto thread = std::make_unique<zcThread>();
            // A failed start is no error while at least one thread runs; the pool then works with
            // fewer.
            if (zcThread::Create(thread.get(), Procedure, this, 0) != 0) break;
            threads_.push_back(std::move(thread));
        }
        if (threads_.empty()) return false;
    }
    tasks_.push_back({task, data, CurrentRound(), order, ++sequence_});
    std::push_heap(tasks_.begin(), tasks_.end(), Later);
    wake_.notify_one();
    return true;
}

void quonStreamWorkers::Stop() {
    std::vector<std::unique_ptr<zcThread>> threads;
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        // The threads are moved out so that they can be joined without the lock, which they need
        // to finish.
        threads.swap(threads_);
        wake_.notify_all();
    }
    for (auto& thread : threads) thread->Join();
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = false;
}

void quonStreamWorkers::Procedure(void* self) {
    static_cast<quonStreamWorkers*>(self)->Run();
}

void quonStreamWorkers::Run() {
    zcThread::SetCurrentThreadName(kThreadName);
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;  // stopping, and nothing left to run
        std::pop_heap(tasks_.begin(), tasks_.end(), Later);
        const Entry entry = tasks_.back();
        tasks_.pop_back();
        // Other threads can take tasks, and tasks can post new ones, while this one runs.
        hold.unlock();
        entry.task(entry.data);
        hold.lock();
    }
}
