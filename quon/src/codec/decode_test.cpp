/*
 * Tests the decoders by encoding generated content with a given e-spec, decoding it, and comparing
 * the bytes, result codes, log lines and failed block indexes. DecodeInto works on a copy of the
 * file, so one encoding can serve many decodes; span decoding is driven from a parsed header
 * instead. Damage is made by changing bytes, cutting the file short or altering the key. Where a
 * check behind the hash is the target, the test recomputes the hash first, so that a mismatch
 * cannot hide the result it looks for.
 */
#include "quon/src/codec/decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_md5.h"
#include "quon/src/codec/encoding_layout.h"
#include "quon/src/testing/codec_fixtures.h"

namespace {

using quon_testing::Encode;
using quon_testing::EncodedFile;
using quon_testing::MixedContent;
using quon_testing::TestKeyGetter;

// Iterating a hash set gives no dependable order, so the indexes are sorted before they are
// compared with a literal list such as {3, 4}.
std::vector<uint32_t> Sorted(const quonBlockIndexSet& set) {
    std::vector<uint32_t> out;
    for (const auto& entry : set) out.push_back(entry.key);
    std::sort(out.begin(), out.end());
    return out;
}

// The file is taken by value because decoding may decrypt its input in place; callers can then
// decode the same EncodedFile again. The size of out is the capacity given to the decoder, so a
// test picks a short buffer by sizing the vector.
quonResult DecodeInto(std::vector<uint8_t>& out, EncodedFile file, const char* eSpec,
                      bool staged = false, quonBlockIndexSet* failed = nullptr,
                      bool verify = true) {
    // data() of an empty vector may be null, so empty content gets one spare byte and a capacity
    // of 1. Callers that compare the whole vector resize it back to the content size first.
    if (out.empty()) out.resize(1);
    return quonDecodeFile(out.data(), static_cast<uint32_t>(out.size()), file.bytes.data(),
                          static_cast<uint32_t>(file.bytes.size()), file.eKey, eSpec, 16, staged,
                          TestKeyGetter, nullptr, verify, failed);
}

// Every encoded form and codec round-trips through the whole-file decoder, at
// the sizes around a block boundary and a multi-block size.
TEST(Decode, EncodeDecodeRoundTrips) {
    const char* kKeyed = "0011223344556677";
    const std::string enc = std::string("e:{") + kKeyed + ",a1b2,z}";
    const std::string encN = std::string("e:{") + kKeyed + ",,n}";
    const std::string encBlocks = std::string("b:64K*=e:{") + kKeyed + ",01,z:{6,15}}";
    // One table with three kinds of block: a plain 16K block, three 1K zlib blocks, and an
    // encrypted block that takes the rest. With 65536 bytes of content the rest is 65536 - 16384 -
    // 3072 = 46080 bytes.
    const std::string mixed =
        std::string("b:{16K=n,1K*3=z:1,*=e:{") + kKeyed + ",0102030405060708,n}}";
    const struct {
        std::string eSpec;
        bool framed;
    } specs[] = {
        {"n", false},
        {"n", true},
        {"z", false},
        {"z:{6,rvk}", true},
        {enc, false},
        {encN, true},
        {"b:64K*=z", false},
        {"b:{ich,64K*=z:{6,15}}", false},
        {"b:64K*=n", false},
        {encBlocks, false},
        {mixed, false},
        {"b:16K**=z", false},
        {"b:{ich,64K**=n}", false},
    };
    const uint32_t block = 65536;
    for (const auto& specifier : specs) {
        // With 64K blocks, 65537 bytes leave a last block of one byte, and 3 * 1048576 + 7 bytes
        // make 48 full blocks and a last one of 7 bytes.
        for (uint32_t size : {0u, 1u, block - 1, block, block + 1, 3u * 1048576 + 7}) {
            SCOPED_TRACE(specifier.eSpec + (specifier.framed ? " framed " : " ") +
                         std::to_string(size));
            const std::vector<uint8_t> content = MixedContent(size, size + 1);
            uint32_t fixedLayout = 0;
            const bool isTable = quonESpecGetEncodingKind(specifier.eSpec.c_str(), nullptr) ==
                                 QUON_ENCODING_KIND_BLOCK_TABLE;
            // The fixed blocks of the mixed spec need 16384 + 3072 = 19456 bytes of content. Of
            // the sizes tried, only 0 and 1 fall short, and the encoder must refuse them.
            if (specifier.eSpec.rfind("b:{16K=n", 0) == 0 && size < 16384 + 3072) fixedLayout = 1;
            EncodedFile file = Encode(content, specifier.eSpec.c_str(), specifier.framed);
            if (fixedLayout) {
                EXPECT_EQ(file.result, QUON_RESULT_INVALID_PARAMETER);
                continue;
            }
            // Tables are left out because their block specs also contain a 'z', and framed files
            // because their codec is not the whole file. That leaves "z" and the unframed
            // encrypted zlib spec.
            const bool unframedZ =
                !specifier.framed && !isTable && specifier.eSpec.find('z') != std::string::npos;
            if (unframedZ && size <= 1) {
                // A zlib stream of 0 or 1 bytes is longer than its content.
                EXPECT_EQ(file.result, QUON_RESULT_BUFFER_TOO_SMALL);
                continue;
            }
            ASSERT_EQ(file.result, QUON_RESULT_SUCCESS);
            // Only the unframed "n" spec gets here with no content, since the zlib ones were
            // handled above. Its encoding has no bytes at all, so there is nothing to hash or
            // decode.
            if (!specifier.framed && !isTable && size == 0) {
                EXPECT_TRUE(file.bytes.empty());
                continue;
            }
            // The E-key names the header of a table and the whole file otherwise.
            uint8_t md5[16];
            uint32_t keyed = static_cast<uint32_t>(file.bytes.size());
            if (isTable) {
                // Bytes 4 to 7 hold the header size, high byte first. A table of five blocks with
                // a header of 12 + 5 * 24 = 132 bytes stores 00 00 00 84, and only those 132 bytes
                // go into the key.
                keyed = uint32_t(file.bytes[4]) << 24 | uint32_t(file.bytes[5]) << 16 |
                        uint32_t(file.bytes[6]) << 8 | file.bytes[7];
            }
            zcMD5(md5, file.bytes.data(), keyed);
            EXPECT_EQ(std::memcmp(md5, file.eKey, 16), 0);

            // A framed file is read without its e-spec (the e-spec tells the
            // unframed form).
            const char* decodeSpec = specifier.framed ? nullptr : specifier.eSpec.c_str();
            // Both output modes must give the same bytes, and each pass starts from an undamaged
            // copy of the input.
            for (bool staged : {false, true}) {
                std::vector<uint8_t> out(size);
                ASSERT_EQ(DecodeInto(out, file, decodeSpec, staged), QUON_RESULT_SUCCESS);
                // Drops the spare byte that DecodeInto adds when size is 0; for other sizes this
                // changes nothing.
                out.resize(size);
                ASSERT_EQ(out, content);
            }
            if (isTable) {
                // Tables also decode without their e-spec.
                std::vector<uint8_t> out(size);
                ASSERT_EQ(DecodeInto(out, file, nullptr), QUON_RESULT_SUCCESS);
                out.resize(size);
                ASSERT_EQ(out, content);
            }
        }
    }
}

// Five blocks of 1024 bytes let each case damage a known part of the file and check which blocks
// are blamed and which are still decoded.
TEST(Decode, DamagedAndMissingBlocksAreReported) {
    tarn::log::LogCapture log;
    const std::vector<uint8_t> content = MixedContent(5 * 1024, 7);
    const EncodedFile file = Encode(content, "b:1K*=z");
    ASSERT_EQ(file.result, QUON_RESULT_SUCCESS);
    // The header is 12 fixed bytes and one 24-byte entry per block, so the first block starts at
    // byte 132.
    const uint32_t header = 12 + 5 * 24;
    // Block i starts after the header and the blocks before it.
    std::vector<uint32_t> starts{header};
    // Each entry begins with the encoded size of its block, high byte first. Adding these up gives
    // the block starts, and starts[5] is the end of the file.
    for (int i = 0; i < 5; ++i) {
        const uint8_t* e = file.bytes.data() + 12 + 24 * i;
        starts.push_back(starts.back() + (uint32_t(e[0]) << 24 | uint32_t(e[1]) << 16 |
                                          uint32_t(e[2]) << 8 | e[3]));
    }
    {
        EncodedFile damaged = file;
        // Flips one bit inside block 2, so only the hash of that block is wrong. The header is
        // untouched and still matches the E-key.
        damaged.bytes[starts[2] + 3] ^= 0x40;
        std::vector<uint8_t> out(content.size());
        quonBlockIndexSet failed;
        EXPECT_EQ(DecodeInto(out, damaged, "b:1K*=z", false, &failed), QUON_RESULT_DATA_ERROR);
        EXPECT_EQ(Sorted(failed), std::vector<uint32_t>{2});
        EXPECT_TRUE(log.Contains("Failed decode block (2): hash verification failed using e-key "));
        // The other blocks were decoded.
        EXPECT_TRUE(std::equal(content.begin(), content.begin() + 2048, out.begin()));
        // Block 2 covers content bytes 2048 to 3071; what lies on either side must be intact,
        // which shows that decoding went on after the failure.
        EXPECT_TRUE(std::equal(content.begin() + 3072, content.end(), out.begin() + 3072));
    }
    {
        EncodedFile truncated = file;
        // Keeps just two bytes of block 3, so block 3 is incomplete and block 4 is absent. Both
        // must be listed, not only the one where the data ran out.
        truncated.bytes.resize(starts[3] + 2);
        std::vector<uint8_t> out(content.size());
        quonBlockIndexSet failed;
        EXPECT_EQ(DecodeInto(out, truncated, nullptr, false, &failed), QUON_RESULT_DATA_ERROR);
        EXPECT_EQ(Sorted(failed), (std::vector<uint32_t>{3, 4}));
    }
    {
        // The buffer holds 5119 bytes for 5120 of content. The file itself is sound, so the result
        // differs from damage and no block may be listed as failed.
        std::vector<uint8_t> out(content.size() - 1);
        quonBlockIndexSet failed;
        EXPECT_EQ(DecodeInto(out, file, nullptr, false, &failed), QUON_RESULT_BUFFER_TOO_SMALL);
        EXPECT_EQ(Sorted(failed), std::vector<uint32_t>{});
        // The first four blocks were decoded before the last one did not fit.
        EXPECT_TRUE(std::equal(content.begin(), content.begin() + 4096, out.begin()));
    }
    {
        // A header that is shorter than it says.
        EncodedFile cut = file;
        // 60 bytes are enough for the fixed part and two entries, but the header says it has 132.
        // This has its own result, distinct from the one for a damaged block.
        cut.bytes.resize(60);
        std::vector<uint8_t> out(content.size());
        EXPECT_EQ(DecodeInto(out, cut, nullptr), QUON_RESULT_NOT_AVAILABLE);
    }
}

TEST(Decode, TableThatOverstatesADecodedSizeIsDamage) {
    tarn::log::LogCapture log;
    // One 'N' block of 4 bytes whose entry claims 8 decoded bytes.
    std::vector<uint8_t> block = {'N', 1, 2, 3, 4};
    // The entry claims 8 decoded bytes and 5 encoded ones: the codec letter and four bytes of
    // data.
    quonEncodingHeaderBlock entry{8, 5, {}};
    // The block hash covers the codec letter too. This hash and the E-key below are both correct,
    // so the size mismatch is the only thing left to fail.
    zcMD5(entry.hash, block.data(), 5);
    EncodedFile file;
    // The header of a one-block table takes 12 + 24 = 36 bytes. The block is appended only after
    // the key has been made from those bytes.
    file.bytes.resize(36);
    quonEncodingHeaderWrite(file.bytes.data(), &entry, 1, nullptr);
    zcMD5(file.eKey, file.bytes.data(), 36);
    file.bytes.insert(file.bytes.end(), block.begin(), block.end());
    std::vector<uint8_t> out(8);
    quonBlockIndexSet failed;
    EXPECT_EQ(DecodeInto(out, file, nullptr, false, &failed), QUON_RESULT_DATA_ERROR);
    EXPECT_EQ(Sorted(failed), std::vector<uint32_t>{0});
    EXPECT_EQ(log.Last(), "Failed decode block (0): decoded 4 bytes, but expected 8");
}

TEST(Decode, WholeFileChecksAndCodecs) {
    tarn::log::LogCapture log;
    const std::vector<uint8_t> content = MixedContent(1000, 3);
    EncodedFile plain = Encode(content, "n");
    ASSERT_EQ(plain.result, QUON_RESULT_SUCCESS);
    // The key is left as it was, so plain stays damaged for the rest of this test; later uses
    // either turn verification off or make a new key.
    plain.bytes[500] ^= 1;
    std::vector<uint8_t> out(1000);
    EXPECT_EQ(DecodeInto(out, plain, "n"), QUON_RESULT_DATA_ERROR);
    EXPECT_TRUE(log.Contains("Failed decode file: hash verification failed using e-key "));
    // Without verification the "n" codec has nothing to notice the change with, so decoding
    // succeeds and the altered byte reaches the output.
    EXPECT_EQ(DecodeInto(out, plain, "n", false, nullptr, false), QUON_RESULT_SUCCESS);
    EXPECT_EQ(out[500], content[500] ^ 1);

    // Unframed zlib and encrypted files are checked against their E-key too.
    for (const char* eSpec : {"z", "e:{0011223344556677,a1,z}"}) {
        EncodedFile file = Encode(content, eSpec);
        ASSERT_EQ(file.result, QUON_RESULT_SUCCESS) << eSpec;
        EncodedFile misnamed = file;
        // Changing the key instead of the data keeps the file decodable. Only the key check can
        // reject it, as the unverified decode further down confirms.
        misnamed.eKey[15] ^= 1;
        // The line count is taken first to prove that this decode logged something, so Last()
        // cannot be a line left by an earlier one.
        const size_t before = log.Lines().size();
        EXPECT_EQ(DecodeInto(out, misnamed, eSpec), QUON_RESULT_DATA_ERROR) << eSpec;
        ASSERT_GT(log.Lines().size(), before) << eSpec;
        EXPECT_EQ(log.Last().rfind("Failed decode file: hash verification failed using e-key ", 0),
                  0u)
            << eSpec;
        misnamed = file;
        misnamed.eKey[15] ^= 1;
        ASSERT_EQ(DecodeInto(out, misnamed, eSpec, false, nullptr, false), QUON_RESULT_SUCCESS)
            << eSpec;
        EXPECT_EQ(out, content) << eSpec;
    }

    EncodedFile framed = Encode(content, "z", true);
    ASSERT_EQ(framed.result, QUON_RESULT_SUCCESS);
    // Byte 8 is the codec letter, right after the 8-byte frame. The key is made again after each
    // change so that the decoder gets past the hash and acts on the letter.
    framed.bytes[8] = 'F';
    zcMD5(framed.eKey, framed.bytes.data(), uint32_t(framed.bytes.size()));
    EXPECT_EQ(DecodeInto(out, framed, nullptr), QUON_RESULT_NOT_SUPPORTED);
    EXPECT_TRUE(
        log.Contains("Failed decode block (0): recursive block encoding is no longer supported"));
    framed.bytes[8] = '4';
    zcMD5(framed.eKey, framed.bytes.data(), uint32_t(framed.bytes.size()));
    EXPECT_EQ(DecodeInto(out, framed, nullptr), QUON_RESULT_NOT_SUPPORTED);
    // The message about the codec is the last but one, because another line is logged after it.
    EXPECT_EQ(log.Lines()[log.Lines().size() - 2].text,
              "Attempted to use lz4hc encoding without enabling.");
    framed.bytes[8] = 'Q';
    zcMD5(framed.eKey, framed.bytes.data(), uint32_t(framed.bytes.size()));
    EXPECT_EQ(DecodeInto(out, framed, nullptr), QUON_RESULT_DATA_ERROR);
    EXPECT_TRUE(log.Contains("Failed decode block (0): unknown block codec 'Q'"));

    // The same file without the frame flag is a bare zlib stream, so the
    // "KVTE" bytes fail.
    EncodedFile unframed = Encode(content, "z", true);
    EXPECT_NE(DecodeInto(out, unframed, "z"), QUON_RESULT_SUCCESS);

    const struct {
        const char* eSpec;
        quonResult result;
    } kinds[] = {{"x", 3}, {"z:{,lz4hc}", 5}, {"g", 5}, {"c:3", 5}, {"c:9", 3}};
    for (const auto& k : kinds) {
        EncodedFile any = plain;
        // plain still carries its flipped byte, so a key from its present bytes is needed; each
        // result then comes from the e-spec and not from a hash mismatch.
        zcMD5(any.eKey, any.bytes.data(), uint32_t(any.bytes.size()));
        EXPECT_EQ(DecodeInto(out, any, k.eSpec), k.result) << k.eSpec;
    }
    EXPECT_EQ(quonDecodeFile(out.data(), 10, nullptr, 0, plain.eKey, "n", 16, false, nullptr,
                             nullptr, true, nullptr),
              QUON_RESULT_INVALID_PARAMETER);
    EXPECT_EQ(DecodeInto(out, plain, "n", false, nullptr, false), QUON_RESULT_SUCCESS);
    // One byte under the 1000 that the file decodes to, while the call before it shows that
    // exactly 1000 is enough.
    std::vector<uint8_t> small(999);
    EXPECT_EQ(DecodeInto(small, plain, "n", false, nullptr, false), QUON_RESULT_BUFFER_TOO_SMALL);
}

TEST(Decode, MissingKeysStopDecodingWithoutMarkingDamage) {
    tarn::log::LogCapture log;
    const std::vector<uint8_t> content = MixedContent(3000, 4);
    const EncodedFile file = Encode(content, "b:1K*=e:{0011223344556677,,z}");
    ASSERT_EQ(file.result, QUON_RESULT_SUCCESS);
    std::vector<uint8_t> out(3000);
    EncodedFile copy = file;
    quonBlockIndexSet failed;
    // A getter that returns false means the key is unknown. The blocks may be fine, so the index
    // set must stay empty, and a caller can tell a missing key from damage.
    EXPECT_EQ(quonDecodeFile(
                  out.data(), 3000, copy.bytes.data(), uint32_t(copy.bytes.size()), copy.eKey,
                  nullptr, 16, false, [](void*, const uint8_t*, uint8_t*) { return false; },
                  nullptr, true, &failed),
              QUON_RESULT_MISSING_ENCRYPTION_KEY);
    EXPECT_EQ(failed.Count(), 0u);
    EXPECT_EQ(log.Last(),
              "Failed to decrypt data: encryption key id 0011223344556677 was not found");
    copy = file;
    // Having no getter at all must give the same result as a getter that does not find the key.
    EXPECT_EQ(quonDecodeFile(out.data(), 3000, copy.bytes.data(), uint32_t(copy.bytes.size()),
                             copy.eKey, nullptr, 16, false, nullptr, nullptr, true, &failed),
              QUON_RESULT_MISSING_ENCRYPTION_KEY);
    // The same rule for an unframed encrypted file, which has no block table and so needs its
    // e-spec to be read.
    EncodedFile whole = Encode(content, "e:{0011223344556677,01,n}");
    EXPECT_EQ(quonDecodeFile(out.data(), 3000, whole.bytes.data(), uint32_t(whole.bytes.size()),
                             whole.eKey, "e:{0011223344556677,01,n}", 16, false, nullptr, nullptr,
                             true, nullptr),
              QUON_RESULT_MISSING_ENCRYPTION_KEY);
}

TEST(Decode, SpansDecodeOnlyTheirBlocks) {
    const uint32_t block = 256 * 1024;
    // 1000000 bytes in blocks of 262144 make three full blocks and a last one of 213568 bytes.
    const std::vector<uint8_t> content = MixedContent(1000000, 9);
    const EncodedFile file = Encode(content, "b:256K*=z");
    ASSERT_EQ(file.result, QUON_RESULT_SUCCESS);
    uint32_t headerSize = 0;
    quonResult result = 0;
    quonEncodingHeader* header = quonEncodingHeaderCreate(
        file.eKey, 16, file.bytes.data(), uint32_t(file.bytes.size()), &headerSize, &result);
    ASSERT_NE(header, nullptr);
    uint32_t first = 0, last = 0;
    quonSpan eSpan{}, blocksSpan{};
    // 10 bytes in the middle of the second block.
    const quonSpan cSpan{block + block / 2, 10};
    // Turns a range of content into the blocks that cover it. eSpan is where their encoded bytes
    // lie in the file, and blocksSpan is the content they hold, which may be wider than the range
    // asked for.
    ASSERT_EQ(
        quonEncodingHeaderFindSpan(header, cSpan, false, 0, 0, &first, &last, &eSpan, &blocksSpan),
        0);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(last, 1u);
    // Only the second block's bytes are given; every other byte of the file
    // is destroyed so any read of them would show.
    std::vector<uint8_t> in(file.bytes.begin() + eSpan.offset,
                            file.bytes.begin() + eSpan.offset + eSpan.size);
    std::vector<uint8_t> out(10);
    quonBlockIndexSet failed;
    ASSERT_EQ(quonDecodeSpan(out.data(), cSpan, in.data(), eSpan, header, &failed, false,
                             TestKeyGetter, nullptr, true),
              QUON_RESULT_SUCCESS);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), content.begin() + cSpan.offset));

    // The blocks' own C-span decodes straight into the output.
    std::vector<uint8_t> whole(blocksSpan.size);
    in.assign(file.bytes.begin() + eSpan.offset, file.bytes.begin() + eSpan.offset + eSpan.size);
    ASSERT_EQ(quonDecodeSpan(whole.data(), blocksSpan, in.data(), eSpan, header, &failed, true,
                             TestKeyGetter, nullptr, true),
              QUON_RESULT_SUCCESS);
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), content.begin() + block));

    // From a block's start into the last block, which is shorter than the others.
    const quonSpan toTheEnd{block, 2 * block + 100};
    ASSERT_EQ(quonEncodingHeaderFindSpan(header, toTheEnd, false, 0, 0, &first, &last, &eSpan,
                                         &blocksSpan),
              0);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(last, 3u);
    EXPECT_EQ(blocksSpan.offset, block);
    EXPECT_EQ(blocksSpan.size, content.size() - block);
    EXPECT_EQ(eSpan.offset + eSpan.size, file.bytes.size());
    in.assign(file.bytes.begin() + eSpan.offset, file.bytes.begin() + eSpan.offset + eSpan.size);
    std::vector<uint8_t> tail(toTheEnd.size);
    ASSERT_EQ(quonDecodeSpan(tail.data(), toTheEnd, in.data(), eSpan, header, &failed, false,
                             TestKeyGetter, nullptr, true),
              QUON_RESULT_SUCCESS);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), content.begin() + block));

    // Spans off block boundaries or outside the blocks are refused.
    quonSpan shifted = eSpan;
    // Moves the span one byte past the start of block 1, so it no longer matches a block boundary.
    ++shifted.offset;
    EXPECT_EQ(quonDecodeSpan(out.data(), cSpan, in.data(), shifted, header, &failed, false,
                             TestKeyGetter, nullptr, true),
              QUON_RESULT_INVALID_PARAMETER);
    // Content bytes 10 to 19 belong to block 0, but the encoded bytes supplied start with block 1.
    EXPECT_EQ(quonDecodeSpan(out.data(), {10, 10}, in.data(), eSpan, header, &failed, false,
                             TestKeyGetter, nullptr, true),
              QUON_RESULT_INVALID_PARAMETER);
    // A damaged block in the span is reported by its index in the file.
    in[20] ^= 1;
    EXPECT_EQ(quonDecodeSpan(out.data(), cSpan, in.data(), eSpan, header, &failed, false,
                             TestKeyGetter, nullptr, true),
              QUON_RESULT_DATA_ERROR);
    EXPECT_EQ(Sorted(failed), std::vector<uint32_t>{1});
    quonEncodingHeaderDestroy(header);
}

}  // namespace
