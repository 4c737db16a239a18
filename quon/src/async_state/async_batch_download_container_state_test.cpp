// How a container batch cuts its files into ranged requests.

#include "quon/src/async_state/async_batch_download_container_state.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace {

// The part of a planned request that the cases compare. Group and list are left out, so a case
// shows them only through where the files are cut apart.
struct Planned {
    uint64_t start;
    uint64_t length;
    std::vector<uint32_t> items;
    bool operator==(const Planned&) const = default;
};

// One file: list, CDN location group, offset in the archive, encoded size.
struct Item {
    uint8_t list;
    uint32_t group;
    uint64_t offset;
    uint32_t size;
};

// Turns the rows into work items and plans them in row order, with no sorting in between. The
// numbers in a result's item list are therefore row positions, and a case can hand in decreasing
// offsets on purpose.
std::vector<Planned> Plan(const std::vector<Item>& rows) {
    std::deque<quonFileInfo> files;  // stable addresses
    zcArray<quonBatchWorkItem> items;
    for (const Item& row : rows) {
        files.push_back(quonFileInfo{});
        files.back().encodedSize = row.size;
        quonBatchWorkItem item;
        item.file = &files.back();
        item.list = row.list;
        item.group = row.group;
        item.offset = row.offset;
        items.PushBack(item);
    }
    zcArray<quonBatchDownloadGroup> requests;
    quonAsyncBatchDownloadContainerState::PlanGroups(items, 0, items.Count(), &requests);
    std::vector<Planned> out;
    for (const quonBatchDownloadGroup& g : requests) out.push_back({g.start, g.length, g.items});
    return out;
}

TEST(BatchContainerPlan, RequestsFollowGapsWasteListsAndGroups) {
    const uint64_t G = 4ull << 30;  // 2^32
    struct Case {
        const char* name;
        std::vector<Item> items;
        std::vector<Planned> requests;
    };
    // In the 5 % case the first hole of 800 bytes stands against 16484 file bytes, about 4.9 %,
    // and is bridged. The next hole would make it 1200 against 16584, about 7.2 %, so the third
    // file gets its own request. In the 4 GiB case 0xFFFFFFF0 + 0x10 is exactly 2^32, one more
    // than 32 bits hold, so the cut comes before the second file.
    const Case cases[] = {
        {"back to back", {{0, 0, 0, 100}, {0, 0, 100, 50}}, {{0, 150, {0, 1}}}},
        {"a hole of 8192 is bridged", {{0, 0, 0, 100}, {0, 0, 8292, 10}}, {{0, 8302, {0, 1}}}},
        {"a hole of 8193 is not",
         {{0, 0, 0, 100}, {0, 0, 8293, 10}},
         {{0, 100, {0}}, {8293, 10, {1}}}},
        // Below 16 KiB a request bridges holes whatever their share.
        {"a short request ignores the waste",
         {{0, 0, 0, 16383}, {0, 0, 16383 + 8000, 10}},
         {{0, 16383 + 8010, {0, 1}}}},
        // From 16 KiB on holes may be at most 5 % of the file bytes.
        {"a long request stops at 5 % waste",
         {{0, 0, 0, 16384}, {0, 0, 16384 + 800, 100}, {0, 0, 17284 + 400, 100}},
         {{0, 17284, {0, 1}}, {17684, 100, {2}}}},
        {"overlapping offsets", {{0, 0, 0, 100}, {0, 0, 50, 100}}, {{0, 100, {0}}, {50, 100, {1}}}},
        {"decreasing offsets",
         {{0, 0, 500, 100}, {0, 0, 0, 100}},
         {{500, 100, {0}}, {0, 100, {1}}}},
        {"another list", {{1, 0, 0, 100}, {0, 0, 100, 100}}, {{0, 100, {0}}, {100, 100, {1}}}},
        {"another archive", {{0, 0, 0, 100}, {0, 1, 100, 100}}, {{0, 100, {0}}, {100, 100, {1}}}},
        // Requests are 32-bit: a run that would pass 4 GiB is split.
        {"a run past 4 GiB is split",
         {{0, 0, 0, 0xFFFFFFF0u}, {0, 0, 0xFFFFFFF0u, 0x10}, {0, 0, G, 0x20}},
         {{0, 0xFFFFFFF0u, {0}}, {0xFFFFFFF0u, 0x30, {1, 2}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Plan(c.items), c.requests);
    }
}

// The three numbers together may reach 0xFFFFFFFF and no more: 0xFFFFFF00 + 0x80 + 0x7F is just
// that, one byte more is refused. The last line guards against wrapping, as a plain 64-bit sum
// with ~0ull would come out as 0xFFFFFEFF and look small enough.
TEST(BatchContainerPlan, RangeFitsAtTheLimitOnly) {
    EXPECT_TRUE(quonBatchRangeFits(0, 0, 0xFFFFFFFFu));
    EXPECT_FALSE(quonBatchRangeFits(1, 0, 0xFFFFFFFFu));
    EXPECT_TRUE(quonBatchRangeFits(0xFFFFFF00u, 0x80, 0x7F));
    EXPECT_FALSE(quonBatchRangeFits(0xFFFFFF00u, 0x80, 0x80));
    EXPECT_FALSE(quonBatchRangeFits(0xFFFFFF00u, ~0ull, 0));
}

}  // namespace
