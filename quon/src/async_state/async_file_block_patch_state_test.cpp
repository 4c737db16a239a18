/*
 * Builds a target file from a base file's blocks and an optional patch, against an in-memory
 * container and the instance's default scheduler. The fixture stores a base made of blocks 0 to 5;
 * a test then sets target_, launches the patch state with a record and waits for the result.
 * Record(), Target() and CacheTargetHeader() read target_, so it has to be set before they are
 * called. Tests without a usable patch cache the target's header first. A container subclass
 * injects read and write faults, and the last test reaches the same work through an ordinary file
 * read.
 */
#include "quon/src/async_state/async_file_block_patch_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_md5.h"
#include "quon/src/codec/encoding_header.h"
#include "quon/src/codec/file_encoder.h"
#include "quon/src/container/memory_container.h"
#include "quon/src/instance.h"
#include "quon/src/testing/patch_state_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Encoded = quon_testing::PatchFile;
using quon_testing::BlockPatch;
using quon_testing::PutLE;
// Splits the content into 1 KiB blocks, the size Block() makes, so one id given to Blocks()
// becomes one encoded block.
const std::string kSpec = "b:{1K*=z}";

// Block n of some content: 1 KiB that compresses to a block of its own.
Bytes Block(int n) {
    Bytes b(1024);
    // Using n in both the step and the offset keeps blocks of different ids apart: Block(0) begins
    // 0, 3 and Block(1) begins 37, 33.
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t((i * (n + 3)) ^ (n * 37) ^ (i >> 5));
    return b;
}

// The ids give the order of the content and may repeat: {3, 3, 1} makes 3072 bytes whose first two
// blocks are equal.
Bytes Blocks(const std::vector<int>& ids) {
    Bytes out;
    for (int id : ids) {
        const Bytes b = Block(id);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// A memory container whose asynchronous reads and writes past offset 0 (the
// runs', not the e-headers') can refuse to start or end short.
class FaultyContainer : public quonMemoryContainer {
public:
    // One fault is active at a time, and it stays set until a test assigns another.
    enum class Fault { kNone, kReadWouldBlock, kShortRead, kWriteRefused, kShortWrite };
    Fault fault = Fault::kNone;

    quonResult ReadSpanAsync(const quonKey* key, void* destination, uint64_t offset, uint32_t size,
                             quonContainerRequest* request, bool* wouldBlock,
                             uint8_t option) override {
        if (offset != 0 && fault == Fault::kReadWouldBlock) {
            *wouldBlock = true;
            // The refusal is told by the flag alone: the result is success and the completion is
            // not called, so the caller has to look at wouldBlock before it waits.
            return QUON_RESULT_SUCCESS;
        }
        if (offset == 0 || fault != Fault::kShortRead)
            return quonMemoryContainer::ReadSpanAsync(key, destination, offset, size, request,
                                                      wouldBlock, option);
        *wouldBlock = false;
        // The completion runs before this call returns and reports success with one byte too few.
        // The destination is left untouched, and the byte count is the only sign of failure.
        request->completion(request, QUON_RESULT_SUCCESS, size - 1, 0);
        return QUON_RESULT_SUCCESS;
    }
    quonResult WriteSpanAsync(const quonKey* key, const void* data, uint64_t offset, uint32_t size,
                              quonContainerRequest* request) override {
        // Refused before the request is taken up, so its completion is not called and the returned
        // result is the only sign.
        if (offset != 0 && fault == Fault::kWriteRefused) return QUON_RESULT_NOT_AVAILABLE;
        if (offset == 0 || fault != Fault::kShortWrite)
            return quonMemoryContainer::WriteSpanAsync(key, data, offset, size, request);
        // Nothing is stored, although the completion reports success for size - 1 bytes.
        request->completion(request, QUON_RESULT_SUCCESS, size - 1, 0);
        return QUON_RESULT_SUCCESS;
    }
};

// Gtest makes a new fixture for each test, so no test sees the container, cached headers or patch
// index of another.
class BlockPatchState : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(instance_.CreateDefaultScheduler(1, 0, 0), 0);
        // Built in place in memory from the persistent allocator, because TearDown() gives the
        // container to quonDestroyContainer() and not to delete.
        void* block = quonGetPersistentAllocator()->Allocate(sizeof(FaultyContainer), 16);
        container_ = new (block) FaultyContainer();
        instance_.mainContainer = container_;
        base_ = quon_testing::EncodePatchFile(Blocks({0, 1, 2, 3, 4, 5}), kSpec);
        ASSERT_EQ(container_->ReserveAndWrite(&base_.eKey, base_.encoded.data(),
                                              uint32_t(base_.encoded.size())),
                  0);
    }
    void TearDown() override {
        // Operations still registered are cancelled while the container exists. The instance's
        // pointer is cleared before the container goes, since instance_ itself is destroyed only
        // after TearDown().
        instance_.registry.CancelAll();
        instance_.mainContainer = nullptr;
        quonDestroyContainer(container_);
    }
    // Describes the step from the base to target_. A patch is stored in the container under the
    // MD5 of its bytes, the key the record names; an empty one stores nothing and leaves value2
    // and value3 at 0.
    quonPatchIndexRecord Record(const Bytes& patch) {
        quonPatchIndexRecord r{};
        memcpy(r.firstKey, base_.eKey.bytes, 16);
        r.value1 = uint32_t(base_.content.size());
        if (!patch.empty()) {
            zcMD5(r.secondKey, patch.data(), uint32_t(patch.size()));
            quonKey k;
            memcpy(k.bytes, r.secondKey, 16);
            EXPECT_EQ(container_->ReserveAndWrite(&k, patch.data(), uint32_t(patch.size())), 0);
        }
        r.value2 = r.value3 = uint32_t(patch.size());
        r.value4 = target_.headerSize;
        r.keySize = 16;
        return r;
    }
    quonFileTarget Target() const {
        quonFileTarget t{};
        memcpy(t.cKey, target_.cKey.bytes, 16);
        memcpy(t.eKey, target_.eKey.bytes, 16);
        t.cSize = uint32_t(target_.content.size());
        t.eSize = uint32_t(target_.encoded.size());
        // A borrowed pointer: kSpec lives at namespace scope and so outlasts the operation that
        // reads it.
        t.eSpec = kSpec.c_str();
        t.keyBytes = 16;
        return t;
    }
    // The target's header known without the patch.
    void CacheTargetHeader() {
        quonEncodingHeader* h =
            quonEncodingHeaderCreate(target_.eKey.bytes, 16, target_.encoded.data(),
                                     uint32_t(target_.encoded.size()), nullptr, nullptr);
        quonEncodingHeaderCache::EntryRef ref;
        ASSERT_TRUE(instance_.encodingHeaderCache.Insert(&ref, target_.eKey, h, nullptr));
    }
    quonResult Run(const quonPatchIndexRecord& record, std::vector<quonBlockDiffRun>* runs) {
        uint64_t op;
        zcRefPtr<quonAsyncFileBlockPatchState> keep;
        {
            auto state = instance_.registry.Launch<quonAsyncFileBlockPatchState>(nullptr, nullptr);
            op = state.object->opId;
            // Keeps the state alive once the launch handle has left this scope, so that Runs() can
            // still be asked after the operation has ended.
            keep = zcRefPtr<quonAsyncFileBlockPatchState>(state.object);
            state.object->Start(Target(), record, 1u << 30, nullptr, nullptr, nullptr, true,
                                nullptr);
        }
        const quonResult r = instance_.registry.WaitForResult(nullptr, op);
        if (runs) *runs = keep->Runs();
        return r;
    }
    Bytes Stored() {
        Bytes out(target_.encoded.size());
        // A failed read gives an empty vector, which cannot equal the target's encoded bytes, so a
        // missing file fails the comparison.
        if (container_->ReadSpan(&target_.eKey, out.data(), 0, uint32_t(out.size())) != 0)
            return {};
        return out;
    }

    tarn::log::LogCapture log_;
    quonInstance instance_;
    FaultyContainer* container_ = nullptr;
    Encoded base_, target_;
};

// Blocks in base order join into one run; a block from the patch makes a run
// of its own; swapped neighbours are two runs.
TEST_F(BlockPatchState, RunsFromTheBaseAndThePatch) {
    target_ = quon_testing::EncodePatchFile(Blocks({0, 1, 2, 9, 5, 4}), kSpec);
    std::vector<quonBlockDiffRun> runs;
    // {3} is a position in the target, not a block id: position 3 holds block 9, which the base
    // lacks.
    ASSERT_EQ(Run(Record(BlockPatch(target_, {3})), &runs), 0);
    EXPECT_EQ(Stored(), target_.encoded);
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0].kind, 0u);
    EXPECT_EQ(runs[0].blockCount, 3u);
    EXPECT_EQ(runs[1].kind, 1u);
    EXPECT_EQ(runs[2].kind, 0u);
    EXPECT_EQ(runs[3].kind, 0u);
    // Blocks 5 and 4 are both in the base but in descending order, so they cannot join: 1 + 1 = 2.
    EXPECT_EQ(runs[2].blockCount + runs[3].blockCount, 2u);
}

// Without a patch, a target made only of base blocks needs nothing else.
TEST_F(BlockPatchState, EveryBlockFromTheBase) {
    // Seven blocks from a base of six: the order is reversed and block 0 is used twice.
    target_ = quon_testing::EncodePatchFile(Blocks({5, 4, 3, 2, 1, 0, 0}), kSpec);
    CacheTargetHeader();
    ASSERT_EQ(Run(Record({}), nullptr), 0);
    EXPECT_EQ(Stored(), target_.encoded);
}

// A patch reported as unsupported does not fail the target when the base and the cached header are
// enough, as they are for blocks 1 and 0.
TEST_F(BlockPatchState, UnsupportedPatchIsSetAside) {
    target_ = quon_testing::EncodePatchFile(Blocks({1, 0}), kSpec);
    CacheTargetHeader();
    ASSERT_EQ(Run(Record(BlockPatch(target_, {0}, 24)), nullptr), 0);
    EXPECT_TRUE(log_.Contains("Unsupported block-diff patch. EKey: "));
    EXPECT_EQ(Stored(), target_.encoded);
}

// Block 7 is not in the base and the record names no patch, so the operation has to end without
// leaving a target behind.
TEST_F(BlockPatchState, DownloadNeededButDisabled) {
    target_ = quon_testing::EncodePatchFile(Blocks({0, 7}), kSpec);
    CacheTargetHeader();
    EXPECT_EQ(Run(Record({}), nullptr), QUON_RESULT_NOT_AVAILABLE);
    EXPECT_TRUE(log_.Contains("Block-diff must download, but downloading is disabled."));
    EXPECT_FALSE(container_->IsFileResident(&target_.eKey));
}

// A patch block whose bytes are not the target's block is refused before it
// is written, and the target is removed.
TEST_F(BlockPatchState, ABadPatchBlockFailsTheTarget) {
    target_ = quon_testing::EncodePatchFile(Blocks({0, 8}), kSpec);
    Bytes patch = BlockPatch(target_, {1});
    // Changed before Record() takes the MD5, so the patch's key matches its altered bytes and the
    // damage shows only when the block itself is checked.
    patch.back() ^= 1;
    EXPECT_EQ(Run(Record(patch), nullptr), QUON_RESULT_DATA_ERROR);
    EXPECT_FALSE(container_->IsFileResident(&target_.eKey));
}

// A run's read or write that cannot start, or ends short, fails the target
// with its own message, and the target is removed.
TEST_F(BlockPatchState, ARunsReadOrWriteThatFailsEndsThePatch) {
    using Fault = FaultyContainer::Fault;
    const struct {
        Fault fault;
        quonResult result;
        const char* logged;
    } cases[] = {
        {Fault::kReadWouldBlock, QUON_RESULT_WOULD_BLOCK,
         "Failed to start block-diff source read for file ["},
        {Fault::kShortRead, QUON_RESULT_TRUNCATED, "Failed to read block-diff source for file ["},
        {Fault::kWriteRefused, QUON_RESULT_NOT_AVAILABLE,
         "Failed to start block-diff write for file ["},
        {Fault::kShortWrite, QUON_RESULT_TRUNCATED, "Failed to write block-diff target for file ["},
    };
    // Blocks 2 and 3 are neighbours in the base and join into one run, so each case has a single
    // source read and a single write to go wrong.
    target_ = quon_testing::EncodePatchFile(Blocks({2, 3}), kSpec);
    CacheTargetHeader();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        // The same target is built four times, which relies on each failure removing it again. The
        // loop does not clear the log, but the four messages differ, so an earlier one cannot
        // satisfy a later check.
        container_->fault = c.fault;
        EXPECT_EQ(Run(Record({}), nullptr), c.result);
        EXPECT_TRUE(log_.Contains(c.logged));
        EXPECT_FALSE(container_->IsFileResident(&target_.eKey));
    }
}

}  // namespace

namespace {

// The read path builds a missing file from a block-diff entry of the patch
// index (block 5: no patch file, every block from the base) and then reads
// it from the container.
TEST_F(BlockPatchState, TheReadPathBuildsAMissingFile) {
    target_ = quon_testing::EncodePatchFile(Blocks({3, 3, 1}), kSpec);
    CacheTargetHeader();
    Bytes block, index;
    PutLE(block, 0);
    PutLE(block, 1);
    block.push_back(16);
    PutLE(block, 0);
    block.insert(block.end(), target_.eKey.bytes, target_.eKey.bytes + 16);
    PutLE(block, 0);
    PutLE(block, target_.headerSize);
    block.insert(block.end(), base_.eKey.bytes, base_.eKey.bytes + 16);
    PutLE(block, uint32_t(base_.content.size()));
    // The header's size, with four bytes for each PutLE: the fields up to the count of 1 take 4 +
    // 4 + 4 + 2 + 4 = 18 bytes, and the one pair of block type and block size takes 8.
    PutLE(index, 18 + 8);
    PutLE(index, 0);
    PutLE(index, 0);
    index.insert(index.end(), {0, 0});
    PutLE(index, 1);
    PutLE(index, 5);
    PutLE(index, uint32_t(block.size()));
    index.insert(index.end(), block.begin(), block.end());
    ASSERT_EQ(instance_.patchIndex.Parse(index.data(), index.size(), false), 0);
    // Checked by itself so that a mistake in the bytes laid out above shows here and not as a
    // failed read.
    ASSERT_NE(instance_.patchIndex.FindPatchByKey(target_.eKey.bytes), nullptr);
    Bytes out(target_.content.size());
    uint64_t op;
    {
        auto state = instance_.registry.Launch<quonAsyncFileReadState>(nullptr, nullptr);
        op = state.object->opId;
        state.object->SetupFull(Target(), out.data(), uint32_t(out.size()),
                                kQuonFileReadNoStreaming);
    }
    ASSERT_EQ(instance_.registry.WaitForResult(nullptr, op), 0);
    // The caller gets the decoded content while the container has to hold the encoded file, so the
    // two are compared separately.
    EXPECT_EQ(out, target_.content);
    EXPECT_EQ(Stored(), target_.encoded);
}

}  // namespace
