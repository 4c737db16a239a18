/*
 * Records which keys a loose-file container holds, their sizes and their resident ranges, spread
 * over 16 mapping tables by a hash of the key. Calls that change keys take the writer lock and
 * then the bucket lock; lookups take the bucket lock alone, and both bring the table up to date
 * before using it. Changes gather in a table and reach its file by a flush: when an update no
 * longer goes in, when an early merge is due, on FlushTables or at destruction. Bind has to
 * succeed first, and mode 2 is read-only, without the shared block.
 */
#include "vesk/src/loose/loose_container_index.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/zc/zc_clock.h"
#include "core/zc/zc_directory.h"
#include "core/zc/zc_fatal.h"
#include "core/zc/zc_hex.h"
#include "core/zc/zc_path.h"
#include "core/zc/zc_system_error.h"
#include "vesk/src/dynamic/flush_buckets.h"
#include "vesk/src/log.h"

namespace {

// From this many keys on, DeleteKeys rewrites the affected tables instead of entering one deletion
// per key: 9999 keys go one by one, 10000 as a batch.
constexpr uint32_t kBatchDeletion = 10000;
constexpr uint64_t kLooseOwnerValue = ~uint64_t{0};

vskKey128 Key128(const uint8_t* key) {
    vskKey128 k;
    std::memcpy(k.bytes, key, 16);
    return k;
}

}  // namespace

// XORs the sixteen bytes into one, then its two halves into four bits. For the key 5a 01 02 up to
// 0f, the bytes 01 to 0f cancel out, 0x5a is left, and 5 ^ a gives bucket 15. The result decides
// which table holds a key, so another formula would miss the keys of existing containers.
uint32_t vskKey128Bucket(const uint8_t* key) {
    uint8_t x = 0;
    for (int i = 0; i < 16; ++i) x ^= key[i];
    return (x ^ (x >> 4)) & 15;
}

vskLooseContainerIndex::vskLooseContainerIndex(zcMemoryAllocator* allocator,
                                               const vskStatsCallback* stats)
    : allocator_(allocator ? allocator : zcGetDefaultAllocator()),
      stats_(stats),
      failedTables_(allocator_) {
    for (auto& t : tables_) {
        t.allocator = allocator_;
        t.stats = stats;
    }
}

// The flush comes before the unbinding and unmapping because it writes from the tables and uses
// the sequence numbers in the shared block. Its failure can merely be logged here; a caller that
// needs the result calls FlushTables first.
vskLooseContainerIndex::~vskLooseContainerIndex() {
    if (bound_) {
        const vskResult r = FlushTables();
        if (r != vskResult_Success)
            vskLog(4, "Failed to flush key mapping tables during shutdown. Error (%u): %s",
                   static_cast<uint32_t>(r), vskResultToString(r));
    }
    for (auto& t : tables_) t.Unbind();
    block_.Unmap();
}

void vskLooseContainerIndex::CheckOwnerValue() {
    if (tables_[0].OwnerValue() != kLooseOwnerValue)
        vskLog(3, "Container size mismatch detected: are you sure this is a loose file container?");
}

vskResult vskLooseContainerIndex::Bind(const char* directory, uint32_t openMode) {
    const vskResult made = vskMakeIndexDirectory(directory, &directory_);
    if (made != vskResult_Success) return made;
    const bool known =
        openMode == 0 || openMode == 1 || openMode == 3 || openMode == 4 || openMode == 5;
    // An unknown mode falls back to 2, the read-only one, so it cannot change the container.
    openMode_ = known ? openMode : 2;
    failedTables_.Clear();
    vskResult r;
    if (openMode_ == 2) {
        uint32_t sequences[16] = {};  // a private, zero-filled header
        r = files_.Bind(directory_.c_str(), 2, sequences);
        for (uint32_t b = 0; r == vskResult_Success && b < 16; ++b) {
            r = tables_[b].Bind(&files_.At(b).file, 2, b, 0);
            if (r != vskResult_Success) vskLog(4, "Failed to bind read-only mapping table `%u`", b);
        }
        if (r == vskResult_Success) CheckOwnerValue();
    } else {
        r = BindShared();
    }
    bound_ = r == vskResult_Success;
    return r;
}

// The writer lock is held from vskBindSharedIndexState until the tables are bound, so that no
// other writer changes their files in between. It is then released whether the tables were bound
// or not.
vskResult vskLooseContainerIndex::BindShared() {
    const vskResult bound = vskBindSharedIndexState(directory_.c_str(), openMode_, stats_, &block_,
                                                    &writerLock_, &lockReady_);
    if (bound != vskResult_Success) return bound;
    vskResult r = files_.Bind(directory_.c_str(), openMode_, block_.SequenceNumber(0));
    if (r == vskResult_Success) {
        // The loop goes on after a failure so that failedTables_ gets each table that did not
        // bind, while one result is kept by rank: IOError, DiskFull, NeedsRepair in turn end as
        // NeedsRepair, and a DiskFull after that changes nothing.
        vskResult combined = vskResult_Success;
        for (uint32_t b = 0; b < 16; ++b) {
            const vskResult t = tables_[b].Bind(&files_.At(b).file, openMode_, b, kLooseOwnerValue);
            if (t == vskResult_Success) continue;
            vskLog(4, "Failed to bind mapping table `%u`", b);
            failedTables_.Insert(b);
            // NeedsRepair over DiskFull over the first failure; Canceled gives way.
            if (t == vskResult_NeedsRepair || combined == vskResult_Success ||
                combined == vskResult_Canceled ||
                (t == vskResult_DiskFull && combined != vskResult_NeedsRepair))
                combined = t;
        }
        r = combined;
        if (failedTables_.Count() == 0) CheckOwnerValue();
    }
    writerLock_.Release();
    // Undoes a partial bind: the tables that did bind are released too, together with the block.
    if (r != vskResult_Success) {
        for (auto& t : tables_) t.Unbind();
        block_.Unmap();
    }
    return r;
}

// Passes on the bucket's current sequence number, which other users of the shared block may have
// moved. The caller must hold the bucket lock exclusively, even for a lookup, because the table
// itself may change here.
vskResult vskLooseContainerIndex::RefreshTable(uint32_t bucket) {
    if (!Refreshes()) return vskResult_Success;
    return files_.Refresh(bucket, __atomic_load_n(block_.SequenceNumber(bucket), __ATOMIC_SEQ_CST),
                          &tables_[bucket], kLooseOwnerValue);
}

vskResult vskLooseContainerIndex::FlushTable(uint32_t bucket) {
    vskKeyMappingTableV8& t = tables_[bucket];
    return files_.Flush(bucket, &t, t.OwnerValue(), block_.SequenceNumber(bucket), false,
                        [&](zcFile* target) { return t.WriteMerged(target); });
}

// Drops the keys in the same rewrite that merges the pending updates. The keys must belong to this
// bucket; DeleteKeysBatched passes them in ascending byte order.
vskResult vskLooseContainerIndex::FlushTableWithDeletes(uint32_t bucket, const vskKey128* keys,
                                                        uint32_t count) {
    if (count == 0) return FlushTable(bucket);
    vskKeyMappingTableV8& t = tables_[bucket];
    return files_.Flush(
        bucket, &t, t.OwnerValue(), block_.SequenceNumber(bucket), true,
        [&](zcFile* target) { return t.WriteMergedWithDeletes(target, keys, count); });
}

// Expects the bucket to be locked and refreshed. Canceled is the table's sign that it must be
// flushed first, so the update is tried once more after a flush; a second Canceled goes back to
// the caller as an error.
vskResult vskLooseContainerIndex::UpdateKey(uint32_t bucket, const uint8_t* key, uint8_t type,
                                            const vskSpan64* span, vskSpan64* previous) {
    const vskKey128 k = Key128(key);
    vskResult r = tables_[bucket].Update(k, type, span, previous);
    if (r == vskResult_Canceled) {
        r = FlushTable(bucket);
        if (r != vskResult_Success) {
            vskLog(4, "Failed to flush table '%u' during update.", bucket);
            return r;
        }
        r = tables_[bucket].Update(k, type, span, previous);
    }
    if (r == vskResult_Success) earlyMerge_.Note(tables_[bucket]);
    // Deleting a key that is not there counts as done and is not logged, so a deletion can be
    // repeated and a list may name a key twice.
    if (type == vskKeyUpdateType_Delete && r == vskResult_NotReserved) return vskResult_Success;
    if (r != vskResult_Success) {
        char hex[33];
        zcKeyToHexString(hex, key);
        vskLog(4, "Failed to update key mapping for key '%s' to update type %u. Error (%u): %s",
               hex, static_cast<uint32_t>(type), static_cast<uint32_t>(r), vskResultToString(r));
    }
    return r;
}

// Repeating a reservation with the same size succeeds without an update; another size answers
// FileExists. The size comes in two halves: high 1 and low 5 make 4294967301.
vskResult vskLooseContainerIndex::ReserveKey(const uint8_t* key, uint32_t sizeLow,
                                             uint32_t sizeHigh) {
    if (openMode_ == 2 || openMode_ == 4) return vskResult_Unsupported;
    // The tables' flushes run once the locks below are released.
    vskKmtFlushScope flushes;
    vskWriterHold writer(&writerLock_);
    if (!writer.Held()) return vskResult_VeskLocked;
    const uint32_t b = vskKey128Bucket(key);
    std::unique_lock<std::shared_mutex> hold(bucketLocks_[b]);
    vskResult r = RefreshTable(b);
    if (r != vskResult_Success) return r;
    const uint64_t size = (uint64_t{sizeHigh} << 32) | sizeLow;
    vskSpan64 existing{};
    if (tables_[b].GetKeyMapping(Key128(key), &existing) == vskResult_Success)
        return existing.size == size ? vskResult_Success : vskResult_FileExists;
    const vskSpan64 span{0, size};
    r = UpdateKey(b, key, vskKeyUpdateType_InsertReserved, &span, nullptr);
    // The early merge works with the bucket locks itself, and a thread cannot lock a
    // std::shared_mutex it already holds, so this one has to go first. The writer lock stays held.
    hold.unlock();
    MergeFilledTablesIfDue();
    return r;
}

vskResult vskLooseContainerIndex::GetKeyMapping(const uint8_t* key, vskSpan64* out) {
    const uint32_t b = vskKey128Bucket(key);
    std::unique_lock<std::shared_mutex> hold(bucketLocks_[b]);
    vskResult r = RefreshTable(b);
    if (r != vskResult_Success) return r;
    return tables_[b].GetKeyMapping(Key128(key), out);
}

// Changes one key and does not run an early merge that has become due; that is left to a later
// ReserveKey or MarkResidentMany.
vskResult vskLooseContainerIndex::UpdateResidency(const uint8_t* key, const vskSpan64& span,
                                                  bool resident) {
    if (openMode_ == 2) return vskResult_Unsupported;
    // The tables' flushes run once the locks below are released.
    vskKmtFlushScope flushes;
    vskWriterHold writer(&writerLock_);
    if (!writer.Held()) return vskResult_VeskLocked;
    return UpdateKeyHeld(
        key, resident ? vskKeyUpdateType_MarkResident : vskKeyUpdateType_MarkNonResident, span);
}

// `results[i]` belongs to `keys[i]`, and a failure does not stop the keys after it, so the caller
// has to look at every entry. The writer lock is taken once for the whole list, and the early
// merge waits until the last key is done.
void vskLooseContainerIndex::MarkResidentMany(const uint8_t (*keys)[16], const vskSpan64* spans,
                                              uint32_t count, vskResult* results) {
    if (count == 0) return;
    if (openMode_ == 2) {
        std::fill(results, results + count, vskResult_Unsupported);
        return;
    }
    // The tables' flushes run once the locks below are released.
    vskKmtFlushScope flushes;
    vskWriterHold writer(&writerLock_);
    if (!writer.Held()) {
        std::fill(results, results + count, vskResult_VeskLocked);
        return;
    }
    for (uint32_t i = 0; i < count; ++i)
        results[i] = UpdateKeyHeld(keys[i], vskKeyUpdateType_MarkResident, spans[i]);
    MergeFilledTablesIfDue();
}

void vskLooseContainerIndex::MergeFilledTablesIfDue() {
    earlyMerge_.RunIfDue(
        bucketLocks_, tables_, [this](uint32_t b) { return RefreshTable(b); },
        [this](uint32_t b) { return FlushTable(b); });
}

// The lock already held is the writer lock. The bucket lock is taken here for one key at a time,
// so lookups can get in between the keys of a long list.
vskResult vskLooseContainerIndex::UpdateKeyHeld(const uint8_t* key, uint8_t type,
                                                const vskSpan64& span) {
    const uint32_t b = vskKey128Bucket(key);
    std::unique_lock<std::shared_mutex> hold(bucketLocks_[b]);
    const vskResult r = RefreshTable(b);
    if (r != vskResult_Success) return r;
    return UpdateKey(b, key, type, &span, nullptr);
}

vskResult vskLooseContainerIndex::QueryResidency(const uint8_t* key, const vskSpan64& span) {
    const uint32_t b = vskKey128Bucket(key);
    std::unique_lock<std::shared_mutex> hold(bucketLocks_[b]);
    vskResult r = RefreshTable(b);
    if (r != vskResult_Success) return r;
    return tables_[b].QuerySpanResidency(Key128(key), span);
}

vskResult vskLooseContainerIndex::GetResidencySpans(const uint8_t* key, bool resident,
                                                    vskSpan64* out, uint32_t capacity,
                                                    uint32_t* count, const vskSpan64& query) {
    const uint32_t b = vskKey128Bucket(key);
    std::unique_lock<std::shared_mutex> hold(bucketLocks_[b]);
    vskResult r = RefreshTable(b);
    if (r != vskResult_Success) return r;
    return tables_[b].GetResidencySpans(Key128(key), resident, out, capacity, count, query);
}

vskResult vskLooseContainerIndex::DeleteKeys(const uint8_t (*keys)[16], uint32_t count) {
    if (count == 0) return vskResult_Success;
    if (openMode_ == 2) return vskResult_Unsupported;
    if (count >= kBatchDeletion) return DeleteKeysBatched(keys, count);
    // The tables' flushes run once the locks below are released.
    vskKmtFlushScope flushes;
    vskWriterHold outer(&writerLock_);
    if (!outer.Held()) return vskResult_VeskLocked;
    // Stops at the first failure; the keys before it stay deleted.
    for (uint32_t i = 0; i < count; ++i) {
        vskWriterHold inner(&writerLock_);
        if (!inner.Held()) return vskResult_VeskLocked;
        const uint32_t b = vskKey128Bucket(keys[i]);
        std::unique_lock<std::shared_mutex> hold(bucketLocks_[b]);
        vskResult r = RefreshTable(b);
        if (r == vskResult_Success)
            r = UpdateKey(b, keys[i], vskKeyUpdateType_Delete, nullptr, nullptr);
        if (r != vskResult_Success) return r;
    }
    return vskResult_Success;
}

// The tables are locked in ascending order and refreshed before the first one is rewritten, so a
// failed refresh leaves all keys in place. A failed rewrite does not: the buckets already done
// keep their deletions.
vskResult vskLooseContainerIndex::DeleteKeysBatched(const uint8_t (*keys)[16], uint32_t count) {
    if (openMode_ == 2 || openMode_ == 4) return vskResult_Unsupported;
    vskWriterHold writer(&writerLock_);
    if (!writer.Held()) return vskResult_VeskLocked;
    uint32_t taken = 0;
    vskResult r = vskResult_Success;
    for (; taken < 16; ++taken) {
        bucketLocks_[taken].lock();
        r = RefreshTable(taken);
        if (r != vskResult_Success) {
            // Counts the bucket whose refresh failed, since its lock is already taken: a failure
            // at bucket 3 makes `taken` 4, and the last loop unlocks 0 to 3.
            ++taken;
            break;
        }
    }
    if (r == vskResult_Success) {
        std::vector<vskKey128> lists[16];
        for (auto& l : lists) l.reserve(std::max<uint32_t>(8, count / 16 + count / 10));
        for (uint32_t i = 0; i < count; ++i)
            lists[vskKey128Bucket(keys[i])].push_back(Key128(keys[i]));
        for (uint32_t b = 0; b < 16 && r == vskResult_Success; ++b) {
            auto& l = lists[b];
            if (l.empty()) continue;
            std::sort(l.begin(), l.end(), [](const vskKey128& x, const vskKey128& y) {
                return std::memcmp(x.bytes, y.bytes, 16) < 0;
            });
            r = FlushTableWithDeletes(b, l.data(), static_cast<uint32_t>(l.size()));
        }
    }
    for (uint32_t b = 0; b < taken; ++b) bucketLocks_[b].unlock();
    return r;
}

// `count` ends as the number of keys found, not copied: 5 keys with a capacity of 2 fill two
// entries and answer 5. Either array may be null, so a call with capacity 0 just counts. The
// buckets are locked one after the other, so the result is no snapshot if keys change meanwhile.
vskResult vskLooseContainerIndex::ScanKeys(uint8_t (*keys)[16], vskSpan64* spans, uint32_t capacity,
                                           uint32_t* count) {
    *count = 0;
    struct Collect {
        uint8_t (*keys)[16];
        vskSpan64* spans;
        uint32_t capacity;
        uint32_t* count;
    } collect{keys, spans, capacity, count};
    auto collector = [](void* user, const uint8_t* key, const vskSpan64* span, uint32_t,
                        const vskSpan64*, uint32_t) {
        auto* c = static_cast<Collect*>(user);
        if (*c->count < c->capacity) {
            if (c->keys) std::memcpy(c->keys[*c->count], key, 16);
            if (c->spans) c->spans[*c->count] = *span;
        }
        ++*c->count;
        return true;
    };
    for (uint32_t b = 0; b < 16; ++b) {
        std::unique_lock<std::shared_mutex> hold(bucketLocks_[b]);
        vskResult r = RefreshTable(b);
        if (r == vskResult_Success) r = tables_[b].ForEachKey(collector, &collect, 0, true);
        if (r != vskResult_Success) return r;
    }
    return vskResult_Success;
}

// Success in mode 2 lets the destructor call this whatever the mode. The writer lock comes before
// the bucket locks, as in the other changing calls; the reverse order could deadlock with one of
// them.
vskResult vskLooseContainerIndex::FlushTables() {
    if (openMode_ == 2) return vskResult_Success;
    vskWriterHold writer(&writerLock_);
    if (!writer.Held()) return vskResult_VeskLocked;
    // As the dynamic index: up to date in bucket order, then the buckets
    // with updates flush side by side.
    vskAllBuckets buckets(bucketLocks_);
    return vskRefreshThenFlushBuckets([this](uint32_t b) { return RefreshTable(b); },
                                      [this](uint32_t b) { return tables_[b].HasUpdates(); },
                                      [this](uint32_t b) { return FlushTable(b); });
}
