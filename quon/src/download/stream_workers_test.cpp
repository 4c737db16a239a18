#include "quon/src/download/stream_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/zc/zc_clock.h"

namespace {

struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    std::atomic<int> ran{0};

    // Counted when it starts, then waits for the gate to open.
    static void Wait(void* data) {
        auto* g = static_cast<Gate*>(data);
        ++g->ran;
        std::unique_lock<std::mutex> hold(g->lock);
        g->changed.wait(hold, [g] { return g->open; });
    }
    static void Count(void* data) { ++static_cast<Gate*>(data)->ran; }
    void Open() {
        {
            std::lock_guard<std::mutex> hold(lock);
            open = true;
        }
        changed.notify_all();
    }
};

// Stop runs every task already posted, also those queued behind busy
// threads, before it returns; the pool starts again with the next task.
TEST(StreamWorkers, StopRunsThePostedTasksAndThePoolStartsAgain) {
    quonStreamWorkers workers;
    Gate gate;
    const uint32_t threads = quonStreamWorkers::ThreadCount();
    for (uint32_t i = 0; i < threads; ++i) ASSERT_TRUE(workers.Post(Gate::Wait, &gate));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(workers.Post(Gate::Count, &gate));
    gate.Open();
    workers.Stop();
    EXPECT_EQ(gate.ran.load(), static_cast<int>(threads) + 50);

    ASSERT_TRUE(workers.Post(Gate::Count, &gate));
    workers.Stop();
    EXPECT_EQ(gate.ran.load(), static_cast<int>(threads) + 51);
}

// Every thread but one held on `rest`, and the last one on `first`, so that
// once `first` opens the tasks posted meanwhile run one at a time, in the
// order the pool takes them.
struct OneFreeThread {
    quonStreamWorkers workers;
    Gate first, rest;
    std::mutex lock;
    std::vector<int> ran;

    struct Recorded {
        OneFreeThread* pool;
        int id;
    };
    static void Record(void* data) {
        auto* r = static_cast<Recorded*>(data);
        std::lock_guard<std::mutex> hold(r->pool->lock);
        r->pool->ran.push_back(r->id);
    }
    // Occupies every thread; true once all of them wait.
    bool Hold() {
        const uint32_t threads = quonStreamWorkers::ThreadCount();
        if (!workers.Post(Gate::Wait, &first)) return false;
        for (uint32_t i = 1; i < threads; ++i)
            if (!workers.Post(Gate::Wait, &rest)) return false;
        for (int spins = 0; first.ran + rest.ran < static_cast<int>(threads); ++spins) {
            if (spins == 5000) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Lets the one thread run the `count` tasks posted, then every thread;
    // answers the order they ran in.
    std::vector<int> Release(size_t count) {
        std::thread opener([this, count] {
            for (;;) {
                {
                    std::lock_guard<std::mutex> hold(lock);
                    if (ran.size() == count) break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            rest.Open();
        });
        first.Open();
        workers.Stop();  // returns once every task ran and `rest` opened
        opener.join();
        return ran;
    }
    // A test that ends early leaves no thread held.
    ~OneFreeThread() {
        first.Open();
        rest.Open();
        workers.Stop();
    }
};

// Waits until a round has a good part left, so that tasks posted at once
// share their round.
void AwayFromARoundsEnd() {
    const uint64_t ms = static_cast<uint64_t>(zcGetMonotonicTimeNs()) / 1000000;
    const uint64_t left =
        quonStreamWorkers::kRoundMilliseconds - ms % quonStreamWorkers::kRoundMilliseconds;
    if (left < 200) std::this_thread::sleep_for(std::chrono::milliseconds(left + 10));
}

// With the threads busy, the tasks of earlier requests run first, whatever
// the order they were posted in; a request's own tasks run in posting order.
TEST(StreamWorkers, EarlierRequestsTasksRunFirst) {
    OneFreeThread pool;
    ASSERT_TRUE(pool.Hold());
    AwayFromARoundsEnd();
    const uint64_t first = pool.workers.NextOrder();
    const uint64_t second = pool.workers.NextOrder();
    const uint64_t third = pool.workers.NextOrder();
    ASSERT_LT(first, second);
    OneFreeThread::Recorded tasks[] = {{&pool, 30}, {&pool, 20}, {&pool, 10},
                                       {&pool, 31}, {&pool, 11}, {&pool, 21}};
    const uint64_t orders[] = {third, second, first, third, first, second};
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(pool.workers.Post(OneFreeThread::Record, &tasks[i], orders[i]));
    EXPECT_EQ(pool.Release(6), (std::vector<int>{10, 11, 20, 21, 30, 31}));
}

// A task of a younger request waits on older ones for about a round at
// most: one posted a round earlier runs before an older request's task
// posted now.
TEST(StreamWorkers, ATaskPostedARoundEarlierRunsBeforeOlderRequestsLaterOnes) {
    OneFreeThread pool;
    ASSERT_TRUE(pool.Hold());
    const uint64_t older = pool.workers.NextOrder();
    const uint64_t younger = pool.workers.NextOrder();
    OneFreeThread::Recorded waiting{&pool, 2}, late{&pool, 1};
    ASSERT_TRUE(pool.workers.Post(OneFreeThread::Record, &waiting, younger));
    std::this_thread::sleep_for(
        std::chrono::milliseconds(quonStreamWorkers::kRoundMilliseconds + 20));
    ASSERT_TRUE(pool.workers.Post(OneFreeThread::Record, &late, older));
    EXPECT_EQ(pool.Release(2), (std::vector<int>{2, 1}));
}

}  // namespace
