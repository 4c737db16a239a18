#pragma once

#include <cstdint>

#include "core/file/file_system.h"

struct statx;

// The base layer: the table that performs the 32 operations on the local file
// system. It sits at the bottom of every stack (above only the terminal
// layer) and fills every slot. On this platform it is built on POSIX calls:
// '\' becomes '/' at the system boundary, failures keep the layer's error
// codes and the Win32 codes of the failing calls (platform/errors.h), and open
// files are descriptors owned by their FileRecord.
namespace Korvalen::File::Win32 {

const LayerOps& LayerTable();

// Longest path, in bytes with its terminator, that the layer hands to the
// system; a longer one is refused (a cut path would name another file).
constexpr uint32_t kPathBufferSize = 1024;

// The read and write of an open file: at `offset`, or at the current position
// when it is null; the count is in/out.
bool ReadFileAt(FileRecord* file, void* buffer, const uint64_t* offset, uint32_t* count);
bool WriteFileAt(FileRecord* file, const void* buffer, const uint64_t* offset, uint32_t* count);

// 0, 1 or 2 (PathKind) for a UTF-8 path.
PathKind PathKindOf(const char* path);

// Creates one directory; true also when a directory is already there (but
// not when a file has the name). With the access list a new directory is
// private to its owner (0700), and an elevated process gives it to the user
// who started it.
bool CreateOneDirectory(const char* path, bool withAcl);

// Library attribute bits of a file: 64 for a directory, else 32; 1 when the
// owner may not write; 2 for a name that starts with '.'.
uint32_t TranslateAttributes(const struct statx& st, const char* name);

// How an open mode is carried out: open(2) flags, whether an existing file is
// cut to 0 (after the share lock is held, so that a refused open changes
// nothing), and whether the open shares the file with others.
struct SystemOpenMode {
    int flags;
    bool truncate;
    bool exclusive;
};
SystemOpenMode TranslateOpenMode(uint32_t mode);

}  // namespace Korvalen::File::Win32
