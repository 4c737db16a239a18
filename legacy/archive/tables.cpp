/*
 * Loads an archive's hash and block tables with their extra attributes, and finds files by name in
 * them. InitializeTables runs the load once under the archive's lock: it takes the compact tables
 * when they are wanted and readable, else the classic ones, and then the attributes. Table bytes
 * pass through ReadTableBytes, which checks digests before anything is deciphered. A failed load
 * ends in ResetTables, which leaves a table where no name is found. Lookups start the load
 * themselves on first use, while `tablesLoading` lets the load look up special files in tables
 * that are not yet marked as initialized.
 */
#include "legacy/archive/tables.h"

#include <cstring>
#include <memory>

#include "core/crash/crash_handler.h"
#include "core/file/file_errors.h"
#include "core/hash/md5.h"
#include "core/text/format.h"
#include "legacy/archive/compact_tables.h"
#include "legacy/archive/compression.h"
#include "legacy/archive/crypt.h"
#include "legacy/archive/error_handlers.h"
#include "legacy/archive/global_context.h"
#include "legacy/archive/io_stack.h"

namespace Korvalen::Tessolm {
namespace {

// `format` must take exactly one string, the archive's path.
void PrintWithPath(const char* format, const Archive* archive) {
    char text[Korvalen::String::kQuickFormatSize];
    Korvalen::Debug::Print(Korvalen::String::QuickFormat(text, format, archive->path));
}

bool AllZero(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (bytes[i]) return false;
    return true;
}

// The end of the archive's stored data, as file offsets.
uint64_t DataEnd(const Archive* archive) {
    return archive->archiveEnd;
}

// Subtracting after the first comparison avoids the sum of position and length, which could wrap
// for huge values. With the end at 1000, position 900 accepts a length of 100 and refuses 101.
bool SpanInside(const Archive* archive, uint64_t position, uint64_t length) {
    return position <= DataEnd(archive) && length <= DataEnd(archive) - position;
}

// Reads a classic table of `count` 16-byte entries from `stored` bytes at
// `position`, deciphered (and decompressed when stored smaller) into `out`.
// `out` is left uninitialised until the read or the decompression fills it:
// a compressed table may claim far more than the archive holds, and its
// bytes are not touched when the stored ones turn out not to decode.
bool ReadClassicTable(Archive* archive, uint64_t position, uint64_t stored, uint32_t count,
                      uint32_t key, const uint8_t* md5, std::unique_ptr<uint8_t[]>* out) {
    // Widened before multiplying: a count of 0x10000000 would give 0 in 32 bits.
    const uint64_t expected = uint64_t(count) * 16;
    if (stored == 0 || stored > UINT32_MAX || !SpanInside(archive, position, stored)) return false;
    // No flag tells whether a table is compressed; the size does. 64 entries stored in 1024 bytes
    // are plain, in fewer bytes compressed.
    if (stored == expected) {
        out->reset(new uint8_t[expected]);
        // The digest covers the bytes as stored, so it is checked before they are deciphered.
        if (!ReadTableBytes(archive, out->get(), position, uint32_t(stored), md5)) return false;
        DecryptBlock(out->get(), expected, key);
        return true;
    }
    if (stored > expected || expected > stored * System_SComp::kMaxExpansion) return false;
    std::vector<uint8_t> scratch(stored);
    if (!ReadTableBytes(archive, scratch.data(), position, uint32_t(stored), md5)) return false;
    // Compression was applied before the cipher, so the cipher has to come off first.
    DecryptBlock(scratch.data(), stored, key);
    out->reset(new uint8_t[expected]);
    // `length` goes in as the room in the buffer and comes back as the bytes produced; a table
    // that decodes to fewer is refused.
    uint32_t length = uint32_t(expected);
    return System_SComp::Decompress(out->get(), &length, scratch.data(), uint32_t(stored)) &&
           length == expected;
}

// The stored size of a compact table: from the header in version 3, else
// the distance to the next structure after it.
uint64_t CompactStoredSize(const Archive* archive, uint64_t position, uint64_t v3Size) {
    const ArchiveHeader& h = archive->header;
    if (h.formatVersion >= 3) return v3Size;
    // Starts at the end of data and moves down to the nearest structure above `position`. A table
    // at 5000 with others at 6000 and 7000 gets 1000 bytes. Absent structures have position 0 and
    // cannot qualify.
    uint64_t next = DataEnd(archive);
    for (uint64_t other : {h.HashTablePosition(), h.BlockTablePosition(), h.hiBlockTablePos,
                           h.hetTablePos, h.betTablePos})
        if (other > position && other < next) next = other;
    // A table at or behind the end of data gets 0, which ReadCompactTable refuses as shorter than
    // the prefix.
    return next > position ? next - position : 0;
}

// Reads a compact table's data (behind its 12-byte prefix); false when the
// table is absent, wrongly tagged or damaged.
bool ReadCompactTable(Archive* archive, uint64_t position, uint64_t stored, uint32_t tag,
                      uint32_t key, const uint8_t* md5, std::vector<uint8_t>* data) {
    if (position == 0 || stored < 12 || stored > UINT32_MAX ||
        !SpanInside(archive, position, stored))
        return false;
    std::vector<uint8_t> bytes(stored);
    if (!ReadTableBytes(archive, bytes.data(), position, uint32_t(stored), md5)) return false;
    // The prefix is not enciphered, so the tag and the data size are read before DecryptBlock runs
    // on the bytes behind it.
    if (Load32(bytes.data()) != tag) return false;
    const uint64_t dataSize = Load32(bytes.data() + 8);
    DecryptBlock(bytes.data() + 12, stored - 12, key);
    // Equal sizes mean the data was stored uncompressed.
    if (dataSize == stored - 12) {
        data->assign(bytes.begin() + 12, bytes.end());
        return true;
    }
    // The claimed size is limited before `data` is sized for it, both by what the stored bytes
    // could expand to and by a fixed ceiling.
    if (dataSize < stored - 12 || dataSize > (stored - 12) * System_SComp::kMaxExpansion ||
        dataSize > uint64_t(kMaxTableEntries) * 64)
        return false;
    data->assign(dataSize, 0);
    uint32_t length = uint32_t(dataSize);
    return System_SComp::Decompress(data->data(), &length, bytes.data() + 12,
                                    uint32_t(stored - 12)) &&
           length == dataSize;
}

// Loads both compact tables or neither. After a false result the caller looks at
// `tablesInitialized`: set, the whole load is over; clear, it goes on to the classic tables.
bool LoadCompactTables(Archive* archive) {
    const ArchiveHeader& h = archive->header;
    std::vector<uint8_t> data;
    const uint64_t betStored = CompactStoredSize(archive, h.betTablePos, h.betTableSize);
    const uint64_t hetStored = CompactStoredSize(archive, h.hetTablePos, h.hetTableSize);
    if (archive->flags & kArchiveCheckLocal) {
        if (!IsArchiveRangeLocal(archive, h.betTablePos, betStored) ||
            !IsArchiveRangeLocal(archive, h.hetTablePos, hetStored)) {
            // ResetTables also sets `tablesInitialized`, which is how the caller tells this
            // failure from unreadable tables.
            ResetTables(archive);
            Korvalen::Debug::PushError(kErrorNotLocal, "InitializeTables - not local",
                                       kErrorSource);
            return false;
        }
    }
    // The order of the conditions matters: the size is known to cover the header before the
    // table's own length is read from its first four bytes.
    if (ReadCompactTable(archive, h.betTablePos, betStored, kBetTag, kBlockTableKey, h.betTableMD5,
                         &data) &&
        data.size() >= kBetHeaderSize && data.size() >= Load32(data.data()))
        archive->betTable = BetTable::Load(data.data(), data.size(), archive->flags);
    if (archive->betTable &&
        ReadCompactTable(archive, h.hetTablePos, hetStored, kHetTag, kHashTableKey, h.hetTableMD5,
                         &data) &&
        data.size() > 31 && data.size() >= Load32(data.data()))
        archive->hetTable = HetTable::Load(data.data(), data.size());
    if (archive->betTable && archive->hetTable) return true;
    // A single table is of no use: a compact lookup needs both, and EntryCount would go by a BET
    // table left behind here.
    archive->betTable.reset();
    archive->hetTable.reset();
    return false;
}

bool LoadHashTable(Archive* archive) {
    const ArchiveHeader& h = archive->header;
    const uint64_t position = h.HashTablePosition();
    // The table's stored size is taken as the distance to the block table. With positions 0x1000
    // and 0x1400 that is 1024 bytes, exactly 64 slots, so `tablesCompressed` stays false for a
    // count of 64.
    const uint64_t stored = uint32_t(h.BlockTablePosition() - position);
    const uint32_t count = h.hashTableCount;
    archive->tablesCompressed = stored != uint64_t(count) * 16;
    std::unique_ptr<uint8_t[]> bytes;
    if (!ReadClassicTable(archive, position, stored, count, kHashTableKey, h.hashTableMD5, &bytes))
        return false;
    // The entries are set aside once their bytes are read: a count the
    // archive cannot back costs no memory of its own.
    archive->hashEntries.assign(count, HashEntry{});
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = bytes.get() + 16 * i;
        HashEntry& e = archive->hashEntries[i];
        e.nameA = Load32(p);
        e.nameB = Load32(p + 4);
        e.locale = Load16(p + 8);
        e.platform = p[10];
        e.reserved = 0;
        e.blockIndex = Load32(p + 12);
        if (e.blockIndex != kHashEntryEmpty && e.blockIndex >= h.blockTableCount) return false;
    }
    return true;
}

bool LoadBlockTable(Archive* archive) {
    const ArchiveHeader& h = archive->header;
    const uint64_t position = h.BlockTablePosition();
    const uint64_t end =
        h.hiBlockTablePos ? h.hiBlockTablePos : DataEnd(archive) - archive->headerOffset;
    // Checked because the unsigned difference passed on below would otherwise wrap to a huge size.
    if (end < position) return false;
    std::unique_ptr<uint8_t[]> bytes;
    if (!ReadClassicTable(archive, position, end - position, h.blockTableCount, kBlockTableKey,
                          h.blockTableMD5, &bytes))
        return false;
    archive->blockEntries.assign(h.blockTableCount, BlockEntry{});
    for (uint32_t i = 0; i < h.blockTableCount; ++i) {
        const uint8_t* p = bytes.get() + 16 * i;
        BlockEntry& e = archive->blockEntries[i];
        // Only the low 32 bits of the position; LoadHiBlockTable adds the upper ones.
        e.filePos = Load32(p);
        e.storedSize = Load32(p + 4);
        e.fileSize = Load32(p + 8);
        e.flags = Load32(p + 12);
    }
    return true;
}

// Needs the block entries in place, as it only completes their positions. The table is 2 bytes per
// entry, neither enciphered nor compressed.
bool LoadHiBlockTable(Archive* archive) {
    const ArchiveHeader& h = archive->header;
    const uint64_t length = uint64_t(h.blockTableCount) * 2;
    if (!SpanInside(archive, h.hiBlockTablePos, length)) return false;
    std::vector<uint8_t> bytes(length);
    if (!ReadTableBytes(archive, bytes.data(), h.hiBlockTablePos, uint32_t(length),
                        h.hiBlockTableMD5))
        return false;
    // A high part of 1 turns the low part 0x2000 into 0x100002000.
    for (uint32_t i = 0; i < h.blockTableCount; ++i)
        archive->blockEntries[i].filePos |= uint64_t(Load16(bytes.data() + 2 * i)) << 32;
    return true;
}

bool ClassicSpansLocal(const Archive* archive) {
    const ArchiveHeader& h = archive->header;
    const uint64_t hashPos = h.HashTablePosition();
    const uint64_t blockPos = h.BlockTablePosition();
    const uint64_t blockEnd = h.hiBlockTablePos ? h.hiBlockTablePos : DataEnd(archive);
    // A distance that would be negative is passed as length 0 instead of wrapping.
    if (!IsArchiveRangeLocal(archive, hashPos, blockPos > hashPos ? blockPos - hashPos : 0) ||
        !IsArchiveRangeLocal(archive, blockPos, blockEnd > blockPos ? blockEnd - blockPos : 0))
        return false;
    return !h.hiBlockTablePos ||
           IsArchiveRangeLocal(archive, h.hiBlockTablePos, uint64_t(h.blockTableCount) * 2);
}

// A hash count that is not a power of two, or a count above what is ever
// held in memory, makes its table unreadable; it is refused before anything
// is sized for it.
bool HashCountAcceptable(const ArchiveHeader& h) {
    const uint32_t hashCount = h.hashTableCount;
    // 16 & 15 is 0 and passes, 12 & 11 is 8 and fails. A count of 0 passes as well, so the caller
    // has to refuse it beforehand.
    return (hashCount & (hashCount - 1)) == 0 && hashCount <= kMaxTableEntries;
}

// Returns false so that a caller can report, reset and leave in one statement. The load is not
// tried again: later calls of InitializeTables return true at once, and the failure is kept in
// `tablesLoadFailed`.
bool FailLoad(Archive* archive, const char* format) {
    PrintWithPath(format, archive);
    ResetTables(archive);
    return false;
}

// The BET table comes first because `blockEntries` is emptied when the compact tables are in use.
uint32_t EntryCount(const Archive* archive) {
    return archive->betTable ? archive->betTable->entryCount
                             : static_cast<uint32_t>(archive->blockEntries.size());
}

bool InitializeLocked(Archive* archive) {
    if (archive->tablesInitialized) return true;
    // An archive with a base loads the base's tables and none of its own. It counts as initialized
    // even when that fails, so the base is asked once.
    if (!archive->baseHandle.IsNull()) {
        ArchiveRef base(archive->baseHandle);
        const bool ok = base && InitializeTables(base.get());
        archive->tablesInitialized = true;
        archive->tablesLoadFailed = !ok;
        return ok;
    }
    if (!archive->hashEntries.empty() || archive->hetTable || archive->betTable) return true;
    const ArchiveHeader& h = archive->header;
    if (h.hashTableCount == 0 || h.blockTableCount == 0)
        return FailLoad(archive, "Unable to read archive hash/block table: \"%s\"\n");
    if (!HashCountAcceptable(h))
        return FailLoad(archive, "Unable to read archive hash table: \"%s\"\n");
    if (h.blockTableCount > kMaxTableEntries)
        return FailLoad(archive, "Unable to read archive block table: \"%s\"\n");

    // Writable archives keep the classic entries, because insertion, removal and hole tracking
    // change those in place.
    const bool wantCompact =
        (archive->flags & kArchiveCompactTables) && !(archive->flags & kArchiveWritable);
    bool compact = false;
    // Older formats skip this step and can still get compact tables, built from the classic ones
    // further down.
    if (h.formatVersion > 1 && wantCompact) {
        compact = LoadCompactTables(archive);
        if (!compact && archive->tablesInitialized) return false;  // not local
    }
    if (compact) {
        // Swapping with a temporary gives the memory back, which clear() need not do.
        // LookupBlockIndex turns to the compact tables only when `hashEntries` is empty.
        std::vector<HashEntry>().swap(archive->hashEntries);
        std::vector<BlockEntry>().swap(archive->blockEntries);
    } else {
        if ((archive->flags & kArchiveCheckLocal) && !ClassicSpansLocal(archive)) {
            ResetTables(archive);
            Korvalen::Debug::PushError(kErrorNotLocal, "InitializeTables - not local",
                                       kErrorSource);
            return false;
        }
        if (!LoadHashTable(archive))
            return FailLoad(archive, "Unable to read archive hash table: \"%s\"\n");
        if (!LoadBlockTable(archive))
            return FailLoad(archive, "Unable to read archive block table: \"%s\"\n");
        if (h.hiBlockTablePos && !LoadHiBlockTable(archive))
            return FailLoad(archive, "Unable to read extended block table: \"%s\"\n");
        // Builds compact tables from the classic ones just loaded. The block entries are given up
        // only after both builds; if the second fails, the compact pair is dropped and the classic
        // entries remain in use.
        if (wantCompact) {
            BuildBetTable(archive, false);
            if (BuildHetTable(archive, nullptr, 0, true)) {
                std::vector<BlockEntry>().swap(archive->blockEntries);
            } else {
                archive->betTable.reset();
                archive->hetTable.reset();
            }
        }
    }
    // Comes after the tables because the attributes file is found through them. A failure is
    // printed but does not fail the load.
    if (!GetGlobalContext()->skipAttributes &&
        !ReadAttributes(archive, (archive->flags & kArchiveCheckLocal) != 0))
        PrintWithPath("Unable to read extra attributes: \"%s\"\n", archive);
    archive->tablesInitialized = true;
    return true;
}

}  // namespace

bool InitializeTables(Archive* archive) {
    // InitializeLocked tests the same flag again, as another thread may finish the load while this
    // one waits for the lock.
    if (archive->tablesInitialized) return true;
    // Declared before the lock guard and therefore destroyed after it, so the lock is released
    // before this reference is dropped.
    ArchiveRef self(archive->handle);
    Korvalen::Lock::ScopedLock hold(archive->lock);
    // A load on this thread that reads the archive's own special files.
    if (archive->tablesLoading) return true;
    // Cleared again whatever the outcome. While it is set, lookups use the tables as far as they
    // are loaded instead of starting another load.
    archive->tablesLoading = true;
    const bool ok = InitializeLocked(archive);
    archive->tablesLoading = false;
    return ok;
}

// Leaves one empty slot rather than none: a count of 1 is a power of two, so FindHashEntry runs
// with mask 0, stops at that slot and returns -1.
void ResetTables(Archive* archive) {
    std::vector<BlockEntry>().swap(archive->blockEntries);
    archive->betTable.reset();
    archive->hetTable.reset();
    archive->header.blockTableCount = 0;
    archive->header.hashTableCount = 1;
    HashEntry empty;
    std::memset(&empty, 0xFF, sizeof(empty));
    archive->hashEntries.assign(1, empty);
    archive->listfile.reset();
    archive->tablesInitialized = true;
    archive->tablesLoadFailed = true;
}

bool ReadTableBytes(Archive* archive, void* buffer, uint64_t position, uint32_t length,
                    const uint8_t expectedMD5[16]) {
    if (length == 0 && AllZero(expectedMD5, 16)) return false;
    if (!archive->archiveFile) return false;
    const System_Tessolm::FileRef file(archive->archiveFile);
    uint32_t read = 0;
    // A short read counts as a failure, so the rest of the buffer is not taken for table data.
    if (length && (!file.ReadAt(buffer, position, length, &read) || read != length)) return false;
    // Without a raw chunk size in the header no digest is compared, and the bytes are accepted as
    // read.
    if (archive->header.rawChunkSize == 0) return true;
    uint8_t digest[16];
    Korvalen::Hash::MD5(digest, buffer, length);
    if (std::memcmp(digest, expectedMD5, 16) == 0) return true;
    // Damaged table bytes of a streamed archive are fetched again.
    return !GetGlobalContext()->repairDisabled &&
           RvkRepairOnDemandErrorHandler::HandleLoadAndVerify(file, buffer, position, length,
                                                              expectedMD5);
}

bool IsArchiveRangeLocal(const Archive*, uint64_t, uint64_t) {
    return true;
}

bool ReadAttributes(Archive* archive, bool honourLocality) {
    const uint64_t n = EntryCount(archive);
    std::vector<uint8_t> bytes;
    const int64_t block = LookupBlockIndex(archive, "(attributes)");
    if (block >= 0 && honourLocality) {
        BlockEntry entry;
        if (GetBlockEntry(archive, uint32_t(block), &entry) &&
            !IsArchiveRangeLocal(archive, entry.filePos, entry.storedSize))
            return false;
    }
    // The limit is the 8-byte head plus 512 bytes for each entry, so 4 entries allow 2056 bytes.
    const ReadResult read = ReadArchiveFile(archive, "(attributes)", &bytes, 8 + 512 * n);
    // The attributes are optional, so a missing file is a success and only an unreadable one is
    // reported.
    if (read == kReadMissing) return true;
    if (read == kReadFailed) return false;
    const uint64_t size = bytes.size();
    if (size <= 7 || size > 8 + 512 * n) return false;
    const uint32_t present = Load32(bytes.data() + 4);
    archive->attributesPresent = present;
    // One bit for each entry but the last, rounded up to bytes: 9 entries need 15 / 8 = 1 byte, 10
    // entries need 16 / 8 = 2.
    const uint64_t bitBlock = (n + 6) / 8;
    uint64_t expected = 8;
    // The size has to match the columns announced. For 10 entries and `present` 7 that is 8 + 40 +
    // 80 + 160 = 288 bytes; the delta bits add 2.
    if (present & 1) expected += 4 * n;
    if (present & 2) expected += 8 * n;
    if (present & 4) expected += 16 * n;
    const uint64_t withoutDelta = expected;
    if (present & 8) expected += bitBlock;
    // Bits above the lowest four announce columns that are not read here, so the file may then be
    // longer than expected.
    const bool longer = (present & ~0xFu) != 0;
    // When delta bits are announced, a last column of 4 bytes per entry is accepted too: 288 + 40
    // = 328 bytes in the example above.
    auto fits = [&](uint64_t want) { return longer ? size >= want : size == want; };
    if (!fits(expected) && !((present & 8) && fits(withoutDelta + 4 * n))) return false;

    const uint8_t* p = bytes.data() + 8;
    BetTable* bet = archive->betTable.get();
    const bool classic = bet == nullptr;
    // The columns follow each other without offsets. `p` moves through a column even when the BET
    // table keeps no room for it, or the next one would be read from the wrong place.
    if (present & 1) {
        for (uint64_t i = 0; i < n; ++i, p += 4) {
            if (classic)
                archive->blockEntries[i].crc32 = Load32(p);
            else if (!bet->crc32.empty())
                bet->crc32[i] = Load32(p);
        }
    }
    if (present & 2) {
        for (uint64_t i = 0; i < n; ++i, p += 8) {
            if (classic)
                archive->blockEntries[i].fileTime = Load64(p);
            else if (!bet->fileTime.empty())
                bet->fileTime[i] = Load64(p);
        }
    }
    if (present & 4) {
        for (uint64_t i = 0; i < n; ++i, p += 16) {
            if (classic)
                std::memcpy(archive->blockEntries[i].md5, p, 16);
            else if (!bet->md5.empty())
                std::memcpy(bet->md5[i].data(), p, 16);
        }
    }
    if (present & 8) {
        // The highest bit of a byte comes first: entry 0 is bit 7 of byte 0, entry 9 is bit 6 of
        // byte 1. Writing i + 1 < n keeps the bound from wrapping when there are no entries.
        for (uint64_t i = 0; i + 1 < n; ++i) {
            const uint8_t bit = (p[i / 8] >> (7 - i % 8)) & 1;
            if (classic)
                archive->blockEntries[i].deltaFlag = bit;
            else if (!bet->delta.empty())
                bet->delta[i] = bit;
        }
    }
    for (uint64_t i = 0; i < n; ++i) ClearRuntimeMark(archive, uint32_t(i));
    return true;
}

// Returns a slot of the hash table, not a block index, or -1. Searches from the name's home slot
// upwards.
int64_t FindHashEntry(Archive* archive, const char* name, bool allowFallback) {
    if (!archive->tablesLoading && !InitializeTables(archive)) return -1;
    const std::vector<HashEntry>& table = archive->hashEntries;
    const size_t count = table.size();
    // The mask below reaches every slot only when the count is a power of two.
    if (count == 0 || (count & (count - 1)) != 0) return -1;
    const uint32_t mask = uint32_t(count - 1);
    // One hash picks the slot and two more identify the name; the table holds no names to compare.
    const uint32_t home = HashName(name, kHashTableOffset) & mask;
    const uint32_t a = HashName(name, kHashNameA);
    const uint32_t b = HashName(name, kHashNameB);
    int64_t candidate = -1;
    uint32_t slot = home;
    do {
        const HashEntry& e = table[slot];
        // An empty slot ends the chain, while a deleted one is stepped over. A removal in the
        // middle of a chain must therefore leave the deleted mark, or names stored further on
        // would no longer be found.
        if (e.blockIndex == kHashEntryEmpty) break;
        if (e.blockIndex != kHashEntryDeleted && e.nameA == a && e.nameB == b) {
            // An exact match of locale and platform ends the search at once. A neutral one, with 0
            // for either, is only remembered, and a later one replaces it.
            if (e.locale == archive->locale && e.platform == archive->platform) return slot;
            if (allowFallback && (e.locale == 0 || e.locale == archive->locale) &&
                (e.platform == 0 || e.platform == archive->platform))
                candidate = slot;
        }
        // Wraps from the last slot to the first; in a full table the search ends after one round.
        slot = (slot + 1) & mask;
    } while (slot != home);
    return candidate;
}

int64_t LookupBlockIndex(Archive* archive, const char* name) {
    if (!archive->tablesLoading && !InitializeTables(archive)) return -1;
    // The compact tables answer only when no classic hash entries are held.
    if (archive->hashEntries.empty() && archive->hetTable && archive->betTable)
        return archive->hetTable->Find(HetNameHash(name), *archive->betTable);
    const int64_t slot = FindHashEntry(archive, name, true);
    return slot < 0 ? -1 : int64_t(archive->hashEntries[size_t(slot)].blockIndex);
}

// Reads a whole file into `out`. Missing and failed are kept apart because ReadAttributes accepts
// the first and reports the second.
ReadResult ReadArchiveFile(Archive* archive, const char* name, std::vector<uint8_t>* out,
                           uint64_t maxSize) {
    const int64_t block = LookupBlockIndex(archive, name);
    BlockEntry entry;
    if (block < 0 || !GetBlockEntry(archive, uint32_t(block), &entry)) return kReadMissing;
    // A delete marker counts as no file at all.
    if (!(entry.flags & kBlockExists) || (entry.flags & kBlockDeleteMarker)) return kReadMissing;
    char text[Korvalen::String::kQuickFormatSize];
    // All the size checks come before `out` is sized, so an entry's claimed size alone cannot make
    // it allocate beyond `maxSize`.
    if (!EntryIsOpenable(entry) || entry.fileSize > maxSize || entry.fileSize > UINT32_MAX ||
        !SizesPlausible(archive, entry)) {
        Korvalen::Debug::PushError(
            1006, Korvalen::String::QuickFormat(text, "ReadArchiveFile - %s", name), kErrorSource);
        return kReadFailed;
    }
    const System_Tessolm::FileRef file =
        System_Tessolm::OpenInArchive(name, archive, 0, entry, int32_t(block), 0);
    if (!file) return kReadFailed;
    out->assign(entry.fileSize, 0);
    uint32_t read = 0;
    // An empty file needs no read and counts as found.
    if (!out->empty() &&
        (!file.ReadAt(out->data(), 0, uint32_t(out->size()), &read) || read != out->size()))
        return kReadFailed;
    return kReadFound;
}

// Zero stored bytes are counted as one, so the limit for such an entry is kMaxExpansion rather
// than 0.
bool SizesPlausible(const Archive* archive, const BlockEntry& entry) {
    // The stored bytes lie inside the archive, and the size they decode to is
    // one that some decoder can reach from them.
    return SpanInside(archive, entry.filePos, entry.storedSize) &&
           entry.fileSize <= std::max<uint64_t>(entry.storedSize, 1) * System_SComp::kMaxExpansion;
}

// Without any of the masked flags the two sizes must agree: 100 stored for 100 bytes passes, 80
// for 100 does not.
bool EntryIsOpenable(const BlockEntry& entry) {
    if (!(entry.flags & kBlockExists)) return false;
    return (entry.flags & 0x001FFF00u) || entry.storedSize == entry.fileSize;
}

}  // namespace Korvalen::Tessolm
