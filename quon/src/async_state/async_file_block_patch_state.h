#pragma once

#include <cstdint>
#include <vector>

#include "core/zc/zc_hash_map.h"
#include "quon/src/async_state/async_file_read_state.h"
#include "quon/src/async_state/async_state.h"
#include "quon/src/codec/encoding_header_cache.h"
#include "quon/src/loose_file/loose_patch_target.h"
#include "quon/src/patch/patch_index.h"

struct quonLooseFileStorage;

// Progress of a block-diff patch: (user, target, target bytes written,
// target size, bytes downloaded).
typedef void (*quonBlockPatchProgress)(void* user, const quonFileTarget* target, uint64_t written,
                                       uint64_t total, uint64_t downloaded);

// One contiguous piece of a block-diff target, in target order.
struct quonBlockDiffRun {
    uint32_t kind;  // 0 base, 1 patch, 2 download
    uint32_t firstBlock;
    uint32_t blockCount;
    uint32_t sourceOffset;
    uint32_t sourceSize;
    uint32_t targetOffset;
    uint32_t targetSize;
};

// Builds a file from whole blocks: each block of the target's e-header comes
// from the block-diff patch file when it carries a block of that hash, else
// from the base when the base has one, else from the CDN as a span of the
// target's own encoded file. A container target is written in encoded form:
// every block copied from the patch or the base is checked against the
// target's block hash before it is written, and the e-header is written
// last. A loose target is written decoded, beside its path: encoded blocks
// are checked as they are decoded, blocks of a base read as a decoded file
// are taken as they are, and the whole file must hash to the content key
// before it is moved onto its path.
//
// The block-diff patch file: version (1), entry size (20), block table
// offset T (18 + the target's e-header size), block data offset B (> T),
// block count K, header size (18); the target's e-header; K entries of
// {16-byte block hash, 4-byte size}; the blocks back to back from B.
class quonAsyncFileBlockPatchState : public quonAsyncStagedState {
public:
    enum : uint32_t {
        kStageNew = 0,
        kStageBaseHeader = 3,
        kStageBaseHeaderDone = 4,
        kStagePatchHeader = 5,
        kStageTargetHeader = 8,
        kStageTargetHeaderDone = 9,
        kStagePlan = 10,
        kStageNextRun = 11,
        kStageDownloaded = 12,
        kStageWriteDecoded = 13,
        kStageFinished = 14,
        kStageSourceRead = 15,
        kStageTargetWritten = 16,
        kStageLooseSourceRead = 17,
    };
    static constexpr uint32_t kContainerLimit = 67108864;
    static constexpr uint32_t kLooseLimit = 134217728;

    quonAsyncFileBlockPatchState(quonInstance* instance, quonAsyncCompletionCallback callback,
                                 void* userData, uint64_t opId);
    ~quonAsyncFileBlockPatchState() override;

    void Destroy() override { DestroyState(this); }
    uint8_t GetOpType() override { return QUON_OP_FILE_BLOCK_PATCH; }
    void Cancel() override;
    quonResult RunStage(uint32_t stage, bool* pending) override;
    void Finish(quonResult result) override;

    // Starts the patch of a container target from the patch index's record.
    // The target's e-spec text must outlive the state. Called once, right
    // after the launch, under the lock.
    void Start(const quonFileTarget& target, const quonPatchIndexRecord& record, uint32_t budget,
               uint32_t* reserved, quonBlockPatchProgress progress, void* progressUser,
               bool downloadDisabled, quonTaskScheduler* scheduler);

    // Starts the patch of a loose target from its record (which, like the
    // storage, outlives the state); downloads of missing blocks are allowed.
    void StartLoose(quonLooseFileStorage* storage, const quonLooseFileRecord* record,
                    const quonPatchIndexRecord& patch, uint32_t budget, uint32_t* reserved,
                    quonBlockPatchProgress progress, void* progressUser,
                    quonTaskScheduler* scheduler);

    const std::vector<quonBlockDiffRun>& Runs() const { return runs_; }
    uint32_t RunLimit() const { return runLimit_; }

private:
    struct Location {
        uint32_t offset;
        uint32_t size;
    };
    // An asynchronous container read or write of the running run.
    struct ContainerRequest : quonContainerRequest {
        quonAsyncFileBlockPatchState* state = nullptr;
        uint32_t stage = 0;  // the stage its completion queues
    };
    using BlockMap = zcHashMap<quonPatchIndex::Key9, Location>;

    void Begin(uint32_t budget, uint32_t* reserved);
    quonResult FetchHeader(const uint8_t* eKey, uint32_t eSize, const char* eSpec,
                           quonEncodingHeaderCache::EntryRef* out, uint32_t waitStage,
                           bool throughLooseStorage);
    quonResult BaseHeaderDone();
    quonResult ReadPatchHeader();
    quonResult TargetHeaderDone();
    quonResult Plan();
    quonResult NextRun();
    quonResult Downloaded();
    // The run's source bytes: from the container (the patch, or a base kept
    // there) or from a base read as a decoded file, without waiting.
    quonResult StartSourceRead(const quonBlockDiffRun& run);
    quonResult SourceRead();
    quonResult StartLooseSourceRead(const quonBlockDiffRun& run);
    quonResult LooseSourceRead();
    // A container target: the checked blocks written at the run's place.
    quonResult StartTargetWrite(const quonBlockDiffRun& run);
    quonResult TargetWritten();
    quonResult WriteDecoded();
    quonResult StartDownload(const quonBlockDiffRun& run);
    quonResult WriteHeader();
    quonResult CompleteLoose();
    bool Loose() const { return loose_.Bound(); }
    // A base read from a decoded file (a loose target's locations 0 and 1).
    bool BaseDecoded() const { return Loose() && loose_.BaseIsFile(); }
    void RunDone(const quonBlockDiffRun& run);
    void Report();
    bool PatchUsable() const;
    quonKey KeyOf() const;  // the target's encoding key

    static void OnChildComplete(void* self, quonInstance*, uint64_t);
    static void OnContainerDone(quonContainerRequest* request, quonResult result, uint32_t bytes,
                                uint32_t);
    static void OnLooseRead(void* user, wyxInstance* io, uint64_t id);

    quonFileTarget target_{};
    quonPatchIndexRecord record_{};
    quonKey baseKey_{}, patchKey_{};
    quonBlockPatchProgress progress_ = nullptr;
    void* progressUser_ = nullptr;
    bool downloadDisabled_ = false;
    uint32_t runLimit_ = 0;
    quonEncodingHeaderCache::EntryRef baseHeader_, targetHeader_;
    uint32_t baseHeaderSize_ = 0, targetHeaderSize_ = 0;
    std::vector<uint8_t> patchTable_;  // K entries of 20 bytes
    uint32_t blockDataOffset_ = 0;
    std::vector<quonBlockDiffRun> runs_;
    size_t current_ = 0;
    std::vector<uint8_t> source_;
    uint64_t written_ = 0, total_ = 0, downloaded_ = 0, toDownload_ = 0;
    uint64_t child_ = 0;
    uint32_t waitStage_ = 0;
    bool reserved_ = false;
    // A loose target.
    quonLooseFileStorage* storage_ = nullptr;
    quonLoosePatchTarget loose_;
    std::vector<uint8_t> decoded_;
    quonKey archiveKey_{};  // where the target lies on the CDN, once known
    uint64_t archiveOffset_ = 0;
    uint32_t downloading_ = 0;
    // The read or write in flight and how it ended.
    ContainerRequest read_, write_;
    quonResult ioResult_ = QUON_RESULT_SUCCESS;
    uint32_t ioBytes_ = 0;
};
