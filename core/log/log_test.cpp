/*
 * Checks the path of a log line from its text layout, through the sinks with a writer thread, to
 * entries built by Message. Formatting tests use fixed entries and times, so whole lines can be
 * compared. Two tests fork a child that gives up its right to make threads, and judge it by its
 * exit status and the file it wrote. The last test registers a sink in the process-wide list and
 * has to empty that list again.
 */
#include "core/log/log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log/sinks.h"
#include "core/time/time.h"
#include "platform/thread_id.h"

namespace {

using namespace tarn::log;

Entry MakeEntry(int level, const std::string& message) {
    Entry e;
    e.source = "Main";
    e.time = "2025-03-07 09:05:01.000042";
    e.level = level;
    e.message = message;
    e.thread = "1a2c";
    return e;
}

// FormatLine adds no end of line; StreamSink::Write does that, so the expected texts here have
// none.
std::string Line(const Entry& e) {
    std::ostringstream out;
    StreamSink::FormatLine(out, e);
    return out.str();
}

TEST(LogLine, Format) {
    EXPECT_EQ(Line(MakeEntry(1, "Removing old/extra log file: x.log")),
              "D 2025-03-07 09:05:01.000042 [Main] {1a2c} Removing old/extra log file: x.log");
    const char* letters = "NDIWEF";
    for (int level = 0; level < 6; ++level)
        EXPECT_EQ(Line(MakeEntry(level, "m"))[0], letters[level]);
    // An empty message keeps the blank after the thread.
    EXPECT_EQ(Line(MakeEntry(2, "")), "I 2025-03-07 09:05:01.000042 [Main] {1a2c} ");
    Entry withFile = MakeEntry(4, "bad");
    withFile.file = "boot.cpp";
    withFile.line = 12;
    EXPECT_EQ(Line(withFile), "E 2025-03-07 09:05:01.000042 [Main] {1a2c} bad (boot.cpp:12)");
}

TEST(LogLine, TimeFieldsAreZeroPadded) {
    // 42'999 nanoseconds are 42 whole microseconds: the rest is cut off, not rounded, which gives
    // ".000042".
    Korvalen::Time::CalendarTime cal{2025, 3, 7, 9, 5, 1, 42'999, 0, 0};
    std::ostringstream out;
    out.fill('*');
    FormatTime(out, cal.ToTime());
    EXPECT_EQ(out.str(), "2025-03-07 09:05:01.000042");
    EXPECT_EQ(out.fill(), '*');  // the stream's fill is restored

    // The line's time text, for fixed times and for the clock now.
    const std::pair<Korvalen::Time::CalendarTime, const char*> fixed[] = {
        {{2025, 3, 7, 9, 5, 1, 42'999, 0, 0}, "2025-03-07 09:05:01.000042"},
        {{1999, 12, 31, 23, 59, 58, 999'999'999, 0, 0}, "1999-12-31 23:59:58.999999"},
        {{2031, 11, 28, 14, 30, 45, 123'456'000, 0, 0}, "2031-11-28 14:30:45.123456"},
    };
    // The 1999 time lies before the core clock's origin, so it covers a negative value, and its
    // 999'999'999 nanoseconds would carry into the next second if they were rounded.
    for (const auto& [when, text] : fixed) EXPECT_STREQ(GetTimestampText(when.ToTime()), text);
    std::ostringstream before, after;
    FormatTime(before, Korvalen::Time::Now());
    // Copied into a string, because the returned pointer leads to the thread's buffer, which a
    // later call overwrites.
    const std::string now = GetTimestampText();
    FormatTime(after, Korvalen::Time::Now());
    EXPECT_LE(before.str(), now);  // texts of one layout sort as their times
    EXPECT_LE(now, after.str());
}

// Records what the writer thread writes.
class RecordingSink : public ThreadedSink {
public:
    // The writer has to end here: once this destructor is done, the members that Write uses are
    // gone, and the base destructor would stop the writer too late.
    ~RecordingSink() override { Stop(); }
    void Write(const Entry& e) override {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(e.message);
        threads.push_back(std::this_thread::get_id());
    }
    std::mutex mutex;
    std::vector<std::string> messages;
    std::vector<std::thread::id> threads;
};

TEST(ThreadedSink, FlushWritesEverythingLoggedBeforeIt) {
    RecordingSink sink;
    sink.Stop();  // idle: nothing happens
    // No queue is installed before Start, so Log drops the entry.
    sink.Log(MakeEntry(1, "dropped before start"));
    sink.Start();
    sink.Start();  // a running sink stays as it is
    for (int i = 0; i < 500; ++i) sink.Log(MakeEntry(1, std::to_string(i)));
    // Flush swaps in a new queue and joins the old writer, so the 500 entries are written when it
    // returns.
    sink.Flush();
    {
        // Held for this block only: the writer takes the same mutex in Write, so holding it across
        // the Stop below would block the join for good.
        std::lock_guard<std::mutex> lock(sink.mutex);
        ASSERT_EQ(sink.messages.size(), 500u);
        for (int i = 0; i < 500; ++i) EXPECT_EQ(sink.messages[i], std::to_string(i));
        EXPECT_NE(sink.threads[0], std::this_thread::get_id());
    }
    sink.Log(MakeEntry(1, "after flush"));
    sink.Stop();
    sink.Log(MakeEntry(1, "dropped after stop"));
    std::lock_guard<std::mutex> lock(sink.mutex);
    // The 500 numbered entries and "after flush"; the two logged while the sink was idle are
    // missing.
    ASSERT_EQ(sink.messages.size(), 501u);
    EXPECT_EQ(sink.messages.back(), "after flush");
}

TEST(ThreadedSink, StreamSinkOnAWriterThreadWritesWholeLines) {
    std::ostringstream out;
    {
        StreamSink sink(&out);
        sink.Start();
        std::vector<std::thread> loggers;
        for (int t = 0; t < 4; ++t)
            loggers.emplace_back([&sink, t] {
                for (int i = 0; i < 100; ++i) sink.Log(MakeEntry(2, "t" + std::to_string(t)));
            });
        // The loggers use the sink by reference, so they are joined before the block ends and
        // destroys it.
        for (auto& l : loggers) l.join();
    }  // the destructor flushes
    std::istringstream in(out.str());
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        // The 26 characters are the time text. Lines from the four loggers may come in any order,
        // but one writer thread writes them, so none is split by another.
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(I .{26} \[Main\] \{1a2c\} t[0-3])")))
            << line;
        ++lines;
    }
    EXPECT_EQ(lines, 400);
}

// Destroying a running stream sink writes what is queued and flushes, without
// starting a writer it would stop at once: where no new thread can be made,
// the destruction must still not end the process. In a child that drops to
// an unprivileged user allowed no further threads.
TEST(ThreadedSink, DestroyingARunningStreamSinkNeedsNoNewThread) {
    char path[] = "/tmp/korvalen-sink-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Opened before the change of user, because mkstemp makes the file accessible to its owner
        // alone. The child leaves through _exit, which destroys no locals, so the text reaches the
        // file through the sink's own flush.
        std::ofstream file(path);
        {
            StreamSink sink(&file);
            // Needs a thread itself, so it comes before the limit is set.
            sink.Start();
            sink.Log(MakeEntry(2, "queued"));
            const rlimit none{0, 0};
            // The group is changed before the user, since the right to change it goes with the
            // user id. The limit does not bind root, hence the change of user. Exit code 99 tells
            // the parent to skip the test.
            if (::getuid() != 0 || ::setrlimit(RLIMIT_NPROC, &none) != 0 || ::setgid(65534) != 0 ||
                ::setuid(65534) != 0)
                ::_exit(99);
            try {
                // Proves that the limit works; without this check the test could pass without
                // showing anything.
                std::thread([] {}).join();
                ::_exit(99);  // threads can still be made: nothing to show here
            } catch (const std::system_error&) {
            }
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    ::unlink(path);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 99)
        GTEST_SKIP() << "cannot drop to an unprivileged user without room for threads";
    // An exception leaving the sink's destructor would call std::terminate, which shows up here as
    // a child ended by a signal.
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The brace closes the thread field and the newline ends the line, so the message is matched
    // whole.
    EXPECT_NE(text.find("} queued\n"), std::string::npos) << text;
}

// A start that cannot make its writer leaves its queue installed; lines
// logged meanwhile are written once a later start succeeds.
TEST(ThreadedSink, LinesLoggedAfterAFailedStartAreWrittenByTheNextStart) {
    char path[] = "/tmp/korvalen-sink-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::ofstream file(path);
        rlimit limit{};
        ::getrlimit(RLIMIT_NPROC, &limit);
        const rlim_t allowed = limit.rlim_cur;
        limit.rlim_cur = 0;  // the soft limit only, so that it can be raised again
        if (::getuid() != 0 || ::setrlimit(RLIMIT_NPROC, &limit) != 0 || ::setgid(65534) != 0 ||
            ::setuid(65534) != 0)
            ::_exit(99);
        StreamSink sink(&file);
        try {
            sink.Start();
            ::_exit(99);  // threads can still be made: nothing to show here
        } catch (const std::system_error& e) {
            // StartWriter rethrows a failure with this code; another one exits with 1, which fails
            // the test instead of skipping it.
            if (e.code() != std::errc::resource_unavailable_try_again) ::_exit(1);
        }
        // There is no writer, but the failed Start left its queue installed, so the entry is kept
        // there.
        sink.Log(MakeEntry(2, "kept"));
        limit.rlim_cur = allowed;
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(99);
        // Finds the installed queue and gives it to the new writer. Stop then waits until "kept"
        // is written, which _exit would not do.
        sink.Start();
        sink.Stop();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    ::unlink(path);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 99)
        GTEST_SKIP() << "cannot drop to an unprivileged user without room for threads";
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(text.find("} kept\n"), std::string::npos) << text;
}

TEST(Message, BuildsTheEntryFromTheCallingThread) {
    // Without a sink nothing is delivered, and nothing fails.
    Message(GetMainSource(), 2) << "lost";

    std::ostringstream out;
    // Derives from Sink directly, so Log calls Write on the logging thread and the vector needs no
    // lock.
    struct Capture : Sink {
        std::vector<Entry>* entries;
        void Write(const Entry& e) override { entries->push_back(e); }
    };
    std::vector<Entry> entries;
    auto sink = std::make_unique<Capture>();
    sink->entries = &entries;
    GetSinkList().Add(std::move(sink));

    static Source source("QuonProduct");
    const char* none = nullptr;
    // The source's level is 1, and 1 > 0 takes the empty branch; for kLevelWarning 1 > 3 is false
    // and the message is built.
    TARN_LOG(source, kLevelNone) << "level 0 is never built";
    TARN_LOG(source, kLevelWarning)
        << "n=" << 42 << " s=" << std::string("x") << " p=" << none << " d=" << 1.5;
    // Built without the macro, so no level is checked; the temporary ends with the statement and
    // delivers its entry there.
    Message(source, kLevelError, "file.cpp", 7) << "two\nlines";
    GetSinkList().StopAndClear();

    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].source, "QuonProduct");
    EXPECT_EQ(entries[0].level, kLevelWarning);
    EXPECT_EQ(entries[0].message, "n=42 s=x p=(null) d=1.5");
    char tid[16];
    // The same format that the logger uses for a non-zero id.
    std::snprintf(tid, sizeof tid, "%x", platform::CurrentThreadId());
    EXPECT_EQ(entries[0].thread, tid);
    EXPECT_EQ(entries[1].message, "two\nlines");
    EXPECT_EQ(entries[1].file, "file.cpp");
    EXPECT_EQ(entries[1].line, 7);
}

}  // namespace
