/*
 * Checks how the space code places, frees and accounts for bytes in archives that are open for
 * writing, and how the hash and block tables follow. A test fills in an ArchiveWriter and passes
 * it to the fixture's opener, which builds the archive on disk, loads its tables and finds its end
 * of data. The test then calls the space functions and compares the results with the writer's own
 * record of where each block went. That record is read after the opening, because the building
 * happens there.
 */
#include "legacy/archive/space.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "legacy/archive/archive_test_support.h"
#include "legacy/archive/file_api.h"
#include "legacy/archive/global_context.h"
#include "legacy/archive/tables.h"
#include "platform/test_root.h"

namespace {

using namespace Korvalen::Tessolm;
using Korvalen::Tessolm::Testing::ArchiveWriter;
using Korvalen::Tessolm::Testing::FixtureFile;

class Space : public ::testing::Test {
protected:
    // Each call writes a new numbered file, so one writer can be opened twice in a test and the
    // second archive starts untouched by changes made to the first.
    Archive* Open(ArchiveWriter& writer) {
        const std::string path = root_.str() + "/s" + std::to_string(count_++) + ".rvk";
        Korvalen::Tessolm::Testing::WriteFile(path, writer.Build());
        Archive* archive = Korvalen::Tessolm::Testing::OpenFixture(path, kArchiveWritable);
        opened_.push_back(archive);
        EXPECT_TRUE(InitializeTables(archive));
        // The tables have to be loaded first, because the end of data is worked out from the items
        // they describe.
        FindEndOfData(archive, archive->header.headerSize);
        return archive;
    }
    // The archives are released here, before the fixture's members are destroyed, so the test
    // directory still exists at that point.
    void TearDown() override {
        for (Archive* a : opened_) ReleaseArchive(a);
    }
    // File i is i bytes longer than `size` and filled with its own letter: Files(3, 100) gives
    // 100, 101 and 102 bytes of a, b and c.
    static std::vector<FixtureFile> Files(int n, size_t size) {
        std::vector<FixtureFile> files;
        for (int i = 0; i < n; ++i)
            files.push_back(
                {"f" + std::to_string(i) + ".bin", std::string(size + i, char('a' + i % 26))});
        return files;
    }
    // An entry for table insertion alone: its position is the same value as kNoSpace, and the
    // tests that use it allocate no bytes for it.
    static BlockEntry NewEntry(uint64_t size) {
        BlockEntry e;
        e.filePos = ~uint64_t(0);
        e.fileSize = size;
        e.flags = 0x04000200;
        return e;
    }

    platform::ScopedTestRoot root_{"legacy_space"};
    std::vector<Archive*> opened_;
    int count_ = 0;
};

TEST_F(Space, EndOfDataIsTheEndOfTheLastStoredItem) {
    ArchiveWriter writer;
    writer.files = Files(3, 100);
    writer.options.version = 3;
    writer.options.rawChunkSize = 64;
    Archive* archive = Open(writer);
    const BlockEntry& last = writer.blocks.back();
    EXPECT_EQ(archive->endOfData,
              last.filePos + last.storedSize + ChecksumOverhead(last.storedSize, 64));
    // Space at the end: the end grows, the reservation shrinks.
    ASSERT_TRUE(ReserveSpace(archive, 100));
    // 100 bytes in chunks of 64 make two chunks, each with a 16-byte checksum, hence 32 bytes on
    // top.
    EXPECT_EQ(archive->reservedBytes, 100u + 32u);
    const uint64_t end = archive->endOfData;
    EXPECT_EQ(AllocateSpace(archive, 100, true, false), end);
    EXPECT_EQ(archive->endOfData, end + 132);
    EXPECT_EQ(archive->reservedBytes, 0u);
    // A tail given back when the allocation ends the data.
    AdjustEnd(archive, end, 100, 40, false);
    // Of the 132 bytes allocated only 56 remain: 40 bytes fit in one chunk and need one checksum.
    EXPECT_EQ(archive->endOfData, end + 40 + 16);
    archive->spaceLock.Enter();
    CommitSpace(archive, 10, 0);
    // CommitSpace adds the checksum overhead itself: 10 written bytes move the end by 10 + 16.
    EXPECT_EQ(archive->endOfData, end + 56 + 26);
}

TEST_F(Space, RemovingTheLastFileMovesTheEndBackAndCompactionDropsIt) {
    ArchiveWriter writer;
    writer.files = Files(4, 50);
    writer.options.attributeFlags = 0;
    Archive* archive = Open(writer);
    // The listfile is the last stored item.
    const BlockEntry listfile = writer.blocks.back();
    // The names are acquired while the listfile can still be looked up; after the removal its
    // lookup gives -1.
    ASSERT_TRUE(AcquireListfileNames(archive));
    ASSERT_TRUE(RemoveEntry(archive, "(listfile)"));
    EXPECT_EQ(archive->endOfData, listfile.filePos);
    // The removal keeps the entry in the table with no stored bytes, so the other block indices
    // stay valid until the compaction.
    EXPECT_EQ(archive->blockEntries.back().storedSize, 0u);
    EXPECT_EQ(LookupBlockIndex(archive, "(listfile)"), -1);
    const size_t before = archive->blockEntries.size();
    CompactBlockTable(archive);
    EXPECT_EQ(archive->blockEntries.size(), before - 1);
    for (const FixtureFile& f : writer.files)
        EXPECT_GE(LookupBlockIndex(archive, f.name.c_str()), 0) << f.name;
    ReleaseListfileNames(archive);
}

TEST_F(Space, AHoleInTheMiddleIsReusedWholeOrSplit) {
    ArchiveWriter writer;
    writer.files = {{"a", std::string(300, 'a')},
                    {"b", std::string(200, 'b')},
                    {"c", std::string(1000, 'c')},
                    {"d", std::string(50, 'd')}};
    writer.options.version = 3;
    writer.options.rawChunkSize = 64;
    Archive* archive = Open(writer);
    const uint64_t end = archive->endOfData;
    ASSERT_TRUE(RemoveEntry(archive, "b"));
    ASSERT_TRUE(RemoveEntry(archive, "c"));
    // Later files still lie behind both holes, so the end cannot move back.
    EXPECT_EQ(archive->endOfData, end);  // neither ended the data
    // Exactly b's space (200 bytes and 4 checksums): b's hole, whole.
    EXPECT_EQ(AllocateSpace(archive, 200, true, false), writer.blocks[1].filePos);
    // 500 bytes out of c's 1000: c's hole is split, its rest stays a hole.
    EXPECT_EQ(AllocateSpace(archive, 500, true, false), writer.blocks[2].filePos);
    // 500 bytes take 8 chunks, so 500 + 128 = 628 bytes of the hole are used.
    const uint64_t used = 500 + ChecksumOverhead(500, 64);
    EXPECT_EQ(archive->blockEntries[2].filePos, writer.blocks[2].filePos + used);
    uint64_t overhead = 0;
    // The hole of c spans 1000 + 16 * 16 = 1256 bytes, which leaves 628. An entry stores its size
    // without checksums, so the rest has to be divided again: 500 bytes and 128 of overhead.
    const uint64_t rest = 1000 + ChecksumOverhead(1000, 64) - used;
    ASSERT_TRUE(OverheadOfTotal(rest, 64, &overhead));
    EXPECT_EQ(archive->blockEntries[2].storedSize, rest - overhead);
    // Without reuse, or for more than any hole holds, the end of data.
    EXPECT_EQ(AllocateSpace(archive, 10, false, false), end);
    // The 10-byte allocation before it moved the end by 26, its single checksum included.
    EXPECT_EQ(AllocateSpace(archive, 5000, true, true), end + 10 + 16);

    // Neighbouring holes are merged when the map is rebuilt: b and c become
    // one hole at b's place holding both spaces.
    Archive* again = Open(writer);
    ASSERT_TRUE(RemoveEntry(again, "b"));
    ASSERT_TRUE(RemoveEntry(again, "c"));
    RebuildFreeSpans(again);
    ASSERT_EQ(again->freeSpans.size(), 1u);
    EXPECT_EQ(again->freeSpans.begin()->second, 1u);
    // 264 + 1256 = 1520 bytes. The merged entry holds 1216 of them as data, since 1216 bytes are
    // 19 full chunks with 304 bytes of checksums.
    const uint64_t both = 200 + ChecksumOverhead(200, 64) + 1000 + ChecksumOverhead(1000, 64);
    const uint64_t merged = again->blockEntries[1].storedSize;
    EXPECT_EQ(merged + ChecksumOverhead(merged, 64), both);
    EXPECT_EQ(again->blockEntries[2].storedSize, 0u);
    EXPECT_EQ(AllocateSpace(again, merged, true, false), writer.blocks[1].filePos);
    EXPECT_TRUE(again->freeSpans.empty());
}

TEST_F(Space, HolesNeverReachIntoLiveFiles) {
    ArchiveWriter writer;
    writer.files = {
        {"a", std::string(300, 'a')}, {"b", std::string(200, 'b')}, {"c", std::string(400, 'c')}};
    writer.options.attributeFlags = 0;
    Archive* archive = Open(writer);
    ASSERT_TRUE(RemoveEntry(archive, "b"));
    // Damaged tables: the removed entry claims to run far into c.
    archive->blockEntries[1].storedSize = 350;
    RebuildFreeSpans(archive);
    const BlockEntry& hole = archive->blockEntries[1];
    EXPECT_EQ(hole.filePos, writer.blocks[1].filePos);
    // The claimed 350 bytes would reach 150 bytes into c, as b held 200; the rebuild has to cut
    // the hole at c's start.
    EXPECT_LE(hole.filePos + hole.storedSize, writer.blocks[2].filePos);
    // 300 bytes would fit the false claim but not the real gap, so a hole left uncut would show up
    // here as an overlap with c.
    const uint64_t at = AllocateSpace(archive, 300, true, false);
    EXPECT_TRUE(at >= writer.blocks[2].filePos + writer.blocks[2].storedSize ||
                at + 300 <= writer.blocks[2].filePos);
}

TEST_F(Space, AFullHashTableGrowsOnceAndKeepsEveryName) {
    ArchiveWriter writer;
    writer.files = Files(14, 10);  // with the listfile and "(attributes)": 16 entries
    writer.options.hashCount = 16;
    Archive* archive = Open(writer);
    ASSERT_EQ(archive->hashEntries.size(), 16u);
    // Block entries are appended, so the new index has to equal the current size of the table.
    const uint32_t index = uint32_t(archive->blockEntries.size());
    ASSERT_TRUE(SFileCreateFile(archive, "new.bin", NewEntry(10), index));
    EXPECT_EQ(archive->hashEntries.size(), 0x10000u);
    EXPECT_EQ(archive->header.hashTableCount, 0x10000u);
    // The other case of the name shows that lookups ignore case, also after the rehash.
    EXPECT_EQ(LookupBlockIndex(archive, "NEW.BIN"), int64_t(index));
    for (size_t i = 0; i < writer.files.size(); ++i)
        EXPECT_EQ(LookupBlockIndex(archive, writer.files[i].name.c_str()), int64_t(i));
    // The 14 files take indices 0 to 13, and the listfile follows them.
    EXPECT_EQ(LookupBlockIndex(archive, "(listfile)"), 14);

    // A removed name's slot takes the next insertion.
    ASSERT_TRUE(RemoveEntry(archive, "f3.bin"));
    ASSERT_TRUE(SFileCreateFile(archive, "f3.bin", NewEntry(4), index + 1));
    EXPECT_EQ(LookupBlockIndex(archive, "f3.bin"), int64_t(index + 1));
}

TEST_F(Space, RehashNeedsAListfileThatNamesEverySlot) {
    ArchiveWriter writer;
    writer.files = Files(3, 10);
    writer.options.listfile = false;
    writer.options.hashCount = 8;
    Archive* archive = Open(writer);
    ::testing::internal::CaptureStderr();
    // Stderr is captured around the call so that a message from the refused rehash stays out of
    // the test's output.
    EXPECT_FALSE(RehashTable(archive, 16));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(archive->hashEntries.size(), 8u);
    EXPECT_EQ(LookupBlockIndex(archive, "f1.bin"), 1);
    // 12 has two bits set, and slot numbers are made by masking with the count less one.
    EXPECT_FALSE(RehashTable(archive, 12));  // not a power of two
}

TEST_F(Space, ReservationsStayWithinWhatTheFormatAddresses) {
    ArchiveWriter writer;
    writer.files = Files(2, 10);
    writer.options.version = 0;
    Archive* archive = Open(writer);
    // The request alone is below 4 GiB; it is refused because the check counts more than the
    // requested bytes.
    EXPECT_FALSE(ReserveSpace(archive, 0xFFFFFFFFull - 1000));
    EXPECT_TRUE(ReserveSpace(archive, 0xF0000000ull));
    EXPECT_FALSE(ReserveSpace(archive, 0x10000000ull));  // the two together pass 4 GiB
    writer.options.version = 1;
    Archive* wide = Open(writer);
    // The same fixture in version 1 takes a reservation of 4 GiB, which a 32-bit position could
    // not reach.
    EXPECT_TRUE(ReserveSpace(wide, 0x100000000ull));
}

}  // namespace
