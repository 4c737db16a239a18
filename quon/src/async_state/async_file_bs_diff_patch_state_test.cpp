#include "quon/src/async_state/async_file_bs_diff_patch_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_md5.h"
#include "quon/src/codec/file_encoder.h"
#include "quon/src/container/memory_container.h"
#include "quon/src/instance.h"
#include "quon/src/memory.h"
#include "quon/src/testing/bs_patch_fixtures.h"
#include "quon/src/testing/patch_state_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Encoded = quon_testing::PatchFile;
using quon_testing::BsWord;

// A memory container whose asynchronous reads can end later, on a thread
// of their own, and whose reads of one key past offset 0 (not its e-header)
// can end a byte short.
class DeferringContainer : public quonMemoryContainer {
public:
    bool defer = false;
    bool shorten = false;
    quonKey shortKey{};

    ~DeferringContainer() override { Join(); }
    void Join() {
        std::lock_guard<std::mutex> hold(threadsLock_);
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }
    quonResult ReadSpanAsync(const quonKey* key, void* destination, uint64_t offset, uint32_t size,
                             quonContainerRequest* request, bool* wouldBlock,
                             uint8_t option) override {
        if (!defer && !shorten)
            return quonMemoryContainer::ReadSpanAsync(key, destination, offset, size, request,
                                                      wouldBlock, option);
        *wouldBlock = false;
        request->container = this;
        const quonResult r = ReadSpan(key, destination, offset, size);
        if (r != QUON_RESULT_SUCCESS) return r;
        const bool cut = shorten && offset != 0 && memcmp(key->bytes, shortKey.bytes, 16) == 0;
        const uint32_t got = cut ? size - 1 : size;
        if (!defer) {
            request->completion(request, QUON_RESULT_SUCCESS, got, 0);
            return QUON_RESULT_SUCCESS;
        }
        std::lock_guard<std::mutex> hold(threadsLock_);
        threads_.emplace_back(
            [request, got] { request->completion(request, QUON_RESULT_SUCCESS, got, 0); });
        return QUON_RESULT_SUCCESS;
    }

    // A read that ended short is not there, as the dynamic container says.
    quonResult CheckReadResult(quonResult result, const quonKey*, uint64_t bytesRead,
                               uint64_t bytesAsked) override {
        if (result != QUON_RESULT_SUCCESS) return result;
        return bytesRead >= bytesAsked ? QUON_RESULT_SUCCESS : QUON_RESULT_NOT_AVAILABLE;
    }

private:
    std::mutex threadsLock_;
    std::vector<std::thread> threads_;
};

class BsDiffPatchState : public ::testing::Test {
protected:
    void SetUp() override {
        instance_.buildConfig.clientVersion = quonVersion{3, 0, 0};
        ASSERT_EQ(instance_.CreateDefaultScheduler(1, 0, 0), 0);
        void* block = quonGetPersistentAllocator()->Allocate(sizeof(DeferringContainer), 16);
        container_ = new (block) DeferringContainer();
        instance_.mainContainer = container_;
        instance_.statsSink.statsCallback = [](void* user, quonInstance*, const char* text) {
            auto* self = static_cast<BsDiffPatchState*>(user);
            std::lock_guard<std::mutex> hold(self->statsLock_);
            self->stats_ += text;
        };
        instance_.statsSink.statsUserData = this;
        // The base, and a target made of two edited stretches of it with
        // new bytes between them.
        Bytes base(40000);
        for (size_t i = 0; i < base.size(); ++i) base[i] = uint8_t(i * 13 + (i >> 7));
        quon_testing::BsPatchParts parts;
        parts.controlWords = {BsWord(20000), BsWord(1000), BsWord(500),
                              BsWord(15000), BsWord(0),    BsWord(0)};
        parts.diff.assign(35000, 0);
        for (size_t i = 0; i < parts.diff.size(); i += 97) parts.diff[i] = 1;
        parts.extra.assign(1000, 0xAB);
        parts.targetSize = 36000;
        const Bytes patch = quon_testing::BsPatch(parts);
        Bytes target(36000);
        ASSERT_EQ(quonBsPatchApply(target.data(), target.size(), base.data(), base.size(),
                                   patch.data(), patch.size()),
                  0);
        base_ = quon_testing::EncodePatchFile(base, "b:{16K*=z}");
        patch_ = quon_testing::EncodePatchFile(patch, "z");
        target_ = quon_testing::EncodePatchFile(target, "b:{8K*=z}");
        Store(base_);
        Store(patch_);
    }
    void TearDown() override {
        instance_.registry.CancelAll();
        instance_.statsSink.statsCallback = nullptr;
        instance_.mainContainer = nullptr;
        quonDestroyContainer(container_);
    }
    void Store(const Encoded& e) {
        ASSERT_EQ(
            container_->ReserveAndWrite(&e.eKey, e.encoded.data(), uint32_t(e.encoded.size())), 0);
    }
    quonPatchRecord Record() const {
        quonPatchRecord r{};
        memcpy(r.baseKey, base_.eKey.bytes, 16);
        r.baseSize = uint32_t(base_.content.size());
        r.baseESpec = base_.eSpec.c_str();
        memcpy(r.patchKey, patch_.eKey.bytes, 16);
        r.patchSize = uint32_t(patch_.content.size());
        r.patchEncodedSize = uint32_t(patch_.encoded.size());
        r.patchESpec = patch_.eSpec.c_str();
        r.baseKeySize = r.patchKeySize = 16;
        return r;
    }
    quonFileTarget Target() const {
        quonFileTarget t{};
        memcpy(t.cKey, target_.cKey.bytes, 16);
        memcpy(t.eKey, target_.eKey.bytes, 16);
        t.cSize = uint32_t(target_.content.size());
        t.eSize = uint32_t(target_.encoded.size());
        t.eSpec = target_.eSpec.c_str();
        t.keyBytes = 16;
        return t;
    }
    quonResult Run(uint8_t* buffer, const quonFileTarget& target, const quonPatchRecord& record,
                   uint32_t budget = 64u << 20, bool downloadDisabled = true,
                   uint32_t* reserved = nullptr) {
        uint64_t op;
        {
            auto state = instance_.registry.Launch<quonAsyncFileBsDiffPatchState>(nullptr, nullptr);
            op = state.object->opId;
            state.object->Start(buffer, target, record, 1, nullptr, nullptr, budget, reserved,
                                downloadDisabled, nullptr);
        }
        return instance_.registry.WaitForResult(nullptr, op);
    }
    bool Holds(const quonKey& key) { return container_->IsFileResident(&key); }

    tarn::log::LogCapture log_;
    quonInstance instance_;
    DeferringContainer* container_ = nullptr;
    Encoded base_, patch_, target_;
    std::mutex statsLock_;
    std::string stats_;
};

TEST_F(BsDiffPatchState, WholeFormIntoTheContainerAndIntoABuffer) {
    uint32_t reserved = 0;
    ASSERT_EQ(Run(nullptr, Target(), Record(), 64u << 20, true, &reserved), 0);
    // The largest need: patch, base and target all held decoded.
    EXPECT_EQ(reserved, patch_.content.size() + base_.content.size() + target_.content.size());
    ASSERT_TRUE(Holds(target_.eKey));
    Bytes stored(target_.encoded.size());
    ASSERT_EQ(container_->ReadSpan(&target_.eKey, stored.data(), 0, uint32_t(stored.size())), 0);
    EXPECT_EQ(stored, target_.encoded);

    Bytes out(target_.content.size());
    ASSERT_EQ(Run(out.data(), Target(), Record()), 0);
    EXPECT_EQ(out, target_.content);
}

// What was produced is checked against the target's keys before it is kept.
TEST_F(BsDiffPatchState, ResultsThatDoNotMatchTheTargetAreRefused) {
    quonFileTarget wrongEKey = Target();
    wrongEKey.eKey[3] ^= 1;
    EXPECT_EQ(Run(nullptr, wrongEKey, Record()), QUON_RESULT_DATA_ERROR);
    EXPECT_TRUE(log_.Contains("Failed to encode full patch for file ["));
    quonKey k;
    memcpy(k.bytes, wrongEKey.eKey, 16);
    EXPECT_FALSE(Holds(k));
    EXPECT_FALSE(Holds(target_.eKey));

    quonFileTarget wrongCKey = Target();
    wrongCKey.cKey[0] ^= 1;
    Bytes out(target_.content.size());
    EXPECT_EQ(Run(out.data(), wrongCKey, Record()), QUON_RESULT_DATA_ERROR);
    EXPECT_TRUE(log_.Contains("Applied patch failed validation for file ["));

    // A patch whose target size is not the file's.
    quonFileTarget longer = Target();
    longer.cSize += 1;
    Bytes bigger(longer.cSize);
    EXPECT_EQ(Run(bigger.data(), longer, Record()), QUON_RESULT_DATA_ERROR);
    EXPECT_TRUE(log_.Contains("Failed to apply full patch for file ["));
}

TEST_F(BsDiffPatchState, RefusalsBeforeAnythingIsRead) {
    EXPECT_EQ(Run(nullptr, Target(), Record(), 15), QUON_RESULT_NOT_SUPPORTED);
    container_->Remove(&patch_.eKey);
    EXPECT_EQ(Run(nullptr, Target(), Record(), 64u << 20, true), QUON_RESULT_NOT_AVAILABLE);
    Store(patch_);
    container_->Remove(&base_.eKey);
    EXPECT_EQ(Run(nullptr, Target(), Record()), QUON_RESULT_NOT_AVAILABLE);
    EXPECT_FALSE(Holds(target_.eKey));
}

// A plain base and a plain patch cannot be streamed by an instance older than
// 3.0.0: a need above the budget is counted and refused with 4.
TEST_F(BsDiffPatchState, TooLittleMemoryForAFormThatCannotStream) {
    instance_.buildConfig.clientVersion = quonVersion{2, 9, 0};
    base_ = quon_testing::EncodePatchFile(base_.content, "n");
    patch_ = quon_testing::EncodePatchFile(patch_.content, "n");
    Store(base_);
    Store(patch_);
    EXPECT_EQ(Run(nullptr, Target(), Record(), 50000), QUON_RESULT_BUFFER_TOO_SMALL);
    std::lock_guard<std::mutex> hold(statsLock_);
    EXPECT_NE(stats_.find("patch_file.bsdiff.insufficient_memory"), std::string::npos) << stats_;
}

}  // namespace

namespace {

void PutLE(Bytes& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// A patch index with one block-7 entry: target <- base through the patch.
Bytes PatchIndexFor(const Encoded& base, const Encoded& patch, const Encoded& target) {
    Bytes especs, entries, out;
    const std::string texts = base.eSpec + '\0' + patch.eSpec + '\0';
    PutLE(especs, texts.size(), 4);
    especs.insert(especs.end(), texts.begin(), texts.end());
    PutLE(entries, 1, 4);
    entries.push_back(16);
    entries.insert(entries.end(), base.eKey.bytes, base.eKey.bytes + 16);
    PutLE(entries, base.content.size(), 4);
    entries.push_back(0);  // base e-spec at 0
    entries.insert(entries.end(), patch.eKey.bytes, patch.eKey.bytes + 16);
    PutLE(entries, patch.content.size(), 4);
    PutLE(entries, patch.encoded.size(), 4);
    entries.push_back(uint8_t(base.eSpec.size() + 1));
    entries.insert(entries.end(), target.eKey.bytes, target.eKey.bytes + 16);
    PutLE(out, 18 + 16, 4);
    PutLE(out, 0, 8);
    PutLE(out, 0, 2);
    PutLE(out, 2, 4);
    PutLE(out, 1, 4);
    PutLE(out, especs.size(), 4);
    PutLE(out, 7, 4);
    PutLE(out, entries.size(), 4);
    out.insert(out.end(), especs.begin(), especs.end());
    out.insert(out.end(), entries.begin(), entries.end());
    return out;
}

// The read path patches a file it does not hold from a base it holds.
TEST_F(BsDiffPatchState, TheReadPathPatchesAMissingFile) {
    const Bytes index = PatchIndexFor(base_, patch_, target_);
    ASSERT_EQ(instance_.patchIndex.Parse(index.data(), index.size(), false), 0);
    Bytes out(target_.content.size());
    uint64_t op;
    {
        auto state = instance_.registry.Launch<quonAsyncFileReadState>(nullptr, nullptr);
        op = state.object->opId;
        state.object->SetupFull(Target(), out.data(), uint32_t(out.size()),
                                kQuonFileReadNoStreaming);
    }
    ASSERT_EQ(instance_.registry.WaitForResult(nullptr, op), 0);
    EXPECT_EQ(out, target_.content);
    std::lock_guard<std::mutex> hold(statsLock_);
    EXPECT_NE(stats_.find("read_file.not_resident.patch"), std::string::npos);
}

}  // namespace

namespace {

// A patch for the fixture's 40000-byte base from its control triples; the
// target is what the whole applier makes of it (empty when it refuses).
struct CasePatch {
    Bytes patch, target;
};
CasePatch MakeCase(const Bytes& base, std::vector<int64_t> triples, int64_t targetSize) {
    quon_testing::BsPatchParts parts;
    int64_t adds = 0, copies = 0;
    for (size_t i = 0; i < triples.size(); i += 3) {
        adds += std::max<int64_t>(triples[i], 0);
        copies += std::max<int64_t>(triples[i + 1], 0);
    }
    for (int64_t v : triples) parts.controlWords.push_back(BsWord(v));
    parts.diff.resize(size_t(adds));
    for (size_t i = 0; i < parts.diff.size(); ++i) parts.diff[i] = uint8_t(i % 7 == 0);
    parts.extra.resize(size_t(copies));
    for (size_t i = 0; i < parts.extra.size(); ++i) parts.extra[i] = uint8_t(i * 31);
    parts.targetSize = targetSize;
    CasePatch c;
    c.patch = quon_testing::BsPatch(parts);
    Bytes target(static_cast<size_t>(targetSize));
    if (quonBsPatchApply(target.data(), target.size(), base.data(), base.size(), c.patch.data(),
                         c.patch.size()) == QUON_RESULT_SUCCESS)
        c.target = target;
    return c;
}

// A budget below the whole form's need streams the patch through windows of
// a few kilobytes; both forms make the same file from every patch, into the
// container and into a buffer, for a block-table or a plain base and patch.
// Seeks that leave the base (below 0, or to 4 GiB where 32-bit positions
// would wrap) fail both forms alike; adds past the base's end add zeros in
// both.
TEST_F(BsDiffPatchState, StreamedAndWholeFormsAgree) {
    const Bytes base = base_.content;
    const struct {
        const char* name;
        std::vector<int64_t> triples;
        int64_t targetSize;
    } cases[] = {
        {"edits and new bytes", {20000, 1000, 500, 15000, 0, 0}, 36000},
        {"add past the end of the base", {30000, 0, 0}, 30000},
        {"seek back to the start", {10000, 10, -10000, 10000, 0, 0}, 20010},
        {"seek to the base's end, then copy", {0, 0, 40000, 0, 500, 0}, 500},
        {"seek below the start", {100, 0, -101, 100, 0, 0}, 200},
        {"seek to 4 GiB", {100, 0, int64_t(1) << 32, 100, 0, 0}, 200},
        {"seek to 4 GiB, back into the base",
         {0, 0, int64_t(1) << 32, 0, 0, -(int64_t(1) << 32), 100, 0, 0},
         100},
    };
    const struct {
        std::string baseSpec, patchSpec;
    } encodings[] = {{"b:{16K*=z}", "n"}, {"n", "n"}, {"b:{16K*=z}", "b:{4K*=z}"}};
    for (const auto& c : cases) {
        const CasePatch made = MakeCase(base, c.triples, c.targetSize);
        for (const auto& e : encodings) {
            for (bool buffer : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + " | " + e.baseSpec + " | " + e.patchSpec +
                             (buffer ? " | buffer" : " | container"));
                base_ = quon_testing::EncodePatchFile(base, e.baseSpec);
                patch_ = quon_testing::EncodePatchFile(made.patch, e.patchSpec);
                target_ = quon_testing::EncodePatchFile(
                    made.target.empty() ? Bytes(size_t(c.targetSize), 1) : made.target,
                    "b:{8K*=z}");
                Store(base_);
                Store(patch_);
                quonResult results[2];
                Bytes outputs[2];
                for (int streamed = 0; streamed < 2; ++streamed) {
                    Bytes out(target_.content.size());
                    const uint32_t budget = streamed ? 24000 : 64u << 20;
                    results[streamed] =
                        Run(buffer ? out.data() : nullptr, Target(), Record(), budget);
                    if (!buffer && results[streamed] == QUON_RESULT_SUCCESS) {
                        out.resize(target_.encoded.size());
                        ASSERT_EQ(container_->ReadSpan(&target_.eKey, out.data(), 0,
                                                       uint32_t(out.size())),
                                  0);
                    }
                    if (results[streamed] != QUON_RESULT_SUCCESS) {
                        EXPECT_FALSE(Holds(target_.eKey));
                    }
                    outputs[streamed] = results[streamed] == QUON_RESULT_SUCCESS ? out : Bytes();
                    container_->Remove(&target_.eKey);
                }
                EXPECT_EQ(results[0], made.target.empty() ? QUON_RESULT_DATA_ERROR : 0);
                EXPECT_EQ(results[1], results[0]);
                EXPECT_EQ(outputs[1], outputs[0]);
                if (results[0] == 0) {
                    EXPECT_EQ(outputs[0], buffer ? target_.content : target_.encoded);
                }
                container_->Remove(&base_.eKey);
                container_->Remove(&patch_.eKey);
            }
        }
    }
}

// The streamed form gives the applier's windows half of the working budget
// and the output chunks the rest: over a base larger than the budget, the
// windows' block is the largest the run takes and stays within half of it.
// The hook sees every short-lived block while the patch runs.
std::atomic<uint32_t> largestBlock{0};
void* MeasuringHook(void* user, void* block, uint32_t size, uint32_t alignment, uint32_t persistent,
                    const char* file, uint32_t line) {
    uint32_t seen = largestBlock.load();
    while (size > seen && !largestBlock.compare_exchange_weak(seen, size)) {
    }
    return quonDefaultAllocationHook(user, block, size, alignment, persistent, file, line);
}

TEST_F(BsDiffPatchState, StreamedWindowsTakeHalfTheBudget) {
    Bytes base(200000);
    for (size_t i = 0; i < base.size(); ++i) base[i] = uint8_t(i * 7 + (i >> 9));
    const CasePatch made = MakeCase(base, {150000, 0, 0}, 150000);
    ASSERT_FALSE(made.target.empty());
    base_ = quon_testing::EncodePatchFile(base, "n");
    patch_ = quon_testing::EncodePatchFile(made.patch, "n");
    target_ = quon_testing::EncodePatchFile(made.target, "b:{8K*=z}");
    Store(base_);
    Store(patch_);
    const uint32_t budget = 100000;  // below the whole form's need
    Bytes out(target_.content.size());
    quonTemporaryMemoryAllocator* temporary = quonGetTemporaryAllocator();
    largestBlock = 0;
    temporary->hook = MeasuringHook;
    const quonResult r = Run(out.data(), Target(), Record(), budget);
    temporary->hook = quonDefaultAllocationHook;
    ASSERT_EQ(r, 0);
    EXPECT_EQ(out, target_.content);
    EXPECT_GT(largestBlock.load(), budget / 4);  // the windows were measured
    EXPECT_LE(largestBlock.load(), budget / 2);
}

// The streamed form checks what it made like the whole form: a container
// target of a block table through its header, others at the end; nothing
// of a refused target stays in the container.
TEST_F(BsDiffPatchState, StreamedResultsThatDoNotMatchAreRefused) {
    patch_ = quon_testing::EncodePatchFile(patch_.content, "n");
    Store(patch_);
    quonFileTarget wrongEKey = Target();
    wrongEKey.eKey[3] ^= 1;
    EXPECT_EQ(Run(nullptr, wrongEKey, Record(), 24000), QUON_RESULT_DATA_ERROR);
    EXPECT_TRUE(log_.Contains("Applied patch failed header validation for file ["));
    quonKey k;
    memcpy(k.bytes, wrongEKey.eKey, 16);
    EXPECT_FALSE(Holds(k));

    target_ = quon_testing::EncodePatchFile(target_.content, "z");
    quonFileTarget plain = Target();
    plain.eKey[0] ^= 1;
    EXPECT_EQ(Run(nullptr, plain, Record(), 24000), QUON_RESULT_DATA_ERROR);
    EXPECT_TRUE(log_.Contains("Applied patch failed validation for file ["));
    memcpy(k.bytes, plain.eKey, 16);
    EXPECT_FALSE(Holds(k));

    quonFileTarget wrongCKey = Target();
    wrongCKey.cKey[0] ^= 1;
    Bytes out(target_.content.size());
    EXPECT_EQ(Run(out.data(), wrongCKey, Record(), 24000), QUON_RESULT_DATA_ERROR);

    // The extra stream cut before its check value, or with a wrong one:
    // every target byte comes out right, yet both forms refuse the patch.
    const Bytes intact = patch_.content;
    target_ = quon_testing::EncodePatchFile(target_.content, "b:{8K*=z}");
    for (bool cut : {true, false}) {
        Bytes damaged = intact;
        if (cut)
            damaged.resize(damaged.size() - 4);
        else
            damaged.back() ^= 1;
        patch_ = quon_testing::EncodePatchFile(damaged, "n");
        Store(patch_);
        for (uint32_t budget : {64u << 20, 24000u}) {
            SCOPED_TRACE(std::string(cut ? "cut" : "wrong check value") + " | budget " +
                         std::to_string(budget));
            log_.Clear();
            EXPECT_EQ(Run(nullptr, Target(), Record(), budget), QUON_RESULT_DATA_ERROR);
            EXPECT_FALSE(Holds(target_.eKey));
            EXPECT_EQ(Run(out.data(), Target(), Record(), budget), QUON_RESULT_DATA_ERROR);
            EXPECT_TRUE(log_.Contains("Failed to apply patch: decode of extra block failed"));
        }
    }

    // A patch that cannot be read at an offset (zlib as a whole) is left to
    // a download.
    patch_ = quon_testing::EncodePatchFile(patch_.content, "z");
    Store(patch_);
    EXPECT_EQ(Run(nullptr, Target(), Record(), 24000), QUON_RESULT_INVALID_PARAMETER);
}

// The streamed form's reads end when the container is done with them, here
// on threads of their own, and the patch goes on from there; a read of the
// base that ends short fails the patch and leaves nothing behind.
TEST_F(BsDiffPatchState, StreamedReadsEndLaterAndOnOtherThreads) {
    base_ = quon_testing::EncodePatchFile(base_.content, "b:{16K*=z}");
    patch_ = quon_testing::EncodePatchFile(patch_.content, "b:{4K*=z}");
    Store(base_);
    Store(patch_);
    container_->defer = true;
    ASSERT_EQ(Run(nullptr, Target(), Record(), 24000), 0) << log_.Last();
    Bytes stored(target_.encoded.size());
    ASSERT_EQ(container_->ReadSpan(&target_.eKey, stored.data(), 0, uint32_t(stored.size())), 0);
    EXPECT_EQ(stored, target_.encoded);
    container_->Remove(&target_.eKey);

    container_->shorten = true;
    container_->shortKey = base_.eKey;
    EXPECT_EQ(Run(nullptr, Target(), Record(), 24000), QUON_RESULT_NOT_AVAILABLE);
    EXPECT_TRUE(log_.Contains("Patch read failed. Channel: 1. Error (7): "));
    EXPECT_FALSE(Holds(target_.eKey));
    container_->Join();
}

}  // namespace
