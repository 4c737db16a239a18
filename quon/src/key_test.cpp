#include "quon/src/key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

int Sign(int v) {
    return (v > 0) - (v < 0);
}

// The words order keys exactly as memcmp over the compared size does: bytes
// in either word, the top bit of a byte, and bytes past the size that must
// not count; equal keys fall back to their positions.
TEST(QuonKeyOrder, OrdersAsMemcmpOverItsSize) {
    struct Case {
        uint8_t a[16], b[16];
        uint32_t size;
    };
    const Case cases[] = {
        {{1}, {2}, 16},
        {{0x80}, {0x7f}, 16},
        {{0, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 1}, 16},
        {{5, 0, 0, 0, 0, 0, 0, 0, 0xff}, {5, 0, 0, 0, 0, 0, 0, 0, 0x01}, 16},
        {{7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {7}, 16},
        {{9, 0, 0, 0, 0, 0, 0, 0, 3, 0xaa}, {9, 0, 0, 0, 0, 0, 0, 0, 3, 0x01}, 9},
        {{9, 0, 0, 0, 0, 0, 0, 0, 2, 0xaa}, {9, 0, 0, 0, 0, 0, 0, 0, 3, 0x01}, 9},
        {{4, 4, 4, 0xff}, {4, 4, 4, 0x00}, 3},
        {{1, 2, 3, 4, 5, 6, 7, 8, 0xff}, {1, 2, 3, 4, 5, 6, 7, 8, 0x00}, 8},
        {{1, 2, 3, 4, 5, 6, 7, 9, 0x00}, {1, 2, 3, 4, 5, 6, 7, 8, 0xff}, 8},
        {{6, 0xff}, {6, 0x00}, 1},
        {{0xff}, {0x00}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " first byte " << int{c.a[0]});
        const int expected = Sign(memcmp(c.a, c.b, c.size));
        const quonKeyOrder a = quonKeyOrder::Of(c.a, c.size, 0);
        const quonKeyOrder b = quonKeyOrder::Of(c.b, c.size, 1);
        EXPECT_EQ((a < b), (expected <= 0));  // a tie goes to the lower position
        EXPECT_EQ((b < a), (expected > 0));
        EXPECT_EQ(CompareKeys(a, b), expected);
        // A whole key cut to the size compares as the key taken at that size.
        EXPECT_EQ(CompareKeys(quonKeyOrder::Of(c.a, 16, 0).Truncated(c.size), b), expected);
        EXPECT_EQ(CompareKeys(a, quonKeyOrder::Of(c.b, 16, 1).Truncated(c.size)), expected);
    }
}

TEST(QuonKeyOrder, ASortIsStableInThePositions) {
    const std::vector<std::vector<uint8_t>> keys = {
        {3, 1}, {1, 9}, {3, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 2}, {1, 9}, {3, 0}};
    std::vector<quonKeyOrder> order;
    for (uint32_t i = 0; i < keys.size(); ++i) {
        uint8_t key[16] = {};
        std::copy(keys[i].begin(), keys[i].end(), key);
        order.push_back(quonKeyOrder::Of(key, 16, i));
    }
    std::sort(order.begin(), order.end());
    std::vector<uint32_t> positions;
    for (const quonKeyOrder& o : order) positions.push_back(o.position);
    EXPECT_EQ(positions, (std::vector<uint32_t>{3, 1, 4, 5, 0, 2}));
}

}  // namespace
