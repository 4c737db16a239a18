/*
 * Serialises the tables that describe binary patches between file versions: a manifest in
 * big-endian binary, an index in little-endian binary, a text config, and the block-level patch
 * itself. The writers append to a byte vector through small Put helpers, so the order of the calls
 * is the file layout. They share no state beyond their arguments. The manifest writer returns its
 * key through a pointer, and the config text names the manifest by that key, so the manifest has
 * to be written first.
 */
#include "tools/make-build/patch_tables.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "core/zc/zc_md5.h"
#include "quon/src/codec/encoding_header.h"
#include "tools/make-build/make_build.h"

namespace make_build {

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low `bytes` bytes of v, highest first: 0x1234 in 5 bytes becomes 00 00 00 12 34. Bits
// above that width are dropped.
void PutBe(Bytes& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The same with the lowest byte first: 0x1234 in 4 bytes becomes 34 12 00 00. A width of 0 writes
// nothing.
void PutLe(Bytes& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutKey(Bytes& out, const quonKey& key) {
    out.insert(out.end(), key.bytes, key.bytes + 16);
}

bool KeyLess(const quonKey& a, const quonKey& b) {
    return memcmp(a.bytes, b.bytes, 16) < 0;
}

// The width of an offset into a string block of `length` bytes.
int OffsetWidth(uint64_t length) {
    // The width follows the block's length, not its largest offset: 255 bytes give 1, 256 bytes
    // already give 2.
    if (length == 0) return 0;
    if (length < 0x100) return 1;
    if (length < 0x10000) return 2;
    if (length < 0x1000000) return 3;
    return 4;
}

// The e-spec strings of the patch index: NUL-terminated texts after a
// leading NUL, so that offset 0 is the empty text.
class ESpecStrings {
public:
    // Returns where text starts in the block, appending it on first sight only. A repeated text
    // gets its earlier offset and leaves the block unchanged, so "n" as the first text gets offset
    // 1 and the block grows from 1 byte to 3.
    uint32_t Offset(const std::string& text) {
        if (text.empty()) return 0;
        auto [it, added] = offsets_.emplace(text, static_cast<uint32_t>(bytes_.size()));
        if (added) {
            bytes_.insert(bytes_.end(), text.begin(), text.end());
            bytes_.push_back(0);
        }
        return it->second;
    }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_{0};
    std::map<std::string, uint32_t> offsets_;
};

}  // namespace

// Takes the targets by value because it filters and sorts them. With no patches at all it returns
// an empty vector and leaves *key zero, which PatchConfigText takes as "no manifest".
std::vector<uint8_t> WritePatchManifest(std::vector<PatchManifestTarget> targets, quonKey* key,
                                        uint8_t shift) {
    *key = quonKey{};
    targets.erase(std::remove_if(targets.begin(), targets.end(),
                                 [](const PatchManifestTarget& t) { return t.patches.empty(); }),
                  targets.end());
    if (targets.empty()) return {};
    std::sort(targets.begin(), targets.end(),
              [](const auto& a, const auto& b) { return KeyLess(a.cKey, b.cKey); });
    // Entries in C-key order, packed into blocks that each end with a 0
    // count byte and stay within the block size.
    const size_t blockSize = size_t{1} << shift;
    struct Block {
        Bytes data;
        quonKey last{};
    };
    std::vector<Block> blocks(1);
    for (const PatchManifestTarget& t : targets) {
        Bytes entry;
        // An entry lists the first 16 patches at most, in the caller's order. It takes 22 bytes
        // plus 42 for each patch, so 64 bytes with one patch.
        const size_t n = std::min<size_t>(t.patches.size(), 16);
        entry.push_back(static_cast<uint8_t>(n));
        PutKey(entry, t.cKey);
        PutBe(entry, t.cSize, 5);
        for (size_t i = 0; i < n; ++i) {
            const PatchOfTarget& p = t.patches[i];
            PutKey(entry, p.baseEKey);
            PutBe(entry, p.baseCSize, 5);
            PutKey(entry, p.patchKey);
            PutBe(entry, p.patchSize, 4);
            entry.push_back(0);
        }
        // The extra 1 reserves room for the closing count byte. With shift 12 and 64-byte entries,
        // 63 fill 4032 bytes; one more would need 4032 + 64 + 1 = 4097, so it opens a new block.
        // Entries are never split.
        if (!blocks.back().data.empty() && blocks.back().data.size() + entry.size() + 1 > blockSize)
            blocks.emplace_back();
        blocks.back().data.insert(blocks.back().data.end(), entry.begin(), entry.end());
        // As the targets are sorted, this ends up as the highest C-key in the block, which lets a
        // reader choose a block from the table alone.
        blocks.back().last = t.cKey;
    }
    // Must come before the table is built, since the hashes and offsets below cover this byte too.
    for (Block& b : blocks) b.data.push_back(0);

    Bytes out = {'P', 'A', 1, 16, 16, 16, shift};
    PutBe(out, blocks.size(), 2);
    out.push_back(0);  // flags
    // Offsets count from the start of the file. The header is 10 bytes and each table row 36 (two
    // 16-byte keys and a 4-byte offset), so with two blocks the first one starts at 82.
    uint32_t at = static_cast<uint32_t>(out.size() + blocks.size() * (16 + 20));
    for (const Block& b : blocks) {
        PutKey(out, b.last);
        uint8_t md5[16];
        zcMD5(md5, b.data.data(), static_cast<uint32_t>(b.data.size()));
        out.insert(out.end(), md5, md5 + 16);
        PutBe(out, at, 4);
        at += static_cast<uint32_t>(b.data.size());
    }
    // The key hashes the header and block table only, so it must be taken before the block data is
    // appended. The data is still covered indirectly, through the MD5 of each block in the table.
    zcMD5(key->bytes, out.data(), static_cast<uint32_t>(out.size()));
    for (const Block& b : blocks) out.insert(out.end(), b.data.begin(), b.data.end());
    return out;
}

// Builds each block in memory first, because the header lists their ids and sizes ahead of the
// data. String block 1 is always present; the others appear only if they have entries.
std::vector<uint8_t> WritePatchIndex(const PatchIndexContent& content) {
    ESpecStrings strings;
    // Every string must be registered before w is computed and block 1 is copied. The later Offset
    // calls then only look texts up; a new text there would get an offset beyond the string block
    // already written.
    strings.Offset("n");
    for (const IndexBsDiff& e : content.bsDiff) strings.Offset(e.baseESpec);
    for (const IndexReEncode& e : content.reEncode) strings.Offset(e.baseESpec);
    const int w = OffsetWidth(strings.bytes().size());
    const uint32_t plain = strings.Offset("n");

    std::vector<std::pair<uint32_t, Bytes>> blocks;
    Bytes b1;
    PutLe(b1, strings.bytes().size(), 4);
    b1.insert(b1.end(), strings.bytes().begin(), strings.bytes().end());
    blocks.emplace_back(1, b1);

    if (!content.bsDiff.empty()) {
        Bytes b;
        PutLe(b, content.bsDiff.size(), 4);
        b.push_back(16);
        for (const IndexBsDiff& e : content.bsDiff) {
            PutKey(b, e.baseEKey);
            PutLe(b, e.baseCSize, 4);
            PutLe(b, strings.Offset(e.baseESpec), w);
            PutKey(b, e.patchKey);
            PutLe(b, e.patchSize, 4);
            // A record here takes 60 bytes plus two offsets of width w, so 62 when w is 1.
            PutLe(b, e.patchSize, 4);
            PutLe(b, plain, w);
            PutKey(b, e.targetEKey);
        }
        blocks.emplace_back(7, b);
    }
    if (!content.blockDiff.empty()) {
        // Version 2: every field present, no block string.
        Bytes b = {2, 16};
        PutLe(b, 16, 2);
        PutLe(b, content.blockDiff.size(), 4);
        PutLe(b, 0, 4);
        PutLe(b, 0, 4);
        for (const IndexBlockDiff& e : content.blockDiff) {
            PutKey(b, e.baseEKey);
            PutLe(b, e.baseCSize, 4);
            PutKey(b, e.patchKey);
            PutLe(b, e.patchSize, 4);
            PutLe(b, e.patchSize, 4);
            PutLe(b, plain, w);
            PutKey(b, e.targetEKey);
            PutLe(b, e.targetHeaderSize, 4);
        }
        blocks.emplace_back(6, b);
    }
    if (!content.reEncode.empty()) {
        Bytes b;
        PutLe(b, content.reEncode.size(), 4);
        b.push_back(16);
        for (const IndexReEncode& e : content.reEncode) {
            PutKey(b, e.baseEKey);
            PutLe(b, e.baseCSize, 4);
            PutKey(b, e.targetEKey);
            PutLe(b, strings.Offset(e.baseESpec), w);
        }
        blocks.emplace_back(3, b);
    }

    Bytes out;
    // The fixed fields take 18 bytes and each block adds an 8-byte id and size pair, so three
    // blocks give 42.
    PutLe(out, 18 + 8 * blocks.size(), 4);  // header size
    PutLe(out, 0, 4);
    PutLe(out, 0, 4);
    PutLe(out, 0, 2);  // no header extension
    PutLe(out, blocks.size(), 4);
    for (const auto& [id, data] : blocks) {
        PutLe(out, id, 4);
        PutLe(out, data.size(), 4);
    }
    // No block offsets are stored: the data has to follow in the same order as the pairs above, so
    // that a reader can find each block by adding up the sizes.
    for (const auto& [id, data] : blocks) out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Lists the manifest, if there is one, and then one line for each entry that has patches, in the
// caller's order. Unlike the manifest, it does not cap the patches per entry.
std::string PatchConfigText(const quonKey& manifestKey, uint32_t manifestSize,
                            const std::vector<PatchConfigEntry>& entries) {
    std::string text = "# Patch Configuration\n\n";
    if (!manifestKey.IsZero())
        text += "patch = " + KeyHex(manifestKey) +
                "\npatch-size = " + std::to_string(manifestSize) + "\n";
    for (const PatchConfigEntry& e : entries) {
        if (e.patches.empty()) continue;
        text += "patch-entry = " + e.keyword + " " + KeyHex(e.targetCKey) + " " +
                std::to_string(e.targetCSize) + " " + KeyHex(e.targetEKey) + " " +
                std::to_string(e.targetESize) + " " + e.targetESpec;
        for (const PatchOfTarget& p : e.patches)
            text += " " + KeyHex(p.baseEKey) + " " + std::to_string(p.baseCSize) + " " +
                    KeyHex(p.patchKey) + " " + std::to_string(p.patchSize);
        text += "\n";
    }
    return text;
}

// Builds a patch holding the target's header and only those encoded blocks whose hash the base
// lacks. Returns false if either header can't be parsed, leaving both outputs untouched. True with
// an empty patch means the base already has every block.
bool MakeBlockDiffPatch(const uint8_t* base, uint32_t baseSize, const quonKey& baseEKey,
                        const uint8_t* target, uint32_t targetSize, const quonKey& targetEKey,
                        std::vector<uint8_t>* patch, uint32_t* targetHeaderSize) {
    uint32_t baseHeaderSize = 0, headerSize = 0;
    quonEncodingHeader* baseHeader =
        quonEncodingHeaderCreate(baseEKey.bytes, 16, base, baseSize, &baseHeaderSize, nullptr);
    quonEncodingHeader* header =
        quonEncodingHeaderCreate(targetEKey.bytes, 16, target, targetSize, &headerSize, nullptr);
    const bool ok = baseHeader && header;
    if (ok) {
        std::vector<std::string> held;
        // The explicit length of 16 matters, as a raw hash may contain zero bytes.
        for (uint32_t i = 0; i < baseHeader->blockCount; ++i)
            held.emplace_back(reinterpret_cast<const char*>(baseHeader->blocks[i].hash), 16);
        std::sort(held.begin(), held.end());
        Bytes table, data;
        uint32_t count = 0;
        uint64_t at = headerSize;
        for (uint32_t i = 0; i < header->blockCount; ++i) {
            const quonEncodingHeaderBlock& b = header->blocks[i];
            const std::string hash(reinterpret_cast<const char*>(b.hash), 16);
            if (!std::binary_search(held.begin(), held.end(), hash)) {
                table.insert(table.end(), b.hash, b.hash + 16);
                PutLe(table, b.encodedSize, 4);
                data.insert(data.end(), target + at, target + at + b.encodedSize);
                // Adding the hash makes a block that recurs in the target be stored once.
                // Inserting at upper_bound keeps the list sorted, which binary_search relies on.
                held.insert(std::upper_bound(held.begin(), held.end(), hash), hash);
                ++count;
            }
            // Advances for skipped blocks as well, because the target's blocks lie back to back
            // after its header.
            at += b.encodedSize;
        }
        *targetHeaderSize = headerSize;
        patch->clear();  // every block is the base's: no patch file
        // The fixed part is 18 bytes, then come the target header, the table and the data. With a
        // 60-byte header and two new blocks of 20 table bytes each, the table starts at 78 and the
        // data at 118.
        const uint32_t t = 18 + headerSize;
        Bytes out = {1, 20};
        PutLe(out, t, 4);
        PutLe(out, t + table.size(), 4);
        PutLe(out, count, 4);
        PutLe(out, 18, 4);
        out.insert(out.end(), target, target + headerSize);
        out.insert(out.end(), table.begin(), table.end());
        out.insert(out.end(), data.begin(), data.end());
        if (count != 0) *patch = std::move(out);
    }
    // Either header may exist without the other when parsing failed, so each is released on its
    // own.
    if (baseHeader) quonEncodingHeaderDestroy(baseHeader);
    if (header) quonEncodingHeaderDestroy(header);
    return ok;
}

}  // namespace make_build
