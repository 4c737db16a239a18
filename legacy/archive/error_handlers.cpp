#include "legacy/archive/error_handlers.h"

#include <strings.h>

#include <cstdarg>
#include <cstring>

#include "core/file/file_errors.h"
#include "core/legacy_log/legacy_log.h"
#include "core/text/format.h"
#include "legacy/archive/global_context.h"

namespace Korvalen::Tessolm {
namespace {

constexpr const char* kRepairLogFile = "Logs/repair-on-demand.log";

void Record(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Record(int32_t code, const char* format, ...) {
    char text[Korvalen::String::kQuickFormatSize];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    Korvalen::Debug::PushError(code, text, kErrorSource);
}

bool KeepsChunkMD5s(const System_Tessolm::OpenFile* file) {
    return file && file->archive && file->archive->header.rawChunkSize > 0;
}

// Whether the archive's own file is backed by a storage unit with a partial
// file, which repair needs to fetch bytes again. Without a streaming layer no
// file is.
bool HasPartialFile(const System_Tessolm::OpenFile* file) {
    const System_Tessolm::OpenFile* source =
        file && file->archive ? file->archive->archiveFile : nullptr;
    return source && source->baseFile && source->baseFile->extension && false;
}

const char* ArchivePath(const System_Tessolm::OpenFile* file) {
    return file && file->archive ? file->archive->path : "";
}

}  // namespace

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
    Korvalen::Log::Printf(0, kRepairLogFile, "%s", text);
}

void DescribeFile(const System_Tessolm::OpenFile* file, char* out, size_t size) {
    if (!file)
        snprintf(out, size, "<invalid handle>");
    else if (file->archive)
        snprintf(out, size, "%s # %s", file->archive->path, file->name ? file->name : "");
    else
        snprintf(out, size, "%s", file->name ? file->name : "");
}

bool RvkErrorHandler::Disabled(const char* operation, const System_Tessolm::OpenFile* file) const {
    char description[600];
    DescribeFile(file, description, sizeof(description));
    Record(104, "'%s::%s' error handler disabled for '%s'.", ClassName(), operation, description);
    return false;
}

bool RvkErrorHandler::HandleInitSectorTableError(System_Tessolm::OpenFile* file, void*, uint64_t,
                                                 uint32_t) {
    return Disabled("HandleInitSectorTableError", file);
}
bool RvkErrorHandler::HandleReadChecksumError(System_Tessolm::OpenFile* file) {
    return Disabled("HandleReadChecksumError", file);
}
bool RvkErrorHandler::HandleReadRVKFileError(System_Tessolm::OpenFile* file, void*, uint64_t,
                                             uint32_t) {
    return Disabled("HandleReadRVKFileError", file);
}
bool RvkErrorHandler::HandleWriteFileError(System_Tessolm::OpenFile* file, const void*, uint64_t) {
    return Disabled("HandleWriteFileError", file);
}
bool RvkErrorHandler::HandleMD5BlockError(System_Tessolm::OpenFile* file, void*, uint64_t, uint32_t,
                                          uint32_t, uint32_t, uint8_t*) {
    return Disabled("HandleMD5BlockError", file);
}
bool RvkErrorHandler::HandleNonStreamableFileError(System_Tessolm::OpenFile* file, void*, uint64_t,
                                                   uint32_t) {
    return Disabled("HandleNonStreamableFileError", file);
}

bool RvkStandaloneRepairErrorHandler::HandleBadSector(uint32_t index) {
    badSectors_.push_back(index);
    return true;
}

bool RvkStandaloneRepairErrorHandler::TakeBadSectors(std::vector<uint32_t>* out) {
    *out = std::move(badSectors_);
    badSectors_.clear();
    return true;
}

bool RvkRepairOnDemandErrorHandler::HandleInitSectorTableError(System_Tessolm::OpenFile* file,
                                                               void*, uint64_t offset,
                                                               uint32_t length) {
    char description[600];
    DescribeFile(file, description, sizeof(description));
    RepairLog("Detected RVK sector table error: file = %s, offset = %lld, length = %d\n",
              description, (long long)offset, int(length));
    if (KeepsChunkMD5s(file)) return false;
    // Re-fetching a section needs a storage unit with a partial file behind
    // the archive; without one the storage is read-only.
    RepairLog("Could not repair because the storage file (\"%s\") is readonly.\n",
              ArchivePath(file));
    return false;
}

bool RvkRepairOnDemandErrorHandler::HandleMD5BlockError(System_Tessolm::OpenFile* file, void*,
                                                        uint64_t, uint32_t chunkIndex, uint32_t,
                                                        uint32_t length, uint8_t*) {
    char description[600];
    DescribeFile(file, description, sizeof(description));
    RepairLog("Detected corruption in %s for MD5 block #%d, amount = %d\n", description,
              int(chunkIndex), int(length));
    if (auto hook = GetRepairHooks().corrupted) hook("MD5block_corrupted", chunkIndex, length);
    return HasPartialFile(file);
}

bool RvkRepairOnDemandErrorHandler::HandleNonStreamableFileError(System_Tessolm::OpenFile* file,
                                                                 void*, uint64_t, uint32_t) {
    // The cached copy would be removed from its archive and loaded again;
    // removal needs an archive open for writing, which this build does not
    // open, so the file stays as it is.
    char description[600];
    DescribeFile(file, description, sizeof(description));
    const char* name = file && file->name ? file->name : "";
    const size_t n = std::strlen(name);
    if (n > 3 && strcasecmp(name + n - 4, ".wav") == 0) {
        Record(1006, "%s -  Failed to delete %s", "RepairCacheFile", description);
        return false;
    }
    char tag[260];
    Korvalen::String::Format(tag, sizeof(tag), "A-%s;F-%s;", ArchivePath(file), name);
    RepairLog("Failed to delete %s\n", description);
    if (auto hook = GetRepairHooks().failed) hook(tag, 0, 0, "delete_file_error");
    Record(1006, "%s -  Error in deleting %s", "RepairCacheFile", description);
    return false;
}

RvkErrorHandler* CreateErrorHandler(const System_Tessolm::OpenFile* file, uint32_t mode) {
    if (mode & System_Tessolm::kOptionStandaloneRepair)
        return new RvkStandaloneRepairErrorHandler();
    if (KeepsChunkMD5s(file) && !GetGlobalContext()->repairDisabled)
        return new RvkRepairOnDemandErrorHandler();
    return new RvkErrorHandler();
}

}  // namespace Korvalen::Tessolm

namespace System_Tessolm {

bool FileRef::Repair() {
    OpenFile* file = get();
    if (!file || Korvalen::Tessolm::GetGlobalContext()->repairDisabled) return false;
    if (!file->chainComplete) {
        if (file->archive)
            Korvalen::Tessolm::RepairLog(
                "Repair of %s # %s: failed due to incomplete patch chain.\n", file->archive->path,
                file->name ? file->name : "");
        else
            Korvalen::Tessolm::RepairLog("Repair of %s: failed due to incomplete patch chain.\n",
                                         file->name ? file->name : "");
        return false;
    }
    // Marking the file's stored range for fetching again needs streaming
    // storage behind the archive; without it the range cannot be repaired.
    const uint64_t length = file->entry.storedSize;
    Korvalen::Tessolm::RepairLog("Repair of %s: %s, %lld, %lld\n", file->name ? file->name : "",
                                 "failed", (long long)file->entry.filePos, (long long)length);
    return false;
}

}  // namespace System_Tessolm
