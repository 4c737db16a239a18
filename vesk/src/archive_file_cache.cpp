/*
 * Finds or opens archive files through a hash map of references, with a circular use list that
 * picks which entry to drop at the limit. The GetFile methods take the lock, try Lookup, and on a
 * miss build a path and pass it to Open, which evicts if needed and lets OpenHandle open the file.
 * The map owns one reference per entry and the caller gets another, so dropping an entry does not
 * close a file still in use. Links in the use list carry no reference, so a file must leave the
 * list whenever it leaves the map.
 */
#include "vesk/src/archive_file_cache.h"

#include <cstring>
#include <mutex>
#include <new>

#include "core/zc/zc_hex.h"
#include "core/zc/zc_log.h"
#include "core/zc/zc_path.h"
#include "core/zc/zc_printf.h"
#include "platform/errors.h"

namespace vsk {
namespace {

constexpr size_t kPathCapacity = kZcPathBufferSize;

// The shifts make the order of the arguments matter, so swapping seed and value generally gives
// another hash. The sums wrap modulo 2^32, which is well defined for unsigned values.
uint32_t Combine(uint32_t seed, uint32_t value) {
    return seed ^ (value + 0x9E3779B9u + (seed << 6) + (seed >> 2));
}

// The maximum printed is the buffer size with its terminator, so with a capacity of 780 the
// longest accepted path has 779 characters.
void LogUnsupportedLength(size_t length) {
    zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                       "Unsupported path length '%zu' requested. Max: '%d'", length,
                       static_cast<int>(kPathCapacity));
}

// A missing file gets a result of its own, so a caller can tell an absent segment from one that
// failed to open.
vskResult ResultOfSyncOpen(uint32_t error) {
    if (error == platform::kErrorFileNotFound) return vskResult_NotReserved;  // 2
    if (error == platform::kErrorSharingViolation) return vskResult_SharingViolation;
    return vskResult_IOError;
}

}  // namespace

// The field second is left out, so keys that differ only there share a hash and are told apart by
// Equal.
uint32_t ArchiveCacheKeyTraits::Hash(const ArchiveCacheKey& key) {
    return Combine(zcHashUInt32(key.archiveIndex), zcHashUInt32(key.kind));
}

void ArchiveUseLinks::Unlink() {
    // A null prev marks an unlinked node, which makes a repeated call harmless. PushFront and the
    // destructor depend on that.
    if (!prev) return;
    prev->next = next;
    next->prev = prev;
    prev = next = nullptr;
}

ArchiveFile::~ArchiveFile() {
    Unlink();
    // Files of the synchronous kinds keep the initial invalid handle and skip this close.
    if (asyncFile != wyxInvalidFileHandle) wyxCloseFile(asyncFile);
    syncFile.Close();
}

void ArchiveFile::Destroy() {
    // The allocator is copied out first because the member may not be read once the destructor has
    // run.
    zcMemoryAllocator* a = allocator;
    this->~ArchiveFile();
    a->Free(this);
}

// A limit of 0 is raised to 1, so there is room for the file being opened.
ArchiveFileCache::ArchiveFileCache(zcMemoryAllocator* allocator, uint32_t openFileLimit,
                                   bool buffered)
    : openFileLimit(openFileLimit < 1 ? 1 : openFileLimit),
      buffered(buffered),
      allocator_(allocator ? allocator : zcGetDefaultAllocator()),
      map_(allocator_) {
    // An empty list is the sentinel pointing at itself, which lets PushFront and Unlink work
    // without null checks at the ends.
    useList_.prev = useList_.next = &useList_;
}

ArchiveFileCache::~ArchiveFileCache() {
    ReleaseFiles();
    map_.Release();
    while (useList_.next != &useList_) useList_.next->Unlink();
}

void ArchiveFileCache::PushFront(ArchiveFile* file) {
    // Unlinking first lets the same call serve new files and files already listed: with A, B in
    // the list, pushing B gives B, A.
    file->Unlink();
    file->prev = &useList_;
    file->next = useList_.next;
    useList_.next->prev = file;
    useList_.next = file;
}

ArchiveFile* ArchiveFileCache::Lookup(uint32_t archiveIndex, uint32_t second, uint8_t kind) {
    auto* entry = map_.Find(ArchiveCacheKey{archiveIndex, second, kind});
    if (!entry) return nullptr;
    ArchiveFile* file = entry->value;
    PushFront(file);
    // This reference belongs to the caller and keeps the file open even if the entry is evicted
    // right after the lock is dropped.
    file->AddRef();
    return file;
}

void ArchiveFileCache::ReleaseFiles() {
    // Files leave the use list together with the map, so a file released
    // later by its last user never touches the list.
    for (auto& entry : map_) {
        entry.value->Unlink();
        // This may destroy the file and leave its map entry dangling, so nothing may read the
        // entries between here and Clear.
        entry.value->Release();
    }
    map_.Clear();
}

void ArchiveFileCache::Remove(uint32_t archiveIndex, uint32_t second) {
    // The loop relies on the kinds being consecutive values from kArchiveFileSync to
    // kArchiveFileAsync.
    for (uint8_t kind = kArchiveFileSync; kind <= kArchiveFileAsync; ++kind) {
        const ArchiveCacheKey key{archiveIndex, second, kind};
        auto* entry = map_.Find(key);
        if (!entry) continue;
        // The pointer is taken out before Erase, since the entry must not be read afterwards.
        ArchiveFile* file = entry->value;
        file->Unlink();
        map_.Erase(key);
        file->Release();
    }
}

void ArchiveFileCache::EvictLeastRecentlyUsed() {
    // The sentinel is a bare ArchiveUseLinks, so the cast below is valid only when the list holds
    // a real file.
    if (useList_.prev == &useList_) return;
    ArchiveFile* oldest = static_cast<ArchiveFile*>(useList_.prev);
    oldest->Unlink();
    const ArchiveCacheKey key = oldest->key;
    // The map's reference goes last, as it may be the final one and destroy the file. If a user
    // still holds the file, its handle stays open, so the limit bounds cached entries rather than
    // open handles.
    if (map_.Erase(key)) oldest->Release();
}

// Does not look for an existing entry: the caller must have had a miss from Lookup under the same
// hold of the lock.
ArchiveFile* ArchiveFileCache::Open(uint32_t archiveIndex, uint32_t second, const char* path,
                                    uint32_t openMode, uint8_t kind, wyxInstance* async,
                                    vskResult* result) {
    vskResult scratch;
    if (!result) result = &scratch;
    // Checked before eviction, so a request that cannot succeed does not cost a cached file.
    if (kind == kArchiveFileAsync && !async) {
        zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                           "Cannot open an async archive '%s' without an async instance", path);
        *result = vskResult_InvalidParam;
        return nullptr;
    }
    // Evicting before the insert keeps the count within the limit: at limit 2 with two entries,
    // one goes, and the new file brings the count back to 2.
    if (map_.Count() >= openFileLimit) EvictLeastRecentlyUsed();
    return OpenHandle(ArchiveCacheKey{archiveIndex, second, kind}, path, openMode, async, result);
}

ArchiveFile* ArchiveFileCache::OpenHandle(const ArchiveCacheKey& key, const char* path,
                                          uint32_t openMode, wyxInstance* async,
                                          vskResult* result) {
    void* memory = allocator_->Allocate(sizeof(ArchiveFile), alignof(ArchiveFile));
    if (!memory) {
        *result = vskResult_UnspecifiedError;
        return nullptr;
    }
    ArchiveFile* file = new (memory) ArchiveFile(allocator_, key);
    // Taken before the open, so that on the failure paths below a single Release disposes of the
    // file.
    file->AddRef();  // the caller's
    if (key.kind == kArchiveFileAsync) {
        // A mode beyond the last known one falls back to opening an existing file for reading. The
        // synchronous branch passes openMode on unchanged.
        const uint8_t mode = openMode <= wyxOpenMode_ReadWriteCreateAlways
                                 ? static_cast<uint8_t>(openMode)
                                 : static_cast<uint8_t>(wyxOpenMode_ReadOpenExisting);
        if (wyxOpenFile(async, &file->asyncFile, path, mode) != wyxError_Success) {
            zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                               "Error opening container archive file '%s'", path);
            file->Release();
            *result = vskResult_IOError;
            return nullptr;
        }
    } else {
        // Share modes are not enforced on this platform, so the read-only
        // sharing of frozen archives is an ordinary read-only open.
        const uint32_t flags =
            key.kind == kArchiveFileSyncUnbuffered ? uint32_t{zcFile::kNoBuffering} : 0u;
        int32_t error = zcFile::Open(&file->syncFile, path, openMode, flags);
        if (error != 0) {
            zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                               "Error opening container archive file '%s' (Error: %u)", path,
                               static_cast<uint32_t>(error));
            file->Release();
            *result = ResultOfSyncOpen(static_cast<uint32_t>(error));
            return nullptr;
        }
    }
    if (!map_.Insert(key, file).entry) {
        file->Release();
        *result = vskResult_UnspecifiedError;
        return nullptr;
    }
    // Added only after the insert succeeded; a failed insert has just the caller's reference to
    // drop.
    file->AddRef();  // the map's
    PushFront(file);
    *result = vskResult_Success;
    return file;
}

ArchiveFile* DynamicArchiveCache::GetFile(uint32_t archiveIndex, uint32_t second,
                                          const char* dataDirectory, uint32_t openMode,
                                          vskResult* result, uint8_t kind, wyxInstance* async) {
    vskResult scratch;
    if (!result) result = &scratch;
    // The lock is exclusive even for a hit, because Lookup rewrites the use list. Holding it
    // through Open also keeps two threads from opening the same archive twice.
    std::unique_lock<std::shared_mutex> hold(lock);
    if (ArchiveFile* found = Lookup(archiveIndex, second, kind)) {
        *result = vskResult_Success;
        return found;
    }
    char path[kPathCapacity];
    // The number is padded to at least three digits: 5 gives data.005, while 1234 gives data.1234.
    int32_t length =
        dataDirectory ? zcSNPrintf(path, sizeof path, "%s/data.%03d", dataDirectory,
                                   static_cast<int>(archiveIndex))
                      : zcSNPrintf(path, sizeof path, "data.%03d", static_cast<int>(archiveIndex));
    // A length equal to the capacity is refused too, as the terminator would not fit.
    if (length < 0 || static_cast<size_t>(length) >= kPathCapacity) {
        LogUnsupportedLength(static_cast<size_t>(length));
        *result = vskResult_InvalidParam;
        return nullptr;
    }
    return Open(archiveIndex, second, path, openMode, kind, async, result);
}

StaticArchiveCache::StaticArchiveCache(zcMemoryAllocator* allocator, uint32_t openFileLimit,
                                       bool buffered, const char* directory,
                                       vskStaticArchivePathCallback pathCallback,
                                       void* pathUserData)
    : ArchiveFileCache(allocator, openFileLimit, buffered),
      pathCallback_(pathCallback),
      pathUserData_(pathUserData) {
    // Trailing separators are dropped because GetFile adds its own: "a//" is stored as "a".
    size_t length = directory ? std::strlen(directory) : 0;
    while (length > 0 && (directory[length - 1] == '/' || directory[length - 1] == '\\')) --length;
    directory_ = static_cast<char*>(allocator_->Allocate(length + 1, 1));
    if (directory_) {
        // A null directory has length 0 and must not reach memcpy.
        if (length) std::memcpy(directory_, directory, length);
        directory_[length] = '\0';
    }
}

StaticArchiveCache::~StaticArchiveCache() {
    if (directory_) allocator_->Free(directory_);
    directory_ = nullptr;
}

ArchiveFile* StaticArchiveCache::GetFile(uint32_t archiveIndex, const uint8_t name[8],
                                         const void* arguments, uint8_t kind, wyxInstance* async) {
    uint32_t firstHalf;
    // Copying avoids any alignment demand on name. Only these four bytes enter the key, so
    // archives that agree in them must differ in archiveIndex.
    std::memcpy(&firstHalf, name, sizeof firstHalf);
    std::unique_lock<std::shared_mutex> hold(lock);
    if (ArchiveFile* found = Lookup(archiveIndex, firstHalf, kind)) return found;
    char path[kPathCapacity];
    size_t length = 0;
    // Runs only on a miss and with the lock held, so the callback must not call GetFile on this
    // cache.
    if (pathCallback_) length = pathCallback_(pathUserData_, path, sizeof path, arguments);
    // Covers both a missing callback and one that declined by answering 0.
    if (length == 0) {
        // Eight bytes make 16 digits, plus the terminator.
        char hex[17];
        zcToHexString<8>(hex, name);
        const char* directory = directory_ ? directory_ : "";
        int32_t n = *directory ? zcSNPrintf(path, sizeof path, "%s/%s.data", directory, hex)
                               : zcSNPrintf(path, sizeof path, "%s.data", hex);
        // A formatting error is turned into the capacity so that the check below rejects it.
        length = n < 0 ? kPathCapacity : static_cast<size_t>(n);
    }
    if (length >= kPathCapacity) {
        LogUnsupportedLength(length);
        return nullptr;
    }
    vskResult result;
    return Open(archiveIndex, firstHalf, path, wyxOpenMode_ReadOpenExisting, kind, async, &result);
}

}  // namespace vsk
