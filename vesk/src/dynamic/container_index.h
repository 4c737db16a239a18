#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/zc/zc_hash_map.h"
#include "vesk/src/dynamic/flush_buckets.h"
#include "vesk/src/dynamic/free_space_table.h"
#include "vesk/src/dynamic/index_tables.h"
#include "vesk/src/dynamic/key_mapping_table.h"
#include "vesk/src/dynamic/shmem_control_block.h"
#include "vesk/src/result.h"
#include "vesk/src/stats.h"
#include "vesk/src/types.h"

// The index of a dynamic container: for every key (its first 9 bytes) the
// span of the container that holds its data and which parts are resident,
// in sixteen revision-7 key mapping tables (one per bucket) shared with every
// process bound to the directory through the control block. Every change runs
// under the writer lock, then the allocation lock, then bucket locks in
// ascending order. New keys get space from the process's free-space cache or
// the shared free-space table; a new archive starts with a segment header of
// sixteen generated keys stored one bucket after their natural one.

// Writes the segment header of an archive for its sixteen keys.
using vskSegmentHeaderWriter = vskResult (*)(void* userData, uint32_t archive,
                                             const uint8_t (*keys)[16]);

// A batch lookup's answer for one key (24 bytes).
struct vskLookupRecord {
    uint64_t archive;
    uint32_t position;
    uint32_t zero0;
    uint32_t residency;  // of the data after the 30-byte header: 1 none, 2 part, 3 all
    uint32_t zero1;
};
static_assert(sizeof(vskLookupRecord) == 24, "lookup records are 24 bytes");

// A batch reservation's answer for one key (40 bytes).
struct vskBatchResult {
    uint8_t key[16];
    vskSpan span;
    uint16_t flags;  // 0x0101: an existing reservation of that size with its header resident
    uint8_t zero[6];
};
static_assert(sizeof(vskBatchResult) == 40, "batch result records are 40 bytes");

// One key of ReserveKeys or UpdateResidencies and its answer.
struct vskKeyUpdate {
    const uint8_t* key = nullptr;
    uint32_t size = 0;  // ReserveKeys: the bytes to reserve
    vskSpan span{};     // ReserveKeys: the span reserved or found; UpdateResidencies: the span
    vskResult result = vskResult_Success;
};

using vskBatchNextKey = uint8_t (*)(void* userData, uint8_t* key, uint32_t* size);
using vskBatchResultCallback = void (*)(void* userData, const uint8_t* key,
                                        const vskBatchResult* result);

// The natural bucket of a key's first 9 bytes.
uint32_t vskBucketOf(const uint8_t* key);

class vskContainerIndex {
public:
    struct BindParams {
        const char* directory = nullptr;
        uint32_t openMode = 0;
        uint64_t maxContainerSize = 0;
        bool reclaimFreeSpace = false;
        vskSegmentHeaderWriter segmentWriter = nullptr;
        void* segmentWriterData = nullptr;
        zcHashMap<uint64_t>* frozen = nullptr;  // the caller's set, or null
        bool skipPidTracking = false;
    };

    vskContainerIndex(zcMemoryAllocator* allocator, const vskStatsCallback* stats);
    ~vskContainerIndex();
    vskContainerIndex(const vskContainerIndex&) = delete;
    vskContainerIndex& operator=(const vskContainerIndex&) = delete;

    vskResult Bind(const BindParams& params, uint32_t* boundProcesses);

    vskResult GetKeyMapping(const uint8_t* key, uint32_t bucketOffset, vskSpan* out);
    vskResult GetKeyMappingLocked(const uint8_t* key, uint32_t bucketOffset, vskSpan* out);
    vskResult UpdateResidency(const uint8_t* key, const vskSpan& span, bool resident);
    // UpdateResidency for several keys in one hold of the writer lock, each
    // answered in its item as the single call answers it. The answer for all
    // when the index takes no changes or the lock cannot be taken.
    vskResult UpdateResidencies(vskKeyUpdate* items, uint32_t count, bool resident);
    // Success when the key's span (relative to its start) is resident; the
    // key's whole span then goes to *keySpan when asked for.
    vskResult QuerySpanResidency(const uint8_t* key, const vskSpan& span,
                                 vskSpan* keySpan = nullptr);
    vskResult GetResidencySpans(const uint8_t* key, bool resident, vskSpan* out, uint32_t capacity,
                                uint32_t* count, const vskSpan& query);
    vskResult SetKeyMapping(const uint8_t* key, const vskSpan& span, bool resident);
    vskResult DeleteKey(const uint8_t* key, uint32_t bucketOffset, vskSpan* freed);
    vskResult DeleteKeys(const uint8_t (*keys)[16], uint32_t count, uint32_t bucketOffset);
    vskResult ScanKeys(uint8_t (*keys)[16], vskSpan* spans, uint32_t capacity, uint32_t* count,
                       bool locked);
    vskResult LookupKeys(const uint8_t (*keys)[16], uint32_t count, vskLookupRecord* records);
    vskResult FlushTables();
    vskResult RebuildFreeSpace();
    vskResult ValidateSpans(bool locked);

    // Space reservation and new segments.
    vskResult ReserveKey(const uint8_t* key, uint32_t size, vskSpan* out);
    // ReserveKey for several keys in one hold of the writer lock, each
    // answered in its item (with the span it reserved or found) as the single
    // call answers it; the answer for all when none can be reserved.
    vskResult ReserveKeys(vskKeyUpdate* items, uint32_t count);
    vskResult ReserveBatch(uint32_t count, vskBatchNextKey next, vskBatchResultCallback result,
                           void* userData);
    vskResult RelocateFrozenKey(const uint8_t* key, vskSpan* span, vskSpan* previous);
    vskResult AllocateSpace(uint32_t size, vskSpan* out);
    vskResult GenerateSegmentHeaderKeys(uint32_t archive, vskKey72* keys9, uint8_t (*keys16)[16]);

    // Forms for a caller that already holds the writer lock and the key's
    // bucket lock (the LRU manager's maintenance pass): no lock is taken.
    vskResult UpdateKeyMappingHeld(const uint8_t* key, uint32_t bucketOffset, uint8_t type,
                                   const vskSpan* span);
    vskResult DeleteKeyHeld(const uint8_t* key, uint32_t bucketOffset);
    // Brings a bucket's table up to the control block (its lock is held).
    vskResult RefreshHeld(uint32_t bucket) { return Refresh(bucket & 15); }
    // The free-space table rebuilt by a caller that holds the writer lock and
    // the allocation lock, in any mode that changes the index: an exclusive
    // compaction, or the LRU pass's incremental compaction while this process
    // is the only one bound.
    vskResult RebuildFreeSpaceHeld();
    vskResult GetResidencySpansHeld(const uint8_t* key, bool resident, vskSpan* out,
                                    uint32_t capacity, uint32_t* count, const vskSpan& query);

    bool IsBound() const { return bound_; }
    int32_t PidSlot() const { return pidSlot_; }
    bool SkipsPidTracking() const { return skipPidTracking_; }
    vskWriterLock& WriterLock() { return writerLock_; }
    std::shared_mutex& BucketLock(uint32_t bucket) { return bucketLocks_[bucket & 15]; }
    std::mutex& AllocationLock() { return allocationLock_; }
    uint32_t OpenMode() const { return openMode_; }
    uint64_t MaxContainerSize() const { return maxSize_; }
    const std::string& Directory() const { return directory_; }
    vskShmemMapping& ControlBlock() { return block_; }
    vskKeyMappingTable& Table(uint32_t bucket) { return tables_[bucket & 15]; }
    const zcHashMap<uint64_t>* Frozen() const { return frozen_; }

private:
    vskResult BindShared(uint32_t* boundProcesses, zcHashMap<uint64_t>* frozen);
    vskResult BindReadOnly();
    // Success, or the refusal (logged) for a maximum size beyond 1023 archives.
    vskResult CheckMaxSize(vskResult refusal) const;
    vskResult InitFreeSpace(zcHashMap<uint64_t>* frozen);
    vskResult Refresh(uint32_t bucket);
    // One key's step of ReserveKeys and UpdateResidencies, under the writer
    // lock.
    vskResult ReserveKeyWriterHeld(const uint8_t* key, uint32_t size, vskSpan* out);
    vskResult UpdateResidencyWriterHeld(const uint8_t* key, const vskSpan& span, bool resident);
    vskResult FlushBucket(uint32_t bucket);
    // Ends a batch of updates under the writer lock, no bucket lock held:
    // the early merge when one of them left its table nearly full.
    void MergeFilledTablesIfDue();
    vskResult UpdateKeyMapping(uint32_t bucket, const uint8_t* key, uint8_t type,
                               const vskSpan* span, vskSpan* freed);
    vskResult DeleteKeyLocked(const uint8_t* key, uint32_t bucketOffset);
    vskResult CreateSegment(uint32_t archive);
    vskResult InsertSegmentHeaderKeys(uint32_t archive, const vskKey72* keys, bool lock,
                                      bool flush);
    bool Changes() const { return openMode_ != 2; }
    bool Refreshes() const { return openMode_ == 0 || openMode_ == 1 || openMode_ == 3; }
    vskFreeSpaceTable FreeSpace() { return vskFreeSpaceTable(block_.freeSpaceTable); }

    zcMemoryAllocator* allocator_;
    const vskStatsCallback* stats_;
    bool bound_ = false;
    bool reclaim_ = false;
    std::string directory_;
    uint32_t openMode_ = 2;
    uint64_t maxSize_ = 0;
    vskSegmentHeaderWriter segmentWriter_ = nullptr;
    void* segmentWriterData_ = nullptr;
    bool skipPidTracking_ = false;
    std::mutex allocationLock_;
    vskShmemMapping block_;
    int32_t pidSlot_ = -1;
    uint64_t bindCounter_ = 0;
    vskWriterLock writerLock_;
    bool writerLockReady_ = false;
    vskIndexTables files_;
    vskKeyMappingTable tables_[16];
    vskFreeSpaceCache cache_;
    std::shared_mutex bucketLocks_[16];
    vskEarlyMerge earlyMerge_;
    zcHashMap<uint64_t>* frozen_ = nullptr;
};
