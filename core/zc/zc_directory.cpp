/*
 * Carries out file and directory operations with POSIX calls and answers Win32 codes. A caller's
 * path is first turned into its native form, and a failing errno is translated together with the
 * path it belongs to, because a missing name and a missing parent folder give different codes. The
 * directory iterator keeps its stream and the current name between calls: Open starts a scan, Next
 * advances it, and Close ends it.
 */
#include "core/zc/zc_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/zc/zc_path.h"
#include "platform/errors.h"
#include "platform/file_ops.h"

namespace {

DIR* Stream(void* handle) {
    return static_cast<DIR*>(handle);
}

std::string NativePath(const char* path) {
    return platform::SystemPath(path);
}

int32_t ErrorFor(int err, const std::string& path) {
    return static_cast<int32_t>(platform::Win32ErrorFromErrnoForPath(err, path.c_str()));
}

int64_t Nanoseconds(const struct statx_timestamp& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// UTF-16 units of a UTF-8 text: one per character, two above U+FFFF.
size_t Utf16Length(const char* text) {
    size_t units = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        // Continuation bytes (10xxxxxx) add nothing, and a lead byte from 0xF0 up starts a
        // four-byte character, which needs a surrogate pair. One ASCII letter followed by one such
        // character counts 1 + 2 = 3 units from 5 bytes.
        if ((*p & 0xC0) != 0x80) units += (*p >= 0xF0) ? 2 : 1;
    }
    return units;
}

}  // namespace

// stat follows symbolic links, so a link to a file counts as a file and a dangling link as absent.
// A null path answers false.
bool zcFileExists(const char* path) {
    struct stat st;
    return path && ::stat(NativePath(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool zcDirectoryExists(const char* path) {
    struct stat st;
    return path && ::stat(NativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int32_t zcDeleteFile(const char* path) {
    if (!path) return platform::kErrorInvalidParameter;
    std::string native = NativePath(path);
    if (::unlink(native.c_str()) == 0) return 0;
    int32_t error = ErrorFor(errno, native);
    // Only access denied can be cured by changing the mode; any other error is final.
    if (error != platform::kErrorAccessDenied) return error;
    struct stat st;
    // lstat looks at the name itself. chmod would follow a symbolic link and change the mode of
    // its target, so only a regular file gets the owner's write bit, for example 0444 becomes
    // 0644.
    if (::lstat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        ::chmod(native.c_str(), (st.st_mode & 07777) | S_IWUSR);
    if (::unlink(native.c_str()) == 0) return 0;
    return ErrorFor(errno, native);
}

int32_t zcMoveFile(const char* from, const char* to) {
    if (!from || !to) return platform::kErrorInvalidParameter;
    std::string source = NativePath(from), target = NativePath(to);
    int err = platform::RenameNoReplace(source.c_str(), target.c_str());
    if (err == 0) return 0;
    // A missing name is the source's when it is gone, else the target's
    // folder is missing.
    struct stat st;
    // ENOENT alone does not tell which name is at fault. If the source is still there, the error
    // is worked out from the target path, so a missing target folder is reported as such.
    if (err == ENOENT && ::lstat(source.c_str(), &st) == 0) return ErrorFor(err, target);
    return ErrorFor(err, source);
}

int32_t zcCopyFile(const char* from, const char* to) {
    if (!from || !to) return platform::kErrorInvalidParameter;
    std::string source = NativePath(from), target = NativePath(to);
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return ErrorFor(errno, source);
    struct stat st, existing;
    if (::fstat(in, &st) != 0) {
        // errno is saved first because close may overwrite it.
        int err = errno;
        ::close(in);
        return ErrorFor(err, source);
    }
    // Opening a directory read-only succeeds on Linux, so it has to be turned away here, as access
    // denied.
    if (S_ISDIR(st.st_mode)) {
        ::close(in);
        return ErrorFor(EACCES, source);
    }
    // Copying a file onto itself would truncate it before reading.
    if (::stat(target.c_str(), &existing) == 0 && existing.st_dev == st.st_dev &&
        existing.st_ino == st.st_ino) {
        ::close(in);
        return platform::kErrorSharingViolation;
    }
    // O_TRUNC empties an existing target at once, which is why the source checks and the same-file
    // test come before this open.
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        int err = errno;
        ::close(in);
        return ErrorFor(err, target);
    }
    int32_t result = 0;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = ErrorFor(errno, source);
            break;
        }
        if (n == 0) break;
        // write may take fewer bytes than asked, so done tracks the progress through the buffer.
        // If 65536 bytes were read and 40000 written, the next call offers the remaining 25536.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                result = w < 0 ? ErrorFor(errno, target)
                               : static_cast<int32_t>(platform::kErrorDiskFull);
                break;
            }
            done += w;
        }
        if (result) break;
    }
    // The mode given to open is cut by the umask and ignored for an existing target, so the
    // source's permission bits are set explicitly once all data is written.
    if (result == 0) ::fchmod(out, st.st_mode & 07777);
    // close can report a write error that was delayed until now. It replaces the result only when
    // no earlier error is held.
    if (::close(out) != 0 && result == 0) result = ErrorFor(errno, target);
    ::close(in);
    return result;
}

int32_t zcGetFileInfo(const char* path, zcFileInfo* out) {
    if (!path || !out) return platform::kErrorInvalidParameter;
    std::string native = NativePath(path);
    struct statx sx;
    if (::statx(AT_FDCWD, native.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return ErrorFor(errno, native);
    bool directory = S_ISDIR(sx.stx_mode);
    // Trailing slashes are stepped over before the component is measured: for "/a/.b//" end stops
    // just after ".b" and name at its dot. The names "." and ".." are not treated as hidden.
    const char* name = native.c_str() + native.size();
    while (name > native.c_str() && name[-1] == '/') --name;  // the last component
    const char* end = name;
    while (name > native.c_str() && name[-1] != '/') --name;
    out->flags = 0;
    if (directory) out->flags |= zcFileInfo::kDirectory;
    if (end > name && name[0] == '.' && !(end - name == 1) && !(end - name == 2 && name[1] == '.'))
        out->flags |= zcFileInfo::kHidden;
    // Only the owner's write bit counts, whatever rights the calling process has.
    if (!(sx.stx_mode & S_IWUSR)) out->flags |= zcFileInfo::kReadOnly;
    out->size = directory ? 0 : sx.stx_size;
    // Not every file system records a birth time. When the mask lacks it, the time of the last
    // status change stands in.
    out->creationTime = Nanoseconds((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime);
    out->lastAccessTime = Nanoseconds(sx.stx_atime);
    out->lastWriteTime = Nanoseconds(sx.stx_mtime);
    return 0;
}

int32_t zcCreateDirectoryRecursive(const char* path) {
    if (!path || !path[0]) return platform::kErrorInvalidParameter;
    std::string native = NativePath(path);
    // The walk starts after the root: "/" of a rooted path, "X:/" of a drive form;
    // a network path ("//server/...") does not create its server name.
    size_t start = 0;
    // For "/a/b" start is 1; for "X:/a" the slash is at index 2, so start is 3. A relative path
    // keeps 0.
    if (zcPathIsAbsolute(path)) start = native[0] == '/' ? 1 : native.find('/') + 1;
    if (native.size() > 1 && native[0] == '/' && native[1] == '/') {
        // In "//server/share" the next slash is at index 8, so start is 9. With a server name
        // alone start is the whole length, leaving no component to create.
        const size_t server = native.find('/', 2);
        start = server == std::string::npos ? native.size() : server + 1;
    }
    std::string failed;
    const int err = platform::MakeDirectoryPath(native, start, 0777, &failed);
    if (err == EEXIST) return static_cast<int32_t>(platform::kErrorAlreadyExists);
    return err == 0 ? 0 : ErrorFor(err, failed);
}

int32_t zcRemoveDirectory(const char* path) {
    if (!path) return platform::kErrorInvalidParameter;
    std::string native = NativePath(path);
    return ::rmdir(native.c_str()) == 0 ? 0 : ErrorFor(errno, native);
}

int32_t zcGetCurrentDirectory(char* out) {
    char buffer[4096];
    if (!::getcwd(buffer, sizeof buffer))
        return errno == ERANGE ? static_cast<int32_t>(platform::kErrorInsufficientBuffer)
                               : static_cast<int32_t>(platform::Win32ErrorFromErrno(errno));
    // The length must stay below the buffer size so that the copy and its terminator fit in out,
    // which the caller must provide at that size.
    if (Utf16Length(buffer) >= kZcPathBufferSize || std::strlen(buffer) >= kZcPathBufferSize)
        return platform::kErrorInsufficientBuffer;
    std::strcpy(out, buffer);
    zcPathNormalize(out, out);
    return 0;
}

// An earlier scan is closed first, so one iterator can be reused. After a failure the handle is
// null and Next answers false.
int32_t zcDirectoryIterator::Open(const char* directory) {
    Close();
    if (!directory) return platform::kErrorInvalidParameter;
    if (Utf16Length(directory) > 32767) return platform::kErrorInvalidParameter;
    std::string native = NativePath(directory);
    if (native.empty()) native.push_back('.');  // the current directory
    handle_ = ::opendir(native.c_str());
    name_[0] = '\0';
    if (!handle_) return ErrorFor(errno, native);
    return 0;
}

bool zcDirectoryIterator::Next(zcDirectoryEntry* out) {
    if (!handle_) return false;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(Stream(handle_));
        if (!e) return false;
        size_t length = std::strlen(e->d_name);
        if (length >= sizeof name_) return false;  // a name the entry cannot hold ends the scan
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // The system may overwrite its entry on the next readdir, so the name is copied into the
        // iterator, and out->name points at that copy.
        std::memcpy(name_, e->d_name, length + 1);
        bool directory = e->d_type == DT_DIR;
        // Some file systems do not supply the type. The entry is then examined relative to the
        // open directory, without following links, so that a link to a directory still answers
        // false.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            directory =
                ::fstatat(::dirfd(Stream(handle_)), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode);
        }
        out->name = name_;
        out->isDirectory = directory;
        return true;
    }
}

// Clearing the handle makes a repeated Close harmless, as when the destructor runs after an
// explicit one.
void zcDirectoryIterator::Close() {
    if (handle_) ::closedir(Stream(handle_));
    handle_ = nullptr;
}
