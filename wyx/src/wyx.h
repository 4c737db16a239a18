#pragma once

#include <cstdint>

#include "core/zc/zc_allocator.h"

// Asynchronous file I/O: one instance owns one completion port and one worker
// thread ("WYX Thread"). Files opened through the instance are read and
// written with requests that return an id at once; the caller later waits
// for, polls or cancels the request, and may name a callback that the worker
// calls when the request completes (after the request's event is set).

enum wyxError : uint8_t {
    wyxError_Success = 0,
    wyxError_InvalidParam = 1,
    wyxError_NotSupported = 2,
    wyxError_Cancelled = 3,
    wyxError_NotFound = 4,
    wyxError_AccessDenied = 5,
    wyxError_TruncatedRead = 6,
    wyxError_UnknownFailure = 7,
    wyxError_SharingViolation = 8,
    wyxError_DiskFull = 9,
};

// "success", "invalid param", ... ; values above 9 give "unknown failure".
const char* wyxErrorToString(uint32_t error);

enum wyxOpenMode : uint8_t {
    wyxOpenMode_WriteOpenAlways = 0,
    wyxOpenMode_ReadWriteOpenAlways = 1,
    wyxOpenMode_ReadOpenExisting = 2,
    wyxOpenMode_ReadWriteOpenExisting = 3,
    wyxOpenMode_WriteCreateAlways = 4,
    wyxOpenMode_ReadWriteCreateAlways = 5,
};

// 64-bit ids from one counter of the process: the first is 1, none repeats;
// 0 means nothing was queued.
using wyxRequestId = uint64_t;

// An open file of an instance; closed by the caller with wyxCloseFile once no
// request on it is pending.
using wyxFileHandle = int;
constexpr wyxFileHandle wyxInvalidFileHandle = -1;

struct wyxInstance;
using wyxCompletionCallback = void (*)(void* userData, wyxInstance* instance, wyxRequestId id);

struct wyxInstanceParams {
    uint64_t affinityMask = ~uint64_t{0};  // all ones: any processor
    // 0 the creating thread's priority; 1 to 7 idle, lowest, below normal,
    // normal, above normal, highest, time critical; above 7 is refused.
    int32_t priorityIndex = 4;
    int32_t reserved0 = 1;
    uint32_t stackSize = 0;  // bytes, 0 = default
    uint32_t reserved1[2] = {0, 0};
    // False: files bypass the page cache and requests widen to 4096-byte sectors.
    bool buffered = true;
    zcMemoryAllocator* allocator = nullptr;  // null: the process-wide default
};

// The instance, or null with *error (which may be null) set.
wyxInstance* wyxCreate(const wyxInstanceParams* params, wyxError* error);
// Cancels and releases every request still pending (their callbacks run with
// the cancelled status), stops the worker and frees the instance. Null is
// allowed. Must not be called from the worker (a completion callback).
void wyxDestroy(wyxInstance* instance);

// Opens a file bound to the instance. A missing file or folder gives 4
// without a log line; an unknown mode gives 1 and leaves *file untouched.
wyxError wyxOpenFile(wyxInstance* instance, wyxFileHandle* file, const char* path, uint8_t mode);
void wyxCloseFile(wyxFileHandle file);

// Queues a read into `destination` (valid until the request is waited for):
// the request id, or 0 when it could not be queued.
wyxRequestId wyxReadAsync(wyxInstance* instance, const wyxFileHandle* file, void* destination,
                          uint64_t offset, uint32_t length, wyxCompletionCallback callback,
                          void* userData);
// Queues a write of `source` (valid until the request completes, unless an
// unbuffered instance copied it into a bounce buffer).
wyxRequestId wyxWriteAsync(wyxInstance* instance, const wyxFileHandle* file, const void* source,
                           uint64_t offset, uint32_t length, wyxCompletionCallback callback,
                           void* userData);

// Waits for the request and releases it: its result, with *bytes the bytes
// moved for the caller; fewer bytes than asked give 6. An unknown id gives 1
// (and *bytes is not written).
wyxError wyxWait(wyxInstance* instance, wyxRequestId id, uint32_t* bytes);
// True when the request has completed, or the id is unknown.
bool wyxIsComplete(wyxInstance* instance, wyxRequestId id);
// Asks the request to stop (it still completes, normally with 3, and must
// still be waited for): 0, or 1 for an unknown id.
wyxError wyxCancel(wyxInstance* instance, wyxRequestId id);

// The worker's routine.
void wyxThreadProc(void* instance);
