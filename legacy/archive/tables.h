#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "legacy/archive/archive.h"

// Loading an archive's tables into memory: the classic hash and block tables
// (enciphered, optionally compressed), the hi-block table, the compact
// tables, and the "(attributes)" file.
namespace Korvalen::Tessolm {

// Entry counts beyond this are refused: a damaged header must not make the
// loader allocate gigabytes (4M entries are 64 MiB of table).
constexpr uint32_t kMaxTableEntries = 1u << 22;
// Error code of table bytes that are not present locally.
constexpr int32_t kErrorNotLocal = 2100;

// Loads the tables once; later calls answer true at once. A failure leaves
// the archive behaving as an empty archive.
bool InitializeTables(Archive* archive);

// Empties the tables after a failed load: no block entries, one empty hash
// entry, no listfile names, and the archive marked as failed to load.
void ResetTables(Archive* archive);

// Reads stored table bytes at `position` through the archive's file; with a
// raw chunk size in the header their MD5 must equal `expectedMD5`.
bool ReadTableBytes(Archive* archive, void* buffer, uint64_t position, uint32_t length,
                    const uint8_t expectedMD5[16]);

// Reads "(attributes)" into the block entries (or the kept attributes of
// the compact block table). A missing file is success.
bool ReadAttributes(Archive* archive, bool honourLocality);

// Whether the bytes of the archive's file in [position, position + length)
// are on the local disk. Without a streaming layer every byte is.
bool IsArchiveRangeLocal(const Archive* archive, uint64_t position, uint64_t length);

// The classic hash slot of a name: an entry with the archive's own locale and
// platform at once, else (with fallback) the last entry whose locale and
// platform are neutral or the archive's; -1 when there is none. The search
// ends at an empty slot or after one turn of the table.
int64_t FindHashEntry(Archive* archive, const char* name, bool allowFallback);

// The block index of a name in the archive's tables (compact or classic),
// or -1.
int64_t LookupBlockIndex(Archive* archive, const char* name);

enum ReadResult { kReadMissing, kReadFound, kReadFailed };

// Reads a whole file of the archive by name through its I/O stack (the
// special files while the tables load); a deletion marker counts as missing.
ReadResult ReadArchiveFile(Archive* archive, const char* name, std::vector<uint8_t>* out,
                           uint64_t maxSize = UINT32_MAX);

// Whether an entry may be opened: it holds a file, and a file stored as it
// is (neither compressed nor encrypted) has a stored size equal to its size.
bool EntryIsOpenable(const BlockEntry& entry);
// Whether an entry's stored bytes lie inside the archive and its size can be
// decoded from them: checked before memory is set aside for its content.
bool SizesPlausible(const Archive* archive, const BlockEntry& entry);

}  // namespace Korvalen::Tessolm
