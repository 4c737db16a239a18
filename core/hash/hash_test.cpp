#include "core/hash/hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace Korvalen::Hash;

std::string Hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string Md5Hex(const std::string& text) {
    uint8_t digest[16];
    MD5(digest, text.data(), text.size());
    return Hex(digest, 16);
}

TEST(MD5, KnownDigests) {
    struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {std::string(80, '0').replace(0, 80,
                                      "1234567890123456789012345678901234567890"
                                      "1234567890123456789012345678901234567890"),
         "57edf4a22be3c955ac49da2e2107b67a"},
        // Padding edges: 55 bytes fit one block with the length, 56 need a second.
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
    };
    for (const auto& c : cases) EXPECT_EQ(Md5Hex(c.input), c.digest) << c.input.size();
}

TEST(MD5, PiecesGiveTheSameDigestAsOneCall) {
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    uint8_t whole[16];
    MD5(whole, data.data(), data.size());

    for (size_t piece : {1, 63, 64, 65}) {
        MD5Context ctx;
        ctx.Init();
        for (size_t off = 0; off < data.size(); off += piece)
            ctx.Update(data.data() + off, std::min(piece, data.size() - off));
        ctx.Update(data.data(), 0);
        uint8_t digest[16];
        ctx.Final(digest);
        EXPECT_EQ(Hex(digest, 16), Hex(whole, 16)) << "piece " << piece;
    }

    // One million 'a' fed in uneven pieces from an odd (unaligned) address.
    std::vector<char> as(1000001, 'a');
    MD5Context ctx;
    ctx.Init();
    size_t done = 0;
    for (size_t piece = 1; done < 1000000; piece = piece * 3 % 997 + 1) {
        size_t n = std::min(piece, size_t(1000000) - done);
        ctx.Update(as.data() + 1 + done, n);
        done += n;
    }
    uint8_t digest[16];
    ctx.Final(digest);
    EXPECT_EQ(Hex(digest, 16), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(MD5, TransformOfUnalignedBlockMatchesAligned) {
    alignas(8) uint8_t raw[65];
    for (int i = 0; i < 65; ++i) raw[i] = static_cast<uint8_t>(i);
    MD5Context aligned, shifted;
    aligned.Init();
    shifted.Init();
    uint8_t copy[64];
    std::memcpy(copy, raw + 1, 64);
    aligned.Transform(copy);
    shifted.Transform(raw + 1);
    EXPECT_EQ(0, std::memcmp(aligned.state, shifted.state, sizeof aligned.state));
}

TEST(FNV1a64, Vectors) {
    EXPECT_EQ(FNV1a64("", 0), 0xCBF29CE484222325ull);
    EXPECT_EQ(FNV1a64("a", 1), 0xAF63DC4C8601EC8Cull);
    EXPECT_EQ(FNV1a64("foobar", 6), 0x85944171F73967E8ull);
    EXPECT_EQ(FNV1a64UpperCase("", 0), 0xCBF29CE484222325ull);
    EXPECT_EQ(FNV1a64UpperCase("xyz", 3), FNV1a64("XYZ", 3));
    EXPECT_EQ(FNV1a64UpperCase("Game-Id_9", 9), FNV1a64("GAME-ID_9", 9));
    // Only ASCII letters fold: bytes above 0x7F are hashed as they are.
    EXPECT_EQ(FNV1a64UpperCase("\xe9", 1), FNV1a64("\xe9", 1));
    // The length bounds the input, not a terminator.
    EXPECT_EQ(FNV1a64("ab", 1), FNV1a64("a", 1));
}

TEST(Lookup3, Vectors) {
    struct {
        const char* text;
        uint32_t seed_c, seed_b, want_c, want_b;
    } cases[] = {
        {"", 0, 0, 0xdeadbeef, 0xdeadbeef},
        {"", 0, 0xdeadbeef, 0xbd5b7dde, 0xdeadbeef},
        {"", 0xdeadbeef, 0xdeadbeef, 0x9c093ccd, 0xbd5b7dde},
        {"Four score and seven years ago", 0, 0, 0x17770551, 0xce7226e6},
        {"Four score and seven years ago", 0, 1, 0xe3607cae, 0xbd371de4},
        {"Four score and seven years ago", 1, 0, 0xcd628161, 0x6cbea4b3},
    };
    for (const auto& c : cases) {
        uint32_t pc = c.seed_c, pb = c.seed_b;
        Lookup3(c.text, std::strlen(c.text), &pc, &pb);
        EXPECT_EQ(pc, c.want_c) << c.text << " " << c.seed_c << "," << c.seed_b;
        EXPECT_EQ(pb, c.want_b) << c.text << " " << c.seed_c << "," << c.seed_b;
    }
}

TEST(Lookup3, AlignmentDoesNotChangeTheResult) {
    alignas(8) char buf[64];
    const char* text = "Four score and seven years ago";
    uint32_t want_c = 0, want_b = 0;
    Lookup3(text, 30, &want_c, &want_b);
    for (int off = 1; off < 4; ++off) {
        std::memcpy(buf + off, text, 30);
        uint32_t pc = 0, pb = 0;
        Lookup3(buf + off, 30, &pc, &pb);
        EXPECT_EQ(pc, want_c);
        EXPECT_EQ(pb, want_b);
    }
}

}  // namespace
