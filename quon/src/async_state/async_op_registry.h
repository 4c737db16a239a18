#pragma once

#include <cstdint>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

#include "core/zc/zc_hash_map.h"
#include "core/zc/zc_ref_count.h"
#include "quon/src/async_state/async_state.h"
#include "quon/src/memory.h"

class quonAsyncBatchDownloadContainerState;
class quonAsyncBatchDownloadLooseState;
class quonAsyncInstanceInitializeState;

// The instance's operations by op id. The registry holds one reference of
// every registered state; a state stays registered after completion until its
// result is collected. Lock order: the registry's lock before a state's lock,
// except at launch, where the new state is free.
class quonAsyncOpRegistry {
public:
    explicit quonAsyncOpRegistry(quonInstance* instance);
    ~quonAsyncOpRegistry();
    quonAsyncOpRegistry(const quonAsyncOpRegistry&) = delete;
    quonAsyncOpRegistry& operator=(const quonAsyncOpRegistry&) = delete;

    // Registers a new state of type T under the next op id (ids start at 1 and
    // are never reused) and answers it referenced once for the caller and
    // locked exclusively by the calling thread; empty when memory runs out.
    // T is constructed with (instance, callback, user data, op id, args...).
    template <class T, class... Args>
    zcWriteLockedRef<T> Launch(quonAsyncCompletionCallback callback, void* userData,
                               Args&&... args);

    // The instance's initialisation (no completion callback).
    zcWriteLockedRef<quonAsyncInstanceInitializeState> LaunchInstanceInitialize();
    // A batch download into the main container (StartFromLists or Start next).
    zcWriteLockedRef<quonAsyncBatchDownloadContainerState> LaunchBatchDownloadContainer(
        quonAsyncCompletionCallback callback, void* userData);
    // A batch download into loose files (Initialize next).
    zcWriteLockedRef<quonAsyncBatchDownloadLooseState> LaunchBatchDownloadLoose(
        quonAsyncCompletionCallback callback, void* userData);

    // The registered state, referenced, with a shared or an exclusive hold of
    // its lock (no hold when the calling thread owns it already); empty when
    // the id is not registered.
    zcReadLockedRef<quonAsyncState> LockAsyncOperationShared(uint64_t opId);
    zcWriteLockedRef<quonAsyncState> LockAsyncOperationExclusive(uint64_t opId);

    // Waits without time-out until the operation completes, removes it and
    // answers its result (and its result value when asked); 3 "invalid
    // parameter" for an id that is not registered, leaving *value alone.
    quonResult WaitForResult(uint32_t* value, uint64_t opId);

    // Removes the state's id, then releases its lock and reference.
    void Remove(zcWriteLockedRef<quonAsyncState> locked);

    // Cancels every registered operation and waits for each; returns when the
    // registry is empty.
    void CancelAll();

    uint32_t Count();

private:
    struct Waiter;
    static void CompletionHook(void* userData, quonInstance* instance, uint64_t opId);
    void* AllocateState(size_t size, size_t alignment);
    void Register(uint64_t opId, quonAsyncState* state);
    // The registered state with one reference added for the caller, or null.
    quonAsyncState* FindWithReference(uint64_t opId);

    quonInstance* instance_;
    std::shared_mutex lock_;
    uint64_t nextOpId_ = 1;
    zcHashMap<uint64_t, zcRefPtr<quonAsyncState>> states_;
};

template <class T, class... Args>
zcWriteLockedRef<T> quonAsyncOpRegistry::Launch(quonAsyncCompletionCallback callback,
                                                void* userData, Args&&... args) {
    std::unique_lock<std::shared_mutex> hold(lock_);
    void* memory = AllocateState(sizeof(T), alignof(T));
    if (!memory) return {};
    const uint64_t opId = nextOpId_++;
    T* state = new (memory) T(instance_, callback, userData, opId, std::forward<Args>(args)...);
    state->AddRef();  // the launcher's reference
    Register(opId, state);
    zcRWSpinLock* held = quonAsyncStateLock::Acquire(&state->lock);
    return zcWriteLockedRef<T>(state, held);
}
