/*
 * Empties lightly filled archives into lower-numbered ones and then deletes the emptied files.
 * Plan must finish before Run starts: it fixes the candidates, the moves and the deletions, which
 * later steps read without changing. Run issues moves until the mover refuses one, and each
 * completion enters Run again to issue more. The call that finds nothing in flight and nothing
 * more to issue goes on to Finish. lock_ guards the position in the move list, the in-flight count
 * and the folded result.
 */
#include "vesk/src/maintenance/archive_merger.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "vesk/src/dynamic/container_index.h"
#include "vesk/src/dynamic_storage.h"
#include "vesk/src/log.h"
#include "vesk/src/maintenance/compaction_progress.h"

namespace {

constexpr uint64_t kArchive = uint64_t{1} << kVskArchiveBits;

}  // namespace

vskArchiveMerger::vskArchiveMerger(vskDynamicContainer* container, vskCompactionFileMover* mover)
    : container_(container), mover_(mover) {}

void vskArchiveMerger::SetCallbacks(vskMergeCompleteCallback complete,
                                    vskMergeProgressCallback progress, void* userData) {
    complete_ = complete;
    progress_ = progress;
    userData_ = userData;
}

bool vskArchiveMerger::Plan(std::vector<vskCompactionArchive>* records, double threshold) {
    // An archive qualifies if it holds less than t bytes and its data ends more than t below the
    // limit. With a limit of 1000 and a threshold of 0.25, one using 100 and ending at 700
    // qualifies; one ending at 800 does not. A threshold above 1 would make the subtraction wrap.
    const uint32_t t = static_cast<uint32_t>(threshold * static_cast<double>(kArchive));
    for (size_t i = 0; i < records->size();) {
        vskCompactionArchive& r = (*records)[i];
        r.SortSpans();
        if (r.usedBytes < t && r.DataEnd() < kArchive - t) {
            archiveBytes += r.DataEnd();
            candidates_.push_back(std::move(r));
            records->erase(records->begin() + static_cast<ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    // A lone candidate with data has no partner to merge with, so it goes back to the records, at
    // their end and not at its old place.
    if (candidates_.size() == 1 && candidates_[0].DataEnd() > kVskSegmentHeaderSize) {
        records->push_back(std::move(candidates_[0]));
        candidates_.clear();
        archiveBytes = 0;
        return false;
    }
    if (candidates_.empty()) return false;
    std::sort(candidates_.begin(), candidates_.end(),
              [](const vskCompactionArchive& a, const vskCompactionArchive& b) {
                  return a.archive < b.archive;
              });
    // Header keys are never moved.
    for (vskCompactionArchive& c : candidates_) {
        size_t i = 0;
        for (; i < c.spans.size() && c.spans[i].offset < kVskSegmentHeaderSize; ++i) {
            if (c.spans[i].size == 30) continue;
            vskLog(3, "Found invalid file in segment header for segment %u.", c.archive);
            // A span that starts in the header but ends beyond it is kept and moved like data,
            // with everything after it. Invalid spans that end inside the header are dropped.
            if (c.spans[i].End() > kVskSegmentHeaderSize) break;
        }
        c.spans.erase(c.spans.begin(), c.spans.begin() + static_cast<ptrdiff_t>(i));
    }
    for (size_t i = 0; i < candidates_.size();) {
        if (!candidates_[i].spans.empty()) {
            ++i;
            continue;
        }
        freedBytes += kVskSegmentHeaderSize;
        deleted_.push_back(candidates_[i].archive);
        candidates_.erase(candidates_.begin() + static_cast<ptrdiff_t>(i));
    }
    // Header-only archives are already listed for deletion, so the answer is true even though no
    // move is planned.
    if (candidates_.size() < 2) return true;
    // Destinations climb from the lowest archive while sources descend from the highest; k is the
    // last span of s not yet placed. Planning ends where the two meet.
    uint32_t d = 0;
    uint32_t s = static_cast<uint32_t>(candidates_.size() - 1);
    int64_t k = static_cast<int64_t>(candidates_[s].spans.size()) - 1;
    while (d < s && PlanInto(d, &s, &k)) ++d;
    // Spans were taken from the end, so 0 to k are what remains in s and the end of span k is its
    // new size. If none of its spans was placed, that is its present data end.
    if (k >= 0) {
        truncate_ = s;
        truncateSize_ = candidates_[s].spans[static_cast<size_t>(k)].End();
        vskLog(2, "Segment %u unable to merge, truncating to %llu", candidates_[s].archive,
               static_cast<unsigned long long>(truncateSize_));
    }
    return true;
}

// Between runs, p plus room equals the archive limit. While a run is open, room already excludes
// its bytes but p advances only in flush.
bool vskArchiveMerger::PlanInto(uint32_t d, uint32_t* s, int64_t* k) {
    uint64_t p = candidates_[d].DataEnd();
    uint64_t room = kArchive - p;
    bool open = false;
    Move run{};
    uint64_t runLength = 0;
    auto flush = [&] {
        if (!open) return;
        run.offset = static_cast<uint32_t>(p);
        moves_.push_back(run);
        bytesToMove += runLength;
        keysToMove += run.spanCount;
        p += runLength;
        open = false;
    };
    while (*s != d) {
        const std::vector<vskArchiveSpan>& spans = candidates_[*s].spans;
        for (; *k >= 0; --*k) {
            const vskArchiveSpan& x = spans[static_cast<size_t>(*k)];
            // k stays on the span that did not fit, so the next destination starts with it.
            // Smaller spans before it are not tried, which keeps each source emptying strictly
            // from its end.
            if (x.size > room) {
                flush();
                return true;
            }
            // Walking backwards, a span that ends where the run begins extends it downwards. Spans
            // at 500 (100 bytes) and 600 (50 bytes) become one move of 150 bytes with firstSpan on
            // the first.
            if (open && x.End() == spans[run.firstSpan].offset) {
                run.firstSpan = static_cast<uint32_t>(*k);
                ++run.spanCount;
                runLength += x.size;
            } else {
                flush();
                open = true;
                run = Move{d, 0, *s, static_cast<uint32_t>(*k), 1};
                runLength = x.size;
            }
            room -= x.size;
        }
        // The run names spans of this source, so it must be closed before s changes.
        flush();
        freedBytes += kVskSegmentHeaderSize;
        deleted_.push_back(candidates_[*s].archive);
        --*s;
        // When s meets d, k stays at -1, which tells Plan that nothing is left to truncate.
        if (*s != d) *k = static_cast<int64_t>(candidates_[*s].spans.size()) - 1;
    }
    return false;
}

void vskArchiveMerger::Run(bool completed) {
    // Held across the calls to the mover. OnMoveComplete takes the same mutex, so a completion
    // must not be delivered from inside Move on this thread.
    std::unique_lock<std::mutex> hold(lock_);
    if (completed) --inFlight_;
    while (result_ == 0 && next_ < moves_.size()) {
        const Move& m = moves_[next_];
        const vskCompactionArchive& source = candidates_[m.source];
        // Widened before the shift so the archive number keeps its high bits: archive 5 with
        // offset 4096 gives 5368713216.
        const uint64_t destination =
            (uint64_t{candidates_[m.destination].archive} << 30) + m.offset;
        ++inFlight_;
        const vskResult r = mover_->Move(source.archive, source.spans.data() + m.firstSpan,
                                         m.spanCount, destination, OnMoveComplete, this);
        if (r == vskResult_Success) {
            ++next_;
            continue;
        }
        --inFlight_;
        // No free slot: a completion comes back here. With nothing in flight
        // none would, so the refusal ends the merge.
        if (r == vskResult_Canceled && inFlight_ > 0) return;
        result_ = vskFoldResult(result_, r);
        break;
    }
    // After an error or a cancel, moves already issued are still awaited. With no moves planned,
    // the first call passes straight through.
    if (inFlight_ != 0) return;
    // Finish reads the result under this mutex, which is not recursive.
    hold.unlock();
    Finish();
}

void vskArchiveMerger::OnMoveComplete(void* userData, vskResult result, uint32_t bytes) {
    auto* self = static_cast<vskArchiveMerger*>(userData);
    if (bytes != 0 && self->progress_) self->progress_(self->userData_, bytes);
    // The error is stored while this move still counts as in flight, so no other completion can
    // finish the merge before seeing it.
    if (result != vskResult_Success) {
        std::lock_guard<std::mutex> hold(self->lock_);
        self->result_ = vskFoldResult(self->result_, result);
    }
    self->Run(true);
}

void vskArchiveMerger::Cancel() {
    std::lock_guard<std::mutex> hold(lock_);
    // An earlier error is kept.
    if (result_ == 0 || result_ == vskResult_Canceled) result_ = vskResult_Canceled;
}

vskResult vskArchiveMerger::Result() {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<vskResult>(result_);
}

void vskArchiveMerger::Finish() {
    const vskResult result = Result();
    // After a failure or a cancel, the listed archives may still hold data that was not moved, so
    // nothing is deleted or cut.
    if (result == vskResult_Success) {
        DeleteMergedArchives();
        if (truncate_ >= 0) {
            const uint32_t archive = candidates_[truncate_].archive;
            const vskResult r = container_->storage->SetArchiveSize(archive, truncateSize_);
            if (r != vskResult_Success) {
                vskLog(4, "Failed to truncate Archive %u. Error(%u) : %s", archive,
                       static_cast<uint32_t>(r), vskResultToString(r));
                vskStatsCounter(&container_->stats, 1.0f,
                                "dynamic.compaction.error.truncate_archive", 1);
            }
        }
    }
    if (complete_) complete_(userData_, result);
}

void vskArchiveMerger::DeleteMergedArchives() {
    for (uint32_t a : deleted_) {
        uint8_t header[kVskSegmentHeaderSize] = {};
        uint32_t read = 0;
        const uint64_t base = uint64_t{a} << 30;
        std::vector<std::array<uint8_t, 16>> keys;
        // The header keys are read before the file is deleted. If the read fails, the deletion
        // still goes ahead, but the index step is skipped.
        vskResult r = container_->storage->Read(header, base, kVskSegmentHeaderSize, &read);
        if (r != vskResult_Success) {
            vskLog(3, "Failed to read segment %u header during archive deletion. Error (%u): %s", a,
                   static_cast<uint32_t>(r), vskResultToString(r));
        } else {
            for (uint32_t j = 0; j < 16; ++j) {
                vskReconstructionHeader h{};
                if (vskReadReconstructionHeader(header + 30 * j, base + 30 * j, &h) &&
                    h.flag == 1) {
                    keys.emplace_back();
                    std::memcpy(keys.back().data(), h.key, 16);
                }
            }
        }
        r = container_->storage->DeleteArchive(a);
        if (r != vskResult_Success) {
            vskLog(3, "Failed to delete archive %u during archive merge. Error (%u): %s", a,
                   static_cast<uint32_t>(r), vskResultToString(r));
            // The file is still there, so its header keys stay in the index.
            continue;
        }
        if (keys.empty()) continue;
        // Segment header keys live one table after their natural bucket.
        r = container_->index.DeleteKeys(reinterpret_cast<const uint8_t(*)[16]>(keys.data()),
                                         static_cast<uint32_t>(keys.size()), 1);
        if (r != vskResult_Success)
            vskLog(3,
                   "Failed to remove segment %u header keys during archive merge. Error (%u): %s",
                   a, static_cast<uint32_t>(r), vskResultToString(r));
    }
}
