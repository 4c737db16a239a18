/*
 * Runs compactions on a container in a test folder and compares the outcome with the keys the test
 * itself laid down. The fixture supplies a fresh container, a pattern of holes, and a final check
 * that reads the surviving keys and validates the index and the segment headers. A typical test
 * arranges the archives, calls Start, blocks in Finish, and then looks at the progress record, the
 * file sizes and the log. The callbacks of a run arrive on another thread, so the helpers that
 * receive them either lock or are read after Finish.
 */
#include "vesk/src/maintenance/compactor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/zc/zc_test_folder.h"
#include "vesk/src/maintenance/compaction_test_support.h"

namespace {

using vskTest::Container;
using vskTest::G;

// A missing file answers 0, the same as an empty one, so a size of 0 does not prove that the file
// exists.
uint64_t FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

class Compactor : public vskTest::LogTest {
protected:
    void SetUp() override {
        LogTest::SetUp();
        dir = folder.Path() + "/c";
        c = std::make_unique<Container>(dir);
        ASSERT_EQ(c->result, vskResult_Success);
    }
    // The container closes before LogTest is torn down, the reverse of the order in SetUp.
    void TearDown() override {
        c.reset();
        LogTest::TearDown();
    }
    // Compares the start of the line only, because the lines looked for end in a colon and the
    // measured value after it differs from run to run.
    bool Stat(const std::string& line) const {
        for (const std::string& l : c->statLines)
            if (l.rfind(line, 0) == 0) return true;
        return false;
    }
    // Keys 0..n-1 of mixed sizes in archive 0; every third and every
    // seventh deleted. Answers the live keys and their sizes.
    std::map<uint32_t, uint32_t> WithHoles(uint32_t n) {
        std::map<uint32_t, uint32_t> live;
        for (uint32_t i = 0; i < n; ++i) {
            // Key 0 gets 130 + 0 + 150000 = 150130 bytes and key 1 gets 130 + 7919 = 8049. The
            // large keys at multiples of 17 make the holes and the data around them unequal in
            // size.
            const uint32_t size = 30 + 100 + (i * 7919) % 20000 + (i % 17 == 0 ? 150000 : 0);
            vskSpan span{};
            // EXPECT and not ASSERT, since ASSERT needs a function that returns void.
            EXPECT_EQ(c->Reserve(i, size, &span), vskResult_Success);
            live[i] = size;
        }
        for (uint32_t i = 0; i < n; ++i) {
            // Deletes keys with i % 3 == 1 or i % 7 == 2. Key 16 meets both, so 9 of 21
            // consecutive keys go; with n = 300 that is 129 deleted and 171 left.
            if (i % 3 != 1 && i % 7 != 2) continue;
            EXPECT_EQ(c->Delete(i), vskResult_Success);
            live.erase(i);
        }
        return live;
    }
    // Checks the listed keys first and then the whole index, so damage to spans or segment headers
    // outside the list also fails the test.
    void ExpectAllHold(const std::map<uint32_t, uint32_t>& live) {
        for (auto [n, size] : live) EXPECT_TRUE(c->Holds(n, size)) << n;
        EXPECT_EQ(c->index->ValidateSpans(true), vskResult_Success);
        EXPECT_EQ(vskValidateSegmentHeaders(c->storage, c->index), vskResult_Success);
    }

    // Declared before the container and therefore destroyed after it: the folder is still there
    // while the container closes.
    zcTestFolder folder;
    std::string dir;
    std::unique_ptr<Container> c;
};

// Counts completion callbacks. The done event is set before the callback
// runs, so Finish can return first: a test waits here for the call.
struct Completions {
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;
    static void Record(void* user, void*) {
        auto* c = static_cast<Completions*>(user);
        std::lock_guard<std::mutex> hold(c->lock);
        ++c->calls;
        // Notified with the lock held, so the waiting test cannot return and destroy the condition
        // variable while notify_all is still using it.
        c->changed.notify_all();
    }
    int WaitForOne() {
        std::unique_lock<std::mutex> hold(lock);
        // The predicate also covers a callback that ran before the wait began; without it that
        // notification would be lost and the test would hang.
        changed.wait(hold, [&] { return calls > 0; });
        return calls;
    }
};

// Keeps the last report of a run. It has no lock: the tests read it after Finish has returned. The
// answer true lets the run go on, false cancels it.
struct Progress {
    uint64_t moved = 0, total = 0;
    int calls = 0;
    static bool Record(void* user, uint64_t moved, uint64_t total) {
        auto* p = static_cast<Progress*>(user);
        p->moved = moved;
        p->total = total;
        ++p->calls;
        return true;
    }
};

TEST_F(Compactor, GivesTheSpaceOfHolesBack) {
    const auto live = WithHoles(300);
    const uint64_t before = FileSize(dir + "/data.000");
    // The 480 bytes are the segment header at the front of the archive, which stays in the file
    // beside the live keys.
    uint64_t liveBytes = 480;
    for (auto [n, size] : live) liveBytes += size;
    vskCompactor compactor(c->container);
    Progress progress;
    vskCompactionOptions options;
    options.memoryLimit = 1 << 20;
    options.progressCallback = Progress::Record;
    options.progressUserData = &progress;
    Completions callbacks;
    ASSERT_EQ(compactor.Start(options, Completions::Record, &callbacks), vskResult_Success);
    bool completed = false;
    const vskCompactionProgress p = compactor.Finish(&completed);
    EXPECT_EQ(p.result, 0u);
    EXPECT_TRUE(completed);
    // This wait also protects the local object: callbacks is destroyed before compactor, so the
    // call must be over before the test leaves this scope.
    EXPECT_EQ(callbacks.WaitForOne(), 1);
    // There is one archive, and it must be counted under exactly one of the two algorithms.
    EXPECT_EQ(p.defragArchives + p.fillHolesArchives, 1u);
    EXPECT_EQ(p.bytesFreed, p.bytesRecoverable);
    EXPECT_EQ(p.bytesRemaining, 0u);
    EXPECT_GT(p.bytesMoved, 0u);
    // The last report has to be the finished state, with moved and total both equal to the bytes
    // moved.
    EXPECT_EQ(progress.moved, p.bytesMoved);
    EXPECT_EQ(progress.total, p.bytesMoved);
    const uint64_t after = FileSize(dir + "/data.000");
    EXPECT_LT(after, before);
    EXPECT_EQ(before - after, p.bytesRecoverable);
    // Free bytes that the run did not count as recoverable may stay in the file, so the limit is
    // the live data plus that remainder and not the live data alone.
    EXPECT_LE(after, liveBytes + (p.initialFreeBytes - p.bytesRecoverable));
    EXPECT_TRUE(Logged("Compaction Completed"));
    EXPECT_TRUE(Stat("vesk.stats.dynamic.compaction.time.data_transfer_success:"));
    EXPECT_TRUE(Stat("vesk.stats.dynamic.compaction.time.init:"));
    ExpectAllHold(live);
    // New keys find room again in the rebuilt free-space table.
    vskSpan span{};
    ASSERT_EQ(c->Reserve(5000, 1000, &span), vskResult_Success);
    // An offset below G means that the key went into archive 0, the one just compacted, and not
    // into a new archive.
    EXPECT_LT(span.offset + 1000, G);
    EXPECT_TRUE(c->Holds(5000, 1000));
}

TEST_F(Compactor, ArchivesWithoutHolesAreOnlyCutToTheirData) {
    std::map<uint32_t, uint32_t> live;
    for (uint32_t i = 0; i < 50; ++i) {
        vskSpan span{};
        ASSERT_EQ(c->Reserve(i, 100 + i * 37, &span), vskResult_Success);
        live[i] = 100 + i * 37;
    }
    // Room past the data (as a file that grew and lost its last key has).
    uint64_t end = 480;
    // The sizes add up to 50 * 100 + 37 * 1225 = 50325, so the data ends at 50805. The file is
    // then stretched to 54901, and the run has to cut it back to 50805 without moving a byte.
    for (auto [n, size] : live) end += size;
    ASSERT_EQ(c->storage->SetArchiveSize(0, end + 4096), vskResult_Success);
    vskCompactor compactor(c->container);
    ASSERT_EQ(compactor.Start(vskCompactionOptions{}, nullptr, nullptr), vskResult_Success);
    bool completed = false;
    const vskCompactionProgress q = compactor.Finish(&completed);
    EXPECT_EQ(q.result, 0u);
    EXPECT_TRUE(completed);
    EXPECT_EQ(q.skippedArchives, 1u);
    EXPECT_EQ(q.bytesMoved, 0u);
    EXPECT_EQ(FileSize(dir + "/data.000"), end);
    EXPECT_FALSE(Logged("Compaction Completed"));
    EXPECT_TRUE(Logged("Archive[ 0]: Fully Compacted"));
    ExpectAllHold(live);
}

// The upper bound 0.4 is itself accepted; 0.41 and a value just below zero are refused.
TEST_F(Compactor, MergeThresholdRange) {
    const struct {
        double threshold;
        vskResult result;
    } cases[] = {
        {0.4, vskResult_Success}, {0.41, vskResult_InvalidParam}, {-0.01, vskResult_InvalidParam}};
    for (const auto& t : cases) {
        // Messages of the previous case must not satisfy the checks of this one.
        log.clear();
        vskCompactor compactor(c->container);
        vskCompactionOptions options;
        options.mergeThreshold = t.threshold;
        ASSERT_EQ(compactor.Start(options, nullptr, nullptr), t.result) << t.threshold;
        // After a failed start Finish answers the failure at once.
        EXPECT_EQ(compactor.Finish().result, static_cast<uint32_t>(t.result)) << t.threshold;
        if (t.result != vskResult_Success) {
            EXPECT_TRUE(Logged("Invalid archive merge threshold"));
            EXPECT_TRUE(Logged("Failed to initialize information necessary to run compaction."));
        }
    }
}

// Cancels the run from the completion thread after the first bytes moved:
// once through the progress answer, once through Cancel.
TEST_F(Compactor, CancelInTheMiddleKeepsEveryKey) {
    for (int form = 0; form < 2; ++form) {
        const auto live = WithHoles(200);
        vskCompactor compactor(c->container);
        struct Stop {
            vskCompactor* compactor;
            int form;
        } stop{&compactor, form};
        vskCompactionOptions options;
        options.memoryLimit = 65536;  // one slot: many moves one after another
        options.progressUserData = &stop;
        options.progressCallback = [](void* user, uint64_t moved, uint64_t) {
            auto* s = static_cast<Stop*>(user);
            // A report of zero bytes lets the run continue, so the cancel comes after data has
            // already changed place.
            if (moved == 0) return true;
            if (s->form == 1) s->compactor->Cancel();
            // Form 1 answers true and relies on Cancel alone; form 0 answers false and relies on
            // the answer alone.
            return s->form == 1;
        };
        ASSERT_EQ(compactor.Start(options, nullptr, nullptr), vskResult_Success);
        // Starts as true so that the check below proves that Finish wrote false.
        bool completed = true;
        const vskCompactionProgress p = compactor.Finish(&completed);
        EXPECT_EQ(p.result, vskResult_Canceled) << form;
        EXPECT_FALSE(completed);
        EXPECT_GT(p.bytesRemaining, 0u);
        EXPECT_TRUE(Stat("vesk.stats.dynamic.compaction.time.data_transfer_cancel:"));
        ExpectAllHold(live);
        // Start over on a fresh container for the second form.
        c.reset();
        std::filesystem::remove_all(dir);
        c = std::make_unique<Container>(dir);
        ASSERT_EQ(c->result, vskResult_Success);
        c->statLines.clear();
    }
}

TEST_F(Compactor, SmallArchivesMergeIntoTheFirst) {
    // Archives 1 and 2 are made by reservations that fill them, then freed.
    vskSpan span{};
    ASSERT_EQ(c->Reserve(0, 5000, &span), vskResult_Success);
    // A key of G - 480 bytes takes the whole data area of an archive. Archive 0 already holds 5000
    // bytes, so the key opens archive 1, and the next one of this size opens archive 2.
    ASSERT_EQ(c->index->ReserveKey(std::array<uint8_t, 16>{9, 9, 9}.data(), G - 480, &span),
              vskResult_Success);
    ASSERT_EQ(span.offset, G + 480);
    ASSERT_EQ(c->index->ReserveKey(std::array<uint8_t, 16>{8, 8, 8}.data(), G - 480, &span),
              vskResult_Success);
    ASSERT_EQ(span.offset, 2 * G + 480);
    ASSERT_EQ(c->index->DeleteKey(std::array<uint8_t, 16>{9, 9, 9}.data(), 0, nullptr),
              vskResult_Success);
    ASSERT_EQ(c->index->DeleteKey(std::array<uint8_t, 16>{8, 8, 8}.data(), 0, nullptr),
              vskResult_Success);
    // With the two big keys gone, archives 1 and 2 exist but hold little: 3000 + 7000 bytes in one
    // and 4000 in the other. These 14000 bytes are what the merge has to move.
    ASSERT_EQ(c->Place(1, G + 480, 3000), vskResult_Success);
    ASSERT_EQ(c->Place(2, G + 10000, 7000), vskResult_Success);
    ASSERT_EQ(c->Place(3, 2 * G + 480, 4000), vskResult_Success);
    uint32_t keysBefore = 0;
    ASSERT_EQ(c->index->ScanKeys(nullptr, nullptr, 0, &keysBefore, true), vskResult_Success);

    vskCompactor compactor(c->container);
    vskCompactionOptions options;
    options.mergeThreshold = 0.25;
    ASSERT_EQ(compactor.Start(options, nullptr, nullptr), vskResult_Success);
    const vskCompactionProgress p = compactor.Finish();
    EXPECT_EQ(p.result, 0u);
    EXPECT_EQ(p.mergedArchives, 2u);
    EXPECT_EQ(p.bytesMoved, 14000u);
    EXPECT_FALSE(std::filesystem::exists(dir + "/data.001"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/data.002"));
    uint64_t at = 0;
    // Key 0 was already at the front of archive 0 and must not have moved.
    EXPECT_TRUE(c->Holds(0, 5000, &at));
    EXPECT_EQ(at, 480u);
    for (auto [n, size] : {std::pair{1u, 3000u}, {2u, 7000u}, {3u, 4000u}}) {
        EXPECT_TRUE(c->Holds(n, size, &at)) << n;
        EXPECT_LT(at, G) << n;
    }
    uint32_t keysAfter = 0;
    ASSERT_EQ(c->index->ScanKeys(nullptr, nullptr, 0, &keysAfter, true), vskResult_Success);
    EXPECT_EQ(keysAfter, keysBefore - 32);  // both segment headers left with their files
    EXPECT_EQ(c->index->ValidateSpans(true), vskResult_Success);
    EXPECT_TRUE(Logged("Archive Merge Completed"));
}

TEST_F(Compactor, ScanChecksFilesAgainstKeys) {
    vskSpan span{};
    ASSERT_EQ(c->Reserve(0, 5000, &span), vskResult_Success);
    // A key whose header alone lies past the end of the file is dropped.
    ASSERT_EQ(c->Place(1, 20000, 100000, 30), vskResult_Success);
    // The span of key 1 runs from 20000 to 120000, but the file now ends after its first 30 bytes.
    ASSERT_EQ(c->storage->SetArchiveSize(0, 20030), vskResult_Success);
    {
        // The block ends the compactor before the test changes the container again.
        vskCompactor compactor(c->container);
        ASSERT_EQ(compactor.Start(vskCompactionOptions{}, nullptr, nullptr), vskResult_Success);
        EXPECT_EQ(compactor.Finish().result, 0u);
    }
    uint8_t key[16];
    vskTest::KeyOf(1, key);
    vskSpan mapped{};
    EXPECT_NE(c->index->GetKeyMapping(key, 0, &mapped), vskResult_Success);
    EXPECT_TRUE(c->Holds(0, 5000));
    // Resident data past the end is NeedsRepair; so is a key in a missing archive.
    ASSERT_EQ(c->Place(2, 30000, 1000), vskResult_Success);
    // Key 2 covers 30000 to 31000, so the file now lacks its last 500 bytes although they count as
    // resident.
    ASSERT_EQ(c->storage->SetArchiveSize(0, 30500), vskResult_Success);
    {
        vskCompactor compactor(c->container);
        // The scan is part of Start, so the error is its answer and no run begins.
        EXPECT_EQ(compactor.Start(vskCompactionOptions{}, nullptr, nullptr), vskResult_NeedsRepair);
        EXPECT_TRUE(Logged("Detected truncated resident span in archive 0; aborting compaction."));
    }
    // The damaged key has to go first, or the next run would stop at it again.
    ASSERT_EQ(c->Delete(2), vskResult_Success);
    // Header keys of an archive whose file is gone (a merge stopped between
    // deleting the file and its keys) are dropped, not a repair case.
    ASSERT_EQ(c->index->ReserveKey(std::array<uint8_t, 16>{9, 9, 9}.data(), G - 480, &span),
              vskResult_Success);
    ASSERT_EQ(span.offset >> 30, 1u);
    ASSERT_EQ(c->index->DeleteKey(std::array<uint8_t, 16>{9, 9, 9}.data(), 0, nullptr),
              vskResult_Success);
    uint32_t keysBefore = 0, keysAfter = 0;
    ASSERT_EQ(c->index->ScanKeys(nullptr, nullptr, 0, &keysBefore, true), vskResult_Success);
    // Takes away the file but leaves the 16 segment header keys of archive 1 in the index, which
    // is why the count drops by 16 after the run.
    ASSERT_EQ(c->storage->DeleteArchive(1), vskResult_Success);
    {
        vskCompactor compactor(c->container);
        ASSERT_EQ(compactor.Start(vskCompactionOptions{}, nullptr, nullptr), vskResult_Success);
        EXPECT_EQ(compactor.Finish().result, 0u);
    }
    ASSERT_EQ(c->index->ScanKeys(nullptr, nullptr, 0, &keysAfter, true), vskResult_Success);
    EXPECT_EQ(keysAfter, keysBefore - 16);
    EXPECT_TRUE(c->Holds(0, 5000));
    uint8_t stray[16];
    vskTest::KeyOf(3, stray);
    // Archive 5 has no file, and this key is an ordinary one and not a segment header, so the run
    // must refuse instead of dropping it.
    ASSERT_EQ(c->index->SetKeyMapping(stray, vskSpan{5 * G + 480, 100, 0}, true),
              vskResult_Success);
    vskCompactor compactor(c->container);
    EXPECT_EQ(compactor.Start(vskCompactionOptions{}, nullptr, nullptr), vskResult_NeedsRepair);
}

}  // namespace
