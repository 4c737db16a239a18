#include "quon/src/update/artifact_retries.h"

#include <cstring>

#include "core/zc/zc_hex.h"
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

void quonArtifactRetries::Track(const quonFileInfo* file) {
    const quonKey key = KeyOf(file->eKey);
    if (!progress_->Find(key)) progress_->Begin(key, {0, file->encodedSize, 0, file->encodedSize});
}

bool quonArtifactRetries::BatchProgress(const quonFileInfo* file, uint64_t done, uint64_t total) {
    Track(file);
    return progress_->Update(KeyOf(file->eKey), done, total);
}

quonArtifactRetries::Outcome quonArtifactRetries::BatchDone(const quonFileInfo* file, quonResult r,
                                                            bool stopping, quonResult* merged) {
    const quonKey key = KeyOf(file->eKey);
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

bool quonArtifactRetries::RetryProgress(const quonFileDescriptor* file, uint64_t downloaded,
                                        uint64_t toDownload) {
    return progress_->Update(KeyOf(file->eKey), downloaded, toDownload);
}

quonArtifactRetries::Outcome quonArtifactRetries::RetryDone(const quonFileDescriptor* file,
                                                            quonResult r, bool stopping,
                                                            quonResult* merged) {
    if (inFlight_) --inFlight_;
    // While the owner finishes, what the retries left no longer changes the outcome.
    if (stopping) return Outcome::kIgnored;
    if (r != QUON_RESULT_SUCCESS) {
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
