/*
 * Answers damage found while archive files are read: it marks the bad byte range of a streamed
 * storage unit as not resident, reads it again and, where a digest is at hand, compares the
 * result. CreateErrorHandler picks the handler for an open file, and the repairing handler's
 * overrides lead into RepairFile, RepairCacheFile or the MD5 block repair. These helpers depend on
 * StorageBehind to find the storage unit, and a range has to be marked before it is read again.
 * When a section cannot be marked, the file is removed from its archive and read from another one.
 * FileRef's own repair and purge calls at the end follow the same two steps, under the archive
 * locks. Outcomes go to the repair log, to the error record and to a shared set of host hooks.
 */
#include "legacy/archive/error_handlers.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "core/file/file_errors.h"
#include "core/hash/md5.h"
#include "core/legacy_log/legacy_log.h"
#include "core/text/format.h"
#include "core/zc/zc_number.h"
#include "legacy/archive/file_api.h"
#include "legacy/archive/global_context.h"
#include "legacy/archive/io_handlers.h"
#include "legacy/archive/write_pass.h"
#include "legacy/storage/storage_unit.h"
#include "legacy/streaming/streaming_layer.h"

namespace Korvalen::Tessolm {
namespace {

using System_Tessolm::FileRef;
using System_Tessolm::OpenFile;

constexpr const char* kRepairLogFile = "Logs/repair-on-demand.log";
constexpr const char* kChunkRepair =
    "Korvalen::Tessolm::RvkRepairOnDemandErrorHandler::HandleMD5BlockError";
// HandleLoadAndVerify is static, so it cannot ask the virtual ClassName() for its prefix and needs
// the full name here.
constexpr const char* kLoadAndVerify =
    "Korvalen::Tessolm::RvkRepairOnDemandErrorHandler::HandleLoadAndVerify";
// Descriptions are written with snprintf into buffers of this size, so a long path and name are
// cut short, not overrun.
constexpr size_t kDescriptionSize = 600;
constexpr size_t kTagSize = 260;
// Counts every read of a section in RepairFile, the first one included, so two retries at most
// follow a failed first read.
constexpr int kSectionReads = 3;
constexpr int kTableAttempts = 3;

// Also the null check for file and archive: callers that get true may use file->archive and divide
// by rawChunkSize, which ChunkMD5Bytes does without testing either.
bool KeepsChunkMD5s(const OpenFile* file) {
    return file && file->archive && file->archive->header.rawChunkSize > 0;
}

const OpenFile* ArchiveFileOf(const OpenFile* file) {
    return file && file->archive ? file->archive->archiveFile : nullptr;
}

const char* ArchivePath(const OpenFile* file) {
    return file && file->archive ? file->archive->path : "";
}

const char* NameOf(const OpenFile* file) {
    return file && file->name ? file->name : "";
}

// The bytes that follow a file's stored data: one MD5 per chunk.
uint64_t StoredSize(const OpenFile* file) {
    // A stored size of 0 falls back to the full file size. The file must not be null here.
    return file->entry.storedSize ? file->entry.storedSize : file->entry.fileSize;
}
uint64_t ChunkMD5Bytes(const OpenFile* file) {
    // The chunk size must not be 0, so call this only after KeepsChunkMD5s has answered true.
    const uint64_t chunk = file->archive->header.rawChunkSize;
    // Rounds up, so a short last chunk still has its own 16-byte MD5. For 100000 stored bytes in
    // chunks of 16384, (100000 + 16383) / 16384 gives 7 chunks and 112 bytes.
    return (StoredSize(file) + chunk - 1) / chunk * 16;
}

// The meaning of where depends on the caller: section repairs pass a byte offset, the MD5 block
// repair passes a chunk index. An unset hook is skipped.
void Corrupted(const char* tag, uint64_t where, uint64_t length) {
    if (auto hook = GetRepairHooks().corrupted) hook(tag, where, length);
}
void Failed(const char* tag, uint64_t where, uint64_t length, const char* reason) {
    if (auto hook = GetRepairHooks().failed) hook(tag, where, length, reason);
}
void Repaired(const char* tag, uint64_t where, uint64_t length) {
    if (auto hook = GetRepairHooks().repaired) hook(tag, where, length);
}

// The buffer must hold kTagSize bytes, because the size is fixed here and not passed in. The
// format takes two strings, the archive path first and the file name second.
void Tag(char* out, const char* format, const OpenFile* file) {
    Korvalen::String::Format(out, kTagSize, format, ArchivePath(file), NameOf(file));
}

void Hex(char out[33], const uint8_t digest[16]) {
    // Each step writes two digits and a terminator that the next step overwrites; the last
    // terminator lands at index 32, hence the 33 bytes.
    for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02X", digest[i]);
}

// The handler source of a file, whose bytes its handler reads at base + offset.
const OpenFile* HandlerSource(const OpenFile* file) {
    return file && file->handler ? file->handler->Source().get() : nullptr;
}

}  // namespace

// One set for the whole process, built on the first call. The reference lets a host assign the
// hooks in place, and later reports read them from here.
RepairHooks& GetRepairHooks() {
    static RepairHooks hooks;
    return hooks;
}

void RepairLog(const char* format, ...) {
    char text[Korvalen::String::kQuickFormatSize];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // The finished text is passed as an argument to "%s", so a percent sign that came from a file
    // name is not read as a format again. Text beyond the buffer was already cut by vsnprintf.
    Korvalen::Log::Printf(0, kRepairLogFile, "%s", text);
}

void DescribeFile(const OpenFile* file, char* out, size_t size) {
    if (!file)
        snprintf(out, size, "<invalid handle>");
    else if (file->archive)
        snprintf(out, size, "%s # %s", file->archive->path, NameOf(file));
    else
        snprintf(out, size, "%s", NameOf(file));
}

void DescribeHandle(const FileRef& file, char* out, size_t size) {
    // Leaves an empty string for an empty handle, where DescribeFile would write "<invalid
    // handle>".
    if (size) out[0] = '\0';
    const OpenFile* f = file.get();
    if (!f) return;
    const uint64_t id = file.GetOwningArchiveId();
    char path[260];
    // The 64-bit id is split into the handle's two halves, low one first: 0x200000005 becomes {5,
    // 2}. If the path cannot be had, the name alone is written.
    if (id && GetArchivePath(path, sizeof(path), ArchiveHandle{uint32_t(id), uint32_t(id >> 32)}))
        snprintf(out, size, "%s # %s", path, NameOf(f));
    else
        snprintf(out, size, "%s", NameOf(f));
}

// A null file gives null, so callers can pass the result of HandlerSource or ArchiveFileOf
// unchecked and need to test only the unit.
Korvalen::Storage::StorageUnit* StorageBehind(const OpenFile* file) {
    // Archive file -> (verification record ->) archive's own file -> base
    // file; a few steps at most.
    for (int step = 0; file && step < 8; ++step) {
        // A base file ends the walk even when it has no storage unit; the handler source and the
        // archive are tried only for files without one. The step limit ends the loop should the
        // links form a circle.
        if (file->baseFile) return Korvalen::Streaming::StreamedUnit(file->baseFile);
        if (const OpenFile* source = HandlerSource(file))
            file = source;
        else
            file = ArchiveFileOf(file);
    }
    return nullptr;
}

bool HasPartialFile(const OpenFile* file) {
    const Korvalen::Storage::StorageUnit* unit = StorageBehind(file);
    return unit && unit->partialFile;
}

bool MarkOffsetRemote(OpenFile* file, uint32_t length, uint64_t offset) {
    char description[kDescriptionSize];
    DescribeFile(file, description, sizeof(description));
    // The storage unit counts from the start of the source file, while offset counts from the
    // handler's base. With a base of 4096 and an offset of 512 the mark starts at 4608.
    const int64_t position = int64_t(offset) + (file && file->handler ? file->handler->Base() : 0);
    // The search starts at the handler's source and not at the file itself, because the position
    // just computed is one in that source. Without a handler there is no unit, and the call fails.
    Korvalen::Storage::StorageUnit* unit = StorageBehind(HandlerSource(file));
    if (unit && unit->MarkNotResident(position, length)) {
        RepairLog("Succeeded to mark data (file = %s, offset = %lld, length = %d) remote \n",
                  description, (long long)position, int(length));
        return true;
    }
    RepairLog("Failed to mark data (file = %s, offset = %lld, length = %d) remote \n", description,
              (long long)position, int(length));
    RecordError(1006, "%s -  Failed to mark data (file = %s, offset = %lld, length = %d) remote",
                "MarkOffsetRemote", description, (long long)position, int(length));
    return false;
}

bool MarkSectionRemote(OpenFile* file, uint32_t length, uint64_t offset) {
    Korvalen::Storage::StorageUnit* unit = StorageBehind(ArchiveFileOf(file));
    // This test also covers a null file or archive: both give no unit, so the entry is not
    // touched. The position is counted in the archive's own file, not from the handler's base.
    if (!unit || !unit->MarkNotResident(int64_t(file->entry.filePos + offset), length))
        return false;
    if (!KeepsChunkMD5s(file)) return true;
    // The MD5s start right after the stored data. If this second mark fails the answer is false
    // although the section itself is already marked.
    return unit->MarkNotResident(int64_t(file->entry.filePos + StoredSize(file)),
                                 int64_t(ChunkMD5Bytes(file)));
}

bool ForgetStoredBytes(const OpenFile* file) {
    if (!file) return false;
    // A file with its own base file is marked there; otherwise the bytes lie in the archive's own
    // file.
    const OpenFile* source = file->baseFile ? file : ArchiveFileOf(file);
    Korvalen::Storage::StorageUnit* unit = StorageBehind(source);
    uint64_t length = StoredSize(file);
    // Data and MD5s lie back to back, so one longer range covers both: 100000 stored bytes with
    // 112 bytes of MD5s are marked as 100112 bytes from the entry's position.
    if (KeepsChunkMD5s(file)) length += ChunkMD5Bytes(file);
    return unit && unit->MarkNotResident(int64_t(file->entry.filePos), int64_t(length));
}

bool RepairFile(OpenFile* file, void* buffer, uint64_t offset, uint32_t length) {
    char description[kDescriptionSize];
    DescribeFile(file, description, sizeof(description));
    RepairLog("Detected corruption of %s in section: offset = %lld, length = %d\n", description,
              (long long)offset, int(length));
    Corrupted("Section_corrupted", offset, length);
    // The mark has to come before the read below, since it is what makes the storage fetch the
    // range again instead of giving back the damaged local bytes.
    if (!MarkSectionRemote(file, length, offset)) {
        RepairLog("Failed to make remote the section: file = %s, offset = %lld, length = %d\n",
                  description, (long long)offset, int(length));
        RecordError(1006,
                    "%s - Failed to make remote the section: file = %s, offset = %lld, length = %d",
                    "RepairFile", description, (long long)offset, int(length));
        // Nothing was read yet at this point, so the fallback is responsible for filling the
        // buffer and for its own success or failure report.
        return RepairCacheFile(file, buffer, offset, length);
    }
    RepairLog("Successfully made remote the section: file = %s, offset = %lld, length = %d\n",
              description, (long long)offset, int(length));
    char tag[kTagSize];
    Tag(tag, "S-A-%s;F-%s;", file);
    const FileRef source(file->handler ? file->handler->Source().get() : nullptr);
    // The read goes straight to the handler's source, at base + offset, and so does not pass
    // through this file's own reader and its error handling.
    const uint64_t base = file->handler ? uint64_t(file->handler->Base()) : 0;
    for (int read = 1;; ++read) {
        uint32_t got = 0;
        // A short read counts as a failure. The bytes are not checked against a digest here; true
        // means only that the full length was read.
        if (source && source.ReadAt(buffer, base + offset, length, &got) && got == length) {
            RepairLog(
                "Successfully re-read the bad section: file = %s, offset = %lld, length = %d\n",
                description, (long long)offset, int(length));
            Repaired(tag, offset, length);
            return true;
        }
        RecordError(1006,
                    "%s - Failed to re-read the bad section: file = %s, offset = %lld, length = %d",
                    "RepairFile", description, (long long)offset, int(length));
        RepairLog("Failed to re-read the bad section: file = %s, offset = %lld, length = %d\n",
                  description, (long long)offset, int(length));
        // The section is marked again before each further read, so a retry does not settle for
        // what the failed one left behind. After the third read no new mark is made.
        if (read >= kSectionReads || !MarkSectionRemote(file, length, offset)) {
            Failed(tag, offset, length, "read_error");
            return false;
        }
    }
}

bool RepairCacheFile(OpenFile* file, void* buffer, uint64_t offset, uint32_t length) {
    char description[kDescriptionSize];
    DescribeFile(file, description, sizeof(description));
    const char* name = NameOf(file);
    const ArchiveHandle handle = file && file->archive ? file->archive->handle : ArchiveHandle{};
    // Removal comes before the ".wav" test, so sound files are deleted too. It also has to precede
    // the reopening below, or the search could find the same damaged copy again. An empty name
    // counts as not removed.
    const bool removed = name[0] && RemoveFile(name, handle) != 0;
    const size_t n = std::strlen(name);
    // The length test keeps name + n - 4 inside the string: "a.wav" has 5 characters and is
    // compared from index 1.
    if (n > 3 && zcStrEqualNoCase(name + n - 4, ".wav")) {
        if (removed)
            RepairLog("Deleted and skipped reloading cached WAV file %s\n", description);
        else
            RecordError(1006, "%s -  Failed to delete %s", "RepairCacheFile", description);
        // False even after a successful removal, because buffer has not been filled.
        return false;
    }
    char tag[kTagSize];
    Tag(tag, "A-%s;F-%s;", file);
    if (!removed) {
        RepairLog("Failed to delete %s\n", description);
        Failed(tag, offset, length, "delete_file_error");
        RecordError(1006, "%s -  Error in deleting %s", "RepairCacheFile", description);
        return false;
    }
    RepairLog("Successfully deleted %s\n", description);
    FileRef again;
    // An empty archive handle with the bare name leaves the choice of archive to the open call,
    // now that the damaged copy is gone.
    if (OpenArchiveFile(0, name, ArchiveHandle{}, &again) == 0) {
        RepairLog("Failed to reopen %s\n", description);
        Failed(tag, offset, length, "open_file_error");
        return false;
    }
    SetFilePosition(again, int64_t(offset));
    uint32_t read = 0;
    const bool ok = SFileReadFile(again, buffer, length, &read) && read == length;
    again.Reset();
    if (!ok) {
        RepairLog("Failed to reload %s\n", description);
        Failed(tag, offset, length, "read_file_error");
        return false;
    }
    RepairLog("Successfully reloaded %s\n", description);
    Repaired(tag, offset, length);
    return true;
}

// Only marks the span and reads nothing, so a true answer and the repaired report mean that the
// next read may fetch it anew. The caller must do that read and check it, as HandleLoadAndVerify
// does.
bool RepairChunk(const FileRef& file, uint32_t length, uint64_t offset) {
    char description[kDescriptionSize];
    DescribeHandle(file, description, sizeof(description));
    RepairLog("Detected bad section: file = %s, offset = %lld, length = %d\n", description,
              (long long)offset, int(length));
    Corrupted("Section_corrupted", offset, length);
    Korvalen::Storage::StorageUnit* unit = StorageBehind(file.get());
    // The offset is used as it stands, with no entry position added, since the handle is for the
    // archive's own file.
    const bool ok = unit && unit->MarkNotResident(int64_t(offset), length);
    char tag[kTagSize];
    char path[260] = "";
    const uint64_t id = file.GetOwningArchiveId();
    if (id) GetArchivePath(path, sizeof(path), ArchiveHandle{uint32_t(id), uint32_t(id >> 32)});
    Korvalen::String::Format(tag, sizeof(tag), "S-A-%s;F-%s;", path, NameOf(file.get()));
    if (ok) {
        RepairLog("Repaired bad section: file = %s, offset = %lld, length = %d\n", description,
                  (long long)offset, int(length));
        Repaired(tag, offset, length);
    } else {
        RepairLog("Failed to repair bad section: file = %s, offset = %lld, length = %d\n",
                  description, (long long)offset, int(length));
        Failed(tag, offset, length, "make_remote_error");
        RecordError(1006,
                    "%s - Failed to repair bad section: file = %s, offset = %lld, length = %d",
                    "RepairChunk", description, (long long)offset, int(length));
    }
    return ok;
}

// ClassName() is virtual, so a refusal that a derived handler inherits is still recorded under the
// derived class's name.
bool RvkErrorHandler::Disabled(const char* operation, const OpenFile* file) const {
    char description[kDescriptionSize];
    DescribeFile(file, description, sizeof(description));
    RecordError(104, "'%s::%s' error handler disabled for '%s'.", ClassName(), operation,
                description);
    return false;
}

bool RvkErrorHandler::HandleInitSectorTableError(OpenFile* file, void*, uint64_t, uint32_t) {
    return Disabled("HandleInitSectorTableError", file);
}
bool RvkErrorHandler::HandleReadChecksumError(OpenFile* file) {
    return Disabled("HandleReadChecksumError", file);
}
bool RvkErrorHandler::HandleReadRVKFileError(OpenFile* file, void*, uint64_t, uint32_t) {
    return Disabled("HandleReadRVKFileError", file);
}
bool RvkErrorHandler::HandleWriteFileError(OpenFile* file, const void*, uint64_t) {
    return Disabled("HandleWriteFileError", file);
}
bool RvkErrorHandler::HandleMD5BlockError(OpenFile* file, void*, uint64_t, uint32_t, uint32_t,
                                          uint32_t, uint8_t*) {
    return Disabled("HandleMD5BlockError", file);
}
bool RvkErrorHandler::HandleNonStreamableFileError(OpenFile* file, void*, uint64_t, uint32_t) {
    return Disabled("HandleNonStreamableFileError", file);
}

// Indexes are kept in the order reported, duplicates included, until TakeBadSectors collects them.
bool RvkStandaloneRepairErrorHandler::HandleBadSector(uint32_t index) {
    badSectors_.push_back(index);
    return true;
}

bool RvkStandaloneRepairErrorHandler::TakeBadSectors(std::vector<uint32_t>* out) {
    *out = std::move(badSectors_);
    // A moved-from vector has no promised content, so it is emptied explicitly; the next pass then
    // starts from an empty list. Whatever out held before is replaced.
    badSectors_.clear();
    return true;
}

bool RvkRepairOnDemandErrorHandler::HandleInitSectorTableError(OpenFile* file, void* buffer,
                                                               uint64_t offset, uint32_t length) {
    char description[kDescriptionSize];
    DescribeFile(file, description, sizeof(description));
    RepairLog("Detected RVK sector table error: file = %s, offset = %lld, length = %d\n",
              description, (long long)offset, int(length));
    if (KeepsChunkMD5s(file)) return false;
    if (file && HasPartialFile(ArchiveFileOf(file)))
        return RepairFile(file, buffer, offset, length);
    RepairLog("Could not repair because the storage file (\"%s\") is readonly.\n",
              ArchivePath(file));
    return false;
}

// Repairs one chunk in two rounds, first its data and then its stored MD5, because either may be
// the damaged one. Each round marks its range and reads it again, into data and md5Entry. True
// means that both were read in full, not that they match, so the caller has to compare them again.
bool RvkRepairOnDemandErrorHandler::HandleMD5BlockError(OpenFile* record, void* data,
                                                        uint64_t dataSize, uint32_t chunkIndex,
                                                        uint32_t chunkSize, uint32_t length,
                                                        uint8_t* md5Entry) {
    char description[kDescriptionSize];
    DescribeFile(record, description, sizeof(description));
    RepairLog("Detected corruption in %s for MD5 block #%d, amount = %d\n", description,
              int(chunkIndex), int(length));
    Corrupted("MD5block_corrupted", chunkIndex, length);
    // Beyond the partial file, this proves that the record has a handler with a source, which the
    // direct uses of record->handler further down rely on.
    if (!record || !record->readFn || !HasPartialFile(HandlerSource(record))) return false;
    // The product is taken in 64 bits so that a late chunk does not wrap. Chunk 3 of 16384-byte
    // chunks starts at 49152.
    const uint64_t offset = uint64_t(chunkSize) * chunkIndex;
    char tag[kTagSize];
    Tag(tag, "M-A-%s;F-%s;", record);

    if (!MarkOffsetRemote(record, length, offset)) {
        RepairLog(
            "MarkOffsetRemote failed to mark the data as remote (file = %s, block #%d, amount = "
            "%d)\n",
            description, int(chunkIndex), int(length));
        Failed(tag, chunkIndex, length, "make_remote_error");
        RecordError(1006, "%s - MarkOffsetRemote error (file = %s, block #%d, amount = %d)",
                    kChunkRepair, description, int(chunkIndex), int(length));
        return false;
    }
    // Goes in as the wanted length and comes back as the amount read, so it must be set again
    // before the MD5 read. The offset is passed without the base, which MarkOffsetRemote adds for
    // itself.
    uint32_t got = length;
    if (!record->readFn(record->handler, data, offset, &got) || got != length) {
        RepairLog("Failed to re-read data (file = %s, offset = %lld, length = %u)\n", description,
                  (long long)offset, length);
        Failed(tag, chunkIndex, length, "read_data_error");
        RecordError(1006, "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)",
                    kChunkRepair, description, (long long)offset, length);
        return false;
    }
    RepairLog("Succeeded to re-read data (file = %s, offset = %lld, length = %u)\n", description,
              (long long)offset, length);
    // Reported for the data alone. A failure in the MD5 round below can still follow, so a host
    // may see a repaired and a failed report for the same chunk.
    Repaired(tag, chunkIndex, length);

    // The MD5s follow the data, 16 bytes for each chunk: with a dataSize of 100000, the entry of
    // chunk 3 is at 100048.
    const uint64_t md5Position = dataSize + uint64_t(chunkIndex) * 16;
    if (!MarkOffsetRemote(record, 16, md5Position)) {
        RepairLog(
            "MarkOffsetRemote failed to mark the MD5 as remote (file = %s, block #%d, amount = "
            "%d)\n",
            description, int(chunkIndex), int(length));
        Failed(tag, chunkIndex, length, "make_remote_error");
        RecordError(1006,
                    "%s - Failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)",
                    kChunkRepair, description, int(chunkIndex), int(length));
        return false;
    }
    got = 16;
    if (!record->readFn(record->handler, md5Entry, md5Position, &got) || got != 16) {
        RepairLog("Failed to re-read MD5 (file = %s, offset = %lld, length = %ud)\n", description,
                  (long long)md5Position, 16u);
        Failed(tag, chunkIndex, length, "read_md5_error");
        RecordError(1006, "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)",
                    kChunkRepair, description, (long long)md5Position, 16u);
        return false;
    }
    RepairLog("Succeeded to re-read MD5 (file = %s, offset = %lld, length = %u)\n", description,
              (long long)md5Position, 16u);
    Repaired("MD5block_repaired", chunkIndex, length);

    // Fetched bytes that still do not match are not kept: the chunk and its
    // MD5 are marked for fetching again before the caller checks once more.
    uint8_t digest[16];
    Korvalen::Hash::MD5(digest, data, length);
    if (std::memcmp(digest, md5Entry, 16) != 0) {
        Korvalen::Storage::StorageUnit* unit = StorageBehind(HandlerSource(record));
        // The unit is called directly here, so the base that MarkOffsetRemote would add must be
        // added by hand.
        const int64_t base = record->handler->Base();
        unit->MarkNotResident(base + int64_t(offset), length);
        unit->MarkNotResident(base + int64_t(md5Position), 16);
    }
    return true;
}

bool RvkRepairOnDemandErrorHandler::HandleNonStreamableFileError(OpenFile* file, void* buffer,
                                                                 uint64_t offset, uint32_t count) {
    return RepairCacheFile(file, buffer, offset, count);
}

bool RvkRepairOnDemandErrorHandler::HandleLoadAndVerify(const FileRef& file, void* buffer,
                                                        uint64_t offset, uint32_t length,
                                                        const uint8_t expectedMD5[16]) {
    char description[kDescriptionSize];
    DescribeHandle(file, description, sizeof(description));
    RepairLog("Detected Tessolm B/H table error: file = %s, offset = %lld, length = %d\n",
              description, (long long)offset, int(length));
    // A true answer also proves that there is a storage unit, which the mark after the loop uses
    // without a null test.
    if (!HasPartialFile(file.get())) {
        RepairLog("Could not repair because the storage file (\"%s\") is readonly.\n",
                  NameOf(file.get()));
        return false;
    }
    for (int attempt = 0; attempt < kTableAttempts; ++attempt) {
        // Each attempt starts with a new mark, so bytes that failed the digest are fetched again
        // instead of being reread locally. If marking fails, further attempts are pointless and
        // the loop is left at once.
        if (!RepairChunk(file, length, offset)) return false;
        uint32_t read = 0;
        // A short read skips the digest, since part of buffer would be stale, and goes on to the
        // next attempt.
        if (file.ReadAt(buffer, offset, length, &read) && read == length) {
            uint8_t digest[16];
            Korvalen::Hash::MD5(digest, buffer, length);
            if (std::memcmp(digest, expectedMD5, 16) == 0) {
                RepairLog(
                    "Successfully re-read and verify the bad section: file = %s, offset = %lld, "
                    "length = %d\n",
                    description, (long long)offset, int(length));
                return true;
            }
            char expected[33], actual[33];
            Hex(expected, expectedMD5);
            Hex(actual, digest);
            RecordError(1006, "%s - fail md5 verification %s %s", kLoadAndVerify, expected, actual);
        }
        RepairLog(
            "Failed to re-read and verify the bad section: file = %s, offset = %lld, length = "
            "%d\n",
            description, (long long)offset, int(length));
    }
    // What the last attempt fetched is not kept.
    StorageBehind(file.get())->MarkNotResident(int64_t(offset), length);
    return false;
}

RvkErrorHandler* CreateErrorHandler(const OpenFile* file, uint32_t mode) {
    // Tested first, so the option wins even for an archive with chunk MD5s. In each case the
    // handler is allocated with new and handed to the caller to delete.
    if (mode & System_Tessolm::kOptionStandaloneRepair)
        return new RvkStandaloneRepairErrorHandler();
    if (KeepsChunkMD5s(file) && !GetGlobalContext()->repairDisabled)
        return new RvkRepairOnDemandErrorHandler();
    return new RvkErrorHandler();
}

}  // namespace Korvalen::Tessolm

namespace System_Tessolm {

using Korvalen::Tessolm::ArchiveHandle;
using Korvalen::Tessolm::RepairLog;

namespace {

ArchiveHandle HandleOf(uint64_t value) {
    return ArchiveHandle{uint32_t(value), uint32_t(value >> 32)};
}

bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

}  // namespace

// Removes the file from its owning archive, and only if that archive is flagged writable or
// removable. A handle without an owning archive is refused.
bool FileRef::CachePurge() {
    OpenFile* file = get();
    if (!file) return false;
    const uint64_t id = GetOwningArchiveId();
    if (!id) return false;
    // The removal changes the end of data: the space lock comes before the
    // archive lock, as on every path that holds both.
    const Korvalen::Tessolm::ArchiveRef owner(HandleOf(id));
    if (!owner) return false;
    // Declared after owner and before lock, so on return the archive lock is released first, then
    // the space lock, and the reference to the archive that holds the space lock goes last.
    Korvalen::Lock::ScopedLock space(owner.get()->spaceLock);
    Korvalen::Tessolm::ArchiveLock lock(HandleOf(id));
    Korvalen::Tessolm::Archive* archive = lock.get();
    // The archive is looked up again through the lock and may be gone by now; its flags are read
    // only while the lock is held.
    if (!archive || !(archive->flags &
                      (Korvalen::Tessolm::kArchiveWritable | Korvalen::Tessolm::kArchiveRemovable)))
        return false;
    const char* name = file->name ? file->name : "";
    const bool removed = name[0] && Korvalen::Tessolm::RemoveFile(name, HandleOf(id)) != 0;
    RepairLog("Cache Purge of %s: %s\n", name, removed ? "success" : "failed");
    return removed;
}

// Marks length bytes from the file's stored position and reads nothing; fresh data arrives with a
// later read. Fails when no streamed storage lies behind the file.
bool FileRef::RepairRange(uint32_t length) {
    OpenFile* file = get();
    if (!file) return false;
    const OpenFile* source =
        file->baseFile ? file : (file->archive ? file->archive->archiveFile : nullptr);
    Korvalen::Storage::StorageUnit* unit = Korvalen::Tessolm::StorageBehind(source);
    const bool ok = unit && unit->MarkNotResident(int64_t(file->entry.filePos), length);
    RepairLog("Repair of %s: %s, %lld, %lld\n", file->name ? file->name : "",
              ok ? "success" : "failed", (long long)file->entry.filePos, (long long)length);
    return ok;
}

bool FileRef::Repair() {
    OpenFile* file = get();
    if (!file || Korvalen::Tessolm::GetGlobalContext()->repairDisabled) return false;
    if (!file->chainComplete) {
        if (file->archive)
            RepairLog("Repair of %s # %s: failed due to incomplete patch chain.\n",
                      file->archive->path, file->name ? file->name : "");
        else
            RepairLog("Repair of %s: failed due to incomplete patch chain.\n",
                      file->name ? file->name : "");
        return false;
    }
    bool marked;
    {
        // The inner block releases the archive lock before CachePurge runs. CachePurge takes the
        // space lock first, so holding the archive lock across that call would reverse the lock
        // order.
        Korvalen::Tessolm::ArchiveLock lock(HandleOf(GetOwningArchiveId()));
        uint64_t length = file->entry.storedSize;
        const uint32_t chunk = file->archive ? file->archive->header.rawChunkSize : 0;
        // Extends the range over the chunk MD5s that follow the data, rounding up as ChunkMD5Bytes
        // does.
        if (chunk) length += (file->entry.storedSize + chunk - 1) / chunk * 16;
        marked = RepairRange(uint32_t(length));
    }
    if (!marked) {
        // Not streamed: the cached copy is removed, and the file is taken
        // from a later archive that holds the same content.
        const ArchiveHandle handle = HandleOf(GetOwningArchiveId());
        // The handle, name and MD5 are copied before the purge, because they are needed to find
        // the replacement once the cached entry has been removed.
        const std::string name = file->name ? file->name : "";
        uint8_t md5[16];
        std::memcpy(md5, file->entry.md5, 16);
        if (!CachePurge()) return false;
        FileRef fresh;
        // An MD5 of sixteen zero bytes is treated as not known, and null is passed in its place.
        // If the open fails, the cached copy is already gone and this handle still refers to the
        // old file.
        if (Korvalen::Tessolm::SFileOpenFileEx(
                AllZero(md5, 16) ? nullptr : md5, handle, name.c_str(),
                Korvalen::Tessolm::kLookupLaterArchives, &fresh) == 0)
            return false;
        // From here on this handle refers to the replacement, so the file pointer taken at the top
        // is out of date and get() has to be asked again.
        Assign(fresh);
    }
    get()->repaired = 1;
    return true;
}

}  // namespace System_Tessolm
