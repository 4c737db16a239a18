/*
 * Checks how questions about logical file spans become questions about stored archive bytes, with
 * an archive built on disk and a fake storage unit that records the ranges it is asked for. The
 * streaming switch and lookup are process-wide, so a test that needs them sets them once its
 * archive is open, and they are cleared before that archive is released. A case marks stored bytes
 * absent in g_unit, asks through IsLogicalLocalHelper or the free functions, and compares the
 * answer and often the exact ranges. The patch test does without the fixture because it needs two
 * archives, a streamed base and a plain patch.
 */
#include "legacy/streaming/locality.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "legacy/archive/archive_test_support.h"
#include "legacy/archive/file_api.h"
#include "legacy/archive/global_context.h"
#include "legacy/archive/patch_test_support.h"
#include "platform/test_root.h"

namespace {

namespace Streaming = Korvalen::Streaming;
using Korvalen::Tessolm::Archive;
using Korvalen::Tessolm::ArchiveHandle;
using Korvalen::Tessolm::ReleaseArchive;
using Korvalen::Tessolm::SFileOpenFileEx;
using Korvalen::Tessolm::Testing::ArchiveWriter;
using Korvalen::Tessolm::Testing::FixtureFile;
using System_Tessolm::FileRef;

// The residency of one streamed file, byte by byte, and the ranges asked.
struct FakeUnit : Streaming::IResidentStore {
    std::vector<bool> present;
    std::vector<std::pair<uint64_t, uint64_t>> asked;
    // Logs the range before answering, so a refused question shows in asked too. Bytes beyond
    // present count as absent; a zero length is resident because the loop never runs.
    bool IsResident(uint64_t offset, uint64_t length) override {
        asked.emplace_back(offset, length);
        for (uint64_t i = offset; i < offset + length; ++i)
            if (i >= present.size() || !present[i]) return false;
        return true;
    }
    // Clips silently at the end of present, where IsResident would answer false.
    void Mark(uint64_t offset, uint64_t length, bool value) {
        for (uint64_t i = offset; i < offset + length && i < present.size(); ++i)
            present[i] = value;
    }
};

// Globals, because StorageUnitLookup is a plain function pointer that cannot carry a fixture's
// state.
FakeUnit g_unit;
Korvalen::File::FileRecord* g_streamed = nullptr;

// Any record but the streamed one gets null, the answer for a file without a storage unit; the
// patch test relies on this for its top archive.
Streaming::IResidentStore* Lookup(Korvalen::File::FileRecord* record) {
    return record == g_streamed ? &g_unit : nullptr;
}

// Byte i is (i * 7 + seed) mod 256, so seed 1 starts 1, 8, 15. The pattern repeats every 256
// bytes, which leaves packed.bin something to compress.
std::string Bytes(size_t n, int seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + seed) & 0xFF);
    return s;
}

class Locality : public ::testing::Test {
protected:
    // One archive of version 3 with 16 KiB MD5 chunks: a plain file and a
    // compressed one, its base file streamed by the fake unit.
    void SetUp() override {
        ArchiveWriter writer;
        writer.options.version = 3;
        writer.options.rawChunkSize = 0x4000;
        // 0x9000 bytes make two full 0x4000 chunks and a 0x1000 tail, hence the three MD5 entries
        // the mapping test counts.
        FixtureFile plain{"plain.bin", Bytes(0x9000, 1)};
        plain.checksums = true;
        FixtureFile packed{"packed.bin", Bytes(0x3000, 2), true};
        writer.files = {plain, packed};
        path_ = root_.str() + "/streamed.rvk";
        Korvalen::Tessolm::Testing::WriteFile(path_, writer.Build());
        archive_ = Korvalen::Tessolm::Testing::OpenFixture(path_);
        ASSERT_NE(archive_, nullptr);
        // Lookup compares against this record, so it must be set before a test enables streaming.
        g_streamed = archive_->archiveFile->baseFile;
        // One flag per byte up to archiveEnd, all present: a test starts fully local and takes
        // bytes away.
        g_unit.present.assign(archive_->archiveEnd, true);
        g_unit.asked.clear();
        ASSERT_EQ(SFileOpenFileEx(nullptr, archive_->handle, "plain.bin", 0, &plain_), 1);
        ASSERT_EQ(SFileOpenFileEx(nullptr, archive_->handle, "packed.bin", 0, &packed_), 1);
    }
    // Clears the switch first, since it outlives the test, then drops the file references before
    // the archive they were opened from. gtest also comes here after a failed assertion in SetUp,
    // when archive_ can still be null.
    void TearDown() override {
        Streaming::SetStreamingResidency(false, nullptr);
        plain_.Reset();
        packed_.Reset();
        if (archive_) ReleaseArchive(archive_);
        g_streamed = nullptr;
    }
    bool Local(const FileRef& file, uint64_t offset, uint64_t length) {
        return IsLogicalLocalHelper(file, offset, length).Check();
    }
    uint64_t Handle() const { return System_Tessolm::HandleValue(archive_->handle); }

    platform::ScopedTestRoot root_{"legacy_locality"};
    std::string path_;
    Archive* archive_ = nullptr;
    FileRef plain_, packed_;
};

TEST_F(Locality, WithoutStreamingEveryByteIsLocal) {
    // With every byte absent, a local answer means that the unit had no say; the empty asked list
    // at the end confirms it.
    g_unit.Mark(0, g_unit.present.size(), false);
    EXPECT_FALSE(Streaming::IsStreamingEnabled());
    EXPECT_EQ(Streaming::IsRangeLocal(g_streamed, 0, 100), 1);
    EXPECT_EQ(Streaming::IsFileLocal(plain_), 1);
    EXPECT_EQ(Streaming::IsArchivedFileLocal("plain.bin", Handle()), 1);
    EXPECT_TRUE(Local(plain_, 0, 0x9000));
    EXPECT_TRUE(Local(plain_, 5, 0x100));
    EXPECT_TRUE(Local(packed_, 5, 0x100));
    // Lookups that fail are still answered.
    EXPECT_EQ(Streaming::IsArchivedFileLocal("missing.bin", Handle()), -1);
    EXPECT_EQ(Streaming::IsFileLocal(FileRef()), 1);
    EXPECT_TRUE(g_unit.asked.empty());
}

TEST_F(Locality, SpansMapToStoredBytesAndTheirMD5Entries) {
    Streaming::SetStreamingResidency(true, Lookup);
    const auto& entry = plain_.get()->entry;
    const uint64_t pos = entry.filePos, stored = entry.storedSize;
    ASSERT_EQ(stored, 0x9000u);
    // Three entries of 16 bytes add 48. A size of zero stays zero, and with archive handle 0
    // nothing is added.
    EXPECT_EQ(Streaming::StoredExtent(stored, Handle()), stored + 3 * 16);
    EXPECT_EQ(Streaming::StoredExtent(0, Handle()), 0u);
    EXPECT_EQ(Streaming::StoredExtent(stored, 0), stored);

    // 0x4001 bytes from 0 that do not reach the end: two MD5 entries too.
    EXPECT_TRUE(Local(plain_, 0, 0x4001));
    // The entries are asked for first, then the data: 0x4001 bytes touch chunks 0 and 1, giving 2
    // * 16 = 32 bytes right behind the stored data.
    ASSERT_EQ(g_unit.asked.size(), 2u);
    EXPECT_EQ(g_unit.asked[0], std::make_pair(pos + stored, uint64_t(32)));
    EXPECT_EQ(g_unit.asked[1], std::make_pair(pos, uint64_t(0x4001)));
    g_unit.Mark(pos + stored + 16, 1, false);  // the second chunk's MD5 entry
    EXPECT_FALSE(Local(plain_, 0, 0x4001));
    // These 0x100 bytes stay in chunk 0, whose entry ends just before the absent byte.
    EXPECT_TRUE(Local(plain_, 0, 0x100));
    // A span reaching the end of the stored bytes covers all their entries.
    g_unit.asked.clear();
    EXPECT_FALSE(Local(plain_, 0x8000, 0x1000));
    // 0x8000 + 0x1000 is exactly the stored size, so data and entries form one range. It takes in
    // the absent entry of chunk 1 although the span itself lies in chunk 2.
    EXPECT_EQ(g_unit.asked.back(), std::make_pair(pos + 0x8000, uint64_t(0x1000 + 48)));
    g_unit.Mark(pos + stored + 16, 1, true);

    // Missing data bytes; a span clipped at the end; past the end.
    g_unit.Mark(pos + 0x5000, 1, false);
    // 0x4800 to 0x5800 covers the gap at 0x5000; the next span starts one byte behind it.
    EXPECT_FALSE(Local(plain_, 0x4800, 0x1000));
    EXPECT_TRUE(Local(plain_, 0x5001, 0x100));
    EXPECT_FALSE(Local(plain_, 0, 0x9000));  // whole file: its stored extent
    EXPECT_EQ(Streaming::IsFileLocal(plain_), 0);
    EXPECT_EQ(Streaming::IsArchivedFileLocal("plain.bin", Handle()), 0);
    g_unit.asked.clear();
    // Offset 0x9000 is the first one past the end: such spans are local without a question to the
    // unit.
    EXPECT_TRUE(Local(plain_, 0x9000, 10));
    EXPECT_TRUE(Local(plain_, 0x20000, 10));
    EXPECT_TRUE(g_unit.asked.empty());
    // An empty range is local even at an absent byte, and so is a range of a null record.
    EXPECT_EQ(Streaming::IsRangeLocal(g_streamed, pos + 0x5000, 0), 1);
    EXPECT_EQ(Streaming::IsRangeLocal(nullptr, 0, 10), 1);
    g_unit.Mark(pos + 0x5000, 1, true);
    EXPECT_EQ(Streaming::IsFileLocal(plain_), 1);

    Streaming::FileLocation location;
    ASSERT_TRUE(Streaming::FindFileLocation("packed.bin", nullptr, Handle(), 0, &location));
    EXPECT_EQ(location.archiveHandle, Handle());
    EXPECT_EQ(location.record, g_streamed);
    EXPECT_EQ(location.entry.filePos, packed_.get()->entry.filePos);
    EXPECT_FALSE(Streaming::FindFileLocation("nothing", nullptr, Handle(), 0, &location));
    ASSERT_TRUE(Streaming::GetFileLocation(plain_, &location));
    EXPECT_EQ(location.record, g_streamed);
    EXPECT_EQ(location.archiveHandle, Handle());
}

TEST_F(Locality, CompressedFilesAreAnsweredWholeOrThroughTheirSectors) {
    Streaming::SetStreamingResidency(true, Lookup);
    const auto& entry = packed_.get()->entry;
    ASSERT_NE(entry.flags & Korvalen::Tessolm::kBlockAnyCompression, 0u);
    // The whole file asks for its stored extent, not for mapped sectors.
    EXPECT_TRUE(Local(packed_, 0, entry.fileSize));
    ASSERT_FALSE(g_unit.asked.empty());
    EXPECT_EQ(g_unit.asked.front().first, entry.filePos);
    // All stored bytes go at once, so the partial span of logical bytes 10 to 29 must fail
    // wherever its compressed sector lies.
    g_unit.Mark(entry.filePos, entry.storedSize, false);
    EXPECT_FALSE(Local(packed_, 0, entry.fileSize));
    EXPECT_FALSE(Local(packed_, 10, 20));
    g_unit.Mark(entry.filePos, entry.storedSize, true);
    EXPECT_TRUE(Local(packed_, 10, 20));
}

// A patch is local only when the files below it down to its base are: the
// base lives in the streamed archive, the patch in a plain one.
TEST(LocalityOfPatches, TheBaseOfAPatchMustBeLocalToo) {
    platform::ScopedTestRoot root("legacy_locality_patch");
    const std::string v0 = Bytes(3000, 3), v1 = Bytes(3100, 4);
    std::vector<Archive*> archives;
    // Builds, opens and keeps an archive with a single file. The count before the push names it,
    // so the base is a0 and the patch a1.
    auto add = [&](const FixtureFile& file) {
        ArchiveWriter writer;
        writer.files = {file};
        const std::string path = root.str() + "/a" + std::to_string(archives.size()) + ".rvk";
        Korvalen::Tessolm::Testing::WriteFile(path, writer.Build());
        archives.push_back(Korvalen::Tessolm::Testing::OpenFixture(path));
        return archives.back();
    };
    Archive* base = add({"f.dat", v0});
    FixtureFile patch{"f.dat", Korvalen::Tessolm::Testing::PatchFile(v0, v1), false, 0, 0,
                      0x100000};
    // Size and MD5 describe the patched result, the 3100 bytes of v1, and not the stored patch
    // data.
    patch.fileSize = v1.size();
    patch.md5Of = v1;
    Archive* top = add(patch);
    ASSERT_NE(base, nullptr);
    ASSERT_NE(top, nullptr);
    g_streamed = base->archiveFile->baseFile;
    g_unit.present.assign(base->archiveEnd, true);
    Streaming::SetStreamingResidency(true, Lookup);
    const uint64_t topHandle = System_Tessolm::HandleValue(top->handle);
    {
        // The block ends the file reference before the archives are released below.
        FileRef file;
        ASSERT_EQ(SFileOpenFileEx(nullptr, top->handle, "f.dat", 0, &file), 1);
        EXPECT_EQ(Streaming::IsArchivedFileLocal("f.dat", topHandle), 1);
        EXPECT_EQ(Streaming::IsFileLocal(file), 1);
        EXPECT_TRUE(IsLogicalLocalHelper(file, 0, 10).Check());
        // g_unit holds only the base archive's bytes, so a 0 for the top archive's file must come
        // from the chain below it.
        g_unit.Mark(0, g_unit.present.size(), false);
        EXPECT_EQ(Streaming::IsArchivedFileLocal("f.dat", topHandle), 0);
        EXPECT_EQ(Streaming::IsFileLocal(file), 0);
        EXPECT_FALSE(IsLogicalLocalHelper(file, 0, 10).Check());
    }
    // Without its base the chain is not found.
    Streaming::SetStreamingResidency(false, nullptr);
    // The switch is already clear, so the -1 comes from the failed lookup and not from residency.
    ReleaseArchive(base);
    EXPECT_EQ(Streaming::IsArchivedFileLocal("f.dat", topHandle), -1);
    ReleaseArchive(top);
    g_streamed = nullptr;
}

}  // namespace
