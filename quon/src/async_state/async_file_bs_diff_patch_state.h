#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/zc/zc_md5.h"

#include "quon/src/async_state/async_file_read_state.h"
#include "quon/src/async_state/async_state.h"
#include "quon/src/codec/encoding_header_cache.h"
#include "quon/src/container/read_queue.h"
#include "quon/src/loose_file/loose_patch_target.h"
#include "quon/src/patch/bs_diff_patcher.h"
#include "quon/src/patch_record.h"

class quonFileStreamEncoder;

struct quonLooseFileStorage;

// Progress of a bsdiff patch: (user, target, patch bytes downloaded, patch
// size, target bytes written, target size).
typedef void (*quonBsDiffPatchProgress)(void* user, const quonFileTarget* target,
                                        uint64_t patchDone, uint64_t patchTotal, uint64_t written,
                                        uint64_t total);

// Produces one target file from a base and a ZBSDIFF1 patch: makes the
// patch resident when it is missing, then either reads both whole and
// applies the patch in memory, or, when that needs more than the budget (or
// 200 MiB), streams patch, base and target through fixed windows within at
// most 200 MiB. The target is either written, encoded by its e-spec, into the
// container under its encoding key, writes it decoded as a loose file, or
// hands the decoded bytes to the caller's buffer. The base of a loose target
// is the file at its path in the install directory, the same path in the
// install source directory, or a file of the main container. What it
// produced is checked against the target's key before it is written or
// reported; a loose target is written beside its path and only moved onto
// it (replacing the base there) once complete. A failure removes what it
// wrote.
class quonAsyncFileBsDiffPatchState : public quonAsyncStagedState {
public:
    enum : uint32_t {
        kStageNew = 0,
        // 1 and 2 are the base's "done" and "finish".
        kStageFinished = 3,
        kStageStreamHeaders = 4,
        kStageHeaderFetched = 5,
        kStageStreamSetUp = 6,
        kStageReadsPending = 7,
        kStageAdvance = 8,
        kStageValidate = 9,
        kStageWholeRead = 10,
        kStageWholeReading = 11,
        kStageApply = 13,
        kStageMakeResident = 14,
        kStageMadeResident = 15,
        kStageReadsDone = 16,
    };
    // Above this need the whole form is not used.
    static constexpr uint64_t kWholeFormLimit = 209715200;
    static constexpr uint64_t kStreamReserveLimit = 629145600;

    quonAsyncFileBsDiffPatchState(quonInstance* instance, quonAsyncCompletionCallback callback,
                                  void* userData, uint64_t opId);
    ~quonAsyncFileBsDiffPatchState() override;

    void Destroy() override { DestroyState(this); }
    uint8_t GetOpType() override { return QUON_OP_FILE_BSDIFF_PATCH; }
    void Cancel() override;
    quonResult RunStage(uint32_t stage, bool* pending) override;
    void Finish(quonResult result) override;

    // Starts the patch. With a target buffer (the target's content size) the
    // decoded target goes there, else into the container. The record's texts
    // and the target's e-spec must outlive the state. Called once, right
    // after the launch, under the lock.
    void Start(uint8_t* targetBuffer, const quonFileTarget& target, const quonPatchRecord& record,
               uint8_t readPriority, quonBsDiffPatchProgress progress, void* progressUser,
               uint32_t budget, uint32_t* reserved, bool downloadDisabled,
               quonTaskScheduler* scheduler);

    // Starts the patch of a loose target from its record (which, like the
    // storage, outlives the state). The patch file must be resident.
    void StartLoose(quonLooseFileStorage* storage, const quonLooseFileRecord* record,
                    const quonPatchRecord& patch, uint8_t readPriority,
                    quonBsDiffPatchProgress progress, void* progressUser, uint32_t budget,
                    uint32_t* reserved, quonTaskScheduler* scheduler);

    // What Begin decided; for tests and the patcher.
    bool WholeForm() const { return whole_; }

private:
    struct Read {
        quonAsyncFileBsDiffPatchState* state;
        uint64_t opId;
        std::vector<uint8_t> bytes;
    };

    void Begin(bool downloadDisabled, uint32_t* reserved);
    quonResult MakeResident();
    quonResult MadeResident();
    quonResult StartReads();
    quonResult StartRead(Read* read, const quonFileTarget& file);
    quonResult Apply();
    quonResult WriteContainerTarget(const uint8_t* content);
    quonResult WriteLooseTarget(const uint8_t* content);
    quonResult StartLooseBaseRead();
    static void OnLooseBaseRead(void* user, wyxInstance* io, uint64_t id);
    void WholeReadEnded();
    void Report();
    quonFileTarget PatchFile() const;
    quonFileTarget BaseFile() const;

    static void OnMakeResidentProgress(void* user, quonInstance*, uint64_t done, uint64_t planned);
    static void OnMadeResident(void* self, quonInstance*, uint64_t);
    static void OnReadComplete(void* read, quonInstance*, uint64_t);

    quonFileTarget target_{};
    quonPatchRecord record_{};
    uint8_t* callerBuffer_ = nullptr;
    uint8_t readPriority_ = 1;
    quonBsDiffPatchProgress progress_ = nullptr;
    void* progressUser_ = nullptr;
    uint32_t budget_ = 0;
    uint32_t baseEncodedSize_ = 0;
    uint32_t baseKind_ = 6, targetKind_ = 6, patchKind_ = 1;
    bool whole_ = false;
    bool wroteTarget_ = false;
    char cKeyText_[33] = {};
    char eKeyText_[33] = {};
    uint64_t patchDone_ = 0, patchTotal_ = 0, written_ = 0, total_ = 0;
    uint64_t makeResident_ = 0;
    uint32_t pendingReads_ = 0;
    quonResult firstError_ = QUON_RESULT_SUCCESS;
    Read patch_{}, base_{};

    // ---- the streamed form ----
    // The decoded bytes of a container file, read a few blocks at a time:
    // a plain file is read as it is, a block-table file through its
    // e-header, its blocks decoded (and checked) into a small cache.
    struct Source {
        quonKey key{};
        const quonEncodingHeader* header = nullptr;        // null for a plain file
        uint32_t size = 0;                                 // decoded
        std::vector<uint64_t> decodedStart, encodedStart;  // per block, and the end
        std::vector<uint8_t> cache, encoded;
        uint64_t cacheStart = 0;
    };
    static constexpr uint32_t kSourcePiece = 1u << 20;

    quonResult FetchStreamHeaders();
    quonResult HeaderFetched();
    quonResult SetUpStream();
    quonResult Advance();
    quonResult Emit(const uint8_t* data, uint32_t size);
    quonResult Encode(const uint8_t* data, uint32_t size);
    quonResult ValidateStream();
    void SetUpSource(Source* source, const quonKey& key, uint32_t size,
                     const quonEncodingHeader* header);
    // One span the applier asked for (or the patch's first 32 bytes), read
    // without waiting: straight into the span (a plain file, a loose base)
    // or, for a block-table file, a piece of whole blocks into the source's
    // buffer, decoded into its cache at the next stage and copied from there.
    struct SpanRead {
        quonAsyncFileBsDiffPatchState* state = nullptr;
        quonReadRequest* queued = nullptr;  // a container read not yet ended
        quonBsDiffSpanRequest request{};
        uint32_t done = 0;      // bytes of the span in place
        bool active = false;    // the span is not complete
        bool inFlight = false;  // a read of it has not ended
        bool ended = false;     // its read ended and waits to be looked at
        bool piece = false;     // the read brings encoded blocks [first, last)
        size_t first = 0, last = 0;
        uint32_t asked = 0;
        quonResult result = QUON_RESULT_SUCCESS;
        uint32_t bytes = 0;
    };
    bool LooseBase(const SpanRead& read) const;
    // Until every active span is complete or reading: copies what the cache
    // holds, takes in what ended, starts what is missing. The last read's
    // completion queues stage 16, which drives again.
    quonResult DriveReads();
    quonResult ContinueSpan(SpanRead* read);
    quonResult EndSpanRead(SpanRead* read);
    quonResult CompleteSpan(SpanRead* read);
    void LogReadFailure(const SpanRead& read, quonResult r);
    quonResult SetUpPatcher();
    quonResult CheckChannelRegions();
    quonResult Extract();
    static void OnSpanRead(void* user, quonResult result);
    static void OnLooseSpanRead(void* user, wyxInstance* io, uint64_t id);
    static quonResult OnTargetHeader(void* user, const uint8_t* header, uint32_t size);
    static void OnHeaderFetched(void* self, quonInstance*, uint64_t);

    uint32_t working_ = 0;
    uint64_t headerFetch_ = 0;
    bool fetchingBase_ = false;
    quonEncodingHeaderCache::EntryRef patchHeader_, baseHeader_;
    Source sources_[quonBsDiffPatcher::kChannels];  // by channel: 1 the base, else the patch
    SpanRead spanReads_[quonBsDiffPatcher::kChannels];
    uint32_t spansPending_ = 0;
    bool headerRead_ = false;  // the reads are of the patch's first 32 bytes
    bool moved_ = false;       // this round read or produced something
    uint8_t head_[32] = {};
    quonBsDiffPatcher patcher_;
    std::unique_ptr<quonFileStreamEncoder> encoder_;
    uint32_t encoderHeaderSize_ = 0;
    uint64_t writeOffset_ = 0, produced_ = 0;
    bool headerChecked_ = false;
    zcMD5Context md5_{};
    std::vector<uint8_t> chunk_, encodedChunk_;
    // A loose target: its base file and write handle, and where its base
    // lives (2, the main container, for every other target).
    quonLoosePatchTarget loose_;
    uint8_t baseLocation_ = QUON_PATCH_BASE_MAIN_CONTAINER;
};
