#pragma once

#include <cstddef>
#include <cstdint>

#include "legacy/archive/archive.h"
#include "legacy/archive/io_stack.h"

// Finding a file by name (in one archive, in every open archive, or as a
// loose file on disk that stands in for it), opening and reading it, and an
// archive's listfile.
namespace Korvalen::Tessolm {

enum LookupResult : int {
    kLookupNotFound = 0,
    kLookupInArchive = 1,
    kLookupFolderFile = 2,
    kLookupLooseFile = 3,
    kLookupDeleted = 4,
};

enum LookupFlag : uint32_t {
    kLookupNameOnDisk = 0x1,
    kLookupBareNameOnDisk = 0x2,
    kLookupNoArchives = 0x8,
    kLookupEvenExcluded = 0x10,
    kLookupLaterArchives = 0x1000,
};

// On codes 1, 2 and 4 *outArchive holds one more reference (given back with
// ReleaseArchive) and *outHandle its handle; on code 1 *outBlock the index.
int GetFileBlockEntry(const char* name, const uint8_t* expectedMD5, ArchiveHandle handle,
                      uint32_t flags, ArchiveHandle* outHandle, Archive** outArchive,
                      int64_t* outBlock, char* path, int64_t expectedStoredSize);

// 0 failure, 1 opened from an archive, 2 opened as a loose file.
int SFileOpenFileEx(const uint8_t* expectedMD5, ArchiveHandle handle, const char* name,
                    uint32_t flags, System_Tessolm::FileRef* out);
int OpenArchiveFile(uint32_t flags, const char* name, ArchiveHandle handle,
                    System_Tessolm::FileRef* out);

// Reads at the file's position and advances it. At or past the end: true
// with 0 bytes when a count is asked for, else false. A failed read is
// retried after each successful repair of the file, five times at most.
bool SFileReadFile(const System_Tessolm::FileRef& file, void* buffer, uint32_t count,
                   uint32_t* outCount);
// Replaces the pause between repair retries (tests); null restores sleeping.
using RepairRetrySleep = void (*)(uint32_t milliseconds);
void SetRepairRetrySleep(RepairRetrySleep sleep);
void SetFilePosition(const System_Tessolm::FileRef& file, int64_t position);
uint64_t GetFileSize(const System_Tessolm::FileRef& file);

// Whether the calling thread is re-reading with its second-chance mark set.
bool SecondChanceMark();

bool FileExists(const char* name, ArchiveHandle handle);
uint64_t GetFilePosition(Archive* archive, const char* name);
bool GetArchivePath(char* buffer, size_t size, ArchiveHandle handle);

// Reads "(listfile)" of the archive into the record.
bool LoadListfile(ListfileRecord* record, ArchiveHandle handle);
// The listfile's names with their block indices; answers whether the
// listfile names every slot of the hash table. Each call is matched by
// ReleaseListfileNames.
bool AcquireListfileNames(Archive* archive);
void ReleaseListfileNames(Archive* archive);

// Open addressing over a power-of-two table of {64-bit key, 16-byte value}
// records (key 0 is free): true with the slot holding the key, or false with
// the free slot where it belongs (false at once for capacity 0).
bool ProbeKeyTable(const KeyRecord* table, uint32_t capacity, uint64_t key, uint32_t* slot);

}  // namespace Korvalen::Tessolm
