#include "legacy/archive/write_pass.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "legacy/archive/archive_test_support.h"
#include "legacy/archive/file_api.h"
#include "legacy/archive/global_context.h"
#include "legacy/archive/tables.h"
#include "platform/process.h"
#include "platform/test_root.h"

namespace {

using namespace Korvalen::Tessolm;
using Korvalen::Tessolm::Testing::ArchiveWriter;
using System_Tessolm::FileRef;

std::string Content(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::string out;
    while (out.size() < n) {
        out += "entry " + std::to_string(random() % 10000) + ";";
        out.append(random() % 30, '\0');
    }
    out.resize(n);
    return out;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Every file of the archive by its listfile, read back whole.
std::map<std::string, std::string> ReadAll(const std::string& path) {
    std::map<std::string, std::string> files;
    Archive* archive = OpenArchive(path.c_str(), 0);
    if (!archive) return {{"<unopenable>", ""}};
    std::vector<uint8_t> listfile;
    if (ReadArchiveFile(archive, "(listfile)", &listfile) == kReadFound) {
        std::string text(listfile.begin(), listfile.end());
        size_t start = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '\r') continue;
            const std::string name = text.substr(start, i - start);
            std::vector<uint8_t> bytes;
            files[name] = ReadArchiveFile(archive, name.c_str(), &bytes) == kReadFound
                              ? std::string(bytes.begin(), bytes.end())
                              : "<unreadable>";
            start = i + 2;
        }
    }
    ReleaseArchive(archive);
    return files;
}

// A writable open and close: puts back an archive whose write pass was cut
// off, changing nothing else.
void Recover(const std::string& path) {
    Archive* archive = OpenArchive(path.c_str(), kArchiveWritable);
    ASSERT_NE(archive, nullptr);
    EXPECT_TRUE(ReleaseArchive(archive));
}

bool Create(Archive* archive, const std::string& name, const std::string& data, size_t piece) {
    FileRef file;
    if (!CreateArchiveFile(name.c_str(), data.size(), archive->handle, &file)) return false;
    for (size_t at = 0; at < data.size(); at += piece)
        if (!WriteAtPosition(file, data.data() + at, uint32_t(std::min(piece, data.size() - at))))
            return false;
    return true;
}

// The files of the archives the tests change.
std::vector<Korvalen::Tessolm::Testing::FixtureFile> FixtureFiles() {
    return {{"keep.txt", Content(3000, 1)},
            {"drop.txt", Content(500, 2)},
            {"Other.bin", Content(9000, 3), true}};
}

std::map<std::string, std::string> Contents(
    const std::vector<Korvalen::Tessolm::Testing::FixtureFile>& files) {
    std::map<std::string, std::string> m;
    for (const auto& f : files) m[f.name] = f.data;
    return m;
}

class WritePass : public ::testing::Test {
protected:
    std::string Fixture(uint16_t version, uint32_t chunk) {
        ArchiveWriter writer;
        writer.files = FixtureFiles();
        writer.options.version = version;
        writer.options.rawChunkSize = chunk;
        writer.options.sectorShift = 0;
        original_ = writer.files;
        const std::string path = root_.str() + "/w" + std::to_string(count_++) + ".rvk";
        Korvalen::Tessolm::Testing::WriteFile(path, writer.Build());
        return path;
    }

    // The changes of one write pass: three new files, one removed.
    static bool Change(const std::string& path) {
        Archive* archive = OpenArchive(path.c_str(), kArchiveWritable);
        if (!archive) return false;
        bool ok = Create(archive, "new/b.dat", Content(5000, 7), 700) &&
                  Create(archive, "A.dat", Content(512, 8), 512) &&
                  Create(archive, "c.dat", "", 1) && RemoveFile("drop.txt", archive->handle) == 1;
        return ReleaseArchive(archive) && ok;
    }

    std::map<std::string, std::string> Old() const { return Contents(original_); }
    std::map<std::string, std::string> New() const {
        auto m = Old();
        m.erase("drop.txt");
        m["new\\b.dat"] = Content(5000, 7);
        m["A.dat"] = Content(512, 8);
        m["c.dat"] = "";
        return m;
    }

    platform::ScopedTestRoot root_{"legacy_write"};
    std::vector<Korvalen::Tessolm::Testing::FixtureFile> original_;
    int count_ = 0;
};

TEST_F(WritePass, CreatedAndRemovedFilesReadBackAfterThePass) {
    for (uint16_t version : {1, 3}) {
        SCOPED_TRACE(version);
        const std::string path = Fixture(version, version == 3 ? 256 : 0);
        EXPECT_EQ(ReadAll(path), Old());
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(Change(path));
        const std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(printed, "");
        EXPECT_EQ(ReadAll(path), New());
        EXPECT_FALSE(std::filesystem::exists(BackupPath(path.c_str())));
        // The listfile in order without regard to case, every line ended by CR LF.
        Archive* archive = OpenArchive(path.c_str(), 0);
        ASSERT_NE(archive, nullptr);
        std::vector<uint8_t> listfile;
        ASSERT_EQ(ReadArchiveFile(archive, "(listfile)", &listfile), kReadFound);
        EXPECT_EQ(std::string(listfile.begin(), listfile.end()),
                  "A.dat\r\nc.dat\r\nkeep.txt\r\nnew\\b.dat\r\nOther.bin\r\n");
        // The pass computes the CRC32 of the files it writes.
        const int64_t block = LookupBlockIndex(archive, "(listfile)");
        BlockEntry e;
        ASSERT_TRUE(GetBlockEntry(archive, uint32_t(block), &e));
        EXPECT_EQ(e.crc32, uint32_t(crc32(0, listfile.data(), uInt(listfile.size()))));
        EXPECT_NE(archive->attributesPresent & 1, 0u);
        // The smallest power of two of at least 4 and 4/3 of the entries.
        const size_t blocks = archive->header.blockTableCount;
        size_t want = 4;
        while (want < std::max<size_t>(4, blocks * 4 / 3)) want <<= 1;
        EXPECT_EQ(archive->hashEntries.size(), want);
        ReleaseArchive(archive);
        // A second pass over the written archive.
        archive = OpenArchive(path.c_str(), kArchiveWritable);
        ASSERT_EQ(RemoveFile("A.dat", archive->handle), 1);
        ASSERT_TRUE(ReleaseArchive(archive));
        auto expected = New();
        expected.erase("A.dat");
        EXPECT_EQ(ReadAll(path), expected);
    }
}

TEST_F(WritePass, ABackupLeftByAnInterruptedPassIsKeptAndRestored) {
    const std::string path = Fixture(1, 0);
    const std::string before = Slurp(path);
    Archive* archive = OpenArchive(path.c_str(), kArchiveWritable);
    ASSERT_TRUE(BeginWrite(archive));
    ASSERT_TRUE(std::filesystem::exists(BackupPath(path.c_str())));
    // Abandon the pass as a crash would: the magic is zeroed on disk.
    archive->closeAction = nullptr;
    archive->writeSucceeded = false;
    ReleaseArchive(archive);
    const std::string interrupted = Slurp(path);
    EXPECT_NE(interrupted.substr(0, 4), before.substr(0, 4));
    const std::string backup = Slurp(BackupPath(path.c_str()));
    EXPECT_FALSE(backup.empty());
    // A read-only open does not open it and writes nothing...
    EXPECT_EQ(OpenArchive(path.c_str(), 0), nullptr);
    EXPECT_TRUE(Slurp(path) == interrupted);
    EXPECT_TRUE(Slurp(BackupPath(path.c_str())) == backup);
    // ...and the next writable open restores the archive from the backup.
    Recover(path);
    EXPECT_EQ(ReadAll(path), Old());
    EXPECT_TRUE(Slurp(path) == before);
    EXPECT_FALSE(std::filesystem::exists(BackupPath(path.c_str())));
}

// The second process beside a writer: opens the archive named by
// KORVALEN_OPEN_ARCHIVE with the flags in KORVALEN_OPEN_FLAGS and passes when
// the open is refused ("refused") or reads the fixture's files ("old"), as
// KORVALEN_OPEN_EXPECT says.
TEST(HelperMode, OpenArchiveBesideAWriter) {
    const char* path = std::getenv("KORVALEN_OPEN_ARCHIVE");
    if (!path) GTEST_SKIP() << "runs only as the second process of the write pass tests";
    const uint32_t flags = uint32_t(std::atoi(std::getenv("KORVALEN_OPEN_FLAGS")));
    const std::string expect = std::getenv("KORVALEN_OPEN_EXPECT");
    Archive* archive = OpenArchive(path, flags);
    EXPECT_EQ(archive == nullptr, expect == "refused");
    if (archive) ReleaseArchive(archive);
    if (expect == "old") {
        EXPECT_EQ(ReadAll(path), Contents(FixtureFiles()));
    }
}

// Runs the helper above in a new process of this test program; true when it passed.
bool OpenInSecondProcess(const std::string& path, uint32_t flags, const char* expect) {
    ::setenv("KORVALEN_OPEN_ARCHIVE", path.c_str(), 1);
    ::setenv("KORVALEN_OPEN_FLAGS", std::to_string(flags).c_str(), 1);
    ::setenv("KORVALEN_OPEN_EXPECT", expect, 1);
    platform::SpawnOptions options;
    options.arguments = {"--gtest_filter=HelperMode.OpenArchiveBesideAWriter"};
    platform::ChildProcess child;
    uint32_t code = 99;
    if (platform::SpawnProcess(std::filesystem::read_symlink("/proc/self/exe"), options, &child) ==
        0)
        platform::WaitForProcess(&child, -1, &code);
    for (const char* name :
         {"KORVALEN_OPEN_ARCHIVE", "KORVALEN_OPEN_FLAGS", "KORVALEN_OPEN_EXPECT"})
        ::unsetenv(name);
    return code == 0;
}

// Another process opens the archive while a writer holds it: once the
// writer has saved its backup but not yet zeroed the magic, and once it is
// in its write state with a new file written past the old end. A reader
// then writes nothing (it reads the old files, or cannot open an archive
// whose magic is zeroed); a second writer is refused. The writer's pass
// still ends with every file readable and its backup removed.
TEST_F(WritePass, ASecondProcessNeverWritesIntoAnArchiveBeingWritten) {
    const struct {
        const char* what;
        bool inWriteState;
        uint32_t flags;
        const char* expect;
    } cases[] = {
        {"reader between backup and magic", false, 0, "old"},
        {"reader in the write state", true, 0, "refused"},
        {"writer between backup and magic", false, kArchiveWritable, "refused"},
        {"writer in the write state", true, kArchiveWritable, "refused"},
    };
    const std::string added = Content(5000, 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Fixture(3, 256);
        const std::string backup = BackupPath(path.c_str());
        Archive* writer = OpenArchive(path.c_str(), kArchiveWritable);
        ASSERT_NE(writer, nullptr);
        if (c.inWriteState)
            ASSERT_TRUE(Create(writer, "new/b.dat", added, 700));
        else
            ASSERT_TRUE(WriteCacheBackup(writer));  // the first step of entering the write state
        const std::string archiveBytes = Slurp(path), backupBytes = Slurp(backup);
        ASSERT_FALSE(backupBytes.empty());
        EXPECT_TRUE(OpenInSecondProcess(path, c.flags, c.expect));
        EXPECT_TRUE(Slurp(path) == archiveBytes) << "the archive was written";
        EXPECT_TRUE(Slurp(backup) == backupBytes) << "the backup was changed or removed";
        if (!c.inWriteState) {
            ASSERT_TRUE(Create(writer, "new/b.dat", added, 700));
        }
        ASSERT_TRUE(ReleaseArchive(writer));
        auto expected = Old();
        expected["new\\b.dat"] = added;
        EXPECT_EQ(ReadAll(path), expected);
        EXPECT_FALSE(std::filesystem::exists(backup));
    }
}

// An archive whose tables fail to load reads as an empty one; writing it
// would replace every file it holds by the new ones, so it is not written.
TEST_F(WritePass, AnArchiveWhoseTablesFailedToLoadIsNotWritten) {
    ArchiveWriter writer;
    writer.files = FixtureFiles();
    writer.options.version = 3;
    writer.options.rawChunkSize = 256;
    std::string bytes = writer.Build();
    bytes[size_t(writer.hashTablePos) + 5] ^= 0x40;  // fails the hash table's MD5
    const std::string path = root_.str() + "/damaged.rvk";
    Korvalen::Tessolm::Testing::WriteFile(path, bytes);
    // As the setup program runs: damaged table bytes are reported, not repaired.
    GetGlobalContext()->repairDisabled = 1;
    Archive* archive = OpenArchive(path.c_str(), kArchiveWritable);
    ASSERT_NE(archive, nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(LookupBlockIndex(archive, "keep.txt"), -1);  // the load fails here
    ::testing::internal::GetCapturedStderr();
    GetGlobalContext()->repairDisabled = 0;
    EXPECT_FALSE(Create(archive, "new.dat", Content(700, 4), 700));
    EXPECT_EQ(RemoveFile("keep.txt", archive->handle), 0);
    EXPECT_FALSE(BeginWrite(archive));
    EXPECT_TRUE(ReleaseArchive(archive));
    EXPECT_TRUE(Slurp(path) == bytes) << "the archive was written";
    EXPECT_FALSE(std::filesystem::exists(BackupPath(path.c_str())));
}

// Kills a writer at random points of its pass; every archive opens with
// either the old or the new contents, every file reading back its bytes.
TEST_F(WritePass, AKilledWriterLeavesTheOldOrTheNewArchive) {
    const std::string path = Fixture(3, 256);
    const std::string pristine = Slurp(path);
    // How long one undisturbed pass takes in a child, start-up included.
    auto runChild = [&] {
        const pid_t child = fork();
        if (child == 0) _exit(Change(path) ? 0 : 1);
        return child;
    };
    const auto t0 = std::chrono::steady_clock::now();
    int status = 0;
    waitpid(runChild(), &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto full =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    std::mt19937 random(12345);
    int olds = 0, news = 0;
    for (int round = 0; round < 100; ++round) {
        Korvalen::Tessolm::Testing::WriteFile(path, pristine);
        std::filesystem::remove(BackupPath(path.c_str()));
        const pid_t child = runChild();
        ASSERT_GE(child, 0);
        if (round == 1) {
            waitpid(child, &status, 0);  // one pass runs to its end
        } else {
            // The kill lands anywhere from before the pass to after it.
            if (round > 0)
                std::this_thread::sleep_for(
                    std::chrono::microseconds(random() % (full * 3 / 2 + 1)));
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        Recover(path);
        const auto files = ReadAll(path);
        const bool isOld = files == Old();
        const bool isNew = files == New();
        ASSERT_TRUE(isOld || isNew) << "round " << round;
        olds += isOld;
        news += isNew;
    }
    // The kills landed both before and after the pass was complete.
    EXPECT_GT(olds, 0);
    EXPECT_GT(news, 0);
}

// 10,000 generated files written by this code and read back, half of them
// removed and the archive compacted by the next pass, read back again; the
// tables of the version-3 archive are also read as compact tables.
TEST(WritePassHashCount, FromTheBlockCount) {
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 4},
                                                   {3, 4},
                                                   {4, 8},
                                                   {0x6000, 0x8000},
                                                   {0x6001, 0x10000},
                                                   {0x8000, 0x10000},
                                                   {40000, 0x10000},
                                                   {0xFFFF, 0x10000},
                                                   {0x10000, 0x20000}};
    for (const auto& [blocks, hashes] : cases) EXPECT_EQ(NewHashCount(blocks), hashes) << blocks;
}

TEST_F(WritePass, TenThousandFilesRoundTrip) {
    const std::string path = root_.str() + "/big.rvk";
    ArchiveWriter empty;
    empty.files = {{"seed.txt", "x"}};
    empty.options.version = 3;
    Korvalen::Tessolm::Testing::WriteFile(path, empty.Build());
    auto content = [](int i) { return Content(200 + (i * 37) % 3000, uint32_t(i)); };
    auto name = [](int i) {
        return "dir" + std::to_string(i % 17) + "\\file" + std::to_string(i) + ".dat";
    };
    constexpr int kFiles = 10000;
    Archive* archive = OpenArchive(path.c_str(), kArchiveWritable);
    ASSERT_NE(archive, nullptr);
    for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(Create(archive, name(i), content(i), 4096)) << i;
    ASSERT_TRUE(ReleaseArchive(archive));
    auto check = [&](uint32_t flags, bool removedHalf) {
        Archive* a = OpenArchive(path.c_str(), flags);
        ASSERT_NE(a, nullptr);
        for (int i = 0; i < kFiles; ++i) {
            std::vector<uint8_t> bytes;
            const ReadResult r = ReadArchiveFile(a, name(i).c_str(), &bytes);
            if (removedHalf && i % 2) {
                ASSERT_EQ(r, kReadMissing) << i;
            } else {
                ASSERT_EQ(r, kReadFound) << i;
                ASSERT_EQ(std::string(bytes.begin(), bytes.end()), content(i)) << i;
            }
        }
        ReleaseArchive(a);
    };
    check(0, false);
    check(kArchiveCompactTables, false);
    const uint64_t before = std::filesystem::file_size(path);
    archive = OpenArchive(path.c_str(), kArchiveWritable);
    for (int i = 1; i < kFiles; i += 2)
        ASSERT_EQ(RemoveFile(name(i).c_str(), archive->handle), 1) << i;
    ASSERT_TRUE(ReleaseArchive(archive));
    check(0, true);
    check(kArchiveCompactTables, true);
    // Half the files are left (with the seed, the listfile and
    // "(attributes)"); the removed ones' space stays as holes in the table.
    archive = OpenArchive(path.c_str(), 0);
    ASSERT_TRUE(InitializeTables(archive));
    size_t live = 0;
    for (const BlockEntry& e : archive->blockEntries) live += (e.flags & kBlockExists) != 0;
    EXPECT_EQ(live, size_t(kFiles / 2 + 3));
    ReleaseArchive(archive);
    EXPECT_LE(std::filesystem::file_size(path), before + 64 * 1024);
}

}  // namespace

TEST_F(WritePass, CompressedFilesAreRewrittenInPlaceOnlyWhenTheyFit) {
    std::mt19937 random(5);
    std::string noise(5000, '\0');
    for (char& c : noise) c = char(random());
    struct Case {
        std::string data;
        bool written;
    };
    const Case cases[] = {
        {Content(3000, 9), true},    // fewer sectors, with their checksums
        {Content(100, 10), true},    // now one sector: a single unit
        {Content(6000, 12), false},  // more than the file holds
        {noise, false},              // stores larger than its space: old bytes kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data.size());
        ArchiveWriter writer;
        writer.files = {
            {"keep.txt", Content(800, 1)},
            {"big.bin", Content(5000, 2), false, 0, 0, 0, 0, true, false, false, false, true}};
        writer.options.sectorShift = 0;
        const std::string path = root_.str() + "/p" + std::to_string(count_++) + ".rvk";
        Korvalen::Tessolm::Testing::WriteFile(path, writer.Build());
        Archive* archive = OpenArchive(path.c_str(), kArchiveWritable);
        ASSERT_NE(archive, nullptr);
        ASSERT_TRUE(BeginWrite(archive));
        const int64_t block = LookupBlockIndex(archive, "big.bin");
        BlockEntry e;
        ASSERT_TRUE(GetBlockEntry(archive, uint32_t(block), &e));
        const uint64_t end = archive->endOfData;
        {
            FileRef file = System_Tessolm::OpenInArchive("big.bin", archive, 0, e, int32_t(block),
                                                         System_Tessolm::kOptionInPlace);
            ASSERT_TRUE(file);
            EXPECT_EQ(file.WriteAt(c.data.data(), 0, uint32_t(c.data.size())), c.written);
        }
        EXPECT_EQ(archive->endOfData, end);
        ASSERT_TRUE(ReleaseArchive(archive));
        const auto files = ReadAll(path);
        EXPECT_EQ(files.at("big.bin"), c.written ? c.data : writer.files[1].data);
        EXPECT_EQ(files.at("keep.txt"), writer.files[0].data);
    }
}

TEST_F(WritePass, EncipheredFilesAreRewrittenInPlaceUnderTheKeyOfTheirNewSize) {
    ArchiveWriter writer;
    writer.files = {
        {"keys/packed.bin", Content(5000, 2), false, 0, 0, 0, 0, true, false, true, true, true},
        {"keys/plain.bin", Content(1500, 3), false, 0, 0, 0, 0, false, false, true, true}};
    writer.options.sectorShift = 0;
    const std::string path = root_.str() + "/e.rvk";
    Korvalen::Tessolm::Testing::WriteFile(path, writer.Build());
    Archive* archive = OpenArchive(path.c_str(), kArchiveWritable);
    ASSERT_NE(archive, nullptr);
    ASSERT_TRUE(BeginWrite(archive));
    const std::string packed = Content(3000, 9), plain = Content(1200, 10);
    for (const auto& [name, data] :
         {std::pair{"keys/packed.bin", packed}, {"keys/plain.bin", plain}}) {
        SCOPED_TRACE(name);
        const int64_t block = LookupBlockIndex(archive, name);
        BlockEntry e;
        ASSERT_TRUE(GetBlockEntry(archive, uint32_t(block), &e));
        // Appending a new copy is refused: only the file's own place keeps its key sound.
        EXPECT_FALSE(System_Tessolm::OpenInArchive(name, archive, 0, e, int32_t(block),
                                                   System_Tessolm::kOptionWrite));
        EXPECT_FALSE(System_Tessolm::OpenInArchive("", archive, 0, e, int32_t(block),
                                                   System_Tessolm::kOptionInPlace));
        FileRef file = System_Tessolm::OpenInArchive(name, archive, 0, e, int32_t(block),
                                                     System_Tessolm::kOptionInPlace);
        ASSERT_TRUE(file);
        EXPECT_TRUE(file.WriteAt(data.data(), 0, uint32_t(data.size())));
    }
    ASSERT_TRUE(ReleaseArchive(archive));
    const auto files = ReadAll(path);
    EXPECT_TRUE(files.at("keys/packed.bin") == packed);
    EXPECT_TRUE(files.at("keys/plain.bin") == plain);
}

TEST_F(WritePass, ASizeAdjustRequestSizesTheFileButNeverCutsTheArchive) {
    const std::string path = Fixture(1, 0);
    for (const uint64_t minimum : {uint64_t(1) << 20, uint64_t(100)}) {
        SCOPED_TRACE(minimum);
        Archive* archive = OpenArchive(path.c_str(), kArchiveWritable);
        ASSERT_NE(archive, nullptr);
        archive->sizeAdjustRequest = 1;
        archive->minimumFileSize = minimum;
        ASSERT_TRUE(Create(archive, "more" + std::to_string(minimum), Content(700, 4), 700));
        ASSERT_TRUE(ReleaseArchive(archive));
        const uint64_t size = std::filesystem::file_size(path);
        if (minimum > 4096)
            EXPECT_EQ(size, minimum);
        else
            EXPECT_GT(size, minimum);  // cut to the end of the data and tables
        auto files = ReadAll(path);
        EXPECT_EQ(files.at("more" + std::to_string(minimum)), Content(700, 4));
        EXPECT_EQ(files.at("keep.txt"), Old().at("keep.txt"));
    }
}

TEST_F(WritePass, AFolderArchiveCreatesLooseFilesInsideItsFolder) {
    const std::string folder = root_.str() + "/loose/";
    auto* archive = new Archive();
    const std::string prefix = folder;
    archive->namePrefix.assign(prefix.begin(), prefix.end());
    archive->namePrefix.push_back('\0');
    archive->searchEnableCount = 1;
    ASSERT_TRUE(RegisterArchive(archive));
    FileRef file;
    ASSERT_TRUE(CreateArchiveFile("dir/sub/new.txt", 5, archive->handle, &file));
    ASSERT_TRUE(WriteAtPosition(file, "hello", 5));
    file.Reset();
    EXPECT_EQ(Slurp(folder + "dir/sub/new.txt"), "hello");
    ASSERT_EQ(SFileOpenFileEx(nullptr, archive->handle, "dir/sub/new.txt", 0, &file), 2);
    std::string back(5, '\0');
    uint32_t read = 0;
    EXPECT_TRUE(file.ReadAt(back.data(), 0, 5, &read));
    EXPECT_EQ(back, "hello");
    file.Reset();
    // Names that would land outside the folder are refused.
    for (const char* name : {"../escape.txt", "dir/../../escape.txt", "/tmp/escape.txt", "a\nb"})
        EXPECT_FALSE(CreateArchiveFile(name, 1, archive->handle, &file)) << name;
    EXPECT_FALSE(std::filesystem::exists(root_.str() + "/escape.txt"));
    EXPECT_EQ(RemoveFile("dir/sub/new.txt", archive->handle), 2);
    EXPECT_FALSE(std::filesystem::exists(folder + "dir/sub/new.txt"));
    ReleaseArchive(archive);
}

namespace {

// A new compressed file holds the end of the data until its size is known:
// on its own thread (where the space lock does not keep others out) a second
// new file, a patch file or a removal that would move the end is refused or
// kept off the end, and every file reads back its own bytes.
TEST_F(WritePass, FilesWrittenInterleavedOnOneThreadNeverOverlap) {
    const std::string path = Fixture(1, 0);
    Archive* archive = OpenArchive(path.c_str(), kArchiveWritable);
    ASSERT_NE(archive, nullptr);
    const std::string a = Content(5000, 11), b = Content(3000, 12);
    ASSERT_TRUE(Create(archive, "last.dat", Content(700, 13), 700));
    FileRef first;
    ASSERT_TRUE(CreateArchiveFile("a.dat", a.size(), archive->handle, &first));
    ASSERT_TRUE(WriteAtPosition(first, a.data(), 700));  // a whole sector: a.dat is placed
    const uint64_t end = archive->endOfData;
    FileRef second;
    ASSERT_TRUE(CreateArchiveFile("b.dat", b.size(), archive->handle, &second));
    EXPECT_FALSE(WriteAtPosition(second, b.data(), uint32_t(b.size())));
    second.Reset();
    FileRef patch;
    ASSERT_TRUE(CreatePatchFile("p.dat", 100, archive->handle, &patch));
    std::string data = "PTCH";
    data.append(12, '\0');
    data += "MD5_";
    data.append(84, '\1');
    EXPECT_FALSE(WriteAtPosition(patch, data.data(), uint32_t(data.size())));
    patch.Reset();
    EXPECT_EQ(RemoveFile("last.dat", archive->handle), 1);
    EXPECT_EQ(archive->endOfData, end);
    ASSERT_TRUE(WriteAtPosition(first, a.data() + 700, uint32_t(a.size() - 700)));
    first.Reset();
    // Once a.dat has its size, the next file goes behind it.
    ASSERT_TRUE(Create(archive, "b2.dat", b, 1000));
    ASSERT_TRUE(ReleaseArchive(archive));
    auto files = ReadAll(path);
    EXPECT_EQ(files["a.dat"], a);
    EXPECT_EQ(files["b2.dat"], b);
    EXPECT_EQ(files["keep.txt"], Old()["keep.txt"]);
    EXPECT_EQ(files.count("p.dat"), 0u);
    EXPECT_EQ(files.count("last.dat"), 0u);
}

// What a second thread does to the archive while the first holds a new
// compressed file half written.
enum class CrossedOp { kCreate, kCreatePatch, kRemove, kClosePatch };

// Whether a thread of this process waits in the kernel on a futex (a lock).
bool WaitsOnALock(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'S')
        return false;
    std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    syscall >> number;
    return number == SYS_futex;
}

// The first thread places a.dat (so it holds the end of data), lets the
// second thread start `op`, waits until it is blocked, then creates c.dat,
// completes both of its files and ends the write pass. Exit code 0 when
// every step succeeded.
int WriteCrossed(const std::string& path, CrossedOp op) {
    Archive* archive = OpenArchive(path.c_str(), kArchiveWritable);
    if (!archive) return 2;
    const ArchiveHandle handle = archive->handle;
    FileRef patch;
    if (op == CrossedOp::kClosePatch && !CreatePatchFile("p.dat", 100, handle, &patch)) return 3;
    const std::string a = Content(5000, 21), c = Content(2000, 22);
    FileRef first;
    if (!CreateArchiveFile("a.dat", a.size(), handle, &first) ||
        !WriteAtPosition(first, a.data(), 700))
        return 4;
    std::atomic<pid_t> otherTid{0};
    bool otherOk = false;
    std::thread other([&] {
        otherTid = pid_t(syscall(SYS_gettid));
        switch (op) {
            case CrossedOp::kCreate:
                otherOk = Create(archive, "b.dat", Content(3000, 23), 1000);
                break;
            case CrossedOp::kCreatePatch: {
                FileRef unwritten;
                otherOk = CreatePatchFile("q.dat", 100, handle, &unwritten);
                break;
            }
            case CrossedOp::kRemove:
                otherOk = RemoveFile("drop.txt", handle) == 1;
                break;
            case CrossedOp::kClosePatch:
                patch.Reset();  // never written: taken out of the archive again
                otherOk = true;
                break;
        }
    });
    while (otherTid == 0 || !WaitsOnALock(otherTid)) std::this_thread::yield();
    FileRef second;
    const bool created = CreateArchiveFile("c.dat", c.size(), handle, &second);
    const bool firstDone = WriteAtPosition(first, a.data() + 700, uint32_t(a.size() - 700));
    first.Reset();
    const bool secondDone = created && WriteAtPosition(second, c.data(), uint32_t(c.size()));
    second.Reset();
    other.join();
    const bool passed = ReleaseArchive(archive);
    if (!created || !firstDone || !secondDone) return 5;
    if (!otherOk) return 6;
    return passed ? 0 : 7;
}

// A thread that holds a half-written compressed file creates another file
// while a second thread creates, removes or discards one in the same
// archive: neither waits for the other for ever. A child process runs the
// two threads; a hang ends it at the time-out instead of hanging the run.
TEST_F(WritePass, ASecondThreadChangingTheArchiveDoesNotDeadlockAHalfWrittenFile) {
    const struct {
        const char* what;
        CrossedOp op;
    } cases[] = {{"create", CrossedOp::kCreate},
                 {"create patch", CrossedOp::kCreatePatch},
                 {"remove", CrossedOp::kRemove},
                 {"close unwritten patch", CrossedOp::kClosePatch}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Fixture(1, 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(WriteCrossed(path, c.op));
        const int pidfd = int(syscall(SYS_pidfd_open, child, 0));
        ASSERT_GE(pidfd, 0) << "pidfd_open: " << std::strerror(errno);
        pollfd ended{pidfd, POLLIN, 0};
        const int ready = poll(&ended, 1, 30000);
        close(pidfd);
        int status = 0;
        if (ready != 1) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "the two threads deadlocked (child ended after 30 s)";
            continue;
        }
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
        ASSERT_EQ(WEXITSTATUS(status), 0);
        auto expected = Old();
        expected["a.dat"] = Content(5000, 21);
        expected["c.dat"] = Content(2000, 22);
        if (c.op == CrossedOp::kCreate) expected["b.dat"] = Content(3000, 23);
        if (c.op == CrossedOp::kRemove) expected.erase("drop.txt");
        EXPECT_EQ(ReadAll(path), expected);
    }
}

}  // namespace
