/*
 * Keeps asynchronous operations findable by op id from launch until their result is collected. A
 * lookup takes a reference under the registry's lock, drops that lock and only then waits for the
 * state's own, so one busy state does not hold up the table. WaitForResult swaps the state's
 * completion callback for a hook that copies the outcome to the waiting thread's stack and wakes
 * it, then removes the entry. CancelAll uses that same wait to empty the table one operation at a
 * time.
 */
#include "quon/src/async_state/async_op_registry.h"

#include "core/zc/zc_log.h"
#include "core/zc/zc_sync.h"

// What a waiting caller leaves in a pending state: the hook copies the
// outcome here and signals the event.
struct quonAsyncOpRegistry::Waiter {
    zcSyncEvent* event;
    quonResult result;
    uint32_t value;
    // The callback that the hook displaced. CompletionHook still calls it, so the launcher's
    // notification is not lost when somebody waits.
    quonAsyncCompletionCallback savedCallback;
    void* savedUserData;
    quonAsyncOpRegistry* registry;
};

quonAsyncOpRegistry::quonAsyncOpRegistry(quonInstance* instance)
    : instance_(instance), states_(quonGetPersistentAllocator(), 16) {}

quonAsyncOpRegistry::~quonAsyncOpRegistry() = default;

void* quonAsyncOpRegistry::AllocateState(size_t size, size_t alignment) {
    return quonGetTemporaryAllocator()->Allocate(size, alignment);
}

// Launch calls this with the registry's lock held exclusively, hence no locking here.
void quonAsyncOpRegistry::Register(uint64_t opId, quonAsyncState* state) {
    if (states_.Insert(opId, zcRefPtr<quonAsyncState>(state)).entry == nullptr) {
        // Without a registry entry nobody could collect the state; it still
        // runs for its launcher, which holds a reference.
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "Failed to register async operation %llu.",
                           static_cast<unsigned long long>(opId));
    }
}

uint32_t quonAsyncOpRegistry::Count() {
    std::shared_lock<std::shared_mutex> hold(lock_);
    return states_.Count();
}

quonAsyncState* quonAsyncOpRegistry::FindWithReference(uint64_t opId) {
    std::shared_lock<std::shared_mutex> hold(lock_);
    auto* entry = states_.Find(opId);
    if (!entry) return nullptr;
    quonAsyncState* state = entry->value.Get();
    // Must happen under the registry's lock: afterwards another thread's Remove may drop the
    // registry's reference, and the pointer has to stay valid until the caller holds the state's
    // lock.
    state->AddRef();
    return state;
}

zcReadLockedRef<quonAsyncState> quonAsyncOpRegistry::LockAsyncOperationShared(uint64_t opId) {
    quonAsyncState* state = FindWithReference(opId);
    if (!state) return {};
    return zcReadLockedRef<quonAsyncState>(state, zcRWSpinLock::LockShared(&state->lock));
}

zcWriteLockedRef<quonAsyncState> quonAsyncOpRegistry::LockAsyncOperationExclusive(uint64_t opId) {
    quonAsyncState* state = FindWithReference(opId);
    if (!state) return {};
    return zcWriteLockedRef<quonAsyncState>(state, quonAsyncStateLock::Acquire(&state->lock));
}

void quonAsyncOpRegistry::Remove(zcWriteLockedRef<quonAsyncState> locked) {
    // WaitForResult relies on this when the id is already gone at its second lookup.
    if (!locked.object) return;
    zcRefPtr<quonAsyncState> registered;  // released after the registry's lock
    {
        std::unique_lock<std::shared_mutex> hold(lock_);
        if (auto* entry = states_.Find(locked.object->opId)) {
            registered = std::move(entry->value);
            states_.Erase(locked.object->opId);
        }
    }
    locked.Reset();
}

void quonAsyncOpRegistry::CompletionHook(void* userData, quonInstance* instance, uint64_t opId) {
    Waiter* waiter = static_cast<Waiter*>(userData);
    {
        zcReadLockedRef<quonAsyncState> state = waiter->registry->LockAsyncOperationShared(opId);
        if (state.object) {
            waiter->result = state.object->result;
            waiter->value = state.object->GetResultValue();
        }
    }
    if (waiter->savedCallback) waiter->savedCallback(waiter->savedUserData, instance, opId);
    // The waiter lives on the waiting thread's stack: nothing touches it after this.
    waiter->event->Set();
}

quonResult quonAsyncOpRegistry::WaitForResult(uint32_t* value, uint64_t opId) {
    zcWriteLockedRef<quonAsyncState> locked = LockAsyncOperationExclusive(opId);
    if (!locked.object) return QUON_RESULT_INVALID_PARAMETER;
    quonAsyncState* state = locked.object;
    if (!state->pending) {
        // No callback will come any more, so the outcome is read directly, and before Remove,
        // which may free the state.
        quonResult result = state->result;
        if (value) *value = state->GetResultValue();
        Remove(std::move(locked));
        return result;
    }

    zcSyncEvent event;
    zcSyncEvent::Create(&event, false);
    Waiter waiter{
        &event, QUON_RESULT_UNKNOWN_FAILURE, 0, state->completionCallback, state->callbackUserData,
        this};
    // Swapped under the exclusive lock that also covered the pending check, so a completion that
    // takes the lock cannot slip in between. The lock is released before the wait, or such a
    // completion would block for good.
    state->completionCallback = CompletionHook;
    state->callbackUserData = &waiter;
    locked.Reset();
    event.Wait();
    event.Close();
    Remove(LockAsyncOperationExclusive(opId));
    if (value) *value = waiter.value;
    return waiter.result;
}

void quonAsyncOpRegistry::CancelAll() {
    std::unique_lock<std::shared_mutex> hold(lock_);
    while (states_.Count() > 0) {
        // Read anew each round, since the wait below takes the entry out and the table may change
        // while unlocked.
        const uint64_t opId = states_[0].key;
        zcRefPtr<quonAsyncState> state = states_[0].value;  // one more reference
        // WaitForResult locks this mutex itself, and it is not recursive.
        hold.unlock();
        {
            zcRWSpinLock* held = quonAsyncStateLock::Acquire(&state->lock);
            if (!state->cancelFlag) {
                state->cancelFlag = 1;
                state->Cancel();
            }
            quonAsyncStateLock::Release(held);
        }
        state = zcRefPtr<quonAsyncState>();
        WaitForResult(nullptr, opId);
        hold.lock();
    }
}
