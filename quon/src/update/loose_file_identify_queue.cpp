/*
 * Identifies loose files in the background, one async op per file, and reports each outcome
 * through the bound callback. Submit wraps every record in a pooled task and queues it; RunItem
 * launches the op, OnSubOpDone collects its result, and OnItemDone frees the task and reports the
 * record. A file that cannot be identified is marked for download instead. One lock covers the
 * bound settings, the pool and the list of running ops, and it is released before callbacks are
 * made. Bind has to come before Submit, since without an instance no op can be launched.
 */
#include "quon/src/update/loose_file_identify_queue.h"

#include <algorithm>
#include <new>

#include "quon/src/async_state/async_loose_file_identify_state.h"
#include "quon/src/instance.h"
#include "quon/src/log.h"
#include "quon/src/loose_file/loose_file_record.h"
#include "quon/src/memory.h"

namespace {

constexpr uint32_t kTasksPerBlock = 64;
constexpr uint8_t kUrgency = 1;

}  // namespace

quonLooseFileIdentifyQueue::quonLooseFileIdentifyQueue() : work_(kRunSlots, RunItem) {
    pool_.Init(quonGetPersistentAllocator(), sizeof(Task), alignof(Task), kTasksPerBlock, 0);
}

quonLooseFileIdentifyQueue::~quonLooseFileIdentifyQueue() = default;

void quonLooseFileIdentifyQueue::Bind(quonInstance* instance, quonLooseFileStorage* storage,
                                      bool background, quonLooseFileIdentified callback, void* user,
                                      quonLooseFileDeleteCallback removeCallback,
                                      void* removeUserData) {
    // Tasks keep no copy of these settings. They are read when an item runs and again when it
    // finishes, so a later Bind also affects files already submitted.
    std::lock_guard<std::mutex> hold(lock_);
    instance_ = instance;
    storage_ = storage;
    background_ = background;
    callback_ = callback;
    user_ = user;
    removeCallback_ = removeCallback;
    removeUserData_ = removeUserData;
}

void quonLooseFileIdentifyQueue::Submit(quonLooseFileRecord* const* records, uint32_t count) {
    std::vector<Task*> made;
    std::vector<quonLooseFileRecord*> unmade;
    {
        std::lock_guard<std::mutex> hold(lock_);
        pool_.Reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            void* memory = pool_.Allocate();
            if (memory == nullptr) {
                unmade.push_back(records[i]);
                continue;
            }
            Task* task = new (memory) Task{};
            task->item.completion = OnItemDone;
            task->queue = this;
            task->record = records[i];
            made.push_back(task);
        }
    }
    // Without memory for a task the file is fetched rather than identified.
    for (quonLooseFileRecord* record : unmade) {
        // The result passed on is still success: the changed action alone tells the receiver that
        // the file must be fetched.
        record->action = QUON_LOOSE_ACTION_DOWNLOAD;
        quonLooseFileIdentified callback;
        void* user;
        {
            std::lock_guard<std::mutex> hold(lock_);
            callback = callback_;
            user = user_;
        }
        if (callback) callback(user, record, QUON_RESULT_SUCCESS);
    }
    // Queued only after the lock is released, because RunItem takes the same non-recursive mutex.
    for (Task* task : made) work_.Submit(&task->item, kUrgency);
}

quonResult quonLooseFileIdentifyQueue::RunItem(quonWorkItem* item, uint32_t) {
    // The cast relies on the work item being the first member of Task, so that both share one
    // address. OnItemDone depends on the same layout.
    Task* task = reinterpret_cast<Task*>(item);
    quonLooseFileIdentifyQueue* q = task->queue;
    quonLooseFileStorage* storage;
    bool background;
    quonLooseFileDeleteCallback removeCallback;
    void* removeUserData;
    zcWriteLockedRef<quonAsyncLooseFileIdentifyState> state;
    {
        std::lock_guard<std::mutex> hold(q->lock_);
        storage = q->storage_;
        background = q->background_;
        removeCallback = q->removeCallback_;
        removeUserData = q->removeUserData_;
        // Launching and entering the id in running_ happen under one hold of the lock. Shutdown
        // therefore cannot copy the list between the two steps, and OnSubOpDone cannot look for
        // the id before it is there.
        if (q->instance_ != nullptr)
            state =
                q->instance_->registry.Launch<quonAsyncLooseFileIdentifyState>(OnSubOpDone, task);
        if (state.object) {
            task->opId = state.object->opId;
            q->running_.push_back(task->opId);
        }
    }
    // No op exists to call OnSubOpDone, so the item is completed here; otherwise its record would
    // never be reported.
    if (!state.object) {
        return q->work_.OnItemComplete(
            item, q->instance_ ? QUON_RESULT_UNKNOWN_FAILURE : QUON_RESULT_INVALID_PARAMETER);
    }
    // Called without the lock, which OnSubOpDone needs if the op ends early. The task may be freed
    // once the op finishes, so it is not touched after this call.
    state.object->Initialize(storage, task->record, background, removeCallback, removeUserData);
    // Success here means only that the op was started; the file's own result arrives through
    // OnSubOpDone.
    return QUON_RESULT_SUCCESS;
}

void quonLooseFileIdentifyQueue::OnSubOpDone(void* user, quonInstance* instance, uint64_t opId) {
    Task* task = static_cast<Task*>(user);
    quonLooseFileIdentifyQueue* q = task->queue;
    quonResult result = QUON_RESULT_INVALID_PARAMETER;
    if (instance != nullptr) {
        result = quonGetAsyncOpResult(instance, nullptr, opId);
    } else {
        QUON_LOG(4, "Unable to get the result of async op. Invalid quon instance.");
    }
    {
        std::lock_guard<std::mutex> hold(q->lock_);
        auto it = std::find(q->running_.begin(), q->running_.end(), opId);
        // The last id fills the gap, so order is not kept: removing 5 from 5, 7, 9 leaves 9, 7.
        if (it != q->running_.end()) {
            *it = q->running_.back();
            q->running_.pop_back();
        }
    }
    q->work_.OnItemComplete(&task->item, result);
}

quonResult quonLooseFileIdentifyQueue::OnItemDone(quonWorkItem* item, quonResult result) {
    Task* task = reinterpret_cast<Task*>(item);
    quonLooseFileIdentifyQueue* q = task->queue;
    // The record pointer is taken out first because the task holding it is destroyed below, before
    // the callback needs it.
    quonLooseFileRecord* record = task->record;
    quonLooseFileIdentified callback;
    void* user;
    {
        std::lock_guard<std::mutex> hold(q->lock_);
        task->~Task();
        q->pool_.Free(task);
        callback = q->callback_;
        user = q->user_;
    }
    if (result != QUON_RESULT_SUCCESS) record->action = QUON_LOOSE_ACTION_DOWNLOAD;
    // An ordinary failure is already handled by the download action, so it is passed on as
    // success. Only a critical result reaches the callback and the work queue unchanged.
    const quonResult passed =
        quonIsCriticalResult(result) ? result : static_cast<quonResult>(QUON_RESULT_SUCCESS);
    if (callback) callback(user, record, passed);
    return passed;
}

void quonLooseFileIdentifyQueue::Shutdown() {
    // Waiting items are cancelled before the running ids are copied, so the copy is taken once the
    // backlog has been dealt with.
    work_.CancelPending();
    std::vector<uint64_t> running;
    quonInstance* instance;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // A copy lets the cancel request go out without the lock, which OnSubOpDone needs to
        // remove each id as its op ends.
        running = running_;
        instance = instance_;
    }
    if (instance != nullptr && !running.empty())
        instance->ScheduleCancel(running.data(), static_cast<uint32_t>(running.size()));
}

bool quonLooseFileIdentifyQueue::Drain(quonPriorityWorkQueue::DrainCallback callback,
                                       void* userData) {
    return work_.Drain(callback, userData);
}

std::vector<uint64_t> quonLooseFileIdentifyQueue::RunningOps() {
    // The caller gets a snapshot; an op in it may already have finished by the time it is used.
    std::lock_guard<std::mutex> hold(lock_);
    return running_;
}
