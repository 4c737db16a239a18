/*
 * Keeps the files of a trie directory open between uses, in a hash map for lookup and a doubly
 * linked list ordered by last use. OpenForWrite looks in the map first and otherwise makes the
 * key's folder, opens the file and evicts the tail of the list when the limit is reached. The map
 * owns one reference to each file, the list owns none, and both must hold the same entries.
 * Methods ending in Locked, and the list helpers, expect lock_ to be held exclusively by their
 * caller.
 */
#include "vesk/src/trie_directory/fd_cache.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "core/zc/zc_directory.h"
#include "core/zc/zc_hex.h"
#include "core/zc/zc_log.h"
#include "core/zc/zc_path.h"
#include "core/zc/zc_system_error.h"
#include "platform/file_ops.h"
#include "platform/hard_links.h"
#include "vesk/src/log.h"

namespace vsk {

// A key starting with bytes 0x12 0x34 gives "12/34/1234...": the file name repeats the two bytes
// that name the folders. out must have room for 39 bytes.
void TrieKeyPath(const uint8_t* key, char* out) {
    char hex[33];
    zcKeyToHexString(hex, key);
    std::memcpy(out, hex, 2);
    out[2] = '/';
    std::memcpy(out + 3, hex + 2, 2);
    out[5] = '/';
    std::memcpy(out + 6, hex, 32);
    out[38] = '\0';
}

// Resets this node only. Neighbours, head and tail are the caller's work, done by RemoveFromList
// for one file and by Clear for the whole list.
void TrieDirectoryFile::Unlink() {
    // The cache unlinks under its lock; a file off the list has no links.
    prev = next = nullptr;
    linked = false;
}

TrieDirectoryFile::~TrieDirectoryFile() {
    file.Close();
}

void TrieDirectoryFile::Destroy() {
    // Read before the destructor runs, as the member may not be used afterwards. The object was
    // built by placement new in this allocator's memory, so a plain delete would not fit.
    zcMemoryAllocator* a = allocator;
    this->~TrieDirectoryFile();
    a->Free(this);
}

// A limit of 0 is raised to 1, so the file just opened always has a place. map_ takes allocator_,
// not the parameter, which may be null.
TrieDirectoryFdCache::TrieDirectoryFdCache(zcMemoryAllocator* allocator, uint32_t limit)
    : allocator_(allocator ? allocator : zcGetDefaultAllocator()),
      limit_(limit < 1 ? 1 : limit),
      map_(allocator_) {}

std::string TrieDirectoryFdCache::PathOf(const uint8_t* key) const {
    char relative[39];
    TrieKeyPath(key, relative);
    char path[kZcPathBufferSize];
    zcPathJoin(path, root.c_str(), relative);
    return path;
}

uint32_t TrieDirectoryFdCache::OpenFiles() {
    std::shared_lock<std::shared_mutex> hold(lock_);
    return map_.Count();
}

// Puts a new file at the head or moves a listed one there. With A, B, C in the list, using C makes
// B the tail and gives C, A, B.
void TrieDirectoryFdCache::PushFront(TrieDirectoryFile* f) {
    if (f->linked) {
        // Without this return the head would be linked to itself below.
        if (head_ == f) return;
        if (f->prev) f->prev->next = f->next;
        if (f->next) f->next->prev = f->prev;
        if (tail_ == f) tail_ = f->prev;
    }
    f->prev = nullptr;
    f->next = head_;
    if (head_) head_->prev = f;
    head_ = f;
    if (!tail_) tail_ = f;
    f->linked = true;
}

// A hit also moves the file to the front, so even a lookup changes the list and a shared lock
// would not do.
zcRefPtr<TrieDirectoryFile> TrieDirectoryFdCache::FindLocked(const uint8_t* key, uint8_t kind) {
    TrieFileKey k{};
    std::memcpy(k.key, key, 16);
    k.kind = kind;
    auto* entry = map_.Find(k);
    if (!entry) return zcRefPtr<TrieDirectoryFile>();
    PushFront(entry->value);
    return zcRefPtr<TrieDirectoryFile>(entry->value);
}

// Takes the file out of the list but leaves the map entry and the map's reference, which the
// caller must drop as well.
static void RemoveFromList(TrieDirectoryFile* f, TrieDirectoryFile** head,
                           TrieDirectoryFile** tail) {
    if (!f->linked) return;
    if (f->prev)
        f->prev->next = f->next;
    else
        *head = f->next;
    if (f->next)
        f->next->prev = f->prev;
    else
        *tail = f->prev;
    f->Unlink();
}

bool TrieDirectoryFdCache::FolderKnown(const uint8_t* key) const {
    // Bytes 0x12 0x34 give folder 4660, which is bit 52 of word 72.
    const uint32_t folder = uint32_t{key[0]} << 8 | key[1];
    return (knownFolders_[folder / 64] >> (folder % 64)) & 1;
}

void TrieDirectoryFdCache::SetFolderKnown(const uint8_t* key, bool known) {
    const uint32_t folder = uint32_t{key[0]} << 8 | key[1];
    const uint64_t bit = uint64_t{1} << (folder % 64);
    if (known)
        knownFolders_[folder / 64] |= bit;
    else
        knownFolders_[folder / 64] &= ~bit;
}

// The key's folder is made with one call: its parent (one of 256) nearly
// always exists already, and when it is missing the two are made with one
// call each. Only when that fails is the whole path walked, which also gives
// the failure its code.
bool TrieDirectoryFdCache::MakeKeyFolderLocked(const uint8_t* key, const std::string& path) {
    char parent[kZcPathBufferSize];
    zcPathGetDirectory(parent, path.c_str());
    int made = platform::MakeDirectory(parent, 0777);
    if (made == ENOENT) {
        // ENOENT means that the folder above is missing too, so that one is made first and the
        // key's folder tried again.
        char first[kZcPathBufferSize];
        zcPathGetDirectory(first, parent);
        if (platform::MakeDirectory(first, 0777) == 0) made = platform::MakeDirectory(parent, 0777);
    }
    // Any other result also comes here, and the folder counts as made if the recursive call
    // succeeds.
    if (made != 0) {
        const int32_t error = zcCreateDirectoryRecursive(parent);
        if (error != 0) {
            zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                               "Failed to create trie sub directories. Error (%u): %s",
                               static_cast<uint32_t>(error),
                               vskErrorText(static_cast<uint32_t>(error)).c_str());
            return false;
        }
    }
    SetFolderKnown(key, true);
    return true;
}

zcRefPtr<TrieDirectoryFile> TrieDirectoryFdCache::OpenFileLocked(const uint8_t* key,
                                                                 const std::string& path,
                                                                 bool folderAssumed,
                                                                 vskResult* result) {
    // Room is made before the insert, so the map never grows past limit_.
    if (map_.Count() >= limit_ && tail_) {
        TrieDirectoryFile* oldest = tail_;
        RemoveFromList(oldest, &head_, &tail_);
        map_.Erase(oldest->key);
        // Released last, because the erase still reads the key inside the object. A writer that
        // holds its own reference keeps the handle open beyond this.
        oldest->Release();
    }
    TrieFileKey k{};
    std::memcpy(k.key, key, 16);
    k.kind = 1;
    auto* f = new (allocator_->Allocate(sizeof(TrieDirectoryFile), alignof(TrieDirectoryFile)))
        TrieDirectoryFile(allocator_, k);
    // Until the insert below, this is what holds the new object, so the failure returns need no
    // cleanup of map or list.
    zcRefPtr<TrieDirectoryFile> held(f);
    // A read-only cache must not create a file for a key that has none.
    const uint32_t mode = readOnly ? zcFile::kReadOpenExisting : zcFile::kReadWriteOpenAlways;
    int32_t error = zcFile::Open(&f->file, path.c_str(), mode, 0);
    // A folder this cache made earlier was removed behind its back: made
    // again, once.
    if (folderAssumed && (error == 2 || error == 3)) {
        // Cleared first, so that a failed attempt leaves the folder unknown and the next open
        // starts by making it.
        SetFolderKnown(key, false);
        if (!MakeKeyFolderLocked(key, path)) {
            *result = vskResult_IOError;
            return zcRefPtr<TrieDirectoryFile>();
        }
        error = zcFile::Open(&f->file, path.c_str(), mode, 0);
    }
    if (error != 0) {
        char hex[33];
        zcKeyToHexString(hex, key);
        zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__, "Failed to open file %s. Error(%u): %s",
                           hex, static_cast<uint32_t>(error),
                           vskErrorText(static_cast<uint32_t>(error)).c_str());
        *result = vskResult_IOError;
        return zcRefPtr<TrieDirectoryFile>();
    }
    map_.Insert(k, f);
    f->AddRef();  // the map's
    PushFront(f);
    *result = vskResult_Success;
    return held;
}

// The lock is held from the lookup to the insert, so two threads asking for one key cannot open it
// twice. On failure the pointer is empty and *result tells why.
zcRefPtr<TrieDirectoryFile> TrieDirectoryFdCache::OpenForWrite(const uint8_t* key,
                                                               vskResult* result) {
    std::unique_lock<std::shared_mutex> hold(lock_);
    if (zcRefPtr<TrieDirectoryFile> found = FindLocked(key, 1)) {
        *result = vskResult_Success;
        return found;
    }
    const std::string path = PathOf(key);
    // The key's folder is made when the first open of one of its keys finds
    // it missing; later opens skip that call while the folder is known.
    const bool folderAssumed = !readOnly && FolderKnown(key);
    if (!readOnly && !folderAssumed && !MakeKeyFolderLocked(key, path)) {
        *result = vskResult_IOError;
        return zcRefPtr<TrieDirectoryFile>();
    }
    return OpenFileLocked(key, path, folderAssumed, result);
}

// Does nothing for a key that is not cached. The handle closes now or when the last user lets go
// of it.
void TrieDirectoryFdCache::Forget(const uint8_t* key, uint8_t kind) {
    std::unique_lock<std::shared_mutex> hold(lock_);
    TrieFileKey k{};
    std::memcpy(k.key, key, 16);
    k.kind = kind;
    auto* entry = map_.Find(k);
    if (!entry) return;
    TrieDirectoryFile* f = entry->value;
    RemoveFromList(f, &head_, &tail_);
    map_.Erase(k);
    f->Release();
}

vskResult TrieDirectoryFdCache::GetLinkCount(const uint8_t* key, uint64_t* count) {
    *count = 0;
    const std::string path = PathOf(key);
    // A missing file is no error: it answers success with a count of 0.
    if (!zcFileExists(path.c_str())) return vskResult_Success;
    std::unique_lock<std::shared_mutex> hold(lock_);
    // An open handle of either kind serves for the query, and the reference in cached keeps it
    // open until the count is read.
    zcRefPtr<TrieDirectoryFile> cached = FindLocked(key, 1);
    if (!cached) cached = FindLocked(key, 2);
    zcFile own;
    int fd = -1;
    uint32_t error = 0;
    if (cached) {
        fd = cached->file.handle;
    } else {
        error =
            static_cast<uint32_t>(zcFile::Open(&own, path.c_str(), zcFile::kReadOpenExisting, 0));
        if (error != 0)
            zcLogChannelPrintf(
                "vesk", 4, __FILE__, __LINE__,
                "Failed to open file at '%s' to check hard link count. Error(%u): %s", path.c_str(),
                error, vskErrorText(error).c_str());
        fd = own.handle;
    }
    if (error == 0) error = platform::LinkCountOf(fd, count);
    if (error != 0) {
        const vskResult r = vskResultFromWin32(error);
        zcLogChannelPrintf("vesk", 4, __FILE__, __LINE__,
                           "Failed to get hard link count for path %s. Error(%u): %s", path.c_str(),
                           static_cast<uint32_t>(r), vskResultToString(r));
        return r;
    }
    return vskResult_Success;
}

// Unlink comes before Release, which may free the object. The known-folder bits stay set; one that
// no longer holds is corrected by the retry in OpenFileLocked.
void TrieDirectoryFdCache::Clear() {
    std::unique_lock<std::shared_mutex> hold(lock_);
    for (auto& entry : map_) {
        entry.value->Unlink();
        entry.value->Release();
    }
    map_.Clear();
    head_ = tail_ = nullptr;
}

}  // namespace vsk
