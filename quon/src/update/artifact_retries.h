#pragma once

#include <cstdint>

#include "quon/src/queue/make_resident_queue.h"
#include "quon/src/result.h"
#include "quon/src/update/file_progress_table.h"

struct quonFileInfo;
struct quonFileDescriptor;

// The artifacts an initialisation makes resident through a batch: the
// progress of each in one table, and every one the batch failed tried once
// more on its own through a make-resident queue. The owner keeps the table
// and the queue and reports progress; this keeps the count of retries in
// flight.
class quonArtifactRetries {
public:
    enum class Outcome { kCompleted, kRetried, kFailed, kIgnored };

    void Bind(quonFileProgressTable* progress, quonMakeResidentQueue* queue) {
        progress_ = progress;
        queue_ = queue;
    }
    uint32_t InFlight() const { return inFlight_; }

    // The batch's progress of an artifact; true when its written figure grew.
    bool BatchProgress(const quonFileInfo* file, uint64_t done, uint64_t total);
    // The batch's end of an artifact: completed, or retried unless the owner
    // is stopping (then failed, merged into *merged).
    Outcome BatchDone(const quonFileInfo* file, quonResult r, bool stopping, quonResult* merged);
    // A retry's progress; true when its written figure grew.
    bool RetryProgress(const quonFileDescriptor* file, uint64_t downloaded, uint64_t toDownload);
    // A retry's end: ignored while the owner is stopping, else completed or
    // failed (logged unless cancelled, merged into *merged).
    Outcome RetryDone(const quonFileDescriptor* file, quonResult r, bool stopping,
                      quonResult* merged);

private:
    void Track(const quonFileInfo* file);

    quonFileProgressTable* progress_ = nullptr;
    quonMakeResidentQueue* queue_ = nullptr;
    uint32_t inFlight_ = 0;
};
