// Batch downloads of a made build into loose files of an install folder:
// files back to back in one CDN archive share one ranged request, a file
// left out splits the run, files fail one by one without failing the batch,
// and a critical result or a cancellation stops it. The launcher's callbacks
// are a stand-in of a build update's: a file progress table, completed
// totals, a merged result and a failed-file count.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/log/log_capture_for_test.h"
#include "quon/src/async_state/async_batch_download_loose_state.h"
#include "quon/src/container/memory_container.h"
#include "quon/src/loose_file/loose_file_storage.h"
#include "tests/support/cdn_tree.h"

namespace {

using korvalen_testing::CdnTree;
using platform_server::Fault;
using platform_server::FaultKind;

// What a build update does with a loose batch's callbacks: the bytes written
// of files in flight, completed files' bytes, failures merged or counted.
struct BuildUpdateDouble {
    std::mutex lock;
    std::map<const quonLooseFileRecord*, uint64_t> inFlight;
    std::map<const quonLooseFileRecord*, std::vector<quonResult>> results;
    uint64_t completedBytes = 0;
    uint32_t failedFiles = 0;
    quonResult result = 0;
    bool stopped = false;
    bool cancelled = false;

    static void Progress(void* user, const quonLooseFileRecord* record,
                         const quonBatchProgress* progress) {
        auto* self = static_cast<BuildUpdateDouble*>(user);
        std::lock_guard<std::mutex> hold(self->lock);
        self->inFlight[record] = progress->done2;
    }
    static void FileDone(void* user, const quonLooseFileRecord* record, quonResult r) {
        auto* self = static_cast<BuildUpdateDouble*>(user);
        std::lock_guard<std::mutex> hold(self->lock);
        self->results[record].push_back(r);
        self->inFlight.erase(record);
        switch (r) {
            case QUON_RESULT_SUCCESS:
                self->completedBytes += record->info.contentSize;
                break;
            case QUON_RESULT_DISK_FULL:
            case QUON_RESULT_NEEDS_REPAIR:
            case QUON_RESULT_MISSING_ENCRYPTION_KEY:
            case QUON_RESULT_CDN_HOSTS_EXHAUSTED:
            case QUON_RESULT_CRITICAL_FAILURE:
                self->result = quonMergeResults(self->result, r);
                self->stopped = true;
                break;
            case QUON_RESULT_CANCELLED:
                self->result = quonMergeResults(self->result, r);
                break;
            default:
                if (!self->cancelled) ++self->failedFiles;
        }
    }
    void Reset() {
        std::lock_guard<std::mutex> hold(lock);
        inFlight.clear();
        results.clear();
        completedBytes = 0;
        failedFiles = 0;
        result = 0;
        stopped = cancelled = false;
    }
    std::vector<quonResult> ResultsOf(const quonLooseFileRecord* record) {
        std::lock_guard<std::mutex> hold(lock);
        return results[record];
    }
};

// A memory container that is full for every new file.
class FullContainer : public quonMemoryContainer {
public:
    quonResult ReserveAndWrite(const quonKey*, const void*, uint32_t) override {
        return QUON_RESULT_DISK_FULL;
    }
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class BatchDownloadLoose : public ::testing::Test {
protected:
    // Loose records and a containerless storage beneath the test's install
    // folder, for the chosen files in the order given.
    void Prepare(CdnTree& t, const std::vector<size_t>& chosen) {
        install_ = t.Root() + "/install";
        std::filesystem::create_directories(install_);
        storage_.mode = QUON_LOOSE_CONTAINERLESS;
        storage_.installDirectory = install_;
        storage_.instance = t.instance.get();
        records_.assign(chosen.size(), quonLooseFileRecord{});
        pointers_.clear();
        for (size_t k = 0; k < chosen.size(); ++k) {
            records_[k].info = t.files[chosen[k]];
            std::memcpy(records_[k].storageKey.bytes, t.files[chosen[k]].eKey, 16);
            records_[k].path = t.build.files[chosen[k]].path;
            pointers_.push_back(&records_[k]);
        }
    }
    uint64_t Launch(CdnTree& t, uint64_t limit) {
        auto state = t.instance->registry.LaunchBatchDownloadLoose(nullptr, nullptr);
        state.object->Initialize(&storage_, limit, &update_, pointers_.data(),
                                 static_cast<uint32_t>(pointers_.size()),
                                 BuildUpdateDouble::Progress, BuildUpdateDouble::FileDone);
        return state.object->opId;
    }
    quonResult Wait(CdnTree& t, uint64_t op) {
        return t.instance->registry.WaitForResult(nullptr, op);
    }
    bool Written(CdnTree& t, size_t k) {
        return ReadFile(install_ + "/" + records_[k].path) == t.contents[records_[k].path];
    }
    static std::string Range(uint64_t first, uint64_t end) {
        return "bytes=" + std::to_string(first) + "-" + std::to_string(end - 1);
    }
    // The build's files of one archive by offset.
    static std::vector<size_t> InArchive(const CdnTree& t, uint32_t archive) {
        std::vector<size_t> out;
        for (size_t i = 0; i < t.build.files.size(); ++i)
            if (t.build.files[i].archive == archive) out.push_back(i);
        std::sort(out.begin(), out.end(), [&](size_t x, size_t y) {
            return t.build.files[x].offset < t.build.files[y].offset;
        });
        return out;
    }

    tarn::log::LogCapture log_;
    std::string install_;
    quonLooseFileStorage storage_;
    std::vector<quonLooseFileRecord> records_;
    std::vector<const quonLooseFileRecord*> pointers_;
    BuildUpdateDouble update_;
};

// Several archives: files that lie back to back in one archive come in one
// ranged request and are written whole; of three touching files, the middle
// one left out, the other two come in two requests and the left-out bytes
// are not asked for. A memory limit of one byte gives one batch at a time,
// with the warning.
TEST_F(BatchDownloadLoose, BackToBackFilesShareOneRequest) {
    CdnTree t("loose_batch_ranges", std::vector<size_t>(10, 3000), "b:{1K*=z}", 16000);
    ASSERT_TRUE(t.ok);
    const uint32_t archives = static_cast<uint32_t>(t.build.archives.size());
    ASSERT_GE(archives, 2u);
    t.StartDownloads();
    t.LoadIndices();
    std::vector<size_t> all;
    for (uint32_t a = 0; a < archives; ++a)
        for (size_t i : InArchive(t, a)) all.push_back(i);
    std::vector<size_t> shuffled(all.rbegin(), all.rend());  // the order does not matter
    Prepare(t, shuffled);
    ASSERT_EQ(Wait(t, Launch(t, 1ull << 30)), 0);
    uint64_t contentBytes = 0;
    for (size_t k = 0; k < records_.size(); ++k) {
        EXPECT_EQ(update_.ResultsOf(&records_[k]), std::vector<quonResult>{0}) << k;
        EXPECT_TRUE(Written(t, k)) << records_[k].path;
        contentBytes += records_[k].info.contentSize;
    }
    EXPECT_EQ(update_.completedBytes, contentBytes);
    EXPECT_TRUE(update_.inFlight.empty());
    // The build's other objects lie between some files: a range is a run
    // of files that touch.
    std::vector<std::string> expected, ranges;
    size_t longest = 0;
    for (uint32_t a = 0; a < archives; ++a) {
        const std::vector<size_t> files = InArchive(t, a);
        for (size_t i = 0; i < files.size();) {
            size_t j = i + 1;
            uint64_t end = uint64_t{t.build.files[files[i]].offset} + t.build.files[files[i]].eSize;
            while (j < files.size() && t.build.files[files[j]].offset == end)
                end += t.build.files[files[j++]].eSize;
            expected.push_back(Range(t.build.files[files[i]].offset, end));
            longest = std::max(longest, j - i);
            i = j;
        }
    }
    ASSERT_GE(longest, 3u);
    for (const auto& e : t.DataRequests()) ranges.push_back(e.range);
    std::sort(ranges.begin(), ranges.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ranges, expected);

    // Three files that touch, the middle one left out: two requests.
    std::vector<size_t> chosen;
    for (uint32_t a = 0; a < archives && chosen.empty(); ++a) {
        const std::vector<size_t> files = InArchive(t, a);
        for (size_t i = 0; i + 2 < files.size(); ++i) {
            const auto& x = t.build.files[files[i]];
            const auto& y = t.build.files[files[i + 1]];
            const auto& z = t.build.files[files[i + 2]];
            if (y.offset == x.offset + x.eSize && z.offset == y.offset + y.eSize) {
                chosen = {files[i], files[i + 2]};
                break;
            }
        }
    }
    ASSERT_EQ(chosen.size(), 2u);
    const auto& before = t.build.files[chosen[0]];
    t.server->ClearLog();
    update_.Reset();
    std::filesystem::remove_all(t.Root() + "/install");
    Prepare(t, chosen);
    ASSERT_EQ(Wait(t, Launch(t, 1)), 0);
    EXPECT_TRUE(log_.Contains("Memory limit is below minimum for batch download."));
    const auto& after = t.build.files[chosen[1]];
    expected = {Range(before.offset, uint64_t{before.offset} + before.eSize),
                Range(after.offset, uint64_t{after.offset} + after.eSize)};
    ranges.clear();
    for (const auto& e : t.DataRequests()) ranges.push_back(e.range);
    EXPECT_EQ(ranges, expected);  // one batch at a time: in order
    for (size_t k = 0; k < records_.size(); ++k) EXPECT_TRUE(Written(t, k)) << k;
}

// A file whose bytes every server damages fails alone (counted by the
// update); the others of its run are written and the batch succeeds.
TEST_F(BatchDownloadLoose, AFileFailsAlone) {
    CdnTree t("loose_batch_bad", std::vector<size_t>(4, 3000), "b:{1K*=z}");
    ASSERT_TRUE(t.ok);
    t.StartDownloads();
    t.LoadIndices();
    const std::vector<size_t> files = InArchive(t, 0);
    Prepare(t, files);
    Fault corrupt;
    corrupt.kind = FaultKind::Corrupt;
    corrupt.offset = t.build.files[files[2]].offset + t.build.files[files[2]].eSize - 20;
    corrupt.length = 4;
    t.server->AddFault(corrupt);
    ASSERT_EQ(Wait(t, Launch(t, 1ull << 30)), 0);
    for (size_t k = 0; k < records_.size(); ++k) {
        const auto r = update_.ResultsOf(&records_[k]);
        ASSERT_EQ(r.size(), 1u) << k;
        if (k == 2) {
            EXPECT_NE(r[0], 0);
        } else {
            EXPECT_EQ(r[0], 0) << k;
            EXPECT_TRUE(Written(t, k)) << k;
        }
    }
    EXPECT_EQ(update_.failedFiles, 1u);
    EXPECT_EQ(update_.result, 0);
    EXPECT_TRUE(log_.Contains("1/"));
    EXPECT_TRUE(log_.Contains(" loose files failed during batch download."));
}

// Refusals before anything is downloaded: no storage, no files, and a file
// that no CDN index holds (3 for the whole set). Without indices every file
// is its own object, asked for whole under its own key.
TEST_F(BatchDownloadLoose, RefusalsAndFilesWithoutIndices) {
    CdnTree t("loose_batch_refusals", {5000, 6000}, "z");
    ASSERT_TRUE(t.ok);
    t.StartDownloads();
    Prepare(t, {0, 1});
    {
        auto state = t.instance->registry.LaunchBatchDownloadLoose(nullptr, nullptr);
        state.object->Initialize(nullptr, 1ull << 30, &update_, pointers_.data(), 2,
                                 BuildUpdateDouble::Progress, BuildUpdateDouble::FileDone);
        const uint64_t op = state.object->opId;
        state = {};
        EXPECT_EQ(Wait(t, op), QUON_RESULT_INVALID_PARAMETER);
    }
    {
        auto state = t.instance->registry.LaunchBatchDownloadLoose(nullptr, nullptr);
        state.object->Initialize(&storage_, 1ull << 30, &update_, pointers_.data(), 0,
                                 BuildUpdateDouble::Progress, BuildUpdateDouble::FileDone);
        const uint64_t op = state.object->opId;
        state = {};
        EXPECT_EQ(Wait(t, op), QUON_RESULT_INVALID_PARAMETER);
    }

    ASSERT_EQ(Wait(t, Launch(t, 1ull << 30)), 0);
    const auto requests = t.DataRequests();
    ASSERT_EQ(requests.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        // This CDN has no object under a file's own key: each fails alone.
        EXPECT_EQ(update_.ResultsOf(&records_[k]).size(), 1u);
        const std::string key = make_build::KeyHex(t.build.files[k].eKey);
        EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                                [&](auto& e) {
                                    return e.path.find(key) != std::string::npos &&
                                           e.range == Range(0, t.build.files[k].eSize);
                                }),
                  1);
    }

    t.LoadIndices();
    update_.Reset();
    records_[1].info.eKey[0] ^= 0xFF;
    EXPECT_EQ(Wait(t, Launch(t, 1ull << 30)), QUON_RESULT_INVALID_PARAMETER);
    EXPECT_TRUE(log_.Contains("Failed to find file "));
    EXPECT_TRUE(t.DataRequests().empty());
    EXPECT_TRUE(update_.results.empty());
}

// One batch at a time and one file per archive: the first file's disk full
// (its e-header cannot be kept) stops the batch with 10 before any further
// request starts.
TEST_F(BatchDownloadLoose, ACriticalErrorStopsTheRemainingBatches) {
    CdnTree t("loose_batch_critical", {5000, 6000, 7000}, "b:{1K*=z}", 1);
    ASSERT_TRUE(t.ok);
    for (size_t i = 1; i < 3; ++i)
        ASSERT_NE(t.build.files[i].archive, t.build.files[i - 1].archive);
    t.StartDownloads();
    t.LoadIndices();
    Prepare(t, {0, 1, 2});
    FullContainer full;
    storage_.eHeaderCache = &full;
    EXPECT_EQ(Wait(t, Launch(t, 0)), QUON_RESULT_DISK_FULL);
    EXPECT_TRUE(log_.Contains("Encountered critical download error, stopping batches. Error (10)"));
    EXPECT_EQ(t.DataRequests().size(), 1u);
    EXPECT_TRUE(update_.stopped);
    EXPECT_EQ(update_.result, QUON_RESULT_DISK_FULL);
    storage_.eHeaderCache = nullptr;
}

// Cancelled while one batch is stalled in its transfer and the others wait
// in line: every file reports 2 once and the operation ends with 2.
TEST_F(BatchDownloadLoose, CancelEndsRunningAndWaitingBatches) {
    CdnTree t("loose_batch_cancel", {5000, 6000, 7000}, "b:{1K*=z}", 1);
    ASSERT_TRUE(t.ok);
    t.StartDownloads();
    t.LoadIndices();
    Fault stall;
    stall.kind = FaultKind::Stall;
    t.server->AddFault(stall);
    t.instance->downloadQueue.concurrencyLimit = 1;  // the others wait in line
    Prepare(t, {0, 1, 2});
    const uint64_t op = Launch(t, 1ull << 30);
    ASSERT_TRUE(t.server->WaitForArrivals(t.earlierArrivals + 1, std::chrono::seconds(30)));
    update_.cancelled = true;
    t.instance->ScheduleCancel(&op, 1);
    EXPECT_EQ(Wait(t, op), QUON_RESULT_CANCELLED);
    for (size_t k = 0; k < 3; ++k)
        EXPECT_EQ(update_.ResultsOf(&records_[k]), std::vector<quonResult>{QUON_RESULT_CANCELLED})
            << k;
    EXPECT_EQ(update_.failedFiles, 0u);
}

}  // namespace
