/*
 * Exercises the bit array and the two compact tables through their public interface. The bit test
 * compares against a plain bool model. The table tests build a BET from block entries first and
 * then insert into the HET, because an insert also stores its remainder in the BET passed along;
 * the pair is therefore serialized after the inserts and searched together. Other cases cover
 * empty and full tables and damaged headers.
 */
#include "legacy/archive/compact_tables.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "legacy/archive/crypt.h"

namespace {

using namespace Korvalen::Tessolm;

// Offsets 0 to 71 start a field at each bit of nine different bytes, and the 9 spare bits behind
// it catch a write that spills over. All bits are random beforehand, so a neighbour wrongly
// cleared shows up as well as one wrongly set.
TEST(BitArray, ReadsAndWritesEveryWidthAtEveryBitOffset) {
    std::mt19937_64 random(11);
    for (uint32_t width = 1; width <= 64; ++width) {
        for (uint64_t offset = 0; offset < 72; ++offset) {
            BitArray bits(offset + width + 9, 0);
            // A reference model of the same bits, one bool each.
            std::vector<bool> model(bits.Bits(), false);
            for (uint64_t i = 0; i < bits.Bits(); ++i) {
                const bool v = random() & 1;
                model[i] = v;
                ASSERT_TRUE(bits.SetValue(i, 1, v));
            }
            // Shifting a 64-bit value by 64 is undefined, so the full width takes its mask from
            // ~0ull.
            const uint64_t value = random() & (width == 64 ? ~0ull : (1ull << width) - 1);
            ASSERT_TRUE(bits.SetValue(offset, width, value));
            for (uint32_t i = 0; i < width; ++i) model[offset + i] = (value >> i) & 1;
            uint64_t back = 0;
            ASSERT_TRUE(bits.GetValue(offset, width, &back));
            ASSERT_EQ(back, value) << width << "@" << offset;
            for (uint64_t i = 0; i < bits.Bits(); ++i) {
                uint64_t bit = 0;
                bits.GetValue(i, 1, &bit);
                ASSERT_EQ(bit != 0, model[i])
                    << "neighbour bit " << i << " of " << width << "@" << offset;
            }
        }
    }
    // Bit i is bit i % 8 of byte i / 8.
    BitArray bits(16, 0);
    // Bits 3 to 8 are set: five land in byte 0 (0xF8) and the sixth in bit 0 of byte 1.
    bits.SetValue(3, 6, 0x3F);
    EXPECT_EQ(bits.Data()[0], 0xF8);
    EXPECT_EQ(bits.Data()[1], 0x01);
    // Nothing passes the end, however large the offset.
    uint64_t v = 0;
    EXPECT_FALSE(bits.SetValue(11, 6, 1));
    // This offset plus 8 wraps round to 5, so a check on the plain sum would let it through.
    EXPECT_FALSE(bits.GetValue(~0ull - 2, 8, &v));
    EXPECT_FALSE(bits.GetValue(0, 65, &v));
    EXPECT_TRUE(bits.GetValue(16, 0, &v));
    EXPECT_EQ(BitArray(9, 0xFF).Size(), 2u);
}

// Positions, stored sizes and file sizes follow different formulas, so mixing up two fields or two
// entries gives a visible mismatch. For index 3 they are 3032, 503 and 921.
std::vector<BlockEntry> Entries(const std::vector<uint32_t>& flags) {
    std::vector<BlockEntry> entries;
    for (size_t i = 0; i < flags.size(); ++i) {
        BlockEntry e;
        e.filePos = 32 + 1000 * i;
        e.storedSize = 500 + i;
        e.fileSize = 900 + 7 * i;
        e.flags = flags[i];
        entries.push_back(e);
    }
    return entries;
}

std::string Name(int i) {
    return "dir/file" + std::to_string(i) + ".dat";
}

TEST(CompactTables, BuildFindSerializeAndLoadBack) {
    const std::vector<uint32_t> flags = {0x80000000, 0x81000200, 0x80000000, 0x80010200,
                                         0x81000200, 0x80000000, 0x80000000};
    const auto entries = Entries(flags);
    BetTable bet(uint32_t(entries.size()), 0);
    bet.Build(entries);
    EXPECT_EQ(bet.flagValues.size(), 3u);
    EXPECT_EQ(bet.bitCountFlagIndex, 2u);  // the bit length of the flag count
    EXPECT_EQ(bet.bitCountFilePos, BitLength(32 + 6000));
    // That is 13 + 10 + 9 + 2 = 34 bits here: the largest position is 6032, the largest file size
    // 942 and the largest stored size 506.
    EXPECT_EQ(bet.entrySize,
              bet.bitCountFilePos + bet.bitCountFileSize + bet.bitCountStoredSize + 2);
    HetTable het(uint32_t(entries.size()), 64);
    for (int i = 0; i < int(entries.size()); ++i) ASSERT_TRUE(het.Insert(Name(i).c_str(), i, bet));
    // Block 5 exists and two of the nine slots are free, so only the repeated hash can cause this
    // refusal.
    EXPECT_FALSE(het.Insert(Name(3).c_str(), 5, bet));  // the same hash twice

    std::vector<uint8_t> betBytes(bet.SerializedSize()), hetBytes(het.SerializedSize());
    ASSERT_TRUE(bet.Serialize(betBytes.data(), betBytes.size()));
    ASSERT_TRUE(het.Serialize(hetBytes.data(), hetBytes.size()));
    EXPECT_FALSE(het.Serialize(hetBytes.data(), hetBytes.size() - 1));
    EXPECT_FALSE(bet.Serialize(betBytes.data(), betBytes.size() - 1));
    auto bet2 = BetTable::Load(betBytes.data(), betBytes.size(), 0);
    auto het2 = HetTable::Load(hetBytes.data(), hetBytes.size());
    ASSERT_TRUE(bet2 && het2);
    for (int i = 0; i < int(entries.size()); ++i) {
        EXPECT_EQ(het2->Find(HetNameHash(Name(i).c_str()), *bet2), i);
        // The name hash has to ignore case and treat both slashes alike for this spelling to reach
        // the same block.
        EXPECT_EQ(
            het2->Find(HetNameHash(("DIR\\FILE" + std::to_string(i) + ".DAT").c_str()), *bet2), i);
        BetTable::Entry e;
        ASSERT_TRUE(bet2->ReadEntry(i, &e));
        EXPECT_EQ(e.filePos, entries[i].filePos);
        EXPECT_EQ(e.storedSize, entries[i].storedSize);
        EXPECT_EQ(e.fileSize, entries[i].fileSize);
        EXPECT_EQ(e.flags, entries[i].flags);
    }
    EXPECT_EQ(het2->Find(HetNameHash("missing"), *bet2), -1);
    BetTable::Entry e;
    EXPECT_FALSE(bet2->ReadEntry(uint32_t(entries.size()), &e));
}

TEST(CompactTables, OneFlagValueAndZeroPositionsTakeNoBits) {
    std::vector<BlockEntry> entries(4);
    for (auto& e : entries) e.flags = 0x80000000;
    // The value 5 takes three bits, and they make up the whole entry: the other fields are zero
    // throughout and a single flag value needs no index.
    entries[2].fileSize = 5;
    BetTable bet(4, 0);
    bet.Build(entries);
    EXPECT_EQ(bet.flagValues, std::vector<uint32_t>{0x80000000});
    EXPECT_EQ(bet.bitCountFlagIndex, 0u);
    EXPECT_EQ(bet.bitCountFilePos, 0u);
    EXPECT_EQ(bet.bitCountStoredSize, 0u);
    EXPECT_EQ(bet.entrySize, 3u);
    BetTable::Entry e;
    ASSERT_TRUE(bet.ReadEntry(2, &e));
    EXPECT_EQ(e.fileSize, 5u);
    EXPECT_EQ(e.flags, 0x80000000u);
    // Without flag values every read fails.
    BetTable empty(4, 0);
    EXPECT_FALSE(empty.ReadEntry(0, &e));
}

TEST(CompactTables, ProbingPassesSlotsWhoseTagMatchesButRemainderDiffers) {
    const auto entries = Entries({0x80000000, 0x80000000, 0x80000000});
    BetTable bet(3, 0);
    bet.Build(entries);
    HetTable het(3, 64);  // 4 slots
    ASSERT_EQ(het.slotCount, 4u);
    // Same top byte (the tag) and the same home slot (h % 4), different remainders.
    const uint64_t a = 0xAB00000000000010ull;
    const uint64_t b = 0xAB00000000000020ull;
    ASSERT_TRUE(het.InsertHash(a, 0, bet));
    ASSERT_TRUE(het.InsertHash(b, 1, bet));
    EXPECT_EQ(het.Find(a, bet), 0);
    EXPECT_EQ(het.Find(b, bet), 1);
    // Tag and home slot match both stored entries, so only the remainders can rule them out.
    EXPECT_EQ(het.Find(0xAB00000000000030ull, bet), -1);
    // A full table refuses the next insert and still ends its searches.
    ASSERT_TRUE(het.InsertHash(0x1100000000000001ull, 2, bet));
    // Eight block entries keep the indices used below in range, so the refusal of the fifth insert
    // comes from the four occupied slots.
    BetTable big(8, 0);
    big.Build(Entries(std::vector<uint32_t>(8, 0x80000000)));
    HetTable tiny(3, 64);
    // The hashes differ only in the top byte and share home slot 0, so later inserts have to probe
    // past earlier ones. Block 0 is used twice, which is no duplicate because the tags differ.
    for (uint32_t i = 0; i < 4; ++i)
        ASSERT_TRUE(tiny.InsertHash(0x0100000000000000ull * (i + 1), i % 3, big)) << i;
    EXPECT_FALSE(tiny.InsertHash(0x7700000000000000ull, 0, big));
    EXPECT_EQ(tiny.Find(0x7700000000000000ull, big), -1);
    // A block index the block table does not hold is refused.
    EXPECT_FALSE(het.InsertHash(0x2200000000000000ull, 3, bet));
}

TEST(CompactTables, EmptyTablesNeitherDivideByZeroNorFindAnything) {
    BetTable bet(0, 0);
    bet.Build({});
    HetTable het(0, 64);
    EXPECT_EQ(het.slotCount, 0u);
    // With no slots, taking the hash modulo the slot count would divide by zero, so insert and
    // find must stop before that.
    EXPECT_FALSE(het.Insert("a", 0, bet));
    EXPECT_EQ(het.Find(HetNameHash("a"), bet), -1);
    std::vector<uint8_t> bytes(het.SerializedSize());
    ASSERT_TRUE(het.Serialize(bytes.data(), bytes.size()));
    // An empty table can be written, yet loading it gives null, so there is no round trip for it.
    EXPECT_EQ(HetTable::Load(bytes.data(), bytes.size()), nullptr);
}

TEST(CompactTables, LoadRefusesDamagedHeaders) {
    const auto entries = Entries({0x80000000, 0x81000200, 0x80000000});
    BetTable bet(3, 0);
    bet.Build(entries);
    HetTable het(3, 64);
    for (int i = 0; i < 3; ++i) het.Insert(Name(i).c_str(), i, bet);
    std::vector<uint8_t> hetBytes(het.SerializedSize()), betBytes(bet.SerializedSize());
    het.Serialize(hetBytes.data(), hetBytes.size());
    bet.Serialize(betBytes.data(), betBytes.size());
    ASSERT_TRUE(HetTable::Load(hetBytes.data(), hetBytes.size()));
    ASSERT_TRUE(BetTable::Load(betBytes.data(), betBytes.size(), 0));

    struct Patch {
        size_t offset;
        uint32_t value;
    };
    // Each patch overwrites one 32-bit header field in a fresh copy. Offsets 12, 16 and 24 are
    // tried both with zero and with a value that is too large.
    const Patch hetPatches[] = {{0, 0xFFFF}, {4, 1000}, {8, 5},   {12, 0}, {12, 65},       {16, 0},
                                {16, 65},    {24, 0},   {24, 33}, {28, 2}, {4, 0x7FFFFFFF}};
    for (const Patch& p : hetPatches) {
        auto bytes = hetBytes;
        Store32(bytes.data() + p.offset, p.value);
        EXPECT_EQ(HetTable::Load(bytes.data(), bytes.size()), nullptr)
            << p.offset << "=" << p.value;
    }
    EXPECT_EQ(HetTable::Load(hetBytes.data(), hetBytes.size() - 1), nullptr);

    const Patch betPatches[] = {{0, 0xFFFF}, {4, 0x10000000}, {12, 400}, {36, 65},        {16, 500},
                                {48, 70},    {64, 65},        {68, 0},   {72, 0x40000000}};
    for (const Patch& p : betPatches) {
        auto bytes = betBytes;
        Store32(bytes.data() + p.offset, p.value);
        EXPECT_EQ(BetTable::Load(bytes.data(), bytes.size(), 0), nullptr)
            << p.offset << "=" << p.value;
    }
    EXPECT_EQ(BetTable::Load(betBytes.data(), 75, 0), nullptr);
    // A flag index beyond the list fails the read, not the process.
    auto bytes = betBytes;
    Store32(bytes.data() + 72, 1);  // one flag value left, two index bits kept
    auto damaged = BetTable::Load(bytes.data(), bytes.size(), 0);
    // Load may refuse these bytes or accept them. The read results go unchecked, since the point
    // is that no read goes outside the shortened list.
    if (damaged) {
        BetTable::Entry e;
        for (uint32_t i = 0; i < 3; ++i) damaged->ReadEntry(i, &e);
    }
}

}  // namespace
