#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/file/file_system.h"
#include "core/hash/md5.h"
#include "core/lock/critical_section.h"

// The records of an open Tessolm archive: its header, the classic hash and
// block entries, the in-memory block entry and the archive record itself.
// All integers on disk are little-endian.
namespace System_Tessolm {
struct OpenFile;
}

namespace Korvalen::Tessolm {

class HetTable;
class BetTable;

// The 64-bit handle of an open archive: the low byte of the low word is the
// slot in the global context's table; (0, 0) is no archive.
struct ArchiveHandle {
    uint32_t low = 0;
    uint32_t high = 0;
    bool IsNull() const { return low == 0 && high == 0; }
    friend bool operator==(const ArchiveHandle&, const ArchiveHandle&) = default;
};

constexpr uint8_t kArchiveMagic[4] = {'R', 'V', 'K', 0x1A};
constexpr size_t kMaxHeaderSize = 208;

// Header bytes of format versions 0 to 3; any other version is written with 68.
uint32_t HeaderSizeForVersion(uint32_t version);

// The archive header, every field of version 3; fields a version lacks are 0.
struct ArchiveHeader {
    uint32_t headerSize = 0;
    uint32_t archiveSize32 = 0;
    uint16_t formatVersion = 0;
    uint16_t sectorSizeShift = 0;
    uint32_t hashTablePos = 0;
    uint32_t blockTablePos = 0;
    uint32_t hashTableCount = 0;
    uint32_t blockTableCount = 0;
    // version 1
    uint64_t hiBlockTablePos = 0;
    uint16_t hashTablePosHigh = 0;
    uint16_t blockTablePosHigh = 0;
    // version 2
    uint64_t archiveSize64 = 0;
    uint64_t betTablePos = 0;
    uint64_t hetTablePos = 0;
    // version 3
    uint64_t hashTableSize = 0;
    uint64_t blockTableSize = 0;
    uint64_t hiBlockTableSize = 0;
    uint64_t hetTableSize = 0;
    uint64_t betTableSize = 0;
    uint32_t rawChunkSize = 0;
    uint8_t blockTableMD5[16] = {};
    uint8_t hashTableMD5[16] = {};
    uint8_t hiBlockTableMD5[16] = {};
    uint8_t betTableMD5[16] = {};
    uint8_t hetTableMD5[16] = {};
    uint8_t headerMD5[16] = {};

    uint64_t HashTablePosition() const { return uint64_t(hashTablePosHigh) << 32 | hashTablePos; }
    uint64_t BlockTablePosition() const {
        return uint64_t(blockTablePosHigh) << 32 | blockTablePos;
    }
    uint32_t SectorSize() const;

    // Reads a header image: the magic, then the fields of the version the
    // header's size covers (a size below 32, or beyond the bytes given, fails).
    // A version-3 header's MD5 of its first 192 bytes must match.
    static bool Decode(const uint8_t* bytes, size_t length, ArchiveHeader* out);
    // Writes the header of its format version (HeaderSizeForVersion bytes,
    // with headerSize set to it and, for version 3, the header MD5) into
    // `bytes` of kMaxHeaderSize bytes; answers the bytes written.
    size_t Encode(uint8_t* bytes) const;
};

// Block flags.
enum BlockFlag : uint32_t {
    kBlockImploded = 0x00000100,
    kBlockCompressed = 0x00000200,
    kBlockAnyCompression = 0x0000FF00,
    kBlockEncrypted = 0x00010000,
    kBlockKeyAdjusted = 0x00020000,
    kBlockPatch = 0x00100000,  // the stored bytes are a patch against an older version
    kBlockPatchOrMetadata = 0x00F00000,
    kBlockSingleUnit = 0x01000000,
    kBlockDeleteMarker = 0x02000000,
    kBlockSectorChecksums = 0x04000000,
    kBlockExists = 0x80000000,
};

// Archive flags.
enum ArchiveFlag : uint32_t {
    kArchiveWritable = 0x10,
    kArchiveKeepMD5 = 0x40,
    kArchiveKeepCRC = 0x80,
    kArchiveKeepTime = 0x100,
    kArchiveRuntimeMark = 0x200,
    kArchiveCompactTables = 0x400,
    kArchiveKeepDelta = 0x1000,
    kArchiveRawPatch = 0x2000,
    kArchiveRemovable = 0x10000,
    kArchiveCheckLocal = 0x20000,
};

constexpr uint32_t kHashEntryEmpty = 0xFFFFFFFFu;
constexpr uint32_t kHashEntryDeleted = 0xFFFFFFFEu;

// One 16-byte slot of the classic hash table.
struct HashEntry {
    uint32_t nameA;
    uint32_t nameB;
    uint16_t locale;
    uint8_t platform;
    uint8_t reserved;
    uint32_t blockIndex;
};
static_assert(sizeof(HashEntry) == 16, "a hash entry is 16 bytes on disk");

// The in-memory block entry; the first part of every open archive file.
struct BlockEntry {
    uint64_t filePos = 0;  // all ones: not placed yet
    uint64_t storedSize = 0;
    uint64_t fileSize = 0;
    uint32_t flags = 0;
    uint64_t fileTime = 0;
    uint32_t crc32 = 0;
    uint8_t md5[16] = {};
    uint8_t runtimeMark = 0;
    uint8_t deltaFlag = 0;
};

// Names of a listfile: pointers into pool blocks (the first block may hold
// the loaded listfile text itself).
struct ListfileRecord {
    struct Block {
        std::unique_ptr<char[]> text;
        uint32_t capacity = 0;
        uint32_t free = 0;
    };
    std::vector<const char*> names;
    std::vector<Block> blocks;

    // Copies the name with its terminator into the first block with room,
    // adding a block when none has; answers the copy.
    const char* Add(const char* name);
};

// Splits listfile text in place: every CR or LF becomes a terminator (a CR LF
// pair is one break); each text before a break is a name. Text after the last
// break makes no name.
void ParseListfile(char* text, size_t length, ListfileRecord* record);

// The record of one open archive.
// A {64-bit key, 16-byte value} record of an open-addressed key table.
struct KeyRecord {
    uint64_t key;
    uint8_t value[16];
};

struct Archive {
    Archive();
    ~Archive();
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    Korvalen::Lock::CriticalSection lock;
    ArchiveHandle handle;
    // The archive's own file (one reference, given back when the record is
    // destroyed); null for a folder of loose files.
    System_Tessolm::OpenFile* archiveFile = nullptr;
    ArchiveHandle baseHandle;
    ArchiveHeader header;
    uint64_t headerOffset = 0;
    uint64_t archiveEnd = 0;
    uint32_t flags = 0;
    uint32_t sectorSize = 0;
    uint8_t tablesCompressed = 0;
    uint8_t sizeAdjustRequest = 0;
    uint64_t minimumFileSize = 0;
    char path[260] = {};
    std::vector<char> namePrefix;
    uint32_t attributesPresent = 0;
    std::unique_ptr<BetTable> betTable;
    std::unique_ptr<HetTable> hetTable;
    std::vector<BlockEntry> blockEntries;
    std::vector<HashEntry> hashEntries;
    bool tablesInitialized = false;
    // The load failed and the tables were reset: the archive reads as an
    // empty one but never enters the write state, whose pass would write the
    // empty tables over every file the archive holds.
    bool tablesLoadFailed = false;
    bool tablesLoading = false;  // InitializeTables is running
    uint16_t locale = 0;
    uint8_t platform = 0;
    uint8_t attributesToCompute = 0;
    // Run when the last reference goes (writes pending changes); its answer
    // becomes the release's.
    bool (*closeAction)(Archive* archive) = nullptr;
    // An unfinished write: three buffers cleared and freed when the archive closes.
    struct WriteRecord {
        std::vector<uint8_t> buffers[3];
    };
    std::unique_ptr<WriteRecord> unfinishedWrite;
    int32_t exclusionCount = 0;
    std::unique_ptr<ListfileRecord> listfile;
    // The listfile's names with their block indices (-1 for special and
    // unknown names), while acquired.
    struct ListedName {
        const char* name;
        int64_t blockIndex;
    };
    std::vector<ListedName> listfileNames;
    bool listfileComplete = false;
    int32_t listfileAcquires = 0;
    int32_t searchEnableCount = 0;
    // Space bookkeeping (under spaceLock): the end of the stored data (all
    // ones while unknown), bytes promised to files being created, and the
    // holes left by removed files by their stored size (block index of the
    // free entry that describes each).
    Korvalen::Lock::CriticalSection spaceLock;
    uint64_t endOfData = ~uint64_t(0);
    uint64_t reservedBytes = 0;
    std::multimap<uint64_t, uint32_t> freeSpans;
    // The compressed file being written that holds the space lock with its
    // place at the end of data until it commits its size; while one does,
    // nothing else is placed at the end nor moves it (only the holder's own
    // thread can get that far, through the recursive lock).
    const void* endOfDataHolder = nullptr;
    // The write state: entered by the first change, ended by the write pass;
    // the backup is deleted with the record only after a successful pass.
    bool inWriteState = false;
    bool writeSucceeded = false;
    // The descriptor of the writer lock (the lock file beside the archive,
    // -1 when not held): one writer at a time in any process, from its open
    // (or its write state) until the record is destroyed.
    int writerLock = -1;
    // The content checksum layer's (under lock): verifications their readers
    // interrupted, each resumed at the file's next open, and expected MD5s
    // by name key (power-of-two capacity, key 0 free; nothing fills it yet).
    struct SavedChecksum {
        uint32_t blockIndex = 0;
        uint64_t position = 0;
        Korvalen::Hash::MD5Context md5;
        uint8_t finish = 0;
        bool useCrc = false;
        bool useMd5 = false;
        uint32_t crc = 0;
    };
    std::vector<SavedChecksum> savedChecksums;
    std::vector<KeyRecord> expectedMD5s;
};

// The path of an archive's write backup: its own path and ".writeCacheBackup".
std::string BackupPath(const char* archivePath);
// The path of the lock file of an archive's writer: its own path and ".writeLock".
std::string WriterLockPath(const char* archivePath);

// Little-endian loads and stores.
inline uint16_t Load16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t Load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t Load64(const uint8_t* p) {
    return uint64_t(Load32(p)) | uint64_t(Load32(p + 4)) << 32;
}
inline void Store16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void Store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void Store64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Per-chunk MD5 overhead of an item of `size` bytes: 16 bytes per chunk of
// `rawChunkSize` bytes (the last may be shorter); 0 without a chunk size or
// for size 0.
uint64_t ChecksumOverhead(uint64_t size, uint32_t rawChunkSize);
inline uint64_t SizeWithOverhead(uint64_t size, uint32_t rawChunkSize) {
    return size + ChecksumOverhead(size, rawChunkSize);
}
// The overhead inside a total that includes it; false when no data size gives
// that total with its own overhead.
bool OverheadOfTotal(uint64_t total, uint32_t rawChunkSize, uint64_t* overhead);

}  // namespace Korvalen::Tessolm
