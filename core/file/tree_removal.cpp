/*
 * Deletes the contents of a directory by mutual recursion: EmptyDirectoryTree reads the names and
 * hands each one to RemoveEntry, which deletes a non-directory or opens a subdirectory and gives
 * its descriptor back to EmptyDirectoryTree. Results travel up as 0 or a Win32 code, and the path
 * text grows by one name per level.
 */
#include "core/file/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "platform/errors.h"

namespace Korvalen::File {
namespace {

uint32_t ErrorFor(int err, const std::string& path) {
    return platform::Win32ErrorFromErrnoForPath(err, path.c_str());
}

// An entry that is already gone counts as removed, so EmptyDirectoryTree passes over these two
// codes.
bool Vanished(uint32_t code) {
    return code == platform::kErrorFileNotFound || code == platform::kErrorPathNotFound;
}

// Deletes an entry that is not a directory (a file, a link, a socket ...) of
// the directory `parent`.
uint32_t DeleteEntry(int parent, const char* name, const std::string& path,
                     const TreeRemovalOptions& options) {
    if (::unlinkat(parent, name, 0) == 0) return 0;
    const uint32_t error = ErrorFor(errno, path);
    if (error != platform::kErrorAccessDenied || !options.clearReadOnly) return error;
    // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW keeps the mode change from
    // reaching the target of a link.
    const int fd = ::openat(parent, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            ::fchmod(fd, (st.st_mode & 07777) | S_IWUSR);
        ::close(fd);
    }
    if (::unlinkat(parent, name, 0) == 0) return 0;
    return ErrorFor(errno, path);
}

// Removes the entry `name` of the directory `parent`: a directory is emptied
// through its own descriptor, then removed.
uint32_t RemoveEntry(int parent, const char* name, const std::string& path,
                     const TreeRemovalOptions& options) {
    struct stat st;
    // AT_SYMLINK_NOFOLLOW makes a link to a directory count as a link, so it goes to DeleteEntry.
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return ErrorFor(errno, path);
    if (!S_ISDIR(st.st_mode)) return DeleteEntry(parent, name, path, options);
    // Opened without following a link: a directory swapped for a link since
    // the look above fails here and is deleted as a link.
    const int sub = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
        if (errno == ELOOP || errno == ENOTDIR) return DeleteEntry(parent, name, path, options);
        return ErrorFor(errno, path);
    }
    uint32_t result = EmptyDirectoryTree(sub, path, options);
    if (result != 0 && options.stopAtFirstError) return result;
    // Tried even after an error further down; a failure here does not replace the earlier code.
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && result == 0) result = ErrorFor(errno, path);
    return result;
}

}  // namespace

int OpenDirectoryNoFollow(const char* path) {
    return ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

uint32_t EmptyDirectoryTree(int fd, const std::string& path, const TreeRemovalOptions& options) {
    // On success the stream owns fd and closedir closes it. On failure fd must be closed here, and
    // errno is saved first because close may change it.
    DIR* scan = ::fdopendir(fd);
    if (!scan) {
        const int err = errno;
        ::close(fd);
        return ErrorFor(err, path);
    }
    const int self = ::dirfd(scan);
    uint32_t first = 0;
    std::string child;
    while (dirent* entry = ::readdir(scan)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        child = path;
        if (!child.empty() && child.back() != '/') child.push_back('/');
        child += name;
        // With a limit of 10, "/tmp/abc" and the entry "d" give "/tmp/abc/d", 10 bytes, which is
        // refused; the longest accepted text is one byte below the limit.
        const uint32_t result = options.pathLimit && child.size() >= options.pathLimit
                                    ? platform::kErrorFilenameExcedRange
                                    : RemoveEntry(self, name, child, options);
        if (result == 0 || Vanished(result)) continue;
        if (first == 0) first = result;
        if (options.stopAtFirstError) break;
    }
    ::closedir(scan);
    return first;
}

}  // namespace Korvalen::File
