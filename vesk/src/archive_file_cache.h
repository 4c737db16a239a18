#pragma once

#include <cstddef>
#include <cstdint>
#include <shared_mutex>

#include "core/zc/zc_allocator.h"
#include "core/zc/zc_file.h"
#include "core/zc/zc_hash_map.h"
#include "core/zc/zc_ref_count.h"
#include "vesk/src/result.h"
#include "wyx/src/wyx.h"

// Archive files opened once and shared: a cache keeps up to a fixed number of
// them open, keyed by archive, and closes the least recently used one when
// the limit is reached. A file stays open while anyone holds a reference.
namespace vsk {

enum ArchiveFileKind : uint8_t {
    kArchiveFileSync = 0,
    kArchiveFileSyncUnbuffered = 1,
    kArchiveFileAsync = 2,  // opened through a wyxInstance
};

struct ArchiveCacheKey {
    uint32_t archiveIndex = 0;
    uint32_t second = 0;  // 0 for dynamic containers; half of a static archive's name
    uint8_t kind = 0;
};

struct ArchiveCacheKeyTraits {
    static uint32_t Hash(const ArchiveCacheKey& key);
    static bool Equal(const ArchiveCacheKey& a, const ArchiveCacheKey& b) {
        return a.archiveIndex == b.archiveIndex && a.second == b.second && a.kind == b.kind;
    }
};

// The links of a cache's use list (most recently used first).
struct ArchiveUseLinks {
    ArchiveUseLinks* prev = nullptr;
    ArchiveUseLinks* next = nullptr;
    void Unlink();
    bool Linked() const { return prev != nullptr; }
};

class ArchiveFile : public zcRefCount, public ArchiveUseLinks {
public:
    ArchiveFile(zcMemoryAllocator* allocator, const ArchiveCacheKey& key)
        : allocator(allocator), key(key) {}
    // Unlinks the file and closes the asynchronous, then the synchronous handle.
    ~ArchiveFile() override;
    void Destroy() override;

    zcMemoryAllocator* allocator;
    ArchiveCacheKey key;
    zcFile syncFile;                                 // kinds 0 and 1
    wyxFileHandle asyncFile = wyxInvalidFileHandle;  // kind 2
};

class ArchiveFileCache {
public:
    ArchiveFileCache(zcMemoryAllocator* allocator, uint32_t openFileLimit, bool buffered);
    virtual ~ArchiveFileCache();
    ArchiveFileCache(const ArchiveFileCache&) = delete;
    ArchiveFileCache& operator=(const ArchiveFileCache&) = delete;

    // The open file with one more reference, moved to the front of the use
    // list, or null. The caller holds the cache's lock.
    ArchiveFile* Lookup(uint32_t archiveIndex, uint32_t second, uint8_t kind);
    // Opens the file (closing the least recently used one at the limit): the
    // file with a reference for the caller, or null with *result set. Open
    // modes are those of wyxOpenMode. The caller holds the cache's lock.
    ArchiveFile* Open(uint32_t archiveIndex, uint32_t second, const char* path, uint32_t openMode,
                      uint8_t kind, wyxInstance* async, vskResult* result);
    // Drops the cache's reference of every file; files held elsewhere stay
    // open until their last release.
    void ReleaseFiles();
    // Drops the cache's entries of the archive in every kind.
    void Remove(uint32_t archiveIndex, uint32_t second);

    uint32_t OpenFileCount() const { return map_.Count(); }

    uint32_t openFileLimit;
    bool shareReadOnly = false;  // set once the container has frozen archives
    bool buffered;

protected:
    zcMemoryAllocator* allocator_;

private:
    ArchiveFile* OpenHandle(const ArchiveCacheKey& key, const char* path, uint32_t openMode,
                            wyxInstance* async, vskResult* result);
    void EvictLeastRecentlyUsed();
    void PushFront(ArchiveFile* file);

    ArchiveUseLinks useList_;  // sentinel
    zcHashMap<ArchiveCacheKey, ArchiveFile*, ArchiveCacheKeyTraits> map_;
};

// The segment files of a dynamic container: "<directory>/data.NNN".
class DynamicArchiveCache : public ArchiveFileCache {
public:
    using ArchiveFileCache::ArchiveFileCache;

    // Under the cache's lock: the cached file or a newly opened one, with a
    // reference for the caller; null with *result set on failure.
    ArchiveFile* GetFile(uint32_t archiveIndex, uint32_t second, const char* dataDirectory,
                         uint32_t openMode, vskResult* result, uint8_t kind, wyxInstance* async);

    std::shared_mutex lock;
};

// Writes the path of a static archive into `path` (capacity bytes) and
// answers its length, or 0 to take the default name.
using vskStaticArchivePathCallback = size_t (*)(void* userData, char* path, size_t capacity,
                                                const void* arguments);

// The archive files of a static container: "<directory>/<16 hex digits>.data".
class StaticArchiveCache : public ArchiveFileCache {
public:
    StaticArchiveCache(zcMemoryAllocator* allocator, uint32_t openFileLimit, bool buffered,
                       const char* directory, vskStaticArchivePathCallback pathCallback,
                       void* pathUserData);
    ~StaticArchiveCache() override;

    // Under the cache's lock: the file of the archive named by 8 bytes, opened
    // read-only, or null (failures are logged).
    ArchiveFile* GetFile(uint32_t archiveIndex, const uint8_t name[8], const void* arguments,
                         uint8_t kind, wyxInstance* async);

    const char* Directory() const { return directory_; }

    std::shared_mutex lock;

private:
    char* directory_ = nullptr;
    vskStaticArchivePathCallback pathCallback_;
    void* pathUserData_;
};

}  // namespace vsk
