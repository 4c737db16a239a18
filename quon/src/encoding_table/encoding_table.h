#pragma once

#include <cstdint>
#include <vector>

#include "quon/src/key.h"
#include "quon/src/patch_record.h"
#include "quon/src/result.h"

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

// One loaded encoding table ("EN"): C-keys to content sizes and E-keys,
// E-keys to encoded sizes and e-specs, held as the five regions of the file.
class quonEncodingTable {
public:
    quonResult ParseHeader(const uint8_t* header);
    // The regions are in the buffers: checks the e-spec block and sets loaded.
    quonResult ParseESpecTable();
    // The whole file: header, the five regions sized from it and checked
    // against the bytes present, the e-spec block, and every page's entries
    // (each inside its page, e-spec indices below the number of strings).
    quonResult Load(const uint8_t* data, uint64_t size);
    void Reset();

    quonResult FindByCKey(const uint8_t* key, uint32_t length, quonFileInfo* info) const;
    quonResult FindESpecForEKey(const uint8_t* key, uint32_t length, const char** text) const;
    quonResult FindByCKeys(const uint8_t* const* keys, uint32_t count, quonFileInfo* infos,
                           uint8_t* results) const;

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
