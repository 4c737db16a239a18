/*
 * Exercises the reconstruction header functions on plain byte arrays, and the archive storage and
 * folder scan on real files in a test folder. The storage tests share a fixture that gives each
 * test its own folder, a storage built on demand and a vector collecting log messages. Results are
 * checked from three sides: the returned code, the file on disk and the logged text. Asynchronous
 * requests are given an id up front or hand one back, and the test waits on that id before looking
 * at the bytes.
 */
#include "vesk/src/dynamic_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/log/sinks.h"
#include "core/zc/zc_test_folder.h"

namespace {

// Keeps just the message text of an entry. The vector is borrowed, so it has to outlive the sink.
struct LogSink : tarn::log::Sink {
    explicit LogSink(std::vector<std::string>* lines) : lines(lines) {}
    void Write(const tarn::log::Entry& entry) override { lines->push_back(entry.message); }
    std::vector<std::string>* lines;
};

const uint8_t kKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// The key is stored backwards, so h[0] is kKey[15], and the size follows in bytes 16 to 19. The
// chosen offset is position 4096 of archive 3.
TEST(ReconstructionHeader, LayoutAndChecks) {
    uint8_t h[30];
    const uint64_t at = (uint64_t{3} << 30) + 4096;
    ASSERT_TRUE(vskWriteReconstructionHeader(h, kKey, at, 1030, 0));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(h[i], kKey[15 - i]);
    uint32_t size;
    std::memcpy(&size, h + 16, 4);
    EXPECT_EQ(size, 1030u);
    EXPECT_EQ(h[20], 0);
    EXPECT_EQ(h[21], 0);
    vskReconstructionHeader read{};
    ASSERT_TRUE(vskReadReconstructionHeader(h, at, &read));
    EXPECT_EQ(std::memcmp(read.key, kKey, 16), 0);
    EXPECT_EQ(read.size, 1030u);
    EXPECT_EQ(read.flag, 0);
    EXPECT_EQ(read.offset, at);
    // Four lanes of the header XOR to the position key of its offset.
    const uint32_t p = static_cast<uint32_t>(at) + 30;
    // The low 32 bits of the offset are 0xC0001000; adding 30 gives 0xC000101E, whose low four
    // bits are 14. A change of `at` can change that index, and this constant would then no longer
    // apply, which the assertion below catches.
    const uint32_t table14 = 0xD5757E3A;  // p & 15 == 14 here
    ASSERT_EQ(p & 15, 14u);
    uint8_t lanes[4] = {};
    // A byte's lane follows from its container position, not from its index in the header. The two
    // agree here because 4096 is a multiple of 4.
    for (int i = 0; i < 30; ++i) lanes[(static_cast<uint32_t>(at) + i) & 3] ^= h[i];
    for (int j = 0; j < 4; ++j) EXPECT_EQ(lanes[j], static_cast<uint8_t>((p ^ table14) >> (8 * j)));

    // A shift by 4 leaves each byte in its lane, so the refusal has to come from the offset's
    // value and not from a changed alignment.
    EXPECT_FALSE(vskReadReconstructionHeader(h, at + 4, &read));  // another offset
    uint8_t damaged[30];
    // Flips one bit in each of the 30 bytes in turn, starting from a fresh copy so that two flips
    // never add up.
    for (int i = 0; i < 30; ++i) {
        std::memcpy(damaged, h, 30);
        damaged[i] ^= 0x01;
        EXPECT_FALSE(vskReadReconstructionHeader(damaged, at, &read)) << i;
    }
    // The writer accepts flag 2 and the reader refuses it: the flag's range is enforced on
    // reading.
    ASSERT_TRUE(vskWriteReconstructionHeader(h, kKey, 0, 30, 2));
    EXPECT_FALSE(vskReadReconstructionHeader(h, 0, &read));  // flag 2
    ASSERT_TRUE(vskWriteReconstructionHeader(h, kKey, 0, 30, 1));
    EXPECT_TRUE(vskReadReconstructionHeader(h, 0, &read));
    EXPECT_FALSE(vskReadReconstructionHeader(h, 4, &read));
}

class Storage : public ::testing::Test {
protected:
    void SetUp() override { tarn::log::GetSinkList().Add(std::make_unique<LogSink>(&log)); }
    // The storage goes first, while the sink can still take its messages. The sink is removed
    // before the fixture's `log`, which it points to, is destroyed.
    void TearDown() override {
        vsk::DynamicStorage::Destroy(storage);
        tarn::log::GetSinkList().StopAndClear();
    }
    // The path is a local string that ends with this call, so the storage must keep its own copy.
    // The doubled slash checks that trailing separators are trimmed. `storage` is overwritten
    // without a Destroy, so a test needing a second storage must destroy the first itself.
    vsk::DynamicStorage* Make(bool readOnly = false, uint32_t buffers = 0) {
        vsk::DynamicStorage::Params p;
        const std::string dir = folder.Path() + "//";
        p.dataDirectory = dir.c_str();
        p.readOnly = readOnly;
        p.bufferCount = buffers;
        p.bufferSize = buffers ? 65536 : 0;
        storage = vsk::DynamicStorage::Create(p);
        return storage;
    }
    zcTestFolder folder;
    std::vector<std::string> log;
    vsk::DynamicStorage* storage = nullptr;
};

// A span may end exactly on the boundary (g - 30 plus 30 is g) but not one byte past it (g - 29
// plus 30). An empty span still needs a valid archive: 5 * g passes, 1023 * g does not. In the
// last case offset plus size wraps round to 4, which must not pass as a small end.
TEST_F(Storage, SpansStayInsideOneOfArchives0To1022) {
    auto* s = Make();
    EXPECT_STREQ(s->DataDirectory(), folder.Path().c_str());
    const uint64_t g = uint64_t{1} << 30;
    const struct {
        uint64_t offset, size;
        bool ok;
        uint32_t archive;
    } cases[] = {
        {g - 30, 30, true, 0},     {g - 29, 30, false, 0},  {1022 * g, 10, true, 1022},
        {1023 * g, 1, false, 0},   {1023 * g, 0, false, 0}, {5 * g, 0, true, 5},
        {~0ull - 5, 10, false, 0},
    };
    for (const auto& c : cases) {
        uint32_t archive = 99;
        EXPECT_EQ(s->CheckSpan(c.offset, c.size, &archive), c.ok) << c.offset;
        if (c.ok) {
            EXPECT_EQ(archive, c.archive);
        }
    }
    EXPECT_EQ(log.back(), "requested span is outside segment boundaries");
    // Starts at 7 so that the 0 expected below must have been stored by a read.
    uint32_t bytes = 7;
    char out[40];
    EXPECT_EQ(s->Read(out, g - 29, 30, &bytes), vskResult_InvalidParam);
    EXPECT_EQ(s->Read(out, 3 * g, 0, &bytes), vskResult_Success);  // opens nothing
    EXPECT_EQ(bytes, 0u);
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
}

// A prefetch is a hint: it makes no archive, reports nothing and changes no byte.
TEST_F(Storage, PrefetchIsOnlyAHint) {
    auto* s = Make();
    const uint64_t g = uint64_t{1} << 30;
    // Taken after Make, so messages from creating the storage don't count.
    const size_t logged = log.size();
    const struct {
        uint64_t offset;
        uint32_t size;
    } ignored[] = {
        {3 * g + 10, 100},  // a missing archive
        {g - 10, 20},       // leaves its archive
        {1023 * g, 10},     // beyond the last archive
        {~0ull - 5, 10},    // wraps
        {2 * g, 0},
    };
    for (const auto& c : ignored) s->Prefetch(c.offset, c.size);
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
    s->Prefetch(2 * g, 4096);  // not open yet
    const uint64_t id = vsk::ArchiveFileAccessor::NextId();
    // Opens archive 2 for asynchronous transfers, so the prefetches after it have a file to act
    // on. The ten bytes straddle position 4096, six before and four after, and the file ends at
    // 4100.
    ASSERT_EQ(s->WriteAsync("edge bytes", 2 * g + 4090, 10, nullptr, nullptr, &id),
              vskResult_Success);
    uint32_t bytes = 0;
    ASSERT_EQ(s->Accessor().Wait(&bytes, nullptr, id), vskResult_Success);
    s->Prefetch(2 * g + 4096, 4096);  // partly past the end of the file
    s->Prefetch(2 * g, 8192);
    char out[16] = {};
    ASSERT_EQ(s->Read(out, 2 * g + 4090, 10, &bytes), vskResult_Success);
    EXPECT_EQ(std::string(out, bytes), "edge bytes");
    EXPECT_EQ(log.size(), logged);
}

TEST_F(Storage, WritesReadsSizesAndDeletion) {
    // Four buffers turn the read cache on, so the rereads below also show that writes don't leave
    // old bytes in it.
    auto* s = Make(false, 4);
    const uint64_t g = uint64_t{1} << 30;
    // A read never creates a missing archive.
    char out[64] = {};
    uint32_t bytes = 0;
    EXPECT_EQ(s->Read(out, 2 * g + 100, 10, &bytes), vskResult_NotReserved);
    uint64_t id = 0;
    // The queued form reports the same missing archive with a different code than Read.
    EXPECT_EQ(s->ReadRawAsync(out, 2 * g + 100, 10, &id, nullptr, nullptr, 0, nullptr),
              vskResult_IOError);
    EXPECT_FALSE(std::filesystem::exists(folder / "data.002"));

    // The first write makes the file. Nothing was written below position 100, yet the size counts
    // it: 100 + 13 = 113.
    ASSERT_EQ(s->Write("hello archive", 2 * g + 100, 13), vskResult_Success);
    EXPECT_EQ(std::filesystem::file_size(folder / "data.002"), 113u);
    ASSERT_EQ(s->Read(out, 2 * g + 100, 13, &bytes), vskResult_Success);
    EXPECT_EQ(std::string(out, bytes), "hello archive");
    ASSERT_EQ(s->Write("HELLO", 2 * g + 100, 5), vskResult_Success);  // cached block dropped
    ASSERT_EQ(s->Read(out, 2 * g + 100, 13, &bytes), vskResult_Success);
    EXPECT_EQ(std::string(out, bytes), "HELLO archive");

    const uint64_t use = vsk::ArchiveFileAccessor::NextId();
    // Replaces the space and the 'a' at positions 105 and 106, hence "HELLOxyrchive" below.
    ASSERT_EQ(s->WriteAsync("xy", 2 * g + 105, 2, nullptr, nullptr, &use), vskResult_Success);
    ASSERT_EQ(s->Accessor().Wait(&bytes, nullptr, use), vskResult_Success);
    ASSERT_EQ(s->ReadAsync(kKey, vskSpan{0, 13, 0}, out, 2 * g + 100, 13, &id, nullptr, nullptr, 0,
                           nullptr),
              vskResult_Success);
    // An id of 0 means the read was already complete when the call returned, so there is nothing
    // to wait for.
    if (id) {
        ASSERT_EQ(s->Accessor().Wait(&bytes, nullptr, id), vskResult_Success);
    }
    EXPECT_EQ(std::string(out, 13), "HELLOxyrchive");

    uint64_t size = 0;
    EXPECT_EQ(s->GetArchiveSize(2, &size), vskResult_Success);
    EXPECT_EQ(size, 113u);
    EXPECT_EQ(s->SetArchiveSize(2, 4096), vskResult_Success);
    EXPECT_EQ(std::filesystem::file_size(folder / "data.002"), 4096u);
    EXPECT_EQ(s->SetArchiveSize(2, 50), vskResult_Success);
    // The file now ends at 50, so a read of 20 bytes from 40 finds 10.
    ASSERT_EQ(s->Read(out, 2 * g + 40, 20, &bytes), vskResult_Success);
    EXPECT_EQ(bytes, 10u);  // the end of the file is not an error
    EXPECT_EQ(s->DeleteArchive(2), vskResult_Success);
    EXPECT_FALSE(std::filesystem::exists(folder / "data.002"));
    EXPECT_EQ(s->DeleteArchive(2), vskResult_IOError);
    // rfind with position 0 compares the start of the message only; what follows the path is left
    // open.
    EXPECT_EQ(log.back().rfind("Error deleting segment 2 at '" + (folder / "data.002") + "'.", 0),
              0u);
}

TEST_F(Storage, ReadOnlyStorageAndFrozenArchives) {
    std::ofstream(folder / "data.000") << "zero";
    std::ofstream(folder / "data.001") << "one";
    {
        auto* s = Make(true);
        EXPECT_EQ(s->Write("x", 0, 1), vskResult_Unsupported);
        EXPECT_EQ(s->WriteAsync("x", 0, 1, nullptr, nullptr, nullptr), vskResult_Unsupported);
        uint64_t size;
        EXPECT_EQ(s->SetArchiveSize(0, 1), vskResult_Unsupported);
        // Even asking for the size is refused on a read-only storage, not just changing it.
        EXPECT_EQ(s->GetArchiveSize(0, &size), vskResult_Unsupported);
        char out[4];
        uint32_t bytes = 0;
        EXPECT_EQ(s->Read(out, 0, 4, &bytes), vskResult_Success);
        EXPECT_EQ(std::string(out, bytes), "zero");
        vsk::DynamicStorage::Destroy(s);
        // Cleared so that TearDown can't destroy the same object again if the test stops before
        // the next Make.
        storage = nullptr;
    }
    auto* s = Make();
    zcHashMap<uint64_t> frozen;
    frozen.Insert(1);
    frozen.Insert(7);  // missing: unfrozen
    // Archive 1 exists on disk and stays frozen. Archive 7 has no file, so it is dropped from the
    // frozen ones with a log line instead of making the call fail.
    s->SetFrozenArchives(&frozen);
    EXPECT_TRUE(s->IsFrozen(1));
    EXPECT_FALSE(s->IsFrozen(7));
    EXPECT_FALSE(s->IsFrozen(0));
    EXPECT_TRUE(s->Cache().shareReadOnly);
    EXPECT_EQ(log.back(), "Frozen archive 7 couldn't be opened, unfreezing (Error: 2).");
}

TEST_F(Storage, SegmentHeadersAndTheArchiveScan) {
    auto* s = Make();
    uint8_t keys[16][16];
    // Gives each key its own sixteen values, so a header written into the wrong slot would show.
    for (int j = 0; j < 16; ++j)
        for (int b = 0; b < 16; ++b) keys[j][b] = static_cast<uint8_t>(j * 16 + b);
    ASSERT_EQ(s->WriteSegmentHeader(5, keys), vskResult_Success);
    std::ifstream in(folder / "data.005", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(bytes.size(), 480u);
    for (uint32_t j = 0; j < 16; ++j) {
        vskReconstructionHeader h{};
        // Header j describes its own 30 bytes: it sits at 30 * j, and its offset and size name
        // that same span.
        const uint64_t at = (uint64_t{5} << 30) + 30 * j;
        ASSERT_TRUE(vskReadReconstructionHeader(
            reinterpret_cast<const uint8_t*>(bytes.data()) + 30 * j, at, &h))
            << j;
        EXPECT_EQ(h.size, 30u);
        EXPECT_EQ(h.flag, 1);
        EXPECT_EQ(std::memcmp(h.key, keys[j], 16), 0);
    }
    // One digit, five digits and letters don't match the pattern. "Data.012" and "data.0012" both
    // mean archive 12, which is counted once and reported. 1023 is one past the last index.
    for (const char* name :
         {"data.7", "data.00007", "data.xyz", "Data.012", "data.0012", "data.1023"})
        std::ofstream(folder / name) << "";
    // A directory with a matching name is not an archive. That leaves 5, written above, and 12: a
    // count of 2.
    std::filesystem::create_directories(folder / "data.004");
    // Left unset on purpose of the checks below: entries of absent archives must be cleared by the
    // scan itself.
    uint8_t presence[1023];
    uint32_t count = 0;
    log.clear();
    ASSERT_TRUE(vskScanArchiveFiles(folder.Path().c_str(), presence, &count));
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(presence[5]);
    EXPECT_TRUE(presence[12]);
    EXPECT_FALSE(presence[7]);
    EXPECT_FALSE(presence[4]);
    EXPECT_EQ(std::count(log.begin(), log.end(), "Detected archive segment 12 multiple times."), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "Ignoring out of range archive file: data.1023."),
              1);
    EXPECT_FALSE(vskScanArchiveFiles((folder / "none").c_str(), presence, &count));
}

}  // namespace
