#pragma once

#include <cstdint>

#include "core/file/file_system.h"
#include "legacy/archive/archive.h"
#include "legacy/archive/io_stack.h"

// Whether bytes of files opened through the archive library are on the local
// disk. An archive that lives in a streamed file must not read bytes that
// have not arrived yet: a logical span of a file is mapped to the stored
// bytes of its archive (with the per-chunk MD5 entries that belong to them)
// and the storage unit of the archive's streamed base file is asked. Without
// the streaming layer every byte counts as local.
namespace Korvalen::Streaming {

// The residency answer of a streamed file's storage unit.
class IResidentStore {
public:
    virtual ~IResidentStore() = default;
    virtual bool IsResident(uint64_t offset, uint64_t length) = 0;
};

// The streaming layer's switch and its way from a streamed file record to
// the record's storage unit (null for a record without one). The streaming
// layer sets both when it starts serving files; while the switch is clear
// every residency question answers local.
using StorageUnitLookup = IResidentStore* (*)(Korvalen::File::FileRecord* record);
void SetStreamingResidency(bool enabled, StorageUnitLookup lookup);
bool IsStreamingEnabled();

// Where a file's stored bytes lie: the archive, the core file record of the
// archive's base file (or of the file itself), the archive file's stack, and
// the block entry found for the name.
struct FileLocation {
    uint64_t archiveHandle = 0;
    Korvalen::File::FileRecord* record = nullptr;
    System_Tessolm::IOLayer* stack = nullptr;
    Korvalen::Tessolm::BlockEntry entry;
};

// A patch file (its delta flag, or the block flag the I/O stack reads it by).
bool IsPatch(const Korvalen::Tessolm::BlockEntry& entry);

// 1 local, 0 not local.
int IsRangeLocal(Korvalen::File::FileRecord* record, uint64_t offset, uint64_t length);
// 1 local, 0 not local, -1 not found.
int IsArchivedFileLocal(const char* name, uint64_t archiveHandle);
int IsFileLocal(const System_Tessolm::FileRef& file);
bool GetFileLocation(const System_Tessolm::FileRef& file, FileLocation* location);
bool FindFileLocation(const char* name, const uint8_t requiredMD5[16], uint64_t archiveHandle,
                      uint32_t flags, FileLocation* location);
// A file's stored bytes followed by one 16-byte MD5 entry per raw chunk of
// its archive.
uint64_t StoredExtent(uint64_t size, uint64_t archiveHandle);

}  // namespace Korvalen::Streaming

// Whether a logical span of an opened file is local.
class LocalityHelper {
public:
    class Source {
    public:
        virtual ~Source() = default;
        virtual bool MapLogicalSpan(int64_t* offset, int64_t* length) = 0;
        virtual const char* GetName() = 0;
        virtual uint64_t GetArchiveHandle() = 0;
        virtual System_Tessolm::OpenFile* GetOpenFile() = 0;
        virtual const Korvalen::Streaming::FileLocation& GetLocation() = 0;
        virtual Korvalen::File::FileRecord* GetArchiveFileRecord() = 0;
        virtual Korvalen::File::FileRecord* GetOwnFileRecord() = 0;
    };
    class HSFileSource;

    LocalityHelper(const System_Tessolm::FileRef& file, uint64_t offset, uint64_t length);
    virtual ~LocalityHelper();
    LocalityHelper(const LocalityHelper&) = delete;
    LocalityHelper& operator=(const LocalityHelper&) = delete;

    virtual bool CheckArchivedFile() = 0;
    virtual bool CheckWholeFile() = 0;
    virtual bool CheckPastEnd() = 0;
    virtual bool CheckUnmapped() { return false; }
    virtual bool CheckPhysicalSpan() = 0;
    virtual bool Check();

protected:
    Source* source_;
    System_Tessolm::OpenFile* file_;
    int64_t offset_;
    int64_t length_;
};

class LocalityHelper::HSFileSource : public LocalityHelper::Source {
public:
    explicit HSFileSource(const System_Tessolm::FileRef& file) : file_(file) {}
    bool MapLogicalSpan(int64_t* offset, int64_t* length) override;
    const char* GetName() override;
    uint64_t GetArchiveHandle() override;
    System_Tessolm::OpenFile* GetOpenFile() override { return file_.get(); }
    const Korvalen::Streaming::FileLocation& GetLocation() override;
    Korvalen::File::FileRecord* GetArchiveFileRecord() override;
    Korvalen::File::FileRecord* GetOwnFileRecord() override;

private:
    System_Tessolm::FileRef file_;
    uint8_t tablesLocal_ = 1;
    Korvalen::Streaming::FileLocation location_;
};

class IsLogicalLocalHelper : public LocalityHelper {
public:
    using LocalityHelper::LocalityHelper;
    bool CheckArchivedFile() override;
    bool CheckWholeFile() override;
    bool CheckPastEnd() override { return true; }
    bool CheckPhysicalSpan() override;
};
