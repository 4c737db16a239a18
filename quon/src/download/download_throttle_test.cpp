#include <gtest/gtest.h>

#include <vector>

#include "quon/src/download/download_curl.h"

namespace {

quonThrottleRecord Record(uint32_t node, uint32_t budget, uint32_t measured, uint64_t key,
                          uint32_t fresh = 0) {
    quonThrottleRecord r;
    r.nodeId = node;
    r.budget = budget;
    r.measured = measured;
    r.orderKey = key;
    r.newTransfers = fresh;
    return r;
}

const quonThrottleRecord& Node(const std::vector<quonThrottleRecord>& records, uint32_t id) {
    for (const auto& r : records)
        if (r.nodeId == id) return r;
    throw std::out_of_range("no such node");
}

TEST(ThroughputThrottle, ANewTransferWithoutLimitGetsTheWholeRateLessTheReclaim) {
    std::vector<quonThrottleRecord> records{Record(0, 0, 0, 0, 1)};
    const quonThrottleOutcome o = quonThrottleBudgets(records, kQuonNoThroughputLimit, 1, 1, 32);
    EXPECT_EQ(records[0].budget, 4187593111u);  // 107374184 reclaimed, in single precision
    EXPECT_TRUE(records[0].reduced);
    EXPECT_TRUE(o.apply);
    EXPECT_FALSE(o.seed);
    EXPECT_EQ(o.concurrencyChange, 1);
}

TEST(ThroughputThrottle, OverBudgetTheSmallestRequestsGiveWayFirst) {
    std::vector<quonThrottleRecord> records{Record(0, 800000, 800000, 10),
                                            Record(1, 400000, 400000, 20)};
    const quonThrottleOutcome o = quonThrottleBudgets(records, 1000000, 0, 2, 12);
    EXPECT_EQ(Node(records, 0).budget, 600000u);
    EXPECT_EQ(Node(records, 1).budget, 400000u);
    EXPECT_TRUE(o.apply);
    EXPECT_TRUE(o.seed);  // the estimates become the budgets
    EXPECT_EQ(o.concurrencyChange, 0);
    // No cut takes more than 90 percent of a budget.
    records = {Record(0, 1000, 1000, 1), Record(1, 1000000, 1000000, 2)};
    quonThrottleBudgets(records, 100000, 0, 2, 12);
    EXPECT_EQ(Node(records, 0).budget, 100u);
    EXPECT_EQ(Node(records, 1).budget, 100000u);  // 90 percent at most: 100 over stays
}

TEST(ThroughputThrottle, IdleBudgetIsReclaimedAndBusyNodesGetMore) {
    // Node 0 uses half its budget: it loses 2.5 percent of the difference and
    // no half share; node 1 uses all of its budget and gets the rest.
    std::vector<quonThrottleRecord> records{Record(0, 100000, 50000, 50),
                                            Record(1, 100000, 100000, 10)};
    const quonThrottleOutcome o = quonThrottleBudgets(records, 300000, 0, 12, 12);
    EXPECT_EQ(Node(records, 0).budget, 98750u);
    EXPECT_TRUE(Node(records, 0).reduced);
    // spare 101250: node 1 gets max(min(5000, spare), 5062) = 5062, then all the rest.
    EXPECT_EQ(Node(records, 1).budget, 100000u + 101250u);
    EXPECT_TRUE(o.apply);
    EXPECT_EQ(o.concurrencyChange, 0);  // nothing is left over

    // With fewer transfers than the concurrency limit the rest stays spare
    // and the limit goes up.
    records = {Record(0, 100000, 100000, 1)};
    const quonThrottleOutcome more = quonThrottleBudgets(records, 300000, 0, 1, 12);
    EXPECT_EQ(records[0].budget, 110000u);  // max(min(5000, 200000), 10000)
    EXPECT_EQ(more.concurrencyChange, 1);
}

TEST(ThroughputThrottle, AnExactlyAllottedLimitLowersTheConcurrency) {
    std::vector<quonThrottleRecord> records{Record(0, 600000, 600000, 1),
                                            Record(1, 400000, 400000, 2)};
    const quonThrottleOutcome o = quonThrottleBudgets(records, 1000000, 0, 4, 12);
    EXPECT_FALSE(o.apply);
    EXPECT_EQ(o.concurrencyChange, -1);
    EXPECT_EQ(Node(records, 0).budget, 600000u);
}

TEST(ThroughputThrottle, NewTransfersShareTheSpareRateEqually) {
    // Three new transfers, two on node 0 and one on node 1, share 900000.
    std::vector<quonThrottleRecord> records{Record(0, 0, 0, 1, 2), Record(1, 100000, 100000, 2, 1)};
    quonThrottleBudgets(records, 1000000, 3, 3, 12);
    // Node 0: 600000 less 2.5 percent; node 1: 400000 less 2.5 percent of 300000.
    EXPECT_EQ(Node(records, 0).budget, 585000u);
    EXPECT_EQ(Node(records, 1).budget, 392500u);
}

// Without a limit the first node takes nearly the whole rate, and a node
// that starts later is left a share of about 100 MB/s, which must not cap
// its transfers. Under a limit a transfer waits at 1 byte per second for its
// share and is then paced by the downloader, not by libcurl.
TEST(ThroughputThrottle, WithoutALimitNoShareCapsATransfer) {
    std::vector<quonThrottleRecord> records{Record(0, 4187593111u, 4187593111u, 10),
                                            Record(1, 0, 0, 20, 1)};
    quonThrottleBudgets(records, kQuonNoThroughputLimit, 1, 2, 12);
    EXPECT_LT(Node(records, 1).budget, 200000000u);
    EXPECT_EQ(quonCurlDownloader::CurlReceiveCap(kQuonNoThroughputLimit, true), 0);
    EXPECT_EQ(quonCurlDownloader::CurlReceiveCap(kQuonNoThroughputLimit, false), 0);
    EXPECT_EQ(quonCurlDownloader::CurlReceiveCap(1000000, true), 1);
    EXPECT_EQ(quonCurlDownloader::CurlReceiveCap(1000000, false), 0);
}

}  // namespace
