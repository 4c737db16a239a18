#include "wyx/src/wyx.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include "core/zc/zc_hash_map.h"
#include "core/zc/zc_log.h"
#include "core/zc/zc_sync.h"
#include "core/zc/zc_system_error.h"
#include "core/zc/zc_thread.h"
#include "platform/completion_port.h"
#include "platform/errors.h"

namespace {

constexpr uint64_t kKeyNone = 0;
constexpr uint64_t kKeyRequest = 1;
constexpr uint64_t kKeyStop = 2;
constexpr uint32_t kSectorSize = 4096;
constexpr uint32_t kEntriesPerDequeue = 4;
constexpr uint32_t kPending = platform::kErrorIoPending;

// Request flags.
constexpr uint8_t kCancelInProgress = 1;
constexpr uint8_t kCancelIssued = 2;
constexpr uint8_t kWaitedDuringCancel = 4;
constexpr uint8_t kReleased = 8;  // out of the map; the last waiter frees it
constexpr uint8_t kDoneInCall = 16;  // completed by its submission: nothing to cancel

std::atomic<uint64_t> g_lastRequestId{0};

}  // namespace

struct wyxRequest {
    platform::IoOperation overlapped;  // first: the port hands it back
    wyxFileHandle file = wyxInvalidFileHandle;
    std::atomic<uint32_t> event{0};
    uint32_t status = kPending;
    uint32_t bytes = 0;
    wyxRequestId id = 0;
    wyxCompletionCallback callback = nullptr;
    void* userData = nullptr;
    uint32_t length = 0;
    uint8_t flags = 0;
    uint64_t offset = 0;
    void* callerBuffer = nullptr;
    void* bounce = nullptr;
    // The I/O as issued (the widened range of an unbuffered instance).
    uint64_t ioOffset = 0;
    uint32_t ioLength = 0;
    bool write = false;
    uint64_t sizeBefore = 0;  // unbuffered writes: the file's size at submission
    std::atomic<uint32_t> waiters{0};
};

struct wyxInstance {
    explicit wyxInstance(zcMemoryAllocator* allocator) : allocator(allocator), pending(allocator) {}

    zcMemoryAllocator* allocator;
    bool buffered = true;
    std::unique_ptr<platform::CompletionPort> port;
    zcThread worker;
    std::atomic<bool> stop{false};
    std::atomic<bool> workerEnded{false};
    std::shared_mutex lock;
    zcHashMap<uint64_t, wyxRequest*> pending;
};

namespace {

void LogError(const char* message, uint32_t code) {
    char text[256];
    zcErrorToString(text, &code);
    zcLogChannelPrintf("wyx", 4, __FILE__, __LINE__, "%s Error (%u): %s", message, code, text);
}

struct StatusMapping {
    uint32_t status;
    wyxError error;
};

constexpr StatusMapping kStatusMappings[] = {
    {platform::kErrorSuccess, wyxError_Success},
    {platform::kErrorOperationAborted, wyxError_Cancelled},
    {platform::kErrorFileNotFound, wyxError_NotFound},
    {platform::kErrorPathNotFound, wyxError_NotFound},
    {platform::kErrorAccessDenied, wyxError_AccessDenied},
    {platform::kErrorHandleEof, wyxError_TruncatedRead},
    {platform::kErrorDiskFull, wyxError_DiskFull},
};

wyxError MapStatus(uint32_t status) {
    for (const StatusMapping& m : kStatusMappings)
        if (m.status == status) return m.error;
    LogError("Encountered an unexpected result.", status);
    return wyxError_UnknownFailure;
}

void FreeRequest(wyxInstance* instance, wyxRequest* request) {
    if (request->bounce) instance->allocator->Free(request->bounce);
    request->~wyxRequest();
    instance->allocator->Free(request);
}

// Frees a request once it is out of the map, no waiter holds it any more and
// no cancel is between its two steps. Under the exclusive lock.
void FreeIfUnused(wyxInstance* instance, wyxRequest* request) {
    if ((request->flags & kReleased) && !(request->flags & kCancelInProgress) &&
        request->waiters.load(std::memory_order_relaxed) == 0)
        FreeRequest(instance, request);
}

// Takes the request out of the map (its id becomes unknown at once) and frees
// it unless a waiter or a cancel still holds it. Under the exclusive lock.
void ReleaseRequest(wyxInstance* instance, wyxRequest* request) {
    instance->pending.Erase(request->id);
    request->flags |= kReleased;
    FreeIfUnused(instance, request);
}

wyxRequest* FindRequest(wyxInstance* instance, wyxRequestId id) {
    auto* entry = instance->pending.Find(id);
    return entry ? entry->value : nullptr;
}

// The bytes of a widened transfer that fall on the caller's range.
uint32_t CallerBytes(const wyxRequest* r, uint32_t transferred) {
    uint64_t start = r->offset - r->ioOffset;
    if (transferred <= start) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(transferred - start, r->length));
}

void* AllocateBounce(wyxInstance* instance, uint32_t size) {
    void* bounce = instance->allocator->Allocate(size, kSectorSize);
    if (bounce) std::memset(bounce, 0, size);
    return bounce;
}

// Fills the parts of a widened write's first and last sectors that the
// caller's data does not cover with the bytes the file holds there, so that
// the write leaves them as they were.
void FillPartialSectors(wyxRequest* r) {
    char* bounce = static_cast<char*>(r->bounce);
    uint32_t ignored = 0;
    const uint64_t end = r->offset + r->length;
    if (r->offset % kSectorSize != 0)
        platform::ReadOverlappedFileNow(r->file, bounce, kSectorSize, r->ioOffset, &ignored);
    const uint64_t lastSector = r->ioOffset + r->ioLength - kSectorSize;
    if (end % kSectorSize != 0 && (lastSector != r->ioOffset || r->offset % kSectorSize == 0))
        platform::ReadOverlappedFileNow(r->file, bounce + (r->ioLength - kSectorSize), kSectorSize,
                                        lastSector, &ignored);
}

wyxRequestId Submit(wyxInstance* instance, const wyxFileHandle* file, void* buffer, uint64_t offset,
                    uint32_t length, wyxCompletionCallback callback, void* userData, bool write) {
    if (!instance || !file) return 0;
    void* memory = instance->allocator->Allocate(sizeof(wyxRequest), 8);
    if (!memory) {
        LogError("Failed to create overlap completion event.", platform::kErrorNotEnoughMemory);
        return 0;
    }
    std::memset(memory, 0, sizeof(wyxRequest));
    wyxRequest* r = new (memory) wyxRequest;
    r->file = *file;
    r->id = g_lastRequestId.fetch_add(1, std::memory_order_relaxed) + 1;
    r->callback = callback;
    r->userData = userData;
    r->length = length;
    r->offset = offset;
    r->callerBuffer = write ? nullptr : buffer;
    r->write = write;
    r->ioOffset = offset;
    r->ioLength = length;

    void* ioBuffer = buffer;
    if (!instance->buffered) {
        r->ioOffset = offset - offset % kSectorSize;
        r->ioLength =
            static_cast<uint32_t>((uint64_t{length} + offset % kSectorSize + kSectorSize - 1) /
                                  kSectorSize * kSectorSize);
        if (r->ioOffset != offset || r->ioLength != length ||
            reinterpret_cast<uintptr_t>(buffer) % kSectorSize != 0) {
            r->bounce = AllocateBounce(instance, r->ioLength);
            if (!r->bounce) {
                LogError(write ? "Failed to initiate file write." : "Failed to initiate file read.",
                         platform::kErrorNotEnoughMemory);
                FreeRequest(instance, r);
                return 0;
            }
            if (write) {
                if (r->ioOffset != offset || r->ioLength != length) {
                    r->sizeBefore = platform::OverlappedFileSize(r->file);
                    FillPartialSectors(r);
                }
                if (length)
                    std::memcpy(static_cast<char*>(r->bounce) + offset % kSectorSize, buffer,
                                length);
            }
            ioBuffer = r->bounce;
        }
    }

    const bool inCall = write && instance->buffered && callback == nullptr;
    if (inCall) {
        // A buffered write that no callback follows is waited for by its
        // caller: it is copied into the file's cache here, as a cached write
        // that extends a file completes within the call on the system this
        // interface comes from, without the hand-offs to a ring worker and
        // back to this instance's thread, which cost more than the copy. It
        // is complete before anyone can know its id.
        // A failure is reported through wyxWait, as for a transfer that
        // failed under way.
        r->status = platform::WriteOverlappedFileNow(r->file, buffer, length, offset, &r->bytes);
        r->flags |= kDoneInCall;
        platform::SignalFlag(&r->event);
    }
    const wyxRequestId id = r->id;
    {
        std::unique_lock<std::shared_mutex> hold(instance->lock);
        if (!instance->pending.Insert(id, r).entry) {
            hold.unlock();
            LogError(write ? "Failed to initiate file write." : "Failed to initiate file read.",
                     platform::kErrorNotEnoughMemory);
            FreeRequest(instance, r);
            return 0;
        }
    }
    if (inCall) return id;
    r->overlapped.direct = !instance->buffered;
    uint32_t started = write ? instance->port->StartWrite(&r->overlapped, r->file, ioBuffer,
                                                          r->ioLength, r->ioOffset, kKeyRequest)
                             : instance->port->StartRead(&r->overlapped, r->file, ioBuffer,
                                                         r->ioLength, r->ioOffset, kKeyRequest);
    if (started != kPending) {
        if (write) {
            LogError("Failed to initiate file write.", started);
        } else if (started != platform::kErrorHandleEof) {
            LogError("Failed to initiate file read.", started);
        }
        r->status = started;
        r->bytes = 0;
        instance->port->Post(kKeyRequest, &r->overlapped, 0);
    }
    return id;
}

// A widened unbuffered write that ran past the caller's end may have grown
// the file with the zeros of its last sector: the file gets back the size it
// would have had from the caller's bytes alone.
void TrimWidenedWrite(const wyxRequest* r) {
    const uint64_t callerEnd = r->offset + r->length;
    const uint64_t ioEnd = r->ioOffset + r->ioLength;
    if (ioEnd <= callerEnd || r->sizeBefore == UINT64_MAX || r->sizeBefore >= ioEnd) return;
    platform::SetOverlappedFileSize(r->file, std::max(r->sizeBefore, callerEnd));
}

void Complete(wyxInstance* instance, wyxRequest* r) {
    if (r->status == kPending) {
        r->status = r->overlapped.result;
        r->bytes = r->overlapped.resultBytes;
    }
    if (r->bounce) {
        uint32_t bytes = CallerBytes(r, r->bytes);
        if (!r->write && bytes > 0)
            std::memcpy(r->callerBuffer, static_cast<char*>(r->bounce) + (r->offset - r->ioOffset),
                        bytes);
        if (r->write && r->status == platform::kErrorSuccess) TrimWidenedWrite(r);
        r->bytes = bytes;
        instance->allocator->Free(r->bounce);
        r->bounce = nullptr;
    } else if (r->bytes > r->length) {
        r->bytes = r->length;
    }
    wyxCompletionCallback callback = r->callback;
    void* userData = r->userData;
    wyxRequestId id = r->id;
    // The request may be released as soon as its event is set.
    platform::SignalFlag(&r->event);
    if (callback) callback(userData, instance, id);
}

// Every request still pending is cancelled and released; their callbacks run
// on the worker meanwhile. Callbacks may queue new requests, so this repeats
// until none is left.
void CancelAndReleasePending(wyxInstance* instance) {
    std::vector<wyxRequestId> ids;
    for (;;) {
        ids.clear();
        {
            std::shared_lock<std::shared_mutex> hold(instance->lock);
            for (const auto& entry : instance->pending) ids.push_back(entry.key);
        }
        if (ids.empty()) return;
        if (instance->workerEnded.load()) {
            // Nothing completes any more: release the records as they are.
            std::unique_lock<std::shared_mutex> hold(instance->lock);
            for (wyxRequestId id : ids)
                if (wyxRequest* r = FindRequest(instance, id)) ReleaseRequest(instance, r);
            continue;
        }
        for (wyxRequestId id : ids) {
            uint32_t bytes;
            wyxCancel(instance, id);
            wyxWait(instance, id, &bytes);
        }
    }
}

}  // namespace

const char* wyxErrorToString(uint32_t error) {
    static const char* const kTexts[] = {
        "success",           "invalid param", "operation not supported", "operation cancelled",
        "not found",         "access denied", "truncated read",          "unknown failure",
        "sharing violation", "disk full",
    };
    return error < 10 ? kTexts[error] : kTexts[wyxError_UnknownFailure];
}

wyxInstance* wyxCreate(const wyxInstanceParams* params, wyxError* error) {
    wyxError scratch;
    if (!error) error = &scratch;
    *error = wyxError_InvalidParam;
    if (!params || params->priorityIndex < 0 || params->priorityIndex > 7) return nullptr;
    zcMemoryAllocator* allocator = params->allocator ? params->allocator : zcGetDefaultAllocator();
    void* memory = allocator->Allocate(sizeof(wyxInstance), alignof(wyxInstance));
    if (!memory) {
        *error = wyxError_UnknownFailure;
        return nullptr;
    }
    wyxInstance* instance = new (memory) wyxInstance(allocator);
    instance->buffered = params->buffered;

    uint32_t status = platform::CompletionPort::Create(&instance->port);
    if (status != platform::kErrorSuccess) {
        LogError("Failed to create IO Completion Port.", status);
        *error = MapStatus(status);
        instance->port.reset();
        wyxDestroy(instance);
        return nullptr;
    }
    int32_t started =
        zcThread::Create(&instance->worker, wyxThreadProc, instance, params->stackSize);
    if (started != 0) {
        LogError("Failed to create IO thread.", static_cast<uint32_t>(started));
        instance->port.reset();
        *error = wyxError_UnknownFailure;
        wyxDestroy(instance);
        return nullptr;
    }
    zcThread::SetAffinity(instance->worker.handle, params->affinityMask);
    zcThread::SetPriority(&instance->worker, static_cast<uint32_t>(params->priorityIndex));
    *error = wyxError_Success;
    return instance;
}

void wyxDestroy(wyxInstance* instance) {
    if (!instance) return;
    if (instance->port) {
        CancelAndReleasePending(instance);
        instance->stop.store(true);
        instance->port->Post(kKeyStop, nullptr, 0);
        instance->worker.Join();
        instance->port.reset();
    }
    instance->pending.Release();
    zcThread::WaitUntilStarted(&instance->worker.start);
    zcMemoryAllocator* allocator = instance->allocator;
    instance->~wyxInstance();
    allocator->Free(instance);
}

wyxError wyxOpenFile(wyxInstance* instance, wyxFileHandle* file, const char* path, uint8_t mode) {
    struct ModeRow {
        uint32_t creation;
        uint32_t access;
    };
    static constexpr ModeRow kModes[] = {
        {platform::kOpenAlways, platform::kAccessWrite},
        {platform::kOpenAlways, platform::kAccessRead | platform::kAccessWrite},
        {platform::kOpenExisting, platform::kAccessRead},
        {platform::kOpenExisting, platform::kAccessRead | platform::kAccessWrite},
        {platform::kCreateAlways, platform::kAccessWrite},
        {platform::kCreateAlways, platform::kAccessRead | platform::kAccessWrite},
    };
    if (!instance || !file || !path || mode >= std::size(kModes)) return wyxError_InvalidParam;
    bool directRefused = false;
    uint32_t status = platform::OpenOverlappedFile(path, kModes[mode].creation, kModes[mode].access,
                                                   !instance->buffered, file, &directRefused);
    if (status != platform::kErrorSuccess) {
        *file = wyxInvalidFileHandle;
        if (status != platform::kErrorFileNotFound && status != platform::kErrorPathNotFound)
            LogError("Failed to open file.", status);
        return MapStatus(status);
    }
    if (directRefused) {
        static std::once_flag once;
        std::call_once(once, [path] {
            zcLogChannelPrintf("wyx", 3, __FILE__, __LINE__,
                               "The file system of '%s' refuses unbuffered I/O; files it holds "
                               "are opened buffered.",
                               path);
        });
    }
    return wyxError_Success;
}

void wyxCloseFile(wyxFileHandle file) {
    platform::CloseOverlappedFile(file);
}

wyxRequestId wyxReadAsync(wyxInstance* instance, const wyxFileHandle* file, void* destination,
                          uint64_t offset, uint32_t length, wyxCompletionCallback callback,
                          void* userData) {
    return Submit(instance, file, destination, offset, length, callback, userData, false);
}

wyxRequestId wyxWriteAsync(wyxInstance* instance, const wyxFileHandle* file, const void* source,
                           uint64_t offset, uint32_t length, wyxCompletionCallback callback,
                           void* userData) {
    return Submit(instance, file, const_cast<void*>(source), offset, length, callback, userData,
                  true);
}

wyxError wyxWait(wyxInstance* instance, wyxRequestId id, uint32_t* bytes) {
    if (!instance) return wyxError_InvalidParam;
    wyxRequest* r;
    {
        std::shared_lock<std::shared_mutex> hold(instance->lock);
        r = FindRequest(instance, id);
        if (!r) return wyxError_InvalidParam;
        r->waiters.fetch_add(1, std::memory_order_relaxed);
    }
    platform::WaitForFlag(&r->event);

    std::unique_lock<std::shared_mutex> hold(instance->lock);
    r->waiters.fetch_sub(1, std::memory_order_relaxed);
    if (r->flags & kReleased) {
        // Another waiter released it first.
        FreeIfUnused(instance, r);
        return wyxError_InvalidParam;
    }
    const uint32_t status = r->status;
    const uint32_t moved = r->bytes;
    const uint32_t asked = r->length;
    // While a cancel is between its steps the cancelling thread frees the
    // record; the id is unknown from now on either way.
    if (r->flags & kCancelInProgress) r->flags |= kWaitedDuringCancel;
    ReleaseRequest(instance, r);
    hold.unlock();
    if (bytes) *bytes = moved;
    wyxError error = MapStatus(status);
    if (error == wyxError_Success && moved < asked) error = wyxError_TruncatedRead;
    return error;
}

bool wyxIsComplete(wyxInstance* instance, wyxRequestId id) {
    if (!instance) return true;
    std::shared_lock<std::shared_mutex> hold(instance->lock);
    wyxRequest* r = FindRequest(instance, id);
    return !r || r->event.load(std::memory_order_acquire) == 1;
}

wyxError wyxCancel(wyxInstance* instance, wyxRequestId id) {
    if (!instance) return wyxError_InvalidParam;
    wyxRequest* r;
    {
        std::unique_lock<std::shared_mutex> hold(instance->lock);
        r = FindRequest(instance, id);
        if (!r) return wyxError_InvalidParam;
        if (r->file == wyxInvalidFileHandle || (r->flags & (kCancelIssued | kDoneInCall)))
            return wyxError_Success;
        r->flags |= kCancelInProgress | kCancelIssued;
    }
    // A request whose start failed is already on its way to the worker; the
    // port finds nothing to stop then.
    instance->port->Cancel(&r->overlapped);
    std::unique_lock<std::shared_mutex> hold(instance->lock);
    r->flags &= static_cast<uint8_t>(~kCancelInProgress);
    FreeIfUnused(instance, r);
    return wyxError_Success;
}

void wyxThreadProc(void* argument) {
    wyxInstance* instance = static_cast<wyxInstance*>(argument);
    zcThread::SetCurrentThreadName("WYX Thread");
    platform::CompletionEntry entries[kEntriesPerDequeue];
    for (;;) {
        uint32_t count = 0;
        // Blocks until a completion or the stop key arrives: an idle instance
        // costs no wake-ups.
        uint32_t status = instance->port->Dequeue(entries, kEntriesPerDequeue, &count, zcInfinite);
        if (status != platform::kErrorSuccess && status != platform::kWaitTimeout) {
            LogError("WYX Thread failed to dequeue completion status.", status);
            break;
        }
        for (uint32_t i = 0; i < count; ++i) {
            const platform::CompletionEntry& e = entries[i];
            if (e.key == kKeyNone || e.key == kKeyStop) continue;
            if (e.key != kKeyRequest || !e.operation) {
                zcLogChannelPrintf("wyx", 3, __FILE__, __LINE__,
                                   "Encountered unknown completion key (%u), skipping.",
                                   static_cast<uint32_t>(e.key));
                continue;
            }
            Complete(instance, reinterpret_cast<wyxRequest*>(e.operation));
        }
        if (instance->stop.load()) break;
    }
    instance->workerEnded.store(true);
}
