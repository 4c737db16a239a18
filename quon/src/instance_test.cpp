#include "quon/src/instance.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "core/log/log_capture_for_test.h"
#include "core/system/zc_system_info.h"
#include "core/zc/zc_sync.h"
#include "quon/src/instance_initialize_state.h"
#include "quon/src/memory.h"

namespace {

// An embedding program's scheduler: tasks wait in a list until the test runs them.
struct HeldTasks {
    struct Task {
        quonTaskFunction function;
        void* data;
        uint32_t priority;
    };
    std::deque<Task> tasks;
    int releases = 0;

    static void Post(void* user, quonTaskFunction function, void* data, uint32_t priority) {
        HeldTasks* self = static_cast<HeldTasks*>(user);
        if (priority == 1) {
            self->tasks.push_front({function, data, priority});
        } else {
            self->tasks.push_back({function, data, priority});
        }
    }
    static void Release(void* user) { ++static_cast<HeldTasks*>(user)->releases; }
    void RunAll() {
        while (!tasks.empty()) {
            Task task = tasks.front();
            tasks.pop_front();
            task.function(task.data);
        }
    }
    void Install(quonInstanceParams* params) {
        params->taskPostCallback = Post;
        params->taskPostUserData = this;
        params->taskReleaseCallback = Release;
        params->taskReleaseUserData = this;
    }
};

// An embedding program's scheduler with its own thread that waits for a gate.
struct GatedExecutor {
    GatedExecutor() {
        zcSyncEvent::Create(&gate, true);
        worker = std::thread([this] {
            gate.Wait();
            std::unique_lock<std::mutex> hold(mutex);
            for (;;) {
                wake.wait(hold, [this] { return stop || !tasks.empty(); });
                if (tasks.empty()) return;
                auto task = tasks.front();
                tasks.pop_front();
                hold.unlock();
                task.first(task.second);
                hold.lock();
            }
        });
    }
    ~GatedExecutor() {
        {
            std::lock_guard<std::mutex> hold(mutex);
            stop = true;
        }
        gate.Set();
        wake.notify_all();
        worker.join();
    }
    static void Post(void* user, quonTaskFunction function, void* data, uint32_t) {
        GatedExecutor* self = static_cast<GatedExecutor*>(user);
        std::lock_guard<std::mutex> hold(self->mutex);
        self->tasks.push_back({function, data});
        self->wake.notify_all();
    }

    zcSyncEvent gate;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<quonTaskFunction, void*>> tasks;
    bool stop = false;
    std::thread worker;
};

// Refuses the persistent allocations of one size, so that one object of the
// instance cannot be made.
struct RefusePersistentSize {
    explicit RefusePersistentSize(uint32_t size) : size(size) {
        quonPersistentMemoryAllocator* persistent = quonGetPersistentAllocator();
        persistent->hook = Hook;
        persistent->userData = this;
    }
    ~RefusePersistentSize() {
        quonPersistentMemoryAllocator* persistent = quonGetPersistentAllocator();
        persistent->hook = quonDefaultAllocationHook;
        persistent->userData = nullptr;
    }
    static void* Hook(void* user, void* block, uint32_t size, uint32_t alignment,
                      uint32_t persistent, const char* file, uint32_t line) {
        if (block == nullptr && size == static_cast<RefusePersistentSize*>(user)->size) {
            return nullptr;
        }
        return quonDefaultAllocationHook(nullptr, block, size, alignment, persistent, file, line);
    }
    uint32_t size;
};

TEST(QuonInstanceTest, WithoutASchedulerTheInitialisationFailsAndCancellingIsSafe) {
    HeldTasks held;
    quonInstanceParams params;
    held.Install(&params);
    quonInstance* instance = nullptr;
    uint64_t id = 0;
    {
        RefusePersistentSize refuse(sizeof(quonUserTaskScheduler));
        id = quonCreateInstance(&instance, &params);
    }
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->taskScheduler, nullptr);
    EXPECT_TRUE(quonIsAsyncOpComplete(instance, id));
    quonCancelAsyncOp(instance, id);  // nothing can run a task: cancels in place
    EXPECT_EQ(quonGetAsyncOpResult(instance, nullptr, id), QUON_RESULT_UNKNOWN_FAILURE)
        << "a completed operation keeps its result";
    quonDestroyInstance(instance);
    EXPECT_EQ(held.releases, 0) << "no scheduler was made, so none is released";
}

TEST(QuonInstanceTest, StorageDirectoryLengthInUtf16Units) {
    // "/" + 205 ASCII bytes + an e-acute (2 bytes, 1 unit) + a face emoji (4
    // bytes, 2 units) + the terminator: 1 + 205 + 1 + 2 + 1 = 210 units.
    const std::string base = "/" + std::string(205, 'a') + "\xC3\xA9" + "\xF0\x9F\x98\x80";
    struct Case {
        std::string path;
        bool accepted;
    };
    const Case cases[] = {
        {base + "bb", true},    // 212 units with the terminator
        {base + "bbb", false},  // 213
    };
    tarn::log::LogCapture log;
    for (const Case& c : cases) {
        log.Clear();
        quonInstanceParams params;
        params.storageDirectory = c.path.c_str();
        quonInstance* instance = nullptr;
        const uint64_t id = quonCreateInstance(&instance, &params);
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(id, 1u);
        const quonResult result = quonGetAsyncOpResult(instance, nullptr, id);
        if (c.accepted) {
            EXPECT_NE(result, QUON_RESULT_PATH_TOO_LONG);
            EXPECT_EQ(std::string(instance->storageDirectory.CStr()), c.path);
        } else {
            EXPECT_EQ(result, QUON_RESULT_PATH_TOO_LONG);
            EXPECT_TRUE(log.Contains("Storage directory path '" + c.path +
                                     "' is too long to open all quon files."));
        }
        EXPECT_FALSE(instance->initialized);
        quonDestroyInstance(instance);
    }
}

TEST(QuonInstanceTest, MemoryModeSkipsThePathCheckAndRelativePathsBecomeAbsolute) {
    const std::string longPath = "/" + std::string(400, 'x');
    quonInstanceParams params;
    params.instanceMode = QUON_INSTANCE_MODE_MEMORY;
    params.storageDirectory = longPath.c_str();
    quonInstance* instance = nullptr;
    uint64_t id = quonCreateInstance(&instance, &params);
    EXPECT_NE(quonGetAsyncOpResult(instance, nullptr, id), QUON_RESULT_PATH_TOO_LONG);
    quonDestroyInstance(instance);

    quonInstanceParams relative;
    relative.storageDirectory = "data/./../store";
    id = quonCreateInstance(&instance, &relative);
    quonGetAsyncOpResult(instance, nullptr, id);
    const std::string stored = instance->storageDirectory.CStr();
    EXPECT_EQ(stored.front(), '/');
    EXPECT_EQ(stored.substr(stored.size() - 6), "/store");
    quonDestroyInstance(instance);
}

TEST(QuonInstanceTest, OperationIdsAndResults) {
    HeldTasks held;
    quonInstanceParams params;
    held.Install(&params);
    quonInstance* instance = nullptr;
    const uint64_t id = quonCreateInstance(&instance, &params);
    EXPECT_EQ(id, 1u);
    EXPECT_FALSE(quonIsAsyncOpComplete(instance, id)) << "its first stage waits in the scheduler";
    EXPECT_TRUE(quonIsAsyncOpComplete(instance, 77)) << "an id never issued";
    uint32_t value = 5;
    EXPECT_EQ(quonGetAsyncOpResult(instance, &value, 77), QUON_RESULT_INVALID_PARAMETER);
    EXPECT_EQ(value, 5u);

    held.RunAll();
    EXPECT_TRUE(quonIsAsyncOpComplete(instance, id));
    EXPECT_EQ(quonGetAsyncOpResult(instance, &value, id), QUON_RESULT_INVALID_PARAMETER)
        << "without a build configuration key there is no configuration to load";
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(quonGetAsyncOpResult(instance, nullptr, id), QUON_RESULT_INVALID_PARAMETER);
    EXPECT_FALSE(instance->initialized);
    quonDestroyInstance(instance);
    EXPECT_EQ(held.releases, 1);
}

TEST(QuonInstanceTest, StartCopiesParametersAndInstallsCallbacks) {
    HeldTasks held;
    const char* servers[] = {"http://a.local/", "http://b.local/"};
    std::string cdnPath = "tpr/app";
    quonInstanceParams params;
    held.Install(&params);
    params.cdnServerUrls = servers;
    params.cdnServerUrlCount = 2;
    params.cdnPath = cdnPath.c_str();
    params.cdnConfigKey.bytes[0] = 1;
    params.statsLineCallback = [](void*, quonInstance*, const char*) {};
    params.encryptionKeyFallback = [](void*, const uint8_t*, uint8_t*) { return false; };
    quonInstance* instance = nullptr;
    const uint64_t id = quonCreateInstance(&instance, &params);
    cdnPath.assign("overwritten");
    {
        zcReadLockedRef<quonAsyncState> state = instance->LockAsyncOperation(id);
        auto* init = static_cast<quonAsyncInstanceInitializeState*>(state.object);
        ASSERT_EQ(init->GetOpType(), QUON_OP_INSTANCE_INITIALIZE);
        EXPECT_EQ(init->nextStage, quonAsyncInstanceInitializeState::kStageDownloading);
        EXPECT_STREQ(init->Params().cdnPath, "tpr/app");
        ASSERT_EQ(init->Params().cdnServerUrlCount, 2u);
        EXPECT_STREQ(init->Params().cdnServerUrls[1], "http://b.local/");
        EXPECT_NE(init->Params().cdnServerUrls, servers);
        zcString dump(quonGetPersistentAllocator());
        EXPECT_TRUE(init->Dump(&dump));
        EXPECT_STREQ(dump.CStr(),
                     "\tStage: 3\n\tInflight Retry Count:   0\n\tInflight Read Count: 0\n");
    }
    EXPECT_EQ(instance->statsSink.statsCallback, params.statsLineCallback);
    EXPECT_EQ(instance->statsSink.instance, instance);
    EXPECT_EQ(instance->keyGetter.fallback, params.encryptionKeyFallback);
    held.RunAll();
    quonGetAsyncOpResult(instance, nullptr, id);
    quonDestroyInstance(instance);

    // A read-only container forgets the CDN settings and starts without downloading.
    params.containerAccessMode = QUON_ACCESS_READ_ONLY;
    const uint64_t readOnly = quonCreateInstance(&instance, &params);
    {
        zcReadLockedRef<quonAsyncState> state = instance->LockAsyncOperation(readOnly);
        auto* init = static_cast<quonAsyncInstanceInitializeState*>(state.object);
        EXPECT_EQ(init->nextStage, quonAsyncInstanceInitializeState::kStageConfigurations);
        EXPECT_EQ(init->Params().cdnServerUrlCount, 0u);
        EXPECT_TRUE(init->Params().cdnConfigKey.IsZero());
    }
    held.RunAll();
    quonDestroyInstance(instance);
}

TEST(QuonInstanceTest, CancelledInitialisationFinishesWithCancelled) {
    HeldTasks held;
    quonInstanceParams params;
    held.Install(&params);
    quonInstance* instance = nullptr;
    const uint64_t id = quonCreateInstance(&instance, &params);
    quonCancelAsyncOp(instance, id);
    ASSERT_EQ(held.tasks.size(), 2u);
    EXPECT_EQ(held.tasks.front().priority, 1u) << "the cancellation goes to the front";
    held.RunAll();
    EXPECT_EQ(quonGetAsyncOpResult(instance, nullptr, id), QUON_RESULT_CANCELLED);
    quonCancelAsyncOp(instance, id);  // no longer registered: nothing happens
    held.RunAll();
    quonDestroyInstance(instance);
}

TEST(QuonInstanceTest, DestroyCancelsARunningInitialisation) {
    GatedExecutor executor;
    quonInstanceParams params;
    params.taskPostCallback = GatedExecutor::Post;
    params.taskPostUserData = &executor;
    quonInstance* instance = nullptr;
    const uint64_t id = quonCreateInstance(&instance, &params);
    EXPECT_FALSE(quonIsAsyncOpComplete(instance, id));
    tarn::log::LogCapture log;
    // The executor runs the queued stage only after the gate opens, which the
    // destroying thread cannot do: open it from here once destruction has
    // asked the operation to stop. The operation then ends at the start of its
    // stage task, without running the stage.
    std::thread destroyer([instance] { quonDestroyInstance(instance); });
    for (;;) {
        zcReadLockedRef<quonAsyncState> state = instance->LockAsyncOperation(id);
        if (!state.object || state.object->cancelFlag) break;
        state.Reset();
        std::this_thread::yield();
    }
    executor.gate.Set();
    destroyer.join();
    EXPECT_FALSE(log.Contains("is not available in this build")) << "the stage never ran";
}

TEST(QuonInstanceTest, DefaultSchedulerThreads) {
    quonInstanceParams params;
    params.taskThreadCount = 0;
    quonInstance* instance = nullptr;
    const uint64_t id = quonCreateInstance(&instance, &params);
    auto* scheduler = dynamic_cast<quonDefaultTaskScheduler*>(instance->taskScheduler);
    ASSERT_NE(scheduler, nullptr);
    EXPECT_EQ(scheduler->ThreadCount(), zcGetSystemInfo().logicalProcessorCount);
    quonGetAsyncOpResult(instance, nullptr, id);
    quonDestroyInstance(instance);
}

TEST(QuonInstanceTest, NullInstance) {
    tarn::log::LogCapture log;
    quonDestroyInstance(nullptr);
    EXPECT_EQ(log.Last(),
              "Instance not created or already destroyed. Invalid quon instance was passed.");
    quonCancelAsyncOp(nullptr, 1);
    EXPECT_EQ(log.Last(), "Unable to cancel async op. Invalid quon instance.");
    EXPECT_FALSE(quonIsAsyncOpComplete(nullptr, 1));
    EXPECT_EQ(log.Last(), "Unable to check for async op completion. Invalid quon instance.");
    EXPECT_EQ(quonGetAsyncOpResult(nullptr, nullptr, 1), QUON_RESULT_INVALID_PARAMETER);
    EXPECT_EQ(log.Last(), "Unable to get the result of async op. Invalid quon instance.");
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].severity, 3u);
    EXPECT_EQ(lines[3].severity, 4u);
}

}  // namespace
