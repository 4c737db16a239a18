/*
 * Checks the exact text that reaches the callbacks, recorded by a small collector passed as user
 * data, including the cut at each buffer size and the cases where no line may be sent.
 */
#include "quon/src/stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Lines {
    std::vector<std::string> texts;
    quonInstance* instance = nullptr;
    // Static, so that it converts to the sink's plain function pointer; the collector comes back
    // through the user pointer.
    static void Record(void* user, quonInstance* instance, const char* text) {
        Lines* self = static_cast<Lines*>(user);
        self->texts.push_back(text);
        self->instance = instance;
    }
};

// Only passed through and compared, never dereferenced, so the address need not be real.
quonInstance* const kTag = reinterpret_cast<quonInstance*>(0x1234);

TEST(QuonStatsTest, CounterAndTimingLines) {
    Lines lines;
    quonStatsSink sink;
    sink.instance = kTag;
    sink.statsCallback = Lines::Record;
    sink.statsUserData = &lines;
    quonEmitStatsCounter(&sink, 1.0f, "download.requests.issued");
    quonEmitStatsTiming(&sink, 1.0f, "build.update.duration", 1500);
    // 2 to the power of 40 does not fit 32 bits and shows that the full value is printed; a rate
    // of 2.0 takes the same plain format as 1.0.
    quonEmitStatsTiming(&sink, 2.0f, "download.throughput.total_bytes", 1ull << 40);
    quonEmitStatsCounter(&sink, 0.25f, "read_file.decode.failure");
    quonEmitStatsTiming(&sink, 0.5f, "t", 3);
    EXPECT_EQ(lines.texts, (std::vector<std::string>{
                               "quon.download.requests.issued:1|c\n",
                               "quon.build.update.duration:1500|ms\n",
                               "quon.download.throughput.total_bytes:1099511627776|ms\n",
                               "quon.read_file.decode.failure:1|c|@0.25\n",
                               "quon.t:3|ms|@0.50\n",
                           }));
    EXPECT_EQ(lines.instance, kTag);

    lines.texts.clear();
    // Of the 600 characters 506 fit behind the 5-byte prefix, and the value, the unit and the line
    // feed are lost with the rest.
    quonEmitStatsCounter(&sink, 1.0f, std::string(600, 'n').c_str());
    ASSERT_EQ(lines.texts.size(), 1u);
    EXPECT_EQ(lines.texts[0], "quon." + std::string(506, 'n')) << "cut at 511 bytes";
}

TEST(QuonStatsTest, EventLines) {
    Lines lines;
    quonStatsSink sink;
    sink.instance = kTag;
    sink.eventCallback = Lines::Record;
    sink.eventUserData = &lines;
    quonReportEvent(&sink, "patch_index_unknown_block_id|block_id=%u|", 7u);
    quonReportEvent(&sink, "server_performance|host=%s|total_bytes=%llu|error3xx=%u|", "cdn.local",
                    123456789012ull, 2u);
    quonReportEvent(&sink, nullptr);
    const std::string longHost(9000, 'h');
    quonReportEvent(&sink, "fallback_bad_data|host=%s|", longHost.c_str());
    // Stops the test before the lines are indexed if one is missing.
    ASSERT_EQ(lines.texts.size(), 4u);
    EXPECT_EQ(lines.texts[0], "patch_index_unknown_block_id|block_id=7|");
    EXPECT_EQ(lines.texts[1],
              "server_performance|host=cdn.local|total_bytes=123456789012|error3xx=2|");
    EXPECT_EQ(lines.texts[2], "");
    // 8192 bytes less the terminator: the 23 characters checked below and 8168 of the 9000 host
    // characters.
    EXPECT_EQ(lines.texts[3].size(), 8191u);
    EXPECT_EQ(lines.texts[3].substr(0, 23), "fallback_bad_data|host=");
}

TEST(QuonStatsTest, NullCallbacksFormatNothing) {
    Lines lines;
    quonStatsSink sink;
    // The statistics callback stays null here, so the counter call must return before it formats
    // its null name, and must not fall back to the event callback.
    sink.eventCallback = Lines::Record;
    sink.eventUserData = &lines;
    // A format that would read a missing argument is never formatted.
    quonEmitStatsCounter(&sink, 1.0f, nullptr);
    EXPECT_TRUE(lines.texts.empty());
    sink.eventCallback = nullptr;
    sink.statsCallback = Lines::Record;
    sink.statsUserData = &lines;
    quonReportEvent(&sink, "alt_src_failure|error_code=%u|", 5u);
    EXPECT_TRUE(lines.texts.empty());
    quonEmitStatsCounter(nullptr, 1.0f, "x");
}

}  // namespace
