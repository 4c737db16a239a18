#include "core/thread/thread_pool.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/thread_id.h"

namespace Korvalen::Thread {
namespace {

// The ids of this process's threads whose kernel name is the workers' (cut
// to 15 bytes).
std::set<std::string> WorkerThreads() {
    std::set<std::string> ids;
    DIR* dir = ::opendir("/proc/self/task");
    while (dirent* e = dir ? ::readdir(dir) : nullptr) {
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(in, name) && name == "Korvalen Thread") ids.insert(e->d_name);
    }
    if (dir) ::closedir(dir);
    return ids;
}

// How many of `ids` are still threads of this process.
size_t Alive(const std::set<std::string>& ids) {
    const std::set<std::string> now = WorkerThreads();
    size_t alive = 0;
    for (const std::string& id : ids) alive += now.count(id);
    return alive;
}

// Waits for the event at most 10 s: a pool that lost a job fails the test
// within seconds instead of hanging the run. The jobs still hold the test's
// gates then, so the test program ends at once.
void Await(Lock::Event& event, const char* what) {
    if (event.Wait(10000)) return;
    std::fprintf(stderr, "gave up after 10 s waiting for %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// A job that waits until the test lets it go.
struct Gate {
    Lock::Event started, release, done;
    std::atomic<int> finished{0};
    static int Run(void* p) {
        auto* g = static_cast<Gate*>(p);
        g->started.Set();
        Await(g->release, "the test to release a job");
        g->finished.fetch_add(1);
        g->done.Set();  // the last touch of the gate
        return 0;
    }
};

// Hands the job over, retrying while the only worker is still on its way back
// to the idle list (10 s at most).
void RunWhenIdle(ThreadPool* pool, Procedure procedure, void* data) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!RunOnPool(pool, procedure, data)) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no worker came back";
        std::this_thread::yield();
    }
}

TEST(ThreadPool, DefaultPoolGrowsWhenItsWorkerIsBusy) {
    Gate first, second;
    ASSERT_TRUE(RunOnPool(nullptr, Gate::Run, &first));
    ThreadPool* pool = GetDefaultPool();
    ASSERT_NE(pool, nullptr);
    Await(first.started, "a job to start");
    ASSERT_TRUE(RunOnPool(nullptr, Gate::Run, &second));
    Await(second.started, "a job to start");
    {
        Lock::ScopedLock hold(pool->lock);
        EXPECT_EQ(pool->allWorkers.size(), 2u);
        EXPECT_EQ(pool->maximum, 0u);
        EXPECT_EQ(pool->defaultAffinity.mode, 1);
    }
    first.release.Set();
    second.release.Set();
    Await(first.done, "a job to finish");
    Await(second.done, "a job to finish");
}

TEST(ThreadPool, AtItsMaximumThePoolRefusesInsteadOfWaiting) {
    auto* pool = new ThreadPool(1, 2, Affinity{1, 0});
    Gate a, b, c;
    ASSERT_TRUE(RunOnPool(pool, Gate::Run, &a));
    ASSERT_TRUE(RunOnPool(pool, Gate::Run, &b));
    Await(a.started, "a job to start");
    Await(b.started, "a job to start");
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
    Await(before.done, "a job to finish");
    EXPECT_EQ(before.state, 1);
    EXPECT_STREQ(before.name.c_str(), "");
    PoolWorker* worker = pool->allWorkers[0];
    EXPECT_NE(before.current, worker->thread);

    Lock::Event meddled;
    RunWhenIdle(pool, Meddle, &meddled);
    Await(meddled, "a job to finish");
    JobView after;
    RunWhenIdle(pool, Observe, &after);
    Await(after.done, "a job to finish");
    EXPECT_EQ(after.processors, before.processors);
    if (::geteuid() == 0) {  // raising a priority again needs the privilege
        EXPECT_EQ(after.priority, before.priority);
    }
    ThreadPool::Destroy(pool);
}

struct ThreadOfJob {
    uint32_t threadId = 0;
    Lock::Event done;
    static int Run(void* p) {
        auto* job = static_cast<ThreadOfJob*>(p);
        job->threadId = platform::CurrentThreadId();
        job->done.Set();
        return 0;
    }
};

// Idle workers are a stack: a job goes to the worker that became idle last.
TEST(ThreadPool, TheLastIdleWorkerIsReusedFirst) {
    auto* pool = new ThreadPool(3, 0, Affinity{1, 0});
    auto allIdle = [&] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                Lock::ScopedLock hold(pool->lock);
                if (pool->idleWorkers.size() == 3) return true;
            }
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::yield();
        }
    };
    ASSERT_TRUE(allIdle());
    uint32_t lastStarted;
    {
        Lock::ScopedLock hold(pool->lock);
        lastStarted = pool->idleWorkers.back()->thread->threadId.load();
    }
    ThreadOfJob first, second;
    ASSERT_TRUE(RunOnPool(pool, ThreadOfJob::Run, &first));
    Await(first.done, "a job to finish");
    EXPECT_EQ(first.threadId, lastStarted);
    ASSERT_TRUE(allIdle());
    ASSERT_TRUE(RunOnPool(pool, ThreadOfJob::Run, &second));
    Await(second.done, "a job to finish");
    EXPECT_EQ(second.threadId, first.threadId);
    ThreadPool::Destroy(pool);
}

TEST(ThreadPool, DestroyWaitsForBusyJobsAndEndsEveryWorker) {
    // The pool's own workers, told apart by their thread ids: workers of
    // pools that earlier tests destroyed may still be ending, and the
    // default pool's may come and go.
    const std::set<std::string> before = WorkerThreads();
    auto* pool = new ThreadPool(3, 0, Affinity{1, 0});
    Gate busy;
    ASSERT_TRUE(RunOnPool(pool, Gate::Run, &busy));
    Await(busy.started, "a job to start");
    std::set<std::string> mine;
    for (const std::string& id : WorkerThreads())
        if (before.count(id) == 0) mine.insert(id);
    EXPECT_EQ(mine.size(), 3u);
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
    size_t left = Alive(mine);
    for (int i = 0; i < 2000 && left != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        left = Alive(mine);
    }
    EXPECT_EQ(left, 0u);
}

}  // namespace
}  // namespace Korvalen::Thread
