#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "legacy/archive/archive.h"

// The compact tables of format versions 2 and 3: the hash-entry table (HET),
// which maps a 64-bit name hash to a block index through an 8-bit tag per
// slot and a remainder kept per file, and the block table (BET), whose
// entries are packed to the bit widths their largest values need.
namespace Korvalen::Tessolm {

constexpr uint32_t kHetTag = 0x1A544548;  // "HET" 0x1A
constexpr uint32_t kBetTag = 0x1A544542;  // "BET" 0x1A
constexpr uint32_t kHetHeaderSize = 32;
constexpr uint32_t kBetHeaderSize = 76;

// Bits least significant first: bit i is bit i % 8 of byte i / 8.
class BitArray {
public:
    BitArray() = default;
    BitArray(uint64_t bits, uint8_t fill);

    uint64_t Bits() const { return bits_; }
    uint8_t* Data() { return bytes_.data(); }
    const uint8_t* Data() const { return bytes_.data(); }
    size_t Size() const { return bytes_.size(); }
    bool Empty() const { return bits_ == 0; }

    // `count` bits from `offset` into the little-endian buffer `out`
    // ((count + 7) / 8 bytes, lowest bit first); false when they pass the end.
    bool Get(uint64_t offset, uint32_t count, void* out) const;
    bool Set(uint64_t offset, uint32_t count, const void* in);
    // The same for values of at most 64 bits.
    bool GetValue(uint64_t offset, uint32_t count, uint64_t* value) const;
    bool SetValue(uint64_t offset, uint32_t count, uint64_t value);

private:
    std::vector<uint8_t> bytes_;
    uint64_t bits_ = 0;
};

// Bits needed for the value (0 for 0).
uint32_t BitLength(uint64_t value);

class BetTable;

class HetTable {
public:
    // A table for `entryCount` files: slot count entryCount * 100 / 75.
    HetTable(uint32_t entryCount, uint32_t hashBits);

    bool SetHashBits(uint32_t hashBits);
    // False for a duplicate (same tag and remainder), a full table, or a
    // block index the block table cannot hold.
    bool Insert(const char* name, uint32_t blockIndex, BetTable& bet);
    bool InsertHash(uint64_t hash, uint32_t blockIndex, BetTable& bet);
    // The block index of the name hash, or -1.
    int64_t Find(uint64_t hash, const BetTable& bet) const;

    uint32_t SerializedSize() const;
    bool Serialize(uint8_t* buffer, size_t size) const;
    // The table of HET data (behind the 12-byte prefix); null when its sizes
    // do not check out.
    static std::unique_ptr<HetTable> Load(const uint8_t* data, size_t length);

    uint32_t entryCount;
    uint32_t slotCount;
    uint32_t hashBits;
    uint32_t indexSizeTotal;
    uint32_t indexSizeExtra = 0;
    uint32_t indexSize;
    uint64_t andMask;
    uint64_t orMask;
    BitArray index;  // made by the first insert, filled with ones
    std::vector<uint8_t> tags;

private:
    struct Probe {
        uint64_t slot;
        uint8_t tag;
        uint64_t remainder;
    };
    Probe Split(uint64_t hash) const;
};

class BetTable {
public:
    BetTable(uint32_t entryCount, uint32_t archiveFlags);

    // Builds the fields from block entries (positions, sizes, the distinct flags).
    void Build(const std::vector<BlockEntry>& entries);
    // The remainder field for a name hash of `hashBits` bits (hashBits - 8 bits).
    void SetRemainderBits(uint32_t hashBits);

    struct Entry {
        uint64_t filePos;
        uint64_t storedSize;
        uint64_t fileSize;
        uint32_t flags;
        uint8_t runtimeMark;
    };
    bool ReadEntry(uint32_t index, Entry* out) const;
    bool GetRemainder(uint32_t index, uint64_t* remainder) const;
    bool SetRemainder(uint32_t index, uint64_t remainder);

    uint32_t SerializedSize() const;
    bool Serialize(uint8_t* buffer, size_t size) const;
    // The table of BET data; null when its header or sizes do not check out.
    static std::unique_ptr<BetTable> Load(const uint8_t* data, size_t length,
                                          uint32_t archiveFlags);

    std::vector<uint32_t> flagValues;
    uint32_t entrySize = 0;
    uint32_t bitIndexFilePos = 0, bitIndexFileSize = 0, bitIndexStoredSize = 0,
             bitIndexFlagIndex = 0, bitIndexUnknown = 0;
    uint32_t bitCountFilePos = 0, bitCountFileSize = 0, bitCountStoredSize = 0,
             bitCountFlagIndex = 0, bitCountUnknown = 0;
    uint32_t remainderSizeTotal = 0, remainderSizeExtra = 0, remainderSize = 0;
    BitArray fileTable;
    BitArray remainders;
    BitArray runtimeMarks;
    uint32_t entryCount;
    std::vector<uint32_t> crc32;
    std::vector<uint64_t> fileTime;
    std::vector<std::array<uint8_t, 16>> md5;
    std::vector<uint8_t> delta;
    uint32_t archiveFlags;

private:
    void MakeSideVectors();
};

// A file's block entry from the compact table (with the attributes it keeps)
// or from the classic vector; false for an index beyond the table.
bool GetBlockEntry(const Archive* archive, uint32_t blockIndex, BlockEntry* out);
void ClearRuntimeMark(Archive* archive, uint32_t blockIndex);

// Builds the archive's BET from its block entries; with `releaseClassic` the
// classic block vector goes.
bool BuildBetTable(Archive* archive, bool releaseClassic);
// Builds the archive's HET from listfile text (or the archive's own
// "(listfile)" when null) over the BET; on failure the HET is discarded and
// the classic hash vector stays.
bool BuildHetTable(Archive* archive, const char* listfile, size_t listfileLength,
                   bool releaseClassic);

// The archive's own files, which no listfile names on their own behalf:
// "(signature)", "(listfile)", "(attributes)" and "(patch_metadata)" in any
// folder.
bool IsSpecialFileName(const char* name);

}  // namespace Korvalen::Tessolm
