#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/zc/zc_object_pool.h"
#include "quon/src/async_state/async_state.h"
#include "quon/src/container/container.h"
#include "quon/src/download/batch_download.h"
#include "quon/src/encoding_table/encoding_table.h"
#include "quon/src/key.h"
#include "quon/src/queue/priority_work_queue.h"
#include "quon/src/update/extract_key_table.h"

struct quonLooseFileStorage;
struct quonLooseFileRecord;

// The owner's callbacks: one file's progress ({written, size, 0, 0}) and its
// end.
typedef void (*quonExtractProgress)(void* argument, const quonFileInfo* file,
                                    const quonBatchProgress* sizes);
typedef void (*quonExtractFileDone)(void* argument, quonLooseFileRecord* record, quonResult result);

// What the update hands to an extraction.
struct quonExtractCompactConfig {
    quonLooseFileStorage* storage = nullptr;
    quonLooseFileRecord* const* records = nullptr;
    uint32_t count = 0;
    uint64_t memoryLimit = 0;
    uint32_t maxDuplicateExtractionGiB = 5;         // 0 forces compaction
    const quonExtractKeyTable* keyTable = nullptr;  // the preservation set's, or null
    quonExtractProgress progress = nullptr;
    void* progressArgument = nullptr;
    quonExtractFileDone fileDone = nullptr;
    void* fileDoneArgument = nullptr;
};

// Produces the loose files of an update whose data the main container holds:
// each file is decoded out of the container into the install directory, at
// most 8 at once. When the files are many (more than the duplicate
// extraction size) or an earlier extraction was interrupted, and the
// container is open exclusively, the extraction runs as a partial compaction
// through the storage library's extractor, which hands the keys out archive
// by archive and gives up each archive's space once its keys are out.
class quonAsyncExtractCompactState : public quonAsyncStagedState {
public:
    enum : uint32_t { kStageStart = 3, kStageExtracting = 4, kStageCompleting = 5 };
    static constexpr uint32_t kRunSlots = 8;
    static constexpr uint64_t kMinCompactionMemory = 0x10000000;
    static constexpr uint32_t kChunkSize = 0x80000;

    quonAsyncExtractCompactState(quonInstance* instance, quonAsyncCompletionCallback callback,
                                 void* userData, uint64_t opId);
    ~quonAsyncExtractCompactState() override;

    void Destroy() override { DestroyState(this); }
    uint8_t GetOpType() override { return QUON_OP_EXTRACT_COMPACT; }
    void Cancel() override;
    quonResult RunStage(uint32_t stage, bool* pending) override;
    void Finish(quonResult result) override;

    // The update's checks and set-up; queues the start or finishes (3 without
    // storage, 5 for a forced compaction without exclusive access, 3 for a
    // forced compaction under 256 MiB). Called once under the lock.
    void Configure(const quonExtractCompactConfig& config);

    bool UsesCompaction() const { return compacting_; }
    uint64_t TotalBytes() const { return totalBytes_; }

private:
    struct Item {
        quonWorkItem item;  // first: the work queue hands it back
        quonAsyncExtractCompactState* state;
        quonLooseFileRecord* record;
        uint64_t opId;
    };

    quonResult StartExtraction(bool* pending);
    void PullExtractedKeys();
    static void PullTask(void* self);
    static void OnExtractorReady(void* self);
    void PostPull();
    void Submit(quonLooseFileRecord* record);
    void Stop();
    void StopAndFinish();
    void CompleteExtraction();
    void ReportUnextracted(quonResult ending);
    void ReleaseExtractor(bool abort);
    bool Retain(const quonLooseFileRecord* record) const;

    static quonResult StartFileExtraction(quonWorkItem* item, uint32_t slot);
    static quonResult OnItemDone(quonWorkItem* item, quonResult result);
    static void OnFileExtracted(void* item, quonInstance* instance, uint64_t opId);
    static void OnFileProgress(void* item, quonInstance* instance, uint64_t written, uint64_t size);
    static void OnDrained(void* self);

    quonPriorityWorkQueue work_;
    quonExtractCompactConfig config_;
    bool forced_ = false;
    quonResult result_ = QUON_RESULT_SUCCESS;
    std::unordered_map<std::string, quonLooseFileRecord*> keyMap_;
    std::vector<uint8_t> keyArray_;  // 16 bytes per record
    vskExtractor* extractor_ = nullptr;
    zcObjectPool pool_;
    uint32_t outstanding_ = 0;
    std::vector<uint64_t> inFlight_;
    bool stopping_ = false;
    bool drainPending_ = false;
    bool completing_ = false;
    bool compacting_ = false;
    bool started_ = false;
    uint64_t totalBytes_ = 0;
};

// The key under which the container holds what a record is extracted from:
// its own encoding key, or the base's for a re-encode from a container base.
quonKey quonExtractKeyOf(const quonLooseFileRecord& record, uint32_t* size);
bool quonExtractsReEncodeBase(const quonLooseFileRecord& record);
