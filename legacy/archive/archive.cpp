/*
 * Converts archive headers between bytes and fields, stores the names of a listfile, and computes
 * the space taken by chunk checksums. Decode and Encode share one table of header sizes by layout
 * level and must agree on every offset. The Archive destructor ties the file, its backup and the
 * writer lock together in a fixed order.
 */
#include "legacy/archive/archive.h"

#include <algorithm>
#include <cstring>

#include "core/hash/md5.h"
#include "legacy/archive/compact_tables.h"
#include "legacy/archive/io_stack.h"
#include "platform/file_lock.h"

namespace Korvalen::Tessolm {
namespace {

// Layout levels: the versions whose fields a header holds.
int LayoutLevel(uint32_t version) {
    // Versions above 3 are treated as level 2, so such a header needs 68 bytes and its MD5 fields
    // are neither read nor checked.
    return version <= 3 ? static_cast<int>(version) : 2;
}

constexpr uint32_t kLevelSizes[4] = {32, 44, 68, 208};

// Sector sizes beyond 512 << 16 (32 MiB) are not accepted: a reader keeps a
// decoded sector in memory.
constexpr uint16_t kMaxSectorSizeShift = 16;

}  // namespace

uint32_t HeaderSizeForVersion(uint32_t version) {
    return kLevelSizes[LayoutLevel(version)];
}

uint32_t ArchiveHeader::SectorSize() const {
    // 0 marks a shift that is too large; a shift of 3 gives 512 << 3 = 4096.
    return sectorSizeShift <= kMaxSectorSizeShift ? 512u << sectorSizeShift : 0;
}

// Fills a local header and copies it to out at the very end, so out is untouched when the result
// is false.
bool ArchiveHeader::Decode(const uint8_t* b, size_t length, ArchiveHeader* out) {
    if (length < 32 || std::memcmp(b, kArchiveMagic, 4) != 0) return false;
    ArchiveHeader h;
    h.headerSize = Load32(b + 4);
    h.archiveSize32 = Load32(b + 8);
    h.formatVersion = Load16(b + 12);
    h.sectorSizeShift = Load16(b + 14);
    h.hashTablePos = Load32(b + 16);
    h.blockTablePos = Load32(b + 20);
    h.hashTableCount = Load32(b + 24);
    h.blockTableCount = Load32(b + 28);
    const int level = LayoutLevel(h.formatVersion);
    const uint32_t need = kLevelSizes[level];
    // headerSize may exceed what the level needs, but both it and the bytes at hand must cover the
    // level's fields, or the loads below would run past the buffer.
    if (h.headerSize < need || length < need || h.sectorSizeShift > kMaxSectorSizeShift)
        return false;
    if (level >= 1) {
        h.hiBlockTablePos = Load64(b + 32);
        h.hashTablePosHigh = Load16(b + 40);
        h.blockTablePosHigh = Load16(b + 42);
    }
    if (level >= 2) {
        h.archiveSize64 = Load64(b + 44);
        h.betTablePos = Load64(b + 52);
        h.hetTablePos = Load64(b + 60);
    }
    if (level >= 3) {
        h.hashTableSize = Load64(b + 68);
        h.blockTableSize = Load64(b + 76);
        h.hiBlockTableSize = Load64(b + 84);
        h.hetTableSize = Load64(b + 92);
        h.betTableSize = Load64(b + 100);
        h.rawChunkSize = Load32(b + 108);
        std::memcpy(h.blockTableMD5, b + 112, 16);
        std::memcpy(h.hashTableMD5, b + 128, 16);
        std::memcpy(h.hiBlockTableMD5, b + 144, 16);
        std::memcpy(h.betTableMD5, b + 160, 16);
        std::memcpy(h.hetTableMD5, b + 176, 16);
        std::memcpy(h.headerMD5, b + 192, 16);
        uint8_t digest[16];
        // The digest covers the 192 bytes before it, so the stored MD5 is not part of its own
        // input.
        Korvalen::Hash::MD5(digest, b, 192);
        if (std::memcmp(digest, h.headerMD5, 16) != 0) return false;
    }
    *out = h;
    return true;
}

// The buffer must hold kMaxHeaderSize bytes, since all of them are cleared whatever the level. The
// size written and returned comes from the version, not from headerSize.
size_t ArchiveHeader::Encode(uint8_t* b) const {
    const int level = LayoutLevel(formatVersion);
    const uint32_t size = kLevelSizes[level];
    std::memset(b, 0, kMaxHeaderSize);
    std::memcpy(b, kArchiveMagic, 4);
    Store32(b + 4, size);
    Store32(b + 8, archiveSize32);
    Store16(b + 12, formatVersion);
    Store16(b + 14, sectorSizeShift);
    Store32(b + 16, hashTablePos);
    Store32(b + 20, blockTablePos);
    Store32(b + 24, hashTableCount);
    Store32(b + 28, blockTableCount);
    if (level >= 1) {
        Store64(b + 32, hiBlockTablePos);
        Store16(b + 40, hashTablePosHigh);
        Store16(b + 42, blockTablePosHigh);
    }
    if (level >= 2) {
        Store64(b + 44, archiveSize64);
        Store64(b + 52, betTablePos);
        Store64(b + 60, hetTablePos);
    }
    if (level >= 3) {
        Store64(b + 68, hashTableSize);
        Store64(b + 76, blockTableSize);
        Store64(b + 84, hiBlockTableSize);
        Store64(b + 92, hetTableSize);
        Store64(b + 100, betTableSize);
        Store32(b + 108, rawChunkSize);
        std::memcpy(b + 112, blockTableMD5, 16);
        std::memcpy(b + 128, hashTableMD5, 16);
        std::memcpy(b + 144, hiBlockTableMD5, 16);
        std::memcpy(b + 160, betTableMD5, 16);
        std::memcpy(b + 176, hetTableMD5, 16);
        // Must come last, because the digest covers all fields stored above. The headerMD5 member
        // is not used or updated.
        Korvalen::Hash::MD5(b + 192, b, 192);
    }
    return size;
}

// Copies the name into the first block with room for it and its terminator. Blocks never
// reallocate their text, so returned pointers stay valid when the list of blocks grows. A name
// longer than a standard block gets one of its own size.
const char* ListfileRecord::Add(const char* name) {
    const uint32_t need = static_cast<uint32_t>(std::strlen(name) + 1);
    Block* target = nullptr;
    for (Block& block : blocks) {
        if (block.free >= need) {
            target = &block;
            break;
        }
    }
    if (!target) {
        Block block;
        block.capacity = std::max<uint32_t>(need, 4096);
        block.text = std::make_unique<char[]>(block.capacity);
        block.free = block.capacity;
        blocks.push_back(std::move(block));
        target = &blocks.back();
    }
    // The used part lies at the front: capacity 4096 with 4090 free puts the copy at byte 6.
    char* copy = target->text.get() + (target->capacity - target->free);
    std::memcpy(copy, name, need);
    target->free -= need;
    names.push_back(copy);
    return copy;
}

// Splits the text in place, and the recorded names point into it, so the text must outlive the
// record. A name is recorded when its line break is met.
void ParseListfile(char* text, size_t length, ListfileRecord* record) {
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] != '\r' && text[i] != '\n') continue;
        const bool pair = text[i] == '\r' && i + 1 < length && text[i + 1] == '\n';
        text[i] = 0;
        record->names.push_back(text + start);
        // Consumes the second half of a CR LF pair, which would otherwise add an empty name.
        if (pair) text[++i] = 0;
        start = i + 1;
    }
}

Archive::Archive() = default;

Archive::~Archive() {
    if (archiveFile) archiveFile->Release();
    // The backup is deleted only after a successful write; otherwise it stays on disk.
    if (inWriteState && writeSucceeded) Korvalen::File::Delete(BackupPath(path).c_str());
    platform::CloseLockFile(writerLock);  // after the backup is gone
}

std::string BackupPath(const char* archivePath) {
    return std::string(archivePath) + ".writeCacheBackup";
}

std::string WriterLockPath(const char* archivePath) {
    return std::string(archivePath) + ".writeLock";
}

uint64_t ChecksumOverhead(uint64_t size, uint32_t rawChunkSize) {
    if (rawChunkSize == 0 || size == 0) return 0;
    // Each started chunk costs 16 bytes: 10000 bytes in chunks of 4096 make 3 chunks and 48 bytes.
    return 16 * ((size + rawChunkSize - 1) / rawChunkSize);
}

bool OverheadOfTotal(uint64_t total, uint32_t rawChunkSize, uint64_t* overhead) {
    if (rawChunkSize == 0 || total == 0) {
        *overhead = 0;
        return true;
    }
    const uint64_t chunk = uint64_t(rawChunkSize) + 16;
    // Works back from the total: 10048 bytes in pieces of 4096 + 16 make 3 pieces, so 48 bytes are
    // overhead.
    const uint64_t guess = 16 * ((total + chunk - 1) / chunk);
    // The first test keeps the subtraction from wrapping on tiny totals: 5 bytes would give a
    // guess of 16. The second rejects totals that no data size produces, and overhead is then left
    // unset.
    if (guess > total || SizeWithOverhead(total - guess, rawChunkSize) != total) return false;
    *overhead = guess;
    return true;
}

}  // namespace Korvalen::Tessolm
