#pragma once

#include <cstdint>

#include "quon/src/result.h"

// Content-defined chunking (FastCDC, normalized chunking at level 2, two
// bytes per step) for dynamically sized block tables.
//
// The gear table is this system's own: its first two values are fixed and
// the other 254 come from SplitMix64 seeded with 0x4B56544547454152, once,
// and are kept as a table. Dynamic-block encodings are therefore reproducible
// within this system (the same content and average give the same cuts).
struct quonChunker {
    uint32_t minimumSize;
    uint32_t maximumSize;
    uint32_t averageSize;
    uint64_t maskS, maskL, maskS2, maskL2;

    // Writes the cut length for the next chunk of data; 14 (no cut) when the
    // data is not longer than the minimum, or shorter than the maximum without
    // a cut point: the caller takes everything left at the end of the content.
    quonResult NextCut(const uint8_t* data, uint32_t length, uint32_t* cut) const;
};

// Allocated from the persistent allocator; null when out of memory.
quonChunker* quonChunkerCreate(uint32_t averageSize);
void quonChunkerDestroy(quonChunker* chunker);

extern const uint64_t quonGearTable[256];
