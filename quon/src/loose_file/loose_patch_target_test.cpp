// Patches into loose files: the bsdiff and block-diff states with each base
// location, and the patcher's loose registrations.
#include "quon/src/loose_file/loose_patch_target.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_md5.h"
#include "platform/test_root.h"
#include "quon/src/async_state/async_file_block_patch_state.h"
#include "quon/src/async_state/async_file_bs_diff_patch_state.h"
#include "quon/src/codec/encoding_header.h"
#include "quon/src/codec/file_encoder.h"
#include "quon/src/container/memory_container.h"
#include "quon/src/instance.h"
#include "quon/src/loose_file/loose_file_storage.h"
#include "quon/src/testing/bs_patch_fixtures.h"
#include "quon/src/testing/patch_state_fixtures.h"
#include "quon/src/update/build_update_patcher.h"
#include "wyx/src/wyx.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Encoded = quon_testing::PatchFile;
using quon_testing::BlockPatch;
using quon_testing::BsWord;
using quon_testing::PutLE;

const std::string kBlockSpec = "b:{1K*=z}";
const char* const kPath = "data/file.bin";

// 1 KiB blocks that each compress to a block of their own.
Bytes Blocks(const std::vector<int>& ids) {
    Bytes out;
    for (int n : ids)
        for (size_t i = 0; i < 1024; ++i)
            out.push_back(uint8_t((i * (n + 3)) ^ (n * 37) ^ (i >> 5)));
    return out;
}

class LoosePatch : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = root_.str() + "/install";
        source_ = root_.str() + "/source";
        fs::create_directories(root_.str() + "/storage");
        fs::create_directories(install_);
        fs::create_directories(source_);
        instance_.storageDirectory.Assign((root_.str() + "/storage").c_str());
        instance_.buildConfig.clientVersion = quonVersion{3, 0, 0};
        wyxInstanceParams io;
        wyx_ = wyxCreate(&io, nullptr);
        ASSERT_NE(wyx_, nullptr);
        instance_.ioContext = wyx_;
        ASSERT_EQ(instance_.CreateDefaultScheduler(2, 0, 0), 0);
        void* block = quonGetPersistentAllocator()->Allocate(sizeof(quonMemoryContainer), 16);
        main_ = new (block) quonMemoryContainer();
        instance_.mainContainer = main_;
    }
    void TearDown() override {
        instance_.registry.CancelAll();
        storage_.Close();
        instance_.mainContainer = nullptr;
        quonDestroyContainer(main_);
        wyxDestroy(wyx_);
    }
    void Init(uint8_t mode = QUON_LOOSE_CONTAINERLESS) {
        ASSERT_EQ(storage_.Initialize(&instance_, "prod", source_.c_str(), install_.c_str(), mode,
                                      nullptr, nullptr),
                  0);
        ASSERT_EQ(storage_.mode, mode);
    }
    void Store(const Encoded& e) {
        ASSERT_EQ(main_->ReserveAndWrite(&e.eKey, e.encoded.data(), uint32_t(e.encoded.size())), 0);
    }
    void Put(const std::string& root, const Bytes& bytes) {
        fs::create_directories(fs::path(root + "/" + kPath).parent_path());
        std::ofstream(root + "/" + kPath, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    static std::optional<Bytes> Get(const std::string& root) {
        std::ifstream in(root + "/" + kPath, std::ios::binary);
        if (!in) return std::nullopt;
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // Nothing but the file itself below the install directory's folder.
    size_t Leftovers() const {
        size_t n = 0;
        for (auto& e : fs::directory_iterator(install_ + "/data"))
            n += e.path().filename() != "file.bin";
        return n;
    }
    // The base where the location says, and the record of a target patched
    // from it.
    void PlaceBase(uint8_t location) {
        if (location == QUON_PATCH_BASE_LOOSE_STORAGE) Put(install_, base_.content);
        if (location == QUON_PATCH_BASE_INSTALL_SOURCE) Put(source_, base_.content);
        if (location == QUON_PATCH_BASE_MAIN_CONTAINER) Store(base_);
    }
    quonLooseFileRecord Record(uint8_t location, int32_t source, const Bytes& patch) {
        quonLooseFileRecord r;
        memcpy(r.info.cKey, target_.cKey.bytes, 16);
        r.info.contentSize = uint32_t(target_.content.size());
        memcpy(r.info.eKey, target_.eKey.bytes, 16);
        r.info.encodedSize = uint32_t(target_.encoded.size());
        r.info.eSpec = target_.eSpec.c_str();
        r.info.eKeyLength = 16;
        r.eHeaderSize = target_.headerSize;
        r.path = kPath;
        r.storageKey = quonComputeResidencyKey(target_.cKey.bytes, kPath);
        r.change = 2;
        r.action = QUON_LOOSE_ACTION_PATCH;
        r.hasPatch = true;
        r.patchSource = source;
        memcpy(r.base.cKey, base_.cKey.bytes, 16);
        r.base.contentSize = uint32_t(base_.content.size());
        memcpy(r.base.eKey, base_.eKey.bytes, 16);
        r.base.encodedSize = uint32_t(base_.encoded.size());
        r.base.eSpec = location == QUON_PATCH_BASE_MAIN_CONTAINER ? base_.eSpec.c_str() : nullptr;
        r.base.eKeyLength = 16;
        r.baseStorageKey = quonComputeResidencyKey(base_.cKey.bytes, kPath);
        r.baseEHeaderSize = base_.headerSize;
        r.baseLocation = location;
        if (!patch.empty()) {
            patch_ = quon_testing::EncodePatchFile(patch, "n");
            Store(patch_);
            r.patchKey = patch_.eKey;
            r.patchSize = r.secondPatchSize = uint32_t(patch.size());
            r.patchESpec = patch_.eSpec.c_str();
            r.patchKeySize = 16;
        }
        return r;
    }
    // Headers the block-diff state would otherwise fetch from the CDN.
    void CacheHeader(const Encoded& e) {
        quonEncodingHeader* h = quonEncodingHeaderCreate(
            e.eKey.bytes, 16, e.encoded.data(), uint32_t(e.encoded.size()), nullptr, nullptr);
        quonEncodingHeaderCache::EntryRef ref;
        ASSERT_TRUE(instance_.encodingHeaderCache.Insert(&ref, e.eKey, h, nullptr));
    }
    template <class State, class... Args>
    quonResult Run(Args&&... args) {
        uint64_t op;
        {
            auto state = instance_.registry.Launch<State>(nullptr, nullptr);
            op = state.object->opId;
            state.object->StartLoose(&storage_, args...);
        }
        return instance_.registry.WaitForResult(nullptr, op);
    }
    quonResult RunBsDiff(const quonLooseFileRecord& record, uint32_t budget = 64u << 20) {
        quonPatchRecord p{};
        memcpy(p.baseKey, record.base.eKey, 16);
        p.baseSize = record.base.contentSize;
        p.baseESpec = record.base.eSpec;
        memcpy(p.patchKey, record.patchKey.bytes, 16);
        p.patchSize = record.patchSize;
        p.patchEncodedSize = record.secondPatchSize;
        p.patchESpec = record.patchESpec;
        p.baseKeySize = p.patchKeySize = 16;
        return Run<quonAsyncFileBsDiffPatchState>(&record, p, uint8_t(1), nullptr, nullptr, budget,
                                                  nullptr, nullptr);
    }
    quonResult RunBlock(const quonLooseFileRecord& record) {
        quonPatchIndexRecord p{};
        memcpy(p.firstKey, record.base.eKey, 16);
        p.value1 = record.baseEHeaderSize;
        memcpy(p.secondKey, record.patchKey.bytes, 16);
        p.value2 = record.patchSize;
        p.value3 = record.secondPatchSize;
        p.value4 = record.eHeaderSize;
        p.keySize = 16;
        return Run<quonAsyncFileBlockPatchState>(&record, p, 64u << 20, nullptr, nullptr, nullptr,
                                                 nullptr);
    }
    // The bsdiff pair: a 40000-byte base and a target of two edited
    // stretches of it with new bytes between them; `wrong` makes a patch
    // that applies cleanly to other bytes.
    Bytes MakeBsDiffPair(bool wrong = false) {
        Bytes base(40000);
        for (size_t i = 0; i < base.size(); ++i) base[i] = uint8_t(i * 13 + (i >> 7));
        quon_testing::BsPatchParts parts;
        parts.controlWords = {BsWord(20000), BsWord(1000), BsWord(500),
                              BsWord(15000), BsWord(0),    BsWord(0)};
        parts.diff.assign(35000, 0);
        for (size_t i = 0; i < parts.diff.size(); i += 97) parts.diff[i] = 1;
        parts.extra.assign(1000, 0xAB);
        parts.targetSize = 36000;
        Bytes patch = quon_testing::BsPatch(parts);
        Bytes target(36000);
        EXPECT_EQ(quonBsPatchApply(target.data(), target.size(), base.data(), base.size(),
                                   patch.data(), patch.size()),
                  0);
        base_ = quon_testing::EncodePatchFile(base, "b:{16K*=z}");
        target_ = quon_testing::EncodePatchFile(target, "b:{8K*=z}");
        if (wrong) {
            parts.extra[10] ^= 1;
            patch = quon_testing::BsPatch(parts);
        }
        return patch;
    }

    platform::ScopedTestRoot root_{"loose_patch"};
    tarn::log::LogCapture log_;
    quonInstance instance_;
    wyxInstance* wyx_ = nullptr;
    quonMemoryContainer* main_ = nullptr;
    quonLooseFileStorage storage_;
    std::string install_, source_;
    Encoded base_, target_, patch_;
};

constexpr uint8_t kLocations[] = {QUON_PATCH_BASE_LOOSE_STORAGE, QUON_PATCH_BASE_INSTALL_SOURCE,
                                  QUON_PATCH_BASE_MAIN_CONTAINER};
// The whole form, and a budget that makes the patch stream.
constexpr uint32_t kBudgets[] = {64u << 20, 24000};

// The target replaces whatever stood at its path only once it is complete,
// whole or streamed; a base in the install source stays as it is.
TEST_F(LoosePatch, BsDiffIntoALooseFileFromEachBaseLocation) {
    Init();
    for (uint32_t budget : kBudgets)
        for (uint8_t location : kLocations) {
            SCOPED_TRACE(std::to_string(location) + " " + std::to_string(budget));
            const Bytes patch = MakeBsDiffPair();
            PlaceBase(location);
            const quonLooseFileRecord record = Record(location, QUON_LOOSE_PATCH_RECORD, patch);
            ASSERT_EQ(RunBsDiff(record, budget), 0);
            EXPECT_EQ(Get(install_), target_.content);
            EXPECT_EQ(Leftovers(), 0u);
            if (location == QUON_PATCH_BASE_INSTALL_SOURCE) {
                EXPECT_EQ(Get(source_), base_.content);
            }
            fs::remove(install_ + "/" + kPath);
        }
}

// A patch that produces other bytes than the target's, or cannot be
// applied, fails with 8 before anything at the path is touched by it. A
// base at the target's own path is then removed for the download that
// follows; a base elsewhere is kept.
TEST_F(LoosePatch, BsDiffFailuresLeaveNoTarget) {
    Init(QUON_LOOSE_RESIDENCY_CONTAINER);
    for (uint32_t budget : kBudgets)
        for (uint8_t location : kLocations) {
            for (bool unappliable : {false, true}) {
                SCOPED_TRACE(std::to_string(location) + " " + std::to_string(budget) +
                             (unappliable ? " unappliable" : " wrong"));
                Bytes patch = MakeBsDiffPair(!unappliable);
                if (unappliable) patch[25] = 0x7F;  // a target far larger than the file
                PlaceBase(location);
                // With the base elsewhere, what stood at the target's path is
                // no use to the download that follows either.
                if (location != QUON_PATCH_BASE_LOOSE_STORAGE) Put(install_, Bytes(100, 7));
                const quonLooseFileRecord record = Record(location, QUON_LOOSE_PATCH_RECORD, patch);
                EXPECT_EQ(RunBsDiff(record, budget), QUON_RESULT_DATA_ERROR);
                EXPECT_FALSE(Get(install_).has_value());
                if (fs::exists(install_ + "/data")) {
                    EXPECT_EQ(Leftovers(), 0u);
                }
                if (location == QUON_PATCH_BASE_INSTALL_SOURCE) {
                    EXPECT_EQ(Get(source_), base_.content);
                }
                quonLooseSpan spans[2];
                EXPECT_EQ(storage_.QueryResidentSpans(record.storageKey, spans, 2,
                                                      {0, record.info.contentSize}),
                          0u);
            }
        }
    EXPECT_TRUE(log_.Contains("Applied patch failed validation for file ["));
    EXPECT_TRUE(log_.Contains("Failed to apply full patch for file ["));
    EXPECT_TRUE(log_.Contains("Failed to advance patch for file ["));
}

// Blocks from a decoded base file (location 0) or the encoded base in the
// container (location 2), one from the patch; the target's e-header goes to
// the storage's header store.
TEST_F(LoosePatch, BlockDiffIntoALooseFile) {
    Init();
    for (uint8_t location : {QUON_PATCH_BASE_LOOSE_STORAGE, QUON_PATCH_BASE_MAIN_CONTAINER}) {
        SCOPED_TRACE(int(location));
        base_ = quon_testing::EncodePatchFile(Blocks({0, 1, 2, 3, 4, 5}), kBlockSpec);
        target_ = quon_testing::EncodePatchFile(Blocks({0, 1, 2, 9, 5, 4}), kBlockSpec);
        CacheHeader(base_);
        PlaceBase(location);
        const quonLooseFileRecord record =
            Record(location, QUON_LOOSE_PATCH_INDEX_KEY_MAP, BlockPatch(target_, {3}));
        ASSERT_EQ(RunBlock(record), 0);
        EXPECT_EQ(Get(install_), target_.content);
        EXPECT_EQ(Leftovers(), 0u);
        EXPECT_TRUE(storage_.eHeaderCache->IsFileResident(&target_.eKey));
        fs::remove(install_ + "/" + kPath);
        storage_.eHeaderCache->Remove(&target_.eKey);
    }
}

// A patch block that is not the target's fails as it is decoded; a decoded
// base whose bytes are not what its header says is caught by the check of
// the whole file. Either way nothing of the target is left, and the base at
// the target's path is removed for the download that follows.
TEST_F(LoosePatch, BlockDiffFailuresLeaveNoTarget) {
    Init();
    for (bool badBase : {false, true}) {
        SCOPED_TRACE(badBase);
        base_ = quon_testing::EncodePatchFile(Blocks({0, 1, 2}), kBlockSpec);
        target_ = quon_testing::EncodePatchFile(Blocks({0, 1, 7}), kBlockSpec);
        CacheHeader(base_);
        Bytes patch = BlockPatch(target_, {2});
        Bytes onDisk = base_.content;
        if (badBase)
            onDisk[1500] ^= 1;
        else
            patch.back() ^= 1;
        Put(install_, onDisk);
        const quonLooseFileRecord record =
            Record(QUON_PATCH_BASE_LOOSE_STORAGE, QUON_LOOSE_PATCH_INDEX_KEY_MAP, patch);
        EXPECT_EQ(RunBlock(record), QUON_RESULT_DATA_ERROR);
        EXPECT_FALSE(Get(install_).has_value());
        EXPECT_EQ(Leftovers(), 0u);
    }
    EXPECT_TRUE(log_.Contains("Failed to decode block-diff data for file ["));
    EXPECT_TRUE(log_.Contains("Failed to validate block-diff target for file ["));
}

// The patcher takes loose targets: the first target waiting on a patch file
// asks for it; a block diff without a patch file is ready at once unless
// its header is still being fetched; a re-encode source is not a patch
// here. Each target completes through the loose completion, a failed one
// with its failure, so that the update downloads it instead.
TEST_F(LoosePatch, PatcherAppliesLooseTargets) {
    Init();
    const Bytes patch = MakeBsDiffPair();
    PlaceBase(QUON_PATCH_BASE_LOOSE_STORAGE);
    quonLooseFileRecord good =
        Record(QUON_PATCH_BASE_LOOSE_STORAGE, QUON_LOOSE_PATCH_RECORD, patch);
    quonLooseFileRecord bad = good;
    bad.path = "data/other.bin";
    quonLooseFileRecord reEncode = good;
    reEncode.patchSource = QUON_LOOSE_PATCH_REENCODE;
    quonLooseFileRecord noPatchFile = good;
    noPatchFile.patchSource = QUON_LOOSE_PATCH_INDEX_KEY_MAP;
    noPatchFile.patchKey = quonKey{};

    struct Seen {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::pair<const quonLooseFileRecord*, quonResult>> done;
    } seen;
    quonBuildUpdatePatcherCallbacks callbacks;
    callbacks.update = &seen;
    callbacks.looseComplete = [](void* user, quonLooseFileRecord* record, quonResult r) {
        auto* s = static_cast<Seen*>(user);
        std::lock_guard<std::mutex> hold(s->lock);
        s->done.emplace_back(record, r);
        s->changed.notify_all();
    };
    quonBuildUpdatePatcher patcher;
    patcher.Initialize(&instance_, instance_.taskScheduler, 2, 64u << 20, false, callbacks,
                       &storage_);
    EXPECT_TRUE(patcher.RegisterLooseTarget(&good, false));
    EXPECT_FALSE(patcher.RegisterLooseTarget(&bad, false));  // the same patch file
    EXPECT_FALSE(patcher.RegisterLooseTarget(&reEncode, false));
    EXPECT_FALSE(patcher.RegisterLooseTarget(&noPatchFile, true));
    EXPECT_EQ(patcher.Registered(quonBuildUpdatePatcher::kBsDiff), 2u);
    EXPECT_EQ(patcher.Registered(quonBuildUpdatePatcher::kBlockDiff), 1u);
    patcher.Start();
    patcher.FlagReady(patch_.eKey);
    {
        std::unique_lock<std::mutex> hold(seen.lock);
        seen.changed.wait(hold, [&] { return seen.done.size() == 2; });
    }
    // The header-pending target waits until its header is flagged.
    patcher.CancelWaiting();
    std::unique_lock<std::mutex> hold(seen.lock);
    seen.changed.wait(hold, [&] { return seen.done.size() == 3; });
    for (auto& [record, result] : seen.done) {
        SCOPED_TRACE(record->path);
        const quonResult expected = record == &good  ? QUON_RESULT_SUCCESS
                                    : record == &bad ? QUON_RESULT_NOT_AVAILABLE  // no base
                                                     : QUON_RESULT_CANCELLED;
        EXPECT_EQ(result, expected);
    }
    EXPECT_EQ(Get(install_), target_.content);
    EXPECT_EQ(patcher.Applied(quonBuildUpdatePatcher::kBsDiff), 1u);
    EXPECT_TRUE(patcher.Finish(nullptr, nullptr));
}

// Two loose files of the same content, each patched by a block diff without
// a patch file from the base at its own path, wait on one key (their e-key):
// the slot that takes the key runs them one after the other, each once, and
// no second slot runs the same target beside it.
TEST_F(LoosePatch, PatcherRunsTheTargetsOfOneKeyOnceEach) {
    Init();
    base_ = quon_testing::EncodePatchFile(Blocks({0, 1, 2}), kBlockSpec);
    target_ = quon_testing::EncodePatchFile(Blocks({0, 2, 1}), kBlockSpec);
    CacheHeader(base_);
    CacheHeader(target_);
    const std::string otherPath = "data/copy.bin";
    Put(install_, base_.content);
    std::ofstream(install_ + "/" + otherPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(base_.content.data()),
               std::streamsize(base_.content.size()));
    quonLooseFileRecord first =
        Record(QUON_PATCH_BASE_LOOSE_STORAGE, QUON_LOOSE_PATCH_INDEX_KEY_MAP, {});
    quonLooseFileRecord second = first;
    second.path = otherPath;
    second.storageKey = quonComputeResidencyKey(target_.cKey.bytes, otherPath.c_str());
    second.baseStorageKey = quonComputeResidencyKey(base_.cKey.bytes, otherPath.c_str());

    struct Seen {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::pair<const quonLooseFileRecord*, quonResult>> done;
        bool drained = false;
    } seen;
    quonBuildUpdatePatcherCallbacks callbacks;
    callbacks.update = &seen;
    callbacks.looseComplete = [](void* user, quonLooseFileRecord* record, quonResult r) {
        auto* s = static_cast<Seen*>(user);
        std::lock_guard<std::mutex> hold(s->lock);
        s->done.emplace_back(record, r);
        s->changed.notify_all();
    };
    quonBuildUpdatePatcher patcher;
    patcher.Initialize(&instance_, instance_.taskScheduler, 2, 1u << 30, false, callbacks,
                       &storage_);
    EXPECT_FALSE(patcher.RegisterLooseTarget(&first, false));
    EXPECT_FALSE(patcher.RegisterLooseTarget(&second, false));
    patcher.Start();
    {
        std::unique_lock<std::mutex> hold(seen.lock);
        seen.changed.wait(hold, [&] { return seen.done.size() >= 2; });
    }
    const bool idle = patcher.Finish(
        [](void* user) {
            auto* s = static_cast<Seen*>(user);
            std::lock_guard<std::mutex> hold(s->lock);
            s->drained = true;
            s->changed.notify_all();
        },
        &seen);
    std::unique_lock<std::mutex> hold(seen.lock);
    if (!idle) seen.changed.wait(hold, [&] { return seen.drained; });
    ASSERT_EQ(seen.done.size(), 2u);
    EXPECT_NE(seen.done[0].first, seen.done[1].first);
    for (auto& [record, result] : seen.done) EXPECT_EQ(result, QUON_RESULT_SUCCESS);
    EXPECT_EQ(Get(install_), target_.content);
    std::ifstream in(install_ + "/" + otherPath, std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), target_.content);
}

// A patch cancelled while it streams (here from its first progress report,
// which runs inside a stage) ends with 2 at its next stage: the temporary
// target goes, the base at the target's path stays for the next run.
TEST_F(LoosePatch, CancelledWhileStreamingKeepsTheBase) {
    Init();
    const Bytes patch = MakeBsDiffPair();
    PlaceBase(QUON_PATCH_BASE_LOOSE_STORAGE);
    const quonLooseFileRecord record =
        Record(QUON_PATCH_BASE_LOOSE_STORAGE, QUON_LOOSE_PATCH_RECORD, patch);
    quonPatchRecord p{};
    memcpy(p.baseKey, record.base.eKey, 16);
    p.baseSize = record.base.contentSize;
    memcpy(p.patchKey, record.patchKey.bytes, 16);
    p.patchSize = record.patchSize;
    p.patchEncodedSize = record.secondPatchSize;
    p.patchESpec = record.patchESpec;
    p.baseKeySize = p.patchKeySize = 16;
    uint64_t op;
    quonAsyncFileBsDiffPatchState* state = nullptr;
    {
        auto launched = instance_.registry.Launch<quonAsyncFileBsDiffPatchState>(nullptr, nullptr);
        op = launched.object->opId;
        state = launched.object;
        launched.object->StartLoose(
            &storage_, &record, p, 1,
            [](void* user, const quonFileTarget*, uint64_t, uint64_t, uint64_t written, uint64_t) {
                auto* self = *static_cast<quonAsyncFileBsDiffPatchState**>(user);
                if (written > 0 && !self->cancelFlag) {
                    self->cancelFlag = 1;
                    self->Cancel();
                }
            },
            &state, 6000, nullptr, nullptr);
        EXPECT_FALSE(launched.object->WholeForm());
    }
    EXPECT_EQ(instance_.registry.WaitForResult(nullptr, op), QUON_RESULT_CANCELLED);
    EXPECT_EQ(Get(install_), base_.content);
    EXPECT_EQ(Leftovers(), 0u);
}

}  // namespace
