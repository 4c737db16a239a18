#include "core/file/win32_layer.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/file/file_errors.h"
#include "core/file/preallocation.h"
#include "core/file/tree_removal.h"
#include "core/time/time.h"
#include "platform/elevation.h"
#include "platform/errors.h"
#include "platform/file_ops.h"

namespace Korvalen::File {

namespace Win32 {
namespace {

using Detail::Record;
using Detail::SetCode;
using Detail::SetSystemError;

// 1970-01-01 as a FILETIME (100-ns units since 1601).
constexpr uint64_t kFileTimeOf1970 = 116444736000000000ull;

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// A path in the system's form: '\' turned into '/'.
class SystemPath {
public:
    // False for a null path or one longer than the layer's buffer.
    bool Set(const char* path) {
        if (!path) return false;
        size_t length = std::strlen(path);
        if (length >= kPathBufferSize) return false;
        for (size_t i = 0; i <= length; ++i) text_[i] = path[i] == '\\' ? '/' : path[i];
        return true;
    }
    const char* c_str() const { return text_; }

private:
    char text_[kPathBufferSize];
};

// The failure of a path that could not be put into system form.
bool FailPath(const char* path, int32_t code) {
    SetSystemError(path ? platform::kErrorFilenameExcedRange : platform::kErrorInvalidParameter);
    SetCode(code);
    return false;
}

bool FailErrno(int err, const char* path, int32_t code) {
    SetSystemError(path ? platform::Win32ErrorFromErrnoForPath(err, path)
                        : platform::Win32ErrorFromErrno(err));
    SetCode(code);
    return false;
}

bool ValidFile(const FileRecord* file) {
    return file && file->handle >= 0;
}

const char* NameOf(const FileRecord* file) {
    return file && file->name ? file->name : "";
}

int64_t TimeOf(const struct statx_timestamp& ts) {
    // Through FILETIME, the unit file times are kept in.
    int64_t units = static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
    return Time::FromFileTime(static_cast<uint64_t>(units + static_cast<int64_t>(kFileTimeOf1970)));
}

struct timespec TimespecOf(int64_t time) {
    int64_t units =
        static_cast<int64_t>(Time::ToFileTime(time)) - static_cast<int64_t>(kFileTimeOf1970);
    int64_t seconds = units / 10000000, rest = units % 10000000;
    if (rest < 0) {
        rest += 10000000;
        --seconds;
    }
    struct timespec ts;
    ts.tv_sec = seconds;
    ts.tv_nsec = rest * 100;
    return ts;
}

constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

int StatPath(const char* path, struct statx& st) {
    return ::statx(AT_FDCWD, path, AT_STATX_SYNC_AS_STAT, kStatxMask, &st) == 0 ? 0 : errno;
}

int StatFd(int fd, struct statx& st) {
    return ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, kStatxMask, &st) == 0 ? 0 : errno;
}

// Fills everything but the name.
void FillInfo(const struct statx& st, const char* name, FileInfo& info, bool keepSize) {
    const bool directory = S_ISDIR(st.stx_mode);
    if (!keepSize) info.size = directory ? 0 : st.stx_size;
    info.allocatedSize = directory ? 0 : st.stx_blocks * 512;
    info.attributes = TranslateAttributes(st, name);
    info.lastWriteTime = TimeOf(st.stx_mtime);
    info.lastAccessTime = TimeOf(st.stx_atime);
    info.creationTime = (st.stx_mask & STATX_BTIME) ? TimeOf(st.stx_btime) : info.lastWriteTime;
    info.kind = directory ? kPathDirectory : kPathFile;
    info.regular = (info.attributes & kAttributeRegular) ? 1 : 0;
}

// File systems that cannot keep holes in files.
bool VolumeSupportsSparse(const struct statfs& st) {
    switch (static_cast<unsigned long>(st.f_type)) {
        case MSDOS_SUPER_MAGIC:
        case 0x2011BAB0UL:  // exFAT
        case ISOFS_SUPER_MAGIC:
        case SQUASHFS_MAGIC:
        case RAMFS_MAGIC:
            return false;
        default:
            return true;
    }
}

// The global stack, for the steps the layer runs through the public path
// (so that a layer above sees them too).
bool DispatchGlobal(OpParams& request) {
    Stack global;
    Stack::AcquireGlobal(global);
    return Stack::Dispatch(global, request);
}

OpParams Request(Slot slot) {
    OpParams r{};
    r.operation = OperationCode(slot);
    return r;
}

// ---- hooks ----

using ReadHook = bool (*)(FileRecord*, void*, const uint64_t*, uint32_t*);
using WriteHook = bool (*)(FileRecord*, const void*, const uint64_t*, uint32_t*);

// Installed before any thread can call them; nothing replaces them later.
constinit ReadHook g_readHook = &ReadFileAt;
constinit WriteHook g_writeHook = &WriteFileAt;

// ---- opening ----

platform::ShareLock ShareLockOf(uint32_t mode) {
    return TranslateOpenMode(mode).exclusive ? platform::ShareLock::kExclusive
                                             : platform::ShareLock::kShared;
}

// Opens (and share-locks, and truncates) a file; -1 with errno on failure.
// For a reopen, `previous` is the record whose descriptor is being replaced:
// its lock must not block its own replacement, and it gets the lock back when
// the new open is refused.
int OpenDescriptor(const char* systemPath, uint32_t mode, const FileRecord* previous = nullptr) {
    const SystemOpenMode how = TranslateOpenMode(mode);
    int fd = ::open(systemPath, how.flags, 0666);
    if (fd < 0) return -1;
    struct statx st;
    int err = StatFd(fd, st);
    if (err == 0 && S_ISDIR(st.stx_mode)) err = EISDIR;  // a folder is not a file to open
    if (err == 0) {
        if (previous) platform::UnlockShare(previous->handle);
        err = platform::LockShare(fd, ShareLockOf(mode));
        if (err != 0 && previous)
            platform::LockShare(previous->handle, ShareLockOf(previous->mode));
    }
    if (err == 0 && how.truncate && ::ftruncate(fd, 0) != 0) err = errno;
    if (err != 0) {
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// The Win32 code of a failed open: a held share lock is a sharing
// violation, and an existing file refused by create-new is "file exists".
uint32_t OpenFailure(int err, const char* path) {
    if (err == EWOULDBLOCK) return platform::kErrorSharingViolation;
    if (err == EEXIST) return platform::kErrorFileExists;
    return platform::Win32ErrorFromErrnoForPath(err, path);
}

// ---- slots ----

bool OpVolumeInformation(Stack&, OpParams& r) {
    SystemPath path;
    if (!path.Set(r.path)) return FailPath(r.path, kErrorInvalid);
    struct statfs st;
    if (::statfs(path.c_str(), &st) != 0) return FailErrno(errno, path.c_str(), kErrorInvalid);
    r.sparseSupported = VolumeSupportsSparse(st) ? 1 : 0;
    return true;
}

bool OpSetWorkingDirectory(Stack&, OpParams& r) {
    SystemPath path;
    if (!path.Set(r.path)) return FailPath(r.path, kErrorInvalid);
    if (::chdir(path.c_str()) != 0) return FailErrno(errno, path.c_str(), kErrorInvalid);
    return true;
}

bool OpClose(Stack&, OpParams& r) {
    FileRecord* file = r.file;
    if (!file) {
        SetCode(kErrorInvalid);
        return false;
    }
    if (file->handle >= 0) ::close(file->handle);
    Detail::Free(file);
    r.file = nullptr;
    return true;
}

bool OpReserved(Stack&, OpParams&) {
    SetCode(kErrorUnsupported);
    return false;
}

bool OpGetWorkingDirectory(Stack&, OpParams& r) {
    if (!r.textOutput || r.textOutputSize <= 0) {
        SetCode(kErrorInvalid);
        return false;
    }
    r.textOutput[0] = '\0';
    char cwd[kPathBufferSize];
    if (!::getcwd(cwd, sizeof(cwd))) return FailErrno(errno, nullptr, kErrorInvalid);
    size_t length = std::strlen(cwd);
    if (length >= static_cast<size_t>(r.textOutputSize)) {
        // A cut folder name would name another folder.
        SetSystemError(platform::kErrorInsufficientBuffer);
        SetCode(kErrorInvalid);
        return false;
    }
    std::memcpy(r.textOutput, cwd, length + 1);
    return true;
}

bool OpEnumerate(Stack&, OpParams& r) {
    if (!r.path || !r.enumerateCallback) {
        SetCode(kErrorInvalid);
        return false;
    }
    // The directory text handed to the callback ends with one separator of
    // the path's kind ('/' when it has none).
    char directory[512];
    size_t length = std::strlen(r.path);
    while (length > 1 && IsSeparator(r.path[length - 1])) --length;
    char separator = '/';
    for (size_t i = 0; i < length; ++i)
        if (IsSeparator(r.path[i])) {
            separator = r.path[i];
            break;
        }
    if (length + 2 >= sizeof(directory)) return FailPath(r.path, kErrorInvalid);
    std::memcpy(directory, r.path, length);
    if (length == 0 || !IsSeparator(directory[length - 1])) directory[length++] = separator;
    directory[length] = '\0';

    SystemPath path;
    path.Set(directory);
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return FailErrno(errno, path.c_str(), kErrorInvalid);
    bool result = true;
    while (struct dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        bool isDirectory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            isDirectory =
                ::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        DirectoryEntry item{directory, name, r.enumerateUser, static_cast<uint8_t>(isDirectory)};
        if (!r.enumerateCallback(&item)) {
            result = false;
            break;
        }
    }
    ::closedir(dir);
    return result;
}

bool OpPathKind(Stack&, OpParams& r) {
    SystemPath path;
    if (!path.Set(r.path)) return FailPath(r.path, kErrorInvalid);
    if (!r.info) r.info = &r.embeddedInfo;
    r.info->kind = PathKindOf(path.c_str());
    return true;
}

bool OpFlush(Stack&, OpParams& r) {
    if (!ValidFile(r.file)) {
        SetCode(kErrorInvalid);
        return false;
    }
    if (::fsync(r.file->handle) != 0) return FailErrno(errno, nullptr, kErrorInvalid);
    return true;
}

bool OpInformation(Stack&, OpParams& r) {
    if (r.file) {
        if (!ValidFile(r.file)) {
            SetCode(kErrorInvalid);
            return false;
        }
        r.file->RefreshInfo();
        r.info = &r.file->info;
        if (!r.info->name) r.info->name = r.file->name;
        return r.file->infoValid != 0;
    }
    if (!r.path) {
        SetCode(kErrorInvalid);
        return false;
    }
    SystemPath path;
    if (!path.Set(r.path)) return FailPath(r.path, kErrorInvalid);
    struct statx st;
    if (int err = StatPath(path.c_str(), st)) return FailErrno(err, path.c_str(), kErrorInvalid);
    if (!r.info) r.info = &r.embeddedInfo;
    FillInfo(st, path.c_str(), *r.info, false);
    r.info->name = nullptr;
    return true;
}

bool OpFreeSpace(Stack&, OpParams& r) {
    if (!r.path || !*r.path) {
        SetCode(kErrorInvalid);
        return false;
    }
    // The directory part of the path (through its last separator), or the
    // current folder for a bare name.
    const char* last = nullptr;
    for (const char* p = r.path; *p; ++p)
        if (IsSeparator(*p)) last = p;
    std::string directory = last ? std::string(r.path, last - r.path + 1) : std::string(".");
    if (directory.size() >= 260) return FailPath(r.path, kErrorInvalid);
    for (char& c : directory)
        if (c == '\\') c = '/';
    // A folder that does not exist yet lies on the volume of its nearest
    // existing ancestor.
    for (;;) {
        struct statvfs st;
        if (::statvfs(directory.c_str(), &st) == 0) {
            r.offset = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
            return true;
        }
        const int err = errno;
        while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
        const size_t slash = directory.rfind('/');
        if ((err != ENOENT && err != ENOTDIR) || directory == "/" || directory == ".")
            return FailErrno(err, nullptr, kErrorInvalid);
        directory = slash == std::string::npos ? "." : directory.substr(0, slash + 1);
    }
}

bool OpPosition(Stack&, OpParams& r) {
    if (!ValidFile(r.file)) {
        SetCode(kErrorInvalid);
        return false;
    }
    off_t position = ::lseek(r.file->handle, 0, SEEK_CUR);
    if (position < 0) return FailErrno(errno, nullptr, kErrorInvalid);
    r.offset = static_cast<uint64_t>(position);
    return true;
}

// Root prefixes as text: "C:" 2, "C:/x" 3, "//server/share/" through the
// separator after the share name, "/x" 1, anything else 0.
uint64_t RootLengthOf(const char* path) {
    const size_t length = std::strlen(path);
    if (length == 0) return 0;
    if (length >= 2 && path[1] == ':') return length >= 3 && IsSeparator(path[2]) ? 3 : 2;
    if (IsSeparator(path[0]) && length >= 2 && IsSeparator(path[1])) {
        size_t i = 2;
        while (i < length && !IsSeparator(path[i])) ++i;  // server name
        if (i >= length) return length + 1;
        ++i;
        while (i < length && !IsSeparator(path[i])) ++i;  // share name
        if (i >= length) return length + 1;
        return i + 1;
    }
    if (IsSeparator(path[0])) return 1;
    return 0;
}

bool OpRootLength(Stack&, OpParams& r) {
    if (!r.path) {
        SetCode(kErrorInvalid);
        return false;
    }
    r.offset = RootLengthOf(r.path);
    return true;
}

bool OpIsAbsolute(Stack&, OpParams& r) {
    const char* p = r.path;
    if (!p || !*p) return false;
    if (IsSeparator(p[0]) && IsSeparator(p[1])) return p[2] != '\0';
    if (((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':')
        return IsSeparator(p[2]) && p[3] != '\0';
    // A path from the root of this file system.
    return IsSeparator(p[0]);
}

bool OpIsReadOnly(Stack&, OpParams& r) {
    SystemPath path;
    if (!path.Set(r.path)) return FailPath(r.path, kErrorInvalid);
    struct statx st;
    if (int err = StatPath(path.c_str(), st)) return FailErrno(err, path.c_str(), kErrorInvalid);
    return (TranslateAttributes(st, path.c_str()) & kAttributeReadOnly) != 0;
}

bool OpAbsolutePath(Stack&, OpParams& r) {
    if (!r.path || !r.textOutput || r.textOutputSize <= 0) {
        SetCode(kErrorInvalid);
        return false;
    }
    r.textOutput[0] = '\0';
    std::string text;
    if (!IsSeparator(r.path[0])) {
        char cwd[kPathBufferSize];
        if (!::getcwd(cwd, sizeof(cwd))) return FailErrno(errno, nullptr, kErrorInvalid);
        text = cwd;
        text += '/';
    }
    text += r.path;
    // Resolve "." and ".." and empty segments as text (links are not followed).
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = start;
        while (end < text.size() && !IsSeparator(text[end])) ++end;
        std::string part = text.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string result;
    for (const auto& part : parts) result += "/" + part;
    // An empty path names the working directory; it has no last character.
    const size_t length = std::strlen(r.path);
    if (result.empty() || (length > 0 && IsSeparator(r.path[length - 1]))) result += '/';
    if (result.size() >= static_cast<size_t>(r.textOutputSize)) {
        SetSystemError(platform::kErrorInsufficientBuffer);
        SetCode(kErrorInvalid);
        return false;
    }
    std::memcpy(r.textOutput, result.c_str(), result.size() + 1);
    return true;
}

bool OpCreateDirectory(Stack&, OpParams& r) {
    if (!r.path) {
        SetCode(kErrorInvalid);
        return false;
    }
    const bool acl = r.acl != 0;
    std::string path(r.path);
    for (char& c : path)
        if (c == '\\') c = '/';
    auto fail = [&]() { return FailErrno(errno ? errno : ENOTDIR, path.c_str(), kErrorInvalid); };
    if (!r.recursive) return CreateOneDirectory(path.c_str(), acl) ? true : fail();

    // Walk up to the nearest existing directory, noting where the path was cut.
    std::vector<size_t> cuts;
    std::string prefix = path;
    bool createFirst = false;
    bool foundExisting = false;  // the last cut prefix is an existing directory
    for (;;) {
        const size_t slash = prefix.rfind('/');
        if (slash == std::string::npos) {
            createFirst = true;  // a relative path: its first component is missing too
            break;
        }
        if (slash == 0) break;  // the root: every cut prefix below it is missing
        prefix.resize(slash);
        cuts.push_back(slash);
        const PathKind kind = PathKindOf(prefix.c_str());
        if (kind == kPathDirectory) {
            foundExisting = true;
            break;
        }
        if (kind == kPathFile) {
            errno = ENOTDIR;
            return fail();
        }
    }
    errno = 0;
    if (createFirst && !CreateOneDirectory(prefix.c_str(), acl)) return fail();
    // Walk down: each cut prefix, shortest first, then the whole path.
    for (size_t i = cuts.size(); i-- > 0;) {
        // The shortest cut prefix exists already, or was just made as the first component.
        if (i + 1 == cuts.size() && (foundExisting || createFirst)) continue;
        if (!CreateOneDirectory(path.substr(0, cuts[i]).c_str(), acl)) return fail();
    }
    return CreateOneDirectory(path.c_str(), acl) ? true : fail();
}

bool OpMove(Stack&, OpParams& r) {
    SystemPath from, to;
    if (!from.Set(r.path)) return FailPath(r.path, kErrorInvalid);
    if (!to.Set(r.secondPath)) return FailPath(r.secondPath, kErrorInvalid);
    if (int err = platform::RenameNoReplace(from.c_str(), to.c_str()))
        return FailErrno(err, err == ENOENT ? from.c_str() : to.c_str(), kErrorInvalid);
    return true;
}

constexpr uint32_t kCopyChunk = 10 * 1024 * 1024;

bool OpCopy(Stack&, OpParams& r) {
    SystemPath from, to;
    if (!from.Set(r.path)) return FailPath(r.path, kErrorCopySource);
    if (!to.Set(r.secondPath)) return FailPath(r.secondPath, kErrorOpen);
    FileRecord* source = nullptr;
    FileRecord* target = nullptr;
    if (!Open(from.c_str(), kOpenExisting | kOpenShareRead | kOpenRead, &source)) {
        SetCode(kErrorCopySource);
        return false;
    }
    const uint32_t targetMode = r.overwrite ? (kOpenCreateAlways | kOpenWrite)
                                            : (kOpenCreateNew | kOpenCreateAlways | kOpenWrite);
    if (!Open(to.c_str(), targetMode, &target)) {
        Close(source);
        SetCode(kErrorOpen);
        return false;
    }
    FileInfo info{};
    bool ok = CopyInfo(source, &info);
    const uint64_t size = info.size;
    void* buffer = nullptr;
    if (ok && size > 0) {
        const size_t bufferSize = size < kCopyChunk ? static_cast<size_t>(size) : kCopyChunk;
        buffer = Detail::Allocate(bufferSize, false);
        if (!buffer) {
            SetSystemError(platform::kErrorNotEnoughMemory);
            SetCode(kErrorInvalid);
            ok = false;
        }
    }
    uint64_t offset = 0;
    while (ok && offset < size) {
        uint32_t count =
            static_cast<uint32_t>(size - offset < kCopyChunk ? size - offset : kCopyChunk);
        ok = ReadAt(source, buffer, offset, &count);
        if (ok && count == 0) {
            // The source ended before its size: it shrank while being copied.
            SetSystemError(platform::kErrorHandleEof);
            SetCode(kErrorRead);
            ok = false;
        }
        if (ok) ok = WriteAt(target, buffer, offset, &count);
        offset += count;
    }
    Detail::Free(buffer);
    Close(source);
    Close(target);
    if (!ok) Delete(to.c_str());
    return ok;
}

bool OpOpen(Stack&, OpParams& r) {
    uint32_t mode = r.mode;
    if ((mode & (kOpenPreallocateFast | kOpenPreallocateSlow)) && r.preallocation) {
        const bool reserved = PreallocatePath(r.path, mode, r.preallocation);
        const uint32_t status = r.preallocation->status;
        if (status == kPreallocationRequested || status == kPreallocationCancelled) return false;
        // The reservation made (or cut) the file; opening it again must keep
        // what was reserved, so the file is opened as it is now.
        if (reserved)
            mode = (mode & ~(kOpenCreateNew | kOpenCreateAlways | kOpenCreateAlwaysOther)) |
                   kOpenExisting;
    }
    SystemPath path;
    if (!path.Set(r.path)) {
        FailPath(r.path, kErrorOpen);
        Record(kErrorOpen, "Win32 Open (%d) - '%s'", platform::kErrorFilenameExcedRange,
               r.path ? r.path : "");
        return false;
    }
    const int fd = OpenDescriptor(path.c_str(), mode);
    if (fd < 0) {
        const uint32_t win32 = OpenFailure(errno, path.c_str());
        SetSystemError(win32);
        Record(kErrorOpen, "Win32 Open (%d) - '%s'", static_cast<int>(win32), path.c_str());
        return false;
    }
    FileRecord* file = r.file;
    if (!file) {
        const size_t nameSize = std::strlen(path.c_str()) + 1;
        file = static_cast<FileRecord*>(Detail::Allocate(sizeof(FileRecord) + nameSize, true));
        if (!file) {
            ::close(fd);
            SetSystemError(platform::kErrorNotEnoughMemory);
            Record(kErrorOpen, "Win32 Open (%d) - '%s'", platform::kErrorNotEnoughMemory,
                   path.c_str());
            return false;
        }
        char* name = reinterpret_cast<char*>(file + 1);
        std::memcpy(name, path.c_str(), nameSize);
        file->name = name;
    }
    file->handle = fd;
    file->mode = r.mode;
    file->infoValid = 0;
    file->info.name = file->name;
    file->RefreshInfo();
    r.file = file;
    if (r.mode & kOpenAppend) {
        OpParams seek = Request(kSlotSetPosition);
        seek.file = file;
        seek.offset = file->info.size;
        seek.origin = kOriginBegin;
        DispatchGlobal(seek);
    }
    return true;
}

bool OpRead(Stack&, OpParams& r) {
    return g_readHook(r.file, r.buffer, nullptr, &r.count);
}

bool OpReadAt(Stack&, OpParams& r) {
    return g_readHook(r.file, r.buffer, &r.offset, &r.count);
}

bool OpRemoveDirectory(Stack&, OpParams& r) {
    if (!r.path) {
        SetCode(kErrorInvalid);
        return false;
    }
    SystemPath path;
    if (!path.Set(r.path)) return FailPath(r.path, kErrorInvalid);
    if (!r.recursive) {
        if (::rmdir(path.c_str()) != 0) return FailErrno(errno, path.c_str(), kErrorInvalid);
        return true;
    }
    // The tree is walked by directory descriptors, so a directory swapped for
    // a link during the walk is never entered; a link given as the tree itself
    // is removed as a link.
    const int fd = OpenDirectoryNoFollow(path.c_str());
    if (fd < 0) {
        const int err = errno;
        struct stat link;
        if (err != ELOOP && err != ENOTDIR) return FailErrno(err, path.c_str(), kErrorInvalid);
        if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            if (::unlink(path.c_str()) != 0) return FailErrno(errno, path.c_str(), kErrorInvalid);
            return true;
        }
        SetSystemError(platform::kErrorDirectory);
        SetCode(kErrorInvalid);
        return false;
    }
    TreeRemovalOptions options;
    options.stopAtFirstError = false;  // remove all that can be removed
    const uint32_t result = EmptyDirectoryTree(fd, path.c_str(), options);
    if (result != 0) {
        SetSystemError(result);
        SetCode(kErrorInvalid);
        return false;
    }
    return RemoveDirectory(r.path);
}

bool OpReopen(Stack&, OpParams& r) {
    FileRecord* file = r.file;
    if (!ValidFile(file)) {
        SetCode(kErrorInvalid);
        return false;
    }
    const uint32_t mode = (file->mode & ~kOpenWriteThrough) | r.mode;
    // The new descriptor is opened before the old one is given up, so a
    // failed reopen leaves the record with its working descriptor.
    const int fd = OpenDescriptor(file->name, mode, file);
    if (fd < 0) {
        const uint32_t win32 = OpenFailure(errno, file->name);
        SetSystemError(win32);
        Record(kErrorOpen, "Win32 Close (%d)", static_cast<int>(win32));
        return false;
    }
    ::close(file->handle);
    file->handle = fd;
    file->mode = mode;
    file->infoValid = 0;
    return true;
}

bool OpSetSize(Stack&, OpParams& r) {
    if (!ValidFile(r.file)) {
        SetCode(kErrorInvalid);
        return false;
    }
    OpParams position = Request(kSlotPosition);
    position.file = r.file;
    if (!DispatchGlobal(position)) return false;
    OpParams move = Request(kSlotSetPosition);
    move.file = r.file;
    move.offset = r.offset;
    move.origin = r.origin;
    if (!DispatchGlobal(move)) return false;
    const off_t end = ::lseek(r.file->handle, 0, SEEK_CUR);
    bool ok = end >= 0 && ::ftruncate(r.file->handle, end) == 0;
    if (!ok) {
        const int err = errno;
        const uint32_t win32 = platform::Win32ErrorFromErrno(err);
        SetSystemError(win32);
        SetCode(win32 == platform::kErrorDiskFull || win32 == platform::kErrorHandleDiskFull
                    ? kErrorDiskFull
                    : kErrorInvalid);
    }
    OpParams back = Request(kSlotSetPosition);
    back.file = r.file;
    back.offset = position.offset;
    back.origin = kOriginBegin;
    DispatchGlobal(back);
    r.file->infoValid = 0;
    return ok;
}

bool OpSetInformation(Stack&, OpParams& r) {
    if (!r.info || (!r.file && !r.path) || (r.file && !ValidFile(r.file))) {
        SetCode(kErrorInvalid);
        return false;
    }
    SystemPath path;
    if (!r.file && !path.Set(r.path)) return FailPath(r.path, kErrorInvalid);
    if (r.setFlags & kSetLastWriteTime) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = TimespecOf(r.info->lastWriteTime);
        const int result = r.file ? ::futimens(r.file->handle, times)
                                  : ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        if (result != 0) return FailErrno(errno, r.file ? nullptr : path.c_str(), kErrorInvalid);
        if (r.file) r.file->info.lastWriteTime = r.info->lastWriteTime;
        r.setFlags &= ~kSetLastWriteTime;
    }
    if (r.setFlags & kSetAttributes) {
        struct stat st;
        const int got = r.file ? ::fstat(r.file->handle, &st) : ::stat(path.c_str(), &st);
        if (got != 0) return FailErrno(errno, r.file ? nullptr : path.c_str(), kErrorInvalid);
        // Read-only is the owner's missing write permission; the other
        // attributes have no meaning for a file here.
        mode_t mode = st.st_mode & 07777;
        if (r.info->attributes & kAttributeReadOnly)
            mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
        else
            mode |= S_IWUSR;
        const int result = r.file ? ::fchmod(r.file->handle, mode) : ::chmod(path.c_str(), mode);
        if (result != 0) return FailErrno(errno, r.file ? nullptr : path.c_str(), kErrorInvalid);
        if (r.file) r.file->infoValid = 0;
        r.setFlags &= ~kSetAttributes;
    }
    return (r.setFlags & (kSetAttributes | kSetLastWriteTime)) == 0;
}

bool OpSetPosition(Stack&, OpParams& r) {
    if (!ValidFile(r.file)) {
        SetCode(kErrorInvalid);
        return false;
    }
    const int whence = r.origin == kOriginBegin     ? SEEK_SET
                       : r.origin == kOriginCurrent ? SEEK_CUR
                                                    : SEEK_END;
    if (::lseek(r.file->handle, static_cast<off_t>(r.offset), whence) < 0) {
        const uint32_t win32 = platform::Win32ErrorFromErrno(errno);
        SetSystemError(win32);
        SetCode(win32 == platform::kErrorDiskFull || win32 == platform::kErrorHandleDiskFull
                    ? kErrorDiskFull
                    : kErrorInvalid);
        return false;
    }
    return true;
}

bool PunchHole(int fd, uint64_t offset, uint64_t length) {
    if (length == 0) return true;
    return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                       static_cast<off_t>(length)) == 0;
}

bool OpSetSparse(Stack&, OpParams& r) {
    if (!ValidFile(r.file)) {
        SetCode(kErrorInvalid);
        return false;
    }
    struct stat st;
    if (::fstat(r.file->handle, &st) != 0) return FailErrno(errno, nullptr, kErrorInvalid);
    struct statfs volume;
    if (::fstatfs(r.file->handle, &volume) != 0) return FailErrno(errno, nullptr, kErrorInvalid);
    if (!VolumeSupportsSparse(volume)) return FailErrno(EOPNOTSUPP, nullptr, kErrorInvalid);
    r.file->sparse = 1;
    if (r.zeroFill) {
        r.file->infoValid = 0;
        if (!PunchHole(r.file->handle, 0, static_cast<uint64_t>(st.st_size)))
            return FailErrno(errno, nullptr, kErrorInvalid);
    }
    return true;
}

bool OpZeroRange(Stack&, OpParams& r) {
    if (!ValidFile(r.file)) {
        SetCode(kErrorInvalid);
        return false;
    }
    if (!r.file->sparse) {
        SetSystemError(platform::kErrorInvalidParameter);
        SetCode(kErrorInvalid);
        return false;
    }
    r.file->infoValid = 0;
    if (!PunchHole(r.file->handle, r.offset, r.length))
        return FailErrno(errno, nullptr, kErrorInvalid);
    return true;
}

bool OpDelete(Stack&, OpParams& r) {
    SystemPath path;
    if (!path.Set(r.path)) return FailPath(r.path, kErrorInvalid);
    if (::unlink(path.c_str()) != 0) return FailErrno(errno, path.c_str(), kErrorInvalid);
    return true;
}

bool OpWrite(Stack&, OpParams& r) {
    return g_writeHook(r.file, r.buffer, nullptr, &r.count);
}

bool OpWriteAt(Stack&, OpParams& r) {
    return g_writeHook(r.file, r.buffer, &r.offset, &r.count);
}

bool OpShutdown(Stack&, OpParams&) {
    return true;
}

constexpr LayerOps kWin32Ops{{
    &OpVolumeInformation,
    &OpSetWorkingDirectory,
    &OpClose,
    &OpReserved,
    &OpGetWorkingDirectory,
    &OpEnumerate,
    &OpPathKind,
    &OpFlush,
    &OpInformation,
    &OpFreeSpace,
    &OpPosition,
    &OpRootLength,
    &OpIsAbsolute,
    &OpIsReadOnly,
    &OpAbsolutePath,
    &OpCreateDirectory,
    &OpMove,
    &OpCopy,
    &OpOpen,
    &OpRead,
    &OpReadAt,
    &OpRemoveDirectory,
    &OpReopen,
    &OpSetSize,
    &OpSetInformation,
    &OpSetPosition,
    &OpSetSparse,
    &OpZeroRange,
    &OpDelete,
    &OpWrite,
    &OpWriteAt,
    &OpShutdown,
}};

}  // namespace

const LayerOps& LayerTable() {
    return kWin32Ops;
}

bool ReadFileAt(FileRecord* file, void* buffer, const uint64_t* offset, uint32_t* count) {
    if (!ValidFile(file)) {
        Record(kErrorInvalid, "Win32 Execute - %s", NameOf(file));
        return false;
    }
    const uint32_t requested = *count;
    if (requested == 0) return true;
    uint32_t total = 0;
    while (total < requested) {
        char* at = static_cast<char*>(buffer) + total;
        const ssize_t n = offset ? ::pread(file->handle, at, requested - total,
                                           static_cast<off_t>(*offset + total))
                                 : ::read(file->handle, at, requested - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            const uint32_t win32 = platform::Win32ErrorFromErrno(errno);
            *count = total;
            SetSystemError(win32);
            Record(kErrorRead, "Win32 Read (%d) - %s %u %u", static_cast<int>(win32), NameOf(file),
                   requested, total);
            return false;
        }
        if (n == 0) break;
        total += static_cast<uint32_t>(n);
    }
    *count = total;
    if (total > 0 || !offset) return true;  // a short read at the end of the file succeeds
    // Nothing at the offset: the end of the file exactly is a successful empty
    // read; beyond it the read fails.
    struct stat st;
    if (::fstat(file->handle, &st) == 0 && static_cast<uint64_t>(st.st_size) >= *offset) {
        Record(kErrorEndOfFile, "Win32 Read - End of File - %s", NameOf(file));
        return true;
    }
    SetSystemError(platform::kErrorHandleEof);
    Record(kErrorRead, "Win32 Read (%d) - %s %u %u", static_cast<int>(platform::kErrorHandleEof),
           NameOf(file), requested, 0u);
    return false;
}

bool WriteFileAt(FileRecord* file, const void* buffer, const uint64_t* offset, uint32_t* count) {
    if (!ValidFile(file)) {
        SetCode(kErrorInvalid);
        return false;
    }
    const uint32_t requested = *count;
    if (requested == 0) return true;
    file->infoValid = 0;
    uint32_t total = 0;
    while (total < requested) {
        const char* at = static_cast<const char*>(buffer) + total;
        const ssize_t n = offset ? ::pwrite(file->handle, at, requested - total,
                                            static_cast<off_t>(*offset + total))
                                 : ::write(file->handle, at, requested - total);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            const int err = n < 0 ? errno : ENOSPC;
            const uint32_t win32 = platform::Win32ErrorFromErrno(err);
            *count = total;
            SetSystemError(win32);
            const int32_t code =
                win32 == platform::kErrorDiskFull || win32 == platform::kErrorHandleDiskFull
                    ? kErrorDiskFull
                    : kErrorWrite;
            Record(code, "Win32 Write (%d) - %s", static_cast<int>(win32), NameOf(file));
            return false;
        }
        total += static_cast<uint32_t>(n);
    }
    *count = total;
    return true;
}

PathKind PathKindOf(const char* path) {
    struct stat st;
    if (!path || ::stat(path, &st) != 0) return kPathMissing;
    return S_ISDIR(st.st_mode) ? kPathDirectory : kPathFile;
}

bool CreateOneDirectory(const char* path, bool withAcl) {
    // The access list makes a directory its owner's alone; when an elevated
    // process makes it for the user who started it, that user owns it, so
    // the programs the user runs afterwards can use it.
    if (::mkdir(path, withAcl ? 0700 : 0777) == 0) {
        platform::InvokingUser user;
        if (withAcl && platform::FindInvokingUser(&user) && ::chown(path, user.uid, user.gid) != 0)
            return false;
        return true;
    }
    if (errno != EEXIST) return false;
    struct stat st;
    if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return true;
    errno = EEXIST;
    return false;
}

uint32_t TranslateAttributes(const struct statx& st, const char* name) {
    uint32_t attributes = S_ISDIR(st.stx_mode) ? kAttributeDirectory : kAttributeRegular;
    if (!(st.stx_mode & S_IWUSR)) attributes |= kAttributeReadOnly;
    if (name) {
        const char* base = name;
        for (const char* p = name; *p; ++p)
            if (IsSeparator(*p) && p[1]) base = p + 1;
        if (base[0] == '.' && base[1] && !IsSeparator(base[1]) &&
            !(base[1] == '.' && (!base[2] || IsSeparator(base[2]))))
            attributes |= kAttributeHidden;
    }
    return attributes;
}

SystemOpenMode TranslateOpenMode(uint32_t mode) {
    SystemOpenMode how{O_CLOEXEC, false, false};
    const bool read = mode & kOpenRead, write = mode & kOpenWrite;
    how.flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    if (mode & kOpenCreateNew)
        how.flags |= O_CREAT | O_EXCL;
    else if (mode & (kOpenCreateAlways | kOpenCreateAlwaysOther)) {
        how.flags |= O_CREAT;
        how.truncate = true;
    } else if (!(mode & kOpenExisting))
        how.flags |= O_CREAT;
    // Write-through: each write reaches the disk before it completes.
    if (mode & kOpenWriteThrough) how.flags |= O_DSYNC;
    how.exclusive = (mode & (kOpenShareRead | kOpenShareWrite)) == 0;
    return how;
}

}  // namespace Win32

void FileRecord::RefreshInfo() {
    if (infoValid && !(mode & kOpenShareWrite)) return;
    infoValid = 0;
    struct statx st;
    if (handle < 0 || Win32::StatFd(handle, st) != 0) return;
    const bool keepSize = extension && *static_cast<const char*>(extension) != 0;
    Win32::FillInfo(st, name, info, keepSize);
    infoValid = 1;
}

}  // namespace Korvalen::File
