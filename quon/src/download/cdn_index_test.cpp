/*
 * Tests building, checking, opening, searching and merging CDN indices, and the lookup set that
 * uses them. Indices are built in memory from numbered keys, then loaded from their bytes or
 * stored in a temporary folder and opened through a reader that waits for each read. Results are
 * compared as plain numbers: 0 is success, 6 not found, 7 a missing or too short file, 8 failed
 * verification and 11 needs repair. Many tests damage a good index in one place and check both the
 * result and the log text.
 */
#include "quon/src/download/cdn_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_hex.h"
#include "quon/src/download/cdn_index_merge.h"
#include "quon/src/download/cdn_index_ops.h"
#include "quon/src/download/cdn_index_set.h"
#include "wyx/src/wyx.h"

namespace {

namespace fs = std::filesystem;

// Writes n big-endian into the first four bytes, so keys sort bytewise in the order of their
// numbers: KeyOf(338) starts 00 00 01 52. The salt changes just the tail, which leaves that order
// alone.
quonKey KeyOf(uint32_t n, uint8_t salt = 0) {
    quonKey k{};
    k.bytes[0] = static_cast<uint8_t>(n >> 24);
    k.bytes[1] = static_cast<uint8_t>(n >> 16);
    k.bytes[2] = static_cast<uint8_t>(n >> 8);
    k.bytes[3] = static_cast<uint8_t>(n);
    for (int i = 4; i < 16; ++i) k.bytes[i] = static_cast<uint8_t>(n * 7 + i + salt);
    return k;
}

// Entries 0, 2, 4 ... (so odd numbers are missing), size n + 1, offset 100 n.
std::vector<quonCdnIndexEntry> Entries(uint32_t count, uint32_t step = 2, uint8_t salt = 0) {
    // With step 2, 500 entries get the keys 0 to 998, already ascending; entry i has key 2i, size
    // 2i + 1 and offset 200i.
    std::vector<quonCdnIndexEntry> e;
    for (uint32_t i = 0; i < count; ++i)
        e.push_back({KeyOf(i * step, salt), i * step + 1ull, i * step * 100ull});
    return e;
}

struct Built {
    std::vector<uint8_t> bytes;
    quonKey key{};
};

// A failed build is reported with EXPECT because ASSERT returns void and cannot be used in a
// function that returns a value.
Built Build(const std::vector<quonCdnIndexEntry>& entries, quonCdnIndexLayout layout = {}) {
    Built b;
    EXPECT_TRUE(quonCdnIndexBuild(entries, layout, &b.bytes, &b.key));
    return b;
}

// A footer changed in place, its hash made right again unless asked not to.
Built WithFooter(Built b, int at, uint8_t value, bool rehash = true) {
    // The index came in by value, so the caller's copy stays whole and can serve the next row.
    uint8_t* footer = b.bytes.data() + b.bytes.size() - 20;
    footer[at] = value;
    // With the footer hash made right, a changed field gets past the hash check and reaches the
    // check meant for it.
    if (rehash) quonCdnIndexHashFooter(footer);
    // The key covers the footer, so it must follow the change, or the index would also fail as not
    // matching its key. The hash width is read back from the changed footer.
    quonCdnIndexComputeKey(b.bytes.data(), static_cast<uint32_t>(b.bytes.size()), footer[7],
                           &b.key);
    return b;
}

TEST(CdnIndexFile, FooterChecks) {
    const Built good = Build(Entries(10));
    // Ten entries of 16 + 4 + 4 = 24 bytes fit one 4096-byte block, so the file has 4096 + 16 + 8
    // + 8 + 20 = 4148 bytes. Setting byte 11, the top byte of the little-endian entry count, to 1
    // claims 16777226 entries, far more than that. Version 0 passes, as the check refuses just
    // versions above 1.
    struct Row {
        const char* name;
        Built index;
        quonResult result;
        const char* message;
    } rows[] = {
        {"good", good, 0, nullptr},
        {"version 0", WithFooter(good, 0, 0), 0, nullptr},
        {"version 2", WithFooter(good, 0, 2), 8,
         "Unsupported CDN index version: 2. This client only supports versions <= 1"},
        {"byte 1 changed", WithFooter(good, 1, 1, false), 8,
         "CDN Index footer failed hash verification. Expected "},
        {"byte 2 changed", WithFooter(good, 2, 9, false), 8, "failed hash verification"},
        {"hash byte changed", WithFooter(good, 15, 0x5a, false), 8, "failed hash verification"},
        {"hash width 17", WithFooter(good, 7, 17), 8,
         "Unsupported CDN index hash size: 17. This client only supports a hash size <= 16"},
        {"block size 0", WithFooter(good, 3, 0), 8,
         "CDN Index footer invalid. Block size (0) or element size (24) is zero."},
        {"more entries than the file holds", WithFooter(good, 11, 1), 8,
         "Invalid CDN Index file size. Expected "},
    };
    tarn::log::LogCapture log;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row so that a message from an earlier row cannot satisfy this one.
        log.Clear();
        quonCdnIndexFooter footer;
        EXPECT_EQ(quonCdnIndexVerify(row.index.key, row.index.bytes.data(),
                                     static_cast<uint32_t>(row.index.bytes.size()), &footer),
                  row.result);
        if (row.message) {
            EXPECT_TRUE(log.Contains(row.message)) << log.Last();
        }
    }
    // 19 bytes are too short for a footer.
    log.Clear();
    quonCdnIndexFooter footer;
    EXPECT_EQ(quonCdnIndexVerify(good.key, good.bytes.data(), 19, &footer), 8);
    EXPECT_EQ(log.Last(),
              "Failed to read CDN Index footer. Expected at least 20 bytes, but only got 19");
    // Another key, a changed table and a changed block.
    EXPECT_EQ(quonCdnIndexVerify(KeyOf(5), good.bytes.data(),
                                 static_cast<uint32_t>(good.bytes.size()), &footer),
              8);
    EXPECT_TRUE(log.Contains("CDN Index data does not match key '"));
    Built block = good;
    // Byte 30 lies in the second 24-byte entry of block 0. The key covers the last 28 bytes and
    // still matches, so the block hash has to catch the change.
    block.bytes[30] ^= 1;
    log.Clear();
    EXPECT_EQ(quonCdnIndexVerify(block.key, block.bytes.data(),
                                 static_cast<uint32_t>(block.bytes.size()), &footer),
              8);
    EXPECT_TRUE(log.Contains("CDN Index block 0 failed hash verification. Expected "));
    Built table = good;
    // Offset 4096 is the first byte after the single block. It lies outside the 28 bytes the key
    // covers, so the table hash must catch it.
    table.bytes[4096] ^= 1;  // the last-key table
    EXPECT_EQ(quonCdnIndexVerify(table.key, table.bytes.data(),
                                 static_cast<uint32_t>(table.bytes.size()), &footer),
              8);
}

// Without entries there are no blocks and both tables are empty, which leaves the table hash and
// the footer: 20, 28 or 36 bytes for widths 0, 8 and 16.
TEST(CdnIndexFile, EmptyIndexAndHashWidths) {
    for (uint8_t h : {0, 8, 16}) {
        quonCdnIndexLayout layout;
        layout.hashWidth = h;
        const Built empty = Build({}, layout);
        EXPECT_EQ(empty.bytes.size(), h + 20u);
        quonCdnIndex index;
        ASSERT_EQ(index.LoadFromMemory(empty.key, empty.bytes.data(),
                                       static_cast<uint32_t>(empty.bytes.size())),
                  0);
        uint64_t offset = 0;
        uint32_t size = 0;
        EXPECT_EQ(index.Find(KeyOf(0).bytes, 16, &offset, &size), 6);
        const uint8_t* keys[] = {KeyOf(0).bytes};
        // Set to 9, a value no answer uses, so the zero checked below must have been written by
        // FindBatch.
        uint8_t found = 9;
        uint64_t offsets = 9;
        // A named key keeps its bytes alive while FindBatch reads them through the pointer.
        quonKey k0 = KeyOf(0);
        keys[0] = k0.bytes;
        // A batch succeeds even when a key is missing and tells so in the found flag, whereas Find
        // answers 6.
        EXPECT_EQ(index.FindBatch(keys, 16, 1, &found, &offsets), 0);
        EXPECT_EQ(found, 0);
        // 300 entries fill one block of 170 and part of a second, so the tables are checked with
        // more than one row at each hash width.
        const Built some = Build(Entries(300), layout);
        quonCdnIndexFooter footer;
        EXPECT_EQ(quonCdnIndexVerify(some.key, some.bytes.data(),
                                     static_cast<uint32_t>(some.bytes.size()), &footer),
                  0);
    }
}

TEST(CdnIndexFile, PathsAndDeletion) {
    tarn::log::LogCapture log;
    char path[kQuonCdnIndexPathSize];
    // 39 is the slash plus 32 characters for the key and 6 for ".index". The longest path that
    // fits is 779, as the 780-byte buffer also holds the terminating null.
    const std::string fits(779 - 39, 'd');  // + '/' + 38 = 779
    EXPECT_EQ(quonCdnIndexMakePath(path, fits.c_str(), KeyOf(1)), 779u);
    EXPECT_EQ(strlen(path), 779u);
    const std::string over = fits + "d";
    // The full length is still answered when the path does not fit, so a caller can tell by 780 or
    // more that the buffer was left empty.
    EXPECT_EQ(quonCdnIndexMakePath(path, over.c_str(), KeyOf(1)), 780u);
    EXPECT_STREQ(path, "");
    // A directory that already ends in a slash gets no second one: 4 + 38 = 42.
    EXPECT_EQ(quonCdnIndexMakePath(nullptr, "dir/", KeyOf(1)), 42u);
    quonCdnIndexMakePath(path, "dir", KeyOf(1));
    EXPECT_EQ(std::string(path).substr(0, 4), "dir/");
    EXPECT_EQ(std::string(path).substr(path[0] ? strlen(path) - 6 : 0), ".index");
    EXPECT_EQ(quonCdnIndexDelete(KeyOf(1), "/nonexistent-folder"), 0);
    // A path that cannot be formed is a failure here, unlike the missing file above, and it is
    // logged.
    EXPECT_EQ(quonCdnIndexDelete(KeyOf(1), over.c_str()), 3);
    EXPECT_TRUE(log.Contains("Unable to delete CDN index '"));
    EXPECT_EQ(quonCdnIndexMakeGroupTempPath("dir", path), 0);
    // Just the start is compared, since the number after the process id is not fixed.
    EXPECT_EQ(std::string(path).rfind("dir/index_group." + std::to_string(getpid()) + ".", 0), 0u);
    // 770 + 13 for "/index_group." is already 783, too long before the process id is added.
    const std::string longDir(770, 'x');
    EXPECT_EQ(quonCdnIndexMakeGroupTempPath(longDir.c_str(), path), 3);
}

TEST(CdnIndexLookup, FindsAcrossBlocksAndByPrefix) {
    const Built b = Build(Entries(500));  // 170 entries per 4 KiB block: 3 blocks
    quonCdnIndex index;
    ASSERT_EQ(index.LoadFromMemory(b.key, b.bytes.data(), static_cast<uint32_t>(b.bytes.size())),
              0);
    EXPECT_EQ(index.Footer().blockCount, 3u);
    for (uint32_t i : {0u, 169u, 170u, 339u, 340u, 499u}) {  // first and last of each block
        SCOPED_TRACE(i);
        uint64_t offset = 0;
        uint32_t size = 0;
        quonKey found;
        // Entry 169 has key 338 and ends block 0; entry 170 has key 340 and starts block 1. The
        // odd key 339 falls between them and must be missed at the block border too.
        ASSERT_EQ(index.Find(KeyOf(2 * i).bytes, 16, &offset, &size, &found), 0);
        EXPECT_EQ(offset, 200ull * i);
        EXPECT_EQ(size, 2 * i + 1);
        EXPECT_TRUE(found == KeyOf(2 * i));
        EXPECT_EQ(index.Find(KeyOf(2 * i + 1).bytes, 16, &offset, &size), 6);
    }
    uint64_t offset = 0;
    uint32_t size = 0;
    EXPECT_EQ(index.Find(KeyOf(5000).bytes, 16, &offset, &size), 6);  // past the last key
    quonKey prefix = KeyOf(20);
    // A 9-byte search compares bytes 0 to 8, so a change in byte 12 does not matter there but
    // makes the full 16-byte search miss.
    prefix.bytes[12] ^= 0xff;  // only the first 9 bytes count
    EXPECT_EQ(index.Find(prefix.bytes, 9, &offset, &size), 0);
    EXPECT_EQ(index.Find(prefix.bytes, 16, &offset, &size), 6);

    // A batch over the blocks, with a repeated key and missing ones.
    std::vector<quonKey> keys = {KeyOf(0),   KeyOf(1),   KeyOf(338), KeyOf(338),
                                 KeyOf(340), KeyOf(998), KeyOf(999), KeyOf(5000)};
    // FindBatch needs the keys ascending, and these pointers keep the order of the list. The
    // pointed-to keys must outlive the call.
    std::vector<const uint8_t*> pointers;
    for (const quonKey& k : keys) pointers.push_back(k.bytes);
    std::vector<uint8_t> found(keys.size(), 9);
    std::vector<uint64_t> offsets(keys.size(), 9);
    ASSERT_EQ(index.FindBatch(pointers.data(), 16, static_cast<uint32_t>(keys.size()), found.data(),
                              offsets.data()),
              0);
    // The second 338 comes back as not found: a run of equal keys is answered once, at its first
    // place.
    EXPECT_EQ(found, (std::vector<uint8_t>{1, 0, 1, 0, 1, 1, 0, 0}));
    EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 0, 33800, 0, 34000, 99800, 0, 0}));
}

// Reads each range through the asynchronous file I/O instance and waits for it.
class WyxReadHandler : public quonCdnIndexReadHandler {
public:
    explicit WyxReadHandler(wyxInstance* io) : io_(io) {}
    // Waits for the read, so the completion has run by the time this returns; the fixture's Open
    // relies on that. A refused request (id 0), an error and a short read all count as failure.
    // The result is passed by the address of a local, so it is valid just during the completion.
    void ReadAsync(int* fileHandle, uint32_t offset, uint32_t length, uint8_t* buffer,
                   Completion completion, void* userData) override {
        uint32_t bytes = 0;
        const wyxRequestId id =
            wyxReadAsync(io_, fileHandle, buffer, offset, length, nullptr, nullptr);
        quonResult r = id != 0 && wyxWait(io_, id, &bytes) == wyxError_Success && bytes == length
                           ? QUON_RESULT_SUCCESS
                           : QUON_RESULT_UNKNOWN_FAILURE;
        completion(userData, &r);
    }

private:
    wyxInstance* io_;
};

// Members are set up in the order they are declared, not as the constructor lists them, so the
// folder and parameters must stay before the instance, and the instance before the reader that
// keeps its pointer.
class CdnIndexFiles : public ::testing::Test {
protected:
    CdnIndexFiles()
        : dir_(fs::temp_directory_path() / ("cdn_index_" + std::to_string(getpid()))),
          io_(wyxCreate(&params_, nullptr)),
          reader_(io_) {
        fs::create_directories(dir_);
    }
    ~CdnIndexFiles() override {
        // Indices opened by a test are locals of its body, so they are gone before the instance
        // they read through.
        wyxDestroy(io_);
        fs::remove_all(dir_);
    }
    // Names the file by the key in `b`, whether or not it matches the bytes; tests use this to
    // store an index under a wrong name.
    std::string Store(const Built& b) {
        char path[kQuonCdnIndexPathSize];
        quonCdnIndexMakePath(path, dir_.c_str(), b.key);
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete when the path is returned.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.bytes.data()), b.bytes.size());
        return path;
    }
    quonResult Open(quonCdnIndex* index, const quonKey& key, bool inPlace) {
        // 99 comes back if the open started but its completion never ran, which no expected result
        // equals. A failed start is answered before it.
        quonResult done = 99;
        const quonResult started = index->Open(
            io_, key, dir_.c_str(), inPlace, &reader_,
            [](void* r, quonResult result) { *static_cast<quonResult*>(r) = result; }, &done);
        return started != 0 ? started : done;
    }
    fs::path dir_;
    wyxInstanceParams params_;
    wyxInstance* io_;
    WyxReadHandler reader_;
};

TEST_F(CdnIndexFiles, OpenInPlaceAndInMemory) {
    const Built b = Build(Entries(500));
    const std::string path = Store(b);
    for (bool inPlace : {true, false}) {
        quonCdnIndex index;
        ASSERT_EQ(Open(&index, b.key, inPlace), 0);
        EXPECT_TRUE(index.Loaded());
        uint64_t offset = 0;
        uint32_t size = 0;
        // Key 680 is entry 340, the first of block 2, so the search needs more than the first
        // block.
        EXPECT_EQ(index.Find(KeyOf(680).bytes, 16, &offset, &size), 0);
        EXPECT_EQ(offset, 68000u);
    }
    // A block changed on disk after the table was checked fails its lookup.
    quonCdnIndex index;
    ASSERT_EQ(Open(&index, b.key, true), 0);
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        // Offset 4101 lies in block 1, which holds the keys 340 to 678. The stream closes at the
        // end of this scope, so the change is on disk before the lookups below.
        f.seekp(4096 + 5);
        f.put('\x7f');
    }
    uint64_t offset = 0;
    uint32_t size = 0;
    EXPECT_EQ(index.Find(KeyOf(0).bytes, 16, &offset, &size), 0);  // block 0 untouched
    // An index open in place reads and checks a block when a search needs it, so the damage shows
    // for key 400 in block 1 and not for key 0.
    EXPECT_EQ(index.Find(KeyOf(400).bytes, 16, &offset, &size), 8);
    // A block cut from the file after the open: the read comes back short.
    {
        tarn::log::LogCapture log;
        // Leaves 100 bytes of block 2, where key 800 (entry 400) lies. The tables and footer are
        // cut off as well, yet the index already open still gets as far as reading the block.
        fs::resize_file(path, 4096 * 2 + 100);
        EXPECT_EQ(index.Find(KeyOf(800).bytes, 16, &offset, &size), 1);
        EXPECT_TRUE(log.Contains("Failed to read CDN Index block. Error (6): "));
    }
    quonCdnIndex whole;
    tarn::log::LogCapture log;
    // The cut file now ends in block data, so its last 20 bytes are no footer and a fresh open
    // must fail and leave the index unloaded.
    EXPECT_EQ(Open(&whole, b.key, false), 8);
    EXPECT_TRUE(log.Contains("Failed to verify CDN index "));
    EXPECT_FALSE(whole.Loaded());
}

TEST_F(CdnIndexFiles, MissingAndTooShortFiles) {
    tarn::log::LogCapture log;
    quonCdnIndex index;
    EXPECT_EQ(Open(&index, KeyOf(77), true), 7);
    // A file that is not there is an ordinary case and logs nothing, while the 19-byte file below
    // gives the same result with a message. This check has to come before anything is logged.
    EXPECT_TRUE(log.Lines().empty());
    Built shortOne;
    shortOne.key = KeyOf(78);
    shortOne.bytes.assign(19, 0);
    Store(shortOne);
    EXPECT_EQ(Open(&index, shortOne.key, true), 7);
    EXPECT_TRUE(log.Contains("has invalid size: 19"));
    // The right bytes under another name fail the key check.
    Built b = Build(Entries(3));
    Built renamed = b;
    // The bytes themselves are sound, but the key worked out from their last 28 bytes is not
    // KeyOf(79).
    renamed.key = KeyOf(79);
    Store(renamed);
    EXPECT_EQ(Open(&index, renamed.key, true), 8);
    EXPECT_TRUE(log.Contains("Failed to verify CDN index table "));
}

// Members loaded from bytes, as the group read holds them.
std::vector<quonCdnIndex> Members(const std::vector<Built>& built) {
    // Member i stands where built[i] stood; the merge takes its archive number from that place.
    std::vector<quonCdnIndex> members(built.size());
    for (size_t i = 0; i < built.size(); ++i)
        EXPECT_EQ(members[i].LoadFromMemory(built[i].key, built[i].bytes.data(),
                                            static_cast<uint32_t>(built[i].bytes.size())),
                  0);
    return members;
}

TEST(CdnIndexMerge, MergesMembersWithArchiveNumbers) {
    tarn::log::LogCapture log;
    quonCdnIndexLayout three;
    three.sizeWidth = 3;
    // Member 0 has key 5, member 1 is empty and member 2 has keys 1 and 9, so the merge must
    // reorder across members. The empty one still uses up number 1, which keeps numbers equal to
    // places in the archive list.
    std::vector<Built> built = {Build({{KeyOf(5), 50, 500}}, three), Build({}),
                                Build({{KeyOf(1), 10, 100}, {KeyOf(9), 90, 0xFFFFFFFF}})};
    std::vector<quonCdnIndex> members = Members(built);
    quonKey key;
    std::vector<uint8_t> bytes;
    ASSERT_EQ(quonCdnIndexMergeGroup(members.data(), 3, &key, &bytes), 0);
    EXPECT_TRUE(log.Contains("Attempted to merge empty sub-index."));
    quonCdnIndex group;
    ASSERT_EQ(group.LoadFromMemory(key, bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
    const quonCdnIndexFooter& f = group.Footer();
    EXPECT_EQ(f.Version(), 1);
    EXPECT_EQ(f.blockSize, 4096u);
    EXPECT_EQ(f.HashWidth(), 8);
    EXPECT_EQ(f.EntryCount(), 3u);
    EXPECT_EQ(f.OffsetWidth(), 5);  // 1 archive-number byte + 4
    EXPECT_EQ(f.SizeWidth(), 4);    // the widest member size width
    struct Row {
        uint32_t key;
        // 0xFFFFFFFF fills all 4 offset bytes, so it shows that the archive number above it, 2 <<
        // 32, is not touched by the largest offset.
        uint64_t offset;
        uint32_t size;
    } rows[] = {{1, (2ull << 32) | 100, 10}, {5, 500, 50}, {9, (2ull << 32) | 0xFFFFFFFF, 90}};
    for (const Row& row : rows) {
        uint64_t offset = 0;
        uint32_t size = 0;
        ASSERT_EQ(group.Find(KeyOf(row.key).bytes, 16, &offset, &size), 0);
        EXPECT_EQ(offset, row.offset);
        EXPECT_EQ(size, row.size);
    }
    // The same members give the same bytes.
    quonKey again;
    std::vector<uint8_t> bytesAgain;
    ASSERT_EQ(quonCdnIndexMergeGroup(members.data(), 3, &again, &bytesAgain), 0);
    EXPECT_TRUE(again == key);
    EXPECT_EQ(bytesAgain, bytes);
}

TEST(CdnIndexMerge, ArchiveNumberWidthsAndTheirLimits) {
    tarn::log::LogCapture log;
    // The merged offset width is the archive-number width plus the member's own: 1 + 6 = 7 for one
    // member, 2 + 4 = 6 for 300 and 3 + 5 = 8 for 70000. 2 + 7 = 9 would not fit a 64-bit offset,
    // so that merge is refused.
    struct Row {
        uint32_t members;
        uint8_t blockKiB;
        uint8_t offsetWidth;
        bool ok;
        uint8_t mergedOffsetWidth;
    } rows[] = {
        {1, 4, 6, true, 7},
        {300, 1, 4, true, 6},
        {300, 1, 7, false, 0},  // 2 + 7 > 8: "large offsets"
        {70000, 1, 5, true, 8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.members);
        quonCdnIndexLayout layout;
        // With 1 KiB blocks a one-entry member takes 1076 bytes, so 70000 of them need about 75
        // MB.
        layout.blockKiB = row.blockKiB;
        layout.offsetWidth = row.offsetWidth;
        std::vector<Built> built;
        for (uint32_t m = 0; m < row.members; ++m)
            built.push_back(Build({{KeyOf(m, 3), m + 1ull, m * 3ull}}, layout));
        std::vector<quonCdnIndex> members = Members(built);
        quonKey key;
        std::vector<uint8_t> bytes;
        const quonResult r = quonCdnIndexMergeGroup(members.data(), row.members, &key, &bytes);
        ASSERT_EQ(r == 0, row.ok);
        if (!row.ok) {
            EXPECT_TRUE(log.Contains("Unable to support CDN index count due to large offsets."));
            continue;
        }
        quonCdnIndex group;
        ASSERT_EQ(group.LoadFromMemory(key, bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
        EXPECT_EQ(group.Footer().OffsetWidth(), row.mergedOffsetWidth);
        // The last member has the highest number. For 70000 members the offset is 69999 << 40 |
        // 209997, and the two checks below split it again at bit 40.
        const uint32_t last = row.members - 1;
        uint64_t offset = 0;
        uint32_t size = 0;
        ASSERT_EQ(group.Find(KeyOf(last, 3).bytes, 16, &offset, &size), 0);
        EXPECT_EQ(offset >> (8 * row.offsetWidth), last);
        EXPECT_EQ(offset & ((1ull << (8 * row.offsetWidth)) - 1), last * 3ull);
    }
    // Numbers start at 0, so 256 archives end at 255 and fit one byte, while the 257th needs a
    // second.
    EXPECT_EQ(quonCdnIndexArchiveNumberWidth(256), 1u);
    EXPECT_EQ(quonCdnIndexArchiveNumberWidth(257), 2u);
    EXPECT_EQ(quonCdnIndexArchiveNumberWidth(16777217), 4u);
}

TEST_F(CdnIndexFiles, TheSetLooksUpGroupThenFileIndex) {
    tarn::log::LogCapture log;
    quonCdnIndexSet set;
    set.directory = dir_.string();
    quonCdnIndexLookup request;
    request.key = KeyOf(42);
    // Preset to show that a lookup without indices leaves the size alone. The request has no
    // completion, which Lookup allows.
    request.size = 7;
    set.Lookup(&request);  // not initialised: the key is its own archive
    EXPECT_TRUE(request.archiveKey == KeyOf(42));
    EXPECT_EQ(request.offset, 0u);
    EXPECT_EQ(request.size, 7u);

    // Key 2 is here with size 20 and in the file index with size 222, so the size tells which
    // index answered.
    std::vector<Built> built = {Build({{KeyOf(1), 10, 100}, {KeyOf(2), 20, 200}}),
                                Build({{KeyOf(3), 30, 300}})};
    std::vector<quonCdnIndex> members = Members(built);
    quonKey groupKey;
    std::vector<uint8_t> groupBytes;
    ASSERT_EQ(quonCdnIndexMergeGroup(members.data(), 2, &groupKey, &groupBytes), 0);
    const Built file = Build({{KeyOf(2), 222, 0}, {KeyOf(4), 44, 0}});
    {
        std::lock_guard<std::mutex> hold(set.lock);
        ASSERT_EQ(set.data.group.LoadFromMemory(groupKey, groupBytes.data(),
                                                static_cast<uint32_t>(groupBytes.size())),
                  0);
        // Must equal the members' own offset width: the group stores 5-byte offsets, 4 for the
        // place in the archive and 1 for its number.
        set.data.SetLayout(4);
        // The order must be that of the merge, as the archive number is a place in this list.
        set.data.archives = {built[0].key, built[1].key};
        ASSERT_EQ(set.data.file.LoadFromMemory(file.key, file.bytes.data(),
                                               static_cast<uint32_t>(file.bytes.size())),
                  0);
        set.initialized = true;
    }
    struct Row {
        uint32_t key;
        quonResult result;
        quonKey archive;
        uint64_t offset;
        uint32_t size;
    } rows[] = {
        {3, 0, built[1].key, 300, 30},
        {2, 0, built[0].key, 200, 20},  // in both: the group answers
        {4, 0, KeyOf(4), 0, 44},        // the file index: kept whole under its own key
        {5, 6, quonKey{}, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        quonCdnIndexLookup r;
        r.key = KeyOf(row.key);
        quonResult answered = 99;
        r.userData = &answered;
        r.completion = [](quonCdnIndexLookup* l, quonResult result) {
            *static_cast<quonResult*>(l->userData) = result;
        };
        set.Lookup(&r);
        EXPECT_EQ(answered, row.result);
        if (row.result == 0) {
            EXPECT_TRUE(r.archiveKey == row.archive);
            EXPECT_EQ(r.offset, row.offset);
            EXPECT_EQ(r.size, row.size);
        }
    }
    std::vector<quonKey> keys = {KeyOf(1), KeyOf(4), KeyOf(5)};
    std::vector<const uint8_t*> pointers = {keys[0].bytes, keys[1].bytes, keys[2].bytes};
    std::vector<quonKey> archives(3);
    // Starts at 9 so that the zero expected for the missing key 5 has to come from the batch.
    std::vector<uint64_t> offsets(3, 9);
    quonCdnIndexBatchRequest batch;
    batch.count = 3;
    batch.keys = pointers.data();
    batch.archiveKeys = archives.data();
    batch.offsets = offsets.data();
    {
        std::lock_guard<std::mutex> hold(set.lock);
        // LookupBatch does not take the lock itself, so it is held around the call.
        ASSERT_EQ(set.LookupBatch(&batch), 0);
    }
    EXPECT_TRUE(archives[0] == built[0].key);
    EXPECT_EQ(offsets[0], 100u);
    EXPECT_TRUE(archives[1] == KeyOf(4));
    EXPECT_TRUE(archives[2].IsZero());
    EXPECT_EQ(offsets[2], 0u);

    // An archive number beyond the list is corruption: the index is closed and its file deleted.
    const Built stored{groupBytes, groupKey};
    // The group was loaded from memory, so its file is put in the set's folder here for the
    // deletion to have something to remove.
    const std::string path = Store(stored);
    {
        std::lock_guard<std::mutex> hold(set.lock);
        // Key 3 carries archive number 1, which is now beyond a list of one.
        set.data.archives.pop_back();
    }
    quonCdnIndexLookup bad;
    bad.key = KeyOf(3);
    quonResult answered = 99;
    bad.userData = &answered;
    bad.completion = [](quonCdnIndexLookup* l, quonResult result) {
        *static_cast<quonResult*>(l->userData) = result;
    };
    set.Lookup(&bad);
    EXPECT_EQ(answered, 11);
    EXPECT_TRUE(log.Contains("Invalid index ID found in CDN index group."));
    EXPECT_TRUE(log.Contains("Detected corruption in CDN index "));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(set.data.group.Loaded());
    // Without the group index the file index still answers.
    quonCdnIndexLookup later;
    later.key = KeyOf(2);
    // Key 2 was answered by the group with size 20 before; with the group closed, the file index
    // gives 222 and the key as its own archive.
    set.Lookup(&later);
    EXPECT_TRUE(later.archiveKey == KeyOf(2));
    EXPECT_EQ(later.size, 222u);
}

}  // namespace
