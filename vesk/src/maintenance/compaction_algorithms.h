#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// The planning side of compaction: one archive's sorted span list in, a plan
// of moves grouped in batches out. All moves of one batch may run at the same
// time; a batch starts only when every move of the previous one completed, so
// an algorithm opens a new batch whenever the moves that follow may overwrite
// space an earlier move is still vacating. Nothing here touches a file.

// A key's span inside one archive: offset, size and the key's index in the
// run's key list.
struct vskArchiveSpan {
    uint32_t offset;
    uint32_t size;
    uint32_t keyIndex;

    uint32_t End() const { return offset + size; }
};

// A run of contiguous spans and where it goes inside the same archive.
struct vskCompactionMove {
    std::vector<vskArchiveSpan> spans;
    uint32_t destination = 0;

    uint32_t First() const { return spans.front().offset; }
    uint32_t End() const { return spans.back().End(); }
    uint32_t Length() const { return End() - First(); }
};

struct vskCompactionBatch {
    uint32_t first = 0;
    uint32_t count = 0;
};

class vskCompactionPlan {
public:
    enum class Step { kBatchOpen, kNextBatch, kDone };

    // Appends a move of the spans first..last (copied) to the last batch,
    // which is made when there is none.
    void AddMove(const vskArchiveSpan* first, const vskArchiveSpan* last, uint32_t destination);
    // Opens a new batch unless the last one is still empty.
    void StartBatch();
    // The next move of the current batch, or null (lastOfBatch set) when the
    // batch has issued all its moves or no batch is left.
    const vskCompactionMove* NextMove(bool* lastOfBatch);
    // One move of the current batch completed: kNextBatch when that completed
    // the batch and another follows (its counts reset), kDone after the last.
    Step CompleteMove();
    bool HasWork() const { return !batches.empty() && spansMoved > 0; }

    std::vector<vskCompactionBatch> batches;
    std::vector<vskCompactionMove> moves;
    uint32_t bytesToMove = 0;
    uint32_t spansMoved = 0;
    uint32_t initialFree = 0;
    uint32_t recoverable = 0;
    uint32_t newEnd = 0;
    uint32_t currentBatch = 0;
    uint32_t issued = 0;
    uint32_t completed = 0;
};

// One archive file's work: its spans (sorted by offset, then size), the
// chosen plan and what came of it.
struct vskCompactionArchive {
    std::vector<vskArchiveSpan> spans;
    uint32_t usedBytes = 0;
    uint32_t initialFree = 0;
    uint32_t archive = 0;
    uint64_t fileSize = 0;
    uint8_t kind = 0;  // 0 defrag, 1 fill holes
    std::unique_ptr<vskCompactionPlan> plan;
    double efficiency = 0.0;
    uint32_t result = 0;
    uint32_t freed = 0;

    // End of the last span (0 without spans).
    uint32_t DataEnd() const { return spans.empty() ? 0 : spans.back().End(); }
    void SortSpans();
};

class vskCompactionAlgorithm {
public:
    virtual ~vskCompactionAlgorithm() = default;
    virtual void PlanMoves(const vskArchiveSpan* spans, uint32_t count,
                           vskCompactionPlan* plan) = 0;
    virtual bool IsFillHoles() const = 0;
};

// Slides every run of spans down to the end of the data before it, one move
// per batch, in ascending offset order.
class vskDefrag : public vskCompactionAlgorithm {
public:
    void PlanMoves(const vskArchiveSpan* spans, uint32_t count, vskCompactionPlan* plan) override;
    bool IsFillHoles() const override { return false; }
};

// Moves spans from the end of the data into the holes before it, then packs
// the spans that fit no hole down behind the kept data.
class vskFillHoles : public vskCompactionAlgorithm {
public:
    void PlanMoves(const vskArchiveSpan* spans, uint32_t count, vskCompactionPlan* plan) override;
    bool IsFillHoles() const override { return true; }

private:
    void Partition(const vskArchiveSpan* spans, uint32_t count, uint32_t largestGap);
    uint32_t FillHoles(vskCompactionPlan* plan);
    uint32_t PackTail(vskCompactionPlan* plan);

    std::vector<vskArchiveSpan> kept_;       // A
    std::vector<vskArchiveSpan> candidate_;  // B
    std::vector<vskArchiveSpan> tail_;       // C
};

struct vskCompactionOptions;

// The last span of the run that starts at `first`: following spans join
// while each starts where the previous ends and fits the budget left (the
// budget is reduced by the first span's size first; all ones is unlimited).
const vskArchiveSpan* vskFindSpanRun(const vskArchiveSpan* first, const vskArchiveSpan* end,
                                     uint32_t budget);

// Plans the record's spans with every algorithm in order and keeps the plan
// of strictly highest efficiency (the earlier one on a tie).
void vskEvaluateCompaction(const vskCompactionOptions& options,
                           const std::vector<std::unique_ptr<vskCompactionAlgorithm>>& algorithms,
                           vskCompactionArchive* record);

// (R / F) x freeSpaceWeight + (R / M) x moveEfficiencyWeight + R / 2^30 x
// reclaimSizeWeight; 0 when nothing is free or nothing is to move.
double vskCompactionEfficiency(const vskCompactionOptions& options, const vskCompactionPlan& plan);
