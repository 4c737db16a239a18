/*
 * Keeps the books of a compaction run and decides when it has to stop. Evaluated archives are
 * first added to the record and the totals, from which the estimate is then logged; while data
 * moves, each report of moved bytes asks a time budget or a byte callback whether to go on. The
 * counters are shared between threads and changed under the tracker's lock, while logging,
 * statistics and callbacks run outside it on copied values.
 */
#include "vesk/src/maintenance/compaction_progress.h"

#include "core/zc/zc_clock.h"
#include "vesk/src/log.h"
#include "vesk/src/maintenance/compaction_algorithms.h"

namespace {

const char* const kKindNames[2] = {"Defrag", "FillHoles"};

}  // namespace

uint32_t vskFoldResult(uint32_t current, uint32_t next) {
    // The order of the tests sets the rank: 9 beats everything, then 7, and otherwise the first
    // code that is neither 0 nor 15 is kept. Folding 3, 4, 7, 9 and 0 into 0 gives 3, 3, 7, 9 and
    // 9.
    if (current == 9 || next == 9) return 9;
    if (current == 7 || next == 7) return 7;
    if (current == 0 || current == 15) return next;
    return current;
}

uint64_t vskCompactionNow() {
    return static_cast<uint64_t>(zcGetMonotonicTimeNs());
}

void vskCompactionTracker::AddArchive(const vskCompactionArchive& record) {
    const vskCompactionPlan* plan = record.plan.get();
    // An archive may come without a plan; its free bytes then count as 0 in the totals and in the
    // log line.
    const uint32_t planFree = plan ? plan->initialFree : 0;
    {
        std::lock_guard<std::mutex> hold(lock);
        this->record.archiveBytes += record.DataEnd();
        this->record.initialFreeBytes += record.initialFree;
        totalInitialFree += planFree;
        // An archive lands in exactly one group: below the minimum it is skipped, otherwise its
        // plan counts toward the work to do. One that reaches the minimum without a plan enters
        // neither group. With the default minimum of 1.0, an efficiency of 0 is also counted as
        // skipped, although its log line reads differently.
        if (record.efficiency < minimumEfficiency) {
            this->record.bytesSkipped += planFree;
            ++this->record.skippedArchives;
        } else if (plan) {
            this->record.bytesRecoverable += plan->recoverable;
            totalBytesToMove += plan->bytesToMove;
            totalKeysToMove += plan->spansMoved;
            if (record.kind == 1) {
                ++this->record.fillHolesArchives;
            } else {
                ++this->record.defragArchives;
            }
        }
    }
    if (record.efficiency == 0.0) {
        vskLog(1, "Archive[%2d]: Fully Compacted", static_cast<int>(record.archive));
    } else if (record.efficiency >= minimumEfficiency && plan) {
        // The mask keeps the index within the two names.
        vskLog(
            1,
            "Archive[%2d]: Efficiency (%5.2f) | Initial-Free: %d - Recoverable: %d - To-Move: %d | "
            "%s",
            static_cast<int>(record.archive), record.efficiency,
            static_cast<int>(plan->initialFree), static_cast<int>(plan->recoverable),
            static_cast<int>(plan->bytesToMove), kKindNames[record.kind & 1]);
    } else {
        vskLog(1, "Archive[%2d]: Efficiency (%5.2f) | Initial-Free: %d | SKIPPING",
               static_cast<int>(record.archive), record.efficiency, static_cast<int>(planFree));
    }
}

void vskCompactionTracker::LogEstimate(double moveWeight, double freeWeight, double reclaimWeight,
                                       const vskStatsCallback* stats) {
    vskCompactionProgress r;
    uint64_t free, toMove;
    uint32_t keys;
    {
        // One copy under the lock makes the figures belong together, and the slow logging and
        // sending below do not hold up threads that report progress.
        std::lock_guard<std::mutex> hold(lock);
        r = record;
        free = totalInitialFree;
        toMove = totalBytesToMove;
        keys = totalKeysToMove;
    }
    const uint64_t archives =
        uint64_t{r.skippedArchives} + r.fillHolesArchives + r.defragArchives + r.mergedArchives;
    const double n = static_cast<double>(archives), R = static_cast<double>(r.bytesRecoverable),
                 F = static_cast<double>(free), M = static_cast<double>(toMove);
    // Three weighted ratios are added: recovered bytes per GiB of archives (skipped ones
    // included), per free byte and per byte moved. A ratio with a zero divisor counts as 0. With
    // weights 6, 0 and 0, recovering 512 MiB by moving 256 MiB gives 2 * 6 = 12.
    const double efficiency = (archives ? R / (n * 1073741824.0) * reclaimWeight : 0.0) +
                              (free ? R / F * freeWeight : 0.0) +
                              (toMove ? R / M * moveWeight : 0.0);
    // Skipped and recoverable bytes come from different archives, so both can be taken off the
    // free total: 100 free, 60 recoverable and 30 skipped leave 10. The arithmetic is unsigned and
    // relies on no plan recovering more than its initial free bytes.
    const uint64_t unrecoverable = free - r.bytesRecoverable - r.bytesSkipped;
    const uint64_t average = keys ? toMove / keys : 0;
    vskLog(
        2,
        "Total Estimate:   Efficiency (%5.2f)\n\t- Initially Free: %5lluMiB\n\t- Recoverable:    "
        "%5lluMiB\n\t- Unrecoverable:  %5lluMiB\n\t- Movable:        %5lluMiB\n\t- Skipping:       "
        "%5lluMiB\n\t- Avg. Move Size: %5lluKiB",
        efficiency, static_cast<unsigned long long>(free >> 20),
        static_cast<unsigned long long>(r.bytesRecoverable >> 20),
        static_cast<unsigned long long>(unrecoverable >> 20),
        static_cast<unsigned long long>(toMove >> 20),
        static_cast<unsigned long long>(r.bytesSkipped >> 20),
        static_cast<unsigned long long>(average >> 10));
    const uint32_t compacted = r.defragArchives + r.fillHolesArchives;
    vskLog(2, "Archives: Total Compacted: %d - Defrag: %d - FillHoles: %d | Merged: %d",
           static_cast<int>(compacted), static_cast<int>(r.defragArchives),
           static_cast<int>(r.fillHolesArchives), static_cast<int>(r.mergedArchives));
    const struct {
        const char* name;
        uint64_t value;
    } values[] = {
        {"dynamic.compaction.estimate.initial_bytes_free", free},
        {"dynamic.compaction.estimate.bytes_recoverable", r.bytesRecoverable},
        {"dynamic.compaction.estimate.bytes_unrecoverable", unrecoverable},
        {"dynamic.compaction.estimate.bytes_movable", toMove},
        {"dynamic.compaction.estimate.bytes_skipped", r.bytesSkipped},
        {"dynamic.compaction.estimate.average_move_size", average},
        {"dynamic.compaction.estimate.compacted", compacted},
        {"dynamic.compaction.estimate.defrag", r.defragArchives},
        {"dynamic.compaction.estimate.fillholes", r.fillHolesArchives},
        {"dynamic.compaction.estimate.merged", r.mergedArchives},
    };
    for (const auto& v : values) vskStatsTiming(stats, 1.0f, v.name, static_cast<int64_t>(v.value));
}

bool vskCompactionTracker::AddMovedBytes(uint64_t bytes) {
    uint64_t moved, total;
    {
        std::lock_guard<std::mutex> hold(lock);
        record.bytesMoved += bytes;
        moved = record.bytesMoved;
        total = totalBytesToMove;
    }
    // A time budget takes precedence, and the byte callback is then not called. startTime has to
    // come from vskCompactionNow for the difference to mean anything. With neither a budget nor a
    // callback, the run is not stopped from here.
    if (timeBudget) return CheckTimeBudget(static_cast<int64_t>(vskCompactionNow() - startTime));
    if (!progressCallback) return true;
    return progressCallback(progressUserData, moved, total);
}

bool vskCompactionTracker::CheckTimeBudget(int64_t elapsed) {
    // Decided before the callback can change the budget, so a raised budget counts from the next
    // check on. With budget 100 and elapsed 120 the callback sees 100 and the answer is false,
    // even if it sets the budget to 500.
    const bool expired = elapsed >= budget;
    if (!timeCallback) return !expired;
    int64_t clamped = elapsed < budget ? elapsed : budget;
    const bool goOn = timeCallback(progressUserData, &clamped, &budget);
    return !expired && goOn;
}

void vskCompactionTracker::AddFreedBytes(uint64_t bytes) {
    std::lock_guard<std::mutex> hold(lock);
    record.bytesFreed += bytes;
}

vskCompactionProgress vskCompactionTracker::Snapshot() {
    std::lock_guard<std::mutex> hold(lock);
    return record;
}
