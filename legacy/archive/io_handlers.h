#pragma once

#include <cstdint>
#include <vector>

#include "core/lock/critical_section.h"
#include "legacy/archive/io_stack.h"

// The per-file I/O handlers: the archive read layer delegates the reading of
// a file's stored bytes to one of these, built when the file is opened. The
// plain classes read files stored as they are; the sector handler reads
// files stored in compressed or enciphered sectors.
namespace System_Tessolm {

class IOHandler {
public:
    IOHandler(OpenFile* file, OpenFile* source, int64_t base);
    virtual ~IOHandler() = default;

    virtual bool ReadData(void* buffer, uint64_t offset, uint32_t* count);
    virtual bool InitializeAndRead(void* buffer, uint64_t offset, uint32_t* count);
    virtual bool GetPhysicalAddressSpan(uint64_t* offset, uint32_t* count, bool tablesLocal);
    virtual bool WriteData(const void* buffer, uint64_t offset, uint32_t count);
    virtual bool Finish() { return true; }
    virtual uint32_t ClampCount(uint32_t count, const OpenFile* file, uint64_t offset);
    virtual void RefreshBase();
    virtual bool Grow() { return true; }
    virtual void SetExpectedSize(uint64_t) {}

    const FileRef& Source() const { return source_; }
    void SetBase(int64_t base) { base_ = base; }
    // Reads and writes go to another file from now on (the MD5 verification
    // record slid beneath the handler).
    void SetSource(OpenFile* source) { source_ = FileRef(source); }
    int64_t Base() const { return base_; }

    // The routines the file's readFn and writeFn point at.
    static bool ReadDataRoutine(IOHandler* h, void* buffer, uint64_t offset, uint32_t* count);
    static bool InitializeAndReadRoutine(IOHandler* h, void* buffer, uint64_t offset,
                                         uint32_t* count);
    static bool WriteDataRoutine(IOHandler* h, const void* buffer, uint64_t offset, uint32_t count);

protected:
    OpenFile* file_;
    FileRef source_;
    int64_t base_;
};

class TessolmReadHandler : public IOHandler {
public:
    explicit TessolmReadHandler(OpenFile* file);

    bool ReadData(void* buffer, uint64_t offset, uint32_t* count) override;
    bool WriteData(const void*, uint64_t, uint32_t) override { return false; }
    uint32_t ClampCount(uint32_t count, const OpenFile* file, uint64_t offset) override;
    // A raw read of stored bytes at base + offset.
    virtual bool PerformRead(void* buffer, uint64_t offset, uint32_t count);

protected:
    // Whether the archive's own file is read through streaming storage.
    bool Streamed() const;
};

// Reads files stored in sectors: compressed (through the dispatcher or the
// implode decoder) and/or enciphered with the file key, with an optional
// table of per-sector Adler-32 checksums.
class SectorReadHandler : public TessolmReadHandler {
public:
    SectorReadHandler(OpenFile* file, uint32_t* inlineTable, bool hasInline);
    ~SectorReadHandler() override = default;

    bool ReadData(void* buffer, uint64_t offset, uint32_t* count) override;
    bool InitializeAndRead(void* buffer, uint64_t offset, uint32_t* count) override;
    bool GetPhysicalAddressSpan(uint64_t* offset, uint32_t* count, bool tablesLocal) override;
    uint32_t ClampCount(uint32_t count, const OpenFile* file, uint64_t offset) override;

    uint32_t SectorCount() const { return sectorCount_; }
    bool HasChecksums() const { return !checksums_.empty(); }

private:
    bool InitializeSectorTable();
    bool InitializeChecksumTable();
    bool EnsureTables();
    bool ReadAndDecompressData(uint8_t* destination, uint32_t offset, uint32_t length);
    bool ProcessSectors(uint8_t* destination, const uint8_t* source, uint32_t first, uint32_t last);
    bool TransformSector(uint32_t index, const uint8_t* in, uint32_t stored, uint8_t* out,
                         uint32_t size);
    bool DecodeIntoCache(uint32_t index);
    uint32_t SizeOfSector(uint32_t index) const;
    // Where sector `index` starts in the stored bytes (index sectorCount_ is
    // the end of the data, sectorCount_ + 1 the end of the checksums).
    uint32_t SectorOffset(uint32_t index) const;

    uint32_t sectorSize_ = 0;
    uint32_t fileKey_ = 0;
    bool encrypted_ = false;
    bool compressed_ = false;
    bool implode_ = false;
    // The sector table: stored (read from the file, into the open file's
    // area or ownedOffsets_), or null when the sectors lie back to back and
    // the offsets follow from the sizes, up to laidOutEnd_.
    uint32_t* offsets_ = nullptr;
    std::vector<uint32_t> ownedOffsets_;
    uint32_t laidOutEnd_ = 0;
    std::vector<uint32_t> checksums_;
    uint32_t sectorCount_ = 0;
    std::vector<uint8_t> cache_;
    int32_t cachedSector_ = -1;
    std::vector<uint8_t> scratch_;
    bool ready_ = false;
    bool tableStored_ = false;  // the offsets come from the stored sector table
    Korvalen::Lock::CriticalSection lock_;
};

// Writes a file stored as it is: strictly in order from offset 0, placed in
// the archive at its first write.
class TessolmReadWriteHandler : public TessolmReadHandler {
public:
    explicit TessolmReadWriteHandler(OpenFile* file) : TessolmReadHandler(file) {}
    bool WriteData(const void* buffer, uint64_t offset, uint32_t count) override;
    bool Finish() override;
    void SetExpectedSize(uint64_t size) override { expected_ = size; }

protected:
    bool Place(uint64_t size);
    void MarkComplete();
    void CopyEntryBack();
    uint32_t written_ = 0;
    uint64_t expected_ = 0;
};

// Rewrites a stored file in one write.
class TessolmInPlaceReadWriteHandler : public TessolmReadWriteHandler {
public:
    explicit TessolmInPlaceReadWriteHandler(OpenFile* file) : TessolmReadWriteHandler(file) {}
    bool WriteData(const void* buffer, uint64_t offset, uint32_t count) override;
    bool Finish() override { return true; }
};

// Writes a file in compressed sectors with their offset table and a table
// of Adler-32 checksums of the sectors that need one; holds the archive's
// space lock from its first stored write until its tables are written.
class SectorReadWriteHandler : public SectorReadHandler {
public:
    SectorReadWriteHandler(OpenFile* file, uint32_t* inlineTable, bool hasInline);
    ~SectorReadWriteHandler() override;

    bool WriteData(const void* buffer, uint64_t offset, uint32_t count) override;
    bool Finish() override;
    bool Grow() override;
    void SetExpectedSize(uint64_t size) override { expected_ = size; }

protected:
    void PrepareSectorTable();
    bool WriteSectors(const uint8_t* data, uint32_t first, uint32_t count);
    // Compresses sectors first.. into out (entries of the offset table set).
    bool CompressSectors(const uint8_t* data, uint32_t first, uint32_t count,
                         std::vector<uint8_t>* out, uint32_t* total);
    // The compressed checksum table (empty when the file has none).
    bool CompressChecksumTable(std::vector<uint8_t>* out);
    bool WriteRaw(const void* buffer, uint64_t offset, uint32_t count);
    bool WriteChecksumTable();
    bool FinishTables();
    uint32_t SectorBytes(uint32_t index) const;

    std::vector<uint16_t> compression_;
    std::vector<uint32_t> table_;  // n + 2 offsets
    std::vector<uint32_t> sums_;
    std::vector<uint8_t> staging_;
    uint32_t count_ = 0;  // sectors of the file being written
    uint32_t written_ = 0;
    uint64_t expected_ = 0;
    bool holdsSpaceLock_ = false;
    bool prepared_ = false;
    bool finished_ = false;
};

// Rewrites a compressed file in one write inside the stored space it has:
// the new sectors and tables must fit there, or nothing is written.
class SectorInPlaceReadWriteHandler : public SectorReadWriteHandler {
public:
    using SectorReadWriteHandler::SectorReadWriteHandler;
    bool WriteData(const void* buffer, uint64_t offset, uint32_t count) override;
    bool Finish() override { return true; }
};

// The handler the archive read layer builds for an open request; null (with
// an error record) for a form this build cannot serve.
IOHandler* CreateHandler(OpenFile* file, uint32_t mode);

// The key that enciphers a file's sectors (the offset table uses key - 1).
uint32_t FileKey(const char* name, const Korvalen::Tessolm::BlockEntry& entry,
                 uint64_t headerOffset);

}  // namespace System_Tessolm
