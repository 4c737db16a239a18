#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/file/file_system.h"
#include "core/file/preallocation.h"
#include "legacy/storage/bitfield.h"

// Partial files: local files filled block by block while they are already
// read. Beside the data each keeps a residency bitfield (one bit per block);
// a read succeeds only where every block is resident. Two forms exist: the
// single file (data, bitfield, 24-byte "ptv3" trailer) and the split form
// (data file plus a ".meta" side file starting with "PARTIAL1"). Both hold an
// exclusive ".lock" file beside the data file while they fill it; a second
// opener (another process or this one) works without writing residency.
namespace Korvalen::Storage {

// A range of a file; `blocks` is answered by AlignToBlocks.
struct Span {
    int64_t offset = 0;
    int64_t length = 0;
    uint32_t blocks = 0;
};

// Anything that can deliver bytes of a file; `sourceKind` tells which. The
// residency search asks every source in turn: one that knows nothing of
// residency keeps the defaults (trims nothing, measures nothing).
class StorageSource {
public:
    virtual ~StorageSource() = default;
    virtual bool Read(void* destination, int64_t offset, int64_t count) = 0;
    // Moves the span's start past its resident blocks; true when a missing
    // block stops it.
    virtual bool TrimResidentPrefix(Span&) { return false; }
    // Shortens the span to its leading run of missing blocks; true when
    // there is one.
    virtual bool MeasureMissingPrefix(Span&) { return false; }
    // Rounds the span out to whole blocks; answers the block count.
    virtual uint32_t AlignToBlocks(Span&) { return 0; }
    int32_t sourceKind = 0;
};

// Local stores of file data.
class BackingStore {
public:
    virtual ~BackingStore() = default;
};

constexpr int32_t kSourceKindPartialFile = 3;
constexpr uint32_t kPartialBlockSize = 0x4000;
constexpr uint32_t kPartialTrailerSize = 24;
constexpr uint32_t kPartialTrailerMagic = 0x33767470;  // "ptv3"
constexpr uint32_t kPartialTrailerVersion = 3;
constexpr uint32_t kPartialMetaHeaderSize = 24;
constexpr uint32_t kPartialDataOpenMode = 0x620F;
constexpr uint32_t kPartialMetaOpenMode = 0x20F;
constexpr uint32_t kPartialLockOpenMode = 0x403;
constexpr int32_t kPartialErrorSource = 22;
// Milliseconds of writing between two lazy residency writes, before the
// spread by the offset's low twelve bits.
constexpr uint64_t kPartialFlushInterval = 28000;
// A lock file whose last write is older than this many seconds is stale.
constexpr int64_t kPartialLockStaleSeconds = 50;

// Bytes of the blocks of one file written piecewise so far.
class PartialBlockTracker {
public:
    PartialBlockTracker(uint64_t size, uint32_t blockSize, const std::string& path);
    // Adds `bytes` to the block; true when the block is now whole.
    bool Track(uint32_t block, uint64_t bytes);
    // Moves the entries into the process-wide leftover table under the path.
    void SaveLeftovers();
    bool Empty() const { return written_.empty(); }

    // Empties the leftover table (the storage tracker does it when it goes).
    static void ClearLeftovers();

private:
    uint32_t blockSize_;
    uint64_t blockCount_;
    uint32_t lastBlockSize_;  // 0: the last block is full-sized
    std::map<uint32_t, uint64_t> written_;
    std::string path_;
};

// The data file's path as residency compares it: '/' turned to '\', at most
// 259 characters.
std::string PartialPathKey(const char* path);

class PartialFileBase : public BackingStore, public StorageSource {
public:
    struct Lock {
        Korvalen::File::FileRecord* file = nullptr;
        std::string path;
    };
    struct Locking {
        // The open lock file, or null (error 3 recorded) when another holds it.
        static Korvalen::File::FileRecord* CreateLockFile(const char* lockPath);
        // Deletes the lock file and closes it.
        static void ReleaseLockFile(Lock& lock);
        static void TouchLockFile(Lock& lock);
        // Missing, or not written for kPartialLockStaleSeconds.
        static bool IsStale(const Lock& lock);
    };

    ~PartialFileBase() override;

    bool Read(void* buffer, int64_t offset, int64_t count) override;
    bool TrimResidentPrefix(Span& span) override;
    bool MeasureMissingPrefix(Span& span) override;
    uint32_t AlignToBlocks(Span& span) override;
    virtual uint32_t GetBlockSize() { return blockSize_; }
    virtual uint64_t GetResidentBytes();
    virtual bool Write(const void* buffer, int64_t offset, int64_t count) = 0;
    virtual bool FlushResidency() = 0;
    virtual bool Close() = 0;
    virtual bool WriteAndMark(const void* buffer, int64_t offset, int64_t count);
    virtual void MarkResident(int64_t offset, int64_t count);
    virtual bool IsResident(int64_t offset, int64_t count);
    virtual uint64_t CountResidentBytes(int64_t offset, int64_t count);
    virtual bool MarkNotResident(int64_t offset, int64_t count);
    virtual bool IsComplete() { return __atomic_load_n(&complete_, __ATOMIC_ACQUIRE) != 0; }
    virtual bool IsUnlocked() { return lock_.file == nullptr; }
    virtual bool FindMissingSpan(int64_t offset, int64_t count, Span& out);
    virtual bool Matches(const char* path, uint64_t size, int32_t tag);
    virtual bool HasTag(int32_t tag) { return tag_ == tag; }
    virtual void OnBlocksChanged(uint32_t, uint32_t) {}

    uint64_t Size() const { return size_; }
    int32_t Tag() const { return tag_; }
    const Bitfield* Residency() const { return bitfield_; }

protected:
    PartialFileBase(uint64_t size, int32_t tag, Lock&& lock, const char* path);
    uint32_t BlockCount() const;
    // The first and last block of a non-empty range.
    uint32_t BlockOf(int64_t offset) const { return uint32_t(uint64_t(offset) / blockSize_); }
    bool ValidWrite(int64_t offset, int64_t count) const;
    // Whether [offset, offset + count) lies within the file (count >= 0).
    bool InFile(int64_t offset, int64_t count) const {
        return offset >= 0 && count >= 0 && uint64_t(offset) <= size_ &&
               uint64_t(count) <= size_ - uint64_t(offset);
    }
    void SetBlocks(uint32_t first, uint32_t last);
    void UpdateComplete();
    virtual Korvalen::File::FileRecord* DataFile() const = 0;

    uint64_t size_;
    uint32_t blockSize_ = kPartialBlockSize;
    int32_t tag_;
    Bitfield* bitfield_ = nullptr;
    uint8_t complete_ = 0;
    Lock lock_;
    PartialBlockTracker* tracker_ = nullptr;
    std::string pathKey_;
};

class PartialFile : public PartialFileBase {
public:
    ~PartialFile() override;
    bool Write(const void* buffer, int64_t offset, int64_t count) override;
    bool FlushResidency() override;
    bool Close() override;
    void OnBlocksChanged(uint32_t first, uint32_t last) override;

private:
    friend PartialFile* OpenPartialFile(const Korvalen::File::Stack&, const char*, uint64_t,
                                        int32_t, Korvalen::File::PreallocationRequest*);
    PartialFile(uint64_t size, int32_t tag, Korvalen::File::FileRecord* data, Lock&& lock,
                const Korvalen::File::PreallocationRequest* request);
    Korvalen::File::FileRecord* DataFile() const override { return data_; }
    // Reads and checks the trailer; true when it is accepted.
    bool AcceptTrailer();
    bool RebuildHeader();
    bool WriteBitfieldRange(uint32_t first, uint32_t last);
    void MakeMissingRunsSparse();
    uint64_t BitfieldBytes() const { return (uint64_t(BlockCount()) + 7) / 8; }

    Korvalen::File::FileRecord* data_;
    Korvalen::File::PreallocationRequest request_{};
    int32_t dirtyFirst_ = -1;
    int32_t dirtyLast_ = -1;
    uint64_t lastFlush_;
    uint8_t open_ = 1;
    uint8_t digestAtOpen_[16] = {};
    uint8_t validated_ = 0;
};

class SplitPartialFile : public PartialFileBase {
public:
    ~SplitPartialFile() override;
    bool Write(const void* buffer, int64_t offset, int64_t count) override;
    bool FlushResidency() override;
    bool Close() override;

private:
    friend SplitPartialFile* OpenSplitPartialFile(const Korvalen::File::Stack&, const char*,
                                                  uint64_t, int32_t,
                                                  Korvalen::File::PreallocationRequest*);
    SplitPartialFile(uint64_t size, int32_t tag, Korvalen::File::FileRecord* data,
                     Korvalen::File::FileRecord* meta, Lock&& lock, const char* path);
    Korvalen::File::FileRecord* DataFile() const override { return data_; }
    bool WriteMeta();

    Korvalen::File::FileRecord* data_;
    Korvalen::File::FileRecord* meta_;
};

// Open (or create) a partial file at `path` for a file of `size` bytes;
// null after the last retry. The request (may be null) reserves the disk.
PartialFile* OpenPartialFile(const Korvalen::File::Stack& stack, const char* path, uint64_t size,
                             int32_t tag, Korvalen::File::PreallocationRequest* request);
SplitPartialFile* OpenSplitPartialFile(const Korvalen::File::Stack& stack, const char* path,
                                       uint64_t size, int32_t tag,
                                       Korvalen::File::PreallocationRequest* request);

// The open routines sleep between attempts through this function (the
// milliseconds of the next delay); tests replace it to keep runs short.
using PartialRetrySleep = void (*)(uint32_t milliseconds);
void SetPartialRetrySleep(PartialRetrySleep sleep);

}  // namespace Korvalen::Storage
