/*
 * Follows artifacts through a batch download and gives each failed one a second try through the
 * download queue. The static callbacks take a hold on the owner's state, pass the event to the
 * matching member method, and turn its outcome into calls on the owner. Batch and retry share one
 * progress record per encoded key, and lasting failures are merged into the owner's result. A
 * separate function fills in where the container already has the artifacts.
 */
#include "quon/src/update/artifact_retries.h"

#include <cstring>
#include <vector>

#include "core/zc/zc_hex.h"
#include "quon/src/async_state/async_batch_download_container_state.h"
#include "quon/src/container/container.h"
#include "quon/src/download/batch_download.h"
#include "quon/src/encoding_table/encoding_table.h"
#include "quon/src/file_descriptor.h"
#include "quon/src/log.h"

namespace {

quonKey KeyOf(const uint8_t* bytes) {
    quonKey key{};
    std::memcpy(key.bytes, bytes, 16);
    return key;
}

}  // namespace

// Begins a record only when the key has none, so repeated calls do not reset progress already
// counted.
void quonArtifactRetries::Track(const quonFileInfo* file) {
    const quonKey key = KeyOf(file->eKey);
    if (!progress_->Find(key)) progress_->Begin(key, {0, file->encodedSize, 0, file->encodedSize});
}

bool quonArtifactRetries::BatchProgress(const quonFileInfo* file, uint64_t done, uint64_t total) {
    Track(file);
    return progress_->Update(KeyOf(file->eKey), done, total);
}

// A failure that is retried is not merged into `merged`: it counts only if the retry fails too.
// When stopping, there is no second try, so the failure is merged at once.
quonArtifactRetries::Outcome quonArtifactRetries::BatchDone(const quonFileInfo* file, quonResult r,
                                                            bool stopping, quonResult* merged) {
    const quonKey key = KeyOf(file->eKey);
    // A file may finish without having reported progress, so its record is ensured before it is
    // completed or restarted.
    Track(file);
    if (r == QUON_RESULT_SUCCESS) {
        progress_->Complete(key);
        return Outcome::kCompleted;
    }
    if (stopping) {
        *merged = quonMergeResults(*merged, r);
        return Outcome::kFailed;
    }
    // One more try on its own, through the queue.
    progress_->Restart(key, file->encodedSize);
    // Counted before the file is queued, so that a completion arriving early still finds its retry
    // in the count.
    ++inFlight_;
    quonFileDescriptor descriptor{};
    std::memcpy(descriptor.cKey, file->cKey, 16);
    descriptor.cSize = file->contentSize;
    std::memcpy(descriptor.eKey, file->eKey, 16);
    descriptor.eSize = file->encodedSize;
    descriptor.eSpec = file->eSpec;
    queue_->QueueFile(descriptor, 0, 1);
    return Outcome::kRetried;
}

// Needs no Track: BatchDone made the record before it queued the retry.
bool quonArtifactRetries::RetryProgress(const quonFileDescriptor* file, uint64_t downloaded,
                                        uint64_t toDownload) {
    return progress_->Update(KeyOf(file->eKey), downloaded, toDownload);
}

quonArtifactRetries::Outcome quonArtifactRetries::RetryDone(const quonFileDescriptor* file,
                                                            quonResult r, bool stopping,
                                                            quonResult* merged) {
    // Lowered before the stopping check, so ignored retries leave the count as well; the test
    // keeps it from wrapping below zero.
    if (inFlight_) --inFlight_;
    // While the owner finishes, what the retries left no longer changes the outcome.
    if (stopping) return Outcome::kIgnored;
    if (r != QUON_RESULT_SUCCESS) {
        // A cancelled retry is not logged as an error, but it still goes into the merged result.
        if (r != QUON_RESULT_CANCELLED) {
            char text[33];
            zcKeyToHexString(text, file->eKey);
            QUON_LOG(4, "Retry for artifact [%s] failed. Error (%u): %s", text, r,
                     quonResultTextOr(r, ""));
        }
        *merged = quonMergeResults(*merged, r);
        return Outcome::kFailed;
    }
    progress_->Complete(KeyOf(file->eKey));
    return Outcome::kCompleted;
}

void quonArtifactRetries::OnBatchProgress(void* self, const quonFileInfo* file,
                                          const quonBatchProgress* progress) {
    auto* retries = static_cast<quonArtifactRetries*>(self);
    // Taken before the progress is touched and kept until return, so the report to the owner runs
    // under the same hold.
    quonAsyncStateHold held(retries->owner_->ArtifactState());
    if (retries->BatchProgress(file, progress->done, progress->total))
        retries->owner_->ReportArtifactProgress();
}

void quonArtifactRetries::OnBatchDone(void* self, const quonFileInfo* file, quonResult result) {
    auto* retries = static_cast<quonArtifactRetries*>(self);
    Owner* owner = retries->owner_;
    quonAsyncStateHold held(owner->ArtifactState());
    // A cancel stops the batch's failures from being tried again.
    const bool stopping = owner->ArtifactState()->cancelFlag || owner->ArtifactsStopping();
    const Outcome outcome = retries->BatchDone(file, result, stopping, retries->merged_);
    if (outcome == Outcome::kCompleted) owner->ReportArtifactProgress();
    // A final failure calls nothing on the owner here; it is left in the merged result.
    if (outcome == Outcome::kRetried) owner->ArtifactRetried();
}

void quonArtifactRetries::OnRetryProgress(void* self, const quonFileDescriptor* file,
                                          uint64_t downloaded, uint64_t toDownload) {
    auto* retries = static_cast<quonArtifactRetries*>(self);
    quonAsyncStateHold held(retries->owner_->ArtifactState());
    if (retries->RetryProgress(file, downloaded, toDownload))
        retries->owner_->ReportArtifactProgress();
}

void quonArtifactRetries::OnRetryDone(void* self, const quonFileDescriptor* file, uint8_t, bool,
                                      quonResult result) {
    auto* retries = static_cast<quonArtifactRetries*>(self);
    Owner* owner = retries->owner_;
    quonAsyncStateHold held(owner->ArtifactState());
    const Outcome outcome =
        retries->RetryDone(file, result, owner->ArtifactsStopping(), retries->merged_);
    if (outcome == Outcome::kIgnored) return;
    if (outcome == Outcome::kCompleted) owner->ReportArtifactProgress();
    // The last retry to end, completed or failed, moves the owner on, unless the batch still runs.
    // With two in flight, the first to end leaves a count of 1 and does nothing more; the second
    // reaches 0 and continues. An ignored outcome has returned before this point.
    if (retries->InFlight() == 0 && !owner->ArtifactBatchRunning()) owner->ContinueAfterArtifacts();
}

// Asks the container about all artifacts in one call and copies the answers back only after it
// succeeds, so a failure leaves the artifacts as they were. With `keepFlags` false, residency and
// location are updated but the flags keep their former value.
quonResult quonLookUpArtifacts(quonContainer* container, zcArray<quonInitArtifact>* artifacts,
                               bool keepFlags) {
    const uint32_t count = artifacts->Count();
    if (count == 0) return QUON_RESULT_SUCCESS;
    std::vector<quonKey> keys(count);
    std::vector<quonContainerFileState> states(count);
    for (uint32_t i = 0; i < count; ++i) {
        keys[i] = KeyOf((*artifacts)[i].info.eKey);
        // The container receives the artifact's present flags as the starting state.
        states[i] = {(*artifacts)[i].flags, 0, {}};
    }
    const quonResult r = container->GetFileStates(keys.data(), count, states.data());
    if (r != QUON_RESULT_SUCCESS) {
        QUON_LOG(4, "Failed to collect container state for artifacts. Error (%u): %s", r,
                 quonResultTextOr(r, ""));
        return r;
    }
    // Answers are matched by index, so `states` must stay in the order of `artifacts`.
    for (uint32_t i = 0; i < count; ++i) {
        quonInitArtifact& artifact = (*artifacts)[i];
        if (keepFlags) artifact.flags = states[i].flags;
        artifact.residency = states[i].residency;
        artifact.location = states[i].location;
    }
    return QUON_RESULT_SUCCESS;
}
