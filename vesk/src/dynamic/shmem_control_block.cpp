#include "vesk/src/dynamic/shmem_control_block.h"

#include <cstring>
#include <string>

#include "core/zc/zc_clock.h"
#include "core/zc/zc_directory.h"
#include "core/zc/zc_fatal.h"
#include "core/zc/zc_path.h"
#include "core/zc/zc_printf.h"
#include "core/zc/zc_system_error.h"
#include "platform/errors.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "vesk/src/dynamic/drive_type.h"
#include "vesk/src/log.h"

namespace L = vskShmemLayout;

namespace {

constexpr int64_t kLockStepNs = 100ll * 1000 * 1000;
constexpr int64_t kLockLimitNs = 5000ll * 1000 * 1000;
constexpr uint32_t kOpenTries = 10;

// Pid table fields.
constexpr uint32_t kPidState = 0;
constexpr uint32_t kPidWriters = 4;
constexpr uint32_t kPidCount = 8;
constexpr uint32_t kPidChangeSlot = 12;
constexpr uint32_t kPidBindCounter = 16;
constexpr uint32_t kPidCapacity = 24;
constexpr uint32_t kPidArrayDistance = 28;
constexpr uint32_t kModeCapacity = 32;
constexpr uint32_t kModeArrayDistance = 36;
constexpr uint32_t kPidArray = 40;

uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void Store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

uint32_t RoundUp(uint32_t value, uint32_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

// The mapped u32 fields of the pid table, changed with full barriers.
uint32_t* Field(uint8_t* table, uint32_t offset) {
    return reinterpret_cast<uint32_t*>(table + offset);
}
void Set(uint8_t* table, uint32_t offset, uint32_t value) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(Field(table, offset), value, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
uint32_t Get(uint8_t* table, uint32_t offset) {
    return __atomic_load_n(Field(table, offset), __ATOMIC_SEQ_CST);
}

// The pid table's arrays, from its size (the stored distances are not
// trusted: another process or a damaged disk can write anything there).
struct PidArrays {
    uint32_t capacity;
    uint32_t* pids;
    uint32_t* modes;
};
PidArrays Arrays(uint8_t* table, uint32_t size) {
    PidArrays a;
    a.capacity = (size - kPidArray) / 8;
    a.pids = Field(table, kPidArray);
    a.modes = Field(table, kPidArray + a.capacity * 4);
    return a;
}

void Recover(uint8_t* table, const PidArrays& a) {
    const uint32_t slot = Get(table, kPidChangeSlot);
    if (slot < a.capacity) __atomic_store_n(&a.pids[slot], 0u, __ATOMIC_SEQ_CST);
    uint32_t count = 0, writers = 0;
    for (uint32_t i = 0; i < a.capacity; ++i) {
        if (a.pids[i] == 0) continue;
        ++count;
        if (a.modes[i] != 2) ++writers;
    }
    Set(table, kPidCount, count);
    Set(table, kPidWriters, writers);
    Set(table, kPidState, 1);
}

// "<image name> : <pid> : <mode>" of the first bound process, or "".
std::string OwnerText(const vskShmemMapping& mapping) {
    if (!(mapping.Flags() & L::kFlagPidTracking)) return "";
    uint32_t size = 0;
    uint8_t* table = mapping.PidTable(&size);
    if (!table) return "";
    const uint32_t state = Get(table, kPidState);
    if (state != 1 && state != 2) return "";
    PidArrays a = Arrays(table, size);
    for (uint32_t i = 0; i < a.capacity; ++i) {
        const uint32_t pid = a.pids[i];
        if (pid == 0) continue;
        std::string name;
        for (const platform::ProcessEntry& p : platform::ListProcesses())
            if (p.pid == pid) name = p.executable.substr(p.executable.find_last_of("/\\") + 1);
        if (name.size() > 4095) name.resize(4095);
        std::string text = name;
        if (!name.empty()) text += " : ";
        text += std::to_string(pid) + " : " + std::to_string(a.modes[i]);
        return text;
    }
    return "";
}

// Waits for the bind lock file in steps of 100 ms, at most 5 s in all.
bool TakeBindLock(int fd) {
    int64_t slept = 0;
    for (;;) {
        if (platform::LockFile(fd, platform::FileLockKind::kExclusive, false) == 0) return true;
        if (slept >= kLockLimitNs) return false;
        const int64_t step =
            kLockLimitNs - slept < kLockStepNs ? kLockLimitNs - slept : kLockStepNs;
        zcSleepNanoseconds(step);
        slept += step;
    }
}

struct OpenedBlock {
    zcFile file;
    bool first = false;
};

vskResult OpenControlFile(const std::string& path, const vskStatsCallback* stats,
                          OpenedBlock* out) {
    uint32_t error = 0;
    for (uint32_t attempt = 0; attempt < kOpenTries; ++attempt) {
        int fd = -1;
        error = platform::OpenPrivateFile(path.c_str(), &fd);
        if (error == platform::kErrorDiskFull) break;
        if (error != 0) {
            zcSleepNanoseconds(0);
            continue;
        }
        out->file.handle = fd;
        // Nobody else holds the block: this process is the first binder.
        out->first = platform::LockFile(fd, platform::FileLockKind::kExclusive, false) == 0;
        if (attempt > 0) {
            char name[256];
            zcSNPrintf(name, sizeof name, "%s.%u",
                       "dynamic_container.shmem_ctrl.bind.retry_succeeded", attempt);
            vskStatsCounter(stats, 1.0f, name, 1);
        }
        return vskResult_Success;
    }
    vskLog(4, "Failed to open shmem control file '%s'. Error (%u)", path.c_str(), error);
    return vskResultFromWin32(error);
}

vskResult OpenAndMap(const std::string& path, uint32_t openMode, const uint8_t* header,
                     uint32_t headerSize, uint32_t fileSize, const vskStatsCallback* stats,
                     vskShmemMapping* mapping) {
    const std::string lockPath = path + ".lock";
    zcFile lock;
    uint32_t error = platform::OpenPrivateFile(lockPath.c_str(), &lock.handle);
    if (error != 0 || !TakeBindLock(lock.handle)) {
        vskLog(4, "Failed to create lock file '%s' due to timeout.", lockPath.c_str());
        return vskResult_VeskLocked;
    }
    OpenedBlock block;
    vskResult result = OpenControlFile(path, stats, &block);
    if (result != vskResult_Success) return result;
    if ((openMode == 4 || openMode == 5) && !block.first) {
        vskLog(4, "Failed to get exclusive access since we are not first to bind. Mode(%u)",
               openMode);
        return vskResult_VeskLocked;
    }
    if (block.first) {
        // Nothing of an earlier period's block is kept.
        error = static_cast<uint32_t>(block.file.SetSize(0));
        if (error == 0) error = static_cast<uint32_t>(block.file.SetSize(fileSize));
        if (error != 0) {
            vskLog(4, "Failed to resize shmem control file '%s'. Error (%u)", path.c_str(), error);
            return vskResultFromWin32(error);
        }
    }
    zcFileMapping view;
    error = static_cast<uint32_t>(view.Map(&block.file, 0));
    if (error != 0) {
        vskLog(4, "Failed to map shmem control file '%s'. Error (%u): %s", path.c_str(), error,
               vskErrorText(error).c_str());
        return vskResultFromWin32(error);
    }
    if (block.first) {
        std::memset(view.view, 0, view.size);
        std::memcpy(view.view, header, headerSize);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
    }
    // Every binder holds the block shared while bound (the first converts its
    // exclusive lock).
    platform::LockFile(block.file.handle, platform::FileLockKind::kShared, true);
    mapping->Unmap();
    mapping->firstBinder = block.first;
    mapping->file = std::move(block.file);
    mapping->mapping.view = view.view;
    mapping->mapping.size = view.size;
    mapping->mapping.offset = view.offset;
    mapping->mapping.fileHandle = view.fileHandle;
    view.view = nullptr;
    view.fileHandle = -1;
    view.size = 0;
    return vskResult_Success;  // the bind lock is released as `lock` closes
}

// Checks a block another process made; the header and table pointers are set
// on success.
vskResult Validate(vskShmemMapping* mapping, bool* retry) {
    uint8_t* base = static_cast<uint8_t*>(mapping->mapping.view);
    const uint64_t size = mapping->mapping.size;
    if (size < L::kHeaderSizeV4) {
        vskLog(4, "Detected invalid shared memory initialization.");
        return vskResult_NeedsRepair;
    }
    const uint32_t version = Load32(base + L::kVersionOffset);
    if (version < 4 || version > 5) {
        vskLog(4, "Unsupported shmem protocol version. '%u'", version);
        return vskResult_Unsupported;
    }
    if (Load32(base + L::kFreeSpaceSizeOffset) != L::kFreeSpaceTableSize) {
        vskLog(4, "Detected unsupported free space table format.");
        return vskResult_Unsupported;
    }
    mapping->header = base;
    if (version == 5 && size >= L::kHeaderSizeV5 && (mapping->Flags() & L::kFlagExclusive)) {
        const uint32_t flags = mapping->Flags();
        vskLog(4, "Unable to bind container while another process has exclusive access. (%u)",
               flags);
        *retry = true;
        const std::string owner = OwnerText(*mapping);
        if (!owner.empty()) {
            vskLog(4,
                   "Unable to bind container while another process has exclusive access. (%u) (%s)",
                   flags, owner.c_str());
        } else {
            vskLog(4, "Unable to bind container while another process has exclusive access. (%u)",
                   flags);
        }
        return vskResult_VeskLocked;
    }
    const uint32_t tableOffset = Load32(base + L::kFreeSpaceOffsetOffset);
    if (tableOffset == 0 || base[L::kLockNameOffset] == 0) {
        vskLog(3, "Detected invalid shared memory initialization.");
        *retry = true;
        return vskResult_VeskLocked;
    }
    // A file too short for the tables its header declares is damage.
    // So is a pid table the header declares but the file does not hold: bound
    // anyway, the process would go untracked without a word.
    uint32_t pidTableSize = 0;
    if (uint64_t{tableOffset} + L::kFreeSpaceTableSize > size ||
        base[L::kLockNameOffset + L::kLockNameSize - 1] != 0 ||
        (mapping->DeclaresPidTable() && !mapping->PidTable(&pidTableSize))) {
        vskLog(4, "Detected invalid shared memory initialization.");
        return vskResult_NeedsRepair;
    }
    mapping->freeSpaceTable = base + tableOffset;
    return vskResult_Success;
}

}  // namespace

void vskShmemMapping::Unmap() {
    mapping.Unmap();
    file.Close();
    header = nullptr;
    freeSpaceTable = nullptr;
}

uint32_t vskShmemMapping::Version() const {
    return header ? Load32(header + L::kVersionOffset) : 0;
}

uint32_t vskShmemMapping::Flags() const {
    if (!header || Version() != 5 || mapping.size < L::kHeaderSizeV5) return 0;
    return Load32(header + L::kFlagsOffset);
}

uint32_t* vskShmemMapping::SequenceNumber(uint32_t bucket) const {
    return reinterpret_cast<uint32_t*>(header + L::kSequenceOffset + 4 * (bucket & 15));
}

bool vskShmemMapping::DeclaresPidTable() const {
    return header && Version() == 5 && mapping.size >= L::kHeaderSizeV5Extensions &&
           (Load32(header + L::kExtensionMaskOffset) & 1);
}

uint8_t* vskShmemMapping::PidTable(uint32_t* size) const {
    if (!DeclaresPidTable()) return nullptr;
    const uint32_t tableSize = Load32(header + L::kExtensionSizesOffset);
    const uint32_t offset = Load32(header + L::kExtensionOffsetsOffset);
    if (tableSize < kPidArray + 8 || offset % 4 != 0 || uint64_t{offset} + tableSize > mapping.size)
        return nullptr;
    *size = tableSize;
    return header + offset;
}

bool vskShmemControlBlock::BuildHeader(const char* indexDirectory, uint32_t openMode,
                                       const vskShmemBindOptions& options, uint8_t* header,
                                       uint32_t* headerSize, uint32_t* fileSize) {
    const size_t length = std::strlen(indexDirectory);
    if (length > L::kMaxDirectoryLength) return false;
    if (options.version != 4 && options.version != 5) return false;
    std::memset(header, 0, L::kHeaderSizeV5Extensions);
    Store32(header + L::kVersionOffset, options.version);
    std::memcpy(header + L::kLockNameOffset, "Global\\", 7);
    std::memcpy(header + L::kLockNameOffset + 7, indexDirectory, length);
    Store32(header + L::kFreeSpaceSizeOffset, L::kFreeSpaceTableSize);
    if (options.version == 4) {
        Store32(header + L::kHeaderSizeOffset, L::kHeaderSizeV4);
        Store32(header + L::kFreeSpaceOffsetOffset, RoundUp(L::kHeaderSizeV4, 16));
        *headerSize = L::kHeaderSizeV4;
        *fileSize = RoundUp(RoundUp(L::kHeaderSizeV4, 16) + L::kFreeSpaceTableSize, 16);
        return true;
    }
    const uint32_t flags = (options.flags & ~L::kFlagExclusive) |
                           ((openMode == 4 || openMode == 5) ? L::kFlagExclusive : 0);
    const bool extensions = (options.flags & ~L::kFlagExclusive) != 0;
    Store32(header + L::kHeaderSizeOffset, L::kHeaderSizeV5);
    Store32(header + L::kFlagsOffset, flags);
    const uint32_t tableOffset = RoundUp(L::kHeaderSizeV5, 4096);
    Store32(header + L::kFreeSpaceOffsetOffset, tableOffset);
    const uint32_t next = RoundUp(tableOffset + L::kFreeSpaceTableSize, 4096);
    *headerSize = extensions ? L::kHeaderSizeV5Extensions : L::kHeaderSizeV5;
    *fileSize = next;
    if (extensions && (flags & L::kFlagPidTracking) && (options.extensionMask & 1)) {
        Store32(header + L::kExtensionMaskOffset, 1);
        Store32(header + L::kExtensionSizesOffset, L::kPidTableSize);
        Store32(header + L::kExtensionOffsetsOffset, next);
        *fileSize = RoundUp(next + L::kPidTableSize, 4096);
    }
    return true;
}

vskResult vskShmemControlBlock::Bind(const char* indexDirectory, uint32_t openMode,
                                     const vskStatsCallback* stats, vskShmemMapping* mapping,
                                     bool* retry, vskShmemBindOptions* options) {
    *retry = false;
    const uint32_t drive = vskGetDriveType(indexDirectory);
    if (drive == 1) {
        vskLog(4, "Invalid drive type for shared memory at '%s'", indexDirectory);
        return vskResult_InvalidDriveType;
    }
    if (drive == 0) vskLog(3, "Unable to determine drive type for '%s'.", indexDirectory);

    std::string joined = indexDirectory;
    if (!joined.empty() && joined.back() == '\\') joined.back() = '/';
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += "shmem";
    char path[kZcPathBufferSize];
    zcPathNormalize(path, joined.substr(0, kZcPathBufferSize - 1).c_str());

    if (std::strlen(indexDirectory) > L::kMaxDirectoryLength) {
        vskLog(4, "Container path '%s' is too long to support.", indexDirectory);
        return vskResult_PathTooLong;
    }
    uint8_t header[L::kHeaderSizeV5Extensions];
    uint32_t headerSize = 0, fileSize = 0;
    const bool built =
        BuildHeader(indexDirectory, openMode, *options, header, &headerSize, &fileSize);
    options->flags &= ~L::kFlagExclusive;
    if (!built) return vskResult_InvalidParam;

    vskResult result = OpenAndMap(path, openMode, header, headerSize, fileSize, stats, mapping);
    if (result != vskResult_Success) return result;
    if (openMode == 4 || openMode == 5) {
        uint8_t* base = static_cast<uint8_t*>(mapping->mapping.view);
        mapping->header = base;
        mapping->freeSpaceTable = base + Load32(base + L::kFreeSpaceOffsetOffset);
        return vskResult_Success;
    }
    result = Validate(mapping, retry);
    if (result != vskResult_Success) mapping->Unmap();
    return result;
}

bool vskWriterLock::Create(const char* name) {
    named_ = true;
    uint32_t error = platform::NamedMutex::Open(name, &mutex_);
    if (error != 0) {
        vskLog(4, "Failed to create global mutex. Error (%u)", error);
        return false;
    }
    return true;
}

bool vskWriterLock::Acquire() {
    if (!named_) {
        local_.lock();
        return true;
    }
    if (!mutex_) return false;
    uint32_t error = 0;
    switch (mutex_->Lock(&error)) {
        case platform::NamedMutex::LockOutcome::kOwned:
            return true;
        case platform::NamedMutex::LockOutcome::kAbandoned:
            vskLog(2, "Index writer lock acquired from an abandoned wait.");
            return true;
        default:
            vskLog(4, "Failed to acquire index writer lock. Error (%d)", static_cast<int>(error));
            return false;
    }
}

void vskWriterLock::Release() {
    if (!named_) {
        local_.unlock();
    } else if (mutex_) {
        mutex_->Unlock();
    }
}

vskResult vskPidTable::Add(vskShmemMapping* mapping, bool pidTracking, uint32_t openMode,
                           int32_t* slot, uint64_t* bindCounter, uint32_t* count) {
    *count = 0;
    *slot = -1;
    if (!pidTracking || mapping->Version() != 5 || !(mapping->Flags() & L::kFlagPidTracking))
        return vskResult_Success;
    uint32_t size = 0;
    uint8_t* table = mapping->PidTable(&size);
    if (!table) {
        if (!mapping->DeclaresPidTable()) return vskResult_Success;
        vskLog(4, "Detected invalid shared memory initialization.");
        return vskResult_NeedsRepair;
    }
    PidArrays a = Arrays(table, size);
    const uint32_t state = Get(table, kPidState);
    if (state != 1 && state != 2) {
        Set(table, kPidCapacity, a.capacity);
        Set(table, kModeCapacity, a.capacity);
        Set(table, kPidArrayDistance, 12);
        Set(table, kModeArrayDistance, a.capacity * 4 + 4);
        std::memset(a.pids, 0, a.capacity * 4);
        Set(table, kPidState, 1);
    } else if (state == 2) {
        Recover(table, a);
    }
    uint32_t free = a.capacity;
    for (uint32_t i = 0; i < a.capacity; ++i) {
        if (a.pids[i] == 0) {
            free = i;
            break;
        }
    }
    if (Get(table, kPidCount) >= a.capacity || free == a.capacity) {
        vskLog(4, "The maximum number of vesk process has been bound to the current container.");
        return vskResult_VeskLocked;
    }
    Set(table, kPidChangeSlot, free);
    Set(table, kPidState, 2);
    Set(table, kPidCount, Get(table, kPidCount) + 1);
    __atomic_store_n(&a.pids[free], platform::CurrentProcessId(), __ATOMIC_SEQ_CST);
    __atomic_store_n(&a.modes[free], openMode, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (openMode != 2) Set(table, kPidWriters, Get(table, kPidWriters) + 1);
    uint64_t* counter = reinterpret_cast<uint64_t*>(table + kPidBindCounter);
    const uint64_t bound = __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
    *slot = static_cast<int32_t>(free);
    __atomic_exchange_n(bindCounter, bound, __ATOMIC_SEQ_CST);
    Set(table, kPidState, 1);
    *count = Get(table, kPidCount);
    return vskResult_Success;
}

bool vskPidTable::Read(const vskShmemMapping& mapping, uint32_t* bound, uint32_t* writers,
                       uint64_t* bindCounter) {
    *bound = *writers = 0;
    *bindCounter = 0;
    uint32_t size = 0;
    uint8_t* table = mapping.PidTable(&size);
    if (!table || size < kPidArray) return false;
    *bound = __atomic_load_n(reinterpret_cast<uint32_t*>(table + kPidCount), __ATOMIC_SEQ_CST);
    *writers = __atomic_load_n(reinterpret_cast<uint32_t*>(table + kPidWriters), __ATOMIC_SEQ_CST);
    *bindCounter =
        __atomic_load_n(reinterpret_cast<uint64_t*>(table + kPidBindCounter), __ATOMIC_SEQ_CST);
    return true;
}

uint32_t vskPidTable::Remove(vskShmemMapping* mapping, bool pidTracking, uint32_t openMode,
                             int32_t* slot, vskWriterLock* lock) {
    if (!pidTracking || openMode == 2) return 0;
    if (!lock->Acquire()) return vskResult_VeskLocked;
    uint32_t answer = 0;
    uint32_t size = 0;
    uint8_t* table = mapping->PidTable(&size);
    if (table && *slot >= 0) {
        PidArrays a = Arrays(table, size);
        const uint32_t state = Get(table, kPidState);
        if (state == 2) Recover(table, a);
        if (state != 1 && state != 2) {
            answer = vskResult_UnspecifiedError;
        } else if (static_cast<uint32_t>(*slot) < a.capacity &&
                   a.pids[*slot] == platform::CurrentProcessId()) {
            const uint32_t s = static_cast<uint32_t>(*slot);
            Set(table, kPidChangeSlot, s);
            Set(table, kPidState, 2);
            __atomic_store_n(&a.pids[s], 0u, __ATOMIC_SEQ_CST);
            const uint32_t bound = Get(table, kPidCount);
            Set(table, kPidCount, bound ? bound - 1 : 0);
            if (a.modes[s] != 2) {
                const uint32_t writers = Get(table, kPidWriters);
                Set(table, kPidWriters, writers ? writers - 1 : 0);
            }
            Set(table, kPidState, 1);
            *slot = -1;
        } else {
            vskLog(4, "Trying to remove a pid for which we do not own.");
        }
    }
    lock->Release();
    return answer;
}

vskResult vskBindIndexControlBlock(const char* directory, uint32_t openMode,
                                   const vskStatsCallback* stats, vskShmemMapping* mapping) {
    for (int attempt = 0;; ++attempt) {
        bool retry = false;
        vskShmemBindOptions options;
        const vskResult r =
            vskShmemControlBlock::Bind(directory, openMode, stats, mapping, &retry, &options);
        if (r == vskResult_Success || !retry) return r;
        if (attempt == 2) {
            vskLog(4, "Another process is interfering with our ability to bind shared memory.");
            return vskResult_VeskLocked;
        }
        zcSleepNanoseconds(20000000);
        vskLog(3, "Retrying shared memory bind.");
    }
}

vskResult vskMakeIndexDirectory(const char* directory, std::string* out) {
    char path[kZcPathBufferSize];
    if (zcPathIsAbsolute(directory)) {
        zcPathNormalize(path, directory);
    } else {
        char current[kZcPathBufferSize];
        const int32_t error = zcGetCurrentDirectory(current);
        if (error != 0) {
            vskLog(4, "Failed to get current directory. Error (%u): %s",
                   static_cast<uint32_t>(error),
                   vskErrorText(static_cast<uint32_t>(error)).c_str());
            return vskResult_IOError;
        }
        zcPathJoin(path, current, directory);
    }
    *out = path;
    return vskResult_Success;
}

vskResult vskBindSharedIndexState(const char* directory, uint32_t openMode,
                                  const vskStatsCallback* stats, vskShmemMapping* block,
                                  vskWriterLock* lock, bool* lockReady) {
    const int32_t made = zcCreateDirectoryRecursive(directory);
    if (made != 0) {
        vskLog(4, "Failed to create index directory '%s'. Error (%u): %s", directory,
               static_cast<uint32_t>(made), vskErrorText(static_cast<uint32_t>(made)).c_str());
        return vskResultFromWin32(static_cast<uint32_t>(made));
    }
    const vskResult r = vskBindIndexControlBlock(directory, openMode, stats, block);
    if (r != vskResult_Success) return r;
    vskSetUpIndexWriterLock(lock, *block, openMode);
    *lockReady = true;
    if (!lock->Acquire()) {
        block->Unmap();
        return vskResult_VeskLocked;
    }
    return vskResult_Success;
}

void vskSetUpIndexWriterLock(vskWriterLock* lock, const vskShmemMapping& mapping,
                             uint32_t openMode) {
    if (openMode == 4 || openMode == 5) {
        lock->UseLocal();
        return;
    }
    if (lock->Create(reinterpret_cast<const char*>(mapping.header + L::kLockNameOffset))) return;
    zcAssertionInfo info(zcSourceLocation(__FILE__, __LINE__), "PANIC",
                         "Failed to create index mutex");
    info.Report();
    zcTerminateProcess();
}
