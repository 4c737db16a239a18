#include "vesk/src/maintenance/compaction_algorithms.h"

#include <algorithm>

#include "core/zc/zc_log.h"
#include "vesk/src/maintenance/compaction_progress.h"

namespace {

constexpr uint32_t kSegmentHeaderEnd = 480;
constexpr uint32_t kHeaderSpan = 30;
constexpr uint32_t kUnlimited = 0xFFFFFFFFu;

bool ByOffsetThenSize(const vskArchiveSpan& a, const vskArchiveSpan& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.size < b.size;
}

// Skips the segment header's spans: answers the index of the first span after
// it and the position where data begins (480, or the end of a damaged header
// entry that reaches past it).
uint32_t SkipHeader(const vskArchiveSpan* spans, uint32_t count, uint32_t* start) {
    *start = kSegmentHeaderEnd;
    uint32_t i = 0;
    for (; i < count && spans[i].offset < kSegmentHeaderEnd; ++i) {
        if (spans[i].size == kHeaderSpan) continue;
        zcLogChannelPrintf("vesk", 3, __FILE__, __LINE__, "Found invalid file in segment header.");
        if (spans[i].End() > kSegmentHeaderEnd) {
            *start = spans[i].End();
            return i + 1;
        }
    }
    return i;
}

}  // namespace

void vskCompactionArchive::SortSpans() {
    std::sort(spans.begin(), spans.end(), ByOffsetThenSize);
}

// ----- plan ------------------------------------------------------------------

void vskCompactionPlan::AddMove(const vskArchiveSpan* first, const vskArchiveSpan* last,
                                uint32_t destination) {
    vskCompactionMove move;
    move.spans.assign(first, last + 1);
    move.destination = destination;
    bytesToMove += last->End() - first->offset;
    spansMoved += static_cast<uint32_t>(last - first + 1);
    if (batches.empty()) batches.push_back({});
    vskCompactionBatch& batch = batches.back();
    if (batch.count == 0) batch.first = static_cast<uint32_t>(moves.size());
    ++batch.count;
    moves.push_back(std::move(move));
}

void vskCompactionPlan::StartBatch() {
    if (batches.empty() || batches.back().count != 0) batches.push_back({});
}

const vskCompactionMove* vskCompactionPlan::NextMove(bool* lastOfBatch) {
    if (currentBatch >= batches.size() || issued >= batches[currentBatch].count) {
        *lastOfBatch = true;
        return nullptr;
    }
    const vskCompactionBatch& batch = batches[currentBatch];
    const vskCompactionMove* move = &moves[batch.first + issued];
    ++issued;
    *lastOfBatch = issued == batch.count;
    return move;
}

vskCompactionPlan::Step vskCompactionPlan::CompleteMove() {
    if (currentBatch >= batches.size()) return Step::kDone;
    if (++completed < batches[currentBatch].count) return Step::kBatchOpen;
    ++currentBatch;
    if (currentBatch >= batches.size()) return Step::kDone;
    issued = 0;
    completed = 0;
    return Step::kNextBatch;
}

// ----- helpers -----------------------------------------------------------------

const vskArchiveSpan* vskFindSpanRun(const vskArchiveSpan* first, const vskArchiveSpan* end,
                                     uint32_t budget) {
    const bool unlimited = budget == kUnlimited;
    if (!unlimited) budget -= first->size;
    const vskArchiveSpan* last = first;
    for (const vskArchiveSpan* next = first + 1; next < end; ++next) {
        if (next->offset != last->End()) break;
        if (!unlimited) {
            if (next->size > budget) break;
            budget -= next->size;
        }
        last = next;
    }
    return last;
}

double vskCompactionEfficiency(const vskCompactionOptions& options, const vskCompactionPlan& plan) {
    const double f = plan.initialFree, m = plan.bytesToMove, r = plan.recoverable;
    if (plan.initialFree == 0 || plan.bytesToMove == 0) return 0.0;
    return r / f * options.freeSpaceWeight + r / m * options.moveEfficiencyWeight +
           r * (1.0 / 1073741824.0) * options.reclaimSizeWeight;
}

void vskEvaluateCompaction(const vskCompactionOptions& options,
                           const std::vector<std::unique_ptr<vskCompactionAlgorithm>>& algorithms,
                           vskCompactionArchive* record) {
    for (const auto& algorithm : algorithms) {
        auto plan = std::make_unique<vskCompactionPlan>();
        algorithm->PlanMoves(record->spans.data(), static_cast<uint32_t>(record->spans.size()),
                             plan.get());
        const double efficiency = vskCompactionEfficiency(options, *plan);
        if (record->plan && !(efficiency > record->efficiency)) continue;
        record->efficiency = efficiency;
        record->initialFree = plan->initialFree;
        record->kind = algorithm->IsFillHoles() ? 1 : 0;
        record->plan = std::move(plan);
    }
}

// ----- defrag ------------------------------------------------------------------

void vskDefrag::PlanMoves(const vskArchiveSpan* spans, uint32_t count, vskCompactionPlan* plan) {
    uint32_t start = 0;
    uint32_t i = SkipHeader(spans, count, &start);
    uint32_t cursor = start, previousEnd = start, gaps = 0;
    const vskArchiveSpan* end = spans + count;
    while (i < count) {
        const vskArchiveSpan& s = spans[i];
        if (s.offset == cursor) {
            cursor += s.size;
            previousEnd += s.size;
            ++i;
            continue;
        }
        const vskArchiveSpan* last = vskFindSpanRun(&s, end, kUnlimited);
        plan->StartBatch();
        plan->AddMove(&s, last, cursor);
        gaps += s.offset - previousEnd;
        previousEnd = last->End();
        cursor += last->End() - s.offset;
        i = static_cast<uint32_t>(last - spans) + 1;
    }
    plan->initialFree = gaps;
    plan->recoverable = gaps;
    plan->newEnd = cursor;
}

// ----- fill holes --------------------------------------------------------------

void vskFillHoles::PlanMoves(const vskArchiveSpan* spans, uint32_t count, vskCompactionPlan* plan) {
    kept_.clear();
    candidate_.clear();
    tail_.clear();
    uint32_t start = 0;
    const uint32_t first = SkipHeader(spans, count, &start);
    uint32_t previousEnd = start, gaps = 0, largest = 0;
    for (uint32_t i = first; i < count; ++i) {
        const uint32_t gap = spans[i].offset - previousEnd;
        gaps += gap;
        largest = std::max(largest, gap);
        previousEnd = spans[i].End();
    }
    if (gaps == 0) {
        // Nothing to fill: the data already ends where it ends.
        plan->newEnd = previousEnd;
        return;
    }
    plan->initialFree = gaps;
    Partition(spans, count, largest);
    plan->recoverable = gaps - FillHoles(plan);
    plan->newEnd = PackTail(plan);
}

void vskFillHoles::Partition(const vskArchiveSpan* spans, uint32_t count, uint32_t largestGap) {
    uint32_t header = 0;
    while (header < count && spans[header].offset < kSegmentHeaderEnd) ++header;
    kept_.assign(spans, spans + header);
    // The tail: trailing spans that fit no hole, never the first data span.
    uint32_t tailStart = count;
    while (tailStart > header + 1 && spans[tailStart - 1].size > largestGap) --tailStart;
    tail_.assign(spans + tailStart, spans + count);
    uint64_t sum = 0;
    for (uint32_t i = header; i < tailStart; ++i) sum += spans[i].size;
    uint32_t b = header;
    while (b < tailStart && spans[b].End() < sum) ++b;
    kept_.insert(kept_.end(), spans + header, spans + b);
    candidate_.assign(spans + b, spans + tailStart);
}

uint32_t vskFillHoles::FillHoles(vskCompactionPlan* plan) {
    if (candidate_.empty()) return 0;
    struct Hole {
        uint32_t offset, size;
    };
    std::vector<Hole> holes;
    for (size_t i = 1; i < kept_.size(); ++i) {
        const uint32_t from = kept_[i - 1].End();
        if (kept_[i].offset > from && from >= kSegmentHeaderEnd)
            holes.push_back({from, kept_[i].offset - from});
    }
    std::stable_sort(holes.begin(), holes.end(),
                     [](const Hole& a, const Hole& b) { return a.size < b.size; });
    std::vector<uint32_t> order(candidate_.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return candidate_[a].size > candidate_[b].size;
    });
    std::vector<uint8_t> taken(candidate_.size(), 0);
    plan->StartBatch();
    const uint32_t n = static_cast<uint32_t>(candidate_.size());
    for (uint32_t p : order) {
        if (taken[p]) continue;
        auto fits = std::find_if(holes.begin(), holes.end(),
                                 [&](const Hole& h) { return h.size >= candidate_[p].size; });
        if (fits == holes.end()) {
            tail_.push_back(candidate_[p]);
            taken[p] = 1;
            continue;
        }
        const Hole hole = *fits;
        holes.erase(fits);
        uint32_t first = p, last = p;
        uint32_t rem = hole.size - candidate_[p].size;
        for (;;) {
            uint32_t before = 0, after = 0;
            if (first > 0 && !taken[first - 1] &&
                candidate_[first - 1].End() == candidate_[first].offset &&
                candidate_[first - 1].size <= rem)
                before = candidate_[first - 1].size;
            if (last + 1 < n && !taken[last + 1] &&
                candidate_[last + 1].offset == candidate_[last].End() &&
                candidate_[last + 1].size <= rem)
                after = candidate_[last + 1].size;
            if (before > after) {
                --first;
                rem -= before;
            } else if (after == 0) {
                break;
            } else {
                ++last;
                rem -= after;
            }
        }
        if (rem != 0) {
            const uint32_t length = candidate_[last].End() - candidate_[first].offset;
            auto at = std::find_if(holes.begin(), holes.end(),
                                   [&](const Hole& h) { return h.size > rem; });
            holes.insert(at, Hole{hole.offset + length, rem});
        }
        plan->AddMove(&candidate_[first], &candidate_[last], hole.offset);
        for (uint32_t i = first; i <= last; ++i) taken[i] = 1;
    }
    candidate_.clear();
    candidate_.shrink_to_fit();
    uint32_t left = 0;
    for (const Hole& h : holes) left += h.size;
    return left;
}

uint32_t vskFillHoles::PackTail(vskCompactionPlan* plan) {
    uint32_t cursor = kept_.empty() ? 0 : kept_.back().End();
    std::sort(tail_.begin(), tail_.end(), ByOffsetThenSize);
    auto removeRun = [&](size_t at, const vskArchiveSpan* last) {
        tail_.erase(tail_.begin() + at, tail_.begin() + (last - tail_.data()) + 1);
    };
    while (!tail_.empty()) {
        const vskArchiveSpan* end = tail_.data() + tail_.size();
        const vskArchiveSpan* last = vskFindSpanRun(tail_.data(), end, kUnlimited);
        const uint32_t gap = tail_[0].offset - cursor;
        const uint32_t length = last->End() - tail_[0].offset;
        if (gap == 0) {
            cursor += length;
            removeRun(0, last);
            continue;
        }
        plan->StartBatch();
        plan->AddMove(tail_.data(), last, cursor);
        cursor += length;
        removeRun(0, last);
        if (length >= gap) continue;
        // Fill the space behind the moved run with later runs that fit.
        uint32_t rem = gap - length;
        for (bool placed = true; placed && !tail_.empty();) {
            placed = false;
            for (size_t i = 0; i < tail_.size(); ++i) {
                if (tail_[i].size > rem) continue;
                const vskArchiveSpan* runLast =
                    vskFindSpanRun(&tail_[i], tail_.data() + tail_.size(), rem);
                const uint32_t runLength = runLast->End() - tail_[i].offset;
                plan->AddMove(&tail_[i], runLast, cursor);
                cursor += runLength;
                rem -= runLength;
                removeRun(i, runLast);
                placed = true;
                break;
            }
        }
    }
    return cursor;
}
