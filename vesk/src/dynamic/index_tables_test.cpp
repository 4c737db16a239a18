#include "vesk/src/dynamic/index_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/log/sinks.h"
#include "core/zc/zc_test_folder.h"
#include "vesk/src/dynamic/key_mapping_table.h"

namespace {

struct LogSink : tarn::log::Sink {
    explicit LogSink(std::vector<std::string>* lines) : lines(lines) {}
    void Write(const tarn::log::Entry& entry) override { lines->push_back(entry.message); }
    std::vector<std::string>* lines;
};

class IndexTables : public ::testing::Test {
protected:
    void SetUp() override { tarn::log::GetSinkList().Add(std::make_unique<LogSink>(&log)); }
    void TearDown() override { tarn::log::GetSinkList().StopAndClear(); }

    void Touch(const std::string& name, const std::string& content = "") {
        std::ofstream(folder / name) << content;
    }
    std::set<std::string> Names() {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder.Path()))
            names.insert(e.path().filename().string());
        return names;
    }
    static std::string Name(uint32_t bucket, uint32_t sequence) {
        char name[15];
        vskIndexTables::FormatName(bucket, sequence, name);
        return name;
    }
    void TouchAllBut(uint32_t skipped) {
        for (uint32_t b = 0; b < 16; ++b)
            if (b != skipped) Touch(Name(b, 1));
    }
    bool Logged(const std::string& line) {
        return std::find(log.begin(), log.end(), line) != log.end();
    }

    zcTestFolder folder;
    std::vector<std::string> log;
    uint32_t sequences[16] = {};
};

TEST_F(IndexTables, AnEmptyDirectoryGetsSixteenFilesOrNoIndex) {
    vskIndexTables tables;
    EXPECT_EQ(tables.Bind(folder.Path().c_str(), 3, sequences), vskResult_NoIndexFound);
    EXPECT_TRUE(Names().empty());
    EXPECT_EQ(tables.Bind(folder.Path().c_str(), 0, sequences), vskResult_Success);
    std::set<std::string> expected;
    for (uint32_t b = 0; b < 16; ++b) {
        expected.insert(Name(b, 1));
        EXPECT_EQ(sequences[b], 1u);
        EXPECT_TRUE(tables.At(b).file.IsOpen());
    }
    EXPECT_EQ(Names(), expected);
    EXPECT_EQ(Name(0, 1), "0000000001.idx");
    EXPECT_EQ(Name(15, 0x12), "0f00000012.idx");
    for (const auto& e : std::filesystem::directory_iterator(folder.Path()))
        EXPECT_EQ(e.status().permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(IndexTables, TheFirstBinderKeepsTheNewestFileOfEachBucket) {
    TouchAllBut(3);
    Touch("0300000005.idx");
    Touch("0300000007.idx", "newest");
    Touch("0400000009._idx");  // stale whatever its number
    std::filesystem::remove(folder / Name(5, 1));
    Touch("0500000001.IDX");   // upper-case extension: accepted, renamed
    Touch("0A00000002.idx");   // upper-case digit: accepted, renamed
    Touch("03000000070.idx");  // eleven digits: not a table file
    Touch("1000000001.idx");   // bucket 16: not a table file
    Touch("notes.txt");
    vskIndexTables tables;
    ASSERT_EQ(tables.Bind(folder.Path().c_str(), 0, sequences), vskResult_Success);
    EXPECT_TRUE(Logged("Scanning for KMT sequence numbers."));
    EXPECT_EQ(sequences[3], 7u);
    EXPECT_EQ(sequences[10], 2u);
    std::set<std::string> names = Names();
    EXPECT_FALSE(names.count("0300000005.idx"));
    EXPECT_FALSE(names.count("0400000009._idx"));
    EXPECT_TRUE(names.count("0300000007.idx"));
    EXPECT_TRUE(names.count("0a00000002.idx"));
    EXPECT_FALSE(names.count("0a00000001.idx"));  // the older file of bucket 10 went
    EXPECT_TRUE(names.count("03000000070.idx"));
    EXPECT_TRUE(names.count("1000000001.idx"));
    EXPECT_TRUE(names.count("notes.txt"));
    EXPECT_TRUE(names.count("0500000001.idx"));
    EXPECT_FALSE(names.count("0500000001.IDX"));

    // A later binder (all numbers set) opens exactly those files and never scans.
    log.clear();
    vskIndexTables later;
    ASSERT_EQ(later.Bind(folder.Path().c_str(), 0, sequences), vskResult_Success);
    EXPECT_FALSE(Logged("Scanning for KMT sequence numbers."));
    EXPECT_EQ(later.At(3).sequence, 7u);
    char content[6];
    uint32_t read = 0;
    EXPECT_EQ(later.At(3).file.ReadAt(content, 6, 0, &read), 0);
    EXPECT_EQ(std::string(content, read), "newest");
}

TEST_F(IndexTables, AReadOnlyScanChangesNothing) {
    TouchAllBut(3);
    Touch("0300000005.idx");
    Touch("0300000007.idx");
    Touch("0400000009._idx");
    const auto before = Names();
    vskIndexTables tables;
    ASSERT_EQ(tables.Bind(folder.Path().c_str(), 2, sequences), vskResult_Success);
    EXPECT_EQ(sequences[3], 7u);
    EXPECT_EQ(Names(), before);
}

TEST_F(IndexTables, MissingBucketsNeedRepair) {
    TouchAllBut(6);
    const struct {
        uint32_t mode;
        vskResult result;
        bool created;
    } cases[] = {{3, vskResult_NeedsRepair, false}, {4, vskResult_Success, true}};
    for (const auto& c : cases) {
        uint32_t fresh[16] = {};
        vskIndexTables tables;
        EXPECT_EQ(tables.Bind(folder.Path().c_str(), c.mode, fresh), c.result) << c.mode;
        EXPECT_EQ(Names().count(Name(6, 1)) == 1, c.created) << c.mode;
    }
    std::filesystem::remove(folder / Name(6, 1));
    vskIndexTables tables;
    EXPECT_EQ(tables.Bind(folder.Path().c_str(), 0, sequences), vskResult_NeedsRepair);
    EXPECT_TRUE(Names().count(Name(6, 1)));  // created all the same
}

TEST_F(IndexTables, FlushSkipsANumberInUseAndRefreshFollows) {
    vskIndexTables tables;
    ASSERT_EQ(tables.Bind(folder.Path().c_str(), 0, sequences), vskResult_Success);
    vskKeyMappingTable table;
    ASSERT_EQ(table.Bind(&tables.At(3).file, 0, 3, 77), vskResult_Success);
    vskKey72 key{{3}};
    vskSpan span{4096, 100, 0};
    ASSERT_EQ(table.Update(key, vskKeyUpdateType_InsertResident, &span, nullptr),
              vskResult_Success);

    // Another process already used number 2.
    Touch(Name(3, 2), "someone else's");
    auto write = [&](zcFile* target) { return table.WriteMerged(target); };
    ASSERT_EQ(tables.Flush(3, &table, 77, &sequences[3], false, write), vskResult_Success);
    EXPECT_EQ(sequences[3], 3u);
    EXPECT_EQ(tables.At(3).sequence, 3u);
    EXPECT_TRUE(Logged("Failed to rename flush target from '" + (folder / "03tempfile.idx") +
                       "' to '" + (folder / Name(3, 2)) +
                       "'. Error (183): Cannot create a file "
                       "when that file already exists"));
    EXPECT_TRUE(Names().count(Name(3, 1)));  // the previous file stays for others
    EXPECT_FALSE(Names().count("03tempfile.idx"));
    EXPECT_FALSE(table.HasUpdates());
    vskSpan got{};
    EXPECT_EQ(table.GetKeyMapping(key, &got), vskResult_Success);

    // A second process's view follows through the published number.
    uint32_t theirs[16];
    std::copy(sequences, sequences + 16, theirs);
    theirs[3] = 1;
    vskIndexTables other;
    ASSERT_EQ(other.Bind(folder.Path().c_str(), 0, theirs), vskResult_Success);
    vskKeyMappingTable view;
    ASSERT_EQ(view.Bind(&other.At(3).file, 0, 3, 77), vskResult_Success);
    EXPECT_TRUE(view.HasUpdates());  // the old file, with the record in its update section
    EXPECT_EQ(other.Refresh(3, sequences[3], &view, 77), vskResult_Success);
    EXPECT_EQ(other.At(3).sequence, 3u);
    EXPECT_FALSE(view.HasUpdates());  // the merged file
    EXPECT_EQ(view.GetKeyMapping(key, &got), vskResult_Success);
    EXPECT_EQ(other.Refresh(3, 2, &view, 77), vskResult_UnspecifiedError);
    EXPECT_TRUE(Logged("Invalid refresh sequence number. Current '3' Target '2'"));
    EXPECT_EQ(other.At(3).sequence, 3u);
    // A damaged new file: the refresh answers the bind's failure, and keeps
    // answering it until the file binds.
    Touch(Name(3, 4), "damaged");
    EXPECT_EQ(other.Refresh(3, 4, &view, 77), vskResult_NeedsRepair);
    EXPECT_EQ(other.At(3).sequence, 3u);
    EXPECT_EQ(other.Refresh(3, 4, &view, 77), vskResult_NeedsRepair);
    std::filesystem::copy_file(folder / Name(3, 3), folder / Name(3, 4),
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(other.Refresh(3, 4, &view, 77), vskResult_Success);
    EXPECT_EQ(other.At(3).sequence, 4u);
    EXPECT_EQ(view.GetKeyMapping(key, &got), vskResult_Success);
    EXPECT_EQ(other.Refresh(3, 9, &view, 77), vskResult_IOError);  // no such file
}

TEST_F(IndexTables, AFailedFlushPublishesNothing) {
    vskIndexTables tables;
    ASSERT_EQ(tables.Bind(folder.Path().c_str(), 0, sequences), vskResult_Success);
    vskKeyMappingTable table;
    ASSERT_EQ(table.Bind(&tables.At(1).file, 0, 1, 0), vskResult_Success);
    auto failing = [](zcFile*) { return vskResult_DiskFull; };
    EXPECT_EQ(tables.Flush(1, &table, 0, &sequences[1], true, failing), vskResult_DiskFull);
    EXPECT_EQ(sequences[1], 1u);
    EXPECT_TRUE(Logged("Failed to flush table with deletes '1'. Error (7): DiskFull"));
    for (uint32_t n : {2u, 3u, 4u}) Touch(Name(1, n));
    auto write = [&](zcFile* target) { return table.WriteMerged(target); };
    EXPECT_EQ(tables.Flush(1, &table, 0, &sequences[1], false, write), vskResult_IOError);
    EXPECT_TRUE(Logged("Exhausted flush retry attempts for table '1'."));
    EXPECT_EQ(sequences[1], 1u);
}

}  // namespace
