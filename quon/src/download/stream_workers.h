#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/zc/zc_thread.h"

// A small pool of threads that take the work of received download data off
// the downloader's thread: a batch download hands each received piece to the
// pool, where its files' streamers verify, decode and store it, while the
// downloader goes on receiving. Callers that need one task after another (a
// batch's pieces) chain them themselves. The threads start with the first
// task and stop in Stop.
//
// Each task carries the order of the request it serves (NextOrder, taken
// when the request is submitted), and the threads run the earliest request's
// tasks first. When the threads are what holds the install back, the oldest
// request's bytes are then handled as they come while the younger ones wait
// (their transfers held by the batch's back-pressure), so the requests end
// one after another and the files of one are finished while the next ones
// stream, instead of every request ending at once with every file finished
// in one tail. No task waits on younger ones for long: tasks are taken in
// rounds of kRoundMilliseconds, those posted in an earlier round before any
// posted later, so a held transfer is served again within about a round.
class quonStreamWorkers {
public:
    using Task = void (*)(void* data);

    static constexpr uint32_t kRoundMilliseconds = 2000;

    quonStreamWorkers() = default;
    ~quonStreamWorkers();
    quonStreamWorkers(const quonStreamWorkers&) = delete;
    quonStreamWorkers& operator=(const quonStreamWorkers&) = delete;

    // The order of a request submitted now: later requests get larger ones.
    uint64_t NextOrder() { return nextOrder_.fetch_add(1, std::memory_order_relaxed) + 1; }

    // False when no thread runs or can be started (stopping, or a failed
    // start): the caller then runs the task itself.
    bool Post(Task task, void* data, uint64_t order = 0);
    // Runs the tasks already posted, then ends and joins the threads; a
    // later Post starts them again.
    void Stop();

    // How many threads the pool starts: one per processor.
    static uint32_t ThreadCount();

private:
    struct Entry {
        Task task;
        void* data;
        uint64_t round;     // the round it was posted in
        uint64_t order;     // its request's
        uint64_t sequence;  // posting order, among equals
    };
    // The heap's order: the entry that runs later compares greater.
    static bool Later(const Entry& a, const Entry& b);
    static void Procedure(void* self);
    void Run();

    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<Entry> tasks_;  // a heap
    uint64_t sequence_ = 0;
    std::atomic<uint64_t> nextOrder_{0};
    std::vector<std::unique_ptr<zcThread>> threads_;
    bool stopping_ = false;
};
