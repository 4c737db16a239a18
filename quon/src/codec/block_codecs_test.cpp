/*
 * Checks the one-shot block codecs by round trips, by damaged or undersized input, and by the
 * exact log lines that failures leave. ZBlock supplies valid 'Z' blocks, which the tests then
 * decode, corrupt in private copies, or wrap in encryption. A LogCapture must be alive before the
 * failing call, since Last() is read straight after it. The encryption test rebuilds the expected
 * payload from the nonce and the Salsa20 functions, so a matching mistake in encrypting and
 * decrypting would still show.
 */
#include "quon/src/codec/block_codecs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "quon/src/ostrevin/salsa20.h"
#include "quon/src/testing/codec_fixtures.h"

namespace {

using quon_testing::kTestKey;
using quon_testing::kTestKeyName;
using quon_testing::MixedContent;
using quon_testing::TestKeyGetter;

// Compresses `content` at level 9 with 15 window bits and the codec letter in front. The 64 spare
// bytes leave room for the letter and the zlib framing when the content hardly shrinks. The check
// is an EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
std::vector<uint8_t> ZBlock(const std::vector<uint8_t>& content) {
    std::vector<uint8_t> out(content.size() + 64);
    uint32_t produced = 0;
    EXPECT_EQ(quonEncodeZLib(out.data(), uint32_t(out.size()), content.data(),
                             uint32_t(content.size()), 9, 15, false, &produced, true),
              QUON_RESULT_SUCCESS);
    // `produced` counts the letter too, so the trimmed vector is the whole block.
    out.resize(produced);
    return out;
}

// The answer is the smallest window of at least 8 bits that holds the size, capped at 15. The
// pairs sit on either side of a power of two: 512 fits in 9 bits, 513 needs 10. A size of 1 << 30
// stays at 15.
TEST(BlockCodecs, WindowBitsFromSize) {
    const struct {
        uint64_t size;
        int32_t bits;
    } cases[] = {{0, 8},     {256, 8},   {257, 9},   {300, 9},    {512, 9},    {513, 10},
                 {2048, 11}, {4096, 12}, {8192, 13}, {16384, 14}, {16385, 15}, {1u << 30, 15}};
    for (const auto& c : cases) EXPECT_EQ(quonZLibWindowBitsForSize(c.size), c.bits) << c.size;
}

TEST(BlockCodecs, ZLibDecodeOutcomes) {
    tarn::log::LogCapture log;
    const std::vector<uint8_t> content = MixedContent(10000, 1);
    std::vector<uint8_t> block = ZBlock(content);
    ASSERT_EQ(block[0], 'Z');
    std::vector<uint8_t> out(content.size());
    // 10000 bytes need three fills of the 4096-byte stage (4096 + 4096 + 1808), so the staged run
    // also covers a partly filled last one.
    for (bool staged : {false, true}) {
        uint32_t produced = 0;
        ASSERT_EQ(quonDecodeZLib(out.data(), uint32_t(out.size()), block.data(),
                                 uint32_t(block.size()), true, staged, &produced),
                  QUON_RESULT_SUCCESS);
        EXPECT_EQ(produced, content.size());
        EXPECT_EQ(out, content);
    }
    // Too short for the letter check.
    EXPECT_EQ(quonDecodeZLib(out.data(), 10, block.data(), 1, true, false), QUON_RESULT_DATA_ERROR);
    // The letter is right and only the length of 1 fails, which is why the message names 'Z' as
    // both found and expected.
    EXPECT_EQ(log.Last(), "Failed decode zlib: invalid zlib codec 'Z'. Expected 'Z'");
    // A valid stream into too small an output; staged, the extra output is damage.
    EXPECT_EQ(quonDecodeZLib(out.data(), 9999, block.data(), uint32_t(block.size()), true, false),
              QUON_RESULT_BUFFER_TOO_SMALL);
    EXPECT_EQ(quonDecodeZLib(out.data(), 9999, block.data(), uint32_t(block.size()), true, true),
              QUON_RESULT_DATA_ERROR);
    EXPECT_EQ(log.Last(), "Failed decode zlib.");
    // A stream cut short or with corrupt bytes is damaged data in both modes.
    for (bool staged : {false, true}) {
        // Ten bytes take away the 4-byte Adler-32 and the last 6 bytes of deflate data. Losing the
        // check value alone is answered differently, as the "check value cut off" case of
        // ZLibWholeBlockOutcomes shows.
        EXPECT_EQ(quonDecodeZLib(out.data(), uint32_t(out.size()), block.data(),
                                 uint32_t(block.size() - 10), true, staged),
                  QUON_RESULT_DATA_ERROR);
        std::vector<uint8_t> bad = block;
        // Byte 1 is the first zlib header byte, after the letter. It turns from 0x78 into 0x87,
        // whose low four bits no longer name deflate (8), so the header itself is refused.
        bad[1] ^= 0xFF;
        EXPECT_EQ(quonDecodeZLib(out.data(), uint32_t(out.size()), bad.data(), uint32_t(bad.size()),
                                 true, staged),
                  QUON_RESULT_DATA_ERROR);
    }
    // rfind with position 0 matches only at the start, so the test does not depend on the error
    // text that follows the prefix.
    EXPECT_EQ(log.Last().rfind("Zlib inflate failed. Error (", 0), 0u);
    // Uncompressed blocks.
    const uint8_t n[] = {'N', 1, 2, 3};
    // The input length of 4 includes the letter, so exactly 3 bytes of output are needed.
    EXPECT_EQ(quonDecodeUncompressed(out.data(), 3, n, 4, true), QUON_RESULT_SUCCESS);
    EXPECT_EQ(quonDecodeUncompressed(out.data(), 2, n, 4, true), QUON_RESULT_BUFFER_TOO_SMALL);
    // With length 0 the letter must not be accepted, although the array does hold an 'N'.
    EXPECT_EQ(quonDecodeUncompressed(out.data(), 3, n, 0, true), QUON_RESULT_DATA_ERROR);
    const uint8_t x[] = {'X', 1};
    EXPECT_EQ(quonDecodeUncompressed(out.data(), 3, x, 2, true), QUON_RESULT_DATA_ERROR);
    EXPECT_EQ(log.Last(),
              "Failed decode uncompressed: invalid uncompressed codec 'X'. Expected 'N'");
}

// Whole blocks in memory take the fast inflater; what it does not finish goes
// to zlib, so both give the same results and bytes.
TEST(BlockCodecs, ZLibWholeBlockOutcomes) {
    tarn::log::LogCapture log;
    const std::vector<uint8_t> content = MixedContent(70000, 3);
    const std::vector<uint8_t> block = ZBlock(content);
    // Applies one change to a copy, so each case starts from the intact block.
    auto with = [&](auto change) {
        std::vector<uint8_t> b = block;
        change(b);
        return b;
    };
    const struct {
        const char* name;
        std::vector<uint8_t> block;
        uint32_t capacity;
        quonResult result;
        // The expected count holds for failures too. A wrong check value is noticed only after all
        // 70000 bytes are out. The preset dictionary case has a valid header with the dictionary
        // flag (0x20 in 0xBB) set, and stops before any output.
        uint32_t produced;
    } cases[] = {
        {"exact output", block, 70000, QUON_RESULT_SUCCESS, 70000},
        {"larger output", block, 90000, QUON_RESULT_SUCCESS, 70000},
        {"bytes after the stream", with([](auto& b) { b.insert(b.end(), 7, 0x55); }), 70000,
         QUON_RESULT_SUCCESS, 70000},
        {"wrong check value", with([](auto& b) { b.back() ^= 1; }), 70000, QUON_RESULT_DATA_ERROR,
         70000},
        {"check value cut off", with([](auto& b) { b.resize(b.size() - 4); }), 70000,
         QUON_RESULT_BUFFER_TOO_SMALL, 70000},
        {"output one short", block, 69999, QUON_RESULT_BUFFER_TOO_SMALL, 69999},
        {"preset dictionary", {'Z', 0x78, 0xBB, 0, 0, 0, 1, 3, 0}, 100, QUON_RESULT_DATA_ERROR, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out(c.capacity);
        // The odd starting value proves that `produced` is written in every case, including the
        // one that expects 0.
        uint32_t produced = 12345;
        EXPECT_EQ(quonDecodeZLib(out.data(), c.capacity, c.block.data(), uint32_t(c.block.size()),
                                 true, false, &produced),
                  c.result)
            << c.name;
        EXPECT_EQ(produced, c.produced) << c.name;
        if (c.result == QUON_RESULT_SUCCESS) {
            // Compares the content's length, not the capacity, because the "larger output" case
            // leaves 20000 bytes unused.
            EXPECT_EQ(0, memcmp(out.data(), content.data(), content.size())) << c.name;
        } else {
            EXPECT_EQ(log.Last().rfind("Zlib inflate failed. Error (", 0), 0u) << c.name;
        }
    }
}

TEST(BlockCodecs, ZLibEncodeOutcomes) {
    // A fixed seed gives the same noise on every run. Deflate cannot shrink it, so an output of
    // the input's own size has no room for the zlib framing.
    const std::vector<uint8_t> random = [] {
        std::vector<uint8_t> v(5000);
        uint32_t s = 1;
        for (auto& b : v) b = uint8_t((s = s * 1103515245 + 12345) >> 16);
        return v;
    }();
    std::vector<uint8_t> out(random.size());
    uint32_t produced = 0;
    // One byte cannot hold even the two-byte zlib header.
    EXPECT_EQ(quonEncodeZLib(out.data(), 1, random.data(), 10, 9, 15, false, &produced, false),
              QUON_RESULT_BUFFER_TOO_SMALL);
    EXPECT_EQ(quonEncodeZLib(out.data(), uint32_t(out.size()), random.data(),
                             uint32_t(random.size()), 9, 15, false, &produced, false),
              QUON_RESULT_BUFFER_TOO_SMALL);
    // The size-derived window changes the stream header: 300 bytes use 9 bits.
    const std::vector<uint8_t> text(300, 'a');
    out.assign(400, 0);
    ASSERT_EQ(quonEncodeZLib(out.data(), 400, text.data(), 300, 9, 15, true, &produced, false), 0);
    // Without the letter, out[0] is the first zlib header byte, whose high four bits store the
    // window bits minus 8. The derived 9 replaces the 15 passed in.
    EXPECT_EQ(out[0] >> 4, 9 - 8);
    ASSERT_EQ(quonEncodeZLib(out.data(), 400, text.data(), 300, 9, 12, false, &produced, false), 0);
    EXPECT_EQ(out[0] >> 4, 12 - 8);
    tarn::log::LogCapture log;
    z_stream stream;
    // zlib takes levels up to 9, so 99 makes deflateInit2 answer Z_STREAM_ERROR, the -2 in the
    // message.
    EXPECT_EQ(quonZLibDeflateInit(&stream, 99, 15), QUON_RESULT_INVALID_PARAMETER);
    EXPECT_EQ(log.Last().rfind("Zlib deflateInit2 failed using compression level 99 and window "
                               "bits 15. Error (-2): ",
                               0),
              0u);
}

TEST(BlockCodecs, Nonces) {
    uint8_t nonce[8];
    // A null IV is allowed with length 0; the nonce is then just the index, lowest byte first.
    quonEncryptionNonce(nonce, nullptr, 0, 0x01020304);
    const uint8_t indexOnly[8] = {0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(nonce, indexOnly, 8), 0);
    const uint8_t iv[8] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    quonEncryptionNonce(nonce, iv, 8, 0x01020304);
    // The first four bytes are XORed, as in 0x10 ^ 0x04 = 0x14 and 0x20 ^ 0x03 = 0x23; the last
    // four are the IV's own.
    const uint8_t mixed[8] = {0x14, 0x23, 0x32, 0x41, 0x50, 0x60, 0x70, 0x80};
    EXPECT_EQ(std::memcmp(nonce, mixed, 8), 0);
    // Only two IV bytes may be used, though the array holds eight. The nonce buffer still has the
    // previous result, so the zeros must really be written.
    quonEncryptionNonce(nonce, iv, 2, 7);
    const uint8_t padded[8] = {0x17, 0x20, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(nonce, padded, 8), 0);
}

TEST(BlockCodecs, EncryptedBlocks) {
    const std::vector<uint8_t> inner = ZBlock(MixedContent(3000, 2));
    const uint8_t iv[3] = {0xAA, 0xBB, 0xCC};
    // The 12 fixed bytes are the letter (0), key name length (1), key name (2 to 9), IV length
    // (10) and the algorithm, which follows the IV. With 3 IV bytes at 11 to 13 the algorithm is
    // at 14 and the payload starts at 15.
    const uint32_t header = 12 + 3;
    std::vector<uint8_t> block(header + inner.size());
    // Encryption works in place, so the inner block must already be behind the space for the
    // header.
    std::memcpy(block.data() + header, inner.data(), inner.size());
    ASSERT_EQ(quonEncryptBlock(block.data(), uint32_t(block.size()), uint32_t(inner.size()),
                               kTestKeyName, iv, 3, 5, TestKeyGetter, nullptr, true),
              QUON_RESULT_SUCCESS);
    EXPECT_EQ(block[0], 'E');
    EXPECT_EQ(block[1], 8);
    EXPECT_EQ(std::memcmp(block.data() + 2, kTestKeyName, 8), 0);
    EXPECT_EQ(block[10], 3);
    EXPECT_EQ(block[14], 'S');
    // The payload is the keystream of the block's nonce over the inner block.
    std::vector<uint8_t> expected = inner;
    uint8_t nonce[8];
    quonEncryptionNonce(nonce, iv, 3, 5);
    quonSalsa20State state;
    quonSalsa20Init(&state, kTestKey, nonce, 0);
    quonSalsa20Xor(&state, expected.data(), uint32_t(expected.size()));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), block.begin() + header));
    uint32_t size = 0;
    ASSERT_EQ(quonEncryptionGetHeaderSize(block.data(), uint32_t(block.size()), &size), 0);
    EXPECT_EQ(size, header);

    std::vector<uint8_t> copy = block;
    ASSERT_EQ(quonDecryptBlock(copy.data(), uint32_t(copy.size()), uint32_t(inner.size()), 5,
                               TestKeyGetter, nullptr),
              QUON_RESULT_SUCCESS);
    EXPECT_TRUE(std::equal(inner.begin(), inner.end(), copy.begin() + header));
    // Another block index gives another keystream.
    copy = block;
    // Decrypting with the wrong index still succeeds: the cipher carries no check value, so only
    // the bytes reveal the mismatch.
    ASSERT_EQ(quonDecryptBlock(copy.data(), uint32_t(copy.size()), uint32_t(inner.size()), 6,
                               TestKeyGetter, nullptr),
              QUON_RESULT_SUCCESS);
    EXPECT_FALSE(std::equal(inner.begin(), inner.end(), copy.begin() + header));

    tarn::log::LogCapture log;
    // Takes the block by value, since decryption overwrites it and `block` is needed again. Index
    // 0 differs from the 5 used to encrypt, which does not matter to checks on the header and
    // lengths.
    const auto decrypt = [&](std::vector<uint8_t> b, quonKeyGetterFunc getter, uint32_t payload) {
        return quonDecryptBlock(b.data(), uint32_t(b.size()), payload, 0, getter, nullptr);
    };
    const uint32_t payload = uint32_t(inner.size());
    // Every byte is 'E', so the letter passes and only the length, one below the fixed 12, can
    // fail.
    EXPECT_EQ(decrypt(std::vector<uint8_t>(11, 'E'), TestKeyGetter, 0),
              QUON_RESULT_BUFFER_TOO_SMALL);
    EXPECT_EQ(decrypt(block, nullptr, payload), QUON_RESULT_MISSING_ENCRYPTION_KEY);
    EXPECT_EQ(log.Last(), "Failed to decrypt data: no key getter was specified");
    std::vector<uint8_t> bad = block;
    bad[0] = 'X';
    EXPECT_EQ(decrypt(bad, TestKeyGetter, payload), QUON_RESULT_DATA_ERROR);
    EXPECT_EQ(log.Last(), "Failed to decrypt data: invalid encryption codec 'X'. Expected 'E'");
    bad = block;
    bad[1] = 7;
    EXPECT_EQ(decrypt(bad, TestKeyGetter, payload), QUON_RESULT_DATA_ERROR);
    EXPECT_EQ(log.Last(),
              "Failed to decrypt data: invalid encryption key length. Expected 8, but got 7");
    bad = block;
    // Byte 9 is the last of the key name, so the id in the message ends in 76 instead of 77.
    bad[9] ^= 1;
    EXPECT_EQ(decrypt(bad, TestKeyGetter, payload), QUON_RESULT_MISSING_ENCRYPTION_KEY);
    EXPECT_EQ(log.Last(),
              "Failed to decrypt data: encryption key id 0011223344556676 was not found");
    bad = block;
    bad[10] = 9;
    EXPECT_EQ(decrypt(bad, TestKeyGetter, payload), QUON_RESULT_DATA_ERROR);
    EXPECT_EQ(log.Last(),
              "Failed to decrypt data: invalid encryption IV length. Expected <= 8, but got 9");
    // Claims one payload byte more than the block holds after its header.
    EXPECT_EQ(decrypt(block, TestKeyGetter, payload + 1), QUON_RESULT_BUFFER_TOO_SMALL);
    bad = block;
    bad[14] = 'T';
    EXPECT_EQ(decrypt(bad, TestKeyGetter, payload), QUON_RESULT_DATA_ERROR);
    EXPECT_EQ(log.Last(), "Failed to decrypt data: unknown encryption algorithm specifier 'T'");

    // The same 11 bytes are a data error here, while quonDecryptBlock answers that its buffer is
    // too small.
    EXPECT_EQ(quonEncryptionGetHeaderSize(block.data(), 11, &size), QUON_RESULT_DATA_ERROR);
    EXPECT_EQ(log.Last(),
              "Failed to read encryption header size: buffer too small to contain "
              "header. Expected at least 12 bytes, but got 11");
    bad = block;
    bad[10] = 9;
    EXPECT_EQ(quonEncryptionGetHeaderSize(bad.data(), 20, &size), QUON_RESULT_DATA_ERROR);
    EXPECT_EQ(log.Last(),
              "Failed to read encryption header size: IV length is invalid. Expected "
              "<= 8 bytes, but got 9");

    // Encryption needs room for the header and a known key.
    EXPECT_EQ(quonEncryptBlock(block.data(), payload + header - 1, payload, kTestKeyName, iv, 3, 0,
                               TestKeyGetter, nullptr, true),
              QUON_RESULT_BUFFER_TOO_SMALL);
    // The same missing getter is logged with "encrypt" here and "decrypt" above, so the message
    // tells the direction.
    EXPECT_EQ(quonEncryptBlock(block.data(), uint32_t(block.size()), payload, kTestKeyName, iv, 3,
                               0, nullptr, nullptr, true),
              QUON_RESULT_MISSING_ENCRYPTION_KEY);
    EXPECT_EQ(log.Last(), "Failed to encrypt data: no key getter was specified");
}

}  // namespace
