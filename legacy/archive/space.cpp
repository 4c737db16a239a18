/*
 * Decides where file data goes in an archive and keeps the hash and block tables in step with it.
 * Space comes from holes left by removed files or from the end of data, and `endOfData`,
 * `reservedBytes` and `freeSpans` are shared state under `spaceLock`. FindEndOfData has to run
 * before space is handed out. After that a writer reserves, allocates and, once the final size is
 * known, trims with AdjustEnd; a file written at the held end finishes with CommitSpace instead.
 * Removed files stay in the block table as holes, which RebuildFreeSpans merges and
 * CompactBlockTable clears of empty leftovers.
 */
#include "legacy/archive/space.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "core/crash/crash_handler.h"
#include "core/file/file_errors.h"
#include "core/zc/zc_number.h"
#include "legacy/archive/compact_tables.h"
#include "legacy/archive/crypt.h"
#include "legacy/archive/file_api.h"
#include "legacy/archive/global_context.h"
#include "legacy/archive/tables.h"

namespace Korvalen::Tessolm {
namespace {

uint32_t Chunk(const Archive* a) {
    return a->header.rawChunkSize;
}

uint64_t WithOverhead(const Archive* a, uint64_t size) {
    return SizeWithOverhead(size, Chunk(a));
}

// An archive with a BET table is counted by that table, since its entries need not be in
// `blockEntries`.
uint32_t EntryCount(const Archive* a) {
    return a->betTable ? a->betTable->entryCount : uint32_t(a->blockEntries.size());
}

}  // namespace

void FindEndOfData(Archive* archive, uint32_t headerSize) {
    {
        Korvalen::Lock::ScopedLock hold(archive->spaceLock);
        // All ones marks an end that is not known yet. Once it is set, further calls return here
        // and do not rebuild the holes either.
        if (archive->endOfData != ~uint64_t(0)) return;
        uint64_t end = archive->headerOffset + headerSize;
        archive->reservedBytes = 0;
        for (uint32_t i = 0; i < EntryCount(archive); ++i) {
            BlockEntry e;
            // Skips entries that are deleted, have no position, or start before the end found so
            // far. With the end at 132, an entry at 40 is passed over.
            if (!GetBlockEntry(archive, i, &e) || !(e.flags & kBlockExists) || e.filePos < end ||
                e.filePos == ~uint64_t(0))
                continue;
            end = std::max(end, e.filePos + WithOverhead(archive, e.storedSize));
        }
        archive->endOfData = end;
    }
    // Runs after the end is stored, because a hole at the end of the file is limited by it.
    RebuildFreeSpans(archive);
}

// Walks the entries in order of position and joins each run of deleted neighbours into one hole,
// carried by the first entry of the run. It changes `filePos` and `storedSize` of deleted entries,
// not of live ones. `freeSpans` maps a hole's data size to its block index, so it has to be
// rebuilt whenever indexes change.
void RebuildFreeSpans(Archive* archive) {
    Korvalen::Lock::ScopedLock hold(archive->spaceLock);
    archive->freeSpans.clear();
    std::vector<BlockEntry>& entries = archive->blockEntries;
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < entries.size(); ++i)
        if (entries[i].filePos != ~uint64_t(0)) order.push_back(i);
    // A stable sort keeps entries at the same position in index order, so the entry that carries a
    // hole is predictable.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return entries[a].filePos < entries[b].filePos;
    });
    const uint32_t chunk = Chunk(archive);
    uint64_t liveEnd = 0;  // the end of the last live file passed
    for (size_t k = 0; k < order.size();) {
        if (entries[order[k]].flags & kBlockExists) {
            const BlockEntry& live = entries[order[k]];
            liveEnd = std::max(liveEnd, live.filePos + WithOverhead(archive, live.storedSize));
            ++k;
            continue;
        }
        size_t end = k;
        uint64_t space = 0;
        while (end < order.size() && !(entries[order[end]].flags & kBlockExists)) {
            space += WithOverhead(archive, entries[order[end]].storedSize);
            ++end;
        }
        BlockEntry& first = entries[order[k]];
        // A hole never reaches into a live file (damaged tables may claim
        // overlapping ranges): it starts after the previous file and ends at
        // the next one or at the end of data.
        const uint64_t limit =
            end < order.size() ? entries[order[end]].filePos : archive->endOfData;
        // If a live file ends at 120 and the hole claims 50 bytes from 100, the first 20 are cut
        // off: the hole starts at 120 and keeps 30.
        if (first.filePos < liveEnd) {
            const uint64_t cut = liveEnd - first.filePos;
            space = space > cut ? space - cut : 0;
            first.filePos = liveEnd;
        }
        if (limit != ~uint64_t(0))
            space = first.filePos < limit ? std::min(space, limit - first.filePos) : 0;
        uint64_t overhead = 0;
        int tookTail = -1;
        // Not every total can be split into data and its checksums. With chunks of 256 and 16
        // bytes per checksum, 280 is impossible: 264 data bytes would need two checksums, and 248
        // only one. Taking 32 off leaves 248, which is 232 + 16. The piece cut off needs a block
        // entry of its own, hence at least two entries in the run.
        if (!OverheadOfTotal(space, chunk, &overhead) && end - k >= 2 && space >= 32) {
            // The last 32 bytes become a hole of 16 data bytes of their own.
            BlockEntry& second = entries[order[k + 1]];
            second.filePos = first.filePos + space - 32;
            second.storedSize = 16;
            archive->freeSpans.emplace(16, order[k + 1]);
            tookTail = int(k + 1);
            space -= 32;
            OverheadOfTotal(space, chunk, &overhead);
        }
        first.storedSize = space - overhead;
        if (first.storedSize) archive->freeSpans.emplace(first.storedSize, order[k]);
        // The other entries of the run give up their space to the first one. With a size of zero
        // they no longer describe a hole, and CompactBlockTable can drop them if their file size
        // is zero too.
        for (size_t m = k + 1; m < end; ++m) {
            if (int(m) == tookTail) continue;
            entries[order[m]].storedSize = 0;
            entries[order[m]].filePos = first.filePos + space;
        }
        k = end;
    }
}

// Only raises a counter; no position is chosen until AllocateSpace or CommitSpace. Without a BET
// table the archive must stay within 32-bit positions in format 0 and 48-bit ones otherwise, so
// room for the growing tables is counted in as well.
bool ReserveSpace(Archive* archive, uint64_t size) {
    Korvalen::Lock::ScopedLock hold(archive->spaceLock);
    const uint64_t needed = WithOverhead(archive, size);
    if (!archive->betTable) {
        const uint64_t top = archive->header.formatVersion == 0 ? 0xFFFFFFFFull : 0xFFFFFFFFFFFFull;
        const uint64_t margins = 262ull * archive->listfileNames.size() +
                                 58ull * archive->blockEntries.size() +
                                 16ull * archive->hashEntries.size() +
                                 (archive->endOfData == ~uint64_t(0) ? 0 : archive->endOfData) +
                                 archive->reservedBytes + 0x10000;
        // `margins` is tested first so that `top - margins` cannot wrap below zero.
        if (margins > top || needed > top - margins) return false;
    }
    archive->reservedBytes += needed;
    return true;
}

// Returns a position in the archive's file, or `kNoSpace` if the end is held, which callers have
// to check for. With `noOverhead` the new data gets no room for checksums, but holes are still
// measured with theirs.
uint64_t AllocateSpace(Archive* archive, uint64_t size, bool reuseHoles, bool noOverhead) {
    Korvalen::Lock::ScopedLock hold(archive->spaceLock);
    const uint32_t chunk = noOverhead ? 0 : Chunk(archive);
    const uint64_t needed = SizeWithOverhead(size, chunk);
    if (reuseHoles) {
        // Holes in ascending size; the key is a hole's data size, without its
        // checksums, so the walk starts at the first hole that holds the
        // data itself and compares whole spaces.
        for (auto it = archive->freeSpans.lower_bound(std::min(size, needed));
             it != archive->freeSpans.end(); ++it) {
            BlockEntry& hole = archive->blockEntries[it->second];
            const uint64_t space = SizeWithOverhead(hole.storedSize, Chunk(archive));
            const uint64_t position = hole.filePos;
            // On an exact fit the hole's entry remains in the block table with size zero, because
            // removing it would shift the indexes of other files.
            if (space == needed) {
                hole.storedSize = 0;
                archive->freeSpans.erase(it);
                return position;
            }
            uint64_t restOverhead = 0;
            // This wraps if the hole is too small, so the value is used only after `space >
            // needed` has been tested.
            const uint64_t rest = space - needed;
            if (space > needed && rest > 0 &&
                OverheadOfTotal(rest, Chunk(archive), &restOverhead)) {
                // The index is saved first because erasing the element invalidates the iterator.
                // The file takes the front of the hole and the rest moves up: with chunks of 256,
                // a 100-byte file needs 116, so a hole of 248 leaves 132, or 116 data bytes and
                // one checksum. A rest that cannot be split this way makes the search go on to a
                // larger hole.
                const uint32_t index = it->second;
                archive->freeSpans.erase(it);
                hole.filePos = position + needed;
                hole.storedSize = rest - restOverhead;
                archive->freeSpans.emplace(hole.storedSize, index);
                return position;
            }
        }
    }
    if (archive->endOfDataHolder) {
        // The same thread is writing a compressed file at the end of data and
        // has not committed its size: a place there would overlap it.
        Korvalen::Debug::PushError(
            32,
            "Korvalen::Tessolm::AllocateSpace - the end of data is held by a file being written",
            kErrorSource);
        return kNoSpace;
    }
    const uint64_t position = archive->endOfData;
    archive->endOfData += needed;
    // The allocation uses up its reservation. The counter stops at zero, since space may be
    // allocated without having been reserved.
    archive->reservedBytes = archive->reservedBytes > needed ? archive->reservedBytes - needed : 0;
    return position;
}

// Gives back unused space, but only if the file is the last one before the end of data.
// `allocated` and `noOverhead` must be the values used for the allocation, or the end will not
// match. Without overhead, a file at 1000 that was given 500 bytes and used 300 moves the end from
// 1500 to 1300.
void AdjustEnd(Archive* archive, uint64_t position, uint64_t allocated, uint64_t finalSize,
               bool noOverhead) {
    Korvalen::Lock::ScopedLock hold(archive->spaceLock);
    const uint32_t chunk = noOverhead ? 0 : Chunk(archive);
    if (archive->endOfDataHolder) return;  // the end is the holder's base: it stays
    if (position + SizeWithOverhead(allocated, chunk) == archive->endOfData)
        archive->endOfData = position + SizeWithOverhead(finalSize, chunk);
}

// Takes no lock itself: the caller must already hold `spaceLock`, and this call releases it. The
// end moves by what was really written, while the whole reservation is given back.
void CommitSpace(Archive* archive, uint64_t written, uint64_t reservation) {
    archive->endOfData += WithOverhead(archive, written);
    const uint64_t back = WithOverhead(archive, reservation);
    archive->reservedBytes = archive->reservedBytes > back ? archive->reservedBytes - back : 0;
    archive->spaceLock.Leave();
}

namespace {

// Probes from the slot given by the name's hash and wraps at the end of the table, which works
// with a mask only if the size is a power of two. Empty and deleted slots both have an index of at
// least `kHashEntryDeleted` and are reused. It does not look for an existing entry of the same
// name.
bool InsertSlot(Archive* archive, const char* name, uint32_t blockIndex) {
    std::vector<HashEntry>& table = archive->hashEntries;
    const uint32_t count = uint32_t(table.size());
    if (count == 0 || (count & (count - 1)) != 0) return false;
    const uint32_t mask = count - 1;
    uint32_t slot = HashName(name, kHashTableOffset) & mask;
    for (uint32_t step = 0; step < count; ++step, slot = (slot + 1) & mask) {
        if (table[slot].blockIndex < kHashEntryDeleted) continue;
        table[slot] = HashEntry{HashName(name, kHashNameA),
                                HashName(name, kHashNameB),
                                archive->locale,
                                archive->platform,
                                0,
                                blockIndex};
        return true;
    }
    return false;
}

void Print(const char* text) {
    Korvalen::Debug::Print(text);
}

}  // namespace

bool SFileCreateFile(Archive* archive, const char* name, const BlockEntry& entry,
                     uint32_t blockIndex) {
    // The hash slot comes first, so a failure leaves the block table as it was. A full table is
    // grown once and the insert tried again: 16 slots become 65536, and 65536 become 131072.
    bool inserted = InsertSlot(archive, name, blockIndex);
    if (!inserted) {
        const uint32_t count = uint32_t(archive->hashEntries.size());
        const uint32_t grown = std::max<uint32_t>(count * 2, 0x10000);
        if (grown >= 0x100000)
            Print("SFileCreateFile: warning - hash table about to exceed 2^24 items!\n");
        inserted = RehashTable(archive, grown) && InsertSlot(archive, name, blockIndex);
    }
    if (!inserted) {
        Print("SFileCreateFile: unable to insert an entry into the hash table!\n");
        return false;
    }
    if (archive->blockEntries.size() <= blockIndex) archive->blockEntries.resize(blockIndex + 1);
    archive->blockEntries[blockIndex] = entry;
    archive->header.blockTableCount = uint32_t(archive->blockEntries.size());
    return true;
}

// A hash entry keeps two hashes of the name but not the one that selects its slot, so moving
// entries needs the names themselves. If a live entry has no known name, the call fails. The new
// table is built aside and swapped in only when complete, so on failure the old one stays in use.
bool RehashTable(Archive* archive, uint32_t newCount) {
    if (newCount == 0 || (newCount & (newCount - 1)) != 0) return false;
    const bool complete = AcquireListfileNames(archive);
    struct Named {
        uint32_t a, b;
        const char* name;
    };
    std::vector<Named> named;
    if (complete)
        for (const auto& listed : archive->listfileNames)
            named.push_back({HashName(listed.name, kHashNameA), HashName(listed.name, kHashNameB),
                             listed.name});
    // The sort and the binary search below must share this order, or entries would not be found.
    auto before = [](const Named& x, const Named& y) { return x.b != y.b ? x.b < y.b : x.a < y.a; };
    std::sort(named.begin(), named.end(), before);
    bool ok = complete;
    std::vector<HashEntry> table;
    if (ok) {
        HashEntry empty;
        std::memset(&empty, 0xFF, sizeof(empty));
        table.assign(newCount, empty);
        const uint32_t mask = newCount - 1;
        for (const HashEntry& e : archive->hashEntries) {
            // Deleted markers are not carried over, so a rehash also shortens the probe chains
            // they kept alive.
            if (e.blockIndex >= kHashEntryDeleted) continue;
            auto it = std::lower_bound(named.begin(), named.end(), Named{e.nameA, e.nameB, nullptr},
                                       before);
            if (it == named.end() || it->a != e.nameA || it->b != e.nameB) {
                ok = false;
                break;
            }
            uint32_t slot = HashName(it->name, kHashTableOffset) & mask;
            uint32_t step = 0;
            while (step < newCount && table[slot].blockIndex < kHashEntryDeleted) {
                slot = (slot + 1) & mask;
                ++step;
            }
            // Every slot was tried, so the new size is too small for the live entries.
            if (step == newCount) {
                ok = false;
                break;
            }
            table[slot] = e;
        }
    }
    if (ok) {
        archive->hashEntries.swap(table);
        archive->header.hashTableCount = newCount;
    }
    // Releases the names on success and failure alike. It has to come last, because `named` points
    // into that list.
    ReleaseListfileNames(archive);
    return ok;
}

// Renumbers the block table without its empty entries. The holes are merged first, which sets the
// absorbed entries to size zero and makes them removable.
void CompactBlockTable(Archive* archive) {
    RebuildFreeSpans(archive);
    // Interrupted verifications are kept by block index, which renumbering
    // would point at other files: they start again.
    archive->savedChecksums.clear();
    std::vector<BlockEntry>& entries = archive->blockEntries;
    // Maps old indexes to new ones, with -1 for dropped entries: if the middle one of three is
    // empty, the map is 0, -1, 1.
    std::vector<int64_t> renumber(entries.size(), -1);
    std::vector<BlockEntry> kept;
    for (size_t i = 0; i < entries.size(); ++i) {
        const BlockEntry& e = entries[i];
        if ((e.flags & kBlockExists) || e.storedSize || e.fileSize) {
            renumber[i] = int64_t(kept.size());
            kept.push_back(e);
        }
    }
    entries.swap(kept);
    archive->header.blockTableCount = uint32_t(entries.size());
    // The empty and deleted markers lie beyond the size of the map, so those slots keep their
    // meaning.
    for (HashEntry& slot : archive->hashEntries)
        if (slot.blockIndex < renumber.size() && renumber[slot.blockIndex] >= 0)
            slot.blockIndex = uint32_t(renumber[slot.blockIndex]);
    for (auto& listed : archive->listfileNames)
        if (listed.blockIndex >= 0 && size_t(listed.blockIndex) < renumber.size())
            listed.blockIndex = renumber[size_t(listed.blockIndex)];
    // The holes are known by block index: index them afresh.
    RebuildFreeSpans(archive);
}

bool RemoveEntry(Archive* archive, const char* name) {
    const int64_t slot = FindHashEntry(archive, name, true);
    if (slot < 0) return false;
    HashEntry& h = archive->hashEntries[size_t(slot)];
    const uint32_t index = h.blockIndex;
    if (index >= archive->blockEntries.size()) return false;
    auto& names = archive->listfileNames;
    // Removal moves the last name into the gap, so the index does not advance: the name moved in
    // has yet to be compared.
    for (size_t i = 0; i < names.size();) {
        if (zcStrEqualNoCase(names[i].name, name)) {
            names[i] = names.back();
            names.pop_back();
        } else {
            ++i;
        }
    }
    // If the next slot is empty, no probe chain runs on through this one, and it can become empty
    // too. Otherwise it must be marked deleted, or names placed further along would no longer be
    // found. The mask wraps the last slot round to slot 0.
    const size_t next = (size_t(slot) + 1) & (archive->hashEntries.size() - 1);
    h.blockIndex = archive->hashEntries[next].blockIndex == kHashEntryEmpty ? kHashEntryEmpty
                                                                            : kHashEntryDeleted;
    BlockEntry& e = archive->blockEntries[index];
    // Has to run while `storedSize` is still intact. If the file was the last one, the end moves
    // back to its start; the test below recognises this and empties the entry instead of recording
    // a hole.
    AdjustEnd(archive, e.filePos, e.storedSize, 0, false);
    {
        Korvalen::Lock::ScopedLock hold(archive->spaceLock);
        if (e.filePos == archive->endOfData) {
            e.storedSize = 0;
            e.fileSize = 0;
        } else if (e.storedSize && !archive->inWriteState) {
            // While a write pass is pending the old tables still describe
            // this data (the backup restores them): the hole is reused only
            // once the pass has written new tables.
            archive->freeSpans.emplace(e.storedSize, index);
        }
    }
    // The entry keeps its position and size, which is what describes the hole. It is joined with
    // neighbouring holes at the next RebuildFreeSpans.
    e.flags &= ~kBlockExists;
    return true;
}

}  // namespace Korvalen::Tessolm
