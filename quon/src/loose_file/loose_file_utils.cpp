/*
 * Helpers for installing, copying, deleting and identifying files addressed by a path relative to
 * an install directory. A new file is written under the name from quonMakeTemporaryName, then
 * quonFinalizeTemporaryFile renames it onto its target; quonRemoveStaleTemporaryFiles later
 * recognises leftovers by that same name shape and by the process id in it. One group of functions
 * works on joined path strings, the other (the Beneath functions) on descriptors opened below a
 * root, which the caller or the function must close. File errors travel as Win32 codes in the
 * first group and as errno in the second, and both end up as a quonResult.
 */
#include "quon/src/loose_file/loose_file_utils.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <cstdio>
#include <cstring>

#include "core/zc/zc_directory.h"
#include "core/zc/zc_md5.h"
#include "core/zc/zc_path.h"
#include "core/zc/zc_system_error.h"
#include "platform/errors.h"
#include "platform/open_beneath.h"
#include "platform/process.h"
#include "quon/src/log.h"

namespace {

// Bytes outside A to Z, including those of multi-byte UTF-8 characters, pass through unchanged
// whatever the locale. The path hash and the residency key both depend on this folding, so
// changing it changes both values.
char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsNotFound(int32_t error) {
    return zcSystemErrorKindFromWin32(static_cast<uint32_t>(error)) == zcSystemErrorKind_NotFound;
}

// Up to three deletions of one file; "not found" counts as deleted. Answers
// the last error (0 when the file is gone).
int32_t DeleteWithRetries(const char* path) {
    int32_t error = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        error = zcDeleteFile(path);
        if (error == 0 || IsNotFound(error)) return 0;
    }
    return error;
}

// Expects a Win32 code; a caller holding an errno value has to convert it first, as
// quonDeleteLooseFileBeneath does.
void LogRemoveFailure(const char* path, int32_t error) {
    char text[kQuonSystemErrorTextSize];
    quonGetSystemErrorText(text, static_cast<uint32_t>(error));
    QUON_LOG(4, "Failed to remove file '%s'. Error(%u): %s", path, static_cast<uint32_t>(error),
             text);
}

// One pass of removing what stands at the path: true when it is gone.
bool RemovePass(const char* path, quonInstance* instance, quonLooseFileDeleteCallback callback,
                void* userData) {
    // A callback replaces the built-in deletion entirely: its answer is taken as it is, and after
    // a refusal there is neither a retry nor a fallback to zcDeleteFile here.
    if (callback != nullptr) {
        if (callback(userData, instance, path)) return true;
        QUON_LOG(4, "Failed to delete loose file `%s` using deletion callback.", path);
        return false;
    }
    const int32_t error = DeleteWithRetries(path);
    if (error == 0) return true;
    LogRemoveFailure(path, error);
    return false;
}

// The temporary-name shape: ".", a name, ".", digits, ".", digits, ".temp".
bool IsTemporaryName(const char* name) {
    const size_t length = strlen(name);
    static constexpr char kSuffix[] = ".temp";
    // Nine is the shortest possible match: the leading ".", a one-character name, two more dots
    // with empty digit runs, and the five characters of ".temp". The check also keeps the
    // subtraction of 5 from wrapping.
    if (length < 9 || name[0] != '.' || strcmp(name + length - 5, kSuffix) != 0) return false;
    size_t i = length - 5;  // one past the last character before ".temp"
    // Reading backwards: digits, ".", digits, "." (either run may be empty),
    // and that last "." is not the name's first character.
    for (int run = 0; run < 2; ++run) {
        while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
        // For ".data.0.42.temp", i starts at 10, skips "42" to 8, steps over the dot to 7, skips
        // "0" to 6 and steps over the next dot to 5. That is not 0, so the name matches.
        if (i == 0 || name[i - 1] != '.') return false;
        --i;
    }
    return i != 0;
}

}  // namespace

uint32_t quonHashPathNoCase(std::string_view path) {
    uint32_t hash = 2166136261u;
    for (const char c : path) {
        // The cast to an unsigned byte matters: where char is signed, a byte of 0x80 or more would
        // otherwise be sign-extended and flip the upper 24 bits of the hash. The multiplication
        // below wraps modulo 2^32 by design of the hash, and an empty path yields the starting
        // value.
        hash ^= static_cast<uint8_t>(LowerAscii(c));
        hash *= 16777619u;
    }
    return hash;
}

quonKey quonComputeResidencyKey(const uint8_t* contentKey, const char* path) {
    zcMD5Context md5;
    md5.Init();
    md5.Update(contentKey, 16);
    // The path is hashed whole in pieces, however long it is.
    char lowered[256];
    size_t used = 0;
    for (const char* p = path; *p != '\0'; ++p) {
        lowered[used++] = LowerAscii(*p);
        // A full buffer is flushed at once, so the write above never passes its end. MD5 does not
        // depend on how the input is split: a 300-byte path goes in as 256 and then 44 bytes and
        // gives the same key as one call would.
        if (used == sizeof(lowered)) {
            md5.Update(lowered, static_cast<uint32_t>(used));
            used = 0;
        }
    }
    if (used != 0) md5.Update(lowered, static_cast<uint32_t>(used));
    quonKey key;
    md5.Final(key.bytes);
    return key;
}

bool quonJoinLoosePath(char* out, const char* base, const char* relative) {
    // Cleared before the check so that a refused path leaves an empty string. For the same reason
    // out must not overlap base or relative, which are read afterwards.
    out[0] = '\0';
    if (!quonIsJoinableLoosePath(strlen(base), relative)) return false;
    zcPathJoin(out, base, relative);
    return true;
}

bool quonIsJoinableLoosePath(size_t baseLength, const char* relative) {
    if (relative == nullptr || relative[0] == '\0' || relative[0] == '/' || relative[0] == '\\' ||
        zcPathIsAbsolute(relative)) {
        return false;
    }
    // A drive letter ("c:") anywhere before the first separator is absolute too.
    for (const char* p = relative; *p != '\0' && *p != '/' && *p != '\\'; ++p) {
        if (*p == ':') return false;
    }
    // Counts how many folders below the base the path stands at. "a/../b" goes 1, 0, 1 and passes,
    // while "a/../../b" goes 1, 0, -1 and is refused at the moment it climbs out, even if later
    // components would lead back in. Empty components and "." leave the count alone.
    int depth = 0;
    const char* p = relative;
    while (*p != '\0') {
        const char* end = p;
        while (*end != '\0' && *end != '/' && *end != '\\') ++end;
        const size_t length = static_cast<size_t>(end - p);
        if (length == 2 && p[0] == '.' && p[1] == '.') {
            if (--depth < 0) return false;
        } else if (length != 0 && !(length == 1 && p[0] == '.')) {
            ++depth;
        }
        p = *end != '\0' ? end + 1 : end;
    }
    // Here p stands on the terminator, so p - relative is the full length. The 1 is for the
    // separator, and the strict comparison leaves room for the terminating zero: a base of 10
    // bytes with "a/b" counts as 14.
    return baseLength + 1 + static_cast<size_t>(p - relative) < kZcPathBufferSize;
}

bool quonCreateParentDirectory(const char* path) {
    char directory[kZcPathBufferSize];
    zcPathGetDirectory(directory, path);
    // A bare file name has no directory part, so there is nothing to create and this counts as
    // success. Mind the inverted result: false means success.
    if (directory[0] == '\0') return false;
    const int32_t error = zcCreateDirectoryRecursive(directory);
    if (error == 0) return false;
    char text[256];
    const uint32_t code = static_cast<uint32_t>(error);
    zcErrorToString(text, &code);
    QUON_LOG(4, "Failed to create directory '%s'. Error (%u): %s", directory, code, text);
    return true;
}

quonResult quonCopyLooseFile(const char* source, const char* destination) {
    if (quonCreateParentDirectory(destination)) return QUON_RESULT_UNKNOWN_FAILURE;
    const int32_t error = zcCopyFile(source, destination);
    if (error == 0) return QUON_RESULT_SUCCESS;
    char text[kQuonSystemErrorTextSize];
    quonGetSystemErrorText(text, static_cast<uint32_t>(error));
    QUON_LOG(4, "Failed to copy duplicate loose file %s. Error(%u) : %s", destination,
             static_cast<uint32_t>(error), text);
    return QUON_RESULT_UNKNOWN_FAILURE;
}

quonResult quonDeleteLooseFile(const char* path, quonInstance* instance,
                               quonLooseFileDeleteCallback callback, void* userData) {
    // Checking first means the callback is not called for a file that is already gone.
    if (!zcFileExists(path)) return QUON_RESULT_SUCCESS;
    return RemovePass(path, instance, callback, userData) ? QUON_RESULT_SUCCESS
                                                          : QUON_RESULT_UNKNOWN_FAILURE;
}

quonResult quonGetLooseFileInfo(const char* path, uint32_t* size) {
    zcFileInfo info{};
    const int32_t error = zcGetFileInfo(path, &info);
    if (error == 0) {
        *size = static_cast<uint32_t>(info.size);
        return QUON_RESULT_SUCCESS;
    }
    // A missing file is an ordinary answer and is not logged, unlike the other errors. In both
    // failure cases *size is left as the caller set it.
    if (IsNotFound(error)) return QUON_RESULT_NOT_FOUND;
    char text[kQuonSystemErrorTextSize];
    quonGetSystemErrorText(text, static_cast<uint32_t>(error));
    QUON_LOG(4, "Failed to get file attributes for '%s'. Error (%u): %s", path,
             static_cast<uint32_t>(error), text);
    return QUON_RESULT_UNKNOWN_FAILURE;
}

// With process id 42, "data/a.bin" becomes "data/.a.bin.0.42.temp". The file stays in its target's
// folder, so the final rename does not cross folders. IsTemporaryName and OwnerIsRunning parse
// this format and have to change together with it.
uint32_t quonMakeTemporaryName(const char* path, char* out) {
    char suffix[32];
    const int suffixLength = snprintf(suffix, sizeof(suffix), ".0.%u.temp",
                                      static_cast<unsigned>(platform::CurrentProcessId()));
    const size_t pathLength = strlen(path);
    const uint32_t needed =
        static_cast<uint32_t>(pathLength + static_cast<size_t>(suffixLength) + 1);
    out[0] = '\0';
    // In the example above needed is 10 + 10 + 1 = 21, the length of the text without its
    // terminating zero; the further 1 makes room for that zero.
    if (needed + 1 > kZcPathBufferSize) return needed;  // the "." before the name counts too
    const char* slash = strrchr(path, '/');
    const size_t head = slash ? static_cast<size_t>(slash - path) + 1 : 0;
    memcpy(out, path, head);
    out[head] = '.';
    memcpy(out + head + 1, path + head, pathLength - head);
    // The offset is the path's length plus the inserted dot, and the extra byte copied is the
    // suffix's terminating zero.
    memcpy(out + pathLength + 1, suffix, static_cast<size_t>(suffixLength) + 1);
    return needed;
}

quonResult quonFinalizeTemporaryFile(const char* installDirectory, const char* path,
                                     const char* temporaryName, quonInstance* instance,
                                     quonLooseFileDeleteCallback callback, void* userData) {
    char target[kZcPathBufferSize];
    char temporary[kZcPathBufferSize];
    zcPathJoin(target, installDirectory, path);
    zcPathJoin(temporary, installDirectory, temporaryName);
    // The complete file replaces the target in one step: a kill at any point
    // leaves the old file or the new one (and at worst a temporary file the
    // next sweep removes). Only when that rename is refused (a directory in
    // the way) is the target removed first, through the caller's callback.
    if (rename(temporary, target) == 0) return QUON_RESULT_SUCCESS;
    // Passes 0 to 2 try a removal; if something still stands there when pass is 3, the function
    // gives up and the temporary file stays. When nothing stands at the target, the loop is
    // skipped and the move below finds out why the rename failed.
    for (int pass = 0; zcFileExists(target) || zcDirectoryExists(target); ++pass) {
        if (pass == 3) return QUON_RESULT_UNKNOWN_FAILURE;
        if (RemovePass(target, instance, callback, userData)) break;
    }
    int32_t error = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        error = zcMoveFile(temporary, target);
        if (error == 0) return QUON_RESULT_SUCCESS;
        char text[kQuonSystemErrorTextSize];
        quonGetSystemErrorText(text, static_cast<uint32_t>(error));
        QUON_LOG(4, "Failed to rename temporary file '%s'. Error (%u): %s", temporary,
                 static_cast<uint32_t>(error), text);
    }
    // Reached after three failed moves; the error of the last one decides the result.
    switch (zcSystemErrorKindFromWin32(static_cast<uint32_t>(error))) {
        case zcSystemErrorKind_AlreadyExists:
            return QUON_RESULT_ALREADY_EXISTS;
        case zcSystemErrorKind_DiskFull:
            return QUON_RESULT_DISK_FULL;
        case zcSystemErrorKind_NotFound:
            return QUON_RESULT_NOT_FOUND;
        default:
            return QUON_RESULT_UNKNOWN_FAILURE;
    }
}

namespace {

// The process id of a temporary name (the digits before ".temp"); true when
// that process still runs, so its file is still being written.
bool OwnerIsRunning(const char* name) {
    // The name must have passed IsTemporaryName already, since a name shorter than five characters
    // would make this subtraction wrap.
    const size_t end = strlen(name) - 5;
    size_t begin = end;
    while (begin > 0 && name[begin - 1] >= '0' && name[begin - 1] <= '9') --begin;
    // At most nine digits keeps the value within a 32-bit long. An empty run, a longer one or a
    // zero id counts as no running owner, so the sweep deletes such a file.
    if (begin == end || end - begin > 9) return false;
    const long pid = strtol(std::string(name + begin, end - begin).c_str(), nullptr, 10);
    if (pid <= 0) return false;
    return platform::ProcessIsRunning(static_cast<uint32_t>(pid));
}

}  // namespace

bool quonRemoveStaleTemporaryFiles(const char* directory) {
    zcDirectoryIterator scan;
    if (scan.Open(directory) != 0) return true;
    zcDirectoryEntry entry;
    while (scan.Next(&entry)) {
        char path[kZcPathBufferSize];
        zcPathJoin(path, directory, entry.name);
        // IsTemporaryName has to come before OwnerIsRunning, which relies on the name's shape.
        // Files of this very process are kept too, because its own id is running. The first
        // deletion that fails in a folder ends the scan of that folder.
        if (entry.isDirectory) {
            quonRemoveStaleTemporaryFiles(path);
        } else if (IsTemporaryName(entry.name) && !OwnerIsRunning(entry.name) &&
                   zcDeleteFile(path) != 0) {
            return true;
        }
    }
    return false;
}

int quonOpenParentBeneath(const char* root, const char* relative, bool create, std::string* name) {
    return platform::OpenParentBeneath(root, relative, create, name);
}

quonResult quonDeleteLooseFileBeneath(const char* root, const char* relative,
                                      quonInstance* instance, quonLooseFileDeleteCallback callback,
                                      void* userData) {
    std::string name;
    const int dir = quonOpenParentBeneath(root, relative, false, &name);
    if (dir < 0) {
        // Without its parent folder the file cannot exist, so this is the same success as a file
        // already gone. The open passes create as false, so deleting does not make folders.
        if (errno == ENOENT) return QUON_RESULT_SUCCESS;
        if (errno == EINVAL || errno == ELOOP || errno == ENOTDIR) {
            QUON_LOG(4, "Refusing loose file path %s: it leaves the install directory.", relative);
            return QUON_RESULT_INVALID_PARAMETER;
        }
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    quonResult result = QUON_RESULT_SUCCESS;
    // The entry is looked up and removed relative to the opened folder, so the path leading to it
    // is not resolved a second time. The callback takes a path instead of a descriptor, which is
    // why the full path is rebuilt for it.
    if (!platform::EntryExistsAt(dir, name.c_str())) {
        // Already gone.
    } else if (callback != nullptr) {
        char path[kZcPathBufferSize];
        zcPathJoin(path, root, relative);
        if (!callback(userData, instance, path)) {
            QUON_LOG(4, "Failed to delete loose file `%s` using deletion callback.", path);
            result = QUON_RESULT_UNKNOWN_FAILURE;
        }
    } else {
        int error = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            error = platform::RemoveEntryAt(dir, name.c_str());
            if (error == 0) break;
        }
        if (error != 0) {
            char path[kZcPathBufferSize];
            zcPathJoin(path, root, relative);
            LogRemoveFailure(path, static_cast<int32_t>(platform::Win32ErrorFromErrno(error)));
            result = QUON_RESULT_UNKNOWN_FAILURE;
        }
    }
    // Every branch after the successful open records its outcome in result and ends here, so the
    // folder is closed exactly once. An early return added above would leak the descriptor.
    platform::CloseDescriptor(dir);
    return result;
}

int quonOpenBeneath(const char* root, const char* relative, unsigned flags, bool create) {
    return platform::OpenBeneath(root, relative, flags, create);
}

int quonOpenBeneathAt(int root, const char* relative, unsigned flags, bool create, uint64_t* size) {
    return platform::OpenBeneathAt(root, relative, flags, create, size);
}

int quonOpenInstallDirectory(const char* installDirectory) {
    const int root = platform::OpenFolder(installDirectory);
    // errno is looked at only after a failed open. Anything other than a missing directory is
    // handed back with its errno intact, and nothing is created.
    if (root >= 0 || errno != ENOENT) return root;
    if (zcCreateDirectoryRecursive(installDirectory) != 0) {
        // zcCreateDirectoryRecursive reports through its return value, so errno is set by hand to
        // keep the promise made to callers.
        errno = ENOENT;
        return -1;
    }
    return platform::OpenFolder(installDirectory);
}

bool quonCopyLooseFileBeneath(const char* sourceRoot, const char* source, const char* targetRoot,
                              const char* target) {
    // The source is opened first, so that a missing or refused source fails before the target is
    // created or truncated.
    const int in = quonOpenBeneath(sourceRoot, source, platform::kBeneathRead, false);
    if (in < 0) return false;
    const int out = quonOpenBeneath(targetRoot, target,
                                    platform::kBeneathWrite | platform::kBeneathTruncate, true);
    if (out < 0) {
        platform::CloseDescriptor(in);
        return false;
    }
    const bool ok = platform::CopyDescriptor(in, out);
    platform::CloseDescriptor(in);
    platform::CloseDescriptor(out);
    return ok;
}

quonResult quonLooseResultFromErrno(int error) {
    switch (error) {
        case EINVAL:
        case ELOOP:
        case ENOTDIR:
        case EISDIR:
            return QUON_RESULT_INVALID_PARAMETER;
        default:
            // The errno value is turned into a Win32 code, then into an error kind, so that
            // descriptor calls give the same results as the path-based file errors.
            return quonResultFromFileError(
                zcSystemErrorKindFromWin32(platform::Win32ErrorFromErrno(error)));
    }
}
