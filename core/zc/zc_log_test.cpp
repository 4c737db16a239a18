/*
 * Checks the channel bridge from the printf-style call to the entry a sink receives, and the
 * channel registry under threads. The fixture puts a recording sink into the shared sink list, and
 * the tests read what it stored straight after each call, so a line must have reached the sink by
 * the time the call returns. The registry test logs nothing and therefore needs no fixture.
 */
#include "core/zc/zc_log.h"

#include <gtest/gtest.h>

#include <barrier>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log/sinks.h"

namespace {

// Keeps every line it is handed.
class RecordingSink : public tarn::log::Sink {
public:
    // Borrows the vector, which must stay alive as long as the sink can be written to.
    explicit RecordingSink(std::vector<tarn::log::Entry>* entries) : entries_(entries) {}
    void Write(const tarn::log::Entry& entry) override { entries_->push_back(entry); }

private:
    std::vector<tarn::log::Entry>* entries_;
};

class ZcLog : public ::testing::Test {
protected:
    void SetUp() override {
        tarn::log::GetSinkList().Add(std::make_unique<RecordingSink>(&entries));
    }
    // Drops the sink while `entries` still exists; left in the list, it would write into a
    // destroyed vector during later tests.
    void TearDown() override { tarn::log::GetSinkList().StopAndClear(); }

    std::vector<tarn::log::Entry> entries;
};

TEST_F(ZcLog, ChannelSeverityAndTextMakeOneLine) {
    zcLogChannelPrintf("quon", 4, "file.cpp", 12, "Error (%u): %s", 87u, "Invalid argument");
    ASSERT_EQ(entries.size(), 1u);
    std::ostringstream line;
    tarn::log::StreamSink::FormatLine(line, entries[0]);
    // Severity 4 shows as the letter E; the channel name stands in square brackets before the
    // text.
    EXPECT_TRUE(std::regex_match(
        line.str(), std::regex(R"(E \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[quon\] \{[0-9a-f]+\} )"
                               R"(Error \(87\): Invalid argument)")))
        << line.str();
    EXPECT_EQ(entries[0].file, "");  // file and line never reach the line

    // 1 to 5 map to themselves and anything outside falls to 0, on both sides of the range; 4 is
    // covered above.
    const struct {
        unsigned severity;
        int level;
    } levels[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {5, 5}, {6, 0}, {1000, 0}};
    for (const auto& row : levels) {
        entries.clear();
        zcLogChannelPrintf("vesk", row.severity, nullptr, 0, "x");
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].level, row.level) << row.severity;
        EXPECT_EQ(entries[0].source, "vesk");
    }
}

TEST_F(ZcLog, TextIsCutAt511Bytes) {
    // The buffer has 512 bytes with the terminator: 511 characters fit whole, 512 lose the last
    // one.
    std::string text511(511, 'a'), text512(512, 'b');
    zcLogChannelPrintf("wyx", 3, nullptr, 0, "%s", text511.c_str());
    zcLogChannelPrintf("wyx", 3, nullptr, 0, "%s", text512.c_str());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, text511);
    EXPECT_EQ(entries[1].message, text512.substr(0, 511));

    // A rejected format logs what came before the fault.
    zcLogChannelPrintf("wyx", 3, nullptr, 0, "before %n after", 1);
    // The engine answers a negative value, but the text is blanked only for a null format, so the
    // part before %n survives.
    EXPECT_EQ(entries[2].message, "before ");
}

TEST(ZcLogChannel, OneSourcePerChannelUnderConcurrentFirstUse) {
    std::string name = "quon";
    // Lookup goes by the characters, not the address: the string's buffer and the literal reach
    // one source.
    EXPECT_EQ(&zcLogChannelSource(name.c_str()), &zcLogChannelSource("quon"));
    EXPECT_STREQ(zcLogChannelSource("quon").GetName(), "quon");
    EXPECT_NE(zcLogChannelSource("quon").GetName(), name.c_str());  // the record keeps a copy

    // The threads start together and make the same new channels in the same
    // order, so that their first uses really meet.
    constexpr int kThreads = 8, kChannels = 200;
    // Sized before the threads start, so each thread appends to a vector of its own without a
    // lock.
    std::vector<std::vector<const tarn::log::Source*>> seen(kThreads);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&seen, &start, i] {
            start.arrive_and_wait();
            for (int c = 0; c < kChannels; ++c) {
                // A buffer of each thread's own.
                const std::string channel = "fresh-channel-" + std::to_string(c);
                // The pointer outlives `channel`, since the record holds its own name and is never
                // freed.
                seen[i].push_back(&zcLogChannelSource(channel.c_str()));
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int c = 0; c < kChannels; ++c) {
        // Search and creation happen under one lock, so whichever thread comes first creates the
        // source and the other seven get the same address.
        for (int i = 1; i < kThreads; ++i) EXPECT_EQ(seen[i][c], seen[0][c]) << c;
        EXPECT_EQ(seen[0][c]->GetName(), "fresh-channel-" + std::to_string(c));
    }
}

}  // namespace
