#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>

#include "core/zc/zc_hash_map.h"
#include "vesk/src/dynamic/flush_buckets.h"
#include "vesk/src/dynamic/index_tables.h"
#include "vesk/src/dynamic/shmem_control_block.h"
#include "vesk/src/key_mapping_table/key_mapping_table_v8.h"
#include "vesk/src/result.h"
#include "vesk/src/stats.h"

// The index of the loose-file containers (trie directory, residency): for
// every file of a loose install its 16-byte key, its size and which byte
// ranges are on disk, in sixteen revision-8 key mapping tables shared with
// every process bound to the directory. Every key's span is {0, file size}.
// Changes take the writer lock, then the key's bucket lock.

// The bucket of a 16-byte key: all bytes XORed, folded to 4 bits.
uint32_t vskKey128Bucket(const uint8_t* key);

class vskLooseContainerIndex {
public:
    vskLooseContainerIndex(zcMemoryAllocator* allocator, const vskStatsCallback* stats);
    ~vskLooseContainerIndex();
    vskLooseContainerIndex(const vskLooseContainerIndex&) = delete;
    vskLooseContainerIndex& operator=(const vskLooseContainerIndex&) = delete;

    vskResult Bind(const char* directory, uint32_t openMode);

    vskResult ReserveKey(const uint8_t* key, uint32_t sizeLow, uint32_t sizeHigh);
    vskResult GetKeyMapping(const uint8_t* key, vskSpan64* out);
    vskResult UpdateResidency(const uint8_t* key, const vskSpan64& span, bool resident);
    // Marks each key's span resident, as UpdateResidency does one, in one
    // hold of the writer lock; results[i] is the answer for keys[i].
    void MarkResidentMany(const uint8_t (*keys)[16], const vskSpan64* spans, uint32_t count,
                          vskResult* results);
    vskResult QueryResidency(const uint8_t* key, const vskSpan64& span);
    vskResult GetResidencySpans(const uint8_t* key, bool resident, vskSpan64* out,
                                uint32_t capacity, uint32_t* count, const vskSpan64& query);
    vskResult DeleteKeys(const uint8_t (*keys)[16], uint32_t count);
    vskResult ScanKeys(uint8_t (*keys)[16], vskSpan64* spans, uint32_t capacity, uint32_t* count);
    vskResult FlushTables();

    bool IsBound() const { return bound_; }
    uint32_t OpenMode() const { return openMode_; }
    const std::string& Directory() const { return directory_; }
    uint32_t SequenceOf(uint32_t bucket) { return files_.At(bucket).sequence; }
    bool TableFailed(uint32_t bucket) const { return failedTables_.Find(bucket) != nullptr; }

private:
    vskResult BindShared();
    vskResult RefreshTable(uint32_t bucket);
    // A residency change of the key under the writer lock the caller holds:
    // its bucket locked and refreshed, then the update.
    vskResult UpdateKeyHeld(const uint8_t* key, uint8_t type, const vskSpan64& span);
    vskResult UpdateKey(uint32_t bucket, const uint8_t* key, uint8_t type, const vskSpan64* span,
                        vskSpan64* previous);
    vskResult FlushTable(uint32_t bucket);
    // Ends a batch of updates under the writer lock, no bucket lock held:
    // the early merge when one of them left its table nearly full.
    void MergeFilledTablesIfDue();
    vskResult FlushTableWithDeletes(uint32_t bucket, const vskKey128* keys, uint32_t count);
    vskResult DeleteKeysBatched(const uint8_t (*keys)[16], uint32_t count);
    void CheckOwnerValue();
    bool Refreshes() const { return openMode_ == 0 || openMode_ == 1 || openMode_ == 3; }

    zcMemoryAllocator* allocator_;
    const vskStatsCallback* stats_;
    bool bound_ = false;
    std::string directory_;
    uint32_t openMode_ = 0;
    vskShmemMapping block_;
    vskWriterLock writerLock_;
    bool lockReady_ = false;
    vskIndexTables files_;
    vskKeyMappingTableV8 tables_[16];
    std::shared_mutex bucketLocks_[16];
    vskEarlyMerge earlyMerge_;
    zcHashMap<uint32_t> failedTables_;
};
