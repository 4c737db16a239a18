#include "core/zc/zc_remove_directory.h"

#include <sys/stat.h>
#include <cstring>

#include "core/zc/zc_directory.h"
#include "core/zc/zc_number.h"
#include "core/zc/zc_path.h"
#include "core/zc/zc_system_error.h"
#include "platform/errors.h"

namespace {

// The child path: the directory, one '/', the name, normalised. A child that
// does not fit a path buffer, or a name that the path text would read as
// separators or a root, is refused: a cut or reinterpreted path names another
// file than the entry.
int32_t ChildPath(char* out, const char* directory, const char* name) {
    if (std::strchr(name, '\\') || std::strchr(name, '/')) return platform::kErrorInvalidName;
    size_t directoryLength = std::strlen(directory);
    if (directoryLength + 1 + std::strlen(name) >= kZcPathBufferSize)
        return platform::kErrorFilenameExcedRange;
    zcPathCopyN(out, directory, kZcPathBufferSize - 1);
    size_t length = std::strlen(out);
    if (length > 0 && out[length - 1] == '\\')
        out[length - 1] = '/';
    else if (length > 0 && out[length - 1] != '/')
        zcStrLCat(out, kZcPathBufferSize, "/");
    zcStrLCat(out, kZcPathBufferSize, name);
    zcPathNormalize(out, out);
    return 0;
}

bool Ignorable(int32_t result) {
    return result == 0 ||
           zcSystemErrorKindFromWin32(static_cast<uint32_t>(result)) == zcSystemErrorKind_NotFound;
}

// A directory itself, not a symbolic link to one.
bool IsRealDirectory(const char* path) {
    struct stat st;
    return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int32_t EmptyTree(const char* path, void* opaque) {
    zcDirectoryIterator scan;
    if (int32_t error = scan.Open(path)) return error;
    zcDirectoryEntry entry;
    char child[kZcPathBufferSize];
    while (scan.Next(&entry)) {
        if (int32_t error = ChildPath(child, path, entry.name)) return error;
        int32_t result;
        if (entry.isDirectory) {
            // Checked again without following links: the entry may have been
            // replaced by a link since the scan read it.
            result = IsRealDirectory(child) ? EmptyTree(child, opaque) : 0;
            if (result != 0) return result;
            result = IsRealDirectory(child) ? zcRemoveDirectory(child) : zcDeleteFile(child);
        } else {
            result = zcDeleteFile(child);
        }
        if (!Ignorable(result)) return result;
    }
    return 0;
}

}  // namespace

int32_t zcRemoveDirectoryRecursive(const char* path, void* opaque) {
    if (!zcDirectoryExists(path)) return 0;
    return EmptyTree(path, opaque);
}
