/*
 * Binds a bucket's key table, read from a file or mapped, and answers lookups, appends changes and
 * writes merged copies. The image has a hashed header, a sorted section of entries and, from a
 * 4096-byte boundary, an update section of appended records. Bind validates the image and prepares
 * two in-memory indexes; Find then replays a key's sorted entries and later its records into a
 * KeyState, from which the queries and Update take their answers. Write and ForEachKey walk all
 * keys in order through MergeKeys, which needs `scratch_` allocated by its caller. Code that
 * touches the image after Bind runs inside a page-in guard, whose body may be left midway or run
 * again.
 */
#pragma once

// The bodies of vskKeyMappingTableT, included at the end of
// key_mapping_table.h; included first, it brings the declarations itself.

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/zc/zc_log.h"
#include "core/zc/zc_number.h"
#include "core/zc/zc_system_error.h"
#include "vesk/src/dynamic/key_mapping_table.h"
#include "vesk/src/log.h"

namespace vskKmt {

// The least number of bytes Validate accepts from the start of the update section to the end of
// the file.
constexpr uint64_t kMinUpdateSection = 30720;
// The room both writers add for updates before they round the file size up to R::kFileMultiple.
constexpr uint64_t kMinUpdateReserve = 32768;
// Capacity of Write's output buffer, counted in sorted entries, not bytes.
constexpr uint32_t kWriterEntries = 10000;

// Logs a Win32 failure with or without its text, as the revision does.
template <bool Texts>
void ErrorWithCode(const char* withText, const char* withoutText, uint32_t code) {
    // The two formats take different arguments: `withText` must consume the code and then a
    // string, `withoutText` the code alone.
    if constexpr (Texts) {
        vskLog(4, withText, code, vskErrorText(code).c_str());
    } else {
        vskLog(4, withoutText, code);
    }
}

// Compares unsigned bytes from the first on, so the order equals that of the keys read as
// big-endian numbers. IndexSortedKeys and Find depend on this agreement.
inline int CompareKeys(const uint8_t* a, const uint8_t* b, uint32_t n) {
    return std::memcmp(a, b, n);
}

// Stable sort of record pointers by key (records of one key keep their file
// order): insertion sort of short runs, then bottom-up merges through `spare`,
// which has room for `count` pointers. An update section holds thousands of
// records, so the walk must not be quadratic in them; nothing is allocated
// here, since the walks run inside a page-in guard.
inline void SortByKey(const uint8_t** items, uint32_t count, uint32_t keyOffset, uint32_t keyBytes,
                      const uint8_t** spare) {
    // Strictly greater, so equal keys never count as out of order; both phases of the sort rely on
    // it for stability.
    const auto after = [&](const uint8_t* a, const uint8_t* b) {
        return CompareKeys(a + keyOffset, b + keyOffset, keyBytes) > 0;
    };
    // With 40 items the runs are 0-15, 16-31 and 32-39. The pass of width 16 merges the first two
    // and copies the third, and the pass of width 32 merges the rest. After these two passes the
    // result is back in `items`.
    constexpr uint32_t kRun = 16;
    for (uint32_t start = 0; start < count; start += kRun) {
        const uint32_t end = std::min(count, start + kRun);
        for (uint32_t i = start + 1; i < end; ++i) {
            const uint8_t* item = items[i];
            uint32_t j = i;
            // Stops at an equal key, so a later record stays behind an earlier one of the same
            // key.
            while (j > start && after(items[j - 1], item)) {
                items[j] = items[j - 1];
                --j;
            }
            items[j] = item;
        }
    }
    const uint8_t** from = items;
    const uint8_t** to = spare;
    for (uint32_t width = kRun; width < count; width *= 2) {
        for (uint32_t start = 0; start < count; start += 2 * width) {
            // Both bounds are clamped to `count`, so a last run without a partner gets an empty
            // right side and is simply copied across.
            const uint32_t middle = std::min(count, start + width);
            const uint32_t end = std::min(count, start + 2 * width);
            uint32_t a = start, b = middle, out = start;
            // Ties take the left run first, which keeps the sort stable.
            while (a < middle && b < end)
                to[out++] = after(from[a], from[b]) ? from[b++] : from[a++];
            while (a < middle) to[out++] = from[a++];
            while (b < end) to[out++] = from[b++];
        }
        // The output of this pass is the input of the next, so the sorted data alternates between
        // the two arrays.
        std::swap(from, to);
    }
    // After an odd number of passes the result lies in `spare`; 20 items, for example, take one
    // pass and need this copy.
    if (from != items) std::copy(from, from + count, items);
}

}  // namespace vskKmt

template <class R>
void vskKeyMappingTableT<R>::Unbind() {
    // `openMode_` must still describe how the current `data_` was obtained: mode 2 holds an
    // allocated copy, the other modes a mapping. The blocks of both indexes are kept so that the
    // next Bind can reuse them; just their counts are reset.
    if (data_ && openMode_ == 2) {
        Allocator()->Free(data_);
    } else {
        mapping_.Unmap();
    }
    ownerValue_ = 0;
    data_ = nullptr;
    dataSize_ = 0;
    sorted_ = nullptr;
    entryCount_ = 0;
    updates_ = nullptr;
    pageCount_ = 0;
    indexed_ = 0;
    usedRecords_ = 0;
    sortedWordCount_ = 0;
}

template <class R>
void vskKeyMappingTableT<R>::FreeRecordIndex() {
    // Heads, tails and links share one block that begins at `chainHead_`, so a single Free
    // releases all three.
    if (chainHead_) Allocator()->Free(chainHead_);
    chainHead_ = chainTail_ = chainNext_ = nullptr;
    chainCount_ = indexCapacity_ = indexed_ = 0;
    chainShift_ = 32;
}

template <class R>
void vskKeyMappingTableT<R>::ResetRecordIndex() {
    // Sizes the hash chains for the bound update section and empties them. No record is read here;
    // IndexAppendedRecords enters them later, during Find.
    indexed_ = 0;
    // The product is formed in 64 bits before the cap is applied. Records beyond the cap stay
    // outside the index and Find scans them one by one.
    const uint32_t records = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{pageCount_} * R::kRecordsPerPage, kMaxIndexedRecords));
    // A section with the same number of indexable records reuses the block, which avoids an
    // allocation on such a rebind.
    if (records != indexCapacity_) {
        FreeRecordIndex();
        if (records == 0) return;
        // The number of chains is a power of two, at least 16, and `chains` stays equal to 2^(32 -
        // shift). For 1000 records it doubles five times to 512 while the shift falls from 28 to
        // 23.
        uint32_t chains = 16, shift = 28;
        for (; chains < records / 2; chains *= 2) --shift;
        // One block for `chains` heads, `chains` tails and a link per record: 2 * 512 + 1000 =
        // 2024 words in the example above.
        auto* block = static_cast<uint32_t*>(
            Allocator()->Allocate(sizeof(uint32_t) * (2 * uint64_t{chains} + records), 8));
        if (!block) return;  // every lookup walks the whole section instead
        chainHead_ = block;
        chainTail_ = block + chains;
        chainNext_ = block + 2 * chains;
        chainCount_ = chains;
        chainShift_ = shift;
        indexCapacity_ = records;
    }
    // Heads and tails are adjacent, so one fill clears both. The links need no clearing because
    // each is set when its record is indexed.
    std::fill_n(chainHead_, 2 * chainCount_, kNoRecord);
}

template <class R>
void vskKeyMappingTableT<R>::IndexAppendedRecords() {
    // Continues where the last call stopped, so each record is entered once per Bind and records
    // appended since then are picked up here.
    for (; indexed_ < indexCapacity_; ++indexed_) {
        const uint8_t* record = RecordAt(indexed_);
        // A zero check word marks the first free slot. `indexed_` stays on it, and the next call
        // looks at the same slot again.
        if (CheckOf(record) == 0) return;
        // The last read of the record comes before the first change to the chains, so a page-in
        // failure cannot leave a half-linked record.
        const uint32_t chain = ChainOf(record + 4);
        chainNext_[indexed_] = kNoRecord;
        if (chainTail_[chain] == kNoRecord) {
            chainHead_[chain] = indexed_;
        } else {
            chainNext_[chainTail_[chain]] = indexed_;
        }
        // Linking at the tail keeps each chain in file order, the order in which Find has to
        // replay a key's records.
        chainTail_[chain] = indexed_;
    }
}

template <class R>
vskResult vskKeyMappingTableT<R>::WriteEmpty(zcFile* file, uint32_t bucket, uint64_t ownerValue) {
    // Writes from the file's current position. Starting at 0, the block header takes bytes 0-7,
    // the file header 8-23, padding 24-31 and the sorted section's block header 32-39; Validate
    // then looks for the updates at 4096.
    uint64_t cursor = file->Tell();
    uint8_t header[16] = {};
    // Header byte i is read back by Validate as `data_[8 + i]`, because the 8-byte block header
    // with length and hash comes first.
    header[0] = static_cast<uint8_t>(R::kRevision);
    header[1] = static_cast<uint8_t>(R::kRevision >> 8);
    header[2] = static_cast<uint8_t>(bucket);
    header[3] = 0;
    header[4] = R::kSizeBytes;
    header[5] = R::kOffsetBytes;
    header[6] = R::kKeyBytes;
    header[7] = 30;
    vskKmt::Store64(header + 8, ownerValue);
    uint8_t block[8];
    vskKmt::Store32(block, 16);
    vskKmt::Store32(block + 4, vskKmt::Hash(header, 16));
    vskResult r = vskKmt::WriteAt(file, &cursor, block, 8, "section header");
    if (r == vskResult_Success) r = vskKmt::WriteAt(file, &cursor, header, 16, "file header");
    // The sorted section's block header starts on a multiple of 16, here 32 after 24 bytes;
    // Validate computes its position with the same rounding.
    if (r == vskResult_Success)
        r = vskKmt::ZeroFill(file, &cursor, vskKmt::RoundUp(cursor, 16) - cursor);
    // Zero length and zero hash are a valid empty section: Validate starts its hash at zero and
    // has no entry to add.
    const uint8_t sortedBlock[8] = {};
    if (r == vskResult_Success)
        r = vskKmt::WriteAt(file, &cursor, sortedBlock, 8, "section header");
    if (r == vskResult_Success) {
        // Zeros are the empty state of the update section, since a zero check word means a free
        // slot.
        const uint64_t end = vskKmt::RoundUp(cursor + vskKmt::kMinUpdateReserve, R::kFileMultiple);
        r = vskKmt::ZeroFill(file, &cursor, end - cursor);
    }
    return r;
}

template <class R>
vskResult vskKeyMappingTableT<R>::Bind(zcFile* file, uint32_t openMode, uint32_t bucket,
                                       uint64_t ownerValue) {
    // Has to come before `openMode_` changes, because Unbind uses the old mode to choose between
    // Free and Unmap.
    Unbind();
    openMode_ = openMode;
    bucket_ = bucket;
    uint64_t size = file->GetSize();
    if (size == 0) {
        // Mode 2 does not create a table, so an empty file is reported to the caller instead of
        // being filled.
        if (openMode == 2) return vskResult_NeedsRepair;
        vskResult r = WriteEmpty(file, bucket, ownerValue);
        if (r != vskResult_Success) return r;
        size = file->GetSize();
    }
    // Sizes and positions are kept in 32 bits from here on, so a file of 4 GiB or more is refused.
    if (size == 0 || size > 0xFFFFFFFFull) {
        vskLog(4, "Invalid KMT file size '%llu'.", static_cast<unsigned long long>(size));
        Unbind();
        return vskResult_NeedsRepair;
    }
    // Mode 2 works on a private copy in memory, so records that Update appends there do not reach
    // the file.
    if (openMode == 2) {
        uint8_t* copy = static_cast<uint8_t*>(Allocator()->Allocate(size, 8));
        if (!copy) return vskResult_UnspecifiedError;
        uint32_t read = 0;
        int32_t error = file->ReadAt(copy, static_cast<uint32_t>(size), 0, &read);
        if (error != 0) {
            Allocator()->Free(copy);
            vskKmt::ErrorWithCode<R::kErrorTexts>("Failed to read KMT file data. Error (%u): %s",
                                                  "Failed to read KMT file data. Error (%u)",
                                                  static_cast<uint32_t>(error));
            Unbind();
            return vskResultFromWin32(static_cast<uint32_t>(error));
        }
        if (read < size) {
            // What could not be read is zero: validation then finds it.
            vskKmt::ErrorWithCode<R::kErrorTexts>("Failed to read KMT file data. Error (%u): %s",
                                                  "Failed to read KMT file data. Error (%u)", 0);
            std::memset(copy + read, 0, size - read);
        }
        data_ = copy;
    } else {
        int32_t error = mapping_.Map(file, 0);
        if (error != 0) {
            vskKmt::ErrorWithCode<R::kErrorTexts>(
                "Failed to bind KMT shared memory. Error (%u): %s",
                "Failed to bind KMT shared memory. Error (%u)", static_cast<uint32_t>(error));
            Unbind();
            return vskResultFromWin32(static_cast<uint32_t>(error));
        }
        data_ = static_cast<uint8_t*>(mapping_.view);
    }
    dataSize_ = static_cast<uint32_t>(size);
    // Validation and the first pass over the sorted keys read the image, so both run under the
    // guard. Any failure unbinds the table and leaves `data_` null, which the public methods test
    // first.
    vskResult r = vskGuardedResult(data_, dataSize_, stats, [&] {
        const vskResult valid = Validate();
        if (valid == vskResult_Success) IndexSortedKeys();
        return valid;
    });
    if (r != vskResult_Success) {
        Unbind();
        return r;
    }
    // Needs the `pageCount_` that Validate has set. It does not touch the image, so it can
    // allocate outside the guard.
    ResetRecordIndex();
    return r;
}

template <class R>
void vskKeyMappingTableT<R>::IndexSortedKeys() {
    // Keeps the first eight bytes of each sorted entry as a big-endian number. Numeric order then
    // matches key order, and Find can narrow its search without touching the image.
    sortedWordCount_ = 0;
    if (entryCount_ > sortedWordsCapacity_) {
        if (sortedWords_) Allocator()->Free(sortedWords_);
        // Cleared before the allocation, so that a failure leaves a null pointer with capacity 0
        // and the next Bind tries again.
        sortedWordsCapacity_ = 0;
        sortedWords_ = static_cast<uint64_t*>(Allocator()->Allocate(8 * uint64_t{entryCount_}, 8));
        // The count stays 0 here, which makes Find bisect the whole sorted section instead.
        if (!sortedWords_) return;
        sortedWordsCapacity_ = entryCount_;
    }
    for (uint32_t i = 0; i < entryCount_; ++i) sortedWords_[i] = zcLoadBigEndian64(Entry(i));
    // Set after the loop, because a count equal to `entryCount_` tells Find that the array is
    // complete.
    sortedWordCount_ = entryCount_;
}

template <class R>
vskResult vskKeyMappingTableT<R>::Validate() {
    // Works in file offsets held in 64 bits, so sums of 32-bit lengths cannot wrap: `d` is the
    // file size, `h` the header length, `s` the sorted block, `l` its length and `u` the update
    // section. In an empty table these are h = 16, s = 32, l = 0 and u = 4096. Each length is
    // checked against `d` before the bytes it covers are read.
    const uint64_t d = dataSize_;
    if (d < 8) {
        vskLog(4, "Truncated KMT file detected.");
        return vskResult_NeedsRepair;
    }
    const uint64_t h = vskKmt::Load32(data_);
    if (d < h + 8) {
        vskLog(4, "Truncated KMT file detected.");
        return vskResult_NeedsRepair;
    }
    // The hash is checked before any header field is interpreted, so a damaged header asks for
    // repair and is not mistaken for an unsupported format.
    if (vskKmt::Hash(data_ + 8, h) != vskKmt::Load32(data_ + 4)) {
        vskLog(4, "Corruption detected in KMT file. (invalid hash)");
        return vskResult_NeedsRepair;
    }
    // The hash matched, so a short header means a different format rather than damage.
    if (h < 16) {
        vskLog(4, "Unsupported KMT format detected.");
        return vskResult_Unsupported;
    }
    if (data_[10] != bucket_) {
        vskLog(4, "Corruption detected in KMT file. (invalid bucket index)");
        return vskResult_NeedsRepair;
    }
    const uint32_t revision = data_[8] | (uint32_t{data_[9]} << 8);
    // Just older revisions are refused here. A newer one is accepted if its field sizes match
    // those of R, which the next test decides.
    if (revision < R::kRevision) {
        vskLog(4, "Unsupported KMT revision '%u' detected.", revision);
        return vskResult_Unsupported;
    }
    if (data_[12] != R::kSizeBytes || data_[13] != R::kOffsetBytes || data_[14] != R::kKeyBytes) {
        vskLog(4, "Unable to support KMT revision '%u'.", revision);
        return vskResult_Unsupported;
    }
    // Unknown flags are logged but do not stop the bind.
    if (data_[11] != 0)
        zcLogChannelPrintf("vesk", 2, __FILE__, __LINE__, "Unknown KMT flags '%u', ignoring.",
                           static_cast<unsigned>(data_[11]));
    ownerValue_ = vskKmt::Load64(data_ + 16);
    const uint64_t s = vskKmt::RoundUp(8 + h, 16);
    if (s >= d) {
        vskLog(4, "Truncated sorted section in KMT file detected.");
        return vskResult_NeedsRepair;
    }
    if (d - s < 8) {
        vskLog(4, "Truncated KMT sorted section detected.");
        return vskResult_NeedsRepair;
    }
    const uint64_t l = vskKmt::Load32(data_ + s);
    if (d - s < l + 8) {
        vskLog(4, "Truncated KMT sorted section detected.");
        return vskResult_NeedsRepair;
    }
    // The division gives the number of whole entries; each starts with the key, followed by what
    // R::EntryOffset and R::EntrySize read.
    const uint32_t count = static_cast<uint32_t>(l / R::kEntrySize);
    // The hash runs on from entry to entry through both words, although the file stores just
    // `primary`. Write feeds it one entry at a time in the same order, and hashing the section in
    // one call would not be the same computation.
    uint32_t primary = 0, secondary = 0;
    for (uint32_t i = 0; i < count; ++i)
        Korvalen::Hash::Lookup3(data_ + s + 8 + uint64_t{i} * R::kEntrySize, R::kEntrySize,
                                &primary, &secondary);
    if (primary != vskKmt::Load32(data_ + s + 4)) {
        vskLog(4, "Corruption detected in KMT file. (invalid sorted hash)");
        return vskResult_NeedsRepair;
    }
    // The update section starts on a 4096-byte boundary; Write rounds the end of its entries the
    // same way.
    const uint64_t u = vskKmt::RoundUp(s + 8 + l, 4096);
    if (u >= d) {
        vskLog(4, "Truncated updated section in KMT file detected.");
        return vskResult_NeedsRepair;
    }
    if (d - u < vskKmt::kMinUpdateSection) {
        vskLog(4, "Truncated KMT update section detected.");
        return vskResult_NeedsRepair;
    }
    // These members are set before the records are checked because Record() works from them; the
    // failure path below has to take them back.
    sorted_ = data_ + s + 8;
    entryCount_ = count;
    updates_ = data_ + u;
    // A partial page at the end of the file is not counted and holds no records.
    pageCount_ = static_cast<uint32_t>((d - u) / R::kPageSize);
    for (uint32_t page = 0; page < pageCount_; ++page) {
        for (uint32_t slot = 0; slot < R::kRecordsPerPage; ++slot) {
            const uint8_t* record = Record(page, slot);
            const uint32_t check = CheckOf(record);
            if (check == 0) {
                // Records are appended without gaps, so the first free slot ends the section. Page
                // 2, slot 5 means 2 * R::kRecordsPerPage + 5 records are in use.
                usedRecords_ = page * R::kRecordsPerPage + slot;
                return vskResult_Success;
            }
            if (check != vskKmt::CheckWord(record + 4, R::kCheckedBytes)) {
                vskLog(4, "Corruption detected in KMT file. (invalid update hash)");
                sorted_ = nullptr;
                updates_ = nullptr;
                entryCount_ = pageCount_ = 0;
                return vskResult_NeedsRepair;
            }
        }
    }
    // No free slot was found: the section is full and Update will answer vskResult_Canceled.
    usedRecords_ = pageCount_ * R::kRecordsPerPage;
    return vskResult_Success;
}

template <class R>
typename vskKeyMappingTableT<R>::Lookup vskKeyMappingTableT<R>::Find(const Key& key,
                                                                     KeyState* state) {
    // Replays the key's history into `state` in the order it was made: sorted entries first, then
    // update records. It also returns the first free slot, which Update uses for its append.
    Lookup found;
    const uint8_t* k = key.bytes;
    uint32_t low = 0, high = entryCount_;
    // The word array is used when it covers all entries; otherwise the bisection below starts from
    // the full range.
    if (sortedWordCount_ == entryCount_ && entryCount_ != 0) {
        // Only the entries whose first word is the key's can hold it.
        const uint64_t word = zcLoadBigEndian64(k);
        low = static_cast<uint32_t>(
            std::lower_bound(sortedWords_, sortedWords_ + entryCount_, word) - sortedWords_);
        // Entries that share the first word are adjacent. If there are none, `high` equals `low`
        // and the bisection does not run.
        for (high = low; high < entryCount_ && sortedWords_[high] == word;) ++high;
    }
    while (low < high) {
        const uint32_t probe = (low + high) / 2;
        const int c = vskKmt::CompareKeys(k, Entry(probe), kKeyBytes);
        if (c < 0) {
            high = probe;
        } else if (c > 0) {
            low = probe + 1;
        } else {
            // The probe may land anywhere among the entries of one key, so both ends are extended.
            // The first entry has a meaning of its own and must be found exactly.
            uint32_t first = probe, end = probe + 1;
            while (first > 0 && vskKmt::CompareKeys(k, Entry(first - 1), kKeyBytes) == 0) --first;
            while (end < entryCount_ && vskKmt::CompareKeys(k, Entry(end), kKeyBytes) == 0) ++end;
            found.first = first;
            found.end = end;
            break;
        }
    }
    const uint32_t n = found.end - found.first;
    auto span = [](uint64_t offset, uint64_t size) {
        Span s{};
        s.offset = offset;
        s.size = static_cast<decltype(s.size)>(size);
        return s;
    };
    // A single entry is a fully resident key. With more, the first gives the reserved span and the
    // others its resident parts: (4096, 1000) followed by (4096, 100) is a key of 1000 bytes with
    // the first 100 resident.
    if (n == 1) {
        const uint8_t* e = Entry(found.first);
        state->Apply(vskKeyUpdateType_InsertResident, span(R::EntryOffset(e), R::EntrySize(e)));
    } else if (n > 1) {
        const uint8_t* e = Entry(found.first);
        state->Apply(vskKeyUpdateType_InsertReserved, span(R::EntryOffset(e), R::EntrySize(e)));
        for (uint32_t i = found.first + 1; i < found.end; ++i)
            state->Apply(vskKeyUpdateType_MarkResident,
                         span(R::EntryOffset(Entry(i)), R::EntrySize(Entry(i))));
    }
    // The key's records in file order: the indexed ones through its chain,
    // then any the index has no room for, up to the first free slot.
    found.freePage = pageCount_;
    // Stays in place if the scan below meets no free slot, and tells Update that the section is
    // full.
    found.freeSlot = kFullSlot;
    // Has to precede the walk along the chain, or records appended since the last lookup would be
    // left out of it.
    IndexAppendedRecords();
    const auto visit = [&](const uint8_t* record) {
        // Different keys can share a chain, and the scan passes records of any key, so the full
        // key is compared in both cases.
        if (vskKmt::CompareKeys(k, record + 4, kKeyBytes) == 0)
            state->Apply(record[R::kTypeOffset],
                         span(R::RecordOffset(record), R::RecordSize(record)));
    };
    if (indexCapacity_ != 0)
        for (uint32_t i = chainHead_[ChainOf(k)]; i != kNoRecord; i = chainNext_[i])
            visit(RecordAt(i));
    const uint32_t records = pageCount_ * R::kRecordsPerPage;
    // The scan starts after the last indexed record, so everything it visits is later in the file
    // than what the chain gave. With free slots inside the index range, its first step normally
    // finds one. Without an index, `indexed_` is 0 and the whole section is read.
    for (uint32_t i = indexed_; i < records; ++i) {
        const uint8_t* record = RecordAt(i);
        if (CheckOf(record) == 0) {
            found.freePage = i / R::kRecordsPerPage;
            found.freeSlot = i % R::kRecordsPerPage;
            break;
        }
        visit(record);
    }
    // Brings the fill level up to date as a by-product of the lookup; UpdatesFilledTo reads it
    // without scanning.
    usedRecords_ = found.freeSlot == kFullSlot
                       ? records
                       : found.freePage * R::kRecordsPerPage + found.freeSlot;
    // Runs after the last Apply and before the callers examine residency.
    state->Normalize();
    return found;
}

template <class R>
bool vskKeyMappingTableT<R>::CheckRelative(const Span& keySpan, const Span& relative,
                                           Span* absolute) const {
    using Size = decltype(Span{}.size);
    // Turns a span relative to the key into an absolute one. With a key at 5000 of size 100,
    // offset 30 and the all-ones size give (5030, 70), while offset 30 with size 80 is refused.
    // `absolute` is left alone on refusal.
    const uint64_t z = keySpan.size;
    const uint64_t o = relative.offset;
    // An offset equal to the key size passes and yields an empty span at the end of the key.
    if (o > R::kMaxSize || o > z) return false;
    const uint64_t n = relative.size == static_cast<Size>(~Size{0}) ? z - o : relative.size;
    // Comparing with the remaining size avoids forming `o + n`. The test on `o` above ensures that
    // `z - o` does not go below zero.
    if (n > z - o) return false;
    absolute->offset = keySpan.offset + o;
    absolute->size = static_cast<Size>(n);
    return true;
}

template <class R>
vskResult vskKeyMappingTableT<R>::GetKeyMapping(const Key& key, Span* out) {
    if (!data_) return vskResult_NotOpened;
    return vskGuardedResult(data_, dataSize_, stats, [&] {
        KeyState state(Allocator(), stats);
        Find(key, &state);
        // A key that was never inserted and one whose last record deleted it give the same answer.
        if (!state.found) return vskResult_NotReserved;
        out->offset = state.span.offset;
        out->size = state.span.size;
        return vskResult_Success;
    });
}

template <class R>
vskResult vskKeyMappingTableT<R>::QuerySpanResidency(const Key& key, const Span& relative,
                                                     Span* absolute, Span* keySpan) {
    if (!data_) return vskResult_NotOpened;
    return vskGuardedResult(data_, dataSize_, stats, [&] {
        KeyState state(Allocator(), stats);
        Find(key, &state);
        if (!state.found) return vskResult_NotReserved;
        Span abs{};
        if (!CheckRelative(state.span, relative, &abs)) return vskResult_InvalidSpan;
        // Stored before the residency test, so the caller receives the absolute span with
        // vskResult_NotResident too. `keySpan` is filled on success alone.
        if (absolute) *absolute = abs;
        // An empty span counts as resident without asking the state.
        if (abs.size == 0 || state.IsSpanResident(abs)) {
            if (keySpan) *keySpan = state.span;
            return vskResult_Success;
        }
        return vskResult_NotResident;
    });
}

template <class R>
vskResult vskKeyMappingTableT<R>::GetResidencySpans(const Key& key, bool resident, Span* out,
                                                    uint32_t capacity, uint32_t* count,
                                                    const Span& query) {
    if (!data_) return vskResult_NotOpened;
    return vskGuardedResult(data_, dataSize_, stats, [&] {
        KeyState state(Allocator(), stats);
        Find(key, &state);
        if (!state.found) return vskResult_NotReserved;
        Span q{};
        if (!CheckRelative(state.span, query, &q)) return vskResult_InvalidSpan;
        if (resident) {
            state.CollectResidentSpans(q, out, capacity, count);
        } else {
            state.CollectNonResidentSpans(q, out, capacity, count);
        }
        // The spans are collected with absolute offsets and returned relative to the start of the
        // key, like the query. The loop stops at `capacity`, so it stays within `out` if `*count`
        // is larger.
        for (uint32_t i = 0; i < *count && i < capacity; ++i) out[i].offset -= state.span.offset;
        return vskResult_Success;
    });
}

template <class R>
vskResult vskKeyMappingTableT<R>::Update(const Key& key, uint8_t type, const Span* span,
                                         Span* previous) {
    // A delete carries no span; the other types read theirs.
    if (type != vskKeyUpdateType_Delete && !span) return vskResult_InvalidParam;
    if (!data_) return vskResult_NotOpened;
    return vskGuardedResult(data_, dataSize_, stats, [&] {
        KeyState state(Allocator(), stats);
        const Lookup at = Find(key, &state);
        // Tested before the type is looked at, so a full section gives vskResult_Canceled even for
        // a change that would have needed no record.
        if (at.freeSlot == kFullSlot) return vskResult_Canceled;
        if (previous) *previous = state.found ? state.span : Span{};
        // For an existing key the caller's offset counts from the start of the key: (100, 50) on a
        // key at 5000 becomes offset 5100. For a new key the base is 0 and the offset is already
        // absolute.
        const uint64_t base = state.found ? state.span.offset : 0;
        uint64_t offset = 0, size = 0;
        if (span) {
            // Refuses an offset whose sum with the base would wrap around 64 bits.
            if (span->offset > ~uint64_t{0} - base) return vskResult_InvalidSpan;
            offset = base + span->offset;
            size = span->size;
        }
        switch (type) {
            case vskKeyUpdateType_InsertResident:
            case vskKeyUpdateType_InsertReserved:
                if (state.found) return vskResult_FileExists;
                // A span the file format cannot hold is refused, not cut.
                if (offset > R::kMaxOffset) return vskResult_InvalidSpan;
                break;
            case vskKeyUpdateType_Delete:
                if (!state.found) return vskResult_NotReserved;
                break;
            case vskKeyUpdateType_MarkResident:
            case vskKeyUpdateType_MarkNonResident: {
                if (!state.found) return vskResult_NotReserved;
                const uint64_t keyEnd = state.span.offset + state.span.size;
                if (offset < state.span.offset || size > keyEnd - offset)
                    return vskResult_InvalidSpan;
                Span s{};
                s.offset = offset;
                s.size = static_cast<decltype(s.size)>(size);
                // The span already has the requested state, so success is returned without using
                // up a slot.
                if (state.IsSpanInState(s, type == vskKeyUpdateType_MarkResident))
                    return vskResult_Success;
                break;
            }
            default:
                return vskResult_UnspecifiedError;
        }
        uint8_t* record = Record(at.freePage, at.freeSlot);
        // The body is written while the check word is still zero, so until the store below the
        // slot still reads as free.
        R::StoreRecordBody(record, key.bytes, offset, size, type);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        // This store publishes the record. It has to come last: readers take a nonzero check word
        // as a sign that the body is there, and Validate recomputes it from the body. The record
        // joins its chain at the next Find.
        __atomic_store_n(reinterpret_cast<uint32_t*>(record),
                         vskKmt::CheckWord(record + 4, R::kCheckedBytes), __ATOMIC_RELEASE);
        ++usedRecords_;
        // Flushes are made once per group of R::kFlushPages pages, when the last slot of its last
        // page is filled. Mode 2 has no mapping to flush.
        if (at.freeSlot == R::kRecordsPerPage - 1 &&
            at.freePage % R::kFlushPages == R::kFlushPages - 1 && openMode_ != 2) {
            // `freePage` is the last page of the group, so going back R::kFlushPages - 1 pages
            // gives the file offset where the group starts.
            const uint64_t first = static_cast<uint64_t>(updates_ - data_) +
                                   uint64_t{at.freePage - (R::kFlushPages - 1)} * R::kPageSize;
            int32_t error = 0;
            // Inside an active scope the flush is prepared here and handed over to the scope, so
            // that the update does not carry it out itself.
            if (vskKmtFlushScope::Active()) {
                zcMappingFlush later;
                error = mapping_.PrepareFlush(first, 4096, &later);
                if (error == 0) vskKmtFlushScope::Defer(std::move(later), R::kErrorTexts);
            } else {
                error = mapping_.Flush(first, 4096);
            }
            // A failed flush is logged and the update still succeeds, because the record is
            // already in the table.
            if (error != 0)
                vskKmt::ErrorWithCode<R::kErrorTexts>(
                    "Failed to synchronize KMT data. Error (%u): %s",
                    "Failed to synchronize KMT data. Error (%u)", static_cast<uint32_t>(error));
        }
        return vskResult_Success;
    });
}

template <class R>
bool vskKeyMappingTableT<R>::HasUpdates() {
    if (!data_ || pageCount_ == 0) return false;
    // Records fill the section from its first slot, so that slot alone decides.
    return vskGuardedValue<bool>(data_, dataSize_, stats,
                                 [&] { return CheckOf(Record(0, 0)) != 0; });
}

template <class R>
bool vskKeyMappingTableT<R>::UpdatesFilledTo(uint32_t sixteenths) const {
    if (!data_ || pageCount_ == 0) return false;
    // Compares the fill level last seen by Bind, Find or Update and does not read the image, hence
    // no guard. With 1000 slots and 12 sixteenths the limit is 750 records; values above 16 count
    // as 16, a full section.
    const uint64_t records = uint64_t{pageCount_} * R::kRecordsPerPage;
    return usedRecords_ >= records * std::min<uint32_t>(sixteenths, 16) / 16;
}

template <class R>
uint32_t vskKeyMappingTableT<R>::CountKeys() requires(R::kRevision == 7) {
    if (!data_) return 0;
    // Counts distinct sorted keys, then adds one for each insert record and subtracts one for each
    // delete. This works because Update refuses to insert a present key or delete an absent one.
    // Entries A, A, B followed by an insert of C and a delete of A give 2 + 1 - 1 = 2.
    return vskGuardedValue<uint32_t>(data_, dataSize_, stats, [&] {
        uint32_t keys = 0;
        for (uint32_t i = 0; i < entryCount_; ++i)
            if (i == 0 || vskKmt::CompareKeys(Entry(i), Entry(i - 1), kKeyBytes) != 0) ++keys;
        for (uint32_t page = 0; page < pageCount_; ++page) {
            for (uint32_t slot = 0; slot < R::kRecordsPerPage; ++slot) {
                const uint8_t* record = Record(page, slot);
                if (CheckOf(record) == 0) return keys;
                const uint8_t type = record[R::kTypeOffset];
                if (type == vskKeyUpdateType_InsertResident ||
                    type == vskKeyUpdateType_InsertReserved)
                    ++keys;
                if (type == vskKeyUpdateType_Delete) --keys;
            }
        }
        return keys;
    });
}

// Reservation records of a merge: 9-byte key, big-endian 40-bit offset,
// u32 size, type.
constexpr uint32_t kKmtReservationRecord = 19;

template <class R>
void vskKeyMappingTableT<R>::BuildState(const Run& run, KeyState* state) {
    auto span = [](uint64_t offset, uint64_t size) {
        Span s{};
        s.offset = offset;
        s.size = static_cast<decltype(s.size)>(size);
        return s;
    };
    // Reads sorted entries by the same rule as Find, one entry for a resident key and several for
    // a reserved one, so the two must change together. Updates follow the entries, and
    // reservations are applied last.
    const uint32_t n = run.sortedEnd - run.sortedFirst;
    if (n >= 1) {
        const uint8_t* e = Entry(run.sortedFirst);
        state->Apply(n == 1 ? vskKeyUpdateType_InsertResident : vskKeyUpdateType_InsertReserved,
                     span(R::EntryOffset(e), R::EntrySize(e)));
        for (uint32_t i = run.sortedFirst + 1; i < run.sortedEnd; ++i)
            state->Apply(vskKeyUpdateType_MarkResident,
                         span(R::EntryOffset(Entry(i)), R::EntrySize(Entry(i))));
    }
    for (uint32_t i = 0; i < run.updateCount; ++i) {
        const uint8_t* record = run.updates[i];
        state->Apply(record[R::kTypeOffset], span(R::RecordOffset(record), R::RecordSize(record)));
    }
    for (uint32_t i = 0; i < run.reservationCount; ++i) {
        // In the 19 bytes the key is at 0, the offset at 9, the size at 14 and the type at 18, as
        // Write packs them.
        const uint8_t* r = run.reservations + uint64_t{i} * kKmtReservationRecord;
        state->Apply(r[18], span(vskKmt::LoadBigEndian40(r + 9), vskKmt::Load32(r + 14)));
    }
    state->Normalize();
}

template <class R>
template <class Visit>
vskResult vskKeyMappingTableT<R>::MergeKeys(const uint8_t* reservations, uint32_t reservationCount,
                                            const Key* deletes, uint32_t deleteCount, Visit visit) {
    // `scratch_` holds two pointers per slot of the update section: the
    // records, then room for their sort.
    const uint64_t slots = uint64_t{pageCount_} * R::kRecordsPerPage;
    // Merges three key-ordered sources and calls `visit` once per key with all that belongs to it.
    // `reservations` and `deletes` must be sorted by key already, since their cursors just move
    // forward; the update records are sorted here.
    uint32_t used = 0;
    // The condition on `used` ends the walk after the first page that was not full, because the
    // inner `break` leaves one loop only.
    for (uint32_t page = 0; page < pageCount_ && used == page * R::kRecordsPerPage; ++page) {
        for (uint32_t slot = 0; slot < R::kRecordsPerPage; ++slot) {
            const uint8_t* record = Record(page, slot);
            if (CheckOf(record) == 0) break;
            scratch_[used++] = record;
        }
    }
    // Offset 4 skips the check word. The sort has to be stable: records of one key must be
    // replayed in the order they were appended.
    vskKmt::SortByKey(scratch_, used, 4, kKeyBytes, scratch_ + slots);
    uint32_t s = 0, u = 0, r = 0, d = 0;
    while (s < entryCount_ || u < used || r < reservationCount) {
        // Picks the smallest key at the head of the three sources. With sorted keys A and C and an
        // update for B, the visits are A, B, C.
        const uint8_t* key = nullptr;
        if (s < entryCount_) key = Entry(s);
        if (u < used && (!key || vskKmt::CompareKeys(scratch_[u] + 4, key, kKeyBytes) < 0))
            key = scratch_[u] + 4;
        const uint8_t* reservation = reservations + uint64_t{r} * kKmtReservationRecord;
        if (r < reservationCount && (!key || vskKmt::CompareKeys(reservation, key, kKeyBytes) < 0))
            key = reservation;
        // The key is copied because the loops below compare against it. `run.key` points to this
        // local array, so a visitor must not keep the pointer.
        uint8_t current[16];
        std::memcpy(current, key, kKeyBytes);
        Run run{current, s, s, scratch_ + u, 0, reservation, 0};
        while (run.sortedEnd < entryCount_ &&
               vskKmt::CompareKeys(Entry(run.sortedEnd), current, kKeyBytes) == 0)
            ++run.sortedEnd;
        while (u + run.updateCount < used &&
               vskKmt::CompareKeys(scratch_[u + run.updateCount] + 4, current, kKeyBytes) == 0)
            ++run.updateCount;
        while (r + run.reservationCount < reservationCount &&
               vskKmt::CompareKeys(
                   reservations + uint64_t{r + run.reservationCount} * kKmtReservationRecord,
                   current, kKeyBytes) == 0)
            ++run.reservationCount;
        // The cursors move on before the delete test, so that `continue` drops the key from all
        // sources and cannot meet it again.
        s = run.sortedEnd;
        u += run.updateCount;
        r += run.reservationCount;
        if (deletes) {
            while (d < deleteCount && vskKmt::CompareKeys(deletes[d].bytes, current, kKeyBytes) < 0)
                ++d;
            if (d < deleteCount && vskKmt::CompareKeys(deletes[d].bytes, current, kKeyBytes) == 0)
                continue;
        }
        vskResult result = visit(run);
        // Any result other than success ends the walk and goes back to the caller, which is how a
        // visitor stops it early.
        if (result != vskResult_Success) return result;
    }
    return vskResult_Success;
}

template <class R>
vskResult vskKeyMappingTableT<R>::Write(zcFile* target, const vskKmtReservation* reservations,
                                        uint32_t reservationCount, const Key* deletes,
                                        uint32_t deleteCount) {
    if (!data_) return vskResult_NotOpened;
    zcMemoryAllocator* a = Allocator();
    // Everything the walk needs is allocated before the guarded body: a
    // page-in failure jumps out of it without running destructors.
    const uint64_t slots = uint64_t{pageCount_} * R::kRecordsPerPage;
    // Two pointers per slot, as MergeKeys expects, and at least two when there are no slots, so
    // that a null result means failure.
    scratch_ =
        static_cast<const uint8_t**>(a->Allocate(sizeof(uint8_t*) * 2 * (slots ? slots : 1), 8));
    uint8_t* buffer = static_cast<uint8_t*>(a->Allocate(vskKmt::kWriterEntries * R::kEntrySize, 8));
    uint8_t* records = reservationCount
                           ? static_cast<uint8_t*>(
                                 a->Allocate(uint64_t{reservationCount} * kKmtReservationRecord, 8))
                           : nullptr;
    const uint8_t** order =
        reservationCount
            ? static_cast<const uint8_t**>(a->Allocate(sizeof(uint8_t*) * reservationCount, 8))
            : nullptr;
    auto release = [&] {
        if (scratch_) a->Free(scratch_);
        scratch_ = nullptr;
        if (buffer) a->Free(buffer);
        if (records) a->Free(records);
        if (order) a->Free(order);
    };
    if (!scratch_ || !buffer || (reservationCount && (!records || !order))) {
        release();
        return vskResult_UnspecifiedError;
    }
    std::memset(scratch_, 0, sizeof(uint8_t*) * 2 * (slots ? slots : 1));
    if (reservationCount) {
        // Sorts pointers to the keys and leaves the caller's array as it is. The cast back to
        // vskKmtReservation below requires `key` to be the first member of that struct.
        for (uint32_t i = 0; i < reservationCount; ++i) order[i] = reservations[i].key;
        std::sort(order, order + reservationCount,
                  [](const uint8_t* x, const uint8_t* y) { return std::memcmp(x, y, 9) < 0; });
        for (uint32_t i = 0; i < reservationCount; ++i) {
            const vskKmtReservation* res = reinterpret_cast<const vskKmtReservation*>(order[i]);
            uint8_t* out = records + uint64_t{i} * kKmtReservationRecord;
            std::memcpy(out, res->key, 9);
            vskKmt::StoreBigEndian40(out + 9, res->span.offset);
            vskKmt::Store32(out + 14, res->span.size);
            out[18] = vskKeyUpdateType_InsertReserved;
        }
    }
    const uint64_t start = target->Tell();
    // Lives outside the guarded body so that it keeps counting across attempts. The cursor, hash
    // and buffer count are set up inside and start afresh each time.
    uint32_t attempt = 0;
    vskResult result = vskGuardedResult(data_, dataSize_, stats, [&]() -> vskResult {
        // A repeated attempt starts again from the beginning of the target.
        if (attempt++ > 0) target->SetSize(start);
        uint64_t cursor = start;
        uint8_t header[16];
        // Keeps the bucket, field sizes and owner value of the bound table. The revision is
        // replaced because Validate also accepts newer ones, while the output is written in R's
        // layout.
        std::memcpy(header, data_ + 8, 16);
        header[0] = static_cast<uint8_t>(R::kRevision);
        header[1] = static_cast<uint8_t>(R::kRevision >> 8);
        uint8_t block[8];
        vskKmt::Store32(block, 16);
        vskKmt::Store32(block + 4, vskKmt::Hash(header, 16));
        vskResult r = vskKmt::WriteAt(target, &cursor, block, 8, "section header");
        if (r == vskResult_Success) r = vskKmt::WriteAt(target, &cursor, header, 16, "file header");
        // Pads to a multiple of 16 and leaves 8 more zero bytes for the sorted block header, whose
        // length and hash are not known yet. From start 0 the entries begin at 40 and that header
        // at 32.
        if (r == vskResult_Success)
            r = vskKmt::ZeroFill(target, &cursor, vskKmt::RoundUp(cursor, 16) + 8 - cursor);
        if (r != vskResult_Success) return r;
        const uint64_t entries = cursor;
        uint32_t primary = 0, secondary = 0, buffered = 0;
        auto flush = [&]() -> vskResult {
            if (buffered == 0) return vskResult_Success;
            vskResult w = vskKmt::WriteAt(target, &cursor, buffer,
                                          uint64_t{buffered} * R::kEntrySize, "buffered records");
            buffered = 0;
            return w;
        };
        auto append = [&](const uint8_t* key, uint64_t offset, uint64_t size) -> vskResult {
            if (buffered == vskKmt::kWriterEntries) {
                vskResult w = flush();
                if (w != vskResult_Success) return w;
            }
            uint8_t* e = buffer + uint64_t{buffered++} * R::kEntrySize;
            R::StoreEntry(e, key, offset, size);
            // Entries are hashed in the order they will have in the file; Validate repeats that
            // order.
            Korvalen::Hash::Lookup3(e, R::kEntrySize, &primary, &secondary);
            return vskResult_Success;
        };
        r = MergeKeys(
            records, reservationCount, deletes, deleteCount, [&](const Run& run) -> vskResult {
                const uint32_t n = run.sortedEnd - run.sortedFirst;
                // A key without changes is copied as stored, with no state to rebuild. Its entries
                // still have to go through the hash.
                if (run.updateCount == 0 && run.reservationCount == 0) {
                    for (uint32_t i = run.sortedFirst; i < run.sortedEnd; ++i)
                        Korvalen::Hash::Lookup3(Entry(i), R::kEntrySize, &primary, &secondary);
                    // A run larger than the whole buffer is written straight from the image. The
                    // flush before it keeps the entries buffered earlier ahead of it in the file.
                    if (n > vskKmt::kWriterEntries) {
                        vskResult w = flush();
                        if (w != vskResult_Success) return w;
                        return vskKmt::WriteAt(target, &cursor, Entry(run.sortedFirst),
                                               uint64_t{n} * R::kEntrySize, "buffered records");
                    }
                    if (buffered + n > vskKmt::kWriterEntries) {
                        vskResult w = flush();
                        if (w != vskResult_Success) return w;
                    }
                    std::memcpy(buffer + uint64_t{buffered} * R::kEntrySize, Entry(run.sortedFirst),
                                uint64_t{n} * R::kEntrySize);
                    buffered += n;
                    return vskResult_Success;
                }
                KeyState state(a, stats);
                BuildState(run, &state);
                // A key whose history ends in a delete gets no entry, and this is where its space
                // is reclaimed.
                if (!state.found) return vskResult_Success;
                // The full span has to be the key's first entry, since readers take the ones after
                // it as resident parts.
                vskResult w = append(run.key, state.span.offset, state.span.size);
                if (w != vskResult_Success || state.IsFullyResident()) return w;
                // A lone entry would read back as fully resident, so an empty second entry marks
                // the key as reserved with nothing resident.
                if (state.IsFullyNonResident()) return append(run.key, 0, 0);
                // Items are boundaries in pairs, start then end. Positions 100, 200, 400 and 450
                // become the entries (100, 100) and (400, 50).
                for (uint32_t i = 0; i + 1 < state.ItemCount(); i += 2) {
                    const uint64_t begin = state.Items()[i].position;
                    w = append(run.key, begin, state.Items()[i + 1].position - begin);
                    if (w != vskResult_Success) return w;
                }
                return vskResult_Success;
            });
        // Writes the last partly filled buffer; it must precede the length calculation, which
        // relies on `cursor` being at the end of the entries.
        if (r == vskResult_Success) r = flush();
        if (r != vskResult_Success) return r;
        const uint64_t length = cursor - entries;
        // The length field of the sorted block has 32 bits.
        if (length > 0xFFFFFFFFull) {
            vskLog(4, "Sorted KMT section exceeds addressable limits.");
            return vskResult_UnspecifiedError;
        }
        uint8_t sortedBlock[8];
        vskKmt::Store32(sortedBlock, static_cast<uint32_t>(length));
        vskKmt::Store32(sortedBlock + 4, primary);
        // A separate cursor is used to go back to the reserved header, so `cursor` still marks the
        // end of the entries for the padding below.
        uint64_t blockAt = entries - 8;
        r = vskKmt::WriteAt(target, &blockAt, sortedBlock, 8, "section header");
        if (r != vskResult_Success) return r;
        // With the entries ending at 5000, the updates start at 8192 and the file reaches at least
        // 40960 before the final rounding. The zeros up to there form an empty update section.
        const uint64_t updatesAt = vskKmt::RoundUp(cursor, 4096);
        const uint64_t end =
            vskKmt::RoundUp(updatesAt + vskKmt::kMinUpdateReserve, R::kFileMultiple);
        return vskKmt::ZeroFill(target, &cursor, end - cursor);
    });
    // Freed after the guard has returned, so the buffers are released on page-in failures too.
    release();
    return result;
}

template <class R>
vskResult vskKeyMappingTableT<R>::ForEachKey(ForEachKeyCallback callback, void* userData,
                                             uint32_t headerSize, bool skip) {
    if (!callback) return vskResult_InvalidParam;
    if (!data_) return vskResult_NotOpened;
    zcMemoryAllocator* a = Allocator();
    const uint64_t slots = uint64_t{pageCount_} * R::kRecordsPerPage;
    // `scratch_` belongs to the table and is replaced and freed by each walk, so the callback must
    // not start another ForEachKey or Write on the same table.
    scratch_ =
        static_cast<const uint8_t**>(a->Allocate(sizeof(uint8_t*) * 2 * (slots ? slots : 1), 8));
    if (!scratch_) return vskResult_UnspecifiedError;
    vskResult result = vskGuardedResult(data_, dataSize_, stats, [&]() -> vskResult {
        return MergeKeys(nullptr, 0, nullptr, 0, [&](const Run& run) -> vskResult {
            KeyState state(a, stats);
            BuildState(run, &state);
            if (!state.found) return vskResult_Success;
            const uint64_t x = headerSize;
            Span data = state.span;
            // Splits a key into header and data. With a header of 100, the span (1000, 300) has
            // data (1100, 200). A span of at most 100 bytes is left out if `skip` is set,
            // otherwise (1000, 80) reports empty data at (1080, 0).
            if (x > 0) {
                if (state.span.size > x) {
                    data.offset = state.span.offset + x;
                    data.size = static_cast<decltype(data.size)>(state.span.size - x);
                } else {
                    if (skip) return vskResult_Success;
                    data.offset = state.span.offset + state.span.size;
                    data.size = 0;
                }
            }
            uint32_t keyLevel, dataLevel;
            if (state.IsFullyResident()) {
                keyLevel = dataLevel = vskResidencyLevel_FullyResident;
            } else if (state.IsFullyNonResident()) {
                keyLevel = dataLevel = vskResidencyLevel_NonResident;
            } else {
                keyLevel = vskResidencyLevel_PartiallyResident;
                // Without a header the data is the whole key and shares its level.
                if (x == 0) {
                    dataLevel = vskResidencyLevel_PartiallyResident;
                } else if (data.size == 0 || state.IsSpanResident(data)) {
                    // Empty data counts as resident, even though the key as a whole is partly
                    // resident.
                    dataLevel = vskResidencyLevel_FullyResident;
                } else {
                    // The data is not fully resident here. Odd items are the ends of resident
                    // parts, so one end beyond the start of the data shows that some of it is
                    // present: a part 1000-1150 reaches into data at 1100.
                    dataLevel = vskResidencyLevel_NonResident;
                    for (uint32_t i = 1; i < state.ItemCount(); i += 2)
                        if (state.Items()[i].position > data.offset)
                            dataLevel = vskResidencyLevel_PartiallyResident;
                }
            }
            // A callback that returns false ends the walk with vskResult_Canceled. The key and
            // span pointers it receives are valid during the call only.
            if (!callback(userData, run.key, &state.span, keyLevel, &data, dataLevel))
                return vskResult_Canceled;
            return vskResult_Success;
        });
    });
    a->Free(scratch_);
    scratch_ = nullptr;
    return result;
}
