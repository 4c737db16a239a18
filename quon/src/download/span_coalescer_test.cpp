/*
 * Feeds a table of span lists to the coalescer and compares what it keeps with the expected list.
 * Each row gets a fresh coalescer with its own limits, so no waste counted in one row carries over
 * into the next.
 */
#include "quon/src/download/span_coalescer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Span = quonSpanCoalescer::Span;

TEST(SpanCoalescer, MergesWithinTheWasteRatioGapAndSize) {
    struct Row {
        const char* name;
        float ratio;
        uint64_t gap;
        uint32_t maxSize;
        std::vector<Span> in;
        std::vector<Span> out;
    };
    // Some rows turn on exact numbers. A gap of 4196 - 100 = 4096 bytes is just allowed, but over
    // 200 useful bytes it is a ratio of about 20. In the accumulating row 40 / 2000 = 0.02 merges,
    // then the gap of 61 makes 101 / 2010, just above 0.05. The last row's sizes add up to 2^32,
    // one more than a 32-bit size holds.
    const std::vector<Row> rows = {
        {"empty spans are dropped", 0.05f, 4096, UINT32_MAX, {{0, 0}, {10, 5}, {20, 0}}, {{10, 5}}},
        {"touching spans merge", 0.0f, 0, UINT32_MAX, {{0, 10}, {10, 10}, {20, 5}}, {{0, 25}}},
        {"gap allowed but ratio too high",
         0.05f,
         4096,
         UINT32_MAX,
         {{0, 100}, {4196, 100}},
         {{0, 100}, {4196, 100}}},
        {"small ratio merges",
         0.05f,
         4096,
         UINT32_MAX,
         {{0, 100000}, {100100, 100000}},
         {{0, 200100}}},
        {"gap above the limit",
         1.0f,
         4096,
         UINT32_MAX,
         {{0, 100000}, {104097, 100000}},
         {{0, 100000}, {104097, 100000}}},
        {"gap at the limit",
         1.0f,
         4096,
         UINT32_MAX,
         {{0, 100000}, {104096, 100000}},
         {{0, 204096}}},
        // The waste accumulates over the merged span: the third gap tips it.
        {"waste accumulates",
         0.05f,
         4096,
         UINT32_MAX,
         {{0, 1000}, {1040, 1000}, {2101, 10}},
         {{0, 2040}, {2101, 10}}},
        {"merged size limit",
         0.05f,
         4096,
         250,
         {{0, 100}, {100, 100}, {200, 100}},
         {{0, 200}, {200, 100}}},
        {"overlap starts a new span",
         1.0f,
         4096,
         UINT32_MAX,
         {{0, 100}, {50, 100}},
         {{0, 100}, {50, 100}}},
        {"never past 32 bits",
         1.0f,
         UINT64_MAX,
         UINT32_MAX,
         {{0, 0x80000000u}, {0x80000000u, 0x80000000u}},
         {{0, 0x80000000u}, {0x80000000u, 0x80000000u}}},
    };
    for (const Row& row : rows) {
        // The rows share one EXPECT_EQ, so only this trace tells which of them failed.
        SCOPED_TRACE(row.name);
        quonSpanCoalescer c(row.ratio, row.gap, row.maxSize);
        for (const Span& s : row.in) c.AddSpan(s.offset, s.size);
        EXPECT_EQ(c.Spans(), row.out);
    }
}

}  // namespace
