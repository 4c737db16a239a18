#pragma once

#include <cstdint>
#include <vector>

#include "core/zc/zc_hash_map.h"
#include "quon/src/key.h"
#include "quon/src/patch_record.h"
#include "quon/src/result.h"

class quonContainer;

constexpr uint32_t kQuonEncodingTableHeaderSize = 22;

// The record that lookups fill and read requests carry.
struct quonFileInfo {
    uint8_t cKey[16];
    uint32_t contentSize;
    uint8_t eKey[16];
    uint32_t encodedSize;
    const char* eSpec;  // into a table's e-spec block, or null
    uint8_t eKeyLength;
    // The patches a file manifest lists for the file: their number and the
    // list itself (its count byte inside the manifest), or 0 and null.
    uint8_t patchCount;
    const uint8_t* patches;
};

// A caller's record of one file that the E-key fills complete: bit 0 of the
// flags word is set by FillEncodingInfoForEKeys when the E-key was found.
struct quonFileMeta {
    uint32_t flags;
    quonFileInfo info;
};

// The E-key fills' map: significant E-key bytes, zero-padded, to the record.
typedef zcHashMap<quonKey, quonFileMeta*> quonFileMetaMap;

// One loaded encoding table ("EN"): C-keys to content sizes and E-keys,
// E-keys to encoded sizes and e-specs, held as the five regions of the file.
class quonEncodingTable {
public:
    quonResult ParseHeader(const uint8_t* header);
    // The regions are in the buffers: checks the e-spec block and sets loaded.
    quonResult ParseESpecTable();
    // After ParseESpecTable, with the regions in the buffers: every page's
    // entries lie inside their page and name e-specs the block holds; on a
    // fault the table is not loaded.
    quonResult CheckPageEntries();
    // The lengths of the five regions in file order (e-spec block, CE page
    // index, CE pages, ES page index, ES pages), from the parsed header.
    void RegionLengths(uint64_t lengths[5]) const;
    // The whole file: header, the five regions sized from it and checked
    // against the bytes present, the e-spec block, and every page's entries
    // (each inside its page, e-spec indices below the number of strings).
    quonResult Load(const uint8_t* data, uint64_t size);
    void Reset();

    quonResult FindByCKey(const uint8_t* key, uint32_t length, quonFileInfo* info) const;
    quonResult FindESpecForEKey(const uint8_t* key, uint32_t length, const char** text) const;
    quonResult FindByCKeys(const uint8_t* const* keys, uint32_t count, quonFileInfo* infos,
                           uint8_t* results) const;
    // For every map key that is one of a content entry's E-keys (its first
    // `length` bytes): the record's C-key and content size. 3 when `length`
    // exceeds the table's E-key size.
    quonResult FillContentInfoForEKeys(quonFileMetaMap& map, uint32_t length) const;
    // For every map key found among the encoding entries: the record's E-key,
    // encoded size, e-spec and E-key length (`length`), and bit 0 of its flags.
    quonResult FillEncodingInfoForEKeys(quonFileMetaMap& map, uint32_t length) const;

    // With a key filter, a C-key lookup takes the last of the entry's E-keys
    // that the filter's container holds (7 when it holds none).
    void SetKeyFilter(quonContainer* filter) { keyFilter_ = filter; }
    quonContainer* KeyFilter() const { return keyFilter_; }

    bool Loaded() const { return loaded; }
    uint8_t CKeySize() const { return cKeySize; }
    uint8_t EKeySize() const { return eKeySize; }
    uint32_t ESpecCount() const { return static_cast<uint32_t>(eSpecs.size()); }
    const char* ESpec(uint32_t i) const { return eSpecs[i]; }

    // The region buffers, as Load fills them.
    std::vector<uint8_t> eSpecBlock, cePageIndex, cePages, esPageIndex, esPages;

private:
    int64_t FindPage(const std::vector<uint8_t>& index, uint32_t keySize, uint32_t pages,
                     const uint8_t* key, uint32_t n) const;
    const uint8_t* FindContentEntry(const uint8_t* key, uint32_t length) const;
    const uint8_t* FindEncodingEntry(const uint8_t* key, uint32_t length) const;
    bool CheckPages() const;
    quonResult SelectEKey(const uint8_t* entry, quonFileInfo* info) const;

    quonContainer* keyFilter_ = nullptr;

    bool loaded = false;
    uint8_t cKeySize = 0;
    uint8_t eKeySize = 0;
    uint32_t cePageCount = 0;
    uint32_t cePageSize = 0;
    uint32_t esPageCount = 0;
    uint32_t esPageSize = 0;
    uint32_t eSpecBlockSize = 0;
    std::vector<const char*> eSpecs;
};
