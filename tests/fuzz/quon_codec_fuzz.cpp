// libFuzzer targets for the encoded-file code, one per build (QUON_FUZZ_TARGET):
//   1  the encoding header parser and its span lookups,
//   2  the e-spec parsers, and encoding a small content by the e-spec and
//      decoding it back,
//   3  the whole-file decoder and the streaming decoder over the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quon/src/codec/codec_stream.h"
#include "quon/src/codec/decode.h"
#include "quon/src/codec/encoding_header.h"
#include "quon/src/codec/encoding_layout.h"
#include "quon/src/codec/file_encoder.h"

namespace {

// The encrypted specs in FuzzDecoder spell this name as 0011223344556677, so the two must change
// together or those specs find no key.
const uint8_t kKeyName[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

// Knows one key, the bytes 0x00, 0x11 up to 0xFF (15 * 17 = 255), and refuses other names without
// touching the output. Encoding and decoding share it, so both sides of a round trip use the same
// key.
bool KeyGetter(void*, const uint8_t* keyName, uint8_t* key) {
    if (memcmp(keyName, kKeyName, 8) != 0) return false;
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i * 17);
    return true;
}

// Little-endian, so 01 02 00 00 gives 513. The caller must have four bytes left; the casts keep a
// high last byte from being shifted into the sign of an int.
uint32_t Read32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The first eight bytes choose the span to look up and the rest is parsed as a header. The lookups
// run only on an accepted header, and their results are ignored: they just must not fault.
void FuzzHeader(const uint8_t* data, size_t size) {
    if (size < 8) return;
    const uint32_t spanSeed = Read32(data);
    const uint32_t spanSize = Read32(data + 4);
    data += 8;
    size -= 8;
    uint32_t headerSize = 0;
    quonResult result = 0;
    quonEncodingHeader* header = quonEncodingHeaderCreate(
        nullptr, 0, data, static_cast<uint32_t>(size), &headerSize, &result);
    if (!header) return;
    uint32_t first = 0, last = 0, end = 0;
    quonSpan e{}, c{};
    // The offset may be any 32-bit value, while the length stays below 100000.
    const quonSpan span{spanSeed, spanSize % 100000};
    quonEncodingHeaderFindSpan(header, span, spanSeed & 1, 0, 0, &first, &last, &e, &c);
    quonEncodingHeaderFindSpan(header, span, false, headerSize, 0, &first, &last, &e, &c);
    quonEncodingHeaderGetBlockRange(header, span, &first, &end);
    quonEncodingHeaderMapESpan(header, span, &first, &end, &c);
    // Three spans, in no guaranteed order, go against room for two runs. The 2 passed below must
    // match the size of that array.
    const quonSpan spans[3] = {{headerSize, 1}, span, {spanSeed + spanSize, 10}};
    quonSpan runs[2];
    uint32_t count = 0;
    quonEncodingHeaderGetAlignedSpans(header, spans, 3, runs, 2, &count);
    // An accepted header, written again from its parsed blocks and hashes, must reproduce the
    // input byte for byte. The comparison reads as many input bytes as were written, so it relies
    // on the parser accepting only headers that are wholly present.
    std::vector<uint8_t> written(
        quonEncodingHeaderSize(header->blockCount, header->contentHashes != nullptr));
    quonEncodingHeaderWrite(written.data(), header->blocks, header->blockCount,
                            header->contentHashes);
    if (memcmp(written.data(), data, written.size()) != 0) abort();
    quonEncodingHeaderDestroy(header);
}

void FuzzESpec(const uint8_t* data, size_t size) {
    if (size < 2) return;
    // For example, bytes 0x05 and 0x41 give 0x05 + (0x01 << 8) = 261, as the top two bits are
    // dropped.
    const uint32_t contentSize = data[0] | uint32_t(data[1] & 0x3F) << 8;  // up to 16383
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    const char* begin = text.data();
    const char* end = begin + text.size();
    quonESpecGetEncodingKind(begin, end);
    quonESpecIsNone(begin, end);
    quonZLibParams z;
    quonESpecParseZLib(begin, end, &z);
    int32_t level = 0;
    quonESpecParseGDeflate(begin, end, &level);
    uint32_t bcn = 0;
    quonESpecParseBCPack(begin, end, &bcn);
    quonEncryptionParams encryption;
    if (quonESpecParseEncryption(begin, end, &encryption) == QUON_RESULT_SUCCESS) {
        // The nested spec is a range inside the parsed text, not a copy, so it must not reach
        // outside that text.
        if (encryption.nestedBegin < begin || encryption.nestedEnd > end) abort();
    }
    quonBlockESpec blocks;
    if (quonESpecParseBlocks(contentSize, begin, end, &blocks) == QUON_RESULT_SUCCESS) {
        for (uint32_t i = 0; i < blocks.entryCount; ++i) {
            if (blocks.entries[i].eSpecBegin < begin || blocks.entries[i].eSpecEnd > end) abort();
        }
        // Only a successful parse is freed, and only after the loop has finished with the entries.
        quonBlockESpecFree(&blocks);
    }
    quonESpecIsEquivalent(begin, end, contentSize, begin, end, contentSize);
    if (memchr(begin, 0, text.size())) return;  // the remaining calls take terminated text
    uint32_t headerSize = 0;
    quonESpecGetEncodingHeaderSize(begin, contentSize, &headerSize);

    // Whatever encodes must decode back to the content.
    std::vector<uint8_t> content(contentSize);
    // A fixed pattern (0, 4, 8, 13, ...; it passes 255 at i = 58 and wraps to 0), so a failing
    // input fails again on replay.
    for (uint32_t i = 0; i < contentSize; ++i) content[i] = static_cast<uint8_t>(i * 31 / 7);
    const bool framed = contentSize & 1;
    quonFileEncoder encoder(content.data(), contentSize, begin, nullptr, KeyGetter, nullptr,
                            framed);
    uint8_t* encoded = nullptr;
    uint32_t encodedSize = 0;
    uint8_t eKey[16];
    // Arbitrary text is often no usable spec, so a refusal to encode is a normal end here.
    if (encoder.Encode(&encoded, &encodedSize, eKey) != QUON_RESULT_SUCCESS) return;
    const quonEncodingKind kind = quonESpecGetEncodingKind(begin, nullptr);
    // Framed data and block tables are decoded without the spec; other data needs it passed in.
    // With spec "z", size 261 is odd and so framed, and the decoder gets null; size 260 gets "z".
    const bool isFramed = kind == QUON_ENCODING_KIND_BLOCK_TABLE || framed;
    if (encodedSize > 0) {
        // The extra byte keeps the pointer valid for empty content; the decoder is still told the
        // exact size.
        std::vector<uint8_t> out(contentSize + 1);
        const quonResult decoded = quonDecodeFile(out.data(), contentSize, encoded, encodedSize,
                                                  eKey, isFramed ? nullptr : begin, 16, false,
                                                  KeyGetter, nullptr, true, nullptr);
        if (decoded != QUON_RESULT_SUCCESS ||
            (contentSize && memcmp(out.data(), content.data(), contentSize) != 0)) {
            abort();
        }
    }
    // The encoded buffer belongs to the caller and is released even when its size is 0.
    quonGetTemporaryAllocator()->Free(encoded);
}

void FuzzDecoder(const uint8_t* data, size_t size) {
    if (size < 3) return;
    static const char* const kSpecs[] = {nullptr,
                                         "n",
                                         "z",
                                         "z:{6,rvk}",
                                         "e:{0011223344556677,a1,z}",
                                         "e:{0011223344556677,,n}",
                                         "b:1K*=z",
                                         "b:{ich,256=n,*=e:{0011223344556677,01,z}}",
                                         "c:2",
                                         "g"};
    // The same byte also carries the flag bits tested below: 0x43 is 67, which picks entry 7 and
    // sets 0x40 but neither 0x80 nor 0x20.
    const char* eSpec = kSpecs[data[0] % (sizeof(kSpecs) / sizeof(kSpecs[0]))];
    const uint32_t capacity = data[1] | uint32_t(data[2]) << 8;
    std::vector<uint8_t> input(data + 3, data + size);
    std::vector<uint8_t> out(capacity + 1);
    uint8_t eKey[16] = {};
    quonBlockIndexSet failed;
    // The whole-file decoder works on its own copy, so nothing it does to the buffer can alter
    // what the streaming decoder reads.
    std::vector<uint8_t> copy = input;
    if (!copy.empty()) {
        quonDecodeFile(out.data(), capacity, copy.data(), static_cast<uint32_t>(copy.size()), eKey,
                       eSpec, 0, data[0] & 0x80, KeyGetter, nullptr, data[0] & 0x40, &failed);
    }

    // The streaming decoder, fed in pieces.
    quonFileStreamDecoder::Params params;
    params.eSpec = eSpec;
    params.keySize = 0;
    params.eSpan = {0, static_cast<uint32_t>(input.size())};
    params.keyGetter = KeyGetter;
    params.framed = data[0] & 0x20;
    quonDecoderCodecStream* stream = quonCreateDecoderCodecStream(params);
    // Pieces are 1 to 97 bytes long; a byte of 200 gives 1 + 200 % 97 = 7. This splits structures
    // across writes.
    const size_t piece = 1 + data[1] % 97;
    std::vector<uint8_t> buffer(4096);
    for (size_t at = 0; at < input.size(); at += piece) {
        const uint32_t n = static_cast<uint32_t>(std::min(piece, input.size() - at));
        if (stream->Write(input.data() + at, n) != QUON_RESULT_SUCCESS) break;
        uint32_t produced = 0, consumed = 0;
        quonResult result = QUON_RESULT_SUCCESS;
        int rounds = 0;
        // Drains the stream before the next write. Consuming without producing still counts as
        // progress, and the round limit stops a stream that reports progress forever.
        do {
            result = stream->Read(buffer.data(), static_cast<uint32_t>(buffer.size()), &produced,
                                  &consumed);
        } while (result == QUON_RESULT_SUCCESS && (produced || consumed) && ++rounds < 100000);
        if (result != QUON_RESULT_SUCCESS) break;
    }
    // Errors above break out of the loop instead of returning, so the stream is released on those
    // paths too.
    delete stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The order must match the target numbers, which start at 1; a new target needs an entry here
    // and a higher bound in the assertion.
    static void (*const kTargets[])(const uint8_t*, size_t) = {FuzzHeader, FuzzESpec, FuzzDecoder};
    static_assert(QUON_FUZZ_TARGET >= 1 && QUON_FUZZ_TARGET <= 3);
    kTargets[QUON_FUZZ_TARGET - 1](data, size);
    return 0;
}
