#pragma once

#include <cstdint>

#include "legacy/archive/archive.h"

// The space inside an archive that is open for writing: the end of its
// data, reservations of files being created, holes left by removed files,
// and the hash and block tables' maintenance (insertion, growth, removal,
// compaction).
namespace Korvalen::Tessolm {

// While the end of data is unknown: the end of the furthest stored item
// (with its chunk checksums) after the header; then the holes are rebuilt.
void FindEndOfData(Archive* archive, uint32_t headerSize);
// The free-span map from the entries that hold no file.
void RebuildFreeSpans(Archive* archive);
// Promises `size` bytes (with their checksum overhead) to a new file; false
// when they would carry the archive past what its format can address.
bool ReserveSpace(Archive* archive, uint64_t size);
// Answer of AllocateSpace when no place can be given.
constexpr uint64_t kNoSpace = ~uint64_t(0);
// A position for `size` bytes (with overhead unless `noOverhead`): a hole of
// exactly that space, a larger hole split, or the end of data; kNoSpace
// (with an error record) when the end is held by a compressed file that is
// still being written.
uint64_t AllocateSpace(Archive* archive, uint64_t size, bool reuseHoles, bool noOverhead);
// Gives back the end of an allocation that ended at the end of data (not
// while a compressed file being written holds the end).
void AdjustEnd(Archive* archive, uint64_t position, uint64_t allocated, uint64_t finalSize,
               bool noOverhead);
// Ends a space-lock section the caller entered: the end of data grows by
// the written size, the reservation is returned.
void CommitSpace(Archive* archive, uint64_t written, uint64_t reservation);

// Inserts the name's hash entry (growing the table once when it is full)
// and appends the block entry as `blockIndex`.
bool SFileCreateFile(Archive* archive, const char* name, const BlockEntry& entry,
                     uint32_t blockIndex);
// Rebuilds the hash table with `newCount` slots from the listfile names;
// false (the table kept) when the listfile does not name every used slot.
bool RehashTable(Archive* archive, uint32_t newCount);
// Drops block entries that describe nothing and renumbers the hash slots.
void CompactBlockTable(Archive* archive);
// Removes a name: its slot becomes empty or deleted, its space is given
// back or left as a hole.
bool RemoveEntry(Archive* archive, const char* name);

}  // namespace Korvalen::Tessolm
