#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quon/src/key.h"
#include "quon/src/result.h"
#include "vesk/src/types.h"

class quonFileStreamerBase;
class vskLooseContainerIndex;

// Streamers finished one after another on one thread, as a batch download
// finishes its files when its request ends. While a batch is open on the
// thread:
// - a whole file recorded resident in a residency index is kept for the
//   batch, which records all of them with one hold of the index's writer
//   lock (every file of a request reaches it at once, and one hold per file
//   leaves the lock handed from thread to thread);
// - each streamer's completion is kept until then, so that none is reported
//   before its file's record is made; a record that fails fails the file of
//   the completion that follows it.
// The batch does both and posts the completions, in their order, as it ends.
class quonFinishBatch {
public:
    // Opens the batch on this thread (inside any batch open there already).
    quonFinishBatch();
    // Records the kept marks, fails the files whose record failed, and posts
    // the kept completions.
    ~quonFinishBatch();
    quonFinishBatch(const quonFinishBatch&) = delete;
    quonFinishBatch& operator=(const quonFinishBatch&) = delete;

    // Stores the encoding headers the streamers keep for their finish, those
    // of one cache container in one call, and hands each streamer its
    // answer; called before they finish, so that a failed store fails the
    // file as it would have failed on its own.
    static void StoreHeaders(quonFileStreamerBase* const* streamers, size_t count);

    // The batch open on this thread, or null.
    static quonFinishBatch* Current();

    // Keeps the mark of a reserved key's whole mapping as resident.
    void DeferResidentMark(vskLooseContainerIndex* index, const quonKey& key,
                           const vskSpan64& mapping);
    // Keeps a streamer's completion (posted as the batch ends, through the
    // streamer's own instance).
    void DeferCompletion(quonFileStreamerBase* streamer);

private:
    struct Mark {
        vskLooseContainerIndex* index;
        quonKey key;
        vskSpan64 mapping;
    };
    struct Completion {
        quonFileStreamerBase* streamer;
        // The end of the marks made while it finished (they begin at the
        // previous completion's end).
        uint32_t endMark;
    };
    void RecordMarks(std::vector<quonResult>* failures);

    quonFinishBatch* outer_;
    std::vector<Mark> marks_;
    std::vector<Completion> completions_;
};
