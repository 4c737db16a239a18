#include "quon/src/task_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/system/zc_system_info.h"
#include "core/zc/zc_sync.h"

namespace {

// Records the order in which tasks ran.
struct Journal {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::string> threadNames;
    std::atomic<int> count{0};
};

struct Task {
    Journal* journal;
    int id;
    static void Run(void* data) {
        Task* task = static_cast<Task*>(data);
        std::lock_guard<std::mutex> hold(task->journal->mutex);
        task->journal->order.push_back(task->id);
        task->journal->threadNames.push_back(zcThread::GetCurrentThreadName());
        ++task->journal->count;
    }
};

// Holds the single worker until opened.
struct Gate {
    Gate() {
        zcSyncEvent::Create(&started, true);
        zcSyncEvent::Create(&opened, true);
    }
    static void Wait(void* data) {
        Gate* gate = static_cast<Gate*>(data);
        gate->started.Set();
        gate->opened.Wait();
    }
    zcSyncEvent started;
    zcSyncEvent opened;
};

TEST(QuonTaskSchedulerTest, OneWorkerRunsInPostingOrderWithFrontPriority) {
    quonDefaultTaskScheduler* scheduler = quonDefaultTaskScheduler::Create();
    ASSERT_NE(scheduler, nullptr);
    ASSERT_TRUE(scheduler->CreateThreadPool(1, ~0ull, 4));
    Journal journal;
    Gate gate;
    scheduler->Post(Gate::Wait, &gate, 0);
    gate.started.Wait();  // the worker is busy from here on
    std::vector<Task> tasks;
    for (int i = 0; i < 8; ++i) tasks.push_back({&journal, i});
    scheduler->Post(Task::Run, &tasks[0], 0);
    scheduler->Post(Task::Run, &tasks[1], 2);
    scheduler->Post(Task::Run, &tasks[2], 1);  // before 0 and 1
    scheduler->Post(Task::Run, &tasks[3], 255);
    scheduler->Post(Task::Run, &tasks[4], 1);  // before everything queued now
    scheduler->Post(Task::Run, &tasks[5], 0);
    gate.opened.Set();
    quonDestroyTaskScheduler(scheduler);  // runs what is queued, then joins
    EXPECT_EQ(journal.order, (std::vector<int>{4, 2, 0, 1, 3, 5}));
    for (const std::string& name : journal.threadNames) EXPECT_EQ(name, "QUON Task Thread");
}

TEST(QuonTaskSchedulerTest, DestroyRunsEveryQueuedTask) {
    for (uint32_t threads : {1u, 3u}) {
        quonDefaultTaskScheduler* scheduler = quonDefaultTaskScheduler::Create();
        ASSERT_TRUE(scheduler->CreateThreadPool(threads, ~0ull, 0));
        Journal journal;
        std::vector<Task> tasks(2000, Task{&journal, 0});
        for (Task& task : tasks) scheduler->Post(Task::Run, &task, 0);
        quonDestroyTaskScheduler(scheduler);
        EXPECT_EQ(journal.count.load(), 2000) << threads << " workers";
    }
}

TEST(QuonTaskSchedulerTest, TasksPostFromWorkers) {
    quonDefaultTaskScheduler* scheduler = quonDefaultTaskScheduler::Create();
    ASSERT_TRUE(scheduler->CreateThreadPool(2, ~0ull, 4));
    struct Chain {
        quonTaskScheduler* scheduler;
        std::atomic<int> left{500};
        zcSyncEvent done;
        static void Step(void* data) {
            Chain* chain = static_cast<Chain*>(data);
            if (--chain->left > 0) {
                chain->scheduler->Post(Step, chain, chain->left % 2);
            } else {
                chain->done.Set();
            }
        }
    } chain;
    zcSyncEvent::Create(&chain.done, true);
    chain.scheduler = scheduler;
    scheduler->Post(Chain::Step, &chain, 0);
    EXPECT_TRUE(chain.done.Wait());
    EXPECT_EQ(chain.left.load(), 0);
    quonDestroyTaskScheduler(scheduler);
}

// A thread outside the pool posts a task whose end lets the scheduler be
// destroyed: the post must be done with the scheduler by then (the thread
// sanitizer reports a wake-up given after the scheduler is gone).
TEST(QuonTaskSchedulerTest, APostFromOutsideIsDoneBeforeItsTaskLetsTheSchedulerGo) {
    for (int round = 0; round < 20; ++round) {
        quonDefaultTaskScheduler* scheduler = quonDefaultTaskScheduler::Create();
        ASSERT_TRUE(scheduler->CreateThreadPool(1, ~0ull, 0));
        std::atomic<bool> ran{false};
        std::thread poster([&] {
            scheduler->Post(
                [](void* data) {
                    auto* flag = static_cast<std::atomic<bool>*>(data);
                    flag->store(true);
                    flag->notify_all();
                },
                &ran, 0);
        });
        ran.wait(false);
        quonDestroyTaskScheduler(scheduler);
        poster.join();
    }
}

TEST(QuonTaskSchedulerTest, ZeroThreadsMeansOnePerProcessor) {
    quonDefaultTaskScheduler* scheduler = quonDefaultTaskScheduler::Create();
    ASSERT_TRUE(scheduler->CreateThreadPool(0, ~0ull, 4));
    EXPECT_EQ(scheduler->ThreadCount(), zcGetSystemInfo().logicalProcessorCount);
    quonDestroyTaskScheduler(scheduler);

    quonDefaultTaskScheduler* idle = quonDefaultTaskScheduler::Create();
    quonDestroyTaskScheduler(idle);  // no threads: nothing to join
}

TEST(QuonTaskSchedulerTest, UserSchedulerForwardsAndReleases) {
    struct Calls {
        std::vector<std::pair<void*, uint32_t>> posts;
        void* postUser = nullptr;
        int releases = 0;
        void* releaseUser = nullptr;
    } calls;
    auto post = [](void* user, quonTaskFunction, void* data, uint32_t priority) {
        Calls* c = static_cast<Calls*>(user);
        c->postUser = user;
        c->posts.push_back({data, priority});
    };
    auto release = [](void* user) {
        Calls* c = static_cast<Calls*>(user);
        ++c->releases;
        c->releaseUser = user;
    };
    int token = 0;
    quonUserTaskScheduler* scheduler = quonCreateUserTaskScheduler(post, &calls, release, &calls);
    ASSERT_NE(scheduler, nullptr);
    scheduler->Post(Task::Run, &token, 1);
    scheduler->Post(Task::Run, &token, 7);
    ASSERT_EQ(calls.posts.size(), 2u);
    EXPECT_EQ(calls.posts[1], (std::pair<void*, uint32_t>{&token, 7}));
    EXPECT_EQ(calls.releases, 0);
    quonDestroyTaskScheduler(scheduler);
    EXPECT_EQ(calls.releases, 1);
    EXPECT_EQ(calls.releaseUser, &calls);

    quonDestroyTaskScheduler(quonCreateUserTaskScheduler(post, &calls, nullptr, nullptr));
    EXPECT_EQ(calls.releases, 1) << "no release callback, no call";
}

}  // namespace
