#include "platform/file_ops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace platform {

int MakeDirectory(const char* path, unsigned mode, bool* made) {
    if (made) *made = false;
    if (::mkdir(path, static_cast<mode_t>(mode)) == 0) {
        if (made) *made = true;
        return 0;
    }
    const int err = errno;
    if (err != EEXIST) return err;
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : EEXIST;
}

int MakeDirectoryPath(const std::string& path, size_t from, unsigned mode, std::string* failed) {
    for (size_t i = from; i + 1 < path.size(); ++i) {
        if (path[i] != '/' || i == 0 || path[i - 1] == '/') continue;
        const std::string parent = path.substr(0, i);
        const int err = MakeDirectory(parent.c_str(), mode);
        if (err == 0 || err == EEXIST) continue;
        if (failed) *failed = parent;
        return err;
    }
    const int err = MakeDirectory(path.c_str(), mode);
    if (err != 0 && failed) *failed = path;
    return err;
}

std::string ResolvePath(const std::string& path) {
    if (path.empty() || path[0] != '/') return "";
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) return resolved;
    if (errno != ENOENT) return "";
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t cut = trimmed.find_last_of('/');
    const std::string name = trimmed.substr(cut + 1);
    if (name.empty() || name == "." || name == "..") return "";
    // Something by that name (a dangling link) would be followed by an open.
    struct stat st;
    if (::lstat(trimmed.c_str(), &st) == 0 || errno != ENOENT) return "";
    const std::string parent = ResolvePath(cut == 0 ? "/" : trimmed.substr(0, cut));
    if (parent.empty()) return "";
    return parent == "/" ? "/" + name : parent + "/" + name;
}

std::string SystemPath(const char* path) {
    return SystemPath(std::string(path ? path : ""));
}

std::string SystemPath(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}
namespace {

// For file systems without RENAME_NOREPLACE: a file is linked under the new
// name (link never replaces) and the old name removed; a folder cannot be
// linked, so its target is checked first.
int RenameWithoutNoReplace(const char* from, const char* to) {
    struct stat st;
    if (::lstat(from, &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) {
        if (::link(from, to) == 0) {
            if (::unlink(from) != 0) {
                int err = errno;
                ::unlink(to);
                return err;
            }
            return 0;
        }
        if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return errno;
    }
    if (::lstat(to, &st) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::rename(from, to) == 0 ? 0 : errno;
}

}  // namespace

int RenameNoReplace(const char* from, const char* to) {
    if (!from || !to) return EINVAL;
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) return RenameWithoutNoReplace(from, to);
    return err;
}

int LockShare(int fd, ShareLock kind) {
    int op = (kind == ShareLock::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    for (;;) {
        if (::flock(fd, op) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

void UnlockShare(int fd) {
    ::flock(fd, LOCK_UN);
}

bool ReadExactlyAt(int fd, void* buffer, size_t size, uint64_t offset) {
    auto* p = static_cast<char*>(buffer);
    while (size) {
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

PathKind GetPathKind(const std::string& path, bool follow_links) {
    struct stat st;
    const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return PathKind::kMissing;
    if (S_ISDIR(st.st_mode)) return PathKind::kFolder;
    if (S_ISREG(st.st_mode)) return PathKind::kFile;
    return PathKind::kOther;
}

bool GetPathIdentity(const std::string& path, bool follow_links, PathIdentity* out) {
    struct stat st;
    const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return false;
    out->device = static_cast<uint64_t>(st.st_dev);
    out->inode = static_cast<uint64_t>(st.st_ino);
    out->owner = static_cast<uint32_t>(st.st_uid);
    return true;
}

int OpenForReading(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

int TruncateDescriptor(int fd, uint64_t size) {
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

}  // namespace platform
