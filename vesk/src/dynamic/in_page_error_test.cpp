/*
 * Drives the in-page-error protocol with real faults, by shrinking a mapped file so that its
 * second page has nothing behind it. The fixture maps 8192 bytes and collects the emitted
 * statistics lines. The tests then check the number of runs, the answer and those lines together,
 * for bodies that keep failing, recover, or fault outside the guarded range.
 */
#include "vesk/src/dynamic/in_page_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/zc/zc_file.h"
#include "core/zc/zc_file_mapping.h"
#include "core/zc/zc_test_folder.h"

namespace {

struct Lines {
    std::vector<std::string> lines;
};
void Record(void* userData, void*, const char* line) {
    static_cast<Lines*>(userData)->lines.push_back(line);
}

const std::string kPrefix = "vesk.stats.dynamic_container.structured_exception.in_page_error.";

// A file of two pages mapped whole; truncating it makes the second page fail
// to page in.
class InPageError : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(
            zcFile::Open(&file, (folder / "table").c_str(), zcFile::kReadWriteCreateAlways, 0), 0);
        ASSERT_EQ(file.SetSize(8192), 0);
        ASSERT_EQ(mapping.Map(&file, 0), 0);
        bytes = static_cast<volatile char*>(mapping.view);
    }

    zcTestFolder folder;
    zcFile file;
    zcFileMapping mapping;
    // Volatile, so that the compiler must perform each read; a dropped read would raise no fault.
    volatile char* bytes = nullptr;
    Lines stats;
    vskStatsCallback sink{nullptr, Record, &stats};
};

TEST_F(InPageError, ATruncatedMappingGivesInPageErrorAfterThreeAttempts) {
    ASSERT_EQ(file.SetSize(4096), 0);
    int runs = 0;
    vskResult r = vskGuardedResult(mapping.view, mapping.size, &sink, [&] {
        // Counted before the faulting read, so runs that never reach their return are included.
        ++runs;
        return bytes[5000] == 0 ? vskResult_Success : vskResult_IOError;
    });
    EXPECT_EQ(r, vskResult_InPageError);
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(stats.lines, (std::vector<std::string>{kPrefix + "retries_failed:1|c"}));
    // The first page is still readable under the guard.
    EXPECT_EQ(
        vskGuardedResult(mapping.view, mapping.size, &sink,
                         [&] { return bytes[100] == 0 ? vskResult_Success : vskResult_IOError; }),
        vskResult_Success);
    // Success on the first attempt emits no line, so the one from the failed call is still alone.
    EXPECT_EQ(stats.lines.size(), 1u);
}

TEST_F(InPageError, RetriesThatSucceedAreCounted) {
    for (int failures : {1, 2}) {
        ASSERT_EQ(file.SetSize(4096), 0);
        stats.lines.clear();
        int runs = 0;
        uint32_t value = vskGuardedValue<uint32_t>(mapping.view, mapping.size, &sink, [&] {
            // With failures = 1, the first run compares 0 with 1 and faults at the read; the
            // second compares 1 with 1, restores the size and completes.
            if (runs++ == failures) file.SetSize(8192);  // the disk came back
            // The restored page reads as zero, so 5 can only come from a completed run; a
            // value-initialized result would be 0.
            return static_cast<uint32_t>(bytes[6000]) + 5;
        });
        EXPECT_EQ(value, 5u);
        EXPECT_EQ(runs, failures + 1);
        EXPECT_EQ(stats.lines,
                  (std::vector<std::string>{kPrefix + "retry_" + std::to_string(failures) +
                                            "_succeeded:1|c"}));
    }
}

TEST_F(InPageError, AFaultOutsideTheMappingIsNotRetried) {
    char other[16];
    vskResult result = vskResult_Success;
    EXPECT_FALSE(vskInPageErrorFilter(platform::kInPageErrorCode,
                                      reinterpret_cast<uintptr_t>(other), mapping.view,
                                      mapping.size, 1, &sink, &result));
    // Here the address lies inside the mapping and the code alone causes the refusal.
    EXPECT_FALSE(vskInPageErrorFilter(5, reinterpret_cast<uintptr_t>(mapping.view), mapping.view,
                                      mapping.size, 1, &sink, &result));
    // The unhandled path returns without writing the result.
    EXPECT_EQ(result, vskResult_Success);
    EXPECT_EQ(stats.lines, (std::vector<std::string>{kPrefix + "unhandled.3221225478:1|c",
                                                     kPrefix + "unhandled.5:1|c"}));
    // The last mapped byte on the second attempt: both the address range and the attempt count are
    // at their limit for a retry.
    EXPECT_TRUE(vskInPageErrorFilter(platform::kInPageErrorCode,
                                     reinterpret_cast<uintptr_t>(mapping.view) + 8191, mapping.view,
                                     mapping.size, 2, &sink, &result));
}

TEST_F(InPageError, AFaultOutsideEveryGuardReachesThePreviousHandler) {
    // Outside any guard a SIGBUS is the process's own: the child that
    // touches the truncated page dies (by the signal, or through the
    // sanitizer's own handler, which was there first).
    ASSERT_EQ(file.SetSize(4096), 0);
    // If the read went through, the child would exit with status 0, which the death test counts as
    // a failure.
    EXPECT_DEATH(
        {
            platform::InstallInPageErrorHandler();
            char c = bytes[5000];
            (void)c;
            ::_exit(0);
        },
        "");
}

}  // namespace
