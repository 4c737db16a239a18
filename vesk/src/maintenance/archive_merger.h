#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "vesk/src/maintenance/compaction_algorithms.h"
#include "vesk/src/maintenance/compaction_file_mover.h"
#include "vesk/src/result.h"

// (user value, merge result), once when the merge has ended.
using vskMergeCompleteCallback = void (*)(void* userData, vskResult result);
// (user value, bytes of one finished move).
using vskMergeProgressCallback = void (*)(void* userData, uint64_t bytes);

// The first phase of a full compaction: archives that hold little data and
// end well below the archive limit are emptied into the lowest-numbered of
// them; the emptied archive files are deleted with their segment-header
// keys, and the one archive that could be emptied only in part is truncated.
class vskArchiveMerger {
public:
    struct Move {
        uint32_t destination;  // candidate index
        uint32_t offset;       // inside the destination archive
        uint32_t source;       // candidate index
        uint32_t firstSpan;
        uint32_t spanCount;
    };

    vskArchiveMerger(vskDynamicContainer* container, vskCompactionFileMover* mover);

    void SetCallbacks(vskMergeCompleteCallback complete, vskMergeProgressCallback progress,
                      void* userData);
    // Takes the candidates out of the records and plans their moves; true
    // when candidates remain.
    bool Plan(std::vector<vskCompactionArchive>* records, double threshold);
    // Issues moves; `completed` when called for a finished move.
    void Run(bool completed);
    // Deletions and the truncation when the merge succeeded, then the
    // completion callback.
    void Finish();
    // Turns a result of Success (or Canceled) into Canceled so that no
    // further move is issued.
    void Cancel();
    vskResult Result();

    size_t CandidateCount() const { return candidates_.size(); }
    const std::vector<vskCompactionArchive>& Candidates() const { return candidates_; }
    const std::vector<Move>& Moves() const { return moves_; }
    const std::vector<uint32_t>& Deleted() const { return deleted_; }
    bool HasTruncation() const { return truncate_ >= 0; }
    uint32_t TruncatedArchive() const {
        return truncate_ >= 0 ? candidates_[truncate_].archive : 0;
    }
    uint64_t TruncatedSize() const { return truncateSize_; }

    uint64_t archiveBytes = 0;
    uint64_t freedBytes = 0;
    uint64_t bytesToMove = 0;
    uint32_t keysToMove = 0;

private:
    // Places source runs into destination d; true when d filled up.
    bool PlanInto(uint32_t d, uint32_t* s, int64_t* k);
    void DeleteMergedArchives();
    static void OnMoveComplete(void* userData, vskResult result, uint32_t bytes);

    vskDynamicContainer* container_;
    vskCompactionFileMover* mover_;
    std::vector<vskCompactionArchive> candidates_;
    std::vector<Move> moves_;
    std::vector<uint32_t> deleted_;
    int64_t truncate_ = -1;
    uint64_t truncateSize_ = 0;
    vskMergeCompleteCallback complete_ = nullptr;
    vskMergeProgressCallback progress_ = nullptr;
    void* userData_ = nullptr;
    std::mutex lock_;
    size_t next_ = 0;
    uint32_t inFlight_ = 0;
    uint32_t result_ = 0;
};
