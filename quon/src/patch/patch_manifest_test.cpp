/*
 * Builds small "PA" patch manifests byte by byte in memory and checks how quonPatchManifest
 * accepts, searches, scans and refuses them. The Manifest builder lays out a header, a block table
 * and padded blocks, and keeps the header's MD5 as the key; tests then change either its fields
 * before a rebuild or the finished bytes, depending on whether the header hash should still match.
 * SetData comes first and checks the header; FindRecords and ScanTo then read the blocks, so
 * damage inside a block shows up only there. Captured log messages tell apart failures that share
 * a result code.
 */
#include "quon/src/patch/patch_manifest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_md5.h"
#include "quon/src/container/memory_container.h"

namespace {

using tarn::log::LogCapture;

// The number goes into the first two bytes, high byte first, so comparing bytes orders keys like
// their numbers: K(10) starts 00 0A and K(1000) starts 03 E8. Numbers must stay below 65536, or
// the higher bits are lost and keys repeat. The default fill is not zero, so a key cut short and
// padded with zeros differs from the full one.
quonKey K(uint32_t n, uint8_t fill = 0x11) {
    quonKey k;
    memset(k.bytes, fill, 16);
    k.bytes[0] = static_cast<uint8_t>(n >> 8);
    k.bytes[1] = static_cast<uint8_t>(n);
    return k;
}

// Appends the low `bytes` bytes of v, most significant first: 100 in 5 bytes becomes 00 00 00 00
// 64.
void PutBe(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct Target {
    quonKey cKey;
    uint32_t patches;  // patch i: base K(1000 + i), size 100 + i, patch K(2000 + i), size 50 + i
};

// A "PA" file with the given blocks of targets; `key` is the MD5 of its header.
struct Manifest {
    // c, b and p are the byte lengths of the target, base and patch keys; a block takes 1 << shift
    // bytes, 4096 for 12.
    uint8_t c = 16, b = 16, p = 16, shift = 12, flags = 0, version = 1;
    std::string extension;  // the L bytes of the extended header (flag bit 1)
    std::vector<std::vector<Target>> blocks;
    std::vector<uint8_t> bytes;
    quonKey key{};
    uint32_t headerSize = 0;
    std::vector<uint32_t> offsets;

    // Lays everything out anew from the fields, so a test may change a field and call it again;
    // direct edits to `bytes` are lost then, and `key` and `offsets` are replaced. A block needs
    // at least one target, because its last key goes into the table.
    Manifest& Build() {
        std::vector<std::vector<uint8_t>> data;
        for (const auto& block : blocks) {
            std::vector<uint8_t> d;
            for (const Target& t : block) {
                // With 16-byte keys an entry takes 1 + 16 + 5 bytes plus 42 for each patch, so a
                // target with one patch fills 64 bytes.
                d.push_back(static_cast<uint8_t>(t.patches));
                d.insert(d.end(), t.cKey.bytes, t.cKey.bytes + c);
                PutBe(d, 12345, 5);
                for (uint32_t i = 0; i < t.patches; ++i) {
                    const quonKey base = K(1000 + i), patch = K(2000 + i);
                    d.insert(d.end(), base.bytes, base.bytes + b);
                    PutBe(d, 0x0100000000ull + 100 + i, 5);  // the low 32 bits count
                    d.insert(d.end(), patch.bytes, patch.bytes + p);
                    PutBe(d, 50 + i, 4);
                    d.push_back(0xEE);
                }
            }
            // The zero count ends the entries. The block's MD5 covers the data up to and including
            // this byte but not the padding, so a reader has to walk the entries before it knows
            // how much to hash.
            d.push_back(0);
            data.push_back(d);
        }
        bytes = {'P', 'A', version, c, b, p, shift};
        PutBe(bytes, blocks.size(), 2);
        bytes.push_back(flags);
        if (flags & 2) {
            bytes.insert(bytes.end(), c + b + 8, 0x5A);
            bytes.push_back(static_cast<uint8_t>(extension.size()));
            bytes.insert(bytes.end(), extension.begin(), extension.end());
        }
        // The table stores offsets from the start of the file, so the header size must be known
        // before the rows are written. A row is a key of c bytes, an MD5 and a 4-byte offset:
        // three blocks with 16-byte keys give 10 + 3 * 36 = 118, and the blocks start at 118, 4214
        // and 8310.
        headerSize = static_cast<uint32_t>(bytes.size() + blocks.size() * (c + 20u));
        uint32_t at = headerSize;
        offsets.clear();
        for (size_t i = 0; i < blocks.size(); ++i) {
            const quonKey& last = blocks[i].back().cKey;
            bytes.insert(bytes.end(), last.bytes, last.bytes + c);
            uint8_t md5[16];
            zcMD5(md5, data[i].data(), static_cast<uint32_t>(data[i].size()));
            bytes.insert(bytes.end(), md5, md5 + 16);
            PutBe(bytes, at, 4);
            offsets.push_back(at);
            at += 1u << shift;
        }
        // Must run before the blocks are appended. The table holds each block's MD5, so the key
        // still vouches for the blocks indirectly.
        zcMD5(key.bytes, bytes.data(), headerSize);
        for (auto& d : data) {
            // Pads the block to its full size. Entries longer than that would be cut here although
            // their MD5 covers them all, so test blocks must stay within 1 << shift bytes.
            d.resize(1u << shift, 0);
            bytes.insert(bytes.end(), d.begin(), d.end());
        }
        return *this;
    }
};

// Three blocks: targets 10..14, 20..24 and 30..34; target n has n % 3 + 1
// patches (target 23 has 17, one above the limit). A count of 0 would end
// the block, so every listed target has a patch.
Manifest ThreeBlocks(uint8_t c = 16) {
    Manifest m;
    m.c = c;
    for (uint32_t first : {10u, 20u, 30u}) {
        std::vector<Target> block;
        for (uint32_t n = first; n < first + 5; ++n)
            block.push_back({K(n), n == 23 ? 17 : n % 3 + 1});
        m.blocks.push_back(block);
    }
    return m.Build();
}

// A memory container that records the spans it is asked to remove.
struct RecordingContainer : quonMemoryContainer {
    // Nothing is deleted: the call is only noted, and `answer` lets a test make the removal fail.
    quonResult RemoveSpan(const quonKey* key, uint64_t offset, uint32_t size) override {
        removed.push_back({*key, offset, size});
        return answer;
    }
    std::vector<std::tuple<quonKey, uint64_t, uint32_t>> removed;
    quonResult answer = QUON_RESULT_SUCCESS;
};

TEST(PatchManifest, VerifiesTheHeaderAgainstTheKeyNotTheWholeFile) {
    // The manifest's key is the MD5 of its header; the bytes after it are
    // checked block by block, so its read must not hash the whole file.
    EXPECT_TRUE(kQuonPatchManifestReadOptions & kQuonReadSkipVerify);
    Manifest m = ThreeBlocks();
    quonPatchManifest manifest;
    std::vector<uint8_t> data = m.bytes;
    quonKey wholeFile;
    zcMD5(wholeFile.bytes, data.data(), static_cast<uint32_t>(data.size()));
    LogCapture log;
    EXPECT_EQ(manifest.SetData(data, wholeFile), 8);
    EXPECT_TRUE(log.Contains("Invalid patch manifest. Header hash mismatch using key: "));
    EXPECT_EQ(data, m.bytes);  // still the caller's
    EXPECT_TRUE(manifest.Key().IsZero());

    // The same manifest and vector are used again: a refused SetData must leave both fit for a
    // second try, while an accepted one empties the vector.
    ASSERT_EQ(manifest.SetData(data, m.key), 0);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(manifest.Key(), m.key);
}

// Each case changes a fresh manifest in one place. Edits to `bytes` keep the old key, so they must
// be caught before or by the hash comparison, or lie behind the header; cases that call Build get
// a matching key. All but the version case return 8, so the message shows which check refused.
TEST(PatchManifest, RefusesBadHeaders) {
    struct Case {
        const char* name;
        void (*change)(Manifest&);
        quonResult result;
        const char* message;
    };
    // Several cases sit right at a limit. The fixed header is 10 bytes, so 9 is too small; a cut
    // at 50 drops just the extended header's length byte; a count of 0x0720 means 1824 rows of 36
    // bytes, 65664 in all and above 65536; the last case ends the file exactly where block 2 would
    // begin.
    const Case cases[] = {
        {"9 bytes", [](Manifest& m) { m.bytes.resize(9); }, 8,
         "Invalid patch manifest. The file is too small using key: "},
        {"magic", [](Manifest& m) { m.bytes[1] = 'X'; }, 8,
         "Invalid patch manifest. Magic header bytes do not match using key: "},
        {"version 3", [](Manifest& m) { m.version = 3, m.Build(); }, 1,
         "Unsupported patch manifest version: 3, using key: "},
        {"C-key size 0", [](Manifest& m) { m.bytes[3] = 0; }, 8,
         "Target file C-Key size of 0 is invalid"},
        {"base key size 17", [](Manifest& m) { m.bytes[4] = 17; }, 8,
         "Base file E-Key size of 17 is invalid"},
        {"patch key size 0", [](Manifest& m) { m.bytes[5] = 0; }, 8,
         "Invalid patch manifest. P-Key size of 0 is invalid"},
        {"shift 25", [](Manifest& m) { m.bytes[6] = 25; }, 8,
         "Invalid patch manifest. Block shift of 25 is invalid"},
        {"shift 11", [](Manifest& m) { m.bytes[6] = 11; }, 8, "Block shift of 11 is invalid"},
        {"no blocks", [](Manifest& m) { m.bytes[7] = m.bytes[8] = 0; }, 8,
         "Invalid patch manifest. Block count is zero, using key: "},
        {"extended header cut", [](Manifest& m) { m.flags = 2, m.Build(), m.bytes.resize(50); }, 8,
         "Invalid patch manifest. File too small to fit extended header"},
        {"extended text cut",
         [](Manifest& m) {
             m.flags = 2, m.extension = std::string(40, 'x'), m.Build();
             // The text starts at 10 + 40 + 1 = 51 and would end at 91; the cut at 90 leaves it
             // one byte short.
             m.bytes.resize(16 + 16 + 19 + 39);
         },
         8, "File too small to fit extended header"},
        {"header above 64 KiB", [](Manifest& m) { m.bytes[7] = 0x07, m.bytes[8] = 0x20; }, 8,
         "Invalid patch manifest. Header size is larger than allowed"},
        {"block table cut", [](Manifest& m) { m.bytes.resize(m.headerSize - 1); }, 8,
         "File too small to fit the block table"},
        {"header hash", [](Manifest& m) { m.bytes[m.headerSize - 1] ^= 1; }, 8,
         "Header hash mismatch"},
        {"unsorted",
         [](Manifest& m) {
             // The rebuild makes the hash match again, so only the order of the last keys, now 24,
             // 14, 34, is wrong.
             std::swap(m.blocks[0], m.blocks[1]);
             m.Build();
         },
         8, "Invalid patch manifest. Block table is not properly sorted, using key: "},
        {"block outside", [](Manifest& m) { m.bytes.resize(m.offsets[2]); }, 8,
         "Block 2 lies outside the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Manifest m = ThreeBlocks();
        c.change(m);
        quonKey key = m.key;
        // Header changes that come before the hash check keep the original key.
        LogCapture log;
        quonPatchManifest manifest;
        std::vector<uint8_t> data = m.bytes;
        EXPECT_EQ(manifest.SetData(data, key), c.result);
        EXPECT_TRUE(log.Contains(c.message)) << log.Last();
        EXPECT_TRUE(manifest.Key().IsZero());
        EXPECT_EQ(manifest.OpenScanner(), nullptr);
        EXPECT_TRUE(log.Contains("Cannot open scanner to uninitialized patch manifest."));
    }
    // The too-small message is a warning; the others are errors.
    Manifest m = ThreeBlocks();
    m.bytes.resize(9);
    LogCapture log;
    quonPatchManifest manifest;
    manifest.SetData(m.bytes, m.key);
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_EQ(log.Lines().back().severity, 3u);
}

TEST(PatchManifest, AcceptsEqualBlockKeysPlainModeAndExtendedHeader) {
    Manifest m;
    m.flags = 3;
    m.extension = "text";
    // Both blocks end with key 5, and equal neighbours count as sorted. The search must settle on
    // the first block: one record, where the second would give two.
    m.blocks = {{{K(5), 1}}, {{K(5), 2}}};
    m.Build();
    LogCapture log;
    quonPatchManifest manifest;
    std::vector<uint8_t> data = m.bytes;
    ASSERT_EQ(manifest.SetData(data, m.key), 0);
    EXPECT_TRUE(log.Contains("Plain data mode patch manifest detected, using key: "));
    quonPatchRecord records[4];
    EXPECT_EQ(manifest.FindRecords(records, 4, K(5).bytes), 1u);
}

TEST(PatchManifest, FindsTheRecordsOfATarget) {
    Manifest m = ThreeBlocks();
    quonPatchManifest manifest;
    std::vector<uint8_t> data = m.bytes;
    ASSERT_EQ(manifest.SetData(data, m.key), 0);
    quonPatchRecord records[16];
    memset(records, 0, sizeof(records));
    records[0].extra = 77;
    ASSERT_EQ(manifest.FindRecords(records, 16, K(32).bytes), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(memcmp(records[i].baseKey, K(1000 + i).bytes, 16), 0);
        EXPECT_EQ(records[i].baseSize, 100u + i);
        EXPECT_EQ(records[i].baseESpec, nullptr);
        EXPECT_EQ(memcmp(records[i].patchKey, K(2000 + i).bytes, 16), 0);
        EXPECT_EQ(records[i].patchSize, 50u + i);
        EXPECT_EQ(records[i].patchEncodedSize, 50u + i);
        EXPECT_STREQ(records[i].patchESpec, "n");
        EXPECT_EQ(records[i].baseKeySize, 16);
        EXPECT_EQ(records[i].patchKeySize, 16);
    }
    EXPECT_EQ(records[0].extra, 77u);  // left as the caller set it

    EXPECT_EQ(manifest.FindRecords(records, 2, K(11).bytes), 2u);  // capacity 2 of 3
    EXPECT_EQ(manifest.FindRecords(records, 2, K(14).bytes), 2u);  // the block's last entry
    EXPECT_EQ(manifest.FindRecords(records, 2, K(12).bytes), 1u);
    // 17 is above block 0's last key, 14, and below block 1's first, 20: the table's range for
    // block 1 covers it, but no entry does.
    EXPECT_EQ(manifest.FindRecords(records, 16, K(17).bytes), 0u);  // between two blocks
    EXPECT_EQ(manifest.FindRecords(records, 16, K(9).bytes), 0u);
    EXPECT_EQ(manifest.FindRecords(records, 16, K(99).bytes), 0u);  // after the last block
    LogCapture log;
    // Target 23 lists 17 patches. Going over the limit yields no records at all, not the first 16,
    // although the array has room for those.
    EXPECT_EQ(manifest.FindRecords(records, 16, K(23).bytes), 0u);
    EXPECT_TRUE(log.Contains("Invalid patch manifest block. Too many records., using key: "));

    quonPatchManifest empty;
    EXPECT_EQ(empty.FindRecords(records, 16, K(31).bytes), 0u);
}

TEST(PatchManifest, ShortTargetKeysFindTheLastEntryOfABlock) {
    // With 9-byte target keys a block's last key is compared by its 9 bytes,
    // not as a zero-padded 16-byte key that every real key lies above.
    Manifest m = ThreeBlocks(9);
    quonPatchManifest manifest;
    std::vector<uint8_t> data = m.bytes;
    ASSERT_EQ(manifest.SetData(data, m.key), 0);
    quonPatchRecord records[16];
    // The table and the entries hold 9 bytes of this key, while the key passed in has 16, with
    // 0x11 in the rest.
    EXPECT_EQ(manifest.FindRecords(records, 16, K(14).bytes), 3u);
    EXPECT_EQ(manifest.FindRecords(records, 16, K(33).bytes), 1u);
}

TEST(PatchManifest, ScansForwardThroughTheBlocks) {
    Manifest m = ThreeBlocks();
    quonPatchManifest manifest;
    std::vector<uint8_t> data = m.bytes;
    ASSERT_EQ(manifest.SetData(data, m.key), 0);
    quonPatchManifestScanner* scanner = manifest.OpenScanner();
    ASSERT_NE(scanner, nullptr);
    quonPatchRecord records[16];
    // Ascending targets, some absent; the counts are the patches of each.
    const std::pair<uint32_t, uint32_t> steps[] = {{5, 0},  {11, 3}, {13, 2}, {14, 3}, {17, 0},
                                                   {21, 1}, {22, 2}, {31, 2}, {34, 2}, {40, 0}};
    // One scanner serves all steps, so the targets must ascend. The step from 22 to 31 passes
    // target 23, whose 17 patches must not fail a scan that does not ask for it.
    for (const auto& [target, expected] : steps) {
        SCOPED_TRACE(target);
        // A value that no step expects, so a count of 0 proves that ScanTo wrote it.
        uint32_t count = 99;
        ASSERT_EQ(manifest.ScanTo(scanner, K(target).bytes, 16, records, 16, &count), 0);
        EXPECT_EQ(count, expected);
        if (expected) {
            EXPECT_EQ(records[expected - 1].patchSize, 50u + expected - 1);
        }
    }
    manifest.CloseScanner(&scanner);
    EXPECT_EQ(scanner, nullptr);

    // An absent key leaves the scanner on the next larger entry; too many
    // records fail the step; a shorter key length compares fewer bytes.
    scanner = manifest.OpenScanner();
    uint32_t count = 0;
    quonKey between = K(12);
    between.bytes[15] = 0;  // just below target 12
    EXPECT_EQ(manifest.ScanTo(scanner, between.bytes, 16, records, 16, &count), 0);
    EXPECT_EQ(count, 0u);
    // The step before stopped in front of target 12, so the same scanner can still reach it; the
    // two bytes compared, 00 0C, are equal.
    EXPECT_EQ(manifest.ScanTo(scanner, between.bytes, 2, records, 16, &count), 0);
    EXPECT_EQ(count, 1u);  // target 12, by its first two bytes
    EXPECT_EQ(manifest.ScanTo(scanner, K(23).bytes, 16, records, 16, &count), 8);
    manifest.CloseScanner(&scanner);
}

TEST(PatchManifest, ScannersBelongToTheirManifest) {
    Manifest m = ThreeBlocks();
    quonPatchManifest a, b;
    // Both manifests get the same bytes and key, so the refusals below show that a scanner is tied
    // to the object that opened it, not to the content.
    std::vector<uint8_t> da = m.bytes, db = m.bytes;
    ASSERT_EQ(a.SetData(da, m.key), 0);
    ASSERT_EQ(b.SetData(db, m.key), 0);
    quonPatchManifestScanner* scanner = a.OpenScanner();
    quonPatchRecord records[4];
    uint32_t count = 5;
    LogCapture log;
    EXPECT_EQ(b.ScanTo(scanner, K(11).bytes, 16, records, 4, &count), 5);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(log.Contains("Scanner does not match patch manifest it was opened for."));
    log.Clear();
    b.CloseScanner(&scanner);
    EXPECT_NE(scanner, nullptr);  // left open
    EXPECT_TRUE(log.Contains("Scanner does not match patch manifest it was opened for."));
    EXPECT_EQ(a.ScanTo(nullptr, K(11).bytes, 16, records, 4, &count), 3);
    a.CloseScanner(&scanner);
    EXPECT_EQ(scanner, nullptr);
    a.CloseScanner(&scanner);  // nothing to close
}

TEST(PatchManifest, ADamagedBlockIsRemovedFromTheContainer) {
    // One pass breaks a block's content, the other its structure. With every byte set to 1, each
    // entry claims one patch and takes 64 bytes, so 64 entries fill the 4096 bytes exactly and no
    // zero count is met.
    for (bool corruptLength : {false, true}) {
        SCOPED_TRACE(corruptLength);
        Manifest m = ThreeBlocks();
        // The header still matches the key: only block 1 is damaged.
        if (corruptLength) {
            // No terminating entry within the block: the walk runs to its end.
            memset(m.bytes.data() + m.offsets[1], 1, 4096);
        } else {
            // Turns a byte of the first entry's key from 0x11 into 0x51. The counts stay intact,
            // so the walk reaches the terminator and only the hash gives the damage away.
            m.bytes[m.offsets[1] + 3] ^= 0x40;
        }
        RecordingContainer container;
        quonPatchManifest manifest(&container);
        std::vector<uint8_t> data = m.bytes;
        ASSERT_EQ(manifest.SetData(data, m.key), 0);
        LogCapture log;
        quonPatchRecord records[16];
        EXPECT_EQ(manifest.FindRecords(records, 16, K(21).bytes), 0u);
        EXPECT_TRUE(log.Contains(
            corruptLength ? "Invalid patch manifest block. Block data corrupted, using key: "
                          : "Invalid patch manifest block. Block hash mismatch, using key: "));
        // The span is the whole block with its padding, named by the manifest's key and the
        // block's file offset, so the rest of the stored file is not asked to go.
        ASSERT_EQ(container.removed.size(), 1u);
        EXPECT_EQ(std::get<0>(container.removed[0]), m.key);
        EXPECT_EQ(std::get<1>(container.removed[0]), m.offsets[1]);
        EXPECT_EQ(std::get<2>(container.removed[0]), 4096u);
        // The other blocks still answer; a scan stops at the damaged block.
        EXPECT_EQ(manifest.FindRecords(records, 16, K(31).bytes), 2u);
        quonPatchManifestScanner* scanner = manifest.OpenScanner();
        uint32_t count = 0;
        EXPECT_EQ(manifest.ScanTo(scanner, K(13).bytes, 16, records, 16, &count), 0);
        EXPECT_EQ(count, 2u);
        // A scan reports the damage as 8, whereas FindRecords above returned 0, the same as for an
        // absent target.
        EXPECT_EQ(manifest.ScanTo(scanner, K(22).bytes, 16, records, 16, &count), 8);
        manifest.CloseScanner(&scanner);
    }
    // The last block is limited by the end of the file; a failed removal is logged.
    Manifest m = ThreeBlocks();
    // Block 2 keeps 100 bytes, so it still starts inside the file and SetData accepts it. Its
    // first entry ends at byte 64 and the second needs 106 more, so no terminator is left.
    m.bytes.resize(m.offsets[2] + 100);
    m.bytes[m.offsets[2] + 2] ^= 1;
    RecordingContainer container;
    container.answer = QUON_RESULT_NOT_FOUND;
    quonPatchManifest manifest(&container);
    // Hands over m.bytes itself, which is empty afterwards; only m.offsets is used below.
    ASSERT_EQ(manifest.SetData(m.bytes, m.key), 0);
    LogCapture log;
    quonPatchRecord records[16];
    EXPECT_EQ(manifest.FindRecords(records, 16, K(31).bytes), 0u);
    ASSERT_EQ(container.removed.size(), 1u);
    EXPECT_EQ(std::get<2>(container.removed[0]), 100u);
    EXPECT_TRUE(log.Contains("Failed to remove patch manifest block of size 100 at offset " +
                             std::to_string(m.offsets[2]) + " from container, using key: "));
}

}  // namespace
