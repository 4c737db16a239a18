#pragma once

#include <cstdint>

// Path operations and directory scans of the zc library. Paths are UTF-8 ('\'
// is accepted as a separator); results are Win32 error codes (0 = success).

bool zcFileExists(const char* path);       // exists and is not a directory
bool zcDirectoryExists(const char* path);  // exists and is a directory
// Deletes a file (a symbolic link itself, never its target); on access denied
// makes the file writable (clears its read-only state) and tries once more.
int32_t zcDeleteFile(const char* path);
// Renames without ever replacing an existing target; no copy across volumes.
int32_t zcMoveFile(const char* from, const char* to);
// Copies a file, replacing an existing target.
int32_t zcCopyFile(const char* from, const char* to);

struct zcFileInfo {
    enum : uint32_t { kDirectory = 1, kHidden = 2, kReadOnly = 4 };
    uint32_t flags;
    uint64_t size;  // 0 for directories
    // Nanoseconds since 1970-01-01 00:00:00 UTC.
    int64_t creationTime;
    int64_t lastAccessTime;
    int64_t lastWriteTime;
};
int32_t zcGetFileInfo(const char* path, zcFileInfo* out);

// Creates the directory and every missing parent; an existing directory is
// success, an existing file 183.
int32_t zcCreateDirectoryRecursive(const char* path);
// Removes an empty directory.
int32_t zcRemoveDirectory(const char* path);
// The current directory, normalised, into out (780 bytes); 122 when it does not fit.
int32_t zcGetCurrentDirectory(char* out);

struct zcDirectoryEntry {
    const char* name;  // valid until the next call of Next
    bool isDirectory;  // a symbolic link is never a directory here
};

// A scan of one directory; "." and ".." are skipped. Closed on destruction.
class zcDirectoryIterator {
public:
    zcDirectoryIterator() = default;
    zcDirectoryIterator(const zcDirectoryIterator&) = delete;
    zcDirectoryIterator& operator=(const zcDirectoryIterator&) = delete;
    ~zcDirectoryIterator() { Close(); }

    int32_t Open(const char* directory);
    // False at the end of the scan (errors end it too).
    bool Next(zcDirectoryEntry* out);
    void Close();

private:
    void* handle_ = nullptr;  // the system's directory stream (a DIR), kept opaque here
    char name_[260] = {};
};
