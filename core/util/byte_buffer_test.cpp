/*
 * Checks that a resize keeps the leading bytes, that an unchanged size leaves the storage in
 * place, and that a move empties its source.
 */
#include "core/util/byte_buffer.h"

#include <cstring>

#include <gtest/gtest.h>

namespace Korvalen::Util {
namespace {

TEST(ByteBuffer, ResizeKeepsTheLeadingBytes) {
    ByteBuffer buffer;
    buffer.Resize(0);  // nothing to free, nothing changes
    EXPECT_EQ(buffer.Size(), 0u);
    EXPECT_EQ(buffer.Data(), nullptr);

    buffer.Resize(8);
    std::memcpy(buffer.Data(), "abcdefgh", 8);
    const uint8_t* before = buffer.Data();
    buffer.Resize(8);  // same size keeps the storage
    EXPECT_EQ(buffer.Data(), before);

    buffer.Resize(4);
    ASSERT_EQ(buffer.Size(), 4u);
    EXPECT_EQ(std::memcmp(buffer.Data(), "abcd", 4), 0);

    // Only the first 4 bytes are compared: "efgh" went with the shrink, and the bytes past them
    // are uninitialised.
    buffer.Resize(100000);
    ASSERT_EQ(buffer.Size(), 100000u);
    EXPECT_EQ(std::memcmp(buffer.Data(), "abcd", 4), 0);

    buffer.Resize(0);
    EXPECT_EQ(buffer.Size(), 0u);
    EXPECT_EQ(buffer.Data(), nullptr);
}

TEST(ByteBuffer, MoveHandsOverTheStorage) {
    ByteBuffer a;
    a.Resize(3);
    std::memcpy(a.Data(), "xyz", 3);
    ByteBuffer b(std::move(a));
    EXPECT_EQ(a.Size(), 0u);
    EXPECT_EQ(a.Data(), nullptr);
    ByteBuffer c;
    // Gives c a block of its own, which the move assignment has to free before it takes b's.
    c.Resize(5);
    c = std::move(b);
    ASSERT_EQ(c.Size(), 3u);
    EXPECT_EQ(std::memcmp(c.Data(), "xyz", 3), 0);
}

}  // namespace
}  // namespace Korvalen::Util
