#pragma once

#include <cstdint>
#include <vector>

#include "quon/src/key.h"
#include "quon/src/result.h"

// The CDN index file format: entries sorted by key in fixed-size blocks, then
// the last-key table, the block-hash table, the table hash and a 20-byte
// footer. An index is named by the MD5 of its last H + 20 bytes.

constexpr uint32_t kQuonCdnIndexFooterSize = 20;
constexpr uint32_t kQuonCdnIndexPathSize = 780;
constexpr uint32_t kQuonCdnIndexMaxHashSize = 16;
constexpr uint8_t kQuonCdnIndexVersion = 1;

// The footer as read, with its derived values.
struct quonCdnIndexFooter {
    uint8_t bytes[kQuonCdnIndexFooterSize] = {};
    uint32_t blockSize = 0;           // B, bytes
    uint32_t entrySize = 0;           // E = O + S + K
    uint32_t entriesPerBlock = 0;     // B / E
    uint32_t blockCount = 0;          // N
    uint32_t lastKeyTableSize = 0;    // N x K
    uint32_t blockHashTableSize = 0;  // N x H

    uint8_t Version() const { return bytes[0]; }
    uint8_t OffsetWidth() const { return bytes[4]; }
    uint8_t SizeWidth() const { return bytes[5]; }
    uint8_t KeyWidth() const { return bytes[6]; }
    uint8_t HashWidth() const { return bytes[7]; }
    uint32_t EntryCount() const {
        return static_cast<uint32_t>(bytes[8]) | static_cast<uint32_t>(bytes[9]) << 8 |
               static_cast<uint32_t>(bytes[10]) << 16 | static_cast<uint32_t>(bytes[11]) << 24;
    }
    // The table region: last-key table, block-hash table and table hash.
    uint32_t TableRegionSize() const { return lastKeyTableSize + blockHashTableSize + HashWidth(); }
};

// The path of a key's index in `directory` into a 780-byte buffer (or only its
// length when `out` is null); a path of 780 bytes or more leaves "".
uint32_t quonCdnIndexMakePath(char* out, const char* directory, const quonKey& key);

// Removes a key's stored index; a missing file is success.
quonResult quonCdnIndexDelete(const quonKey& key, const char* directory);

quonResult quonCdnIndexReadFooter(const uint8_t* data, uint32_t length, uint32_t expectedFileSize,
                                  quonCdnIndexFooter* footer);
// `table` is the table region (N x K + N x H + H bytes).
quonResult quonCdnIndexVerifyTable(const quonKey& key, const uint8_t* table, uint32_t tableLength,
                                   const quonCdnIndexFooter& footer);
quonResult quonCdnIndexVerifyBlocks(const uint8_t* data, uint32_t length,
                                    const quonCdnIndexFooter& footer);
// Footer, table and key, blocks, of an index held whole in memory.
quonResult quonCdnIndexVerify(const quonKey& key, const uint8_t* data, uint32_t length,
                              quonCdnIndexFooter* footer);

// "index_group.<pid>.<n>" in `directory`, into a 780-byte buffer.
quonResult quonCdnIndexMakeGroupTempPath(const char* directory, char* out);

// Completes an index whose blocks and last-key table are written: the
// block-hash table, the table hash and the footer (from `footer`, its hash
// field computed here) go to their places; answers the index key.
quonKey quonCdnIndexSeal(uint8_t* file, uint32_t fileSize, const uint8_t footer[20]);

// One entry for quonCdnIndexBuild.
struct quonCdnIndexEntry {
    quonKey key;
    uint64_t size;
    uint64_t offset;
};

// The layout of an index to build.
struct quonCdnIndexLayout {
    uint8_t version = kQuonCdnIndexVersion;
    uint8_t blockKiB = 4;
    uint8_t offsetWidth = 4;
    uint8_t sizeWidth = 4;
    uint8_t keyWidth = 16;
    uint8_t hashWidth = 8;
};

// Writes an index of the entries (sorted here by key) in the layout; answers
// its bytes and key. Widths that cannot hold a value give an empty result.
bool quonCdnIndexBuild(std::vector<quonCdnIndexEntry> entries, const quonCdnIndexLayout& layout,
                       std::vector<uint8_t>* bytes, quonKey* key);

// The footer's 8-byte hash field over the other footer bytes.
void quonCdnIndexHashFooter(uint8_t footer[20]);

// The index key of index bytes: MD5 of the table hash and the footer (the last
// H + 20 bytes); false when the data is shorter than that.
bool quonCdnIndexComputeKey(const uint8_t* data, uint32_t length, uint8_t hashWidth, quonKey* key);
