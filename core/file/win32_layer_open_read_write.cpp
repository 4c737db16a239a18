/*
 * Carries out the table slots for open files through Linux system calls on the descriptor kept in
 * a FileRecord. An open translates the mode bits, opens the descriptor, takes its share lock and
 * only then truncates; the record it fills is what the other slots work on. Reads and writes pass
 * through two hook pointers to loops that continue until the count is met, the file ends or a call
 * fails. The seeks that an append open and a size change need are dispatched through the global
 * stack instead of being called directly. Slots that change content, size or descriptor clear
 * infoValid, so the record's cached information counts as stale.
 */
#include "core/file/win32_layer_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "core/file/file_errors.h"
#include "core/file/preallocation.h"
#include "platform/errors.h"
#include "platform/file_ops.h"

namespace Korvalen::File::Win32 {

namespace {

using Detail::Record;
using Detail::SetCode;
using Detail::SetSystemError;

// The global stack, for the steps the layer runs through the public path
// (so that a layer above sees them too).
bool DispatchGlobal(OpParams& request) {
    // The request goes by reference, so what a slot reports, such as the offset from
    // kSlotPosition, comes back in the caller's copy.
    Stack global;
    Stack::AcquireGlobal(global);
    return Stack::Dispatch(global, request);
}

OpParams Request(Slot slot) {
    OpParams r{};
    r.operation = OperationCode(slot);
    return r;
}

// ---- hooks ----

using ReadHook = bool (*)(FileRecord*, void*, const uint64_t*, uint32_t*);

using WriteHook = bool (*)(FileRecord*, const void*, const uint64_t*, uint32_t*);

// Installed before any thread can call them; nothing replaces them later.
constinit ReadHook g_readHook = &ReadFileAt;

// constinit makes the compiler reject a run-time initializer, so the pointer is already set while
// other static objects are being constructed.
constinit WriteHook g_writeHook = &WriteFileAt;

// ---- opening ----

platform::ShareLock ShareLockOf(uint32_t mode) {
    // One share bit, for reading or for writing, is enough for the shared lock; a mode with
    // neither gets the exclusive one.
    return TranslateOpenMode(mode).exclusive ? platform::ShareLock::kExclusive
                                             : platform::ShareLock::kShared;
}

// Opens (and share-locks, and truncates) a file; -1 with errno on failure.
// For a reopen, `previous` is the record whose descriptor is being replaced:
// its lock must not block its own replacement, and it gets the lock back when
// the new open is refused.
int OpenDescriptor(const char* systemPath, uint32_t mode, const FileRecord* previous = nullptr) {
    const SystemOpenMode how = TranslateOpenMode(mode);
    // The permission bits matter only when this call creates the file, and the process umask trims
    // them.
    int fd = ::open(systemPath, how.flags, 0666);
    if (fd < 0) return -1;
    // Linux opens a folder for reading without complaint, so the type is checked here, on the
    // descriptor rather than on the path, which could name something else by then.
    struct statx st;
    int err = StatFd(fd, st);
    if (err == 0 && S_ISDIR(st.stx_mode)) err = EISDIR;  // a folder is not a file to open
    if (err == 0) {
        if (previous) platform::UnlockShare(previous->handle);
        err = platform::LockShare(fd, ShareLockOf(mode));
        if (err != 0 && previous)
            platform::LockShare(previous->handle, ShareLockOf(previous->mode));
    }
    // Truncation waits until the lock is held. O_TRUNC in the open flags would empty a file held
    // by someone else before the lock could refuse the open.
    if (err == 0 && how.truncate && ::ftruncate(fd, 0) != 0) err = errno;
    if (err != 0) {
        ::close(fd);
        // close may overwrite errno, so the saved code is put back for the caller to translate.
        errno = err;
        return -1;
    }
    return fd;
}

// The Win32 code of a failed open: a held share lock is a sharing
// violation, and an existing file refused by create-new is "file exists".
uint32_t OpenFailure(int err, const char* path) {
    if (err == EWOULDBLOCK) return platform::kErrorSharingViolation;
    if (err == EEXIST) return platform::kErrorFileExists;
    // The path goes along because ENOENT alone does not tell a missing file from a missing parent
    // folder, and Win32 has a separate code for each.
    return platform::Win32ErrorFromErrnoForPath(err, path);
}

// fallocate rejects a length of 0, so an empty range succeeds here without a call. Punching
// requires the keep-size flag, and a range that reaches past the end therefore does not grow the
// file.
bool PunchHole(int fd, uint64_t offset, uint64_t length) {
    if (length == 0) return true;
    return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                       static_cast<off_t>(length)) == 0;
}

}  // namespace

bool OpClose(Stack&, OpParams& r) {
    FileRecord* file = r.file;
    // Only null is refused, not a record with a negative handle: such a record has nothing to
    // close but still has to be freed.
    if (!file) {
        SetCode(kErrorInvalid);
        return false;
    }
    if (file->handle >= 0) ::close(file->handle);
    // A name that OpOpen placed behind the record belongs to the same allocation, so pointers to
    // it, info.name among them, end here too.
    Detail::Free(file);
    r.file = nullptr;
    return true;
}

bool OpFlush(Stack&, OpParams& r) {
    if (!ValidFile(r.file)) {
        SetCode(kErrorInvalid);
        return false;
    }
    if (::fsync(r.file->handle) != 0) return FailErrno(errno, nullptr, kErrorInvalid);
    return true;
}

bool OpPosition(Stack&, OpParams& r) {
    if (!ValidFile(r.file)) {
        SetCode(kErrorInvalid);
        return false;
    }
    // A seek by 0 from the current position reports it without moving it.
    off_t position = ::lseek(r.file->handle, 0, SEEK_CUR);
    if (position < 0) return FailErrno(errno, nullptr, kErrorInvalid);
    r.offset = static_cast<uint64_t>(position);
    return true;
}

// A caller may hand in its own record, which is filled again and keeps its name; with a null
// r.file one is allocated. r.file is assigned only once the record is complete, so a failed open
// leaves it as it was.
bool OpOpen(Stack&, OpParams& r) {
    uint32_t mode = r.mode;
    if ((mode & (kOpenPreallocateFast | kOpenPreallocateSlow)) && r.preallocation) {
        const bool reserved = PreallocatePath(r.path, mode, r.preallocation);
        // These two statuses end the open at once, with no error set here. After any other failed
        // reservation the open goes on with its mode unchanged.
        const uint32_t status = r.preallocation->status;
        if (status == kPreallocationRequested || status == kPreallocationCancelled) return false;
        // The reservation made (or cut) the file; opening it again must keep
        // what was reserved, so the file is opened as it is now.
        if (reserved)
            mode = (mode & ~(kOpenCreateNew | kOpenCreateAlways | kOpenCreateAlwaysOther)) |
                   kOpenExisting;
    }
    SystemPath path;
    if (!path.Set(r.path)) {
        FailPath(r.path, kErrorOpen);
        Record(kErrorOpen, "Win32 Open (%d) - '%s'", platform::kErrorFilenameExcedRange,
               r.path ? r.path : "");
        return false;
    }
    const int fd = OpenDescriptor(path.c_str(), mode);
    if (fd < 0) {
        const uint32_t win32 = OpenFailure(errno, path.c_str());
        SetSystemError(win32);
        Record(kErrorOpen, "Win32 Open (%d) - '%s'", static_cast<int>(win32), path.c_str());
        return false;
    }
    FileRecord* file = r.file;
    if (!file) {
        // One block holds the record and, right behind it, the name in system form. A path of 6
        // characters takes sizeof(FileRecord) + 7 bytes, the last one for the terminator.
        const size_t nameSize = std::strlen(path.c_str()) + 1;
        file = static_cast<FileRecord*>(Detail::Allocate(sizeof(FileRecord) + nameSize, true));
        if (!file) {
            ::close(fd);
            SetSystemError(platform::kErrorNotEnoughMemory);
            Record(kErrorOpen, "Win32 Open (%d) - '%s'", platform::kErrorNotEnoughMemory,
                   path.c_str());
            return false;
        }
        char* name = reinterpret_cast<char*>(file + 1);
        std::memcpy(name, path.c_str(), nameSize);
        file->name = name;
    }
    file->handle = fd;
    // This is the mode the caller asked for, not the local copy that a reservation may have
    // changed.
    file->mode = r.mode;
    // A record handed in may still describe an earlier file, so its information is marked stale
    // before it is refreshed.
    file->infoValid = 0;
    file->info.name = file->name;
    file->RefreshInfo();
    r.file = file;
    // Append is one seek to the size just read, not O_APPEND: with that flag Linux lets pwrite add
    // at the end whatever its offset, and OpWriteAt could no longer write in the middle.
    if (r.mode & kOpenAppend) {
        OpParams seek = Request(kSlotSetPosition);
        seek.file = file;
        seek.offset = file->info.size;
        seek.origin = kOriginBegin;
        DispatchGlobal(seek);
    }
    return true;
}

// A null offset selects the current position, which the read advances; OpReadAt passes an offset
// and leaves the position alone. r.count brings the bytes wanted in and takes the bytes read out.
bool OpRead(Stack&, OpParams& r) {
    return g_readHook(r.file, r.buffer, nullptr, &r.count);
}

bool OpReadAt(Stack&, OpParams& r) {
    return g_readHook(r.file, r.buffer, &r.offset, &r.count);
}

bool OpReopen(Stack&, OpParams& r) {
    FileRecord* file = r.file;
    if (!ValidFile(file)) {
        SetCode(kErrorInvalid);
        return false;
    }
    // The new bits are added to the old ones, but write-through lasts only if asked for again:
    // kOpenRead | kOpenWriteThrough reopened with kOpenWrite becomes kOpenRead | kOpenWrite.
    const uint32_t mode = (file->mode & ~kOpenWriteThrough) | r.mode;
    // The new descriptor is opened before the old one is given up, so a
    // failed reopen leaves the record with its working descriptor.
    const int fd = OpenDescriptor(file->name, mode, file);
    if (fd < 0) {
        const uint32_t win32 = OpenFailure(errno, file->name);
        SetSystemError(win32);
        Record(kErrorOpen, "Win32 Close (%d)", static_cast<int>(win32));
        return false;
    }
    ::close(file->handle);
    // The record itself stays in place, so pointers to it and its name remain good across the
    // reopen.
    file->handle = fd;
    file->mode = mode;
    file->infoValid = 0;
    return true;
}

// ftruncate wants an absolute size, while the request may count from any origin. So the position
// is saved, moved to the target, read back as the size and restored. With 1048576 bytes,
// kOriginEnd and -1024, the seek lands on 1047552 and the file is cut there.
bool OpSetSize(Stack&, OpParams& r) {
    if (!ValidFile(r.file)) {
        SetCode(kErrorInvalid);
        return false;
    }
    OpParams position = Request(kSlotPosition);
    position.file = r.file;
    if (!DispatchGlobal(position)) return false;
    OpParams move = Request(kSlotSetPosition);
    move.file = r.file;
    move.offset = r.offset;
    move.origin = r.origin;
    if (!DispatchGlobal(move)) return false;
    const off_t end = ::lseek(r.file->handle, 0, SEEK_CUR);
    bool ok = end >= 0 && ::ftruncate(r.file->handle, end) == 0;
    if (!ok) {
        const int err = errno;
        const uint32_t win32 = platform::Win32ErrorFromErrno(err);
        SetSystemError(win32);
        SetCode(win32 == platform::kErrorDiskFull || win32 == platform::kErrorHandleDiskFull
                    ? kErrorDiskFull
                    : kErrorInvalid);
    }
    // This runs after a failure too, so the position is not left at the target. It may lie past
    // the new end: position 9 stays 9 in a file cut to 4 bytes.
    OpParams back = Request(kSlotSetPosition);
    back.file = r.file;
    back.offset = position.offset;
    back.origin = kOriginBegin;
    DispatchGlobal(back);
    r.file->infoValid = 0;
    return ok;
}

bool OpSetPosition(Stack&, OpParams& r) {
    if (!ValidFile(r.file)) {
        SetCode(kErrorInvalid);
        return false;
    }
    // An origin that is neither begin nor current counts as the end.
    const int whence = r.origin == kOriginBegin     ? SEEK_SET
                       : r.origin == kOriginCurrent ? SEEK_CUR
                                                    : SEEK_END;
    // The unsigned offset carries negative moves in two's complement, and the cast brings the sign
    // back: -1 from the end of 10 bytes gives 9. A target before the start fails.
    if (::lseek(r.file->handle, static_cast<off_t>(r.offset), whence) < 0) {
        const uint32_t win32 = platform::Win32ErrorFromErrno(errno);
        SetSystemError(win32);
        SetCode(win32 == platform::kErrorDiskFull || win32 == platform::kErrorHandleDiskFull
                    ? kErrorDiskFull
                    : kErrorInvalid);
        return false;
    }
    return true;
}

bool OpSetSparse(Stack&, OpParams& r) {
    if (!ValidFile(r.file)) {
        SetCode(kErrorInvalid);
        return false;
    }
    struct stat st;
    if (::fstat(r.file->handle, &st) != 0) return FailErrno(errno, nullptr, kErrorInvalid);
    struct statfs volume;
    if (::fstatfs(r.file->handle, &volume) != 0) return FailErrno(errno, nullptr, kErrorInvalid);
    if (!VolumeSupportsSparse(volume)) return FailErrno(EOPNOTSUPP, nullptr, kErrorInvalid);
    // The mark lives in this record only, and OpZeroRange demands it; another record on the same
    // file has to be marked separately.
    r.file->sparse = 1;
    if (r.zeroFill) {
        r.file->infoValid = 0;
        if (!PunchHole(r.file->handle, 0, static_cast<uint64_t>(st.st_size)))
            return FailErrno(errno, nullptr, kErrorInvalid);
    }
    return true;
}

bool OpZeroRange(Stack&, OpParams& r) {
    if (!ValidFile(r.file)) {
        SetCode(kErrorInvalid);
        return false;
    }
    if (!r.file->sparse) {
        SetSystemError(platform::kErrorInvalidParameter);
        SetCode(kErrorInvalid);
        return false;
    }
    // The size stays, but the allocated size can shrink, so the cached information is stale even
    // here.
    r.file->infoValid = 0;
    if (!PunchHole(r.file->handle, r.offset, r.length))
        return FailErrno(errno, nullptr, kErrorInvalid);
    return true;
}

bool OpWrite(Stack&, OpParams& r) {
    return g_writeHook(r.file, r.buffer, nullptr, &r.count);
}

bool OpWriteAt(Stack&, OpParams& r) {
    return g_writeHook(r.file, r.buffer, &r.offset, &r.count);
}

bool ReadFileAt(FileRecord* file, void* buffer, const uint64_t* offset, uint32_t* count) {
    if (!ValidFile(file)) {
        Record(kErrorInvalid, "Win32 Execute - %s", NameOf(file));
        return false;
    }
    const uint32_t requested = *count;
    // Without this return an empty request would reach the end-of-file check below and could fail.
    if (requested == 0) return true;
    uint32_t total = 0;
    // One call may deliver less than asked, so the loop goes on until a call returns 0. Asking for
    // 100 bytes at offset 0 of a 40-byte file gets 40, then 0 at offset 40, and ends with a count
    // of 40.
    while (total < requested) {
        char* at = static_cast<char*>(buffer) + total;
        const ssize_t n = offset ? ::pread(file->handle, at, requested - total,
                                           static_cast<off_t>(*offset + total))
                                 : ::read(file->handle, at, requested - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            const uint32_t win32 = platform::Win32ErrorFromErrno(errno);
            *count = total;
            SetSystemError(win32);
            Record(kErrorRead, "Win32 Read (%d) - %s %u %u", static_cast<int>(win32), NameOf(file),
                   requested, total);
            return false;
        }
        if (n == 0) break;
        total += static_cast<uint32_t>(n);
    }
    *count = total;
    if (total > 0 || !offset) return true;  // a short read at the end of the file succeeds
    // Nothing at the offset: the end of the file exactly is a successful empty
    // read; beyond it the read fails.
    struct stat st;
    // With 40 bytes, offset 40 passes this test and offset 50 does not. The code is recorded
    // although the read succeeds, so a caller can tell the end from an ordinary read.
    if (::fstat(file->handle, &st) == 0 && static_cast<uint64_t>(st.st_size) >= *offset) {
        Record(kErrorEndOfFile, "Win32 Read - End of File - %s", NameOf(file));
        return true;
    }
    SetSystemError(platform::kErrorHandleEof);
    Record(kErrorRead, "Win32 Read (%d) - %s %u %u", static_cast<int>(platform::kErrorHandleEof),
           NameOf(file), requested, 0u);
    return false;
}

bool WriteFileAt(FileRecord* file, const void* buffer, const uint64_t* offset, uint32_t* count) {
    if (!ValidFile(file)) {
        SetCode(kErrorInvalid);
        return false;
    }
    const uint32_t requested = *count;
    if (requested == 0) return true;
    // Cleared before the first write, because a failure part way through may already have changed
    // the file.
    file->infoValid = 0;
    uint32_t total = 0;
    while (total < requested) {
        const char* at = static_cast<const char*>(buffer) + total;
        const ssize_t n = offset ? ::pwrite(file->handle, at, requested - total,
                                            static_cast<off_t>(*offset + total))
                                 : ::write(file->handle, at, requested - total);
        // A write that takes 0 bytes is treated as a full disk; trying again could loop forever.
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            const int err = n < 0 ? errno : ENOSPC;
            const uint32_t win32 = platform::Win32ErrorFromErrno(err);
            *count = total;
            SetSystemError(win32);
            const int32_t code =
                win32 == platform::kErrorDiskFull || win32 == platform::kErrorHandleDiskFull
                    ? kErrorDiskFull
                    : kErrorWrite;
            Record(code, "Win32 Write (%d) - %s", static_cast<int>(win32), NameOf(file));
            return false;
        }
        total += static_cast<uint32_t>(n);
    }
    *count = total;
    return true;
}

SystemOpenMode TranslateOpenMode(uint32_t mode) {
    SystemOpenMode how{O_CLOEXEC, false, false};
    const bool read = mode & kOpenRead, write = mode & kOpenWrite;
    how.flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    // The order settles conflicting bits: create-new beats create-always, which beats existing.
    // With none of them the file is opened as it is or created empty.
    if (mode & kOpenCreateNew)
        how.flags |= O_CREAT | O_EXCL;
    else if (mode & (kOpenCreateAlways | kOpenCreateAlwaysOther)) {
        how.flags |= O_CREAT;
        how.truncate = true;
    } else if (!(mode & kOpenExisting))
        how.flags |= O_CREAT;
    // Write-through: each write reaches the disk before it completes.
    if (mode & kOpenWriteThrough) how.flags |= O_DSYNC;
    how.exclusive = (mode & (kOpenShareRead | kOpenShareWrite)) == 0;
    return how;
}

}  // namespace Korvalen::File::Win32
