/*
 * Checks writing, parsing and span lookup against small tables whose offsets can be worked out by
 * hand. Table writes a header from (encoded, decoded) size pairs and takes the MD5 of the bytes as
 * its key, so an unchanged table parses and a changed one can be made to fail at a chosen check.
 * Parsed headers are held in HeaderPtr, which frees them when an assertion leaves the test early.
 */
#include "quon/src/codec/encoding_header.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_md5.h"

namespace {

// A written header for blocks of the given (encoded, decoded) sizes.
struct Table {
    std::vector<quonEncodingHeaderBlock> blocks;
    std::vector<std::array<uint8_t, 16>> content;
    std::vector<uint8_t> bytes;
    uint8_t eKey[16];

    Table(std::vector<std::pair<uint32_t, uint32_t>> sizes, bool withContent) {
        for (size_t i = 0; i < sizes.size(); ++i) {
            // The pair is (encoded, decoded) but the struct begins with decodedSize, hence second
            // before first.
            quonEncodingHeaderBlock b{sizes[i].second, sizes[i].first, {}};
            // Gives each block its own byte pattern, so a hash copied from the wrong entry or
            // offset shows up.
            for (int k = 0; k < 16; ++k) b.hash[k] = uint8_t(i * 16 + k);
            blocks.push_back(b);
            std::array<uint8_t, 16> c;
            for (int k = 0; k < 16; ++k) c[k] = uint8_t(0x80 + i + k);
            content.push_back(c);
        }
        const uint32_t count = uint32_t(blocks.size());
        bytes.resize(quonEncodingHeaderSize(count, withContent));
        quonEncodingHeaderWrite(
            bytes.data(), blocks.data(), count,
            withContent ? reinterpret_cast<const uint8_t(*)[16]>(content.data()) : nullptr);
        // Must follow the write, because the key is the digest of the finished header.
        zcMD5(eKey, bytes.data(), uint32_t(bytes.size()));
    }
    quonEncodingHeader* Parse() {
        uint32_t size = 0;
        quonResult result = 0;
        quonEncodingHeader* h = quonEncodingHeaderCreate(eKey, 16, bytes.data(),
                                                         uint32_t(bytes.size()), &size, &result);
        EXPECT_EQ(result, QUON_RESULT_SUCCESS);
        EXPECT_EQ(size, bytes.size());
        return h;
    }
};

struct HeaderDeleter {
    void operator()(quonEncodingHeader* h) { quonEncodingHeaderDestroy(h); }
};
using HeaderPtr = std::unique_ptr<quonEncodingHeader, HeaderDeleter>;

TEST(EncodingHeader, WriteParseRoundTrip) {
    for (bool withContent : {false, true}) {
        // The third block's sizes have four different bytes each, so a swapped byte order cannot
        // pass, and 0xA0B0C0D0 also sets the top bit. The second block has an empty decoded side.
        Table t({{100, 200}, {1, 0}, {0x01020304, 0xA0B0C0D0}}, withContent);
        EXPECT_EQ(std::memcmp(t.bytes.data(), "KVTE", 4), 0);
        EXPECT_EQ(t.bytes[8], withContent ? 0x10 : 0x0F);
        // Sizes are stored encoded first, big-endian.
        EXPECT_EQ(t.bytes[12 + 2 * (withContent ? 40 : 24)], 0x01);
        HeaderPtr h(t.Parse());
        ASSERT_TRUE(h);
        ASSERT_EQ(h->blockCount, 3u);
        EXPECT_EQ(std::memcmp(h->headerHash, t.eKey, 16), 0);
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(h->blocks[i].decodedSize, t.blocks[i].decodedSize);
            EXPECT_EQ(h->blocks[i].encodedSize, t.blocks[i].encodedSize);
            EXPECT_EQ(std::memcmp(h->blocks[i].hash, t.blocks[i].hash, 16), 0);
        }
        ASSERT_EQ(h->contentHashes != nullptr, withContent);
        if (withContent) {
            EXPECT_EQ(std::memcmp(h->contentHashes[2], t.content[2].data(), 16), 0);
        }
    }
}

// Walks through the two steps of a caller that reads piece by piece. 35 bytes are below the
// minimum, so the answer is 36; with 36 the stored size can be read, and five entries need 12 + 5
// x 24 = 132.
TEST(EncodingHeader, ShortDataAsksForMore) {
    Table t({{10, 10}, {10, 10}, {10, 10}, {10, 10}, {10, 10}}, false);
    uint32_t size = 0;
    quonResult result = 0;
    EXPECT_EQ(quonEncodingHeaderCreate(t.eKey, 16, t.bytes.data(), 35, &size, &result), nullptr);
    EXPECT_EQ(result, QUON_RESULT_NOT_AVAILABLE);
    EXPECT_EQ(size, 36u);
    EXPECT_EQ(quonEncodingHeaderCreate(t.eKey, 16, t.bytes.data(), 36, &size, &result), nullptr);
    EXPECT_EQ(result, QUON_RESULT_NOT_AVAILABLE);
    EXPECT_EQ(size, 132u);
}

TEST(EncodingHeader, DamagedHeaders) {
    tarn::log::LogCapture log;
    Table t({{10, 10}, {20, 20}}, false);
    const auto parse = [&](std::vector<uint8_t> bytes, uint32_t keySize = 16) {
        // Starts at a value that is not 0, so the check below proves that Create clears the size
        // on a data error.
        uint32_t size = 99;
        quonResult result = 0;
        EXPECT_EQ(quonEncodingHeaderCreate(t.eKey, keySize, bytes.data(), uint32_t(bytes.size()),
                                           &size, &result),
                  nullptr);
        EXPECT_EQ(size, 0u);
        return result;
    };
    auto bad = t.bytes;
    bad[0] = 'X';
    EXPECT_EQ(parse(bad), QUON_RESULT_DATA_ERROR);
    EXPECT_EQ(log.Last(), "Failed to parse encoding header: invalid KVTE header bytes");

    bad = t.bytes;
    bad[8] = 0x11;
    EXPECT_EQ(parse(bad), QUON_RESULT_DATA_ERROR);
    EXPECT_EQ(log.Last(), "Invalid encoding header format: 11");

    bad = t.bytes;
    // For two blocks the 40-byte format needs 12 + 80 = 92 bytes, while the table stores 12 + 48 =
    // 60. The size check comes before the MD5, so this message appears and not the one for the
    // hash.
    bad[8] = 0x10;  // 40-byte entries, but the stored size is for 24-byte ones
    EXPECT_EQ(parse(bad), QUON_RESULT_DATA_ERROR);
    EXPECT_EQ(log.Last(),
              "Failed to parse encoding header: invalid header size. Expected 92, but got 60");

    // A zero count and a zero stored size are refused without a message, so the log must still be
    // empty after both.
    log.Clear();
    bad = t.bytes;
    bad[9] = bad[10] = bad[11] = 0;
    EXPECT_EQ(parse(bad), QUON_RESULT_DATA_ERROR);
    bad = t.bytes;
    bad[4] = bad[5] = bad[6] = bad[7] = 0;
    EXPECT_EQ(parse(bad), QUON_RESULT_DATA_ERROR);
    EXPECT_EQ(log.Last(), "");

    bad = t.bytes;
    // Byte 20 is 12 bytes of frame plus the two 4-byte sizes. Hash bytes take part in no field
    // check, so only the MD5 can notice the change.
    bad[20] ^= 1;  // the first block's hash: the header MD5 no longer matches
    EXPECT_EQ(parse(bad), QUON_RESULT_DATA_ERROR);
    // rfind with position 0 matches only at the start, which leaves the key digits at the end of
    // the message out of the comparison.
    EXPECT_EQ(log.Last().rfind("Failed to parse encoding header: hash verification failed using "
                               "e-key ",
                               0),
              0u);
}

TEST(EncodingHeader, KeySizeLimitsTheComparison) {
    Table t({{10, 10}}, false);
    uint8_t key[16];
    std::memcpy(key, t.eKey, 16);
    // Index 9 is the tenth byte: a key size of 9 compares indexes 0 to 8 and passes, while 10
    // includes the changed byte and fails.
    key[9] ^= 0xFF;
    uint32_t size = 0;
    quonResult result = 0;
    HeaderPtr h(
        quonEncodingHeaderCreate(key, 9, t.bytes.data(), uint32_t(t.bytes.size()), &size, &result));
    EXPECT_TRUE(h);
    EXPECT_EQ(
        quonEncodingHeaderCreate(key, 10, t.bytes.data(), uint32_t(t.bytes.size()), &size, &result),
        nullptr);
    EXPECT_TRUE(quonVerifyKey(key, 0, "x", 1));
}

TEST(EncodingHeader, FindSpan) {
    // Header 12 + 3 x 24 = 84; encoded blocks at 84, 94, 114; decoded 0, 100, 300.
    Table t({{10, 100}, {20, 200}, {30, 300}}, false);
    HeaderPtr h(t.Parse());
    uint32_t first = 0, last = 0;
    quonSpan e{}, c{};
    // A C-span ending exactly at a block end does not take the next block.
    ASSERT_EQ(quonEncodingHeaderFindSpan(h.get(), {50, 50}, false, 0, 0, &first, &last, &e, &c), 0);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(last, 0u);
    EXPECT_EQ(e.offset, 84u);
    EXPECT_EQ(e.size, 10u);
    // Byte 99 is the last of block 0 and byte 100 the first of block 1, so two bytes are enough to
    // need both blocks.
    ASSERT_EQ(quonEncodingHeaderFindSpan(h.get(), {99, 2}, false, 0, 0, &first, &last, &e, &c), 0);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(last, 1u);
    EXPECT_EQ(c.offset, 0u);
    EXPECT_EQ(c.size, 300u);
    EXPECT_EQ(e.size, 30u);
    // A zero-size span inside a block yields that block.
    ASSERT_EQ(quonEncodingHeaderFindSpan(h.get(), {150, 0}, false, 0, 0, &first, &last, &e, &c), 0);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(last, 1u);
    // The content is 600 bytes long, so offset 600 lies in no block. The next span starts inside
    // the last block but ends at 601, which fails in the second loop.
    EXPECT_EQ(quonEncodingHeaderFindSpan(h.get(), {600, 0}, false, 0, 0, &first, &last, &e, &c), 3);
    EXPECT_EQ(quonEncodingHeaderFindSpan(h.get(), {500, 101}, false, 0, 0, &first, &last, &e, &c),
              3);
    uint32_t end = 0;
    // The E-span 100 to 120 begins inside block 1 (94 to 114) and ends inside block 2 (114 to
    // 144), so the exclusive end is 3.
    ASSERT_EQ(quonEncodingHeaderGetBlockRange(h.get(), {100, 20}, &first, &end), 0);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(end, 3u);
}

TEST(EncodingHeader, MapESpan) {
    Table t({{10, 100}, {20, 200}, {30, 300}}, false);
    HeaderPtr h(t.Parse());
    uint32_t first = 0, end = 0;
    quonSpan c{};
    // 94 to 144 is exactly blocks 1 and 2, whose decoded sizes add up to 200 + 300 = 500 after the
    // 100 bytes of block 0.
    ASSERT_EQ(quonEncodingHeaderMapESpan(h.get(), {94, 50}, &first, &end, &c), 0);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(end, 3u);
    EXPECT_EQ(c.offset, 100u);
    EXPECT_EQ(c.size, 500u);
    // Three ways to miss a boundary: a start one byte late, an end one byte early at 143, and an
    // end at 145, one byte past the table.
    EXPECT_EQ(quonEncodingHeaderMapESpan(h.get(), {95, 49}, &first, &end, &c), 3);
    EXPECT_EQ(quonEncodingHeaderMapESpan(h.get(), {94, 49}, &first, &end, &c), 3);
    EXPECT_EQ(quonEncodingHeaderMapESpan(h.get(), {84, 61}, &first, &end, &c), 3);
}

TEST(EncodingHeader, AlignedSpans) {
    Table t({{10, 100}, {20, 200}, {30, 300}, {40, 400}}, false);
    HeaderPtr h(t.Parse());
    // Header 108; blocks at 108, 118, 138, 168 .. 208.
    quonSpan out[4];
    uint32_t count = 0;
    // The first span widens to block 0 (108 to 118) and the second to block 1 (118 to 138). They
    // touch, so they join into one run of 30 bytes.
    const quonSpan adjacent[] = {{110, 2}, {120, 3}};
    ASSERT_EQ(quonEncodingHeaderGetAlignedSpans(h.get(), adjacent, 2, out, 4, &count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(out[0].offset, 108u);
    EXPECT_EQ(out[0].size, 30u);
    // Overlapping and covered spans; then a gap makes a second run.
    const quonSpan gaps[] = {{108, 5}, {110, 1}, {111, 10}, {170, 1}};
    // {108, 5} opens the run 108 to 118, {110, 1} is already covered, and {111, 10} is cut to
    // {118, 3} and adds block 1. {170, 1} falls in block 3 at 168, and as block 2 is not wanted
    // the run ending at 138 is closed.
    ASSERT_EQ(quonEncodingHeaderGetAlignedSpans(h.get(), gaps, 4, out, 1, &count), 0);
    ASSERT_EQ(count, 2u);  // only the first fits the capacity
    EXPECT_EQ(out[0].offset, 108u);
    EXPECT_EQ(out[0].size, 30u);
    ASSERT_EQ(quonEncodingHeaderGetAlignedSpans(h.get(), gaps, 4, out, 4, &count), 0);
    EXPECT_EQ(out[1].offset, 168u);
    EXPECT_EQ(out[1].size, 40u);
    // The last block ends at 208, so offset 300 lies outside the table.
    const quonSpan outside[] = {{300, 1}};
    EXPECT_EQ(quonEncodingHeaderGetAlignedSpans(h.get(), outside, 1, out, 4, &count), 3);

    // Runs stay within 128 MiB: three adjacent 64 MiB blocks make two runs.
    const uint32_t mib64 = 64u << 20;
    Table big({{mib64, mib64}, {mib64, mib64}, {mib64, mib64}}, false);
    HeaderPtr hb(big.Parse());
    const quonSpan all[] = {{84, 3 * mib64}};
    // Two blocks add up to exactly 128 MiB, which is still allowed; the third would exceed it and
    // opens a new run although there is no gap.
    ASSERT_EQ(quonEncodingHeaderGetAlignedSpans(hb.get(), all, 1, out, 4, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(out[0].size, 2 * mib64);
    EXPECT_EQ(out[1].offset, 84 + 2 * mib64);
    EXPECT_EQ(out[1].size, mib64);
}

}  // namespace
