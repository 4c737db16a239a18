#include "platform/access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <cerrno>

#include "platform/errors.h"

namespace platform {
namespace {

bool IsProgram(const struct stat& st) {
    return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

uint32_t Chmod(const std::string& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) return Win32ErrorFromErrnoForPath(errno, path.c_str());
    return kErrorSuccess;
}

}  // namespace

bool CheckAccess(const std::string& path) {
    if (path.empty()) return false;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    const int want = S_ISDIR(st.st_mode) ? (R_OK | W_OK | X_OK) : (R_OK | W_OK);
    return ::faccessat(AT_FDCWD, path.c_str(), want, AT_EACCESS) == 0;
}

uint32_t GrantOwnerAccess(const std::string& path) {
    struct stat st;
    if (path.empty()) return kErrorInvalidParameter;
    if (::stat(path.c_str(), &st) != 0) return Win32ErrorFromErrnoForPath(errno, path.c_str());
    mode_t mode = st.st_mode & 07777;
    mode |= S_IRUSR | S_IWUSR;
    if (S_ISDIR(st.st_mode) || IsProgram(st)) mode |= S_IXUSR;
    mode &= ~static_cast<mode_t>(S_IWOTH);
    return Chmod(path, mode);
}

uint32_t ResetAccess(const std::string& path) {
    return SetAccessExactly(path, true, true);
}

uint32_t SetAccessExactly(const std::string& path, bool owner, bool others_read) {
    struct stat st;
    if (path.empty()) return kErrorInvalidParameter;
    if (::stat(path.c_str(), &st) != 0) return Win32ErrorFromErrnoForPath(errno, path.c_str());
    const bool exec = S_ISDIR(st.st_mode) || IsProgram(st);
    mode_t mode = 0;
    if (owner) mode |= exec ? 0700 : 0600;
    if (others_read) mode |= exec ? 0055 : 0044;
    // Extended lists go first: setting the mode afterwards leaves only the mode.
    for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
        if (::removexattr(path.c_str(), name) != 0 && errno != ENODATA && errno != ENOTSUP &&
            errno != EOPNOTSUPP && !(errno == EACCES && !S_ISDIR(st.st_mode)))
            return Win32ErrorFromErrnoForPath(errno, path.c_str());
    }
    return Chmod(path, mode);
}

}  // namespace platform
