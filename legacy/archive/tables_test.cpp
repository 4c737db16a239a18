/*
 * Builds small archives with a writer, writes them to disk, at times alters bytes first, and
 * checks what the header, table, attribute, listfile and name lookup code makes of them. The usual
 * path runs from a set of files through the built bytes to a file, which is opened, has its tables
 * loaded and is then queried by name or block index. The writer keeps the header, positions and
 * block entries it produced, and the tests use them both as expected values and to find the bytes
 * to damage. Opening and table loading are separate steps, so a test can change the archive record
 * in between. An archive that was opened must be released by the test, including after a failed
 * load.
 */
#include "legacy/archive/tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "legacy/archive/archive_test_support.h"
#include "legacy/archive/compact_tables.h"
#include "legacy/archive/global_context.h"
#include "legacy/archive/write_pass.h"
#include "platform/test_root.h"

namespace {

using namespace Korvalen::Tessolm;
using Korvalen::Tessolm::Testing::ArchiveWriter;
using Korvalen::Tessolm::Testing::FixtureFile;
using Korvalen::Tessolm::Testing::OpenFixture;

// Repeats one line until there are at least n characters, then cuts to exactly n, so the last line
// may be broken off. The repetition makes the text easy to compress, and the seed keeps the
// contents of two files apart.
std::string Text(size_t n, char seed) {
    std::string out;
    while (out.size() < n) out += std::string("line of text ") + seed + " with some words\n";
    out.resize(n);
    return out;
}

// The order matters: a file's place in this list is its block index in the built archive. Tests
// rely on block 1 being the packed text and block 2 the one with a file time, 1234567. The last
// file is empty, which covers content of size zero.
std::vector<FixtureFile> SampleFiles() {
    return {{"data/plain.txt", Text(3000, 'a')},
            {"data/packed.txt", Text(9000, 'b'), true},
            {"Sound\\Voice.wav", std::string(700, '\x01'), false, 0, 0, 0, 1234567},
            {"empty.bin", ""}};
}

// Keeps what the tests share: a directory for the archives, a counter for their names and the
// messages of the latest load. The framework makes a new object for each test, so none of this
// carries over from one test to the next.
class Tables : public ::testing::Test {
protected:
    std::string Write(ArchiveWriter& writer) {
        // The counter gives each archive of a test its own file, so writing a second one does not
        // replace one that is still in use.
        const std::string path = root_.str() + "/archive" + std::to_string(count_++) + ".rvk";
        Korvalen::Tessolm::Testing::WriteFile(path, writer.Build());
        return path;
    }
    // Opens the archive and loads its tables; stderr is collected in printed_.
    Archive* Load(const std::string& path, uint32_t flags, bool* ok) {
        Archive* archive = OpenFixture(path, flags);
        EXPECT_NE(archive, nullptr);
        // Leaves before the capture starts, so `ok` and printed_ keep their former values when the
        // archive cannot be opened.
        if (!archive) return nullptr;
        ::testing::internal::CaptureStderr();
        *ok = InitializeTables(archive);
        printed_ = ::testing::internal::GetCapturedStderr();
        return archive;
    }
    // An archive of the files alone (no listfile, no attributes) with a hash
    // table of `hashCount` slots, its tables loaded; null when they do not load.
    Archive* LoadBare(std::vector<FixtureFile> files, uint32_t hashCount) {
        ArchiveWriter writer;
        writer.files = std::move(files);
        writer.options.listfile = false;
        writer.options.attributeFlags = 0;
        writer.options.hashCount = hashCount;
        bool ok = false;
        Archive* archive = Load(Write(writer), 0, &ok);
        if (archive && !ok) {
            // The caller gets null and has nothing to release, so the archive is released here.
            ReleaseArchive(archive);
            return nullptr;
        }
        return archive;
    }
    static std::string ReadAll(Archive* archive, const char* name) {
        std::vector<uint8_t> bytes;
        // A failed read gives the same text as a missing file. A test that expects "<missing>"
        // therefore shows that no content came back, not which of the two results caused it.
        if (ReadArchiveFile(archive, name, &bytes) != kReadFound) return "<missing>";
        return std::string(bytes.begin(), bytes.end());
    }

    platform::ScopedTestRoot root_{"legacy_tables"};
    std::string printed_;
    int count_ = 0;
};

TEST(ArchiveHeader, SizesAndFieldsOfEachVersion) {
    // The two lists run in parallel. Version 9 stands for a version beyond the known ones: it gets
    // the 68-byte layout of version 2, so its compact table position survives but its raw chunk
    // size does not.
    const uint32_t sizes[] = {32, 44, 68, 208, 68};
    const uint16_t versions[] = {0, 1, 2, 3, 9};
    for (int i = 0; i < 5; ++i) {
        ArchiveHeader h;
        h.formatVersion = versions[i];
        // A shift of 3 must come back as a sector size of 4096, which is 512 << 3.
        h.sectorSizeShift = 3;
        h.hashTablePos = 0x1234;
        h.blockTableCount = 77;
        h.hiBlockTablePos = 0x99;
        h.betTablePos = 0x55;
        h.rawChunkSize = 4096;
        uint8_t image[kMaxHeaderSize];
        ASSERT_EQ(h.Encode(image), sizes[i]);
        EXPECT_EQ(Load32(image + 4), sizes[i]);
        ArchiveHeader back;
        ASSERT_TRUE(ArchiveHeader::Decode(image, sizes[i], &back)) << versions[i];
        EXPECT_EQ(back.SectorSize(), 4096u);
        EXPECT_EQ(back.hashTablePos, 0x1234u);
        EXPECT_EQ(back.blockTableCount, 77u);
        // A field that the version's layout does not hold must decode as zero, not as a leftover
        // value. For version 0 the hi-block position is lost, while version 1 brings 0x99 back.
        EXPECT_EQ(back.hiBlockTablePos, versions[i] >= 1 ? 0x99u : 0u);
        EXPECT_EQ(back.betTablePos, versions[i] >= 2 ? 0x55u : 0u);
        EXPECT_EQ(back.rawChunkSize, versions[i] == 3 ? 4096u : 0u);
        // One byte less than the header's own size must be refused, or decoding would read past
        // the end of the input.
        EXPECT_FALSE(ArchiveHeader::Decode(image, sizes[i] - 1, &back));
        if (versions[i] == 3) {
            // The last 16 bytes are the MD5 of the first 192.
            image[100] ^= 1;
            EXPECT_FALSE(ArchiveHeader::Decode(image, sizes[i], &back));
        }
    }
    // The signature is right but the other bytes are zero, including the header size at offset 4.
    // The buffer is long enough, so its length is not what makes this header fail.
    uint8_t image[kMaxHeaderSize] = {'R', 'V', 'K', 0x1B};
    ArchiveHeader back;
    EXPECT_FALSE(ArchiveHeader::Decode(image, sizeof(image), &back));
}

TEST_F(Tables, EveryVersionAndTableFormLoads) {
    // One combination of format version and table form. The raw chunk size is set just for version
    // 3, whose header is the one that stores it.
    struct Case {
        uint16_t version;
        bool compressTables;
        bool hiBlock;
        uint32_t rawChunk;
    };
    const Case cases[] = {{0, false, false, 0}, {0, true, false, 0}, {1, false, true, 0},
                          {1, true, true, 0},   {2, true, false, 0}, {3, false, true, 4096},
                          {3, true, false, 512}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << " compressed "
                                        << c.compressTables << " hi " << c.hiBlock);
        ArchiveWriter writer;
        writer.files = SampleFiles();
        writer.options.version = c.version;
        writer.options.compressTables = c.compressTables;
        writer.options.hiBlockTable = c.hiBlock;
        writer.options.rawChunkSize = c.rawChunk;
        bool ok = false;
        Archive* archive = Load(Write(writer), 0, &ok);
        ASSERT_TRUE(ok) << printed_;
        EXPECT_EQ(printed_, "");
        EXPECT_EQ(archive->tablesCompressed, c.compressTables ? 1 : 0);
        // 7 is 1 + 2 + 4, the flags for the CRC, time and MD5 blocks. The delta bits, flag 8, are
        // absent.
        EXPECT_EQ(archive->attributesPresent, 7u);
        for (size_t i = 0; i < writer.files.size(); ++i) {
            const FixtureFile& f = writer.files[i];
            EXPECT_EQ(ReadAll(archive, f.name.c_str()), f.data) << f.name;
            const int64_t block = LookupBlockIndex(archive, f.name.c_str());
            // Hash slots depend on the names, but block entries keep the order of the files. The
            // comparisons with writer.blocks[i] below need this, so a mismatch ends the test here.
            ASSERT_EQ(block, int64_t(i));
            BlockEntry e;
            ASSERT_TRUE(GetBlockEntry(archive, uint32_t(block), &e));
            EXPECT_EQ(e.filePos, writer.blocks[i].filePos);
            EXPECT_EQ(e.storedSize, writer.blocks[i].storedSize);
            EXPECT_EQ(e.flags, writer.blocks[i].flags);
            // The checksums cover the file's content as it is read, not its stored bytes, which
            // differ for the packed file.
            EXPECT_EQ(e.crc32, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(f.data.data()),
                                              uInt(f.data.size()))));
            uint8_t md5[16];
            Korvalen::Hash::MD5(md5, f.data.data(), f.data.size());
            EXPECT_EQ(std::memcmp(e.md5, md5, 16), 0);
            EXPECT_EQ(e.fileTime, f.fileTime);
        }
        // Names are matched without regard to case.
        EXPECT_EQ(ReadAll(archive, "DATA/PLAIN.TXT"), writer.files[0].data);
        EXPECT_EQ(ReadAll(archive, "no such file"), "<missing>");
        EXPECT_TRUE(InitializeTables(archive));  // once loaded, at once
        ReleaseArchive(archive);
    }
}

TEST_F(Tables, HiBlockTableSuppliesHighPositionBits) {
    ArchiveWriter writer;
    writer.files = SampleFiles();
    writer.options.hiBlockTable = true;
    std::string bytes = writer.Build();
    // Bits 32 to 47 of block 1's position.
    const size_t hi = size_t(writer.header.hiBlockTablePos);
    // The table holds 16 bits for each block, low byte first, so block 1 starts at offset 2.
    // Writing 2 there adds 2 << 32, which is 8 GiB, to that block's position.
    bytes[hi + 2] = 0x02;
    const std::string path = root_.str() + "/hi.rvk";
    Korvalen::Tessolm::Testing::WriteFile(path, bytes);
    bool ok = false;
    Archive* archive = Load(path, 0, &ok);
    // The load itself succeeds with such a position. It is the later read of the file that finds
    // it out of range.
    ASSERT_TRUE(ok);
    BlockEntry e;
    ASSERT_TRUE(GetBlockEntry(archive, 1, &e));
    EXPECT_EQ(e.filePos, (uint64_t(2) << 32) | writer.blocks[1].filePos);
    // A file said to lie beyond the archive is not read.
    EXPECT_EQ(ReadAll(archive, "data/packed.txt"), "<missing>");
    ReleaseArchive(archive);
}

TEST_F(Tables, CompactTablesFromDiskOrBuiltFromClassicTables) {
    // On disk (version 3), with CRC and MD5 kept but no times.
    ArchiveWriter onDisk;
    onDisk.files = SampleFiles();
    onDisk.options.version = 3;
    onDisk.options.compactTables = true;
    onDisk.options.compressTables = true;
    onDisk.options.rawChunkSize = 1024;
    bool ok = false;
    // The keep flags name the attributes that stay available beside compact tables. The CRC is
    // asked for and checked below; the time is left out and must read as zero.
    Archive* archive =
        Load(Write(onDisk), kArchiveCompactTables | kArchiveKeepCRC | kArchiveKeepMD5, &ok);
    ASSERT_TRUE(ok) << printed_;
    ASSERT_TRUE(archive->hetTable && archive->betTable);
    // With compact tables in use the classic entries are emptied, so lookups and block entries
    // must come from the compact ones.
    EXPECT_TRUE(archive->hashEntries.empty());
    EXPECT_TRUE(archive->blockEntries.empty());
    for (const FixtureFile& f : onDisk.files) EXPECT_EQ(ReadAll(archive, f.name.c_str()), f.data);
    BlockEntry e;
    ASSERT_TRUE(GetBlockEntry(archive, 2, &e));
    EXPECT_EQ(e.crc32,
              uint32_t(crc32(0, reinterpret_cast<const Bytef*>(onDisk.files[2].data.data()),
                             uInt(onDisk.files[2].data.size()))));
    EXPECT_EQ(e.fileTime, 0u);  // times are not kept
    ReleaseArchive(archive);

    // Built in memory from classic tables of a version-1 archive.
    ArchiveWriter classic;
    classic.files = SampleFiles();
    const std::string path = Write(classic);
    // The same flag as above, but these tables must be built from the classic ones. The names come
    // from the listfile, since the classic hash table stores hashes of names rather than the
    // names.
    archive = Load(path, kArchiveCompactTables | kArchiveKeepTime, &ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(archive->hetTable && archive->betTable);
    EXPECT_TRUE(archive->hashEntries.empty());
    for (const FixtureFile& f : classic.files) EXPECT_EQ(ReadAll(archive, f.name.c_str()), f.data);
    // Block 2 is the sample file that has a time, so this shows that the time was carried over
    // from "(attributes)".
    ASSERT_TRUE(GetBlockEntry(archive, 2, &e));
    EXPECT_EQ(e.fileTime, 1234567u);
    ReleaseArchive(archive);

    // Open for writing: the classic tables stay.
    archive = Load(path, kArchiveCompactTables | kArchiveWritable, &ok);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(archive->hetTable);
    EXPECT_FALSE(archive->hashEntries.empty());
    ReleaseArchive(archive);

    // A listed name the archive lacks keeps the classic tables; a missing
    // "(signature)" does not.
    ArchiveWriter unknown;
    unknown.files = SampleFiles();
    // Puts a name into the listfile without storing such a file. Files that do exist must stay
    // readable through the classic tables.
    unknown.options.extraListed = {"not/stored.txt"};
    archive = Load(Write(unknown), kArchiveCompactTables, &ok);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(archive->hetTable);
    EXPECT_EQ(ReadAll(archive, "data/plain.txt"), unknown.files[0].data);
    ReleaseArchive(archive);

    // No listfile: an empty hash-entry table, nothing found by name.
    ArchiveWriter unlisted;
    unlisted.files = SampleFiles();
    // Without names there is nothing to enter under a hash, so the compact tables exist but find
    // no file. The stored files can then be reached by block index alone.
    unlisted.options.listfile = false;
    archive = Load(Write(unlisted), kArchiveCompactTables, &ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(archive->hetTable);
    EXPECT_TRUE(archive->hashEntries.empty());
    EXPECT_EQ(ReadAll(archive, "data/plain.txt"), "<missing>");
    ReleaseArchive(archive);

    // A damaged compact table falls back to the classic ones.
    ArchiveWriter damaged;
    damaged.files = SampleFiles();
    damaged.options.version = 2;
    damaged.options.compactTables = true;
    std::string bytes = damaged.Build();
    // Overwrites the first byte of the stored table so that it is no longer recognised. The
    // listfile is present, which is what lets a replacement be built with names that can be found.
    bytes[size_t(damaged.header.hetTablePos)] = 'X';
    const std::string damagedPath = root_.str() + "/damaged.rvk";
    Korvalen::Tessolm::Testing::WriteFile(damagedPath, bytes);
    archive = Load(damagedPath, kArchiveCompactTables, &ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(archive->hetTable);  // rebuilt from the classic tables
    EXPECT_EQ(ReadAll(archive, "data/packed.txt"), damaged.files[1].data);
    ReleaseArchive(archive);
}

// A version-1 header keeps only the low 32 bits of the archive size: an
// archive beyond 4 GiB (its tables moved there in a sparse file) opens with
// the file's end as its own.
TEST_F(Tables, AVersionOneArchiveBeyondFourGiBOpensToItsFileEnd) {
    ArchiveWriter writer;
    writer.files = SampleFiles();
    writer.options.version = 1;
    writer.options.hiBlockTable = true;
    std::string bytes = writer.Build();
    const uint64_t tables = writer.hashTablePos;
    // The bytes from the hash table to the end are cut off as one piece. File data lies before
    // them and stays where it is, so the block entries need no change.
    const std::string tail = bytes.substr(size_t(tables));
    bytes.resize(size_t(tables));
    const uint64_t moved = (uint64_t(1) << 32) + 4096;
    ArchiveHeader h = writer.header;
    const uint64_t hashPos = moved;
    // The tables move together, so the block table keeps its distance from the hash table, as does
    // the hi-block table below.
    const uint64_t blockPos = moved + (h.BlockTablePosition() - tables);
    // Positions are split into a low 32-bit and a high 16-bit part. The hash table's new position,
    // 0x100001000, becomes low 0x1000 and high 1.
    h.hashTablePos = uint32_t(hashPos);
    h.hashTablePosHigh = uint16_t(hashPos >> 32);
    h.blockTablePos = uint32_t(blockPos);
    h.blockTablePosHigh = uint16_t(blockPos >> 32);
    h.hiBlockTablePos = moved + (h.hiBlockTablePos - tables);
    // The cast drops the 4 GiB, leaving 4096 plus the tail's size. Taken literally, this size
    // would end the archive far before its tables, so the real end must come from the file.
    h.archiveSize32 = uint32_t(moved + tail.size());
    uint8_t image[kMaxHeaderSize];
    // Encode runs twice, in no fixed order, but both calls write the same image and return the
    // same length. Both are done before the replacement starts.
    bytes.replace(0, h.Encode(image), reinterpret_cast<const char*>(image), h.Encode(image));
    const std::string path = root_.str() + "/beyond4g.rvk";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        // Seeking past the end and writing there leaves a gap that reads as zeros. On file systems
        // with sparse files it takes up no disk space.
        out.seekp(std::streamoff(moved));
        out << tail;
    }
    // The stream was closed at the end of its block, so the whole tail is on disk when the size is
    // taken.
    ASSERT_EQ(std::filesystem::file_size(path), moved + tail.size());
    Archive* archive = OpenArchive(path.c_str(), 0);
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(archive->archiveEnd, moved + tail.size());
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(InitializeTables(archive));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    for (const FixtureFile& f : writer.files) EXPECT_EQ(ReadAll(archive, f.name.c_str()), f.data);
    ReleaseArchive(archive);
}

TEST_F(Tables, DamagedTablesRefuseTheArchiveAndLeaveItEmpty) {
    // One way to spoil a good archive, with the one message it must cause. `damage` gets the
    // writer too, because its positions and entries still describe the undamaged layout.
    struct Case {
        const char* what;
        uint16_t version;
        bool compress;
        std::function<void(ArchiveWriter&, std::string&)> damage;
        const char* message;
    };
    // Decodes the header, lets the caller change fields and writes it back in place. The assertion
    // leaves just this lambda when it fails, so the bytes would then stay undamaged and the case
    // would fail at its later checks.
    auto header = [](std::string& bytes, const std::function<void(ArchiveHeader&)>& change) {
        ArchiveHeader h;
        ASSERT_TRUE(ArchiveHeader::Decode(reinterpret_cast<const uint8_t*>(bytes.data()),
                                          bytes.size(), &h));
        change(h);
        uint8_t image[kMaxHeaderSize];
        const size_t n = h.Encode(image);
        bytes.replace(0, n, reinterpret_cast<const char*>(image), n);
    };
    // Re-enciphers the hash table with its first used slot pointing at `index`.
    auto blockIndex = [](ArchiveWriter& w, std::string& b, uint32_t index) {
        std::string table = b.substr(size_t(w.hashTablePos), w.hashes.size() * 16);
        // The table is enciphered as a whole, so it must be deciphered before an entry can be
        // changed and enciphered again afterwards. This works on the stored form without
        // compression, where each entry is 16 bytes and the block index sits at offset 12.
        DecryptBlock(table.data(), table.size(), kHashTableKey);
        size_t slot = 0;
        while (w.hashes[slot].blockIndex == kHashEntryEmpty) ++slot;
        Store32(reinterpret_cast<uint8_t*>(table.data()) + 16 * slot + 12, index);
        EncryptBlock(table.data(), table.size(), kHashTableKey);
        b.replace(size_t(w.hashTablePos), table.size(), table);
    };
    const char* kCounts = "Unable to read archive hash/block table: \"%s\"\n";
    const char* kHash = "Unable to read archive hash table: \"%s\"\n";
    const char* kBlock = "Unable to read archive block table: \"%s\"\n";
    const char* kHi = "Unable to read extended block table: \"%s\"\n";
    const Case cases[] = {
        {"no hash entries", 1, false,
         [&](ArchiveWriter&, std::string& b) {
             // Zero counts have a message of their own, naming both tables, and so does the next
             // case.
             header(b, [](ArchiveHeader& h) { h.hashTableCount = 0; });
         },
         kCounts},
        {"no block entries", 1, false,
         [&](ArchiveWriter&, std::string& b) {
             header(b, [](ArchiveHeader& h) { h.blockTableCount = 0; });
         },
         kCounts},
        {"huge hash count", 1, false,
         [&](ArchiveWriter&, std::string& b) {
             // 0x10000000 is a power of two, so that rule does not stop it, but it is far above
             // kMaxTableEntries, 4194304. At 16 bytes an entry it comes to 2^32 bytes, which would
             // wrap to 0 in 32 bits.
             header(b, [](ArchiveHeader& h) { h.hashTableCount = 0x10000000; });
         },
         kHash},
        {"huge block count", 1, true,
         [&](ArchiveWriter&, std::string& b) {
             header(b, [](ArchiveHeader& h) { h.blockTableCount = 0x0FFFFFFF; });
         },
         kBlock},
        {"hash count not a power of two", 1, false,
         [&](ArchiveWriter&, std::string& b) {
             // The home slot is found by masking the hash with the count less one, which reaches
             // every slot only when the count is a power of two.
             header(b, [](ArchiveHeader& h) { h.hashTableCount = 6; });
         },
         kHash},
        {"hash table past the end", 1, false,
         [&](ArchiveWriter&, std::string& b) {
             // Moves the table 4 GiB further on, past the end of this small archive.
             header(b, [](ArchiveHeader& h) { h.hashTablePosHigh = 1; });
         },
         kHash},
        {"block table before the hash table", 1, false,
         [&](ArchiveWriter& w, std::string& b) {
             // The order of the two tables is tested while the hash table is loaded, so the hash
             // table's message is expected although the block position was changed.
             header(b, [&](ArchiveHeader& h) { h.blockTablePos = uint32_t(w.hashTablePos - 16); });
         },
         kHash},
        {"compressed table claims too much", 1, true,
         [&](ArchiveWriter&, std::string& b) {
             // Four times a power of two is still one, so the count passes that rule. The stored
             // bytes then decode to just a quarter of the claimed size.
             header(b, [](ArchiveHeader& h) { h.hashTableCount *= 4; });
         },
         kHash},
        {"block index of a deleted slot", 1, false,
         [&](ArchiveWriter& w, std::string& b) { blockIndex(w, b, kHashEntryDeleted); }, kHash},
        {"block index equal to the block count", 1, false,
         [&](ArchiveWriter& w, std::string& b) { blockIndex(w, b, w.header.blockTableCount); },
         kHash},
        {"hash table bytes damaged (MD5)", 3, false,
         [&](ArchiveWriter& w, std::string& b) { b[size_t(w.hashTablePos) + 5] ^= 0x40; }, kHash},
        {"compressed block table damaged", 1, true,
         [&](ArchiveWriter& w, std::string& b) {
             b[size_t(w.header.BlockTablePosition()) + 3] ^= 0x21;
         },
         kBlock},
        {"hi-block table cut short", 1, false,
         [&](ArchiveWriter&, std::string& b) { b.pop_back(); }, kHi},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveWriter writer;
        writer.files = SampleFiles();
        writer.options.version = c.version;
        writer.options.compressTables = c.compress;
        // The case with damaged hash table bytes needs a chunk size, since table MD5s are not
        // compared without one.
        writer.options.rawChunkSize = c.version == 3 ? 4096 : 0;
        // Compares pointers, not text. It works because the cases hold the very pointer kHi, so a
        // new case must use that variable and not a literal of its own.
        writer.options.hiBlockTable = c.message == kHi;
        std::string bytes = writer.Build();
        c.damage(writer, bytes);
        const std::string path = root_.str() + "/damaged" + std::to_string(count_++) + ".rvk";
        Korvalen::Tessolm::Testing::WriteFile(path, bytes);
        // Starts as true so that the check below proves the load reported the failure.
        bool ok = true;
        Archive* archive = Load(path, 0, &ok);
        ASSERT_NE(archive, nullptr);
        EXPECT_FALSE(ok);
        char expected[600];
        std::snprintf(expected, sizeof(expected), c.message, path.c_str());
        // The whole output is compared, so a second message for the same failure would also be an
        // error.
        EXPECT_EQ(printed_, expected);
        // The archive now behaves as an empty one.
        EXPECT_TRUE(archive->tablesInitialized);
        EXPECT_TRUE(archive->blockEntries.empty());
        // One empty entry, rather than none, gives a lookup a slot to look at, where it ends at
        // once.
        ASSERT_EQ(archive->hashEntries.size(), 1u);
        EXPECT_EQ(archive->hashEntries[0].blockIndex, kHashEntryEmpty);
        EXPECT_EQ(LookupBlockIndex(archive, "data/plain.txt"), -1);
        // A later call may answer either way after the failure. What must hold is that no file can
        // be found.
        EXPECT_FALSE(InitializeTables(archive) && LookupBlockIndex(archive, "empty.bin") >= 0);
        ReleaseArchive(archive);
    }
}

TEST_F(Tables, TableChecksumsAreCheckedOnlyWithARawChunkSize) {
    ArchiveWriter writer;
    writer.files = SampleFiles();
    writer.options.version = 3;
    std::string bytes = writer.Build();
    // Damage the stored MD5 of the hash table and fix the header's own MD5.
    ArchiveHeader h = writer.header;
    h.hashTableMD5[0] ^= 0xFF;
    uint8_t image[kMaxHeaderSize];
    // Encoding again computes the header's MD5 over the changed field. Otherwise the header itself
    // would be refused and the table's MD5 would not come into play.
    h.Encode(image);
    bytes.replace(0, 208, reinterpret_cast<const char*>(image), 208);
    const std::string path = root_.str() + "/nochunk.rvk";
    Korvalen::Tessolm::Testing::WriteFile(path, bytes);
    bool ok = false;
    Archive* archive = Load(path, 0, &ok);
    EXPECT_TRUE(ok);
    ReleaseArchive(archive);

    // The wrong table MD5 stays in place and just the chunk size changes, so the different result
    // comes from that field alone.
    h.rawChunkSize = 4096;
    h.Encode(image);
    bytes.replace(0, 208, reinterpret_cast<const char*>(image), 208);
    Korvalen::Tessolm::Testing::WriteFile(path, bytes);
    archive = Load(path, 0, &ok);
    EXPECT_FALSE(ok);
    ReleaseArchive(archive);

    // A read that comes back short fails too: the record says the archive
    // ends later than its file does.
    ArchiveWriter plain;
    plain.files = SampleFiles();
    const std::string shortPath = Write(plain);
    // Opened without loading, because the record must be changed before the tables are read.
    archive = OpenFixture(shortPath);
    archive->archiveEnd += 4096;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(InitializeTables(archive));
    ::testing::internal::GetCapturedStderr();
    ReleaseArchive(archive);
}

TEST_F(Tables, AttributesFileSizes) {
    // Two files, the listfile and "(attributes)": N = 4.
    const uint32_t n = 4;
    // Writes 8 header bytes, the number 100 and the flags, then `blockBytes` bytes counting up
    // from 0x11. The length does not follow from the flags, so a case can be too short or too long
    // for them.
    auto attributes = [](uint32_t flags, size_t blockBytes) {
        std::string out;
        Korvalen::Tessolm::Testing::Append32(out, 100);
        Korvalen::Tessolm::Testing::Append32(out, flags);
        for (size_t i = 0; i < blockBytes; ++i) out.push_back(char(0x11 + i));
        return out;
    };
    struct Case {
        const char* what;
        std::string file;
        bool accepted;
    };
    // With N = 4 the CRC block is 16 bytes and the delta bits take (4 + 6) / 8 = 1 byte. The first
    // three blocks need 4 + 8 + 16 = 28 bytes an entry, so the case with all blocks has 113 bytes
    // after the header. Flags beyond 0xF allow extra bytes but not missing ones. The upper limit
    // is 8 + 2048 = 2056 bytes, and the last case has 2057.
    const Case cases[] = {
        {"CRC block", attributes(1, 4 * n), true},
        {"CRC block and one byte", attributes(1, 4 * n + 1), false},
        {"CRC block and one byte, flags beyond 0xF", attributes(0x11, 4 * n + 1), true},
        {"CRC block short, flags beyond 0xF", attributes(0x11, 4 * n - 1), false},
        {"delta bits", attributes(9, 4 * n + (n + 6) / 8), true},
        {"delta block of 4 x N", attributes(9, 4 * n + 4 * n), true},
        {"all blocks", attributes(15, 28 * n + (n + 6) / 8), true},
        {"header only", attributes(0, 0), true},
        {"seven bytes", attributes(0, 0).substr(0, 7), false},
        {"beyond 8 + 512 x N", attributes(0x10, 512 * n + 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveWriter writer;
        writer.files = {{"a.txt", "alpha"}, {"b.txt", "beta"}};
        // Keeps the writer from adding "(attributes)" itself, so the crafted one is stored in its
        // place like an ordinary file.
        writer.options.attributeFlags = 0;
        writer.files.push_back({"(attributes)", c.file});
        bool ok = false;
        Archive* archive = Load(Write(writer), 0, &ok);
        EXPECT_TRUE(ok);  // attributes never fail the load
        // A refused file is noticed by its message alone, since the load succeeds either way.
        EXPECT_EQ(printed_.empty(), c.accepted) << printed_;
        if (c.accepted && c.file.size() >= 8 + 4 * n &&
            (Load32(reinterpret_cast<const uint8_t*>(c.file.data()) + 4) & 1)) {
            BlockEntry e;
            GetBlockEntry(archive, 1, &e);
            // Entry 1 takes bytes 4 to 7 of the CRC block: 0x15, 0x16, 0x17, 0x18, read low byte
            // first.
            EXPECT_EQ(e.crc32, 0x18171615u);
        }
        // The delta byte follows the 16 CRC bytes, so its value is 0x11 + 16 = 0x21.
        if (std::string(c.what) == "delta bits") {
            // 0x21 = 0010 0001, most significant bit first: entry 2 only
            // (entry 3 is the last and has no bit).
            for (uint32_t i = 0; i < n; ++i) {
                BlockEntry e;
                GetBlockEntry(archive, i, &e);
                EXPECT_EQ(e.deltaFlag, i == 2 ? 1 : 0) << i;
            }
        }
        ReleaseArchive(archive);
    }
    // Without "(attributes)" the load is quiet; with the skip switch the file is not read.
    ArchiveWriter writer;
    writer.files = {{"a.txt", "alpha"}};
    writer.options.attributeFlags = 0;
    // These seven bytes are too short for the 8-byte header and would cause a message if they were
    // read. The empty output below therefore shows that the switch works.
    writer.files.push_back({"(attributes)", "garbage"});
    {
        // The block ends the lock's life before the load begins, so it is held for the change of
        // the switch alone.
        GlobalContext* context = GetGlobalContext();
        Korvalen::Lock::ScopedLock hold(context->contextLock);
        context->skipAttributes = 1;
    }
    bool ok = false;
    Archive* archive = Load(Write(writer), 0, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(printed_, "");
    // The switch belongs to the global context, not to this archive. Left on, it would make later
    // tests in the same process skip their attributes.
    GetGlobalContext()->skipAttributes = 0;
    ReleaseArchive(archive);
}

TEST(Listfile, BreaksAtCRLFOrEitherAlone) {
    struct Case {
        std::string text;
        std::vector<std::string> names;
    };
    // A name counts only once a line break ends it, so the trailing "c" and "no break" are
    // dropped. Empty lines give empty names. In "one\r\r\ntwo\n" the first CR ends a line alone
    // and the CR LF after it ends an empty one.
    const Case cases[] = {{"a\r\nb\nc", {"a", "b"}},
                          {"\n\nx\r", {"", "", "x"}},
                          {"one\r\r\ntwo\n", {"one", "", "two"}},
                          {"no break", {}}};
    for (const Case& c : cases) {
        // The parser is given a writable buffer, so it gets a copy and the case's text stays
        // intact for the failure message.
        std::string text = c.text;
        ListfileRecord record;
        ParseListfile(text.data(), text.size(), &record);
        std::vector<std::string> names(record.names.begin(), record.names.end());
        EXPECT_EQ(names, c.names) << c.text;
    }
    ListfileRecord record;
    const char* copy = record.Add("dir/name");
    EXPECT_STREQ(copy, "dir/name");
    EXPECT_EQ(record.names.size(), 1u);
}

TEST_F(Tables, HashLookupLocalesDeletedSlotsAndFullTables) {
    Archive* archive = LoadBare(
        {{"text.txt", "neutral"}, {"text.txt", "german", false, 0x407}, {"other", "x"}}, 4);
    ASSERT_NE(archive, nullptr);
    // Turns the slot into its block index, as the slot depends on the name's hash while the block
    // index is the file's place in the list: 0 neutral, 1 German, 2 other.
    auto blockOf = [&](const char* name, bool fallback) {
        const int64_t slot = FindHashEntry(archive, name, fallback);
        return slot < 0 ? -1 : int64_t(archive->hashEntries[size_t(slot)].blockIndex);
    };
    archive->locale = 0x407;
    EXPECT_EQ(blockOf("TEXT.TXT", true), 1);
    archive->locale = 0x40C;
    // No entry has locale 0x40C. The neutral one may serve as a fallback, but the 0x407 one may
    // not; without fallback, on the next line, nothing is found.
    EXPECT_EQ(blockOf("text.txt", true), 0);
    EXPECT_EQ(blockOf("text.txt", false), -1);
    archive->locale = 0;
    // The neutral entry is now an exact match, so it is found without fallback.
    EXPECT_EQ(blockOf("text.txt", false), 0);
    // One slot is still empty: a missing name ends there.
    EXPECT_EQ(blockOf("missing", true), -1);
    // A deleted slot is passed over; a full table without an empty slot ends
    // after one turn.
    for (HashEntry& e : archive->hashEntries)
        if (e.blockIndex == kHashEntryEmpty) e.blockIndex = kHashEntryDeleted;
    // No slot of the four is empty now, so a search that waited for an empty one would go round
    // without end.
    EXPECT_EQ(blockOf("missing", true), -1);
    EXPECT_EQ(blockOf("other", true), 2);
    for (HashEntry& e : archive->hashEntries)
        if (e.blockIndex == kHashEntryDeleted) e = archive->hashEntries[0];
    EXPECT_EQ(blockOf("missing", true), -1);
    ReleaseArchive(archive);
}

TEST_F(Tables, HashLookupTakesTheExactEntryOrTheLastFallback) {
    Archive* archive = LoadBare({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}, 8);
    ASSERT_NE(archive, nullptr);
    // With these two values an entry is a candidate when its locale is 0 or 0x407 and its platform
    // is 0 or 2. It is exact when it has both 0x407 and 2.
    archive->locale = 0x407;
    archive->platform = 2;
    struct Entry {
        uint16_t locale;
        uint8_t platform;
    };
    struct Case {
        const char* what;
        std::vector<Entry> probeOrder;  // block index = place in the probe order
        int64_t expected;
    };
    // Among the fallbacks the last one in probe order wins, however close the match, so the first
    // three cases give 1. In the fourth the exact entry at place 1 ends the search before the
    // fallback at place 2. In the last, one entry fails by its locale and the other by its
    // platform.
    const Case cases[] = {
        {"a later fallback replaces a neutral one", {{0, 0}, {0x407, 0}}, 1},
        {"a later neutral one replaces a closer one", {{0x407, 0}, {0, 0}}, 1},
        {"the platform alone may match", {{0, 0}, {0, 2}}, 1},
        {"the exact entry wins at once", {{0, 0}, {0x407, 2}, {0, 2}}, 1},
        {"another locale is no candidate", {{0, 0}, {0x40C, 0}}, 0},
        {"another platform is no candidate", {{0, 2}, {0x407, 3}}, 0},
        {"no candidate at all", {{0x40C, 2}, {0x407, 1}}, -1},
    };
    // The mask 7 is the table size less one and must change along with the 8 slots used here.
    const uint32_t home = HashName("file", kHashTableOffset) & 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the table removes the loaded files and earlier cases, and leaves an empty slot
        // after the last entry, where the search ends.
        archive->hashEntries.assign(8, HashEntry{0, 0, 0, 0, 0, kHashEntryEmpty});
        // Entries go into consecutive slots from the home slot on, wrapping at the end: with home
        // 7, the second entry goes into slot 0. That is the order in which the lookup visits them.
        for (size_t i = 0; i < c.probeOrder.size(); ++i)
            archive->hashEntries[(home + i) & 7] = HashEntry{HashName("file", kHashNameA),
                                                             HashName("file", kHashNameB),
                                                             c.probeOrder[i].locale,
                                                             c.probeOrder[i].platform,
                                                             0,
                                                             uint32_t(i)};
        const int64_t slot = FindHashEntry(archive, "FILE", true);
        EXPECT_EQ(slot < 0 ? -1 : int64_t(archive->hashEntries[size_t(slot)].blockIndex),
                  c.expected);
    }
    ReleaseArchive(archive);
}

}  // namespace
