/*
 * Prepares encoded files and block patches for the patch tests. EncodePatchFile keeps the content,
 * its encoded form and the parsed header side by side; BlockPatch then uses that header to cut
 * chosen blocks out of the encoded bytes and lays them out behind a lookup table.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/zc/zc_md5.h"
#include "quon/src/codec/encoding_header.h"
#include "quon/src/key.h"
#include "quon/src/testing/codec_fixtures.h"
#include "quon/src/testing/patch_fixtures.h"

namespace quon_testing {

// A file encoded for the patch tests: its keys, both forms and, for a
// block table, its parsed e-header.
struct PatchFile {
    quonKey cKey{}, eKey{};
    std::vector<uint8_t> content, encoded;
    std::string eSpec;
    std::shared_ptr<quonEncodingHeader> header;  // block-table files only
    uint32_t headerSize = 0;
};

// The content key is the MD5 of the plain content, while the encoded key comes from the encoder. A
// spec that does not start with 'b' leaves `header` null and `headerSize` 0, so such a file must
// not be given to BlockPatch.
inline PatchFile EncodePatchFile(const std::vector<uint8_t>& content, const std::string& eSpec) {
    PatchFile f;
    f.content = content;
    f.eSpec = eSpec;
    zcMD5(f.cKey.bytes, content.data(), uint32_t(content.size()));
    EncodedFile e = Encode(content, eSpec.c_str());
    EXPECT_EQ(e.result, 0);
    f.encoded = std::move(e.bytes);
    std::memcpy(f.eKey.bytes, e.eKey, 16);
    if (!eSpec.empty() && eSpec[0] == 'b')
        f.header.reset(quonEncodingHeaderCreate(f.eKey.bytes, 16, f.encoded.data(),
                                                uint32_t(f.encoded.size()), &f.headerSize, nullptr),
                       quonEncodingHeaderDestroy);
    return f;
}

inline void PutLE(std::vector<uint8_t>& out, uint32_t v) {
    PutInteger(out, v, 4, false);
}

// A block-diff patch carrying the target's blocks whose indices are given.
inline std::vector<uint8_t> BlockPatch(const PatchFile& target,
                                       const std::vector<uint32_t>& carried,
                                       uint8_t entrySize = 20) {
    std::vector<uint8_t> table, data;
    // Table entries and data follow the order of `carried`, and each index must lie within the
    // header's blocks.
    for (uint32_t i : carried) {
        const quonEncodingHeaderBlock& b = target.header->blocks[i];
        table.insert(table.end(), b.hash, b.hash + 16);
        PutLE(table, b.encodedSize);
        // A block starts after the header and all earlier blocks: with a 60-byte header and blocks
        // of 100, 50 and 70 bytes, block 2 starts at 210.
        uint32_t at = target.headerSize;
        for (uint32_t k = 0; k < i; ++k) at += target.header->blocks[k].encodedSize;
        data.insert(data.end(), target.encoded.begin() + at,
                    target.encoded.begin() + at + b.encodedSize);
    }
    // The fixed part takes 18 bytes: two single bytes and four 4-byte integers. With a 60-byte
    // header and two carried blocks, the table starts at 78 and the data at 78 + 40 = 118.
    const uint32_t t = 18 + target.headerSize;
    // `entrySize` changes just this declared byte; the entries written above stay 20 bytes, a
    // 16-byte hash and a 4-byte size.
    std::vector<uint8_t> out = {1, entrySize};
    PutLE(out, t);
    PutLE(out, t + uint32_t(table.size()));
    PutLE(out, uint32_t(carried.size()));
    PutLE(out, 18);
    out.insert(out.end(), target.encoded.begin(), target.encoded.begin() + target.headerSize);
    out.insert(out.end(), table.begin(), table.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace quon_testing
