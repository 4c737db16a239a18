#include "core/zc/zc_remove_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/zc/zc_directory.h"
#include "core/zc/zc_path.h"
#include "core/zc/zc_system_error.h"
#include "platform/errors.h"

// The walk works on open directory descriptors: every entry is opened,
// examined and removed relative to the descriptor of the directory it was
// found in, never by its path text. A directory that is replaced by a link
// while the walk runs (someone else may write into the tree) is therefore
// never entered; the link itself is removed.

namespace {

int32_t ErrorFor(int err, const std::string& path) {
    return static_cast<int32_t>(platform::Win32ErrorFromErrnoForPath(err, path.c_str()));
}

bool Ignorable(int32_t result) {
    return result == 0 ||
           zcSystemErrorKindFromWin32(static_cast<uint32_t>(result)) == zcSystemErrorKind_NotFound;
}

// The child's path text, kept for the length limit of the library's paths and
// for classifying errors. A name that the path text would read as separators
// or a root, or a child longer than a path buffer, is refused: a cut or
// reinterpreted path names another file than the entry.
int32_t ChildPath(std::string* out, const std::string& directory, const char* name) {
    if (std::strchr(name, '\\') || std::strchr(name, '/')) return platform::kErrorInvalidName;
    if (directory.size() + 1 + std::strlen(name) >= kZcPathBufferSize)
        return platform::kErrorFilenameExcedRange;
    *out = directory;
    if (!out->empty() && out->back() != '/') out->push_back('/');
    *out += name;
    return 0;
}

// Deletes a file (or a link, or any entry that is not a directory) of the
// directory `parent`. On access denied the file is made writable for its
// owner (its read-only state cleared) and the deletion tried once more.
int32_t DeleteEntry(int parent, const char* name, const std::string& path) {
    if (::unlinkat(parent, name, 0) == 0) return 0;
    int32_t error = ErrorFor(errno, path);
    if (error != platform::kErrorAccessDenied) return error;
    struct stat before;
    int fd = ::fstatat(parent, name, &before, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(before.st_mode)
                 ? ::openat(parent, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                 : -1;
    if (fd >= 0) {
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            ::fchmod(fd, (st.st_mode & 07777) | S_IWUSR);
        ::close(fd);
    }
    if (::unlinkat(parent, name, 0) == 0) return 0;
    return ErrorFor(errno, path);
}

// Empties the directory open as `fd` (which this function closes).
int32_t EmptyTree(int fd, const std::string& path, void* opaque) {
    DIR* scan = ::fdopendir(fd);
    if (!scan) {
        int err = errno;
        ::close(fd);
        return ErrorFor(err, path);
    }
    const int self = ::dirfd(scan);
    int32_t result = 0;
    std::string child;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(scan);
        if (!entry) break;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if ((result = ChildPath(&child, path, name)) != 0) break;
        struct stat st;
        if (::fstatat(self, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            result = ErrorFor(errno, child);
        } else if (S_ISDIR(st.st_mode)) {
            // Opened without following a link: a directory swapped for a link
            // since the look above fails here and is deleted as a link below.
            int sub = ::openat(self, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                result = EmptyTree(sub, child, opaque);
                if (result != 0) break;
                result = ::unlinkat(self, name, AT_REMOVEDIR) == 0 ? 0 : ErrorFor(errno, child);
            } else if (errno == ELOOP || errno == ENOTDIR) {
                result = DeleteEntry(self, name, child);
            } else {
                result = ErrorFor(errno, child);
            }
        } else {
            result = DeleteEntry(self, name, child);
        }
        if (!Ignorable(result)) break;
        result = 0;
    }
    ::closedir(scan);
    return result;
}

}  // namespace

int32_t zcRemoveDirectoryRecursive(const char* path, void* opaque) {
    if (!path || !zcDirectoryExists(path)) return 0;
    std::string native = path;
    for (char& c : native)
        if (c == '\\') c = '/';
    int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ErrorFor(errno, native);
    return EmptyTree(fd, native, opaque);
}
