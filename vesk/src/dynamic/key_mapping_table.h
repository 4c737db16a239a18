#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/hash/hash.h"
#include "core/zc/zc_allocator.h"
#include "core/zc/zc_file.h"
#include "core/zc/zc_file_mapping.h"
#include "vesk/src/dynamic/in_page_error.h"
#include "vesk/src/dynamic/key_state.h"
#include "vesk/src/result.h"
#include "vesk/src/stats.h"
#include "vesk/src/types.h"

// A key mapping table ("KMT"): the content of one bucket's index file. A
// sorted section of fixed-size entries in key order, searched by bisection,
// and an append-only update section of fixed-size records in pages, both in
// the mapped file, so that a record one process appends is seen by every
// other. Revision 7 (9-byte keys, 40-bit offsets, 32-bit sizes) serves the
// dynamic containers, revision 8 (16-byte keys, 64-bit fields) the loose-file
// containers; the two differ only in the values of their traits.
//
// The table holds no lock: its owner admits one writer at a time. Every
// operation on the bound bytes runs under the in-page-error protocol.

// Holds back this thread's page-group flushes of the key mapping tables
// (the disk commit of a full group of update pages) until the scope ends. An
// index declares one before it takes its writer lock, so that the commit
// runs after the lock is released and before the update call returns: the
// record is in the shared mapping before the flush either way, so no reader
// sees anything different, other writers need not wait on the disk, and
// concurrent flushes of one file may share a commit. Scopes nest; the
// outermost runs the flushes. Without a scope a table flushes at once.
class vskKmtFlushScope {
public:
    vskKmtFlushScope();
    ~vskKmtFlushScope();
    vskKmtFlushScope(const vskKmtFlushScope&) = delete;
    vskKmtFlushScope& operator=(const vskKmtFlushScope&) = delete;

    // True while a scope is open on this thread.
    static bool Active();
    // Keeps the flush for the thread's outermost scope (which logs its
    // failure, with the error's text when `withText`).
    static void Defer(zcMappingFlush&& flush, bool withText);

private:
    struct Pending {
        zcMappingFlush flush;
        bool withText;
    };
    bool outermost_ = false;
    std::vector<Pending> pending_;
};

// A reservation handed to WriteMergedWithReservations: a 16-byte key of which
// the first 9 bytes count, and a vskSpan (u64 offset, u32 size, 4 ignored).
struct vskKmtReservation {
    uint8_t key[16];
    vskSpan span;
};

template <class Span>
using vskKmtForEachKeyCallback = bool (*)(void* userData, const uint8_t* key, const Span* keySpan,
                                          uint32_t keyLevel, const Span* dataSpan,
                                          uint32_t dataLevel);

namespace vskKmt {

void StoreBigEndian40(uint8_t* p, uint64_t v);
uint64_t LoadBigEndian40(const uint8_t* p);

inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void Store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
inline void Store64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}
inline uint64_t RoundUp(uint64_t v, uint64_t m) {
    return (v + m - 1) / m * m;
}

// hashlittle2 of the bytes with both seeds 0: the primary result.
uint32_t Hash(const void* data, size_t length);
// The check word of an update record: hashlittle of its body, bit 31 set.
uint32_t CheckWord(const void* body, size_t length);

// File writes of a table: positioned at a cursor, each with a label for its
// message. A failed or short write is logged and answered as an error.
vskResult WriteAt(zcFile* file, uint64_t* cursor, const void* data, uint64_t size,
                  const char* label);
vskResult ZeroFill(zcFile* file, uint64_t* cursor, uint64_t size);

}  // namespace vskKmt

struct vskKmtRevision7 {
    using Span = vskSpan;
    using Key = vskKey72;
    static constexpr uint16_t kRevision = 7;
    static constexpr uint8_t kSizeBytes = 4, kOffsetBytes = 5, kKeyBytes = 9;
    static constexpr uint32_t kEntrySize = 18;
    static constexpr uint32_t kRecordSize = 24;
    static constexpr uint32_t kPageSize = 512;
    static constexpr uint32_t kRecordsPerPage = 21;
    static constexpr uint32_t kCheckedBytes = 19;
    static constexpr uint32_t kTypeOffset = 22;
    static constexpr uint64_t kFileMultiple = 65536;
    static constexpr uint32_t kFlushPages = 8;
    static constexpr uint64_t kMaxOffset = (uint64_t{1} << 40) - 1;
    static constexpr uint64_t kMaxSize = 0xFFFFFFFFu;
    static constexpr bool kErrorTexts = true;  // ": %s" after the Win32 code

    static uint64_t EntryOffset(const uint8_t* e) { return vskKmt::LoadBigEndian40(e + 9); }
    static uint64_t EntrySize(const uint8_t* e) { return vskKmt::Load32(e + 14); }
    static void StoreEntry(uint8_t* e, const uint8_t* key, uint64_t offset, uint64_t size) {
        std::memcpy(e, key, 9);
        vskKmt::StoreBigEndian40(e + 9, offset);
        vskKmt::Store32(e + 14, static_cast<uint32_t>(size));
    }
    static uint64_t RecordOffset(const uint8_t* r) { return vskKmt::LoadBigEndian40(r + 13); }
    static uint64_t RecordSize(const uint8_t* r) { return vskKmt::Load32(r + 18); }
    static void StoreRecordBody(uint8_t* r, const uint8_t* key, uint64_t offset, uint64_t size,
                                uint8_t type) {
        std::memcpy(r + 4, key, 9);
        vskKmt::StoreBigEndian40(r + 13, offset);
        vskKmt::Store32(r + 18, static_cast<uint32_t>(size));
        r[22] = type;
        r[23] = 0;
    }
};

struct vskKmtRevision8 {
    using Span = vskSpan64;
    using Key = vskKey128;
    static constexpr uint16_t kRevision = 8;
    static constexpr uint8_t kSizeBytes = 8, kOffsetBytes = 8, kKeyBytes = 16;
    static constexpr uint32_t kEntrySize = 32;
    static constexpr uint32_t kRecordSize = 40;
    static constexpr uint32_t kPageSize = 1024;
    static constexpr uint32_t kRecordsPerPage = 25;
    static constexpr uint32_t kCheckedBytes = 33;
    static constexpr uint32_t kTypeOffset = 36;
    static constexpr uint64_t kFileMultiple = 131072;
    static constexpr uint32_t kFlushPages = 4;
    static constexpr uint64_t kMaxOffset = ~uint64_t{0};
    static constexpr uint64_t kMaxSize = ~uint64_t{0};
    static constexpr bool kErrorTexts = false;

    static uint64_t EntryOffset(const uint8_t* e) { return vskKmt::Load64(e + 16); }
    static uint64_t EntrySize(const uint8_t* e) { return vskKmt::Load64(e + 24); }
    static void StoreEntry(uint8_t* e, const uint8_t* key, uint64_t offset, uint64_t size) {
        std::memcpy(e, key, 16);
        vskKmt::Store64(e + 16, offset);
        vskKmt::Store64(e + 24, size);
    }
    static uint64_t RecordOffset(const uint8_t* r) { return vskKmt::Load64(r + 20); }
    static uint64_t RecordSize(const uint8_t* r) { return vskKmt::Load64(r + 28); }
    static void StoreRecordBody(uint8_t* r, const uint8_t* key, uint64_t offset, uint64_t size,
                                uint8_t type) {
        std::memcpy(r + 4, key, 16);
        vskKmt::Store64(r + 20, offset);
        vskKmt::Store64(r + 28, size);
        r[36] = type;
        r[37] = r[38] = r[39] = 0;
    }
};

template <class R>
class vskKeyMappingTableT {
public:
    using Span = typename R::Span;
    using Key = typename R::Key;
    using KeyState = vskKeyStateT<Span>;
    using ForEachKeyCallback = vskKmtForEachKeyCallback<Span>;
    static constexpr uint32_t kKeyBytes = R::kKeyBytes;
    static constexpr uint32_t kFullSlot = R::kRecordsPerPage;

    vskKeyMappingTableT() = default;
    ~vskKeyMappingTableT() {
        Unbind();
        FreeRecordIndex();
        if (sortedWords_) Allocator()->Free(sortedWords_);
    }
    vskKeyMappingTableT(const vskKeyMappingTableT&) = delete;
    vskKeyMappingTableT& operator=(const vskKeyMappingTableT&) = delete;

    vskResult Bind(zcFile* file, uint32_t openMode, uint32_t bucket, uint64_t ownerValue);
    void Unbind();

    vskResult GetKeyMapping(const Key& key, Span* out);
    vskResult QuerySpanResidency(const Key& key, const Span& relative, Span* absolute = nullptr,
                                 Span* keySpan = nullptr);
    vskResult GetResidencySpans(const Key& key, bool resident, Span* out, uint32_t capacity,
                                uint32_t* count, const Span& query);
    vskResult Update(const Key& key, uint8_t type, const Span* span, Span* previous);
    bool HasUpdates();
    // True when at least `sixteenths`/16 of the update section's records are
    // used, as far as this table has seen them (its bind, its last lookup and
    // its own updates; a table without an update section never is).
    bool UpdatesFilledTo(uint32_t sixteenths) const;
    vskResult WriteMerged(zcFile* target) { return Write(target, nullptr, 0, nullptr, 0); }
    vskResult WriteMergedWithReservations(zcFile* target, const vskKmtReservation* reservations,
                                          uint32_t count) requires(R::kRevision == 7) {
        return Write(target, reservations, count, nullptr, 0);
    }
    vskResult WriteMergedWithDeletes(zcFile* target, const Key* keys, uint32_t count) {
        return Write(target, nullptr, 0, keys, count);
    }
    uint32_t CountKeys() requires(R::kRevision == 7);
    vskResult ForEachKey(ForEachKeyCallback callback, void* userData, uint32_t headerSize,
                         bool skip);

    bool IsBound() const { return data_ != nullptr; }
    uint64_t OwnerValue() const { return ownerValue_; }
    uint32_t EntryCount() const { return entryCount_; }
    uint32_t PageCount() const { return pageCount_; }
    uint32_t DataSize() const { return dataSize_; }

    zcMemoryAllocator* allocator = nullptr;
    const vskStatsCallback* stats = nullptr;

private:
    // A decoded update or reservation record, for the key state.
    struct Change {
        uint8_t type;
        Span span;
    };
    struct Lookup {
        uint32_t first = 0, end = 0;  // sorted range
        uint32_t freePage = 0, freeSlot = 0;
    };
    // The source runs of one key during a merge.
    struct Run {
        const uint8_t* key;
        uint32_t sortedFirst, sortedEnd;
        const uint8_t* const* updates;
        uint32_t updateCount;
        const uint8_t* reservations;  // 19-byte records
        uint32_t reservationCount;
    };

    zcMemoryAllocator* Allocator() const { return allocator ? allocator : zcGetDefaultAllocator(); }
    const uint8_t* Entry(uint32_t i) const { return sorted_ + uint64_t{i} * R::kEntrySize; }
    uint8_t* Record(uint32_t page, uint32_t slot) const {
        return updates_ + uint64_t{page} * R::kPageSize + uint64_t{slot} * R::kRecordSize;
    }
    // The update section's record number i, counted across its pages.
    uint8_t* RecordAt(uint32_t i) const {
        return Record(i / R::kRecordsPerPage, i % R::kRecordsPerPage);
    }
    static uint32_t CheckOf(const uint8_t* record) {
        return __atomic_load_n(reinterpret_cast<const uint32_t*>(record), __ATOMIC_ACQUIRE);
    }

    vskResult WriteEmpty(zcFile* file, uint32_t bucket, uint64_t ownerValue);
    vskResult Validate();
    Lookup Find(const Key& key, KeyState* state);
    void ResetRecordIndex();
    void FreeRecordIndex();
    void IndexAppendedRecords();
    uint32_t ChainOf(const uint8_t* key) const {
        return (vskKmt::Load32(key) * 0x9E3779B1u) >> chainShift_;
    }
    bool CheckRelative(const Span& keySpan, const Span& relative, Span* absolute) const;
    vskResult Write(zcFile* target, const vskKmtReservation* reservations,
                    uint32_t reservationCount, const Key* deletes, uint32_t deleteCount);
    template <class Visit>
    vskResult MergeKeys(const uint8_t* reservations, uint32_t reservationCount, const Key* deletes,
                        uint32_t deleteCount, Visit visit);
    void BuildState(const Run& run, KeyState* state);

    uint32_t openMode_ = 2;
    uint32_t bucket_ = 0;
    zcFileMapping mapping_;
    uint64_t ownerValue_ = 0;
    uint8_t* data_ = nullptr;
    uint32_t dataSize_ = 0;
    const uint8_t* sorted_ = nullptr;
    uint32_t entryCount_ = 0;
    uint8_t* updates_ = nullptr;
    uint32_t pageCount_ = 0;
    const uint8_t** scratch_ = nullptr;  // record pointers of a merge walk

    // The used update records chained by key, so that a lookup visits the
    // records of its key instead of every record: Find first indexes the
    // records appended since its last walk (all of them after a bind). While
    // a table is bound to one file its records are only ever appended, here
    // or by another process under the writer lock, so an indexed record never
    // changes. Records past the index's capacity (all of them when it could
    // not be allocated) are walked one by one. A lookup changes the index, so
    // a table serves one thread at a time (its owner's bucket lock).
    static constexpr uint32_t kNoRecord = ~uint32_t{0};
    static constexpr uint32_t kMaxIndexedRecords = 1u << 16;
    uint32_t* chainHead_ = nullptr;  // per chain: its first and last record
    uint32_t* chainTail_ = nullptr;
    uint32_t* chainNext_ = nullptr;  // per record: the next of its chain
    uint32_t chainCount_ = 0;        // a power of two
    uint32_t chainShift_ = 32;
    uint32_t indexCapacity_ = 0;  // records
    uint32_t indexed_ = 0;        // records indexed, every one of them used
    uint32_t usedRecords_ = 0;    // the update records used when last seen

    // The first eight bytes of every sorted entry's key as one big-endian
    // word, in entry order: a lookup's binary search runs over this packed
    // array (which stays in the processor's cache) and compares whole keys
    // only among the entries whose first words match, instead of reaching
    // into a mapped entry at every step. Made at each bind; when it cannot be
    // allocated the search runs over the entries themselves.
    void IndexSortedKeys();
    uint64_t* sortedWords_ = nullptr;
    uint32_t sortedWordsCapacity_ = 0;
    uint32_t sortedWordCount_ = 0;
};

using vskKeyMappingTable = vskKeyMappingTableT<vskKmtRevision7>;

#include "vesk/src/dynamic/key_mapping_table_impl.h"
