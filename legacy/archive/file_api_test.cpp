#include "legacy/archive/file_api.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/debug/error_state.h"
#include "legacy/archive/archive_test_support.h"
#include "legacy/archive/error_handlers.h"
#include "legacy/archive/global_context.h"
#include "legacy/archive/io_handlers.h"
#include "legacy/archive/tables.h"
#include "legacy/archive/write_pass.h"
#include "platform/test_root.h"

namespace {

using namespace Korvalen::Tessolm;
using Korvalen::Tessolm::Testing::ArchiveWriter;
using Korvalen::Tessolm::Testing::FixtureFile;
using System_Tessolm::FileRef;

const Korvalen::Debug::ErrorRecord* LastError() {
    return Korvalen::Debug::GetThreadErrorState()->chain;
}

// Text with zero runs and some noise: sectors compress, but not to nothing.
std::string Content(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::string out;
    while (out.size() < n) {
        out += "record " + std::to_string(random() % 1000) + " of the sample data;";
        out.append(random() % 40, '\0');
    }
    out.resize(n);
    return out;
}

// Noise (which compression does not shrink, so a sector stores it as it is)
// whose Adler-32 is 0: its byte sum is 65520 (so sum + 1 is 0 modulo 65521)
// and its running sum is 0 modulo 65521. Bytes are nudged one unit at a time
// to the byte sum, then units move between bytes, which keeps the byte sum
// and shifts the running sum by the distance they move (byte i counts n - i
// times in it).
std::string AdlerZero(size_t n, uint32_t seed) {
    constexpr int64_t kModulo = 65521;
    std::mt19937 random(seed);
    std::vector<int> d(n);
    int64_t sum = 0;
    for (int& b : d) sum += (b = int(random() % 256));
    for (size_t i = 0; sum != kModulo - 1; i = (i + 1) % n) {
        const int step = sum < kModulo - 1 ? 1 : -1;
        if (d[i] + step < 0 || d[i] + step > 255) continue;
        d[i] += step;
        sum += step;
    }
    int64_t a = 1, running = 0;
    for (int v : d) running = (running + (a = (a + v) % kModulo)) % kModulo;
    int64_t need = (kModulo - running) % kModulo;
    if (need > kModulo / 2) need -= kModulo;
    for (size_t j = 0; need != 0; j = (j + 1) % (n / 2)) {
        const size_t distance = size_t(std::min<int64_t>(std::llabs(need), int64_t(n / 2)));
        const size_t from = need > 0 ? j + distance : j, to = need > 0 ? j : j + distance;
        if (d[from] == 0 || d[to] == 255) continue;
        --d[from];
        ++d[to];
        need += need > 0 ? -int64_t(distance) : int64_t(distance);
    }
    return std::string(d.begin(), d.end());
}

class ArchiveFiles : public ::testing::Test {
protected:
    Archive* Open(ArchiveWriter& writer, uint32_t flags = 0) {
        const std::string path = root_.str() + "/a" + std::to_string(count_++) + ".rvk";
        Korvalen::Tessolm::Testing::WriteFile(path, writer.Build());
        Archive* archive = Korvalen::Tessolm::Testing::OpenFixture(path, flags);
        EXPECT_NE(archive, nullptr);
        opened_.push_back(archive);
        return archive;
    }
    void TearDown() override {
        for (Archive* a : opened_) ReleaseArchive(a);
    }
    static std::string ReadWhole(const FileRef& file) {
        std::string out(file.GetSize(), '\0');
        uint32_t read = 0;
        SetFilePosition(file, 0);
        if (!out.empty() && !SFileReadFile(file, out.data(), uint32_t(out.size()), &read))
            return "<failed>";
        out.resize(read);
        return out;
    }

    platform::ScopedTestRoot root_{"legacy_files"};
    std::vector<Archive*> opened_;
    int count_ = 0;
};

std::vector<FixtureFile> EveryForm() {
    std::vector<FixtureFile> files;
    auto add = [&](const char* name, size_t size, auto setup) {
        FixtureFile f{name, Content(size, uint32_t(files.size() + 1))};
        setup(f);
        files.push_back(f);
    };
    add("stored.bin", 3000, [](FixtureFile&) {});
    add("single.bin", 3000, [](FixtureFile& f) { f.compress = true; });
    add("sectors.bin", 5000, [](FixtureFile& f) { f.sectors = true; });
    add("imploded.bin", 2600, [](FixtureFile& f) { f.sectors = f.implode = true; });
    add("dir/sectors-sums.bin", 4100, [](FixtureFile& f) { f.sectors = f.checksums = true; });
    add("enc/cipher.bin", 4000, [](FixtureFile& f) { f.sectors = f.encrypt = true; });
    add("enc/adjusted.bin", 1800,
        [](FixtureFile& f) { f.sectors = f.encrypt = f.keyAdjusted = f.checksums = true; });
    add("enc/plain-cipher.bin", 1500, [](FixtureFile& f) { f.encrypt = true; });
    add("enc/single-cipher.bin", 900, [](FixtureFile& f) { f.compress = f.encrypt = true; });
    add("exact.bin", 1024, [](FixtureFile& f) { f.sectors = true; });
    // A sector whose checksum is 0 is kept as 0xFFFFFFFF (0 means none).
    add("adler-zero.bin", 500, [](FixtureFile& f) {
        f.data = AdlerZero(f.data.size(), 7);
        f.sectors = f.checksums = true;
    });
    add("empty.bin", 0, [](FixtureFile& f) { f.sectors = true; });
    return files;
}

TEST_F(ArchiveFiles, EveryFormReadsWholeAndAtAnyOffset) {
    ArchiveWriter writer;
    writer.files = EveryForm();
    writer.options.sectorShift = 0;  // 512-byte sectors
    const std::string& zero = writer.files[10].data;
    ASSERT_EQ(adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(zero.data()),
                      uInt(zero.size())),
              0u);
    Archive* archive = Open(writer);
    // The offsets, the sector as it is and its checksum.
    ASSERT_EQ(writer.blocks[10].storedSize, 3 * 4 + 500 + 4u);
    for (const FixtureFile& f : writer.files) {
        SCOPED_TRACE(f.name);
        FileRef file;
        ASSERT_EQ(SFileOpenFileEx(nullptr, archive->handle, f.name.c_str(), 0, &file), 1);
        EXPECT_EQ(GetFileSize(file), f.data.size());
        EXPECT_EQ(ReadWhole(file), f.data);
        // Offsets and lengths that start and end inside sectors, on sector
        // ends, and across several sectors; each read fresh and after others
        // (the one-sector cache).
        const uint64_t size = f.data.size();
        const uint64_t cases[][2] = {{0, 1},     {5, 10},          {507, 10},
                                     {512, 512}, {511, 1026},      {1000, 2000},
                                     {0, size},  {size / 2, size}, {size, 10}};
        for (const auto& c : cases) {
            const uint64_t offset = std::min(c[0], size);
            const uint32_t want = uint32_t(c[1]);
            std::string out(want, '\0');
            uint32_t read = 0;
            ASSERT_TRUE(file.ReadAt(out.data(), offset, want, &read)) << offset << "+" << want;
            EXPECT_EQ(out.substr(0, read), f.data.substr(offset, want)) << offset << "+" << want;
        }
        // Past the end fails with 87; reading at the end gives 0 bytes.
        char byte;
        uint32_t read = 0;
        EXPECT_FALSE(file.ReadAt(&byte, size + 1, 1, &read));
        EXPECT_EQ(LastError()->code, 87);
        EXPECT_EQ(
            std::string(LastError()->message).rfind("System_Tessolm::tessolm_read - offset:", 0),
            0u);
        SetFilePosition(file, int64_t(size));
        EXPECT_TRUE(SFileReadFile(file, &byte, 1, &read));
        EXPECT_EQ(read, 0u);
        EXPECT_FALSE(SFileReadFile(file, &byte, 1, nullptr));
    }
}

TEST_F(ArchiveFiles, SequentialReadsAdvanceAndSpansMapToStoredBytes) {
    ArchiveWriter writer;
    writer.files = {{"s.bin", Content(3000, 9), false, 0, 0, 0, 0, true}};
    writer.options.sectorShift = 0;
    Archive* archive = Open(writer);
    FileRef file;
    ASSERT_EQ(SFileOpenFileEx(nullptr, archive->handle, "S.BIN", 0, &file), 1);
    std::string got;
    char chunk[700];
    uint32_t read = 0;
    while (SFileReadFile(file, chunk, sizeof(chunk), &read) && read) got.append(chunk, read);
    EXPECT_EQ(got, writer.files[0].data);

    const BlockEntry& e = writer.blocks[0];
    uint64_t offset = 0;
    uint32_t count = 3000;
    ASSERT_TRUE(file.GetPhysicalSpan(&offset, &count, false));
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(count, e.storedSize);
    offset = 600;
    count = 100;
    ASSERT_TRUE(file.GetPhysicalSpan(&offset, &count, false));
    EXPECT_GT(offset, 0u);
    EXPECT_LT(offset + count, e.storedSize + 1);
    offset = 5000;
    ASSERT_TRUE(file.GetPhysicalSpan(&offset, &count, false));
    EXPECT_EQ(offset, e.storedSize);
    EXPECT_EQ(count, 0u);
}

// Re-enciphers or rewrites the stored bytes of one file of a built archive.
void Patch(std::string& bytes, const BlockEntry& e, size_t at, const std::string& replacement) {
    bytes.replace(size_t(e.filePos) + at, replacement.size(), replacement);
}

TEST_F(ArchiveFiles, DamagedSectorTablesAndSectorsFail) {
    ArchiveWriter writer;
    writer.files = {{"t.bin", Content(2000, 3), false, 0, 0, 0, 0, true},
                    {"u.bin", Content(2000, 4), false, 0, 0, 0, 0, true}};
    writer.options.sectorShift = 0;
    writer.options.attributeFlags = 0;
    writer.options.listfile = false;
    const std::string good = writer.Build();
    const BlockEntry t = writer.blocks[0];
    auto word = [](uint32_t v) {
        std::string s;
        Korvalen::Tessolm::Testing::Append32(s, v);
        return s;
    };
    struct Case {
        const char* what;
        size_t at;
        std::string bytes;
        int code;
    };
    const uint32_t entry1 = Load32(reinterpret_cast<const uint8_t*>(good.data()) + t.filePos + 4);
    const Case cases[] = {
        {"two equal entries", 8, word(entry1), 104},
        {"entry beyond the stored size", 12, word(uint32_t(t.storedSize) + 1), 104},
        {"a sector stored larger than its size", 8, word(entry1 + 600), 104},
        {"first entry inside the table", 0, word(4), 104},
        {"a damaged sector", size_t(entry1) + 2, "\x77\x77\x77", 1006},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = good;
        Patch(bytes, t, c.at, c.bytes);
        const std::string path = root_.str() + "/bad" + std::to_string(count_++) + ".rvk";
        Korvalen::Tessolm::Testing::WriteFile(path, bytes);
        Archive* archive = Korvalen::Tessolm::Testing::OpenFixture(path);
        opened_.push_back(archive);
        FileRef file;
        ASSERT_EQ(SFileOpenFileEx(nullptr, archive->handle, "t.bin", 0, &file), 1);
        std::string out(2000, '\0');
        uint32_t read = 0;
        EXPECT_FALSE(file.ReadAt(out.data(), 0, 2000, &read));
        // The cause is in the chain, under the read's own record.
        bool found = false;
        for (auto* r = LastError(); r; r = r->next) found = found || r->code == c.code;
        EXPECT_TRUE(found);
        // The neighbour still reads.
        FileRef other;
        ASSERT_EQ(SFileOpenFileEx(nullptr, archive->handle, "u.bin", 0, &other), 1);
        EXPECT_EQ(ReadWhole(other), writer.files[1].data);
    }
}

TEST_F(ArchiveFiles, ErrorHandlersRefuseOrCollectBadSectors) {
    ArchiveWriter writer;
    writer.files = {{"w.bin", Content(3000, 5), false, 0, 0, 0, 0, true}};
    writer.options.sectorShift = 0;
    std::string bytes = writer.Build();
    const BlockEntry e = writer.blocks[0];
    const uint32_t entry2 = Load32(reinterpret_cast<const uint8_t*>(bytes.data()) + e.filePos + 8);
    const uint32_t entry4 = Load32(reinterpret_cast<const uint8_t*>(bytes.data()) + e.filePos + 16);
    bytes[size_t(e.filePos + entry2 + 3)] ^= 0x5A;
    bytes[size_t(e.filePos + entry4 + 1)] ^= 0x5A;
    const std::string path = root_.str() + "/sectors.rvk";
    Korvalen::Tessolm::Testing::WriteFile(path, bytes);
    Archive* archive = Korvalen::Tessolm::Testing::OpenFixture(path);
    opened_.push_back(archive);

    // The plain handler refuses: the read fails and says so.
    FileRef plain;
    ASSERT_EQ(SFileOpenFileEx(nullptr, archive->handle, "w.bin", 0, &plain), 1);
    std::string out(3000, '\0');
    uint32_t read = 0;
    EXPECT_FALSE(plain.ReadAt(out.data(), 0, 3000, &read));
    bool disabled = false;
    for (auto* r = LastError(); r; r = r->next)
        disabled =
            disabled || std::string(r->message) ==
                            "'Korvalen::Tessolm::RvkErrorHandler::HandleNonStreamableFileError' "
                            "error handler disabled for '" +
                                path + " # w.bin'.";
    EXPECT_TRUE(disabled);

    // The stand-alone repair handler lets the whole read through and lists
    // the bad sectors.
    FileRef repair;
    ASSERT_EQ(SFileOpenFileEx(nullptr, archive->handle, "w.bin",
                              System_Tessolm::kOptionStandaloneRepair, &repair),
              1);
    EXPECT_TRUE(repair.ReadAt(out.data(), 0, 3000, &read));
    std::vector<uint32_t> bad;
    ASSERT_TRUE(repair.get()->errorHandler->TakeBadSectors(&bad));
    EXPECT_EQ(bad, (std::vector<uint32_t>{2, 4}));
    // Repair on demand is refused while nothing can fetch the bytes again.
    EXPECT_FALSE(repair.Repair());
    GetGlobalContext()->repairDisabled = 1;
    EXPECT_FALSE(repair.Repair());
    GetGlobalContext()->repairDisabled = 0;
}

// A writable cache archive opened after a base archive that holds the same
// files: a damaged cached copy is removed and read from the base instead
// (a cached sound file is only removed).
TEST_F(ArchiveFiles, DamagedCachedFilesAreTakenFromALaterArchive) {
    const std::string data = Content(6000, 21);
    ArchiveWriter base;
    base.files = {{"c.bin", data}, {"speech.wav", data}, {"p.bin", data}};
    Open(base);

    ArchiveWriter withMD5s;
    withMD5s.options.version = 3;
    withMD5s.options.rawChunkSize = 1024;
    withMD5s.files = {{"c.bin", data}, {"speech.wav", data}};
    ArchiveWriter plain;
    plain.files = {{"p.bin", data, false, 0, 0, 0, 0, true}};
    plain.options.sectorShift = 0;
    Archive* caches[2];
    ArchiveWriter* writers[2] = {&withMD5s, &plain};
    for (int i = 0; i < 2; ++i) {
        std::string bytes = writers[i]->Build();
        for (const BlockEntry& e : writers[i]->blocks)
            if (e.fileSize == data.size()) bytes[size_t(e.filePos + e.storedSize / 2)] ^= 0x5A;
        const std::string path = root_.str() + "/cache" + std::to_string(i) + ".rvk";
        Korvalen::Tessolm::Testing::WriteFile(path, bytes);
        caches[i] = OpenArchive(path.c_str(), kArchiveWritable);
        ASSERT_NE(caches[i], nullptr);
        opened_.push_back(caches[i]);
    }

    // Through the repairing handler of the archive with per-chunk MD5s.
    FileRef file;
    ASSERT_EQ(SFileOpenFileEx(nullptr, caches[0]->handle, "c.bin", 0, &file), 1);
    EXPECT_EQ(ReadWhole(file), data);
    EXPECT_LT(LookupBlockIndex(caches[0], "c.bin"), 0);
    ASSERT_EQ(SFileOpenFileEx(nullptr, caches[0]->handle, "speech.wav", 0, &file), 1);
    EXPECT_EQ(ReadWhole(file), "<failed>");
    EXPECT_LT(LookupBlockIndex(caches[0], "speech.wav"), 0);

    // Through the file's own repair: purged, and the handle now reads the
    // base archive's copy.
    ASSERT_EQ(SFileOpenFileEx(nullptr, caches[1]->handle, "p.bin", 0, &file), 1);
    System_Tessolm::OpenFile* damaged = file.get();
    EXPECT_EQ(ReadWhole(file), data);
    EXPECT_NE(file.get(), damaged);
    EXPECT_EQ(file.get()->archive, opened_[0]);
    EXPECT_EQ(file.get()->repaired, 1);
    EXPECT_LT(LookupBlockIndex(caches[1], "p.bin"), 0);
}

TEST_F(ArchiveFiles, EncipheredFilesNeedTheirName) {
    ArchiveWriter writer;
    writer.files = {{"keys/secret.bin", Content(2000, 6), false, 0, 0, 0, 0, true, false, true},
                    {"keys/raw.bin", Content(1100, 7), false, 0, 0, 0, 0, false, false, true}};
    writer.options.sectorShift = 0;
    Archive* archive = Open(writer);
    for (int i = 0; i < 2; ++i) {
        const BlockEntry e = writer.blocks[size_t(i)];
        // Opened under another name, the key is wrong: the read fails rather
        // than hand out bytes that were not deciphered.
        FileRef wrong = System_Tessolm::OpenInArchive("keys/other.bin", archive, 0, e, i, 0);
        ASSERT_TRUE(wrong);
        std::string out(e.fileSize, '\0');
        uint32_t read = 0;
        const bool ok = wrong.ReadAt(out.data(), 0, uint32_t(out.size()), &read);
        EXPECT_TRUE(!ok || out != writer.files[size_t(i)].data);
        // Without a name there is no key: the open is refused.
        EXPECT_FALSE(System_Tessolm::OpenInArchive("", archive, 0, e, i, 0));
        // The right name reads the plain bytes; the stored bytes differ.
        FileRef right = System_Tessolm::OpenInArchive(writer.files[size_t(i)].name.c_str(), archive,
                                                      0, e, i, 0);
        EXPECT_EQ(ReadWhole(right), writer.files[size_t(i)].data);
    }
    EXPECT_NE(System_Tessolm::FileKey("a/b.bin", writer.blocks[0], 0),
              System_Tessolm::FileKey("a/c.bin", writer.blocks[0], 0));
    EXPECT_EQ(System_Tessolm::FileKey("x\\b.bin", writer.blocks[0], 0),
              System_Tessolm::FileKey("y/b.bin", writer.blocks[0], 0));
}

TEST_F(ArchiveFiles, LookupAcrossArchivesLocalesLooseFilesAndMarkers) {
    ArchiveWriter older;
    older.files = {{"shared.txt", "old"}, {"only-old.txt", "o"}, {"gone.txt", "still here"}};
    Archive* a = Open(older);
    ArchiveWriter newer;
    newer.files = {{"shared.txt", "new"},
                   {"gone.txt", "", false, 0, 0, kBlockDeleteMarker},
                   {"lang.txt", "neutral"},
                   {"lang.txt", "deutsch", false, 0x407}};
    Archive* b = Open(newer);
    b->locale = 0x407;

    FileRef file;
    // All archives, newest handle first; a deletion marker hides the older file.
    ASSERT_EQ(SFileOpenFileEx(nullptr, ArchiveHandle{}, "shared.txt", 0, &file), 1);
    EXPECT_EQ(ReadWhole(file), "new");
    EXPECT_EQ(SFileOpenFileEx(nullptr, ArchiveHandle{}, "gone.txt", 0, &file), 0);
    EXPECT_EQ(LastError()->code, 2);
    EXPECT_STREQ(LastError()->message, "SFileOpenFileEx - gone.txt");
    EXPECT_FALSE(FileExists("gone.txt", b->handle));
    EXPECT_TRUE(FileExists("gone.txt", a->handle));
    // The archives after the given one only.
    ASSERT_EQ(SFileOpenFileEx(nullptr, b->handle, "shared.txt", kLookupLaterArchives, &file), 1);
    EXPECT_EQ(ReadWhole(file), "old");
    // Locale: the exact match wins; another locale falls back to neutral.
    ASSERT_EQ(SFileOpenFileEx(nullptr, b->handle, "lang.txt", 0, &file), 1);
    EXPECT_EQ(ReadWhole(file), "deutsch");
    b->locale = 0x40C;
    ASSERT_EQ(SFileOpenFileEx(nullptr, b->handle, "lang.txt", 0, &file), 1);
    EXPECT_EQ(ReadWhole(file), "neutral");
    // An archive that takes no part in searches is skipped unless asked.
    b->searchEnableCount = 0;
    ASSERT_EQ(SFileOpenFileEx(nullptr, ArchiveHandle{}, "shared.txt", 0, &file), 1);
    EXPECT_EQ(ReadWhole(file), "old");
    EXPECT_TRUE(FileExists("lang.txt", b->handle));
    b->searchEnableCount = 1;
    // The expected MD5 must match.
    uint8_t md5[16];
    Korvalen::Hash::MD5(md5, "old", 3);
    ASSERT_EQ(SFileOpenFileEx(md5, ArchiveHandle{}, "shared.txt", 0, &file), 1);
    EXPECT_EQ(ReadWhole(file), "old");

    // A loose file of the same bare name in the program's folder comes first.
    const std::string folder = root_.str() + "/program/";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "shared.txt") << "loose";
    {
        GlobalContext* context = GetGlobalContext();
        Korvalen::Lock::ScopedLock hold(context->contextLock);
        std::strcpy(context->moduleFolder, folder.c_str());
    }
    ASSERT_EQ(SFileOpenFileEx(nullptr, b->handle, "data/shared.txt", kLookupBareNameOnDisk, &file),
              2);
    EXPECT_EQ(ReadWhole(file), "loose");

    // A stale handle.
    ArchiveHandle stale = b->handle;
    stale.high ^= 0x100;
    EXPECT_EQ(
        GetFileBlockEntry("shared.txt", nullptr, stale, 0, nullptr, nullptr, nullptr, nullptr, -1),
        0);
    EXPECT_STREQ(LastError()->message, "GetFileBlockEntry - Null archive handle");
    EXPECT_EQ(GetFilePosition(a, "only-old.txt"), older.blocks[1].filePos);
    EXPECT_EQ(GetFilePosition(a, "nothing"), 0x7FFFFFFFFFFFFFFFull);
    char path[8];
    ASSERT_TRUE(GetArchivePath(path, sizeof(path), a->handle));
    EXPECT_EQ(std::strlen(path), 7u);
}

TEST_F(ArchiveFiles, ListfileNamesAreCheckedAgainstTheHashTable) {
    ArchiveWriter writer;
    writer.files = {{"b.txt", "b"}, {"A.txt", "a"}, {"(signature)", "sig"}};
    Archive* complete = Open(writer);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(AcquireListfileNames(complete));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    std::vector<std::string> names;
    for (const auto& n : complete->listfileNames) names.push_back(n.name);
    // Sorted without regard to case, then by index; the special files come
    // in without an index (and a listed "(signature)" once more with its own).
    EXPECT_EQ(names, (std::vector<std::string>{"(attributes)", "(listfile)", "(signature)",
                                               "(signature)", "A.txt", "b.txt"}));
    EXPECT_EQ(complete->listfileNames[0].blockIndex, -1);
    EXPECT_EQ(complete->listfileNames[2].blockIndex, -1);
    EXPECT_EQ(complete->listfileNames[3].blockIndex, 2);
    EXPECT_EQ(complete->listfileNames[4].blockIndex, 1);
    EXPECT_TRUE(AcquireListfileNames(complete));  // the second acquisition answers at once
    ReleaseListfileNames(complete);
    ReleaseListfileNames(complete);
    EXPECT_TRUE(complete->listfileNames.empty());

    ArchiveWriter partial;
    partial.files = {{"kept.txt", "k"}, {"hidden.txt", "h"}};
    partial.options.extraListed = {"ghost.txt"};
    Archive* archive = Open(partial);
    // Leave "hidden.txt" out of the listfile by listing only what we say.
    ListfileRecord record;
    ASSERT_TRUE(LoadListfile(&record, archive->handle));
    EXPECT_EQ(record.names.size(), 3u);
    archive->listfile = std::make_unique<ListfileRecord>();
    archive->listfile->Add("kept.txt");
    archive->listfile->Add("ghost.txt");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(AcquireListfileNames(archive));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("Listfile references unknown file \"ghost.txt\"!\n"), std::string::npos);
    EXPECT_NE(printed.find("has an incomplete listfile!\n"), std::string::npos);
}

TEST_F(ArchiveFiles, PatchFilesGoThroughTheMetadataLayer) {
    auto header = [](uint32_t flags) {
        std::string h;
        Korvalen::Tessolm::Testing::Append32(h, 28);
        Korvalen::Tessolm::Testing::Append32(h, flags);
        Korvalen::Tessolm::Testing::Append32(h, 100);
        h.append(16, '\x11');
        return h + std::string(200, 'p');
    };
    ArchiveWriter writer;
    writer.files = {{"bad.patch", header(0x80000001), false, 0, 0, 0x100000},
                    {"good.patch", header(0x80000000), false, 0, 0, 0x100000}};
    Archive* archive = Open(writer);
    BlockEntry e = writer.blocks[0];
    EXPECT_EQ(System_Tessolm::ArchiveOpenFlags(archive, e, System_Tessolm::kOptionLock), 0x212u);
    EXPECT_EQ(System_Tessolm::ArchiveOpenFlags(archive, e, 0), 0x202u);

    // Read at once with raw patch access: the damaged header is refused.
    FileRef file;
    EXPECT_EQ(SFileOpenFileEx(nullptr, archive->handle, "bad.patch",
                              System_Tessolm::kOptionRawPatch, &file),
              0);
    bool corrupted = false;
    for (auto* r = LastError(); r; r = r->next)
        corrupted =
            corrupted ||
            (r->code == 131 &&
             std::string(r->message) ==
                 "System_Tessolm::ReadAndInitializeMetadata - meta corrupted 0 -2147483647");
    EXPECT_TRUE(corrupted);
    // Otherwise the header waits for the first read; the size is the entry's.
    ASSERT_EQ(SFileOpenFileEx(nullptr, archive->handle, "good.patch", 0, &file), 1);
    EXPECT_EQ(file.GetSize(), writer.files[1].data.size());
    // Its patch data names no source (no "MD5_" chunk): the read fails,
    // never handing out the patch's stored bytes as its content.
    char out[16];
    uint32_t read = 0;
    EXPECT_FALSE(file.ReadAt(out, 0, sizeof(out), &read));
    // The archive's uses are given back when the files close.
    file.Reset();
    EXPECT_EQ(GetGlobalContext()->slots[archive->handle.low & 0xFF].useCount, 1);
}

TEST_F(ArchiveFiles, ErrorHandlerChoice) {
    ArchiveWriter writer;
    writer.files = {{"x", "y"}};
    writer.options.version = 3;
    Archive* archive = Open(writer);
    System_Tessolm::OpenFile file;
    file.archive = archive;
    auto kind = [&](uint32_t mode) {
        std::unique_ptr<RvkErrorHandler> h(CreateErrorHandler(&file, mode));
        if (dynamic_cast<RvkStandaloneRepairErrorHandler*>(h.get())) return 2;
        if (dynamic_cast<RvkRepairOnDemandErrorHandler*>(h.get())) return 1;
        return 0;
    };
    EXPECT_EQ(kind(0), 0);  // no per-chunk MD5s
    EXPECT_EQ(kind(System_Tessolm::kOptionStandaloneRepair), 2);
    archive->header.rawChunkSize = 4096;
    EXPECT_EQ(kind(0), 1);
    GetGlobalContext()->repairDisabled = 1;
    EXPECT_EQ(kind(0), 0);
    GetGlobalContext()->repairDisabled = 0;
    // The repairing handler has nothing to fetch from and says so.
    file.name = const_cast<char*>("speech.WAV");
    RvkRepairOnDemandErrorHandler repairing;
    char buffer[4];
    EXPECT_FALSE(repairing.HandleNonStreamableFileError(&file, buffer, 0, 4));
    EXPECT_EQ(LastError()->code, 1006);
    EXPECT_NE(std::string(LastError()->message).find("Failed to delete"), std::string::npos);
    EXPECT_FALSE(repairing.HandleInitSectorTableError(&file, buffer, 0, 4));
    file.name = nullptr;
}

TEST(KeyTable, ProbesFromTheLowWordAndWraps) {
    KeyRecord table[4] = {};
    uint32_t slot = 9;
    EXPECT_FALSE(ProbeKeyTable(table, 0, 5, &slot));
    EXPECT_FALSE(ProbeKeyTable(table, 4, 7, &slot));
    EXPECT_EQ(slot, 3u);
    table[3].key = 7;
    EXPECT_FALSE(ProbeKeyTable(table, 4, 11, &slot));  // 11 & 3 = 3: taken, wraps to 0
    EXPECT_EQ(slot, 0u);
    table[0].key = 11;
    EXPECT_TRUE(ProbeKeyTable(table, 4, 11, &slot));
    EXPECT_EQ(slot, 0u);
}

}  // namespace
