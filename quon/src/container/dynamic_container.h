#pragma once

#include <cstdint>

#include "core/zc/zc_string.h"
#include "quon/src/container/container.h"
#include "vesk/src/maintenance/compaction_progress.h"

struct quonInstance;
struct quonStatsSink;
struct vskDynamicContainer;
struct wyxInstance;

// (user, remaining nanoseconds, budget): false asks a maintenance pass to stop.
typedef bool (*quonLRUMaintenanceProgressFunc)(void* user, int64_t* remaining, int64_t* budget);

// How an LRU maintenance pass compacts and reports its progress.
struct quonLRUMaintenanceOptions {
    vskCompactionOptions compaction;
    quonLRUMaintenanceProgressFunc progress = nullptr;
    void* progressUser = nullptr;
};

// What a pass did: the storage's record with the mapped result.
struct quonLRUMaintenanceProgress {
    quonResult result = 0;
    uint64_t compactionNs = 0;
    vskCompactionProgress compaction;
    uint64_t evictionNs = 0;
    uint32_t keysEvicted = 0;
    uint64_t passNs = 0;
};

// How a dynamic container is opened.
enum quonDynamicContainerMode : uint8_t {
    QUON_DYNAMIC_READ_WRITE = 0,
    QUON_DYNAMIC_READ_ONLY = 1,
    QUON_DYNAMIC_READ_WRITE_EXCLUSIVE = 2,
    QUON_DYNAMIC_TRUNCATE = 3,  // start empty
};

struct quonDynamicContainerParams {
    uint8_t mode = QUON_DYNAMIC_READ_WRITE;
    uint8_t useLRU = 0;
    uint64_t lruMaintenanceTarget = ~uint64_t{0};
    const char* directory = nullptr;  // required (UTF-8)
    wyxInstance* ioInstance = nullptr;
    uint32_t archiveCacheOption = 16;       // passed to the storage unchanged
    uint32_t alignedCachedBufferCount = 0;  // 0: none
    uint32_t alignedCachedBufferSize = 0;   // 0 means 65536
    uint8_t reclaimFreeSpace = 0;
};

// The read-write front end over the storage library's dynamic container.
// Callers speak in offsets of the file's own bytes; every offset handed to
// the storage is moved past the 30-byte reconstruction header that starts
// each stored file. Storage codes are mapped to quonResult codes and
// failures logged on the "quon" channel with the key in hexadecimal. The
// front end has no lock of its own: it relies on the storage's locks and may
// be called from any thread.
class quonDynamicContainer : public quonContainer {
public:
    // The factory: an unopened container of `instance` (null: completions
    // always run in place) whose storage lines go to `stats` (may be null).
    static quonDynamicContainer* Create(quonInstance* instance, quonStatsSink* stats);

    quonDynamicContainer(quonInstance* instance, quonStatsSink* stats);
    ~quonDynamicContainer() override;
    quonDynamicContainer(const quonDynamicContainer&) = delete;
    quonDynamicContainer& operator=(const quonDynamicContainer&) = delete;

    quonResult Open(const quonDynamicContainerParams& params);

    quonContainerType GetType() override { return QUON_CONTAINER_DYNAMIC; }
    void Close() override;
    uint8_t GetKeySize() override { return 16; }
    bool IsWritable() override;

    bool IsFileResident(const quonKey* key) override;
    bool IsSpanResident(const quonKey* key, quonSpan span) override;
    uint32_t GetResidentSpans(const quonKey* key, quonSpan* out, uint32_t capacity,
                              quonSpan span) override;
    uint32_t GetMissingSpans(const quonKey* key, quonSpan* out, uint32_t capacity,
                             quonSpan span) override;
    // 0, 0, data-segment number, offset of the file's first byte in the
    // segment, data-segment number.
    quonResult GetLocation(const quonKey* key, quonContainerLocation* out) override;
    quonResult GetFileSize(const quonKey* key, uint32_t* out) override;
    quonResult GetFileStates(const quonKey* keys, uint32_t count,
                             quonContainerFileState* states) override;

    quonResult ReadSpan(const quonKey* key, void* destination, uint64_t offset,
                        uint32_t size) override;
    quonResult ReadSpanAsync(const quonKey* key, void* destination, uint64_t offset, uint32_t size,
                             quonContainerRequest* request, bool* wouldBlock,
                             uint8_t option) override;
    // A successful read that brought fewer bytes than asked answers 7.
    quonResult CheckReadResult(quonResult result, const quonKey* key, uint64_t bytesRead,
                               uint64_t bytesAsked) override;
    quonResult WriteSpan(const quonKey* key, const void* data, uint64_t offset,
                         uint32_t size) override;
    quonResult WriteSpanAsync(const quonKey* key, const void* data, uint64_t offset, uint32_t size,
                              quonContainerRequest* request) override;
    quonResult CheckWriteResult(quonResult result, const quonKey*) override { return result; }
    quonResult StageContingentWrite(const quonKey* key, const void* data, uint64_t offset,
                                    uint32_t size) override;
    quonResult CompleteContingentWrites(const quonKey* key, uint64_t offset,
                                        uint32_t size) override;
    quonResult WriteHandle(vskDynamicHandle* handle, const void* data, uint64_t offset,
                           uint32_t size) override;
    quonResult CompleteHandleWrites(vskDynamicHandle* handle, uint64_t offset,
                                    uint32_t size) override;
    // One gathered write per run of writes that lie back to back in an archive.
    void WriteHandles(quonHandleWrite* writes, uint32_t count) override;

    quonResult Reserve(const quonKey* key, uint32_t size) override;
    quonResult ReserveBatch(uint32_t count, quonReserveBatchKeyFunc keyFunc,
                            quonReserveBatchResultFunc resultFunc, void* user) override;
    quonResult ReserveAndWrite(const quonKey* key, const void* data, uint32_t size) override;
    void ReserveAndWriteMany(quonReserveWrite* writes, uint32_t count) override;
    quonResult Remove(const quonKey* key) override;
    quonResult RemoveFiles(const quonKey* keys, uint32_t count) override;
    quonResult RemoveSpan(const quonKey* key, uint64_t offset, uint32_t size) override;

    quonResult AddResidentEntry(uint64_t) override { return QUON_RESULT_NOT_SUPPORTED; }
    bool HasResidentEntry(uint64_t) override { return false; }
    quonResult Flush() override;
    quonResult ForEachFile(quonContainerFileFunc func, void* user) override;
    void MarkFileForRepair(const quonKey* key) override;
    void MarkContainerForRepair() override;

    quonResult StartCompaction(const vskCompactionOptions* options,
                               quonCompactionProgressFunc progress, void* user) override;
    void CancelCompaction() override;
    void FinishCompaction(vskCompactionProgress* out) override;
    bool IsLRUEnabled() override { return lruEnabled_; }
    quonResult RunLRUMaintenance(uint64_t* budget, const quonLRUMaintenanceOptions* options,
                                 quonLRUMaintenanceProgress* progress) override;
    void CancelLRUMaintenance() override;
    quonResult ResetLRUFiles() override;
    quonResult CreateExtractor(vskExtractor** out) override;
    void DestroyExtractor(vskExtractor* extractor) override;
    bool HasExtractorBackup() override;

    // The storage's completions of asynchronous reads and writes (user data:
    // the request).
    static void OnReadComplete(void* request, void* storage, uint64_t storageId);
    static void OnWriteComplete(void* request, void* storage, uint64_t storageId);

    // The storage, null while not open.
    vskDynamicContainer* Handle() const { return handle_; }

private:
    bool IsOpen() const;
    // Re-reserves a key whose reservation has another size: delete, reserve.
    uint32_t Reallocate(const quonKey* key, uint32_t size);
    uint32_t ReadStorage(const quonKey* key, void* destination, uint64_t offset, uint32_t size,
                         uint32_t* bytes, bool* quiet);
    static void RunDeferredCompletion(void* request);
    static void ForwardStatsLine(void* sink, void* context, const char* line);
    static bool CompactionProgress(void* options, int64_t* remaining, int64_t* budget);

    quonInstance* instance_;
    quonStatsSink* stats_;
    zcString directory_;
    vskDynamicContainer* handle_ = nullptr;
    uint64_t lruMaintenanceTarget_ = ~uint64_t{0};
    uint8_t readOnly_ = 0;
    uint8_t lruEnabled_ = 0;
};

// Opens a dynamic container as instance's container: 0 with *out set, or the
// mapped failure (nothing is left allocated). Destroy with
// quonDestroyContainer.
quonResult quonOpenDynamicContainer(quonInstance* instance, quonStatsSink* stats,
                                    const quonDynamicContainerParams& params,
                                    quonDynamicContainer** out);
