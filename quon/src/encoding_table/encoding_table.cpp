/*
 * Loads the "EN" table, which leads from a C-key to its content size and E-keys, and from an E-key
 * to its encoded size and e-spec text. Load copies five regions out of the data and checks every
 * page entry, so that the lookups can walk the pages without bounds checks of their own. Single
 * lookups search a page index and then scan one page; the batch lookups sort their keys and pass
 * over the pages once. The lookups refuse to work until loaded is set, and the e-spec texts they
 * hand out point into the table's own memory.
 */
#include "quon/src/encoding_table/encoding_table.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "core/zc/zc_log.h"
#include "quon/src/container/container.h"
#include "quon/src/key.h"

#define QUON_EN_LOG(...)                                                                     \
    zcLogChannelPrintf("quon", 4, "quon/src/encoding_table/encoding_table_reader", __LINE__, \
                       __VA_ARGS__)

namespace {

uint32_t Be16(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}
uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
// Stands in the e-spec index field of an ES page where its entries end.
constexpr uint32_t kNoESpec = 0xFFFFFFFF;

}  // namespace

// Reads up to byte 21 without knowing a length, so the caller must have checked the size, as Load
// does.
quonResult quonEncodingTable::ParseHeader(const uint8_t* h) {
    if (h == nullptr) return QUON_RESULT_DATA_ERROR;
    if (h[0] != 'E' || h[1] != 'N') {
        QUON_EN_LOG("Invalid encoding table header string");
        return QUON_RESULT_DATA_ERROR;
    }
    if (h[2] != 1 || h[17] != 0) {
        QUON_EN_LOG("Unknown encoding table version. Version: '%u' Flags: '%u'", h[2], h[17]);
        return QUON_RESULT_DATA_ERROR;
    }
    cKeySize = h[3];
    eKeySize = h[4];
    // Page sizes are stored in units of 1024 bytes: a stored 4 means 4096.
    cePageSize = Be16(h + 5) * 1024;
    esPageSize = Be16(h + 7) * 1024;
    cePageCount = Be32(h + 9);
    esPageCount = Be32(h + 13);
    eSpecBlockSize = Be32(h + 18);
    // Keys are copied into 16-byte fields, so wider ones are refused. The page walks and the
    // e-spec parsing likewise count on sizes that are not zero.
    if (cKeySize == 0 || cKeySize > 16 || eKeySize == 0 || eKeySize > 16 || cePageSize == 0 ||
        esPageSize == 0 || cePageCount == 0 || esPageCount == 0 || eSpecBlockSize == 0) {
        QUON_EN_LOG("Invalid size in encoding table header");
        return QUON_RESULT_DATA_ERROR;
    }
    return QUON_RESULT_SUCCESS;
}

// Splits the block into its zero-terminated texts: the bytes 'n', 0, 'z', 0 give two, starting at
// 0 and 2. An e-spec index in the ES pages is a position in this list. The list holds pointers
// into eSpecBlock, so the block must not change while they are in use.
quonResult quonEncodingTable::ParseESpecTable() {
    eSpecs.clear();
    // With a zero as the last byte, every text is known to end inside the block.
    if (eSpecBlock.empty() || eSpecBlock.back() != 0) {
        QUON_EN_LOG("Invalid e-spec table");
        return QUON_RESULT_DATA_ERROR;
    }
    eSpecs.reserve(static_cast<size_t>(std::count(eSpecBlock.begin(), eSpecBlock.end(), 0)));
    size_t start = 0;
    for (size_t i = 0; i < eSpecBlock.size(); ++i) {
        if (eSpecBlock[i] != 0) continue;
        // Two zeros in a row, or one at the very start, would make an empty text.
        if (i == start) {
            QUON_EN_LOG("Empty e-spec found in encoding table");
            eSpecs.clear();
            return QUON_RESULT_DATA_ERROR;
        }
        eSpecs.push_back(reinterpret_cast<const char*>(eSpecBlock.data() + start));
        start = i + 1;
    }
    // Set before the pages are checked; CheckPageEntries takes it back if they fail.
    loaded = true;
    return QUON_RESULT_SUCCESS;
}

// Walks the pages exactly as the lookups do. What passes here lets them trust each entry's length
// and each e-spec index.
bool quonEncodingTable::CheckPages() const {
    for (uint64_t p = 0; p < cePageCount; ++p) {
        const uint8_t* page = cePages.data() + p * cePageSize;
        uint64_t at = 0;
        // A key count of zero ends the page early; a full page ends at its size.
        while (at < cePageSize && page[at] != 0) {
            // One count byte, five size bytes, the C-key and the E-keys: with 16-byte keys and a
            // count of 2 that is 6 + 16 + 32 = 54 bytes.
            const uint64_t size = 6ull + cKeySize + static_cast<uint64_t>(page[at]) * eKeySize;
            if (at + size > cePageSize) return false;
            at += size;
        }
    }
    // After the E-key come a 4-byte e-spec index and a 5-byte size.
    const uint32_t entry = eKeySize + 9u;
    for (uint64_t p = 0; p < esPageCount; ++p) {
        const uint8_t* page = esPages.data() + p * esPageSize;
        for (uint64_t at = 0; at + entry <= esPageSize; at += entry) {
            const uint32_t index = Be32(page + at + eKeySize);
            if (index == kNoESpec) break;
            if (index >= eSpecs.size()) return false;
        }
    }
    return true;
}

// Replaces whatever the table held. The regions are copied, so the data may go once this returns,
// and after any failure the table is left unloaded.
quonResult quonEncodingTable::Load(const uint8_t* data, uint64_t size) {
    Reset();
    if (size < kQuonEncodingTableHeaderSize) {
        QUON_EN_LOG("Invalid size in encoding table header");
        return QUON_RESULT_DATA_ERROR;
    }
    quonResult r = ParseHeader(data);
    if (r != QUON_RESULT_SUCCESS) return r;
    // Every region is sized in 64 bits and checked against the bytes present.
    uint64_t lengths[5];
    RegionLengths(lengths);
    const uint64_t total =
        kQuonEncodingTableHeaderSize + std::accumulate(lengths, lengths + 5, uint64_t{0});
    if (total > size) {
        QUON_EN_LOG("Encoding table is truncated. Expected %llu bytes, but got %llu.",
                    static_cast<unsigned long long>(total), static_cast<unsigned long long>(size));
        Reset();
        return QUON_RESULT_DATA_ERROR;
    }
    // The regions lie in the data in this order, which must match the order of RegionLengths.
    std::vector<uint8_t>* regions[5] = {&eSpecBlock, &cePageIndex, &cePages, &esPageIndex,
                                        &esPages};
    uint64_t at = kQuonEncodingTableHeaderSize;
    for (int i = 0; i < 5; ++i) {
        regions[i]->assign(data + at, data + at + lengths[i]);
        at += lengths[i];
    }
    r = ParseESpecTable();
    if (r == QUON_RESULT_SUCCESS) r = CheckPageEntries();
    if (r != QUON_RESULT_SUCCESS) Reset();
    return r;
}

// Clears loaded on failure, because ParseESpecTable has already set it by then.
quonResult quonEncodingTable::CheckPageEntries() {
    if (CheckPages()) return QUON_RESULT_SUCCESS;
    QUON_EN_LOG("Invalid entry in encoding table pages");
    loaded = false;
    return QUON_RESULT_DATA_ERROR;
}

// An index entry is a key followed by 16 more bytes, which the searches step over. The products
// are formed in 64 bits: 65536 pages of 65536 bytes would already wrap to 0 in 32. With 32-bit
// counts and page sizes below 2^26, the sum of all five cannot wrap 64 bits either.
void quonEncodingTable::RegionLengths(uint64_t lengths[5]) const {
    lengths[0] = eSpecBlockSize;
    lengths[1] = static_cast<uint64_t>(cePageCount) * (cKeySize + 16u);
    lengths[2] = static_cast<uint64_t>(cePageCount) * cePageSize;
    lengths[3] = static_cast<uint64_t>(esPageCount) * (eKeySize + 16u);
    lengths[4] = static_cast<uint64_t>(esPageCount) * esPageSize;
}

void quonEncodingTable::Reset() {
    loaded = false;
    eSpecs.clear();
    for (std::vector<uint8_t>* b : {&eSpecBlock, &cePageIndex, &cePages, &esPageIndex, &esPages}) {
        b->clear();
        // clear alone keeps the capacity; this asks for the memory to be given back.
        b->shrink_to_fit();
    }
}

// Binary search for the page that may hold the key: the last one whose index key is not greater,
// or -1 when the key sorts before the first page. With index keys 10, 20 and 30, a search for 25
// moves lo to 2, then hi to 2, and answers page 1. The index must be in ascending key order.
int64_t quonEncodingTable::FindPage(const std::vector<uint8_t>& index, uint32_t keySize,
                                    uint32_t pages, const uint8_t* key, uint32_t n) const {
    uint32_t lo = 0, hi = pages;
    const uint32_t stride = keySize + 16;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const int c = memcmp(key, index.data() + static_cast<uint64_t>(mid) * stride, n);
        if (c == 0) return mid;
        if (c < 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return static_cast<int64_t>(lo) - 1;
}

// Compares at most the table's key size, so a shorter length matches by prefix. Answers a pointer
// to the start of the entry, its count byte, or null.
const uint8_t* quonEncodingTable::FindContentEntry(const uint8_t* key, uint32_t length) const {
    const uint32_t n = std::min<uint32_t>(length, cKeySize);
    const int64_t p = FindPage(cePageIndex, cKeySize, cePageCount, key, n);
    if (p < 0) return nullptr;
    const uint8_t* page = cePages.data() + static_cast<uint64_t>(p) * cePageSize;
    uint64_t at = 0;
    while (at < cePageSize && page[at] != 0) {
        const uint8_t* entry = page + at;
        if (memcmp(entry + 6, key, n) == 0) return entry;
        // Entries vary in length with their number of E-keys, so a page can only be walked from
        // its start.
        at += 6ull + cKeySize + static_cast<uint64_t>(entry[0]) * eKeySize;
    }
    return nullptr;
}

const uint8_t* quonEncodingTable::FindEncodingEntry(const uint8_t* key, uint32_t length) const {
    const uint32_t n = std::min<uint32_t>(length, eKeySize);
    const int64_t p = FindPage(esPageIndex, eKeySize, esPageCount, key, n);
    if (p < 0) return nullptr;
    const uint8_t* page = esPages.data() + static_cast<uint64_t>(p) * esPageSize;
    const uint32_t entry = eKeySize + 9u;
    // Entries do not cross pages. With 25-byte entries a 4096-byte page holds 163, and its last 21
    // bytes are not read.
    for (uint64_t at = 0; at + entry <= esPageSize; at += entry) {
        if (Be32(page + at + eKeySize) == kNoESpec) break;
        if (memcmp(page + at, key, n) == 0) return page + at;
    }
    return nullptr;
}

// Without a key filter the entry's first E-key; with one, its E-keys from
// the last to the first until the filter's container holds one. When it
// holds none the record keeps the first E-key (the last one tried).
quonResult quonEncodingTable::SelectEKey(const uint8_t* entry, quonFileInfo* info) const {
    const uint8_t* eKeys = entry + 6 + cKeySize;
    // The bytes past a shorter E-key stay zero, as all 16 are copied into the key the container is
    // asked for.
    memset(info->eKey, 0, 16);
    if (keyFilter_ == nullptr) {
        memcpy(info->eKey, eKeys, eKeySize);
        return QUON_RESULT_SUCCESS;
    }
    // Counts down without passing below zero: three E-keys are tried as 2, 1, 0. The count is at
    // least 1, since a zero count ends the page walk.
    for (uint32_t i = entry[0]; i-- > 0;) {
        memcpy(info->eKey, eKeys + static_cast<uint64_t>(i) * eKeySize, eKeySize);
        quonKey key;
        memcpy(key.bytes, info->eKey, 16);
        if (keyFilter_->IsFileResident(&key)) return QUON_RESULT_SUCCESS;
    }
    return QUON_RESULT_NOT_AVAILABLE;
}

// Goes from the C-key to its CE entry, from there to one E-key, and with that to the ES entry. The
// key must have 16 readable bytes, as all are copied, while length only says how many are
// compared. On failure the fields filled before the failing step keep their values.
quonResult quonEncodingTable::FindByCKey(const uint8_t* key, uint32_t length,
                                         quonFileInfo* info) const {
    if (!loaded) return QUON_RESULT_UNKNOWN_FAILURE;
    memcpy(info->cKey, key, 16);
    info->patchCount = 0;
    info->patches = nullptr;
    const uint8_t* ce = FindContentEntry(key, length);
    if (ce == nullptr) return QUON_RESULT_NOT_FOUND;
    info->contentSize = Be32(ce + 2);  // the low 32 bits of the 40-bit size
    const quonResult chosen = SelectEKey(ce, info);
    if (chosen != QUON_RESULT_SUCCESS) return chosen;
    info->eKeyLength = eKeySize;
    const uint8_t* es = FindEncodingEntry(info->eKey, eKeySize);
    if (es == nullptr) return QUON_RESULT_NOT_FOUND;
    // CheckPages has made sure that the index lies within eSpecs.
    info->eSpec = eSpecs[Be32(es + eKeySize)];
    // The size has 40 bits; offset 5 skips the index and the size's high byte, leaving the low 32
    // bits.
    info->encodedSize = Be32(es + eKeySize + 5);
    return QUON_RESULT_SUCCESS;
}

// Leaves text untouched unless it answers success. The text belongs to the table and goes when the
// table is reset or loaded again.
quonResult quonEncodingTable::FindESpecForEKey(const uint8_t* key, uint32_t length,
                                               const char** text) const {
    if (!loaded) return QUON_RESULT_UNKNOWN_FAILURE;
    const uint8_t* es = FindEncodingEntry(key, length);
    if (es == nullptr) return QUON_RESULT_NOT_FOUND;
    *text = eSpecs[Be32(es + eKeySize)];
    return QUON_RESULT_SUCCESS;
}

// Looks up many keys in two merges, first through the CE pages in C-key order, then through the ES
// pages in E-key order. Each key's outcome goes to results at the caller's position; the return
// value is success even when keys are missing.
quonResult quonEncodingTable::FindByCKeys(const uint8_t* const* keys, uint32_t count,
                                          quonFileInfo* infos, uint8_t* results) const {
    if (!loaded) return QUON_RESULT_UNKNOWN_FAILURE;
    std::vector<quonKeyOrder> sorted(count);
    for (uint32_t i = 0; i < count; ++i) {
        memcpy(infos[i].cKey, keys[i], 16);
        infos[i].patchCount = 0;
        infos[i].patches = nullptr;
        results[i] = QUON_RESULT_SUCCESS;
        sorted[i] = quonKeyOrder::Of(keys[i], 16, i);
    }
    std::sort(sorted.begin(), sorted.end());
    std::vector<uint32_t> order(count);
    // From here on order leads from a place in the sorted sequence to the caller's position, which
    // infos and results use.
    for (uint32_t k = 0; k < count; ++k) order[k] = sorted[k].position;

    // First pass: the CE pages in order against the sorted C-keys, each
    // compared as the words of its sort entry (cut to the table's key size).
    const uint32_t cn = std::min<uint32_t>(cKeySize, 16);
    size_t k = 0;
    for (uint32_t p = 0; p < cePageCount && k < count; ++p) {
        // If the next page starts at or below the current key, the key cannot need this page. With
        // pages starting at 10, 20 and 30, the key 25 skips the first and is looked for in the
        // second.
        if (p + 1 < cePageCount &&
            CompareKeys(sorted[k].Truncated(cn),
                        quonKeyOrder::Of(
                            cePageIndex.data() + static_cast<uint64_t>(p + 1) * (cKeySize + 16u),
                            cn, 0)) >= 0)
            continue;
        const uint8_t* page = cePages.data() + static_cast<uint64_t>(p) * cePageSize;
        uint64_t at = 0;
        while (at < cePageSize && page[at] != 0 && k < count) {
            const uint8_t* entry = page + at;
            const int c = CompareKeys(sorted[k].Truncated(cn), quonKeyOrder::Of(entry + 6, cn, 0));
            if (c > 0) {
                at += 6ull + cKeySize + static_cast<uint64_t>(entry[0]) * eKeySize;
            } else if (c < 0) {
                // Entries ascend, so once one is greater than the key, no later one can match. The
                // entry stays current for the next key. A key that falls between two pages is
                // settled this way at the start of the following page.
                results[order[k++]] = QUON_RESULT_NOT_FOUND;
            } else {
                const uint32_t i = order[k++];
                quonFileInfo& info = infos[i];
                info.contentSize = Be32(entry + 2);
                // Without a resident E-key this is not success, and the second pass then leaves
                // the key out.
                results[i] = SelectEKey(entry, &info);
                info.eKeyLength = eKeySize;
                at += 6ull + cKeySize + static_cast<uint64_t>(entry[0]) * eKeySize;
            }
        }
    }
    // Keys still left sort after the last entry of the table.
    for (; k < count; ++k) results[order[k]] = QUON_RESULT_NOT_FOUND;

    // Second pass: the found ones by E-key (equal keys in C-key order)
    // against the ES pages.
    sorted.clear();
    // The position stored here is the place in C-key order, not the caller's position; byEKey
    // translates it back through order.
    for (uint32_t k = 0; k < count; ++k) {
        if (results[order[k]] == 0)
            sorted.push_back(quonKeyOrder::Of(infos[order[k]].eKey, eKeySize, k));
    }
    std::sort(sorted.begin(), sorted.end());
    const size_t found = sorted.size();
    std::vector<uint32_t> byEKey(found);
    for (size_t j = 0; j < found; ++j) byEKey[j] = order[sorted[j].position];
    // order now has one element for each key still looked for, in E-key order.
    order.swap(byEKey);
    const uint32_t entrySize = eKeySize + 9u;
    k = 0;
    for (uint32_t p = 0; p < esPageCount && k < found; ++p) {
        if (p + 1 < esPageCount &&
            CompareKeys(sorted[k],
                        quonKeyOrder::Of(
                            esPageIndex.data() + static_cast<uint64_t>(p + 1) * (eKeySize + 16u),
                            eKeySize, 0)) >= 0)
            continue;
        const uint8_t* page = esPages.data() + static_cast<uint64_t>(p) * esPageSize;
        for (uint64_t at = 0; at + entrySize <= esPageSize && k < found;) {
            const uint8_t* entry = page + at;
            if (Be32(entry + eKeySize) == kNoESpec) break;
            const int c = CompareKeys(sorted[k], quonKeyOrder::Of(entry, eKeySize, 0));
            if (c > 0) {
                at += entrySize;
            } else if (c < 0) {
                // Overwrites the first pass's success: a key needs both its CE and its ES entry to
                // count as found.
                results[order[k++]] = QUON_RESULT_NOT_FOUND;
            } else {
                quonFileInfo& info = infos[order[k++]];
                info.eSpec = eSpecs[Be32(entry + eKeySize)];
                info.encodedSize = Be32(entry + eKeySize + 5);
                at += entrySize;
            }
        }
    }
    for (; k < found; ++k) results[order[k]] = QUON_RESULT_NOT_FOUND;
    return QUON_RESULT_SUCCESS;
}

// Fills in the C-key and content size of the map's records. The CE pages are sorted by C-key, so
// E-keys cannot be searched for there; instead all entries are walked and their E-keys looked up
// in the map.
quonResult quonEncodingTable::FillContentInfoForEKeys(quonFileMetaMap& map, uint32_t length) const {
    // A longer length would copy bytes beyond the E-key.
    if (length > eKeySize) return QUON_RESULT_INVALID_PARAMETER;
    if (!loaded) return QUON_RESULT_UNKNOWN_FAILURE;
    for (uint64_t p = 0; p < cePageCount; ++p) {
        const uint8_t* page = cePages.data() + p * cePageSize;
        uint64_t at = 0;
        while (at < cePageSize && page[at] != 0) {
            const uint8_t* entry = page + at;
            for (uint32_t e = 0; e < entry[0]; ++e) {
                // Zeroed before the copy, so a key cut to length only meets map keys that are
                // padded with zeros in the same way.
                quonKey key{};
                memcpy(key.bytes, entry + 6 + cKeySize + static_cast<uint64_t>(e) * eKeySize,
                       length);
                if (auto* hit = map.Find(key)) {
                    memcpy(hit->value->info.cKey, entry + 6, cKeySize);
                    hit->value->info.contentSize = Be32(entry + 2);
                    // At most one record is filled per entry; its remaining E-keys are not looked
                    // up.
                    break;
                }
            }
            at += 6ull + cKeySize + static_cast<uint64_t>(entry[0]) * eKeySize;
        }
    }
    return QUON_RESULT_SUCCESS;
}

// Fills in the encoded size and e-spec of the map's records with one merge over the ES pages. The
// keys are copied and sorted apart from the map, whose own order stays as it is.
quonResult quonEncodingTable::FillEncodingInfoForEKeys(quonFileMetaMap& map,
                                                       uint32_t length) const {
    if (!loaded) return QUON_RESULT_UNKNOWN_FAILURE;
    std::vector<quonKey> keys;
    keys.reserve(std::max<uint32_t>(map.Count(), 8));
    for (uint32_t i = 0; i < map.Count(); ++i) keys.push_back(map[i].key);
    std::sort(keys.begin(), keys.end(),
              [](const quonKey& a, const quonKey& b) { return memcmp(a.bytes, b.bytes, 16) < 0; });
    const uint32_t n = std::min<uint32_t>(length, eKeySize);
    const uint32_t entrySize = eKeySize + 9u;
    size_t k = 0;
    for (uint32_t p = 0; p < esPageCount && k < keys.size(); ++p) {
        if (p + 1 < esPageCount &&
            memcmp(keys[k].bytes,
                   esPageIndex.data() + static_cast<uint64_t>(p + 1) * (eKeySize + 16u), n) >= 0)
            continue;
        const uint8_t* page = esPages.data() + static_cast<uint64_t>(p) * esPageSize;
        for (uint64_t at = 0; at + entrySize <= esPageSize && k < keys.size();) {
            const uint8_t* entry = page + at;
            if (Be32(entry + eKeySize) == kNoESpec) break;
            const int c = memcmp(keys[k].bytes, entry, n);
            if (c < 0) {
                // The table lacks this key; its record is left unchanged and no error is reported.
                ++k;
            } else if (c > 0) {
                at += entrySize;
            } else {
                // The keys were taken from this same map, so the record is there.
                quonFileMeta* meta = map.Find(keys[k])->value;
                memcpy(meta->info.eKey, keys[k].bytes, 16);
                meta->info.encodedSize = Be32(entry + eKeySize + 5);
                meta->info.eSpec = eSpecs[Be32(entry + eKeySize)];
                meta->info.eKeyLength = static_cast<uint8_t>(length);
                // Marks the record as filled, which tells it apart from those whose key the table
                // lacks.
                meta->flags |= 1;
                ++k;
                at += entrySize;
            }
        }
    }
    return QUON_RESULT_SUCCESS;
}
