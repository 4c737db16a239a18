#include "platform/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace platform {
namespace {

// Hands each '/'-separated component of `whole` to `visit` in turn, up to
// the first it refuses; false when one was refused.
template <class Visit>
bool EachComponent(std::string_view whole, Visit visit) {
    for (size_t start = 0; start <= whole.size();) {
        size_t end = whole.find('/', start);
        if (end == std::string_view::npos) end = whole.size();
        if (!visit(whole.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

// A plain relative path, '\\' read as '/': true (with the path to hand to
// the kernel in *text, which points into `path` itself or into *copy when a
// '\\' had to be turned) unless it is empty or absolute or holds an empty,
// "." or ".." component or a ':'. Most paths are checked in place: the open
// of every loose file passes here.
bool PlainRelative(const char* path, std::string* copy, const char** text) {
    *text = path;
    if (strchr(path, '\\') != nullptr) {
        *copy = path;
        for (char& c : *copy) {
            if (c == '\\') c = '/';
        }
        *text = copy->c_str();
    }
    const std::string_view whole(*text);
    if (whole.empty() || whole[0] == '/') return false;
    return EachComponent(whole, [](std::string_view part) {
        return !part.empty() && part != "." && part != ".." &&
               part.find(':') == std::string_view::npos;
    });
}

// The components of a path PlainRelative accepted, for the walk one folder
// at a time.
std::vector<std::string> Components(const char* text) {
    std::vector<std::string> parts;
    EachComponent(text, [&](std::string_view part) {
        parts.emplace_back(part);
        return true;
    });
    return parts;
}

int OpenFlags(unsigned flags) {
    int result = O_RDONLY;
    if ((flags & 3u) == kBeneathWrite) result = O_WRONLY;
    if ((flags & 3u) == kBeneathReadWrite) result = O_RDWR;
    if ((flags & kBeneathTruncate) != 0) result |= O_TRUNC;
    return result;
}

// One call that refuses to resolve outside the folder or through any link;
// -1 with ENOSYS where the kernel lacks it. `mode` is given with O_CREAT.
int OpenAt2Beneath(int dir, const char* relative, int flags) {
#ifdef SYS_openat2
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    if ((flags & O_CREAT) != 0) how.mode = 0644;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return static_cast<int>(syscall(SYS_openat2, dir, relative, &how, sizeof(how)));
#else
    (void)dir;
    (void)relative;
    (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}

int Fail(int fd, int error) {
    if (fd >= 0) close(fd);
    errno = error;
    return -1;
}

// Only plain files are answered: a device, pipe or socket planted at the
// path is refused (the non-blocking open never waits on one).
// The file's size goes to *size when asked for.
int CheckRegular(int fd, uint64_t* size) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return Fail(fd, errno);
    if (!S_ISREG(st.st_mode)) return Fail(fd, EINVAL);
    if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
    return fd;
}

// The folder `name` in `dir`, never through a link; with `create` it is made
// only when the open answers that it is not there, so that a folder that
// exists costs one call and takes no lock of its parent.
int OpenFolderAt(int dir, const char* name, bool create) {
    const int flags = O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC;
    int next = openat(dir, name, flags);
    if (next >= 0 || !create || errno != ENOENT) return next;
    if (mkdirat(dir, name, 0755) != 0 && errno != EEXIST) return -1;
    next = openat(dir, name, flags);
    return next;
}

// From the root's descriptor down to the folder of the last component, one
// folder at a time and never through a link (made when missing with
// `create`). Takes the root descriptor; answers the folder's, or -1.
int WalkToParent(int dir, const std::vector<std::string>& parts, bool create) {
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next = OpenFolderAt(dir, parts[i].c_str(), create);
        const int error = errno;
        close(dir);
        if (next < 0) return Fail(-1, error);
        dir = next;
    }
    return dir;
}

// The last component in its folder, never through a link. A file made by
// this call is plain (and empty); one that was there already is checked.
int OpenLastAt(int dir, const std::string& name, int openFlags, bool create, uint64_t* size) {
    const int flags = openFlags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (create) {
        const int fd = openat(dir, name.c_str(), flags | O_CREAT | O_EXCL, 0644);
        if (fd >= 0 && size != nullptr) *size = 0;
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    const int fd = openat(dir, name.c_str(), flags);
    return fd < 0 ? -1 : CheckRegular(fd, size);
}

// One openat2 beneath the root (with `create` the file is made by it when
// its folders exist); -1 with errno, ENOSYS or EPERM where the kernel or a
// sandbox refuses the call itself.
int OpenWholePath(int root, const char* relative, int openFlags, bool create, uint64_t* size) {
    if (create) {
        const int fd = OpenAt2Beneath(root, relative, openFlags | O_NONBLOCK | O_CREAT | O_EXCL);
        if (fd >= 0 && size != nullptr) *size = 0;
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    const int fd = OpenAt2Beneath(root, relative, openFlags | O_NONBLOCK);
    return fd < 0 ? -1 : CheckRegular(fd, size);
}

}  // namespace

int OpenParentBeneath(const char* root, const char* relative, bool create, std::string* name) {
    std::string copy;
    const char* text = nullptr;
    if (!PlainRelative(relative, &copy, &text)) return Fail(-1, EINVAL);
    const std::vector<std::string> parts = Components(text);
    const int dir = open(root, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (dir < 0) return -1;
    *name = parts.back();
    return WalkToParent(dir, parts, create);
}

int OpenBeneathAt(int root, const char* relative, unsigned flags, bool create, uint64_t* size) {
    std::string copy;
    const char* text = nullptr;
    if (!PlainRelative(relative, &copy, &text)) return Fail(-1, EINVAL);
    const int openFlags = OpenFlags(flags);
    const int fd = OpenWholePath(root, text, openFlags, create, size);
    if (fd >= 0) return fd;
    // A missing folder on the way is made one folder at a time; a kernel
    // without the call is answered the same way, never following a link.
    const bool walk = errno == ENOSYS || errno == EPERM || (create && errno == ENOENT);
    if (!walk) return -1;
    const std::vector<std::string> parts = Components(text);
    const int top = dup(root);
    if (top < 0) return -1;
    const int dir = WalkToParent(top, parts, create);
    if (dir < 0) return -1;
    const int file = OpenLastAt(dir, parts.back(), openFlags, create, size);
    const int error = errno;
    close(dir);
    return file >= 0 ? file : Fail(-1, error);
}

int OpenFolder(const char* path) {
    return open(path, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
}

int OpenBeneath(const char* root, const char* relative, unsigned flags, bool create) {
    std::string copy;
    const char* text = nullptr;
    if (!PlainRelative(relative, &copy, &text)) return Fail(-1, EINVAL);
    const int dir = OpenFolder(root);
    if (dir < 0) return -1;
    const int fd = OpenBeneathAt(dir, relative, flags, create);
    const int error = errno;
    close(dir);
    return fd >= 0 ? fd : Fail(-1, error);
}

bool EntryExistsAt(int dir, const char* name) {
    struct stat st {};
    return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int RemoveEntryAt(int dir, const char* name) {
    return unlinkat(dir, name, 0) == 0 || errno == ENOENT ? 0 : errno;
}

bool DescriptorSize(int fd, uint64_t* size) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool FolderRemoved(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_nlink == 0;
}

namespace {

bool CopyByReading(int in, int out) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        ssize_t done = 0;
        while (done < n) {
            const ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
    }
}

}  // namespace

bool CopyDescriptor(int in, int out) {
    // The kernel copies within the page cache (or shares the extents where
    // the file system can) without the bytes passing through here; where it
    // cannot copy between these two files the bytes are read and written.
    // A file system that answers nothing for a file with bytes (some
    // pseudo-files do) is read the plain way too, from where it stands.
    bool copied = false;
    for (;;) {
        const ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
        if (n > 0) {
            copied = true;
            continue;
        }
        if (n == 0) return copied || CopyByReading(in, out);
        if (errno == EINTR) continue;
        const bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                                 errno == EOPNOTSUPP || errno == EPERM || errno == EBADF;
        return !copied && unsupported && CopyByReading(in, out);
    }
}

void CloseDescriptor(int fd) {
    const int error = errno;
    close(fd);
    errno = error;
}

}  // namespace platform
