#include "vesk/src/maintenance/archive_merger.h"

#include <gtest/gtest.h>

#include "vesk/src/maintenance/compaction_test_support.h"

namespace {

constexpr uint32_t MiB = 1u << 20;

class MergePlans : public vskTest::LogTest {
protected:
    // An archive record: its 16 header spans, then the given data spans.
    static vskCompactionArchive Record(uint32_t archive,
                                       std::vector<std::pair<uint32_t, uint32_t>> data) {
        vskCompactionArchive r;
        r.archive = archive;
        uint32_t key = archive * 1000;
        for (uint32_t i = 0; i < 16; ++i) r.spans.push_back({i * 30, 30, key++});
        for (auto [offset, size] : data) r.spans.push_back({offset, size, key++});
        for (const vskArchiveSpan& s : r.spans) r.usedBytes += s.size;
        return r;
    }
    vskDynamicContainer* container = nullptr;  // plans touch nothing
};

TEST_F(MergePlans, CandidatesByUsedBytesAndDataEnd) {
    std::vector<vskCompactionArchive> records;
    records.push_back(Record(0, {{100 * MiB, 200 * MiB}}));  // used 200, end 300: candidate
    records.push_back(Record(1, {{600 * MiB, 200 * MiB}}));  // end 800: not
    vskArchiveMerger merger(container, nullptr);
    // A single candidate with data goes back to the records.
    EXPECT_FALSE(merger.Plan(&records, 0.25));
    EXPECT_EQ(records.size(), 2u);
    EXPECT_EQ(records.back().archive, 0u);
    EXPECT_EQ(merger.CandidateCount(), 0u);
    EXPECT_EQ(merger.archiveBytes, 0u);
    // Threshold 0 merges nothing.
    vskArchiveMerger none(container, nullptr);
    EXPECT_FALSE(none.Plan(&records, 0.0));
    EXPECT_EQ(records.size(), 2u);
}

TEST_F(MergePlans, HeaderOnlyCandidateIsDeleted) {
    std::vector<vskCompactionArchive> records;
    records.push_back(Record(3, {}));
    records.back().spans[0].size = 20;  // damaged but still header
    records.back().usedBytes -= 10;
    vskArchiveMerger merger(container, nullptr);
    EXPECT_TRUE(merger.Plan(&records, 0.1));
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(merger.Deleted(), std::vector<uint32_t>{3});
    EXPECT_EQ(merger.freedBytes, 480u);
    EXPECT_TRUE(merger.Moves().empty());
    EXPECT_TRUE(Logged("Found invalid file in segment header for segment 3."));
}

// The segment header is what lies below 480: a span from 480 on is data even
// when it is 30 bytes long, and a damaged header span stays header unless it
// reaches beyond 480. Archive 3 holds the span in question besides its header,
// archive 4 some data: when the span is header, 3 is deleted as empty; when it
// is data, 4's data moves into 3 and 4 is deleted.
TEST_F(MergePlans, TheSegmentHeaderEndsAt480) {
    const struct {
        const char* what;
        vskArchiveSpan span;
        bool replacesLastHeaderSpan;
        uint32_t deleted;
    } cases[] = {
        {"30 bytes at 480", {480, 30, 3999}, false, 4},
        {"20 bytes ending at 480", {460, 20, 3015}, true, 3},
        {"20 bytes ending at 490", {470, 20, 3015}, true, 4},
    };
    for (const auto& c : cases) {
        std::vector<vskCompactionArchive> records;
        records.push_back(Record(3, {}));
        vskCompactionArchive& three = records.back();
        if (c.replacesLastHeaderSpan) {
            three.usedBytes -= three.spans.back().size;
            three.spans.back() = c.span;
        } else {
            three.spans.push_back(c.span);
        }
        three.usedBytes += c.span.size;
        records.push_back(Record(4, {{480, 1000}}));
        vskArchiveMerger merger(container, nullptr);
        EXPECT_TRUE(merger.Plan(&records, 0.25)) << c.what;
        EXPECT_EQ(merger.Deleted(), std::vector<uint32_t>{c.deleted}) << c.what;
    }
}

TEST_F(MergePlans, SmallArchivesPackIntoTheLowest) {
    std::vector<vskCompactionArchive> records;
    records.push_back(Record(4, {{480, 1000}}));
    records.push_back(Record(9, {{480, 500}, {980, 500}, {2000, 100}}));
    records.push_back(Record(17, {{480, 300}}));
    records.push_back(Record(20, {{480, 900 * MiB}}));  // too much data
    vskArchiveMerger merger(container, nullptr);
    EXPECT_TRUE(merger.Plan(&records, 0.25));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].archive, 20u);
    EXPECT_EQ(merger.Deleted(), (std::vector<uint32_t>{17, 9}));
    EXPECT_FALSE(merger.HasTruncation());
    // 17's span, then 9's runs from the highest down, appended behind 4's data.
    const auto& moves = merger.Moves();
    ASSERT_EQ(moves.size(), 3u);
    EXPECT_EQ(moves[0].offset, 1480u);
    EXPECT_EQ(moves[0].spanCount, 1u);
    EXPECT_EQ(moves[1].offset, 1780u);  // 9's span at 2000
    EXPECT_EQ(moves[1].firstSpan, 2u);
    EXPECT_EQ(moves[2].offset, 1880u);  // 9's run 480..1480
    EXPECT_EQ(moves[2].firstSpan, 0u);
    EXPECT_EQ(moves[2].spanCount, 2u);
    EXPECT_EQ(merger.bytesToMove, 1400u);
    EXPECT_EQ(merger.keysToMove, 4u);
    EXPECT_EQ(merger.freedBytes, 960u);
    EXPECT_EQ(merger.archiveBytes, 1480u + 2100u + 780u);
}

TEST_F(MergePlans, AFullDestinationLeavesTheSourceTruncated) {
    // Threshold 0.4: 524 MiB of room behind archive 4's data take all of 6
    // and the last span of 5; 5 keeps the rest and is cut behind it.
    std::vector<vskCompactionArchive> records;
    records.push_back(Record(4, {{480, 200 * MiB}, {300 * MiB, 200 * MiB}}));
    records.push_back(
        Record(5, {{480, 100 * MiB}, {200 * MiB, 100 * MiB}, {400 * MiB, 100 * MiB}}));
    records.push_back(
        Record(6, {{480, 150 * MiB}, {200 * MiB, 150 * MiB}, {400 * MiB, 100 * MiB}}));
    vskArchiveMerger merger(container, nullptr);
    EXPECT_TRUE(merger.Plan(&records, 0.4));
    EXPECT_TRUE(records.empty());
    ASSERT_EQ(merger.Moves().size(), 4u);
    EXPECT_EQ(merger.Moves()[3].source, 1u);
    EXPECT_EQ(merger.Moves()[3].firstSpan, 2u);
    EXPECT_EQ(merger.Moves()[3].offset, 500 * MiB + 400 * MiB);
    EXPECT_EQ(merger.Deleted(), std::vector<uint32_t>{6});
    EXPECT_TRUE(merger.HasTruncation());
    EXPECT_EQ(merger.TruncatedArchive(), 5u);
    EXPECT_EQ(merger.TruncatedSize(), 300u * MiB);
    EXPECT_TRUE(Logged("Segment 5 unable to merge, truncating to 314572800"));
}

}  // namespace
