/*
 * Opens archives and carries changes to them through to disk so that an interrupted pass can be
 * undone. BeginWrite, reached from each creation or removal, takes the writer lock, saves the
 * header and the overwritable tail to a backup, zeroes the archive's first four bytes and
 * registers WriteArchiveChanges as the close action. That function writes the listfile, the
 * attributes and the tables, and puts the header back last. OpenArchive recognises an unfinished
 * pass by the zeroed bytes and, for a writer, restores the backup first. Where both are held, the
 * space lock is entered before the archive lock.
 */
#include "legacy/archive/write_pass.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/crash/crash_handler.h"
#include "core/file/file_errors.h"
#include "core/file/file_system.h"
#include "core/hash/md5.h"
#include "core/text/strings.h"
#include "core/zc/zc_number.h"
#include "legacy/archive/compact_tables.h"
#include "legacy/archive/compression.h"
#include "legacy/archive/crypt.h"
#include "legacy/archive/file_api.h"
#include "legacy/archive/global_context.h"
#include "legacy/archive/space.h"
#include "legacy/archive/tables.h"
#include "platform/file_lock.h"

namespace Korvalen::Tessolm {
namespace {

using System_Tessolm::FileRef;

void Print(const char* text) {
    Korvalen::Debug::Print(text);
}

// Gives how many header bytes the backup keeps; any version above 1 counts as the largest form.
uint32_t BackupHeaderBytes(uint16_t version) {
    return version == 0 ? 32 : version == 1 ? 44 : 208;
}

// A short read is a failure here, not a partial success. A count of 0 succeeds without touching
// the file, as happens when the backup has no tail.
bool ReadExact(const FileRef& file, void* buffer, uint64_t offset, uint32_t count) {
    uint32_t read = 0;
    return count == 0 || (file.ReadAt(buffer, offset, count, &read) && read == count);
}

// Where the bytes the write pass may overwrite begin: the special files,
// the tables, or the archive's end, whichever comes first.
uint64_t TailStart(Archive* archive) {
    // Starting from the archive's end and only ever lowering it keeps the result at or below
    // archiveEnd, so the tail length computed from it cannot wrap.
    uint64_t start = archive->archiveEnd;
    for (const char* name : {"(attributes)", "(listfile)", "(signature)"}) {
        const int64_t block = LookupBlockIndex(archive, name);
        BlockEntry e;
        if (block >= 0 && GetBlockEntry(archive, uint32_t(block), &e) && (e.flags & kBlockExists))
            start = std::min(start, e.filePos);
    }
    const ArchiveHeader& h = archive->header;
    // A position of 0 means the table is absent. With the archive ending at 9000, a listfile at
    // 7000 and a hash table at 7500, the tail starts at 7000.
    for (uint64_t p : {h.HashTablePosition(), h.BlockTablePosition(), h.hiBlockTablePos,
                       h.hetTablePos, h.betTablePos})
        if (p) start = std::min(start, p);
    return start;
}

// Allocates `stored` bytes at the end of data for a table and writes them.
bool WriteTableBytes(Archive* archive, const std::string& bytes, bool withOverhead,
                     uint64_t* position) {
    *position = AllocateSpace(archive, bytes.size(), false, !withOverhead);
    if (*position == kNoSpace) return false;
    const FileRef file(archive->archiveFile);
    if (!file.WriteAt(bytes.data(), *position, uint32_t(bytes.size()))) return false;
    // Puts one MD5 digest for each raw chunk directly behind the table. A table of 40000 bytes
    // with chunks of 16384 gets three digests, 48 bytes; they are not part of the size the caller
    // records.
    if (withOverhead && archive->header.rawChunkSize) {
        std::string sums;
        for (size_t at = 0; at < bytes.size(); at += archive->header.rawChunkSize) {
            uint8_t digest[16];
            Korvalen::Hash::MD5(digest, bytes.data() + at,
                                std::min<size_t>(archive->header.rawChunkSize, bytes.size() - at));
            sums.append(reinterpret_cast<char*>(digest), 16);
        }
        if (!file.WriteAt(sums.data(), *position + bytes.size(), uint32_t(sums.size())))
            return false;
    }
    return true;
}

// Applies only to archives that keep their tables compressed. The callers encipher afterwards,
// since enciphered bytes would hardly shrink, and they take the table size from the string
// returned here.
std::string Compressed(const Archive* archive, std::string data) {
    if (!archive->tablesCompressed || data.empty()) return data;
    std::string out = data;
    uint32_t length = 0;
    const System_SComp::Candidate zlib{2, 0};
    if (System_SComp::Compress(nullptr, out.data(), &length, data.data(), uint32_t(data.size()), 1,
                               &zlib))
        out.resize(length);
    return out;
}

// Serialises a compact table (HET or BET) behind its 12-byte prefix and
// writes it. A table that fails to serialise is still written as it came
// out, but the answer is false, so that the pass fails.
template <typename Table>
bool WriteCompactTable(Archive* archive, const Table& table, uint32_t tag, uint32_t key,
                       uint64_t* position, uint64_t* size, uint8_t* md5,
                       const char* serialiseFailed, const char* writeFailed) {
    std::vector<uint8_t> data(table.SerializedSize());
    const bool serialised = table.Serialize(data.data(), data.size());
    if (!serialised) Print(serialiseFailed);
    std::string body = Compressed(archive, std::string(data.begin(), data.end()));
    // Only the body is enciphered. The 12-byte prefix stays plain, so a reader can check the tag
    // and size before it deciphers anything.
    EncryptBlock(body.data(), body.size(), key);
    std::string bytes(12, '\0');
    Store32(reinterpret_cast<uint8_t*>(bytes.data()), tag);
    Store32(reinterpret_cast<uint8_t*>(bytes.data()) + 4, 1);
    // This is the size before compression; the length on disk is reported through size and can be
    // smaller.
    Store32(reinterpret_cast<uint8_t*>(bytes.data()) + 8, uint32_t(data.size()));
    bytes += body;
    if (!WriteTableBytes(archive, bytes, true, position)) {
        Print(writeFailed);
        return false;
    }
    *size = bytes.size();
    // The digest covers the prefix and the enciphered body as they lie on disk, but not the chunk
    // digests behind them.
    Korvalen::Hash::MD5(md5, bytes.data(), bytes.size());
    return serialised;
}

bool WriteHashTable(Archive* archive) {
    std::string bytes;
    for (const HashEntry& e : archive->hashEntries) {
        // Fields are stored one by one, so the layout on disk does not depend on how the compiler
        // arranges HashEntry.
        uint8_t raw[16];
        Store32(raw, e.nameA);
        Store32(raw + 4, e.nameB);
        Store16(raw + 8, e.locale);
        raw[10] = e.platform;
        raw[11] = 0;
        Store32(raw + 12, e.blockIndex);
        bytes.append(reinterpret_cast<char*>(raw), 16);
    }
    bytes = Compressed(archive, bytes);
    EncryptBlock(bytes.data(), bytes.size(), kHashTableKey);
    uint64_t position = 0;
    if (!WriteTableBytes(archive, bytes, false, &position)) {
        Print("*** WriteArchiveChanges: writing hash table failed\n");
        return false;
    }
    ArchiveHeader& h = archive->header;
    // The position is split over two header fields: 0x123456789 becomes 0x23456789 here and 1 in
    // the high part, which gives 48 bits in all.
    h.hashTablePos = uint32_t(position);
    h.hashTablePosHigh = uint16_t(position >> 32);
    h.hashTableCount = uint32_t(archive->hashEntries.size());
    // The size is that of the bytes on disk, after compression, while the count is that of the
    // entries; with compressed tables neither can be derived from the other.
    h.hashTableSize = bytes.size();
    Korvalen::Hash::MD5(h.hashTableMD5, bytes.data(), bytes.size());
    return true;
}

bool WriteBlockTable(Archive* archive, bool* needsHigh) {
    std::string bytes;
    *needsHigh = false;
    for (const BlockEntry& e : archive->blockEntries) {
        uint8_t raw[16];
        // Only the low 32 bits of the position fit here. When an entry needs more, needsHigh tells
        // the caller to follow up with WriteHiBlockTable.
        Store32(raw, uint32_t(e.filePos));
        Store32(raw + 4, uint32_t(e.storedSize));
        Store32(raw + 8, uint32_t(e.fileSize));
        Store32(raw + 12, e.flags);
        bytes.append(reinterpret_cast<char*>(raw), 16);
        if (e.filePos >> 32) *needsHigh = true;
    }
    ArchiveHeader& h = archive->header;
    // Checked before space is taken, so an archive that cannot express the position fails without
    // a block table being written.
    if (*needsHigh && h.formatVersion == 0) {
        Print("*** WriteBlockTable: archive is unable to support 64 bit offsets\n");
        return false;
    }
    bytes = Compressed(archive, bytes);
    EncryptBlock(bytes.data(), bytes.size(), kBlockTableKey);
    uint64_t position = 0;
    if (!WriteTableBytes(archive, bytes, false, &position)) {
        Print("*** WriteArchiveChanges: writing block table failed\n");
        return false;
    }
    h.blockTablePos = uint32_t(position);
    h.blockTablePosHigh = uint16_t(position >> 32);
    h.blockTableCount = uint32_t(archive->blockEntries.size());
    h.blockTableSize = bytes.size();
    // Cleared because the header may still hold the position from an earlier pass.
    // WriteHiBlockTable sets it again when it runs, so it has to run after this function.
    h.hiBlockTablePos = 0;
    // The archive is taken to end with this table, so the hash table and the compact tables have
    // to be written before it. WriteHiBlockTable moves the end on when it adds its own table.
    h.archiveSize64 = position + bytes.size();
    h.archiveSize32 = uint32_t(h.archiveSize64);
    Korvalen::Hash::MD5(h.blockTableMD5, bytes.data(), bytes.size());
    return true;
}

// Writes bits 32 to 47 of each position, two bytes per entry in block order: a file at 0x200001000
// gets the value 2. This table is neither compressed nor enciphered, unlike the others.
bool WriteHiBlockTable(Archive* archive) {
    std::string bytes;
    for (const BlockEntry& e : archive->blockEntries) {
        uint8_t raw[2];
        Store16(raw, uint16_t(e.filePos >> 32));
        bytes.append(reinterpret_cast<char*>(raw), 2);
    }
    uint64_t position = 0;
    if (!WriteTableBytes(archive, bytes, false, &position)) {
        Print("*** WriteArchiveChanges: writing extended block table failed\n");
        return false;
    }
    ArchiveHeader& h = archive->header;
    h.hiBlockTablePos = position;
    h.hiBlockTableSize = bytes.size();
    h.archiveSize64 = position + bytes.size();
    h.archiveSize32 = uint32_t(h.archiveSize64);
    Korvalen::Hash::MD5(h.hiBlockTableMD5, bytes.data(), bytes.size());
    return true;
}

}  // namespace

// Picks a power of two of at least 4, large enough to keep about a quarter of the slots free: 100
// blocks ask for 133 slots and get 256.
uint32_t NewHashCount(uint32_t blocks) {
    // Without this case, 49153 blocks or more would ask for over 65536 slots and get 131072. Up to
    // 65535 blocks the table stays at 65536, which still leaves at least one slot free.
    if (blocks >= 0x8000 && blocks <= 0xFFFF) return 0x10000;
    const uint64_t want = std::max<uint64_t>(4, uint64_t(blocks) * 4 / 3);
    uint32_t count = 4;
    while (count < want) count <<= 1;
    return count;
}

bool WriteCacheBackup(Archive* archive) {
    // A set closeAction means that a pass has begun and the header's first bytes are already
    // zeroed, so a backup made now would save a spoiled header over the good one.
    if (!(archive->flags & kArchiveWritable) || !archive->archiveFile || !archive->path[0] ||
        archive->closeAction)
        return false;
    const std::string path = BackupPath(archive->path);
    Korvalen::File::FileRecord* backup = nullptr;
    if (!Korvalen::File::Open(path.c_str(), 3075, &backup)) return false;
    const FileRef file(archive->archiveFile);
    const uint32_t headerBytes = BackupHeaderBytes(archive->header.formatVersion);
    // The header and the tail are read from the file, not from the record in memory, since the
    // state on disk is what has to be brought back.
    const uint64_t tailStart = TailStart(archive);
    const uint64_t tailLength = archive->archiveEnd - tailStart;
    // The backup stores the tail length in 32 bits. A longer tail is refused, and the buffer is
    // then sized without it.
    bool ok = tailLength <= UINT32_MAX;
    // The layout is a 32-byte prefix, the header, the tail and a 16-byte MD5. A version 0 archive
    // with a tail of 1000 bytes makes 32 + 32 + 1000 + 16 = 1080. RestoreFromBackup reads the same
    // offsets, so both have to change together.
    std::vector<uint8_t> bytes(32 + headerBytes + (ok ? tailLength : 0) + 16, 0);
    ok = ok && ReadExact(file, bytes.data() + 32, archive->headerOffset, headerBytes) &&
         ReadExact(file, bytes.data() + 32 + headerBytes, tailStart, uint32_t(tailLength));
    if (ok) {
        Store64(bytes.data(), archive->headerOffset);
        Store32(bytes.data() + 8, headerBytes);
        Store64(bytes.data() + 16, tailStart);
        Store32(bytes.data() + 24, uint32_t(tailLength));
        const size_t body = bytes.size() - 16;
        // The digest covers everything in front of it, so a backup that was cut off or only partly
        // written is recognised and not applied.
        Korvalen::Hash::MD5(bytes.data() + body, bytes.data(), body);
        // Written and synced before anything of the archive is overwritten.
        ok = Korvalen::File::WriteAtBytes(backup, bytes.data(), 0, uint32_t(bytes.size())) &&
             Korvalen::File::Flush(backup);
    }
    Korvalen::File::Close(backup);
    // A backup that failed is removed, so that a later open does not find an unusable one.
    if (!ok) Korvalen::File::Delete(path.c_str());
    return ok;
}

namespace {

// Takes the writer lock of the archive at `path` for the record unless it
// holds it already; false when another writer holds it.
bool TakeWriterLock(Archive* archive, const char* path) {
    // A negative value means the lock is not held. OpenArchive takes it for writers, so the call
    // from BeginWrite then returns here at once.
    if (archive->writerLock >= 0) return true;
    return platform::TakeLockFile(WriterLockPath(path).c_str(), &archive->writerLock) == 0;
}

}  // namespace

bool BeginWrite(Archive* archive) {
    if (!(archive->flags & kArchiveWritable)) return false;
    // A set closeAction marks a pass that has already begun, so callers may call this before every
    // change. An archive without a file is a folder and needs no pass.
    if (!archive->archiveFile || archive->closeAction) return true;
    // Tables that failed to load read as empty: written, they would drop
    // every file of the archive.
    if (!InitializeTables(archive) || archive->tablesLoadFailed) return false;
    if (archive->path[0] && !TakeWriterLock(archive, archive->path)) return false;
    // Has to come before anything below changes the file: it saves the first four bytes that are
    // zeroed at the end of this function.
    WriteCacheBackup(archive);
    archive->inWriteState = true;
    FindEndOfData(archive, archive->header.headerSize);
    // Balanced by ReleaseListfileNames at the end of WriteArchiveChanges, on failure as well.
    AcquireListfileNames(archive);
    // The listfile and the attributes are built anew when the pass ends, and a signature would no
    // longer match the changed content.
    for (const char* special : {"(attributes)", "(signature)", "(listfile)"})
        RemoveEntry(archive, special);
    const uint8_t zeros[4] = {};
    const FileRef file(archive->archiveFile);
    // From here until WriteHeader the archive has no valid magic, so a pass that stops in between
    // is noticed at the next open.
    if (!file.WriteAt(zeros, archive->headerOffset, 4)) return false;
    // Set last, so that a failure above does not leave the pass marked as begun.
    archive->closeAction = WriteArchiveChanges;
    return true;
}

bool WriteAtPosition(const FileRef& file, const void* data, uint32_t size) {
    System_Tessolm::OpenFile* f = file.get();
    if (!f) return false;
    System_Tessolm::IORequest r;
    r.op = System_Tessolm::OpCode(System_Tessolm::kSlotWrite);
    r.buffer = const_cast<void*>(data);
    // The offset is the file's own position, so consecutive calls place blocks one behind the
    // other, as WriteAttributeFile needs, provided Dispatch moves the position on.
    r.offset = f->position;
    r.count = size;
    return System_Tessolm::Dispatch(f, r);
}

namespace {

// Whether a relative name has a ".." component.
bool ClimbsOut(const char* name) {
    // Looks at whole components between either kind of slash: x\..\y is caught, while a..b and
    // names of three dots pass.
    for (const char* p = name; *p;) {
        const char* end = p;
        while (*end && *end != '/' && *end != '\\') ++end;
        if (end - p == 2 && p[0] == '.' && p[1] == '.') return true;
        p = *end ? end + 1 : end;
    }
    return false;
}

}  // namespace

bool CreateLooseFile(const char* path, FileRef* out) {
    *out = FileRef();
    // The parent folders are made first because the name may lie in folders that do not exist yet.
    // The output was emptied before, so a failure leaves the caller with an empty reference.
    if (!path || !path[0] || !Korvalen::File::CreateParentDirectories(path)) return false;
    *out = System_Tessolm::CreateOnDisk(path, 0);
    return bool(*out);
}

namespace {

// Creates an entry of `flags` for `size` bytes of data (`reserve` bytes of
// space promised to it) and opens it for writing; a folder archive makes a
// loose file instead when `looseAllowed`.
bool CreateEntryFile(const char* name, uint64_t size, uint64_t reserve, uint32_t flags,
                     bool looseAllowed, ArchiveHandle handle, FileRef* out) {
    *out = FileRef();
    // The listfile separates names by line ends, so a name that contains one would read back as
    // two.
    if (!name || std::strpbrk(name, "\r\n")) return false;
    // The space lock of the archive that takes the entry is entered before
    // the archive lock: a thread writing a new compressed file holds the
    // space lock and may create or remove files meanwhile, so every path
    // that holds both takes the space lock first.
    const ArchiveRef named(handle);
    if (!named) return false;
    Archive* target = named.get();
    // An archive that defers to a base has its files written there, so the base's space lock is
    // the one to take.
    if (!target->baseHandle.IsNull())
        target = GetArchivePtr(0, target->baseHandle.low, target->baseHandle.high);
    if (!target) return false;
    Korvalen::Lock::ScopedLock space(target->spaceLock);
    ArchiveLock lock(handle);
    Archive* archive = lock.get();
    if (!archive) return false;
    char full[260];
    // The prefix comes from the archive that was named, not from its base, which is why the full
    // name is built before the switch to the target.
    if (!archive->namePrefix.empty() && archive->namePrefix[0])
        Korvalen::String::JoinPath(full, sizeof(full), archive->namePrefix.data(), name);
    else
        Korvalen::String::Copy(full, name, sizeof(full));
    archive = target;  // the base archive when this one defers to it
    if (!archive->archiveFile) {
        if (!looseAllowed) return false;
        // A folder archive: the file is made in its folder. A name that is
        // rooted or climbs out with ".." would land elsewhere: refused.
        if (Korvalen::File::GetRootLength(name) > 0 || Korvalen::File::IsAbsolutePath(name) ||
            ClimbsOut(name))
            return false;
        char path[260];
        // The caller's name was checked above, so a rooted path here stems from the prefix; it is
        // used as it stands, and other paths are resolved against the module's folder.
        if (Korvalen::File::GetRootLength(full) > 0 || Korvalen::File::IsAbsolutePath(full))
            Korvalen::String::Copy(path, full, sizeof(path));
        else
            MakeModulePath(full, path);
        return CreateLooseFile(path, out);
    }
    if (!BeginWrite(archive)) return false;
    // One kind of slash is used from here on, so that the search, the hash entry and the listfile
    // agree on the name.
    for (char* p = full; *p; ++p)
        if (*p == '/') *p = '\\';
    // An existing file is not replaced; the caller has to remove it first.
    if (FindHashEntry(archive, full, false) >= 0) return false;
    // Done before the entry is made, so a lack of space leaves the tables as they were.
    if (!ReserveSpace(archive, reserve)) return false;
    BlockEntry entry;
    // All ones means that no place has been given yet. The write handler sets the real position
    // when the first data arrives.
    entry.filePos = ~uint64_t(0);
    entry.fileSize = size;
    entry.flags = flags;
    // The new entry goes behind the existing ones, so its index is the table's length, taken
    // before the entry is added.
    const uint32_t index = uint32_t(archive->blockEntries.size());
    if (!SFileCreateFile(archive, full, entry, index)) return false;
    *out = System_Tessolm::CreateInArchive(full, archive, 0, entry, int32_t(index));
    if (!*out) {
        Korvalen::Debug::PushError(1006, "SFileCreateFile - SFILE_ERROR_FILE_INVALID",
                                   kErrorSource);
        return false;
    }
    if (!archive->listfile) archive->listfile = std::make_unique<ListfileRecord>();
    // The list keeps only a pointer to the name, so it has to be the listfile's copy; full lives
    // on the stack and is gone on return.
    const char* copy = archive->listfile->Add(full);
    archive->listfileNames.push_back({copy, int64_t(index)});
    return true;
}

}  // namespace

bool CreateArchiveFile(const char* name, uint64_t size, ArchiveHandle handle, FileRef* out) {
    return CreateEntryFile(name, size, size, 0x04000200, true, handle, out);
}

// No loose file is allowed as a fallback, because the patch flag exists only in a block entry. A
// patch of 1000 bytes is announced as 1000, with 1028 bytes reserved.
bool CreatePatchFile(const char* name, uint64_t patchSize, ArchiveHandle handle, FileRef* out) {
    // Stored as written: the space reserved for the patch data and the
    // header in front of it is exactly what the file takes.
    return CreateEntryFile(name, patchSize, patchSize + 28, kBlockPatch, false, handle, out);
}

// Returns 1 when an archive entry was removed, 2 when a loose file was deleted and 0 when nothing
// was. A null handle gives 0; no search through other archives takes place.
int RemoveFile(const char* name, ArchiveHandle handle) {
    if (handle.IsNull()) return 0;
    Archive* found = nullptr;
    char path[260];
    const int code = GetFileBlockEntry(name, nullptr, handle, kLookupEvenExcluded, nullptr, &found,
                                       nullptr, path, -1);
    int result = 0;
    if (code == kLookupInArchive && found) {
        Korvalen::Lock::ScopedLock space(found->spaceLock);  // before the archive lock
        Korvalen::Lock::ScopedLock hold(found->lock);
        char full[260];
        if (!found->namePrefix.empty() && found->namePrefix[0])
            Korvalen::String::JoinPath(full, sizeof(full), found->namePrefix.data(), name);
        else
            Korvalen::String::Copy(full, name, sizeof(full));
        // BeginWrite is tried first, so that a writable archive gets its backup before the entry
        // goes. An archive flagged as removable lets the entry go even when no pass can begin.
        if ((BeginWrite(found) || (found->flags & kArchiveRemovable)) && RemoveEntry(found, full))
            result = 1;
    } else if (code == kLookupLooseFile || code == kLookupFolderFile) {
        result = Korvalen::File::Delete(path) ? 2 : 0;
    }
    // The lookup hands the archive out held, so it is given back on every path. The two scoped
    // locks have ended by then, so they are not left on a record that may already be gone.
    if (found) ReleaseArchive(found);
    return result;
}

bool WriteListfile(Archive* archive, std::string* text) {
    auto& names = archive->listfileNames;
    // The order ignores case, and equal names are ordered by block index, so the same set of names
    // gives the same text.
    std::sort(names.begin(), names.end(),
              [](const Archive::ListedName& x, const Archive::ListedName& y) {
                  const int c = zcStrNICmp(x.name, y.name, UINT32_MAX);
                  return c != 0 ? c < 0 : x.blockIndex < y.blockIndex;
              });
    text->clear();
    text->reserve(260 * names.size());
    // Names with index -1 belong to no block and are left out. The loop ends before the file is
    // created below, which matters because creating it adds an entry to this same list.
    for (const auto& n : names)
        if (n.blockIndex != -1) *text += std::string(n.name) + "\r\n";
    FileRef file;
    // The size has to be announced on creation, so the text is complete by now. It also goes back
    // to the caller, which builds the HET table from it.
    if (!CreateArchiveFile("(listfile)", text->size(), archive->handle, &file)) {
        Print("*** WriteArchiveChanges: creating listfile failed\n");
        return false;
    }
    if (!text->empty() && !WriteAtPosition(file, text->data(), uint32_t(text->size()))) {
        Print("*** WriteArchiveChanges: writing listfile failed\n");
        return false;
    }
    return true;
}

bool WriteAttributeFile(Archive* archive) {
    const uint32_t n = uint32_t(archive->blockEntries.size());
    // One more slot than there are blocks: creating the attributes file adds its own entry at
    // index n, and its values stay zero.
    std::vector<uint32_t> crc(n + 1, 0);
    std::vector<uint64_t> times(n + 1, 0);
    std::vector<uint8_t> md5(size_t(n + 1) * 16, 0);
    std::vector<uint8_t> delta((n + 7) / 8, 0);
    uint32_t present = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const BlockEntry& e = archive->blockEntries[i];
        crc[i] = e.crc32;
        times[i] = e.fileTime;
        std::memcpy(md5.data() + size_t(i) * 16, e.md5, 16);
        // Bits run from the highest down: entry 10 sets 0x20 in byte 1.
        if (e.deltaFlag) delta[i / 8] |= uint8_t(0x80 >> (i % 8));
        // Each bit says that at least one entry has a value of that kind. A kind without a value
        // in any entry is left out of the file entirely.
        if (e.crc32) present |= 1;
        if (e.fileTime) present |= 2;
        for (int k = 0; k < 16; ++k)
            if (e.md5[k]) present |= 4;
        if (e.deltaFlag) present |= 8;
    }
    // With nothing to record no file is made, and that counts as success.
    if (!present) return true;
    // Announces the size with all four blocks, though absent ones are not written. For three
    // entries that is 8 + 16 + 32 + 64 + 1 = 121 bytes; with checksums alone, only 24 of them are
    // written.
    const uint64_t size = 8 + 4ull * (n + 1) + 8ull * (n + 1) + 16ull * (n + 1) + (n + 7) / 8;
    FileRef file;
    if (!CreateArchiveFile("(attributes)", size, archive->handle, &file)) {
        Print("*** WriteAttributeFile: creating attributes file failed\n");
        return false;
    }
    bool ok = true;
    uint8_t header[8];
    Store32(header, 100);
    Store32(header + 4, present);
    // A failed block does not stop those after it; each prints its own message, and the first
    // failure settles the result.
    auto put = [&](const void* data, size_t bytes, const char* message) {
        if (!WriteAtPosition(file, data, uint32_t(bytes))) {
            Print(message);
            ok = false;
        }
    };
    put(header, 8, "*** WriteAttributeFile: writing attributes file header failed\n");
    // The blocks carry no headings of their own. Their order, CRC, time, MD5 and delta, together
    // with the bits in the header is what tells a reader where each one starts.
    if (present & 1) {
        std::vector<uint8_t> b(4 * (n + 1));
        for (uint32_t i = 0; i <= n; ++i) Store32(b.data() + 4 * i, crc[i]);
        put(b.data(), b.size(),
            "*** WriteAttributeFile: writing attributes file CRC block failed\n");
    }
    if (present & 2) {
        std::vector<uint8_t> b(8 * (n + 1));
        for (uint32_t i = 0; i <= n; ++i) Store64(b.data() + 8 * i, times[i]);
        put(b.data(), b.size(),
            "*** WriteAttributeFile: writing attributes file time block failed\n");
    }
    // These last two are plain byte arrays and go out as they are, while the integers above are
    // first stored in file byte order.
    if (present & 4)
        put(md5.data(), md5.size(),
            "*** WriteAttributeFile: writing attributes file MD5 block failed\n");
    if (present & 8)
        put(delta.data(), delta.size(),
            "*** WriteAttributeFile: writing attributes file deltaFlag block failed\n");
    return ok;
}

bool WriteHeader(Archive* archive) {
    ArchiveHeader& h = archive->header;
    uint16_t shift = 0;
    // Counts the halvings until nothing is left: 4096 / 1024 = 4 goes through 4, 2 and 1, which
    // gives 3, and 512 gives 0.
    for (uint32_t s = archive->sectorSize / 1024; s; s >>= 1) ++shift;
    h.sectorSizeShift = shift;
    uint8_t image[kMaxHeaderSize];
    const size_t size = h.Encode(image);
    h.headerSize = uint32_t(size);
    const FileRef file(archive->archiveFile);
    // Overwrites the four zero bytes BeginWrite put at this offset, which makes the archive valid
    // again.
    return file.WriteAt(image, archive->headerOffset, uint32_t(size));
}

bool WriteArchiveChanges(Archive* archive) {
    archive->locale = 0;
    archive->platform = 0;
    archive->attributesToCompute = 1;
    // Comes before everything that takes indexes or counts from the block table, such as the
    // entries of the two files created next.
    CompactBlockTable(archive);
    std::string listfile;
    // The listfile comes before the attributes, so that its entry is counted among those the
    // attributes describe.
    bool ok = WriteListfile(archive, &listfile);
    ok = ok && WriteAttributeFile(archive);
    // Sized only now, when the entries of the listfile and the attributes are in the block table
    // and count as well.
    ok = ok && RehashTable(archive, NewHashCount(uint32_t(archive->blockEntries.size())));
    ArchiveHeader& h = archive->header;
    // Old positions are dropped first, so that a header without new compact tables does not point
    // at overwritten ones.
    h.hetTablePos = h.betTablePos = 0;
    if (ok && h.formatVersion >= 2 && !listfile.empty()) {
        BuildBetTable(archive, false);
        const bool het = BuildHetTable(archive, listfile.data(), listfile.size(), false);
        // The HET table is optional: when it cannot be built, its position stays 0 and the pass
        // goes on. A table that was built but not written does fail the pass.
        if (het)
            ok = WriteCompactTable(archive, *archive->hetTable, kHetTag, kHashTableKey,
                                   &h.hetTablePos, &h.hetTableSize, h.hetTableMD5,
                                   "*** WriteArchiveChanges: SaveHashEntryTableToBuffer failed.\n",
                                   "*** WriteArchiveChangesNew: writing hash table failed\n");
        if (ok && archive->betTable)
            ok = WriteCompactTable(archive, *archive->betTable, kBetTag, kBlockTableKey,
                                   &h.betTablePos, &h.betTableSize, h.betTableMD5,
                                   "*** WriteArchiveChanges: SaveBlockTableToBuffer failed.\n",
                                   "*** WriteArchiveChangesNew: writing block table failed\n");
        // These served only for writing and are dropped on failure too.
        archive->hetTable.reset();
        archive->betTable.reset();
    }
    // After a failure, each remaining step is skipped and the header is not written. The archive
    // keeps its zeroed magic, and the next writer to open it turns to the backup.
    ok = ok && WriteHashTable(archive);
    bool needsHigh = false;
    // Follows the hash table because it records the end of the archive.
    ok = ok && WriteBlockTable(archive, &needsHigh);
    if (ok && needsHigh) ok = WriteHiBlockTable(archive);
    if (ok) {
        const FileRef file(archive->archiveFile);
        // Everything the header points at is on disk before the header is.
        if (!file.Flush()) {
            Print("*** WriteArchiveChanges: flushing archive failed\n");
            ok = false;
        } else if (!WriteHeader(archive)) {
            Print("*** WriteArchiveChanges: writing archive header failed\n");
            ok = false;
        } else if (archive->sizeAdjustRequest && archive->endOfData != ~uint64_t(0) &&
                   !file.SetSize(std::max(archive->endOfData, archive->minimumFileSize))) {
            // The file is sized to the requested minimum, never below the
            // end of the archive's data and tables.
            ok = false;
        } else if (!file.Flush()) {
            Print("*** WriteArchiveChanges: flushing archive failed\n");
            ok = false;
        }
    }
    // Runs whether or not the pass succeeded, to match the acquire in BeginWrite. A count still
    // above zero afterwards means that someone else has not released the names.
    ReleaseListfileNames(archive);
    if (archive->listfileAcquires > 0)
        Print("*** WriteArchiveChanges: listfile was Acquired more than Released\n");
    archive->writeSucceeded = ok;
    return ok;
}

namespace {

// Puts back the header and tail an interrupted write pass saved; false when
// the backup is missing, damaged or cannot be applied.
bool RestoreFromBackup(const FileRef& file, const std::string& path) {
    const FileRef backup = System_Tessolm::OpenOnDisk(path.c_str(), 0);
    if (!backup) return false;
    const uint64_t size = backup.GetSize();
    // 48 is the prefix plus the digest, the least a backup can have. The upper limit is there
    // because ReadExact takes a 32-bit count.
    if (size < 48 || size > UINT32_MAX) return false;
    std::vector<uint8_t> bytes(size);
    if (!ReadExact(backup, bytes.data(), 0, uint32_t(size))) return false;
    uint8_t digest[16];
    Korvalen::Hash::MD5(digest, bytes.data(), size - 16);
    // Nothing read from the backup is used before the digest matches, because the offsets in it
    // decide where the archive gets overwritten.
    if (std::memcmp(digest, bytes.data() + size - 16, 16) != 0) return false;
    const uint64_t headerOffset = Load64(bytes.data());
    const uint32_t headerBytes = Load32(bytes.data() + 8);
    const uint64_t tailStart = Load64(bytes.data() + 16);
    const uint32_t tailLength = Load32(bytes.data() + 24);
    // The sum is formed in 64 bits, so large lengths cannot wrap around to a matching size.
    if (uint64_t(32) + headerBytes + tailLength + 16 != size) return false;
    // The tail goes back first, the file is cut behind it and flushed, and only then does the
    // header follow. If this is interrupted earlier, the magic is still zero and the next writer
    // can start the restore again.
    return file.WriteAt(bytes.data() + 32 + headerBytes, tailStart, tailLength) &&
           file.SetSize(tailStart + tailLength) && file.Flush() &&
           file.WriteAt(bytes.data() + 32, headerOffset, headerBytes) && file.Flush();
}

// Where the archive ends: its header's size when that lies within the file,
// else the file's end. Versions 0 and 1 keep only the low 32 bits of the
// size, so an archive of theirs beyond 4 GiB shows a size below its own
// tables; it, too, ends where its file ends.
uint64_t ArchiveEnd(const ArchiveHeader& h, uint64_t fileSize) {
    uint64_t claimed = h.formatVersion >= 2 ? h.archiveSize64 : h.archiveSize32;
    // An archive of 5 GiB shows 1 GiB here, below a table at 4.9 GiB, so the claim is set to 0.
    // Once it is 0 it stays so for the remaining tables.
    if (h.formatVersion < 2)
        for (const uint64_t table :
             {h.HashTablePosition(), h.BlockTablePosition(), h.hiBlockTablePos})
            if (claimed < table) claimed = 0;
    // A claim of 0, or one beyond the end of the file, is replaced by the file's size.
    return claimed && claimed <= fileSize ? claimed : fileSize;
}

}  // namespace

Archive* OpenArchive(const char* path, uint32_t flags) {
    const bool writable = flags & kArchiveWritable;
    // Owned locally until the end, so each early return frees the record.
    auto archive = std::make_unique<Archive>();
    // A writer holds the archive alone from its open on, so that no other
    // writer restores or writes it between this header read and this pass.
    if (writable && !TakeWriterLock(archive.get(), path)) return nullptr;
    FileRef file =
        System_Tessolm::OpenOnDisk(path, writable ? uint32_t(System_Tessolm::kOptionAppend) : 0u);
    if (!file) return nullptr;
    uint8_t image[kMaxHeaderSize] = {};
    uint32_t count = 0;
    // The result is not checked, since a file shorter than the largest header is normal. The count
    // decides below whether the magic was read, and it is passed to Decode.
    file.ReadAt(image, 0, sizeof(image), &count);
    const std::string backup = BackupPath(path);
    // Only a writer, under its lock, puts back or removes a backup: without
    // the lock the zeroed magic or the backup may belong to a pass that is
    // running. A reader writes nothing, and an archive with its magic
    // zeroed does not open for it.
    if (writable && Korvalen::File::GetPathKind(backup.c_str()) == Korvalen::File::kPathFile &&
        count >= 4) {
        // A zeroed magic next to a backup means that a pass stopped halfway. If the restore fails,
        // the open fails too and the backup stays where it is.
        if (Load32(image) == 0) {
            if (!RestoreFromBackup(file, backup)) return nullptr;
            Korvalen::File::Delete(backup.c_str());
            count = 0;
            // The first read saw the zeroed header, so it has to be read again after the restore.
            file.ReadAt(image, 0, sizeof(image), &count);
        } else if (std::memcmp(image, kArchiveMagic, 4) == 0) {
            // An intact magic means that the pass was finished or had not begun to overwrite, so
            // the backup is out of date. Restoring it later would undo good changes.
            Korvalen::File::Delete(backup.c_str());
        }
    }
    if (!ArchiveHeader::Decode(image, count, &archive->header)) return nullptr;
    archive->archiveFile = file.get();
    // The record keeps a plain pointer that outlives the local reference, so it takes a count of
    // its own.
    archive->archiveFile->Retain();
    const uint64_t fileSize = file.GetSize();
    // TailStart and the backup measure from this value, so it has to be right before the first
    // BeginWrite.
    archive->archiveEnd = ArchiveEnd(archive->header, fileSize);
    archive->flags = flags;
    archive->sectorSize = archive->header.SectorSize();
    archive->searchEnableCount = 1;
    Korvalen::String::Copy(archive->path, path, sizeof(archive->path));
    // Registered only when all fields are set. On success the caller gets the record, and the
    // local owner lets go of it without freeing it.
    if (!RegisterArchive(archive.get())) return nullptr;
    return archive.release();
}

}  // namespace Korvalen::Tessolm
