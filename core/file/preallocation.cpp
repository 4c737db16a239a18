/*
 * Brings a file to a requested size with its disk space taken up front, either by one allocation
 * call or by writing zeros in chunks. Control enters with an open file or with a path; the path
 * form also creates the parent directories, opens the file and closes it again. In both forms the
 * fast way goes first when its mode bit is set, and the slow way follows only if its own bit is
 * set and the fast one did not succeed. The outcome is a boolean plus the request's status.
 */
#include "core/file/preallocation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "core/file/file_errors.h"
#include "platform/errors.h"

namespace Korvalen::File {
namespace {

using Detail::Record;
using Detail::SetCode;
using Detail::SetSystemError;

constexpr uint32_t kReserveBits = kOpenPreallocateFast | kOpenPreallocateSlow;

const char* NameOf(const FileRecord* file) {
    return file && file->name ? file->name : "";
}

// Call this straight after the failing system call: it reads errno before anything else can
// overwrite it. The format takes the converted code as %d, then the file name as %s.
bool FastStepFailed(const char* format, const FileRecord* file) {
    const uint32_t win32 = platform::Win32ErrorFromErrno(errno);
    SetSystemError(win32);
    Record(kErrorEndOfFile, format, static_cast<int>(win32), NameOf(file));
    return false;
}

// Closes through the given stack, the one that opened the file, whereas Close goes through the
// global stack.
bool CloseOn(const Stack& stack, FileRecord* file) {
    OpParams r{};
    r.operation = OperationCode(kSlotClose);
    r.file = file;
    return Stack::Dispatch(stack, r);
}

}  // namespace

bool PreallocateFast(FileRecord* file, uint64_t size) {
    if (!file || file->handle < 0) {
        SetCode(kErrorInvalid);
        return false;
    }
    const int fd = file->handle;
    const off_t target = static_cast<off_t>(size);
    // The steps below can change the size even when a later one fails, so the cached information
    // is dropped first.
    file->infoValid = 0;
    if (target < 0 || ::lseek(fd, target, SEEK_SET) < 0)
        return FastStepFailed("PreallocateFast/Win - SetFilePointerEx - err %d - %s", file);
    // A longer file is cut to the size; a shorter one is extended by the
    // allocation itself, so that a failed allocation leaves no unreserved
    // tail that a later slow reservation would take for reserved.
    struct stat st;
    if (::fstat(fd, &st) != 0 || (st.st_size > target && ::ftruncate(fd, target) != 0))
        return FastStepFailed("PreallocateFast/Win - SetEndOfFile - err %d - %s", file);
    // fallocate rejects a length of zero, so a target of 0 ends with the cut above. Mode 0 also
    // extends the file size to the target.
    if (target > 0 && ::fallocate(fd, 0, 0, target) != 0)
        return FastStepFailed("PreallocateFast/Win - SetFileValidData - err %d - %s", file);
    return true;
}

bool PreallocateSlow(FileRecord* file, PreallocationRequest* request) {
    if (!request) {
        SetCode(kErrorInvalid);
        return false;
    }
    uint32_t chunk = request->chunkSize;
    if (chunk < kPreallocationMinChunk) chunk = kPreallocationMinChunk;
    if (chunk > kPreallocationMaxChunk) chunk = kPreallocationMaxChunk;
    void* zeros = Detail::Allocate(chunk, true);
    if (!zeros) {
        SetSystemError(platform::kErrorNotEnoughMemory);
        Record(kErrorUnsupported, "PreallocateSlow - memory - %s", NameOf(file));
        return false;
    }
    FileInfo info{};
    if (!CopyInfo(file, &info)) {
        Detail::Free(zeros);
        return false;
    }
    // Bytes below the current size count as reserved, so zeros start at the old end and existing
    // data stays.
    uint64_t current = info.size;
    uint64_t target = request->size;
    bool ok = true;
    if (current >= target) {
        if (current > target) ok = SetSize(file, target);
        request->status = kPreallocationSlowDone;
        Detail::Free(zeros);
        return ok;
    }
    for (;;) {
        const uint64_t left = target - current;
        const uint32_t n = left < chunk ? static_cast<uint32_t>(left) : chunk;
        if (!WriteAtBytes(file, zeros, current, n)) {
            Record(kErrorUnsupported, "PreallocateSlow - filewrite - %s", NameOf(file));
            ok = false;
            break;
        }
        current += n;
        // Progress is reported after the chunk is written, so cancelling keeps the zeros written
        // so far; answering false cancels even after the last chunk.
        if (request->progress && !request->progress(current, request->user)) {
            request->status = kPreallocationCancelled;
            Record(kErrorUnsupported, "PreallocateSlow - canceled - %s", NameOf(file));
            ok = false;
            break;
        }
        // The caller may change the target while the reservation runs.
        target = request->size;
        if (current >= target) {
            request->status = kPreallocationSlowDone;
            // A target lowered below the bytes already written gives false with the status still
            // done, and the file is not cut back.
            ok = current == target;
            break;
        }
    }
    Detail::Free(zeros);
    return ok;
}

bool Preallocate(FileRecord* file, PreallocationRequest* request) {
    if (!file || !request) {
        SetCode(kErrorInvalid);
        return false;
    }
    if (file->mode & kOpenPreallocateFast) {
        const bool ok = PreallocateFast(file, request->size);
        request->status = ok ? kPreallocationFastDone : kPreallocationFastFailed;
        if (ok) return true;
    }
    // If a slow write fails, the status keeps the value the fast attempt gave it.
    if (file->mode & kOpenPreallocateSlow) return PreallocateSlow(file, request);
    return false;
}

bool PreallocatePath(const char* path, uint32_t mode, PreallocationRequest* request) {
    const uint32_t openMode = mode & ~kReserveBits;
    if ((mode & kOpenPreallocateFast) && path && *path && request) {
        bool ok = false;
        FileRecord* file = nullptr;
        if (!CreateParentDirectories(path) || !Open(path, openMode, &file)) {
            Record(kErrorOpen, "PreallocateFast/Win - Open - %s", path);
        } else {
            ok = PreallocateFast(file, request->size);
            Close(file);
        }
        request->status = ok ? kPreallocationFastDone : kPreallocationFastFailed;
        if (ok) return true;
    }
    if (!(mode & kOpenPreallocateSlow) || !path || !request) return false;
    // The slow way writes through the local disk, below any streaming layer.
    Stack local;
    Stack::AcquireLocal(local);
    FileRecord* file = nullptr;
    if (!CreateParentDirectories(path) || !local.Open(path, openMode, &file)) return false;
    const bool ok = PreallocateSlow(file, request);
    CloseOn(local, file);
    return ok;
}

}  // namespace Korvalen::File
