/*
 * Builds small archives on disk, chains patches of one file name across them, and checks what the
 * file API reads, writes and refuses. One fixture class feeds ready-made patch files to the
 * reader; the other has the file API write the patches and then inspects the entry, the stored
 * bytes and the result read back. Opening order carries the chain: an archive with a source must
 * be open before the archive whose patch needs it. File references are closed before their
 * archives are released, and archives are released newest first.
 */
#include "legacy/archive/delta_layer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/debug/error_state.h"
#include "core/hash/md5.h"
#include "legacy/archive/archive_test_support.h"
#include "legacy/archive/file_api.h"
#include "legacy/archive/global_context.h"
#include "legacy/archive/patch_test_support.h"
#include "legacy/archive/space.h"
#include "legacy/archive/tables.h"
#include "legacy/archive/write_pass.h"
#include "platform/test_root.h"

namespace {

using namespace Korvalen::Tessolm;
using Korvalen::Tessolm::Testing::Append32;
using Korvalen::Tessolm::Testing::ArchiveWriter;
using Korvalen::Tessolm::Testing::FixtureFile;
using System_Tessolm::FileRef;

using Korvalen::Tessolm::Testing::Md5;
using Korvalen::Tessolm::Testing::PatchFile;

// Each version has its own length, 300 + 40 * v, and its own letter step, v + 3. Version(0) is 300
// bytes running a, d, g and Version(1) is 340 bytes running a, e, i. Steps repeat modulo 26 in the
// long chains, but the lengths still keep all versions distinct.
std::string Version(int v) {
    std::string s;
    for (int i = 0; i < 300 + 40 * v; ++i) s.push_back(char('a' + (i * (v + 3)) % 26));
    return s;
}

// Each Add puts a one-file archive on top of those already open, so a test lists its chain from
// the base upwards.
class DeltaChains : public ::testing::Test {
protected:
    // The number of archives held names the next file: a0.rvk, then a1.rvk. Clearing opened_
    // restarts the numbering, so the old archives must be released before that.
    Archive* Add(const FixtureFile& file, uint32_t flags = 0) {
        ArchiveWriter writer;
        writer.files = {file};
        const std::string path = root_.str() + "/a" + std::to_string(opened_.size()) + ".rvk";
        Korvalen::Tessolm::Testing::WriteFile(path, writer.Build());
        Archive* archive = Korvalen::Tessolm::Testing::OpenFixture(path, flags);
        opened_.push_back(archive);
        return archive;
    }
    static FixtureFile Patch(const std::string& source, const std::string& target) {
        FixtureFile f{"f.dat", PatchFile(source, target), false, 0, 0, 0x100000};
        // The entry gives the size of the patched result, not that of the patch file stored under
        // it.
        f.fileSize = target.size();
        f.md5Of = target;  // a patch file's entry carries its target's MD5
        return f;
    }
    // Goes backwards so that a patch's archive is released before the older one holding its
    // source.
    void TearDown() override {
        for (auto it = opened_.rbegin(); it != opened_.rend(); ++it) ReleaseArchive(*it);
    }
    // Returns the bytes really read, which may be fewer than `count`. A failed read and a read at
    // the end of the file both give an empty string; only `ok` tells them apart.
    static std::string Read(const FileRef& file, uint64_t offset, uint32_t count, bool* ok) {
        std::string out(count, '\0');
        uint32_t read = 0;
        *ok = file.ReadAt(out.data(), offset, count, &read);
        out.resize(*ok ? read : 0);
        return out;
    }

    // Outlives the archives in it: TearDown releases them before the fixture's members are
    // destroyed.
    platform::ScopedTestRoot root_{"legacy_delta"};
    std::vector<Archive*> opened_;
};

// With a base and three patches open, the top file's read has to apply 0 to 1, 1 to 2 and 2 to 3.
TEST_F(DeltaChains, AFilePatchedThreeLevelsDeepReadsAsItsFinishedContent) {
    Add({"f.dat", Version(0)});
    Add(Patch(Version(0), Version(1)));
    Add(Patch(Version(1), Version(2)));
    Add(Patch(Version(2), Version(3)));
    FileRef file;
    // No archive is named here, so the open archives are searched, and the f.dat of the one opened
    // last is found.
    ASSERT_EQ(SFileOpenFileEx(nullptr, ArchiveHandle{}, "f.dat", 0, &file), 1);
    // Known before anything is read or patched: 300 + 40 * 3 = 420 bytes.
    EXPECT_EQ(file.GetSize(), Version(3).size());
    // Every application of the chain is reported through the hook.
    static std::vector<std::string> applied;
    static System_Tessolm::OpenFile* appliedTo = nullptr;
    // The hook is a plain function pointer, so its lambda can capture nothing and reaches these
    // variables only because they are static. Being static they also survive a repeated run of the
    // test, hence the clearing.
    applied.clear();
    System_Tessolm::SetPatchAppliedHook(
        [](const uint8_t* content, uint64_t size, const FileRef& f, const uint8_t md5[16]) {
            // The explicit length of 16 matters: the MD5 is raw bytes and may contain a zero,
            // which would end a C string early.
            applied.push_back(std::string(reinterpret_cast<const char*>(content), size) + "|" +
                              std::string(reinterpret_cast<const char*>(md5), 16));
            appliedTo = f.get();
        });
    bool ok = false;
    // The whole content at once keeps nothing; a partial read keeps a buffer.
    EXPECT_EQ(Read(file, 0, uint32_t(Version(3).size()), &ok), Version(3));
    EXPECT_TRUE(ok);
    EXPECT_EQ(Read(file, 17, 50, &ok), Version(3).substr(17, 50));
    // Taken out before the later reads, so the count below covers just the two reads above.
    System_Tessolm::SetPatchAppliedHook(nullptr);
    // Two reports of the same finished content: the whole read applied the chain and kept nothing,
    // so the partial read had to apply it again. The steps between versions are not reported.
    EXPECT_EQ(applied, std::vector<std::string>(2, Version(3) + "|" + Md5(Version(3))));
    EXPECT_EQ(appliedTo, file.get());
    // Asks for 50 bytes at offset 415 of 420 and gets the last 5; a read past the end is cut
    // short, not refused.
    EXPECT_EQ(Read(file, Version(3).size() - 5, 50, &ok), Version(3).substr(Version(3).size() - 5));
    // Starting exactly at the end succeeds with no bytes.
    EXPECT_EQ(Read(file, Version(3).size(), 10, &ok), "");
    EXPECT_TRUE(ok);
    EXPECT_EQ(file.get()->chainComplete, 1);
    // The levels below read as their own versions.
    FileRef middle;
    // Opening through the handle of the third archive fixes the level: its patch leads to version
    // 2, although a newer patch is open above it.
    ASSERT_EQ(SFileOpenFileEx(nullptr, opened_[2]->handle, "f.dat", 0, &middle), 1);
    EXPECT_EQ(Read(middle, 0, 1000, &ok), Version(2));
}

// Tries 32 patches over the base, which must read, and 33, which must not.
TEST_F(DeltaChains, ChainsAreFollowedUpToTheirDepthLimit) {
    for (const int depth : {System_Tessolm::kMaxChainDepth, System_Tessolm::kMaxChainDepth + 1}) {
        SCOPED_TRACE(depth);
        Add({"f.dat", Version(0)});
        for (int v = 1; v <= depth; ++v) Add(Patch(Version(v - 1), Version(v)));
        {
            // The inner scope closes the file before TearDown releases the archives under it.
            FileRef file;
            ASSERT_EQ(SFileOpenFileEx(nullptr, ArchiveHandle{}, "f.dat", 0, &file), 1);
            const bool within = depth <= System_Tessolm::kMaxChainDepth;
            // Starts as the opposite of the expected answer, so the check below can pass only if
            // Read sets it.
            bool ok = !within;
            // 4000 bytes hold the longest version used: Version(33) has 300 + 40 * 33 = 1620.
            const std::string content = Read(file, 0, 4000, &ok);
            EXPECT_EQ(ok, within);
            EXPECT_EQ(content, within ? Version(depth) : "");
            EXPECT_EQ(file.get()->chainComplete, within ? 1 : 0);
        }
        // Called by hand so that the second chain does not find the archives of the first. The
        // list must then be emptied, or the framework's own TearDown would release the same
        // archives again.
        TearDown();
        opened_.clear();
    }
}

TEST_F(DeltaChains, BrokenChainsAndDamagedPatchesFail) {
    Add({"f.dat", Version(0)});
    // The source of this patch is version 1, which no archive holds.
    Add(Patch(Version(1), Version(2)));
    FileRef file;
    // The open succeeds although the source is missing; the chain's failure shows only at the
    // read.
    ASSERT_EQ(SFileOpenFileEx(nullptr, ArchiveHandle{}, "f.dat", 0, &file), 1);
    bool ok = true;
    Read(file, 0, 10, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(file.get()->chainComplete, 0);
    EXPECT_FALSE(file.Repair());  // refused: the chain is incomplete

    // The same MD5 for source and target names no source.
    FixtureFile same{"f.dat", PatchFile(Version(0), Version(1), ~0u, true), false, 0, 0, 0x100000};
    same.fileSize = Version(1).size();
    Archive* sameArchive = Add(same);
    // Opened by its own archive's handle, so this patch is the one tested and not another f.dat
    // among the open archives.
    ASSERT_EQ(SFileOpenFileEx(nullptr, sameArchive->handle, "f.dat", 0, &file), 1);
    Read(file, 0, 10, &ok);
    EXPECT_FALSE(ok);

    // A delta size of 0, opened with raw patch access: the open fails.
    FixtureFile empty{"f.dat", PatchFile(Version(0), Version(1), 0), false, 0, 0, 0x100000};
    empty.fileSize = Version(1).size();
    Archive* emptyArchive = Add(empty);
    EXPECT_EQ(SFileOpenFileEx(nullptr, emptyArchive->handle, "f.dat",
                              System_Tessolm::kOptionRawPatch, &file),
              0);
    // A single failed open leaves several records in the thread's error chain, so the whole chain
    // is walked and the two messages may come in either order.
    bool closed = false, zero = false;
    for (auto* r = Korvalen::Debug::GetThreadErrorState()->chain; r; r = r->next) {
        closed =
            closed || std::string(r->message) == "System_Tessolm::delta_open - error and close";
        zero = zero || (r->code == 87 &&
                        std::string(r->message).find("m_deltaSize is 0") != std::string::npos);
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(zero);
}

// The raw flag is given to the archive at opening, so the ordinary open of the file below already
// yields patch data, though its source is at hand.
TEST_F(DeltaChains, RawPatchAccessReadsTheStoredPatchData) {
    Add({"f.dat", Version(0)});
    const std::string stored = PatchFile(Version(0), Version(1));
    Archive* raw = Add(Patch(Version(0), Version(1)), kArchiveRawPatch);
    FileRef file;
    ASSERT_EQ(SFileOpenFileEx(nullptr, raw->handle, "f.dat", 0, &file), 1);
    // Size and content both leave out the 28-byte header; the read asks for 28 bytes more than
    // there are and is cut at the end.
    EXPECT_EQ(file.GetSize(), stored.size() - 28);
    bool ok = false;
    EXPECT_EQ(Read(file, 0, uint32_t(stored.size()), &ok), stored.substr(28));
}

// Patch files written into archives through the file API.
class WrittenPatches : public ::testing::Test {
protected:
    // Only writes the archive and returns its path, so that a test can choose how to open it. The
    // counter is never reset, so each path is new even after opened_ is cleared.
    std::string Fixture(const std::vector<FixtureFile>& files, uint16_t version, uint32_t chunk) {
        ArchiveWriter writer;
        writer.files = files;
        writer.options.version = version;
        writer.options.rawChunkSize = chunk;
        const std::string path = root_.str() + "/w" + std::to_string(count_++) + ".rvk";
        Korvalen::Tessolm::Testing::WriteFile(path, writer.Build());
        return path;
    }
    void TearDown() override {
        for (auto it = opened_.rbegin(); it != opened_.rend(); ++it) ReleaseArchive(*it);
    }
    // Passes a null through without storing it: the caller can assert on the result, and TearDown
    // never gets a null to release.
    Archive* Keep(Archive* archive) {
        if (archive) opened_.push_back(archive);
        return archive;
    }
    // The patch data (without header) that turns `from` into `to`.
    static std::string Data(const std::string& from, const std::string& to) {
        // The header is cut off because the file API writes it itself when the file is closed.
        return PatchFile(from, to).substr(28);
    }
    // Creates f.dat as a patch file and writes `data` in pieces.
    static bool WritePatch(Archive* archive, const std::string& data, size_t piece,
                           uint64_t declared = 0) {
        // Local on purpose: returning closes the file, and closing completes the header and the
        // entry. A true result covers the creation and the writes, not the close.
        FileRef file;
        if (!CreatePatchFile("f.dat", declared ? declared : data.size(), archive->handle, &file))
            return false;
        // The last piece takes what is left: 250 bytes in pieces of 100 go out as 100, 100 and 50.
        for (size_t at = 0; at < data.size(); at += piece)
            if (!WriteAtPosition(file, data.data() + at,
                                 uint32_t(std::min(piece, data.size() - at))))
                return false;
        return true;
    }
    // Keeps three outcomes apart: no such file (`found` false), a file that opens but cannot be
    // read ("<unreadable>"), and its content. The file is closed on return, so callers may release
    // the archive straight away.
    static std::string ReadWhole(ArchiveHandle handle, bool* found) {
        FileRef file;
        *found = SFileOpenFileEx(nullptr, handle, "f.dat", 0, &file) == 1;
        if (!*found) return "";
        std::string out(4096, '\0');
        uint32_t read = 0;
        if (!file.ReadAt(out.data(), 0, uint32_t(out.size()), &read)) return "<unreadable>";
        out.resize(read);
        return out;
    }
    // Takes the bytes as they lie on disk, bypassing the archive code, to check the written layout
    // or to damage it.
    static std::string Slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    platform::ScopedTestRoot root_{"legacy_delta_write"};
    std::vector<Archive*> opened_;
    int count_ = 0;
};

// A patch written into one archive, and a patch of that patch written into
// the next, read back through the chain after each archive's write pass.
TEST_F(WrittenPatches, AWrittenPatchFileReadsBackAsItsTargetThroughTheChain) {
    struct Case {
        uint16_t version;
        uint32_t chunk;  // per-chunk MD5s of stored items (16: smaller than the header)
        size_t piece;    // the patch data written in pieces of this size
    };
    // In the last case the 28-byte header fills the first 16-byte chunk and 12 bytes of the
    // second, so that chunk's MD5 mixes header and patch data. Pieces of 100 bytes do not fall on
    // chunk borders either.
    for (const Case c : {Case{1, 0, 1u << 20}, Case{3, 256, 1u << 20}, Case{3, 16, 100}}) {
        SCOPED_TRACE(testing::Message() << c.version << " " << c.chunk << " " << c.piece);
        const std::string base = Fixture({{"f.dat", Version(0)}}, c.version, c.chunk);
        Keep(Korvalen::Tessolm::Testing::OpenFixture(base));
        // The archive of level 1 stays open, because the patch of level 2 finds its source there.
        for (int level = 1; level <= 2; ++level) {
            const std::string path = Fixture({{"other.txt", "other"}}, c.version, c.chunk);
            Archive* archive = OpenArchive(path.c_str(), kArchiveWritable);
            ASSERT_NE(archive, nullptr);
            const std::string data = Data(Version(level - 1), Version(level));
            ASSERT_TRUE(WritePatch(archive, data, c.piece));
            // The entry describes the patched result.
            BlockEntry e;
            ASSERT_TRUE(GetBlockEntry(archive, uint32_t(LookupBlockIndex(archive, "f.dat")), &e));
            // The size of the result, 340 bytes at level 1, while storedSize below counts what
            // lies in the archive: the patch data plus 28.
            EXPECT_EQ(e.fileSize, Version(level).size());
            EXPECT_EQ(std::string(reinterpret_cast<char*>(e.md5), 16), Md5(Version(level)));
            EXPECT_EQ(e.deltaFlag, 1);
            EXPECT_EQ(e.storedSize, data.size() + 28);
            EXPECT_EQ(e.flags, kBlockExists | kBlockPatch);
            EXPECT_EQ(archive->endOfData, e.filePos + SizeWithOverhead(e.storedSize, c.chunk));
            // The release runs the write pass, so it has to come before the file is read from
            // disk.
            ASSERT_TRUE(ReleaseArchive(archive));
            // Its stored bytes: the header, the patch data, then the chunk MD5s
            // of both.
            const std::string bytes = Slurp(path);
            // Stops the test here if the file is too short; substr would throw for a start beyond
            // the end.
            ASSERT_GE(bytes.size(), e.filePos + e.storedSize);
            const std::string stored = bytes.substr(e.filePos, e.storedSize);
            EXPECT_EQ(stored, PatchFile(Version(level - 1), Version(level)));
            if (c.chunk) {
                std::string sums;
                // The last chunk may be short. With chunks of 256, an item of 600 bytes is summed
                // at 0, 256 and 512, the last over 88 bytes, giving 48 bytes of MD5s.
                for (size_t at = 0; at < stored.size(); at += c.chunk)
                    sums += Md5(stored.substr(at, c.chunk));
                EXPECT_EQ(bytes.substr(e.filePos + e.storedSize, sums.size()), sums);
            }
            // Reopened, the newest archive's file reads as the latest version.
            ASSERT_NE(Keep(OpenArchive(path.c_str(), 0)), nullptr);
            bool found = false;
            EXPECT_EQ(ReadWhole(ArchiveHandle{}, &found), Version(level));
            EXPECT_TRUE(found);
        }
        // Without this the next case would start with this one's versions of f.dat still open.
        for (auto it = opened_.rbegin(); it != opened_.rend(); ++it) ReleaseArchive(*it);
        opened_.clear();
    }
}

// In an archive with per-chunk MD5s a patch file's header and data are read
// through them: a damaged MD5 of the item fails the read.
TEST_F(WrittenPatches, APatchFileIsReadThroughItsChunkMD5s) {
    const std::string base = Fixture({{"f.dat", Version(0)}}, 3, 64);
    Keep(Korvalen::Tessolm::Testing::OpenFixture(base));
    const std::string path = Fixture({{"other.txt", "other"}}, 3, 64);
    Archive* archive = OpenArchive(path.c_str(), kArchiveWritable);
    ASSERT_NE(archive, nullptr);
    ASSERT_TRUE(WritePatch(archive, Data(Version(0), Version(1)), 1u << 20));
    BlockEntry e;
    ASSERT_TRUE(GetBlockEntry(archive, uint32_t(LookupBlockIndex(archive, "f.dat")), &e));
    ASSERT_TRUE(ReleaseArchive(archive));
    const std::string good = Slurp(path);
    // The MD5s follow the stored item at 16 bytes each, so offset 0 hits the first and offset 20
    // the fifth byte of the second.
    for (const uint64_t at : {e.filePos + e.storedSize, e.filePos + e.storedSize + 20}) {
        SCOPED_TRACE(at);
        std::string bad = good;
        bad[at] ^= 0x5A;  // the MD5 of the chunk with the header, then of the next chunk
        Korvalen::Tessolm::Testing::WriteFile(path, bad);
        Archive* damaged = OpenArchive(path.c_str(), 0);
        ASSERT_NE(damaged, nullptr);
        bool found = false;
        // The damage leaves the archive and the file openable; it is the read that fails.
        EXPECT_EQ(ReadWhole(damaged->handle, &found), "<unreadable>");
        ReleaseArchive(damaged);
    }
    // With the good bytes back the same read succeeds, which ties the failures above to the
    // damaged MD5s.
    Korvalen::Tessolm::Testing::WriteFile(path, good);
    ASSERT_NE(Keep(OpenArchive(path.c_str(), 0)), nullptr);
    bool found = false;
    EXPECT_EQ(ReadWhole(ArchiveHandle{}, &found), Version(1));
}

// A patch whose data lacks a chunk, stops short, or never comes leaves no
// file and gives its space back; the name can be written again.
TEST_F(WrittenPatches, AnIncompletePatchLeavesNothingBehind) {
    const std::string base = Fixture({{"f.dat", Version(0)}}, 3, 64);
    Keep(Korvalen::Tessolm::Testing::OpenFixture(base));
    const std::string data = Data(Version(0), Version(1));
    std::string noMd5 = data;
    // Swaps the tag for one of equal length, so the size still fits and only the chunk is missing.
    noMd5.replace(noMd5.find("MD5_"), 4, "MD6_");
    // A `declared` of 0 stands for the length of `bytes`; `writes` is the answer expected from the
    // write call. Complete data without its MD5 chunk is refused by the write itself, while a
    // short start is accepted and dropped at the close.
    struct Case {
        const char* what;
        std::string bytes;
        uint64_t declared;
        bool writes;
    };
    const Case cases[] = {
        {"no MD5_ chunk", noMd5, 0, false},
        {"short", data.substr(0, 100), data.size(), true},
        {"nothing written", "", data.size(), true},
    };
    const std::string path = Fixture({{"other.txt", "other"}}, 3, 64);
    Archive* archive = OpenArchive(path.c_str(), kArchiveWritable);
    ASSERT_NE(archive, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FileRef file;
        ASSERT_TRUE(CreatePatchFile("f.dat", c.declared ? c.declared : c.bytes.size(),
                                    archive->handle, &file));
        // Taken after the creation and before the first byte, so the data written must not move
        // the end for good.
        const uint64_t end = archive->endOfData;
        if (!c.bytes.empty()) {
            EXPECT_EQ(WriteAtPosition(file, c.bytes.data(), uint32_t(c.bytes.size())), c.writes);
        }
        // Closing is what discards the unfinished file, so the checks come after it.
        file.Reset();
        // Asks this archive alone, since the base archive has an f.dat of its own.
        EXPECT_FALSE(FileExists("f.dat", archive->handle));
        EXPECT_EQ(archive->endOfData, end);
    }
    // The record comes from the first case and is still in the thread's chain after the other two.
    bool named = false;
    for (auto* r = Korvalen::Debug::GetThreadErrorState()->chain; r; r = r->next)
        named = named || (r->code == 131 &&
                          std::string(r->message).find("no PTCH and MD5_") != std::string::npos);
    EXPECT_TRUE(named);
    // Same archive, still open: the failed attempts must not block the name.
    ASSERT_TRUE(WritePatch(archive, data, data.size()));
    ASSERT_TRUE(ReleaseArchive(archive));
    ASSERT_NE(Keep(OpenArchive(path.c_str(), 0)), nullptr);
    bool found = false;
    EXPECT_EQ(ReadWhole(ArchiveHandle{}, &found), Version(1));
    // The archive lists the patch file once and still holds its other file.
    std::vector<uint8_t> listfile;
    ASSERT_EQ(ReadArchiveFile(opened_.back(), "(listfile)", &listfile), kReadFound);
    EXPECT_EQ(std::string(listfile.begin(), listfile.end()), "f.dat\r\nother.txt\r\n");
}

// A writer killed anywhere while it writes a patch file and the archive's
// pass leaves the archive without the patch or with a readable one.
TEST_F(WrittenPatches, AKilledPatchWriterLeavesTheOldOrTheNewArchive) {
    const std::string base = Fixture({{"f.dat", Version(0)}}, 3, 256);
    Keep(Korvalen::Tessolm::Testing::OpenFixture(base));
    const std::string path = Fixture({{"other.txt", "other"}}, 3, 256);
    const std::string pristine = Slurp(path);
    const std::string data = Data(Version(0), Version(1));
    // The child ends with _exit, so it runs none of the test program's destructors or exit
    // handlers. It releases the archive even after a failed write and returns 0 only if everything
    // succeeded. Writing 64 bytes at a time gives the kill more places to land.
    auto runChild = [&] {
        const pid_t child = fork();
        if (child == 0) {
            Archive* archive = OpenArchive(path.c_str(), kArchiveWritable);
            const bool ok = archive && WritePatch(archive, data, 64);
            _exit(archive && ReleaseArchive(archive) && ok ? 0 : 1);
        }
        return child;
    };
    // Times one undisturbed writer, which must succeed, as the scale for the delays below.
    const auto t0 = std::chrono::steady_clock::now();
    int status = 0;
    waitpid(runChild(), &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto full =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    // The fixed seed repeats the same random sequence; where a kill lands still depends on the
    // timing of the run.
    std::mt19937 random(4711);
    int olds = 0, news = 0;
    for (int round = 0; round < 60; ++round) {
        Korvalen::Tessolm::Testing::WriteFile(path, pristine);
        // A backup left by an earlier round must not be there when this round's recovery looks for
        // one.
        std::remove(BackupPath(path.c_str()).c_str());
        const pid_t child = runChild();
        // Needed before the kill: a failed fork returns -1, and kill(-1, SIGKILL) would signal
        // every process this one may signal.
        ASSERT_GE(child, 0);
        if (round == 1) {
            waitpid(child, &status, 0);  // one writer runs to its end
        } else {
            // The kill lands anywhere from before the writing to after it.
            if (round > 0)
                std::this_thread::sleep_for(
                    std::chrono::microseconds(random() % (full * 3 / 2 + 1)));
            kill(child, SIGKILL);
            // Waits until the writer is really gone, so nothing else writes to the archive while
            // it is recovered. A child that had already finished is collected here too.
            waitpid(child, &status, 0);
        }
        // A writable open puts back an archive whose pass was cut off.
        Archive* recovered = OpenArchive(path.c_str(), kArchiveWritable);
        ASSERT_NE(recovered, nullptr) << "round " << round;
        // Recovery is finished and released before the read-only open that judges the result.
        ASSERT_TRUE(ReleaseArchive(recovered));
        Archive* archive = OpenArchive(path.c_str(), 0);
        ASSERT_NE(archive, nullptr) << "round " << round;
        std::vector<uint8_t> other;
        EXPECT_EQ(ReadArchiveFile(archive, "other.txt", &other), kReadFound);
        bool found = false;
        const std::string content = ReadWhole(archive->handle, &found);
        ReleaseArchive(archive);
        // A patch that is present must be whole: "<unreadable>" or any other content fails here.
        ASSERT_TRUE(!found || content == Version(1)) << "round " << round;
        olds += !found;
        news += found;
    }
    // Both outcomes must occur, or the kills all fell on one side and the rounds proved little.
    // The immediate kill of round 0 favours the old state, and the full run of round 1 supplies a
    // new one.
    EXPECT_GT(olds, 0);
    EXPECT_GT(news, 0);
}

}  // namespace
