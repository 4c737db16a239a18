/*
 * Checks the partial file in its single and split forms by comparing what the objects answer with
 * the bytes on disk. Content makes the test data, Spit and WithTrailer plant files to open, and
 * Slurp reads back what a flush or close left. Tests often end a scope to close a file before they
 * inspect it or open it again. Two of them fork: one to meet a lock held by another process, the
 * other to kill a process while it fills a file.
 */
#include "legacy/storage/partial_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/debug/error_state.h"
#include "platform/test_root.h"

namespace {

namespace File = Korvalen::File;
using Korvalen::Storage::OpenPartialFile;
using Korvalen::Storage::OpenSplitPartialFile;
using Korvalen::Storage::PartialFile;
using Korvalen::Storage::Span;
using Korvalen::Storage::SplitPartialFile;

constexpr uint32_t kBlock = 0x4000;

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void Spit(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The term i * 131 alone repeats after 256 bytes, so all 16 KiB blocks would look alike. Adding i
// >> 13, which grows by 2 per block, makes them differ: with seed 1 block 0 starts with byte 7 and
// block 1 with 9. Data stored at the wrong block therefore fails the comparison.
std::string Content(uint64_t size, uint32_t seed) {
    std::string s(size, 0);
    for (uint64_t i = 0; i < size; ++i) s[i] = char((i * 131 + seed * 7 + (i >> 13)) & 0xFF);
    return s;
}

// Shifts out the low byte first, whatever the host's byte order: Le(0x33767470, 4) gives 70 74 76
// 33, the text "ptv3" that the trailer check below expects.
std::string Le(uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += char(v >> (8 * i));
    return s;
}

// data + bitfield + trailer, as a filled file carries them.
std::string WithTrailer(const std::string& data, const std::string& bits, uint32_t magic,
                        uint32_t version, int32_t tag, uint64_t size, uint32_t blockSize) {
    // The trailer takes 4 + 4 + 4 + 8 + 4 = 24 bytes, the 24 in the file sizes expected below. A
    // tag of -5 is stored as FB FF FF FF.
    return data + bits + Le(magic, 4) + Le(version, 4) + Le(uint32_t(tag), 4) + Le(size, 8) +
           Le(blockSize, 4);
}

class PartialFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty function takes the place of the wait between retries, so a retried open costs
        // no time. The hook is not part of the fixture and would outlive it, hence the reset in
        // TearDown.
        Korvalen::Storage::SetPartialRetrySleep([](uint32_t) {});
        File::Stack::AcquireGlobal(stack_);
    }
    void TearDown() override { Korvalen::Storage::SetPartialRetrySleep(nullptr); }

    // Owns the raw pointer that OpenPartialFile returns, so leaving the scope closes the file. A
    // null result stays null, and the tests assert on it before use. The preallocation request is
    // null here; the sparse test passes one itself.
    std::unique_ptr<PartialFile> Open(const std::string& path, uint64_t size, int32_t tag = 7) {
        return std::unique_ptr<PartialFile>(
            OpenPartialFile(stack_, path.c_str(), size, tag, nullptr));
    }
    std::unique_ptr<SplitPartialFile> OpenSplit(const std::string& path, uint64_t size,
                                                int32_t tag = 7) {
        return std::unique_ptr<SplitPartialFile>(
            OpenSplitPartialFile(stack_, path.c_str(), size, tag, nullptr));
    }

    platform::ScopedTestRoot root_{"legacy_partial"};
    File::Stack stack_;
};

// Each row plants a file, opens it and then looks at the bytes left after the close. Block 0 is
// the lowest bit of the bitfield, so \x05 (binary 0101) marks blocks 0 and 2 as resident. An
// accepted row keeps exactly those two; a rejected one starts with none.
TEST_F(PartialFiles, CompleteDataGetsATrailerAndBadTrailersRestartEmpty) {
    const uint64_t size = 3 * kBlock + 100;  // four blocks, one bitfield byte
    const std::string data = Content(size, 1);
    struct Case {
        const char* name;
        std::string file;
        int32_t tag;
        bool accepted;
    } cases[] = {
        {"good", WithTrailer(data, "\x05", 0x33767470, 3, 7, size, kBlock), 7, true},
        {"tag -5 for 5", WithTrailer(data, "\x05", 0x33767470, 3, -5, size, kBlock), 5, true},
        {"other tag", WithTrailer(data, "\x05", 0x33767470, 3, 6, size, kBlock), 7, false},
        {"other size", WithTrailer(data, "\x05", 0x33767470, 3, 7, size - 1, kBlock), 7, false},
        {"block size 0", WithTrailer(data, "\x05", 0x33767470, 3, 7, size, 0), 7, false},
        {"version 2", WithTrailer(data, "\x05", 0x33767470, 2, 7, size, kBlock), 7, false},
        {"magic", WithTrailer(data, "\x05", 0x33767471, 3, 7, size, kBlock), 7, false},
        // The bitfield would need 2 bytes with 4 KiB blocks: it does not fit.
        {"bitfield length", WithTrailer(data, "\x05", 0x33767470, 3, 7, size, kBlock / 4), 7,
         false},
        // One byte of room more than the bitfield of four blocks needs.
        {"room beyond the bitfield",
         WithTrailer(data, std::string("\x05\0", 2), 0x33767470, 3, 7, size, kBlock), 7, false},
        {"short", "abc", 7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root_.str() + "/t/" + c.name + ".dat";
        std::filesystem::create_directories(root_.str() + "/t");
        Spit(path, c.file);
        {
            auto file = Open(path, size, c.tag);
            ASSERT_NE(file, nullptr);
            EXPECT_FALSE(file->IsUnlocked());
            EXPECT_FALSE(file->IsComplete());
            EXPECT_EQ(file->IsResident(0, 1), c.accepted);
            EXPECT_EQ(file->IsResident(2 * kBlock, kBlock), c.accepted);
            EXPECT_FALSE(file->IsResident(kBlock, 1));
            EXPECT_EQ(file->GetResidentBytes(), c.accepted ? 2 * kBlock : 0);
            std::string got(100, 0);
            EXPECT_EQ(file->Read(got.data(), 0, 100), c.accepted);
            if (c.accepted) {
                EXPECT_EQ(got, data.substr(0, 100));
            }
        }
        // A rejected trailer is replaced by an empty one; the data is kept.
        const std::string after = Slurp(path);
        // Data, one bitfield byte and the trailer, whatever length was planted: the 3-byte file
        // has grown and the one with a spare byte has been cut.
        ASSERT_EQ(after.size(), size + 1 + 24);
        if (c.file.size() == after.size()) {
            EXPECT_EQ(after.substr(0, size), data);
        }
        EXPECT_EQ(after[size], c.accepted ? '\x05' : '\0');
        EXPECT_EQ(after.substr(size + 1, 8), "ptv3" + Le(3, 4));
        // The tag, in the 4 bytes after magic and version, is not compared. Size and block size
        // follow it, at size + 1 + 12.
        EXPECT_EQ(after.substr(size + 13, 12), Le(size, 8) + Le(kBlock, 4));
    }

    // Data of exactly the size is a complete file: a full bitfield and a
    // trailer are appended, and reads succeed everywhere.
    const std::string path = root_.str() + "/complete.dat";
    Spit(path, data);
    {
        auto file = Open(path, size);
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(file->IsComplete());
        EXPECT_EQ(file->GetResidentBytes(), size);
        std::string got(size, 0);
        EXPECT_TRUE(file->Read(got.data(), 0, int64_t(size)));
        EXPECT_EQ(got, data);
        EXPECT_FALSE(file->Read(got.data(), 1, int64_t(size)));
        EXPECT_FALSE(file->Read(got.data(), -1, 1));
    }
    // Four blocks fill the low four bits, hence \x0f; the upper four belong to no block and stay
    // 0. The lock file is gone once the file is closed.
    EXPECT_EQ(Slurp(path), WithTrailer(data, "\x0f", 0x33767470, 3, 7, size, kBlock));
    EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
}

TEST_F(PartialFiles, SparseRequestsReleaseMissingRunsAndCancelledOnesStop) {
    const uint64_t size = 4 * kBlock;
    const std::string data = Content(size, 8);
    const std::string path = root_.str() + "/sparse.dat";
    // Block 2 resident: the run of blocks 0-1 before it is released, block 3
    // (a run reaching the end) is left as it is.
    Spit(path, WithTrailer(data, "\x04", 0x33767470, 3, 7, size, kBlock));
    File::PreallocationRequest request{};
    request.status = File::kPreallocationRequested;
    request.sparse = 1;
    {
        std::unique_ptr<PartialFile> file(OpenPartialFile(stack_, path.c_str(), size, 7, &request));
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(file->IsResident(2 * kBlock, kBlock));
    }
    const std::string after = Slurp(path);
    // The planted data was not all zeros, so zeros here show that the run was released. Block 3 is
    // just as missing in the bitfield but keeps its bytes.
    EXPECT_EQ(after.substr(0, 2 * kBlock), std::string(2 * kBlock, '\0'));
    EXPECT_EQ(after.substr(2 * kBlock, 2 * kBlock), data.substr(2 * kBlock));
    EXPECT_EQ(after.substr(size, 1), "\x04");

    request.status = File::kPreallocationCancelled;
    EXPECT_EQ(OpenPartialFile(stack_, (root_.str() + "/cancelled.dat").c_str(), size, 7, &request),
              nullptr);
    EXPECT_FALSE(std::filesystem::exists(root_.str() + "/cancelled.dat.lock"));
}

TEST_F(PartialFiles, FilledBlockByBlockAndReopened) {
    const uint64_t size = 4 * kBlock + 1;  // the fifth block holds one byte
    const std::string data = Content(size, 2);
    const std::string path = root_.str() + "/sub/dir/file.dat";
    {
        auto file = Open(path, size);
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
        EXPECT_EQ(std::filesystem::file_size(path), size + 1 + 24);
        // Unaligned writes and short writes that stop before the end are refused.
        EXPECT_FALSE(file->Write(data.data() + 1, 1, kBlock));
        EXPECT_FALSE(file->Write(data.data(), 0, kBlock - 1));
        EXPECT_FALSE(file->Write(data.data(), 4 * kBlock, 2));
        EXPECT_EQ(file->GetResidentBytes(), 0u);
        EXPECT_TRUE(file->Write(data.data() + kBlock, kBlock, kBlock));
        // A write shorter than a block is accepted when it ends exactly at the end of the file, as
        // this single byte does.
        EXPECT_TRUE(file->Write(data.data() + 4 * kBlock, 4 * kBlock, 1));
        // Filled with x so that a read which copied the resident first block before failing would
        // show.
        std::string got(2 * kBlock, 'x');
        // One missing block in the range: nothing is read.
        EXPECT_FALSE(file->Read(got.data(), kBlock, 2 * kBlock));
        EXPECT_EQ(got, std::string(2 * kBlock, 'x'));
        EXPECT_TRUE(file->Read(got.data(), kBlock, kBlock));
        EXPECT_EQ(got.substr(0, kBlock), data.substr(kBlock, kBlock));
        EXPECT_TRUE(file->IsResident(4 * kBlock, 1));
    }
    {
        auto file = Open(path, size);
        ASSERT_NE(file, nullptr);
        EXPECT_FALSE(file->IsResident(0, 1));
        EXPECT_TRUE(file->IsResident(kBlock, kBlock));
        EXPECT_TRUE(file->IsResident(4 * kBlock, 1));
        EXPECT_TRUE(file->Write(data.data(), 0, kBlock));
        EXPECT_TRUE(file->Write(data.data() + 2 * kBlock, 2 * kBlock, 2 * kBlock + 1));
        EXPECT_TRUE(file->IsComplete());
    }
    const std::string closed = Slurp(path);
    {
        // Unchanged since open: closing writes nothing.
        auto file = Open(path, size);
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(file->IsComplete());
        std::string got(size, 0);
        EXPECT_TRUE(file->Read(got.data(), 0, int64_t(size)));
        EXPECT_EQ(got, data);
        // Cutting the file to 0 and growing it again turns its bytes into zeros behind the open
        // object. A bitfield or trailer written at close would then stand out as nonzero bytes in
        // the comparison after the scope.
        std::filesystem::resize_file(path, 0);
        std::filesystem::resize_file(path, closed.size());
    }
    EXPECT_EQ(Slurp(path), std::string(closed.size(), '\0'));
}

// WriteAndMark takes ranges that need not begin or end on a block. A block turns resident only
// when its pieces together cover it, and the pieces may come from two sessions on the same file.
TEST_F(PartialFiles, PiecewiseWritesCompleteBlocksAcrossReopen) {
    const uint64_t size = 2 * kBlock + 10;
    const std::string data = Content(size, 3);
    const std::string path = root_.str() + "/halves.dat";
    {
        auto file = Open(path, size);
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(file->WriteAndMark(data.data(), 0, kBlock / 2));
        EXPECT_FALSE(file->IsResident(0, 1));
        // From the middle of block 0 into the middle of block 1.
        EXPECT_TRUE(file->WriteAndMark(data.data() + kBlock / 2, kBlock / 2, kBlock));
        EXPECT_TRUE(file->IsResident(0, kBlock));
        EXPECT_FALSE(file->IsResident(kBlock, 1));
        EXPECT_FALSE(file->WriteAndMark(data.data(), int64_t(size) - 5, 6));
    }
    {
        // The half of block 1 written before the close still counts.
        auto file = Open(path, size);
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(file->IsResident(0, 1));
        // Bytes 24576 to 32767, the second half of block 1. They complete the block only if its
        // first half was remembered across the close.
        EXPECT_TRUE(file->WriteAndMark(data.data() + 3 * kBlock / 2, 3 * kBlock / 2, kBlock / 2));
        EXPECT_TRUE(file->IsResident(kBlock, kBlock));
        // The short last block is whole with its 10 bytes.
        EXPECT_TRUE(file->WriteAndMark(data.data() + 2 * kBlock, 2 * kBlock, 10));
        EXPECT_TRUE(file->IsComplete());
        std::string got(size, 0);
        EXPECT_TRUE(file->Read(got.data(), 0, int64_t(size)));
        EXPECT_EQ(got, data);
        // Naming one byte makes block 1 missing again. The reopen below shows that this was stored
        // and that block 2 kept its bit.
        EXPECT_TRUE(file->MarkNotResident(kBlock, 1));
        EXPECT_FALSE(file->IsComplete());
        EXPECT_FALSE(file->IsResident(kBlock, 1));
    }
    auto file = Open(path, size);
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(file->IsResident(kBlock, 1));
    EXPECT_TRUE(file->IsResident(2 * kBlock, 10));
    Korvalen::Storage::PartialBlockTracker::ClearLeftovers();
}

TEST_F(PartialFiles, SpanQueries) {
    const uint64_t size = 8 * kBlock - 100;
    const std::string path = root_.str() + "/spans.dat";
    auto file = Open(path, size);
    ASSERT_NE(file, nullptr);
    const std::string block(kBlock, 'b');
    for (int b : {1, 2, 5}) ASSERT_TRUE(file->Write(block.data(), int64_t(b) * kBlock, kBlock));
    // Blocks: 0 missing, 1-2 resident, 3-4 missing, 5 resident, 6-7 missing.
    EXPECT_EQ(file->CountResidentBytes(kBlock + 10, 2 * kBlock - 10), 2 * kBlock - 10);
    EXPECT_EQ(file->CountResidentBytes(100, 3 * kBlock - 100), 2 * kBlock);
    EXPECT_EQ(file->CountResidentBytes(kBlock + 10, 20), 20u);
    EXPECT_EQ(file->CountResidentBytes(0, 100), 0u);
    EXPECT_EQ(file->GetResidentBytes(), 3 * kBlock);

    // TrimResidentPrefix moves the start of the span past resident bytes and shortens the length
    // by as much, so the end stays put. It answers false when nothing missing is left.
    Span span{kBlock + 100, 2 * kBlock - 100, 0};
    EXPECT_FALSE(file->TrimResidentPrefix(span));  // all resident
    span = {kBlock + 100, 3 * kBlock, 0};
    EXPECT_TRUE(file->TrimResidentPrefix(span));
    EXPECT_EQ(span.offset, 3 * kBlock);
    EXPECT_EQ(span.length, kBlock + 100);

    // MeasureMissingPrefix cuts the length at the next resident block: from 3 * kBlock + 10 up to
    // block 5 there are 2 * kBlock - 10 bytes.
    span = {3 * kBlock + 10, 10 * kBlock, 0};
    EXPECT_TRUE(file->MeasureMissingPrefix(span));
    EXPECT_EQ(span.length, 2 * kBlock - 10);
    span = {kBlock, kBlock, 0};
    EXPECT_FALSE(file->MeasureMissingPrefix(span));

    // One kBlock of length, shifted by one byte, touches blocks 1 and 2, so the span widens to
    // both. The answer is the number of blocks touched.
    span = {kBlock + 1, kBlock, 0};
    EXPECT_EQ(file->AlignToBlocks(span), 2u);
    EXPECT_EQ(span.offset, kBlock);
    EXPECT_EQ(span.length, 2 * kBlock);
    // Widening to whole blocks stops at the end of the file, 100 bytes before block 7 would be
    // full.
    span = {7 * kBlock, 200, 0};
    EXPECT_EQ(file->AlignToBlocks(span), 1u);
    EXPECT_EQ(span.length, kBlock - 100);
    span = {5, 0, 0};
    EXPECT_EQ(file->AlignToBlocks(span), 0u);

    // FindMissingSpan reports the first missing stretch of a range. These calls get false when
    // more of the range follows that stretch, here block 5, and true when the stretch reaches the
    // end or nothing is missing, which shows as length 0.
    Span missing;
    EXPECT_FALSE(file->FindMissingSpan(kBlock, 6 * kBlock, missing));
    EXPECT_EQ(missing.offset, 3 * kBlock);
    EXPECT_EQ(missing.length, 2 * kBlock);
    EXPECT_TRUE(file->FindMissingSpan(6 * kBlock, 1 << 30, missing));
    EXPECT_EQ(missing.offset, 6 * kBlock);
    EXPECT_EQ(missing.length, 2 * kBlock - 100);
    EXPECT_TRUE(file->FindMissingSpan(kBlock, 2 * kBlock, missing));
    EXPECT_EQ(missing.length, 0);

    // The path is compared without regard to case, while size and tag have to be equal.
    EXPECT_TRUE(file->Matches((root_.str() + "/SPANS.dat").c_str(), size, 7));
    EXPECT_FALSE(file->Matches(path.c_str(), size, 8));
    EXPECT_FALSE(file->Matches(path.c_str(), size + 1, 7));
    EXPECT_TRUE(file->HasTag(7));
    EXPECT_EQ(file->GetBlockSize(), kBlock);
    EXPECT_EQ(file->sourceKind, 3);
}

TEST_F(PartialFiles, SplitFormKeepsResidencyInItsMetaFile) {
    const uint64_t size = 9 * kBlock + 5;  // ten blocks, two bitfield bytes
    const std::string data = Content(size, 4);
    const std::string path = root_.str() + "/split/file.dat";
    std::filesystem::create_directories(root_.str() + "/split");
    {
        auto file = OpenSplit(path, size);
        ASSERT_NE(file, nullptr);
        EXPECT_FALSE(file->IsUnlocked());
        EXPECT_EQ(std::filesystem::file_size(path), size);
        // The data file holds nothing but data. The bitfield sits in the meta file behind a header
        // of 8 + 8 + 4 + 4 = 24 bytes.
        EXPECT_EQ(Slurp(path + ".meta"),
                  "PARTIAL1" + Le(size, 8) + Le(7, 4) + Le(kBlock, 4) + std::string(2, '\0'));
        EXPECT_FALSE(file->Write(data.data(), 1, kBlock));
        EXPECT_TRUE(file->Write(data.data(), 0, kBlock));
        // Block 9 is bit 1 of the second bitfield byte, so the meta file then ends in \x01 for
        // block 0 and \x02 for block 9.
        EXPECT_TRUE(file->Write(data.data() + 9 * kBlock, 9 * kBlock, 5));
        // Every write rewrites the meta file.
        EXPECT_EQ(Slurp(path + ".meta").substr(24), std::string("\x01\x02", 2));
    }
    {
        auto file = OpenSplit(path, size);
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(file->IsResident(0, kBlock));
        EXPECT_TRUE(file->IsResident(9 * kBlock, 5));
        EXPECT_FALSE(file->IsResident(kBlock, 1));
        EXPECT_TRUE(file->Write(data.data() + kBlock, kBlock, 8 * kBlock));
        EXPECT_TRUE(file->IsComplete());
        std::string got(size, 0);
        EXPECT_TRUE(file->Read(got.data(), 0, int64_t(size)));
        EXPECT_EQ(got, data);
    }
    EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
    // A meta file that does not describe the data file is written anew.
    const std::string meta = Slurp(path + ".meta");
    // The first is shorter than the 24-byte header, the second differs in its first 8 bytes, the
    // third records a size off by one. The last two still carry the full bitfield, so finding no
    // block resident shows that it was discarded.
    for (const std::string& bad : {meta.substr(0, 20), "PARTIAL2" + meta.substr(8),
                                   meta.substr(0, 8) + Le(size + 1, 8) + meta.substr(16)}) {
        Spit(path + ".meta", bad);
        auto file = OpenSplit(path, size);
        ASSERT_NE(file, nullptr);
        EXPECT_FALSE(file->IsResident(0, 1));
        EXPECT_EQ(file->GetResidentBytes(), 0u);
    }
    // The data file is cut or grown to the size.
    Spit(path, data + "extra");
    auto file = OpenSplit(path, size);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::filesystem::file_size(path), size);
}

// The lock decides who may store residency. An opener that does not get it can still read and
// write blocks, but the bitfield on disk stays as the owner left it.
TEST_F(PartialFiles, ASecondOpenerWorksWithoutTheLock) {
    const uint64_t size = 4 * kBlock;
    const std::string data = Content(size, 5);
    const std::string path = root_.str() + "/shared.dat";
    auto owner = Open(path, size);
    ASSERT_NE(owner, nullptr);
    ASSERT_TRUE(owner->Write(data.data(), 0, kBlock));
    ASSERT_TRUE(owner->FlushResidency());
    const std::string before = Slurp(path);

    // In this process: the lock is refused with its record, the file opens.
    auto* state = Korvalen::Debug::GetThreadErrorState();
    // Records from earlier on this thread are dropped first, so that the one found below comes
    // from the second open. The freed chain must not stay reachable through state.
    Korvalen::Debug::ErrorRecord::FreeChain(state->chain);
    state->chain = nullptr;
    {
        auto second = Open(path, size);
        ASSERT_NE(second, nullptr);
        EXPECT_TRUE(second->IsUnlocked());
        ASSERT_NE(state->chain, nullptr);
        EXPECT_NE(std::strstr(state->chain->text, "Fail to create lock: "), nullptr);
        EXPECT_TRUE(second->IsResident(0, kBlock));
        EXPECT_TRUE(second->Write(data.data() + kBlock, kBlock, kBlock));
        EXPECT_TRUE(second->FlushResidency());
    }
    EXPECT_EQ(Slurp(path).substr(size), before.substr(size));  // no residency written

    // In another process: valid files of both forms open unlocked and write
    // no residency; a file that would need a new trailer is refused.
    const std::string splitPath = root_.str() + "/shared_split.dat";
    auto splitOwner = OpenSplit(splitPath, size);
    ASSERT_NE(splitOwner, nullptr);
    const std::string splitMeta = Slurp(splitPath + ".meta");
    const std::string fresh = root_.str() + "/fresh.dat";
    auto freshOwner = Open(fresh, size);
    ASSERT_NE(freshOwner, nullptr);
    std::filesystem::resize_file(fresh, 10);  // trailer gone while the owner holds it
    const pid_t child = fork();
    // The child starts with copies of the owners' objects. It leaves through _exit, which runs no
    // destructors, so those copies cannot close the files or give up locks that the parent still
    // holds.
    if (child == 0) {
        auto other =
            std::unique_ptr<PartialFile>(OpenPartialFile(stack_, path.c_str(), size, 7, nullptr));
        // A failed expectation in the child would not reach the parent, so each check sets its own
        // bit in the exit code. A code of 5, for instance, means that the checks for 1 and 4
        // failed.
        int code = 0;
        if (!other || !other->IsUnlocked() || !other->IsResident(0, kBlock)) code |= 1;
        if (other && (!other->Write(data.data() + 2 * kBlock, 2 * kBlock, kBlock) ||
                      !other->FlushResidency()))
            code |= 2;
        // Closed by hand, since _exit would skip the close, and the close must not store residency
        // either.
        other.reset();
        if (OpenPartialFile(stack_, fresh.c_str(), size, 7, nullptr)) code |= 4;
        auto split = std::unique_ptr<SplitPartialFile>(
            OpenSplitPartialFile(stack_, splitPath.c_str(), size, 7, nullptr));
        if (!split || !split->IsUnlocked() || !split->Write(data.data(), 0, kBlock)) code |= 8;
        _exit(code);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Slurp(path).substr(size), before.substr(size));
    EXPECT_EQ(Slurp(splitPath + ".meta"), splitMeta);
    EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
    // Once the owner is gone the lock is free: the next writer takes it.
    owner.reset();
    EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
}

// A filler killed at random points: on reopen the file opens with its lock,
// every block it had flushed is resident, and no block is resident that does
// not hold its data. Both forms.
TEST_F(PartialFiles, AKilledFillerLeavesAFileThatReopens) {
    // 64 whole blocks and one of 3 bytes. The file is not removed between rounds, so each round
    // goes on from what the killed child left.
    const uint64_t size = 64 * kBlock + 3;
    const std::string data = Content(size, 6);
    for (bool split : {false, true}) {
        SCOPED_TRACE(split ? "split" : "single");
        const std::string path = root_.str() + (split ? "/killed_split.dat" : "/killed.dat");
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE(round);
            int pipeFds[2];
            ASSERT_EQ(pipe(pipeFds), 0);
            const pid_t child = fork();
            if (child == 0) {
                close(pipeFds[0]);
                std::unique_ptr<Korvalen::Storage::PartialFileBase> file(
                    split ? static_cast<Korvalen::Storage::PartialFileBase*>(
                                OpenSplitPartialFile(stack_, path.c_str(), size, 9, nullptr))
                          : OpenPartialFile(stack_, path.c_str(), size, 9, nullptr));
                if (!file || file->IsUnlocked()) _exit(1);
                // Blocks in a scattered order; each flush is reported.
                for (uint32_t i = 0; i < 65; ++i) {
                    // 37 and 65 have no common factor, so the 65 steps reach each block once:
                    // round 0 goes 0, 37, 9, 46. The round number shifts the start.
                    const uint32_t b = (i * 37 + uint32_t(round) * 11) % 65;
                    const uint64_t at = uint64_t(b) * kBlock;
                    const int64_t n = int64_t(std::min<uint64_t>(kBlock, size - at));
                    if (file->IsResident(int64_t(at), n)) continue;
                    if (!file->Write(data.data() + at, int64_t(at), n)) _exit(2);
                    if (i % 3 == 2) {
                        if (!file->FlushResidency()) _exit(3);
                        const uint32_t flushed = b;
                        // Sent only after the flush has succeeded, so a kill at any moment cannot
                        // leave a reported block unflushed.
                        if (write(pipeFds[1], &flushed, 4) != 4) _exit(4);
                    }
                }
                // A child that gets this far leaves without closing the file. Steps 63 and 64 come
                // after the last flush, at i = 62, so their blocks may be missing at the reopen.
                _exit(0);
            }
            // If the parent kept its copy of the write end open, it would never see the end of the
            // pipe, and the read loop would hang after an early exit of the child.
            close(pipeFds[1]);
            std::vector<uint32_t> flushed;
            uint32_t b;
            // Later rounds let the child get further: 1, 3, 5 and up to 11 reports before the
            // kill.
            const size_t wanted = size_t(round) * 2 + 1;
            while (flushed.size() < wanted && read(pipeFds[0], &b, 4) == 4) flushed.push_back(b);
            kill(child, SIGKILL);
            int status = 0;
            // kill only sends the signal; the wait makes sure that the child is gone before the
            // parent asks for the lock.
            waitpid(child, &status, 0);
            close(pipeFds[0]);
            std::unique_ptr<Korvalen::Storage::PartialFileBase> file(
                split ? static_cast<Korvalen::Storage::PartialFileBase*>(
                            OpenSplit(path, size, 9).release())
                      : Open(path, size, 9).release());
            ASSERT_NE(file, nullptr);
            EXPECT_FALSE(file->IsUnlocked());
            for (uint32_t f : flushed) EXPECT_TRUE(file->IsResident(int64_t(f) * kBlock, 1)) << f;
            std::string got(kBlock, 0);
            // The other direction: what the bitfield claims must match the data. A block written
            // but not marked is allowed, so missing ones are skipped.
            for (uint32_t blk = 0; blk < 65; ++blk) {
                const uint64_t at = uint64_t(blk) * kBlock;
                const int64_t n = int64_t(std::min<uint64_t>(kBlock, size - at));
                if (!file->IsResident(int64_t(at), n)) continue;
                ASSERT_TRUE(file->Read(got.data(), int64_t(at), n));
                ASSERT_EQ(got.substr(0, size_t(n)), data.substr(at, size_t(n))) << blk;
            }
            // A complete file leaves the next child nothing to write or report, so further rounds
            // would test nothing.
            if (file->IsComplete()) break;
        }
        // The parent finishes the file.
        std::unique_ptr<Korvalen::Storage::PartialFileBase> file(
            split ? static_cast<Korvalen::Storage::PartialFileBase*>(
                        OpenSplit(path, size, 9).release())
                  : Open(path, size, 9).release());
        ASSERT_NE(file, nullptr);
        for (uint64_t at = 0; at < size; at += kBlock) {
            const int64_t n = int64_t(std::min<uint64_t>(kBlock, size - at));
            if (!file->IsResident(int64_t(at), n)) {
                ASSERT_TRUE(file->Write(data.data() + at, int64_t(at), n));
            }
        }
        EXPECT_TRUE(file->IsComplete());
    }
}

}  // namespace
