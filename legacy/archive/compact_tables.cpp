/*
 * Provides two compact, bit-packed lookup tables for an archive and their conversion from the
 * classic lists and from bytes. BetTable packs the block entries into fields just wide enough for
 * the largest value; HetTable maps a name hash to a block index. They depend on each other: a hash
 * slot keeps only 8 bits of the hash, while the rest lies in the BetTable under the block index,
 * so lookups need both. BuildBetTable therefore has to run before BuildHetTable. GetBlockEntry and
 * ClearRuntimeMark hide from callers which form an archive uses.
 */
#include "legacy/archive/compact_tables.h"

#include <cstring>

#include "core/zc/zc_number.h"
#include "legacy/archive/crypt.h"
#include "legacy/archive/tables.h"

namespace Korvalen::Tessolm {
namespace {

// Shifting a 64-bit value by 64 is undefined in C++, so full width is handled apart. For 9 bits
// the mask is 0x1FF.
uint64_t MaskOfBits(uint32_t bits) {
    return bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
}

}  // namespace

// Rounds up to whole bytes: 9 bits take 2 bytes. The limit stays at the exact bit count, so
// padding bits cannot be reached through Get or Set.
BitArray::BitArray(uint64_t bits, uint8_t fill) : bytes_((bits + 7) / 8, fill), bits_(bits) {}

bool BitArray::Get(uint64_t offset, uint32_t count, void* out) const {
    // Compares by subtraction, because offset + count could wrap around.
    if (offset > bits_ || count > bits_ - offset) return false;
    uint8_t* o = static_cast<uint8_t*>(out);
    std::memset(o, 0, (count + 7) / 8);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t bit = offset + i;
        // Bits are numbered from the lowest bit of each byte: bit 10 is bit 2 of byte 1. The
        // output is packed the same way from its bit 0.
        if (bytes_[bit / 8] >> (bit % 8) & 1) o[i / 8] |= uint8_t(1u << (i % 8));
    }
    return true;
}

bool BitArray::Set(uint64_t offset, uint32_t count, const void* in) {
    if (offset > bits_ || count > bits_ - offset) return false;
    const uint8_t* s = static_cast<const uint8_t*>(in);
    // Goes bit by bit so that neighbouring fields sharing the first or last byte keep their
    // values.
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t bit = offset + i;
        const uint8_t mask = uint8_t(1u << (bit % 8));
        if (s[i / 8] >> (i % 8) & 1)
            bytes_[bit / 8] |= mask;
        else
            bytes_[bit / 8] &= uint8_t(~mask);
    }
    return true;
}

bool BitArray::GetValue(uint64_t offset, uint32_t count, uint64_t* value) const {
    if (count > 64) return false;
    uint8_t buffer[8];
    if (!Get(offset, count, buffer)) return false;
    uint64_t v = 0;
    // Only the bytes that Get filled are combined; the rest of the buffer is uninitialised. A
    // count of 0 gives the value 0, which ReadEntry relies on for fields of no width.
    for (uint32_t i = 0; i < (count + 7) / 8; ++i) v |= uint64_t(buffer[i]) << (8 * i);
    *value = v;
    return true;
}

// Bits of the value above count are dropped without an error, so the caller must choose a wide
// enough field.
bool BitArray::SetValue(uint64_t offset, uint32_t count, uint64_t value) {
    if (count > 64) return false;
    uint8_t buffer[8];
    for (int i = 0; i < 8; ++i) buffer[i] = uint8_t(value >> (8 * i));
    return Set(offset, count, buffer);
}

// The width needed to hold the value: 0 for 0, 3 for 5, 4 for 8.
uint32_t BitLength(uint64_t value) {
    uint32_t bits = 0;
    for (; value; value >>= 1) ++bits;
    return bits;
}

// HetTable

HetTable::HetTable(uint32_t entries, uint32_t bits)
    : entryCount(entries),
      slotCount(static_cast<uint32_t>(uint64_t(entries) * 100 / 75)),
      hashBits(64),
      indexSizeTotal(BitLength(entries)),
      indexSize(BitLength(entries)),
      andMask(~uint64_t(0)),
      orMask(uint64_t(1) << 63),
      tags(slotCount, 0) {
    // A width outside 9 to 64 is refused and leaves the 64-bit settings from the initialisers in
    // force. There are about a third more slots than entries, rounded down: 10 entries get 13
    // slots, but 1 entry gets 1, so a table can be completely full.
    SetHashBits(bits);
}

// Must be called before anything is inserted, since stored tags and remainders were cut with the
// old width. At least 9 bits are needed: 8 for the tag and one for the remainder.
bool HetTable::SetHashBits(uint32_t bits) {
    if (bits < 9 || bits > 64) return false;
    hashBits = bits;
    andMask = MaskOfBits(bits);
    orMask = uint64_t(1) << (bits - 1);
    return true;
}

HetTable::Probe HetTable::Split(uint64_t hash) const {
    // The forced top bit makes every tag 0x80 or more, which leaves tag 0 free to mark an empty
    // slot.
    const uint64_t h = (hash & andMask) | orMask;
    // At 64 bits, the hash 0x0123456789ABCDEF becomes 0x8123456789ABCDEF, with tag 0x81 and
    // remainder 0x23456789ABCDEF. The modulo needs a slot count above 0, which both callers check
    // first.
    return Probe{h % slotCount, uint8_t(h >> (hashBits - 8)), h & (andMask >> 8)};
}

bool HetTable::Insert(const char* name, uint32_t blockIndex, BetTable& bet) {
    return InsertHash(HetNameHash(name), blockIndex, bet);
}

// Open addressing: starts at the hash's slot and steps forward to the first empty one. Fails for
// an index outside the BetTable, a hash already present or a full table.
bool HetTable::InsertHash(uint64_t hash, uint32_t blockIndex, BetTable& bet) {
    if (slotCount == 0 || blockIndex >= bet.entryCount || BitLength(blockIndex) > indexSize)
        return false;
    const Probe p = Split(hash);
    // The index array is created at the first insertion, with all bits set.
    if (index.Empty()) index = BitArray(uint64_t(slotCount) * indexSizeTotal, 0xFF);
    uint64_t slot = p.slot;
    do {
        if (tags[slot] == 0) {
            if (!index.SetValue(slot * indexSizeTotal, indexSize, blockIndex) ||
                !bet.SetRemainder(blockIndex, p.remainder))
                return false;
            // The tag is written last, so a failed store leaves the slot marked empty.
            tags[slot] = p.tag;
            return true;
        }
        // Tag and remainder together make up the whole masked hash, so if both agree the hashes
        // are equal.
        if (tags[slot] == p.tag) {
            uint64_t stored = 0, remainder = 0;
            if (index.GetValue(slot * indexSizeTotal, indexSize, &stored) &&
                bet.GetRemainder(static_cast<uint32_t>(stored), &remainder) &&
                remainder == p.remainder)
                return false;  // the same name hash twice
        }
        // Wraps to slot 0 after the last one; coming back to the start means that every slot was
        // tried.
        slot = slot + 1 == slotCount ? 0 : slot + 1;
    } while (slot != p.slot);
    return false;
}

// Walks the same slots as InsertHash and stops at the first empty one, which a present hash would
// have filled. The result rests on the hash alone, as no name is compared.
int64_t HetTable::Find(uint64_t hash, const BetTable& bet) const {
    if (slotCount == 0 || index.Empty()) return -1;
    const Probe p = Split(hash);
    uint64_t slot = p.slot;
    do {
        if (tags[slot] == 0) break;
        if (tags[slot] == p.tag) {
            uint64_t block = 0, remainder = 0;
            if (index.GetValue(slot * indexSizeTotal, indexSize, &block) &&
                block < bet.entryCount &&
                bet.GetRemainder(static_cast<uint32_t>(block), &remainder) &&
                remainder == p.remainder)
                return static_cast<int64_t>(block);
        }
        slot = slot + 1 == slotCount ? 0 : slot + 1;
    } while (slot != p.slot);
    return -1;
}

uint32_t HetTable::SerializedSize() const {
    return kHetHeaderSize + slotCount +
           static_cast<uint32_t>((uint64_t(slotCount) * indexSizeTotal + 7) / 8);
}

// Writes eight 32-bit header fields, then one tag byte per slot, then the packed indexes; Load
// reads the same order. A buffer that is too small is left untouched.
bool HetTable::Serialize(uint8_t* buffer, size_t size) const {
    const uint32_t total = SerializedSize();
    if (size < total) return false;
    const uint32_t indexBytes = total - kHetHeaderSize - slotCount;
    Store32(buffer + 0, total);
    Store32(buffer + 4, entryCount);
    Store32(buffer + 8, slotCount);
    Store32(buffer + 12, hashBits);
    Store32(buffer + 16, indexSizeTotal);
    Store32(buffer + 20, indexSizeExtra);
    Store32(buffer + 24, indexSize);
    Store32(buffer + 28, indexBytes);
    if (slotCount) std::memcpy(buffer + kHetHeaderSize, tags.data(), slotCount);
    uint8_t* indexOut = buffer + kHetHeaderSize + slotCount;
    // A table without insertions has no index array yet, so the all-ones bytes it would start with
    // are written instead.
    if (index.Empty())
        std::memset(indexOut, 0xFF, indexBytes);
    else
        std::memcpy(indexOut, index.Data(), indexBytes);
    return true;
}

std::unique_ptr<HetTable> HetTable::Load(const uint8_t* data, size_t length) {
    if (length < kHetHeaderSize) return nullptr;
    const uint32_t tableSize = Load32(data);
    const uint32_t entries = Load32(data + 4);
    const uint32_t slots = Load32(data + 8);
    const uint32_t bits = Load32(data + 12);
    const uint32_t total = Load32(data + 16);
    const uint32_t extra = Load32(data + 20);
    const uint32_t indexBits = Load32(data + 24);
    const uint32_t indexBytes = Load32(data + 28);
    // The slot count must be the one the constructor derives from the entry count, because the tag
    // array is sized there and then filled with this many bytes.
    if (length < tableSize || slots == 0 || slots != uint64_t(entries) * 100 / 75) return nullptr;
    // A block index has at most 32 bits, and its field must fit within the stride from one slot to
    // the next, which itself is at most 64 bits.
    if (bits < 9 || bits > 64 || indexBits == 0 || indexBits > 32 || total < indexBits ||
        total > 64)
        return nullptr;
    if (indexBytes != (uint64_t(slots) * total + 7) / 8) return nullptr;
    // Summed in 64 bits, so large counts cannot wrap and pass the check.
    if (uint64_t(kHetHeaderSize) + slots + indexBytes > length) return nullptr;
    auto table = std::make_unique<HetTable>(entries, bits);
    // The stored widths replace those derived from the entry count, since a serialized table may
    // use wider ones.
    table->indexSizeTotal = total;
    table->indexSizeExtra = extra;
    table->indexSize = indexBits;
    std::memcpy(table->tags.data(), data + kHetHeaderSize, slots);
    table->index = BitArray(uint64_t(slots) * total, 0xFF);
    std::memcpy(table->index.Data(), data + kHetHeaderSize + slots, indexBytes);
    return table;
}

// BetTable

BetTable::BetTable(uint32_t entries, uint32_t flags) : entryCount(entries), archiveFlags(flags) {
    MakeSideVectors();
}

// A side array stays empty when its flag is off, and readers test for that. Otherwise it has one
// element per entry, so an index valid for the table is valid here too.
void BetTable::MakeSideVectors() {
    if (archiveFlags & kArchiveKeepCRC) crc32.assign(entryCount, 0);
    if (archiveFlags & kArchiveKeepTime) fileTime.assign(entryCount, 0);
    if (archiveFlags & kArchiveKeepMD5) md5.assign(entryCount, {});
    if (archiveFlags & kArchiveKeepDelta) delta.assign(entryCount, 0);
    if (archiveFlags & kArchiveRuntimeMark) runtimeMarks = BitArray(entryCount, 0);
}

// Works in two passes: the first finds the largest values and the distinct flags, the second packs
// the entries with the widths that result.
void BetTable::Build(const std::vector<BlockEntry>& entries) {
    flagValues.clear();
    uint64_t maxPos = 0, maxStored = 0, maxSize = 0;
    std::vector<uint32_t> flagIndex(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const BlockEntry& e = entries[i];
        size_t f = 0;
        while (f < flagValues.size() && flagValues[f] != e.flags) ++f;
        if (f == flagValues.size()) flagValues.push_back(e.flags);
        flagIndex[i] = static_cast<uint32_t>(f);
        maxPos = std::max(maxPos, e.filePos);
        maxStored = std::max(maxStored, e.storedSize);
        maxSize = std::max(maxSize, e.fileSize);
    }
    bitCountFilePos = BitLength(maxPos);
    bitCountFileSize = BitLength(maxSize);
    bitCountStoredSize = BitLength(maxStored);
    // With a single distinct flag value no index is stored and ReadEntry takes the first. Two
    // values get 2 bits, as the width is that of the count and not of the highest index.
    bitCountFlagIndex = flagValues.size() >= 2 ? BitLength(flagValues.size()) : 0;
    bitCountUnknown = 0;
    bitIndexFilePos = 0;
    // The fields lie back to back. With a largest position of 1000 and a largest size of 5000, the
    // position takes bits 0 to 9, the size bits 10 to 22, and the stored size begins at bit 23.
    bitIndexFileSize = bitIndexFilePos + bitCountFilePos;
    bitIndexStoredSize = bitIndexFileSize + bitCountFileSize;
    bitIndexFlagIndex = bitIndexStoredSize + bitCountStoredSize;
    bitIndexUnknown = bitIndexFlagIndex + bitCountFlagIndex;
    entrySize = bitIndexUnknown + bitCountUnknown;
    // This empties the remainders, so a HetTable filled against the earlier contents can no longer
    // find its names and has to be built again.
    SetRemainderBits(64);
    if (archiveFlags & kArchiveRuntimeMark) runtimeMarks = BitArray(entryCount, 0);
    fileTable = BitArray(uint64_t(entryCount) * entrySize, 0);
    // Bounded by both counts: the table has room for entryCount entries, whatever the length of
    // the list.
    for (uint32_t i = 0; i < entryCount && i < entries.size(); ++i) {
        const uint64_t base = uint64_t(i) * entrySize;
        fileTable.SetValue(base + bitIndexFilePos, bitCountFilePos, entries[i].filePos);
        fileTable.SetValue(base + bitIndexFileSize, bitCountFileSize, entries[i].fileSize);
        fileTable.SetValue(base + bitIndexStoredSize, bitCountStoredSize, entries[i].storedSize);
        if (bitCountFlagIndex)
            fileTable.SetValue(base + bitIndexFlagIndex, bitCountFlagIndex, flagIndex[i]);
    }
}

void BetTable::SetRemainderBits(uint32_t hashBits) {
    // The top 8 bits of a hash live in the HetTable's tags, so a 64-bit hash leaves 56 here. This
    // must match the width given to HetTable::SetHashBits.
    remainderSize = hashBits > 8 ? hashBits - 8 : 0;
    remainderSizeTotal = remainderSize;
    remainderSizeExtra = 0;
    remainders = BitArray(uint64_t(entryCount) * remainderSizeTotal, 0);
}

bool BetTable::ReadEntry(uint32_t index, Entry* out) const {
    // Refuses a table that was never built or loaded, and one whose bits do not cover all its
    // entries.
    if (index >= entryCount || flagValues.empty() ||
        fileTable.Bits() < uint64_t(entryCount) * entrySize)
        return false;
    const uint64_t base = uint64_t(index) * entrySize;
    Entry e{};
    uint64_t flagIndex = 0;
    if (!fileTable.GetValue(base + bitIndexFilePos, bitCountFilePos, &e.filePos) ||
        !fileTable.GetValue(base + bitIndexFileSize, bitCountFileSize, &e.fileSize) ||
        !fileTable.GetValue(base + bitIndexStoredSize, bitCountStoredSize, &e.storedSize) ||
        !fileTable.GetValue(base + bitIndexFlagIndex, bitCountFlagIndex, &flagIndex))
        return false;
    if (flagValues.size() == 1 || bitCountFlagIndex == 0) {
        e.flags = flagValues[0];
    } else {
        // An index field can express more values than there are flags, so the stored number is
        // checked.
        if (flagIndex >= flagValues.size()) return false;
        e.flags = flagValues[flagIndex];
    }
    uint64_t mark = 0;
    if ((archiveFlags & kArchiveRuntimeMark) && !runtimeMarks.Empty() &&
        runtimeMarks.GetValue(index, 1, &mark))
        e.runtimeMark = uint8_t(mark);
    *out = e;
    return true;
}

// The remainder belongs to the block, not to the hash slot. An index past the end fails in
// BitArray's range check.
bool BetTable::GetRemainder(uint32_t index, uint64_t* remainder) const {
    return remainders.GetValue(uint64_t(index) * remainderSizeTotal, remainderSize, remainder);
}

bool BetTable::SetRemainder(uint32_t index, uint64_t remainder) {
    return remainders.SetValue(uint64_t(index) * remainderSizeTotal, remainderSize, remainder);
}

uint32_t BetTable::SerializedSize() const {
    return static_cast<uint32_t>(kBetHeaderSize + 4 * flagValues.size() + fileTable.Size() +
                                 remainders.Size());
}

// Writes 19 header words, the flag values, the packed entries and the remainders. The side arrays
// for CRC32, time, MD5, delta and marks are not part of these bytes.
bool BetTable::Serialize(uint8_t* b, size_t size) const {
    const uint32_t total = SerializedSize();
    if (size < total) return false;
    // The order of these words is the stored format; Load picks them up by position.
    const uint32_t header[19] = {total,
                                 entryCount,
                                 archiveFlags,
                                 entrySize,
                                 bitIndexFilePos,
                                 bitIndexFileSize,
                                 bitIndexStoredSize,
                                 bitIndexFlagIndex,
                                 bitIndexUnknown,
                                 bitCountFilePos,
                                 bitCountFileSize,
                                 bitCountStoredSize,
                                 bitCountFlagIndex,
                                 bitCountUnknown,
                                 remainderSizeTotal,
                                 remainderSizeExtra,
                                 remainderSize,
                                 static_cast<uint32_t>(remainders.Size()),
                                 static_cast<uint32_t>(flagValues.size())};
    for (int i = 0; i < 19; ++i) Store32(b + 4 * i, header[i]);
    uint8_t* p = b + kBetHeaderSize;
    for (uint32_t flag : flagValues) {
        Store32(p, flag);
        p += 4;
    }
    if (fileTable.Size()) std::memcpy(p, fileTable.Data(), fileTable.Size());
    p += fileTable.Size();
    if (remainders.Size()) std::memcpy(p, remainders.Data(), remainders.Size());
    return true;
}

std::unique_ptr<BetTable> BetTable::Load(const uint8_t* b, size_t length, uint32_t flags) {
    if (length < kBetHeaderSize) return nullptr;
    uint32_t h[19];
    for (int i = 0; i < 19; ++i) h[i] = Load32(b + 4 * i);
    if (length < h[0]) return nullptr;
    // The side arrays follow the flags passed by the caller; the flags stored in the third header
    // word are not used.
    auto t = std::make_unique<BetTable>(h[1], flags);
    t->entrySize = h[3];
    t->bitIndexFilePos = h[4];
    t->bitIndexFileSize = h[5];
    t->bitIndexStoredSize = h[6];
    t->bitIndexFlagIndex = h[7];
    t->bitIndexUnknown = h[8];
    t->bitCountFilePos = h[9];
    t->bitCountFileSize = h[10];
    t->bitCountStoredSize = h[11];
    t->bitCountFlagIndex = h[12];
    t->bitCountUnknown = h[13];
    t->remainderSizeTotal = h[14];
    t->remainderSizeExtra = h[15];
    t->remainderSize = h[16];
    const uint32_t remainderBytes = h[17];
    const uint32_t flagCount = h[18];
    // Every field must fit in 64 bits and inside the entry.
    const uint32_t indices[5] = {h[4], h[5], h[6], h[7], h[8]};
    const uint32_t counts[5] = {h[9], h[10], h[11], h[12], h[13]};
    // Added in 64 bits so that a huge offset cannot wrap back into range. Fields may overlap or
    // leave holes, as long as each ends inside the entry.
    for (int i = 0; i < 5; ++i)
        if (counts[i] > 64 || uint64_t(indices[i]) + counts[i] > t->entrySize) return nullptr;
    // Five fields of at most 64 bits make 320 bits the widest entry.
    if (t->entrySize > 5 * 64 || t->remainderSize > 64 || t->remainderSizeTotal > 64 ||
        t->remainderSize > t->remainderSizeTotal)
        return nullptr;
    const uint64_t fileBits = uint64_t(t->entryCount) * t->entrySize;
    const uint64_t remainderBits = uint64_t(t->entryCount) * t->remainderSizeTotal;
    const uint64_t need =
        kBetHeaderSize + 4 * uint64_t(flagCount) + (fileBits + 7) / 8 + uint64_t(remainderBytes);
    // The stored remainder area may be longer than required, in which case the surplus is ignored,
    // but never shorter, because the copy below takes the computed size.
    if (need > length || remainderBytes < (remainderBits + 7) / 8) return nullptr;
    const uint8_t* p = b + kBetHeaderSize;
    t->flagValues.resize(flagCount);
    for (uint32_t i = 0; i < flagCount; ++i, p += 4) t->flagValues[i] = Load32(p);
    t->fileTable = BitArray(fileBits, 0);
    if (t->fileTable.Size()) std::memcpy(t->fileTable.Data(), p, t->fileTable.Size());
    p += t->fileTable.Size();
    t->remainders = BitArray(remainderBits, 0);
    if (t->remainders.Size()) std::memcpy(t->remainders.Data(), p, t->remainders.Size());
    return t;
}

// The BetTable goes first whenever there is one, because BuildBetTable may have released the
// classic list. The output is written only on success.
bool GetBlockEntry(const Archive* archive, uint32_t blockIndex, BlockEntry* out) {
    if (const BetTable* bet = archive->betTable.get()) {
        BetTable::Entry e;
        if (!bet->ReadEntry(blockIndex, &e)) return false;
        BlockEntry entry;
        entry.filePos = e.filePos;
        entry.storedSize = e.storedSize;
        entry.fileSize = e.fileSize;
        entry.flags = e.flags;
        entry.runtimeMark = e.runtimeMark;
        // ReadEntry has already checked the index against entryCount, the size of each side array
        // in use.
        if (!bet->crc32.empty()) entry.crc32 = bet->crc32[blockIndex];
        if (!bet->fileTime.empty()) entry.fileTime = bet->fileTime[blockIndex];
        if (!bet->md5.empty()) std::memcpy(entry.md5, bet->md5[blockIndex].data(), 16);
        if (!bet->delta.empty()) entry.deltaFlag = bet->delta[blockIndex];
        *out = entry;
        return true;
    }
    if (blockIndex >= archive->blockEntries.size()) return false;
    *out = archive->blockEntries[blockIndex];
    return true;
}

// Follows the same precedence as GetBlockEntry, so the mark is cleared where it is read. An index
// out of range changes nothing.
void ClearRuntimeMark(Archive* archive, uint32_t blockIndex) {
    if (BetTable* bet = archive->betTable.get()) {
        if (!bet->runtimeMarks.Empty()) bet->runtimeMarks.SetValue(blockIndex, 1, 0);
        return;
    }
    if (blockIndex < archive->blockEntries.size())
        archive->blockEntries[blockIndex].runtimeMark = 0;
}

bool BuildBetTable(Archive* archive, bool releaseClassic) {
    auto bet = std::make_unique<BetTable>(static_cast<uint32_t>(archive->blockEntries.size()),
                                          archive->flags);
    bet->Build(archive->blockEntries);
    for (uint32_t i = 0; i < bet->entryCount; ++i) {
        const BlockEntry& e = archive->blockEntries[i];
        if (!bet->crc32.empty()) bet->crc32[i] = e.crc32;
        if (!bet->fileTime.empty()) bet->fileTime[i] = e.fileTime;
        if (!bet->md5.empty()) std::memcpy(bet->md5[i].data(), e.md5, 16);
        if (!bet->delta.empty()) bet->delta[i] = e.deltaFlag;
    }
    archive->betTable = std::move(bet);
    // Swapping with an empty vector gives the memory back, which clear() alone would not do. From
    // then on entries are reached through GetBlockEntry.
    if (releaseClassic) std::vector<BlockEntry>().swap(archive->blockEntries);
    return true;
}

// Fills the hash table from a list of names, since the classic hash table is searched by name. The
// names come from the caller's listfile or, when that is null, from the one inside the archive.
bool BuildHetTable(Archive* archive, const char* listfile, size_t listfileLength,
                   bool releaseClassic) {
    BetTable* bet = archive->betTable.get();
    if (!bet) return false;
    auto het = std::make_unique<HetTable>(bet->entryCount, 64);
    // Clears the remainders and sets their width to suit the 64-bit hashes of the new table.
    bet->SetRemainderBits(64);

    auto record = std::make_unique<ListfileRecord>();
    if (listfile) {
        ListfileRecord::Block block;
        block.capacity = static_cast<uint32_t>(listfileLength);
        // The buffer is zeroed on creation, so the extra byte ends the text with a NUL.
        block.text = std::make_unique<char[]>(listfileLength + 1);
        std::memcpy(block.text.get(), listfile, listfileLength);
        block.free = 0;
        record->blocks.push_back(std::move(block));
        ParseListfile(record->blocks.back().text.get(), listfileLength, record.get());
    } else {
        std::vector<uint8_t> bytes;
        const ReadResult read = ReadArchiveFile(archive, "(listfile)", &bytes);
        // A failed read stops the build, whereas an archive without a listfile goes on with the
        // special names alone.
        if (read == kReadFailed) return false;
        if (read == kReadFound) {
            ListfileRecord::Block block;
            block.capacity = static_cast<uint32_t>(bytes.size());
            block.text = std::make_unique<char[]>(bytes.size() + 1);
            if (!bytes.empty()) std::memcpy(block.text.get(), bytes.data(), bytes.size());
            block.free = 0;
            record->blocks.push_back(std::move(block));
            ParseListfile(record->blocks.back().text.get(), bytes.size(), record.get());
        }
    }

    // Works on a copy, so the special names added here do not end up in the record kept by the
    // archive.
    std::vector<const char*> names = record->names;
    for (const char* special : {"(signature)", "(listfile)", "(attributes)"}) {
        bool listed = false;
        for (const char* name : record->names) listed = listed || zcStrEqualNoCase(name, special);
        if (!listed) names.push_back(special);
    }
    for (const char* name : names) {
        const int64_t slot = FindHashEntry(archive, name, true);
        // A special name the archive lacks is skipped, but a listed ordinary name that cannot be
        // found fails the whole build.
        if (slot < 0) {
            if (IsSpecialFileName(name)) continue;
            return false;
        }
        // A name listed twice also ends here, because InsertHash refuses a hash it already holds.
        if (!het->Insert(name, archive->hashEntries[slot].blockIndex, *bet)) return false;
    }
    // The archive receives the new table and record only after all names went in; the classic hash
    // table, needed for the lookups above, can go only now.
    archive->hetTable = std::move(het);
    archive->listfile = std::move(record);
    if (releaseClassic) std::vector<HashEntry>().swap(archive->hashEntries);
    return true;
}

// The first three names must match exactly, including case and without a directory.
// "(patch_metadata)" is accepted behind any path with either kind of slash, so
// "data\(patch_metadata)" counts and "data\(listfile)" does not.
bool IsSpecialFileName(const char* name) {
    static const char* const kNames[] = {"(signature)", "(listfile)", "(attributes)"};
    for (const char* special : kNames)
        if (std::strcmp(name, special) == 0) return true;
    const char* bare = name;
    for (const char* p = name; *p; ++p)
        if (*p == '/' || *p == '\\') bare = p + 1;
    return std::strcmp(bare, "(patch_metadata)") == 0;
}

}  // namespace Korvalen::Tessolm
