#pragma once

#include <cstdint>
#include <mutex>

#include "vesk/src/stats.h"

struct vskCompactionArchive;

// Byte form of the progress callback: (user value, bytes moved so far, total
// bytes to move); false stops the run.
using vskCompactionProgressCallback = bool (*)(void* userData, uint64_t moved, uint64_t total);
// Time form: (user value, elapsed nanoseconds clamped to the budget, the
// budget, which the callback may change); false stops the run.
using vskCompactionTimeCallback = bool (*)(void* userData, int64_t* elapsed, int64_t* budget);

struct vskCompactionOptions {
    uint64_t memoryLimit = 16777216;
    double moveEfficiencyWeight = 6.0;
    double freeSpaceWeight = 0.0;
    double reclaimSizeWeight = 0.0;
    double minimumEfficiency = 1.0;
    double mergeThreshold = 0.0;
    vskCompactionProgressCallback progressCallback = nullptr;
    void* progressUserData = nullptr;
};

// What a run reports; every counter unsigned.
struct vskCompactionProgress {
    uint32_t result = 0;
    uint64_t bytesRemaining = 0;
    uint64_t archiveBytes = 0;
    uint64_t initialFreeBytes = 0;
    uint64_t bytesMoved = 0;
    uint64_t bytesRecoverable = 0;
    uint64_t bytesFreed = 0;
    uint64_t bytesSkipped = 0;
    uint32_t defragArchives = 0;
    uint32_t fillHolesArchives = 0;
    uint32_t skippedArchives = 0;
    uint32_t mergedArchives = 0;
};

// The estimate and the progress of one run, under its own lock.
class vskCompactionTracker {
public:
    // Counts an evaluated archive into the record and the estimate, and logs
    // its line.
    void AddArchive(const vskCompactionArchive& record);
    // Logs the total estimate and sends its values to the statistics sink.
    void LogEstimate(double moveWeight, double freeWeight, double reclaimWeight,
                     const vskStatsCallback* stats);
    // Adds bytes moved; false when the run is to stop.
    bool AddMovedBytes(uint64_t bytes);
    // False when the budget is spent (elapsed >= budget) or the callback says stop.
    bool CheckTimeBudget(int64_t elapsed);
    void AddFreedBytes(uint64_t bytes);
    // A copy of the record taken under the lock.
    vskCompactionProgress Snapshot();

    std::mutex lock;
    double minimumEfficiency = 1.0;
    vskCompactionProgressCallback progressCallback = nullptr;
    vskCompactionTimeCallback timeCallback = nullptr;
    void* progressUserData = nullptr;
    bool timeBudget = false;
    int64_t budget = 0;
    uint64_t startTime = 0;
    vskCompactionProgress record;
    uint64_t totalInitialFree = 0;
    uint64_t totalBytesToMove = 0;
    uint32_t totalKeysToMove = 0;
};

// Folds a result into a run's result: NeedsRepair over DiskFull, else a new
// code replaces Success or Canceled, else the current code stays.
uint32_t vskFoldResult(uint32_t current, uint32_t next);

// Monotonic nanoseconds of the high-resolution counter.
uint64_t vskCompactionNow();
