#include "quon/src/download/stream_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    std::atomic<int> ran{0};

    static void Wait(void* data) {
        auto* g = static_cast<Gate*>(data);
        std::unique_lock<std::mutex> hold(g->lock);
        g->changed.wait(hold, [g] { return g->open; });
        ++g->ran;
    }
    static void Count(void* data) { ++static_cast<Gate*>(data)->ran; }
};

// Stop runs every task already posted, also those queued behind busy
// threads, before it returns; the pool starts again with the next task.
TEST(StreamWorkers, StopRunsThePostedTasksAndThePoolStartsAgain) {
    quonStreamWorkers workers;
    Gate gate;
    const uint32_t threads = quonStreamWorkers::ThreadCount();
    for (uint32_t i = 0; i < threads; ++i) ASSERT_TRUE(workers.Post(Gate::Wait, &gate));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(workers.Post(Gate::Count, &gate));
    {
        std::lock_guard<std::mutex> hold(gate.lock);
        gate.open = true;
    }
    gate.changed.notify_all();
    workers.Stop();
    EXPECT_EQ(gate.ran.load(), static_cast<int>(threads) + 50);

    ASSERT_TRUE(workers.Post(Gate::Count, &gate));
    workers.Stop();
    EXPECT_EQ(gate.ran.load(), static_cast<int>(threads) + 51);
}

}  // namespace
