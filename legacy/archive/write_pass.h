#pragma once

#include <cstdint>
#include <string>

#include "legacy/archive/archive.h"
#include "legacy/archive/io_stack.h"

// Changing an archive in place: the write state (a backup of what the write
// pass overwrites, the magic zeroed, the write pass as the close action),
// the write pass itself (listfile, attributes, tables, header), file
// creation and removal, and opening an archive file, which for a writer
// restores an archive whose write pass was cut off from its backup.
namespace Korvalen::Tessolm {

bool BeginWrite(Archive* archive);
bool WriteCacheBackup(Archive* archive);
bool WriteArchiveChanges(Archive* archive);
bool WriteHeader(Archive* archive);
bool WriteListfile(Archive* archive, std::string* text);
bool WriteAttributeFile(Archive* archive);
// The hash count a write pass rehashes to for `blocks` block entries: 0x10000
// from 0x8000 to 0xFFFF blocks, else the smallest power of two that is at
// least 4 and at least blocks x 4 / 3.
uint32_t NewHashCount(uint32_t blocks);

// Creates a file of `size` bytes in the archive (a loose file in the folder
// of a folder archive) and opens it for writing.
bool CreateArchiveFile(const char* name, uint64_t size, ArchiveHandle handle,
                       System_Tessolm::FileRef* out);
// Creates a patch file for `patchSize` bytes of chunked patch data (its
// "PTCH" and "MD5_" chunks in the first write) and opens it for writing;
// closed, its entry describes the patched result, found on reading by
// applying the patch to the older version of the file in an archive opened
// before this one. Folder archives hold no patch files.
bool CreatePatchFile(const char* name, uint64_t patchSize, ArchiveHandle handle,
                     System_Tessolm::FileRef* out);
// Creates the file at `path` (and its missing folders) and opens it for
// reading and writing.
bool CreateLooseFile(const char* path, System_Tessolm::FileRef* out);
// 0 failure, 1 removed from an archive, 2 loose file deleted.
int RemoveFile(const char* name, ArchiveHandle handle);
// Writes at the file's position and advances it.
bool WriteAtPosition(const System_Tessolm::FileRef& file, const void* data, uint32_t size);

// Opens an archive whose header is at offset 0 of the file and claims a
// slot for it (released with ReleaseArchive). Opened for writing, the record
// holds the writer lock (the lock file beside the archive) until it is
// destroyed, and the open fails while another writer holds it; under that
// lock an archive left with its magic zeroed by an interrupted write pass is
// first restored from its backup, and a backup next to an intact archive is
// left over and is deleted. Opened for reading, the archive is never written:
// one whose magic is zeroed does not open.
Archive* OpenArchive(const char* path, uint32_t flags);

}  // namespace Korvalen::Tessolm
