#pragma once

#include <cstdint>

#include "core/zc/zc_array.h"
#include "quon/src/async_state/async_state.h"
#include "quon/src/queue/make_resident_queue.h"
#include "quon/src/result.h"
#include "quon/src/update/file_progress_table.h"

class quonContainer;
struct quonBatchProgress;
struct quonInitArtifact;
struct quonFileInfo;
struct quonFileDescriptor;

// The artifacts an initialisation makes resident through a batch: the
// progress of each in one table, and every one the batch failed tried once
// more on its own through a make-resident queue. The owner keeps the table
// and the queue and reports progress; this keeps the count of retries in
// flight and answers the batch's and the queue's callbacks (their user
// pointer is this object) under the owner's lock.
class quonArtifactRetries {
public:
    enum class Outcome { kCompleted, kRetried, kFailed, kIgnored };

    // What the owning state decides around the callbacks.
    class Owner {
    public:
        // The state whose lock and reference each callback holds.
        virtual quonAsyncState* ArtifactState() = 0;
        // True once the owner is finishing: late ends no longer count.
        virtual bool ArtifactsStopping() = 0;
        // True while the batch has not ended.
        virtual bool ArtifactBatchRunning() = 0;
        virtual void ReportArtifactProgress() = 0;
        virtual void ArtifactRetried() {}
        // After the batch and the last retry.
        virtual void ContinueAfterArtifacts() = 0;

    protected:
        ~Owner() = default;
    };

    // The owner, its progress table, the queue for retries and where the
    // failures that count are merged.
    void Bind(Owner* owner, quonFileProgressTable* progress, quonMakeResidentQueue* queue,
              quonResult* merged) {
        owner_ = owner;
        progress_ = progress;
        queue_ = queue;
        merged_ = merged;
    }
    uint32_t InFlight() const { return inFlight_; }

    // The batch's per-file callbacks and the retry queue's.
    static void OnBatchProgress(void* self, const quonFileInfo* file,
                                const quonBatchProgress* progress);
    static void OnBatchDone(void* self, const quonFileInfo* file, quonResult result);
    static void OnRetryProgress(void* self, const quonFileDescriptor* file, uint64_t downloaded,
                                uint64_t toDownload);
    static void OnRetryDone(void* self, const quonFileDescriptor* file, uint8_t type,
                            bool headerOnly, quonResult result);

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

    Owner* owner_ = nullptr;
    quonResult* merged_ = nullptr;
    quonFileProgressTable* progress_ = nullptr;
    quonMakeResidentQueue* queue_ = nullptr;
    uint32_t inFlight_ = 0;
};

// Looks every artifact up in the container in one batch and keeps its
// residency and location (and, with keepFlags, the flags the lookup set).
quonResult quonLookUpArtifacts(quonContainer* container, zcArray<quonInitArtifact>* artifacts,
                               bool keepFlags);
