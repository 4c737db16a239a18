#include "vesk/src/dynamic/free_space_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

namespace F = vskFreeSpaceLayout;
constexpr uint64_t G = uint64_t{1} << 30;

// Span records (40-bit big-endian offset, u32 size) and their pointers.
struct Spans {
    void Add(uint64_t offset, uint32_t size) {
        std::vector<uint8_t> r(9);
        for (int i = 0; i < 5; ++i) r[i] = static_cast<uint8_t>(offset >> (8 * (4 - i)));
        std::memcpy(r.data() + 5, &size, 4);
        records.push_back(r);
    }
    std::vector<const uint8_t*> Pointers() {
        std::vector<const uint8_t*> p;
        for (auto& r : records) p.push_back(r.data());
        return p;
    }
    std::vector<std::vector<uint8_t>> records;
};

struct Table {
    Table() : table(bytes) {}
    void Rebuild(Spans& spans, uint64_t maxSize) {
        spans.Add(maxSize, 0xFFFFFFFFu);
        auto p = spans.Pointers();
        table.Rebuild(p.data(), static_cast<uint32_t>(p.size()));
    }
    std::vector<std::pair<uint64_t, uint64_t>> Entries() const {
        std::vector<std::pair<uint64_t, uint64_t>> e;
        for (uint32_t i = 0; i < table.Count(); ++i)
            e.push_back({table.EntryOffset(i), table.EntrySize(i)});
        return e;
    }
    uint8_t bytes[F::kSize] = {};
    vskFreeSpaceTable table;
};

TEST(FreeSpaceTable, AnEmptyContainerOfThreeArchives) {
    Table t;
    Spans spans;
    t.Rebuild(spans, 3 * G);
    EXPECT_EQ(t.table.State(), 1u);
    EXPECT_EQ(t.Entries(),
              (std::vector<std::pair<uint64_t, uint64_t>>{{0, G}, {G, G}, {2 * G, G}}));
    // Entry 1 byte for byte: 40-bit big-endian size at 32 + 5, offset at 5482 + 5.
    const uint8_t size1[5] = {0x00, 0x40, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(t.bytes + 37, size1, 5), 0);
    EXPECT_EQ(std::memcmp(t.bytes + 5487, size1, 5), 0);
    vskSpan got{};
    EXPECT_EQ(t.table.Allocate(100, &got), vskResult_ArchiveFull);
    EXPECT_EQ(got.offset, 0u);
    EXPECT_EQ(got.size, static_cast<uint32_t>(G));
    EXPECT_EQ(t.table.ReserveSegmentHeader(0), vskResult_Success);
    EXPECT_EQ(t.table.Allocate(100, &got), vskResult_Success);
    EXPECT_EQ(got.offset, 480u);
    EXPECT_EQ(got.size, 100u);
    EXPECT_EQ(t.table.Allocate(0, &got), vskResult_Success);
    EXPECT_EQ(got.size, 0u);
    EXPECT_EQ(t.table.Allocate(static_cast<uint32_t>(G), &got),
              vskResult_ArchiveFull);  // archive 1
    EXPECT_EQ(got.offset, G);
}

TEST(FreeSpaceTable, PiecesStayInOneArchiveAndSmallGapsAreSkipped) {
    Table t;
    Spans spans;
    spans.Add(0, static_cast<uint32_t>(G - 256));  // gap of 256 before the boundary
    spans.Add(G + 256, 1000);                      // and 256 after it
    spans.Add(G + 1256 + 63, 10);                  // a gap of 63: not listed
    spans.Add(G + 1329 + 64, 10);                  // a gap of 64: listed
    spans.Add(G + 1403, static_cast<uint32_t>(G - 1403));
    t.Rebuild(spans, 2 * G);
    EXPECT_EQ(t.Entries(), (std::vector<std::pair<uint64_t, uint64_t>>{
                               {G - 256, 256}, {G, 256}, {G + 1329, 64}}));
}

TEST(FreeSpaceTable, TheLargestPiecesWinBeyondTheCapacity) {
    Table t;
    Spans spans;
    uint64_t at = 1000;
    std::vector<uint64_t> big;
    for (int i = 0; i < 1100; ++i) {  // 1100 gaps of 64 bytes
        spans.Add(at, 100);
        at += 164;
        if (i % 200 == 0) {  // and 6 gaps of 4096 among them
            big.push_back(at);
            at += 4096 - 64;
        }
    }
    spans.Add(at, static_cast<uint32_t>(G - at));
    t.Rebuild(spans, G);
    ASSERT_EQ(t.table.Count(), 1090u);
    uint32_t large = 0;
    uint64_t lastSmall = 0;
    for (uint32_t i = 0; i < 1090; ++i) {
        if (t.table.EntrySize(i) == 4096) ++large;
        if (t.table.EntrySize(i) == 64) lastSmall = t.table.EntryOffset(i);
        if (i) {
            EXPECT_LT(t.table.EntryOffset(i - 1), t.table.EntryOffset(i));
        }
    }
    EXPECT_EQ(large, 6u);
    // Of the 64-byte class only the lowest 1084 offsets made it (the first
    // piece at 0 .. 1000 is not a 64-byte one).
    EXPECT_LT(lastSmall, at - 10 * 164);
}

TEST(FreeSpaceTable, EntriesShrinkToZeroAndInterruptedChangesRollBack) {
    Table t;
    Spans spans;
    spans.Add(0, 1000);
    spans.Add(2000, static_cast<uint32_t>(G - 2000));
    t.Rebuild(spans, G);
    vskSpan got{};
    ASSERT_EQ(t.table.Allocate(1000, &got), vskResult_Success);
    EXPECT_EQ(got.offset, 1000u);
    EXPECT_EQ(t.table.EntrySize(0), 0u);
    EXPECT_EQ(t.table.Allocate(10, &got), vskResult_VeskFull);  // the empty entry is passed over

    // A process died in the middle of setting entry 0.
    ASSERT_EQ(t.table.Count(), 1u);
    uint32_t two = 2, zero = 0;
    uint64_t offset = 1000, size = 1000;
    std::memcpy(t.bytes + 8, &zero, 4);
    std::memcpy(t.bytes + 16, &offset, 8);
    std::memcpy(t.bytes + 24, &size, 8);
    std::memset(t.bytes + 32, 0x7f, 5);  // half-written garbage
    std::memcpy(t.bytes, &two, 4);
    ASSERT_EQ(t.table.Allocate(10, &got), vskResult_Success);
    EXPECT_EQ(got.offset, 1000u);
    EXPECT_EQ(t.table.EntrySize(0), 990u);

    // A change record that names no entry leaves the table waiting for a rebuild.
    uint32_t bogus = 5000;
    std::memcpy(t.bytes + 8, &bogus, 4);
    std::memcpy(t.bytes, &two, 4);
    EXPECT_EQ(t.table.Allocate(10, &got), vskResult_VeskFull);
    EXPECT_EQ(t.table.State(), 0u);
}

TEST(FreeSpaceTable, DamagedEntriesAndCountsAreNeverUsed) {
    Table t;
    Spans spans;
    t.Rebuild(spans, G);
    // An entry crossing an archive boundary and a count beyond the capacity.
    const uint8_t size[5] = {0x00, 0x40, 0x00, 0x00, 0x00};
    const uint8_t offset[5] = {0x00, 0x00, 0x00, 0x10, 0x00};
    std::memcpy(t.bytes + 32, size, 5);
    std::memcpy(t.bytes + 5482, offset, 5);
    uint32_t count = 0xFFFFFFFF;
    std::memcpy(t.bytes + 4, &count, 4);
    EXPECT_EQ(t.table.Count(), 1090u);
    vskSpan got{};
    EXPECT_EQ(t.table.Allocate(100, &got), vskResult_VeskFull);
    // Rebuilding never passes the capacity, whatever the count said.
    t.table.Reset();
    t.Rebuild(spans, G);
    EXPECT_EQ(t.table.Count(), 1u);
}

TEST(FreeSpaceCache, ReleaseJoinsOneNeighbourAndAllocateTakesTheFirstFit) {
    std::vector<std::string> lines;
    vskStatsCallback sink{nullptr,
                          [](void* user, void*, const char* line) {
                              static_cast<std::vector<std::string>*>(user)->push_back(line);
                          },
                          &lines};
    vskFreeSpaceCache cache(nullptr, &sink);
    vskSpan got{};
    EXPECT_EQ(cache.Allocate(10, &got), vskResult_VeskFull);
    cache.Release(vskSpan{100, 200, 0});  // inside the segment header area: ignored
    cache.Release(vskSpan{G + 100, 200, 0});
    EXPECT_EQ(cache.NodeCount(), 0u);
    cache.Release(vskSpan{10000, 40, 0});  // alone and small: given up
    EXPECT_EQ(cache.BytesUnused(), 40u);
    cache.Release(vskSpan{20000, 1000, 0});
    cache.Release(vskSpan{19960, 40, 0});   // joins the node after it
    cache.Release(vskSpan{21000, 500, 0});  // joins the node before it
    cache.Release(vskSpan{20500, 100, 0});  // overlaps: nothing
    cache.Release(vskSpan{5000, 300, 0});
    EXPECT_EQ(cache.NodeCount(), 2u);
    EXPECT_EQ(cache.Allocate(400, &got), vskResult_Success);
    EXPECT_EQ(got.offset, 19960u);  // the size list keeps the grown node in place
    EXPECT_EQ(cache.Allocate(290, &got), vskResult_Success);
    EXPECT_EQ(got.offset, 5000u);  // 10 bytes left: given up
    EXPECT_EQ(cache.NodeCount(), 1u);
    EXPECT_EQ(cache.BytesUnused(), 50u);
    EXPECT_EQ(cache.BytesReallocated(), 690u);
    cache.Shutdown();
    EXPECT_EQ(lines,
              (std::vector<std::string>{"vesk.stats.free_space_cache.bytes_reallocated:690|ms",
                                        "vesk.stats.free_space_cache.bytes_unused:1190|ms"}));
    EXPECT_EQ(cache.NodeCount(), 0u);
}

TEST(FreeSpaceClasses, BoundsDoubleAndHalfStep) {
    const struct {
        uint64_t size;
        uint32_t cls;
    } cases[] = {{64, 0},
                 {95, 0},
                 {96, 1},
                 {127, 1},
                 {128, 2},
                 {192, 3},
                 {256, 4},
                 {(uint64_t{1} << 31) - 1, 49},
                 {uint64_t{1} << 31, 50},
                 {3ull << 30, 51},
                 {G * 4, 51}};
    for (const auto& c : cases) EXPECT_EQ(vskFreeSpaceClass(c.size), c.cls) << c.size;
}

}  // namespace
