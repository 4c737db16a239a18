#pragma once

#include <cstdint>

#include "quon/src/codec/encoding_header.h"
#include "quon/src/key.h"
#include "quon/src/result.h"

// Records of the storage library that some container operations pass
// through unchanged; only the dynamic front end looks inside them.
struct vskBatchResult;
struct vskCompactionOptions;
struct vskCompactionProgress;
struct vskDynamicHandle;
struct vskExtractor;
// The build update's LRU maintenance options and progress record.
struct quonLRUMaintenanceOptions;
struct quonLRUMaintenanceProgress;

class quonContainer;

enum quonContainerType : uint8_t {
    QUON_CONTAINER_DYNAMIC = 0,
    QUON_CONTAINER_MEMORY = 1,
    QUON_CONTAINER_STATIC = 2,
};

// Where a file's bytes lie; each front end fills the five values its own way.
struct quonContainerLocation {
    uint64_t values[5];
};

struct quonContainerRequest;

// Called once per asynchronous read or write with the request, the result,
// the byte count and 0.
typedef void (*quonContainerCompletion)(quonContainerRequest* request, quonResult result,
                                        uint32_t bytes, uint32_t reserved);

// One asynchronous read or write. Owned by the caller, who embeds it at the
// start of its own record and keeps it alive until the completion has run.
struct quonContainerRequest {
    quonContainerCompletion completion = nullptr;
    quonContainer* container = nullptr;  // set by the container when the operation starts
    quonResult result = 0;               // set only when a completion is deferred
    uint32_t bytes = 0;                  // likewise
};

// Residency states of quonContainerFileState.
enum : uint32_t {
    QUON_CONTAINER_FILE_NOT_RESIDENT = 0,
    QUON_CONTAINER_FILE_PARTLY_RESIDENT = 1,
    QUON_CONTAINER_FILE_RESIDENT = 2,
};

// Set in quonContainerFileState::flags for every key the container looked up.
constexpr uint32_t kQuonContainerFileLookedUp = 2;

// One write of quonContainer::WriteHandles: `size` bytes at `offset` of the
// handle's file, and its outcome.
struct quonHandleWrite {
    vskDynamicHandle* handle = nullptr;
    const void* data = nullptr;
    uint64_t offset = 0;
    uint32_t size = 0;
    quonResult result = QUON_RESULT_SUCCESS;
};

// One blob of a ReserveAndWriteMany and its answer.
struct quonReserveWrite {
    const quonKey* key = nullptr;
    const void* data = nullptr;
    uint32_t size = 0;
    quonResult result = QUON_RESULT_SUCCESS;
};

// The caller's per-key record of a batch lookup. The container only ors the
// looked-up flag into `flags` and writes `residency` and `location`.
struct quonContainerFileState {
    uint32_t flags;
    uint32_t residency;
    quonContainerLocation location;
};

// Batch reservation callbacks: the next key and its size (false when there
// is none), and the storage library's outcome for each key.
typedef bool (*quonReserveBatchKeyFunc)(void* user, quonKey* key, uint32_t* size);
typedef void (*quonReserveBatchResultFunc)(void* user, const quonKey* key,
                                           const vskBatchResult* outcome);
typedef void (*quonContainerFileFunc)(void* user, const quonKey* key, uint32_t size);
// Called once a compaction run has ended, with the user pointer and the
// storage container.
typedef void (*quonCompactionProgressFunc)(void* user, void* container);

// Where the library keeps content locally, addressed by 16-byte keys.
// Callers speak in offsets of the file's own bytes and receive quonResult
// codes; an operation a front end does not support answers 5, false or
// nothing. Three front ends: dynamic (read-write storage), memory and static
// (read-only archives).
class quonContainer {
public:
    virtual ~quonContainer() = default;

    virtual quonContainerType GetType() = 0;
    virtual void Close() = 0;
    // Number of leading key bytes that tell files apart.
    virtual uint8_t GetKeySize() = 0;
    virtual bool IsWritable() = 0;

    virtual bool IsFileResident(const quonKey* key) = 0;
    virtual bool IsSpanResident(const quonKey* key, quonSpan span) = 0;
    // The resident (missing) pieces of `span`, in order: answers their number,
    // which may exceed the capacity; at most capacity are written.
    virtual uint32_t GetResidentSpans(const quonKey* key, quonSpan* out, uint32_t capacity,
                                      quonSpan span) = 0;
    virtual uint32_t GetMissingSpans(const quonKey* key, quonSpan* out, uint32_t capacity,
                                     quonSpan span) = 0;
    virtual quonResult GetLocation(const quonKey* key, quonContainerLocation* out) = 0;
    virtual quonResult GetFileSize(const quonKey* key, uint32_t* out) = 0;
    virtual quonResult GetFileStates(const quonKey* keys, uint32_t count,
                                     quonContainerFileState* states) = 0;

    virtual quonResult ReadSpan(const quonKey* key, void* destination, uint64_t offset,
                                uint32_t size) = 0;
    // The completion may run inside this call (nothing had to be queued) or
    // later on another thread. wouldBlock is set when the container cannot
    // take the read now; the completion then never runs.
    virtual quonResult ReadSpanAsync(const quonKey* key, void* destination, uint64_t offset,
                                     uint32_t size, quonContainerRequest* request, bool* wouldBlock,
                                     uint8_t option) = 0;
    virtual quonResult CheckReadResult(quonResult result, const quonKey* key, uint64_t bytesRead,
                                       uint64_t bytesAsked) = 0;
    virtual quonResult WriteSpan(const quonKey* key, const void* data, uint64_t offset,
                                 uint32_t size) = 0;
    virtual quonResult WriteSpanAsync(const quonKey* key, const void* data, uint64_t offset,
                                      uint32_t size, quonContainerRequest* request) = 0;
    virtual quonResult CheckWriteResult(quonResult result, const quonKey* key) = 0;
    // Writes bytes that become resident only with CompleteContingentWrites.
    virtual quonResult StageContingentWrite(const quonKey* key, const void* data, uint64_t offset,
                                            uint32_t size) = 0;
    virtual quonResult CompleteContingentWrites(const quonKey* key, uint64_t offset,
                                                uint32_t size) = 0;
    virtual quonResult WriteHandle(vskDynamicHandle* handle, const void* data, uint64_t offset,
                                   uint32_t size) = 0;
    virtual quonResult CompleteHandleWrites(vskDynamicHandle* handle, uint64_t offset,
                                            uint32_t size) = 0;
    // Several handle writes at once, each receiving its own result; writes
    // that lie back to back in storage may go out together. The writes must
    // not overlap.
    virtual void WriteHandles(quonHandleWrite* writes, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i)
            writes[i].result =
                WriteHandle(writes[i].handle, writes[i].data, writes[i].offset, writes[i].size);
    }

    virtual quonResult Reserve(const quonKey* key, uint32_t size) = 0;
    virtual quonResult ReserveBatch(uint32_t count, quonReserveBatchKeyFunc keyFunc,
                                    quonReserveBatchResultFunc resultFunc, void* user) = 0;
    virtual quonResult ReserveAndWrite(const quonKey* key, const void* data, uint32_t size) = 0;
    // ReserveAndWrite for several blobs, each answered in its own item; a
    // container may make their reservations and writes together.
    virtual void ReserveAndWriteMany(quonReserveWrite* writes, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i)
            writes[i].result = ReserveAndWrite(writes[i].key, writes[i].data, writes[i].size);
    }
    virtual quonResult Remove(const quonKey* key) = 0;
    virtual quonResult RemoveFiles(const quonKey* keys, uint32_t count) = 0;
    virtual quonResult RemoveSpan(const quonKey* key, uint64_t offset, uint32_t size) = 0;

    virtual quonResult AddResidentEntry(uint64_t entryId) = 0;
    virtual bool HasResidentEntry(uint64_t entryId) = 0;
    virtual quonResult Flush() = 0;
    virtual quonResult ForEachFile(quonContainerFileFunc func, void* user) = 0;
    virtual void MarkFileForRepair(const quonKey* key) = 0;
    virtual void MarkContainerForRepair() = 0;

    virtual quonResult StartCompaction(const vskCompactionOptions* options,
                                       quonCompactionProgressFunc progress, void* user) = 0;
    virtual void CancelCompaction() = 0;
    // Writes the storage library's final compaction record into `out`.
    virtual void FinishCompaction(vskCompactionProgress* out) = 0;
    virtual bool IsLRUEnabled() = 0;
    // `budget`: the pass's time budget in nanoseconds, given back with what
    // is left of it.
    virtual quonResult RunLRUMaintenance(uint64_t* budget, const quonLRUMaintenanceOptions* options,
                                         quonLRUMaintenanceProgress* progress) = 0;
    virtual void CancelLRUMaintenance() = 0;
    virtual quonResult ResetLRUFiles() = 0;
    virtual quonResult CreateExtractor(vskExtractor** out) = 0;
    virtual void DestroyExtractor(vskExtractor* extractor) = 0;
    virtual bool HasExtractorBackup() = 0;
};

// The answers of a front end that has no storage maintenance of its own
// (memory and static): 5, false or nothing for maintenance, repair,
// compaction, LRU, extractor and handle operations.
class quonContainerWithoutMaintenance : public quonContainer {
public:
    quonResult CheckReadResult(quonResult result, const quonKey*, uint64_t, uint64_t) override {
        return result;
    }
    quonResult CheckWriteResult(quonResult result, const quonKey*) override { return result; }
    quonResult WriteHandle(vskDynamicHandle*, const void*, uint64_t, uint32_t) override {
        return QUON_RESULT_NOT_SUPPORTED;
    }
    quonResult CompleteHandleWrites(vskDynamicHandle*, uint64_t, uint32_t) override {
        return QUON_RESULT_NOT_SUPPORTED;
    }
    quonResult ReserveBatch(uint32_t, quonReserveBatchKeyFunc, quonReserveBatchResultFunc,
                            void*) override {
        return QUON_RESULT_NOT_SUPPORTED;
    }
    quonResult AddResidentEntry(uint64_t) override { return QUON_RESULT_NOT_SUPPORTED; }
    bool HasResidentEntry(uint64_t) override { return false; }
    quonResult Flush() override { return QUON_RESULT_NOT_SUPPORTED; }
    quonResult ForEachFile(quonContainerFileFunc, void*) override {
        return QUON_RESULT_NOT_SUPPORTED;
    }
    void MarkFileForRepair(const quonKey*) override {}
    void MarkContainerForRepair() override {}
    quonResult StartCompaction(const vskCompactionOptions*, quonCompactionProgressFunc,
                               void*) override {
        return QUON_RESULT_NOT_SUPPORTED;
    }
    void CancelCompaction() override {}
    void FinishCompaction(vskCompactionProgress*) override {}
    bool IsLRUEnabled() override { return false; }
    quonResult RunLRUMaintenance(uint64_t*, const quonLRUMaintenanceOptions*,
                                 quonLRUMaintenanceProgress*) override {
        return QUON_RESULT_NOT_SUPPORTED;
    }
    void CancelLRUMaintenance() override {}
    quonResult ResetLRUFiles() override { return QUON_RESULT_NOT_SUPPORTED; }
    quonResult CreateExtractor(vskExtractor**) override { return QUON_RESULT_NOT_SUPPORTED; }
    void DestroyExtractor(vskExtractor*) override {}
    bool HasExtractorBackup() override { return false; }
};

// Destroys a container made by one of the factories and frees it through the
// persistent allocator (null does nothing).
void quonDestroyContainer(quonContainer* container);
