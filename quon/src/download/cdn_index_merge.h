#pragma once

#include <cstdint>
#include <vector>

#include "quon/src/download/cdn_index.h"
#include "quon/src/key.h"
#include "quon/src/result.h"

// Merges the in-memory indices of the archives of one list into their group
// index: one pass over all entries through a min-heap of one entry per
// member, each offset carrying the member's number (its archive number) in
// its high bytes.
class quonCdnIndexMerge {
public:
    void SetMembers(const quonCdnIndex* members, uint32_t count);
    // Fills the widths and the entry count into the footer; true when it failed.
    bool Prepare(uint8_t footer[20]);
    // Builds the merged file and its key.
    quonResult Write(const uint8_t footer[20]);
    quonResult EmitNext(uint8_t* destination, uint32_t room);

    quonKey key{};
    std::vector<uint8_t> bytes;

private:
    struct Cursor {
        uint32_t block = 0;
        uint32_t entriesLeft = 0;
        uint32_t entriesLeftInBlock = 0;
        const uint8_t* entry = nullptr;
    };
    struct HeapItem {
        const uint8_t* entry;
        uint32_t member;
    };
    bool Less(const HeapItem& a, const HeapItem& b) const;
    void Sink(size_t hole, HeapItem value, size_t n, size_t start);
    void Pop();
    void Push();

    const quonCdnIndex* members = nullptr;
    uint32_t memberCount = 0;
    std::vector<Cursor> cursors;  // one per member (empty ones unused)
    std::vector<HeapItem> heap;
    uint32_t keyWidth = 0;
    uint32_t inArchiveOffsetWidth = 0;
    uint32_t mergedOffsetWidth = 0;
    uint32_t mergedSizeWidth = 0;
    uint32_t entriesLeft = 0;
};

// The whole merge of a group (footer version 1, 4 KiB blocks, 8-byte hashes):
// the bytes and key of the group index, or a failure (1 for members that
// cannot be merged, 5 for a result beyond 4 GiB).
quonResult quonCdnIndexMergeGroup(const quonCdnIndex* members, uint32_t count, quonKey* key,
                                  std::vector<uint8_t>* bytes);

// Bytes of the archive number in a group index of `archives` archives.
uint32_t quonCdnIndexArchiveNumberWidth(uint64_t archives);
