#include "quon/src/instance.h"

#include <new>

#include "core/text/utf.h"
#include "core/zc/zc_log.h"
#include "core/zc/zc_make_absolute_path.h"
#include "quon/src/instance_initialize_state.h"
#include "quon/src/log.h"
#include "quon/src/memory.h"

quonInstance::quonInstance()
    : registry(this),
      manifestCache(&buildConfig, &encodingTable, quonFileManifestCache::ReadImmediately, this),
      storageDirectory(quonGetPersistentAllocator()) {
    statsSink.instance = this;
    fileManifestCache = &manifestCache;
}

quonInstance::~quonInstance() {
    downloadQueue.Shutdown();
    if (mainContainer) {
        mainContainer->Close();
        quonDestroyContainer(mainContainer);
        mainContainer = nullptr;
    }
    quonDestroyTaskScheduler(taskScheduler);
    taskScheduler = nullptr;
}

zcWriteLockedRef<quonAsyncInstanceInitializeState> quonAsyncOpRegistry::LaunchInstanceInitialize() {
    return Launch<quonAsyncInstanceInitializeState>(nullptr, nullptr);
}

zcReadLockedRef<quonAsyncState> quonInstance::LockAsyncOperation(uint64_t opId) {
    return registry.LockAsyncOperationShared(opId);
}

namespace {

// Sets the cancel flag of each registered operation of the list whose flag is
// clear and calls its Cancel; ids that are not registered are skipped.
void CancelOperations(quonInstance* instance, const uint64_t* opIds, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        zcWriteLockedRef<quonAsyncState> state =
            instance->registry.LockAsyncOperationExclusive(opIds[i]);
        if (state.object && !state.object->cancelFlag) {
            state.object->cancelFlag = 1;
            state.object->Cancel();
        }
    }
}

// The ids of one scheduled cancellation, on the temporary allocator.
struct CancelTask {
    quonInstance* instance;
    uint64_t* opIds;
    uint32_t count;

    static void Run(void* data) {
        CancelTask* task = static_cast<CancelTask*>(data);
        CancelOperations(task->instance, task->opIds, task->count);
        quonGetTemporaryAllocator()->Free(task->opIds);
        quonGetTemporaryAllocator()->Free(task);
    }
};

// True when the path, in UTF-16 with its terminator, fits the storage limit.
bool FitsStorageLimit(const char* path) {
    char16_t units[kQuonMaxStorageDirectoryUnits];
    return Korvalen::String::Utf8ToWide(units, kQuonMaxStorageDirectoryUnits, path) == 0;
}

}  // namespace

void quonInstance::ScheduleCancel(const uint64_t* opIds, uint32_t count) {
    if (taskScheduler == nullptr) {
        // The scheduler could not be created, so no task would ever run and no
        // operation runs either: cancel on the caller's thread.
        CancelOperations(this, opIds, count);
        return;
    }
    quonTemporaryMemoryAllocator* temporary = quonGetTemporaryAllocator();
    CancelTask* task = static_cast<CancelTask*>(temporary->Allocate(sizeof(CancelTask), 8));
    uint64_t* ids =
        count ? static_cast<uint64_t*>(temporary->Allocate(sizeof(uint64_t) * count, 8)) : nullptr;
    if (!task || (count && !ids)) {
        temporary->Free(task);
        temporary->Free(ids);
        QUON_LOG(4, "Failed to schedule the cancellation of %u async operations.", count);
        CancelOperations(this, opIds, count);
        return;
    }
    for (uint32_t i = 0; i < count; ++i) ids[i] = opIds[i];
    *task = CancelTask{this, ids, count};
    if (!taskScheduler->Post(CancelTask::Run, task, quonTaskScheduler::kPriorityFront)) {
        // Never queued: cancel on the caller's thread instead.
        CancelTask::Run(task);
    }
}

quonResult quonInstance::CreateDefaultScheduler(uint32_t threadCount, uint64_t affinityMask,
                                                uint32_t priorityIndex) {
    quonDestroyTaskScheduler(taskScheduler);
    taskScheduler = nullptr;
    quonDefaultTaskScheduler* scheduler = quonDefaultTaskScheduler::Create();
    if (!scheduler) return QUON_RESULT_UNKNOWN_FAILURE;
    if (!scheduler->CreateThreadPool(threadCount, affinityMask, priorityIndex)) {
        quonDestroyTaskScheduler(scheduler);
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    taskScheduler = scheduler;
    return QUON_RESULT_SUCCESS;
}

quonResult quonInstance::CreateUserScheduler(quonTaskPostCallback post, void* postUserData,
                                             quonTaskReleaseCallback release,
                                             void* releaseUserData) {
    quonDestroyTaskScheduler(taskScheduler);
    taskScheduler = quonCreateUserTaskScheduler(post, postUserData, release, releaseUserData);
    return taskScheduler ? QUON_RESULT_SUCCESS : QUON_RESULT_UNKNOWN_FAILURE;
}

uint64_t quonCreateInstance(quonInstance** handle, const quonInstanceParams* params) {
    void* memory = quonGetPersistentAllocator()->Allocate(sizeof(quonInstance), 8);
    *handle = memory ? new (memory) quonInstance() : nullptr;
    if (!*handle) {
        QUON_LOG(4, "Failed to allocate the quon instance.");
        return 0;
    }
    quonInstance* instance = *handle;

    quonResult failure = QUON_RESULT_SUCCESS;
    // The caller's asynchronous file I/O instance is used as given; the
    // library's own one comes with the storage layer.
    instance->ioContext = params->ioContext;
    instance->ownsIoContext = 0;

    failure = params->taskPostCallback
                  ? instance->CreateUserScheduler(
                        params->taskPostCallback, params->taskPostUserData,
                        params->taskReleaseCallback, params->taskReleaseUserData)
                  : instance->CreateDefaultScheduler(params->taskThreadCount,
                                                     params->taskThreadAffinityMask,
                                                     params->taskThreadPriorityIndex);

    if (failure == QUON_RESULT_SUCCESS && params->storageDirectory &&
        params->instanceMode != QUON_INSTANCE_MODE_MEMORY) {
        char absolute[kZcPathBufferSize];
        if (!zcMakeAbsolutePath(absolute, params->storageDirectory)) {
            QUON_LOG(4, "Failed to normalize storage path '%s'", params->storageDirectory);
            failure = QUON_RESULT_UNKNOWN_FAILURE;
        } else {
            instance->storageDirectory.Assign(absolute);
            if (!FitsStorageLimit(absolute)) {
                QUON_LOG(4, "Storage directory path '%s' is too long to open all quon files.",
                         params->storageDirectory);
                failure = QUON_RESULT_PATH_TOO_LONG;
            }
        }
    }

    instance->buildConfigKey = params->buildConfigKey;
    instance->containerAccessMode = params->containerAccessMode;
    instance->recentReadCache.enabled = params->recentReadCacheEnabled != 0;

    zcWriteLockedRef<quonAsyncInstanceInitializeState> state =
        instance->registry.LaunchInstanceInitialize();
    if (!state.object) {
        QUON_LOG(4, "Failed to launch the instance initialization.");
        return 0;
    }
    const uint64_t opId = state.object->opId;
    if (failure != QUON_RESULT_SUCCESS || instance->taskScheduler == nullptr) {
        state.object->Finish(
            failure != QUON_RESULT_SUCCESS ? failure : quonResult{QUON_RESULT_UNKNOWN_FAILURE});
    } else {
        state.object->Start(*params);
    }
    return opId;
}

void quonDestroyInstance(quonInstance* instance) {
    if (!instance) {
        QUON_LOG(3, "Instance not created or already destroyed. Invalid quon instance was passed.");
        return;
    }
    instance->registry.CancelAll();
    // The scheduler runs its queued tasks and joins its threads before the
    // members go.
    quonDestroyTaskScheduler(instance->taskScheduler);
    instance->taskScheduler = nullptr;
    instance->~quonInstance();
    quonGetPersistentAllocator()->Free(instance);
}

void quonCancelAsyncOp(quonInstance* instance, uint64_t opId) {
    if (!instance) {
        QUON_LOG(4, "Unable to cancel async op. Invalid quon instance.");
        return;
    }
    instance->ScheduleCancel(&opId, 1);
}

bool quonIsAsyncOpComplete(quonInstance* instance, uint64_t opId) {
    if (!instance) {
        QUON_LOG(4, "Unable to check for async op completion. Invalid quon instance.");
        return false;
    }
    zcReadLockedRef<quonAsyncState> state = instance->LockAsyncOperation(opId);
    return !state.object || !state.object->pending;
}

quonResult quonGetAsyncOpResult(quonInstance* instance, uint32_t* value, uint64_t opId) {
    if (!instance) {
        QUON_LOG(4, "Unable to get the result of async op. Invalid quon instance.");
        return QUON_RESULT_INVALID_PARAMETER;
    }
    return instance->registry.WaitForResult(value, opId);
}
