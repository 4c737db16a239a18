/*
 * Builds small patch index files in memory and checks what quonPatchIndex makes of them, from
 * refused input to the records its lookups return. Le writes little-endian fields, Index puts a
 * header and block table in front of the block bodies, and K turns a small number into a key, so
 * that a body and a later lookup can name the same one. The tests then call Parse and query by
 * target or key. LogCapture and Events are set up before Parse so that they receive the log lines
 * and events it emits.
 */
#include "quon/src/patch/patch_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "quon/src/container/memory_container.h"
#include "quon/src/key.h"

namespace {

using tarn::log::LogCapture;
using Bytes = std::vector<uint8_t>;

// The number goes big-endian into the first two bytes, so K(300) starts 01 2C and the rest stays
// 0x22. The difference has to sit at the front because lookups compare a 9-byte prefix. Numbers
// above 65535 would repeat earlier keys.
quonKey K(uint32_t n) {
    quonKey k;
    memset(k.bytes, 0x22, 16);
    k.bytes[0] = static_cast<uint8_t>(n >> 8);
    k.bytes[1] = static_cast<uint8_t>(n);
    return k;
}

// Each method appends to b and returns the same object, so a block reads as one chain of fields in
// file order. Nothing is aligned or padded.
struct Le {
    Bytes b;
    // Lowest byte first: N(0x0102, 2) appends 02 01. Bits of v above the width are dropped without
    // notice, and width may be at most 8, since a shift by 64 or more is undefined.
    Le& N(uint64_t v, int width) {
        for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Le& U8(uint32_t v) { return N(v, 1); }
    Le& U16(uint32_t v) { return N(v, 2); }
    Le& U32(uint32_t v) { return N(v, 4); }
    // A k below 16 writes just the front of the key: Key(7, 3) appends 00 07 22. A k above 16
    // would read past the key.
    Le& Key(uint32_t n, uint32_t k = 16) {
        const quonKey key = K(n);
        b.insert(b.end(), key.bytes, key.bytes + k);
        return *this;
    }
    // Adds neither length nor terminator; the caller writes a length where the format has one.
    Le& Raw(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
};

// Index takes the table's size from bytes, so a body too short for its own entry count still has a
// table row that matches it. That lets a test damage one block without tripping the outer size
// checks.
struct Block {
    uint32_t id;
    Bytes bytes;
};

// A patch index with the given blocks; `extension` is the header extension.
Bytes Index(const std::vector<Block>& blocks, const Bytes& extension = {}, uint32_t padding = 0) {
    // The 18 is 14 fixed bytes plus the 4-byte block count, and a table row adds 8. Two blocks
    // without an extension give 34.
    const uint32_t h = 18 + static_cast<uint32_t>(extension.size() + 8 * blocks.size()) + padding;
    Le out;
    out.U32(h).U32(0xA).U32(0xB).U16(static_cast<uint32_t>(extension.size()));
    out.b.insert(out.b.end(), extension.begin(), extension.end());
    out.U32(static_cast<uint32_t>(blocks.size()));
    for (const Block& b : blocks) out.U32(b.id).U32(static_cast<uint32_t>(b.bytes.size()));
    // Fills the padding with zeros. Block bodies start at the declared header size, not right
    // after the table.
    out.b.resize(h, 0);
    for (const Block& b : blocks) out.b.insert(out.b.end(), b.bytes.begin(), b.bytes.end());
    return out.b;
}

// The explicit length keeps the embedded NULs; without it the string would end at the first one.
// The first text has 9 characters plus its NUL, hence offset 10 for "n" and 12 for "z".
const std::string kESpecs("b:256K*=z\0n\0z\0", 14);  // offsets 0, 10, 12

// A 4-byte length followed by the strings, so the default text gives 4 + 14 = 18 bytes.
Block ESpecBlock(const std::string& text = kESpecs) {
    return {1, Le().U32(static_cast<uint32_t>(text.size())).Raw(text).b};
}

// Block 2 entry: base n, patch n + 1, target t; patch e-spec offset `e` (1 byte).
Block Block2(std::vector<std::pair<uint32_t, uint32_t>> targets, uint8_t e = 10) {
    Le b;
    // Entry count, then key size. One entry takes 16 + 4 + 16 + 4 + 4 + 1 + 16 = 61 bytes, so a
    // block with one target is 66 bytes long.
    b.U32(static_cast<uint32_t>(targets.size())).U8(16);
    // The numbers derive from n so that an assertion can tell which entry a record came from: n =
    // 20 gives base size 120.
    for (auto [t, n] : targets)
        b.Key(n).U32(100 + n).Key(n + 1).U32(200 + n).U32(300 + n).U8(e).Key(t);
    return {2, b.b};
}

// The sink keeps the address of lines, so an Events must stay where it was built; a copy's sink
// would still append to the original's lines.
struct Events {
    // Static so that it converts to a plain function pointer; the vector comes back through user.
    static void Collect(void* user, quonInstance*, const char* text) {
        static_cast<std::vector<std::string>*>(user)->push_back(text);
    }
    std::vector<std::string> lines;
    quonStatsSink sink;
    Events() {
        sink.eventCallback = Collect;
        sink.eventUserData = &lines;
    }
};

// A memory container holding a one-byte file under each K(n) of a set.
struct Holding : quonMemoryContainer {
    // Returns void because ASSERT_EQ needs that. A failed write leaves Hold early but does not by
    // itself stop the calling test.
    void Hold(std::initializer_list<uint32_t> keys) {
        for (uint32_t n : keys) {
            const quonKey k = K(n);
            const uint8_t byte = 1;
            ASSERT_EQ(ReserveAndWrite(&k, &byte, 1), 0);
        }
    }
};

// Each file has one thing wrong and must be refused with result 8. The code is the same for all of
// them, so the message is compared too: it alone shows which check fired.
TEST(PatchIndex, RefusesTruncatedFiles) {
    // 34 header bytes, 18 for block 1 and 66 for block 2 make 118, the size some of the messages
    // below quote.
    const Bytes good = Index({ESpecBlock(), Block2({{50, 1}})});
    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    };
    Bytes shortBlocks = good;
    shortBlocks.pop_back();
    Bytes shortHeader = good;
    shortHeader[0] = 200;  // declares more header than the file holds
    Bytes tableOutside = good;
    tableOutside[0] = 20;  // two blocks do not fit in 20 header bytes
    // Several cases sit right at an edge: 13 bytes is one below the minimum, key length 17 is one
    // over 16, and e-spec offset 14 is the first outside the 14 bytes of strings. "entry past its
    // block" promises two entries but holds 4 + 1 + 16 = 21 bytes. The last case has no entries,
    // so the key size must be checked even when no key follows.
    const Case cases[] = {
        {"13 bytes", Bytes(good.begin(), good.begin() + 13),
         "Detected truncated patch index. Only got 13 bytes, but minimum header size is 14 bytes."},
        {"header", shortHeader,
         "Detected truncated patch index. Only got 118 bytes, but declared header size is 200 "
         "bytes."},
        {"blocks", shortBlocks,
         "Detected truncated patch index. Only got 117 bytes, but expected 118 bytes."},
        {"block table", tableOutside,
         "Detected truncated patch index header. Header size is 20 bytes, but its fields need 34 "
         "bytes."},
        {"extension key", Index({}, Le().U8(17).Raw(std::string(17, 'k')).b),
         "Invalid patch index header. Key length: 17 Header extension length: 18"},
        {"entry past its block", Index({ESpecBlock(), {2, Le().U32(2).U8(16).Key(1).b}}),
         "Detected truncated patch index block. BlockId:2 Block size: 21"},
        {"e-spec outside", Index({ESpecBlock(), Block2({{50, 1}}, 14)}),
         "Invalid e-spec offset in patch index block. BlockId:2 Offset:14"},
        {"key size", Index({{3, Le().U32(0).U8(17).b}}),
         "Invalid key size in patch index block. BlockId:3 Key size: 17"},
    };
    ASSERT_EQ(good.size(), 118u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        quonPatchIndex index;
        EXPECT_EQ(index.Parse(c.file.data(), c.file.size(), false), 8);
        EXPECT_EQ(log.Last(), c.message);
    }
    // The unedited file must parse, otherwise the refusals above could come from the builders and
    // not from the damage.
    quonPatchIndex index;
    ASSERT_EQ(index.Parse(good.data(), good.size(), false), 0);
    EXPECT_NE(index.FindPatchForTarget(K(50).bytes), nullptr);
}

// The same key is planted in two blocks to show which one wins: targets 50 and 51 put block 8
// ahead of 2 and 7, key 60 puts 10 ahead of 6, and key 70 puts 9 ahead of 3. Keys present in a
// single block show that the losing blocks still contribute their other records.
TEST(PatchIndex, ReadsEveryBlockKindAndKeepsTheFirstByRank) {
    // Key length, that many key bytes, and the rest is text: 1 + 3 + 5 = 9 bytes.
    const Bytes extension = Le().U8(3).Key(7, 3).Raw("hello").b;
    // Block 8: flags 7 (base e-spec, extra value, patch e-spec).
    Le b8;
    // The 14 is the byte count of these leading fields (1 + 1 + 2 + 4 + 4 + 1 + 1), and the 2
    // after it is the number of entries. Blocks 6, 9 and 10 state their own leading size the same
    // way.
    b8.U8(0).U8(16).U16(14).U32(2).U32(0).U8(1).U8(7);
    b8.Key(1).U32(11).U8(12).U32(0xE1).Key(2).U32(21).U32(22).U8(0).Key(50);
    b8.Key(3).U32(31).U8(0).U32(0xE3).Key(4).U32(41).U32(42).U8(10).Key(51);
    // Block 7: base e-spec and patch e-spec.
    Le b7;
    b7.U32(2).U8(16);
    b7.Key(5).U32(51).U8(10).Key(6).U32(61).U32(62).U8(12).Key(51);  // loses to block 8
    b7.Key(5).U32(51).U8(10).Key(6).U32(61).U32(62).U8(12).Key(52);
    // Block 10 (version 3, flags 6: value 1 and e-spec, no string offsets), a block string.
    Le b10;
    // The string length adds four bytes, which brings the leading fields to 18. The string itself
    // comes before the entry.
    b10.U8(3).U8(16).U16(18).U32(1).U32(0).U32(4).U8(1).U8(6).Raw("abcd");
    b10.Key(8).U32(81).Key(9).U32(82).U32(83).U8(12).Key(60).U32(84);
    // Block 6 (version 2): every field; its target 60 loses to block 10.
    Le b6;
    b6.U8(2).U8(16).U16(16).U32(2).U32(0).U32(3).Raw("xyz");
    // A single byte stands between the first key and value 1 here, which the entry of block 10
    // does not have.
    b6.Key(10).U8(1).U32(91).Key(11).U32(92).U32(93).U8(0).Key(60).U32(94);
    b6.Key(10).U8(1).U32(91).Key(11).U32(92).U32(93).U8(0).Key(61).U32(94);
    // Block 5 with a block string after its entries.
    Le b5;
    b5.U32(0).U32(1).U8(16).U32(2);
    // The target leads this entry and value 4 comes before the first key and value 1. The
    // assertions on key 62 would catch fields read in the order of blocks 6 and 10.
    b5.Key(62).U32(0).U32(104).Key(12).U32(101).U32(0xFFFFFFFF).Raw("st");
    // Block 9 (flags 1: values 2 and 3) and block 3; target 70 in both.
    Le b9;
    b9.U8(0).U8(16).U16(14).U32(1).U32(0).U8(1).U8(1);
    // The e-spec offset follows the key. It is 12 here and 0 in block 3, so the string shows which
    // block supplied key 70.
    b9.Key(13).U32(131).U32(132).U32(133).Key(70).U8(12);
    Le b3;
    b3.U32(2).U8(16);
    b3.Key(14).U32(141).Key(70).U8(0);
    b3.Key(14).U32(141).Key(71).U8(0);

    // The table lists the blocks out of rank order, with two unknown ids.
    const Bytes file = Index({{3, b3.b},
                              {4, Bytes(3, 0)},
                              Block2({{50, 20}, {53, 20}}, 0),
                              {5, b5.b},
                              {6, b6.b},
                              {7, b7.b},
                              {11, {}},
                              {8, b8.b},
                              {9, b9.b},
                              {10, b10.b},
                              ESpecBlock()},
                             extension, 5);
    Events events;
    LogCapture log;
    quonPatchIndex index;
    // The e-spec block is last in the table although the others hold offsets into it, so the right
    // strings below also show that table order does not matter. Blocks 4 and 11 must not make the
    // parse fail.
    ASSERT_EQ(index.Parse(file.data(), file.size(), false, nullptr, &events.sink), 0) << log.Last();
    EXPECT_EQ(events.lines,
              (std::vector<std::string>{"patch_index_unknown_block_id|block_id=4|",
                                        "patch_index_unknown_block_id|block_id=11|"}));
    EXPECT_TRUE(log.Contains("Unknown Patch Index block. BlockId:4"));
    EXPECT_TRUE(log.Contains("Unknown Patch Index block. BlockId:11"));
    EXPECT_EQ(index.HeaderValueA(), 0xAu);
    EXPECT_EQ(index.HeaderValueB(), 0xBu);
    // The file holds three key bytes; the fourth must read as zero and not as the 0x22 that K
    // would put there.
    EXPECT_EQ(memcmp(index.HeaderKey(), K(7).bytes, 3), 0);
    EXPECT_EQ(index.HeaderKey()[3], 0);
    EXPECT_EQ(index.HeaderText(), "hello");
    EXPECT_EQ(index.ESpecStrings(), kESpecs);

    // Target patches: 50 from block 8 (not block 2), 51 from block 8 (not 7).
    const quonPatchRecord* r = index.FindPatchForTarget(K(50).bytes);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(memcmp(r->baseKey, K(1).bytes, 16), 0);
    EXPECT_EQ(r->baseSize, 11u);
    EXPECT_STREQ(r->baseESpec, "z");
    EXPECT_EQ(r->extra, 0xE1u);
    EXPECT_EQ(memcmp(r->patchKey, K(2).bytes, 16), 0);
    EXPECT_EQ(r->patchSize, 21u);
    EXPECT_EQ(r->patchEncodedSize, 22u);
    EXPECT_STREQ(r->patchESpec, "b:256K*=z");
    EXPECT_EQ(r->baseKeySize, 16);
    EXPECT_EQ(r->patchKeySize, 16);
    r = index.FindPatchForTarget(K(51).bytes);
    ASSERT_NE(r, nullptr);
    // 0xE3 appears only in the second entry of block 8, which rules out block 7 as the source.
    EXPECT_EQ(r->extra, 0xE3u);
    EXPECT_STREQ(r->patchESpec, "n");
    r = index.FindPatchForTarget(K(52).bytes);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->baseESpec, "n");
    EXPECT_STREQ(r->patchESpec, "z");
    r = index.FindPatchForTarget(K(53).bytes);  // block 2: no base e-spec
    ASSERT_NE(r, nullptr);
    // A layout without the field gives null, while a stored offset of 0 gives the first string.
    EXPECT_EQ(r->baseESpec, nullptr);
    EXPECT_STREQ(r->patchESpec, "b:256K*=z");
    EXPECT_EQ(r->baseSize, 120u);

    // Keyed patches: 60 from block 10, 61 from block 6, 62 from block 5.
    const quonPatchIndexRecord* k = index.FindPatchByKey(K(60).bytes);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(memcmp(k->firstKey, K(8).bytes, 16), 0);
    EXPECT_EQ(k->value1, 81u);
    EXPECT_EQ(memcmp(k->secondKey, K(9).bytes, 16), 0);
    EXPECT_EQ(k->value2, 82u);
    EXPECT_EQ(k->value3, 83u);
    EXPECT_STREQ(k->eSpec, "z");
    EXPECT_EQ(k->value4, 84u);
    // The block carries "abcd", but its flags give the entries no string offsets, so the record
    // has no text.
    EXPECT_EQ(k->blockText, nullptr);
    EXPECT_EQ(k->keySize, 16);
    k = index.FindPatchByKey(K(61).bytes);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->value1, 91u);
    EXPECT_EQ(k->eSpec, nullptr);  // offset 0 names no e-spec here
    k = index.FindPatchByKey(K(62).bytes);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(memcmp(k->firstKey, K(12).bytes, 16), 0);
    EXPECT_EQ(k->value1, 101u);
    EXPECT_EQ(k->value4, 104u);
    EXPECT_EQ(k->eSpec, nullptr);

    // Patch entries: 70 from block 9, 71 from block 3.
    const quonPatchEntry* e = index.FindEntryByKey(K(70).bytes);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(memcmp(e->baseKey, K(13).bytes, 16), 0);
    EXPECT_EQ(e->baseValue, 131u);
    EXPECT_EQ(e->value2, 132u);
    EXPECT_EQ(e->value3, 133u);
    EXPECT_STREQ(e->eSpec, "z");
    e = index.FindEntryByKey(K(71).bytes);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->eSpec, "b:256K*=z");  // offset 0 is the start of the strings
    EXPECT_EQ(index.FindEntryByKey(K(50).bytes), nullptr);

    // Lookups compare the first 9 bytes only.
    quonKey near = K(70);
    // Byte 12 lies beyond the compared bytes 0 to 8, so both lookups must return the same pointer.
    near.bytes[12] ^= 0xFF;
    EXPECT_EQ(index.FindEntryByKey(near.bytes), index.FindEntryByKey(K(70).bytes));

    // A new parse replaces everything.
    const Bytes other = Index({ESpecBlock(), Block2({{99, 1}})});
    // This file has no header extension, so the old header text has to go as well as the old
    // records.
    ASSERT_EQ(index.Parse(other.data(), other.size(), false), 0);
    EXPECT_EQ(index.FindPatchForTarget(K(50).bytes), nullptr);
    EXPECT_EQ(index.FindEntryByKey(K(70).bytes), nullptr);
    EXPECT_NE(index.FindPatchForTarget(K(99).bytes), nullptr);
    EXPECT_TRUE(index.HeaderText().empty());
}

// A known block id with a version that is not accepted is treated like an unknown id: a log line,
// an event, and the parse goes on. Block 2 is placed after it to show that later blocks are still
// read.
TEST(PatchIndex, SkipsAKeyedBlockOfTheWrongVersion) {
    Le b6;
    b6.U8(3).U8(16).U16(16).U32(1).U32(0).U32(0);
    b6.Key(10).U32(91).Key(11).U32(92).U32(93).U8(0).Key(60).U32(94);
    const Bytes file = Index({ESpecBlock(), {6, b6.b}, Block2({{50, 1}})});
    Events events;
    LogCapture log;
    quonPatchIndex index;
    ASSERT_EQ(index.Parse(file.data(), file.size(), false, nullptr, &events.sink), 0);
    EXPECT_EQ(log.Last(), "Unknown Patch Index block. BlockId:6");
    EXPECT_EQ(log.Lines().back().severity, 4u);
    EXPECT_EQ(events.lines, (std::vector<std::string>{"patch_index_unknown_block_id|block_id=6|"}));
    EXPECT_EQ(index.FindPatchByKey(K(60).bytes), nullptr);
    EXPECT_NE(index.FindPatchForTarget(K(50).bytes), nullptr);
}

// Each kind of record gets three targets: one whose base is held, one whose base is missing, and
// one that is held itself.
TEST(PatchIndex, FiltersByWhatTheContainerHolds) {
    // Keyed patches: target 60 (first key 8), 61 (first key 9), 62 (first key 8).
    Le b5;
    b5.U32(0).U32(3).U8(16).U32(0);
    b5.Key(60).U32(0).U32(1).Key(8).U32(1);
    b5.Key(61).U32(0).U32(1).Key(9).U32(1);
    b5.Key(62).U32(0).U32(1).Key(8).U32(1);
    // Patch entries: target 70 (base 8), 71 (base 9), 72 (base 8).
    Le b3;
    b3.U32(3).U8(16);
    b3.Key(8).U32(1).Key(70).U8(0);
    b3.Key(9).U32(1).Key(71).U8(0);
    b3.Key(8).U32(1).Key(72).U8(0);
    const Bytes file = Index({ESpecBlock(), {5, b5.b}, {3, b3.b}});
    Holding container;
    container.Hold({8, 62, 72});  // base 8 and the targets 62 and 72
    struct Case {
        bool filter;
        bool withContainer;
        std::set<uint32_t> keyed, entries;
    };
    // With filter and container, 61 and 71 drop out because key 9 is not held, and 62 and 72
    // because they are held themselves. Without the filter only 72 goes. Without a container the
    // filter has nothing to ask and changes nothing.
    const Case cases[] = {
        {false, false, {60, 61, 62}, {70, 71, 72}},
        {false, true, {60, 61, 62}, {70, 71}},  // held targets are never patch entries
        {true, true, {60}, {70}},               // and with the filter, only held bases
        {true, false, {60, 61, 62}, {70, 71, 72}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.filter << c.withContainer);
        quonPatchIndex index;
        ASSERT_EQ(
            index.Parse(file.data(), file.size(), c.filter, c.withContainer ? &container : nullptr),
            0);
        std::set<uint32_t> keyed, entries;
        for (uint32_t t : {60u, 61u, 62u})
            if (index.FindPatchByKey(K(t).bytes)) keyed.insert(t);
        for (uint32_t t : {70u, 71u, 72u})
            if (index.FindEntryByKey(K(t).bytes)) entries.insert(t);
        EXPECT_EQ(keyed, c.keyed);
        EXPECT_EQ(entries, c.entries);
    }
}

// These blocks do not state how wide an offset is, so it has to follow from the length of the
// strings. A wrong width would shift the fields behind it, such as the target key of block 2.
TEST(PatchIndex, OffsetWidthFollowsTheESpecStrings) {
    // 300 bytes of strings: two-byte offsets; none: no offsets at all.
    std::string text(290, 'x');
    text += '\0';
    text += "b:{*=z}";
    text.resize(300, '\0');
    Le b2;
    // 290 characters and a NUL put the second string at 291, too large for one byte; it is written
    // as 23 01.
    b2.U32(1).U8(16).Key(1).U32(1).Key(2).U32(2).U32(3).U16(291).Key(50);
    const Bytes wide = Index({ESpecBlock(text), {2, b2.b}});
    quonPatchIndex index;
    ASSERT_EQ(index.Parse(wide.data(), wide.size(), false), 0);
    ASSERT_NE(index.FindPatchForTarget(K(50).bytes), nullptr);
    EXPECT_STREQ(index.FindPatchForTarget(K(50).bytes)->patchESpec, "b:{*=z}");

    Le none;
    none.U32(1).U8(16).Key(1).U32(1).Key(2).U32(2).U32(3).Key(50);  // no offset bytes
    Le entries;
    entries.U32(1).U8(16).Key(3).U32(1).Key(70);
    const Bytes bare = Index({ESpecBlock(""), {2, none.b}, {3, entries.b}});
    // Using the same index again shows that the width is worked out anew: two bytes in the first
    // parse, none in this one.
    ASSERT_EQ(index.Parse(bare.data(), bare.size(), false), 0);
    const quonPatchRecord* r = index.FindPatchForTarget(K(50).bytes);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->patchESpec, "");
    EXPECT_EQ(memcmp(r->patchKey, K(2).bytes, 16), 0);
    ASSERT_NE(index.FindEntryByKey(K(70).bytes), nullptr);
    EXPECT_STREQ(index.FindEntryByKey(K(70).bytes)->eSpec, "");
}

}  // namespace
