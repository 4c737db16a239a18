/*
 * Gives code in a crashing process a file to write to and a way to write it out in full.
 * CreateCrashFile first tries to make the file and falls back to reusing one only when the name is
 * taken; WriteAll then works on the descriptor.
 */
#include "platform/crash_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"

namespace platform {

int CreateCrashFile(const char* path, uint32_t* error) {
    uint32_t ignored = 0;
    if (!error) error = &ignored;
    *error = 0;
    // O_EXCL fails with EEXIST for any existing name, links included, so success means this call
    // made the file.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
        *error = errno == ELOOP ? kErrorAccessDenied : Win32ErrorFromErrnoForPath(errno, path);
        return -1;
    }
    // Something is there already: reuse it only when it is our own regular file.
    fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = errno == ELOOP ? kErrorAccessDenied : Win32ErrorFromErrnoForPath(errno, path);
        return -1;
    }
    struct stat info {};
    // The tests use the open descriptor, not the path, and run before ftruncate, so a file that
    // fails them keeps its content.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        ::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0600) != 0) {
        ::close(fd);
        *error = kErrorAccessDenied;
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace platform
