// Partial-priority files of a made build on the platform server: selected
// from the build configuration, kept or dropped by the download manifest,
// their e-headers fetched from the CDN, split into an early span at
// priority 0 and the rest at the manifest's priority, and both parts made
// resident through the make-resident queue; files that cannot be split are
// fetched whole at priority 0.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/log/log_capture_for_test.h"
#include "quon/src/queue/make_resident_queue.h"
#include "quon/src/update/partial_priority_files.h"
#include "tests/support/cdn_build.h"
#include "tools/make-build/build_tables.h"

namespace {

using korvalen_testing::CdnBuild;
using korvalen_testing::CompressibleText;

struct Waiter {
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;
    void Add() {
        std::lock_guard<std::mutex> hold(lock);
        ++count;
        changed.notify_all();
    }
    bool WaitFor(int n) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(30), [&] { return count >= n; });
    }
};

class PartialPriority : public ::testing::Test {
protected:
    void Make(const char* eSpec, uint32_t partialSize) {
        files_.reset();
        cdn_.reset();
        for (uint32_t p = 0; p < 3; ++p) {
            containerLists_[p].Clear();
            spanLists_[p].Clear();
        }
        cdn_ = std::make_unique<CdnBuild>("partial_priority", CompressibleText(6000, 5), eSpec);
        ASSERT_TRUE(cdn_->ok);
        cdn_->StartDownloads();
        cdn_->LoadIndices();
        quonInstance* instance = cdn_->instance.get();
        const make_build::File& f = cdn_->file;
        tableBytes_ =
            make_build::WriteEncodingTable({{f.cKey, f.cSize, f.eKey, f.eSize, eSpec}}, 1);
        ASSERT_EQ(instance->encodingTable.Load(tableBytes_.data(), tableBytes_.size()), 0);
        instance->buildConfig.partialPriority.PushBack({f.cKey, partialSize});
        instance->buildConfig.partialPriority.PushBack({f.cKey, 1});  // the first size wins
        target_.instance = instance;
        target_.progress = &progress_;
        target_.keySize = &keySize_;
        target_.containerLists = containerLists_;
        target_.spanLists = spanLists_;
        target_.patchFileLists = patchFileLists_;
        target_.alternateCopyLists = alternateLists_;
        files_ = std::make_unique<quonPartialPriorityFiles>(target_);
    }
    // Selection, tracking at `priority`, the header fetch and the split.
    quonResult Plan(int priority) {
        quonResult r = files_->SelectPartialPriorityFiles();
        if (r != 0) return r;
        quonDownloadManifestTracker tracker(target_);
        tracker.SetPartialPriorityMap(&files_->Map());
        const std::vector<uint8_t> dl = make_build::WriteDownloadManifest(
            {{cdn_->file.eKey, cdn_->file.eSize, static_cast<uint8_t>(priority)}}, {});
        r = tracker.TrackManifests(dl.data(), dl.size(), nullptr, 0);
        if (r != 0) return r;
        r = tracker.ClassifyAll();
        if (r != 0) return r;
        Waiter split;
        files_->FetchPartialHeaders([&] { split.Add(); });
        EXPECT_TRUE(split.WaitFor(1));
        return 0;
    }
    void MakeResident(const zcArray<quonMakeResidentSpan>& spans) {
        Waiter done;
        quonMakeResidentQueue queue;
        queue.Bind(
            cdn_->instance.get(), nullptr, nullptr, nullptr,
            [](void* user, const quonFileDescriptor*, uint8_t, bool, quonResult r) {
                EXPECT_EQ(r, 0);
                static_cast<Waiter*>(user)->Add();
            },
            &done);
        queue.QueueContainerFiles(spans.Data(), spans.Count(), false);
        EXPECT_TRUE(done.WaitFor(static_cast<int>(spans.Count())));
        // The queue may be inside a completion still: it goes once drained.
        Waiter drained;
        if (!queue.Drain([](void* user) { static_cast<Waiter*>(user)->Add(); }, &drained)) {
            EXPECT_TRUE(drained.WaitFor(1));
        }
    }

    tarn::log::LogCapture log_;
    std::unique_ptr<CdnBuild> cdn_;
    std::vector<uint8_t> tableBytes_;
    quonUpdateProgress progress_;
    uint8_t keySize_ = 0;
    zcArray<quonFileDescriptor> containerLists_[3];
    zcArray<quonMakeResidentSpan> spanLists_[3];
    zcArray<quonFileDescriptor> patchFileLists_[3];
    zcArray<quonFileDescriptor> alternateLists_[3];
    quonPlanningTarget target_;
    std::unique_ptr<quonPartialPriorityFiles> files_;
};

// The first 2500 decoded bytes lie in blocks 0 to 2 of 1 KiB: those come
// at priority 0, the rest at priority 2; fetching the first part leaves the
// rest missing, fetching the second completes the file.
TEST_F(PartialPriority, FetchedInTwoPartsAtTheirTwoPriorities) {
    Make("b:{1K*=z}", 2500);
    ASSERT_EQ(Plan(2), 0);
    EXPECT_TRUE(containerLists_[0].Empty());
    EXPECT_TRUE(containerLists_[2].Empty());
    ASSERT_EQ(spanLists_[0].Count(), 1u);
    ASSERT_EQ(spanLists_[2].Count(), 1u);
    const quonSpan early = cdn_->ESpan(0, 3);
    const quonSpan rest{early.offset + early.size, cdn_->file.eSize - early.offset - early.size};
    EXPECT_EQ(spanLists_[0][0].eOffset, early.offset);
    EXPECT_EQ(spanLists_[0][0].size, early.size);
    EXPECT_EQ(spanLists_[2][0].eOffset, rest.offset);
    EXPECT_EQ(spanLists_[2][0].size, rest.size);
    ASSERT_TRUE(spanLists_[0][0].header);

    MakeResident(spanLists_[0]);
    EXPECT_TRUE(cdn_->Resident(early));
    EXPECT_FALSE(cdn_->Resident(cdn_->ESpan(3, 4)));
    MakeResident(spanLists_[2]);
    EXPECT_TRUE(cdn_->Resident({0, cdn_->file.eSize}));
}

// What falls back or drops out: a size past the end of the file (fetched
// whole at priority 0), a file listed at priority 0 (tracked as a normal
// priority-0 file), a file the manifest does not list (nothing), a file
// that is not block encoded (tracked at its manifest priority).
TEST_F(PartialPriority, FilesThatAreNotSplit) {
    {
        Make("b:{1K*=z}", 100000);
        ASSERT_EQ(Plan(1), 0);
        EXPECT_EQ(containerLists_[0].Count(), 1u);
        EXPECT_TRUE(spanLists_[0].Empty() && spanLists_[1].Empty());
        EXPECT_TRUE(log_.Contains("Failed to translate c-span for partial file"));
    }
    {
        Make("b:{1K*=z}", 2500);
        ASSERT_EQ(Plan(0), 0);
        EXPECT_TRUE(log_.Contains("is already required priority"));
        EXPECT_EQ(containerLists_[0].Count(), 1u);
        EXPECT_TRUE(files_->Map().Empty());
    }
    {
        Make("z", 2500);
        ASSERT_EQ(Plan(2), 0);
        EXPECT_TRUE(log_.Contains("is not block encoded. Moving to required priority set."));
        EXPECT_EQ(containerLists_[2].Count(), 1u);
        EXPECT_TRUE(containerLists_[0].Empty());
    }
}

// A resident file is not selected; a content key the encoding table does
// not know, without file manifests, fails the selection with 1.
TEST_F(PartialPriority, ResidentAndUnknownFiles) {
    Make("b:{1K*=z}", 2500);
    ASSERT_EQ(
        cdn_->container->ReserveAndWrite(&cdn_->file.eKey, cdn_->encoded.data(), cdn_->file.eSize),
        0);
    ASSERT_EQ(files_->SelectPartialPriorityFiles(), 0);
    EXPECT_TRUE(files_->Map().Empty());
    quonKey unknown{};
    unknown.bytes[0] = 0x77;
    cdn_->instance->buildConfig.partialPriority.PushBack({unknown, 10});
    EXPECT_EQ(files_->SelectPartialPriorityFiles(), 1);
    EXPECT_TRUE(log_.Contains("Failed to find partial-priority keys in e-table build."))
        << log_.Last();
}

}  // namespace
