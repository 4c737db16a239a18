#include "quon/src/async_state/async_state.h"

#include "quon/src/instance.h"
#include "quon/src/task_scheduler.h"

quonAsyncState::quonAsyncState(quonInstance* instance, quonAsyncCompletionCallback callback,
                               void* userData, uint64_t opId)
    : instance(instance), opId(opId), completionCallback(callback), callbackUserData(userData) {}

bool quonAsyncState::Dump(zcString*) {
    return false;
}

void quonAsyncState::Complete(quonResult finalResult) {
    result = finalResult;
    pending = 0;
    if (completionCallback) completionCallback(callbackUserData, instance, opId);
}

// A stage task runs whatever stage is next when it runs, so one queued task
// is all a state may have: a second one would run the next stage again (or
// before the work that stage waits for is done). Queueing while a task is
// queued only moves the stage that task will run.
void quonAsyncStagedState::QueueStage(uint32_t stage) {
    nextStage = stage;
    if (queued) return;
    queued = 1;
    PostStageTask();
}

void quonAsyncStagedState::QueueFinish(quonResult finalResult) {
    storedResult = finalResult;
    QueueStage(kStageFinish);
}

void quonAsyncStagedState::PostStageTask() {
    // The queued task holds its own reference, so the state outlives it even
    // when the state completes and is collected before the task runs.
    AddRef();
    quonTaskScheduler* scheduler = schedulerOverride ? schedulerOverride : instance->taskScheduler;
    if (scheduler->Post(StageTask, this, 0)) return;
    // The task will never run: take its reference back and finish here, so
    // that whoever waits for the result gets one. A Finish that queues again
    // and fails again completes the state directly.
    queued = 0;
    Release();
    if (!pending) return;
    if (finishingUnqueued_) {
        Complete(QUON_RESULT_UNKNOWN_FAILURE);
        return;
    }
    finishingUnqueued_ = true;
    Finish(QUON_RESULT_UNKNOWN_FAILURE);
}

void quonAsyncStagedState::StageTask(void* data) {
    quonAsyncStagedState* state = static_cast<quonAsyncStagedState*>(data);
    zcRWSpinLock* held = quonAsyncStateLock::Acquire(&state->lock);
    state->queued = 0;
    if (!state->pending) {
        // Completed meanwhile (for example by a cancellation): nothing to run.
    } else if (state->cancelFlag) {
        state->Finish(QUON_RESULT_CANCELLED);
    } else if (state->nextStage == kStageFinish) {
        state->Finish(state->storedResult);
    } else {
        bool stagePending = false;
        quonResult stageResult = state->RunStage(state->nextStage, &stagePending);
        if (stageResult != QUON_RESULT_SUCCESS) {
            state->Finish(stageResult);
        } else if (!stagePending) {
            if (state->nextStage == kStageDone) {
                state->Finish(QUON_RESULT_SUCCESS);
            } else {
                state->QueueStage(state->nextStage);
            }
        }
    }
    quonAsyncStateLock::Release(held);
    state->Release();
}
