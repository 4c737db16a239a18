#pragma once

#include <cstdint>
#include <vector>

#include "quon/src/async_state/async_file_read_state.h"
#include "quon/src/async_state/async_state.h"
#include "quon/src/codec/encoding_header_cache.h"
#include "quon/src/download/cdn_index_set.h"
#include "quon/src/encoding_table/encoding_table.h"

// Progress of a make-resident: (user, instance, bytes done, bytes planned).
typedef void (*quonMakeResidentProgress)(void* user, quonInstance* instance, uint64_t done,
                                         uint64_t planned);

// Makes an encoded file, or a block-aligned encoded span of it, resident in
// the instance's main container: it downloads from the CDN exactly the
// encoded bytes the container lacks, widened to whole blocks and merged into
// few ranges, with span streams that store them. Nothing is decoded for the
// caller. Spans a stream reports bad are fetched again from other servers.
class quonAsyncFileMakeResidentState : public quonAsyncStagedState {
public:
    enum : uint32_t {
        kStageNew = 0,
        // 1 and 2 are the base's "done" and "finish": locating takes 11 and 12.
        kStageHeader = 3,
        kStageFetchingHeader = 4,
        kStagePlan = 5,
        kStageDownloading = 6,
        kStageConclude = 7,
        kStageFinished = 8,
        kStageLocate = 11,
        kStageLocating = 12,
        kStageHeaderFetched = 13,  // collects the header fetch, then plans
    };
    // Above this encoded size the header is looked for in the container
    // before a download of the whole file is planned.
    static constexpr uint32_t kHeaderProbeSize = 134217728;

    quonAsyncFileMakeResidentState(quonInstance* instance, quonAsyncCompletionCallback callback,
                                   void* userData, uint64_t opId);
    ~quonAsyncFileMakeResidentState() override;

    void Destroy() override { DestroyState(this); }
    uint8_t GetOpType() override { return QUON_OP_FILE_MAKE_RESIDENT; }
    void Cancel() override;
    quonResult RunStage(uint32_t stage, bool* pending) override;
    void Finish(quonResult result) override;

    // Checks and records the request and starts it. `size` 0 means to the
    // end of the file; a span that is not the whole file needs the header.
    // `cdnLocation` is the key of the CDN object that holds the file from its
    // first byte, all zero to look the file up in the CDN indices. The
    // target's e-spec text must outlive the state. Called once, right after
    // the launch, under the lock; requestType and the priorities are set
    // before.
    void Setup(const quonFileTarget& target, const quonEncodingHeaderCache::EntryRef& header,
               uint32_t eOffset, uint32_t size, quonMakeResidentProgress progress,
               void* progressUser, const uint8_t* cdnLocation);

    // 0 looks the file up among the data archives, any other value among
    // the patch archives.
    uint8_t requestType = 0;
    uint8_t skipVerification = 0;
    uint8_t downloadPriority = 0;

    quonSpan ESpan() const { return eSpan_; }
    uint64_t BytesPlanned() const { return bytesPlanned_; }

private:
    struct Piece {
        quonAsyncFileMakeResidentState* state;
        quonSpan eSpan;
        quonSpan cSpan;
        uint64_t opId;
        bool retried;
        uint64_t streamed;
        quonResult result;
        const quonEncodingHeader* given;  // the header handed to its stream
    };

    quonFileInfo Info() const;
    const quonEncodingHeader* Header() const;
    uint32_t HeaderBytes() const;
    bool HeaderNeeded();
    void AfterLocation();

    quonResult Locate();
    quonResult FetchHeader();
    quonResult HeaderFetched();
    quonResult Plan();
    quonResult PlanSpans(std::vector<quonSpan>* out);
    quonResult StartStream(quonSpan eSpan);
    quonResult Conclude();
    void ReportProgress();
    void CollectChildren();
    void CloseExclusion();

    static void OnLookup(quonCdnIndexLookup* lookup, quonResult result);
    static void OnHeaderFetchComplete(void* self, quonInstance* instance, uint64_t opId);
    static void OnStreamProgress(void* piece, uint64_t done, uint64_t total, uint64_t done2,
                                 uint64_t total2);
    static void OnStreamReport(void* piece, quonResult result, uint32_t serverId,
                               quonEncodingHeader* header, const quonSpan* badSpans,
                               uint32_t badSpanCount);
    static void OnStreamComplete(void* piece, quonInstance* instance, uint64_t opId);

    quonFileTarget target_{};
    quonEncodingHeaderCache::EntryRef header_;
    quonEncodingHeader* learnedHeader_ = nullptr;  // owned
    quonSpan eSpan_{};
    quonMakeResidentProgress progress_ = nullptr;
    void* progressUser_ = nullptr;
    quonResult downloadError_ = QUON_RESULT_SUCCESS;
    quonCdnIndexLookup location_;
    uint64_t bytesDone_ = 0;
    uint64_t bytesPlanned_ = 0;
    uint64_t headerFetch_ = 0;
    std::vector<Piece*> pieces_;
    std::vector<uint64_t> finishedChildren_;  // ended span streams not yet collected
    uint32_t exclusionListId_ = 0;
};
