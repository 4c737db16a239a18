/*
 * Writes small "EN" files into memory, loads them with quonEncodingTable and checks the lookups,
 * the E-key fills and the refusal of damaged input. BuildTable turns Content and Encoding records
 * into file bytes, with keys from K, and Load has to accept those bytes before a lookup can
 * answer. Sizes and e-spec indices follow from a file's number, so each expectation is computed
 * from the key that was asked for. Results are compared as bare numbers: 0 is success, 1 not
 * loaded, 3 a key length too great, 6 not found, 7 no held E-key and 8 a refused file.
 */
#include "quon/src/encoding_table/encoding_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "quon/src/container/memory_container.h"

namespace {

// One content entry to be written. The E-keys keep their order in the file, which decides what a
// lookup picks, and their number goes into one byte, so 255 is the most an entry can carry.
struct Content {
    quonKey cKey;
    uint64_t size;  // 40 bits
    std::vector<quonKey> eKeys;
};
// One encoding entry to be written. BuildTable stores the e-spec index unchecked, which lets a
// test name a string that the block does not have.
struct Encoding {
    quonKey eKey;
    uint32_t eSpec;
    uint64_t size;
};

// The number goes in big-endian, so memcmp orders keys as their numbers are ordered, up to 65535.
// The tests use tag 0 for C-keys and 100 for E-keys: K(258, 100) is 1, 2, 102, 103 and so on up to
// 115.
quonKey K(uint32_t n, uint8_t tag) {
    quonKey k{};
    k.bytes[0] = static_cast<uint8_t>(n >> 8);
    k.bytes[1] = static_cast<uint8_t>(n);
    for (int i = 2; i < 16; ++i) k.bytes[i] = static_cast<uint8_t>(tag + i);
    return k;
}

// Appends the low `bytes` bytes of v, highest first: 0x1234 in 2 bytes gives 0x12, 0x34. Higher
// bits are dropped.
void PutBe(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// FindByCKeys over the keys, with the infos and results sized for them
// (each result 99 until the call writes it); answers the call's result.
quonResult LookUpAll(const quonEncodingTable& table, const std::vector<quonKey>& keys,
                     std::vector<quonFileInfo>* infos, std::vector<uint8_t>* results) {
    // The pointers lead into the caller's `keys`, which stays unchanged until the call below has
    // returned.
    std::vector<const uint8_t*> pointers;
    for (const quonKey& k : keys) pointers.push_back(k.bytes);
    infos->assign(keys.size(), quonFileInfo{});
    results->assign(keys.size(), 99);
    return table.FindByCKeys(pointers.data(), static_cast<uint32_t>(keys.size()), infos->data(),
                             results->data());
}

// Writes an "EN" file: entries sorted here, packed into pages of `pageKiB`.
std::vector<uint8_t> BuildTable(std::vector<Content> ce, std::vector<Encoding> es,
                                const std::string& eSpecBlock, uint16_t pageKiB = 1,
                                uint8_t keySize = 16) {
    const uint32_t page = pageKiB * 1024u;
    // Both lists need at least one record, because the index loops below read a first key for
    // every page, and one page always exists. Sorting by the full 16 bytes also orders shortened
    // keys, as the number that tells them apart comes first.
    std::sort(ce.begin(), ce.end(),
              [](auto& a, auto& b) { return memcmp(a.cKey.bytes, b.cKey.bytes, 16) < 0; });
    std::sort(es.begin(), es.end(),
              [](auto& a, auto& b) { return memcmp(a.eKey.bytes, b.eKey.bytes, 16) < 0; });
    std::vector<std::vector<uint8_t>> cePages(1), esPages(1);
    std::vector<quonKey> ceFirst, esFirst;
    for (const Content& c : ce) {
        // A content entry is a count byte, a 5-byte size, the C-key and then the E-keys. With one
        // E-key and 16-byte keys that makes 38 bytes, so 26 entries fit in a 1 KiB page and 300
        // files take 12 pages.
        std::vector<uint8_t> entry;
        entry.push_back(static_cast<uint8_t>(c.eKeys.size()));
        PutBe(entry, c.size, 5);
        entry.insert(entry.end(), c.cKey.bytes, c.cKey.bytes + keySize);
        for (const quonKey& e : c.eKeys) entry.insert(entry.end(), e.bytes, e.bytes + keySize);
        // An entry is not split: one that would cross the page's end opens the next page, so a
        // single entry must be no larger than a page.
        if (cePages.back().size() + entry.size() > page) cePages.emplace_back();
        // Taken while the page is still empty, so the index receives the lowest key of each page.
        if (cePages.back().empty()) ceFirst.push_back(c.cKey);
        cePages.back().insert(cePages.back().end(), entry.begin(), entry.end());
    }
    for (const Encoding& e : es) {
        // An encoding entry is the E-key, a 4-byte e-spec index and a 5-byte size: 25 bytes with
        // 16-byte keys, 40 to a 1 KiB page.
        std::vector<uint8_t> entry(e.eKey.bytes, e.eKey.bytes + keySize);
        PutBe(entry, e.eSpec, 4);
        PutBe(entry, e.size, 5);
        if (esPages.back().size() + entry.size() > page) esPages.emplace_back();
        if (esPages.back().empty()) esFirst.push_back(e.eKey);
        esPages.back().insert(esPages.back().end(), entry.begin(), entry.end());
    }
    // The header comes to 22 bytes: magic at 0, version at 2, key sizes at 3 and 4, page sizes in
    // KiB at 5 and 7, page counts at 9 and 13, flags at 17 and the e-spec block's size at 18. The
    // damage tests patch bytes by these offsets.
    std::vector<uint8_t> out = {'E', 'N', 1, keySize, keySize};
    PutBe(out, pageKiB, 2);
    PutBe(out, pageKiB, 2);
    PutBe(out, cePages.size(), 4);
    PutBe(out, esPages.size(), 4);
    out.push_back(0);
    PutBe(out, eSpecBlock.size(), 4);
    out.insert(out.end(), eSpecBlock.begin(), eSpecBlock.end());
    for (size_t i = 0; i < cePages.size(); ++i) {
        out.insert(out.end(), ceFirst[i].bytes, ceFirst[i].bytes + keySize);
        // Each index row is the page's first key and 16 more bytes. They stay zero here, and Load
        // accepts the row like that.
        out.insert(out.end(), 16, 0);
    }
    for (auto& p : cePages) {
        // The zero fill puts a key count of 0 behind the last entry wherever the page has room
        // left.
        p.resize(page, 0);
        out.insert(out.end(), p.begin(), p.end());
    }
    for (size_t i = 0; i < esPages.size(); ++i) {
        out.insert(out.end(), esFirst[i].bytes, esFirst[i].bytes + keySize);
        out.insert(out.end(), 16, 0);
    }
    for (auto& p : esPages) {
        const size_t used = p.size();
        p.resize(page, 0);
        // The mark lies where the next entry would have its e-spec index. Without it the zero fill
        // would look like one more entry with index 0. A full page of 40 entries uses 1000 bytes,
        // and 1000 + 16 + 4 still fits in 1024.
        if (used + keySize + 4 <= page)
            memset(p.data() + used + keySize, 0xff, 4);  // end of entries
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// 300 files over several 1 KiB pages; file i has E-key K(i, 100) with e-spec i % 2.
std::vector<uint8_t> ManyFiles() {
    // C-keys take even numbers only, so each odd number is a key that is missing between two
    // present ones.
    std::vector<Content> ce;
    std::vector<Encoding> es;
    for (uint32_t i = 0; i < 300; ++i) {
        ce.push_back({K(2 * i, 0), 1000ull + i, {K(i, 100)}});
        es.push_back({K(i, 100), i % 2, 500ull + i});
    }
    // The length is given because the block contains nulls: 9 characters and a null, then "n" and
    // a null, make 12. Without it the string would end at the first null.
    return BuildTable(ce, es, std::string("b:256K*=z\0n\0", 12));
}

TEST(EncodingTable, LooksUpByCKeyAcrossPages) {
    const std::vector<uint8_t> file = ManyFiles();
    quonEncodingTable table;
    ASSERT_EQ(table.Load(file.data(), file.size()), 0);
    ASSERT_EQ(table.ESpecCount(), 2u);
    EXPECT_STREQ(table.ESpec(0), "b:256K*=z");
    EXPECT_STREQ(table.ESpec(1), "n");
    // Files 0 and 299 are the ends of the table. File 40 opens the second encoding page, since a
    // page holds 40 such entries.
    for (uint32_t i : {0u, 1u, 40u, 41u, 42u, 150u, 299u}) {
        SCOPED_TRACE(i);
        quonFileInfo info{};
        ASSERT_EQ(table.FindByCKey(K(2 * i, 0).bytes, 16, &info), 0);
        EXPECT_EQ(info.contentSize, 1000u + i);
        EXPECT_EQ(memcmp(info.eKey, K(i, 100).bytes, 16), 0);
        EXPECT_EQ(info.encodedSize, 500u + i);
        EXPECT_STREQ(info.eSpec, i % 2 ? "n" : "b:256K*=z");
        EXPECT_EQ(info.eKeyLength, 16);
        // The odd neighbour sorts directly after the key just found, so a search that settled for
        // the nearest entry would fail here. For file 299 it is 599, beyond the last key.
        EXPECT_EQ(table.FindByCKey(K(2 * i + 1, 0).bytes, 16, &info), 6);
    }
    quonFileInfo info{};
    quonKey before{};  // below the first page
    EXPECT_EQ(table.FindByCKey(before.bytes, 16, &info), 6);
    const char* text = nullptr;
    // Nine bytes of a 16-byte E-key are enough to find the entry. File 7 is odd and so has e-spec
    // 1.
    EXPECT_EQ(table.FindESpecForEKey(K(7, 100).bytes, 9, &text), 0);
    EXPECT_STREQ(text, "n");

    // A batch, out of order, with a repeat and missing keys.
    std::vector<quonKey> keys = {K(20, 0), K(3, 0), K(598, 0), K(20, 0), K(0, 0), K(9999, 0)};
    std::vector<quonFileInfo> infos;
    std::vector<uint8_t> results;
    ASSERT_EQ(LookUpAll(table, keys, &infos, &results), 0);
    EXPECT_EQ(results, (std::vector<uint8_t>{0, 6, 0, 6, 0, 6}));
    // Key 20 belongs to file 10, hence 500 + 10.
    EXPECT_EQ(infos[0].encodedSize, 510u);
    EXPECT_STREQ(infos[2].eSpec, "n");  // file 299
    EXPECT_EQ(infos[4].contentSize, 1000u);
    // All absent: every result 6, the call succeeds.
    std::vector<uint8_t> none(2, 99);
    const quonKey absent[2] = {K(1, 0), K(3, 0)};
    const uint8_t* absentPointers[2] = {absent[0].bytes, absent[1].bytes};
    EXPECT_EQ(table.FindByCKeys(absentPointers, 2, infos.data(), none.data()), 0);
    EXPECT_EQ(none, (std::vector<uint8_t>{6, 6}));
}

// The file stores 40-bit sizes while the record has 32-bit fields, so 0x1200000005 reads back as 5
// and 0x0300000007 as 7. With no key filter set the first E-key is taken, and it is the only one
// here with an encoding entry.
TEST(EncodingTable, SizesKeepTheirLow32Bits) {
    const std::vector<uint8_t> file =
        BuildTable({{K(1, 0), 0x1200000005ull, {K(1, 100), K(2, 100)}}},
                   {{K(1, 100), 0, 0x0300000007ull}}, std::string("z\0", 2));
    quonEncodingTable table;
    ASSERT_EQ(table.Load(file.data(), file.size()), 0);
    quonFileInfo info{};
    ASSERT_EQ(table.FindByCKey(K(1, 0).bytes, 16, &info), 0);
    EXPECT_EQ(info.contentSize, 5u);
    EXPECT_EQ(info.encodedSize, 7u);
    EXPECT_EQ(memcmp(info.eKey, K(1, 100).bytes, 16), 0);  // the first E-key
}

TEST(EncodingTable, DamagedTablesAreRefused) {
    const std::vector<uint8_t> good = ManyFiles();
    // Works on a copy of the intact file, so each row carries its own damage and nothing from the
    // rows before it.
    auto with = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> f = good;
        f[at] = value;
        return f;
    };
    std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
    // Each row pairs one kind of damage with the message it must log. Byte 12 is the low byte of
    // the content page count: 12 pages become 200, and the regions sized from the header no longer
    // fit the bytes present.
    struct Row {
        const char* name;
        std::vector<uint8_t> file;
        const char* message;
    } rows[] = {
        {"magic", with(0, 'X'), "Invalid encoding table header string"},
        {"version", with(2, 2), "Unknown encoding table version. Version: '2' Flags: '0'"},
        {"flags", with(17, 1), "Unknown encoding table version. Version: '1' Flags: '1'"},
        {"key size 0", with(3, 0), "Invalid size in encoding table header"},
        {"key size 17", with(4, 17), "Invalid size in encoding table header"},
        {"page size 0",
         [&] {
             auto f = with(5, 0);
             // The page size 1 is stored as the bytes 0, 1, so it is this second byte that brings
             // the size to 0.
             f[6] = 0;
             return f;
         }(),
         "Invalid size in encoding table header"},
        {"more pages than bytes", with(12, 200), "Encoding table is truncated."},
        {"truncated", truncated, "Encoding table is truncated."},
        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 10),
         "Invalid size in encoding table header"},
    };
    tarn::log::LogCapture log;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Emptied for each row, or a message logged by an earlier row could satisfy the check.
        log.Clear();
        quonEncodingTable table;
        EXPECT_EQ(table.Load(row.file.data(), row.file.size()), 8);
        EXPECT_FALSE(table.Loaded());
        EXPECT_TRUE(log.Contains(row.message)) << log.Last();
        quonFileInfo info{};
        EXPECT_EQ(table.FindByCKey(K(0, 0).bytes, 16, &info), 1);  // not loaded
    }
    // E-spec blocks.
    struct Block {
        // Explicit lengths keep the nulls in the strings. The first block has an empty string
        // after "z"; the second ends without a null behind "n".
        std::string bytes;
        const char* message;
    } blocks[] = {
        {std::string("z\0\0", 3), "Empty e-spec found in encoding table"},
        {std::string("z\0n", 3), "Invalid e-spec table"},
    };
    for (const Block& b : blocks) {
        log.Clear();
        const std::vector<uint8_t> file =
            BuildTable({{K(1, 0), 1, {K(1, 100)}}}, {{K(1, 100), 0, 1}}, b.bytes);
        quonEncodingTable table;
        EXPECT_EQ(table.Load(file.data(), file.size()), 8);
        EXPECT_TRUE(log.Contains(b.message));
    }
    // An entry that names an e-spec beyond the strings, and one that leaves its page.
    log.Clear();
    // The block has a single string, so 0 is the only valid index and 5 lies beyond it.
    std::vector<uint8_t> file =
        BuildTable({{K(1, 0), 1, {K(1, 100)}}}, {{K(1, 100), 5, 1}}, std::string("z\0", 2));
    quonEncodingTable table;
    EXPECT_EQ(table.Load(file.data(), file.size()), 8);
    EXPECT_TRUE(log.Contains("Invalid entry in encoding table pages"));
    std::vector<Content> wide = {
        {K(1, 0), 1, std::vector<quonKey>(60, K(1, 100))}};  // 6 + 16 + 960 bytes
    file = BuildTable(wide, {{K(1, 100), 0, 1}}, std::string("z\0", 2));
    // Header, 2-byte e-spec block and one index row of 32 bytes put the first content page at 56,
    // and its first byte is the entry's E-key count. With 255 keys the entry would need 6 + 16 +
    // 4080 = 4102 bytes of a 1024-byte page.
    const size_t cePage = 22 + 2 + (16 + 16);
    file[cePage] = 255;  // now claims 255 E-keys: past the page's end
    EXPECT_EQ(table.Load(file.data(), file.size()), 8);
}

}  // namespace

namespace {

// A memory container that counts the residency questions it answers.
struct Holds : quonMemoryContainer {
    // Close comes first so that keys held for the previous case no longer count. One byte of data
    // is enough, since only the key's presence is asked about. A failed ASSERT leaves this
    // function but not the test that called it.
    void HoldOnly(const std::vector<quonKey>& keys) {
        Close();
        for (const quonKey& k : keys) {
            const uint8_t byte = 1;
            ASSERT_EQ(ReserveAndWrite(&k, &byte, 1), 0);
        }
    }
    // Counts the question, then lets the base class answer, so the filter behaves as with a plain
    // memory container.
    bool IsFileResident(const quonKey* key) override {
        ++asked;
        return quonMemoryContainer::IsFileResident(key);
    }
    int asked = 0;
};

TEST(EncodingTable, AKeyFilterChoosesTheHeldEKey) {
    // C-key 1 has three E-keys; each E-key has an encoding entry.
    const std::vector<uint8_t> file =
        BuildTable({{K(1, 0), 10, {K(1, 100), K(2, 100), K(3, 100)}}, {K(2, 0), 20, {K(4, 100)}}},
                   {{K(1, 100), 0, 11}, {K(2, 100), 1, 12}, {K(3, 100), 0, 13}, {K(4, 100), 1, 14}},
                   std::string("z\0n\0", 4));
    quonEncodingTable table;
    ASSERT_EQ(table.Load(file.data(), file.size()), 0);
    Holds container;
    // The table keeps the bare pointer, so the container has to live through all the lookups
    // below.
    table.SetKeyFilter(&container);
    // What the container holds, and what the lookup must then answer. The number of questions
    // proves the order of trial, which the chosen key alone would not show.
    struct Case {
        std::vector<quonKey> held;
        quonResult result;
        quonKey eKey;  // what the record holds
        uint32_t asked;
    };
    const Case cases[] = {
        {{K(2, 100)}, 0, K(2, 100), 2},  // tried from the last: 3, then 2
        {{K(1, 100), K(3, 100)}, 0, K(3, 100), 1},
        {{}, 7, K(1, 100), 3},  // none held: the first E-key, the last tried
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        container.HoldOnly(c.held);
        // Reset after HoldOnly, so only questions put by the lookup are counted.
        container.asked = 0;
        quonFileInfo info{};
        EXPECT_EQ(table.FindByCKey(K(1, 0).bytes, 16, &info), c.result);
        EXPECT_EQ(memcmp(info.eKey, c.eKey.bytes, 16), 0);
        EXPECT_EQ(container.asked, static_cast<int>(c.asked));
        // Checked for result 7 as well: the content size is filled in even when no E-key is held.
        EXPECT_EQ(info.contentSize, 10u);
        if (c.result == 0) {
            // E-key n has encoded size 10 + n, and bytes[1] is n: for key 3 this gives 11 + 2 =
            // 13.
            EXPECT_EQ(info.encodedSize, 11u + (c.eKey.bytes[1] - 1));
        }
    }
    // The batch gives each key the same choice and outcome.
    container.HoldOnly({K(2, 100)});
    const quonKey keys[3] = {K(2, 0), K(1, 0), K(5, 0)};
    const uint8_t* pointers[3] = {keys[0].bytes, keys[1].bytes, keys[2].bytes};
    quonFileInfo infos[3] = {};
    uint8_t results[3];
    ASSERT_EQ(table.FindByCKeys(pointers, 3, infos, results), 0);
    EXPECT_EQ(results[0], 7);  // E-key 4 is not held
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(results[2], 6);
    EXPECT_EQ(memcmp(infos[1].eKey, K(2, 100).bytes, 16), 0);
    EXPECT_EQ(infos[1].encodedSize, 12u);
    EXPECT_STREQ(infos[1].eSpec, "n");
}

// A batch over a table of 9-byte keys spread over many pages answers each
// key as its own look-up does; the bytes past the table's key size do not count.
TEST(EncodingTable, ABatchOverShortKeysAnswersAsEachLookUp) {
    std::vector<Content> ce;
    std::vector<Encoding> es;
    for (uint32_t i = 0; i < 300; ++i) {
        ce.push_back({K(2 * i, 0), 1000ull + i, {K(i, 100)}});
        es.push_back({K(i, 100), i % 2, 500ull + i});
    }
    // Keys of 9 bytes shrink a content entry to 24 bytes, 42 to a page, so 300 files still spread
    // over 8 pages.
    const std::vector<uint8_t> file = BuildTable(ce, es, std::string("z\0n\0", 4), 1, 9);
    quonEncodingTable table;
    ASSERT_EQ(table.Load(file.data(), file.size()), 0);
    std::vector<quonKey> keys;
    // Files 299, 0, 77 and 150 are present; 1 falls between two keys and 5000 lies past the last.
    // The order is mixed on purpose of the batch, which must return results in the caller's order.
    for (uint32_t n : {598u, 0u, 1u, 77u * 2, 5000u, 150u * 2}) {
        quonKey k = K(n, 0);
        // Bytes 9 to 15 are replaced by values the table never saw, so a comparison of all 16
        // bytes would find none of these keys.
        memset(k.bytes + 9, 0xee, 7);
        keys.push_back(k);
    }
    std::vector<quonFileInfo> infos;
    std::vector<uint8_t> results;
    ASSERT_EQ(LookUpAll(table, keys, &infos, &results), 0);
    EXPECT_EQ(results, (std::vector<uint8_t>{0, 0, 6, 0, 6, 0}));
    for (size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(i);
        quonFileInfo alone{};
        EXPECT_EQ(table.FindByCKey(keys[i].bytes, 16, &alone), results[i]);
        if (results[i] != 0) continue;
        EXPECT_EQ(memcmp(infos[i].eKey, alone.eKey, 16), 0);
        EXPECT_EQ(infos[i].contentSize, alone.contentSize);
        EXPECT_EQ(infos[i].encodedSize, alone.encodedSize);
        EXPECT_STREQ(infos[i].eSpec, alone.eSpec);
    }
    EXPECT_EQ(infos[3].contentSize, 1077u);
}

TEST(EncodingTable, FillsRecordsByEKeyAcrossPages) {
    // 9-byte keys over many 1 KiB pages: file i has C-key K(2i, 0) and the
    // E-keys K(i, 100) and K(i + 1000, 100); only the second has an encoding entry.
    std::vector<Content> ce;
    std::vector<Encoding> es;
    for (uint32_t i = 0; i < 300; ++i) {
        // The two E-key ranges, 0 to 299 and 1000 to 1299, do not overlap, so a match tells which
        // of a file's E-keys was meant.
        ce.push_back({K(2 * i, 0), 1000ull + i, {K(i, 100), K(i + 1000, 100)}});
        es.push_back({K(i + 1000, 100), i % 2, 500ull + i});
    }
    const std::vector<uint8_t> file = BuildTable(ce, es, std::string("z\0n\0", 4), 1, 9);
    quonEncodingTable table;
    ASSERT_EQ(table.Load(file.data(), file.size()), 0);
    const std::vector<uint32_t> wanted = {0, 77, 150, 299, 5000};
    std::vector<quonFileMeta> metas(wanted.size());
    // The fills look keys up as their first `length` bytes followed by zeros, so the map's keys
    // need the same cleared tail.
    auto keyOf = [](uint32_t n, uint32_t length) {
        quonKey k = K(n, 100);
        memset(k.bytes + length, 0, 16 - length);
        return k;
    };
    // Five bytes still include the two that hold the number, so shortened keys of different files
    // stay distinct.
    for (uint32_t length : {9u, 5u}) {
        SCOPED_TRACE(length);
        quonFileMetaMap map;
        for (size_t i = 0; i < wanted.size(); ++i) {
            metas[i] = quonFileMeta{};
            // A bit the fills do not own: 0x11 at the end shows that bit 0 was added and this one
            // kept.
            metas[i].flags = 0x10;
            // The first E-key of each file for the content fill, the second for the encoding fill.
            map.Insert(keyOf(wanted[i], length), &metas[i]);
        }
        ASSERT_EQ(table.FillContentInfoForEKeys(map, length), 0);
        // A second map leads to the same records, so the two fills together complete each of them.
        // The pointers hold because metas is never resized.
        quonFileMetaMap second;
        for (size_t i = 0; i < wanted.size(); ++i)
            second.Insert(keyOf(wanted[i] + 1000, length), &metas[i]);
        ASSERT_EQ(table.FillEncodingInfoForEKeys(second, length), 0);
        for (size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(wanted[i]);
            // Only 9 bytes are compared, as the table stores no more of a C-key.
            EXPECT_EQ(memcmp(metas[i].info.cKey, K(2 * wanted[i], 0).bytes, 9), 0);
            EXPECT_EQ(metas[i].info.contentSize, 1000u + wanted[i]);
            EXPECT_EQ(metas[i].info.encodedSize, 500u + wanted[i]);
            EXPECT_STREQ(metas[i].info.eSpec, wanted[i] % 2 ? "n" : "z");
            EXPECT_EQ(metas[i].info.eKeyLength, length);
            // All 16 bytes are compared, so the record's E-key must be zero beyond `length`.
            EXPECT_EQ(memcmp(metas[i].info.eKey, keyOf(wanted[i] + 1000, length).bytes, 16), 0);
            EXPECT_EQ(metas[i].flags, 0x11u);
        }
        EXPECT_EQ(metas[4].flags, 0x10u);  // unknown: untouched
        EXPECT_EQ(metas[4].info.contentSize, 0u);
    }
    quonFileMetaMap map;
    // The length is checked even when the map is empty.
    EXPECT_EQ(table.FillContentInfoForEKeys(map, 16), 3);  // longer than the 9-byte E-keys
}

}  // namespace
