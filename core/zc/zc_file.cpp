/*
 * Implements an owning file handle on Linux system calls, with errno turned into Win32 error
 * codes. Open finds its flags in a table by mode and stores the descriptor, which the other
 * operations use until Close or the next Open. Read advances the descriptor's file position, while
 * the transfers that take an offset leave it alone. Transfers repeat a call that a signal
 * interrupted, and those with an offset also carry on after a short result. They do not test the
 * handle first: on a closed file the system call itself fails and its error is returned.
 */
#include "core/zc/zc_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/errors.h"
#include "platform/file_ops.h"

namespace {

// The open flags of one mode. toEnd asks for a single seek after opening, unlike O_APPEND, which
// moves every write to the end.
struct ModeEntry {
    int flags;
    bool toEnd;
};

// Indexed by zcFile::Mode, so the rows must stay in the enum's order: mode 5 picks O_RDWR |
// O_CREAT | O_TRUNC. A new mode needs a row here and a new upper bound in Open.
constexpr ModeEntry kModes[] = {
    {O_WRONLY | O_CREAT, false},
    {O_RDWR | O_CREAT, false},
    {O_RDONLY, false},
    {O_RDWR, false},
    {O_WRONLY | O_CREAT | O_TRUNC, false},
    {O_RDWR | O_CREAT | O_TRUNC, false},
    {O_WRONLY | O_CREAT, true},
    {O_RDWR | O_CREAT, true},
    {O_WRONLY | O_CREAT | O_APPEND, false},
};

// Reads errno, so call it straight after the failed system call, before another call can overwrite
// it.
int32_t LastError() {
    return static_cast<int32_t>(platform::Win32ErrorFromErrno(errno));
}

std::string NativePath(const char* path) {
    return platform::SystemPath(path);
}

// When O_DIRECT is refused with EINVAL, this calls itself with noBuffering false, so it goes at
// most one level deep. On failure errno still holds the reason of the last attempt, which Open
// reads.
int OpenDescriptor(const std::string& path, int flags, bool noBuffering, mode_t permissions) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC | (noBuffering ? O_DIRECT : 0), permissions);
    } while (fd < 0 && errno == EINTR);
    // File systems that keep every file in memory cannot bypass their cache.
    if (fd < 0 && noBuffering && errno == EINVAL)
        return OpenDescriptor(path, flags, false, permissions);
    return fd;
}

}  // namespace

zcFile& zcFile::operator=(zcFile&& other) noexcept {
    // Without this check a self-move would close the descriptor and lose the file.
    if (this != &other) {
        Close();
        handle = other.handle;
        other.handle = -1;
    }
    return *this;
}

int32_t zcFile::Open(zcFile* file, const char* path, uint32_t mode, uint32_t flags) {
    // Checked before Close, so that a bad mode leaves the file as it was, and so that the table
    // index below is in range. A null path is refused only after Close and leaves the file closed.
    if (mode > kAppendOpenAlways) return platform::kErrorInvalidParameter;
    file->Close();
    if (!path) return platform::kErrorInvalidParameter;
    std::string native = NativePath(path);
    const ModeEntry& m = kModes[mode];
    // The permissions count only when this open creates the file, and the process's umask still
    // applies to them; an existing file keeps its own.
    file->handle = OpenDescriptor(native, m.flags, (flags & kNoBuffering) != 0,
                                  (flags & kPrivate) ? 0600 : 0666);
    if (file->handle < 0)
        return static_cast<int32_t>(platform::Win32ErrorFromErrnoForPath(errno, native.c_str()));
    // A folder opens only for reading (opening one for writing fails with
    // EISDIR, which maps to the same code), so only a read-only open looks.
    struct stat st;
    if ((m.flags & O_ACCMODE) == O_RDONLY && ::fstat(file->handle, &st) == 0 &&
        S_ISDIR(st.st_mode)) {
        file->Close();  // a folder is not a file
        return platform::kErrorAccessDenied;
    }
    // The hints are advice only, so a failure to set them does not fail the open.
    if (flags & kRandomAccess)
        ::posix_fadvise(file->handle, 0, 0, POSIX_FADV_RANDOM);
    else if (flags & kSequentialScan)
        ::posix_fadvise(file->handle, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (m.toEnd) ::lseek(file->handle, 0, SEEK_END);
    return 0;
}

// Can be called repeatedly: the handle becomes -1, so the destructor closes nothing after an
// explicit Close. Descriptor 0 counts as open.
void zcFile::Close() {
    if (handle >= 0) ::close(handle);
    handle = -1;
}

uint64_t zcFile::GetSize() const {
    struct stat st;
    if (handle < 0 || ::fstat(handle, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

uint64_t zcFile::Tell() const {
    // A descriptor that cannot seek, such as a pipe, answers -1 here and so reports 0, the same as
    // the start of a file.
    off_t at = handle < 0 ? -1 : ::lseek(handle, 0, SEEK_CUR);
    return at < 0 ? 0 : static_cast<uint64_t>(at);
}

int32_t zcFile::SetSize(uint64_t size) {
    if (handle < 0) return platform::kErrorInvalidHandle;
    // off_t is signed, so a larger value would turn negative in the casts below.
    if (size > static_cast<uint64_t>(INT64_MAX)) return platform::kErrorInvalidParameter;
    off_t position = ::lseek(handle, 0, SEEK_CUR);
    uint64_t current = GetSize();
    int32_t result = 0;
    if (size <= current) {
        if (::ftruncate(handle, static_cast<off_t>(size)) != 0) result = LastError();
    } else {
        static const char kZeros[4096] = {};
        // Growing from 10 to 10000 bytes leaves 9990 to write: two pieces of 4096 and one of 1798.
        // An error on the way leaves the file partly grown.
        uint64_t remaining = size - current;
        uint64_t at = current;
        while (remaining > 0) {
            size_t piece =
                remaining < sizeof kZeros ? static_cast<size_t>(remaining) : sizeof kZeros;
            ssize_t n = ::pwrite(handle, kZeros, piece, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                result = n < 0 ? LastError() : static_cast<int32_t>(platform::kErrorDiskFull);
                break;
            }
            remaining -= static_cast<uint64_t>(n);
            at += static_cast<uint64_t>(n);
        }
    }
    if (position >= 0) ::lseek(handle, position, SEEK_SET);
    return result;
}

int32_t zcFile::Read(void* buffer, uint32_t length, uint32_t* read) {
    *read = 0;
    // Linux hands out at most this much per call, even from a regular file.
    constexpr uint32_t kLargestRead = 0x7ffff000;
    // A length of 0 succeeds without a system call. After an error the caller's count stays 0,
    // even if an earlier pass already filled part of the buffer.
    uint32_t total = 0;
    while (total < length) {
        ssize_t n = ::read(handle, static_cast<char*>(buffer) + total, length - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (errno == EPIPE) break;  // the writer went away: the end of data
            return LastError();
        }
        total += static_cast<uint32_t>(n);
        // Fewer bytes than asked for is the answer (a pipe or socket gives
        // what it has); only a read cut at the kernel's own limit goes on.
        if (static_cast<uint32_t>(n) != kLargestRead) break;
    }
    *read = total;
    return 0;
}

int32_t zcFile::ReadAt(void* buffer, uint32_t length, uint64_t offset, uint32_t* read) {
    *read = 0;
    if (offset > static_cast<uint64_t>(INT64_MAX)) return platform::kErrorInvalidParameter;
    uint32_t total = 0;
    // Unlike Read, this goes on after a short result until the buffer is full or the file ends.
    while (total < length) {
        ssize_t n = ::pread(handle, static_cast<char*>(buffer) + total, length - total,
                            static_cast<off_t>(offset + total));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return LastError();
        if (n == 0) break;  // the end of the file
        total += static_cast<uint32_t>(n);
    }
    *read = total;
    return 0;
}

int32_t zcFile::WriteAt(const void* buffer, uint32_t length, uint64_t offset, uint32_t* written) {
    *written = 0;
    if (offset > static_cast<uint64_t>(INT64_MAX)) return platform::kErrorInvalidParameter;
    uint32_t total = 0;
    while (total < length) {
        ssize_t n = ::pwrite(handle, static_cast<const char*>(buffer) + total, length - total,
                             static_cast<off_t>(offset + total));
        if (n < 0 && errno == EINTR) continue;
        // The count stays 0 here even when earlier passes already wrote some bytes; WriteGatherAt
        // instead keeps its count up to date.
        if (n < 0) return LastError();
        // No progress without an error would otherwise repeat this loop forever.
        if (n == 0) return platform::kErrorDiskFull;
        total += static_cast<uint32_t>(n);
    }
    *written = total;
    return 0;
}

int32_t zcFile::WriteGatherAt(const Piece* pieces, uint32_t count, uint64_t offset,
                              uint32_t* written) {
    *written = 0;
    if (offset > static_cast<uint64_t>(INT64_MAX)) return platform::kErrorInvalidParameter;
    uint64_t length = 0;
    for (uint32_t i = 0; i < count; ++i) length += pieces[i].length;
    // The running total and the caller's count have 32 bits. The sum is taken in 64 bits so that
    // it cannot wrap before this check.
    if (length > UINT32_MAX) return platform::kErrorInvalidParameter;
    // Pieces go in groups of at most this many per call, each group gathered.
    constexpr uint32_t kMostPieces = 64;
    iovec vectors[kMostPieces];
    uint32_t total = 0;
    for (uint32_t from = 0; from < count; from += kMostPieces) {
        const uint32_t group = std::min(count - from, kMostPieces);
        // The value total must reach for this group to be done. A group of empty pieces adds
        // nothing, so the loop below makes no call for it.
        uint64_t groupEnd = total;
        for (uint32_t i = 0; i < group; ++i) {
            vectors[i] = {const_cast<void*>(pieces[from + i].data), pieces[from + i].length};
            groupEnd += pieces[from + i].length;
        }
        uint32_t first = 0;
        while (total < groupEnd) {
            // Pieces written whole are dropped; a partly written one goes on
            // from where the system stopped.
            while (first < group && vectors[first].iov_len == 0) ++first;
            ssize_t n = ::pwritev(handle, vectors + first, static_cast<int>(group - first),
                                  static_cast<off_t>(offset + total));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return LastError();
            if (n == 0) return platform::kErrorDiskFull;
            total += static_cast<uint32_t>(n);
            // Takes n bytes off the front of the group. With pieces of 4, 0 and 5 bytes and n = 6,
            // the first two are passed over and the third moves on by 2 with 3 left; the break
            // keeps first on it for the next call.
            for (size_t left = static_cast<size_t>(n); left > 0; ++first) {
                const size_t step = std::min(left, vectors[first].iov_len);
                vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + step;
                vectors[first].iov_len -= step;
                left -= step;
                if (vectors[first].iov_len != 0) break;
            }
            *written = total;
        }
    }
    return 0;
}

int32_t zcFile::Flush() {
    if (handle < 0) return platform::kErrorInvalidHandle;
    return ::fsync(handle) == 0 ? 0 : LastError();
}
