/*
 * Runs re-encode patches through a real two-thread scheduler and an in-memory container, and
 * checks which targets and bases the container holds afterwards. MakePairs writes the encoded
 * bases to the container and builds a patch index in memory, Init connects a patcher to the
 * fixture, and each test then registers targets and starts or cancels the patches. Completions are
 * collected in results_ under lock_, and Await blocks until enough have come. MakePairs has to run
 * before a target is registered, because the patch for it is found through the index.
 */
#include "quon/src/update/build_update_patcher.h"
#include "quon/src/update/extract_key_table.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "core/zc/zc_md5.h"
#include "quon/src/codec/file_encoder.h"
#include "quon/src/container/memory_container.h"
#include "quon/src/instance.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Base and target hold the same content under different specifiers, so their encodings and e-keys
// differ: that difference is what a re-encode patch bridges.
const std::string kBaseSpec = "b:{4K*=z}";
const std::string kTargetSpec = "z";

struct File {
    quonKey cKey{}, eKey{};
    Bytes content, encoded;
};

// Builds both keys of a file from its content: the c-key is the MD5 of the plain bytes, the e-key
// comes from the encoder. The encoder's output belongs to the temporary allocator, so it is copied
// and then freed there.
File Encode(const Bytes& content, const std::string& specifier) {
    File f;
    f.content = content;
    zcMD5(f.cKey.bytes, content.data(), uint32_t(content.size()));
    quonFileEncoder encoder(content.data(), uint32_t(content.size()), specifier.c_str(),
                            specifier.c_str() + specifier.size(), nullptr, nullptr, false);
    uint8_t* data = nullptr;
    uint32_t size = 0;
    // EXPECT and not ASSERT, because an ASSERT can only return from a function without a return
    // value.
    EXPECT_EQ(encoder.Encode(&data, &size, f.eKey.bytes), 0);
    f.encoded.assign(data, data + size);
    quonGetTemporaryAllocator()->Free(data);
    return f;
}

// An all-zero e-key in `patchFile` is how registration says that no patch file has to be fetched.
bool KeyOfZero(const quonFileDescriptor& d) {
    static const uint8_t zero[16] = {};
    return memcmp(d.eKey, zero, 16) == 0;
}

// Appends the low n bytes of v, lowest first: PutLE(out, 0x1234, 4) appends 34 12 00 00. n may be
// at most 8, since a shift by 64 bits is undefined.
void PutLE(Bytes& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

class Patcher : public ::testing::Test {
protected:
    void SetUp() override {
        instance_.buildConfig.clientVersion = quonVersion{3, 0, 0};
        // Two threads, as many as Init tells the patcher. The memory test parks one task on each
        // and would wait forever with fewer.
        ASSERT_EQ(instance_.CreateDefaultScheduler(2, 0, 0), 0);
        void* block = quonGetPersistentAllocator()->Allocate(sizeof(quonMemoryContainer), 16);
        container_ = new (block) quonMemoryContainer();
        instance_.mainContainer = container_;
    }
    void TearDown() override {
        instance_.registry.CancelAll();
        // Cleared before the container is destroyed, so that the instance never points at a dead
        // one.
        instance_.mainContainer = nullptr;
        quonDestroyContainer(container_);
    }
    // n re-encode pairs (target i from base baseOf[i]) in the patch index.
    void MakePairs(const std::vector<int>& baseOf) {
        for (size_t i = 0; i < baseOf.size(); ++i) {
            Bytes content(9000);
            for (size_t k = 0; k < content.size(); ++k)
                content[k] = uint8_t(k * (baseOf[i] + 2) + (k >> 8));
            if (bases_.size() <= size_t(baseOf[i])) bases_.resize(baseOf[i] + 1);
            bases_[baseOf[i]] = Encode(content, kBaseSpec);
            targets_.push_back(Encode(content, kTargetSpec));
        }
        for (const File& b : bases_)
            ASSERT_EQ(
                container_->ReserveAndWrite(&b.eKey, b.encoded.data(), uint32_t(b.encoded.size())),
                0);
        Bytes especs, entries, index;
        // The length counts the closing zero byte: 9 characters and the zero give 10.
        PutLE(especs, kBaseSpec.size() + 1, 4);
        especs.insert(especs.end(), kBaseSpec.begin(), kBaseSpec.end());
        especs.push_back(0);
        PutLE(entries, baseOf.size(), 4);
        entries.push_back(16);
        // Each entry takes 37 bytes: base e-key 16, decoded base size 4, target e-key 16 and a
        // zero byte. With the 5 bytes before them, three pairs make 116 bytes.
        for (size_t i = 0; i < baseOf.size(); ++i) {
            const File& b = bases_[baseOf[i]];
            entries.insert(entries.end(), b.eKey.bytes, b.eKey.bytes + 16);
            PutLE(entries, b.content.size(), 4);
            entries.insert(entries.end(), targets_[i].eKey.bytes, targets_[i].eKey.bytes + 16);
            entries.push_back(0);
        }
        // The header's own length, this field included: 4 + 8 + 2 + 4 = 18 bytes, then 16 for the
        // two pairs of number and size that announce the blocks below. The blocks must follow in
        // the order of those pairs.
        PutLE(index, 18 + 16, 4);
        PutLE(index, 0, 8);
        PutLE(index, 0, 2);
        PutLE(index, 2, 4);
        PutLE(index, 1, 4);
        PutLE(index, especs.size(), 4);
        PutLE(index, 3, 4);
        PutLE(index, entries.size(), 4);
        index.insert(index.end(), especs.begin(), especs.end());
        index.insert(index.end(), entries.begin(), entries.end());
        ASSERT_EQ(instance_.patchIndex.Parse(index.data(), index.size(), false), 0);
    }
    quonFileDescriptor Descriptor(size_t i) const {
        quonFileDescriptor d{};
        memcpy(d.cKey, targets_[i].cKey.bytes, 16);
        d.cSize = uint32_t(targets_[i].content.size());
        memcpy(d.eKey, targets_[i].eKey.bytes, 16);
        d.eSize = uint32_t(targets_[i].encoded.size());
        // Points into a constant of static lifetime, so the descriptor can be copied and kept
        // freely.
        d.eSpec = kTargetSpec.c_str();
        return d;
    }
    // Sets up the fixture's own patcher unless another is given. The completion callback runs on
    // whichever thread ends the patch, hence the lock around results_.
    void Init(uint64_t limit, bool tracking, quonBuildUpdatePatcher* patcher = nullptr) {
        quonBuildUpdatePatcherCallbacks callbacks;
        callbacks.update = this;
        callbacks.containerComplete = [](void* user, const quonFileDescriptor*, quonResult r) {
            auto* self = static_cast<Patcher*>(user);
            std::lock_guard<std::mutex> hold(self->lock_);
            self->results_.push_back(r);
            self->changed_.notify_all();
        };
        (patcher ? patcher : &patcher_)
            ->Initialize(&instance_, instance_.taskScheduler, 2, limit, tracking, callbacks);
    }
    // n counts all completions since results_ was last cleared, not new ones: after Await(1) the
    // next one is awaited with Await(2). The whole list is returned, so a surplus result that has
    // already arrived fails the comparison too. There is no timeout; a completion that never comes
    // hangs the test.
    std::vector<quonResult> Await(size_t n) {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return results_.size() >= n; });
        return results_;
    }
    bool Holds(const quonKey& k) { return container_->IsFileResident(&k); }

    tarn::log::LogCapture log_;
    quonInstance instance_;
    quonMemoryContainer* container_ = nullptr;
    // Declared after instance_ and so destroyed before it, which the patcher needs as it keeps a
    // pointer to the instance.
    quonBuildUpdatePatcher patcher_;
    std::vector<File> bases_, targets_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<quonResult> results_;
};

// Re-encode patches need nothing downloaded: they are ready at once, run
// when the patcher starts, and with tracking the bases go after their last
// patch, except those a preserved build still needs (base 0 shared by two
// builds, base 1 not marked as one that may leave; base 2 may leave).
TEST_F(Patcher, ReEncodePatchesRunAndTheirBasesGoWithTracking) {
    // Round 0 runs without tracking, round 1 with it, round 2 with tracking and a preservation
    // set. A new patcher each time starts the counters at zero.
    for (int round : {0, 1, 2}) {
        const bool tracking = round != 0, preserving = round == 2;
        SCOPED_TRACE(round);
        targets_.clear();
        bases_.clear();
        results_.clear();
        quonBuildUpdatePatcher fresh;
        MakePairs({0, 1, 2});
        Init(64u << 20, tracking, &fresh);
        // The patcher stores only a pointer to the set, and the set one to the table, so both must
        // live until the patches are done.
        quonExtractKeyTable table;
        table.Add(bases_[0].eKey, 2, quonExtractKeyTable::kFlagExtractable);
        table.Add(bases_[1].eKey, 1, 0);
        table.Add(bases_[2].eKey, 1, quonExtractKeyTable::kFlagExtractable);
        quonBuildPreservationSet set;
        set.keyTable = &table;
        if (preserving) fresh.SetPreservationSet(&set);
        for (size_t i = 0; i < targets_.size(); ++i) {
            quonFileDescriptor patchFile;
            ASSERT_TRUE(fresh.RegisterContainerTarget(Descriptor(i), &patchFile));
            EXPECT_TRUE(KeyOfZero(patchFile));
        }
        EXPECT_EQ(fresh.Registered(quonBuildUpdatePatcher::kReEncode), 3u);
        fresh.Start();
        EXPECT_EQ(Await(3), std::vector<quonResult>(3, QUON_RESULT_SUCCESS));
        // True means nothing was in flight any more, so a patch has to give up its slot before its
        // completion is reported.
        EXPECT_TRUE(fresh.Finish(nullptr, nullptr));
        EXPECT_EQ(fresh.Applied(quonBuildUpdatePatcher::kReEncode), 3u);
        for (size_t i = 0; i < targets_.size(); ++i) {
            EXPECT_TRUE(Holds(targets_[i].eKey));
            // Round 0 keeps all three bases, round 1 none, round 2 bases 0 and 1.
            EXPECT_EQ(Holds(bases_[i].eKey), !tracking || (preserving && i < 2));
            // The container is shared by the rounds and the e-keys repeat, so a target left here
            // would let the next round pass without patching.
            container_->Remove(&targets_[i].eKey);
        }
    }
}

TEST_F(Patcher, SecondReEncodeOfOneBaseIsLeftToADownload) {
    MakePairs({0, 0});
    Init(64u << 20, false);
    quonFileDescriptor patchFile;
    EXPECT_TRUE(patcher_.RegisterContainerTarget(Descriptor(0), &patchFile));
    // False hands the target back to the caller for a plain download; the first registration stays
    // valid.
    EXPECT_FALSE(patcher_.RegisterContainerTarget(Descriptor(1), &patchFile));
    EXPECT_TRUE(log_.Contains("Unable to handle re-encode patch against duplicate base file."));
}

TEST_F(Patcher, SmallLimitRunsOneSlot) {
    MakePairs({0, 1});
    // 1 << 20 is 1048576 bytes, half of the 2097152 byte minimum, so the patcher falls back to one
    // slot and the two patches run one after the other.
    Init(1u << 20, false);
    EXPECT_TRUE(
        log_.Contains("Patch memory limit is below recommended minimum. Limit: 1048576 bytes"));
    EXPECT_EQ(patcher_.SlotCount(), 1u);
    quonFileDescriptor patchFile;
    for (size_t i = 0; i < 2; ++i)
        ASSERT_TRUE(patcher_.RegisterContainerTarget(Descriptor(i), &patchFile));
    patcher_.Start();
    EXPECT_EQ(Await(2), std::vector<quonResult>(2, QUON_RESULT_SUCCESS));
}

// A patch starts only while the memory left after the running ones holds
// the minimum: at a limit of exactly the minimum the first patch's
// reservation keeps the second waiting in line until the first is done.
// Both scheduler threads are held while the patcher starts, so what it
// dispatched is seen before anything ran.
TEST_F(Patcher, APatchWaitsForMemoryLeftByTheRunningOne) {
    MakePairs({0, 1});
    Init(quonBuildUpdatePatcher::kMemoryMinimum, false);
    ASSERT_EQ(patcher_.SlotCount(), 2u);
    quonFileDescriptor patchFile;
    for (size_t i = 0; i < 2; ++i)
        ASSERT_TRUE(patcher_.RegisterContainerTarget(Descriptor(i), &patchFile));
    // Parks a scheduler thread until `released` is set. `running` counts the parked tasks, up on
    // entry and down on leaving.
    struct Hold {
        std::mutex lock;
        std::condition_variable changed;
        int running = 0;
        bool released = false;
        static void Task(void* self) {
            auto* h = static_cast<Hold*>(self);
            std::unique_lock<std::mutex> held(h->lock);
            ++h->running;
            h->changed.notify_all();
            h->changed.wait(held, [h] { return h->released; });
            --h->running;
            // Notified with the lock still held: the test cannot see the count reach 0 and destroy
            // the Hold before this call has returned.
            h->changed.notify_all();
        }
    } hold;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(instance_.taskScheduler->Post(Hold::Task, &hold, 0));
    {
        std::unique_lock<std::mutex> held(hold.lock);
        // Both threads must be parked before Start, or a patch could finish before the counts are
        // read.
        hold.changed.wait(held, [&] { return hold.running == 2; });
    }
    patcher_.Start();
    EXPECT_EQ(patcher_.InFlight(), 1u);
    EXPECT_EQ(patcher_.ReadyCount(), 1u);
    {
        std::lock_guard<std::mutex> held(hold.lock);
        hold.released = true;
    }
    hold.changed.notify_all();
    EXPECT_EQ(Await(2), std::vector<quonResult>(2, QUON_RESULT_SUCCESS));
    // One scheduler thread can run both patches while the other has not yet
    // woken from its hold; the hold lives on this stack, so wait for both.
    std::unique_lock<std::mutex> held(hold.lock);
    hold.changed.wait(held, [&] { return hold.running == 0; });
}

// A patch whose data cannot be made resident completes with 2, and so does
// every waiting patch when the patcher is cancelled; after the end a ready
// flag only logs.
TEST_F(Patcher, CancelledPatchesCompleteWithTwo) {
    MakePairs({0, 1});
    Init(64u << 20, false);
    quonFileDescriptor patchFile;
    for (size_t i = 0; i < 2; ++i)
        ASSERT_TRUE(patcher_.RegisterContainerTarget(Descriptor(i), &patchFile));
    // A re-encode patch waits under the e-key of its base, so that key cancels it. The patcher was
    // never started: cancelling completes patches in that state as well.
    patcher_.CancelPatch(bases_[0].eKey);
    EXPECT_EQ(Await(1), std::vector<quonResult>{QUON_RESULT_CANCELLED});
    patcher_.CancelWaiting();
    EXPECT_EQ(Await(2), std::vector<quonResult>(2, QUON_RESULT_CANCELLED));
    EXPECT_TRUE(patcher_.Finish(nullptr, nullptr));
    patcher_.FlagReady(bases_[1].eKey);
    EXPECT_TRUE(log_.Contains("Attempting to flag a patch as ready after shutdown. patchEKey:"));
    EXPECT_FALSE(Holds(targets_[1].eKey));
}

}  // namespace
