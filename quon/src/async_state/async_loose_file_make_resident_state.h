#pragma once

#include <cstdint>
#include <vector>

#include "quon/src/async_state/async_state.h"
#include "quon/src/codec/encoding_header.h"
#include "quon/src/codec/encoding_header_cache.h"
#include "quon/src/loose_file/loose_file_record.h"

struct quonLooseFileStorage;

// Progress of a loose make-resident: encoded bytes done and to do, decoded
// bytes done and to do.
typedef void (*quonLooseMakeResidentProgressFunc)(void* user, uint64_t encodedDone,
                                                  uint64_t encodedTotal, uint64_t decodedDone,
                                                  uint64_t decodedTotal);

// Completes one loose file of an install from the CDN: finds the decoded
// parts the loose-file storage does not hold yet, widens them to whole
// encoded blocks, merges neighbours into few ranges and streams each range
// into the file (span streams with the loose file streamer). Bad ranges are
// fetched again from servers not yet tried. Without the file's e-header, or
// when nothing of the file is resident, the whole file comes in one stream.
class quonAsyncLooseFileMakeResidentState : public quonAsyncStagedState {
public:
    using EntryRef = quonEncodingHeaderCache::EntryRef;

    enum : uint32_t {
        kStageLocate = 3,
        kStageHeader = 5,
        kStageHeaderDone = 6,
        kStagePlan = 7,
        kStageStreams = 8,
        kStageConclude = 9,
    };
    // How download spans are merged: waste ratio, gap and merged size.
    static constexpr float kWasteRatio = 0.05f;
    static constexpr uint64_t kGapLimit = 4096;
    static constexpr uint32_t kMergedSizeLimit = 134217728;

    quonAsyncLooseFileMakeResidentState(quonInstance* instance,
                                        quonAsyncCompletionCallback callback, void* userData,
                                        uint64_t opId);
    ~quonAsyncLooseFileMakeResidentState() override;

    void Destroy() override { DestroyState(this); }
    uint8_t GetOpType() override { return QUON_OP_LOOSE_FILE_MAKE_RESIDENT; }
    void Cancel() override;
    quonResult RunStage(uint32_t stage, bool* pending) override;
    void Finish(quonResult result) override;

    // Keeps the storage (which must outlive the state), a copy of the record
    // and the cached e-header reference (may be empty), and queues the
    // locate stage; without storage the state finishes with 3. Called once,
    // right after the launch, under the lock.
    void Initialize(quonLooseFileStorage* storage, const quonLooseFileRecord& record,
                    const EntryRef& cachedHeader, quonLooseMakeResidentProgressFunc progress,
                    void* progressUser);

    // True when the file is block encoded (or its e-spec is empty) and the
    // storage holds at least one decoded span of it.
    bool IsPartlyResident();

    const quonKey& ArchiveKey() const { return archiveKey_; }
    uint64_t BaseOffset() const { return baseOffset_; }

private:
    struct SpanRecord {
        quonAsyncLooseFileMakeResidentState* owner = nullptr;
        quonSpan eSpan{};
        quonSpan cSpan{};
        uint64_t opId = 0;
        bool retried = false;
        uint64_t encodedProgress = 0;
        uint64_t decodedProgress = 0;
        bool reported = false;  // the stream's report came in
        quonResult streamResult = QUON_RESULT_UNKNOWN_FAILURE;
        uint32_t serverId = UINT32_MAX;
        std::vector<quonSpan> badSpans;
        bool ended = false;  // the stream's operation completed
    };

    quonResult Locate();
    quonResult StartHeaderFetch();
    quonResult HeaderFetched();
    quonResult Plan();
    quonResult PlanBlocks(const quonEncodingHeader* header);
    quonResult CollectMissingESpans(const quonEncodingHeader* header, std::vector<quonSpan>* out);
    const quonEncodingHeader* Header() const;
    void StartSpanStream(quonSpan eSpan);
    // Handles the reports of ended streams (counting progress, refetching
    // bad spans when `retry`), collects their results and frees them.
    void Reap(bool retry);
    void HandleReport(SpanRecord* record);
    quonResult Conclude();
    void ReportProgress();
    void ExcludeServer(uint32_t serverId);
    void CloseTriedList();
    bool HasChildren() const { return !active_.empty() || headerOp_ != 0; }

    static void OnHeaderFetchDone(void* user, quonInstance* instance, uint64_t opId);
    static void OnSpanReport(void* user, quonResult result, uint32_t serverId,
                             quonEncodingHeader* header, const quonSpan* badSpans,
                             uint32_t badSpanCount);
    static void OnSpanProgress(void* user, uint64_t done, uint64_t total, uint64_t done2,
                               uint64_t total2);
    static void OnSpanStreamDone(void* user, quonInstance* instance, uint64_t opId);

    uint32_t triedListId_ = 0;
    uint64_t headerOp_ = 0;
    bool headerDone_ = false;
    EntryRef cachedHeader_;
    quonEncodingHeader* ownedHeader_ = nullptr;  // handed over by a span stream
    std::vector<SpanRecord*> active_;
    uint64_t decodedDone_ = 0;
    uint64_t decodedTotal_ = 0;
    uint64_t encodedDone_ = 0;
    uint64_t encodedTotal_ = 0;
    quonResult streamsResult_ = QUON_RESULT_SUCCESS;
    quonLooseFileStorage* storage_ = nullptr;
    quonLooseFileRecord record_;
    quonKey eKey_{};
    quonKey archiveKey_{};
    uint64_t baseOffset_ = 0;
    quonLooseMakeResidentProgressFunc progress_ = nullptr;
    void* progressUser_ = nullptr;
    bool finishDeferred_ = false;
};
