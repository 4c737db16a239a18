// A legacy archive streamed from the stand-in server: its local partial file
// starts with every other block, the archive is opened through the file API's
// streaming layer and read file by file through the archive library, and the
// server is asked for exactly the blocks that were missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/legacy_log/legacy_log.h"
#include "legacy/archive/archive_test_support.h"
#include "legacy/archive/error_handlers.h"
#include "legacy/archive/file_api.h"
#include "legacy/archive/global_context.h"
#include "legacy/archive/tables.h"
#include "legacy/archive/write_pass.h"
#include "legacy/storage/partial_file.h"
#include "legacy/storage/storage_test_support.h"
#include "legacy/streaming/locality.h"
#include "legacy/streaming/manifest.h"
#include "legacy/streaming/streaming_layer.h"
#include "platform/test_root.h"
#include "tools/platform-server/platform_server.h"

namespace {

using Korvalen::Tessolm::Archive;
using Korvalen::Tessolm::Testing::ArchiveWriter;
using Korvalen::Tessolm::Testing::FixtureFile;
using System_Tessolm::FileRef;
namespace Storage = Korvalen::Storage;
namespace Streaming = Korvalen::Streaming;

// Unit in which the tests seed the local file and expect requests. A byte at offset 40000 lies in
// block 2, which covers 32768 to 49151.
constexpr uint64_t kBlock = 0x4000;
// The partial file is seeded with this tag and the manifest entry carries the same one, so both
// describe one content.
constexpr int32_t kTag = 3;

// Text with runs of zeros and some noise, so that sectors compress but not to nothing.
std::string Content(size_t n, uint32_t seed) {
    // The generator's sequence is fixed by the standard, so a given size and seed give the same
    // bytes on each run.
    std::mt19937 random(seed);
    std::string out;
    while (out.size() < n) {
        out += "entry " + std::to_string(random() % 100000) + " of the streamed data;";
        out.append(random() % 64, '\0');
    }
    // The loop stops at or past n, so the last entry is cut to give exactly n bytes; n = 0 gives
    // an empty string.
    out.resize(n);
    return out;
}

// Fixture for an archive that exists twice: whole under the server's www directory, and as a
// partial file under game. A test calls Prepare first, damages the local file or adds server
// faults next, and then opens the archive by path_. The server's log then shows which blocks the
// local copy could not supply.
class StreamedArchiveTest : public ::testing::Test {
protected:
    StreamedArchiveTest() : root_("streamed_archive"), server_(root_.str() + "/www") {
        // Both retry sleeps are process-wide hooks. Empty functions let the repair and download
        // retries run without waiting; the destructor puts them back.
        Storage::SetPartialRetrySleep([](uint32_t) {});
        Korvalen::Tessolm::SetRepairRetrySleep([](uint32_t) {});
        Korvalen::Log::SetChannelDirectory(0, root_.str().c_str());
        // A log file left open by an earlier test of this process is closed.
        if (Korvalen::Log::Lock(0)) {
            Korvalen::Log::CloseIdleFiles(true);
            Korvalen::Log::Unlock();
        }
    }

    // Builds the archive, serves it, seeds its local partial file (every
    // other block, or all of them) and installs the streaming layer.
    void Prepare(uint32_t rawChunkSize, bool everyBlock) {
        ArchiveWriter writer;
        // A test may call Prepare more than once, so the list starts empty; otherwise indices such
        // as kSectored would still fit but the archive would hold files twice.
        files_.clear();
        // Zero keeps the writer's default options, an archive without per-chunk MD5s. Any other
        // value selects version 3 with chunks of that many bytes.
        if (rawChunkSize) {
            writer.options.version = 3;
            writer.options.rawChunkSize = rawChunkSize;
        }
        // The sizes run from well below one block to several blocks, so files share blocks as well
        // as span them.
        const uint32_t sizes[] = {9000, 40000, 3000, 25000, 17000, 60000, 1200, 33000, 21000};
        for (uint32_t i = 0; i < std::size(sizes); ++i) {
            FixtureFile file{"data\\file" + std::to_string(i) + ".bin", Content(sizes[i], i + 1)};
            // Three kinds take turns: files 0, 3 and 6 set neither flag, files 1, 4 and 7 set
            // sectors, and files 2, 5 and 8 set compress. kPlain and kSectored rely on this order.
            file.sectors = i % 3 == 1;
            file.compress = i % 3 == 2;
            files_.push_back(file);
        }
        writer.files = files_;
        archive_ = writer.Build();
        // The block entries and the table position are read after Build. Entry i describes
        // files_[i], which the tests rely on when they index both with one number.
        blocks_ = writer.blocks;
        hashTablePos_ = writer.hashTablePos;
        std::filesystem::create_directories(root_.str() + "/www/cdn/data");
        std::filesystem::create_directories(root_.str() + "/game");
        Korvalen::Tessolm::Testing::WriteFile(root_.str() + "/www/cdn/data/base.rvk", archive_);
        path_ = root_.str() + "/game/base.rvk";
        // A step of 1 stores each block, so a later request can come from damage alone; a step of
        // 2 stores blocks 0, 2, 4 and so on, and leaves the odd ones to the server.
        Seed(everyBlock ? 1 : 2);

        EXPECT_TRUE(Streaming::InstallStreamingLayer());
        Streaming::ManifestInfo* manifest = Streaming::GetManifestInfo();
        Streaming::ServerItem& item = manifest->servers["cdn"];
        item.name = "cdn";
        item.location = server_.BaseUrl(server_.AddListener()) + "/cdn/";
        item.maxRetry = 2;
        // The entry is found through the id of the local path, so the archive must be opened by
        // exactly path_ to be streamed.
        Streaming::FileEntry& entry = manifest->fileEntries[manifest->fileIds.GetId(path_.c_str())];
        entry.localPath = path_;
        entry.remoteDirectory = "data/";
        entry.remoteName = "base.rvk";
        // Must equal the size the partial file was seeded with; both come from archive_.
        entry.size = int64_t(archive_.size());
        entry.contentTag = kTag;
        entry.present = true;
    }
    ~StreamedArchiveTest() override {
        // Runs while server_ and root_ still exist, since members are destroyed after this body.
        // The sector table test has already uninstalled the layer in its loop, so the call must
        // also be fine with none installed.
        Streaming::UninstallStreamingLayer();
        Storage::SetPartialRetrySleep(nullptr);
        Korvalen::Tessolm::SetRepairRetrySleep(nullptr);
    }

    // Rounds up so that a short last block counts: 40000 bytes make 3 blocks.
    uint64_t BlockCount() const { return (archive_.size() + kBlock - 1) / kBlock; }

    // The local partial file holds every `step`-th block.
    void Seed(uint64_t step) {
        // Seeding goes through the local file stack, so the blocks are written straight to disk
        // without asking the server. The stack is declared before the partial file and so outlives
        // it.
        Korvalen::File::Stack local;
        Korvalen::File::Stack::AcquireLocal(local);
        std::unique_ptr<Storage::PartialFile> partial(
            Storage::OpenPartialFile(local, path_.c_str(), archive_.size(), kTag, nullptr));
        ASSERT_TRUE(partial);
        for (uint64_t b = 0; b < BlockCount(); b += step) {
            const uint64_t at = b * kBlock;
            // The last block ends with the archive, not at a multiple of kBlock; without the
            // minimum the write would read past archive_.
            const uint64_t length = std::min<uint64_t>(kBlock, archive_.size() - at);
            ASSERT_TRUE(partial->WriteAndMark(archive_.data() + at, int64_t(at), int64_t(length)));
        }
    }

    // Whether the stored bytes of the file lie in the given blocks only.
    bool StoredIn(size_t index, const std::set<uint64_t>& blocks) const {
        const Korvalen::Tessolm::BlockEntry& e = blocks_[index];
        // An empty file needs no block, and the last-byte sum below would point before its start.
        if (e.storedSize == 0) return true;
        // Runs from the block of the first stored byte to that of the last. A file at 16000 with
        // 1000 stored bytes ends at 16999 and so needs blocks 0 and 1.
        for (uint64_t b = e.filePos / kBlock; b <= (e.filePos + e.storedSize - 1) / kBlock; ++b)
            if (!blocks.count(b)) return false;
        return true;
    }

    // The blocks the server was asked for; every request must be one whole
    // block of the archive.
    std::set<uint64_t> RequestedBlocks() {
        // A set folds repeated requests into one, so this tells which blocks were asked for;
        // RequestCounts tells how often.
        std::set<uint64_t> requested;
        for (const platform_server::LogEntry& entry : server_.Log()) {
            EXPECT_EQ(entry.path, "/cdn/data/base.rvk");
            unsigned long long first = 0, last = 0;
            EXPECT_EQ(std::sscanf(entry.range.c_str(), "bytes=%llu-%llu", &first, &last), 2)
                << entry.range;
            EXPECT_EQ(first % kBlock, 0u) << entry.range;
            // The range's end is inclusive, hence the + 1. Block 2 is asked for as
            // bytes=32768-49151, while the last block stops at the archive's end.
            EXPECT_EQ(last + 1, std::min<uint64_t>(first + kBlock, archive_.size())) << entry.range;
            requested.insert(first / kBlock);
        }
        return requested;
    }

    // Inverts one byte of the local partial file (its data lies at its own
    // offsets), leaving the block marked resident.
    void Damage(uint64_t at) {
        // Opening for both reading and writing keeps the content; output alone would truncate the
        // file.
        std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(std::streamoff(at));
        const char byte = char(file.get());
        // Reading moved the shared position one byte on, and a file stream needs a seek between a
        // read and a write.
        file.seekp(std::streamoff(at));
        // Inverting all bits guarantees a different value, whatever the byte was.
        file.put(char(~byte));
    }

    // Closes the idle log files under the log's lock before reading, so that the text written so
    // far is in the file. If no repair has been logged, the result is an empty string.
    std::string RepairLog() {
        if (Korvalen::Log::Lock(0)) {
            Korvalen::Log::CloseIdleFiles(true);
            Korvalen::Log::Unlock();
        }
        std::ifstream in(root_.str() + "/Logs/repair-on-demand.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // How often each block was asked for.
    std::map<uint64_t, int> RequestCounts() {
        std::map<uint64_t, int> counts;
        for (const platform_server::LogEntry& entry : server_.Log()) {
            unsigned long long first = 0;
            // Parses the start of the range only, which is enough to name the block because
            // RequestedBlocks checks the alignment elsewhere.
            if (std::sscanf(entry.range.c_str(), "bytes=%llu-", &first) == 1)
                ++counts[first / kBlock];
        }
        return counts;
    }

    // The length must be at least 1, as the last byte sets the last block. 16 bytes at 16380 end
    // at 16395 and give blocks 0 and 1.
    std::set<uint64_t> BlocksOf(uint64_t at, uint64_t length) const {
        std::set<uint64_t> blocks;
        for (uint64_t b = at / kBlock; b <= (at + length - 1) / kBlock; ++b) blocks.insert(b);
        return blocks;
    }

    // Reads a file in one call and answers its bytes, or a marker naming the step that failed.
    // Fixture contents begin with "entry ", so a marker cannot pass for data, and a comparison
    // prints the cause.
    std::string ReadWhole(Archive* archive, const std::string& name) {
        FileRef file;
        if (Korvalen::Tessolm::SFileOpenFileEx(nullptr, archive->handle, name.c_str(), 0, &file) !=
            1)
            return "<not opened>";
        std::string out(Korvalen::Tessolm::GetFileSize(file), '\0');
        uint32_t read = 0;
        if (!out.empty() &&
            !Korvalen::Tessolm::SFileReadFile(file, out.data(), uint32_t(out.size()), &read))
            return "<not read>";
        // Cuts the buffer to what was really read, so a short read shows up as a mismatch instead
        // of trailing zeros.
        out.resize(read);
        return out;
    }

    // Declared before server_, whose constructor argument is built from this path.
    platform::ScopedTestRoot root_;
    platform_server::Server server_;
    std::vector<FixtureFile> files_;
    std::vector<Korvalen::Tessolm::BlockEntry> blocks_;
    // The right bytes, as built and as served. Tests that need a damaged archive change a copy, so
    // this stays the reference.
    std::string archive_;
    std::string path_;
    uint64_t hashTablePos_ = 0;
};

TEST_F(StreamedArchiveTest, ReadsEveryFileFetchingOnlyTheMissingBlocks) {
    Prepare(0, false);
    Archive* archive = Korvalen::Tessolm::OpenArchive(path_.c_str(), 0);
    ASSERT_NE(archive, nullptr);
    Korvalen::File::FileRecord* base = archive->archiveFile->baseFile;
    Storage::StorageUnit* unit = Streaming::StreamedUnit(base);
    // A unit here shows that the archive was opened through the streaming layer; the residency
    // checks below ask it directly.
    ASSERT_NE(unit, nullptr);

    // With the tables loaded and written out, the locality helpers see the
    // seeded blocks and the fetched ones, nothing else.
    ASSERT_TRUE(Korvalen::Tessolm::InitializeTables(archive));
    // Fetched blocks are written to disk by another thread, so the residency answers are stable
    // only after this wait.
    Storage::Testing::AwaitQueuedWrites(unit);
    // Loading the tables may already have fetched odd blocks; these join the seeded even ones.
    std::set<uint64_t> resident = RequestedBlocks();
    for (uint64_t b = 0; b < BlockCount(); b += 2) resident.insert(b);
    std::set<int> answers;
    for (size_t i = 0; i < files_.size(); ++i) {
        const int expected = StoredIn(i, resident) ? 1 : 0;
        EXPECT_EQ(Streaming::IsArchivedFileLocal(files_[i].name.c_str(),
                                                 System_Tessolm::HandleValue(archive->handle)),
                  expected)
            << files_[i].name;
        answers.insert(expected);
    }
    // Both answers must occur, or a helper that returned a constant could pass the loop.
    EXPECT_EQ(answers, (std::set<int>{0, 1}));

    for (const FixtureFile& f : files_) EXPECT_EQ(ReadWhole(archive, f.name), f.data) << f.name;

    std::set<uint64_t> missing;
    for (uint64_t b = 1; b < BlockCount(); b += 2) missing.insert(b);
    // Equality works both ways: it fails if a seeded block is asked for again and if a missing one
    // was not asked for.
    EXPECT_EQ(RequestedBlocks(), missing);

    // Once the tracker's thread has written them, every block is local.
    Storage::Testing::AwaitQueuedWrites(unit);
    EXPECT_TRUE(unit->IsResident(0, int64_t(archive_.size())));
    for (const FixtureFile& f : files_) {
        // The reference ends with each round, so no file is still held when the archive is
        // released.
        FileRef file;
        ASSERT_EQ(
            Korvalen::Tessolm::SFileOpenFileEx(nullptr, archive->handle, f.name.c_str(), 0, &file),
            1);
        EXPECT_EQ(Streaming::IsFileLocal(file), 1) << f.name;
    }
    Korvalen::Tessolm::ReleaseArchive(archive);

    // Opened again, the archive is read from the local disk alone.
    server_.ClearLog();
    archive = Korvalen::Tessolm::OpenArchive(path_.c_str(), 0);
    ASSERT_NE(archive, nullptr);
    for (const FixtureFile& f : files_) EXPECT_EQ(ReadWhole(archive, f.name), f.data) << f.name;
    EXPECT_TRUE(server_.Log().empty());
    Korvalen::Tessolm::ReleaseArchive(archive);
}

// A file stored as it is (25000 bytes) and one in compressed sectors.
constexpr size_t kPlain = 3;
constexpr size_t kSectored = 1;
// Byte 5000 of a file lies in chunk 1, which covers 4096 to 8191, so damage there spares chunk 0.
constexpr uint32_t kChunk = 4096;

TEST_F(StreamedArchiveTest, DamagedChunkIsFetchedAgainAndKept) {
    Prepare(kChunk, true);
    const Korvalen::Tessolm::BlockEntry& e = blocks_[kPlain];
    const uint64_t at = e.filePos + 5000;                  // chunk 1
    // The MD5s follow the stored bytes at 16 bytes each, so the one for chunk 1 starts 16 bytes
    // after them.
    const uint64_t md5At = e.filePos + e.storedSize + 16;  // its MD5
    Damage(at);
    Archive* archive = Korvalen::Tessolm::OpenArchive(path_.c_str(), 0);
    ASSERT_NE(archive, nullptr);
    Storage::StorageUnit* unit = Streaming::StreamedUnit(archive->archiveFile->baseFile);
    ASSERT_NE(unit, nullptr);

    EXPECT_EQ(ReadWhole(archive, files_[kPlain].name), files_[kPlain].data);
    // The chunk's block and its MD5's block, fetched once each (or twice when
    // they are one block), and nothing else.
    std::map<uint64_t, int> expected{{at / kBlock, 1}};
    ++expected[md5At / kBlock];
    EXPECT_EQ(RequestCounts(), expected);
    const std::string log = RepairLog();
    const std::string file = path_ + " # " + files_[kPlain].name;
    // The offsets have two bases. Marking remote uses the position in the archive, filePos + 4096,
    // while the re-read lines count from the file's start: 4096 for the chunk and storedSize + 16
    // for its MD5.
    for (const std::string& line :
         {"Detected corruption in " + file + " for MD5 block #1, amount = 4096\n",
          "Succeeded to mark data (file = " + file +
              ", offset = " + std::to_string(at - 5000 + 4096) + ", length = 4096) remote \n",
          "Succeeded to re-read data (file = " + file + ", offset = 4096, length = 4096)\n",
          "Succeeded to re-read MD5 (file = " + file +
              ", offset = " + std::to_string(e.storedSize + 16) + ", length = 16)\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

    // Written back by the tracker, the right bytes are read from the disk alone.
    Storage::Testing::AwaitQueuedWrites(unit);
    // The unit belongs to the open archive, so the wait for its writes comes before the release.
    Korvalen::Tessolm::ReleaseArchive(archive);
    server_.ClearLog();
    archive = Korvalen::Tessolm::OpenArchive(path_.c_str(), 0);
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(ReadWhole(archive, files_[kPlain].name), files_[kPlain].data);
    EXPECT_TRUE(server_.Log().empty());
    Korvalen::Tessolm::ReleaseArchive(archive);
}

TEST_F(StreamedArchiveTest, DamagedTableIsFetchedAgainUntilItsMD5Matches) {
    Prepare(kChunk, true);
    Damage(hashTablePos_ + 3);
    Archive* archive = Korvalen::Tessolm::OpenArchive(path_.c_str(), 0);
    ASSERT_NE(archive, nullptr);
    ASSERT_TRUE(Korvalen::Tessolm::InitializeTables(archive));
    // Counts are dropped here because the repair may read the table more than once before it
    // matches.
    std::set<uint64_t> requested;
    for (const auto& [block, count] : RequestCounts()) requested.insert(block);
    // The table's 256 bytes fill one block, or two where they cross a boundary; no other block may
    // be requested.
    EXPECT_EQ(requested, BlocksOf(hashTablePos_, 16 * 16));
    for (const FixtureFile& f : files_) EXPECT_EQ(ReadWhole(archive, f.name), f.data) << f.name;
    const std::string log = RepairLog();
    EXPECT_NE(log.find("Detected Tessolm B/H table error: file = " + path_ +
                       ", offset = " + std::to_string(hashTablePos_)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Successfully re-read and verify the bad section: file = " + path_),
              std::string::npos)
        << log;
    Korvalen::Tessolm::ReleaseArchive(archive);
}

TEST_F(StreamedArchiveTest, DamagedSectorTableIsRepairedByFetchingTheFileAgain) {
    // A table whose first offset points past the stored bytes (it fails its
    // check), and one whose second offset moved a little (it passes, but the
    // first sectors fail to decode).
    for (const uint64_t damaged : {3u, 4u}) {
        SCOPED_TRACE(damaged);
        // Without per-chunk MD5s, the damage can show only through the sector table itself or
        // through sectors that fail to decode.
        Prepare(0, true);
        const Korvalen::Tessolm::BlockEntry& entry = blocks_[kSectored];
        // The table starts with the file's stored bytes and holds little-endian 32-bit offsets.
        // Byte 3 is the top byte of the first, so inverting its 0x00 gives a huge offset; byte 4
        // is the lowest of the second, which shifts it by at most 255.
        Damage(entry.filePos + damaged);
        Archive* archive = Korvalen::Tessolm::OpenArchive(path_.c_str(), 0);
        ASSERT_NE(archive, nullptr);
        EXPECT_EQ(ReadWhole(archive, files_[kSectored].name), files_[kSectored].data);
        std::set<uint64_t> requested;
        for (const auto& [block, count] : RequestCounts()) requested.insert(block);
        // The repair covers the file's whole stored range, not just the block with the damaged
        // table.
        EXPECT_EQ(requested, BlocksOf(entry.filePos, entry.storedSize));
        EXPECT_NE(RepairLog().find("Repair of " + files_[kSectored].name + ": success, " +
                                   std::to_string(entry.filePos) + ", " +
                                   std::to_string(entry.storedSize)),
                  std::string::npos);
        Korvalen::Tessolm::ReleaseArchive(archive);
        // Leaves a clean start for the next round: no layer, an empty log and no partial file, so
        // that Prepare seeds a new one. The archive is released first because it uses both the
        // layer and the file.
        Streaming::UninstallStreamingLayer();
        server_.ClearLog();
        std::filesystem::remove_all(root_.str() + "/game");
    }
}

TEST_F(StreamedArchiveTest, CorruptServerFailsTheRepairAndNothingWrongIsKept) {
    Prepare(kChunk, true);
    const Korvalen::Tessolm::BlockEntry& e = blocks_[kPlain];
    const uint64_t at = e.filePos + 5000;
    Damage(at);
    platform_server::Fault corrupt;
    corrupt.kind = platform_server::FaultKind::Corrupt;
    // The server spoils the very byte that is damaged locally, so a chunk fetched again still
    // fails its MD5.
    corrupt.offset = at;
    corrupt.length = 1;
    server_.AddFault(corrupt);
    Archive* archive = Korvalen::Tessolm::OpenArchive(path_.c_str(), 0);
    ASSERT_NE(archive, nullptr);
    Storage::StorageUnit* unit = Streaming::StreamedUnit(archive->archiveFile->baseFile);
    ASSERT_NE(unit, nullptr);

    EXPECT_EQ(ReadWhole(archive, files_[kPlain].name), "<not read>");
    // Every repair fetched the chunk again; none is kept as local.
    EXPECT_GE(RequestCounts()[at / kBlock], 3);
    Storage::Testing::AwaitQueuedWrites(unit);
    // If the block stayed resident, later reads would take the wrong bytes from disk and not ask
    // the server again.
    EXPECT_FALSE(unit->IsResident(int64_t(at), 1));
    // Once the server answers right, the file reads back its bytes.
    server_.ClearFaults();
    // The same open archive recovers, so a failed repair leaves no lasting error on the file.
    EXPECT_EQ(ReadWhole(archive, files_[kPlain].name), files_[kPlain].data);
    Storage::Testing::AwaitQueuedWrites(unit);
    EXPECT_TRUE(unit->IsResident(int64_t(at), 1));
    Korvalen::Tessolm::ReleaseArchive(archive);
}

TEST_F(StreamedArchiveTest, ArchiveWithoutStreamingStorageRefusesRepair) {
    Prepare(kChunk, true);
    const Korvalen::Tessolm::BlockEntry& e = blocks_[kPlain];
    // These two copies lie at paths without a manifest entry, so they are opened without streaming
    // storage although the layer is installed.
    const std::string chunkDamaged = root_.str() + "/chunk.rvk";
    const std::string tableDamaged = root_.str() + "/table.rvk";
    std::string bytes = archive_;
    bytes[e.filePos + 5000] = char(~bytes[e.filePos + 5000]);
    Korvalen::Tessolm::Testing::WriteFile(chunkDamaged, bytes);
    // Starts again from the right bytes, so that each copy has one damaged place and each failure
    // has one cause.
    bytes = archive_;
    bytes[hashTablePos_ + 3] = char(~bytes[hashTablePos_ + 3]);
    Korvalen::Tessolm::Testing::WriteFile(tableDamaged, bytes);

    Archive* archive = Korvalen::Tessolm::OpenArchive(tableDamaged.c_str(), 0);
    ASSERT_NE(archive, nullptr);
    EXPECT_FALSE(Korvalen::Tessolm::InitializeTables(archive));
    Korvalen::Tessolm::ReleaseArchive(archive);

    archive = Korvalen::Tessolm::OpenArchive(chunkDamaged.c_str(), 0);
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(ReadWhole(archive, files_[kPlain].name), "<not read>");
    // The failed repair neither removes the file from the archive nor keeps others from being
    // read.
    EXPECT_TRUE(Korvalen::Tessolm::FileExists(files_[kPlain].name.c_str(), archive->handle));
    EXPECT_EQ(ReadWhole(archive, files_[0].name), files_[0].data);
    Korvalen::Tessolm::ReleaseArchive(archive);

    const std::string log = RepairLog();
    EXPECT_NE(log.find("Could not repair because the storage file (\"" + tableDamaged +
                       "\") is readonly.\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Detected corruption in " + chunkDamaged + " # " + files_[kPlain].name +
                       " for MD5 block #1"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Succeeded"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to delete " + chunkDamaged + " # " + files_[kPlain].name),
              std::string::npos)
        << log;
    // The server holds the right bytes all along, yet a file that is not streamed must not lead to
    // a request.
    EXPECT_TRUE(server_.Log().empty());
}

// Repair of a section: what a repairing handler does when the sector table
// of a streamed archive without per-chunk MD5s cannot be read.
TEST_F(StreamedArchiveTest, SectionRepairReadsTheSectionAgainOrReportsTheFailure) {
    Prepare(0, true);
    const Korvalen::Tessolm::BlockEntry& e = blocks_[kSectored];
    Damage(e.filePos + 3);
    Archive* archive = Korvalen::Tessolm::OpenArchive(path_.c_str(), 0);
    ASSERT_NE(archive, nullptr);
    FileRef file;
    ASSERT_EQ(Korvalen::Tessolm::SFileOpenFileEx(nullptr, archive->handle,
                                                 files_[kSectored].name.c_str(), 0, &file),
              1);
    // The hook's lambda captures nothing and so can reach only static storage. The list is cleared
    // because it survives a repeated run of the test.
    static std::vector<std::string> reasons;
    reasons.clear();
    Korvalen::Tessolm::GetRepairHooks().failed =
        [](const char*, uint64_t, uint64_t, const char* reason) { reasons.push_back(reason); };
    Korvalen::Tessolm::RvkRepairOnDemandErrorHandler handler;
    // Filled with zeros, so the comparison below shows that the handler itself wrote the section.
    std::string table(64, '\0');
    // The offset counts from the file's start in the archive: 0 with length 64 means the 64 bytes
    // at e.filePos.
    ASSERT_TRUE(handler.HandleInitSectorTableError(file.get(), table.data(), 0, 64));
    EXPECT_EQ(table, archive_.substr(e.filePos, 64));
    std::set<uint64_t> requested;
    for (const auto& [block, count] : RequestCounts()) requested.insert(block);
    // Unlike the repair during a read, this one fetches just the blocks of the section.
    EXPECT_EQ(requested, BlocksOf(e.filePos, 64));

    // A server that fails: three reads, then the failure is reported.
    platform_server::Fault down;
    down.status = 503;
    server_.AddFault(down);
    // The section has just been repaired, so the failure shows that the handler asks the server
    // again and does not settle for the local copy.
    EXPECT_FALSE(handler.HandleInitSectorTableError(file.get(), table.data(), 0, 64));
    // The three failed reads lead to a single report, made once the attempts are used up.
    EXPECT_EQ(reasons, std::vector<std::string>{"read_error"});
    const std::string log = RepairLog();
    size_t failures = 0;
    for (size_t at = log.find("Failed to re-read the bad section"); at != std::string::npos;
         at = log.find("Failed to re-read the bad section", at + 1))
        ++failures;
    EXPECT_EQ(failures, 3u);
    EXPECT_NE(log.find("Successfully re-read the bad section: file = " + path_ + " # " +
                       files_[kSectored].name + ", offset = 0, length = 64\n"),
              std::string::npos)
        << log;
    // The hook is process-wide and must not stay set for later tests.
    Korvalen::Tessolm::GetRepairHooks().failed = nullptr;
    // The file reference is given up before the archive it belongs to.
    file.Reset();
    Korvalen::Tessolm::ReleaseArchive(archive);
}

}  // namespace
