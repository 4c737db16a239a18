/*
 * Checks the bit layout, the range limits and the release of bitfields, then sets bits from
 * several threads at once to show that no change to a shared byte is lost.
 */
#include "legacy/storage/bitfield.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using Korvalen::Storage::Bitfield;
using Korvalen::Storage::LocalBitfieldFactory;

TEST(Bitfield, ZeroedBitsLeastSignificantFirstAndBounded) {
    auto& factory = LocalBitfieldFactory::Instance();
    // Nine bits spill into a second byte, so bit 8 appears as 0x01 in data[1] and bit 9 is the
    // first one out of range.
    Bitfield* field = factory.Create(9);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->byteCount, 2u);
    EXPECT_EQ(field->data[0], 0);
    EXPECT_EQ(field->data[1], 0);
    EXPECT_TRUE(field->Set(0, true));
    EXPECT_TRUE(field->Set(8, true));
    EXPECT_EQ(field->data[0], 0x01);
    EXPECT_EQ(field->data[1], 0x01);
    EXPECT_FALSE(field->Set(9, true));
    EXPECT_FALSE(field->Test(9));
    EXPECT_FALSE(field->AllSet(0, 9));
    for (uint32_t i = 0; i < 9; ++i) field->Set(i, true);
    EXPECT_TRUE(field->AllSet(0, 9));
    EXPECT_FALSE(field->AllSet(5, 5));  // past the end
    field->Set(4, false);
    EXPECT_FALSE(field->AllSet(0, 9));
    EXPECT_TRUE(field->AllSet(5, 4));
    EXPECT_EQ(factory.Attach(nullptr, 9, field), field);
    factory.Release(field);
    factory.Release(nullptr);
}

TEST(Bitfield, ConcurrentSettersOfOneByteLoseNothing) {
    auto& factory = LocalBitfieldFactory::Instance();
    // Thread t sets bit t of each of the 64 bytes, so all eight threads change every byte. A plain
    // read and write back could drop a neighbour's bit.
    Bitfield* field = factory.Create(8 * 64);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 8; ++t)
        threads.emplace_back([=] {
            for (uint32_t byte = 0; byte < 64; ++byte) field->Set(byte * 8 + t, true);
        });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(field->AllSet(0, 8 * 64));
    factory.Release(field);
}

}  // namespace
