#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"

namespace platform {

uint32_t LockFile(int fd, FileLockKind kind, bool wait) {
    int operation = (kind == FileLockKind::kShared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
    for (;;) {
        if (::flock(fd, operation) == 0) return kErrorSuccess;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return kErrorLockViolation;
        return Win32ErrorFromErrno(errno);
    }
}

void UnlockFile(int fd) {
    ::flock(fd, LOCK_UN);
}

uint32_t OpenPrivateFile(const char* path, int* fd) {
    *fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    return *fd < 0 ? Win32ErrorFromErrnoForPath(errno, path) : kErrorSuccess;
}

uint32_t TakeLockFile(const char* path, int* fd) {
    *fd = ::open(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (*fd < 0) return Win32ErrorFromErrnoForPath(errno, path);
    const uint32_t error = LockFile(*fd, FileLockKind::kExclusive, false);
    if (error != kErrorSuccess) {
        ::close(*fd);
        *fd = -1;
    }
    return error;
}

void CloseLockFile(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace platform
