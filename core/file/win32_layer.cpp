/*
 * Supplies the base layer's operation table, the information and attribute operations, and the
 * helpers for stat, time and failure reporting. Before a system call, a request's path is put into
 * system form by SystemPath, or its FileRecord is checked by ValidFile. FillInfo turns statx
 * results into a FileInfo for both OpInformation and FileRecord::RefreshInfo. FailPath and
 * FailErrno record a Win32 code and a layer code and answer false, so callers can return their
 * result directly.
 */
#include "core/file/win32_layer_internal.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <cerrno>
#include <cstring>

#include "core/file/file_errors.h"
#include "core/time/time.h"
#include "platform/errors.h"

namespace Korvalen::File {

namespace Win32 {
namespace {

using Detail::Record;
using Detail::SetCode;
using Detail::SetSystemError;

// 1970-01-01 as a FILETIME (100-ns units since 1601).
constexpr uint64_t kFileTimeOf1970 = 116444736000000000ull;

// Anything finer than 100 ns is dropped. Half a second before 1970 arrives as tv_sec -1 and
// tv_nsec 500000000 and gives -5000000 units before the shift to 1601.
int64_t TimeOf(const struct statx_timestamp& ts) {
    // Through FILETIME, the unit file times are kept in.
    int64_t units = static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
    return Time::FromFileTime(static_cast<uint64_t>(units + static_cast<int64_t>(kFileTimeOf1970)));
}

struct timespec TimespecOf(int64_t time) {
    int64_t units =
        static_cast<int64_t>(Time::ToFileTime(time)) - static_cast<int64_t>(kFileTimeOf1970);
    int64_t seconds = units / 10000000, rest = units % 10000000;
    // Division rounds toward zero, but tv_nsec must not be negative. For -5000000 units, seconds
    // is 0 and rest is -5000000; borrowing one second makes them -1 and 5000000, so tv_nsec
    // becomes 500000000.
    if (rest < 0) {
        rest += 10000000;
        --seconds;
    }
    struct timespec ts;
    ts.tv_sec = seconds;
    ts.tv_nsec = rest * 100;
    return ts;
}

// The basic set does not include the creation time, so it is requested separately.
constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

// Entries belong to slots by position alone, so their order must follow the slot numbers.
constexpr LayerOps kWin32Ops{{
    &OpVolumeInformation,
    &OpSetWorkingDirectory,
    &OpClose,
    &OpReserved,
    &OpGetWorkingDirectory,
    &OpEnumerate,
    &OpPathKind,
    &OpFlush,
    &OpInformation,
    &OpFreeSpace,
    &OpPosition,
    &OpRootLength,
    &OpIsAbsolute,
    &OpIsReadOnly,
    &OpAbsolutePath,
    &OpCreateDirectory,
    &OpMove,
    &OpCopy,
    &OpOpen,
    &OpRead,
    &OpReadAt,
    &OpRemoveDirectory,
    &OpReopen,
    &OpSetSize,
    &OpSetInformation,
    &OpSetPosition,
    &OpSetSparse,
    &OpZeroRange,
    &OpDelete,
    &OpWrite,
    &OpWriteAt,
    &OpShutdown,
}};

}  // namespace

// The failure of a path that could not be put into system form.
bool FailPath(const char* path, int32_t code) {
    // A null path is reported as an invalid parameter, any other as a name that is too long.
    SetSystemError(path ? platform::kErrorFilenameExcedRange : platform::kErrorInvalidParameter);
    SetCode(code);
    return false;
}

// Operations on a descriptor pass a null path and get the plain errno translation; otherwise the
// path takes part in choosing the Win32 code.
bool FailErrno(int err, const char* path, int32_t code) {
    SetSystemError(path ? platform::Win32ErrorFromErrnoForPath(err, path)
                        : platform::Win32ErrorFromErrno(err));
    SetCode(code);
    return false;
}

bool ValidFile(const FileRecord* file) {
    return file && file->handle >= 0;
}

const char* NameOf(const FileRecord* file) {
    return file && file->name ? file->name : "";
}

// Answers 0 or the errno value. Links are followed, so a link is described by its target.
int StatPath(const char* path, struct statx& st) {
    return ::statx(AT_FDCWD, path, AT_STATX_SYNC_AS_STAT, kStatxMask, &st) == 0 ? 0 : errno;
}

int StatFd(int fd, struct statx& st) {
    // The empty name together with AT_EMPTY_PATH makes statx describe the descriptor itself.
    return ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, kStatxMask, &st) == 0 ? 0 : errno;
}

// Fills everything but the name.
void FillInfo(const struct statx& st, const char* name, FileInfo& info, bool keepSize) {
    const bool directory = S_ISDIR(st.stx_mode);
    if (!keepSize) info.size = directory ? 0 : st.stx_size;
    // stx_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are
    // 4096 bytes.
    info.allocatedSize = directory ? 0 : st.stx_blocks * 512;
    info.attributes = TranslateAttributes(st, name);
    info.lastWriteTime = TimeOf(st.stx_mtime);
    info.lastAccessTime = TimeOf(st.stx_atime);
    // A file system without creation times leaves STATX_BTIME out of the returned mask. The last
    // write time then stands in, so it has to be filled in before this line.
    info.creationTime = (st.stx_mask & STATX_BTIME) ? TimeOf(st.stx_btime) : info.lastWriteTime;
    info.kind = directory ? kPathDirectory : kPathFile;
    info.regular = (info.attributes & kAttributeRegular) ? 1 : 0;
}

// File systems that cannot keep holes in files.
bool VolumeSupportsSparse(const struct statfs& st) {
    // A file system that is not listed is taken to support holes.
    switch (static_cast<unsigned long>(st.f_type)) {
        case MSDOS_SUPER_MAGIC:
        case 0x2011BAB0UL:  // exFAT
        case ISOFS_SUPER_MAGIC:
        case SQUASHFS_MAGIC:
        case RAMFS_MAGIC:
            return false;
        default:
            return true;
    }
}

bool OpReserved(Stack&, OpParams&) {
    SetCode(kErrorUnsupported);
    return false;
}

bool OpInformation(Stack&, OpParams& r) {
    if (r.file) {
        if (!ValidFile(r.file)) {
            SetCode(kErrorInvalid);
            return false;
        }
        r.file->RefreshInfo();
        // The answer points into the record itself, so a later refresh of the record changes it
        // too.
        r.info = &r.file->info;
        if (!r.info->name) r.info->name = r.file->name;
        return r.file->infoValid != 0;
    }
    if (!r.path) {
        SetCode(kErrorInvalid);
        return false;
    }
    SystemPath path;
    if (!path.Set(r.path)) return FailPath(r.path, kErrorInvalid);
    struct statx st;
    if (int err = StatPath(path.c_str(), st)) return FailErrno(err, path.c_str(), kErrorInvalid);
    if (!r.info) r.info = &r.embeddedInfo;
    FillInfo(st, path.c_str(), *r.info, false);
    // The path text belongs to a local object that ends with this call, so the answer carries no
    // name.
    r.info->name = nullptr;
    return true;
}

bool OpSetInformation(Stack&, OpParams& r) {
    if (!r.info || (!r.file && !r.path) || (r.file && !ValidFile(r.file))) {
        SetCode(kErrorInvalid);
        return false;
    }
    SystemPath path;
    if (!r.file && !path.Set(r.path)) return FailPath(r.path, kErrorInvalid);
    // Each part clears its flag once it is done. If both are requested and the attributes fail,
    // the time has already been changed and only kSetAttributes is still set.
    if (r.setFlags & kSetLastWriteTime) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        // Leaves the access time as it is.
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = TimespecOf(r.info->lastWriteTime);
        const int result = r.file ? ::futimens(r.file->handle, times)
                                  : ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        if (result != 0) return FailErrno(errno, r.file ? nullptr : path.c_str(), kErrorInvalid);
        if (r.file) r.file->info.lastWriteTime = r.info->lastWriteTime;
        r.setFlags &= ~kSetLastWriteTime;
    }
    if (r.setFlags & kSetAttributes) {
        struct stat st;
        const int got = r.file ? ::fstat(r.file->handle, &st) : ::stat(path.c_str(), &st);
        if (got != 0) return FailErrno(errno, r.file ? nullptr : path.c_str(), kErrorInvalid);
        // Read-only is the owner's missing write permission; the other
        // attributes have no meaning for a file here.
        mode_t mode = st.st_mode & 07777;
        // Setting read-only turns 0664 into 0444; clearing it gives back the owner's bit alone, so
        // 0444 becomes 0644.
        if (r.info->attributes & kAttributeReadOnly)
            mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
        else
            mode |= S_IWUSR;
        const int result = r.file ? ::fchmod(r.file->handle, mode) : ::chmod(path.c_str(), mode);
        if (result != 0) return FailErrno(errno, r.file ? nullptr : path.c_str(), kErrorInvalid);
        // The cached information still holds the old attributes; this makes the next RefreshInfo
        // read them again.
        if (r.file) r.file->infoValid = 0;
        r.setFlags &= ~kSetAttributes;
    }
    return (r.setFlags & (kSetAttributes | kSetLastWriteTime)) == 0;
}

bool OpShutdown(Stack&, OpParams&) {
    return true;
}

const LayerOps& LayerTable() {
    return kWin32Ops;
}

uint32_t TranslateAttributes(const struct statx& st, const char* name) {
    uint32_t attributes = S_ISDIR(st.stx_mode) ? kAttributeDirectory : kAttributeRegular;
    if (!(st.stx_mode & S_IWUSR)) attributes |= kAttributeReadOnly;
    if (name) {
        const char* base = name;
        // A separator at the very end does not start a new base name. For "/a/.b/" the base is
        // ".b/", which is hidden, while "." and ".." are not.
        for (const char* p = name; *p; ++p)
            if (IsSeparator(*p) && p[1]) base = p + 1;
        if (base[0] == '.' && base[1] && !IsSeparator(base[1]) &&
            !(base[1] == '.' && (!base[2] || IsSeparator(base[2]))))
            attributes |= kAttributeHidden;
    }
    return attributes;
}

}  // namespace Win32

void FileRecord::RefreshInfo() {
    // Cached information is reused unless the file was opened with kOpenShareWrite; such a record
    // is read anew on every call.
    if (infoValid && !(mode & kOpenShareWrite)) return;
    infoValid = 0;
    struct statx st;
    if (handle < 0 || Win32::StatFd(handle, st) != 0) return;
    // When the first byte of the extension is not zero, the size already held in info is kept
    // instead of the one statx reports.
    const bool keepSize = extension && *static_cast<const char*>(extension) != 0;
    Win32::FillInfo(st, name, info, keepSize);
    infoValid = 1;
}

}  // namespace Korvalen::File
