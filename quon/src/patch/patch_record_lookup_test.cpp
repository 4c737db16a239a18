#include "quon/src/patch/patch_record_lookup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_md5.h"
#include "quon/src/file_manifest/file_manifest_cache.h"
#include "quon/src/testing/container_fixtures.h"
#include "quon/src/testing/patch_fixtures.h"

namespace {

using quon_testing::TestInstance;
using tarn::log::LogCapture;
using Bytes = std::vector<uint8_t>;

quonKey K(uint32_t n) {
    return quon_testing::PatchTestKey(n);
}
void Put(Bytes& out, uint64_t v, int bytes) {
    quon_testing::PutInteger(out, v, bytes);
}
void PutKey(Bytes& out, uint32_t n) {
    quon_testing::PutTestKey(out, n);
}

// Bases of one target: base key numbers, in order.
using Bases = std::vector<uint32_t>;

// A one-block "PA" patch manifest of targets in key order; its key is the
// MD5 of the header.
Bytes PatchManifest(const std::vector<std::pair<uint32_t, Bases>>& targets, quonKey* key) {
    Bytes block;
    for (const auto& [target, bases] : targets) {
        block.push_back(static_cast<uint8_t>(bases.size()));
        PutKey(block, target);
        Put(block, 999, 5);
        for (uint32_t base : bases) {
            PutKey(block, base);
            Put(block, base, 5);
            PutKey(block, base + 1);
            Put(block, 40, 4);
            block.push_back(0xEE);
        }
    }
    block.push_back(0);
    Bytes out = {'P', 'A', 1, 16, 16, 16, 12, 0, 1, 0};
    PutKey(out, targets.back().first);
    uint8_t md5[16];
    zcMD5(md5, block.data(), static_cast<uint32_t>(block.size()));
    out.insert(out.end(), md5, md5 + 16);
    Put(out, 46, 4);
    zcMD5(key->bytes, out.data(), 46);
    block.resize(4096, 0);
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

// A "QVFS" file manifest with patch lists: one file per entry.
Bytes FileManifest(const std::vector<Bases>& files) {
    Bytes cft;
    uint32_t n = 0;
    for (const Bases& bases : files) {
        PutKey(cft, 700 + n++);
        Put(cft, 50, 4);
        Put(cft, 60, 4);
        cft.push_back(static_cast<uint8_t>(bases.size()));
        for (uint32_t base : bases) {
            PutKey(cft, base);
            Put(cft, 70, 4);
            PutKey(cft, base + 1);
            Put(cft, 80, 4);
            cft.push_back(0xEE);
        }
    }
    Bytes out = {'Q', 'V', 'F', 'S', 1, 38, 16, 16};
    Put(out, 4, 4);  // patch lists
    for (uint32_t v : {38u, 3u, 41u, 5u, 46u, static_cast<uint32_t>(cft.size())}) Put(out, v, 4);
    Put(out, 7, 2);
    out.insert(out.end(), 8, 0xAB);
    out.insert(out.end(), cft.begin(), cft.end());
    return out;
}

struct Lookup : TestInstance {
    quonBuildConfig buildConfig;
    quonFileManifestCache cache{&buildConfig, nullptr, nullptr, nullptr};
    std::vector<const uint8_t*> patchLists;  // of each file of the file manifest

    Lookup() { instance.fileManifestCache = &cache; }

    void Hold(uint32_t base) {
        const quonKey k = K(base);
        ASSERT_EQ(container->ReserveAndWrite(&k, "b", 1), 0);
    }
    void SetIndex(const std::vector<std::pair<uint32_t, uint32_t>>& targetBase) {
        const Bytes bytes = quon_testing::PatchIndexFile(targetBase);
        ASSERT_EQ(instance.patchIndex.Parse(bytes.data(), bytes.size(), false), 0);
    }
    void SetManifest(const std::vector<std::pair<uint32_t, Bases>>& targets) {
        quonKey key;
        Bytes bytes = PatchManifest(targets, &key);
        ASSERT_EQ(instance.patchManifest.SetData(bytes, key), 0);
    }
    void AddConfig(uint32_t target, const Bases& bases) {
        quonPatchConfigEntry entry;
        entry.contentKey = K(target);
        for (uint32_t base : bases) {
            quonPatchRecord r{};
            memcpy(r.baseKey, K(base).bytes, 16);
            r.baseKeySize = 16;
            r.baseSize = base;
            ASSERT_TRUE(entry.records.PushBack(r));
        }
        ASSERT_TRUE(instance.patchConfig.entries.PushBack(std::move(entry)));
    }
    void SetFileManifest(const std::vector<Bases>& files) {
        const Bytes bytes = FileManifest(files);
        uint8_t* area = nullptr;
        auto reader = zcRefPtr<quonFileManifestReader>::Adopt(
            quonFileManifestReader::Create(static_cast<uint32_t>(bytes.size()), &area));
        memcpy(area, bytes.data(), bytes.size());
        ASSERT_TRUE(reader->ParseHeader(area, bytes.size()));
        reader->ForEachFile(
            [](void* self, const quonFileInfo& f) {
                static_cast<Lookup*>(self)->patchLists.push_back(f.patches);
                return true;
            },
            this);
        ASSERT_EQ(cache.AddReader(K(900).bytes, reader), 0);
    }

    // The base of the record found for the target, 0 for none.
    uint32_t Find(uint32_t target, int manifestFile = -1,
                  quonPatchManifestScanner** scanner = nullptr) {
        quonPatchLookupRequest request;
        request.contentKey = K(target);
        request.targetKey = K(target);
        if (manifestFile >= 0) {
            request.fromFileManifest = true;
            request.manifestPatches = patchLists.at(manifestFile);
        }
        quonPatchRecord out;
        memset(&out, 0xA5, sizeof(out));
        if (!quonLocatePatchRecord(&instance, request, &out, scanner)) {
            EXPECT_EQ(out.baseKey[0], 0xA5);  // untouched
            return 0;
        }
        return static_cast<uint32_t>(out.baseKey[0]) << 8 | out.baseKey[1];
    }
};

TEST(PatchRecordLookup, TakesTheFirstSourceWithCandidatesAndTheFirstResidentBase) {
    Lookup t;
    t.SetIndex({{10, 100}, {11, 110}});
    t.SetManifest({{10, {101, 102}}, {12, {121, 122, 123, 124, 125, 126}}, {13, {131}}});
    t.AddConfig(10, {103});
    t.AddConfig(13, {132});
    t.AddConfig(14, {141, 142});
    t.AddConfig(14, {143});  // a second entry of the same file is never read
    t.AddConfig(15, {151, 152, 153, 154, 155, 156});
    t.SetFileManifest({{160, 161}, {170, 171, 172, 173, 174, 175}});
    for (uint32_t base : {110, 102, 126, 132, 142, 143, 156, 161, 175}) t.Hold(base);

    EXPECT_EQ(t.Find(11), 110u);  // the patch index
    EXPECT_EQ(t.Find(10), 102u);  // its base missing: the manifest's second record
    t.Hold(100);
    EXPECT_EQ(t.Find(10), 100u);
    EXPECT_EQ(t.Find(12), 0u);    // the sixth record is never considered
    EXPECT_EQ(t.Find(13), 0u);    // the manifest had a candidate: the configuration is not asked
    EXPECT_EQ(t.Find(14), 142u);  // nothing in the manifest: the configuration
    EXPECT_EQ(t.Find(15), 0u);    // its first five records only
    t.Hold(125);
    t.Hold(155);
    EXPECT_EQ(t.Find(12), 125u);
    EXPECT_EQ(t.Find(15), 155u);
    t.Hold(141);
    EXPECT_EQ(t.Find(14), 141u);
    EXPECT_EQ(t.Find(99), 0u);  // no source knows it

    // Files of a file manifest: their own list, never the patch manifest.
    EXPECT_EQ(t.Find(10, 0), 100u);  // the patch index still comes first
    EXPECT_EQ(t.Find(12, 0), 161u);
    EXPECT_EQ(t.Find(14, 1), 0u);  // six patches: none considered, not even the configuration's
    t.patchLists[0] = nullptr;     // an entry no cached manifest holds
    EXPECT_EQ(t.Find(14, 0), 141u);
}

TEST(PatchRecordLookup, ScansForwardAndClosesAFailedScanner) {
    Lookup t;
    t.SetManifest({{10, {101}}, {20, {201}}, {30, {301}}});
    t.AddConfig(30, {302});
    for (uint32_t base : {101, 201, 301, 302}) t.Hold(base);
    quonPatchManifestScanner* scanner = t.instance.patchManifest.OpenScanner();
    ASSERT_NE(scanner, nullptr);
    EXPECT_EQ(t.Find(10, -1, &scanner), 101u);
    EXPECT_EQ(t.Find(30, -1, &scanner), 301u);
    EXPECT_EQ(t.Find(20, -1, &scanner), 0u);  // behind the scanner: nothing, no configuration entry
    t.instance.patchManifest.CloseScanner(&scanner);

    // A block that fails its check fails the scan: logged, the scanner
    // closed, and the answer comes from the configuration.
    quonKey key;
    Bytes bytes = PatchManifest({{10, {101}}, {30, {301}}}, &key);
    bytes[60] ^= 0xFF;
    ASSERT_EQ(t.instance.patchManifest.SetData(bytes, key), 0);
    scanner = t.instance.patchManifest.OpenScanner();
    LogCapture log;
    EXPECT_EQ(t.Find(30, -1, &scanner), 302u);
    EXPECT_EQ(scanner, nullptr);
    EXPECT_TRUE(log.Contains("Failed to locate patch record using scanner. Error(8) : "));
}

}  // namespace
