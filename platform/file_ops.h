#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// POSIX mechanics that stand in for the Windows file behaviours the core
// libraries rely on: paths with either separator, a move that never replaces
// its target, and the share modes of an open file (other opens of the same
// file are refused while an open without sharing holds it).
namespace platform {

// A path in the system's form: every '\\' turned into '/'. A null path is "".
std::string SystemPath(const char* path);
std::string SystemPath(std::string path);

// Creates one directory with `mode` (less the umask). Answers 0 when it was
// made or a directory is already there (`*made` tells which), EEXIST when
// something else has the name, or the errno of the failure. Safe in a signal
// handler.
int MakeDirectory(const char* path, unsigned mode, bool* made = nullptr);

// Creates `path` and its missing parents with `mode`: each prefix that ends
// before a '/' at or after index `from` (a doubled or trailing separator adds
// none), then the whole path. A prefix that something else holds fails at the
// next step. Answers 0, or the errno of the first failure (EEXIST when
// something other than a directory holds the whole path) with `*failed` the
// text that failed.
int MakeDirectoryPath(const std::string& path, size_t from, unsigned mode, std::string* failed);

// Renames `from` to `to` (UTF-8 paths) unless `to` exists. Answers 0, or an
// errno value: EEXIST when the target exists, EXDEV across file systems.
// Uses renameat2(RENAME_NOREPLACE); on file systems without it, a hard link
// plus unlink for files and a checked rename for folders.
int RenameNoReplace(const char* from, const char* to);

// An absolute path with its symbolic links, "." and ".." resolved as far as
// it exists; a last part that does not exist (nor does a link of that name)
// is kept as it is written below its resolved folder. Empty for a path that
// is not absolute, that has a dangling link, or that cannot be resolved (a
// loop of links, a file where a folder should be, no access).
std::string ResolvePath(const std::string& path);

enum class ShareLock {
    kShared,     // the open shares the file: conflicts only with exclusive holders
    kExclusive,  // the open shares nothing: conflicts with every other holder
};

// Takes the share lock on an open descriptor without waiting (flock: it
// belongs to the open file description, so two opens conflict even inside one
// process, and it ends when the descriptor is closed). Answers 0, or an errno
// value (EWOULDBLOCK when another open holds a conflicting lock).
int LockShare(int fd, ShareLock kind);

// Drops the share lock of a descriptor.
void UnlockShare(int fd);

// Reads exactly `size` bytes at `offset` (pread, going on after short reads
// and interruptions). False when they are not all there: errno tells why, EIO
// for the end of the file.
bool ReadExactlyAt(int fd, void* buffer, size_t size, uint64_t offset);

// The kind of object at `path`. With `follow_links` false a symbolic link is
// kOther and is never followed.
enum class PathKind { kMissing, kFile, kFolder, kOther };
PathKind GetPathKind(const std::string& path, bool follow_links);

// Who owns a path's object and where it lies: its file system (device), its
// inode and its owner's user id.
struct PathIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint32_t owner = 0;
};
// False when the path does not exist. With `follow_links` false a symbolic
// link answers for itself.
bool GetPathIdentity(const std::string& path, bool follow_links, PathIdentity* out);

// Opens a file for reading (close-on-exec): the descriptor, or -1 with errno
// set. Close it with CloseDescriptor.
int OpenForReading(const std::string& path);

// Cuts the open file to `size` bytes: 0, else the errno.
int TruncateDescriptor(int fd, uint64_t size);

}  // namespace platform
