/*
 * Runs loose file extractions end to end, once for each of the three storage modes. Stored()
 * encodes content and puts it into a scripted main container, Extract() launches the state and
 * waits for its result, and Installed() reads back what landed in the install directory. The tests
 * then compare those bytes and check which containers still hold the file. The fixture's storage
 * mode and the storage keys in the records both follow GetParam(), so the two have to agree.
 */
#include "quon/src/async_state/async_loose_file_extract_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_md5.h"
#include "platform/test_root.h"
#include "quon/src/instance.h"
#include "quon/src/loose_file/loose_file_storage.h"
#include "quon/src/testing/codec_fixtures.h"
#include "quon/src/testing/container_fixtures.h"
#include "wyx/src/wyx.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty vector, so comparing it with non-empty content fails
// the test without a separate existence check.
std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

class LooseExtract : public ::testing::TestWithParam<uint8_t> {
protected:
    // The order matters: the I/O context, the scheduler and the main container are in place on the
    // instance before the storage is initialized with it.
    void SetUp() override {
        const std::string storageDir = root_.str() + "/storage";
        install_ = root_.str() + "/install";
        fs::create_directories(storageDir);
        instance_.storageDirectory.Assign(storageDir.c_str());
        instance_.buildConfig.clientVersion = quonVersion{3, 0, 0};
        wyxInstanceParams io;
        io_.context = wyxCreate(&io, nullptr);
        ASSERT_NE(io_.context, nullptr);
        instance_.ioContext = io_.context;
        ASSERT_EQ(instance_.CreateDefaultScheduler(1, 0, 0), 0);
        // The container is built in place in memory from the persistent allocator, because
        // TearDown() hands it to quonDestroyContainer() and not to delete.
        void* block =
            quonGetPersistentAllocator()->Allocate(sizeof(quon_testing::ScriptedContainer), 16);
        main_ = new (block) quon_testing::ScriptedContainer();
        instance_.mainContainer = main_;
        ASSERT_EQ(storage_.Initialize(&instance_, "prod", nullptr, install_.c_str(), GetParam(),
                                      nullptr, nullptr),
                  0);
        // Stored() and Installed() choose keys and steps by GetParam(), so a storage that came up
        // in another mode would make their results meaningless.
        ASSERT_EQ(storage_.mode, GetParam());
    }
    // Operations are cancelled first because a state keeps a plain pointer to storage_. The
    // instance's pointer to the main container is cleared before the container is destroyed, so
    // that it does not dangle.
    void TearDown() override {
        instance_.registry.CancelAll();
        storage_.Close();
        instance_.mainContainer = nullptr;
        quonDestroyContainer(main_);
    }

    // A record of content encoded with eSpec, its encoded file stored in the
    // main container.
    quonLooseFileRecord Stored(const std::vector<uint8_t>& content, const char* eSpec,
                               const std::string& path, quon_testing::EncodedFile* out = nullptr) {
        const quon_testing::EncodedFile file = quon_testing::Encode(content, eSpec);
        EXPECT_EQ(file.result, 0);
        quonLooseFileRecord record;
        zcMD5(record.info.cKey, content.data(), static_cast<uint32_t>(content.size()));
        record.info.contentSize = static_cast<uint32_t>(content.size());
        memcpy(record.info.eKey, file.eKey, 16);
        record.info.encodedSize = static_cast<uint32_t>(file.bytes.size());
        record.info.eSpec = eSpec;
        record.info.eKeyLength = 16;
        record.path = path;
        // Residency mode derives the key from content key and path together, so equal content at
        // two paths gets two keys. The other two modes use the 16 bytes of the content key,
        // whatever the path.
        record.storageKey = GetParam() == QUON_LOOSE_RESIDENCY_CONTAINER
                                ? quonComputeResidencyKey(record.info.cKey, path.c_str())
                                : quonKey{};
        if (GetParam() != QUON_LOOSE_RESIDENCY_CONTAINER)
            memcpy(record.storageKey.bytes, record.info.cKey, 16);
        EXPECT_EQ(main_->ReserveAndWrite(&EKey(record), file.bytes.data(),
                                         static_cast<uint32_t>(file.bytes.size())),
                  0);
        if (out) *out = file;
        return record;
    }
    static const quonKey& EKey(const quonLooseFileRecord& record) {
        return *reinterpret_cast<const quonKey*>(record.info.eKey);
    }
    // Waits for the operation by its id, so the caller gets the final result and may let entry go
    // out of scope afterwards; until then the state uses entry by pointer.
    quonResult Extract(const quonLooseFileRecord& entry, bool useAlternative = false,
                       bool keep = false) {
        uint64_t op = 0;
        {
            // Initialize() has to run under the lock right after the launch. The inner scope ends
            // the launch handle before WaitForResult(), which needs only the copied id.
            auto state =
                instance_.registry.Launch<quonAsyncLooseFileExtractState>(nullptr, nullptr);
            state.object->Initialize(&entry, &storage_, useAlternative, Progress, &written_, keep);
            op = state.object->opId;
        }
        return instance_.registry.WaitForResult(nullptr, op);
    }
    // Overwrites the value on each call, so after an extraction written_ holds the last reported
    // count and not a sum.
    static void Progress(void* user, quonInstance*, uint64_t written, uint64_t) {
        *static_cast<uint64_t*>(user) = written;
    }
    // In hard link mode the content sits in the container under its storage key, so a link has to
    // be made at the install path before the bytes can be read there.
    std::vector<uint8_t> Installed(const quonLooseFileRecord& record) {
        const std::string path = install_ + "/" + record.path;
        if (GetParam() == QUON_LOOSE_HARD_LINK_CONTAINER) {
            EXPECT_EQ(storage_.hardLinkContainer->CreateHardLink(path.c_str(), record.storageKey),
                      0);
        }
        return ReadBytes(path);
    }

    // Members are destroyed in reverse order: the storage goes before the instance, the instance
    // before the I/O context, and the temporary directory last, when nothing uses its files.
    platform::ScopedTestRoot root_{"loose_extract"};
    struct Io {
        wyxInstance* context = nullptr;
        ~Io() { wyxDestroy(context); }
    } io_;
    quonInstance instance_;
    quon_testing::ScriptedContainer* main_ = nullptr;
    quonLooseFileStorage storage_;
    std::string install_;
    uint64_t written_ = 0;
};

// A file of about 1.5 MiB encoded: read in pieces of 512 KiB and the rest,
// decoded into the loose file, its e-header kept, and the file removed from
// the container; with "keep" it stays.
TEST_P(LooseExtract, ExtractsInPiecesAndRemovesTheContainerCopy) {
    const auto content = quon_testing::MixedContent(1536 * 1024 + 777, 3);
    const quonLooseFileRecord record = Stored(content, "b:{64K*=z}", "dir/big.bin");
    ASSERT_EQ(Extract(record), 0);
    // Rounds up to whole pieces: an encoded size of 1,200,000 gives 1,724,287 / 524,288 = 3 reads,
    // two full ones and a shorter one.
    const uint32_t pieces = (record.info.encodedSize + 524287) / 524288;
    EXPECT_EQ(main_->started.size(), pieces);
    // Guards the test itself: if the content compressed into a single piece, the count above would
    // match without reading in pieces being tried.
    EXPECT_GE(pieces, 2u);
    EXPECT_EQ(Installed(record), content);
    EXPECT_EQ(written_, content.size());
    EXPECT_FALSE(main_->IsFileResident(&EKey(record)));
    EXPECT_TRUE(storage_.eHeaderCache->IsFileResident(&EKey(record)));

    const auto small = quon_testing::MixedContent(5000, 4);
    const quonLooseFileRecord kept = Stored(small, "z", "kept.bin");
    ASSERT_EQ(Extract(kept, false, true), 0);
    EXPECT_EQ(Installed(kept), small);
    EXPECT_TRUE(main_->IsFileResident(&EKey(kept)));
}

// The entry's alternative content goes to the entry's path; its e-header is
// not kept.
TEST_P(LooseExtract, TheAlternativeFile) {
    const auto alternative = quon_testing::MixedContent(20000, 9);
    const quonLooseFileRecord alt = Stored(alternative, "b:{4K*=z}", "alt.bin");
    // The entry shares the path "alt.bin" with alt, and below also its storage key, so
    // Installed(alt) looks exactly where extracting the entry's alternative writes.
    quonLooseFileRecord entry = Stored(quon_testing::MixedContent(100, 1), "n", "alt.bin");
    entry.hasAlternative = true;
    entry.alternativeMode = 2;
    entry.alternative = alt.info;
    entry.storageKey = alt.storageKey;
    ASSERT_EQ(Extract(entry, true), 0);
    EXPECT_EQ(Installed(alt), alternative);
    EXPECT_FALSE(main_->IsFileResident(&EKey(alt)));
    // Only the copy that was extracted is removed; the entry's own encoded file was not read and
    // stays.
    EXPECT_TRUE(main_->IsFileResident(&EKey(entry)));
    EXPECT_FALSE(storage_.eHeaderCache->IsFileResident(&EKey(alt)));
}

// A container that would block fails with 12; a damaged block fails with 8
// (logged with both keys) and the container copy goes all the same; a file
// the container does not have fails to start its read.
TEST_P(LooseExtract, Failures) {
    tarn::log::LogCapture log;
    const auto content = quon_testing::MixedContent(10000, 5);
    const quonLooseFileRecord record = Stored(content, "b:{2K*=z}", "f.bin");
    // A single refusal is enough to fail the operation, which shows that the state does not retry
    // by itself. The container copy has to survive this, as the next checks confirm.
    main_->wouldBlockCount = 1;
    EXPECT_EQ(Extract(record), QUON_RESULT_WOULD_BLOCK);
    EXPECT_TRUE(log.Contains("Loose file extraction would block."));
    EXPECT_TRUE(main_->IsFileResident(&EKey(record)));

    // Damage one byte of the last block in the container.
    quon_testing::EncodedFile file;
    const quonLooseFileRecord damaged = Stored(content, "b:{2K*=z}", "d.bin", &file);
    std::vector<uint8_t> bytes = file.bytes;
    // The third byte from the end lies in the data of the last block, so the encoding header stays
    // intact and the error shows up only while the blocks are processed. XOR with 0xFF changes the
    // byte whatever its value was.
    bytes[bytes.size() - 3] ^= 0xFF;
    ASSERT_EQ(
        main_->WriteSpan(&EKey(damaged), bytes.data(), 0, static_cast<uint32_t>(bytes.size())), 0);
    EXPECT_EQ(Extract(damaged), QUON_RESULT_DATA_ERROR);
    EXPECT_TRUE(log.Contains("Loose file extraction streamer failed. ["));
    EXPECT_FALSE(main_->IsFileResident(&EKey(damaged)));

    quonLooseFileRecord missing = record;
    // Flipping one bit of the encoding key gives a key under which nothing was stored, while the
    // rest of the record stays plausible.
    missing.info.eKey[3] ^= 0x40;
    EXPECT_NE(Extract(missing), 0);
    EXPECT_TRUE(log.Contains("Failed to start read for loose file extraction."));
}

// The mode value is used directly as an index, so the names must stay in the order of the enum
// values, and a new mode needs a name here before it joins the list below.
std::string ModeName(const ::testing::TestParamInfo<uint8_t>& info) {
    static const char* const kNames[] = {"containerless", "hard_link", "residency"};
    return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Modes, LooseExtract,
                         ::testing::Values(QUON_LOOSE_CONTAINERLESS, QUON_LOOSE_HARD_LINK_CONTAINER,
                                           QUON_LOOSE_RESIDENCY_CONTAINER),
                         ModeName);

}  // namespace
