#pragma once

#include <cstdint>
#include <vector>

#include "quon/src/async_state/async_state.h"
#include "quon/src/codec/decode.h"
#include "quon/src/codec/encoding_header_cache.h"
#include "quon/src/container/read_queue.h"
#include "quon/src/download/cdn_index_set.h"
#include "quon/src/encoding_table/encoding_table.h"
#include "quon/src/patch_record.h"

// The file a read or make-resident names, usually from an encoding-table
// lookup.
struct quonFileTarget {
    uint8_t cKey[16];
    uint32_t cSize;  // decoded size
    uint8_t eKey[16];
    uint32_t eSize;     // encoded size
    const char* eSpec;  // may be null or empty
    uint8_t keyBytes;   // key bytes to verify
    uint32_t extra;     // kept with the state
};

// Read flags.
constexpr uint32_t kQuonFileReadStagedOutput = 1;  // passed to decoding (only into the destination)
constexpr uint32_t kQuonFileReadSkipVerify = 2;
constexpr uint32_t kQuonFileReadHeaderLocalOnly = 8;  // no header download
constexpr uint32_t kQuonFileReadNoStreaming = 16;     // no CDN downloads

// The library's read path: the decoded bytes of a whole file or of a C-span
// of it, into the caller's buffer. In order of preference from the recent-
// read cache, from the main container (through the read queue, which also
// verifies and decodes), else downloaded from the CDN by span streams that
// also store what they fetch; blocks that fail verification are removed
// and fetched again.
class quonAsyncFileReadState : public quonAsyncStagedState {
public:
    enum : uint32_t {
        kStageNew = 0,
        kStagePrepared = 1,  // only before PlanRead; afterwards 1 is "done"
        // 2 is the base's "finish with the stored result": the header stage
        // takes 18.
        kStageHeader = 18,
        kStageHeaderFetching = 3,
        kStageQueueRead = 4,
        kStageReading = 5,
        kStageResidentRead = 6,
        kStageReadingPieces = 7,
        kStageRepair = 8,
        kStageLocate = 9,
        kStageLocating = 10,
        kStagePatch = 11,
        kStagePatching = 12,
        kStageDownloadSpans = 13,
        kStageDownloadWhole = 14,
        kStageDownloading = 15,
        kStageComplete = 16,
        kStageFinished = 17,
    };

    quonAsyncFileReadState(quonInstance* instance, quonAsyncCompletionCallback callback,
                           void* userData, uint64_t opId);
    ~quonAsyncFileReadState() override;

    void Destroy() override { DestroyState(this); }
    uint8_t GetOpType() override { return QUON_OP_FILE_READ; }
    uint32_t GetResultValue() override;
    void Cancel() override;
    quonResult RunStage(uint32_t stage, bool* pending) override;
    void Finish(quonResult result) override;

    // Checks and records the read and, unless prepareOnly, starts it. The
    // target's e-spec text and the destination must outlive the state.
    void Setup(const quonFileTarget& target, void* destination, uint32_t offset, uint32_t size,
               uint32_t readFlags, bool prepareOnly);
    // The whole file; the capacity must hold it.
    void SetupFull(const quonFileTarget& target, void* destination, uint32_t capacity,
                   uint32_t readFlags);
    // Starts a prepared read.
    void PlanRead();

    uint8_t readPriority = 1;
    uint8_t downloadPriority = 0;
    quonResult preparedResult = QUON_RESULT_SUCCESS;

private:
    struct Piece {
        quonAsyncFileReadState* state;
        quonSpan eSpan;
        quonSpan cSpan;
        uint8_t* output;
        uint64_t opId;
        quonReadRequest* readRequest;
        quonResult result;
        bool retried;
        bool done;
    };

    bool IsWholeRead() const { return offset_ == 0 && size_ == target_.cSize; }
    void UseWholeFileSpans();
    bool SetDecodeBuffer(uint32_t coveringSize);
    void FreeDecodeBuffer();
    quonFileInfo Info() const;
    void Continue(uint32_t stage) { QueueStage(stage); }
    quonResult FinishNow(quonResult result);

    quonResult GetHeader();
    quonResult HeaderDone();
    quonResult HeaderReady();
    quonResult QueueContainerRead();
    void ReadComplete(quonResult result);
    quonResult ReadResident();
    void PieceComplete(Piece* piece, quonResult result);
    quonResult Repair();
    quonResult Patch();
    quonResult PatchDone();
    quonResult Locate();
    quonResult Download(bool withHeader);
    quonResult StartStream(quonSpan eSpan, quonSpan cSpan, uint8_t* output);
    quonResult Complete16();
    void CollectChildren();
    void AddMissing(quonSpan span) { missing_.push_back(span); }
    uint32_t HeaderBytes() const;

    static void OnReadComplete(void* self, quonResult result);
    static void OnPieceReadComplete(void* piece, quonResult result);
    static void OnHeaderFetchComplete(void* self, quonInstance* instance, uint64_t opId);
    static void OnLookup(quonCdnIndexLookup* lookup, quonResult result);
    static void OnPatchComplete(void* self, quonInstance* instance, uint64_t opId);
    static void OnStreamReport(void* piece, quonResult result, uint32_t serverId,
                               quonEncodingHeader* header, const quonSpan* badSpans,
                               uint32_t badSpanCount);
    static void OnStreamComplete(void* piece, quonInstance* instance, uint64_t opId);

    quonFileTarget target_{};
    bool truncated_ = false;
    bool streamingDisabled_ = false;
    quonResult downloadError_ = QUON_RESULT_SUCCESS;
    uint8_t* destination_ = nullptr;
    uint8_t* decodeBuffer_ = nullptr;
    uint32_t decodeBufferSize_ = 0;
    bool ownsDecodeBuffer_ = false;
    uint32_t cachedBytes_ = 0;
    uint32_t offset_ = 0;
    uint32_t size_ = 0;
    uint32_t kind_ = 6;
    uint32_t readFlags_ = 0;
    quonReadRequest* readRequest_ = nullptr;
    quonEncodingHeaderCache::EntryRef header_;
    uint64_t headerFetch_ = 0;
    uint64_t patchOp_ = 0;
    bool patchIsBlockDiff_ = false;
    quonPatchRecord patchRecord_{};  // its texts belong to the instance's patch sources
    quonSpan eSpan_{};
    quonSpan coveringCSpan_{};
    quonBlockIndexSet corruptBlocks_;
    uint32_t inFlight_ = 0;
    std::vector<Piece*> pieces_;
    std::vector<uint64_t> finishedChildren_;  // completed span streams not yet collected
    std::vector<quonSpan> missing_;
    quonCdnIndexLookup location_;
    uint32_t exclusionListId_ = 0;
};
