#include "core/zc/zc_remove_directory.h"

#include <fcntl.h>
#include <cerrno>
#include <string>

#include "core/file/tree_removal.h"
#include "core/zc/zc_directory.h"
#include "core/zc/zc_path.h"
#include "platform/errors.h"
#include "platform/file_ops.h"

// The walk is the core library's descriptor walk: every entry is opened,
// examined and removed relative to the descriptor of the directory it was
// found in, so a directory replaced by a link while the walk runs is never
// entered. A child longer than a path buffer is refused instead of being cut.

int32_t zcRemoveDirectoryRecursive(const char* path, void* /*opaque*/) {
    if (!path || !zcDirectoryExists(path)) return 0;
    const std::string native = platform::SystemPath(path);
    const int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return static_cast<int32_t>(platform::Win32ErrorFromErrnoForPath(errno, native.c_str()));
    Korvalen::File::TreeRemovalOptions options;
    options.stopAtFirstError = true;
    options.clearReadOnly = true;
    options.pathLimit = kZcPathBufferSize;
    return static_cast<int32_t>(Korvalen::File::EmptyDirectoryTree(fd, native, options));
}
