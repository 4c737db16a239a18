#include "core/file/win32_layer_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/file/file_errors.h"
#include "platform/elevation.h"
#include "platform/errors.h"
#include "platform/file_ops.h"

namespace Korvalen::File::Win32 {

namespace {

using Detail::Record;
using Detail::SetCode;
using Detail::SetSystemError;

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

}  // namespace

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
    directory = platform::SystemPath(std::move(directory));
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
    const std::string path = platform::SystemPath(r.path);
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

PathKind PathKindOf(const char* path) {
    struct stat st;
    if (!path || ::stat(path, &st) != 0) return kPathMissing;
    return S_ISDIR(st.st_mode) ? kPathDirectory : kPathFile;
}

bool CreateOneDirectory(const char* path, bool withAcl) {
    // The access list makes a directory its owner's alone; when an elevated
    // process makes it for the user who started it, that user owns it, so
    // the programs the user runs afterwards can use it.
    bool made = false;
    if (const int err = platform::MakeDirectory(path, withAcl ? 0700 : 0777, &made)) {
        errno = err;
        return false;
    }
    platform::InvokingUser user;
    if (made && withAcl && platform::FindInvokingUser(&user) &&
        ::chown(path, user.uid, user.gid) != 0)
        return false;
    return true;
}

}  // namespace Korvalen::File::Win32
