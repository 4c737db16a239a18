/*
 * Pins the crypt table and name hashes to fixed values and checks the cipher's round trip, its
 * chaining and how names are folded. The pinned values guard the format: a changed seed or
 * constant could still pass a round trip, since both directions would change together.
 */
#include "legacy/archive/crypt.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "core/hash/hash.h"

namespace {

using namespace Korvalen::Tessolm;

// Archives written by one build must read in every other: the table, seeds
// and keys are part of the format.
TEST(Crypt, TableAndHashValuesArePinned) {
    EXPECT_EQ(CryptTableWord(0), 0x876939B1u);
    EXPECT_EQ(CryptTableWord(1279), 0x9B8A6AE4u);
    EXPECT_EQ(HashName("(listfile)", kHashTableOffset), 0x9F8303A5u);
    EXPECT_EQ(HashName("(listfile)", kHashNameA), 0x0B23154Bu);
    EXPECT_EQ(HetNameHash("(listfile)"), 0x3BC43BB0B2F3866Aull);
}

TEST(Crypt, CipherRoundTripsEveryLengthAndLeavesTrailingBytes) {
    std::mt19937 random(7);
    // 0 to 37 covers each remainder of a division by 4, including blocks too short for one word.
    for (size_t length = 0; length <= 37; ++length) {
        std::vector<uint8_t> plain(length);
        for (auto& b : plain) b = uint8_t(random());
        std::vector<uint8_t> data = plain;
        EncryptBlock(data.data(), length, kHashTableKey);
        // The first byte past the last whole word: for length 37 that is 36.
        for (size_t i = length / 4 * 4; i < length; ++i) EXPECT_EQ(data[i], plain[i]) << length;
        if (length >= 4) {
            EXPECT_NE(data, plain) << length;
        }
        DecryptBlock(data.data(), length, kHashTableKey);
        EXPECT_EQ(data, plain) << length;
    }
}

TEST(Crypt, KeyAndEarlierWordsChangeTheOutput) {
    std::vector<uint8_t> zeros(64, 0);
    std::vector<uint8_t> a = zeros, b = zeros, c = zeros;
    EncryptBlock(a.data(), a.size(), kHashTableKey);
    EncryptBlock(b.data(), b.size(), kBlockTableKey);
    EXPECT_NE(a, b);
    // The state chains through the plain words: one changed word changes
    // every later one.
    c[0] = 1;
    EncryptBlock(c.data(), c.size(), kHashTableKey);
    // Starts at word 1, because word 0 differs already through its own plain byte and would prove
    // nothing about chaining.
    for (size_t w = 1; w < 16; ++w)
        EXPECT_NE(std::vector<uint8_t>(a.begin() + 4 * w, a.begin() + 4 * w + 4),
                  std::vector<uint8_t>(c.begin() + 4 * w, c.begin() + 4 * w + 4))
            << w;
    // Unaligned buffers encipher alike.
    std::vector<uint8_t> shifted(65, 0);
    // An odd offset misaligns each word, yet the output must match the aligned buffer.
    EncryptBlock(shifted.data() + 1, 64, kHashTableKey);
    EXPECT_EQ(std::vector<uint8_t>(shifted.begin() + 1, shifted.end()), a);
}

TEST(Crypt, NameHashesIgnoreCaseAndSeparatorKind) {
    for (uint32_t type = 0; type < 4; ++type) {
        EXPECT_EQ(HashName("Data/Sub/File.txt", type), HashName("DATA\\sub\\file.TXT", type));
        // A single changed letter at the end must change the hash for each type.
        EXPECT_NE(HashName("Data/Sub/File.txt", type), HashName("Data/Sub/File.txu", type));
    }
    EXPECT_NE(HashName("a", kHashNameA), HashName("a", kHashNameB));
    // Only ASCII letters fold: bytes above 0x7F stay distinct.
    EXPECT_NE(HashName("\xC3\xA9", kHashNameA), HashName("\xC3\x89", kHashNameA));

    EXPECT_EQ(HetNameHash("Data/Sub/File.txt"), HetNameHash("data\\SUB\\file.txt"));
    // The seeds must match those in HetNameHash; Lookup3 overwrites them with its results.
    uint32_t primary = 2, secondary = 1;
    const std::string lower = "data\\sub\\file.txt";
    Korvalen::Hash::Lookup3(lower.data(), lower.size(), &primary, &secondary);
    EXPECT_EQ(HetNameHash("Data/Sub/File.txt"), uint64_t(secondary) << 32 | primary);
    // At most 259 bytes take part.
    const std::string longA(300, 'a');
    // Both names share their first 259 bytes and differ only after them.
    const std::string longB = std::string(259, 'a') + "bbb";
    EXPECT_EQ(HetNameHash(longA.c_str()), HetNameHash(longB.c_str()));
}

}  // namespace
