/*
 * Tests the log by writing real files under a temporary root and reading them back, or by asking
 * the slots under the lock. The log is one state for the whole process, so the fixture redirects
 * the default folders and closes all files before each test, and tests that change a channel put
 * it back. Time limits are tested by waiting for the clock to advance and calling the closing pass
 * directly. Shut-down cannot be undone, so its test starts the test program again as a child.
 */
#include "core/legacy_log/legacy_log.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/test_root.h"

namespace Korvalen::Log {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// match in the caller.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test writes under its own root: channel 0's directory points there.
class LegacyLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Channels 1, 2 and 4 keep their own copies of channel 0's folder.
        for (int channel : {0, 1, 2, 4})
            ASSERT_TRUE(SetChannelDirectory(channel, root_.str().c_str()));
        ASSERT_TRUE(Lock(0));
        // Files still open from an earlier test lie under that test's root. Closing them also
        // gives this test slots to take without evicting an open file.
        CloseIdleFiles(true);
        Unlock();
    }
    // Waits until the monotonic clock's millisecond has moved on.
    static void NextMillisecond() {
        // Waits for a change of value, not for a full millisecond, so one call may take much less
        // than 1 ms.
        const uint64_t start = Time::MonotonicMilliseconds();
        while (Time::MonotonicMilliseconds() == start) {
        }
    }
    platform::ScopedTestRoot root_{"legacy_log"};
};

const std::regex kStartHeader(
    "\n#-{59}\n# System started at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{4}\n# system: "
    "[^\n]+\n#-{59}\n");
const std::regex kLine("\\d\\d:\\d\\d:\\d\\d\\.\\d{4} ");

TEST_F(LegacyLogTest, LinesShareTheOpenFileAndOneStartHeader) {
    // Channel 5 has no settings of its own, so this also goes through the fallback to channel 0
    // for mode, header and folder.
    ASSERT_TRUE(Printf(5, "Logs/Streaming.log", "first %d\n", 1));
    ASSERT_TRUE(Printf(5, "Logs/Streaming.log", "second\n"));
    ASSERT_TRUE(Printf(5, "Logs/Streaming.log", "third\n"));
    // The file is still open in its slot; the lines can be read because each one is flushed.
    const std::string text = ReadFile(root_.path() / "Logs" / "Streaming.log");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, kStartHeader)) << text;
    // Being at position 0 and, below, absent from the rest shows that the header was written once
    // and before the first line.
    EXPECT_EQ(m.position(0), 0);
    const std::string lines = m.suffix();
    EXPECT_TRUE(std::regex_match(lines, std::regex("(\\d\\d:\\d\\d:\\d\\d\\.\\d{4} "
                                                   "(first 1|second|third)\n){3}")))
        << lines;
    EXPECT_EQ(lines.find("#---"), std::string::npos);
}

TEST_F(LegacyLogTest, DefaultChannelsAndDisabledChannel) {
    // Grows the table to 8 entries, so index 7 exists and index 8 does not. This relies on no test
    // in this process using a channel above 7.
    ASSERT_TRUE(Lock(7));
    const Channel* zero = GetChannel(0);
    EXPECT_STREQ(zero->openMode, "a");
    EXPECT_EQ(zero->maxOpenMs, 30000u);
    EXPECT_EQ(zero->maxIdleMs, 15000u);
    EXPECT_EQ(GetChannel(1)->maxOpenMs, 1u);
    EXPECT_EQ(GetChannel(2)->maxOpenMs, 1u);
    EXPECT_TRUE(GetChannel(3)->disabled);
    EXPECT_FALSE(GetChannel(4)->disabled);
    // Only channels 1 to 4 are filled from channel 0; from 5 on the fields stay empty and are
    // looked up when used.
    EXPECT_EQ(GetChannel(5)->openMode, nullptr);
    EXPECT_NE(GetChannel(7), nullptr);  // grown on demand
    EXPECT_EQ(GetChannel(8), nullptr);
    Unlock();

    EXPECT_FALSE(Printf(-1, "bad.log", "x\n"));
    // Refused by the range check before the table could be grown to that size.
    EXPECT_FALSE(Printf(1 << 30, "bad.log", "x\n"));
    // The result tells that the log could be locked, not that a line was written, so dropped lines
    // also give true.
    EXPECT_TRUE(Printf(3, "disabled.log", "dropped\n"));
    EXPECT_TRUE(Printf(4, "callback.log", "dropped too\n"));
    EXPECT_FALSE(fs::exists(root_.path() / "disabled.log"));
    EXPECT_FALSE(fs::exists(root_.path() / "callback.log"));
}

TEST_F(LegacyLogTest, IdleAndAgedFilesAreClosed) {
    ASSERT_TRUE(Printf(1, "short.log", "x\n"));  // open at most 1 ms
    ASSERT_TRUE(Printf(0, "long.log", "x\n"));
    ASSERT_TRUE(Lock(0));
    int shortSlot = -1, longSlot = -1;
    for (int i = 0; i < kFileSlots; ++i) {
        // Copied into a string while the lock is held, as the returned text belongs to the slot.
        const std::string path = GetSlotPath(i);
        if (path == (root_.path() / "short.log").string()) shortSlot = i;
        if (path == (root_.path() / "long.log").string()) longSlot = i;
    }
    ASSERT_GE(shortSlot, 0);
    ASSERT_GE(longSlot, 0);
    Unlock();
    // Two changes of the millisecond make the age at least 2, which exceeds the limit of 1; after
    // a single change the age could be exactly 1 and the file would stay open.
    NextMillisecond();
    NextMillisecond();
    ASSERT_TRUE(Lock(0));
    CloseIdleFiles(false);
    EXPECT_FALSE(IsSlotOpen(shortSlot));
    // The same wait is far below the 30000 ms and 15000 ms limits of channel 0, so only the file
    // of channel 1 goes.
    EXPECT_TRUE(IsSlotOpen(longSlot));
    // An idle limit that has passed closes the file too.
    GetChannel(0)->maxIdleMs = 1;
    Unlock();
    NextMillisecond();
    NextMillisecond();
    ASSERT_TRUE(Lock(0));
    CloseIdleFiles(false);
    EXPECT_FALSE(IsSlotOpen(longSlot));
    // Put back because later tests in this process use the same channel 0.
    GetChannel(0)->maxIdleMs = 15000;
    Unlock();
}

TEST_F(LegacyLogTest, TheSeventeenthFileEvictsTheSlotIdleLongest) {
    ASSERT_TRUE(Printf(5, "evict-0.log", "x\n"));
    // Makes evict-0 strictly older than the rest. With equal times the lowest slot index would
    // win, and that need not be this one.
    NextMillisecond();
    // Fifteen more files fill all 16 slots. Slots whose file is closed are taken first, so evict-0
    // stays open until the next file arrives.
    for (int i = 1; i < kFileSlots; ++i)
        ASSERT_TRUE(Printf(5, ("evict-" + std::to_string(i) + ".log").c_str(), "x\n"));
    ASSERT_TRUE(Lock(0));
    int oldest = -1;
    for (int i = 0; i < kFileSlots; ++i)
        if (std::string(GetSlotPath(i)) == (root_.path() / "evict-0.log").string()) oldest = i;
    ASSERT_GE(oldest, 0);
    Unlock();
    NextMillisecond();
    ASSERT_TRUE(Printf(5, "evict-16.log", "x\n"));
    ASSERT_TRUE(Lock(0));
    // The slot that held evict-0 now carries the new path, which proves which file was evicted.
    EXPECT_EQ(std::string(GetSlotPath(oldest)), (root_.path() / "evict-16.log").string());
    EXPECT_TRUE(IsSlotOpen(oldest));
    Unlock();
    // The new file got its own start header.
    EXPECT_TRUE(std::regex_search(ReadFile(root_.path() / "evict-16.log"), kStartHeader));
}

TEST_F(LegacyLogTest, ARecreatedFileGetsTheDateHeader) {
    ASSERT_TRUE(Printf(0, "dated.log", "one\n"));
    ASSERT_TRUE(Lock(0));
    // Closing leaves the slot's name and its mark that the start header was written; together with
    // the removal below, this leads the next open to the date header.
    CloseIdleFiles(true);
    Unlock();
    fs::remove(root_.path() / "dated.log");
    ASSERT_TRUE(Printf(0, "dated.log", "two\n"));
    const std::string text = ReadFile(root_.path() / "dated.log");
    // Anchored at the start and ending in the first digits of a time stamp: the date header opens
    // the new file and the line follows directly.
    EXPECT_TRUE(std::regex_search(
        text, std::regex("^\n#-{59}\n# \\d{4}-\\d\\d-\\d\\d\n# system: [^\n]+\n#-{59}\n\\d\\d:")))
        << text;
}

TEST_F(LegacyLogTest, NamesExpandAndDirectoriesResolve) {
    ASSERT_TRUE(Printf(0, "Logs/run-%T.log", "x\n"));
    bool found = false;
    for (const auto& e : fs::directory_iterator(root_.path() / "Logs"))
        found |=
            std::regex_match(e.path().filename().string(), std::regex("run-\\d{6}-\\d{6}\\.log"));
    EXPECT_TRUE(found);

    // An absolute name ignores the channel's folder; a relative folder of a
    // channel lies inside channel 0's.
    const std::string absolute = root_.str() + "/abs/own.log";
    // The folder "abs" does not exist yet; opening the file creates it.
    ASSERT_TRUE(Printf(0, absolute.c_str(), "x\n"));
    EXPECT_TRUE(fs::exists(absolute));
    ASSERT_TRUE(SetChannelDirectory(6, "sub"));
    ASSERT_TRUE(Printf(6, "in-sub.log", "x\n"));
    EXPECT_TRUE(fs::exists(root_.path() / "sub" / "in-sub.log"));
    // Channel 6 is not reset by the fixture, so its folder is cleared here for later tests.
    SetChannelDirectory(6, nullptr);
}

TEST_F(LegacyLogTest, AStartedProgramInheritsNoOpenLogFile) {
    ASSERT_TRUE(Printf(0, "inherited.log", "x\n"));
    ASSERT_TRUE(Lock(0));
    FILE* file = nullptr;
    int slot = -1;
    // The file is already open, so this only looks up its slot.
    ASSERT_TRUE(OpenFile(0, "inherited.log", &file, &slot));
    // The links under /proc/self/fd show resolved paths, so the name compared with them must have
    // its symbolic links resolved too.
    const std::string path = fs::canonical(GetSlotPath(slot)).string();
    Unlock();
    // The child fails when any of its descriptors names the log file.
    platform::SpawnOptions o;
    o.arguments = {
        "-c",
        "for f in /proc/self/fd/*; do [ \"$(readlink \"$f\")\" = \"$1\" ] && exit 1; done; exit 0",
        "sh", path};
    platform::ChildProcess child;
    ASSERT_EQ(platform::SpawnProcess("/bin/sh", o, &child), 0u);
    // Starts at a value that is not success, so the check below cannot pass unless an exit code
    // was really stored.
    uint32_t code = 99;
    platform::WaitForProcess(&child, -1, &code);
    EXPECT_EQ(code, 0u) << path;
}

TEST(LegacyLogText, TimePrefixAndNameExpansion) {
    Time::CalendarTime t{};
    t.year = 2009;
    t.month = 3;
    t.day = 4;
    t.hour = 14;
    t.minute = 7;
    t.second = 9;
    // Divided by 100000 this gives 1234; the remaining digits are cut off, not rounded.
    t.nanoseconds = 123456700;
    char prefix[16];
    Detail::FormatTimePrefix(t, prefix);
    EXPECT_STREQ(prefix, "14:07:09.1234 ");

    struct Case {
        const char* name;
        const char* expanded;
    } cases[] = {
        {"run-%T.log", "run-090304-140709.log"},
        {"day-%Y.log", "day-090304.log"},
        {"100%%.log", "100%.log"},
        {"odd%q.log", "odd.log"},
        {"end%", "end"},
    };
    for (const Case& c : cases) {
        // Larger than the 1004-character limit, so the length check at the end meets that limit
        // and not the size of the buffer.
        char out[1100];
        Detail::ExpandName(c.name, t, out, sizeof out);
        EXPECT_STREQ(out, c.expanded) << c.name;
    }
    const std::string longName(1200, 'n');
    char out[1100];
    EXPECT_EQ(Detail::ExpandName(longName.c_str(), t, out, sizeof out), 1004u);
}

// After shut-down no line is taken, and writers meanwhile are waited for. Runs in a process of its
// own, since the shut-down ends the log for the whole process.
TEST(LegacyLogShutdown, LinesAfterShutdownAreRefused) {
    // The variable tells the two roles apart: with it set this is the child, which runs the real
    // test; without it this is the parent, which starts the children.
    if (std::getenv("KORVALEN_LEGACY_LOG_CHILD")) {
        platform::ScopedTestRoot root("legacy_log_child");
        ASSERT_TRUE(SetChannelDirectory(0, root.str().c_str()));
        // Channel 1 received its own copy of the folder when the first call created the table, so
        // changing channel 0 does not reach it.
        ASSERT_TRUE(SetChannelDirectory(1, root.str().c_str()));
        ASSERT_TRUE(Printf(1, "before.log", "x\n"));
        // Writers busy on the log while it shuts down: each stops at a
        // refused line, none touches the freed state (the sanitizer would say).
        std::atomic<int> started{0};
        std::vector<std::thread> writers;
        for (int i = 0; i < 8; ++i)
            writers.emplace_back([&] {
                // Counted before the first line, so shut-down begins once all eight threads are
                // running and can meet them anywhere in a line.
                started.fetch_add(1);
                // The loop ends only on a refused line. If shut-down did not refuse lines, the
                // joins below would never return.
                while (Printf(1, "busy.log", "x\n")) {
                }
            });
        while (started.load() < 8) std::this_thread::yield();
        Shutdown();
        for (std::thread& t : writers) t.join();
        EXPECT_FALSE(Printf(1, "after.log", "x\n"));
        // Taking the lock directly is refused as well, so no Unlock may follow.
        EXPECT_FALSE(Lock(0));
        EXPECT_FALSE(fs::exists(root.path() / "after.log"));
        Shutdown();  // a second time changes nothing
        return;
    }
    ::setenv("KORVALEN_LEGACY_LOG_CHILD", "1", 1);
    platform::SpawnOptions o;
    // Limits the child to this one test, so the other tests never run against a log that has been
    // shut down.
    o.arguments = {"--gtest_filter=LegacyLogShutdown.LinesAfterShutdownAreRefused"};
    // A few rounds, since the writers meet the shut-down at random points.
    for (int round = 0; round < 8; ++round) {
        platform::ChildProcess child;
        ASSERT_EQ(platform::SpawnProcess(fs::read_symlink("/proc/self/exe"), o, &child), 0u);
        uint32_t code = 99;
        platform::WaitForProcess(&child, -1, &code);
        // A failed check or a crash in the child arrives here as a code other than 0, and the
        // round number shows which attempt it was.
        EXPECT_EQ(code, 0u) << "round " << round;
    }
    ::unsetenv("KORVALEN_LEGACY_LOG_CHILD");
}

}  // namespace
}  // namespace Korvalen::Log
