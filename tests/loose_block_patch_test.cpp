// A block-diff patch into a loose file whose blocks are partly not in its
// base: those come from the platform server as spans of the target's own
// encoded file, are decoded (and checked) and written beside the path.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_md5.h"
#include "quon/src/async_state/async_file_block_patch_state.h"
#include "quon/src/codec/encoding_header.h"
#include "quon/src/codec/file_encoder.h"
#include "quon/src/loose_file/loose_file_storage.h"
#include "tests/support/cdn_tree.h"

namespace {

namespace fs = std::filesystem;
using korvalen_testing::CdnTree;

// Used both for the build and for encoding the base below, so the two share 4096-byte block
// boundaries and can be compared block by block.
const char* const kSpec = "b:{4K*=z}";

// The 64 KiB target has sixteen 4096-byte blocks. An edited copy is encoded for its key and
// e-header and written at the install path, then one patch operation has to turn it back into the
// target. The checks cover both the resulting bytes and how little was fetched.
TEST(LooseBlockPatch, BlocksMissingFromTheBaseAreDownloaded) {
    tarn::log::LogCapture log;
    CdnTree t("loose_block_patch", {64u << 10}, kSpec);
    ASSERT_TRUE(t.ok);
    t.UseMemoryContainer();
    t.StartDownloads();
    t.LoadIndices();
    const make_build::File& target = t.build.files[0];
    const std::string content = t.contents["f00000"];

    // The base: the target with blocks 3, 4 and 11 edited, at the target's
    // path; its e-header is known to the instance.
    std::string base = content;
    // One changed byte is enough to make a whole block differ: block 3 is hit at offset 3 * 4096 +
    // 7 = 12295. XOR with a nonzero value always alters the byte, and the size stays the same.
    for (size_t block : {3u, 4u, 11u}) base[block * 4096 + 7] ^= 0x55;
    quonKey baseKey;
    quonFileEncoder encoder(reinterpret_cast<const uint8_t*>(base.data()), uint32_t(base.size()),
                            kSpec, kSpec + strlen(kSpec), nullptr, nullptr, false);
    uint8_t* encoded = nullptr;
    uint32_t encodedSize = 0;
    ASSERT_EQ(encoder.Encode(&encoded, &encodedSize, baseKey.bytes), 0);
    uint32_t baseHeaderSize = 0;
    quonEncodingHeader* baseHeader =
        quonEncodingHeaderCreate(baseKey.bytes, 16, encoded, encodedSize, &baseHeaderSize, nullptr);
    // The encoded bytes are needed only to build the header, so they can go before the header is
    // checked.
    quonGetTemporaryAllocator()->Free(encoded);
    ASSERT_NE(baseHeader, nullptr);
    quonEncodingHeaderCache::EntryRef ref;
    ASSERT_TRUE(t.instance->encodingHeaderCache.Insert(&ref, baseKey, baseHeader, nullptr));

    const std::string install = t.Root() + "/install";
    fs::create_directories(install);
    // The temporary stream closes at the end of this statement, so the base is on disk before the
    // storage is initialized.
    std::ofstream(install + "/file.bin", std::ios::binary) << base;
    quonLooseFileStorage storage;
    ASSERT_EQ(storage.Initialize(t.instance.get(), "prod", nullptr, install.c_str(),
                                 QUON_LOOSE_CONTAINERLESS, nullptr, nullptr),
              0);

    quonLooseFileRecord record;
    record.info = t.files[0];
    record.path = "file.bin";
    record.storageKey = target.cKey;
    record.hasPatch = true;
    record.patchSource = QUON_LOOSE_PATCH_INDEX_KEY_MAP;
    // The content key hashes the decoded base, while the encoded key comes from the encoder; the
    // record needs both.
    zcMD5(record.base.cKey, base.data(), uint32_t(base.size()));
    record.base.contentSize = uint32_t(base.size());
    memcpy(record.base.eKey, baseKey.bytes, 16);
    record.base.eKeyLength = 16;
    record.baseEHeaderSize = baseHeaderSize;
    record.baseLocation = QUON_PATCH_BASE_LOOSE_STORAGE;
    quonPatchIndexRecord patch{};
    memcpy(patch.firstKey, baseKey.bytes, 16);
    patch.value1 = baseHeaderSize;
    patch.keySize = 16;

    // Drops earlier requests, so that the ranged count at the end covers the patch alone.
    t.server->ClearLog();
    uint64_t op;
    zcRefPtr<quonAsyncFileBlockPatchState> keep;
    uint64_t downloaded = 0;
    {
        auto state = t.instance->registry.Launch<quonAsyncFileBlockPatchState>(nullptr, nullptr);
        op = state.object->opId;
        // This reference outlives the launch scope, so the runs can still be read after the
        // operation has finished.
        keep = zcRefPtr<quonAsyncFileBlockPatchState>(state.object);
        state.object->StartLoose(
            &storage, &record, patch, 64u << 20, nullptr,
            [](void* user, const quonFileTarget*, uint64_t, uint64_t, uint64_t bytes) {
                *static_cast<uint64_t*>(user) = bytes;
            },
            &downloaded, nullptr);
    }
    ASSERT_EQ(t.instance->registry.WaitForResult(nullptr, op), 0) << log.Last();
    std::ifstream in(install + "/file.bin", std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == content);

    // Two download runs (block 3 and 4 join), nothing else of the target.
    uint32_t downloads = 0;
    for (const quonBlockDiffRun& run : keep->Runs()) downloads += run.kind == 2;
    EXPECT_EQ(downloads, 2u);
    EXPECT_GT(downloaded, 0u);
    // Three of sixteen blocks are 3/16 of the content, under the quarter allowed here; fetching
    // the whole target would exceed it.
    EXPECT_LT(downloaded, target.eSize / 4);
    uint64_t ranged = 0;
    for (const auto& request : t.DataRequests()) ranged += !request.range.empty();
    EXPECT_GE(ranged, 2u);
    storage.Close();
}

}  // namespace
