/*
 * Tests the checksum layer through real archives written to a temporary root. They cover computing
 * CRC32 and MD5 during writes, verifying marked files, resuming a verification across two opens,
 * and the text of the broken-file report. The verification tests switch on checksumVerification
 * and install Report as the hook in the process-wide context, then restore both at the end. Most
 * reads are split in two on purpose, because the layer treats a mismatch in content read in one
 * step differently.
 */
#include "legacy/archive/checksum_layer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/hash/md5.h"
#include "legacy/archive/archive_test_support.h"
#include "legacy/archive/file_api.h"
#include "legacy/archive/global_context.h"
#include "legacy/archive/patch_test_support.h"
#include "legacy/archive/tables.h"
#include "legacy/archive/write_pass.h"
#include "legacy/streaming/download.h"
#include "platform/test_root.h"

namespace {

using namespace Korvalen::Tessolm;
using System_Tessolm::FileRef;

// Holds the last report as "name|report"; it stays empty while no hook call was made, which the
// tests use as proof of success.
std::string g_reported;
void Report(const char* name, const char* report) {
    g_reported = std::string(name) + "|" + report;
}

class ContentChecksums : public ::testing::Test {
protected:
    // Builds an archive of two files and keeps the content of the second, b.bin, in data_. Its
    // block index is 1, the index the tests use to reach its entry.
    std::string Archive1() {
        Testing::ArchiveWriter writer;
        writer.files = {{"a.bin", std::string(3000, 'a')}, {"b.bin", std::string(5000, 'b')}};
        writer.options.sectorShift = 0;
        data_ = writer.files[1].data;
        const std::string path = root_.str() + "/c.rvk";
        Testing::WriteFile(path, writer.Build());
        return path;
    }
    platform::ScopedTestRoot root_{"legacy_checksums"};
    std::string data_;
};

TEST_F(ContentChecksums, AttributesAreComputedAsTheContentIsWritten) {
    const std::string path = Archive1();
    Archive* archive = OpenArchive(path.c_str(), kArchiveWritable);
    ASSERT_NE(archive, nullptr);
    // Must be set before the file is created, since the layer reads these bits when it opens the
    // file.
    archive->attributesToCompute = 1 | 4;
    const std::string content(7000, 'z');
    FileRef file;
    ASSERT_TRUE(CreateArchiveFile("new.bin", content.size(), archive->handle, &file));
    // Seven consecutive writes, so each one starts where the sums stopped and the last one reaches
    // the declared 7000 bytes.
    for (size_t at = 0; at < content.size(); at += 1000)
        ASSERT_TRUE(WriteAtPosition(file, content.data() + at, 1000));
    file.Reset();
    BlockEntry e = archive->blockEntries[size_t(LookupBlockIndex(archive, "new.bin"))];
    EXPECT_EQ(e.crc32, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                      uInt(content.size()))));
    uint8_t md5[16];
    Korvalen::Hash::MD5(md5, content.data(), content.size());
    EXPECT_EQ(std::memcmp(e.md5, md5, 16), 0);
    ASSERT_TRUE(ReleaseArchive(archive));
}

TEST_F(ContentChecksums, MarkedFilesAreVerifiedAfterACompleteRead) {
    const std::string path = Archive1();
    Archive* archive = OpenArchive(path.c_str(), 0);
    ASSERT_TRUE(InitializeTables(archive));
    GlobalContext* context = GetGlobalContext();
    {
        Korvalen::Lock::ScopedLock hold(context->contextLock);
        context->checksumVerification = 1;
        context->brokenFileHook = Report;
    }
    // A reference into the archive's own table; changes made here are seen by the next open, not
    // by a file already open.
    BlockEntry& e = archive->blockEntries[1];
    // Yields its result through a pointer because ASSERT_EQ needs a function returning void. The
    // split at 2500 means a mismatch is found with position above 0, so it is reported at once
    // instead of resetting the sums.
    auto readInTwo = [&](bool* ok) {
        FileRef file;
        ASSERT_EQ(SFileOpenFileEx(nullptr, archive->handle, "b.bin", 0, &file), 1);
        std::string out(data_.size(), '\0');
        uint32_t read = 0;
        *ok = file.ReadAt(out.data(), 0, 2500, &read) &&
              file.ReadAt(out.data() + 2500, 2500, uint32_t(data_.size() - 2500), &read);
    };
    // The right MD5: the mark is cleared.
    Korvalen::Hash::MD5(e.md5, data_.data(), data_.size());
    e.runtimeMark = 1;
    bool ok = false;
    readInTwo(&ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(e.runtimeMark, 0);
    EXPECT_EQ(g_reported, "");
    // A wrong one: the read that completes the content fails and the file is
    // reported, with its archive.
    e.md5[0] ^= 1;
    e.runtimeMark = 1;
    readInTwo(&ok);
    EXPECT_FALSE(ok);
    // The mark is cleared after a failure too, so the next open does not verify the file again.
    EXPECT_EQ(e.runtimeMark, 0);
    EXPECT_NE(g_reported.find("b.bin|"), std::string::npos);
    // The first line ends with the content size and 0 for streaming off; the archive's path
    // follows alone, as it has no name prefix.
    EXPECT_NE(g_reported.find(" 5000 0\n" + path + "\n"), std::string::npos);
    {
        Korvalen::Lock::ScopedLock hold(context->contextLock);
        context->checksumVerification = 0;
        context->brokenFileHook = nullptr;
    }
    ReleaseArchive(archive);
}

TEST_F(ContentChecksums, AnInterruptedVerificationResumesAtTheNextOpen) {
    const std::string path = Archive1();
    Archive* archive = OpenArchive(path.c_str(), 0);
    ASSERT_TRUE(InitializeTables(archive));
    GlobalContext* context = GetGlobalContext();
    {
        Korvalen::Lock::ScopedLock hold(context->contextLock);
        context->checksumVerification = 1;
        context->brokenFileHook = Report;
    }
    BlockEntry& e = archive->blockEntries[1];
    // Opens and closes the file around a single read, so that whatever carries over between two
    // calls must come from the archive. EXPECT_EQ is used since a lambda returning a value cannot
    // hold an ASSERT.
    auto read = [&](uint64_t offset, uint32_t count) {
        FileRef file;
        EXPECT_EQ(SFileOpenFileEx(nullptr, archive->handle, "b.bin", 0, &file), 1);
        std::string out(count, '\0');
        uint32_t got = 0;
        return file.ReadAt(out.data(), offset, count, &got);
    };
    uint8_t right[16];
    Korvalen::Hash::MD5(right, data_.data(), data_.size());
    struct Case {
        bool rightInEntry;  // else only the table of expected MD5s holds it
        bool rightInTable;
        bool verified;
    };
    for (const Case& c :
         {Case{true, false, true}, Case{false, true, true}, Case{false, false, false}}) {
        SCOPED_TRACE(c.rightInEntry * 2 + c.rightInTable);
        g_reported.clear();
        std::memcpy(e.md5, right, 16);
        if (!c.rightInEntry) e.md5[3] ^= 0x40;
        // Eight empty records, so an expected MD5 from the previous case cannot leak into this
        // one.
        archive->expectedMD5s.assign(8, KeyRecord{});
        if (c.rightInTable) {
            uint32_t slot = 0;
            // The upper-case spelling also checks that the key ignores case, since the file is
            // opened as b.bin.
            const uint64_t key = System_Tessolm::ExpectedMD5Key("B.BIN");
            // The probe must miss, and it leaves in slot the free place where the record goes.
            ASSERT_FALSE(ProbeKeyTable(archive->expectedMD5s.data(), 8, key, &slot));
            archive->expectedMD5s[slot].key = key;
            std::memcpy(archive->expectedMD5s[slot].value, right, 16);
        }
        e.runtimeMark = 1;
        // The first half in one open, the second in the next: too far ahead
        // to be filled in, so only the saved state can complete the check.
        EXPECT_TRUE(read(0, 2500));
        // Closing at 2500 of 5000 bytes leaves one saved state, and the mark stays because no
        // verdict was reached.
        EXPECT_EQ(archive->savedChecksums.size(), 1u);
        EXPECT_EQ(e.runtimeMark, 1);
        // The gap of 2500 is over 1024 and over a tenth of 5000, so without the saved state this
        // read would succeed unverified, and the last case would not fail.
        EXPECT_EQ(read(2500, 2500), c.verified);
        // The second open took the saved state out, and its close added none because the content
        // was complete.
        EXPECT_TRUE(archive->savedChecksums.empty());
        EXPECT_EQ(e.runtimeMark, 0);
        EXPECT_EQ(g_reported.empty(), c.verified);
    }
    {
        Korvalen::Lock::ScopedLock hold(context->contextLock);
        context->checksumVerification = 0;
        context->brokenFileHook = nullptr;
    }
    ReleaseArchive(archive);
}

// A patched file whose content fails its MD5 is reported with every archive
// of its chain, down to the base or to a patch file without a source.
TEST_F(ContentChecksums, TheReportOfABrokenFileWalksItsPatchChain) {
    // Two versions of 3000 and 3100 bytes that step through the alphabet at different strides, so
    // the patch has real differences to carry.
    std::string versions[2];
    for (int v = 0; v < 2; ++v)
        for (int i = 0; i < 3000 + 100 * v; ++i)
            versions[v].push_back(char('a' + (i * (v + 5)) % 26));
    std::vector<std::string> paths;
    // Writes a one-file archive and appends its path, so paths[0] is the base, paths[1] the patch
    // and paths[2] the patch described for raw reading.
    auto write = [&](const Testing::FixtureFile& f) {
        Testing::ArchiveWriter writer;
        writer.files = {f};
        paths.push_back(root_.str() + "/chain" + std::to_string(paths.size()) + ".rvk");
        Testing::WriteFile(paths.back(), writer.Build());
    };
    write({"f.dat", versions[0]});
    Testing::FixtureFile patch{"f.dat", Testing::PatchFile(versions[0], versions[1]), false, 0, 0,
                               0x100000};
    // The entry states the size after patching, while its MD5 is that of another text, so
    // verification has to fail.
    patch.fileSize = versions[1].size();
    patch.md5Of = "not the patched content";
    write(patch);
    // Read raw, the patch file's content is its patch data behind the
    // 28-byte header.
    Testing::FixtureFile raw = patch;
    raw.fileSize = raw.data.size() - 28;
    write(raw);

    GlobalContext* context = GetGlobalContext();
    {
        Korvalen::Lock::ScopedLock hold(context->contextLock);
        context->checksumVerification = 1;
        context->brokenFileHook = Report;
    }
    // A reference to the process-wide switch, set for each case and turned off after the loop.
    auto& streaming = Korvalen::Streaming::GetLayerSwitches().streamingEnabled;
    struct Case {
        const char* what;
        size_t patchArchive;
        uint32_t patchFlags;  // flags of the patch's archive
        const char* prefix;   // name prefix given to the patch's archive
        bool streaming;
        std::string chain;  // the report's lines after the first
    };
    const Case cases[] = {
        {"patched from its base", 1, 0, "", false, paths[1] + "\n" + paths[0] + "\n"},
        {"with a name prefix and streaming on", 1, 0, "Data", true,
         paths[1] + "#Data\n" + paths[0] + "\n"},
        {"read raw: the patch has no source", 2, kArchiveRawPatch, "", false,
         paths[2] + "\n<<Broken Delta File Found>>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_reported.clear();
        streaming = c.streaming;
        Archive* base = OpenArchive(paths[0].c_str(), 0);
        Archive* top = OpenArchive(paths[c.patchArchive].c_str(), c.patchFlags);
        ASSERT_TRUE(base && top);
        ASSERT_TRUE(InitializeTables(base) && InitializeTables(top));
        // Only the patch's entry is marked; the base is not verified itself.
        top->blockEntries[0].runtimeMark = 1;
        {
            // The inner scope closes the file before both archives are released.
            FileRef file;
            ASSERT_EQ(SFileOpenFileEx(nullptr, top->handle, "f.dat", 0, &file), 1);
            // Set after the open, so it affects the report but not the name lookup. The NUL is
            // included because the report reads the prefix as a C string.
            top->namePrefix.assign(c.prefix, c.prefix + std::strlen(c.prefix) + 1);
            const uint64_t size = file.GetSize();
            std::string out(size_t(size), '\0');
            uint32_t read = 0;
            EXPECT_TRUE(file.ReadAt(out.data(), 0, 1000, &read));
            // This read starts at 1000, so the mismatch goes straight to the hook.
            EXPECT_FALSE(file.ReadAt(out.data() + 1000, 1000, uint32_t(size - 1000), &read));
            top->namePrefix.clear();
            // The raw case is hashed without the 28-byte header, the other cases as the patched
            // result.
            const std::string content = c.patchFlags ? raw.data.substr(28) : versions[1];
            uint8_t digest[16];
            Korvalen::Hash::MD5(digest, content.data(), content.size());
            char first[64];
            int n = 0;
            for (uint8_t b : digest) n += std::snprintf(first + n, sizeof(first) - n, "%02X", b);
            std::snprintf(first + n, sizeof(first) - n, " %llu %d\n",
                          (unsigned long long)content.size(), c.streaming ? 1 : 0);
            EXPECT_EQ(g_reported, "f.dat|" + std::string(first) + c.chain);
        }
        ReleaseArchive(top);
        ReleaseArchive(base);
    }
    streaming = false;
    {
        Korvalen::Lock::ScopedLock hold(context->contextLock);
        context->checksumVerification = 0;
        context->brokenFileHook = nullptr;
    }
}

}  // namespace
