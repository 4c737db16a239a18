#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>

#include "core/zc/zc_file.h"
#include "core/zc/zc_hash_map.h"
#include "core/zc/zc_ref_count.h"
#include "vesk/src/result.h"

// The open files of a trie directory container, by key: at most a fixed
// number stay open, the least recently used closed first. A file is shared by
// reference count, so a writer's write finishes on its handle even when the
// cache drops the file meanwhile.
namespace vsk {

// "hh/hh/<32 hex digits>" of a 16-byte key (38 characters and a terminator).
void TrieKeyPath(const uint8_t* key, char* out);

struct TrieFileKey {
    uint8_t key[16];
    uint8_t kind;
};

class TrieDirectoryFile : public zcRefCount {
public:
    TrieDirectoryFile(zcMemoryAllocator* allocator, const TrieFileKey& key)
        : allocator(allocator), key(key) {}
    ~TrieDirectoryFile() override;
    void Destroy() override;
    void Unlink();

    zcMemoryAllocator* allocator;
    TrieFileKey key;
    zcFile file;
    TrieDirectoryFile* prev = nullptr;
    TrieDirectoryFile* next = nullptr;
    bool linked = false;
};

class TrieDirectoryFdCache {
public:
    TrieDirectoryFdCache(zcMemoryAllocator* allocator, uint32_t limit);
    ~TrieDirectoryFdCache() { Clear(); }

    // The key's file opened for writing (created with its sub-directories).
    zcRefPtr<TrieDirectoryFile> OpenForWrite(const uint8_t* key, vskResult* result);
    void Forget(const uint8_t* key, uint8_t kind);
    vskResult GetLinkCount(const uint8_t* key, uint64_t* count);
    void Clear();

    std::string PathOf(const uint8_t* key) const;
    uint32_t OpenFiles();

    std::string root;
    bool readOnly = false;

private:
    zcRefPtr<TrieDirectoryFile> FindLocked(const uint8_t* key, uint8_t kind);
    zcRefPtr<TrieDirectoryFile> OpenFileLocked(const uint8_t* key, const std::string& path,
                                               bool folderAssumed, vskResult* result);
    bool MakeKeyFolderLocked(const uint8_t* key, const std::string& path);
    bool FolderKnown(const uint8_t* key) const;
    void SetFolderKnown(const uint8_t* key, bool known);
    void PushFront(TrieDirectoryFile* f);

    zcMemoryAllocator* allocator_;
    uint32_t limit_;
    zcHashMap<TrieFileKey, TrieDirectoryFile*, zcFullKeyHashTraits<TrieFileKey>> map_;
    TrieDirectoryFile* head_ = nullptr;
    TrieDirectoryFile* tail_ = nullptr;
    std::shared_mutex lock_;
    // One bit per key folder ("hh/hh", by the key's first two bytes) that
    // this cache made or found: their keys' files open without a mkdir.
    uint64_t knownFolders_[65536 / 64] = {};
};

}  // namespace vsk
