/*
 * Carries out the move, copy, directory removal and delete requests of the base layer. Each puts
 * its paths into system form before touching the file system. The copy works through Open, ReadAt
 * and WriteAt instead of direct system calls, so layers on top see its chunks. Recursive removal
 * empties the tree through EmptyDirectoryTree and only then removes the top directory.
 */
#include "core/file/win32_layer_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "core/file/file_errors.h"
#include "core/file/tree_removal.h"
#include "platform/errors.h"
#include "platform/file_ops.h"

namespace Korvalen::File::Win32 {

namespace {

using Detail::Record;
using Detail::SetCode;
using Detail::SetSystemError;

constexpr uint32_t kCopyChunk = 10 * 1024 * 1024;

}  // namespace

bool OpMove(Stack&, OpParams& r) {
    SystemPath from, to;
    if (!from.Set(r.path)) return FailPath(r.path, kErrorInvalid);
    if (!to.Set(r.secondPath)) return FailPath(r.secondPath, kErrorInvalid);
    // ENOENT is classified against the source path, every other error against the target. An
    // existing target is never replaced.
    if (int err = platform::RenameNoReplace(from.c_str(), to.c_str()))
        return FailErrno(err, err == ENOENT ? from.c_str() : to.c_str(), kErrorInvalid);
    return true;
}

bool OpCopy(Stack&, OpParams& r) {
    SystemPath from, to;
    if (!from.Set(r.path)) return FailPath(r.path, kErrorCopySource);
    if (!to.Set(r.secondPath)) return FailPath(r.secondPath, kErrorOpen);
    FileRecord* source = nullptr;
    FileRecord* target = nullptr;
    // The source is opened first and shares reading only, so a copy onto itself is refused when
    // the target is opened, before anything is cut.
    if (!Open(from.c_str(), kOpenExisting | kOpenShareRead | kOpenRead, &source)) {
        SetCode(kErrorCopySource);
        return false;
    }
    // Without overwrite, an existing target makes the open fail and keeps its contents.
    const uint32_t targetMode = r.overwrite ? (kOpenCreateAlways | kOpenWrite)
                                            : (kOpenCreateNew | kOpenCreateAlways | kOpenWrite);
    if (!Open(to.c_str(), targetMode, &target)) {
        Close(source);
        SetCode(kErrorOpen);
        return false;
    }
    FileInfo info{};
    bool ok = CopyInfo(source, &info);
    // The size is fixed here; bytes appended to the source later are not copied.
    const uint64_t size = info.size;
    void* buffer = nullptr;
    if (ok && size > 0) {
        const size_t bufferSize = size < kCopyChunk ? static_cast<size_t>(size) : kCopyChunk;
        buffer = Detail::Allocate(bufferSize, false);
        if (!buffer) {
            SetSystemError(platform::kErrorNotEnoughMemory);
            SetCode(kErrorInvalid);
            ok = false;
        }
    }
    uint64_t offset = 0;
    while (ok && offset < size) {
        // A source of 25 MiB is copied in chunks of 10, 10 and 5 MiB.
        uint32_t count =
            static_cast<uint32_t>(size - offset < kCopyChunk ? size - offset : kCopyChunk);
        ok = ReadAt(source, buffer, offset, &count);
        if (ok && count == 0) {
            // The source ended before its size: it shrank while being copied.
            SetSystemError(platform::kErrorHandleEof);
            SetCode(kErrorRead);
            ok = false;
        }
        if (ok) ok = WriteAt(target, buffer, offset, &count);
        // Advances by what count holds after the write, so the next read starts right behind it.
        offset += count;
    }
    Detail::Free(buffer);
    Close(source);
    Close(target);
    // Reached only after the target was opened by this copy, so a partial file is removed, but
    // never one whose open was refused.
    if (!ok) Delete(to.c_str());
    return ok;
}

bool OpRemoveDirectory(Stack&, OpParams& r) {
    if (!r.path) {
        SetCode(kErrorInvalid);
        return false;
    }
    SystemPath path;
    if (!path.Set(r.path)) return FailPath(r.path, kErrorInvalid);
    if (!r.recursive) {
        if (::rmdir(path.c_str()) != 0) return FailErrno(errno, path.c_str(), kErrorInvalid);
        return true;
    }
    // The tree is walked by directory descriptors, so a directory swapped for
    // a link during the walk is never entered; a link given as the tree itself
    // is removed as a link.
    const int fd = OpenDirectoryNoFollow(path.c_str());
    if (fd < 0) {
        const int err = errno;
        struct stat link;
        // Either code can mean a link or a plain file, so lstat decides: a link is unlinked,
        // anything else is refused as not being a directory.
        if (err != ELOOP && err != ENOTDIR) return FailErrno(err, path.c_str(), kErrorInvalid);
        if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            if (::unlink(path.c_str()) != 0) return FailErrno(errno, path.c_str(), kErrorInvalid);
            return true;
        }
        SetSystemError(platform::kErrorDirectory);
        SetCode(kErrorInvalid);
        return false;
    }
    TreeRemovalOptions options;
    options.stopAtFirstError = false;  // remove all that can be removed
    // fd belongs to EmptyDirectoryTree from here on and must not be closed again. On an error the
    // top directory stays, with whatever could not be removed.
    const uint32_t result = EmptyDirectoryTree(fd, path.c_str(), options);
    if (result != 0) {
        SetSystemError(result);
        SetCode(kErrorInvalid);
        return false;
    }
    return RemoveDirectory(r.path);
}

bool OpDelete(Stack&, OpParams& r) {
    SystemPath path;
    if (!path.Set(r.path)) return FailPath(r.path, kErrorInvalid);
    // A link is removed itself, not its target, and a directory is refused.
    if (::unlink(path.c_str()) != 0) return FailErrno(errno, path.c_str(), kErrorInvalid);
    return true;
}

}  // namespace Korvalen::File::Win32
