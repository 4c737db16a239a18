/*
 * Encodes generated content through the fixture's Encode and checks the output at byte level:
 * header fields, per-block sizes and MD5s, the E-key and the refusals. Offsets into the header are
 * written out by hand rather than taken from the encoder's own constants, so a layout change shows
 * up here. Block bytes are compared with quonEncodeZLib run on the same slice of content. The
 * Chunker tests pin masks and cut positions, on which the dynamic-block tests also rest.
 */
#include "quon/src/codec/file_encoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_hex.h"
#include "core/zc/zc_md5.h"
#include "quon/src/codec/chunker.h"
#include "quon/src/codec/decode.h"
#include "quon/src/testing/codec_fixtures.h"

namespace {

using quon_testing::Encode;
using quon_testing::EncodedFile;
using quon_testing::MixedContent;

// The standard fixes the output sequence of std::mt19937 for a given seed, so the pinned cuts and
// the pinned E-key below hold on every platform. A standard distribution would not give that
// guarantee, which is why the low byte of each draw is taken directly.
std::vector<uint8_t> RandomContent(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> out(size);
    for (auto& b : out) b = static_cast<uint8_t>(random());
    return out;
}

// The casts come before the shifts because a uint8_t promotes to int, and a top byte of 0x80 or
// more shifted by 24 would not fit a signed int.
uint32_t BE32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

TEST(FileEncoder, FixedBlockTables) {
    const std::vector<uint8_t> content = MixedContent(1000000, 5);
    for (bool ich : {false, true}) {
        const EncodedFile file = Encode(content, ich ? "b:{ich,256K*=z}" : "b:256K*=z");
        ASSERT_EQ(file.result, QUON_RESULT_SUCCESS);
        // An entry is 4 bytes of encoded size, 4 of decoded size and 16 of MD5, so 24; ich adds a
        // second 16-byte MD5, of the content. With the 12 bytes in front, four blocks give a
        // header of 108 or 172 bytes.
        const uint32_t entry = ich ? 40 : 24;
        const uint32_t header = 12 + 4 * entry;
        EXPECT_EQ(BE32(file.bytes.data() + 4), header);
        EXPECT_EQ(file.bytes[8], ich ? 0x10 : 0x0F);
        // The word at offset 8 holds the format byte in its top 8 bits and the block count in the
        // low 24, hence the mask.
        EXPECT_EQ(BE32(file.bytes.data() + 8) & 0xFFFFFF, 4u);
        uint8_t md5[16];
        // With a block table the E-key is the MD5 of the header alone. The blocks are still
        // covered, because the header carries the MD5 of each one.
        zcMD5(md5, file.bytes.data(), header);
        EXPECT_EQ(std::memcmp(md5, file.eKey, 16), 0);
        // Three full 256K blocks take 786432 of the 1000000 bytes, which leaves 213568 for the
        // last.
        const uint32_t decoded[] = {262144, 262144, 262144, 213568};
        uint32_t offset = header, contentOffset = 0;
        for (int i = 0; i < 4; ++i) {
            const uint8_t* e = file.bytes.data() + 12 + i * entry;
            const uint32_t encodedSize = BE32(e);
            EXPECT_EQ(BE32(e + 4), decoded[i]);
            EXPECT_EQ(file.bytes[offset], 'Z');
            // The encoded size and its MD5 include the leading letter, so the hash starts at the
            // 'Z' and not at the zlib data.
            zcMD5(md5, file.bytes.data() + offset, encodedSize);
            EXPECT_EQ(std::memcmp(md5, e + 8, 16), 0);
            if (ich) {
                zcMD5(md5, content.data() + contentOffset, decoded[i]);
                EXPECT_EQ(std::memcmp(md5, e + 24, 16), 0);
            }
            offset += encodedSize;
            contentOffset += decoded[i];
        }
        EXPECT_EQ(offset, file.bytes.size());  // nothing after the last block
    }
}

// The blocks of one encoding share a deflate stream: each block must still be
// the bytes that block gives alone, whether its settings repeat or change.
TEST(FileEncoder, EachBlockIsItsOwnZLibStream) {
    const std::vector<uint8_t> content = MixedContent(2 * 16384 + 1024 + 2 * 8192 + 3000, 7);
    // The sizes add up to exactly these entries: 2 * 16384, then 1024, and the open-ended 8K entry
    // splits the remaining 19384 bytes into 8192, 8192 and 3000. Settings repeat within an entry
    // and change between entries, so both reuse and reconfiguration of the stream are met.
    const EncodedFile file = Encode(content, "b:{16K*2=z:{6,15},1K=z:1,8K*=z:{9,rvk}}");
    ASSERT_EQ(file.result, QUON_RESULT_SUCCESS);
    struct Block {
        uint32_t size;
        int32_t level;
        bool sizeDerivedWindow;
    } blocks[] = {{16384, 6, false}, {16384, 6, false}, {1024, 1, false},
                  {8192, 9, true},   {8192, 9, true},   {3000, 9, true}};
    ASSERT_EQ(BE32(file.bytes.data() + 8) & 0xFFFFFF, 6u);
    uint32_t offset = BE32(file.bytes.data() + 4), contentOffset = 0;
    for (int i = 0; i < 6; ++i) {
        const uint32_t encodedSize = BE32(file.bytes.data() + 12 + i * 24);
        std::vector<uint8_t> alone(blocks[i].size + 1024);
        uint32_t produced = 0;
        // The final true asks for the leading letter, which the table's blocks carry too; without
        // it each size would differ by one.
        ASSERT_EQ(quonEncodeZLib(alone.data(), uint32_t(alone.size()),
                                 content.data() + contentOffset, blocks[i].size, blocks[i].level,
                                 15, blocks[i].sizeDerivedWindow, &produced, true),
                  QUON_RESULT_SUCCESS);
        ASSERT_EQ(encodedSize, produced) << "block " << i;
        EXPECT_EQ(std::memcmp(file.bytes.data() + offset, alone.data(), produced), 0)
            << "block " << i;
        offset += encodedSize;
        contentOffset += blocks[i].size;
    }
}

TEST(FileEncoder, FramedAndUnframedForms) {
    const std::vector<uint8_t> content = MixedContent(5000, 6);
    const EncodedFile framed = Encode(content, "z", true);
    ASSERT_EQ(framed.result, QUON_RESULT_SUCCESS);
    // A frame has zero in the word where a table has its header size. The literal contains NULs,
    // so the length is given: 8 frame bytes, the letter, and 0x78, the first byte of a zlib stream
    // with a 32K window.
    EXPECT_EQ(std::memcmp(framed.bytes.data(), "KVTE\0\0\0\0Z\x78", 10), 0);
    uint8_t md5[16];
    // A frame has no block hashes to vouch for its data, so here the E-key is the MD5 of the whole
    // output, unlike the table form.
    zcMD5(md5, framed.bytes.data(), uint32_t(framed.bytes.size()));
    EXPECT_EQ(std::memcmp(md5, framed.eKey, 16), 0);
    const EncodedFile bare = Encode(content, "z");
    ASSERT_EQ(bare.result, QUON_RESULT_SUCCESS);
    EXPECT_EQ(bare.bytes[0], 0x78);
    // The 9 extra bytes are the 8-byte frame and the letter; the zlib data has the same length in
    // both forms.
    EXPECT_EQ(bare.bytes.size() + 9, framed.bytes.size());

    // Incompressible data: an unframed zlib file cannot be smaller than its
    // content; a block table grows its output instead.
    const std::vector<uint8_t> random = RandomContent(200000, 1);
    EXPECT_EQ(Encode(random, "z").result, QUON_RESULT_BUFFER_TOO_SMALL);
    const EncodedFile table = Encode(random, "b:64K*=z");
    ASSERT_EQ(table.result, QUON_RESULT_SUCCESS);
    EXPECT_GT(table.bytes.size(), random.size());
    std::vector<uint8_t> out(random.size());
    EncodedFile copy = table;
    EXPECT_EQ(quonDecodeFile(out.data(), uint32_t(out.size()), copy.bytes.data(),
                             uint32_t(copy.bytes.size()), copy.eKey, nullptr, 16, false, nullptr,
                             nullptr, true, nullptr),
              QUON_RESULT_SUCCESS);
    EXPECT_EQ(out, random);

    // A frame of incompressible content is the one deflate stream of it,
    // whole, however much room the encoder first set aside.
    const EncodedFile frame = Encode(random, "z:6", true);
    ASSERT_EQ(frame.result, QUON_RESULT_SUCCESS);
    std::vector<uint8_t> alone(random.size() + 1024);
    uint32_t produced = 0;
    ASSERT_EQ(quonEncodeZLib(alone.data(), uint32_t(alone.size()), random.data(),
                             uint32_t(random.size()), 6, 15, false, &produced, true),
              QUON_RESULT_SUCCESS);
    ASSERT_EQ(frame.bytes.size(), 8 + produced);
    // The comparison starts after the 8 frame bytes, at the letter, which quonEncodeZLib wrote as
    // well.
    EXPECT_EQ(std::memcmp(frame.bytes.data() + 8, alone.data(), produced), 0);
}

TEST(FileEncoder, RefusedSpecs) {
    tarn::log::LogCapture log;
    const std::vector<uint8_t> content = MixedContent(100, 1);
    // A null message means the log is not checked for that case. The same specifier can fail
    // differently by form: "g" gives 3 inside a frame and 5 on its own. "b:99=n" fails because its
    // one block covers 99 of the 100 content bytes.
    const struct {
        const char* eSpec;
        bool framed;
        quonResult result;
        const char* message;
    } cases[] = {
        {"x", false, 3, "Invalid encoding specifier: 'x'"},
        {"b:**=z", false, 3,
         "Invalid encoding specifier: 'b:**=z', missing average block size when using dynamic "
         "block sizing."},
        {"g", true, 3,
         "Invalid encoding specifier: invalid encoding detected in block for e-spec 'g'"},
        {"g", false, 5, nullptr},
        {"c:2", false, 5, nullptr},
        {"z:{,lz4hc}", false, 5, "Attempted to use lz4hc encoding without enabling."},
        {"b:100=z:{,lz4hc}", false, 5, "Attempted to use lz4hc encoding without enabling."},
        {"b:100=c", false, 3,
         "Invalid encoding specifier: invalid encoding detected in block for e-spec 'b:100=c'"},
        {"b:100=e:{0011223344556677,,c}", false, 3,
         "Invalid encoding specifier: invalid encryption sub-encoding in "
         "'e:{0011223344556677,,c}'"},
        {"b:100=e:{0011223344556600,,n}", false, 13,
         "Failed to decrypt data: encryption key id 0011223344556600 was not found"},
        {"e:{0011223344556600,,n}", false, 13,
         "Failed to decrypt data: encryption key id 0011223344556600 was not found"},
        {"b:99=n", false, 3,
         "Invalid encoding specifier: block encoding doesn't match raw size for e-spec 'b:99=n'"},
        {"N", false, 3, "Invalid encoding specifier: 'N'"},
    };
    for (const auto& c : cases) {
        // Without clearing, a case that logs nothing could match the message left by the case
        // before it.
        log.Clear();
        const EncodedFile file = Encode(content, c.eSpec, c.framed);
        EXPECT_EQ(file.result, c.result) << c.eSpec;
        EXPECT_TRUE(file.bytes.empty());
        if (c.message) {
            EXPECT_EQ(log.Last(), c.message) << c.eSpec;
        }
    }
}

TEST(FileEncoder, DynamicBlocks) {
    // Content no longer than the minimum (average / 4) is one block.
    const EncodedFile small = Encode(MixedContent(100, 2), "b:64K**=z");
    ASSERT_EQ(small.result, QUON_RESULT_SUCCESS);
    EXPECT_EQ(BE32(small.bytes.data() + 8) & 0xFFFFFF, 1u);
    // Offset 16 is the decoded size of the first entry: 12 header bytes, then 4 of encoded size.
    // The 100 bytes are far below the minimum of 65536 / 4 = 16384.
    EXPECT_EQ(BE32(small.bytes.data() + 16), 100u);

    // Averages below 4 have a minimum of 0; no chunk may be empty.
    const EncodedFile tiny = Encode(MixedContent(100, 2), "b:1**=n");
    ASSERT_EQ(tiny.result, QUON_RESULT_SUCCESS);
    const uint32_t tinyCount = BE32(tiny.bytes.data() + 8) & 0xFFFFFF;
    for (uint32_t i = 0; i < tinyCount; ++i) {
        EXPECT_GE(BE32(tiny.bytes.data() + 12 + 24 * i + 4), 1u) << i;
    }

    const std::vector<uint8_t> content = RandomContent(4 << 20, 3);
    const EncodedFile file = Encode(content, "b:64K**=n");
    ASSERT_EQ(file.result, QUON_RESULT_SUCCESS);
    const uint32_t count = BE32(file.bytes.data() + 8) & 0xFFFFFF;
    // Blocks at the maximum of 262144 bytes would cover the 4 MiB in exactly 16, so a count above
    // 16 shows that some cuts come from the content and not from the limit.
    ASSERT_GT(count, 16u);
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t size = BE32(file.bytes.data() + 12 + 24 * i + 4);
        // The last block is whatever remains after the final cut, so it may fall below the
        // minimum.
        if (i + 1 < count) {
            EXPECT_GE(size, 16384u) << i;
        }
        EXPECT_LE(size, 262144u) << i;
        total += size;
    }
    EXPECT_EQ(total, content.size());
    // The same content gives the same cuts: the encoding is reproducible.
    const EncodedFile again = Encode(content, "b:64K**=n");
    EXPECT_EQ(std::memcmp(again.eKey, file.eKey, 16), 0);

    // Cuts follow the content: bytes inserted at the front leave later cuts
    // where they were (relative to the content).
    std::vector<uint8_t> shifted(1000, 0x55);
    shifted.insert(shifted.end(), content.begin(), content.end());
    const EncodedFile moved = Encode(shifted, "b:64K**=n");
    ASSERT_EQ(moved.result, QUON_RESULT_SUCCESS);
    const uint32_t movedCount = BE32(moved.bytes.data() + 8) & 0xFFFFFF;
    uint32_t same = 0;
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t k = 0; k < movedCount; ++k) {
            // Offset 8 in an entry is the MD5 of the encoded block. With "n" that is the letter
            // and the plain content, so equal hashes mean equal blocks whatever their index.
            if (std::memcmp(file.bytes.data() + 12 + 24 * i + 8,
                            moved.bytes.data() + 12 + 24 * k + 8, 16) == 0) {
                ++same;
                break;
            }
        }
    }
    // At most three of the original blocks may be missing from the shifted encoding: those near
    // the insertion, before the cuts fall back into step. count is above 16 here, so the unsigned
    // subtraction cannot wrap.
    EXPECT_GT(same, count - 4);
}

TEST(Chunker, MasksAndLimits) {
    quonChunker* chunker = quonChunkerCreate(262144);
    ASSERT_NE(chunker, nullptr);
    EXPECT_EQ(chunker->minimumSize, 65536u);
    EXPECT_EQ(chunker->maximumSize, 1048576u);
    // k = 18 significant bits of 131072.
    EXPECT_EQ(chunker->maskS, ~uint64_t(0) << (64 - 20));
    EXPECT_EQ(chunker->maskL, (~uint64_t(0) << (64 - 18)) << 2);
    EXPECT_EQ(chunker->maskS2, chunker->maskS << 1);
    EXPECT_EQ(chunker->maskL2, chunker->maskL << 1);
    EXPECT_EQ(quonGearTable[0], 0xdc377e207d3c5d43ull);
    EXPECT_EQ(quonGearTable[1], 0x626790b237a4ab52ull);
    // Zero bytes never make a cut before the maximum.
    std::vector<uint8_t> zeros(2 << 20, 0);
    uint32_t cut = 0;
    // Input no longer than the minimum yields no cut; the caller has to treat it as the last chunk
    // or supply more.
    EXPECT_EQ(chunker->NextCut(zeros.data(), 65536, &cut), QUON_RESULT_TRUNCATED);
    ASSERT_EQ(chunker->NextCut(zeros.data(), uint32_t(zeros.size()), &cut), QUON_RESULT_SUCCESS);
    EXPECT_GE(cut, 65536u);
    EXPECT_LE(cut, 1048576u);
    quonChunkerDestroy(chunker);
}

TEST(Chunker, CutsOfFixedContentStayWhereTheyAre) {
    // Stored dynamic-block files depend on these positions: a change to the
    // gear table, the masks or the scan moves them.
    quonChunker* chunker = quonChunkerCreate(4096);
    ASSERT_NE(chunker, nullptr);
    const std::vector<uint8_t> content = RandomContent(65536, 11);
    std::vector<uint32_t> cuts;
    uint32_t at = 0, cut = 0;
    // Each cut is relative to the position passed in, so at turns them into absolute offsets. The
    // loop ends when no cut is found in the tail: after 62336 there are 3200 bytes left, more than
    // the minimum but without a cut.
    while (chunker->NextCut(content.data() + at, uint32_t(content.size()) - at, &cut) ==
           QUON_RESULT_SUCCESS) {
        at += cut;
        cuts.push_back(at);
    }
    quonChunkerDestroy(chunker);
    const std::vector<uint32_t> expected = {5328,  9679,  13901, 18574, 24189, 25661, 29821, 34386,
                                            39251, 43559, 45656, 49810, 51329, 55968, 60282, 62336};
    EXPECT_EQ(cuts, expected);

    // The whole path from the e-spec to the table: one dynamic-block file.
    const EncodedFile file = Encode(RandomContent(1 << 20, 3), "b:64K**=n");
    ASSERT_EQ(file.result, QUON_RESULT_SUCCESS);
    char eKey[33];
    zcKeyToHexString(eKey, file.eKey);
    // The E-key hashes the header, which holds the sizes and MD5 of every block, so this one value
    // changes if any cut or any encoded byte does.
    EXPECT_STREQ(eKey, "fb3d0c68b56b68d064915150817a6b6d");
}

}  // namespace
