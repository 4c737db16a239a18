#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/zc/zc_allocator.h"
#include "core/zc/zc_hash_map.h"
#include "vesk/src/dynamic/container_index.h"
#include "vesk/src/dynamic_storage.h"
#include "vesk/src/maintenance/compaction_progress.h"
#include "vesk/src/stats.h"
#include "wyx/src/wyx.h"

// The dynamic container: a writable on-disk key-value store shared between
// processes, with its index (key mappings and residency) and its storage (the
// archive segment files), and what the other containers of this library share
// with it: the request ids of asynchronous storage requests and the checks of
// an aligned read cache's settings. Callers address a key's content from 0;
// inside the container every key's span starts with its 30-byte
// reconstruction header, so spans shift by 30 on the way in and out.

class vskCompactor;
class vskLRUManager;
struct vskKeyReallocationState;
class vskKeyReallocation;

enum vskDynamicOpenMode : uint32_t {
    vskDynamicOpenMode_ReadWrite = 0,
    vskDynamicOpenMode_Truncate = 1,
    vskDynamicOpenMode_ReadOnly = 2,
    vskDynamicOpenMode_ExistingOnly = 3,
    vskDynamicOpenMode_Exclusive = 4,  // refused
    vskDynamicOpenMode_ReadWriteExclusive = 5,
};

// (user data, owner, request id) on the wyx worker.
using vskDynamicCompletion = void (*)(void* userData, void* owner, uint64_t requestId);

struct vskDynamicWriteRecord;
struct vskDynamicDeferred;

// A dynamic container. The container index's bound byte is its open flag.
struct vskDynamicContainer {
    explicit vskDynamicContainer(zcMemoryAllocator* allocator)
        : allocator(allocator ? allocator : zcGetDefaultAllocator()),
          stats{this, nullptr, nullptr},
          index(this->allocator, &stats) {}
    vskDynamicContainer(const vskDynamicContainer&) = delete;
    vskDynamicContainer& operator=(const vskDynamicContainer&) = delete;

    zcMemoryAllocator* allocator;
    std::string path;
    uint32_t openMode = vskDynamicOpenMode_ReadWrite;
    bool lruEnabled = false;
    bool frozenArchives = false;
    vskStatsCallback stats;
    vskContainerIndex index;
    std::atomic<uint64_t> lastBindCounter{0};
    std::mutex bucketLocks[16];
    vsk::DynamicStorage* storage = nullptr;  // made and destroyed by the owner
    vskCompactor* compactor = nullptr;
    vskLRUManager* lru = nullptr;
    // Guards the pending writes and the deferred requests.
    std::mutex asyncLock;
    std::unordered_map<uint64_t, vskDynamicWriteRecord*> pendingWrites;
    std::vector<vskDynamicDeferred*> deferred;
    uint32_t writesInFlight = 0;  // queued writes whose completion hasn't ended
    std::condition_variable writesIdle;
    zcHashMap<uint64_t> frozen;
};

// The type of a storage request, kept in bits 56 to 63 of its id.
enum vskRequestType : uint8_t {
    vskRequestType_Read = 0,
    vskRequestType_Write = 1,
};

// A new request id: the next value of the process-wide request counter with
// its top byte replaced by the type. Id 0 means "completed at once" and is
// never handed out.
uint64_t vskNewRequestId(vskRequestType type);

// True for an id whose bits 56 to 62 are not all zero.
inline bool vskIsWriteRequestId(uint64_t id) {
    return (id & 0x7F00000000000000ull) != 0;
}

// The settings of an aligned read cache: a count of 0 means no cache;
// otherwise the count is at least 2 and the size a non-zero power of two.
// Each refusal is logged on the "vesk" channel.
bool vskCheckAlignedCacheSettings(uint32_t bufferCount, uint32_t bufferSize);

// The open parameters.
struct vskDynamicOpenParams {
    uint32_t openFileLimit = 16;
    uint32_t maxArchiveCount = 1023;  // 1 to 1023
    zcMemoryAllocator* allocator = nullptr;
    uint32_t alignedBufferCount = 0;  // 0: no read cache, else at least 2
    uint32_t alignedBufferSize = 65536;
    bool buffered = true;
    wyxInstance* instance = nullptr;  // null: the accessor makes its own
    uint32_t reserved = 0;
    bool frozenArchives = false;  // the pipeline mode
    vskStatsLineCallback statsCallback = nullptr;
    void* statsUserData = nullptr;
    bool lru = false;
    bool reclaimFreeSpace = false;
    bool maintenanceMode = false;  // no read cache, no LRU, no pid-table entry
};

// A key's content span: offset counted from the first content byte.
struct vskDynamicWriteParams {
    vskSpan span;
    const void* source = nullptr;
    uint32_t flags = 0;  // bit 0: do not mark the written span resident
};
struct vskDynamicWriteAsyncParams {
    vskSpan span;
    const void* source = nullptr;
    uint64_t* outId = nullptr;
    vskDynamicCompletion callback = nullptr;
    void* userData = nullptr;
};

// A per-file write handle of the batch reservation.
struct vskDynamicHandle {
    uint8_t key[16] = {};
    vskSpan span;  // header included
    bool headerWritten = false;
    uint64_t changeCounters[2] = {};
};

// The keys of a container in content-offset order (positions sorted).
struct vskDynamicScanner {
    zcMemoryAllocator* allocator = nullptr;
    std::vector<std::array<uint8_t, 16>> keys;
    std::vector<vskSpan> spans;  // content spans; all ones for segment-header keys
    std::vector<uint32_t> positions;
    uint32_t sortMode = 0;  // 0: by offset
};

vskResult vskDynamicOpen(vskDynamicContainer** out, const char* path, uint32_t mode,
                         const vskDynamicOpenParams& params);
// Shuts down the LRU manager, the compactor and the storage, then frees the
// container (its index flushes its tables and leaves the pid table). Null is
// allowed.
void vskDynamicClose(vskDynamicContainer* container);

vskResult vskDynamicGetFileSize(vskDynamicContainer* c, const uint8_t* key, uint32_t* size);
vskResult vskDynamicReserve(vskDynamicContainer* c, const uint8_t* key, uint32_t size);
// Reserves `size` bytes of content for the key (an existing reservation at
// that size is answered as it is, *created false). A new reservation's header
// is written and recorded resident; with `data` (`size` bytes) the content
// goes out in the same write after it and is recorded with it, so that a
// new blob costs one write and one residency update.
vskResult vskDynamicReserveSpace(vskDynamicContainer* c, const uint8_t* key, uint32_t size,
                                 vskSpan* span, bool* created, const void* data = nullptr);
// One blob of vskDynamicReserveSpaces: its key and content (`size` bytes at
// `data`, or no content), and what the reservation answered.
struct vskDynamicReservation {
    const uint8_t* key = nullptr;
    const void* data = nullptr;
    uint32_t size = 0;
    vskSpan span{};
    bool created = false;
    vskResult result = vskResult_Success;
};
// vskDynamicReserveSpace for several blobs, each answered in its item as the
// single call answers it: the reservations are made in one hold of the
// index's writer lock, the new blobs' writes that lie back to back go out
// together, and their residency is recorded in one more hold.
void vskDynamicReserveSpaces(vskDynamicContainer* c, vskDynamicReservation* items, uint32_t count);
vskResult vskDynamicLookupKey(vskDynamicContainer* c, const uint8_t* key, const vskSpan& span,
                              vskSpan* containerSpan);
vskResult vskDynamicReadAsync(vskDynamicContainer* c, const uint8_t* key, const vskSpan& span,
                              void* destination, uint64_t* outId, vskDynamicCompletion callback,
                              void* userData, uint32_t flags);
vskResult vskDynamicCompleteRead(uint64_t id, vskDynamicContainer* c, uint32_t* bytes);
vskResult vskDynamicWrite(vskDynamicContainer* c, const uint8_t* key,
                          const vskDynamicWriteParams& params);
vskResult vskDynamicWriteAsync(vskDynamicContainer* c, const uint8_t* key,
                               const vskDynamicWriteAsyncParams& params);
vskResult vskDynamicWriteData(vskDynamicContainer* c, const uint8_t* key, const vskSpan& relative,
                              uint64_t offset, const void* source, bool skipResidency);
vskResult vskDynamicHandleWrite(vskDynamicContainer* c, vskDynamicHandle* handle,
                                const vskSpan& span, const void* source);
// One write of vskDynamicHandleWriteBatch: bytes of the handle's blob at
// `span` (relative to its data, as for vskDynamicHandleWrite) and the outcome.
struct vskDynamicHandleWriteItem {
    vskDynamicHandle* handle = nullptr;
    vskSpan span;
    const void* source = nullptr;
    vskResult result = vskResult_Success;
};
// Stores the items as vskDynamicHandleWrite would one by one (a handle's
// reconstruction header goes with its blob's first write, or alone before
// it), with one gathered write for each run of them that lies back to back in
// one archive. The items' spans must not overlap. Each item receives its own
// result; the answer is the first failure in item order.
vskResult vskDynamicHandleWriteBatch(vskDynamicContainer* c, vskDynamicHandleWriteItem* items,
                                     uint32_t count);
vskResult vskDynamicDeleteKeys(vskDynamicContainer* c, const uint8_t (*keys)[16], uint32_t count);
vskResult vskDynamicGetResidencySpans(vskDynamicContainer* c, bool resident, const uint8_t* key,
                                      vskSpan* out, uint32_t capacity, uint32_t* count,
                                      const vskSpan& query);
vskResult vskDynamicOpenScanner(vskDynamicContainer* c, vskDynamicScanner** out);
void vskDynamicFreeScanner(vskDynamicScanner* scanner);
void vskDynamicHandleMissingArchive(vskContainerIndex* index, const uint8_t* key,
                                    const vskSpan& span);
void vskDynamicHandleTruncatedRead(vskContainerIndex* index, const uint8_t* key,
                                   const vskSpan& relative, uint32_t bytes);
void vskDynamicLogHeaderResidencyError(const uint8_t* key, vskResult result);
void vskDynamicLogDataResidencyError(const uint8_t* key, vskResult result);
bool vskIsFatalResult(uint32_t result);

// The maintenance front end.
vskResult vskDynamicBeginCompaction(vskDynamicContainer* c, const vskCompactionOptions& options,
                                    void (*callback)(void* userData, void* container),
                                    void* userData);
void vskDynamicCancelCompaction(vskDynamicContainer* c);
vskResult vskDynamicFinishCompaction(vskDynamicContainer* c, vskCompactionProgress* out);

// The shared hold on a container's LRU manager that its operations take for
// their duration. Without an LRU manager every step is nothing.
class vskDynamicLRUHold {
public:
    explicit vskDynamicLRUHold(vskDynamicContainer* container);
    ~vskDynamicLRUHold() { Release(); }
    vskDynamicLRUHold(const vskDynamicLRUHold&) = delete;
    vskDynamicLRUHold& operator=(const vskDynamicLRUHold&) = delete;

    // The LRU manager exists and its table is loaded.
    bool Active() const;
    // Waits (giving up the hold meanwhile) while a maintenance pass runs.
    void WaitForMaintenance();
    void Release();
    // A new span of `size` bytes was written for the key.
    void AccountWrite(const uint8_t* key, uint32_t size);
    // The key's span of `size` bytes was deleted.
    void AccountDelete(const uint8_t* key, uint32_t size);
    // Records a use of the key (span size) in the LRU.
    void Touch(const uint8_t* key, const vskSpan& span);
    // True when the request was deferred to the end of a running pass; the
    // id it will run under is returned.
    bool Defer(const uint8_t* key, const vskSpan& span, uint32_t flags, void* destination,
               const void* source, vskDynamicCompletion callback, void* userData,
               vskRequestType type, uint64_t* outId);
    // True when the handle's span must be fetched again (a pass ran since).
    bool RefreshHandle(vskDynamicHandle* handle);

private:
    vskDynamicContainer* container_;
    vskLRUManager* manager_;
    bool held_ = false;
};

// The parts of an asynchronous read and write after the look-up, under an
// id taken beforehand (also the replay of a deferred request).
vskResult vskDynamicQueueRead(vskDynamicContainer* c, vskDynamicLRUHold* hold, const uint8_t* key,
                              const vskSpan& span, void* destination, vskDynamicCompletion callback,
                              void* userData, uint32_t flags, uint64_t id, uint64_t* outId);
vskResult vskDynamicQueueWrite(vskDynamicContainer* c, vskDynamicLRUHold* hold, const uint8_t* key,
                               const vskSpan& span, const void* source,
                               vskDynamicCompletion callback, void* userData, uint64_t id);
// Sets up the LRU manager at open (loading its table when this process is
// the only one bound) and tears it down at close.
vskResult vskDynamicStartLRU(vskDynamicContainer* c, bool alone);
void vskDynamicStopLRU(vskDynamicContainer* c);

struct vskLRUManagerParams;
struct vskLRUManagerResult;
// One LRU maintenance pass over the container (the result record is zeroed
// first, so it stays zero when no pass ran).
vskResult vskDynamicRunMaintenance(vskDynamicContainer* c, int64_t* budget,
                                   const vskLRUManagerParams& params, vskLRUManagerResult* result);

// A completion still to be delivered: (user data, container, id).
struct vskDynamicNotice {
    vskDynamicCompletion callback;
    void* userData;
    uint64_t id;
};
// Replays the requests deferred during a maintenance pass, in order; the
// completions of those that ended at once or failed are added to `notices`.
void vskDynamicRunDeferredRequests(vskDynamicContainer* c, std::vector<vskDynamicNotice>* notices);
bool vskDynamicHasDeferred(vskDynamicContainer* c);
void vskDynamicDeliver(vskDynamicContainer* c, const std::vector<vskDynamicNotice>& notices);
// Waits until every queued asynchronous write has ended its completion.
void vskDynamicWaitForWrites(vskDynamicContainer* c);
// Enters a write that ended without being queued (a failed replay).
void vskDynamicRecordFailedWrite(vskDynamicContainer* c, const uint8_t* key, uint64_t id,
                                 vskResult result);
