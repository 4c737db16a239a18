#include "platform/access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <cerrno>
#include <string>

#include "platform/errors.h"

namespace platform {
namespace {

bool IsProgram(const struct stat& st) {
    return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// The path's own object, held open without following a symbolic link at its
// end, so that a repair changes exactly the object it examined: a link put in
// place of a file cannot turn a repair (often made with administrator rights)
// into a change of the file the link points to. Needs no right on the object
// itself, so an object without any rights can still be repaired.
class Object {
public:
    explicit Object(const std::string& path) {
        if (path.empty()) {
            error_ = kErrorInvalidParameter;
            return;
        }
        fd_ = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0 || ::fstat(fd_, &st_) != 0) {
            error_ = Win32ErrorFromErrnoForPath(errno, path.c_str());
        } else if (S_ISLNK(st_.st_mode)) {
            error_ = kErrorCantResolveFilename;
        } else {
            proc_path_ = "/proc/self/fd/" + std::to_string(fd_);
        }
    }
    ~Object() {
        if (fd_ >= 0) ::close(fd_);
    }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // 0 when the object is open and is no symbolic link, else the Win32 code.
    uint32_t error() const { return error_; }
    const struct stat& status() const { return st_; }

    uint32_t Chmod(mode_t mode) const {
        // Through the descriptor's own name: it reaches the opened object.
        return ::chmod(proc_path_.c_str(), mode) == 0 ? kErrorSuccess : Win32ErrorFromErrno(errno);
    }
    int RemoveXattr(const char* name) const { return ::removexattr(proc_path_.c_str(), name); }

private:
    int fd_ = -1;
    struct stat st_ {};
    uint32_t error_ = kErrorSuccess;
    std::string proc_path_;
};

}  // namespace

bool CheckAccess(const std::string& path) {
    if (path.empty()) return false;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    const int want = S_ISDIR(st.st_mode) ? (R_OK | W_OK | X_OK) : (R_OK | W_OK);
    return ::faccessat(AT_FDCWD, path.c_str(), want, AT_EACCESS) == 0;
}

uint32_t GrantOwnerAccess(const std::string& path) {
    const Object object(path);
    if (object.error()) return object.error();
    const struct stat& st = object.status();
    mode_t mode = st.st_mode & 07777;
    mode |= S_IRUSR | S_IWUSR;
    if (S_ISDIR(st.st_mode) || IsProgram(st)) mode |= S_IXUSR;
    mode &= ~static_cast<mode_t>(S_IWOTH);
    return object.Chmod(mode);
}

uint32_t SetAccessExactly(const std::string& path, bool owner, bool others_read) {
    const Object object(path);
    if (object.error()) return object.error();
    const struct stat& st = object.status();
    const bool exec = S_ISDIR(st.st_mode) || IsProgram(st);
    mode_t mode = 0;
    if (owner) mode |= exec ? 0700 : 0600;
    if (others_read) mode |= exec ? 0055 : 0044;
    // Extended lists go first: setting the mode afterwards leaves only the mode.
    for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
        if (object.RemoveXattr(name) != 0 && errno != ENODATA && errno != ENOTSUP &&
            errno != EOPNOTSUPP && !(errno == EACCES && !S_ISDIR(st.st_mode)))
            return Win32ErrorFromErrnoForPath(errno, path.c_str());
    }
    return object.Chmod(mode);
}

uint32_t MarkAsProgram(const std::string& path) {
    const Object object(path);
    if (object.error()) return object.error();
    const struct stat& st = object.status();
    if (!S_ISREG(st.st_mode)) return kErrorAccessDenied;
    mode_t mode = st.st_mode & 07777;
    if (mode & S_IRUSR) mode |= S_IXUSR;
    if (mode & S_IRGRP) mode |= S_IXGRP;
    if (mode & S_IROTH) mode |= S_IXOTH;
    return object.Chmod(mode);
}

}  // namespace platform
