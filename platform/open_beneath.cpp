#include "platform/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {
namespace {

// The components of a plain relative path; false for an empty or absolute
// path and for empty, "." and ".." components.
bool SplitRelative(const char* path, std::vector<std::string>* parts) {
    std::string text = path;
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    if (text.empty() || text[0] == '/') return false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.find(':') != std::string::npos)
            return false;
        parts->push_back(part);
        start = end + 1;
    }
    return true;
}

int OpenFlags(unsigned flags) {
    int result = O_RDONLY;
    if ((flags & 3u) == kBeneathWrite) result = O_WRONLY;
    if ((flags & 3u) == kBeneathReadWrite) result = O_RDWR;
    if ((flags & kBeneathTruncate) != 0) result |= O_TRUNC;
    return result;
}

// One call that refuses to resolve outside the folder or through any link;
// -1 with ENOSYS where the kernel lacks it.
int OpenAt2Beneath(int dir, const std::string& relative, int flags) {
#ifdef SYS_openat2
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return static_cast<int>(syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof(how)));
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
int CheckRegular(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return Fail(fd, errno);
    if (!S_ISREG(st.st_mode)) return Fail(fd, EINVAL);
    return fd;
}

// From the root's descriptor down to the folder of the last component, one
// folder at a time and never through a link (made when missing with
// `create`). Takes the root descriptor; answers the folder's, or -1.
int WalkToParent(int dir, const std::vector<std::string>& parts, bool create) {
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (create && mkdirat(dir, parts[i].c_str(), 0755) != 0 && errno != EEXIST)
            return Fail(dir, errno);
        const int next =
            openat(dir, parts[i].c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC);
        const int error = errno;
        close(dir);
        if (next < 0) return Fail(-1, error);
        dir = next;
    }
    return dir;
}

}  // namespace

int OpenParentBeneath(const char* root, const char* relative, bool create, std::string* name) {
    std::vector<std::string> parts;
    if (!SplitRelative(relative, &parts)) return Fail(-1, EINVAL);
    const int dir = open(root, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (dir < 0) return -1;
    *name = parts.back();
    return WalkToParent(dir, parts, create);
}

int OpenBeneath(const char* root, const char* relative, unsigned flags, bool create) {
    std::vector<std::string> parts;
    if (!SplitRelative(relative, &parts)) return Fail(-1, EINVAL);
    int dir = open(root, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (dir < 0) return -1;
    const int openFlags = OpenFlags(flags);
    if (!create) {
        std::string joined;
        for (const std::string& part : parts) joined += (joined.empty() ? "" : "/") + part;
        const int fd = OpenAt2Beneath(dir, joined, openFlags | O_NONBLOCK);
        if (fd >= 0) {
            close(dir);
            return CheckRegular(fd);
        }
        if (errno != ENOSYS && errno != EPERM) return Fail(dir, errno);
    }
    // Component by component, never following a link.
    dir = WalkToParent(dir, parts, create);
    if (dir < 0) return -1;
    const int fd =
        openat(dir, parts.back().c_str(),
               openFlags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    const int error = errno;
    close(dir);
    if (fd < 0) return Fail(-1, error);
    return CheckRegular(fd);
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

bool CopyDescriptor(int in, int out) {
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

void CloseDescriptor(int fd) {
    const int error = errno;
    close(fd);
    errno = error;
}

}  // namespace platform
