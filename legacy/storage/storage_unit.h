#pragma once

// Storage units: the shared state behind one streamed file (its size, its
// partial file and the sources that deliver its bytes). A read takes resident
// bytes from the partial file and downloads the missing blocks; what was
// downloaded goes back to the partial file through a queue that the storage
// tracker's background thread, "Streaming Storage Thread", writes out.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "core/lock/critical_section.h"
#include "core/lock/event.h"
#include "core/thread/thread.h"
#include "legacy/storage/http_source.h"
#include "legacy/storage/partial_file.h"
#include "legacy/storage/slot_pool.h"

namespace Korvalen::Storage {

class StorageTracker;
class StorageUnit;

constexpr int32_t kFetchErrorCode = 104;
constexpr int32_t kFetchErrorSource = 4;
// Bytes one unit may write in a turn of the tracker before the next unit.
constexpr int64_t kFlushTurnBytes = 1048576;

// Optional notice of queued writes: status 1 written and resident, 5 failed.
struct CompletionRecord {
    StorageUnit* unit = nullptr;
    int64_t offset = 0;
    int64_t length = 0;
    Lock::Event event;
    std::atomic<int32_t> status{0};
    std::atomic<int32_t> pending{0};
    std::atomic<int32_t> references{1};

    // One pending write ended; the last one sets the status and the event.
    void Complete(bool failed);
    // The last reference frees the record.
    void Release();
};

struct QueuedWrite {
    CompletionRecord* completion = nullptr;
    uint32_t slots = 0;
    int64_t offset = 0;
    int64_t length = 0;
};

class StorageUnit {
public:
    explicit StorageUnit(StorageTracker* tracker) : tracker(tracker) {}
    ~StorageUnit();
    StorageUnit(const StorageUnit&) = delete;
    StorageUnit& operator=(const StorageUnit&) = delete;

    void AddRef() { references.fetch_add(1); }
    // The last reference takes the unit out of its tracker and destroys it;
    // queued writes are dropped.
    void Release();

    // Reads count bytes at offset (clipped to the size; the clipped count is
    // answered in count). False with an error record on a failure.
    bool FetchData(uint64_t offset, uint64_t& count, void* destination);
    // The first run of missing blocks at or after offset, in whole blocks;
    // true when it reaches offset + count.
    bool FindMissing(int64_t offset, int64_t count, Span& span);
    void QueueWrite(CompletionRecord* completion, int64_t offset, int64_t length, uint32_t slots);
    // Writes out up to about kFlushTurnBytes; true when the queue is empty.
    bool FlushQueue();
    bool IsResident(int64_t offset, int64_t count);
    // Makes the range be fetched again from its source on the next read:
    // queued writes that touch it are dropped (they may carry the very bytes
    // found damaged) and its blocks count as missing. False without a
    // partial file.
    bool MarkNotResident(int64_t offset, int64_t count);
    size_t QueuedCount();

    int64_t size = 0;
    uint32_t blockSize = SlotPool::kSlotSize;
    std::atomic<int32_t> references{1};
    std::unique_ptr<PartialFileBase> partialFile;
    std::unique_ptr<CacheSource> cacheSource;
    std::unique_ptr<HttpSource> httpSource;
    std::deque<QueuedWrite> writeQueue;
    StorageTracker* tracker;
    Lock::CriticalSection unitLock;
};

class StorageTracker {
public:
    StorageTracker() = default;
    // Stops the thread (it only writes to disk, so it ends at once) and
    // empties the leftover table of partial blocks.
    ~StorageTracker();
    StorageTracker(const StorageTracker&) = delete;
    StorageTracker& operator=(const StorageTracker&) = delete;

    // The unit of the path's file id, created empty when there is none; the
    // caller holds one reference.
    StorageUnit* GetOrCreateStorageUnit(const char* path);
    // Sets stop and waits for the thread. The thread only writes to disk and
    // never waits for a reader, so this ends at once even while a reader's
    // download hangs on a server. No thread starts afterwards.
    void Stop();
    bool StartThread();
    bool ThreadRunning();

    std::atomic<uint32_t> stop{0};
    std::map<int32_t, StorageUnit*> units;
    Lock::Event workEvent;
    Lock::CriticalSection trackerLock;
    Thread::ThreadRecord* thread = nullptr;
    SlotPool slotPool;

private:
    static int Loop(void* self);
};

// The unit of the path's file id in the global manifest's tracker, created
// empty on first use; the caller holds one reference.
StorageUnit* GetOrCreateStorageUnit(const char* path);

}  // namespace Korvalen::Storage
