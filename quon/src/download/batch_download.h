#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/zc/zc_array.h"
#include "quon/src/download/cdn_index_set.h"
#include "quon/src/download/downloader.h"
#include "quon/src/file_streamer/file_streamer_variant.h"
#include "quon/src/file_streamer/handle_write_group.h"
#include "quon/src/key.h"
#include "quon/src/result.h"

struct quonInstance;
class quonBatchDownload;

// The longest byte range one batch request may cover: request sizes are
// 32-bit (and 0 asks for the whole object), so planners close a range before
// it would grow past this, and a longer range is refused, never wrapped.
constexpr uint64_t kQuonBatchMaxRangeSize = 0xFFFFFFFFull;

// Whether a range of `length` bytes still fits one request after growing by
// `gap` bytes and a file of `size` bytes.
inline bool quonBatchRangeFits(uint64_t length, uint64_t gap, uint64_t size) {
    return length <= kQuonBatchMaxRangeSize && gap <= kQuonBatchMaxRangeSize - length &&
           size <= kQuonBatchMaxRangeSize - length - gap;
}

// One file of a file set inside a CDN archive: its position in the caller's
// key list and its offset in the archive.
struct quonCdnLocation {
    uint32_t position = 0;
    uint32_t zero = 0;
    uint64_t offset = 0;
};

// The files of a file set that lie in one CDN archive, by ascending offset.
struct quonCdnKeyLocations {
    quonCdnKeyLocations();
    quonKey archiveKey{};
    zcArray<quonCdnLocation> locations;
};

// Receives the archives of a file set once: the result, the patch flag of
// the lookup and the archive list, which the callee may take over (it is
// released when the call returns).
typedef void (*quonCdnBatchLookupCompletion)(void* user, quonResult result, uint8_t patch,
                                             zcArray<quonCdnKeyLocations>* locations);

// Looks a file set up in the instance's CDN index set in one pass and hands
// the caller one quonCdnKeyLocations per CDN archive.
class quonCdnIndexBatchLookup {
public:
    quonCdnIndexBatchLookup();

    // `keys` are pointers to 16-byte keys sorted ascending; they must stay
    // valid until the completion, which runs on the calling thread before
    // Start returns. 9 bytes of each key are compared. Before the index set
    // is initialised every file is its own archive at offset 0.
    void Start(quonInstance* instance, const uint8_t* const* keys, uint32_t count, uint8_t patch,
               quonCdnBatchLookupCompletion completion, void* user);
    void Reset();

private:
    void GroupByArchive(quonResult result);

    zcArray<quonKey> archiveKeys_;
    zcArray<uint64_t> offsets_;
    zcArray<uint32_t> order_;
    const uint8_t* const* keys_ = nullptr;
    uint32_t count_ = 0;
    quonCdnBatchLookupCompletion completion_ = nullptr;
    void* user_ = nullptr;
    quonCdnIndexBatchRequest request_;
};

// The four values of a streamer's progress call, for one file of a batch.
struct quonBatchProgress {
    uint64_t done = 0;
    uint64_t total = 0;
    uint64_t done2 = 0;
    uint64_t total2 = 0;
};

// Batch callbacks: the whole batch (its id, failed files, files), one file's
// outcome and one file's progress, each with the caller's file record.
typedef void (*quonBatchCompletion)(void* user, uint32_t batchId, uint32_t failed, uint32_t files);
typedef void (*quonBatchFileCompletion)(void* user, const void* record, quonResult result);
typedef void (*quonBatchFileProgress)(void* user, const void* record,
                                      const quonBatchProgress* progress);

// One file of a batch: the caller's record with the key and encoded size the
// batch reads, its offset in the archive, the streamer's preparation result
// (1 until the caller prepared it) and the streamer.
struct quonBatchFile {
    quonBatchDownload* batch = nullptr;
    const void* record = nullptr;
    quonKey key{};
    uint32_t encodedSize = 0;
    uint64_t offset = 0;
    quonResult prepared = QUON_RESULT_UNKNOWN_FAILURE;
    quonFileStreamerVariant streamer;
};

// Downloads one byte range of one CDN archive and hands each file that lies
// in it its bytes through the file's streamer, then reports per file and for
// the whole batch. Reused from range to range: Initialize, add the files in
// ascending offset order and prepare their streamers, Start.
//
// The downloader's thread only appends what it receives to the pass being
// filled; the download queue's stream workers take the filled bytes as one
// pass, feed each file its part of it in stream order (one pass at a time per
// batch), store the pass's container writes together, and finish the files
// after the last pass. The pass being filled holds at most
// kQuonBatchMostQueuedBytes (besides the pass the workers work on): beyond
// that the downloader waits for them.
constexpr uint64_t kQuonBatchMostQueuedBytes = 1u << 20;

class quonBatchDownload : public quonCdnDownloadHandler {
public:
    quonBatchDownload() = default;
    ~quonBatchDownload() override;
    quonBatchDownload(const quonBatchDownload&) = delete;
    quonBatchDownload& operator=(const quonBatchDownload&) = delete;

    void Initialize(uint32_t batchId, const quonKey& archiveKey, uint8_t patch, uint32_t fileCount,
                    quonBatchCompletion batchCompletion, quonBatchFileCompletion fileCompletion,
                    quonBatchFileProgress progress, void* user);
    // Counts the next file into the range and answers its entry, whose
    // streamer the caller then emplaces and prepares, storing the result in
    // `prepared`; null when the batch already holds its file count.
    quonBatchFile* AddFile(const void* record, const quonKey& key, uint32_t encodedSize,
                           uint64_t offset);
    // Reports the files that failed preparation, then submits one request
    // for the range (or, with no file left, posts the batch completion).
    void Start();

    bool OnData(quonDownloadRequest* request, const void* data, uint32_t size) override;
    void OnComplete(quonDownloadRequest* request, int32_t status) override;

    // Streamer callbacks of each file (user data = the file's entry).
    static void OnFileComplete(void* entry, quonResult result, const quonSpan* badSpans,
                               uint32_t badSpanCount, uint32_t badBytes);
    static void OnFileProgress(void* entry, uint64_t done, uint64_t total, uint64_t done2,
                               uint64_t total2);

    quonInstance* instance = nullptr;
    quonDownloadRequest request;

    uint32_t BatchId() const { return batchId_; }
    uint64_t RangeStart() const { return rangeStart_; }
    uint64_t RangeEnd() const { return rangeEnd_; }
    bool HasProgress() const { return progress_ != nullptr; }

private:
    // Received bytes that follow one another in the archive.
    struct Pass {
        std::vector<uint8_t> bytes;
        uint64_t start = 0;  // offset in the archive
    };

    // Hands the pass's bytes to the streamers of the files it covers, one
    // call per file, several files at a time on the stream workers; then
    // stores the container writes they made.
    void Dispatch(const Pass& pass);
    // One index of a pass's parallel work: the last pass's writes, or a file.
    static void DispatchIndex(void* context, uint32_t index);
    static void DispatchFile(void* context, uint32_t index);
    // Keeps a streamed pass's buffer for a later one.
    void Recycle(std::vector<uint8_t> bytes);
    // Finishes every prepared streamer (the download's end).
    void FinishFiles();
    // Queues the stream work (or runs it here when no worker takes it).
    void Schedule();
    static void Drain(void* self);
    void WaitUntilIdle();
    void FileDone(quonBatchFile* file, quonResult result);
    void PostAllFilesComplete();
    static void OnAllFilesComplete(void* self);

    quonBatchCompletion batchCompletion_ = nullptr;
    quonBatchFileCompletion fileCompletion_ = nullptr;
    quonBatchFileProgress progress_ = nullptr;
    void* user_ = nullptr;
    uint32_t batchId_ = 0;
    quonKey archiveKey_{};
    uint8_t patch_ = 0;
    std::vector<quonBatchFile> files_;
    uint32_t fileCount_ = 0;  // files added so far
    uint32_t cursor_ = 0;     // the first file the next chunk may reach
    std::atomic<uint32_t> failed_{0};
    std::atomic<uint32_t> pending_{0};
    uint64_t rangeStart_ = 0;
    uint64_t rangeEnd_ = 0;
    uint64_t received_ = 0;
    uint32_t serverId_ = UINT32_MAX;
    quonResult downloadResult_ = QUON_RESULT_SUCCESS;

    // The bytes received and not yet streamed, and the download's end.
    std::mutex streamLock_;
    std::condition_variable streamRoom_;
    Pass filling_;
    const Pass* dispatching_ = nullptr;
    std::vector<uint32_t> dispatchFiles_;
    // The container writes of the pass being checked, and of the last one
    // until they are stored (its bytes kept in sealedPass_).
    quonHandleWriteGroup writeGroup_;
    Pass sealedPass_;
    bool writingSealed_ = false;
    std::mutex progressLock_;     // progress reports reach the caller one at a time
    std::vector<uint8_t> spare_;  // the last streamed pass's buffer, for the next one
    bool draining_ = false;
    bool endPending_ = false;
};

// A count-prefixed array of batch downloads on the temporary allocator, one
// per concurrent slot, each bound to the instance; null when memory runs out.
quonBatchDownload* quonNewBatchDownloadArray(quonInstance* instance, uint32_t count);
// Destroys every element and frees the block (null does nothing).
void quonDeleteBatchDownloadArray(quonBatchDownload* array);
uint32_t quonBatchDownloadArrayCount(const quonBatchDownload* array);
