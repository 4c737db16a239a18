#pragma once

#include <cstdint>
#include <vector>

#include "legacy/archive/io_stack.h"

namespace Korvalen::Storage {
class StorageUnit;
}

// What a file's reader does when its stored bytes turn out unreadable or
// damaged. The plain handler refuses every repair; the repairing one marks
// damaged ranges of streamed storage for fetching again; the stand-alone
// repair handler collects bad sectors for a repair pass.
namespace Korvalen::Tessolm {

class RvkErrorHandler {
public:
    virtual ~RvkErrorHandler() = default;

    virtual bool HandleInitSectorTableError(System_Tessolm::OpenFile* file, void* buffer,
                                            uint64_t offset, uint32_t length);
    virtual bool HandleReadChecksumError(System_Tessolm::OpenFile* file);
    virtual bool HandleBadSector(uint32_t) { return false; }
    virtual bool HandleReadRVKFileError(System_Tessolm::OpenFile* file, void* buffer,
                                        uint64_t offset, uint32_t count);
    virtual bool HandleWriteFileError(System_Tessolm::OpenFile* file, const void* buffer,
                                      uint64_t offset);
    virtual bool HandleMD5BlockError(System_Tessolm::OpenFile* file, void* data, uint64_t dataSize,
                                     uint32_t chunkIndex, uint32_t chunkSize, uint32_t length,
                                     uint8_t* md5Entry);
    virtual bool HandleNonStreamableFileError(System_Tessolm::OpenFile* file, void* buffer,
                                              uint64_t offset, uint32_t count);
    virtual bool TakeBadSectors(std::vector<uint32_t>*) { return false; }

protected:
    virtual const char* ClassName() const { return "Korvalen::Tessolm::RvkErrorHandler"; }
    // Records "'%s' error handler disabled for '%s'." (code 104); answers false.
    bool Disabled(const char* operation, const System_Tessolm::OpenFile* file) const;
};

class RvkStandaloneRepairErrorHandler : public RvkErrorHandler {
public:
    bool HandleBadSector(uint32_t index) override;
    bool TakeBadSectors(std::vector<uint32_t>* out) override;

protected:
    const char* ClassName() const override {
        return "Korvalen::Tessolm::RvkStandaloneRepairErrorHandler";
    }

private:
    std::vector<uint32_t> badSectors_;
};

class RvkRepairOnDemandErrorHandler : public RvkErrorHandler {
public:
    bool HandleInitSectorTableError(System_Tessolm::OpenFile* file, void* buffer, uint64_t offset,
                                    uint32_t length) override;
    bool HandleMD5BlockError(System_Tessolm::OpenFile* file, void* data, uint64_t dataSize,
                             uint32_t chunkIndex, uint32_t chunkSize, uint32_t length,
                             uint8_t* md5Entry) override;
    bool HandleNonStreamableFileError(System_Tessolm::OpenFile* file, void* buffer, uint64_t offset,
                                      uint32_t count) override;

    // Repairs a span of an archive's own file whose MD5 is known (a table):
    // up to three times the span is marked for fetching again, read into
    // buffer and checked. False at once without a partial file behind it.
    static bool HandleLoadAndVerify(const System_Tessolm::FileRef& file, void* buffer,
                                    uint64_t offset, uint32_t length,
                                    const uint8_t expectedMD5[16]);

protected:
    const char* ClassName() const override {
        return "Korvalen::Tessolm::RvkRepairOnDemandErrorHandler";
    }
};

// The storage unit of the streamed file whose bytes an open file reads: the
// unit of its base file, else of its handler's source, else of its archive's
// own file; null when no streaming storage lies behind it.
Korvalen::Storage::StorageUnit* StorageBehind(const System_Tessolm::OpenFile* file);
// Whether that storage keeps a local partial file: only then can a damaged
// range be fetched again.
bool HasPartialFile(const System_Tessolm::OpenFile* file);

// Marks [handler base + offset, + length) of the file's handler source for
// fetching again; logs the outcome and records error 1006 on failure.
bool MarkOffsetRemote(System_Tessolm::OpenFile* file, uint32_t length, uint64_t offset);
// Marks [entry position + offset, + length) of the archive's own file for
// fetching again, and with per-chunk MD5s the file's whole MD5 area too.
bool MarkSectionRemote(System_Tessolm::OpenFile* file, uint32_t length, uint64_t offset);
// Marks a section remote and reads it again into buffer (three reads at most);
// when it cannot be marked, falls back to reloading the file from another
// archive.
bool RepairFile(System_Tessolm::OpenFile* file, void* buffer, uint64_t offset, uint32_t length);
// Removes the file from its archive and reads it again, at offset, from the
// first open archive that still holds it. Cached sound files (".wav") are
// only removed.
bool RepairCacheFile(System_Tessolm::OpenFile* file, void* buffer, uint64_t offset,
                     uint32_t length);
// Marks a span of an archive's own file for fetching again.
bool RepairChunk(const System_Tessolm::FileRef& file, uint32_t length, uint64_t offset);
// Marks the file's stored bytes and their MD5s for fetching again, silently:
// a read that still fails after its repairs must not leave the bytes it
// fetched counted as local. False when no streaming storage lies behind it.
bool ForgetStoredBytes(const System_Tessolm::OpenFile* file);

// The handler of a newly opened archive file: the stand-alone repair handler
// for open option 0x800; the repairing one when the archive keeps per-chunk
// MD5s and repair on demand is on; else the plain one.
RvkErrorHandler* CreateErrorHandler(const System_Tessolm::OpenFile* file, uint32_t mode);

// "%s # %s" (archive path, file name), the name alone, or "<invalid handle>".
void DescribeFile(const System_Tessolm::OpenFile* file, char* out, size_t size);
// The same for a file handle: the archive part is the path of the handle's
// owning archive when it has one; an empty handle gives "".
void DescribeHandle(const System_Tessolm::FileRef& file, char* out, size_t size);

// Hooks a host may set (nothing in this system does): damage found, a repair
// that failed, a repair that succeeded.
struct RepairHooks {
    void (*corrupted)(const char* tag, uint64_t where, uint64_t length) = nullptr;
    void (*failed)(const char* tag, uint64_t where, uint64_t length, const char* reason) = nullptr;
    void (*repaired)(const char* tag, uint64_t where, uint64_t length) = nullptr;
};
RepairHooks& GetRepairHooks();

// The repair log: channel 0 of the legacy log, "Logs/repair-on-demand.log".
void RepairLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Korvalen::Tessolm
