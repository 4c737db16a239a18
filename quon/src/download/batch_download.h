#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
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
struct quonBatchPiece;
struct quonBatchFile {
    // One part of a received piece, waiting for the file's streamer.
    struct Part {
        quonBatchPiece* piece;
        uint32_t from;  // offset in the piece
        uint32_t size;
    };

    quonBatchDownload* batch = nullptr;
    const void* record = nullptr;
    quonKey key{};
    uint32_t encodedSize = 0;
    uint64_t offset = 0;
    quonResult prepared = QUON_RESULT_UNKNOWN_FAILURE;
    quonFileStreamerVariant streamer;
    // The file's parts in stream order, those from nextPart on not yet
    // streamed, and whether a stream worker is feeding them (all under the
    // batch's stream lock). Most files have one part or a few: a vector
    // allocates only once the first part comes (a deque allocates as it is
    // made, for every file of every batch).
    std::vector<Part> parts;
    size_t nextPart = 0;
    bool streaming = false;
};

// Downloads one byte range of one CDN archive and hands each file that lies
// in it its bytes through the file's streamer, then reports per file and for
// the whole batch. Reused from range to range: Initialize, add the files in
// ascending offset order and prepare their streamers, Start.
//
// The downloader's thread copies each received piece once and hands every
// file that the piece covers its part of it, chained to the file: a file's
// parts are fed to its streamer in stream order by one stream worker at a
// time, while the workers feed other files' streamers, so a file that
// decodes slowly holds back no other. A piece's container writes (of every
// file it covers) are stored together once each of those files has taken its
// part. The files finish after the last piece. Received bytes that are not
// yet streamed and stored hold at most kQuonBatchMostQueuedBytes per batch:
// beyond that the batch holds its request (the downloader goes on with its
// other transfers and resumes this one once the workers caught up). A
// downloader that cannot hold a transfer waits for the workers beyond
// kQuonBatchMostHeldBytes. The bound is a few large files' worth: a file is
// streamed by one worker at a time, so a bound that one large file fills
// leaves the other workers without bytes while it decodes.
constexpr uint64_t kQuonBatchMostQueuedBytes = 4u << 20;
constexpr uint64_t kQuonBatchMostHeldBytes = 4 * kQuonBatchMostQueuedBytes;
// The end of a request that is never held, so that a batch keeps at most
// this much more than kQuonBatchMostQueuedBytes.
constexpr uint64_t kQuonBatchUnheldTailBytes = 4u << 20;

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
    // Hands a received piece's bytes to the files it covers (under the
    // stream lock); answers the files whose chain must be started.
    void Distribute(quonBatchPiece* piece, std::vector<quonBatchFile*>* start);
    // Starts feeding a file's parts on a stream worker (or here).
    void StartChain(quonBatchFile* file);
    static void RunChain(void* entry);
    // A file took its part of `piece`: the last one stores the piece's
    // container writes and frees it. Called and returns under the lock.
    void ReleasePiece(quonBatchPiece* piece, std::unique_lock<std::mutex>& hold);
    void FreePiece(quonBatchPiece* piece);  // under the lock
    quonBatchPiece* NewPiece();
    // Whether the end of the download may now finish the files: the end came
    // and no piece or chain is left (under the lock; the caller finishes).
    bool TakeEnd();
    static void RunEnd(void* self);
    // Finishes every prepared streamer (the download's end), after telling
    // them of their failed container writes.
    void FinishFiles();
    // Finishes a group of streamers (a std::vector it then frees).
    static void FinishStreamers(void* group);
    static constexpr size_t kFinishedTogether = 64;
    // This batch's request among the stream workers' (set at Start).
    uint64_t order_ = 0;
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
    uint32_t cursor_ = 0;     // the first file the next piece may reach
    std::atomic<uint32_t> failed_{0};
    std::atomic<uint32_t> pending_{0};
    uint64_t rangeStart_ = 0;
    uint64_t rangeEnd_ = 0;
    uint64_t received_ = 0;
    uint32_t serverId_ = UINT32_MAX;
    quonResult downloadResult_ = QUON_RESULT_SUCCESS;

    // Under the stream lock: the received bytes not yet streamed and stored,
    // the stream workers' tasks of this batch (chains and the end) posted or
    // running, the download's end waiting for them, pieces for reuse, and
    // the failed container writes, reported to their streamers at the end.
    std::mutex streamLock_;
    std::condition_variable streamRoom_;
    uint64_t queuedBytes_ = 0;
    uint32_t pieces_ = 0;
    uint32_t tasks_ = 0;
    bool endPending_ = false;
    std::vector<std::unique_ptr<quonBatchPiece>> sparePieces_;
    std::vector<quonBatchPiece*> storing_;  // pieces whose writes wait to be stored
    bool storer_ = false;                   // a thread stores them
    std::vector<quonHandleWriteFailure> failedWrites_;
    std::mutex progressLock_;  // progress reports reach the caller one at a time
};

// A count-prefixed array of batch downloads on the temporary allocator, one
// per concurrent slot, each bound to the instance; null when memory runs out.
quonBatchDownload* quonNewBatchDownloadArray(quonInstance* instance, uint32_t count);
// Destroys every element and frees the block (null does nothing).
void quonDeleteBatchDownloadArray(quonBatchDownload* array);
uint32_t quonBatchDownloadArrayCount(const quonBatchDownload* array);
