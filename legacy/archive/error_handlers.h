#pragma once

#include <cstdint>
#include <vector>

#include "legacy/archive/io_stack.h"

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

protected:
    const char* ClassName() const override {
        return "Korvalen::Tessolm::RvkRepairOnDemandErrorHandler";
    }
};

// The handler of a newly opened archive file: the stand-alone repair handler
// for open option 0x800; the repairing one when the archive keeps per-chunk
// MD5s and repair on demand is on; else the plain one.
RvkErrorHandler* CreateErrorHandler(const System_Tessolm::OpenFile* file, uint32_t mode);

// "%s # %s" (archive path, file name), the name alone, or "<invalid handle>".
void DescribeFile(const System_Tessolm::OpenFile* file, char* out, size_t size);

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
