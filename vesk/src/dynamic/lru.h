#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/zc/zc_hash_map.h"
#include "core/zc/zc_sync.h"
#include "vesk/src/result.h"
#include "vesk/src/types.h"
#include "wyx/src/wyx.h"

class vskContainerIndex;

// The use order of a dynamic container's keys: a table of 9-byte keys linked
// from oldest to newest, kept in a buffer laid out exactly as the ".lru" file
// it is saved to ("<generation as 16 hex digits>.lru": a 28-byte header with
// an MD5 of the file, then 20-byte entries). A file read back is untrusted:
// its sizes, indices and links are checked before use.

constexpr uint32_t kVskLRUHeaderSize = 28;
constexpr uint32_t kVskLRUEntrySize = 20;
constexpr uint32_t kVskLRUGrowth = 52428;

class vskLRUTable {
public:
    explicit vskLRUTable(zcMemoryAllocator* allocator);
    ~vskLRUTable() { Reset(); }
    vskLRUTable(const vskLRUTable&) = delete;
    vskLRUTable& operator=(const vskLRUTable&) = delete;

    // A new, empty table of one growth step.
    bool MakeNew();
    // Empties the map and frees the buffer.
    void Reset();
    // A buffer for loading an image of `size` bytes (plus room to grow).
    uint8_t* PrepareLoad(uint32_t size);
    // Takes the image of `size` bytes in the buffer; keys failing `check` are
    // removed. False for an image that is damaged.
    bool Load(uint32_t size, bool (*check)(void* userData, const uint8_t* key), void* userData);
    // 0, or 14 when the table grew.
    uint32_t Append(const vskKey72& key);
    void Remove(const vskKey72& key);
    // Makes a present key the newest: true; false when absent.
    bool MoveToNewest(const vskKey72& key);

    bool Contains(const vskKey72& key) const { return map_.Find(key) != nullptr; }
    uint32_t Count() const { return count_; }
    uint32_t ImageSize() const { return kVskLRUHeaderSize + count_ * kVskLRUEntrySize; }
    uint8_t* Image() const { return buffer_; }
    int32_t Newest() const;
    int32_t Oldest() const;
    const uint8_t* KeyAt(int32_t index) const;
    int32_t NewerOf(int32_t index) const;

    // The checks of a file image: size, version and digest.
    static bool Validate(uint8_t* image, uint32_t size);

private:
    bool Grow();
    bool LoadLinks();
    void Unlink(int32_t i);
    void LinkNewest(int32_t i);
    int32_t* Link(int32_t i, int which) const;

    zcMemoryAllocator* allocator_;
    zcHashMap<vskKey72, uint32_t> map_;
    uint32_t bufferSize_ = 0;
    uint8_t* buffer_ = nullptr;
    uint32_t count_ = 0;
    uint32_t capacity_ = 0;
};

// "<16 hex digits>.lru" of a generation (21 bytes with the terminator).
void vskLRUFileName(char* out, uint64_t generation);
void vskDeleteLRUFile(const char* directory, uint64_t generation);
using vskLRUFileCallback = vskResult (*)(void* userData, const char* name, uint64_t generation);
// Every ".lru" file of the directory; NotResident when it cannot be listed.
vskResult vskForEachLRUFile(const char* directory, vskLRUFileCallback callback, void* userData);
// Clears the eviction state stored in one valid ".lru" file.
vskResult vskLRUResetFileState(const char* directory, const char* name);

class vskLRU {
public:
    vskLRU(zcMemoryAllocator* allocator, const char* directory, wyxInstance* instance,
           vskContainerIndex* index);
    ~vskLRU();

    // Loads the newest usable file (or starts empty) and counts the bytes of
    // the index's keys that are not in it.
    vskResult Initialize();
    void Touch(const vskKey72& key, uint32_t size);
    void RemoveKey(const vskKey72& key);
    // Saves the table and waits until the save is on disk.
    vskResult Shutdown();

    // A new span of `size` bytes for the key: counted as tracked when the
    // table holds the key, else as new.
    void AccountWrite(const vskKey72& key, uint32_t size);
    // A deleted span of `size` bytes: the key leaves the table (unless a
    // checkpoint or an eviction runs) and its bytes leave their counter.
    void AccountDelete(const vskKey72& key, uint32_t size);

    // (user data): false when eviction must stop (budget spent or stop asked).
    using TimeCheck = bool (*)(void* userData);
    // Evicts keys until the content fits `limit`: first keys the table does
    // not know, in bucket and key order, then the oldest of the table. The
    // caller holds the index's writer lock and every bucket lock.
    void Evict(uint64_t limit, TimeCheck check, void* userData, uint32_t* count);

    vskLRUTable& Table() { return table_; }
    uint64_t Generation() const { return generation_; }
    uint64_t TrackedBytes() const { return trackedBytes_; }
    uint64_t NewKeyBytes() const { return newKeyBytes_; }

private:
    void Lock();
    void Unlock();
    vskResult Checkpoint();  // under the spin lock
    bool OpenNewest(uint32_t* size);
    static void OnWritten(void* userData, wyxInstance* instance, wyxRequestId id);
    void AdvanceGeneration();
    // Returns true when eviction is to stop.
    bool EvictNewKeys(uint64_t limit, TimeCheck check, void* userData, uint32_t* count);

    zcMemoryAllocator* allocator_;
    std::string directory_;
    wyxInstance* instance_;
    vskContainerIndex* index_;
    vskLRUTable table_;
    uint64_t generation_ = 0;
    uint64_t previousGeneration_ = 0;
    wyxFileHandle file_ = wyxInvalidFileHandle;
    uint64_t trackedBytes_ = 0;
    uint64_t newKeyBytes_ = 0;
    std::atomic<uint32_t> spin_{0};
    zcSemaphore checkpointDone_;
    bool inFlight_ = false;
    bool evicting_ = false;
    bool shuttingDown_ = false;
};
