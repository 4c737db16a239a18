/*
 * Answers whether the stored bytes behind a file, or behind a part of it, are already resident in
 * their storage unit. An installed lookup maps a core file record to its unit, and the unit is
 * asked about byte ranges; where streaming is off or a record has no unit, the range counts as
 * local. Archived files are checked by position in the archive together with their checksums, and
 * patches by walking down to the base file. LocalityHelper::Check picks the route for a logical
 * range and leaves the queries to the Check methods of IsLogicalLocalHelper.
 */
#include "legacy/streaming/locality.h"

#include <atomic>
#include <cstring>

#include "legacy/archive/delta_layer.h"
#include "legacy/archive/file_api.h"
#include "legacy/archive/global_context.h"

namespace Korvalen::Streaming {

namespace {

using Korvalen::Tessolm::Archive;
using Korvalen::Tessolm::ArchiveHandle;
using System_Tessolm::FileRef;
using System_Tessolm::OpenFile;

// Written after g_lookup and read before it, with release and acquire, so a thread that sees
// streaming turned on also sees the lookup installed for it.
std::atomic<bool> g_enabled{false};
std::atomic<StorageUnitLookup> g_lookup{nullptr};

// Passed along with a base MD5 when the patch walk looks for the next lower version of a file.
constexpr uint32_t kLookupBaseOfPatch = 4096;

// The low half of the value is the low word: 0x0000000200000001 gives low 1 and high 2.
ArchiveHandle HandleOf(uint64_t value) {
    return ArchiveHandle{uint32_t(value), uint32_t(value >> 32)};
}

// Null means that nothing is streamed for this record, which callers take as local, not as an
// error.
IResidentStore* UnitOf(Korvalen::File::FileRecord* record) {
    if (!g_enabled.load(std::memory_order_acquire) || !record) return nullptr;
    const StorageUnitLookup lookup = g_lookup.load(std::memory_order_acquire);
    return lookup ? lookup(record) : nullptr;
}

// The core file record of the archive's own base file, or null.
Korvalen::File::FileRecord* ArchiveBaseRecord(const Archive* archive) {
    return archive && archive->archiveFile ? archive->archiveFile->baseFile : nullptr;
}

}  // namespace

// A patch file: its delta flag, or the block flag by which the I/O stack
// reads it through the delta layer.
bool IsPatch(const Korvalen::Tessolm::BlockEntry& entry) {
    return entry.deltaFlag || (entry.flags & 0x100000);
}

namespace {

// The id recorded in the file wins over the handle of the archive it points to; 0 means that no
// archive is known.
uint64_t OwningArchive(const OpenFile* f) {
    if (!f) return 0;
    if (f->archiveId) return f->archiveId;
    return f->archive ? System_Tessolm::HandleValue(f->archive->handle) : 0;
}

}  // namespace

void SetStreamingResidency(bool enabled, StorageUnitLookup lookup) {
    // The lookup goes in before the flag. In the reverse order a reader could see streaming
    // enabled with the previous lookup still in place.
    g_lookup.store(lookup, std::memory_order_release);
    g_enabled.store(enabled, std::memory_order_release);
}

bool IsStreamingEnabled() {
    return g_enabled.load(std::memory_order_acquire);
}

// An empty range is local without asking the unit. The result is an int to match
// IsArchivedFileLocal, which adds -1 for an unknown state.
int IsRangeLocal(Korvalen::File::FileRecord* record, uint64_t offset, uint64_t length) {
    IResidentStore* unit = UnitOf(record);
    if (unit && length != 0 && !unit->IsResident(offset, length)) return 0;
    return 1;
}

uint64_t StoredExtent(uint64_t size, uint64_t archiveHandle) {
    const ArchiveHandle handle = HandleOf(archiveHandle);
    Archive* archive = Korvalen::Tessolm::GetArchivePtr(1, handle.low, handle.high);
    if (!archive) return size;
    // Copied out while the reference is held, since the archive may go away once it is released.
    // Without an archive the plain size is returned.
    const uint32_t chunk = archive->header.rawChunkSize;
    Korvalen::Tessolm::ReleaseArchive(archive);
    return size + Korvalen::Tessolm::ChecksumOverhead(size, chunk);
}

bool FindFileLocation(const char* name, const uint8_t requiredMD5[16], uint64_t archiveHandle,
                      uint32_t flags, FileLocation* location) {
    static const uint8_t kAny[16] = {};
    // A null or all-zero digest asks for whichever version the lookup finds; any other digest asks
    // for exactly that one.
    const bool any = !requiredMD5 || std::memcmp(requiredMD5, kAny, 16) == 0;
    ArchiveHandle found;
    Archive* archive = nullptr;
    int64_t block = -1;
    char path[1024] = {};
    const int code = Korvalen::Tessolm::GetFileBlockEntry(name, any ? nullptr : requiredMD5,
                                                          HandleOf(archiveHandle), flags, &found,
                                                          &archive, &block, path, -1);
    // A file found anywhere but in an archive counts as not found here. The lookup may still have
    // handed out an archive, and that reference has to be released too.
    if (code != Korvalen::Tessolm::kLookupInArchive || !archive) {
        if (archive) Korvalen::Tessolm::ReleaseArchive(archive);
        return false;
    }
    if (block >= 0 && size_t(block) < archive->blockEntries.size())
        location->entry = archive->blockEntries[size_t(block)];
    location->stack = archive->archiveFile ? archive->archiveFile->stack : nullptr;
    location->archiveHandle = System_Tessolm::HandleValue(archive->handle);
    location->record = ArchiveBaseRecord(archive);
    Korvalen::Tessolm::ReleaseArchive(archive);
    return true;
}

// Returns 1 when all stored bytes needed are resident, 0 at the first file that is not, and -1
// when the file or a step of its patch chain cannot be resolved.
int IsArchivedFileLocal(const char* name, uint64_t archiveHandle) {
    FileLocation location;
    if (!FindFileLocation(name, nullptr, archiveHandle, 0, &location)) return -1;
    // A patch is local when it and every file below it down to the base are.
    for (int depth = 0; depth <= System_Tessolm::kMaxChainDepth; ++depth) {
        const uint64_t extent = StoredExtent(location.entry.storedSize, location.archiveHandle);
        IResidentStore* unit = UnitOf(location.record);
        // Asked before the patch is opened below, so a patch whose bytes are missing ends the walk
        // with 0 and is not read for its digests.
        if (unit && extent != 0 && !unit->IsResident(location.entry.filePos, extent)) return 0;
        if (!IsPatch(location.entry)) return 1;
        FileRef patch;
        if (!Korvalen::Tessolm::SFileOpenFileEx(nullptr, HandleOf(location.archiveHandle), name,
                                                System_Tessolm::kOptionRawPatch, &patch))
            return -1;
        uint8_t base[16], result[16];
        // Equal digests name the same content again, so the walk would get no lower; it stops with
        // -1.
        if (!System_Tessolm::GetPatchMD5s(patch, base, result) ||
            std::memcmp(base, result, 16) == 0)
            return -1;
        // The search goes on from the archive that held this patch and overwrites location, so the
        // next round checks the file one step down.
        if (!FindFileLocation(name, base, location.archiveHandle, kLookupBaseOfPatch, &location))
            return -1;
    }
    return -1;  // a chain deeper than any patch chain is followed
}

// Always returns true. For an empty file the handle is 0, record and stack are null, and the entry
// is left as the caller passed it.
bool GetFileLocation(const FileRef& file, FileLocation* location) {
    OpenFile* f = file.get();
    location->archiveHandle = OwningArchive(f);
    Korvalen::File::FileRecord* archiveRecord = f ? ArchiveBaseRecord(f->archive) : nullptr;
    // The archive's record takes precedence, because an archived file's position is relative to
    // the archive.
    location->record = archiveRecord ? archiveRecord : (f ? f->baseFile : nullptr);
    location->stack = f ? f->stack : nullptr;
    if (f) location->entry = f->entry;
    return true;
}

// An empty file counts as local. A patch can also give -1, so a caller must compare with 1 and not
// test for nonzero.
int IsFileLocal(const FileRef& file) {
    OpenFile* f = file.get();
    if (!f) return 1;
    if (IsPatch(f->entry)) return IsArchivedFileLocal(f->name, f->archiveId);
    if (Korvalen::File::FileRecord* record = ArchiveBaseRecord(f->archive);
        record && UnitOf(record))
        return IsRangeLocal(record, f->entry.filePos,
                            StoredExtent(f->entry.storedSize, OwningArchive(f)));
    // Reached as well when the archive has no unit. A file of its own has no archive checksums
    // behind it, so its stored size is used as it is.
    if (f->baseFile && UnitOf(f->baseFile))
        return IsRangeLocal(f->baseFile, f->entry.filePos, f->entry.storedSize);
    return 1;
}

}  // namespace Korvalen::Streaming

namespace Streaming = Korvalen::Streaming;
using System_Tessolm::FileRef;
using System_Tessolm::OpenFile;

// ---- the source over an opened file ----

bool LocalityHelper::HSFileSource::MapLogicalSpan(int64_t* offset, int64_t* length) {
    uint64_t at = uint64_t(*offset);
    // The mapping takes a 32-bit count. A plain cast would turn a length of 4294967296 into 0, so
    // longer spans are clamped. The caller's values change only on success.
    uint32_t count = *length > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(*length);
    if (!file_.GetPhysicalSpan(&at, &count, tablesLocal_ != 0)) return false;
    *offset = int64_t(at);
    *length = int64_t(count);
    return true;
}

const char* LocalityHelper::HSFileSource::GetName() {
    return file_ && file_.get()->name ? file_.get()->name : "";
}

uint64_t LocalityHelper::HSFileSource::GetArchiveHandle() {
    return file_.GetOwningArchiveId();
}

const Streaming::FileLocation& LocalityHelper::HSFileSource::GetLocation() {
    // Filled anew on each call; a reference from an earlier call shows the new values.
    Streaming::GetFileLocation(file_, &location_);
    return location_;
}

Korvalen::File::FileRecord* LocalityHelper::HSFileSource::GetArchiveFileRecord() {
    OpenFile* f = file_.get();
    return f && f->archive && f->archive->archiveFile ? f->archive->archiveFile->baseFile : nullptr;
}

Korvalen::File::FileRecord* LocalityHelper::HSFileSource::GetOwnFileRecord() {
    return file_ ? file_.get()->baseFile : nullptr;
}

// ---- the helper ----

LocalityHelper::LocalityHelper(const FileRef& file, uint64_t offset, uint64_t length)
    : source_(new HSFileSource(file)),
      file_(source_->GetOpenFile()),
      offset_(int64_t(offset)),
      length_(int64_t(length)) {}

LocalityHelper::~LocalityHelper() {
    // file_ was taken from source_, so it must not be used after this.
    delete source_;
}

// The order matters: patches come first, as their own entry does not describe the finished file's
// bytes, and a whole file needs no mapping. Compressed spans are translated to stored positions,
// while in uncompressed files both positions agree. offset_ and length_ are rewritten on the way,
// so a helper serves one Check.
bool LocalityHelper::Check() {
    if (!file_) return true;
    const Korvalen::Tessolm::BlockEntry& entry = file_->entry;
    if (Streaming::IsPatch(entry)) return CheckArchivedFile();
    if (offset_ == 0 && uint64_t(length_) == entry.fileSize) return CheckWholeFile();
    if (entry.flags & Korvalen::Tessolm::kBlockAnyCompression) {
        if (!source_->MapLogicalSpan(&offset_, &length_)) return CheckUnmapped();
        return CheckPhysicalSpan();
    }
    if (offset_ < 0 || uint64_t(offset_) >= entry.fileSize) return CheckPastEnd();
    // Subtracting avoids an overflow in offset plus length. With a file of 1000 bytes, offset 900
    // and length 200 become length 100.
    if (uint64_t(length_) > entry.fileSize - uint64_t(offset_))
        length_ = int64_t(entry.fileSize - uint64_t(offset_));
    return CheckPhysicalSpan();
}

bool IsLogicalLocalHelper::CheckArchivedFile() {
    // Comparing with 1 turns the unknown result -1 into not local; as a plain condition it would
    // count as true.
    return Streaming::IsArchivedFileLocal(source_->GetName(), source_->GetArchiveHandle()) == 1;
}

bool IsLogicalLocalHelper::CheckWholeFile() {
    if (source_->GetArchiveFileRecord())
        return Streaming::IsArchivedFileLocal(source_->GetName(), source_->GetArchiveHandle()) == 1;
    if (Korvalen::File::FileRecord* own = source_->GetOwnFileRecord())
        return Streaming::IsRangeLocal(own, uint64_t(offset_), uint64_t(length_)) == 1;
    return false;
}

// Expects offset_ and length_ in stored bytes, relative to the start of the file's data. Only for
// an archived file is filePos added and are the chunk checksums checked too.
bool IsLogicalLocalHelper::CheckPhysicalSpan() {
    Korvalen::File::FileRecord* archiveRecord = source_->GetArchiveFileRecord();
    if (!archiveRecord) {
        if (Korvalen::File::FileRecord* own = source_->GetOwnFileRecord())
            return Streaming::IsRangeLocal(own, uint64_t(offset_), uint64_t(length_)) == 1;
        return true;
    }
    const uint64_t handle = source_->GetArchiveHandle();
    uint32_t chunk = 0;
    {
        // The inner scope ends the lock before the units are queried. If the archive cannot be
        // locked, chunk stays 0 and only the data is checked.
        Korvalen::Tessolm::ArchiveLock archive(
            Korvalen::Tessolm::ArchiveHandle{uint32_t(handle), uint32_t(handle >> 32)});
        if (archive) chunk = archive.get()->header.rawChunkSize;
    }
    const Korvalen::Tessolm::BlockEntry& entry = file_->entry;
    const uint64_t offset = uint64_t(offset_), length = uint64_t(length_);
    if (chunk) {
        if (offset + length == entry.storedSize) {
            // The span reaches the end of the stored bytes: the MD5 entries
            // of the whole file follow them.
            length_ =
                int64_t(length + Korvalen::Tessolm::ChecksumOverhead(entry.storedSize, chunk));
        } else {
            // Each chunk has a 16-byte MD5 in a table behind the stored data. With chunks of 4096,
            // offset 8192 and length 5000 touch chunks 2 and 3, so 32 bytes are needed from table
            // position 32.
            const uint64_t entries = 16 * ((length + chunk - 1) / chunk);
            const uint64_t at = entry.filePos + entry.storedSize + (offset / chunk) * 16;
            if (Streaming::IsRangeLocal(archiveRecord, at, entries) != 1) return false;
        }
    }
    // For a span up to the end of the data, length_ already includes the checksums, so one query
    // covers both.
    return Streaming::IsRangeLocal(archiveRecord, entry.filePos + offset, uint64_t(length_)) == 1;
}
