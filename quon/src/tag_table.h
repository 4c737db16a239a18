#pragma once

#include <cstdint>
#include <vector>

#include "quon/src/result.h"

// The tags of a manifest: each a name, a type and a bitmap over the
// manifest's entries (entry i is bit 7 - i % 8 of byte i / 8), and the
// selection a tag query makes of the entries.
class quonTagTable {
public:
    static constexpr uint32_t kExcludingTypes = 0x4000;

    struct Tag {
        uint32_t index;
        const char* name;
        uint32_t nameLength;
        const uint8_t* bitmap;
    };

    // Reads `tagCount` tags of `entryCount` entries from at most `size` bytes
    // (the data must outlive the table); *used is the bytes they take. 8 for an
    // invalid tag type or a table that does not fit.
    quonResult Read(const uint8_t* data, uint64_t size, uint32_t tagCount, uint32_t entryCount,
                    uint64_t* used);
    // Fills the selection from a query: groups separated by ':', names within
    // a group by blanks, ',' or '?'.
    quonResult SelectEntries(const char* query);

    bool Selected(uint32_t entry) const { return (selection_[entry / 8] >> (7 - entry % 8)) & 1; }
    uint32_t BitmapSize() const { return bitmapSize_; }
    const std::vector<uint8_t>& Selection() const { return selection_; }

private:
    void SelectGroup(const std::vector<uint32_t>& names, std::vector<uint8_t>* out) const;

    uint32_t entryCount_ = 0;
    uint32_t tagCount_ = 0;
    uint32_t bitmapSize_ = 0;
    std::vector<std::pair<uint32_t, std::vector<Tag>>> types_;  // in order of first appearance
    std::vector<uint8_t> selection_;
};

void quonBitmapOr(uint8_t* out, const uint8_t* in, uint32_t size);
void quonBitmapAnd(uint8_t* out, const uint8_t* in, uint32_t size);
