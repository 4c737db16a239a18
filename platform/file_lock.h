#pragma once

#include <cstdint>

// Advisory whole-file locks of open descriptors (flock): shared or exclusive,
// held until released or the descriptor's last copy is closed, also by the
// death of the process. They stand in for the sharing rules of the system's
// lock and control files.
namespace platform {

enum class FileLockKind { kShared, kExclusive };

// 0 when the lock is held; 33 (lock violation) when `wait` is false and
// another holder is in the way; another Win32 error otherwise. Taking a lock
// of the other kind on a descriptor that holds one converts it.
uint32_t LockFile(int fd, FileLockKind kind, bool wait);
void UnlockFile(int fd);

// Opens or creates a file for reading and writing that only its owner may
// use (mode 0600 when created): 0 and *fd, or a Win32 error and *fd = -1.
uint32_t OpenPrivateFile(const char* path, int* fd);

// Opens the lock file at `path` (created when missing, mode 0644 less the
// umask; a symbolic link there is refused) and takes its exclusive lock
// without waiting: 0 and *fd; 33 (lock violation) when another open holds
// it; another Win32 error otherwise, with *fd = -1. The descriptor is not
// inherited by programs this process starts.
uint32_t TakeLockFile(const char* path, int* fd);
// Closes a descriptor of TakeLockFile, which ends its lock.
void CloseLockFile(int fd);

}  // namespace platform
