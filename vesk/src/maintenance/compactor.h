#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vesk/src/maintenance/archive_merger.h"
#include "vesk/src/maintenance/compaction_algorithms.h"
#include "vesk/src/maintenance/compaction_file_mover.h"
#include "vesk/src/maintenance/compaction_progress.h"
#include "vesk/src/maintenance/compaction_tail_release.h"
#include "vesk/src/result.h"

// (user value, container) once the run has ended.
using vskCompactionCompleteCallback = void (*)(void* userData, void* container);

// Checks the last span of an archive's sorted list against the file size:
// trailing keys past the end that hold only their header leave the index and
// the list; resident data past the end is NeedsRepair.
vskResult vskCheckArchiveTail(vskDynamicContainer* container, bool locksHeld,
                              vskCompactionArchive* record, const uint8_t (*keys)[16]);

// Gives disk space back from a dynamic container: a check, a scan of every
// archive and key, an optional archive merge, a plan per archive, the moves
// of the plans through the file mover, the truncation of each compacted
// archive, a second check and a rebuilt free-space table. After its first
// requests everything runs in the mover's completion callbacks on the I/O
// completion thread (only the page-cache hints of the emptied tails run on a
// thread of their own); no step there waits for anything that only that
// thread can deliver. Cancel may come from any thread; Finish blocks until
// the end.
class vskCompactor {
public:
    explicit vskCompactor(vskDynamicContainer* container);
    ~vskCompactor();
    vskCompactor(const vskCompactor&) = delete;
    vskCompactor& operator=(const vskCompactor&) = delete;

    // A full run with the merge; answers once the first step is launched.
    vskResult Start(const vskCompactionOptions& options, vskCompactionCompleteCallback callback,
                    void* userData);
    void Cancel();
    // Waits for the end; `completed` is set when every planned move was issued.
    vskCompactionProgress Finish(bool* completed = nullptr);

    // The incremental form (the caller sets locksHeld, the options, the
    // tracker and the algorithms first): preparation, then the compaction
    // phase, then Finish.
    vskResult Initialize();
    void StartCompaction();

    bool locksHeld = false;
    vskCompactionOptions options;
    vskCompactionTracker tracker;
    std::vector<std::unique_ptr<vskCompactionAlgorithm>> algorithms;

    // The work records still to compact (after Initialize).
    const std::vector<vskCompactionArchive>& Records() const { return records_; }

private:
    struct Task {
        vskCompactor* compactor;
        vskCompactionArchive* record;
        const vskCompactionMove* move;
    };

    vskResult ScanArchives();
    void TruncateArchive(vskCompactionArchive* record);
    vskResult DropSegmentHeaderKey(const uint8_t* key);
    void ScheduleMoves(Task* finished);
    // Entered with the scheduler lock held; releases it.
    void Complete(std::unique_lock<std::mutex>& hold);
    void SetDone();
    // Sets the done event, then calls the completion callback.
    void NotifyDone();

    static void OnMoveComplete(void* userData, vskResult result, uint32_t bytes);
    static void OnMergeComplete(void* userData, vskResult result);
    static void OnMergeProgress(void* userData, uint64_t bytes);

    vskDynamicContainer* container_;
    vskCompactionFileMover mover_;
    vskArchiveMerger merger_;
    vskCompactionTailRelease tailRelease_;
    vskCompactionCompleteCallback callback_ = nullptr;
    void* userData_ = nullptr;

    std::mutex scheduler_;
    uint32_t inFlight_ = 0;
    Task* delayed_ = nullptr;
    std::vector<Task*> pool_;

    std::mutex doneLock_;
    std::condition_variable doneChanged_;
    bool done_ = false;

    std::vector<std::array<uint8_t, 16>> keys_;
    std::vector<vskSpan> spans_;
    std::vector<vskCompactionArchive> records_;
    std::vector<vskCompactionArchive*> stack_;
    vskStopwatch init_;
    vskStopwatch transfer_;
    bool transferStarted_ = false;
    bool completed_ = false;
    bool stop_ = false;
    bool cancelled_ = false;
    uint32_t result_ = 0;
};
