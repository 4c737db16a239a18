#include "quon/src/update/file_progress_table.h"

#include <gtest/gtest.h>

namespace {

quonKey Key(uint8_t n) {
    quonKey k{};
    k.bytes[0] = n;
    k.bytes[15] = static_cast<uint8_t>(~n);
    return k;
}

using Totals = quonFileProgressTable::Totals;

void ExpectTotals(const quonFileProgressTable& t, Totals want) {
    const Totals got = t.GetTotals();
    EXPECT_EQ(got.written, want.written);
    EXPECT_EQ(got.toWrite, want.toWrite);
    EXPECT_EQ(got.downloaded, want.downloaded);
    EXPECT_EQ(got.toDownload, want.toDownload);
}

// Two files known to the totals; one goes through begin, progress and
// completion, the other is restarted part-way: the totals never count a file
// twice nor go backwards.
TEST(FileProgressTable, BeginUpdateRestartComplete) {
    quonFileProgressTable t;
    t.totalToWrite = t.totalToDownload = 300;  // files 1 (100) and 2 (200)
    t.Begin(Key(1), {0, 100, 0, 100});
    ExpectTotals(t, {0, 300, 0, 300});
    EXPECT_TRUE(t.Update(Key(1), 60, 100));
    ExpectTotals(t, {60, 300, 60, 300});
    // A smaller figure than before lowers nothing.
    EXPECT_FALSE(t.Update(Key(1), 30, 100));
    EXPECT_EQ(t.Find(Key(1))->written, 60u);
    EXPECT_TRUE(t.Update(Key(1), 100, 100));
    t.Complete(Key(1));
    EXPECT_EQ(t.InFlightCount(), 0u);
    ExpectTotals(t, {100, 300, 100, 300});
    EXPECT_EQ(t.completedWritten, 100u);

    // File 2 restarted after 40 bytes: both download figures grow by 40 and
    // the written figure stays until the new download passes it.
    t.Begin(Key(2), {0, 200, 0, 200});
    t.Update(Key(2), 40, 200);
    t.Restart(Key(2), 200);
    EXPECT_EQ(t.retried, 40u);
    ExpectTotals(t, {140, 300, 140, 340});
    EXPECT_FALSE(t.Update(Key(2), 20, 200));
    ExpectTotals(t, {140, 300, 160, 340});
    EXPECT_TRUE(t.Update(Key(2), 50, 200));
    ExpectTotals(t, {150, 300, 190, 340});
    t.Update(Key(2), 200, 200);
    t.Complete(Key(2));
    ExpectTotals(t, {300, 300, 340, 340});

    // Keys never begun change nothing.
    t.Complete(Key(9));
    EXPECT_FALSE(t.Update(Key(9), 5, 5));
    ExpectTotals(t, {300, 300, 340, 340});
}

// A file restarted before it was ever begun leaves the totals and starts
// afresh; a begin the totals never held leaves them at zero, not wrapped.
TEST(FileProgressTable, RestartOfANewFileAndUnbalancedSizes) {
    quonFileProgressTable t;
    t.totalToWrite = t.totalToDownload = 50;
    t.Restart(Key(1), 50);
    ExpectTotals(t, {0, 50, 0, 50});
    EXPECT_EQ(t.retried, 0u);
    t.Begin(Key(2), {0, 80, 0, 80});
    EXPECT_EQ(t.totalToWrite, 0u);
    ExpectTotals(t, {0, 130, 0, 130});
    // A loose file whose encoded size passes its decoded size: the estimate
    // stays at zero until enough has come.
    t.Begin(Key(3), {0, 10, 0, 40});
    EXPECT_FALSE(t.Update(Key(3), 20, 40));
    EXPECT_TRUE(t.Update(Key(3), 35, 40));
    EXPECT_EQ(t.Find(Key(3))->written, 5u);
    // Restarted with a smaller size to write: written stays within it, so
    // the row never passes 100%.
    t.Update(Key(3), 40, 40);
    t.Restart(Key(3), 4, 40, {0, 4, 0, 40});
    EXPECT_EQ(t.Find(Key(3))->written, 4u);
    const quonFileProgressTable::Totals totals = t.GetTotals();
    EXPECT_LE(totals.written, totals.toWrite);
}

struct Counter {
    int calls = 0;
    static void Count(void* self) { ++static_cast<Counter*>(self)->calls; }
};

// Notifications at most every 600 ms, except the one that finishes a
// priority's table; loose figures raise written by what is left. Every time
// below is on the clock of the first notification, which UpdateLoose makes.
TEST(UpdateProgress, ThrottleAndLooseFiles) {
    quonUpdateProgress u;
    Counter counter;
    u.notify = Counter::Count;
    u.notifyArgument = &counter;
    u.AddLooseFile(Key(1), 1000, 400, 1000, 0);
    u.AddLooseFile(Key(2), 500, 200, 500, 500);
    u.AddLooseFile(Key(3), 800, 300, 800, 200);
    quonProgressRow row = u.GetRow(0);
    EXPECT_EQ(row.toWrite, 2300u);
    EXPECT_EQ(row.written, 700u);  // file 2 whole, 200 of file 3
    EXPECT_EQ(row.toDownload, 700u);

    u.UpdateLoose(0, Key(3), 700, 800, 250, 300);  // 100 left to write
    row = u.GetRow(0);
    EXPECT_EQ(row.written, 1200u);
    EXPECT_EQ(row.downloaded, 250u);
    EXPECT_EQ(counter.calls, 1);  // the first goes out at once

    const uint64_t t0 = u.lastNotifyNs;
    u.NotifyAt(0, t0 + 100000000);
    EXPECT_EQ(counter.calls, 1);
    u.NotifyAt(0, t0 + 600000000);
    EXPECT_EQ(counter.calls, 2);

    // Priority 1 finishing its only file notifies at once.
    u.tables[1].totalToWrite = u.tables[1].totalToDownload = 10;
    u.tables[1].Begin(Key(4), {0, 10, 0, 10});
    u.tables[1].Update(Key(4), 10, 10);
    u.NotifyAt(1, t0 + 650000000);
    EXPECT_EQ(counter.calls, 2);  // still in flight: throttled
    u.tables[1].Complete(Key(4));
    u.NotifyAt(1, t0 + 700000000);
    EXPECT_EQ(counter.calls, 3);
    EXPECT_EQ(u.GetRow(1).priority, 1);
}

}  // namespace
