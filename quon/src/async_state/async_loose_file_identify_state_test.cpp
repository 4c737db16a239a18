/*
 * Runs the identify state on real files in a scratch directory and checks the result code, the
 * record's action, the spans recorded resident and what is left on disk. The fixture makes one
 * content of 10 blocks, encodes it and puts the encoding header into the storage's header cache,
 * so single blocks can be verified. A test writes a file, builds a record for its path, launches
 * the state and waits for it before looking at the outcome. Every test runs in three storage
 * modes, and in the containerless one no resident spans are expected.
 */
#include "quon/src/async_state/async_loose_file_identify_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_md5.h"
#include "platform/test_root.h"
#include "quon/src/container/memory_container.h"
#include "quon/src/instance.h"
#include "quon/src/loose_file/loose_file_storage.h"
#include "quon/src/testing/codec_fixtures.h"
#include "wyx/src/wyx.h"

namespace fs = std::filesystem;

namespace {

using Spans = std::vector<std::pair<uint32_t, uint32_t>>;
// Must agree with the 1K in the encoding spec used by SetUp and Record, because the expected spans
// and file sizes are computed from it.
constexpr uint32_t kBlock = 1024;
constexpr uint32_t kBlocks = 10;

// A file that can't be opened reads as an empty string, just like an empty file, so the tests
// check existence separately.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary that closes at the end of its statement, so the bytes are written out
// before the identify state opens the file.
void WriteText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The parameter is the storage mode. It decides how Record builds the storage key and whether
// spans are expected at all.
class LooseIdentify : public ::testing::TestWithParam<uint8_t> {
protected:
    void SetUp() override {
        storageDir_ = root_.str() + "/storage";
        install_ = root_.str() + "/install";
        source_ = root_.str() + "/source";
        fs::create_directories(storageDir_);
        fs::create_directories(install_);
        instance_.storageDirectory.Assign(storageDir_.c_str());
        wyxInstanceParams io;
        wyx_ = wyxCreate(&io, nullptr);
        ASSERT_NE(wyx_, nullptr);
        instance_.ioContext = wyx_;
        ASSERT_EQ(instance_.CreateDefaultScheduler(1, 0, 0), 0);
        // Placed in a block of the persistent allocator, so it is given back through
        // quonDestroyContainer in TearDown and not with delete.
        void* block = quonGetPersistentAllocator()->Allocate(sizeof(quonMemoryContainer), 16);
        main_ = new (block) quonMemoryContainer();
        instance_.mainContainer = main_;
        ASSERT_EQ(storage_.Initialize(&instance_, "prod", source_.c_str(), install_.c_str(),
                                      GetParam(), nullptr, nullptr),
                  0);
        // Checks that the storage really runs in the requested mode; in another mode the storage
        // keys and expected spans below would not fit.
        ASSERT_EQ(storage_.mode, GetParam());

        const auto bytes = quon_testing::MixedContent(kBlocks * kBlock, 11);
        content_.assign(bytes.begin(), bytes.end());
        encoded_ = quon_testing::Encode(bytes, "b:{ich,1K*=z}");
        ASSERT_EQ(encoded_.result, 0);
        // Only the header part of the encoded file goes into the cache, under the encoding key.
        // That gives the state its per-block content hashes while the main container still lacks
        // the file itself.
        quonKey eKey;
        memcpy(eKey.bytes, encoded_.eKey, 16);
        ASSERT_EQ(storage_.eHeaderCache->ReserveAndWrite(&eKey, encoded_.bytes.data(),
                                                         quonEncodingHeaderSize(kBlocks, true)),
                  0);
    }
    // Operations are cancelled before the storage they point to is closed, and the instance lets
    // go of the container before it is destroyed.
    void TearDown() override {
        instance_.registry.CancelAll();
        storage_.Close();
        instance_.mainContainer = nullptr;
        quonDestroyContainer(main_);
    }

    // Describes the complete content whatever is on disk at the path, so each test decides by the
    // file it writes how well the two match.
    quonLooseFileRecord Record(const std::string& path) {
        quonLooseFileRecord record;
        zcMD5(record.info.cKey, content_.data(), static_cast<uint32_t>(content_.size()));
        record.info.contentSize = static_cast<uint32_t>(content_.size());
        memcpy(record.info.eKey, encoded_.eKey, 16);
        record.info.encodedSize = static_cast<uint32_t>(encoded_.bytes.size());
        record.info.eSpec = "b:{ich,1K*=z}";
        record.info.eKeyLength = 16;
        record.path = path;
        // In the residency mode the key depends on content and path, so two files with equal
        // content are tracked apart. In the other modes it is the content key alone, shared by all
        // records of this fixture.
        record.storageKey = GetParam() == QUON_LOOSE_RESIDENCY_CONTAINER
                                ? quonComputeResidencyKey(record.info.cKey, path.c_str())
                                : quonKey{};
        if (GetParam() != QUON_LOOSE_RESIDENCY_CONTAINER)
            memcpy(record.storageKey.bytes, record.info.cKey, 16);
        record.action = QUON_LOOSE_ACTION_IDENTIFY;
        return record;
    }
    // The record is changed in place by the state, so the caller's object has to live until the
    // wait returns.
    quonResult Identify(quonLooseFileRecord* record, bool readOnly = false) {
        uint64_t op = 0;
        {
            // The inner scope drops the launched reference, and with it the lock, before waiting.
            // Only the operation id is carried out of it.
            auto state =
                instance_.registry.Launch<quonAsyncLooseFileIdentifyState>(nullptr, nullptr);
            state.object->Initialize(&storage_, record, readOnly, nullptr, nullptr);
            op = state.object->opId;
        }
        return instance_.registry.WaitForResult(nullptr, op);
    }
    // The query may report more spans than fit, hence the second bound in the loop. The cases here
    // expect two at most.
    Spans Resident(const quonLooseFileRecord& record) {
        quonLooseSpan spans[16];
        const uint32_t n =
            storage_.QueryResidentSpans(record.storageKey, spans, 16, {0, record.info.contentSize});
        Spans out;
        for (uint32_t i = 0; i < n && i < 16; ++i) out.push_back({spans[i].offset, spans[i].size});
        return out;
    }
    // The content with the given blocks changed.
    std::string Damaged(std::initializer_list<uint32_t> blocks) {
        // XOR with a non-zero value is sure to change the byte, so the block's hash fails while
        // the file size stays the same. For block 4 the byte is 4 * 1024 + 7 = 4103.
        std::string s = content_;
        for (uint32_t b : blocks) s[b * kBlock + 7] ^= 0x55;
        return s;
    }
    bool RecordsResidency() const { return GetParam() != QUON_LOOSE_CONTAINERLESS; }

    platform::ScopedTestRoot root_{"loose_identify"};
    std::string storageDir_, install_, source_;
    // The I/O context outlives the instance, whose scheduler it may still serve.
    struct Io {
        wyxInstance* context = nullptr;
        ~Io() { wyxDestroy(context); }
    } io_;
    quonInstance instance_;
    wyxInstance*& wyx_ = io_.context;
    quonMemoryContainer* main_ = nullptr;
    quonLooseFileStorage storage_;
    std::string content_;
    quon_testing::EncodedFile encoded_;
};

// Missing, complete, partly good and foreign files: the action each is left
// with, what is recorded resident, and what stays on disk.
TEST_P(LooseIdentify, FilesOfTheInstallDirectory) {
    // One row is a file as found on disk and the state in which it must be left. A missing file is
    // the one row with a non-zero result; a file that is merely useless still gives success.
    struct Case {
        const char* name;
        bool present;
        std::string bytes;
        quonResult result;
        uint8_t action;
        Spans resident;     // in the container modes
        std::string after;  // the file afterwards ("" = gone)
    };
    const std::string eightBlocks = content_.substr(0, 8 * kBlock);
    // Block 4 covers bytes 4096 to 5119. With it damaged, good blocks follow, so the length stays
    // and two spans remain. With blocks 8 and 9 damaged the file is cut to 8192 bytes. The short
    // file has 3172 bytes, of which three whole blocks, 3072 bytes, survive.
    const std::vector<Case> cases = {
        {"missing", false, "", 1, QUON_LOOSE_ACTION_DOWNLOAD, {}, ""},
        {"complete",
         true,
         content_,
         0,
         QUON_LOOSE_ACTION_COMPLETE,
         {{0, kBlocks * kBlock}},
         content_},
        {"block 4 differs",
         true,
         Damaged({4}),
         0,
         QUON_LOOSE_ACTION_RESUME,
         {{0, 4 * kBlock}, {5 * kBlock, 5 * kBlock}},
         Damaged({4})},
        {"last two differ",
         true,
         Damaged({8, 9}),
         0,
         QUON_LOOSE_ACTION_RESUME,
         {{0, 8 * kBlock}},
         eightBlocks},
        {"short tail",
         true,
         content_.substr(0, 3 * kBlock + 100),
         0,
         QUON_LOOSE_ACTION_RESUME,
         {{0, 3 * kBlock}},
         content_.substr(0, 3 * kBlock)},
        {"foreign, same size",
         true,
         std::string(kBlocks * kBlock, 'x'),
         0,
         QUON_LOOSE_ACTION_DOWNLOAD,
         {},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("dir/") + c.name;
        if (c.present) WriteText(install_ + "/" + path, c.bytes);
        quonLooseFileRecord record = Record(path);
        EXPECT_EQ(Identify(&record), c.result);
        EXPECT_EQ(record.action, c.action);
        // In the hard link mode all rows share one storage key, so this also shows that spans
        // recorded for the row before were reset.
        EXPECT_EQ(Resident(record), RecordsResidency() ? c.resident : Spans{});
        EXPECT_EQ(fs::exists(install_ + "/" + path), !c.after.empty());
        if (!c.after.empty()) {
            EXPECT_EQ(ReadText(install_ + "/" + path), c.after);
        }
    }
}

// Without a block-hash e-header a file of another size is not read at all;
// one of the right size and wrong content is not identified either; the
// record's alternative content is recognised.
TEST_P(LooseIdentify, WithoutBlockHashesAndAlternatives) {
    quonKey eKey;
    memcpy(eKey.bytes, encoded_.eKey, 16);
    // Without the cached header only the hash of the whole file can identify it.
    ASSERT_EQ(storage_.eHeaderCache->Remove(&eKey), 0);

    WriteText(install_ + "/other", "a file of another size");
    quonLooseFileRecord other = Record("other");
    EXPECT_EQ(Identify(&other), 0);
    EXPECT_EQ(other.action, QUON_LOOSE_ACTION_DOWNLOAD);
    EXPECT_FALSE(fs::exists(install_ + "/other"));

    const std::string alternative = "the alternative content";
    WriteText(install_ + "/alt", alternative);
    quonLooseFileRecord alt = Record("alt");
    alt.hasAlternative = true;
    alt.alternative.contentSize = static_cast<uint32_t>(alternative.size());
    zcMD5(alt.alternative.cKey, alternative.data(), alt.alternative.contentSize);
    alt.alternativeValue = 77;
    EXPECT_EQ(Identify(&alt), 0);
    EXPECT_EQ(alt.action, kQuonLooseStatusAlternative);
    // The value set to 77 above has to be cleared once the alternative is recognised.
    EXPECT_EQ(alt.alternativeValue, 0u);
    EXPECT_EQ(ReadText(install_ + "/alt"), alternative);
}

// A file the main container can produce becomes "from container" and is
// deleted; read only changes nothing but the action; a duplicate is copied
// from the install source first.
TEST_P(LooseIdentify, ContainerSourceReadOnlyAndDuplicates) {
    // Every block is damaged, so nothing in the file can be kept and the container is the only
    // source left.
    WriteText(install_ + "/fromcontainer", Damaged({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    quonLooseFileRecord record = Record("fromcontainer");
    quonKey eKey;
    memcpy(eKey.bytes, encoded_.eKey, 16);
    ASSERT_EQ(main_->ReserveAndWrite(&eKey, encoded_.bytes.data(),
                                     static_cast<uint32_t>(encoded_.bytes.size())),
              0);
    EXPECT_EQ(Identify(&record), 0);
    EXPECT_EQ(record.action, QUON_LOOSE_ACTION_FROM_CONTAINER);
    EXPECT_FALSE(fs::exists(install_ + "/fromcontainer"));
    // Taken out again so that the next record can't be resolved from the container.
    ASSERT_EQ(main_->Remove(&eKey), 0);

    WriteText(install_ + "/ro", Damaged({8, 9}));
    quonLooseFileRecord readOnly = Record("ro");
    EXPECT_EQ(Identify(&readOnly, true), 0);
    // Eight blocks are good, yet read only neither records them nor cuts the file, so the action
    // stays at download.
    EXPECT_EQ(readOnly.action, QUON_LOOSE_ACTION_DOWNLOAD);
    EXPECT_EQ(ReadText(install_ + "/ro"), Damaged({8, 9}));
    EXPECT_EQ(Resident(readOnly), Spans{});

    WriteText(source_ + "/dup/file", content_);
    quonLooseFileRecord duplicate = Record("dup/file");
    // This action makes the state look in the source directory first; the install directory has no
    // such file yet.
    duplicate.action = QUON_LOOSE_ACTION_IDENTIFY_SOURCE;
    EXPECT_EQ(Identify(&duplicate), 0);
    EXPECT_EQ(duplicate.action, QUON_LOOSE_ACTION_COMPLETE);
    EXPECT_EQ(ReadText(install_ + "/dup/file"), content_);
}

// Paths that would leave the install directory are refused and logged; the
// file outside is neither read nor deleted.
TEST_P(LooseIdentify, PathsThatLeaveTheInstallDirectoryAreRefused) {
    const std::string outside = root_.str() + "/outside";
    // The file outside holds exactly the content the record asks for. Had it been read, the action
    // would be complete and not download.
    WriteText(outside + "/victim", content_);
    fs::create_directory_symlink(outside, install_ + "/linkdir");
    fs::create_symlink(outside + "/victim", install_ + "/linkfile");
    tarn::log::LogCapture log;
    // Covers a climbing path, an absolute one, a linked directory, a linked file, and a path that
    // climbs out only after going down: a/../../outside/victim ends at ../outside/victim.
    for (const char* path : {"../outside/victim", "/etc/hostname", "linkdir/victim", "linkfile",
                             "a/../../outside/victim"}) {
        SCOPED_TRACE(path);
        quonLooseFileRecord record = Record(path);
        EXPECT_EQ(Identify(&record), QUON_RESULT_INVALID_PARAMETER);
        EXPECT_EQ(record.action, QUON_LOOSE_ACTION_DOWNLOAD);
        EXPECT_TRUE(log.Contains(std::string("Refusing loose file path ") + path));
    }
    EXPECT_EQ(ReadText(outside + "/victim"), content_);
    // is_symlink looks at the link itself, so this shows that the link was not deleted either.
    EXPECT_TRUE(fs::is_symlink(install_ + "/linkfile"));
    // A duplicate whose source climbs out is refused the same way.
    quonLooseFileRecord duplicate = Record("../outside/victim");
    duplicate.action = QUON_LOOSE_ACTION_IDENTIFY_SOURCE;
    EXPECT_EQ(Identify(&duplicate), QUON_RESULT_INVALID_PARAMETER);
}

// Indexed by the mode's numeric value, so the order of the names has to follow the constants.
std::string ModeName(const ::testing::TestParamInfo<uint8_t>& info) {
    static const char* const kNames[] = {"containerless", "hard_link", "residency"};
    return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Modes, LooseIdentify,
                         ::testing::Values(QUON_LOOSE_CONTAINERLESS, QUON_LOOSE_HARD_LINK_CONTAINER,
                                           QUON_LOOSE_RESIDENCY_CONTAINER),
                         ModeName);

}  // namespace
