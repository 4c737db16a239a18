#include "quon/src/async_state/async_patch_index_read_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "quon/src/instance.h"
#include "quon/src/patch/patch_index.h"
#include "quon/src/testing/codec_fixtures.h"
#include "quon/src/testing/container_fixtures.h"
#include "quon/src/testing/patch_fixtures.h"

namespace {

using quon_testing::PatchTestKey;

// Reads of a patch index from the main container; the tasks run when the
// test runs them and downloading is off, so a file the container cannot
// give ends with 5 once the read turns to the CDN.
struct PatchIndexRead : quon_testing::TestInstance {
    PatchIndexRead() {
        const std::vector<uint8_t> content = quon_testing::PatchIndexFile({{10, 100}, {11, 110}});
        file = quon_testing::Encode(content, "z");
        EXPECT_EQ(file.result, 0);
        entry.contentSize = static_cast<uint32_t>(content.size());
        memcpy(entry.encodingKey.bytes, file.eKey, 16);
        entry.encodingSize = static_cast<uint32_t>(file.bytes.size());
        entry.eSpec.Assign("z", 1);
    }
    void StoreFile(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(container->ReserveAndWrite(&entry.encodingKey, bytes.data(),
                                             static_cast<uint32_t>(bytes.size())),
                  0);
    }
    uint64_t Launch(bool filter = false, quonPatchIndex* target = nullptr) {
        auto state = instance.registry.Launch<quonAsyncPatchIndexReadState>(nullptr, nullptr);
        state.object->Start(target ? target : &index, filter, entry);
        return state.object->opId;
    }
    quonResult Result(uint64_t op) {
        RunTasks();
        EXPECT_TRUE(quonIsAsyncOpComplete(&instance, op));
        return quonGetAsyncOpResult(&instance, nullptr, op);
    }
    uint32_t BaseOf(uint32_t target) {
        const quonPatchRecord* r = index.FindPatchForTarget(PatchTestKey(target).bytes);
        return r ? static_cast<uint32_t>(r->baseKey[0]) << 8 | r->baseKey[1] : 0;
    }

    tarn::log::LogCapture log;
    quon_testing::EncodedFile file;
    quonConfigKeyEntry entry;
    quonPatchIndex index;
};

TEST(PatchIndexReadState, RefusesAnEntryWithoutKeyOrATargetWithoutReading) {
    PatchIndexRead t;
    t.entry.encodingKey = quonKey{};
    EXPECT_EQ(t.Result(t.Launch()), QUON_RESULT_INVALID_PARAMETER);
    PatchIndexRead u;
    auto state = u.instance.registry.Launch<quonAsyncPatchIndexReadState>(nullptr, nullptr);
    state.object->Start(nullptr, false, u.entry);
    const uint64_t op = state.object->opId;
    state = {};
    EXPECT_EQ(u.Result(op), QUON_RESULT_INVALID_PARAMETER);
    EXPECT_TRUE(t.container->started.empty());
    EXPECT_TRUE(u.container->started.empty());
}

TEST(PatchIndexReadState, ParsesTheStoredFileAsynchronouslyOrAtOnce) {
    for (int wouldBlock : {0, 1}) {
        SCOPED_TRACE(wouldBlock);
        PatchIndexRead t;
        t.StoreFile(t.file.bytes);
        t.container->wouldBlockCount = wouldBlock;
        EXPECT_EQ(t.Result(t.Launch()), 0);
        EXPECT_EQ(t.BaseOf(10), 100u);
        EXPECT_EQ(t.BaseOf(11), 110u);
        EXPECT_EQ(t.container->started.size(), 1u);
    }
}

TEST(PatchIndexReadState, AStoredCopyThatDoesNotDecodeTurnsToTheCdn) {
    PatchIndexRead t;
    std::vector<uint8_t> damaged = t.file.bytes;
    damaged.back() ^= 0xFF;
    t.StoreFile(damaged);
    EXPECT_EQ(t.Result(t.Launch()), QUON_RESULT_NOT_SUPPORTED);  // downloading is off
    EXPECT_TRUE(t.log.Contains("Failed to decode patch index. Error (8) : "));
    EXPECT_EQ(t.BaseOf(10), 0u);
}

TEST(PatchIndexReadState, CancelledWhileTheContainerReads) {
    PatchIndexRead t;
    t.StoreFile(t.file.bytes);
    t.container->holdReads = true;
    const uint64_t op = t.Launch();
    t.RunTasks();
    ASSERT_EQ(t.container->pending.size(), 1u);
    t.instance.ScheduleCancel(&op, 1);
    t.RunTasks();
    EXPECT_TRUE(quonIsAsyncOpComplete(&t.instance, op));
    t.container->CompleteOldest();  // the late read changes nothing
    EXPECT_EQ(t.Result(op), QUON_RESULT_CANCELLED);
    EXPECT_EQ(t.BaseOf(10), 0u);
}

}  // namespace
