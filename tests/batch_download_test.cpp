// Container batch downloads of a made build from the platform server: files
// that lie together in a CDN archive arrive through one ranged request, each
// file is stored, checked and reported once, and a critical error stops the
// requests that have not started.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "quon/src/async_state/async_batch_download_container_state.h"
#include "tests/support/cdn_tree.h"

namespace {

using korvalen_testing::CdnTree;
using platform_server::Fault;
using platform_server::FaultKind;

// What the per-file callbacks received.
struct Outcome {
    std::mutex lock;
    std::condition_variable changed;
    std::map<const quonFileInfo*, std::vector<quonResult>> results;
    int progressCalls = 0;

    static void Progress(void* user, const quonFileInfo*, const quonBatchProgress*) {
        auto* o = static_cast<Outcome*>(user);
        std::lock_guard<std::mutex> hold(o->lock);
        ++o->progressCalls;
        o->changed.notify_all();
    }
    static void Done(void* user, const quonFileInfo* file, quonResult result) {
        auto* o = static_cast<Outcome*>(user);
        std::lock_guard<std::mutex> hold(o->lock);
        o->results[file].push_back(result);
        o->changed.notify_all();
    }
};

// The build's files sorted by archive, then offset.
std::vector<size_t> ArchiveOrder(const CdnTree& t) {
    std::vector<size_t> order(t.build.files.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        const auto& a = t.build.files[x];
        const auto& b = t.build.files[y];
        return a.archive != b.archive ? a.archive < b.archive : a.offset < b.offset;
    });
    return order;
}

class BatchDownloadContainer : public ::testing::Test {
protected:
    // Artifacts for the chosen files of the build.
    void Select(CdnTree& t, const std::vector<size_t>& chosen) {
        artifacts_.clear();
        for (size_t i : chosen) {
            quonInitArtifact a;
            a.info = t.files[i];
            artifacts_.push_back(a);
        }
    }
    // Launches a batch of the selected artifacts as the first list.
    uint64_t Launch(CdnTree& t, bool preReserve, uint64_t limit) {
        auto state = t.instance->registry.LaunchBatchDownloadContainer(nullptr, nullptr);
        state.object->StartFromLists(preReserve, limit, 0, Outcome::Progress, Outcome::Done,
                                     Outcome::Done, &outcome_, artifacts_.data(),
                                     static_cast<uint32_t>(artifacts_.size()), nullptr, 0);
        return state.object->opId;
    }
    quonResult Wait(CdnTree& t, uint64_t op) {
        return t.instance->registry.WaitForResult(nullptr, op);
    }
    // The results reported for artifact i.
    std::vector<quonResult> ResultsOf(size_t i) {
        std::lock_guard<std::mutex> hold(outcome_.lock);
        return outcome_.results[&artifacts_[i].info];
    }

    tarn::log::LogCapture log_;
    std::vector<quonInitArtifact> artifacts_;
    Outcome outcome_;
};

// Two archives of small files: each archive's requested files come in one
// ranged request, a file left out between two others is skipped (its bytes
// reach no streamer), and every other file is stored and decodes to its
// input, into a dynamic container with and without pre-reservation and
// into a memory container.
TEST_F(BatchDownloadContainer, FilesOfOneArchiveShareOneRangedRequest) {
    struct Row {
        const char* name;
        bool dynamic;
        bool preReserve;
    };
    for (const Row& row : {Row{"dynamic, reserved up front", true, true},
                           Row{"dynamic", true, false}, Row{"memory", false, false}}) {
        SCOPED_TRACE(row.name);
        CdnTree t("batch_ranges", std::vector<size_t>(16, 3000), "b:{1K*=z}", 12000);
        ASSERT_TRUE(t.ok);
        ASSERT_GE(t.build.archives.size(), 2u);
        if (row.dynamic) {
            ASSERT_EQ(t.UseDynamicContainer(), 0);
        } else {
            t.UseMemoryContainer();
        }
        t.StartDownloads();
        t.LoadIndices();
        // Leave out the middle file of the first archive.
        const std::vector<size_t> order = ArchiveOrder(t);
        std::vector<size_t> inFirst;
        for (size_t i : order)
            if (t.build.files[i].archive == 0) inFirst.push_back(i);
        ASSERT_GE(inFirst.size(), 3u);
        const size_t skipped = inFirst[inFirst.size() / 2];
        std::vector<size_t> chosen;
        for (size_t i : order)
            if (i != skipped) chosen.push_back(i);
        Select(t, chosen);
        outcome_.results.clear();

        ASSERT_EQ(Wait(t, Launch(t, row.preReserve, 1ull << 30)), 0);
        for (size_t k = 0; k < chosen.size(); ++k) {
            EXPECT_EQ(ResultsOf(k), std::vector<quonResult>{0}) << t.build.files[chosen[k]].path;
            EXPECT_TRUE(t.StoredAndDecodes(chosen[k])) << t.build.files[chosen[k]].path;
        }
        EXPECT_GT(outcome_.progressCalls, 0);
        quonKey skippedKey;
        std::memcpy(skippedKey.bytes, t.files[skipped].eKey, 16);
        EXPECT_FALSE(t.instance->mainContainer->IsFileResident(&skippedKey));

        // One request per archive, from its first requested byte to its last.
        const auto requests = t.DataRequests();
        ASSERT_EQ(requests.size(), t.build.archives.size());
        for (uint32_t archive = 0; archive < t.build.archives.size(); ++archive) {
            uint64_t first = ~0ull, end = 0;
            size_t any = 0;
            for (size_t i : chosen) {
                const auto& f = t.build.files[i];
                if (f.archive != archive) continue;
                first = std::min<uint64_t>(first, f.offset);
                end = std::max<uint64_t>(end, uint64_t{f.offset} + f.eSize);
                any = i;
            }
            const std::string range =
                "bytes=" + std::to_string(first) + "-" + std::to_string(end - 1);
            const size_t matching = std::count_if(requests.begin(), requests.end(), [&](auto& e) {
                return e.path == t.ArchivePath(any) && e.range == range;
            });
            EXPECT_EQ(matching, 1u) << "archive " << archive << " " << range;
        }
    }
}

// Without CDN indices each file is its own object, fetched whole under its
// own key (which this CDN does not have: each file fails, the batch itself
// succeeds); two empty lists are refused before any request.
TEST_F(BatchDownloadContainer, WithoutIndicesEachFileIsItsOwnRequest) {
    CdnTree t("batch_no_indices", {5000, 6000, 7000}, "z");
    ASSERT_TRUE(t.ok);
    t.UseMemoryContainer();
    t.StartDownloads();

    EXPECT_EQ(Wait(t, Launch(t, false, 1ull << 30)), QUON_RESULT_INVALID_PARAMETER);
    EXPECT_EQ(t.server->RequestCount(), 0u);

    Select(t, {0, 1, 2});
    EXPECT_EQ(Wait(t, Launch(t, false, 1ull << 30)), 0);
    const auto requests = t.DataRequests();
    ASSERT_EQ(requests.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        // The 404 merged with the truncated stream: 14.
        EXPECT_EQ(ResultsOf(k), std::vector<quonResult>{QUON_RESULT_TRUNCATED});
        const std::string key = make_build::KeyHex(t.build.files[k].eKey);
        const std::string range = "bytes=0-" + std::to_string(t.build.files[k].eSize - 1);
        EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                                [&](auto& e) {
                                    return e.path.find(key) != std::string::npos &&
                                           e.range == range && e.status == 404;
                                }),
                  1);
    }
}

// Files whose streamers cannot be prepared (an e-spec of no known kind) are
// reported failed when their request starts, and a request left with no
// file is never sent.
TEST_F(BatchDownloadContainer, FilesThatCannotBePreparedMakeNoRequest) {
    CdnTree t("batch_unprepared", {5000, 6000}, "z");
    ASSERT_TRUE(t.ok);
    t.UseMemoryContainer();
    t.StartDownloads();
    t.LoadIndices();
    Select(t, {0, 1});
    for (quonInitArtifact& a : artifacts_) a.info.eSpec = "?";
    EXPECT_EQ(Wait(t, Launch(t, false, 1ull << 30)), 0);
    for (size_t k = 0; k < 2; ++k)
        EXPECT_EQ(ResultsOf(k), std::vector<quonResult>{QUON_RESULT_INVALID_PARAMETER});
    EXPECT_TRUE(log_.Contains("Failed to prepare file with key "));
    EXPECT_TRUE(t.DataRequests().empty());
}

// A memory container that is full for every write.
class FullContainer : public quonMemoryContainer {
public:
    quonResult WriteSpan(const quonKey*, const void*, uint64_t, uint32_t) override {
        return QUON_RESULT_DISK_FULL;
    }
};

// One slot (memory limit 0) and one file per archive: the first file's disk
// full stops the batch with 10 before any further request starts.
TEST_F(BatchDownloadContainer, ACriticalErrorStopsTheRemainingRequests) {
    CdnTree t("batch_critical", {5000, 6000, 7000, 8000}, "b:{1K*=z}", 1);
    ASSERT_TRUE(t.ok);
    for (size_t i = 1; i < 4; ++i)
        ASSERT_NE(t.build.files[i].archive, t.build.files[i - 1].archive);
    void* block = quonGetPersistentAllocator()->Allocate(sizeof(FullContainer), 16);
    t.instance->mainContainer = new (block) FullContainer();
    t.StartDownloads();
    t.LoadIndices();
    Select(t, {0, 1, 2, 3});
    EXPECT_EQ(Wait(t, Launch(t, false, 0)), QUON_RESULT_DISK_FULL);
    EXPECT_TRUE(log_.Contains("Memory limit is below minimum for batch download."));
    EXPECT_TRUE(log_.Contains("Encountered critical download error, stopping batches. Error (10)"));
    EXPECT_EQ(t.DataRequests().size(), 1u);
    size_t reported = 0;
    for (size_t k = 0; k < 4; ++k) {
        const auto r = ResultsOf(k);
        if (r.empty()) continue;
        ++reported;
        EXPECT_EQ(r, std::vector<quonResult>{QUON_RESULT_DISK_FULL});
    }
    EXPECT_EQ(reported, 1u);
}

// A transfer that breaks off in the middle of a run: the files before the
// break are stored, the cut one and those after it fail, the batch goes on.
TEST_F(BatchDownloadContainer, ATransferThatEndsEarlyFailsOnlyTheLaterFiles) {
    CdnTree t("batch_cut", std::vector<size_t>(6, 3000), "b:{1K*=z}");
    ASSERT_TRUE(t.ok);
    ASSERT_EQ(t.build.archives.size(), 1u);
    t.UseMemoryContainer();
    const std::vector<size_t> order = ArchiveOrder(t);
    t.StartDownloads();
    t.LoadIndices();
    Fault cut;
    cut.kind = FaultKind::CloseAfter;
    cut.pathPattern = t.ArchivePath(order[0]);
    // Inside the third file of the range.
    cut.bytes = t.build.files[order[2]].offset - t.build.files[order[0]].offset + 10;
    t.server->AddFault(cut);
    Select(t, order);
    EXPECT_EQ(Wait(t, Launch(t, false, 1ull << 30)), 0);
    for (size_t k = 0; k < order.size(); ++k) {
        const auto r = ResultsOf(k);
        ASSERT_EQ(r.size(), 1u);
        if (k < 2) {
            EXPECT_EQ(r[0], 0);
            EXPECT_TRUE(t.StoredAndDecodes(order[k]));
        } else {
            EXPECT_NE(r[0], 0);
        }
    }
    EXPECT_TRUE(log_.Contains("Failed to download file data, some files may be truncated."));
}

// A range of several times the bound of the pieces queued for the stream
// workers, with one file's bytes damaged on the server: that file alone
// reports a data error, once, and is not resident; every other file is
// stored and decodes, with and without reservation up front.
TEST_F(BatchDownloadContainer, ADamagedFileInALongRangeFailsAloneAndOnce) {
    for (const bool preReserve : {true, false}) {
        SCOPED_TRACE(preReserve ? "reserved up front" : "not reserved");
        // About 60,000 encoded bytes a file: 64 of them for each MiB of the
        // bound make a range of nearly four times the bound.
        const size_t count = 64 * static_cast<size_t>(kQuonBatchMostQueuedBytes >> 20);
        CdnTree t("batch_long", std::vector<size_t>(count, 150000), "b:{16K*=z}");
        ASSERT_TRUE(t.ok);
        ASSERT_EQ(t.build.archives.size(), 1u);
        ASSERT_EQ(t.UseDynamicContainer(), 0);
        t.StartDownloads();
        t.LoadIndices();
        const std::vector<size_t> order = ArchiveOrder(t);
        const auto& last = t.build.files[order.back()];
        ASSERT_GT(uint64_t{last.offset} + last.eSize - t.build.files[order[0]].offset,
                  3 * kQuonBatchMostQueuedBytes);
        const size_t damaged = order[order.size() / 2];
        Fault corrupt;
        corrupt.kind = FaultKind::Corrupt;
        corrupt.pathPattern = t.ArchivePath(damaged);
        corrupt.offset = t.build.files[damaged].offset + t.build.files[damaged].eSize / 2;
        corrupt.length = 8;
        t.server->AddFault(corrupt);
        Select(t, order);
        outcome_.results.clear();
        ASSERT_EQ(Wait(t, Launch(t, preReserve, 1ull << 30)), 0);
        for (size_t k = 0; k < order.size(); ++k) {
            const auto r = ResultsOf(k);
            ASSERT_EQ(r.size(), 1u) << k;
            quonKey key;
            std::memcpy(key.bytes, t.files[order[k]].eKey, 16);
            if (order[k] == damaged) {
                EXPECT_EQ(r[0], QUON_RESULT_DATA_ERROR);
                EXPECT_FALSE(t.instance->mainContainer->IsFileResident(&key));
            } else {
                EXPECT_EQ(r[0], 0) << k;
                EXPECT_TRUE(t.StoredAndDecodes(order[k])) << k;
            }
        }
    }
}

// Cancelled while a long range is stalled half way, with pieces received and
// handed to the stream workers: every file reports exactly once (stored
// whole, or cancelled), and the batch completes with 2.
TEST_F(BatchDownloadContainer, CancelInTheMiddleOfALongRangeReportsEachFileOnce) {
    const size_t count = 64 * static_cast<size_t>(kQuonBatchMostQueuedBytes >> 20);
    CdnTree t("batch_cancel_long", std::vector<size_t>(count, 150000), "b:{16K*=z}");
    ASSERT_TRUE(t.ok);
    ASSERT_EQ(t.UseDynamicContainer(), 0);
    t.StartDownloads();
    t.LoadIndices();
    // The files of the first request: further on the build's own objects lie
    // between the files, and a gap larger than the planner bridges ends it.
    std::vector<size_t> order = ArchiveOrder(t);
    for (size_t k = 1; k < order.size(); ++k) {
        const auto& previous = t.build.files[order[k - 1]];
        if (t.build.files[order[k]].offset >
            previous.offset + previous.eSize + quonAsyncBatchDownloadContainerState::kGapLimit) {
            order.resize(k);
            break;
        }
    }
    const auto& last = t.build.files[order.back()];
    ASSERT_GT(uint64_t{last.offset} + last.eSize - t.build.files[order[0]].offset,
              2 * kQuonBatchMostQueuedBytes + (1u << 20));
    Fault stall;
    stall.kind = FaultKind::Stall;
    stall.bytes = 2 * kQuonBatchMostQueuedBytes;
    t.server->AddFault(stall);
    Select(t, order);
    outcome_.results.clear();
    const uint64_t op = Launch(t, true, 1ull << 30);
    {
        // Cancelled once the workers streamed the first bytes: the
        // transfer is then stalled with its earlier bytes received.
        std::unique_lock<std::mutex> hold(outcome_.lock);
        ASSERT_TRUE(outcome_.changed.wait_for(hold, std::chrono::seconds(30),
                                              [&] { return outcome_.progressCalls > 0; }));
    }
    t.instance->ScheduleCancel(&op, 1);
    EXPECT_EQ(Wait(t, op), QUON_RESULT_CANCELLED);
    size_t cancelled = 0;
    for (size_t k = 0; k < order.size(); ++k) {
        const auto r = ResultsOf(k);
        ASSERT_EQ(r.size(), 1u) << k;
        if (r[0] == QUON_RESULT_CANCELLED) {
            ++cancelled;
        } else {
            EXPECT_EQ(r[0], 0) << k;
            EXPECT_TRUE(t.StoredAndDecodes(order[k])) << k;
        }
    }
    EXPECT_GT(cancelled, 0u);
}

// Cancelled while one request is stalled in a transfer and another waits in
// line: both end, every started file reports 2, and the batch completes
// with 2 only after that.
TEST_F(BatchDownloadContainer, CancelEndsRunningAndWaitingRequests) {
    CdnTree t("batch_cancel", {5000, 6000, 7000}, "b:{1K*=z}", 1);
    ASSERT_TRUE(t.ok);
    t.UseMemoryContainer();
    t.StartDownloads();
    t.LoadIndices();
    Fault stall;
    stall.kind = FaultKind::Stall;
    t.server->AddFault(stall);
    t.instance->downloadQueue.concurrencyLimit = 1;  // the others wait in line
    Select(t, {0, 1, 2});
    const uint64_t op = Launch(t, false, 1ull << 30);
    ASSERT_TRUE(t.server->WaitForArrivals(t.earlierArrivals + 1, std::chrono::seconds(30)));
    t.instance->ScheduleCancel(&op, 1);
    EXPECT_EQ(Wait(t, op), QUON_RESULT_CANCELLED);
    for (size_t k = 0; k < 3; ++k)
        EXPECT_EQ(ResultsOf(k), std::vector<quonResult>{QUON_RESULT_CANCELLED}) << k;
}

}  // namespace
