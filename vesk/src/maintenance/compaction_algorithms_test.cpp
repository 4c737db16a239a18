#include "vesk/src/maintenance/compaction_algorithms.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vesk/src/maintenance/compaction_progress.h"
#include "vesk/src/maintenance/compaction_test_support.h"

namespace {

class CompactionPlans : public vskTest::LogTest {};

// The 16 header spans of a segment, then the given (offset, size) spans.
std::vector<vskArchiveSpan> Layout(std::vector<std::pair<uint32_t, uint32_t>> data) {
    std::vector<vskArchiveSpan> spans;
    uint32_t key = 0;
    for (uint32_t i = 0; i < 16; ++i) spans.push_back({i * 30, 30, key++});
    for (auto [offset, size] : data) spans.push_back({offset, size, key++});
    return spans;
}

// Applies a plan to a byte map of the archive batch by batch, checking that no
// move of a batch reads what another move of the same batch writes or reads
// bytes no longer there, and answers the spans' new places by key.
std::vector<uint32_t> Execute(const std::vector<vskArchiveSpan>& spans,
                              const vskCompactionPlan& plan) {
    std::vector<uint32_t> where(spans.size());
    for (const vskArchiveSpan& s : spans) where[s.keyIndex] = s.offset;
    for (const vskCompactionBatch& batch : plan.batches) {
        for (uint32_t m = batch.first; m < batch.first + batch.count; ++m) {
            const vskCompactionMove& move = plan.moves[m];
            for (uint32_t o = batch.first; o < batch.first + batch.count; ++o) {
                if (o == m) continue;
                const vskCompactionMove& other = plan.moves[o];
                const uint32_t d0 = other.destination, d1 = d0 + other.Length();
                EXPECT_FALSE(move.First() < d1 && d0 < move.End()) << "batch overlap";
            }
            uint32_t at = move.destination;
            for (const vskArchiveSpan& s : move.spans) {
                EXPECT_EQ(where[s.keyIndex], s.offset);
                where[s.keyIndex] = at + (s.offset - move.First());
            }
        }
    }
    // Nothing overlaps afterwards.
    std::vector<std::pair<uint32_t, uint32_t>> placed;
    for (const vskArchiveSpan& s : spans) placed.push_back({where[s.keyIndex], s.size});
    std::sort(placed.begin(), placed.end());
    for (size_t i = 1; i < placed.size(); ++i)
        EXPECT_LE(placed[i - 1].first + placed[i - 1].second, placed[i].first);
    return where;
}

TEST_F(CompactionPlans, DefragSlidesRunsDown) {
    auto spans = Layout({{480, 1000}, {2000, 500}, {2500, 500}});
    vskCompactionPlan plan;
    vskDefrag().PlanMoves(spans.data(), static_cast<uint32_t>(spans.size()), &plan);
    ASSERT_EQ(plan.moves.size(), 1u);
    EXPECT_EQ(plan.moves[0].First(), 2000u);
    EXPECT_EQ(plan.moves[0].spans.size(), 2u);
    EXPECT_EQ(plan.moves[0].destination, 1480u);
    EXPECT_EQ(plan.initialFree, 520u);
    EXPECT_EQ(plan.recoverable, 520u);
    EXPECT_EQ(plan.newEnd, 2480u);
    EXPECT_EQ(plan.bytesToMove, 1000u);
    EXPECT_EQ(plan.spansMoved, 2u);

    // Several runs: one batch each, in ascending order.
    spans = Layout({{500, 100}, {700, 100}, {800, 50}, {1000, 10}});
    vskCompactionPlan more;
    vskDefrag().PlanMoves(spans.data(), static_cast<uint32_t>(spans.size()), &more);
    ASSERT_EQ(more.batches.size(), 3u);
    auto where = Execute(spans, more);
    EXPECT_EQ(where[16], 480u);
    EXPECT_EQ(where[17], 580u);
    EXPECT_EQ(where[18], 680u);
    EXPECT_EQ(where[19], 730u);
    EXPECT_EQ(more.newEnd, 740u);
    EXPECT_EQ(more.initialFree, 20u + 100u + 150u);
}

TEST_F(CompactionPlans, HeaderOnlyAndDamagedHeaders) {
    auto spans = Layout({});
    for (int kind = 0; kind < 2; ++kind) {
        std::unique_ptr<vskCompactionAlgorithm> a;
        if (kind)
            a = std::make_unique<vskFillHoles>();
        else
            a = std::make_unique<vskDefrag>();
        vskCompactionPlan plan;
        a->PlanMoves(spans.data(), static_cast<uint32_t>(spans.size()), &plan);
        EXPECT_TRUE(plan.moves.empty());
        EXPECT_EQ(plan.initialFree, 0u);
        EXPECT_EQ(plan.newEnd, 480u);
    }
    // A 40-byte header entry at 450 reaches 490: packing starts there.
    spans = Layout({{600, 100}});
    spans[15].size = 40;
    vskCompactionPlan plan;
    vskDefrag().PlanMoves(spans.data(), static_cast<uint32_t>(spans.size()), &plan);
    EXPECT_TRUE(Logged("Found invalid file in segment header."));
    ASSERT_EQ(plan.moves.size(), 1u);
    EXPECT_EQ(plan.moves[0].destination, 490u);
    EXPECT_EQ(plan.newEnd, 590u);
}

TEST_F(CompactionPlans, FillHolesFillsAHoleThenPacksTheTail) {
    // Kept: 480:1000 and 1780:1000 around a hole of 300. Candidates from 2880
    // (the spans ending at or past the sum of the data sizes): 1000 fits no
    // hole, 250 takes the hole, 60 no longer fits the 50 left; 5000 is larger
    // than every gap and is tail from the start.
    auto spans =
        Layout({{480, 1000}, {1780, 1000}, {2880, 1000}, {3880, 250}, {4130, 60}, {4190, 5000}});
    vskCompactionPlan plan;
    vskFillHoles f;
    f.PlanMoves(spans.data(), static_cast<uint32_t>(spans.size()), &plan);
    auto where = Execute(spans, plan);
    EXPECT_EQ(plan.initialFree, 400u);
    EXPECT_EQ(plan.recoverable, 350u);
    EXPECT_EQ(where[19], 1480u);
    EXPECT_EQ(where[18], 2780u);
    EXPECT_EQ(where[20], 3780u);
    EXPECT_EQ(where[21], 3840u);
    EXPECT_EQ(plan.newEnd, 8840u);
    EXPECT_EQ(plan.batches.size(), 3u);
    EXPECT_EQ(plan.batches[0].count, 1u);
}

TEST_F(CompactionPlans, FillHolesGrowsRunsTowardsTheFollowingSpanOnATie) {
    // The 400 at 3480 takes the hole of 600; its neighbours before and after
    // both have 200: the one after joins.
    auto spans = Layout({{480, 1000},
                         {2080, 1000},
                         {3080, 200},
                         {3280, 200},
                         {3480, 400},
                         {3880, 200},
                         {4080, 300}});
    vskCompactionPlan plan;
    vskFillHoles().PlanMoves(spans.data(), static_cast<uint32_t>(spans.size()), &plan);
    auto where = Execute(spans, plan);
    EXPECT_EQ(where[20], 1480u);
    EXPECT_EQ(where[21], 1880u);
    EXPECT_EQ(where[19], 3280u);
    EXPECT_EQ(where[22], 3480u);
    EXPECT_EQ(plan.newEnd, 3780u);
    EXPECT_EQ(plan.recoverable, plan.initialFree);
}

TEST_F(CompactionPlans, PackTailFillsBehindAShortRun) {
    // Nothing fits a hole; the run at 880 moves into a gap of 300 and the run
    // 2000..2200 fills the rest behind it in the same batch.
    auto spans = Layout({{480, 100}, {880, 100}, {2000, 100}, {2100, 100}, {2200, 100}});
    vskCompactionPlan plan;
    vskFillHoles().PlanMoves(spans.data(), static_cast<uint32_t>(spans.size()), &plan);
    auto where = Execute(spans, plan);
    EXPECT_EQ(where[17], 580u);
    EXPECT_EQ(where[18], 680u);
    EXPECT_EQ(where[19], 780u);
    EXPECT_EQ(where[20], 880u);
    EXPECT_EQ(plan.newEnd, 980u);
    ASSERT_EQ(plan.batches.size(), 2u);
    EXPECT_EQ(plan.batches[0].count, 2u);
}

TEST_F(CompactionPlans, EvaluationKeepsTheBetterPlanAndDefragOnATie) {
    std::vector<std::unique_ptr<vskCompactionAlgorithm>> algorithms;
    algorithms.push_back(std::make_unique<vskDefrag>());
    algorithms.push_back(std::make_unique<vskFillHoles>());
    vskCompactionOptions options;
    vskCompactionArchive record;
    record.spans = Layout({{480, 1000}, {2000, 500}, {2500, 500}});
    vskEvaluateCompaction(options, algorithms, &record);
    ASSERT_TRUE(record.plan);
    EXPECT_DOUBLE_EQ(record.efficiency, 6.0 * 520 / 1000);
    EXPECT_EQ(record.kind, 0);
    // Both plans move the same bytes: the defrag plan stays.
    vskCompactionArchive other;
    other.spans = Layout({{480, 100}, {680, 100000}, {100680, 100}});
    vskEvaluateCompaction(options, algorithms, &other);
    EXPECT_EQ(other.kind, 0);
    EXPECT_DOUBLE_EQ(other.efficiency, 6.0 * 100 / 100100);
    // The tie test above, where fill-holes moves less than defrag.
    vskCompactionArchive better;
    better.spans = Layout({{480, 1000},
                           {2080, 1000},
                           {3080, 200},
                           {3280, 200},
                           {3480, 400},
                           {3880, 200},
                           {4080, 300}});
    vskEvaluateCompaction(options, algorithms, &better);
    EXPECT_EQ(better.kind, 1);
    EXPECT_EQ(better.initialFree, 600u);
}

TEST_F(CompactionPlans, TrackerEstimateAndBudgets) {
    std::vector<std::string> lines;
    vskStatsCallback stats;
    stats.userData = &lines;
    stats.callback = [](void* user, void*, const char* line) {
        static_cast<std::vector<std::string>*>(user)->push_back(line);
    };
    vskCompactionTracker tracker;
    std::vector<std::unique_ptr<vskCompactionAlgorithm>> algorithms;
    algorithms.push_back(std::make_unique<vskDefrag>());
    vskCompactionOptions options;
    vskCompactionArchive a, b, c;
    a.spans = Layout({{480, 1000}, {2000, 500}, {2500, 500}});  // 3.12
    b.spans = Layout({});                                       // fully compacted
    c.spans = Layout({{480, 10}, {500, 100000}});               // 6 x 10 / 100000
    for (vskCompactionArchive* r : {&a, &b, &c}) {
        r->archive = static_cast<uint32_t>(r - &a);
        vskEvaluateCompaction(options, algorithms, r);
        tracker.AddArchive(*r);
    }
    EXPECT_TRUE(
        Logged("Archive[ 0]: Efficiency ( 3.12) | Initial-Free: 520 - Recoverable: 520 - "
               "To-Move: 1000 | Defrag"));
    EXPECT_TRUE(Logged("Fully Compacted"));
    EXPECT_TRUE(Logged("Initial-Free: 10 | SKIPPING"));
    const vskCompactionProgress& r = tracker.record;
    EXPECT_EQ(r.defragArchives, 1u);
    EXPECT_EQ(r.skippedArchives, 2u);
    EXPECT_EQ(r.bytesSkipped, 10u);
    EXPECT_EQ(r.bytesRecoverable, 520u);
    EXPECT_EQ(r.archiveBytes, 3000u + 480u + 100500u);
    EXPECT_EQ(tracker.totalBytesToMove, 1000u);
    tracker.LogEstimate(6.0, 0.0, 0.0, &stats);
    EXPECT_TRUE(Logged("Archives: Total Compacted: 1 - Defrag: 1 - FillHoles: 0 | Merged: 0"));
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "vesk.stats.dynamic.compaction.estimate.initial_bytes_free:530|ms");
    EXPECT_EQ(lines[5], "vesk.stats.dynamic.compaction.estimate.average_move_size:500|ms");

    // Byte form: the callback sees the running total and can stop the run.
    struct Seen {
        uint64_t moved = 0, total = 0;
    } seen;
    tracker.progressUserData = &seen;
    tracker.progressCallback = [](void* user, uint64_t moved, uint64_t total) {
        static_cast<Seen*>(user)->moved = moved;
        static_cast<Seen*>(user)->total = total;
        return moved < 900;
    };
    EXPECT_TRUE(tracker.AddMovedBytes(500));
    EXPECT_FALSE(tracker.AddMovedBytes(500));
    EXPECT_EQ(seen.moved, 1000u);
    EXPECT_EQ(seen.total, 1000u);

    // Time form: elapsed equal to the budget is expired; the callback may
    // raise the budget for later checks but cannot save an expired one.
    tracker.timeBudget = true;
    tracker.budget = 100;
    EXPECT_TRUE(tracker.CheckTimeBudget(99));
    tracker.timeCallback = [](void*, int64_t* elapsed, int64_t* budget) {
        EXPECT_LE(*elapsed, *budget);
        *budget = 1000;
        return true;
    };
    EXPECT_FALSE(tracker.CheckTimeBudget(100));
    EXPECT_TRUE(tracker.CheckTimeBudget(500));
}

TEST_F(CompactionPlans, SpanRunsAndBatchStepping) {
    std::vector<vskArchiveSpan> s = {{0, 10, 0}, {10, 10, 1}, {20, 30, 2}, {60, 5, 3}};
    const vskArchiveSpan* end = s.data() + s.size();
    EXPECT_EQ(vskFindSpanRun(&s[0], end, 0xFFFFFFFFu), &s[2]);
    EXPECT_EQ(vskFindSpanRun(&s[0], end, 25), &s[1]);
    EXPECT_EQ(vskFindSpanRun(&s[3], end, 0xFFFFFFFFu), &s[3]);

    vskCompactionPlan plan;
    plan.AddMove(&s[0], &s[0], 100);
    plan.AddMove(&s[1], &s[1], 200);
    plan.StartBatch();
    plan.AddMove(&s[3], &s[3], 300);
    bool last = false;
    EXPECT_EQ(plan.NextMove(&last), &plan.moves[0]);
    EXPECT_FALSE(last);
    EXPECT_EQ(plan.NextMove(&last), &plan.moves[1]);
    EXPECT_TRUE(last);
    EXPECT_EQ(plan.NextMove(&last), nullptr);
    EXPECT_EQ(plan.CompleteMove(), vskCompactionPlan::Step::kBatchOpen);
    EXPECT_EQ(plan.CompleteMove(), vskCompactionPlan::Step::kNextBatch);
    EXPECT_EQ(plan.NextMove(&last), &plan.moves[2]);
    EXPECT_TRUE(last);
    EXPECT_EQ(plan.CompleteMove(), vskCompactionPlan::Step::kDone);
    EXPECT_EQ(plan.bytesToMove, 25u);
    EXPECT_EQ(plan.spansMoved, 3u);
}

}  // namespace
