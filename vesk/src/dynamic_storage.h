#pragma once

#include <cstdint>

#include "core/zc/zc_file.h"
#include "core/zc/zc_hash_map.h"
#include "vesk/src/archive_file_accessor.h"
#include "vesk/src/archive_file_cache.h"
#include "vesk/src/result.h"
#include "wyx/src/wyx.h"

// The data side of a dynamic container: up to 1023 archive segment files
// data.000 to data.1022 in the data directory. A container offset is the
// archive index above bit 30 and the position in that archive below it. Every
// archive starts with a 480-byte segment header (16 reconstruction headers of
// 30 bytes); every stored blob is a 30-byte reconstruction header followed by
// its content.

constexpr uint32_t kVskArchiveBits = 30;
constexpr uint32_t kVskMaxArchives = 1023;
constexpr uint32_t kVskReconstructionHeaderSize = 30;
constexpr uint32_t kVskSegmentHeaderSize = 16 * kVskReconstructionHeaderSize;
constexpr uint32_t kVskMaxContentSize = 0x3FFFFE02u;

struct vskReconstructionHeader {
    uint8_t key[16];
    uint64_t offset;
    uint32_t size;
    uint8_t flag;  // 1 in segment headers, 0 in blob headers
};

// Writes the 30 bytes of the header of `key` for the span (offset, size).
bool vskWriteReconstructionHeader(uint8_t* out, const uint8_t* key, uint64_t offset, uint32_t size,
                                  uint8_t flag);
// Checks 30 bytes read at container offset `offset`: the position check, the
// hash and the flag. False for a damaged header (or one of another offset).
bool vskReadReconstructionHeader(const uint8_t* bytes, uint64_t offset,
                                 vskReconstructionHeader* out);
// The archive files present in a data directory ("data." and 3 or 4 digits,
// any case): presence[1023] and their count; false when the folder cannot be
// read.
bool vskScanArchiveFiles(const char* dataDirectory, uint8_t* presence, uint32_t* count);

namespace vsk {

class DynamicStorage {
public:
    struct Params {
        zcMemoryAllocator* allocator = nullptr;
        const char* dataDirectory = nullptr;
        uint32_t openFileLimit = 16;
        uint32_t offsetBits = kVskArchiveBits;
        bool readOnly = false;
        wyxInstance* instance = nullptr;
        uint32_t bufferCount = 0;
        uint32_t bufferSize = 0;
        bool buffered = true;
        ArchiveTruncatedReadCallback truncated = nullptr;
        void* container = nullptr;  // the owner, argument of `truncated`
    };

    static DynamicStorage* Create(const Params& params);
    static void Destroy(DynamicStorage* storage);

    // False (logged) for a span that leaves its archive or lies beyond 1022.
    bool CheckSpan(uint64_t offset, uint64_t size, uint32_t* archive) const;
    bool IsFrozen(uint32_t archive) const;
    // The archive number of a storage offset.
    uint64_t ArchiveOf(uint64_t offset) const { return offset >> offsetBits_; }

    vskResult Read(void* destination, uint64_t offset, uint32_t size, uint32_t* bytes);
    vskResult ReadAsync(const uint8_t* key, const vskSpan& relative, void* destination,
                        uint64_t offset, uint32_t size, uint64_t* outId,
                        ArchiveCompletionCallback callback, void* userData, uint32_t flags,
                        const uint64_t* useId);
    vskResult ReadRawAsync(void* destination, uint64_t offset, uint32_t size, uint64_t* outId,
                           ArchiveCompletionCallback callback, void* userData, uint32_t flags,
                           const uint64_t* useId);
    vskResult Write(const void* data, uint64_t offset, uint32_t size);
    // Writes pieces that lie one after another from `offset`, inside one
    // archive, with as few writes as the system takes.
    vskResult WriteGather(const zcFile::Piece* pieces, uint32_t count, uint64_t offset);
    vskResult WriteAsync(const void* data, uint64_t offset, uint32_t size,
                         ArchiveCompletionCallback callback, void* userData, const uint64_t* useId);
    // Starts bringing a range into the page cache in the background: a hint
    // for an archive whose file is open for asynchronous transfers (any other
    // range, or one that leaves its archive, is passed over; nothing opens).
    void Prefetch(uint64_t offset, uint32_t size);
    // Lets the page cache drop the clean pages wholly inside a range whose
    // bytes are no longer wanted; a hint given like Prefetch.
    void ReleaseCached(uint64_t offset, uint32_t size);
    vskResult GetArchiveSize(uint32_t archive, uint64_t* size);
    vskResult SetArchiveSize(uint32_t archive, uint64_t size);
    vskResult DeleteArchive(uint32_t archive);
    // The frozen archives (a set of indices owned by the container), or null.
    void SetFrozenArchives(zcHashMap<uint64_t>* frozen);
    void DropReadCache();

    // Writes the 480-byte segment header of an archive for its 16 keys.
    vskResult WriteSegmentHeader(uint32_t archive, const uint8_t (*keys)[16]);

    ArchiveFileAccessor& Accessor() { return accessor_; }
    DynamicArchiveCache& Cache() { return cache_; }
    const char* DataDirectory() const { return directory_; }
    bool ReadOnly() const { return readOnly_; }

private:
    explicit DynamicStorage(const Params& params);
    ~DynamicStorage();

    // The archive's file from the cache: reads of a writable storage open an
    // existing file only, so that a missing segment is reported, not made.
    zcRefPtr<ArchiveFile> File(uint32_t archive, uint32_t openMode, uint8_t kind,
                               vskResult* result);
    uint32_t ReadMode(uint32_t archive) const;
    // The archive's file when it is open for asynchronous transfers and the
    // range stays inside the archive (a hint's file), else null.
    zcRefPtr<ArchiveFile> OpenAsyncFile(uint64_t offset, uint32_t size);

    zcMemoryAllocator* allocator_;
    ArchiveFileAccessor accessor_;
    char* directory_ = nullptr;
    uint64_t offsetMask_;
    uint32_t offsetBits_;
    bool readOnly_;
    DynamicArchiveCache cache_;
    wyxInstance* instance_;
    zcHashMap<uint64_t>* frozen_ = nullptr;
};

}  // namespace vsk
