/*
 * Tests the manifest reader and the manifest cache on files built in memory. Manifest::Build
 * writes a "QVFS" file from a list of entries, and the reader tests pass it through Parse and
 * compare the records that Files collects, or the log message of a refusal. The cache tests put
 * such files in a Store, whose Read stands in for the real file read, counts its calls and can be
 * told to fail or fall short. The last test reads through a memory container instead. Expected
 * numbers follow from the layout in Build, so a change there shifts the patched byte positions and
 * sizes in the tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_md5.h"
#include "quon/src/container/memory_container.h"
#include "quon/src/file_manifest/file_manifest_cache.h"
#include "quon/src/file_manifest/file_manifest_reader.h"
#include "quon/src/instance.h"
#include "quon/src/testing/codec_fixtures.h"

namespace {

using tarn::log::LogCapture;
using Bytes = std::vector<uint8_t>;

// Bytes 0 and 1 hold n in big-endian order and the rest hold the fill: K(3) is 00 03 33 33 and so
// on. The fill keeps the kinds of key apart: 0x33 for the E-keys in entries, 0x44 for C-keys and
// 0x77 for the manifests' own E-keys in a Store.
quonKey K(uint32_t n, uint8_t fill = 0x33) {
    quonKey k;
    memset(k.bytes, fill, 16);
    k.bytes[0] = static_cast<uint8_t>(n >> 8);
    k.bytes[1] = static_cast<uint8_t>(n);
    return k;
}

// Appends the low `bytes` bytes of v, highest first: PutBe(out, 258, 4) adds 00 00 01 02.
void PutBe(Bytes& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One entry of the container file table, with small numbers in place of keys; Build expands them
// with K and makes up the contents of the patches from their index.
struct Entry {
    uint32_t eKey;  // K(eKey)
    uint32_t eSize, cSize;
    uint32_t eSpec;  // offset in the e-spec table
    uint32_t cKey;   // K(cKey, 0x44)
    uint32_t patches;
};

// A "QVFS" file: header, a path table and a VFS table of filler, the CFT,
// then the e-spec table (flag bit 1 when `eSpecs` is not empty).
struct Manifest {
    // The E-key and patch key sizes in bytes; Build cuts the 16-byte keys from K down to them.
    uint8_t e = 16, p = 16;
    uint32_t flags = 0;
    std::string eSpecs;
    std::vector<Entry> entries;

    // Entries are serialised first, because the header needs the table's size and the e-spec
    // table's offset depends on it.
    Bytes Build() const {
        // Tests set bits 1 and 4 of the flags themselves; bit 2 comes from eSpecs, so the flag and
        // the table always agree.
        const uint32_t flagsOut = flags | (eSpecs.empty() ? 0 : 2);
        const uint32_t header = flagsOut & 2 ? 46 : 38;
        uint32_t width = 0;
        // Must match the reader's choice of offset width, or the entries would be read out of
        // step.
        if (flagsOut & 2) width = eSpecs.size() < 256 ? 1 : eSpecs.size() < 65536 ? 2 : 3;
        Bytes cft;
        for (const Entry& x : entries) {
            const quonKey ek = K(x.eKey);
            cft.insert(cft.end(), ek.bytes, ek.bytes + e);
            PutBe(cft, x.eSize, 4);
            if (width) PutBe(cft, x.eSpec, width);
            PutBe(cft, x.cSize, 4);
            if (flags & 1) {
                const quonKey ck = K(x.cKey, 0x44);
                cft.insert(cft.end(), ck.bytes, ck.bytes + 16);
            }
            if (flags & 4) {
                cft.push_back(static_cast<uint8_t>(x.patches));
                for (uint32_t i = 0; i < x.patches; ++i) {
                    // Base and patch keys count up from 500 and 600 and the sizes from 70 and 80,
                    // so a test can tell from a value which patch and which field it came from.
                    const quonKey base = K(500 + i), patch = K(600 + i);
                    cft.insert(cft.end(), base.bytes, base.bytes + e);
                    PutBe(cft, 70 + i, 4);
                    cft.insert(cft.end(), patch.bytes, patch.bytes + p);
                    PutBe(cft, 80 + i, 4);
                    // The trailing byte of a patch, which the reader steps over. With 16-byte keys
                    // a patch takes 16 + 4 + 16 + 4 + 1 = 41 bytes.
                    cft.push_back(0xEE);
                }
            }
        }
        Bytes out = {'Q', 'V', 'F', 'S', 1, static_cast<uint8_t>(header), e, p};
        PutBe(out, flagsOut, 4);
        // The path table takes 3 bytes and the VFS table 5, so the entries start 8 bytes behind
        // the header: at 46 without e-specs, at 54 with them.
        const uint32_t path = header, vfs = path + 3, cftAt = vfs + 5;
        const uint32_t eSpecAt = cftAt + static_cast<uint32_t>(cft.size());
        for (uint32_t v : {path, 3u, vfs, 5u, cftAt, static_cast<uint32_t>(cft.size())})
            PutBe(out, v, 4);
        // The maximum path depth, which the walking test expects back as 7.
        PutBe(out, 7, 2);
        if (flagsOut & 2) {
            PutBe(out, eSpecAt, 4);
            PutBe(out, eSpecs.size(), 4);
        }
        out.insert(out.end(), 8, 0xAB);  // path and VFS tables
        out.insert(out.end(), cft.begin(), cft.end());
        out.insert(out.end(), eSpecs.begin(), eSpecs.end());
        return out;
    }
};

// The length is passed because the text contains NULs; without it the string would end after the
// first 9 characters.
const std::string kESpecs("b:256K*=z\0n\0\0", 13);  // "b:256K*=z" at 0, "n" at 10, "" at 12

// Copies the bytes behind a new reader, as a real caller does, and reports the verdict through
// `accepted`. The reader is returned even after a refusal, so tests can check that it holds no
// data.
zcRefPtr<quonFileManifestReader> Parse(const Bytes& bytes, bool* accepted) {
    uint8_t* area = nullptr;
    auto reader = zcRefPtr<quonFileManifestReader>::Adopt(
        quonFileManifestReader::Create(static_cast<uint32_t>(bytes.size()), &area));
    // The data pointer of an empty vector may be null, which memcpy must not be given.
    if (!bytes.empty()) memcpy(area, bytes.data(), bytes.size());
    *accepted = reader->ParseHeader(area, bytes.size());
    return reader;
}

// Collects the records in table order. Their eSpec and patches pointers lead into the reader's
// block, so the reader must outlive the result.
std::vector<quonFileInfo> Files(const quonFileManifestReader& reader) {
    std::vector<quonFileInfo> files;
    reader.ForEachFile(
        [](void* out, const quonFileInfo& f) {
            static_cast<std::vector<quonFileInfo>*>(out)->push_back(f);
            return true;
        },
        &files);
    return files;
}

// Each refusal is checked by its exact message, so a file must fail at the intended check and pass
// the ones before it.
TEST(FileManifestReader, ChecksTheHeaderAndTables) {
    Manifest plain;
    const Bytes minimal = plain.Build();
    ASSERT_EQ(minimal.size(), 46u);  // 38 of header and 8 of filler tables
    {
        LogCapture log;
        bool ok = false;
        // The header alone is long enough, but the path table would end at 38 + 3 = 41.
        auto reader = Parse(Bytes(minimal.begin(), minimal.begin() + 38), &ok);
        EXPECT_FALSE(ok);  // its tables lie past 38 bytes
        Bytes bare(minimal.begin(), minimal.begin() + 38);
        // Bytes 12 to 35 are the six offsets and sizes of the path, VFS and container file tables;
        // as zeros they make each table end at 0.
        for (int i = 12; i < 36; ++i) bare[i] = 0;  // every table empty at offset 0
        reader = Parse(bare, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(log.Last(),
                  "File manifest is missing encoding specifiers. Reads of block encoded files may "
                  "be slower, and non-block encoded files will fail to load.");
        EXPECT_EQ(log.Lines().back().severity, 3u);
        EXPECT_TRUE(Files(*reader).empty());
    }
    Manifest withESpecs;
    withESpecs.eSpecs = kESpecs;
    withESpecs.entries = {{1, 10, 20, 0, 0, 0}};
    // 92 bytes long: 46 of header, 8 of filler, one entry of 16 + 4 + 1 + 4 = 25, and 13 of
    // e-specs.
    const Bytes good = withESpecs.Build();
    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    };
    // Takes the file by value, so each case changes its own copy.
    auto changed = [](Bytes b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    Bytes noNul = good;
    noNul.back() = 'x';
    Bytes badOffset = good;
    // Byte 74: behind the header and filler comes the entry's 16-byte E-key, then 4 bytes of
    // encoded size. 13 is the smallest offset that must be refused.
    badOffset[46 + 8 + 16 + 4] = 13;  // the entry's e-spec offset, past the 13-byte table
    Manifest cut = withESpecs;
    cut.flags = 4;
    Bytes cutEntry = cut.Build();
    // Byte 79, the patch count that ends the entry. A count of 1 makes the entry 26 + 41 = 67
    // bytes long, in a table of 26.
    cutEntry[46 + 8 + 16 + 4 + 1 + 4] = 1;  // one patch that the CFT does not hold
    const Case cases[] = {
        {"37 bytes", Bytes(minimal.begin(), minimal.begin() + 37),
         "Detected truncated file manifest. Only got 37 bytes, but minimum header size is 38 "
         "bytes."},
        {"magic", changed(minimal, 3, 'X'), "Invalid magic string in file manifest."},
        {"version", changed(minimal, 4, 2),
         "Unsupported file manifest version: 2. This client only supports non-zero versions <= 1"},
        {"E-key size", changed(minimal, 6, 17),
         "Invalid key size in file manifest. E-Key size: 17 Patch key size: 16"},
        {"e-spec header", Bytes(good.begin(), good.begin() + 45),
         "Detected truncated file manifest. Only got 45 bytes, but minimum header size is 46 "
         "bytes."},
        {"tables", Bytes(good.begin(), good.end() - 1),
         "Detected truncated file manifest. Only got 91 bytes, but its tables need 92 bytes."},
        {"e-spec table end", noNul, "Invalid e-spec table in file manifest."},
        {"e-spec offset", badOffset, "Invalid e-spec offset in file manifest: 13"},
        {"CFT entry", cutEntry,
         "Invalid container file table in file manifest. The entry at 0 runs past the table's "
         "end."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Starts as true, so that the refusal has to come from ParseHeader.
        bool ok = true;
        auto reader = Parse(c.file, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(log.Last(), c.message);
        // A refused reader must look empty, whichever check turned it down.
        EXPECT_EQ(reader->Data(), nullptr);
        EXPECT_TRUE(Files(*reader).empty());
    }
    bool ok = false;
    // The unchanged file passes, which shows that the cases above fail because of their single
    // changes.
    Parse(good, &ok);
    EXPECT_TRUE(ok);
}

// The entries differ in patch count, so they differ in length: 42 fixed bytes plus 41 for each
// patch give 124, 42 and 329. A wrong size for one entry would spoil the fields of the next.
TEST(FileManifestReader, WalksTheContainerFileTable) {
    Manifest m;
    m.flags = 1 | 4;
    m.eSpecs = kESpecs;
    m.entries = {{1, 10, 20, 10, 7, 2}, {2, 11, 21, 12, 8, 0}, {3, 12, 22, 0, 9, 7}};
    const Bytes bytes = m.Build();
    bool ok = false;
    auto reader = Parse(bytes, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(reader->ESpecOffsetWidth(), 1);
    EXPECT_EQ(reader->MaxPathDepth(), 7);
    EXPECT_EQ(reader->PathTableSize(), 3u);
    EXPECT_EQ(reader->VfsTableSize(), 5u);
    const std::vector<quonFileInfo> files = Files(*reader);
    ASSERT_EQ(files.size(), 3u);
    // The strings at offsets 10, 12 and 0 of kESpecs, in the order of the entries.
    const char* const eSpecs[] = {"n", "", "b:256K*=z"};
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(memcmp(files[i].eKey, K(1 + i).bytes, 16), 0);
        EXPECT_EQ(files[i].encodedSize, 10 + i);
        EXPECT_EQ(files[i].contentSize, 20 + i);
        EXPECT_EQ(memcmp(files[i].cKey, K(7 + i, 0x44).bytes, 16), 0);
        EXPECT_STREQ(files[i].eSpec, eSpecs[i]);
        EXPECT_EQ(files[i].eKeyLength, 16);
        EXPECT_EQ(files[i].patchCount, m.entries[i].patches);
    }

    quonPatchRecord records[8];
    // A pattern other than zero shows both whether a record was left alone and whether the
    // unsupplied fields were cleared.
    memset(records, 0x5C, sizeof(records));
    // Seven patches do not fit a capacity of 5, so the count comes back and the records keep their
    // pattern.
    EXPECT_EQ(reader->GetPatchRecords(records, 5, files[2].patches), 7u);
    EXPECT_EQ(records[0].baseSize, 0x5C5C5C5Cu);  // nothing written
    EXPECT_EQ(reader->GetPatchRecords(records, 8, files[2].patches), 7u);
    for (uint32_t i = 0; i < 7; ++i) {
        EXPECT_EQ(memcmp(records[i].baseKey, K(500 + i).bytes, 16), 0);
        EXPECT_EQ(records[i].baseSize, 70 + i);
        EXPECT_EQ(records[i].baseESpec, nullptr);
        EXPECT_EQ(records[i].extra, 0u);
        EXPECT_EQ(memcmp(records[i].patchKey, K(600 + i).bytes, 16), 0);
        EXPECT_EQ(records[i].patchSize, 80 + i);
        EXPECT_EQ(records[i].patchEncodedSize, 80 + i);
        EXPECT_STREQ(records[i].patchESpec, "n");
    }
    EXPECT_EQ(reader->GetPatchRecords(records, 8, files[1].patches), 0u);  // no patches
    EXPECT_EQ(reader->GetPatchRecords(records, 8, nullptr), 0u);
    // The byte is 1 and not 0, so a reader that took it for a patch count would not return 0 by
    // chance.
    const uint8_t elsewhere[1] = {1};
    EXPECT_EQ(reader->GetPatchRecords(records, 8, elsewhere), 0u);

    // Without patches in the manifest there is no patch list.
    Manifest plain = m;
    // With bit 4 gone, Build leaves out the count bytes as well. The list passed below belongs to
    // the first reader, and the second one must turn it down.
    plain.flags = 1;
    auto second = Parse(plain.Build(), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(Files(*second)[2].patches, nullptr);
    EXPECT_EQ(second->GetPatchRecords(records, 8, files[2].patches), 0u);
}

// Takes a size on each side of the one-byte limit and the first size that needs three. At 256 the
// largest offset, 255, would still fit one byte, but the width goes by the size, so two are used.
TEST(FileManifestReader, ESpecOffsetWidthFollowsTheTableSize) {
    for (auto [size, width] : {std::pair{255u, 1}, {256u, 2}, {65536u, 3}}) {
        SCOPED_TRACE(size);
        Manifest m;
        // The table is size - 2 letters and two NULs: offset 0 gives a string of size - 2
        // characters, and the last offset, size - 1, gives an empty one.
        m.eSpecs = std::string(size - 2, 'z') + std::string("\0\0", 2);
        m.entries = {{1, 10, 20, size - 1, 0, 0}, {2, 10, 20, 0, 0, 0}};
        bool ok = false;
        auto reader = Parse(m.Build(), &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(reader->ESpecOffsetWidth(), width);
        const auto files = Files(*reader);
        ASSERT_EQ(files.size(), 2u);
        EXPECT_STREQ(files[0].eSpec, "");
        EXPECT_EQ(strlen(files[1].eSpec), size - 2);
    }
}

// Files by E-key, for the cache's reads.
struct Store {
    // Keyed by all 16 E-key bytes held in a string, which may contain NULs.
    std::map<std::string, Bytes> files;
    int reads = 0;
    quonResult fail = 0;
    // Counts as 1 in the subtraction in Read, so a short read delivers one byte too few and still
    // reports success.
    bool shortRead = false;
    static quonResult Read(void* user, const quonFileInfo& file, uint8_t* destination,
                           uint32_t size, uint32_t* delivered) {
        Store& s = *static_cast<Store*>(user);
        ++s.reads;
        // Returns before `delivered` is written, so a caller must look at the result first.
        if (s.fail) return s.fail;
        const Bytes& b = s.files.at(std::string(reinterpret_cast<const char*>(file.eKey), 16));
        *delivered = std::min<uint32_t>(size, static_cast<uint32_t>(b.size())) - s.shortRead;
        memcpy(destination, b.data(), *delivered);
        return 0;
    }
    // Stores the bytes and returns the record with which to ask for them. Of the sizes only
    // contentSize is set, since Read hands out the bytes as they are, without decoding.
    quonFileInfo Add(uint32_t eKey, const Bytes& bytes) {
        quonFileInfo f{};
        memcpy(f.eKey, K(eKey, 0x77).bytes, 16);
        f.contentSize = static_cast<uint32_t>(bytes.size());
        f.eKeyLength = 16;
        files[std::string(reinterpret_cast<const char*>(f.eKey), 16)] = bytes;
        return f;
    }
};

// The second half checks that a failed read, a short read and a refused header each give their own
// result and leave nothing in the cache.
TEST(FileManifestCache, ReadsEachManifestOnceAndKeepsTheFirstCopy) {
    Manifest m;
    m.entries = {{1, 10, 20, 0, 0, 0}};
    Store store;
    const quonFileInfo file = store.Add(1, m.Build());
    quonFileManifestCache cache(nullptr, nullptr, Store::Read, &store);
    zcRefPtr<quonFileManifestReader> first, second;
    ASSERT_EQ(cache.ReadManifest(file, &first), 0);
    ASSERT_EQ(cache.ReadManifest(file, &second), 0);
    // Both calls must return the same object, not two equal ones.
    EXPECT_EQ(first.Get(), second.Get());
    EXPECT_EQ(store.reads, 1);
    EXPECT_EQ(cache.CachedCount(), 1u);

    struct Case {
        quonResult fail;
        bool shortRead;
        const char* bytes;
        quonResult result;
    };
    const Case cases[] = {
        {QUON_RESULT_NOT_AVAILABLE, false, nullptr, 7},
        {0, true, nullptr, 14},
        {0, false, "XVFS", 3},  // a refused header
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        Store bad;
        Bytes bytes = m.Build();
        // Overwrites the magic, so the read succeeds and the header check refuses the file.
        if (c.bytes) memcpy(bytes.data(), c.bytes, 4);
        const quonFileInfo f = bad.Add(2, bytes);
        bad.fail = c.fail;
        bad.shortRead = c.shortRead;
        quonFileManifestCache other(nullptr, nullptr, Store::Read, &bad);
        LogCapture log;
        zcRefPtr<quonFileManifestReader> reader;
        EXPECT_EQ(other.ReadManifest(f, &reader), c.result);
        EXPECT_FALSE(reader);
        EXPECT_EQ(other.CachedCount(), 0u);
        // The read-failure message is expected for the failed and the short read; the refused
        // header is checked by its result alone.
        if (c.result != 3) {
            // Finding the text at position 0 means the log line starts with it. The digits are
            // K(2, 0x77) in hex: 0002, then fourteen times 77.
            EXPECT_EQ(log.Last().rfind("Failed to read file manifest: 0002777777777777777777777777"
                                       "7777. Error (",
                                       0),
                      0u)
                << log.Last();
        }
    }
}

// A one-entry encoding table: E-key K(eKey) with e-spec "z".
Bytes EncodingTable(uint32_t eKey) {
    // The E-key is the one to be looked up; the C-key 9999 occurs in none of the manifests, so it
    // cannot be mistaken for one of their files.
    const quonKey e = K(eKey), c = K(9999);
    Bytes out = {'E', 'N', 1, 16, 16, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 2, 'z', 0};
    out.insert(out.end(), c.bytes, c.bytes + 16);
    out.insert(out.end(), 16, 0);
    Bytes page = {1, 0, 0, 0, 0, 1};
    page.insert(page.end(), c.bytes, c.bytes + 16);
    page.insert(page.end(), e.bytes, e.bytes + 16);
    // Both pages are filled up with zeros to 1024 bytes, and each has its first key and 16 more
    // bytes in front of it.
    page.resize(1024, 0);
    out.insert(out.end(), page.begin(), page.end());
    out.insert(out.end(), e.bytes, e.bytes + 16);
    out.insert(out.end(), 16, 0);
    page.assign(e.bytes, e.bytes + 16);
    PutBe(page, 0, 4);
    PutBe(page, 5, 5);
    PutBe(page, 0xFFFFFFFF, 4);
    page.resize(1024, 0);
    out.insert(out.end(), page.begin(), page.end());
    return out;
}

// Covers a lookup by E-key and by C-key, the completion of an empty e-spec, the patch lookup
// through the cache, and the failure of a whole resolution.
TEST(FileManifestCache, ResolvesKeysAcrossTheBuildsManifests) {
    // Two manifests with 9-byte E-keys; E-key 3 is in both (the last one walked
    // wins); the e-spec of E-key 2 comes from the encoding table.
    Manifest a, b;
    // The cut keys still differ, because K puts the number in the first two bytes.
    a.e = b.e = 9;
    a.flags = b.flags = 1 | 4;
    a.eSpecs = b.eSpecs = kESpecs;
    a.entries = {{1, 10, 20, 10, 1, 1}, {2, 11, 21, 12, 2, 0}, {3, 12, 22, 0, 3, 0}};
    b.entries = {{3, 13, 23, 10, 3, 0}, {4, 14, 24, 10, 4, 0}};
    Store store;
    quonBuildConfig config;
    // Lists both manifests in the build configuration under their E-keys, which is how the cache
    // learns of them.
    for (auto [n, manifest] : {std::pair{1u, &a}, {2u, &b}}) {
        const quonFileInfo f = store.Add(n, manifest->Build());
        quonConfigKeyEntry entry;
        memcpy(entry.encodingKey.bytes, f.eKey, 16);
        entry.contentSize = entry.encodingSize = f.contentSize;
        ASSERT_TRUE(config.fileManifests.PushBack(std::move(entry)));
    }
    // The root has no entries. It matters here for its E-key size of 9, which limits how much of
    // an asked E-key counts.
    Manifest root;
    root.e = 9;
    const quonFileInfo rootFile = store.Add(9, root.Build());
    const Bytes tableBytes = EncodingTable(2);
    quonEncodingTable table;
    ASSERT_EQ(table.Load(tableBytes.data(), tableBytes.size()), 0);
    quonFileManifestCache cache(&config, &table, Store::Read, &store);
    zcRefPtr<quonFileManifestReader> rootReader;
    // The first of the three reads counted below.
    ASSERT_EQ(cache.ReadManifest(rootFile, &rootReader), 0);
    ASSERT_EQ(cache.AddReader(rootFile.eKey, rootReader), 0);

    // By E-key, 16 bytes asked but 9 significant (the root's E-key size).
    std::vector<quonKey> keys = {K(3), K(2), K(1), K(5), K(4)};
    keys[0].bytes[12] ^= 0xFF;  // beyond the 9 bytes: still E-key 3
    std::vector<quonFileManifestMeta> metas(keys.size());
    // Bit 0 is set beforehand, so a key that is not found must clear it; the bits of 0xF0 show
    // that the others are left as they were.
    for (auto& meta : metas) meta.flags = 0xF0 | 1;
    ASSERT_EQ(cache.ReadManifests(keys[0].bytes, 5, 16, metas.data(), true), 0);
    // One read for the root and one for each of the two manifests.
    EXPECT_EQ(store.reads, 3);
    EXPECT_EQ(metas[0].flags, 0xF1u);
    // The first manifest gives 12 for this key and the second 13.
    EXPECT_EQ(metas[0].info.encodedSize, 13u);  // from the second manifest
    EXPECT_STREQ(metas[0].info.eSpec, "n");
    EXPECT_EQ(metas[1].info.contentSize, 21u);
    EXPECT_STREQ(metas[1].info.eSpec, "z");  // empty in the manifest: from the table
    EXPECT_EQ(metas[2].info.patchCount, 1);
    quonPatchRecord records[2];
    // The cache has to find the manifest that holds this list; the caller passes nothing but the
    // pointer.
    EXPECT_EQ(cache.GetPatchRecords(records, 2, metas[2].info.patches), 1u);
    EXPECT_EQ(records[0].baseKeySize, 9);
    EXPECT_EQ(memcmp(records[0].baseKey, K(500).bytes, 9), 0);
    // The key has 9 bytes, so the byte after them comes from the zeroed record.
    EXPECT_EQ(records[0].baseKey[9], 0);
    EXPECT_EQ(metas[3].flags, 0xF0u);  // not found: bit 0 cleared
    EXPECT_EQ(metas[4].info.encodedSize, 14u);
    EXPECT_EQ(metas[4].info.eKeyLength, 9);

    // By C-key: the whole 16 bytes.
    std::vector<quonKey> cKeys = {K(4, 0x44), K(1, 0x44), K(6, 0x44)};
    std::vector<quonFileManifestMeta> byC(3);
    ASSERT_EQ(cache.ReadManifests(cKeys[0].bytes, 3, 16, byC.data(), false), 0);
    EXPECT_EQ(store.reads, 3);  // every manifest came from the cache
    EXPECT_EQ(byC[0].info.contentSize, 24u);
    EXPECT_EQ(byC[1].info.contentSize, 20u);
    EXPECT_EQ(byC[2].flags, 0u);

    // A manifest that cannot be read fails the whole resolution.
    cache.Clear();
    EXPECT_FALSE(cache.Root());
    store.fail = QUON_RESULT_CDN_HOSTS_EXHAUSTED;
    LogCapture log;
    EXPECT_EQ(cache.ReadManifests(cKeys[0].bytes, 3, 16, byC.data(), false), 17);
    // The list belonged to a manifest that the cache no longer has, so it matches none and the
    // count is 0.
    EXPECT_EQ(cache.GetPatchRecords(records, 2, metas[2].info.patches), 0u);
}

// Runs the cache over an instance whose container holds the manifest in encoded form, so decoding
// is part of the path under test.
TEST(FileManifestCache, ReadsThroughTheImmediateRead) {
    Manifest m;
    m.entries = {{1, 10, 20, 0, 0, 0}, {2, 11, 21, 0, 0, 0}};
    const Bytes bytes = m.Build();
    const quon_testing::EncodedFile encoded = quon_testing::Encode(bytes, "b:256K*=z");
    ASSERT_EQ(encoded.result, 0);
    quonInstance instance;
    void* block = quonGetPersistentAllocator()->Allocate(sizeof(quonMemoryContainer), 16);
    instance.mainContainer = new (block) quonMemoryContainer();
    quonKey key;
    memcpy(key.bytes, encoded.eKey, 16);
    ASSERT_EQ(instance.mainContainer->ReserveAndWrite(&key, encoded.bytes.data(),
                                                      uint32_t(encoded.bytes.size())),
              0);
    quonFileInfo file{};
    memcpy(file.eKey, encoded.eKey, 16);
    file.contentSize = uint32_t(bytes.size());
    file.encodedSize = uint32_t(encoded.bytes.size());
    // The e-spec with which the bytes were encoded above.
    file.eSpec = "b:256K*=z";
    file.eKeyLength = 16;
    quonFileManifestCache cache(nullptr, nullptr, quonFileManifestCache::ReadImmediately,
                                &instance);
    zcRefPtr<quonFileManifestReader> reader;
    ASSERT_EQ(cache.ReadManifest(file, &reader), 0);
    // Two entries show that the decoded bytes came through as a manifest that parses.
    EXPECT_EQ(Files(*reader).size(), 2u);
    // Changing one bit gives a key that is neither in the container nor in the cache, so the call
    // cannot be answered from the earlier read.
    file.eKey[0] ^= 1;  // not stored
    LogCapture log;
    EXPECT_EQ(cache.ReadManifest(file, &reader), 7);
    EXPECT_TRUE(log.Contains("Failed to read file manifest: "));
}

}  // namespace
