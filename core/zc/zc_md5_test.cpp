/*
 * Checks the MD5, MurmurHash3 and hex text functions against fixed expected values. The MD5 cases
 * first establish the one-shot digest, then use it as the reference for streaming the same bytes
 * in pieces. The hex cases concentrate on the limits: short output buffers, null pointers, odd
 * digit counts and lengths that do or do not match the text.
 */
#include "core/zc/zc_md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/zc/zc_hex.h"
#include "core/zc/zc_murmur.h"

namespace {

std::string Hex(const uint8_t digest[16]) {
    // 16 bytes give 32 digits, and the last place is for the terminator that the std::string
    // conversion needs.
    char text[33];
    zcKeyToHexString(text, digest);
    return text;
}

TEST(ZcMD5, KnownDigests) {
    struct Case {
        std::string input, digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // Around the padding boundary: 55 bytes leave room for the length in
        // the same block, 56 to 63 need a second block, 64 fill one exactly.
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
    };
    for (const Case& c : cases) {
        uint8_t digest[16];
        zcMD5(digest, c.input.data(), static_cast<uint32_t>(c.input.size()));
        EXPECT_EQ(Hex(digest), c.digest) << c.input;
    }
}

// The piece sizes drive Update along different paths. Pieces of 1 always go through the buffer,
// and full pieces of 64 always go straight to the compressor. Pieces of 65 mix the two: the first
// compresses one block and buffers 1 byte, and the next must spend 63 bytes filling that buffer
// before it can go on.
TEST(ZcMD5, PiecesGiveTheSameDigest) {
    std::vector<uint8_t> data(1000);
    // The pattern repeats only after 256 bytes, so neighbouring blocks differ and a block skipped
    // or taken twice would show in the digest.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    // Lengths around the padding boundary (55, 56, 63, 64) and longer inputs.
    for (uint32_t total : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
        uint8_t whole[16];
        zcMD5(whole, data.data(), total);
        for (uint32_t piece : {1u, 63u, 64u, 65u}) {
            zcMD5Context context;
            context.Reset();
            for (uint32_t at = 0; at < total; at += piece)
                context.Update(data.data() + at, std::min(piece, total - at));
            uint8_t digest[16];
            context.Final(digest);
            EXPECT_EQ(Hex(digest), Hex(whole)) << total << " in pieces of " << piece;
        }
    }
}

// Inputs of 4, 3, 2 and 1 bytes reach the block loop and each entry of the tail switch; the empty
// input reaches neither and hashes to 0.
TEST(ZcMurmurHash3, KnownValues) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t hash;
    } cases[] = {
        {{}, 0},
        {{0, 0, 0, 0}, 0x2362F9DE},
        {{0xff, 0xff, 0xff, 0xff}, 0x76293B50},
        {{0x21, 0x43, 0x65, 0x87}, 0xF55B516B},
        {{0x21, 0x43, 0x65}, 0x7E4A8634},
        {{0x21, 0x43}, 0xA0F7B07A},
        {{0x21}, 0x72661CF4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zcMurmurHash3(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.hash);
    // 43 bytes: ten whole blocks and a tail of three, so block loop and tail are tested together.
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(zcMurmurHash3(fox.data(), static_cast<uint32_t>(fox.size())), 0x2e4ff723u);
    // The block loop alone, as the hash of a key's 4-byte blocks.
    EXPECT_EQ(zcMurmurHash3Blocks(0, nullptr, 0), 0u);
}

TEST(ZcHex, KeyTextEncodeDecode) {
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
    char text[33];
    EXPECT_EQ(zcKeyToHexString(text, key), 32u);
    EXPECT_STREQ(text, "000102030405060708090a0b0c0d0e0f");
    // A null destination still answers the length, so a caller can ask for the size first.
    EXPECT_EQ(zcKeyToHexString(nullptr, key), 32u);
    const uint8_t eight[8] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0xfe, 0xff};
    char text8[17];
    EXPECT_EQ(zcToHexString<8>(text8, eight), 16u);
    EXPECT_STREQ(text8, "deadbeef0001feff");

    const uint8_t abcd[2] = {0xab, 0xcd};
    char out[8] = "#######";
    // The size counts the terminator: 4 leaves room for three digits, yet the answer is the 4
    // digits that the full text needs.
    EXPECT_EQ(zcHexEncode(out, 4, abcd, 2), 4u);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(zcHexEncode(out, 5, abcd, 2), 4u);
    EXPECT_STREQ(out, "abcd");
    EXPECT_EQ(zcHexEncode(out, 1, abcd, 2), 4u);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(zcHexEncode(nullptr, 10, abcd, 2), 4u);

    uint8_t bytes[4] = {};
    // Decoding stops at the first pair that is not hex, so "zz" ends it after two bytes.
    EXPECT_EQ(zcHexDecode(bytes, 4, "0aFFzz", 6), 2u);
    EXPECT_EQ(bytes[0], 0x0a);
    EXPECT_EQ(bytes[1], 0xff);
    EXPECT_EQ(zcHexDecode(bytes, 4, "abc", 3), 1u);
    EXPECT_EQ(bytes[0], 0xab);
    EXPECT_EQ(zcHexDecode(bytes, 1, "1122", 4), 1u);  // output full
    EXPECT_EQ(zcHexDecode(bytes, 4, nullptr, 4), 0u);
    EXPECT_EQ(zcHexDecode(bytes, 4, "11", 0), 0u);

    // A length of all ones reads up to the terminator and never past it.
    const char digits[] = {'1', '2', 'a', 'B', '\0'};
    // The heap copy has exactly the size of the text, so a memory checker can notice a read one
    // byte past the end.
    auto exact = std::make_unique<char[]>(sizeof digits);
    std::memcpy(exact.get(), digits, sizeof digits);
    EXPECT_EQ(zcHexDecode(bytes, 4, exact.get(), 0xffffffffu), 2u);
    EXPECT_EQ(bytes[1], 0xab);

    // Without a terminator the length is the only bound: nothing past it is read.
    const char unterminated[] = {'a', 'b', 'c', 'd', '1', '2'};
    auto bare = std::make_unique<char[]>(sizeof unterminated);
    std::memcpy(bare.get(), unterminated, sizeof unterminated);
    EXPECT_EQ(zcHexDecode(bytes, 4, bare.get(), 6), 3u);
    EXPECT_EQ(bytes[2], 0x12);
    // Cleared first, so that a byte written from the unpaired digit would be seen.
    bytes[2] = 0;
    EXPECT_EQ(zcHexDecode(bytes, 4, bare.get(), 5), 2u) << "an odd last digit is not used";
    EXPECT_EQ(bytes[2], 0);

    EXPECT_EQ(zcHexPairToByte('F', 'e'), 0xfe);
    // A character that is not a hex digit counts as 0 in its half of the byte, here the high one.
    EXPECT_EQ(zcHexPairToByte('g', '7'), 0x07);
}

}  // namespace
