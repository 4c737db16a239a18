#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/zc/zc_allocator.h"
#include "core/zc/zc_hash_map.h"
#include "core/zc/zc_ref_count.h"
#include "core/zc/zc_sync.h"
#include "vesk/src/archive_file_cache.h"
#include "vesk/src/result.h"
#include "vesk/src/types.h"
#include "wyx/src/wyx.h"

// Reads and writes of archive files: synchronous reads on a file's
// synchronous handle, asynchronous reads and writes through wyx on its
// asynchronous handle, and an optional read cache of equally sized aligned
// blocks that serves the unaligned beginning and end of reads, so that many
// small reads of neighbouring content cost one block read. Every
// asynchronous request stays in a map under its 64-bit id until the caller
// collects it with Wait.
namespace vsk {

// (user data, owner, request id), on the wyx worker.
using ArchiveCompletionCallback = void (*)(void* userData, void* owner, uint64_t requestId);
// (user data, key, span, bytes read) for a read of key content that came
// back short.
using ArchiveTruncatedReadCallback = void (*)(void* userData, const uint8_t* key,
                                              const vskSpan* span, uint32_t bytes);

// Read flags.
constexpr uint32_t kArchiveReadNoWait = 1;   // WouldBlock instead of waiting for a buffer
constexpr uint32_t kArchiveReadNoCache = 2;  // straight to the file

struct AlignedBuffer;
struct ArchiveRequest;

class AlignedBufferCache {
public:
    AlignedBufferCache(zcMemoryAllocator* allocator, uint32_t count, uint32_t size);
    ~AlignedBufferCache();

    // Clears every assigned buffer (a loading one is marked stale).
    void DropBuffers();

    // Block loads started so far.
    uint64_t BlockLoads();
    uint32_t BufferSize() const { return size_; }
    uint32_t BufferCount() const { return count_; }
    std::atomic<bool> disabled{false};

private:
    friend class ArchiveFileAccessor;
    zcMemoryAllocator* allocator_;
    uint32_t count_;
    uint32_t size_;
    zcSemaphore available_;
    std::mutex lock_;
    AlignedBuffer* buffers_ = nullptr;
    uint64_t useCounter_ = 0;
};

class ArchiveFileAccessor {
public:
    // A count or size of 0 means no cache. Without a wyx instance the
    // accessor makes its own.
    ArchiveFileAccessor(zcMemoryAllocator* allocator, uint32_t bufferCount, uint32_t bufferSize,
                        bool buffered, wyxInstance* instance,
                        ArchiveTruncatedReadCallback truncated, void* truncatedUserData);
    // Cancels and waits for every running block load. Requests still in the
    // map are not completed: callers wait for all of them first.
    ~ArchiveFileAccessor();
    ArchiveFileAccessor(const ArchiveFileAccessor&) = delete;
    ArchiveFileAccessor& operator=(const ArchiveFileAccessor&) = delete;

    // Synchronous; the end of the file is not an error (fewer bytes).
    vskResult Read(ArchiveFile* file, uint64_t offset, uint32_t size, void* destination,
                   uint32_t* bytes);
    // Queues a read of key content; *outId 0 with Success when it completed
    // at once (no callback follows). Otherwise the callback, when given, runs
    // once on the wyx worker, also when Wait has collected the request first.
    vskResult ReadAsync(const uint8_t* key, const vskSpan& span, ArchiveFile* file, uint64_t offset,
                        uint32_t size, void* destination, const uint64_t* useId, uint64_t* outId,
                        ArchiveCompletionCallback callback, void* userData, uint32_t flags);
    vskResult ReadRawAsync(ArchiveFile* file, uint64_t offset, uint32_t size, void* destination,
                           const uint64_t* useId, uint64_t* outId,
                           ArchiveCompletionCallback callback, void* userData, uint32_t flags);
    vskResult WriteAsync(ArchiveFile* file, uint64_t offset, uint32_t size, const void* source,
                         const uint64_t* useId, ArchiveCompletionCallback callback, void* userData);
    // Collects a request: its result and bytes; InvalidParam (found false)
    // for an unknown id.
    vskResult Wait(uint32_t* bytes, bool* found, uint64_t id);
    vskResult Cancel(uint64_t id);
    // Drops (or marks stale) cached blocks of the file that overlap the range.
    void InvalidateRange(ArchiveFile* file, uint64_t offset, uint32_t size);
    // Enters a completed read under the id, for Wait to hand back.
    void RecordCompleted(vskResult result, uint32_t bytes, ArchiveCompletionCallback callback,
                         void* userData, uint64_t id);
    // Waits until no request is left in the map.
    void Drain();

    AlignedBufferCache* Cache() const { return cache_; }
    wyxInstance* Instance() const { return instance_; }
    // Ids for requests that come without one: the process-wide counter, top byte 0.
    static uint64_t NextId();

    void* owner = nullptr;

private:
    enum class CacheOutcome { kDone, kFallBack };

    CacheOutcome CachedRead(ArchiveFile* file, uint64_t offset, uint32_t size, uint8_t* dest,
                            uint32_t* bytes, vskResult* result);
    bool LoadPartSync(ArchiveFile* file, struct ArchivePart* part, bool* fallBack);
    vskResult DirectReadAsync(const uint8_t* key, const vskSpan& span, ArchiveFile* file,
                              uint64_t offset, uint32_t size, void* destination, uint64_t id,
                              uint64_t* outId, ArchiveCompletionCallback callback, void* userData);
    vskResult CachedReadAsync(const uint8_t* key, const vskSpan& span, ArchiveFile* file,
                              uint64_t offset, uint32_t size, uint8_t* destination, uint64_t id,
                              uint64_t* outId, ArchiveCompletionCallback callback, void* userData,
                              uint32_t flags, bool* fallBack);
    void CompleteLoad(AlignedBuffer* buffer, uint32_t loaded, uint8_t error,
                      std::vector<struct ReadyCall>* ready);
    void RemoveLocked(uint64_t id);
    static void NoteWyxId(ArchiveRequest* r, wyxRequestId id);
    static bool LetGo(ArchiveRequest* r);
    ArchiveRequest* NewRequest();
    void FreeRequest(ArchiveRequest* request);

    // The last thing a wyx handler does.
    void HandlerDone() { handlersDue_.fetch_sub(1); }

    static void OnBlockLoaded(void* userData, wyxInstance* instance, wyxRequestId id);
    static void OnMiddleRead(void* userData, wyxInstance* instance, wyxRequestId id);
    static void OnWritten(void* userData, wyxInstance* instance, wyxRequestId id);

    zcMemoryAllocator* allocator_;
    bool buffered_;
    bool ownInstance_ = false;
    bool draining_ = false;
    wyxInstance* instance_;
    ArchiveTruncatedReadCallback truncated_;
    void* truncatedUserData_;
    AlignedBufferCache* cache_ = nullptr;
    std::shared_mutex mapLock_;
    zcSemaphore drained_;
    zcHashMap<uint64_t, ArchiveRequest*> requests_;
    std::atomic<uint32_t> handlersDue_{0};  // wyx handlers submitted and not yet returned
};

}  // namespace vsk
