#include "legacy/storage/slot_pool.h"

#include <gtest/gtest.h>

#include "legacy/storage/download_stats.h"

namespace Korvalen::Storage {
namespace {

uint32_t Descriptor(uint32_t first, uint32_t length) {
    return first | (length << 7);
}

TEST(SlotPoolTest, RunsAreHandedOutAndReturned) {
    SlotPool pool;
    EXPECT_EQ(pool.AllocateExact(0), 0u);
    const uint32_t a = pool.AllocateExact(3);
    EXPECT_EQ(a, Descriptor(0, 3));
    const uint32_t b = pool.AllocateExact(1);
    EXPECT_EQ(b, Descriptor(3, 1));
    pool.ReleaseSlots(a);
    // First fit: a run of 2 fits the hole left by a; a run of 4 goes after b.
    EXPECT_EQ(pool.AllocateExact(4), Descriptor(4, 4));
    EXPECT_EQ(pool.AllocateExact(2), Descriptor(0, 2));
    // Best: the first longest run, possibly shorter than asked.
    EXPECT_EQ(pool.AllocateBest(1), Descriptor(2, 1));
    EXPECT_EQ(pool.SlotsInUse(), 8u);

    // A queued write holds its own reference: the slot is free once both let go.
    const uint32_t queued = pool.AddRefSlots(3, 100);
    EXPECT_EQ(queued, Descriptor(3, 1));
    pool.ReleaseSlots(b);
    EXPECT_EQ(pool.SlotsInUse(), 8u);
    pool.ReleaseSlots(queued);
    EXPECT_EQ(pool.SlotsInUse(), 7u);
    EXPECT_EQ(pool.AllocateExact(1), Descriptor(3, 1));
    EXPECT_EQ(pool.AddRefSlots(8, 3 * SlotPool::kSlotSize + 1), Descriptor(8, 4));
    EXPECT_EQ(pool.PeakInUse(), 8u);
    EXPECT_EQ(pool.SlotBuffer(2) - pool.SlotBuffer(0), 2 * SlotPool::kSlotSize);
}

TEST(SlotPoolTest, FullPool) {
    SlotPool pool;
    EXPECT_EQ(pool.AllocateExact(100), Descriptor(0, 100));
    EXPECT_EQ(pool.AllocateExact(28), Descriptor(100, 28));  // a run may end at the last slot
    EXPECT_EQ(pool.AllocateExact(1), 0u);
    EXPECT_EQ(pool.AllocateBest(1), 0u);
    pool.ReleaseSlots(Descriptor(10, 2));
    pool.ReleaseSlots(Descriptor(50, 5));
    EXPECT_EQ(pool.AllocateExact(3), Descriptor(50, 3));
    EXPECT_EQ(pool.AllocateBest(127), Descriptor(10, 2));
    EXPECT_EQ(pool.AllocateBest(127), Descriptor(53, 2));
    EXPECT_EQ(pool.SlotsInUse(), 128u);
}

TEST(DownloadStatsTest, SamplesAndRate) {
    DownloadStats stats;
    stats.startTime = 1000;
    stats.AddAt(500, 2000);  // the first sample: 500 bytes in one second
    EXPECT_DOUBLE_EQ(stats.CurrentRate(), 500);
    stats.AddAt(500, 2050);  // too soon for a sample
    EXPECT_EQ(stats.counters[2], 1000u);
    EXPECT_EQ(stats.newest, 0);
    stats.AddAt(1000, 2500);  // 1500 bytes more in 500 ms
    EXPECT_EQ(stats.newest, 1);
    EXPECT_DOUBLE_EQ(stats.CurrentRate(), 3000);

    int reports = 0;
    static int* seen;
    seen = &reports;
    stats.reportEnabled = true;
    stats.reportHook = [](uint64_t, uint64_t, uint64_t, double) { ++*seen; };
    stats.AddAt(1, 3000);  // before five seconds from the start
    EXPECT_EQ(reports, 0);
    stats.AddAt(1, 6100);
    EXPECT_EQ(reports, 1);
    // The ring wraps: the oldest kept sample moves on.
    for (int i = 0; i < 60; ++i) stats.AddAt(1000, 7000 + 200 * i);
    EXPECT_DOUBLE_EQ(stats.CurrentRate(), 5000);
}

}  // namespace
}  // namespace Korvalen::Storage
