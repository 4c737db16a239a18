/*
 * Checks that codecs fed in pieces behave like their one-call versions. Content encoded by the
 * fixtures goes through a stream or encoder in pieces of chosen sizes, where 0 stands for
 * everything at once, and the outcome is compared with the original or with the one-shot result.
 * Other tests build small block tables by hand, with matching hashes and keys, so that the decoder
 * or decrypter meets one chosen defect.
 */
#include "quon/src/codec/codec_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_md5.h"
#include "quon/src/codec/decode.h"
#include "quon/src/codec/file_stream_encoder.h"
#include "quon/src/codec/stream_codecs.h"
#include "quon/src/testing/codec_fixtures.h"

namespace {

using quon_testing::Encode;
using quon_testing::EncodedFile;
using quon_testing::kTestKeyName;
using quon_testing::MixedContent;
using quon_testing::TestKeyGetter;

struct StreamDeleter {
    void operator()(quonCodecStream* s) { delete s; }
};

// Describes the whole file as the encoded span. cSpan and header keep their defaults, so a table's
// header is read from the data. eSpec is only pointed to and must live as long as the stream.
quonFileStreamDecoder::Params ParamsFor(const EncodedFile& file, const char* eSpec, bool framed) {
    quonFileStreamDecoder::Params p;
    std::memcpy(p.eKey, file.eKey, 16);
    p.eSpec = eSpec;
    p.eSpan = {0, static_cast<uint32_t>(file.bytes.size())};
    p.keyGetter = TestKeyGetter;
    p.framed = framed;
    return p;
}

// Pushes the file in pieces of `piece` bytes and reads after each; answers
// the decoded bytes, or stops at the first failure.
quonResult StreamDecode(quonDecoderCodecStream* stream, const std::vector<uint8_t>& bytes,
                        size_t piece, std::vector<uint8_t>* out, size_t outSize = 70000) {
    std::vector<uint8_t> buffer(outSize);
    // With piece 0 the condition lets even an empty file in for one round, and the break at the
    // end of the body stops it. Otherwise the loop ends when the file is used up.
    for (size_t at = 0; at < bytes.size() || piece == 0;) {
        const size_t n = piece ? std::min(piece, bytes.size() - at) : bytes.size();
        if (n) {
            const quonResult w = stream->Write(bytes.data() + at, uint32_t(n));
            if (w != QUON_RESULT_SUCCESS) return w;
        }
        at += n;
        // Reads on until nothing moves, since one call may consume a header without giving output,
        // or stop because the buffer is full. Ending in success does not prove that the file was
        // complete; callers compare the output themselves.
        for (;;) {
            uint32_t produced = 0, consumed = 0;
            const quonResult r =
                stream->Read(buffer.data(), uint32_t(buffer.size()), &produced, &consumed);
            if (r != QUON_RESULT_SUCCESS) return r;
            out->insert(out->end(), buffer.begin(), buffer.begin() + produced);
            if (!produced && !consumed) break;
        }
        if (piece == 0) break;
    }
    return QUON_RESULT_SUCCESS;
}

TEST(CodecStream, StreamedDecodingEqualsOneCall) {
    tarn::log::LogCapture log;
    const std::string enc = "e:{0011223344556677,a1,z}";
    const struct {
        std::string eSpec;
        bool framed;
    } specs[] = {
        {"b:64K*=z", false},
        {"b:{ich,16K*=n}", false},
        {"b:4K*=e:{0011223344556677,01,z:{6,rvk}}", false},
        {"b:{1K=e:{0011223344556677,,n},*=z}", false},
        {"b:16K**=z", false},
        {"z", true},
        {"n", true},
        {"z", false},
        {"n", false},
        {enc, false},
    };
    for (const auto& specifier : specs) {
        // 4095 is one byte short of a 4K block. 100000 makes 25 blocks of 4K and also exceeds the
        // 70000-byte read buffer, so even a single write needs more than one read.
        for (uint32_t size : {1u, 4095u, 100000u}) {
            SCOPED_TRACE(specifier.eSpec + (specifier.framed ? " framed " : " ") +
                         std::to_string(size));
            const std::vector<uint8_t> content = MixedContent(size, size);
            const EncodedFile file = Encode(content, specifier.eSpec.c_str(), specifier.framed);
            // Tiny unframed zlib files and contents smaller than a fixed layout.
            if (file.result == QUON_RESULT_BUFFER_TOO_SMALL) continue;
            if (file.result == QUON_RESULT_INVALID_PARAMETER && size < 1024) continue;
            ASSERT_EQ(file.result, QUON_RESULT_SUCCESS);
            const bool table = specifier.eSpec[0] == 'b';
            // A table file describes its own layout, and the empty e-spec makes the decoder look
            // for it. Framed files keep their e-spec here, but the frame leaves the choice to the
            // block's letter.
            const char* eSpec = table ? "" : specifier.eSpec.c_str();
            // One byte at a time puts a pause at every possible boundary; 777 makes pieces that
            // end at uneven places inside headers and blocks.
            for (size_t piece : {size_t(0), size_t(1), size_t(777)}) {
                std::unique_ptr<quonDecoderCodecStream, StreamDeleter> stream(
                    quonCreateDecoderCodecStream(ParamsFor(file, eSpec, specifier.framed)));
                std::vector<uint8_t> out;
                ASSERT_EQ(StreamDecode(stream.get(), file.bytes, piece, &out), QUON_RESULT_SUCCESS)
                    << piece << " " << log.Last();
                ASSERT_EQ(out, content) << piece;
                // Equal output is not enough: bytes that follow a codec's last output, such as a
                // zlib trailer, have to be taken as well.
                EXPECT_EQ(stream->Buffered(), 0u);
            }
        }
    }
}

TEST(CodecStream, TableWaitsForItsWholeHeader) {
    const std::vector<uint8_t> content = MixedContent(50000, 2);
    const EncodedFile file = Encode(content, "b:1K*=n");
    // 50000 bytes in 1K blocks are 48 full blocks and one of 848, so 49 entries of 24 bytes follow
    // 12 fixed bytes, 1188 in all.
    const uint32_t header = 12 + 49 * 24;
    std::unique_ptr<quonDecoderCodecStream, StreamDeleter> stream(
        quonCreateDecoderCodecStream(ParamsFor(file, nullptr, false)));
    uint8_t out[64];
    // Pushes 1187 bytes, one short of the header. The counts start at 1 so that the zeros must
    // come from Read.
    for (uint32_t i = 0; i + 1 < header; ++i) {
        ASSERT_EQ(stream->Write(&file.bytes[i], 1), 0);
        uint32_t produced = 1, consumed = 1;
        ASSERT_EQ(stream->Read(out, sizeof(out), &produced, &consumed), 0);
        ASSERT_EQ(produced + consumed, 0u) << i;
    }
    // The last header byte and the first block's letter arrive together, so one read has to pass
    // from parsing the header into the block.
    ASSERT_EQ(stream->Write(&file.bytes[header - 1], 2), 0);
    uint32_t produced = 0, consumed = 0;
    ASSERT_EQ(stream->Read(out, sizeof(out), &produced, &consumed), 0);
    EXPECT_EQ(consumed, header + 1);  // the header and the block's letter
    EXPECT_EQ(produced, 0u);
    ASSERT_EQ(stream->Write(&file.bytes[header + 1], 1), 0);
    ASSERT_EQ(stream->Read(out, sizeof(out), &produced, &consumed), 0);
    EXPECT_EQ(produced, 1u);
    EXPECT_EQ(out[0], content[0]);
}

TEST(CodecStream, FrameFlagAndDamage) {
    tarn::log::LogCapture log;
    const std::vector<uint8_t> content = MixedContent(5000, 3);
    const EncodedFile framed = Encode(content, "z", true);
    // Without the frame flag the file is taken as a bare zlib stream.
    {
        // zlib wants 8 in the low four bits of its first byte, and the frame's 'K' is 0x4B, so
        // inflating fails at the start.
        std::unique_ptr<quonDecoderCodecStream, StreamDeleter> stream(
            quonCreateDecoderCodecStream(ParamsFor(framed, "z", false)));
        std::vector<uint8_t> out;
        EXPECT_EQ(StreamDecode(stream.get(), framed.bytes, 0, &out), QUON_RESULT_DATA_ERROR);
        EXPECT_EQ(log.Last(), "Failed decode zlib: encoded data is malformed.");
    }
    // With the frame flag a file without the frame is refused.
    const EncodedFile bare = Encode(content, "z");
    {
        std::unique_ptr<quonDecoderCodecStream, StreamDeleter> stream(
            quonCreateDecoderCodecStream(ParamsFor(bare, "z", true)));
        std::vector<uint8_t> out;
        EXPECT_EQ(StreamDecode(stream.get(), bare.bytes, 0, &out), QUON_RESULT_DATA_ERROR);
        EXPECT_EQ(log.Last(), "QUONv2 file is missing the encoding header. Error (0): success");
    }
    // A table whose entry promises more bytes than its block holds fails
    // instead of waiting for ever.
    std::vector<uint8_t> block = {'N', 1, 2, 3};
    // Promises 8 decoded bytes from 4 encoded ones, but the letter and 3 stored bytes give just 3.
    // The hash and key below match, so the size alone is wrong: the input is used up with 5 bytes
    // still promised.
    quonEncodingHeaderBlock entry{8, 4, {}};
    zcMD5(entry.hash, block.data(), 4);
    EncodedFile lying;
    lying.bytes.resize(36);
    quonEncodingHeaderWrite(lying.bytes.data(), &entry, 1, nullptr);
    zcMD5(lying.eKey, lying.bytes.data(), 36);
    lying.bytes.insert(lying.bytes.end(), block.begin(), block.end());
    std::unique_ptr<quonDecoderCodecStream, StreamDeleter> stream(
        quonCreateDecoderCodecStream(ParamsFor(lying, nullptr, false)));
    std::vector<uint8_t> out;
    EXPECT_EQ(StreamDecode(stream.get(), lying.bytes, 0, &out), QUON_RESULT_DATA_ERROR);
}

// A one-block table around `block`, whose entry claims `decodedSize` bytes.
EncodedFile OneBlockTable(const std::vector<uint8_t>& block, uint32_t decodedSize) {
    // The entry hash and the file key match, so a test meets just the damage inside the block or
    // the size it claims. The 36 bytes below are 12 fixed ones and one 24-byte entry.
    quonEncodingHeaderBlock entry{decodedSize, uint32_t(block.size()), {}};
    zcMD5(entry.hash, block.data(), uint32_t(block.size()));
    EncodedFile file;
    file.bytes.resize(36);
    quonEncodingHeaderWrite(file.bytes.data(), &entry, 1, nullptr);
    // The key covers the header alone; the block is tied to it by the hash in its entry.
    zcMD5(file.eKey, file.bytes.data(), 36);
    file.bytes.insert(file.bytes.end(), block.begin(), block.end());
    return file;
}

TEST(CodecStream, EncryptedBlockThatEndsInsideItsHeaderIsDamage) {
    tarn::log::LogCapture log;
    // The letter, the name length 8 and eight name bytes make 10, while an 'E' header takes 12
    // even with no IV.
    std::vector<uint8_t> shortBlock = {'E', 8, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    // Twelve bytes, but the IV length of 8 asks for twenty.
    std::vector<uint8_t> longIv = {'E', 8, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 8, 1};
    const struct {
        const std::vector<uint8_t>* block;
        const char* message;
    } cases[] = {
        {&shortBlock, "Expected at least 12 bytes, but got 10"},
        {&longIv, "Expected at least 20 bytes, but got 12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const EncodedFile file = OneBlockTable(*c.block, 100);
        // In one-byte pieces the decoder cannot judge by how much has arrived, as a short header
        // looks like one still on its way. The encoded size from the entry tells the two apart.
        for (size_t piece : {size_t(0), size_t(1)}) {
            std::unique_ptr<quonDecoderCodecStream, StreamDeleter> stream(
                quonCreateDecoderCodecStream(ParamsFor(file, nullptr, false)));
            std::vector<uint8_t> out;
            EXPECT_EQ(StreamDecode(stream.get(), file.bytes, piece, &out), QUON_RESULT_DATA_ERROR);
            EXPECT_NE(log.Last().find(c.message), std::string::npos) << log.Last();
        }
        // The decrypter reads the same encryption header and has to fail as well. It stops before
        // the end of the table, so no header callback is needed.
        quonFileStreamDecrypter decrypter(file.eKey, 16, nullptr, nullptr, TestKeyGetter, nullptr);
        std::vector<uint8_t> in = file.bytes, out(in.size());
        uint32_t produced = 0, consumed = 0;
        EXPECT_EQ(decrypter.Process(out.data(), uint32_t(out.size()), in.data(),
                                    uint32_t(in.size()), &produced, &consumed),
                  QUON_RESULT_DATA_ERROR);
    }
}

TEST(CodecStream, SpanOfATableWithItsHeader) {
    const struct {
        const char* eSpec;
        uint32_t size;
        quonSpan cSpan;
        // The blocks expected to hold the span. 300000 lies in the second 256K block, which starts
        // at 262144; 1000 to 2499 touches the 1K blocks 0, 1 and 2.
        uint32_t first, last;
        std::vector<size_t> pieces;
    } cases[] = {
        {"b:256K*=z", 1000000, {300000, 100}, 1, 1, {0, 4096}},
        // Across blocks, with the end of each block arriving after its output.
        {"b:1K*=z", 5000, {1000, 1500}, 0, 2, {0, 1, 7}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> content = MixedContent(c.size, 4);
        // Long runs let inflate fill a small buffer without taking input.
        if (c.size > 299000) std::fill(content.begin() + 262144, content.begin() + 299000, 7);
        const EncodedFile file = Encode(content, c.eSpec);
        uint32_t headerSize = 0;
        // The test owns this header and the streams only point to it, so it is destroyed after the
        // last of them is gone.
        quonEncodingHeader* header = quonEncodingHeaderCreate(
            file.eKey, 16, file.bytes.data(), uint32_t(file.bytes.size()), &headerSize, nullptr);
        ASSERT_NE(header, nullptr);
        uint32_t first = 0, last = 0;
        quonSpan eSpan{}, blocks{};
        // Looks up by content offsets and gives in eSpan the encoded range of the whole blocks,
        // which is the range the decoder has to be told.
        ASSERT_EQ(quonEncodingHeaderFindSpan(header, c.cSpan, false, 0, 0, &first, &last, &eSpan,
                                             &blocks),
                  0);
        ASSERT_EQ(first, c.first);
        ASSERT_EQ(last, c.last);
        quonFileStreamDecoder::Params p = ParamsFor(file, nullptr, false);
        p.header = header;
        p.cSpan = c.cSpan;
        p.eSpan = eSpan;
        const std::vector<uint8_t> in(file.bytes.begin() + eSpan.offset,
                                      file.bytes.begin() + eSpan.offset + eSpan.size);
        // Read buffers smaller than the bytes before the span are passed over too.
        for (size_t piece : c.pieces) {
            // The first span starts 37856 bytes into its 256K block. With a 64-byte buffer, 591
            // fillings are dropped before a wanted byte appears, and a Read that returned after
            // one of them with both counts at zero would end StreamDecode early.
            for (size_t outSize : {size_t(70000), size_t(64)}) {
                SCOPED_TRACE(std::string(c.eSpec) + " " + std::to_string(piece) + " " +
                             std::to_string(outSize));
                std::unique_ptr<quonDecoderCodecStream, StreamDeleter> s(
                    quonCreateDecoderCodecStream(p));
                std::vector<uint8_t> out;
                ASSERT_EQ(StreamDecode(s.get(), in, piece, &out, outSize), QUON_RESULT_SUCCESS);
                ASSERT_EQ(out.size(), c.cSpan.size);
                EXPECT_TRUE(std::equal(out.begin(), out.end(), content.begin() + c.cSpan.offset));
            }
        }
        quonEncodingHeaderDestroy(header);
    }
}

TEST(CodecStream, DecryptedTableKeepsItsLayout) {
    const std::vector<uint8_t> content = MixedContent(10000, 5);
    const EncodedFile file = Encode(content, "b:{ich,3K*=e:{0011223344556677,a1b2,z}}");
    ASSERT_EQ(file.result, QUON_RESULT_SUCCESS);
    struct Sink {
        std::vector<uint8_t> header;
        static quonResult Take(void* user, const uint8_t* bytes, uint32_t size) {
            // The header bytes are freed when the callback returns, so they are copied.
            static_cast<Sink*>(user)->header.assign(bytes, bytes + size);
            return QUON_RESULT_SUCCESS;
        }
    } sink;
    quonFileStreamDecrypter decrypter(file.eKey, 16, Sink::Take, &sink, TestKeyGetter, nullptr);
    std::vector<uint8_t> in = file.bytes;
    std::vector<uint8_t> blocks(in.size());
    uint32_t produced = 0, consumed = 0;
    ASSERT_EQ(decrypter.Process(blocks.data(), uint32_t(blocks.size()), in.data(),
                                uint32_t(in.size()), &produced, &consumed),
              QUON_RESULT_SUCCESS);
    EXPECT_EQ(consumed, in.size());
    // 10000 bytes in 3K blocks make 4 blocks. With content hashes an entry takes 24 + 16 = 40
    // bytes, so the header has 172.
    const uint32_t headerSize = 12 + 4 * 40;
    ASSERT_EQ(sink.header.size(), headerSize);
    EXPECT_EQ(produced, file.bytes.size() - headerSize - 4 * (12 + 2));
    // Skips the 12 fixed bytes and the first entry's 24 to reach its content hash. The content is
    // the same as before, so this hash must be too, while the block's own size and hash are new.
    EXPECT_EQ(std::memcmp(sink.header.data() + 24 + 12, file.bytes.data() + 24 + 12, 16), 0)
        << "content hashes are unchanged";
    EncodedFile plain;
    plain.bytes = sink.header;
    plain.bytes.insert(plain.bytes.end(), blocks.begin(), blocks.begin() + produced);
    // The header has changed, so the file needs a new key, the MD5 of the new header.
    zcMD5(plain.eKey, sink.header.data(), headerSize);
    EXPECT_EQ(plain.bytes[headerSize], 'Z');
    std::vector<uint8_t> out(content.size());
    // No key getter is passed, so decoding could not succeed if a block were still encrypted.
    ASSERT_EQ(quonDecodeFile(out.data(), uint32_t(out.size()), plain.bytes.data(),
                             uint32_t(plain.bytes.size()), plain.eKey, nullptr, 16, false, nullptr,
                             nullptr, true, nullptr),
              QUON_RESULT_SUCCESS);
    EXPECT_EQ(out, content);

    tarn::log::LogCapture log;
    // These blocks are compressed but not encrypted, so the decrypter refuses the table at its
    // first letter.
    const EncodedFile clear = Encode(content, "b:5000*=z");
    quonFileStreamDecrypter refuses(clear.eKey, 16, Sink::Take, &sink, TestKeyGetter, nullptr);
    in = clear.bytes;
    EXPECT_EQ(refuses.Process(blocks.data(), uint32_t(blocks.size()), in.data(),
                              uint32_t(in.size()), &produced, &consumed),
              QUON_RESULT_NOT_SUPPORTED);
    EXPECT_EQ(log.Last(), "Failed decrypt block (0): no encryption codec id detected");
}

TEST(CodecStream, EmptyTableBlockHasNoCodec) {
    // A table whose first block is empty: it carries no codec byte at all.
    const std::vector<uint8_t> content = MixedContent(3000, 9);
    const EncodedFile first = Encode(content, "b:3000=e:{0011223344556677,a1,n}");
    ASSERT_EQ(first.result, QUON_RESULT_SUCCESS);
    uint32_t blockStart = 0;
    // Parsed just to learn where the first block starts; the header itself is not kept.
    quonEncodingHeaderDestroy(quonEncodingHeaderCreate(
        first.eKey, 16, first.bytes.data(), uint32_t(first.bytes.size()), &blockStart, nullptr));
    ASSERT_NE(blockStart, 0u);
    // An entry of size zero goes in front of the real block, which was encoded as number 0 and
    // sits at number 1 here. The messages checked below are about the empty block.
    std::vector<quonEncodingHeaderBlock> blocks(2);
    blocks[0].decodedSize = 0;
    blocks[0].encodedSize = 0;
    zcMD5(blocks[0].hash, nullptr, 0);
    blocks[1].decodedSize = 3000;
    blocks[1].encodedSize = uint32_t(first.bytes.size()) - blockStart;
    zcMD5(blocks[1].hash, first.bytes.data() + blockStart, blocks[1].encodedSize);
    EncodedFile file;
    file.bytes.resize(quonEncodingHeaderSize(2, false));
    quonEncodingHeaderWrite(file.bytes.data(), blocks.data(), 2, nullptr);
    // The key is taken before the block is appended, while file.bytes holds just the header.
    zcMD5(file.eKey, file.bytes.data(), uint32_t(file.bytes.size()));
    file.bytes.insert(file.bytes.end(), first.bytes.begin() + blockStart, first.bytes.end());

    tarn::log::LogCapture log;
    quonFileStreamDecrypter decrypter(file.eKey, 16, nullptr, nullptr, TestKeyGetter, nullptr);
    std::vector<uint8_t> out(8000);
    uint32_t produced = 0, consumed = 0;
    EXPECT_EQ(decrypter.Process(out.data(), uint32_t(out.size()), file.bytes.data(),
                                uint32_t(file.bytes.size()), &produced, &consumed),
              QUON_RESULT_NOT_SUPPORTED);
    EXPECT_EQ(log.Last(), "Failed decrypt block (0): no encryption codec id detected");

    EXPECT_EQ(quonDecodeFile(out.data(), uint32_t(out.size()), file.bytes.data(),
                             uint32_t(file.bytes.size()), file.eKey, nullptr, 16, false,
                             TestKeyGetter, nullptr, true, nullptr),
              QUON_RESULT_DATA_ERROR);
    EXPECT_TRUE(log.Contains("Failed decode block (0): unknown block codec ''"));
}

TEST(CodecStream, EncryptionDecoderKeepsWholeKeystreamBlocks) {
    // A 1000-byte 'E' block: 12 header bytes and 988 of payload.
    std::vector<uint8_t> inner(988);
    for (size_t i = 0; i < inner.size(); ++i) inner[i] = uint8_t(i);
    std::vector<uint8_t> block(1000);
    // Encryption works in place: the payload is laid 12 bytes in, leaving the front free for the
    // encryption header, which has no IV here.
    std::memcpy(block.data() + 12, inner.data(), inner.size());
    ASSERT_EQ(quonEncryptBlock(block.data(), 1000, 988, kTestKeyName, nullptr, 0, 3, TestKeyGetter,
                               nullptr, true),
              0);
    // The block number 3 is the one used for encrypting. The last argument keeps the output as
    // decrypted bytes, since this payload is a counting pattern and not a codec block.
    quonEncryptionDecoder decoder(1000, 3, TestKeyGetter, nullptr, false);
    std::vector<uint8_t> out(1000);
    uint32_t produced = 0, consumed = 0;
    // 12 header bytes and 100 of payload: 64 are decrypted, 36 wait.
    ASSERT_EQ(decoder.Process(out.data(), 1000, block.data(), 112, &produced, &consumed), 0);
    EXPECT_EQ(produced, 64u);
    EXPECT_EQ(consumed, 12u + 64u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 64, inner.begin()));
    uint32_t at = 76;
    // Everything but the last 40 bytes.
    ASSERT_EQ(decoder.Process(out.data(), 1000, block.data() + at, 960 - at, &produced, &consumed),
              0);
    EXPECT_EQ(produced % 64, 0u);
    at += consumed;
    // 884 bytes were offered; 13 whole blocks of 64 make 832, and 52 stay behind. Together with
    // the last 40 that leaves 92 for the final call.
    ASSERT_EQ(at, 12u + 64u + 832u);
    // The tail: 52 bytes left, decrypted together once they have all arrived.
    ASSERT_EQ(decoder.Process(out.data(), 1000, block.data() + at, 1000 - at, &produced, &consumed),
              0);
    // 92 is one whole keystream block and 28 bytes; the short rest is let through because the
    // encoded block ends there.
    EXPECT_EQ(consumed, 1000 - at);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + produced, inner.begin() + (at - 12)));
}

// Encodes through the streaming encoder with pieces of `piece` bytes of input
// and output; answers the whole file (header in front) and its E-key.
EncodedFile StreamEncode(const std::vector<uint8_t>& content, const char* eSpec, bool framed,
                         size_t piece) {
    EncodedFile file;
    struct Sink {
        std::vector<uint8_t> header;
        static quonResult Take(void* user, const uint8_t* bytes, uint32_t size) {
            auto* sink = static_cast<Sink*>(user);
            sink->header.insert(sink->header.end(), bytes, bytes + size);
            return QUON_RESULT_SUCCESS;
        }
    } sink;
    quonFileStreamEncoder encoder;
    uint32_t reserve = 0;
    file.result = encoder.Initialize(uint32_t(content.size()), eSpec, framed, Sink::Take, &sink,
                                     &reserve, TestKeyGetter, nullptr);
    if (file.result != QUON_RESULT_SUCCESS) return file;
    // The codec stream's buffer: unconsumed input stays in front.
    std::vector<uint8_t> pending;
    // Encrypted blocks need room for their header and a held-back tail, so
    // the output pieces are never below 128 bytes.
    std::vector<uint8_t> body, out(piece ? std::max<size_t>(piece, 128) : content.size() + 4096);
    size_t fed = 0;
    // The loop stops after three calls in a row that move nothing once the input is used up. Empty
    // content still gets its calls, which lets the encoder write what an empty file needs.
    for (int idle = 0; idle < 3;) {
        if (fed < content.size()) {
            const size_t n = piece ? std::min(piece, content.size() - fed) : content.size();
            pending.insert(pending.end(), content.begin() + fed, content.begin() + fed + n);
            fed += n;
        }
        uint32_t produced = 0, consumed = 0;
        // Gives Process a valid pointer when no input is waiting, as the data pointer of an empty
        // vector may be null.
        uint8_t empty = 0;
        file.result = encoder.Process(out.data(), uint32_t(out.size()),
                                      pending.empty() ? &empty : pending.data(),
                                      uint32_t(pending.size()), &produced, &consumed);
        if (file.result != QUON_RESULT_SUCCESS) return file;
        body.insert(body.end(), out.begin(), out.begin() + produced);
        pending.erase(pending.begin(), pending.begin() + consumed);
        idle = (produced || consumed || fed < content.size()) ? 0 : idle + 1;
    }
    file.bytes = sink.header;
    if (reserve) {
        EXPECT_EQ(reserve, sink.header.size());
    }
    file.bytes.insert(file.bytes.end(), body.begin(), body.end());
    const bool table = eSpec[0] == 'b';
    // A block table's key is the MD5 of its header; for the other files it covers all the bytes.
    zcMD5(file.eKey, file.bytes.data(), uint32_t(table ? sink.header.size() : file.bytes.size()));
    return file;
}

TEST(FileStreamEncoder, GivesTheBytesOfTheOneShotEncoder) {
    const struct {
        const char* eSpec;
        bool framed;
    } specs[] = {
        {"b:64K*=z", false},
        {"b:{ich,1K*2=n,*=z:{1,rvk}}", false},
        {"b:4K*=e:{0011223344556677,a1,z}", false},
        {"b:{100=e:{0011223344556677,,n},*=e:{0011223344556677,0102030405060708,z:6}}", false},
        {"b:16K**=z", false},
        {"b:*=z", false},
        {"z", true},
        {"e:{0011223344556677,a1,n}", true},
        {"n", false},
        {"z:{9,12}", false},
        {"e:{0011223344556677,a1,z}", false},
    };
    for (const auto& specifier : specs) {
        // Zero and one byte are less than the fixed parts of two of the layouts, 4096 fills a 4K
        // block exactly, and 200000 runs over many blocks.
        for (uint32_t size : {0u, 1u, 4096u, 200000u}) {
            const std::vector<uint8_t> content = MixedContent(size, size + 11);
            const EncodedFile expected = Encode(content, specifier.eSpec, specifier.framed);
            for (size_t piece : {size_t(0), size_t(1), size_t(1000)}) {
                // Going byte by byte takes at least one Process call per byte, so the largest
                // content is left out.
                if (piece == 1 && size > 4096) continue;
                SCOPED_TRACE(std::string(specifier.eSpec) + " " + std::to_string(size) + " piece " +
                             std::to_string(piece));
                const EncodedFile streamed =
                    StreamEncode(content, specifier.eSpec, specifier.framed, piece);
                if (expected.result == QUON_RESULT_BUFFER_TOO_SMALL) {
                    // An unframed zlib file larger than its content: the one-shot
                    // encoder refuses it, the stream has no such limit.
                    EXPECT_EQ(streamed.result, QUON_RESULT_SUCCESS);
                    continue;
                }
                ASSERT_EQ(streamed.result, expected.result);
                if (expected.result != QUON_RESULT_SUCCESS) continue;
                ASSERT_EQ(streamed.bytes, expected.bytes);
                EXPECT_EQ(std::memcmp(streamed.eKey, expected.eKey, 16), 0);
            }
        }
    }
}

TEST(FileStreamEncoder, UnknownKeysAndPlaceholders) {
    tarn::log::LogCapture log;
    quonFileStreamEncoder encoder;
    uint32_t reserve = 0;
    // The key name ends in 00 where the specs above end in 77. The missing key has to be reported
    // by Initialize, before any content is given.
    EXPECT_EQ(encoder.Initialize(100, "e:{0011223344556600,,n}", false, nullptr, nullptr, &reserve,
                                 TestKeyGetter, nullptr),
              QUON_RESULT_MISSING_ENCRYPTION_KEY);
    quonFileStreamEncoder lz4;
    EXPECT_EQ(
        lz4.Initialize(100, "z:{,lz4hc}", false, nullptr, nullptr, &reserve, nullptr, nullptr),
        QUON_RESULT_NOT_SUPPORTED);
    quonFileStreamEncoder bad;
    EXPECT_EQ(bad.Initialize(100, "b:**=z", false, nullptr, nullptr, &reserve, nullptr, nullptr),
              QUON_RESULT_INVALID_PARAMETER);
    // BCPack never produces: it waits for all input and room, then refuses.
    quonFileStreamEncoder bc;
    // 16 bytes of content are announced, so the first call with 8 has to wait, and the second has
    // all the input and room it can get.
    ASSERT_EQ(bc.Initialize(16, "c:1", false, nullptr, nullptr, &reserve, nullptr, nullptr), 0);
    alignas(8) uint8_t in[16] = {}, out[16];
    uint32_t produced = 0, consumed = 0;
    EXPECT_EQ(bc.Process(out, 16, in, 8, &produced, &consumed), QUON_RESULT_SUCCESS);
    EXPECT_EQ(bc.Process(out, 16, in, 16, &produced, &consumed), QUON_RESULT_NOT_SUPPORTED);
    // The array is aligned to 8, so in + 1 is sure to be misaligned.
    EXPECT_EQ(bc.Process(out, 16, in + 1, 15, &produced, &consumed), QUON_RESULT_INVALID_PARAMETER);
    EXPECT_EQ(produced + consumed, 0u);
}

}  // namespace
