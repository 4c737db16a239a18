#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "core/zc/zc_sync.h"
#include "vesk/src/dynamic/lru.h"
#include "vesk/src/maintenance/compaction_progress.h"
#include "vesk/src/result.h"

struct vskDynamicContainer;

// (user data, remaining nanoseconds, the budget): false asks the pass to stop.
using vskLRUManagerProgress = bool (*)(void* userData, int64_t* remaining, int64_t* budget);

struct vskLRUManagerParams {
    uint64_t sizeLimit = 0;
    vskCompactionOptions options;
    vskLRUManagerProgress progress = nullptr;
    void* progressUserData = nullptr;
};

struct vskLRUManagerResult {
    uint64_t compactionNs = 0;
    vskCompactionProgress compaction;
    uint64_t evictionNs = 0;
    uint32_t keysEvicted = 0;
    uint64_t passNs = 0;
};

// Keeps a dynamic container within a size limit: it owns the container's
// LRU and runs maintenance passes that evict keys (first those never
// recorded in the LRU table, then the least recently used) and then compact
// archives incrementally. During a pass the container's other users wait or
// are deferred: they hold the manager lock shared and wait on the
// maintenance event while a pass runs; the pass takes the lock exclusively
// only to set up and to finish.
class vskLRUManager {
public:
    explicit vskLRUManager(vskDynamicContainer* container);
    ~vskLRUManager();
    vskLRUManager(const vskLRUManager&) = delete;
    vskLRUManager& operator=(const vskLRUManager&) = delete;

    vskResult LoadLRU();
    vskResult RunMaintenance(int64_t* budget, const vskLRUManagerParams& params,
                             vskLRUManagerResult* result);
    void CancelMaintenance();
    // Saves the table (when loaded); logs a failure and goes on.
    void Shutdown();

    bool Loaded() const { return loaded_.load(); }
    bool PassRunning() const { return passRunning_.load(); }
    vskLRU& LRU() { return lru_; }
    uint64_t PassCount() const { return passCount_.load(); }
    uint64_t EvictedKeys() const { return evictedKeys_.load(); }

    std::shared_mutex lock;  // shared: the container's operations
    zcSemaphore maintenanceEvent;
    std::atomic<uint32_t> waiters{0};
    std::atomic<bool> compactionPending{true};

private:
    struct Pass;
    bool ReportProgress(Pass* pass, int64_t elapsed);
    static bool TimeCheck(void* userData);
    vskResult Compact(Pass* pass);
    void FinishPass(Pass* pass, bool workToDo, bool completed, bool writerHeld);

    vskDynamicContainer* container_;
    vskCompactionOptions options_;
    vskLRU lru_;
    std::atomic<uint64_t> passCount_{0};
    std::atomic<uint64_t> evictedKeys_{0};
    std::atomic<bool> passRunning_{false};
    std::atomic<bool> loaded_{false};
    std::atomic<bool> cancelRequested_{false};
    std::atomic<bool> active_{false};
};
