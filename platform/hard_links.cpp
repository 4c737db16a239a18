#include "platform/hard_links.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/errors.h"

namespace platform {
namespace {

LinkFailure Classify(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return LinkFailure::kNotFound;
        case EACCES:
            return LinkFailure::kAccessDenied;
        case ENOSPC:
        case EDQUOT:
            return LinkFailure::kDiskFull;
        default:  // EXDEV, EPERM, EMLINK, ENOTSUP and the rest
            return LinkFailure::kUnsupported;
    }
}

bool DeviceOfNearestDirectory(const char* path, dev_t* device) {
    std::string p = path;
    for (;;) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            *device = st.st_dev;
            return true;
        }
        const size_t slash = p.find_last_of('/');
        if (slash == std::string::npos)
            p = ".";
        else if (slash == 0)
            p = "/";
        else
            p.resize(slash);
        if (p == "/" || p == ".") {
            if (::stat(p.c_str(), &st) != 0) return false;
            *device = st.st_dev;
            return true;
        }
    }
}

std::atomic<uint32_t> g_counter{0};

}  // namespace

LinkFailure CreateHardLink(const char* newPath, const char* existing, uint32_t* error) {
    *error = 0;
    // Where nothing has the name yet, the link is made under it at once (a
    // link never replaces nor follows what is at its new name).
    if (::link(existing, newPath) == 0) return LinkFailure::kNone;
    int err = errno;
    if (err != EEXIST) {
        *error = Win32ErrorFromErrnoForPath(err, existing);
        return Classify(err);
    }
    // The name is a link of the file already: nothing to replace (a rename
    // between two links of one file would do nothing and leave the
    // temporary name behind).
    if (IsSameFile(newPath, existing)) return LinkFailure::kNone;
    // Something else has the name: a link under a temporary name replaces it
    // by a rename, so the name is never missing and a symbolic link planted
    // there is replaced, not followed.
    std::string temporary = newPath;
    const size_t slash = temporary.find_last_of('/');
    temporary = (slash == std::string::npos ? std::string() : temporary.substr(0, slash + 1)) +
                ".link-" + std::to_string(::getpid()) + "-" + std::to_string(++g_counter);
    if (::link(existing, temporary.c_str()) != 0) {
        err = errno;
        *error = Win32ErrorFromErrnoForPath(err, existing);
        return Classify(err);
    }
    if (::rename(temporary.c_str(), newPath) != 0) {
        err = errno;
        ::unlink(temporary.c_str());
        *error = Win32ErrorFromErrnoForPath(err, newPath);
        return Classify(err);
    }
    return LinkFailure::kNone;
}

uint32_t LinkCountOf(int fd, uint64_t* count) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Win32ErrorFromErrno(errno);
    *count = st.st_nlink;
    return kErrorSuccess;
}

bool IsSameFile(const char* a, const char* b) {
    struct stat sa {
    }, sb{};
    if (::lstat(a, &sa) != 0 || ::lstat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool OnSameVolume(const char* a, const char* b) {
    dev_t da = 0, db = 0;
    if (!DeviceOfNearestDirectory(a, &da) || !DeviceOfNearestDirectory(b, &db)) return false;
    return da == db;
}

}  // namespace platform
