#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/file/file_system.h"
#include "core/lock/critical_section.h"
#include "legacy/archive/archive.h"

// The per-file I/O stack: every file the archive library opens (a file inside
// an archive, or a plain disk file) is served by a stack of small layers, each
// implementing some of eleven operations. The stack for a request-flag word is
// built once and shared; per-file state lives in the file's OpenFile record.
namespace System_Tessolm {

struct IORequest;
struct IOLayer;
struct OpenFile;
class IOHandler;
class MD5VerifyData;
}  // namespace System_Tessolm

namespace Korvalen::Tessolm {
class RvkErrorHandler;
}

namespace System_Tessolm {

using LayerOp = bool (*)(IOLayer* layer, IORequest& request);

enum IOSlot : uint32_t {
    kSlotOpen = 0,
    kSlotClose = 1,
    kSlotRead = 2,
    kSlotWrite = 3,
    kSlotFlush = 4,
    kSlotGetSize = 5,
    kSlotSetSize = 6,
    kSlotSetPosition = 7,
    kSlotReopen = 8,
    kSlotRelease = 9,
    kSlotPhysicalSpan = 10,
    kIOSlotCount = 11,
};

// The op code of a slot: the byte offset of its pointer in the layer record
// of the original 32-bit layout.
constexpr uint32_t OpCode(IOSlot slot) {
    return 8 + 4 * static_cast<uint32_t>(slot);
}

// Flag words of the layer kinds (also the bits of a request-flag word).
enum LayerFlag : uint32_t {
    kLayerBaseFile = 0x1,
    kLayerArchiveRead = 0x2,
    kLayerMemoryFile = 0x4,
    kLayerChecksum = 0x8,
    kLayerLock = 0x10,
    kLayerSectorAligned = 0x40,
    kLayerAlignUnit = 0x80,
    kLayerWriteVerify = 0x100,
    kLayerMetadata = 0x200,
    kLayerDelta = 0x400,
    kLayerMD5Block = 0x4000,
    kLayerBaseOffset = 0x8000,
};

struct LayerTable {
    uint32_t flags;
    LayerOp ops[kIOSlotCount];
};

struct IOLayer {
    uint32_t flags = 0;
    IOLayer* next = nullptr;
    LayerOp ops[kIOSlotCount] = {};
};

struct IORequest {
    uint32_t op = 0;
    OpenFile* file = nullptr;
    const char* path = nullptr;
    const char* path2 = nullptr;
    uint32_t mode = 0;
    const void* source = nullptr;
    uint32_t index = 0;
    void* buffer = nullptr;
    uint64_t offset = 0;
    uint32_t count = 0;
    uint8_t localOnly = 0;
};

// Runs the request's operation at `layer`; false when the layer has none.
bool Call(IOLayer* layer, IORequest& request);
// Runs the same operation at the next implementation beneath `layer`.
bool PassDown(IOLayer* layer, IORequest& request);
// Runs the request at the file's top layer.
bool Dispatch(OpenFile* file, IORequest& request);

// The table of a layer kind, or null for a kind this build has none of.
const LayerTable* LayerTableOf(uint32_t flag);

class IOStackManager {
public:
    // The top layer of the stack for a request-flag word, built and cached on
    // first request; null when memory runs out or the word asks for a layer
    // this build has none of.
    static IOLayer* GetStack(uint32_t flags);
    // The module's shut-down: frees every cached stack.
    static void Shutdown();
};

using ReadFn = bool (*)(IOHandler* handler, void* buffer, uint64_t offset, uint32_t* count);
using WriteFn = bool (*)(IOHandler* handler, const void* buffer, uint64_t offset, uint32_t count);

struct MemoryFileState;

// One open file.
struct OpenFile {
    Korvalen::Tessolm::BlockEntry entry;
    int32_t blockIndex = -2;
    uint64_t position = 0;
    Korvalen::File::FileRecord* baseFile = nullptr;
    char* name = nullptr;  // inline copy (archive files) or heap duplicate (disk files)
    void* checksum = nullptr;
    Korvalen::Lock::CriticalSection* lock = nullptr;
    IOHandler* handler = nullptr;
    Korvalen::Tessolm::RvkErrorHandler* errorHandler = nullptr;
    ReadFn readFn = nullptr;
    WriteFn writeFn = nullptr;
    IOLayer* stack = nullptr;
    Korvalen::Tessolm::Archive* archive = nullptr;
    uint64_t archiveId = 0;
    volatile int32_t refs = 0;
    MemoryFileState* memory = nullptr;
    void* aligned = nullptr;
    void* alignUnit = nullptr;
    void* verify = nullptr;
    void* delta = nullptr;
    MD5VerifyData* md5 = nullptr;
    uint64_t baseOffset = 0;
    uint8_t repaired = 0;
    uint8_t chainComplete = 1;

    // Storage owned by the record: the inline name and the sector-table area.
    std::vector<char> nameArea;
    std::vector<uint32_t> sectorTableArea;
    bool hasSectorTableArea = false;

    int32_t Retain();
    // At zero a close request goes down the stack and the record is freed.
    int32_t Release();
};

// A counted handle to an open file.
class FileRef {
public:
    FileRef() = default;
    explicit FileRef(OpenFile* file);  // takes a reference
    FileRef(const FileRef& other);
    FileRef& operator=(const FileRef& other);
    ~FileRef();

    OpenFile* get() const { return file_; }
    explicit operator bool() const { return file_ != nullptr; }

    bool ReadAt(void* buffer, uint64_t offset, uint32_t count, uint32_t* read) const;
    bool WriteAt(const void* buffer, uint64_t offset, uint32_t count) const;
    bool Flush() const;
    bool SetSize(uint64_t size) const;
    uint64_t GetSize() const;  // all ones on failure
    bool GetPhysicalSpan(uint64_t* offset, uint32_t* count, bool tablesLocal) const;
    uint64_t GetArchiveId() const;
    uint64_t GetOwningArchiveId() const;
    void Assign(const FileRef& other);
    void Reset();
    // Removes the file from a writable (or removable) archive, or deletes
    // the loose file that stands in for it.
    bool CachePurge();
    // Marks `length` bytes from the file's entry position for fetching again
    // from the streaming storage behind it; false without such storage.
    bool RepairRange(uint32_t length);
    // Repairs the file's stored bytes (error_handlers.cpp): marks them for
    // fetching again, or, without streaming storage, purges the cached copy
    // and takes the file from a later archive in its place. Refused while
    // repair on demand is disabled or the patch chain is incomplete.
    bool Repair();

private:
    OpenFile* file_ = nullptr;
};

// Open options of the archive file API.
enum OpenOption : uint32_t {
    kOptionAppend = 0x4,       // disk files: open for appending, create when missing
    kOptionWrite = 0x10,       // archive files: write access (CreateInArchive adds it)
    kOptionLock = 0x20,        // the lock layer
    kOptionUnbuffered = 0x40,  // disk files: sector-aligned layer, write-through
    kOptionVerifyWrites = 0x80,
    kOptionInPlace = 0x200,
    kOptionNoChecksum = 0x400,  // archive files: no checksum layer; read stored bytes raw
    kOptionStandaloneRepair = 0x800,
    kOptionRawPatch = 0x2000,
    kOptionShareWrite = 0x8000,
    kOptionReopen = 0x10000,
    kOptionNoSectorTable = 0x20000,
    kOptionLocalOnly = 0x40000000,
};

FileRef OpenInArchive(const char* path, Korvalen::Tessolm::Archive* archive, uint64_t archiveId,
                      const Korvalen::Tessolm::BlockEntry& entry, int32_t blockIndex,
                      uint32_t options);
FileRef CreateInArchive(const char* path, Korvalen::Tessolm::Archive* archive, uint32_t options,
                        const Korvalen::Tessolm::BlockEntry& entry, int32_t blockIndex);
FileRef OpenOnDisk(const char* path, uint32_t options);
FileRef CreateOnDisk(const char* path, uint32_t options);

// The request-flag words the open routines use (for tests of the choice).
uint32_t ArchiveOpenFlags(const Korvalen::Tessolm::Archive* archive,
                          const Korvalen::Tessolm::BlockEntry& entry, uint32_t options);

// The handle value of an archive (high word, low word).
inline uint64_t HandleValue(const Korvalen::Tessolm::ArchiveHandle& h) {
    return uint64_t(h.high) << 32 | h.low;
}

}  // namespace System_Tessolm
