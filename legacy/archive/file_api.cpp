/*
 * Turns a file name into an open file, reads it with repair and retries, and matches an archive's
 * listfile against its hash table. SFileOpenFileEx asks GetFileBlockEntry where the name lives;
 * that tries the disk if the flags allow it, then runs SearchArchive on the given archive or on
 * the open ones from newest to oldest. Archives are reference counted: GetArchivePtr with 1 takes
 * a reference that ReleaseArchive must give back, while pointers got with 0 are only borrowed.
 * Listfile names are counted separately, through AcquireListfileNames and ReleaseListfileNames.
 */
#include "legacy/archive/file_api.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/crash/crash_handler.h"
#include "core/file/file_errors.h"
#include "core/text/format.h"
#include "core/text/strings.h"
#include "core/zc/zc_number.h"
#include "legacy/archive/compact_tables.h"
#include "legacy/archive/crypt.h"
#include "legacy/archive/error_handlers.h"
#include "legacy/archive/global_context.h"
#include "legacy/archive/tables.h"

namespace Korvalen::Tessolm {
namespace {

using System_Tessolm::FileRef;

// Per thread, so that a second-chance read on one thread does not show in SecondChanceMark on
// another.
thread_local uint8_t t_secondChance = 0;

// Reads that fail after a successful repair are retried this many times,
// with these pauses between a failed retry and the next repair.
constexpr int kRepairRetries = 5;
// The fifth retry is the last and has no pause after it, hence one entry fewer. A read that keeps
// failing sleeps 1800 ms in all.
constexpr uint32_t kRepairRetryDelays[kRepairRetries - 1] = {100, 200, 500, 1000};

RepairRetrySleep g_retrySleep = nullptr;

void RetrySleep(uint32_t milliseconds) {
    if (g_retrySleep)
        g_retrySleep(milliseconds);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The lookup bits, which the open routines do not take as open options.
constexpr uint32_t kLookupBits = kLookupNameOnDisk | kLookupBareNameOnDisk | kLookupNoArchives |
                                 kLookupEvenExcluded | kLookupLaterArchives;

// A null pointer and sixteen zero bytes both mean that no MD5 is expected, and SearchArchive then
// skips the comparison.
bool AllZero(const uint8_t* md5) {
    if (!md5) return true;
    for (int i = 0; i < 16; ++i)
        if (md5[i]) return false;
    return true;
}

// Carried through all SearchArchive calls of one lookup. Whoever ends the lookup must hand on or
// release `found`.
struct SearchState {
    bool looseOnly = false;
    Archive* found = nullptr;   // the archive searched, with one reference
    Archive* tables = nullptr;  // whose tables held the entry (a base archive, or found)
    int64_t block = -1;
    char* path = nullptr;
};

// Looks in one archive and answers a LookupResult. A reference is left in `state.found` for the
// in-archive, folder-file and deleted results, but not for a loose file, which belongs to no
// archive.
int SearchArchive(Archive* archive, const char* name, uint32_t flags, const uint8_t* md5,
                  int64_t expectedStored, SearchState& state) {
    // This holds for an archive given by handle too, so callers that must reach it anyway pass
    // kLookupEvenExcluded.
    if (!(flags & kLookupEvenExcluded) &&
        (archive->searchEnableCount <= 0 || archive->exclusionCount != 0))
        return kLookupNotFound;
    char full[260];
    // The prefix is joined to the name as it is, with no separator put between them.
    const bool prefixed = !archive->namePrefix.empty() && archive->namePrefix[0];
    if (prefixed)
        snprintf(full, sizeof(full), "%s%s", archive->namePrefix.data(), name);
    else
        Korvalen::String::Copy(full, name, sizeof(full));
    // The handle is looked up again to gain a reference of the result's own, since the caller
    // drops the one it searched with. `found` stays null if that fails.
    auto take = [&](Archive* a) {
        if (GetArchivePtr(1, a->handle.low, a->handle.high)) state.found = a;
    };
    if (!archive->archiveFile) {
        // An archive without an archive file stands for files on disk. Without a prefix, each such
        // archive would probe the same path, so one miss rules out the rest.
        if (state.looseOnly && !prefixed) return kLookupNotFound;
        if (FindLooseFile(full, kLooseFileName, state.path)) {
            take(archive);
            return state.found ? kLookupFolderFile : kLookupNotFound;
        }
        if (!prefixed) state.looseOnly = true;
        return kLookupNotFound;
    }
    // GetFileBlockEntry has already tried the bare name on disk, but only here is the prefixed
    // name known.
    if (prefixed && (flags & kLookupNameOnDisk) && FindLooseFile(full, kLooseFileName, state.path))
        return kLookupLooseFile;
    Archive* tables = archive;
    // An archive with a base has its entries in the base's tables, yet the searched archive is
    // still the one reported as found.
    if (!archive->baseHandle.IsNull()) {
        tables = GetArchivePtr(0, archive->baseHandle.low, archive->baseHandle.high);
        if (!tables) return kLookupNotFound;
    }
    if (!InitializeTables(tables)) return kLookupNotFound;
    int64_t block = -1;
    // The het and bet tables serve only when there is no classic hash table; if both kinds exist,
    // the hash table decides.
    if (tables->hashEntries.empty() && tables->hetTable && tables->betTable) {
        block = tables->hetTable->Find(HetNameHash(full), *tables->betTable);
    } else {
        const int64_t slot = FindHashEntry(tables, full, true);
        if (slot >= 0) block = tables->hashEntries[size_t(slot)].blockIndex;
    }
    if (block < 0) return kLookupNotFound;
    BlockEntry entry;
    if (!GetBlockEntry(tables, uint32_t(block), &entry)) return kLookupNotFound;
    // A wrong MD5 or stored size counts as not found, so a search over several archives goes on to
    // an older copy that matches. An expected size of -1 accepts any.
    if ((!AllZero(md5) && std::memcmp(md5, entry.md5, 16) != 0) || !(entry.flags & kBlockExists) ||
        (expectedStored != -1 && uint64_t(expectedStored) != entry.storedSize))
        return kLookupNotFound;
    take(archive);
    if (!state.found) return kLookupNotFound;
    state.tables = tables;
    state.block = block;
    // A deletion marker is a result of its own and not a miss: it ends the search and so hides
    // copies in older archives.
    return (entry.flags & kBlockDeleteMarker) ? kLookupDeleted : kLookupInArchive;
}

// Handles of every open archive, newest (highest) first.
std::vector<ArchiveHandle> OpenHandles() {
    std::vector<ArchiveHandle> handles;
    GlobalContext* context = GetGlobalContext();
    for (const ArchiveSlot& slot : context->slots)
        if (!slot.handle.IsNull()) handles.push_back(slot.handle);
    // The high half decides first: {low 1, high 2} comes before {low 9, high 1}.
    std::sort(handles.begin(), handles.end(), [](const ArchiveHandle& a, const ArchiveHandle& b) {
        return a.high != b.high ? a.high > b.high : a.low > b.low;
    });
    return handles;
}

}  // namespace

void SetRepairRetrySleep(RepairRetrySleep sleep) {
    g_retrySleep = sleep;
}

bool SecondChanceMark() {
    return t_secondChance != 0;
}

// The outputs are reset before anything can fail, so a caller may test them after any result. A
// given archive stays referenced and locked for the whole lookup, even when only later archives
// are searched.
int GetFileBlockEntry(const char* name, const uint8_t* expectedMD5, ArchiveHandle handle,
                      uint32_t flags, ArchiveHandle* outHandle, Archive** outArchive,
                      int64_t* outBlock, char* path, int64_t expectedStoredSize) {
    if (outHandle) *outHandle = ArchiveHandle{};
    if (outArchive) *outArchive = nullptr;
    if (outBlock) *outBlock = -1;
    char localPath[260];
    if (!path) path = localPath;
    path[0] = 0;
    if (!name) return kLookupNotFound;
    Archive* given = nullptr;
    if (!handle.IsNull()) {
        given = GetArchivePtr(1, handle.low, handle.high);
        if (!given) {
            RecordError(0, "%s - Null archive handle", "GetFileBlockEntry");
            return kLookupNotFound;
        }
        given->lock.Enter();
    }
    SearchState state;
    state.path = path;
    int code = kLookupNotFound;
    // A loose file found here wins over every archive.
    if ((flags & (kLookupNameOnDisk | kLookupBareNameOnDisk)) && FindLooseFile(name, flags, path))
        code = kLookupLooseFile;
    if (code == kLookupNotFound && !(flags & kLookupNoArchives)) {
        if (!given || (flags & kLookupLaterArchives)) {
            std::vector<ArchiveHandle> handles = OpenHandles();
            size_t start = 0;
            if (given && (flags & kLookupLaterArchives)) {
                while (start < handles.size() && !(handles[start] == handle)) ++start;
                // Steps past the given archive itself: with handles C, B, A and B given, only A is
                // searched. A handle missing from the list leaves nothing to search.
                ++start;
            }
            for (size_t i = start; i < handles.size() && code == kLookupNotFound; ++i) {
                Archive* archive = GetArchivePtr(1, handles[i].low, handles[i].high);
                // The handles are a snapshot, so one of them may no longer resolve by now.
                if (!archive) continue;
                code = SearchArchive(archive, name, flags, expectedMD5, expectedStoredSize, state);
                ReleaseArchive(archive);
            }
        } else {
            code = SearchArchive(given, name, flags, expectedMD5, expectedStoredSize, state);
        }
    }
    if ((code == kLookupInArchive || code == kLookupFolderFile || code == kLookupDeleted) &&
        state.found) {
        // The reference taken by SearchArchive moves to the caller. If nobody asked for the
        // archive, it stays in `state.found` and is released below.
        if (outArchive) {
            *outArchive = state.found;
            state.found = nullptr;
        }
        // The handle is reported only along with the archive; without outArchive it comes back
        // null.
        if (outHandle)
            *outHandle = outArchive && *outArchive ? (*outArchive)->handle : ArchiveHandle{};
        if (code == kLookupInArchive && outBlock) *outBlock = state.block;
    }
    if (state.found) ReleaseArchive(state.found);
    if (given) {
        // The lock lives in the archive, so it must be left before the reference that keeps the
        // archive alive is given back.
        given->lock.Leave();
        ReleaseArchive(given);
    }
    return code;
}

// Finds the name, opens what was found and drops the lookup's archive reference. A deleted file
// fails with code 2, just as a missing one does.
int SFileOpenFileEx(const uint8_t* expectedMD5, ArchiveHandle handle, const char* name,
                    uint32_t flags, FileRef* out) {
    *out = FileRef();
    char path[260];
    ArchiveHandle found;
    Archive* archive = nullptr;
    int64_t block = -1;
    const int code =
        GetFileBlockEntry(name, expectedMD5, handle, flags, &found, &archive, &block, path, -1);
    int error = 0;
    int result = 0;
    const uint32_t options = flags & ~kLookupBits;
    if (code == kLookupInArchive) {
        // The entry lives in the tables of the archive that was searched, or
        // of its base archive.
        Archive* tables = archive;
        if (!archive->baseHandle.IsNull())
            tables = GetArchivePtr(0, archive->baseHandle.low, archive->baseHandle.high);
        BlockEntry entry;
        if (!tables || !GetBlockEntry(tables, uint32_t(block), &entry) || !EntryIsOpenable(entry)) {
            error = 1006;
        } else {
            // OpenInArchive gets the archive whose tables hold the entry. When that is a base
            // archive, the handle value of the archive searched goes along; otherwise the id is 0.
            const uint64_t id = tables != archive ? System_Tessolm::HandleValue(found) : 0;
            *out = System_Tessolm::OpenInArchive(name, tables, id, entry, int32_t(block), options);
            result = 1;
        }
    } else if (code == kLookupFolderFile || code == kLookupLooseFile) {
        *out = System_Tessolm::OpenOnDisk(path, options);
        result = 2;
    } else {
        error = code == kLookupNotFound || code == kLookupDeleted ? 2 : 104;
    }
    // The reference is given back whether or not the open worked, and a failed release turns a
    // good open into a failure.
    const bool released = archive ? ReleaseArchive(archive) : true;
    if (*out && released) return result;
    // No code so far means that the open itself or the release failed.
    if (error == 0) error = 104;
    if (name && name[0]) RecordError(error, "SFileOpenFileEx - %s", name);
    *out = FileRef();
    return 0;
}

int OpenArchiveFile(uint32_t flags, const char* name, ArchiveHandle handle, FileRef* out) {
    return SFileOpenFileEx(nullptr, handle, name, flags, out);
}

// The position moves only on success, so a failed read can be repeated from the same place. An
// empty file counts as being at its end.
bool SFileReadFile(const FileRef& file, void* buffer, uint32_t count, uint32_t* outCount) {
    System_Tessolm::OpenFile* f = file.get();
    const uint64_t position = f ? f->position : ~uint64_t(0);
    const uint64_t size = file.GetSize();
    if (!f || position >= size) {
        if (outCount) *outCount = 0;
        return outCount != nullptr && f != nullptr;
    }
    uint32_t read = 0;
    bool ok = file.ReadAt(buffer, position, count, &read);
    if (!ok) {
        // Repair may replace the file inside the handle, which the const reference would not
        // allow.
        FileRef& repairable = const_cast<FileRef&>(file);
        if (repairable.Repair()) {
            // A repair may put a fresh file into the handle.
            for (int retry = 1;; ++retry) {
                ok = file.ReadAt(buffer, position, count, &read);
                if (ok || retry == kRepairRetries) break;
                RetrySleep(kRepairRetryDelays[retry - 1]);
                // Every further retry needs a repair of its own; when one is refused, the read has
                // failed.
                if (!repairable.Repair()) break;
            }
            // Bytes fetched for reads that still failed are not kept.
            if (!ok) ForgetStoredBytes(file.get());
            // The old pointer may belong to a replaced file, and both the new position and the
            // error text must come from the current one.
            f = file.get();
        } else if (!GetGlobalContext()->noSecondChance) {
            // Used only when the first repair was refused and the context permits it. The mark
            // covers this single read, so code running beneath it can ask SecondChanceMark.
            t_secondChance = 1;
            ok = file.ReadAt(buffer, position, count, &read);
            t_secondChance = 0;
        }
    }
    if (ok) {
        // `read` may be less than `count`: asking for 700 bytes at 2800 of 3000 gives 200 and
        // leaves the position at 3000.
        f->position = position + read;
        if (outCount) *outCount = read;
        return true;
    }
    if (f->archive && !f->archive->handle.IsNull())
        RecordError(0, "SFileReadFile - %s - %s", f->name ? f->name : "", f->archive->path);
    else
        RecordError(0, "SFileReadFile - %s", f->name ? f->name : "");
    return false;
}

// Negative positions become 0. There is no upper limit: past the end, SFileReadFile simply reports
// no more data.
void SetFilePosition(const FileRef& file, int64_t position) {
    if (file.get()) file.get()->position = position < 0 ? 0 : uint64_t(position);
}

uint64_t GetFileSize(const FileRef& file) {
    return file.GetSize();
}

// Archives kept out of searches count as well. A deletion marker in the first archive that knows
// the name makes the answer false, even if an older archive has the file.
bool FileExists(const char* name, ArchiveHandle handle) {
    Archive* archive = nullptr;
    const int code = GetFileBlockEntry(name, nullptr, handle, kLookupEvenExcluded, nullptr,
                                       &archive, nullptr, nullptr, -1);
    if (archive) ReleaseArchive(archive);
    return code != kLookupNotFound && code != kLookupDeleted;
}

// Answers where the entry's data lies according to the block table, not how far a file has been
// read. An unknown name gives the largest signed 64-bit value.
uint64_t GetFilePosition(Archive* archive, const char* name) {
    const int64_t block = LookupBlockIndex(archive, name);
    BlockEntry entry;
    if (block < 0 || !GetBlockEntry(archive, uint32_t(block), &entry)) return 0x7FFFFFFFFFFFFFFFull;
    return entry.filePos;
}

// A path too long for the buffer is cut to fit.
bool GetArchivePath(char* buffer, size_t size, ArchiveHandle handle) {
    Archive* archive = GetArchivePtr(0, handle.low, handle.high);
    if (!archive || !buffer || size == 0) return false;
    Korvalen::String::Copy(buffer, archive->path, size);
    return true;
}

bool LoadListfile(ListfileRecord* record, ArchiveHandle handle) {
    FileRef file;
    // An archive that takes no part in searches must still be able to load its own listfile.
    if (!SFileOpenFileEx(nullptr, handle, "(listfile)", kLookupEvenExcluded, &file)) return false;
    const uint64_t size = file.GetSize();
    const System_Tessolm::OpenFile* f = file.get();
    // Checked before allocating, because the size comes from the archive's own entry. Read counts
    // have 32 bits, which sets the upper limit.
    if (size > UINT32_MAX || (f->archive && !SizesPlausible(f->archive, f->entry))) return false;
    ListfileRecord::Block block;
    block.capacity = uint32_t(size);
    // make_unique zeroes the array, so the extra byte ends the text with a null character.
    block.text = std::make_unique<char[]>(size + 1);
    block.free = 0;
    uint32_t read = 0;
    if (size && (!SFileReadFile(file, block.text.get(), uint32_t(size), &read) || read != size))
        return false;
    // The block joins the record only after a full read, so a failure leaves the record unchanged.
    record->blocks.insert(record->blocks.begin(), std::move(block));
    ParseListfile(record->blocks.front().text.get(), size, record);
    return true;
}

bool AcquireListfileNames(Archive* archive) {
    // The count goes up even when the tables then fail to load, so a false answer needs its
    // release as well. Nested calls repeat the stored answer.
    if (++archive->listfileAcquires > 1) return archive->listfileComplete;
    if (!InitializeTables(archive)) return false;
    if (!archive->listfile) {
        auto record = std::make_unique<ListfileRecord>();
        if (LoadListfile(record.get(), archive->handle)) archive->listfile = std::move(record);
    }
    archive->listfileNames.clear();
    const ListfileRecord* record = archive->listfile.get();
    // Without a classic hash table there are no slots to tick off, so the answer is true even with
    // no listfile. Names the tables do not know keep the negative index from the lookup.
    if (archive->hashEntries.empty() && archive->hetTable && archive->betTable) {
        if (record)
            for (const char* name : record->names) {
                if (IsSpecialFileName(name)) continue;
                archive->listfileNames.push_back(
                    {name, archive->hetTable->Find(HetNameHash(name), *archive->betTable)});
            }
        archive->listfileComplete = true;
        return true;
    }
    struct Seen {
        uint32_t a, b, slot;
        bool seen;
    };
    std::vector<Seen> slots;
    for (uint32_t i = 0; i < archive->hashEntries.size(); ++i) {
        const HashEntry& e = archive->hashEntries[i];
        // Only slots that refer to a block must be named; free and deleted ones do not count.
        if (e.blockIndex < kHashEntryDeleted) slots.push_back({e.nameA, e.nameB, i, false});
    }
    std::sort(slots.begin(), slots.end(),
              [](const Seen& x, const Seen& y) { return x.b != y.b ? x.b < y.b : x.a < y.a; });
    // Marks every slot with the name's checks; answers the first one's block index.
    auto mark = [&](const char* name) -> int64_t {
        const uint32_t a = HashName(name, kHashNameA), b = HashName(name, kHashNameB);
        auto it = std::lower_bound(
            slots.begin(), slots.end(), Seen{a, b, 0, false},
            [](const Seen& x, const Seen& y) { return x.b != y.b ? x.b < y.b : x.a < y.a; });
        // -2 means that no slot matches. It differs from -1, which marks special files in the name
        // list.
        int64_t block = -2;
        uint32_t firstSlot = UINT32_MAX;
        for (; it != slots.end() && it->a == a && it->b == b; ++it) {
            it->seen = true;
            // One name in two locales fills two slots with equal checks, and the sort leaves their
            // order open, so the lowest slot is picked explicitly.
            if (it->slot < firstSlot) {
                firstSlot = it->slot;
                block = archive->hashEntries[it->slot].blockIndex;
            }
        }
        return block;
    };
    // Special files present in the table are ticked off even when the listfile omits them, as they
    // would otherwise make it incomplete. If it does name them, they appear a second time with
    // their real index.
    for (const char* special : {"(listfile)", "(attributes)", "(signature)", "(patch_metadata)"})
        if (mark(special) != -2) archive->listfileNames.push_back({special, -1});
    if (record) {
        for (const char* name : record->names) {
            const int64_t block = mark(name);
            // A listed name without a slot is reported and skipped, but does not make the listfile
            // incomplete; only an unnamed slot does.
            if (block == -2) {
                char text[Korvalen::String::kQuickFormatSize];
                Korvalen::Debug::Print(Korvalen::String::QuickFormat(
                    text, "Listfile references unknown file \"%s\"!\n", name));
                continue;
            }
            archive->listfileNames.push_back({name, block});
        }
    }
    // Equal names are ordered by block index, which puts a special file's -1 entry before its
    // listed one.
    std::sort(archive->listfileNames.begin(), archive->listfileNames.end(),
              [](const Archive::ListedName& x, const Archive::ListedName& y) {
                  const int c = zcStrNICmp(x.name, y.name, UINT32_MAX);
                  return c != 0 ? c < 0 : x.blockIndex < y.blockIndex;
              });
    // With no slots in use this is true, since nothing is left unnamed.
    archive->listfileComplete =
        std::all_of(slots.begin(), slots.end(), [](const Seen& s) { return s.seen; });
    if (!archive->listfileComplete) {
        char text[Korvalen::String::kQuickFormatSize];
        Korvalen::Debug::Print(Korvalen::String::QuickFormat(
            text, "Archive \"%s\" has an incomplete listfile!\n", archive->path));
    }
    return archive->listfileComplete;
}

// Surplus releases are ignored. The loaded listfile stays with the archive, so the next
// acquisition rebuilds the names without reading it again.
void ReleaseListfileNames(Archive* archive) {
    if (archive->listfileAcquires > 0 && --archive->listfileAcquires == 0)
        archive->listfileNames.clear();
}

// The search starts at the key's low bits and steps on with wrap-around: with capacity 8, key 14
// starts at 6, then tries 7 and 0. Key 0 can never be found, as it marks a free record. `slot` is
// not written for capacity 0 or a full table without the key.
bool ProbeKeyTable(const KeyRecord* table, uint32_t capacity, uint64_t key, uint32_t* slot) {
    if (capacity == 0) return false;
    const uint32_t mask = capacity - 1;
    uint32_t i = uint32_t(key) & mask;
    for (uint32_t steps = 0; steps < capacity; ++steps, i = (i + 1) & mask) {
        if (table[i].key == 0) {
            *slot = i;
            return false;
        }
        if (table[i].key == key) {
            *slot = i;
            return true;
        }
    }
    return false;  // a full table (the caller keeps a record free)
}

}  // namespace Korvalen::Tessolm
