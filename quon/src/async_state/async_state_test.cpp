#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/zc/zc_sync.h"
#include "quon/src/async_state/async_op_registry.h"
#include "quon/src/async_state/async_state.h"
#include "quon/src/instance.h"
#include "quon/src/task_scheduler.h"
#include "quon/src/testing/container_fixtures.h"

namespace {

// What a test state does in its stages.
struct Script {
    int pollsBeforeDone = 0;      // stage 3 runs again this many times
    bool waitForGate = false;     // stage 3 starts outside work and sets pending
    zcSyncEvent* gate = nullptr;  // opened by the test: the work then queues stage 4
    quonResult failure = 0;       // answered by stage 4
    std::atomic<int> stageRuns{0};
    std::atomic<int> cancels{0};
    // The last reference of a state can be a stage task's, given back after
    // the state's lock, so after its result was collected: the tests wait
    // for the count they expect before the script leaves their stack.
    quon_testing::CompletionTally destroyed;
    std::mutex workersLock;
    std::vector<std::thread> workers;  // the outside work; joined by the test

    void JoinWorkers() {
        std::lock_guard<std::mutex> hold(workersLock);
        for (std::thread& worker : workers) worker.join();
        workers.clear();
    }
};

class TestState : public quonAsyncStagedState {
public:
    TestState(quonInstance* instance, quonAsyncCompletionCallback callback, void* userData,
              uint64_t opId, Script* script)
        : quonAsyncStagedState(instance, callback, userData, opId), script_(script) {}

    void Destroy() override {
        script_->destroyed.Add();
        DestroyState(this);
    }
    uint8_t GetOpType() override { return 99; }
    uint32_t GetResultValue() override { return 4242; }
    void Cancel() override {
        ++script_->cancels;
        if (waiting_) QueueFinish(QUON_RESULT_CANCELLED);
    }

    quonResult RunStage(uint32_t stage, bool* pending) override {
        ++script_->stageRuns;
        if (stage == 3) {
            if (script_->waitForGate) {
                *pending = true;
                waiting_ = true;
                nextStage = 4;
                AddRef();
                std::lock_guard<std::mutex> hold(script_->workersLock);
                script_->workers.emplace_back([this] {
                    script_->gate->Wait();
                    zcRWSpinLock* held = quonAsyncStateLock::Acquire(&lock);
                    if (this->pending && waiting_) {
                        waiting_ = false;
                        QueueStage(4);
                    }
                    quonAsyncStateLock::Release(held);
                    Release();
                });
                return 0;
            }
            if (polls_++ >= script_->pollsBeforeDone) nextStage = 4;
            return 0;
        }
        if (stage == 4) {
            if (script_->failure) return script_->failure;
            nextStage = kStageDone;
            return 0;
        }
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    void Finish(quonResult result) override {
        waiting_ = false;
        nextStage = kStageDone;
        Complete(result);
    }

private:
    Script* script_;
    int polls_ = 0;
    bool waiting_ = false;
};

class QuonAsyncStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(instance_.CreateDefaultScheduler(2, ~0ull, 4), QUON_RESULT_SUCCESS);
    }

    uint64_t Launch(Script* script, quonAsyncCompletionCallback callback = nullptr,
                    void* userData = nullptr) {
        zcWriteLockedRef<TestState> state =
            instance_.registry.Launch<TestState>(callback, userData, script);
        EXPECT_NE(state.object, nullptr);
        state.object->QueueStage(3);
        return state.object->opId;
    }

    quonInstance instance_;
};

TEST_F(QuonAsyncStateTest, IdsStartAtOneAndResultsAreCollectedOnce) {
    Script script;
    const uint64_t first = Launch(&script);
    const uint64_t second = Launch(&script);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    uint32_t value = 0;
    EXPECT_EQ(instance_.registry.WaitForResult(&value, first), QUON_RESULT_SUCCESS);
    EXPECT_EQ(value, 4242u);
    value = 7;
    EXPECT_EQ(instance_.registry.WaitForResult(&value, first), QUON_RESULT_INVALID_PARAMETER);
    EXPECT_EQ(value, 7u) << "an unknown id leaves the value alone";
    EXPECT_EQ(instance_.registry.WaitForResult(nullptr, second), QUON_RESULT_SUCCESS);
    EXPECT_EQ(Launch(&script), 3u) << "ids are never reused";
    instance_.registry.CancelAll();
    EXPECT_EQ(instance_.registry.Count(), 0u);
    script.destroyed.AwaitCount(3);
    EXPECT_EQ(script.destroyed.Count(), 3);
}

TEST_F(QuonAsyncStateTest, PollingStageRunsAgainAndFailuresFinish) {
    Script script;
    script.pollsBeforeDone = 5;
    script.failure = QUON_RESULT_DATA_ERROR;
    const uint64_t id = Launch(&script);
    EXPECT_EQ(instance_.registry.WaitForResult(nullptr, id), QUON_RESULT_DATA_ERROR);
    EXPECT_EQ(script.stageRuns.load(), 6 + 1);
    script.destroyed.AwaitCount(1);
}

TEST_F(QuonAsyncStateTest, WaitingThreadSeesCompletionAndCallback) {
    zcSyncEvent gate;
    zcSyncEvent::Create(&gate, true);
    Script script;
    script.waitForGate = true;
    script.gate = &gate;
    struct Observed {
        quonInstance* instance = nullptr;
        uint64_t opId = 0;
        bool sawComplete = false;
    } observed;
    auto callback = [](void* user, quonInstance* instance, uint64_t opId) {
        Observed* o = static_cast<Observed*>(user);
        o->instance = instance;
        o->opId = opId;
        // The completion runs under the state's own lock on this thread: a
        // shared look-up of the same operation must not wait for it.
        zcReadLockedRef<quonAsyncState> self = instance->LockAsyncOperation(opId);
        o->sawComplete = self.object && !self.object->pending;
    };
    const uint64_t id = Launch(&script, callback, &observed);
    EXPECT_FALSE(quonIsAsyncOpComplete(&instance_, id));
    std::thread opener([&gate] { gate.Set(); });
    uint32_t value = 0;
    EXPECT_EQ(instance_.registry.WaitForResult(&value, id), QUON_RESULT_SUCCESS);
    opener.join();
    EXPECT_EQ(value, 4242u);
    EXPECT_EQ(observed.instance, &instance_);
    EXPECT_EQ(observed.opId, id);
    EXPECT_TRUE(observed.sawComplete);
    EXPECT_EQ(instance_.registry.Count(), 0u);
    script.JoinWorkers();
    script.destroyed.AwaitCount(1);
    EXPECT_EQ(script.destroyed.Count(), 1);
}

TEST_F(QuonAsyncStateTest, CancellationReachesPendingStatesOnly) {
    zcSyncEvent gate;
    zcSyncEvent::Create(&gate, true);
    Script waiting;
    waiting.waitForGate = true;
    waiting.gate = &gate;
    const uint64_t pendingId = Launch(&waiting);
    Script quick;
    zcSyncEvent completed;
    zcSyncEvent::Create(&completed, true);
    const uint64_t doneId = Launch(
        &quick,
        [](void* event, quonInstance*, uint64_t) { static_cast<zcSyncEvent*>(event)->Set(); },
        &completed);
    completed.Wait();
    EXPECT_TRUE(quonIsAsyncOpComplete(&instance_, doneId));

    const uint64_t ids[] = {doneId, 999, pendingId, pendingId};
    instance_.ScheduleCancel(ids, 4);
    EXPECT_EQ(instance_.registry.WaitForResult(nullptr, pendingId), QUON_RESULT_CANCELLED);
    EXPECT_EQ(waiting.cancels.load(), 1) << "Cancel runs once per state";
    EXPECT_EQ(instance_.registry.WaitForResult(nullptr, doneId), QUON_RESULT_SUCCESS)
        << "a completed operation keeps its result";
    gate.Set();  // the outside work finds the state finished
    waiting.JoinWorkers();
    waiting.destroyed.AwaitCount(1);
    EXPECT_EQ(waiting.destroyed.Count(), 1);
    quick.destroyed.AwaitCount(1);
}

// Hands tasks to another scheduler, but refuses the front-priority ones
// (cancellations) as a scheduler out of memory would.
class FrontRefusingScheduler : public quonTaskScheduler {
public:
    explicit FrontRefusingScheduler(quonTaskScheduler* inner) : inner_(inner) {}
    bool Post(quonTaskFunction task, void* data, uint32_t priority) override {
        return priority != kPriorityFront && inner_->Post(task, data, priority);
    }

private:
    quonTaskScheduler* inner_;
};

// Refuses every allocation made on the thread that installed it; the
// scheduler's workers, which may allocate at the same time, are served as
// usual, so only the call under test sees the failure.
thread_local bool t_refuseAllocations = false;

void* RefuseAllocation(void*, void* block, uint32_t size, uint32_t alignment, uint32_t persistent,
                       const char* file, uint32_t line) {
    if (size != 0 && t_refuseAllocations) return nullptr;
    return quonDefaultAllocationHook(nullptr, block, size, alignment, persistent, file, line);
}

TEST_F(QuonAsyncStateTest, TasksThatCannotBeQueuedAreNotLost) {
    // No memory for a queue node: the stage never runs and the state ends
    // with a failure at once, instead of leaving its waiters waiting.
    // The refusing hooks are installed once, before any task runs, and taken
    // away once the scheduler's threads are joined: they allocate and free
    // through the hooks meanwhile. Only the thread-local flag refuses.
    quonPersistentMemoryAllocator* persistent = quonGetPersistentAllocator();
    quonTemporaryMemoryAllocator* temporary = quonGetTemporaryAllocator();
    persistent->hook = RefuseAllocation;
    temporary->hook = RefuseAllocation;
    Script unqueued;
    uint64_t unqueuedId = 0;
    {
        zcWriteLockedRef<TestState> state =
            instance_.registry.Launch<TestState>(nullptr, nullptr, &unqueued);
        ASSERT_NE(state.object, nullptr);
        unqueuedId = state.object->opId;
        t_refuseAllocations = true;
        state.object->QueueStage(3);
        t_refuseAllocations = false;
    }
    ASSERT_TRUE(quonIsAsyncOpComplete(&instance_, unqueuedId));
    EXPECT_EQ(instance_.registry.WaitForResult(nullptr, unqueuedId), QUON_RESULT_UNKNOWN_FAILURE);
    EXPECT_EQ(unqueued.stageRuns.load(), 0);
    EXPECT_EQ(unqueued.destroyed.Count(), 1) << "the task's reference was given back";

    // A cancellation the scheduler refuses runs on the caller's thread.
    zcSyncEvent gate;
    zcSyncEvent::Create(&gate, true);
    Script waiting;
    waiting.waitForGate = true;
    waiting.gate = &gate;
    const uint64_t pendingId = Launch(&waiting);
    quonTaskScheduler* own = instance_.taskScheduler;
    FrontRefusingScheduler refusing(own);
    instance_.taskScheduler = &refusing;
    quonCancelAsyncOp(&instance_, pendingId);
    EXPECT_EQ(waiting.cancels.load(), 1) << "cancelled before the call returned";
    instance_.taskScheduler = own;
    quonCancelAsyncOp(&instance_, pendingId);  // nothing more to do: the flag is set
    EXPECT_EQ(instance_.registry.WaitForResult(nullptr, pendingId), QUON_RESULT_CANCELLED);

    // So does one whose task record cannot be allocated.
    Script second;
    second.waitForGate = true;
    second.gate = &gate;
    const uint64_t secondId = Launch(&second);
    t_refuseAllocations = true;
    quonCancelAsyncOp(&instance_, secondId);
    t_refuseAllocations = false;
    EXPECT_EQ(second.cancels.load(), 1) << "cancelled before the call returned";
    quonCancelAsyncOp(&instance_, secondId);
    EXPECT_EQ(instance_.registry.WaitForResult(nullptr, secondId), QUON_RESULT_CANCELLED);
    EXPECT_EQ(second.cancels.load(), 1);
    gate.Set();
    waiting.JoinWorkers();
    second.JoinWorkers();
    quonDestroyTaskScheduler(instance_.taskScheduler);
    instance_.taskScheduler = nullptr;
    persistent->hook = quonDefaultAllocationHook;
    temporary->hook = quonDefaultAllocationHook;
}

// Counts the tasks posted through it.
class CountingScheduler : public quonTaskScheduler {
public:
    explicit CountingScheduler(quonTaskScheduler* inner) : inner_(inner) {}
    bool Post(quonTaskFunction task, void* data, uint32_t priority) override {
        ++posts;
        return inner_->Post(task, data, priority);
    }
    std::atomic<int> posts{0};

private:
    quonTaskScheduler* inner_;
};

// Two completions that each queue the state (as parallel child operations
// do) leave one task: a second would run the stage that follows before the
// work it waits for is done.
TEST_F(QuonAsyncStateTest, QueueingAQueuedStateMovesItsStageOnly) {
    quonTaskScheduler* own = instance_.taskScheduler;
    CountingScheduler counting(own);
    instance_.taskScheduler = &counting;
    Script script;
    uint64_t id = 0;
    {
        zcWriteLockedRef<TestState> state =
            instance_.registry.Launch<TestState>(nullptr, nullptr, &script);
        ASSERT_NE(state.object, nullptr);
        id = state.object->opId;
        state.object->QueueStage(3);
        state.object->QueueStage(4);
        EXPECT_EQ(counting.posts.load(), 1);
    }
    EXPECT_EQ(instance_.registry.WaitForResult(nullptr, id), QUON_RESULT_SUCCESS);
    EXPECT_EQ(script.stageRuns.load(), 1) << "only stage 4 ran";
    script.destroyed.AwaitCount(1);
    instance_.taskScheduler = own;
}

TEST_F(QuonAsyncStateTest, CancelAllWaitsForEveryOperation) {
    instance_.registry.CancelAll();  // empty: returns at once
    zcSyncEvent gate;
    zcSyncEvent::Create(&gate, true);
    Script script;
    script.waitForGate = true;
    script.gate = &gate;
    for (int i = 0; i < 5; ++i) Launch(&script);
    Script quick;
    Launch(&quick);
    instance_.registry.CancelAll();
    EXPECT_EQ(instance_.registry.Count(), 0u);
    EXPECT_EQ(script.cancels.load(), 5);
    quick.destroyed.AwaitCount(1);
    gate.Set();
    script.JoinWorkers();
    script.destroyed.AwaitCount(5);
    EXPECT_EQ(script.destroyed.Count(), 5) << "the last reference goes with the outside work";
}

}  // namespace
