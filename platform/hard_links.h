#pragma once

#include <cstdint>

// Hard links of files. Linux cannot list the names of a file's links, so the
// question "is this path one of its links" is answered by comparing device and
// inode numbers (of the path itself, never following a symbolic link).
namespace platform {

enum class LinkFailure { kNone, kNotFound, kAccessDenied, kDiskFull, kUnsupported };

// Makes `newPath` a hard link of `existing`. A file or symbolic link at
// `newPath` is replaced only once the new link exists: the link is made under
// a temporary name beside it and renamed over it, so a failure leaves the
// old file in place and a planted link is replaced, never followed. *error
// receives the Win32 code of the failure.
LinkFailure CreateHardLink(const char* newPath, const char* existing, uint32_t* error);

// The number of links of an open file: 0 and *count, or a Win32 error.
uint32_t LinkCountOf(int fd, uint64_t* count);

// True when both paths name the same file (device and inode), the last
// component of each taken as it is.
bool IsSameFile(const char* a, const char* b);

// True when the nearest existing directories of both paths lie on one
// file system (device number).
bool OnSameVolume(const char* a, const char* b);

}  // namespace platform
