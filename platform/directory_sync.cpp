/*
 * Flushes a directory through a short-lived descriptor and reports failure as a Win32 code.
 */
#include "platform/directory_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"

namespace platform {

uint32_t SyncDirectory(const char* path) {
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Win32ErrorFromErrnoForPath(errno, path);
    // errno is read before close can overwrite it.
    uint32_t result = ::fsync(fd) == 0 ? kErrorSuccess : Win32ErrorFromErrno(errno);
    ::close(fd);
    return result;
}

}  // namespace platform
