/*
 * Groups the index and cache work of several streamers finishing on one thread. A thread-local
 * pointer names the innermost open batch, and each batch remembers the one outside it, so batches
 * must close in reverse order of opening. While one is open, marks and completions only pile up.
 * Its destructor records the marks, matches failures to completions by position, and then posts
 * the completions.
 */
#include "quon/src/file_streamer/finish_batch.h"

#include "quon/src/container/container.h"
#include "quon/src/file_streamer/file_streamer.h"
#include "quon/src/log.h"
#include "quon/src/result.h"
#include "vesk/src/loose/loose_container_index.h"
#include "vesk/src/result.h"

namespace {

thread_local quonFinishBatch* t_current = nullptr;

}  // namespace

quonFinishBatch::quonFinishBatch() : outer_(t_current) {
    t_current = this;
}

quonFinishBatch::~quonFinishBatch() {
    // Must come first: with this batch still current, PostCompletion below would append to the
    // list being walked. In a nested batch the completions pass to the outer one.
    t_current = outer_;
    std::vector<quonResult> failures(marks_.size(), QUON_RESULT_SUCCESS);
    RecordMarks(&failures);
    uint32_t firstMark = 0;
    for (const Completion& c : completions_) {
        // Each completion owns the marks from the previous end up to its own: ends 2, 2 and 3 give
        // the first file marks 0 and 1, the second none and the third mark 2. The first failure
        // decides, and it is told before the completion is posted.
        for (uint32_t m = firstMark; m < c.endMark; ++m) {
            if (failures[m] != QUON_RESULT_SUCCESS) {
                c.streamer->FailFinish(failures[m]);
                break;
            }
        }
        firstMark = c.endMark;
        c.streamer->PostCompletion();
    }
}

void quonFinishBatch::StoreHeaders(quonFileStreamerBase* const* streamers, size_t count) {
    // Sized in advance because the writes below point into it. A slot whose streamer declines is
    // offered to the next one, so kept and keepers share indexes.
    std::vector<quonKeptHeader> kept(count);
    std::vector<quonFileStreamerBase*> keepers;
    for (size_t i = 0; i < count; ++i)
        if (streamers[i]->KeepsHeader(&kept[keepers.size()])) keepers.push_back(streamers[i]);
    // The headers for one cache, in one call.
    std::vector<quonReserveWrite> writes;
    for (size_t first = 0; first < keepers.size();) {
        quonContainer* cache = kept[first].cache;
        writes.clear();
        // Takes a run of neighbours with the same cache, so caches in the order A, A, B lead to
        // two calls.
        for (size_t i = first; i < keepers.size() && kept[i].cache == cache; ++i) {
            quonReserveWrite write;
            write.key = &kept[i].eKey;
            write.data = kept[i].data;
            write.size = kept[i].size;
            writes.push_back(write);
        }
        cache->ReserveAndWriteMany(writes.data(), static_cast<uint32_t>(writes.size()));
        // Writes follow the order of keepers, so advancing first pairs each answer with its
        // streamer and also moves on to the next run.
        for (const quonReserveWrite& write : writes) keepers[first++]->HeaderStored(write.result);
    }
}

quonFinishBatch* quonFinishBatch::Current() {
    return t_current;
}

void quonFinishBatch::DeferResidentMark(vskLooseContainerIndex* index, const quonKey& key,
                                        const vskSpan64& mapping) {
    marks_.push_back(Mark{index, key, mapping});
}

void quonFinishBatch::DeferCompletion(quonFileStreamerBase* streamer) {
    // The current mark count closes this file's range, so its marks must be deferred before its
    // completion.
    completions_.push_back(Completion{streamer, static_cast<uint32_t>(marks_.size())});
}

// The marks of each index in one call; a failure is logged as a single mark's
// is, and its content-transfer result kept for the file.
void quonFinishBatch::RecordMarks(std::vector<quonResult>* failures) {
    std::vector<vskResult> results;
    std::vector<quonKey> keys;
    std::vector<vskSpan64> spans;
    for (size_t first = 0; first < marks_.size();) {
        vskLooseContainerIndex* index = marks_[first].index;
        size_t end = first;
        keys.clear();
        spans.clear();
        for (; end < marks_.size() && marks_[end].index == index; ++end) {
            keys.push_back(marks_[end].key);
            spans.push_back(marks_[end].mapping);
        }
        // Preset to success, so only an entry the index changes can count as a failure.
        results.assign(keys.size(), vskResult_Success);
        // The cast reads the contiguous keys as rows of 16 bytes, so quonKey must have exactly
        // that size.
        index->MarkResidentMany(reinterpret_cast<const uint8_t(*)[16]>(keys.data()), spans.data(),
                                static_cast<uint32_t>(keys.size()), results.data());
        for (size_t i = 0; i < results.size(); ++i) {
            const vskResult r = results[i];
            if (r == vskResult_Success) continue;
            QUON_LOG(4, "Failed to mark file resident in residency container. Error (%u): %s",
                     static_cast<uint32_t>(r), vskResultToString(r));
            (*failures)[first + i] = quonResultFromVskResult(r);
        }
        first = end;
    }
}
