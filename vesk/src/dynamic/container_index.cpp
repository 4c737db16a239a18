/*
 * Maps 9-byte keys to spans of container space, using sixteen file-backed tables picked by a hash
 * of the key, and hands out the free space those spans come from. Bind opens the files and,
 * outside the read-only mode 2, a shared block whose sequence numbers tell Refresh which version
 * of a table is current. A typical change takes writerLock_, then the bucket's lock, refreshes
 * that table and goes through UpdateKeyMapping. Space comes from cache_ or the shared free-space
 * table under allocationLock_, and each new 1 GiB archive first receives sixteen header keys.
 * Methods whose names end in Held or Locked leave some or all of that locking to their caller.
 */
#include "vesk/src/dynamic/container_index.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "core/zc/zc_clock.h"
#include "core/zc/zc_directory.h"
#include "core/zc/zc_fatal.h"
#include "core/zc/zc_hex.h"
#include "core/zc/zc_md5.h"
#include "core/zc/zc_path.h"
#include "core/zc/zc_system_error.h"
#include "core/zc/zc_thread.h"
#include "vesk/src/dynamic/flush_buckets.h"
#include "vesk/src/dynamic_storage.h"
#include "vesk/src/log.h"

namespace {

// Answers every item of a batch with one refusal.
vskResult AnswerAll(vskKeyUpdate* items, uint32_t count, vskResult r) {
    for (uint32_t i = 0; i < count; ++i) items[i].result = r;
    return r;
}

// An archive covers 1 GiB, so a container offset splits into an archive number (offset >> 30) and
// a position inside it (the low 30 bits).
constexpr uint64_t kArchive = uint64_t{1} << 30;
constexpr uint32_t kHeader = kVskReconstructionHeaderSize;
// From this many keys on, DeleteKeys rewrites whole tables in one merge each instead of updating
// key by key.
constexpr uint32_t kBatchDeletion = 10000;
constexpr uint32_t kAllOnes32 = 0xFFFFFFFFu;

// Only the first 9 bytes of a key take part in the index, so two 16-byte keys that differ later
// than that are the same entry.
vskKey72 Key72(const uint8_t* key) {
    vskKey72 k;
    std::memcpy(k.bytes, key, 9);
    return k;
}

// Packed form in which InitFreeSpace passes used space to the free-space table: five bytes of
// offset, then four of size, with no padding.
struct SpanRecord {
    uint8_t bytes[9];
};

// The offset is written high byte first, so comparing records bytewise orders them by offset; the
// size keeps the machine's own byte order. Archive 1 starts at 0x40000000 and gives the offset
// bytes 00 40 00 00 00. Five bytes hold 40 bits, so an offset has to stay below 1 TiB.
SpanRecord MakeSpanRecord(uint64_t offset, uint32_t size) {
    SpanRecord r;
    for (int i = 0; i < 5; ++i) r.bytes[i] = static_cast<uint8_t>(offset >> (8 * (4 - i)));
    std::memcpy(r.bytes + 5, &size, 4);
    return r;
}

}  // namespace

// XORs the nine key bytes together and folds the high half of the result onto the low half. If the
// XOR is 0xA7, then 0xA7 ^ 0x0A is 0xAD, and its low four bits give bucket 13. Entries are filed
// by this value, so changing the formula would make existing files unreadable by key.
uint32_t vskBucketOf(const uint8_t* key) {
    uint8_t x = 0;
    for (int i = 0; i < 9; ++i) x ^= key[i];
    return (x ^ (x >> 4)) & 15;
}

// A null allocator is replaced by the default one. cache_ is built from the member allocator_
// rather than the parameter, so allocator_ must stay declared before cache_ in the class.
vskContainerIndex::vskContainerIndex(zcMemoryAllocator* allocator, const vskStatsCallback* stats)
    : allocator_(allocator ? allocator : zcGetDefaultAllocator()),
      stats_(stats),
      cache_(allocator_, stats) {
    for (vskKeyMappingTable& t : tables_) {
        t.allocator = allocator_;
        t.stats = stats;
    }
}

// Pending updates live in the tables until flushed, so a bound index writes them out before it
// gives up its place in the pid table. Errors can only be logged here. The tables are unbound
// before the shared block is unmapped, and an index that failed to bind skips straight to that
// part.
vskContainerIndex::~vskContainerIndex() {
    if (bound_) {
        vskResult r = FlushTables();
        if (r != vskResult_Success)
            vskLog(4, "Failed to flush key mapping tables during shutdown. Error (%u): %s",
                   static_cast<uint32_t>(r), vskResultToString(r));
        const uint32_t removed =
            vskPidTable::Remove(&block_, !skipPidTracking_, openMode_, &pidSlot_, &writerLock_);
        if (removed != 0)
            vskLog(
                4,
                "Failed to remove ourself from the pid tracking table on shutdown. Error (%u): %s",
                removed, vskResultToString(removed));
    }
    for (vskKeyMappingTable& t : tables_) t.Unbind();
    block_.Unmap();
    cache_.Shutdown();
}

// The parameters are stored before either bind path runs, because both read them from the members.
// bound_ becomes true only on success, which is what makes the destructor flush.
vskResult vskContainerIndex::Bind(const BindParams& p, uint32_t* boundProcesses) {
    if (boundProcesses) *boundProcesses = 0;
    const vskResult made = vskMakeIndexDirectory(p.directory, &directory_);
    if (made != vskResult_Success) return made;
    openMode_ = p.openMode;
    maxSize_ = p.maxContainerSize;
    reclaim_ = p.reclaimFreeSpace;
    skipPidTracking_ = p.skipPidTracking;
    segmentWriter_ = p.segmentWriter;
    segmentWriterData_ = p.segmentWriterData;
    vskResult r = openMode_ == 2 ? BindReadOnly() : BindShared(boundProcesses, p.frozen);
    bound_ = r == vskResult_Success;
    return r;
}

// Works without the shared block: there is no writer lock, no pid entry and no free-space table in
// this mode. A table that fails to bind ends the loop at once and leaves earlier ones bound for
// the destructor to unbind.
vskResult vskContainerIndex::BindReadOnly() {
    uint32_t sequences[16] = {};  // a zero-filled stand-alone header: the scan runs
    vskResult r = files_.Bind(directory_.c_str(), 2, sequences);
    if (r != vskResult_Success) return r;
    for (uint32_t j = 0; j < 16; ++j) {
        r = tables_[j].Bind(&files_.At(j).file, 2, j, 0);
        if (r != vskResult_Success) {
            vskLog(4, "Failed to bind read-only mapping table `%u`", j);
            return r;
        }
    }
    // The size stored in table 0 replaces the one passed to Bind, so the container keeps the limit
    // recorded in its own file.
    maxSize_ = tables_[0].OwnerValue();
    return CheckMaxSize(vskResult_NeedsRepair);
}

// Bucket 0's table keeps the maximum container size; one beyond the archive
// range would hand out space in archives that cannot exist.
vskResult vskContainerIndex::CheckMaxSize(vskResult refusal) const {
    // kVskMaxArchives is widened before the shift because a count of archives times 1 GiB does not
    // fit 32 bits once it reaches 4. A size exactly at the limit is accepted.
    if (maxSize_ <= uint64_t{kVskMaxArchives} << 30) return vskResult_Success;
    vskLog(4, "Invalid maximum container size '%llu' detected.",
           static_cast<unsigned long long>(maxSize_));
    return refusal;
}

// vskBindSharedIndexState leaves writerLock_ held on success, so the files, the tables, the free
// space and the pid entry are all set up under one hold. Past the first return each path reaches
// the Release below, and a failure then unbinds the tables and unmaps the block.
vskResult vskContainerIndex::BindShared(uint32_t* boundProcesses, zcHashMap<uint64_t>* frozen) {
    vskResult r = vskBindSharedIndexState(directory_.c_str(), openMode_, stats_, &block_,
                                          &writerLock_, &writerLockReady_);
    if (r != vskResult_Success) return r;
    r = files_.Bind(directory_.c_str(), openMode_, block_.SequenceNumber(0));
    // The loop condition tests r first, so a failed files_.Bind or a failed table stops further
    // binding and the error falls through to the cleanup.
    for (uint32_t j = 0; r == vskResult_Success && j < 16; ++j) {
        r = tables_[j].Bind(&files_.At(j).file, openMode_, j, maxSize_);
        if (r != vskResult_Success) vskLog(4, "Failed to bind mapping table `%u`", j);
    }
    if (r == vskResult_Success) {
        maxSize_ = tables_[0].OwnerValue();
        r = CheckMaxSize(vskResult_NeedsRepair);
    }
    if (r == vskResult_Success) {
        // Mode 4 neither builds the free-space table nor enters the pid table here; boundProcesses
        // then keeps the 0 that Bind wrote.
        if (openMode_ != 4) {
            r = InitFreeSpace(frozen);
            uint32_t count = 0;
            if (r == vskResult_Success)
                r = vskPidTable::Add(&block_, !skipPidTracking_, openMode_, &pidSlot_,
                                     &bindCounter_, &count);
            if (boundProcesses) *boundProcesses = count;
        }
    }
    writerLock_.Release();
    if (r != vskResult_Success) {
        for (vskKeyMappingTable& t : tables_) t.Unbind();
        block_.Unmap();
    }
    return r;
}

// Fills the shared free-space table from the keys when nobody has done so, and works out which
// archives are frozen. With a frozen map, any archive that holds a key counts as used in full;
// without one, only the spans of the keys do. The key walk is skipped when the table is already
// built and no frozen map was given.
vskResult vskContainerIndex::InitFreeSpace(zcHashMap<uint64_t>* frozen) {
    vskFreeSpaceTable table = FreeSpace();
    const uint32_t state = table.State();
    // States 1 and 2 both count as already built. A later process then leaves the shared table
    // alone and at most collects its own frozen archives.
    const bool build = state != 1 && state != 2;
    zcHashMap<uint64_t> incomplete(allocator_);
    std::vector<SpanRecord> spans;
    // Carries the locals into visit, which has no captures because ForEachKey takes a plain
    // callback with a user pointer.
    struct Walk {
        std::vector<SpanRecord>* spans;
        zcHashMap<uint64_t>* frozen;
        zcHashMap<uint64_t>* incomplete;
        bool build;
    } walk{&spans, frozen, &incomplete, build};
    auto visit = [](void* user, const uint8_t*, const vskSpan* key, uint32_t, const vskSpan*,
                    uint32_t dataLevel) {
        auto* w = static_cast<Walk*>(user);
        // Without a frozen map the walk runs only for a build, so the build flag needs no test
        // here.
        if (!w->frozen) {
            // The whole span, its reconstruction header included, is in use.
            w->spans->push_back(MakeSpanRecord(key->offset, key->size));
            return true;
        }
        const uint64_t archive = key->offset >> 30;
        // One key that is not fully resident is enough to keep its archive out of the frozen set.
        // This is noted before the duplicate check below, since that check returns early for the
        // second and later keys of an archive.
        if (dataLevel != vskResidencyLevel_FullyResident) w->incomplete->Insert(archive);
        if (w->frozen->Find(archive)) return true;
        // The whole archive is recorded once, when its first key is met. A key at offset
        // 0x80000100 lies in archive 2 and yields the record {0x80000000, 0x40000000}.
        if (w->build) w->spans->push_back(MakeSpanRecord(archive * kArchive, kArchive));
        w->frozen->Insert(archive);
        return true;
    };
    if (build || frozen) {
        for (vskKeyMappingTable& t : tables_) {
            const vskResult r = t.ForEachKey(visit, &walk, kHeader, false);
            if (r != vskResult_Success) return r;
        }
    }
    if (build) {
        frozen_ = frozen;
        // A closing record at the container's maximum size marks everything beyond it as used, so
        // no space is handed out past the end. With no keys at all it is the only record.
        spans.push_back(MakeSpanRecord(maxSize_, kAllOnes32));
        // These pointers lead into the storage of spans, so the closing record must be added
        // before they are collected; a later push_back could move the records and leave them
        // dangling.
        std::vector<const uint8_t*> pointers;
        for (const SpanRecord& s : spans) pointers.push_back(s.bytes);
        table.Rebuild(pointers.data(), static_cast<uint32_t>(pointers.size()));
    } else if (frozen) {
        frozen_ = frozen;
    }
    if (frozen) {
        // Incomplete archives are taken out only after all sixteen tables were walked, because
        // keys of one archive are spread over the tables and any of them may be the incomplete
        // one.
        for (const auto& entry : incomplete) {
            vskLog(1, "Thawing archive %llu", static_cast<unsigned long long>(entry.key));
            frozen->Erase(entry.key);
        }
        for (const auto& entry : *frozen)
            vskLog(1, "Freezing archive %llu", static_cast<unsigned long long>(entry.key));
    }
    return vskResult_Success;
}

// The shared sequence number is read atomically, as other processes can change it. Call this with
// the bucket's lock held and before relying on the table, because files_ receives the table itself
// and may bring it up to another file.
vskResult vskContainerIndex::Refresh(uint32_t bucket) {
    if (!Refreshes()) return vskResult_Success;
    return files_.Refresh(bucket, __atomic_load_n(block_.SequenceNumber(bucket), __ATOMIC_SEQ_CST),
                          &tables_[bucket], maxSize_);
}

// Merges the table's pending updates with its existing entries into a file that files_ supplies.
// The bucket's lock must be held, and the shared sequence number is passed along so that Refresh
// in other processes can notice the new version.
vskResult vskContainerIndex::FlushBucket(uint32_t bucket) {
    vskKeyMappingTable& t = tables_[bucket];
    return files_.Flush(bucket, &t, maxSize_, block_.SequenceNumber(bucket), false,
                        [&](zcFile* target) { return t.WriteMerged(target); });
}

// The central path for changes to single entries. The caller holds the bucket's lock; this method
// neither locks nor refreshes.
vskResult vskContainerIndex::UpdateKeyMapping(uint32_t bucket, const uint8_t* key, uint8_t type,
                                              const vskSpan* span, vskSpan* freed) {
    const vskKey72 k = Key72(key);
    vskSpan previous{};
    vskResult r = tables_[bucket].Update(k, type, span, &previous);
    // Canceled means the table could not take the update in its present state. Flushing merges
    // what is pending, and the same update is then tried once more; a second refusal goes back to
    // the caller as an error.
    if (r == vskResult_Canceled) {
        r = FlushBucket(bucket);
        if (r != vskResult_Success) {
            vskLog(4, "Failed to flush table '%u' during update.", bucket);
            return r;
        }
        r = tables_[bucket].Update(k, type, span, &previous);
    }
    // Noted before the delete handling below, so deleting a key that was absent does not count as
    // a change to the table.
    if (r == vskResult_Success) earlyMerge_.Note(tables_[bucket]);
    if (type == vskKeyUpdateType_Delete) {
        // Deleting an absent key succeeds and reports an empty span. Callers test freed.size
        // before they release space, so nothing is given back in that case.
        if (r == vskResult_NotReserved) {
            previous = vskSpan{};
            r = vskResult_Success;
        }
        if (freed) *freed = previous;
    }
    if (r != vskResult_Success) {
        // Nine bytes make 18 hex digits plus the terminator.
        char hex[19];
        zcHexEncode(hex, sizeof hex, key, 9);
        vskLog(4, "Failed to update key mapping for key '%s' to update type %u. Error (%u): %s",
               hex, static_cast<uint32_t>(type), static_cast<uint32_t>(r), vskResultToString(r));
    }
    return r;
}

vskResult vskContainerIndex::GetKeyMapping(const uint8_t* key, uint32_t bucketOffset,
                                           vskSpan* out) {
    // bucketOffset shifts the lookup to a later table, wrapping at 16: a key of bucket 15 with
    // offset 1 is looked up in table 0. Segment header keys are filed with offset 1.
    const uint32_t b = (vskBucketOf(key) + bucketOffset) & 15;
    // The hold is exclusive even for a lookup, because Refresh may change the table first.
    std::unique_lock<std::shared_mutex> hold(bucketLocks_[b]);
    return GetKeyMappingLocked(key, bucketOffset, out);
}

vskResult vskContainerIndex::GetKeyMappingLocked(const uint8_t* key, uint32_t bucketOffset,
                                                 vskSpan* out) {
    const uint32_t b = (vskBucketOf(key) + bucketOffset) & 15;
    vskResult r = Refresh(b);
    if (r != vskResult_Success) return r;
    return tables_[b].GetKeyMapping(Key72(key), out);
}

// A batch of one. The outcome is read from the item, since the batch call itself returns success
// even when an item failed.
vskResult vskContainerIndex::UpdateResidency(const uint8_t* key, const vskSpan& span,
                                             bool resident) {
    vskKeyUpdate item;
    item.key = key;
    item.span = span;
    UpdateResidencies(&item, 1, resident);
    return item.result;
}

// Each item carries its own result; the return value reports only a refusal of the whole batch,
// which is also copied into every item.
vskResult vskContainerIndex::UpdateResidencies(vskKeyUpdate* items, uint32_t count, bool resident) {
    if (!Changes()) return AnswerAll(items, count, vskResult_Unsupported);
    if (count == 0) return vskResult_Success;
    // The tables' flushes run once the locks below are released.
    vskKmtFlushScope flushes;
    // Locals are destroyed in reverse order, so the flush scope declared above ends after this
    // hold has been let go. Swapping the two would run the flushes under the writer lock.
    vskWriterHold writer(&writerLock_);
    if (!writer.Held()) return AnswerAll(items, count, vskResult_VeskLocked);
    for (uint32_t i = 0; i < count; ++i)
        items[i].result = UpdateResidencyWriterHeld(items[i].key, items[i].span, resident);
    MergeFilledTablesIfDue();
    return vskResult_Success;
}

// Called with the writer lock held but no bucket lock, because the bucket locks are handed over to
// be taken inside.
void vskContainerIndex::MergeFilledTablesIfDue() {
    earlyMerge_.RunIfDue(
        bucketLocks_, tables_, [this](uint32_t b) { return Refresh(b); },
        [this](uint32_t b) { return FlushBucket(b); });
}

vskResult vskContainerIndex::UpdateResidencyWriterHeld(const uint8_t* key, const vskSpan& span,
                                                       bool resident) {
    const uint32_t b = vskBucketOf(key);
    std::unique_lock<std::shared_mutex> hold(bucketLocks_[b]);
    vskResult r = Refresh(b);
    if (r != vskResult_Success) return r;
    return UpdateKeyMapping(
        b, key, resident ? vskKeyUpdateType_MarkResident : vskKeyUpdateType_MarkNonResident, &span,
        nullptr);
}

vskResult vskContainerIndex::QuerySpanResidency(const uint8_t* key, const vskSpan& span,
                                                vskSpan* keySpan) {
    const uint32_t b = vskBucketOf(key);
    std::unique_lock<std::shared_mutex> hold(bucketLocks_[b]);
    vskResult r = Refresh(b);
    if (r != vskResult_Success) return r;
    return tables_[b].QuerySpanResidency(Key72(key), span, nullptr, keySpan);
}

// With a null out and capacity 0 a call only counts the spans; callers in this class use that to
// size a buffer before the second call.
vskResult vskContainerIndex::GetResidencySpans(const uint8_t* key, bool resident, vskSpan* out,
                                               uint32_t capacity, uint32_t* count,
                                               const vskSpan& query) {
    const uint32_t b = vskBucketOf(key);
    std::unique_lock<std::shared_mutex> hold(bucketLocks_[b]);
    vskResult r = Refresh(b);
    if (r != vskResult_Success) return r;
    return tables_[b].GetResidencySpans(Key72(key), resident, out, capacity, count, query);
}

vskResult vskContainerIndex::SetKeyMapping(const uint8_t* key, const vskSpan& span, bool resident) {
    if (openMode_ != 4 && openMode_ != 5) return vskResult_Unsupported;
    // The tables' flushes run once the locks below are released.
    vskKmtFlushScope flushes;
    vskWriterHold writer(&writerLock_);
    if (!writer.Held()) return vskResult_VeskLocked;
    const uint32_t b = vskBucketOf(key);
    std::unique_lock<std::shared_mutex> hold(bucketLocks_[b]);
    return UpdateKeyMapping(
        b, key, resident ? vskKeyUpdateType_InsertResident : vskKeyUpdateType_InsertReserved, &span,
        nullptr);
}

// Expects the bucket's lock to be held and the table refreshed. The allocation lock is taken
// inside the bucket lock here, whereas CreateSegment takes bucket locks inside the allocation
// lock; holding the writer lock around both keeps the two orders from meeting.
vskResult vskContainerIndex::DeleteKeyLocked(const uint8_t* key, uint32_t bucketOffset) {
    if (!Changes()) return vskResult_Unsupported;
    const uint32_t b = (vskBucketOf(key) + bucketOffset) & 15;
    vskSpan freed{};
    vskResult r = UpdateKeyMapping(b, key, vskKeyUpdateType_Delete, nullptr, &freed);
    if (r == vskResult_Success && reclaim_ && freed.size) {
        std::lock_guard<std::mutex> allocation(allocationLock_);
        cache_.Release(freed);
    }
    return r;
}

// The former span goes to freed even when nothing was deleted, and is then empty.
vskResult vskContainerIndex::DeleteKey(const uint8_t* key, uint32_t bucketOffset, vskSpan* freed) {
    if (!Changes()) return vskResult_Unsupported;
    // The tables' flushes run once the locks below are released.
    vskKmtFlushScope flushes;
    vskWriterHold writer(&writerLock_);
    if (!writer.Held()) return vskResult_VeskLocked;
    const uint32_t b = (vskBucketOf(key) + bucketOffset) & 15;
    std::unique_lock<std::shared_mutex> hold(bucketLocks_[b]);
    vskResult r = Refresh(b);
    if (r != vskResult_Success) return r;
    vskSpan previous{};
    r = UpdateKeyMapping(b, key, vskKeyUpdateType_Delete, nullptr, &previous);
    if (r == vskResult_Success && reclaim_ && previous.size) {
        std::lock_guard<std::mutex> allocation(allocationLock_);
        cache_.Release(previous);
    }
    if (freed) *freed = previous;
    return r;
}

// Small batches, and those for shifted buckets, delete key by key and stop at the first failure,
// with earlier deletions kept. Large ones sort the keys by bucket and rewrite each affected table
// once, which replaces thousands of single updates by at most sixteen merges.
vskResult vskContainerIndex::DeleteKeys(const uint8_t (*keys)[16], uint32_t count,
                                        uint32_t bucketOffset) {
    if (!Changes()) return vskResult_Unsupported;
    if (count == 0) return vskResult_Success;
    if (count < kBatchDeletion || bucketOffset != 0) {
        // The tables' flushes run once the locks below are released.
        vskKmtFlushScope flushes;
        vskWriterHold writer(&writerLock_);
        if (!writer.Held()) return vskResult_VeskLocked;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t b = (vskBucketOf(keys[i]) + bucketOffset) & 15;
            // The bucket lock is taken afresh for each key and dropped at the end of the pass,
            // while the writer lock covers the whole batch.
            std::unique_lock<std::shared_mutex> hold(bucketLocks_[b]);
            vskResult r = Refresh(b);
            if (r == vskResult_Success) r = DeleteKeyLocked(keys[i], bucketOffset);
            if (r != vskResult_Success) return r;
        }
        return vskResult_Success;
    }
    if (openMode_ == 4) return vskResult_Unsupported;
    vskWriterHold writer(&writerLock_);
    if (!writer.Held()) return vskResult_VeskLocked;
    vskAllBuckets buckets(bucketLocks_);
    std::vector<vskKey72> lists[16];
    for (uint32_t b = 0; b < 16; ++b) {
        vskResult r = Refresh(b);
        if (r != vskResult_Success) return r;
        // Reserves more than an even share so that a somewhat uneven spread does not reallocate.
        // For 10000 keys this is 1000 + 625 = 1625 places per bucket, against an average of 625.
        lists[b].reserve(count / 10 + count / 16);
    }
    for (uint32_t i = 0; i < count; ++i) lists[vskBucketOf(keys[i])].push_back(Key72(keys[i]));
    for (uint32_t b = 0; b < 16; ++b) {
        auto& list = lists[b];
        if (list.empty()) continue;
        // The merge takes the deletions in ascending byte order of the 9-byte keys.
        std::sort(list.begin(), list.end(), [](const vskKey72& x, const vskKey72& y) {
            return std::memcmp(x.bytes, y.bytes, 9) < 0;
        });
        vskKeyMappingTable& t = tables_[b];
        vskResult r = files_.Flush(b, &t, maxSize_, block_.SequenceNumber(b), true, [&](zcFile* f) {
            return t.WriteMergedWithDeletes(f, list.data(), static_cast<uint32_t>(list.size()));
        });
        if (r != vskResult_Success) return r;
    }
    return vskResult_Success;
}

// Copies up to capacity keys and spans but goes on counting, so *count may exceed capacity. Either
// array may be null. With locked set, each bucket is locked and refreshed in turn; without it the
// caller must already have the tables protected and current.
vskResult vskContainerIndex::ScanKeys(uint8_t (*keys)[16], vskSpan* spans, uint32_t capacity,
                                      uint32_t* count, bool locked) {
    *count = 0;
    struct Collect {
        uint8_t (*keys)[16];
        vskSpan* spans;
        uint32_t capacity;
        uint32_t* count;
    } collect{keys, spans, capacity, count};
    auto visit = [](void* user, const uint8_t* key, const vskSpan* span, uint32_t, const vskSpan*,
                    uint32_t) {
        auto* c = static_cast<Collect*>(user);
        if (*c->count < c->capacity) {
            if (c->keys) {
                // The index holds 9 bytes of a key, so the remaining 7 of the 16-byte slot are
                // zeroed.
                std::memset(c->keys[*c->count], 0, 16);
                std::memcpy(c->keys[*c->count], key, 9);
            }
            if (c->spans) c->spans[*c->count] = *span;
        }
        ++*c->count;
        return true;
    };
    for (uint32_t b = 0; b < 16; ++b) {
        std::unique_lock<std::shared_mutex> hold(bucketLocks_[b], std::defer_lock);
        if (locked) {
            hold.lock();
            vskResult r = Refresh(b);
            if (r != vskResult_Success) return r;
        }
        vskResult r = tables_[b].ForEachKey(visit, &collect, 0, false);
        if (r != vskResult_Success) return r;
    }
    return vskResult_Success;
}

// Fills one record per key, in input order. A key without a mapping keeps its zeroed record and is
// not an error; a failed Refresh ends the call with the later records still zero.
vskResult vskContainerIndex::LookupKeys(const uint8_t (*keys)[16], uint32_t count,
                                        vskLookupRecord* records) {
    if (count == 0) return vskResult_Success;
    std::unique_ptr<vskWriterHold> writer;
    if (openMode_ != 2) {
        writer = std::make_unique<vskWriterHold>(&writerLock_);
        if (!writer->Held()) return vskResult_VeskLocked;
    }
    std::memset(records, 0, sizeof(vskLookupRecord) * count);
    const vskSpan all{0, kAllOnes32, 0};
    // Starts after the reconstruction header, so residency of the content can be judged apart from
    // that of the header.
    const vskSpan data{kHeader, kAllOnes32, 0};
    for (uint32_t i = 0; i < count; ++i) {
        // A segment header key lives one table after its natural bucket, so a
        // lookup in the natural table never reports one.
        const uint32_t b = vskBucketOf(keys[i]);
        std::unique_lock<std::shared_mutex> hold(bucketLocks_[b]);
        vskResult r = Refresh(b);
        if (r != vskResult_Success) return r;
        const vskKey72 k = Key72(keys[i]);
        vskSpan span{};
        if (tables_[b].GetKeyMapping(k, &span) != vskResult_Success) continue;
        uint32_t resident = 0, residentData = 0;
        tables_[b].GetResidencySpans(k, true, nullptr, 0, &resident, all);
        uint32_t level = vskResidencyLevel_NonResident;
        // A key with nothing beyond its header is complete as soon as anything of it is resident.
        // Otherwise the content decides: all of it gives fully resident, some gives partially
        // resident, and a resident header alone still counts as non-resident.
        if (resident > 0) {
            if (span.size <= kHeader ||
                tables_[b].QuerySpanResidency(k, data) == vskResult_Success) {
                level = vskResidencyLevel_FullyResident;
            } else {
                tables_[b].GetResidencySpans(k, true, nullptr, 0, &residentData, data);
                level = residentData ? vskResidencyLevel_PartiallyResident
                                     : vskResidencyLevel_NonResident;
            }
        }
        // An offset of 0x40000064 is reported as archive 1, position 100.
        records[i] = vskLookupRecord{
            span.offset >> 30, static_cast<uint32_t>(span.offset & (kArchive - 1)), 0, level, 0};
    }
    return vskResult_Success;
}

// Takes the writer lock and all bucket locks itself, so no bucket lock may be held on entry.
// CreateSegment gets here while a caller already holds the writer lock, so that lock has to allow
// nested holds.
vskResult vskContainerIndex::FlushTables() {
    if (openMode_ == 2) return vskResult_Success;
    vskWriterHold writer(&writerLock_);
    if (!writer.Held()) return vskResult_VeskLocked;
    // The buckets are brought up to date in order; those with updates before
    // the first that cannot be then write and sync their files side by side
    // (sixteen flushes one after another cost sixteen disk round trips each
    // way, at every close). The first failure in bucket order is the result.
    vskAllBuckets buckets(bucketLocks_);
    return vskRefreshThenFlushBuckets([this](uint32_t b) { return Refresh(b); },
                                      [this](uint32_t b) { return tables_[b].HasUpdates(); },
                                      [this](uint32_t b) { return FlushBucket(b); });
}

vskResult vskContainerIndex::RebuildFreeSpace() {
    if (openMode_ != 4 && openMode_ != 5) return vskResult_Unsupported;
    std::lock_guard<std::mutex> allocation(allocationLock_);
    return RebuildFreeSpaceHeld();
}

// Reset comes first because InitFreeSpace builds only when the state is neither 1 nor 2. The cache
// is emptied as well: the rebuilt table counts all space without a key as free, and a span left in
// the cache could then be handed out twice. Frozen archives are forgotten, so their unused space
// becomes available again.
vskResult vskContainerIndex::RebuildFreeSpaceHeld() {
    // The LRU pass calls this in a shared mode: it holds the writer lock and
    // is the only process bound, so nobody else uses the shared table.
    if (openMode_ == 2) return vskResult_Unsupported;
    FreeSpace().Reset();
    cache_.Clear();
    frozen_ = nullptr;
    return InitFreeSpace(nullptr);
}

// Takes no locks: the caller holds the writer lock and the lock of the shifted bucket. Unlike
// UpdateKeyMapping it refreshes the table first.
vskResult vskContainerIndex::UpdateKeyMappingHeld(const uint8_t* key, uint32_t bucketOffset,
                                                  uint8_t type, const vskSpan* span) {
    if (!Changes()) return vskResult_Unsupported;
    const uint32_t b = (vskBucketOf(key) + bucketOffset) & 15;
    vskResult r = Refresh(b);
    if (r != vskResult_Success) return r;
    return UpdateKeyMapping(b, key, type, span, nullptr);
}

vskResult vskContainerIndex::DeleteKeyHeld(const uint8_t* key, uint32_t bucketOffset) {
    if (!Changes()) return vskResult_Unsupported;
    vskResult r = Refresh((vskBucketOf(key) + bucketOffset) & 15);
    if (r != vskResult_Success) return r;
    return DeleteKeyLocked(key, bucketOffset);
}

vskResult vskContainerIndex::GetResidencySpansHeld(const uint8_t* key, bool resident, vskSpan* out,
                                                   uint32_t capacity, uint32_t* count,
                                                   const vskSpan& query) {
    const uint32_t b = vskBucketOf(key);
    vskResult r = Refresh(b);
    if (r != vskResult_Success) return r;
    return tables_[b].GetResidencySpans(Key72(key), resident, out, capacity, count, query);
}

// Looks for keys that share space. The first scan only counts, the second fills buffers of that
// size, and each overlap is logged before NeedsRepair is returned.
vskResult vskContainerIndex::ValidateSpans(bool locked) {
    uint32_t count = 0;
    vskResult r = ScanKeys(nullptr, nullptr, 0, &count, locked);
    if (r != vskResult_Success) return r;
    std::vector<std::array<uint8_t, 16>> keys(count);
    std::vector<vskSpan> spans(count);
    uint32_t filled = 0;
    r = ScanKeys(reinterpret_cast<uint8_t(*)[16]>(keys.data()), spans.data(), count, &filled,
                 locked);
    if (r != vskResult_Success) return r;
    // The bucket locks are dropped between the scans, so the second may meet more or fewer keys
    // than the first; only entries that were really written are compared.
    const uint32_t n = std::min(count, filled);
    if (n < 2) return vskResult_Success;
    // Sorting indices instead of spans keeps each span paired with its key for the log message.
    std::vector<uint32_t> order(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return spans[a].offset < spans[b].offset; });
    vskResult result = vskResult_Success;
    for (uint32_t i = 0; i + 1 < n; ++i) {
        const vskSpan& a = spans[order[i]];
        const vskSpan& b = spans[order[i + 1]];
        // Spans that merely touch are fine: [0, 100] and [100, 50] pass, while [0, 100] and [60,
        // 50] are reported. Comparing neighbours is enough for the verdict, because a span that
        // reaches past a later one also reaches past the start of the next in order.
        if (a.offset + a.size <= b.offset) continue;
        char ka[33], kb[33];
        zcKeyToHexString(ka, keys[order[i]].data());
        zcKeyToHexString(kb, keys[order[i + 1]].data());
        vskLog(4, "Overlapping spans detected. | '%s':[%llu, %u] | '%s':[%llu, %u]", ka,
               static_cast<unsigned long long>(a.offset), a.size, kb,
               static_cast<unsigned long long>(b.offset), b.size);
        result = vskResult_NeedsRepair;
    }
    return result;
}

// ----- space reservation and new segments --------------------------------------

vskResult vskContainerIndex::GenerateSegmentHeaderKeys(uint32_t archive, vskKey72* keys9,
                                                       uint8_t (*keys16)[16]) {
    const vskResult sized =
        CheckMaxSize(openMode_ == 4 ? vskResult_UnspecifiedError : vskResult_NeedsRepair);
    if (sized != vskResult_Success) return sized;
    char computer[kZcPathBufferSize] = {};
    zcGetComputerName(computer);
    zcMD5Context md5;
    md5.Reset();
    md5.Update(computer, static_cast<uint32_t>(std::strlen(computer)));
    md5.Update(directory_.data(), static_cast<uint32_t>(directory_.size()));
    uint8_t seed[16];
    md5.Final(seed);
    for (uint32_t i = 0; i < 16; ++i) {
        uint8_t* key = keys16[i];
        std::memcpy(key, seed, 16);
        key[1] = static_cast<uint8_t>(archive);
        // The archive's high byte is used only if the container can hold more than 256 archives,
        // since the low byte is unique up to there. Archive 258 gives key[1] = 2 and key[2] = 1.
        if ((maxSize_ >> 30) > 256) key[2] = static_cast<uint8_t>(archive >> 8);
        key[0] = 255;
        for (uint32_t j = 0; j < 255; ++j) {
            uint8_t probe[9];
            std::memcpy(probe, key, 9);
            probe[0] = static_cast<uint8_t>(j);
            // Table i receives a key whose natural bucket is i - 1, so a lookup without a bucket
            // offset does not find it; for i = 0 the mask turns the wrapped value into 15. With
            // the other bytes fixed, the values 0 to 15 of the first byte reach each bucket once,
            // so the search ends within sixteen steps and the sixteen keys differ.
            if (vskBucketOf(probe) == ((i - 1) & 15)) {
                key[0] = static_cast<uint8_t>(j);
                break;
            }
        }
        std::memcpy(keys9[i].bytes, key, 9);
    }
    return vskResult_Success;
}

// Places the sixteen headers one after another at the start of the archive: with 30-byte headers,
// header 3 lies at position 90. Pass lock and flush as false when all bucket locks are already
// held, because both would try to take them again.
vskResult vskContainerIndex::InsertSegmentHeaderKeys(uint32_t archive, const vskKey72* keys,
                                                     bool lock, bool flush) {
    for (uint32_t i = 0; i < 16; ++i) {
        std::unique_lock<std::shared_mutex> hold(bucketLocks_[i], std::defer_lock);
        if (lock) hold.lock();
        const vskSpan span{(uint64_t{archive} << 30) + uint64_t{kHeader} * i, kHeader, 0};
        const vskResult r =
            UpdateKeyMapping(i, keys[i].bytes, vskKeyUpdateType_InsertResident, &span, nullptr);
        if (r != vskResult_Success) {
            vskLog(4, "Failed to update segment header key for segment %u. Error (%u): %s", archive,
                   static_cast<uint32_t>(r), vskResultToString(r));
            return r;
        }
    }
    if (flush) {
        const vskResult r = FlushTables();
        if (r != vskResult_Success) {
            vskLog(4,
                   "Failed to flush key mapping table after the creation of a new segment. Error "
                   "(%u): %s",
                   static_cast<uint32_t>(r), vskResultToString(r));
            return r;
        }
    }
    return vskResult_Success;
}

// Opens an archive for use: reserve the header space, store and flush the header keys, then have
// the segment writer put the headers into storage. AllocateSpace calls it with allocationLock_
// held, and no bucket lock may be held because all of them are taken here.
vskResult vskContainerIndex::CreateSegment(uint32_t archive) {
    vskKey72 keys9[16];
    uint8_t keys16[16][16];
    vskResult r = GenerateSegmentHeaderKeys(archive, keys9, keys16);
    if (r != vskResult_Success) return r;
    for (uint32_t i = 0; i < 16; ++i) {
        std::unique_lock<std::shared_mutex> hold(bucketLocks_[i]);
        r = Refresh(i);
        if (r != vskResult_Success) return r;
        vskSpan existing{};
        // One key that is already mapped means the segment has been set up before. Nothing is
        // written and success is returned, so the caller simply tries its allocation again.
        if (tables_[i].GetKeyMapping(keys9[i], &existing) == vskResult_Success) {
            vskStatsCounter(stats_, 1.0f, "dynamic_container.index.segment_header.key_exists", 1);
            vskLog(4, "Generated segment header key already exists.");
            return vskResult_Success;
        }
    }
    r = FreeSpace().ReserveSegmentHeader(archive);
    if (r != vskResult_Success) {
        vskLog(4, "Failed to allocate space for segment header. Error (%u): %s",
               static_cast<uint32_t>(r), vskResultToString(r));
        return r;
    }
    r = InsertSegmentHeaderKeys(archive, keys9, true, true);
    if (r != vskResult_Success) return r;
    if (segmentWriter_) {
        r = segmentWriter_(segmentWriterData_, archive, keys16);
        if (r != vskResult_Success) {
            vskLog(4, "Failed to write segment headers to storage.");
            return r;
        }
    }
    return vskResult_Success;
}

// Tries reclaimed space first, then the shared free-space table. The caller must hold no bucket
// lock, since opening a new archive takes them all.
vskResult vskContainerIndex::AllocateSpace(uint32_t size, vskSpan* out) {
    if (openMode_ == 2 || openMode_ == 4) return vskResult_Unsupported;
    if (reclaim_) {
        std::lock_guard<std::mutex> allocation(allocationLock_);
        if (cache_.Allocate(size, out) == vskResult_Success) return vskResult_Success;
    }
    vskResult r;
    {
        std::lock_guard<std::mutex> allocation(allocationLock_);
        r = FreeSpace().Allocate(size, out);
        if (r == vskResult_ArchiveFull) {
            // On ArchiveFull the table leaves the archive to be opened next in out->offset. After
            // its segment exists the allocation is repeated once.
            const uint32_t archive = static_cast<uint32_t>(out->offset >> 30);
            r = CreateSegment(archive);
            if (r == vskResult_Success) r = FreeSpace().Allocate(size, out);
        }
    }
    if (r != vskResult_Success) {
        // A second ArchiveFull, right after a new segment was made, is reported to callers as a
        // full container.
        if (r == vskResult_ArchiveFull) r = vskResult_VeskFull;
        vskLog(4, "Failed to allocate space for key mapping. Error (%u): %s",
               static_cast<uint32_t>(r), vskResultToString(r));
    }
    return r;
}

vskResult vskContainerIndex::ReserveKey(const uint8_t* key, uint32_t size, vskSpan* out) {
    vskKeyUpdate item;
    item.key = key;
    item.size = size;
    item.span = *out;  // a refusal leaves the caller's span as it was
    ReserveKeys(&item, 1);
    *out = item.span;
    return item.result;
}

// As with residency batches, success here means only that the batch was processed; each item's
// result tells whether its key was reserved.
vskResult vskContainerIndex::ReserveKeys(vskKeyUpdate* items, uint32_t count) {
    if (openMode_ == 2 || openMode_ == 4) return AnswerAll(items, count, vskResult_Unsupported);
    if (count == 0) return vskResult_Success;
    // The tables' flushes run once the locks below are released.
    vskKmtFlushScope flushes;
    vskWriterHold writer(&writerLock_);
    if (!writer.Held()) return AnswerAll(items, count, vskResult_VeskLocked);
    for (uint32_t i = 0; i < count; ++i)
        items[i].result = ReserveKeyWriterHeld(items[i].key, items[i].size, &items[i].span);
    MergeFilledTablesIfDue();
    return vskResult_Success;
}

// The size is used as given, whereas ReserveBatch adds the header size itself. A key that is
// already mapped returns FileExists with its present span in out.
vskResult vskContainerIndex::ReserveKeyWriterHeld(const uint8_t* key, uint32_t size, vskSpan* out) {
    const uint32_t b = vskBucketOf(key);
    std::unique_lock<std::shared_mutex> hold(bucketLocks_[b]);
    vskResult r = Refresh(b);
    if (r != vskResult_Success) return r;
    if (tables_[b].GetKeyMapping(Key72(key), out) == vskResult_Success) return vskResult_FileExists;
    // The bucket lock must be dropped here: AllocateSpace may create a segment, which locks every
    // bucket, and a second lock on the same mutex by this thread would deadlock. The writer lock
    // stays held meanwhile.
    hold.unlock();
    r = AllocateSpace(size, out);
    if (r != vskResult_Success) return r;
    hold.lock();
    // Creating a segment flushes tables, so this bucket's table is brought up to date again before
    // the insert.
    r = Refresh(b);
    if (r != vskResult_Success) return r;
    return UpdateKeyMapping(b, key, vskKeyUpdateType_InsertReserved, out, nullptr);
}

// Reserves a stream of keys under one hold of all locks and writes them with one merge per table.
// New reservations are gathered in lists and reach the files only at the end. The result callback
// runs with those locks held and before the merge, so it must not call back into this index, and a
// failure can still follow results already handed out.
vskResult vskContainerIndex::ReserveBatch(uint32_t count, vskBatchNextKey next,
                                          vskBatchResultCallback result, void* userData) {
    if (openMode_ == 2 || openMode_ == 4) return vskResult_Unsupported;
    // The tables' flushes run once the locks below are released.
    vskKmtFlushScope flushes;
    vskWriterHold writer(&writerLock_);
    if (!writer.Held()) return vskResult_VeskLocked;
    std::unique_lock<std::mutex> allocation(allocationLock_);
    vskAllBuckets buckets(bucketLocks_);
    // Keeps the full 16-byte header keys of each archive opened during the batch, because the
    // segment writer needs them after the tables were flushed.
    struct NewSegment {
        uint32_t archive;
        uint8_t keys[16][16];
    };
    std::vector<NewSegment> segments;
    segments.reserve(200);
    std::vector<vskKmtReservation> lists[16];
    for (auto& l : lists) l.reserve(count / 10 + count / 16);
    auto hand = [&](const uint8_t* key, const vskSpan& span, uint16_t flags) {
        vskBatchResult record{};
        std::memcpy(record.key, key, 16);
        record.span = span;
        record.flags = flags;
        if (result) result(userData, key, &record);
    };
    uint8_t key[16];
    uint32_t n = 0;
    vskResult failure = vskResult_Success;
    while (failure == vskResult_Success && next(userData, key, &n)) {
        if (n > kVskMaxContentSize) {
            // n + 30 would not fit the span's size.
            failure = vskResult_FileTooBig;
            break;
        }
        // The span holds the reconstruction header as well as the content: 100 bytes of content
        // need 130.
        const uint32_t needed = n + kHeader;
        const uint32_t b = vskBucketOf(key);
        vskKmtReservation entry{};
        std::memcpy(entry.key, key, 16);
        // The entry is added before its span is known and is filled in through lists[b].back()
        // once space is found. A key that is already stored at the right size takes it off again.
        lists[b].push_back(entry);
        failure = Refresh(b);
        if (failure != vskResult_Success) break;
        const vskKey72 k = Key72(key);
        vskSpan existing{};
        if (tables_[b].GetKeyMapping(k, &existing) == vskResult_Success) {
            // An existing key of the same size is answered with its present span and takes no new
            // space; the flags are non-zero only if its header is already resident. Any other size
            // leads to deletion and a new reservation.
            if (existing.size == needed) {
                const vskResult header = tables_[b].QuerySpanResidency(k, vskSpan{0, kHeader, 0});
                if (header != vskResult_Success && header != vskResult_NotResident)
                    vskLog(3, "Failed to determine header residency of reserved key.");
                hand(key, existing, header == vskResult_Success ? 0x0101 : 0);
                lists[b].pop_back();
                continue;
            }
            char hex[33];
            zcKeyToHexString(hex, key);
            vskLog(
                3,
                "Key '%s' already exists in container with different size. Requested: %u Existing "
                "%u",
                hex, n, existing.size - kHeader);
            failure = UpdateKeyMapping(b, key, vskKeyUpdateType_Delete, nullptr, nullptr);
            if (failure != vskResult_Success) {
                vskLog(4, "Failed to remove key '%s' for batch reservation. Error (%u): %s", hex,
                       static_cast<uint32_t>(failure), vskResultToString(failure));
                break;
            }
        }
        vskSpan span{};
        if (reclaim_ && cache_.Allocate(needed, &span) == vskResult_Success) {
            lists[b].back().span = span;
            hand(key, span, 0);
            continue;
        }
        // Follows the steps of AllocateSpace and CreateSegment inline, because those take the
        // allocation and bucket locks that this method already holds.
        vskResult r = FreeSpace().Allocate(needed, &span);
        if (r == vskResult_ArchiveFull) {
            NewSegment segment{};
            segment.archive = static_cast<uint32_t>(span.offset >> 30);
            vskKey72 keys9[16];
            r = GenerateSegmentHeaderKeys(segment.archive, keys9, segment.keys);
            if (r == vskResult_Success) {
                r = FreeSpace().ReserveSegmentHeader(segment.archive);
                if (r != vskResult_Success)
                    vskLog(4, "Failed to allocate space for segment header. Error (%u): %s",
                           static_cast<uint32_t>(r), vskResultToString(r));
            }
            // Neither locking nor flushing is asked for, as all buckets are held; the header keys
            // stay pending until the flush after the loop.
            if (r == vskResult_Success)
                r = InsertSegmentHeaderKeys(segment.archive, keys9, false, false);
            if (r == vskResult_Success) {
                segments.push_back(segment);
                r = FreeSpace().Allocate(needed, &span);
                if (r != vskResult_Success) {
                    if (r == vskResult_ArchiveFull) r = vskResult_VeskFull;
                    vskLog(4, "Failed to allocate space for key mapping. Error (%u): %s",
                           static_cast<uint32_t>(r), vskResultToString(r));
                }
            }
        }
        if (r != vskResult_Success) {
            failure = r == vskResult_ArchiveFull ? vskResult_VeskFull : r;
            break;
        }
        lists[b].back().span = span;
        hand(key, span, 0);
    }
    // Space is no longer taken from here on, so other allocations need not wait for the file
    // writes below.
    allocation.unlock();
    if (failure != vskResult_Success) return failure;
    // Pending updates, such as new header keys and deletions, are flushed first. The segment
    // writer therefore runs only after the header keys are in the files, and the reservations are
    // merged last.
    uint32_t updated[16];
    uint32_t updatedCount = 0;
    for (uint32_t b = 0; b < 16; ++b) {
        const vskResult r = Refresh(b);
        if (r != vskResult_Success) return r;
        if (tables_[b].HasUpdates()) updated[updatedCount++] = b;
    }
    vskResult r =
        vskFlushBucketsAtOnce(updated, updatedCount, [this](uint32_t b) { return FlushBucket(b); });
    if (r != vskResult_Success) return r;
    for (const NewSegment& segment : segments) {
        if (!segmentWriter_) continue;
        r = segmentWriter_(segmentWriterData_, segment.archive, segment.keys);
        if (r != vskResult_Success) {
            vskLog(4, "Failed to write segment headers to storage.");
            return r;
        }
    }
    uint32_t listed[16];
    uint32_t listedCount = 0;
    for (uint32_t b = 0; b < 16; ++b)
        if (!lists[b].empty()) listed[listedCount++] = b;
    // Only buckets with reservations are rewritten, so a batch in which every key already existed
    // writes no reservation merge.
    return vskFlushBucketsAtOnce(listed, listedCount, [&](uint32_t b) {
        auto& list = lists[b];
        vskKeyMappingTable& t = tables_[b];
        return files_.Flush(b, &t, maxSize_, block_.SequenceNumber(b), false, [&](zcFile* f) {
            return t.WriteMergedWithReservations(f, list.data(),
                                                 static_cast<uint32_t>(list.size()));
        });
    });
}

// Gives a key in a frozen archive a new span elsewhere and carries its residency over. Only the
// mapping changes here; span returns the new place and previous the old one. A key outside frozen
// archives returns success with its present span and leaves previous untouched.
vskResult vskContainerIndex::RelocateFrozenKey(const uint8_t* key, vskSpan* span,
                                               vskSpan* previous) {
    vskResult r = GetKeyMapping(key, 0, span);
    if (r != vskResult_Success) return r;
    if (!frozen_ || !frozen_->Find(span->offset >> 30)) return vskResult_Success;
    // The tables' flushes run once the locks below are released.
    vskKmtFlushScope flushes;
    vskWriterHold writer(&writerLock_);
    if (!writer.Held()) return vskResult_VeskLocked;
    vskSpan fresh{};
    // Space is allocated before the bucket lock is taken, for the same reason that
    // ReserveKeyWriterHeld drops its lock.
    r = AllocateSpace(span->size, &fresh);
    if (r != vskResult_Success) return r;
    const uint32_t b = vskBucketOf(key);
    std::unique_lock<std::shared_mutex> hold(bucketLocks_[b]);
    vskSpan current{};
    // The first lookup ran before the writer lock was held, so the mapping is read again under the
    // bucket lock before anything is changed.
    r = GetKeyMappingLocked(key, 0, &current);
    if (r != vskResult_Success) return r;
    if (current.offset != span->offset || current.size != span->size) return vskResult_Success;
    const vskKey72 k = Key72(key);
    const vskSpan whole{0, kAllOnes32, 0};
    uint32_t count = 0;
    tables_[b].GetResidencySpans(k, true, nullptr, 0, &count, whole);
    // The resident intervals are copied out before the delete, which removes them along with the
    // entry. They are relative to the start of the key, so they fit the new span unchanged.
    std::vector<vskSpan> intervals(count);
    if (count) tables_[b].GetResidencySpans(k, true, intervals.data(), count, &count, whole);
    r = DeleteKeyLocked(key, 0);
    if (r == vskResult_Success)
        r = UpdateKeyMapping(b, key, vskKeyUpdateType_InsertReserved, &fresh, nullptr);
    // The new entry starts as reserved with nothing resident, and each saved interval is then
    // marked again. The first failure stops the replay and is returned.
    for (const vskSpan& interval : intervals) {
        if (r != vskResult_Success) break;
        r = UpdateKeyMapping(b, key, vskKeyUpdateType_MarkResident, &interval, nullptr);
    }
    if (r != vskResult_Success) return r;
    if (previous) *previous = *span;
    *span = fresh;
    return vskResult_Success;
}
