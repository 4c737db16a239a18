#include "quon/src/tag_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "quon/src/download_manifest/download_manifest.h"
#include "quon/src/install_manifest/install_manifest.h"

namespace {

struct TagSpec {
    std::string name;
    uint16_t type;
    std::vector<uint32_t> entries;
};

// The bytes of a tag table over `entries` entries.
std::vector<uint8_t> TagBytes(const std::vector<TagSpec>& tags, uint32_t entries) {
    std::vector<uint8_t> out;
    for (const TagSpec& t : tags) {
        out.insert(out.end(), t.name.begin(), t.name.end());
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(t.type >> 8));
        out.push_back(static_cast<uint8_t>(t.type));
        std::vector<uint8_t> bitmap((entries + 7) / 8, 0);
        for (uint32_t e : t.entries) bitmap[e / 8] |= static_cast<uint8_t>(0x80 >> (e % 8));
        out.insert(out.end(), bitmap.begin(), bitmap.end());
    }
    return out;
}

std::vector<uint32_t> Selected(const quonTagTable& table, uint32_t entries) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < entries; ++i)
        if (table.Selected(i)) out.push_back(i);
    return out;
}

// Entries 0..8; A, B of type 1, C, D of type 2, E excluding.
const std::vector<TagSpec> kTags = {
    {"A", 1, {0, 1, 2, 8}}, {"B", 1, {3, 4, 5}}, {"C", 2, {0, 3, 6, 8}},
    {"D", 2, {1, 4, 7, 8}}, {"E", 0x4000, {0}},
};

TEST(TagTable, QueriesSelectEntries) {
    const std::vector<uint8_t> bytes = TagBytes(kTags, 9);
    struct Row {
        const char* query;
        std::vector<uint32_t> selected;
    } rows[] = {
        {"A C", {8}},          // A and C; 0 carries E, not named
        {"A C E", {0, 8}},     // naming E keeps its entries
        {"A C:B D", {4, 8}},   // the union of two groups
        {"A", {8}},            // none of type 2 named: all of C and D are needed
        {"A,C?D", {1, 8}},     // other separators
        {"A C Nope", {8}},     // an unknown name changes nothing
        {"", {}},              // no names: every selecting type needs all its tags
        {"A C:", {8}},         // a ':' at the end adds no group
        {"A C::B D", {4, 8}},  // an empty group selects what no names select
        {"a c", {}},           // names are case-sensitive
    };
    tarn::log::LogCapture log;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.query);
        quonTagTable table;
        uint64_t used = 0;
        ASSERT_EQ(table.Read(bytes.data(), bytes.size(), 5, 9, &used), 0);
        EXPECT_EQ(used, bytes.size());
        EXPECT_EQ(table.BitmapSize(), 2u);  // 9 entries: entry 8 is the top bit of byte 1
        table.SelectEntries(row.query);
        EXPECT_EQ(Selected(table, 9), row.selected);
    }
    EXPECT_TRUE(log.Contains("Unknown tag 'Nope' found in query, ignoring."));
}

TEST(TagTable, EmptyTablesAndBadTypes) {
    tarn::log::LogCapture log;
    quonTagTable table;
    uint64_t used = 0;
    ASSERT_EQ(table.Read(nullptr, 0, 0, 9, &used), 0);
    table.SelectEntries("anything");
    EXPECT_EQ(Selected(table, 9).size(), 9u);
    EXPECT_TRUE(log.Contains("The tag table is empty, all entries will be selected."));
    for (uint16_t type : {0, 0xFFFF}) {
        const std::vector<uint8_t> bytes = TagBytes({{"X", type, {}}}, 9);
        EXPECT_EQ(table.Read(bytes.data(), bytes.size(), 1, 9, &used), 8);
    }
    const std::vector<uint8_t> bytes = TagBytes(kTags, 9);
    EXPECT_EQ(table.Read(bytes.data(), bytes.size() - 1, 5, 9, &used), 8);  // cut short
    EXPECT_EQ(table.Read(bytes.data(), bytes.size(), 6, 9, &used), 8);      // more tags than bytes
}

void Put(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

TEST(DownloadManifest, EntriesPrioritiesAndFlags) {
    // Version 3, key size 9, values, two flag bytes, base priority 2, three entries.
    std::vector<uint8_t> dl = {'D', 'L', 3, 9, 1};
    Put(dl, 3, 4);
    Put(dl, 1, 2);
    dl.push_back(2);  // flag bytes
    dl.push_back(2);  // base priority
    dl.insert(dl.end(), 3, 0);
    for (uint32_t i = 0; i < 3; ++i) {
        dl.insert(dl.end(), 9, static_cast<uint8_t>(0x10 + i));
        Put(dl, i == 0 ? (1ull << 32) : i, 5);
        dl.push_back(static_cast<uint8_t>(1 + i));
        Put(dl, 100 + i, 4);
        dl.push_back(0x01);
        dl.push_back(0x02);
    }
    const std::vector<uint8_t> tags = TagBytes({{"x", 1, {0, 2}}}, 3);
    dl.insert(dl.end(), tags.begin(), tags.end());
    quonDownloadManifest manifest(dl.data(), dl.size());
    ASSERT_EQ(manifest.ParseHeader(), 0);
    std::vector<quonDownloadManifest::Record> seen;
    auto collect = [](void* user, const quonDownloadManifest::Record& r) {
        static_cast<std::vector<quonDownloadManifest::Record>*>(user)->push_back(r);
        return true;
    };
    ASSERT_EQ(manifest.ForEachSelectedEntry("x", collect, &seen), 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].size, 1ull << 32);
    EXPECT_EQ(seen[0].priority, -1);
    EXPECT_EQ(seen[0].value, 100u);
    EXPECT_EQ(seen[0].flags, 0x0102u);
    EXPECT_EQ(seen[0].key[8], 0x10);
    EXPECT_EQ(seen[0].key[9], 0);
    EXPECT_EQ(seen[1].index, 2u);
    seen.clear();
    ASSERT_EQ(manifest.ForEachSelectedEntry("x:y", collect, &seen), 0);
    EXPECT_EQ(seen.size(), 2u);

    tarn::log::LogCapture log;
    struct Row {
        std::vector<uint8_t> bytes;
        const char* message;
    } rows[] = {
        {std::vector<uint8_t>(dl.begin(), dl.begin() + 10), "but minimum header size is 11 bytes."},
        {[&] {
             auto b = dl;
             b[0] = 'X';
             return b;
         }(),
         "Invalid magic string in download manifest."},
        {[&] {
             auto b = dl;
             b[2] = 4;
             return b;
         }(),
         "Unsupported download manifest version: 4."},
        {[&] {
             auto b = dl;
             b[11] = 5;
             return b;
         }(),
         "Unsupported number of flag bytes in download manifest: 5"},
        {std::vector<uint8_t>(dl.begin(), dl.end() - 1),
         "Detected truncated download manifest. Only got"},
        {[&] {
             auto b = dl;
             b[8] = 200;
             return b;
         }(),
         "Detected truncated download manifest. Only got"},
        // No tags, and the last entry one byte short.
        {[&] {
             std::vector<uint8_t> b(dl.begin(), dl.end() - tags.size() - 1);
             b[10] = 0;
             return b;
         }(),
         "Detected truncated download manifest. Only got"},
    };
    for (const Row& row : rows) {
        log.Clear();
        quonDownloadManifest bad(row.bytes.data(), row.bytes.size());
        EXPECT_EQ(bad.ParseHeader(), 8) << row.message;
        EXPECT_TRUE(log.Contains(row.message)) << log.Last();
    }
}

TEST(InstallManifest, EntriesTypesAndTruncation) {
    // Version 2, key size 16, a type byte, two entries, one tag over both.
    std::vector<uint8_t> in = {'I', 'N', 2, 16};
    Put(in, 1, 2);
    Put(in, 2, 4);
    in.push_back(16 + 4 + 1);  // tail
    Put(in, 2, 4);             // flags: a type byte
    in.push_back(16);
    const std::vector<uint8_t> tags = TagBytes({{"all", 1, {0, 1}}}, 2);
    in.insert(in.end(), tags.begin(), tags.end());
    for (uint32_t i = 0; i < 2; ++i) {
        const std::string name = "dir/file" + std::to_string(i);
        in.insert(in.end(), name.begin(), name.end());
        in.push_back(0);
        in.insert(in.end(), 16, static_cast<uint8_t>(0xA0 + i));
        Put(in, 1000 + i, 4);
        in.push_back(i == 0 ? 3 : 12);
    }
    quonInstallManifest manifest(in.data(), in.size());
    ASSERT_EQ(manifest.ParseHeader(), 0);
    manifest.Tags().SelectEntries("all");
    std::vector<quonInstallManifest::Record> seen;
    auto collect = [](void* user, const quonInstallManifest::Record& r) {
        static_cast<std::vector<quonInstallManifest::Record>*>(user)->push_back(r);
        return true;
    };
    tarn::log::LogCapture log;
    ASSERT_EQ(manifest.ForEachSelectedEntry(collect, &seen), 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_STREQ(seen[0].path, "dir/file0");
    EXPECT_EQ(seen[0].size, 1000u);
    EXPECT_EQ(seen[0].type, 3);
    EXPECT_EQ(seen[1].type, 1);  // 12 is no loose-file type
    EXPECT_TRUE(log.Contains("does not support the loose file type 12."));
    // A visitor that stops at once; no entry selected.
    seen.clear();
    auto stop = [](void* user, const quonInstallManifest::Record& r) {
        static_cast<std::vector<quonInstallManifest::Record>*>(user)->push_back(r);
        return false;
    };
    ASSERT_EQ(manifest.ForEachSelectedEntry(stop, &seen), 0);
    EXPECT_EQ(seen.size(), 1u);
    manifest.Tags().SelectEntries(
        "none:");  // naming nothing of type 1: only entries with every tag
    seen.clear();
    ASSERT_EQ(manifest.ForEachSelectedEntry(collect, &seen), 0);
    EXPECT_EQ(seen.size(), 2u);

    struct Row {
        std::vector<uint8_t> bytes;
        quonResult parse;
        const char* message;
    } rows[] = {
        {std::vector<uint8_t>(in.begin(), in.begin() + 15), 8,
         "Only got 15 bytes, but minimum header size is 16 bytes."},
        {[&] {
             auto b = in;
             b[2] = 3;
             return b;
         }(),
         8,
         "Unsupported install manifest version: 3. This client only supports non-zero versions <= "
         "2"},
        {[&] {
             auto b = in;
             b[0] = 'X';
             return b;
         }(),
         8, "Invalid magic string in install manifest."},
        {[&] {
             auto b = in;
             b[10] = 30;
             return b;
         }(),
         8, "Invalid entry layout in install manifest."},
        {std::vector<uint8_t>(in.begin(), in.end() - 3), 0,
         "Detected truncated install manifest. Only got"},
        {std::vector<uint8_t>(in.begin(), in.end() - 1), 0,
         "Detected truncated install manifest. Only got"},  // the last tail one byte short
    };
    for (const Row& row : rows) {
        log.Clear();
        quonInstallManifest bad(row.bytes.data(), row.bytes.size());
        const quonResult r = bad.ParseHeader();
        EXPECT_EQ(r, row.parse) << row.message;
        if (r == 0) {
            bad.Tags().SelectEntries("all");
            EXPECT_EQ(bad.ForEachSelectedEntry(collect, &seen), 8);
        }
        EXPECT_TRUE(log.Contains(row.message)) << log.Last();
    }
}

}  // namespace
