/*
 * Runs the re-encode patch end to end against an in-memory container. The fixture encodes one
 * 20,000-byte content under a base e-spec and stores it; a test encodes the same content under a
 * target e-spec and uses the result both as the request and as the expected bytes. Run launches
 * the state, waits for its result and can hand back the buffer size it chose. Failures are
 * provoked through odd entries and targets, through small budgets, or through the container
 * double, and are checked by result code, by log text and by the target being absent afterwards.
 */
#include "quon/src/async_state/async_file_re_encode_patch_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_hex.h"
#include "core/zc/zc_md5.h"
#include "quon/src/codec/file_encoder.h"
#include "quon/src/container/memory_container.h"
#include "quon/src/instance.h"
#include "quon/src/testing/codec_fixtures.h"
#include "quon/src/testing/patch_state_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Encoded = quon_testing::PatchFile;

// A memory container whose base reads or whose completion of staged writes
// can fail.
class FaultyContainer : public quonMemoryContainer {
public:
    // Both fields stay in force until a test sets them back to success, so one injected failure
    // would otherwise spill into the next Run of the same test.
    quonResult readFailure = QUON_RESULT_SUCCESS;
    quonResult completeFailure = QUON_RESULT_SUCCESS;

    quonResult ReadSpanAsync(const quonKey* key, void* destination, uint64_t offset, uint32_t size,
                             quonContainerRequest* request, bool* wouldBlock,
                             uint8_t option) override {
        // The failure is reported at once, with wouldBlock false, so the request is not left
        // looking as if it were still in flight.
        if (readFailure != QUON_RESULT_SUCCESS) {
            *wouldBlock = false;
            return readFailure;
        }
        return quonMemoryContainer::ReadSpanAsync(key, destination, offset, size, request,
                                                  wouldBlock, option);
    }
    quonResult CompleteContingentWrites(const quonKey* key, uint64_t offset,
                                        uint32_t size) override {
        // Fails only the step that completes staged writes; the base has been read and the
        // target's bytes produced by then, which tests the clean-up at the very end of a patch.
        if (completeFailure != QUON_RESULT_SUCCESS) return completeFailure;
        return quonMemoryContainer::CompleteContingentWrites(key, offset, size);
    }
};

class ReEncodePatchState : public ::testing::Test {
protected:
    void SetUp() override {
        instance_.buildConfig.clientVersion = quonVersion{3, 0, 0};
        // Supplies keys for the encrypted base in StreamsWithinTheBudget; the other specs used
        // here have no encrypted blocks.
        instance_.keyGetter.fallback = quon_testing::TestKeyGetter;
        ASSERT_EQ(instance_.CreateDefaultScheduler(1, 0, 0), 0);
        // Built by placement new in a block of the persistent allocator, and therefore given back
        // through quonDestroyContainer in TearDown, not through delete.
        void* block = quonGetPersistentAllocator()->Allocate(sizeof(FaultyContainer), 16);
        container_ = new (block) FaultyContainer();
        instance_.mainContainer = container_;
        content_.resize(20000);
        // The six letters repeat, so the content compresses, and the added i / 997 makes distant
        // blocks differ. For i = 1000 the letter is 'h' (1000 % 6 = 4) plus 1, which gives 'i'.
        for (size_t i = 0; i < content_.size(); ++i)
            content_[i] = uint8_t("patch "[i % 6] + i / 997);
        base_ = quon_testing::EncodePatchFile(content_, "b:{4K*=z}");
        ASSERT_EQ(container_->ReserveAndWrite(&base_.eKey, base_.encoded.data(),
                                              uint32_t(base_.encoded.size())),
                  0);
    }
    void TearDown() override {
        // Operations still running have to be cancelled while the container exists; only then is
        // it detached from the instance and destroyed.
        instance_.registry.CancelAll();
        instance_.mainContainer = nullptr;
        quonDestroyContainer(container_);
    }
    // The e-spec pointer borrows from base_, so an entry has to be built after Use has replaced
    // the base, not before. value2 and value3 stay zero unless a test sets an e-header size in
    // them.
    quonPatchEntry Entry() const {
        quonPatchEntry e{};
        memcpy(e.baseKey, base_.eKey.bytes, 16);
        e.baseValue = uint32_t(content_.size());
        e.eSpec = base_.eSpec.c_str();
        return e;
    }
    // Borrows the e-spec text of t, which therefore has to outlive the Run that uses the target.
    quonFileTarget Target(const Encoded& t) const {
        quonFileTarget f{};
        zcMD5(f.cKey, content_.data(), uint32_t(content_.size()));
        memcpy(f.eKey, t.eKey.bytes, 16);
        f.cSize = uint32_t(content_.size());
        f.eSize = uint32_t(t.encoded.size());
        f.eSpec = t.eSpec.c_str();
        f.keyBytes = 16;
        return f;
    }
    quonResult Run(const quonFileTarget& target, const quonPatchEntry& entry,
                   uint32_t budget = 1u << 30, uint32_t* reserved = nullptr,
                   uint64_t* buffers = nullptr) {
        uint64_t op;
        // The extra reference keeps the state alive after its result has been collected, so that
        // BufferBytes can still be read. The inner block ends the launch handle before the wait,
        // because Start has to run under the lock while the patch itself needs that lock free.
        zcRefPtr<quonAsyncFileReEncodePatchState> keep;
        {
            auto state =
                instance_.registry.Launch<quonAsyncFileReEncodePatchState>(nullptr, nullptr);
            op = state.object->opId;
            keep = zcRefPtr<quonAsyncFileReEncodePatchState>(state.object);
            state.object->Start(target, entry, nullptr, nullptr, budget, reserved, nullptr);
        }
        const quonResult r = instance_.registry.WaitForResult(nullptr, op);
        if (buffers) *buffers = keep->BufferBytes();
        return r;
    }
    void Use(const Encoded& base) {
        container_->Remove(&base_.eKey);
        base_ = base;
        ASSERT_EQ(container_->ReserveAndWrite(&base_.eKey, base_.encoded.data(),
                                              uint32_t(base_.encoded.size())),
                  0);
    }
    Bytes Stored(const Encoded& target) {
        Bytes stored(target.encoded.size());
        // An empty result stands for a failed read, so a comparison with the expected bytes fails
        // instead of matching leftovers.
        if (container_->ReadSpan(&target.eKey, stored.data(), 0, uint32_t(stored.size())) != 0)
            return {};
        return stored;
    }
    bool Holds(const quonKey& k) { return container_->IsFileResident(&k); }

    // Declared before instance_ and so destroyed after it: the capture is still there while the
    // instance goes down.
    tarn::log::LogCapture log_;
    quonInstance instance_;
    FaultyContainer* container_ = nullptr;
    Bytes content_;
    Encoded base_;
};

TEST_F(ReEncodePatchState, EncodesTheBaseContentByTheTargetsESpec) {
    // Block borders differ between base and target: 20,000 bytes make 5 blocks of 4K in the base,
    // but 1 stream, 20 blocks of 1K or 3 blocks of 8K in the targets.
    for (const std::string specifier : {"z", "b:{1K*=n}", "b:{8K*=z:{9}}"}) {
        SCOPED_TRACE(specifier);
        const Encoded target = quon_testing::EncodePatchFile(content_, specifier);
        uint32_t reserved = 0;
        ASSERT_EQ(Run(Target(target), Entry(), 1u << 30, &reserved), 0);
        // With a budget this large the three buffers get their full sizes: encoded target, decoded
        // content and encoded base.
        EXPECT_EQ(reserved, target.encoded.size() + content_.size() + base_.encoded.size());
        Bytes stored(target.encoded.size());
        ASSERT_EQ(container_->ReadSpan(&target.eKey, stored.data(), 0, uint32_t(stored.size())), 0);
        EXPECT_EQ(stored, target.encoded);
    }
}

TEST_F(ReEncodePatchState, RefusalsAndFailures) {
    // The same e-spec apart from case: nothing to write.
    Encoded same = base_;
    same.eSpec = "B:{4K*=Z}";
    EXPECT_EQ(Run(Target(same), Entry()), 0);

    Encoded target = quon_testing::EncodePatchFile(content_, "z");
    quonPatchEntry noSpec = Entry();
    noSpec.eSpec = "";
    EXPECT_EQ(Run(Target(target), noSpec), QUON_RESULT_INVALID_PARAMETER);
    EXPECT_TRUE(log_.Contains("eSpec must be provided for both base and target files."));

    // A block-table base with a 1,000-byte e-header needs 3,000 bytes.
    quonPatchEntry header = Entry();
    header.value2 = 1000;
    EXPECT_EQ(Run(Target(target), header, 2999), QUON_RESULT_NOT_SUPPORTED);
    EXPECT_TRUE(log_.Contains("Minimum valid memory limit exceeded for base file with key: "));

    quonFileTarget wrong = Target(target);
    // One flipped bit in the key is enough: the bytes written are right, but their hash no longer
    // equals the key they were written under.
    wrong.eKey[0] ^= 1;
    EXPECT_EQ(Run(wrong, Entry()), QUON_RESULT_DATA_ERROR);
    EXPECT_TRUE(log_.Contains("Failed to validate patched data for target file with key "));
    quonKey k;
    memcpy(k.bytes, wrong.eKey, 16);
    EXPECT_FALSE(Holds(k));

    // A target the base's content cannot fill: the pump stops moving.
    quonFileTarget longer = Target(target);
    longer.eSize += 10;
    EXPECT_EQ(Run(longer, Entry(), 6000), QUON_RESULT_DATA_ERROR);
    EXPECT_FALSE(Holds(target.eKey));

    // An entry whose target e-header size is not the encoder's places the
    // blocks after a header of another size: refused, never stored.
    const Encoded table = quon_testing::EncodePatchFile(content_, "b:{1K*=n}");
    // The size is stored big-endian in bytes 4 to 7, so 00 00 01 EC would read as 492.
    const uint32_t headerSize = uint32_t(table.encoded[4]) << 24 |
                                uint32_t(table.encoded[5]) << 16 | uint32_t(table.encoded[6]) << 8 |
                                table.encoded[7];
    for (uint32_t wrongSize : {headerSize + 24, headerSize - 24}) {
        SCOPED_TRACE(wrongSize);
        quonPatchEntry sized = Entry();
        sized.value3 = wrongSize;
        EXPECT_EQ(Run(Target(table), sized), QUON_RESULT_DATA_ERROR);
        EXPECT_FALSE(Holds(table.eKey));
    }

    // A base read that fails, and staged writes that cannot be completed,
    // end the patch with their result and remove the target.
    container_->readFailure = QUON_RESULT_DISK_FULL;
    EXPECT_EQ(Run(Target(target), Entry()), QUON_RESULT_DISK_FULL);
    EXPECT_TRUE(log_.Contains("Failed to perform base file streaming read. Error("));
    EXPECT_FALSE(Holds(target.eKey));
    container_->readFailure = QUON_RESULT_SUCCESS;
    container_->completeFailure = QUON_RESULT_DISK_FULL;
    EXPECT_EQ(Run(Target(target), Entry()), QUON_RESULT_DISK_FULL);
    char hex[33];
    zcKeyToHexString(hex, target.eKey.bytes);
    EXPECT_TRUE(log_.Contains("Failed to finalize container data for target file with key " +
                              std::string(hex) + ". Error("));
    EXPECT_FALSE(Holds(target.eKey));
    container_->completeFailure = QUON_RESULT_SUCCESS;

    // Comes last because the cases above need the stored base.
    container_->Remove(&base_.eKey);
    EXPECT_EQ(Run(Target(target), Entry()), QUON_RESULT_NOT_AVAILABLE);
    EXPECT_TRUE(log_.Contains("Failed to apply re-encode patch. Base file with key '"));
}

// The base streams through the buffers the budget allows: from every
// buffer whole down to a few hundred bytes each, decoded and encoded again
// or, for the same blocks encrypted, only decrypted; the result is the
// target's encoded file either way.
TEST_F(ReEncodePatchState, StreamsWithinTheBudget) {
    const struct {
        std::string base, target;
    } pairs[] = {
        {"b:{4K*=z}", "z"},
        {"b:{4K*=z}", "b:{1K*=n}"},
        {"b:{4K*=z}", "b:{8K*=z:{9}}"},
        {"z", "b:{4K*=z}"},
        {"b:{4K*=e:{0011223344556677,a1,z}}", "b:{4K*=z}"},  // decrypted only
    };
    for (const auto& pair : pairs) {
        Use(quon_testing::EncodePatchFile(content_, pair.base));
        const Encoded target = quon_testing::EncodePatchFile(content_, pair.target);
        for (uint32_t budget : {1u << 30, 30000u, 6000u, 1200u}) {
            SCOPED_TRACE(pair.base + " -> " + pair.target + " | " + std::to_string(budget));
            uint64_t buffers = 0;
            ASSERT_EQ(Run(Target(target), Entry(), budget, nullptr, &buffers), 0) << log_.Last();
            EXPECT_EQ(Stored(target), target.encoded);
            // The buffers may exceed neither the budget nor three times the content: at most
            // 60,000 bytes for the largest budget and 1,200 for the smallest.
            EXPECT_LE(buffers, std::min<uint64_t>(budget, 3 * content_.size()));
            // Without this the next budget would start with the target already stored, and Stored
            // could return the earlier run's bytes.
            container_->Remove(&target.eKey);
        }
    }
}

}  // namespace
