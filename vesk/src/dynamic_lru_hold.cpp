/*
 * Coordinates a container's reads and writes with the maintenance passes of its LRU manager. A
 * hold takes the manager's lock shared when it is constructed; during a pass, a request can then
 * either wait or be copied into the container's deferred list and get its id at once. Replay takes
 * that whole list, queues each request under its original id and collects notices for those that
 * end without being queued, which are delivered in a separate step. For a container without a
 * manager, the hold's methods do nothing.
 */
#include <cstring>
#include <new>

#include "core/zc/zc_log.h"
#include "vesk/src/dynamic/lru_manager.h"
#include "vesk/src/dynamic_container.h"

// The LRU side of the dynamic container: the shared hold on its LRU manager,
// the requests deferred while a maintenance pass runs and their replay.

// An asynchronous read or write submitted during a maintenance pass.
struct vskDynamicDeferred {
    // The key is copied in full, while source and destination stay the caller's pointers, so those
    // buffers must remain valid until the replay.
    uint8_t key[16];
    vskSpan span;
    uint32_t flags;
    void* destination;
    const void* source;
    vskDynamicCompletion callback;
    void* userData;
    // Kept through the replay, where it also tells whether the request is a write or a read.
    uint64_t id;
};

namespace {

// The LRU sees the first 9 of the 16 key bytes (72 bits), so keys that differ only in bytes 9 to
// 15 look the same to it.
vskKey72 Key72(const uint8_t* key) {
    vskKey72 k;
    std::memcpy(k.bytes, key, 9);
    return k;
}

}  // namespace

vskDynamicLRUHold::vskDynamicLRUHold(vskDynamicContainer* container)
    : container_(container), manager_(container->lru) {
    if (manager_) {
        manager_->lock.lock_shared();
        held_ = true;
    }
}

// False until the manager has loaded; accounting, deferral and handle refreshes are then skipped,
// although the shared lock is still taken.
bool vskDynamicLRUHold::Active() const {
    return manager_ && manager_->Loaded();
}

// Gives up the shared lock while sleeping, so that the waiting thread does not block anyone who
// needs it exclusively. State read under the lock before this call may be outdated afterwards. The
// loop tests again after relocking because another pass may have begun in between.
void vskDynamicLRUHold::WaitForMaintenance() {
    if (!manager_ || !held_) return;
    while (manager_->PassRunning()) {
        manager_->waiters.fetch_add(1);
        manager_->lock.unlock_shared();
        held_ = false;
        manager_->maintenanceEvent.Wait();
        manager_->lock.lock_shared();
        held_ = true;
    }
}

// Clearing held_ makes a second call harmless and turns a later WaitForMaintenance into a no-op.
void vskDynamicLRUHold::Release() {
    if (held_) manager_->lock.unlock_shared();
    held_ = false;
}

void vskDynamicLRUHold::AccountWrite(const uint8_t* key, uint32_t size) {
    if (!Active()) return;
    manager_->compactionPending = true;
    manager_->LRU().AccountWrite(Key72(key), size);
}

void vskDynamicLRUHold::AccountDelete(const uint8_t* key, uint32_t size) {
    if (!Active()) return;
    manager_->compactionPending = true;
    manager_->LRU().AccountDelete(Key72(key), size);
}

// Unlike the two accounting calls, a touch leaves compactionPending alone.
void vskDynamicLRUHold::Touch(const uint8_t* key, const vskSpan& span) {
    if (Active()) manager_->LRU().Touch(Key72(key), span.size);
}

bool vskDynamicLRUHold::Defer(const uint8_t* key, const vskSpan& span, uint32_t flags,
                              void* destination, const void* source, vskDynamicCompletion callback,
                              void* userData, vskRequestType type, uint64_t* outId) {
    // False means that nothing was stored and the caller must run the request itself.
    if (!Active() || !manager_->PassRunning()) return false;
    vskDynamicContainer* c = container_;
    void* memory = c->allocator->Allocate(sizeof(vskDynamicDeferred), 8);
    if (!memory) return false;  // run now then; it waits for the pass instead
    auto* d = new (memory) vskDynamicDeferred{};
    std::memcpy(d->key, key, 16);
    d->span = span;
    d->flags = flags;
    d->destination = destination;
    d->source = source;
    d->callback = callback;
    d->userData = userData;
    d->id = vskNewRequestId(type);
    {
        std::lock_guard<std::mutex> lock(c->asyncLock);
        c->deferred.push_back(d);
    }
    if (outId) *outId = d->id;
    return true;
}

bool vskDynamicLRUHold::RefreshHandle(vskDynamicHandle* handle) {
    if (!Active()) return false;
    // A handle at {4, 10} with the manager at 4 passes and 12 evicted keys becomes {4, 12} and
    // yields true; the next call yields false if nothing has changed since.
    if (!manager_->PassRunning() && handle->changeCounters[0] == manager_->PassCount() &&
        handle->changeCounters[1] == manager_->EvictedKeys())
        return false;
    // Waiting comes first, since counters recorded in mid-pass could be outdated as soon as it
    // ended.
    WaitForMaintenance();
    handle->changeCounters[0] = manager_->PassCount();
    handle->changeCounters[1] = manager_->EvictedKeys();
    return true;
}

bool vskDynamicHasDeferred(vskDynamicContainer* c) {
    std::lock_guard<std::mutex> lock(c->asyncLock);
    return !c->deferred.empty();
}

void vskDynamicRunDeferredRequests(vskDynamicContainer* c, std::vector<vskDynamicNotice>* notices) {
    std::vector<vskDynamicDeferred*> taken;
    {
        // The swap empties the list in one step, so requests are queued without holding asyncLock
        // and anything deferred meanwhile is left for the next run.
        std::lock_guard<std::mutex> lock(c->asyncLock);
        taken.swap(c->deferred);
    }
    vskDynamicLRUHold hold(c);
    for (vskDynamicDeferred* d : taken) {
        if (vskIsWriteRequestId(d->id)) {
            const vskResult r = vskDynamicQueueWrite(c, &hold, d->key, d->span, d->source,
                                                     d->callback, d->userData, d->id);
            if (r != vskResult_Success) {
                // The caller learns of the failure as of any write: through
                // its completion and the write's id.
                vskDynamicRecordFailedWrite(c, d->key, d->id, r);
                notices->push_back({d->callback, d->userData, d->id});
            }
        } else {
            uint64_t queued = 0;
            const vskResult r =
                vskDynamicQueueRead(c, &hold, d->key, d->span, d->destination, d->callback,
                                    d->userData, d->flags, d->id, &queued);
            // A read that succeeds with queued still 0 has no request under way to complete it, so
            // it is completed here with the full span size; a failed one reports 0 bytes.
            if (r != vskResult_Success || queued == 0) {
                c->storage->Accessor().RecordCompleted(r, r == vskResult_Success ? d->span.size : 0,
                                                       d->callback, d->userData, d->id);
                notices->push_back({d->callback, d->userData, d->id});
            }
        }
        d->~vskDynamicDeferred();
        c->allocator->Free(d);
    }
}

void vskDynamicDeliver(vskDynamicContainer* c, const std::vector<vskDynamicNotice>& notices) {
    for (const vskDynamicNotice& n : notices)
        if (n.callback) n.callback(n.userData, c, n.id);
}

vskResult vskDynamicStartLRU(vskDynamicContainer* c, bool alone) {
    void* memory = c->allocator->Allocate(sizeof(vskLRUManager), 8);
    if (!memory) return vskResult_UnspecifiedError;
    c->lruEnabled = true;
    c->lru = new (memory) vskLRUManager(c);
    // The manager is already attached, so a failed load still leaves it for vskDynamicStopLRU to
    // take down.
    return alone ? c->lru->LoadLRU() : vskResult_Success;
}

void vskDynamicStopLRU(vskDynamicContainer* c) {
    if (!c->lru) return;
    c->lru->Shutdown();
    c->lru->~vskLRUManager();
    c->allocator->Free(c->lru);
    c->lru = nullptr;
    // Requests deferred by a pass that never ended are dropped with it.
    std::lock_guard<std::mutex> lock(c->asyncLock);
    for (vskDynamicDeferred* d : c->deferred) {
        d->~vskDynamicDeferred();
        c->allocator->Free(d);
    }
    c->deferred.clear();
}

vskResult vskDynamicRunMaintenance(vskDynamicContainer* c, int64_t* budget,
                                   const vskLRUManagerParams& params, vskLRUManagerResult* result) {
    // Cleared before the checks, so a refused call does not leave old figures behind.
    if (result) *result = vskLRUManagerResult{};
    if (!c || !c->index.IsBound()) return vskResult_NotOpened;
    if (!c->lru) return vskResult_InvalidParam;
    if (c->frozenArchives) {
        zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                           "Cannot run compaction with pipeline enabled.");
        return vskResult_Unsupported;
    }
    return c->lru->RunMaintenance(budget, params, result);
}
