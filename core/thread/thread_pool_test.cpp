#include "core/thread/thread_pool.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace Korvalen::Thread {
namespace {

// Threads of this process whose kernel name is the workers' (cut to 15 bytes).
int CountWorkerThreads() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/task");
    while (dirent* e = dir ? ::readdir(dir) : nullptr) {
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(in, name) && name == "Korvalen Thread") ++count;
    }
    if (dir) ::closedir(dir);
    return count;
}

// A job that waits until the test lets it go.
struct Gate {
    Lock::Event started, release, done;
    std::atomic<int> finished{0};
    static int Run(void* p) {
        auto* g = static_cast<Gate*>(p);
        g->started.Set();
        g->release.Wait();
        g->finished.fetch_add(1);
        g->done.Set();  // the last touch of the gate
        return 0;
    }
};

// Hands the job over, retrying while the only worker is still on its way back
// to the idle list.
void RunWhenIdle(ThreadPool* pool, Procedure procedure, void* data) {
    while (!RunOnPool(pool, procedure, data)) std::this_thread::yield();
}

TEST(ThreadPool, DefaultPoolGrowsWhenItsWorkerIsBusy) {
    Gate first, second;
    ASSERT_TRUE(RunOnPool(nullptr, Gate::Run, &first));
    ThreadPool* pool = GetDefaultPool();
    ASSERT_NE(pool, nullptr);
    first.started.Wait();
    ASSERT_TRUE(RunOnPool(nullptr, Gate::Run, &second));
    second.started.Wait();
    {
        Lock::ScopedLock hold(pool->lock);
        EXPECT_EQ(pool->allWorkers.size(), 2u);
        EXPECT_EQ(pool->maximum, 0u);
        EXPECT_EQ(pool->defaultAffinity.mode, 1);
    }
    first.release.Set();
    second.release.Set();
    first.done.Wait();
    second.done.Wait();
}

TEST(ThreadPool, AtItsMaximumThePoolRefusesInsteadOfWaiting) {
    auto* pool = new ThreadPool(1, 2, Affinity{1, 0});
    Gate a, b, c;
    ASSERT_TRUE(RunOnPool(pool, Gate::Run, &a));
    ASSERT_TRUE(RunOnPool(pool, Gate::Run, &b));
    a.started.Wait();
    b.started.Wait();
    EXPECT_FALSE(RunOnPool(pool, Gate::Run, &c));
    EXPECT_FALSE(RunOnPool(pool, nullptr, &c));
    a.release.Set();
    b.release.Set();
    ThreadPool::Destroy(pool);
    EXPECT_EQ(a.finished + b.finished, 2);
    EXPECT_EQ(c.finished, 0);

    auto* empty = new ThreadPool(0, 0, Affinity{1, 0});
    EXPECT_FALSE(RunOnPool(empty, Gate::Run, &c));
    ThreadPool::Destroy(empty);
    EXPECT_TRUE(ThreadPool::Destroy(nullptr));
}

struct JobView {
    ThreadRecord* current = nullptr;
    int32_t state = 0;
    std::string name;
    int priority = -2;
    int processors = 0;
    Lock::Event done;
};

int Observe(void* p) {
    auto* v = static_cast<JobView*>(p);
    v->current = GetCurrent();
    v->state = v->current->state.load();
    v->name = v->current->Name();
    v->priority = GetPriority(v->current);
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    v->processors = CPU_COUNT(&set);
    v->done.Set();
    return 0;
}

int Meddle(void* p) {
    // Lower the priority and pin to one processor; the pool must undo both.
    SetPriority(GetCurrent(), kPriorityLowest);
    SetAffinity(GetCurrent(), Affinity{0, 0});
    static_cast<Lock::Event*>(p)->Set();
    return 0;
}

TEST(ThreadPool, AJobSeesItsOwnRecordAndCannotChangeTheNextJobsThread) {
    auto* pool = new ThreadPool(1, 1, Affinity{1, 0});
    JobView before;
    ASSERT_TRUE(RunOnPool(pool, Observe, &before));
    before.done.Wait();
    EXPECT_EQ(before.state, 1);
    EXPECT_STREQ(before.name.c_str(), "");
    PoolWorker* worker = pool->allWorkers[0];
    EXPECT_NE(before.current, worker->thread);

    Lock::Event meddled;
    RunWhenIdle(pool, Meddle, &meddled);
    meddled.Wait();
    JobView after;
    RunWhenIdle(pool, Observe, &after);
    after.done.Wait();
    EXPECT_EQ(after.processors, before.processors);
    if (::geteuid() == 0) {  // raising a priority again needs the privilege
        EXPECT_EQ(after.priority, before.priority);
    }
    ThreadPool::Destroy(pool);
}

TEST(ThreadPool, DestroyWaitsForBusyJobsAndEndsEveryWorker) {
    const int before = CountWorkerThreads();
    auto* pool = new ThreadPool(3, 0, Affinity{1, 0});
    Gate busy;
    ASSERT_TRUE(RunOnPool(pool, Gate::Run, &busy));
    busy.started.Wait();
    EXPECT_EQ(CountWorkerThreads(), before + 3);
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        ThreadPool::Destroy(pool);
        destroyed = true;
    });
    EXPECT_FALSE(destroyed.load());
    busy.release.Set();
    destroyer.join();
    EXPECT_EQ(busy.finished.load(), 1);
    // Each worker's procedure has returned; the detached kernel threads are
    // gone a moment later and cannot be waited for directly.
    int left = CountWorkerThreads();
    for (int i = 0; i < 2000 && left != before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        left = CountWorkerThreads();
    }
    EXPECT_EQ(left, before);
}

}  // namespace
}  // namespace Korvalen::Thread
