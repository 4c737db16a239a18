#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/zc/zc_file.h"
#include "core/zc/zc_file_mapping.h"
#include "platform/named_mutex.h"
#include "vesk/src/result.h"
#include "vesk/src/stats.h"

// The control file "shmem" that every process binding one index directory
// maps: a header (protocol version, writer-lock name, the sixteen sequence
// numbers of the bucket files, flags, extension directory), the shared
// free-space table and the table of bound processes. Little-endian.
//
// Who is first: a bind lock file "<shmem>.lock", held exclusively (flock)
// for the whole create-open-initialise sequence; the first binder of a period
// is the process that gets an exclusive lock on the control file itself (no
// one else holds it), and recreates the block; every binder then holds a
// shared lock on it for as long as it is bound. A block left by processes
// that have all ended is therefore recreated, a live one joined.

namespace vskShmemLayout {
constexpr uint32_t kVersionOffset = 0;
constexpr uint32_t kHeaderSizeOffset = 4;
constexpr uint32_t kLockNameOffset = 8;
constexpr uint32_t kLockNameSize = 256;
constexpr uint32_t kFreeSpaceSizeOffset = 264;
constexpr uint32_t kFreeSpaceOffsetOffset = 268;
constexpr uint32_t kSequenceOffset = 272;  // sixteen u32
constexpr uint32_t kFlagsOffset = 336;     // version 5
constexpr uint32_t kExtensionMaskOffset = 340;
constexpr uint32_t kExtensionSizesOffset = 344;    // thirty-two u32
constexpr uint32_t kExtensionOffsetsOffset = 472;  // thirty-two u32
constexpr uint32_t kHeaderSizeV4 = 336;
constexpr uint32_t kHeaderSizeV5 = 340;
constexpr uint32_t kHeaderSizeV5Extensions = 600;
constexpr uint32_t kFreeSpaceTableSize = 10936;
constexpr uint32_t kPidTableSize = 552;
constexpr uint32_t kFlagExclusive = 1;
constexpr uint32_t kFlagPidTracking = 2;
constexpr uint32_t kMaxDirectoryLength = 248;
}  // namespace vskShmemLayout

struct vskShmemBindOptions {
    uint32_t version = 5;
    uint32_t flags = vskShmemLayout::kFlagPidTracking;
    uint32_t extensionMask = 1;  // bit 0: the pid table
};

// One process's binding of a control block.
struct vskShmemMapping {
    vskShmemMapping() = default;
    vskShmemMapping(const vskShmemMapping&) = delete;
    vskShmemMapping& operator=(const vskShmemMapping&) = delete;
    ~vskShmemMapping() { Unmap(); }

    // Unmaps the view, closes the control file (giving up the shared lock)
    // and clears both pointers.
    void Unmap();

    uint8_t* header = nullptr;
    uint8_t* freeSpaceTable = nullptr;
    zcFile file;  // the control file, holding the shared lock while bound
    bool firstBinder = false;
    zcFileMapping mapping;

    uint32_t Version() const;
    uint32_t Flags() const;  // 0 in version 4
    // The sequence number slot of a bucket (0 to 15) in the mapped header.
    uint32_t* SequenceNumber(uint32_t bucket) const;
    // Whether the header declares a pid table (version 5, extension bit 0).
    bool DeclaresPidTable() const;
    // The pid table, or null when the block has none or declares one that
    // does not lie inside the file.
    uint8_t* PidTable(uint32_t* size) const;
};

struct vskShmemControlBlock {
    // Binds the control block of the index directory (modes of
    // vskDynamicOpenMode; 4 and 5 are exclusive). *retry asks the caller to
    // wait and bind again. The options' flags bit 0 is cleared on return.
    static vskResult Bind(const char* indexDirectory, uint32_t openMode,
                          const vskStatsCallback* stats, vskShmemMapping* mapping, bool* retry,
                          vskShmemBindOptions* options);
    // The header a first binder writes (at most 600 bytes) and the file size;
    // false for a bad version or a directory path too long for the lock name.
    static bool BuildHeader(const char* indexDirectory, uint32_t openMode,
                            const vskShmemBindOptions& options, uint8_t* header,
                            uint32_t* headerSize, uint32_t* fileSize);
};

// The cross-process writer lock of an index: a named mutex, or in the
// exclusive modes the index's process-local lock.
class vskWriterLock {
public:
    // Process-local kind.
    void UseLocal() { named_ = false; }
    // Named kind: opens the mutex of that name; false (logged) on failure.
    bool Create(const char* name);
    // True when the caller owns the lock (also after an abandoned owner).
    bool Acquire();
    void Release();
    bool IsNamed() const { return named_; }

private:
    bool named_ = false;
    std::unique_ptr<platform::NamedMutex> mutex_;
    std::recursive_mutex local_;
};

// Holds a writer lock for a scope (when it could be acquired).
class vskWriterHold {
public:
    explicit vskWriterHold(vskWriterLock* lock) : lock_(lock), held_(lock->Acquire()) {}
    ~vskWriterHold() {
        if (held_) lock_->Release();
    }
    vskWriterHold(const vskWriterHold&) = delete;
    vskWriterHold& operator=(const vskWriterHold&) = delete;
    bool Held() const { return held_; }

private:
    vskWriterLock* lock_;
    bool held_;
};

// Binds the control block as an owning index does: up to three tries, 20 ms
// apart, while the bind asks for a retry; then VeskLocked.
vskResult vskBindIndexControlBlock(const char* directory, uint32_t openMode,
                                   const vskStatsCallback* stats, vskShmemMapping* mapping);
// The index directory made absolute and normalised: an absolute path
// normalised, a relative one joined to the current directory by one '/' (a
// final '\\' of the current directory becomes '/'). A current directory that
// cannot be read is logged and answers IOError.
vskResult vskMakeIndexDirectory(const char* directory, std::string* out);
// Binds what an owning index shares with the other processes of the
// directory, up to its tables: creates the directory and its parents, binds
// the control block, sets up the writer lock (then *lockReady) and acquires
// it. A failure is logged and leaves nothing mapped or held.
vskResult vskBindSharedIndexState(const char* directory, uint32_t openMode,
                                  const vskStatsCallback* stats, vskShmemMapping* block,
                                  vskWriterLock* lock, bool* lockReady);
// The writer lock of an index bound in `openMode`: the process-local kind in
// the exclusive modes 4 and 5, else the named mutex of the block (a failure to
// create it ends the process).
void vskSetUpIndexWriterLock(vskWriterLock* lock, const vskShmemMapping& mapping,
                             uint32_t openMode);

// The table of bound processes (extension slot 0 of a version-5 block).
struct vskPidTable {
    // Records this process with its open mode (under the writer lock).
    // *slot and *bindCounter are the index's; *count the number of bound
    // processes including this one. Without pid tracking: 0, nothing done.
    static vskResult Add(vskShmemMapping* mapping, bool pidTracking, uint32_t openMode,
                         int32_t* slot, uint64_t* bindCounter, uint32_t* count);
    // Removes this process's slot under the writer lock: 0, or 1 when the
    // table is not initialised.
    static uint32_t Remove(vskShmemMapping* mapping, bool pidTracking, uint32_t openMode,
                           int32_t* slot, vskWriterLock* lock);
    // The bound processes, those of them that can write and the bind counter
    // as the table holds them now; false without a table.
    static bool Read(const vskShmemMapping& mapping, uint32_t* bound, uint32_t* writers,
                     uint64_t* bindCounter);
};
