/*
 * Copies a file that arrives in pieces into the caller's buffer and hashes the same bytes as they
 * pass. Prepare has to run first, since it resets the byte count and the MD5 state; OnData then
 * fills the buffer in order, Finish settles the result and RunCompletion hands it to the callback.
 */
#include "quon/src/file_streamer/memory_file_streamer.h"

#include <cstring>

quonResult quonMemoryFileStreamer::Prepare(quonInstance* instance, const uint8_t expectedMd5[16],
                                           uint32_t expectedSize, void* destination,
                                           quonStreamerCompletion completion,
                                           quonStreamerProgress progress, void* user) {
    // A null destination passes only for an empty file, where OnData has nothing to copy.
    if (instance == nullptr || completion == nullptr || (destination == nullptr && expectedSize)) {
        return QUON_RESULT_INVALID_PARAMETER;
    }
    instance_ = instance;
    completion_ = completion;
    progress_ = progress;
    user_ = user;
    lastProgressNs_ = 0;
    memcpy(expectedMd5_, expectedMd5, sizeof(expectedMd5_));
    expectedSize_ = expectedSize;
    destination_ = static_cast<uint8_t*>(destination);
    md5_.Init();
    received_ = 0;
    result_ = 0;
    return QUON_RESULT_SUCCESS;
}

void quonMemoryFileStreamer::OnData(const uint8_t* data, uint32_t size) {
    // Cannot wrap, as received_ grows by at most the room left: with 8 of 10 bytes in, a piece of
    // 5 gives take = 2.
    const uint32_t room = expectedSize_ - received_;
    const uint32_t take = size < room ? size : room;
    if (take != 0) {
        memcpy(destination_ + received_, data, take);
        md5_.Update(data, take);
        received_ += take;
    }
    ReportProgress(received_, expectedSize_, received_, expectedSize_);
}

void quonMemoryFileStreamer::Finish() {
    if (received_ < expectedSize_) {
        result_ = QUON_RESULT_TRUNCATED;
    } else {
        uint8_t digest[16];
        md5_.Final(digest);
        result_ = memcmp(digest, expectedMd5_, sizeof(digest)) == 0 ? QUON_RESULT_SUCCESS
                                                                    : QUON_RESULT_DATA_ERROR;
    }
    PostCompletion();
}

void quonMemoryFileStreamer::RunCompletion() {
    if (result_ == QUON_RESULT_SUCCESS) {
        completion_(user_, result_, nullptr, 0, 0);
        return;
    }
    // A failure is reported as one span over the whole file, without finer detail.
    const quonSpan whole{0, expectedSize_};
    completion_(user_, result_, &whole, 1, expectedSize_);
}
