/*
 * Runs maintenance passes over one dynamic container: it evicts keys down to a size limit, then
 * compacts, with both stages charged to one time budget. RunMaintenance admits one pass at a time,
 * marks it running under `lock`, waits for requests under way, then takes the writer lock, the
 * sixteen bucket locks and the allocation lock, in that order. A Pass carries the elapsed time
 * between the stages and the progress callbacks. Once marked running, a pass must end in
 * FinishPass, which replays deferred requests and wakes the waiters.
 */
#include "vesk/src/dynamic/lru_manager.h"

#include <mutex>
#include <new>

#include "core/zc/zc_clock.h"
#include "vesk/src/dynamic/shmem_control_block.h"
#include "vesk/src/dynamic_container.h"
#include "vesk/src/log.h"
#include "vesk/src/maintenance/compactor.h"

namespace {

uint32_t BoundProcesses(vskDynamicContainer* c) {
    uint32_t bound = 0, writers = 0;
    uint64_t counter = 0;
    vskPidTable::Read(c->index.ControlBlock(), &bound, &writers, &counter);
    return bound;
}

}  // namespace

struct vskLRUManager::Pass {
    vskLRUManager* manager;
    const vskLRUManagerParams* params;
    int64_t* budget;
    int64_t start;
    // Nanoseconds already charged to the budget; the stage that is running adds its own elapsed
    // time to this when it reports.
    int64_t accumulated = 0;  // eviction, then eviction and compaction
    int64_t evictionStart = 0;
    int64_t relayed = 0;     // what the compaction relay last computed
    bool completed = false;  // the compaction issued every planned move
    vskLRUManagerResult* result = nullptr;
};

vskLRUManager::vskLRUManager(vskDynamicContainer* container)
    : container_(container),
      lru_(container->allocator, container->path.c_str(), container->storage->Accessor().Instance(),
           &container->index) {
    zcSemaphore::Create(&maintenanceEvent);
}

vskLRUManager::~vskLRUManager() {
    maintenanceEvent.Close();
}

// A failed load leaves loaded_ false, so the next RunMaintenance call tries again instead of
// evicting.
vskResult vskLRUManager::LoadLRU() {
    const vskResult r = lru_.Initialize();
    if (r == vskResult_Success) loaded_ = true;
    return r;
}

void vskLRUManager::CancelMaintenance() {
    std::unique_lock<std::shared_mutex> hold(lock);
    // Ignored between passes: a flag left set then would stop the next pass at its first report.
    if (passRunning_) cancelRequested_ = true;
}

void vskLRUManager::Shutdown() {
    // The exchange lets one caller through, and a table that was not loaded is not saved.
    if (!loaded_.exchange(false)) return;
    const vskResult r = lru_.Shutdown();
    if (r != vskResult_Success)
        vskLog(4, "Failed to flush LRU table to disk. Error (%u): %s", static_cast<uint32_t>(r),
               vskResultToString(r));
}

// Returns true to stop. With a budget of 10 ms and 4 ms elapsed the callback sees 6 ms remaining;
// past the budget it sees 0, not a negative value.
bool vskLRUManager::ReportProgress(Pass* pass, int64_t elapsed) {
    const vskLRUManagerParams& p = *pass->params;
    if (!p.progress) return cancelRequested_.load();
    int64_t remaining = *pass->budget - elapsed;
    if (remaining < 0) remaining = 0;
    const bool goOn = p.progress(p.progressUserData, &remaining, pass->budget);
    return cancelRequested_.load() || !goOn;
}

// Polled during eviction with the opposite sense of ReportProgress: false means stop. It measures
// from evictionStart, which must therefore be set before Evict is called.
bool vskLRUManager::TimeCheck(void* userData) {
    auto* pass = static_cast<Pass*>(userData);
    const int64_t elapsed = pass->accumulated + (zcGetMonotonicTimeNs() - pass->evictionStart);
    if (elapsed >= *pass->budget) return false;
    return !pass->manager->ReportProgress(pass, elapsed);
}

vskResult vskLRUManager::RunMaintenance(int64_t* budget, const vskLRUManagerParams& params,
                                        vskLRUManagerResult* result) {
    vskLRUManagerResult local;
    if (!result) result = &local;
    *result = vskLRUManagerResult{};
    Pass pass{this, &params, budget, zcGetMonotonicTimeNs()};
    pass.result = result;
    vskResult answer = vskResult_Success;
    vskDynamicContainer* c = container_;
    const auto finalReport = [&] {
        // Passes the whole budget as elapsed, so the last report shows 0 remaining; its return
        // value is ignored.
        ReportProgress(&pass, *budget);
        return answer;
    };
    if (ReportProgress(&pass, 0)) return finalReport();
    if (c->openMode == vskDynamicOpenMode_ReadOnly || c->openMode == vskDynamicOpenMode_Exclusive ||
        !c->lruEnabled || c->index.SkipsPidTracking() || c->index.PidSlot() < 0) {
        answer = vskResult_Unsupported;
        return finalReport();
    }
    bool expected = false;
    // A call that finds another one active answers Success without evicting or compacting.
    if (!active_.compare_exchange_strong(expected, true)) return finalReport();
    const auto inactive = [&] {
        active_ = false;
        return finalReport();
    };
    if (BoundProcesses(c) != 1) return inactive();
    // The call that loads the table ends here; eviction starts with a later call.
    if (!loaded_) {
        std::unique_lock<std::shared_mutex> hold(lock);
        answer = LoadLRU();
        return inactive();
    }

    // Set up: from here on the container's users wait or are deferred.
    bool workToDo = false;
    {
        std::unique_lock<std::shared_mutex> hold(lock);
        ++passCount_;
        passRunning_ = true;
        const vskCompactionOptions& o = params.options;
        // Other weights can change which moves are worthwhile, so a change requests a compaction
        // even if nothing gets evicted.
        if (o.moveEfficiencyWeight != options_.moveEfficiencyWeight ||
            o.freeSpaceWeight != options_.freeSpaceWeight ||
            o.reclaimSizeWeight != options_.reclaimSizeWeight ||
            o.minimumEfficiency != options_.minimumEfficiency) {
            options_.memoryLimit = o.memoryLimit;
            options_.moveEfficiencyWeight = o.moveEfficiencyWeight;
            options_.freeSpaceWeight = o.freeSpaceWeight;
            options_.reclaimSizeWeight = o.reclaimSizeWeight;
            options_.minimumEfficiency = o.minimumEfficiency;
            options_.mergeThreshold = o.mergeThreshold;
            compactionPending = true;
        }
        workToDo = compactionPending.load();
    }
    // Every request already under way finishes before the writer lock is
    // taken: a write's completion on the wyx worker marks its span resident
    // under the writer lock, and the pass's compaction needs that worker.
    vskDynamicWaitForWrites(c);
    c->storage->Accessor().Drain();
    if (!c->index.WriterLock().Acquire()) {
        answer = vskResult_UnspecifiedError;
        // The pass is already marked running, so waiters and deferred requests still need
        // FinishPass; the last argument says there is no writer lock to release.
        FinishPass(&pass, false, false, false);
        return inactive();
    }
    // Another process may have bound itself during the wait, so the count is read again under the
    // writer lock.
    if (BoundProcesses(c) != 1) {
        FinishPass(&pass, false, false, true);
        return inactive();
    }

    for (uint32_t b = 0; b < 16; ++b) c->index.BucketLock(b).lock();
    pass.evictionStart = zcGetMonotonicTimeNs();
    uint32_t evicted = 0;
    lru_.Evict(params.sizeLimit, TimeCheck, &pass, &evicted);
    int64_t evictionNs = zcGetMonotonicTimeNs() - pass.evictionStart;
    // With a 5 ms budget and 7 ms of eviction, accumulated becomes 5 ms, and the test below skips
    // compaction and answers Success.
    if (evictionNs > *budget) evictionNs = *budget;
    result->keysEvicted = evicted;
    evictedKeys_ += evicted;
    result->evictionNs = static_cast<uint64_t>(evictionNs < 0 ? 0 : evictionNs);
    pass.accumulated = evictionNs;
    bool completed = false;
    if (pass.accumulated >= *budget) {
        answer = vskResult_Success;
    } else if (cancelRequested_) {
        answer = vskResult_Canceled;
    } else {
        if (evicted) workToDo = true;
        if (workToDo) {
            std::lock_guard<std::mutex> allocation(c->index.AllocationLock());
            answer = Compact(&pass);
            completed = pass.completed;
            result->compactionNs = static_cast<uint64_t>(pass.accumulated - evictionNs);
            // Stopping midway is a normal end for a compaction: unless completed is set,
            // FinishPass leaves it pending for a later pass.
            if (answer == vskResult_Canceled) answer = vskResult_Success;
        }
    }
    for (uint32_t b = 16; b-- > 0;) c->index.BucketLock(b).unlock();
    FinishPass(&pass, workToDo, completed, true);
    return inactive();
}

vskResult vskLRUManager::Compact(Pass* pass) {
    vskDynamicContainer* c = container_;
    void* memory = c->allocator->Allocate(sizeof(vskCompactor), 8);
    if (!memory) return vskResult_UnspecifiedError;
    auto* compactor = new (memory) vskCompactor(c);
    compactor->locksHeld = true;
    compactor->options = options_;
    compactor->tracker.minimumEfficiency = options_.minimumEfficiency;
    compactor->tracker.timeBudget = true;
    // The compactor gets what eviction left: 10 ms less 3 ms gives 7 ms.
    compactor->tracker.budget = *pass->budget - pass->accumulated;
    compactor->tracker.progressUserData = pass;
    // Seeded so that accumulated keeps the eviction time if the callback below never runs.
    pass->relayed = pass->accumulated;
    // The tracker's time excludes eviction, so that is added: 3 ms before plus 2 ms here reports 5
    // ms. The result is negated because ReportProgress returns true to stop.
    compactor->tracker.timeCallback = [](void* user, int64_t* elapsed, int64_t*) {
        auto* p = static_cast<Pass*>(user);
        int64_t e = p->accumulated + *elapsed;
        if (e > *p->budget) e = *p->budget;
        p->relayed = e;
        return !p->manager->ReportProgress(p, e);
    };
    compactor->algorithms.push_back(std::make_unique<vskDefrag>());
    vskResult r = compactor->Initialize();
    if (r != vskResult_Success) {
        vskLog(4, "Failed to initialize information necessary to run compaction.");
        vskLog(4, "Failed to start incremental compaction. Error(%u)", static_cast<uint32_t>(r));
    } else {
        compactor->StartCompaction();
        bool done = false;
        pass->result->compaction = compactor->Finish(&done);
        r = static_cast<vskResult>(pass->result->compaction.result);
        if (r != vskResult_Success && r != vskResult_Canceled)
            vskLog(4, "Incremental compaction failed. Error(%u)", static_cast<uint32_t>(r));
        pass->completed = done;
    }
    // Placement new requires an explicit destructor call before the memory goes back to the
    // allocator.
    compactor->~vskCompactor();
    c->allocator->Free(compactor);
    pass->accumulated = pass->relayed;
    return r;
}

void vskLRUManager::FinishPass(Pass* pass, bool workToDo, bool completed, bool writerHeld) {
    vskDynamicContainer* c = container_;
    {
        std::unique_lock<std::shared_mutex> hold(lock);
        if (writerHeld) c->index.WriterLock().Release();
        // A finished compaction clears the request and unfinished work renews it; with neither,
        // the flag keeps its value.
        if (completed)
            compactionPending = false;
        else if (workToDo)
            compactionPending = true;
    }
    // Requests deferred during the pass run before anyone waiting is let go,
    // so that a waiter finds its request entered; requests that arrive while
    // they are replayed are deferred behind them and replayed in turn.
    std::vector<vskDynamicNotice> notices;
    for (;;) {
        vskDynamicRunDeferredRequests(c, &notices);
        std::unique_lock<std::shared_mutex> hold(lock);
        // Checked under the lock that also covers clearing passRunning_; a request deferred since
        // the replay sends the loop round again, with the lock dropped first.
        if (vskDynamicHasDeferred(c)) continue;
        cancelRequested_ = false;
        passRunning_ = false;
        // Reads and zeroes the count in one step, so each counted waiter is released once.
        const uint32_t count = waiters.exchange(0);
        if (count) maintenanceEvent.Release(count);
        break;
    }
    vskDynamicDeliver(c, notices);
    pass->result->passNs = static_cast<uint64_t>(zcGetMonotonicTimeNs() - pass->start);
}
