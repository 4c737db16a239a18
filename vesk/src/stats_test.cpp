/*
 * Checks the text of each statistics line and when none is sent. The tests fill a vskStatsCallback
 * with Record and a Recorder, call the counter, timing and elapsed functions, and compare the
 * collected lines. Since the callback runs before the sending function returns, the results can be
 * read straight away without waiting.
 */
#include "vesk/src/stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/zc/zc_clock.h"

namespace {

struct Recorder {
    std::vector<std::string> lines;
    void* context = nullptr;
};

// Pushing into a vector of std::string copies the text, so a recorded line does not depend on the
// sender's buffer.
void Record(void* userData, void* context, const char* line) {
    auto* r = static_cast<Recorder*>(userData);
    r->lines.push_back(line);
    r->context = context;
}

TEST(VskStats, LineFormats) {
    int owner = 0;
    Recorder recorder;
    vskStatsCallback sink{&owner, Record, &recorder};
    vskStatsCounter(&sink, 1.0f, "dynamic_container.read_truncated.count", 1);
    vskStatsTiming(&sink, 1.0f, "free_space_cache.bytes_unused", -42);
    vskStatsCounter(&sink, 0.5f, "c", 3);
    vskStatsTiming(&sink, 0.25f, "t", 9000000000ll);
    EXPECT_EQ(recorder.lines, (std::vector<std::string>{
                                  "vesk.stats.dynamic_container.read_truncated.count:1|c",
                                  "vesk.stats.free_space_cache.bytes_unused:-42|ms",
                                  "vesk.stats.c:3|c|@0.50",
                                  "vesk.stats.t:9000000000|ms|@0.25",
                              }));
    EXPECT_EQ(recorder.context, &owner);

    char buffer[8];
    // The full text "abcdef:12|c" has 6 + 1 + 2 + 2 = 11 characters; 8 bytes hold 7 of them and
    // the terminator.
    EXPECT_EQ(vskFormatCounterLine(buffer, sizeof buffer, "abcdef", 12, 1.0f), 11);
    EXPECT_STREQ(buffer, "abcdef:");
}

TEST(VskStats, LongNamesAreCutAndANullCallbackSendsNothing) {
    Recorder recorder;
    vskStatsCallback sink{nullptr, Record, &recorder};
    vskStatsCounter(&sink, 1.0f, std::string(600, 'n').c_str(), 1);
    ASSERT_EQ(recorder.lines.size(), 1u);
    // The prefix takes 11 characters, so 500 of the 600 letters remain in a line of 511.
    EXPECT_EQ(recorder.lines[0], "vesk.stats." + std::string(500, 'n'));

    vskStatsCallback off{nullptr, nullptr, &recorder};
    vskStatsCounter(&off, 1.0f, "x", 1);
    vskStatsCounter(nullptr, 1.0f, "x", 1);
    vskStopwatch watch{1, 0};
    vskStatsElapsed(&off, 1.0f, "x", &watch);
    EXPECT_EQ(recorder.lines.size(), 1u);
}

TEST(VskStats, ElapsedSendsWholeMilliseconds) {
    Recorder recorder;
    vskStatsCallback sink{nullptr, Record, &recorder};
    // The difference is 3999999 ns; the division drops the fraction, so 3 is sent and not 4.
    vskStopwatch fixed{1000000, 3999999 + 1000000};
    vskStatsElapsed(&sink, 1.0f, "dynamic.compaction.time.init", &fixed);
    // An end of 0 is now: at least the 5 s the start lies back.
    const uint64_t now = static_cast<uint64_t>(zcGetMonotonicTimeNs());
    vskStopwatch running{now - 5000000000ull, 0};
    vskStatsElapsed(&sink, 1.0f, "e", &running);
    ASSERT_EQ(recorder.lines.size(), 2u);
    EXPECT_EQ(recorder.lines[0], "vesk.stats.dynamic.compaction.time.init:3|ms");
    const std::string prefix = "vesk.stats.e:";
    ASSERT_EQ(recorder.lines[1].compare(0, prefix.size(), prefix), 0);
    // Only a lower bound can be checked, as the clock runs on between the two readings.
    EXPECT_GE(std::stoll(recorder.lines[1].substr(prefix.size())), 5000);
}

}  // namespace
