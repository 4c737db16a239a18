#include "core/zc/zc_fatal.h"

#include <gtest/gtest.h>

#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include "core/log/sinks.h"
#include "core/zc/zc_printf.h"
#include "core/zc/zc_sync.h"

namespace {

struct Seen {
    int calls = 0;
    std::string title, instruction, content;
    bool checkBox = false;
    bool debugButton = true;
    int answer = zcAssertionIgnore;
    bool tick = false;
};
Seen g_seen;

int RecordingPrompt(const zcAssertionDialog& dialog, bool* checked) {
    ++g_seen.calls;
    g_seen.title = dialog.title;
    g_seen.instruction = dialog.instruction;
    g_seen.content = dialog.content;
    g_seen.checkBox = dialog.checkBox;
    g_seen.debugButton = dialog.debugButton;
    *checked = g_seen.tick;
    return g_seen.answer;
}

class ZcFatal : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen = Seen();
        zcSetAssertionPrompt(RecordingPrompt);
    }
    void TearDown() override { zcSetAssertionPrompt(nullptr); }
};

TEST_F(ZcFatal, DialogTextsFollowTheRecord) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(zcAssertionHandler("PANIC", "Broken", "more", "src/a.cpp", 12, nullptr));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_seen.title, "PANIC - core_tests");
    EXPECT_EQ(g_seen.instruction, "Broken");
    EXPECT_EQ(g_seen.content, "src/a.cpp(12)\n\nmore");
    EXPECT_FALSE(g_seen.checkBox);
    EXPECT_FALSE(g_seen.debugButton);  // no debugger attached: "Exit" and "Ignore" only
    EXPECT_EQ(err.rfind("src/a.cpp(12): Broken\nPANIC - core_tests: Broken\n", 0), 0u) << err;

    // Line 0 shows the file alone; the empty location gives empty content.
    testing::internal::CaptureStderr();
    zcAssertionHandler("", "m", "", "f.cpp", 0, nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_seen.title, "core_tests");
    EXPECT_EQ(g_seen.content, "f.cpp");
    zcAssertionInfo empty(zcSourceLocation(), "PANIC", "m");
    testing::internal::CaptureStderr();
    empty.Report();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "(0): m\nPANIC - core_tests: m\n");
    EXPECT_EQ(g_seen.content, "");
    // A long file name keeps its first 271 characters, with or without a line.
    const std::string longFile = std::string(271, 'f') + "tail.cpp";
    for (uint32_t line : {0u, 12u}) {
        testing::internal::CaptureStderr();
        zcAssertionHandler("", "m", "", longFile.c_str(), line, nullptr);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_seen.content, std::string(271, 'f') + (line ? "(12)" : "")) << line;
    }
    // Null texts.
    testing::internal::CaptureStderr();
    zcAssertionHandler(nullptr, nullptr, nullptr, nullptr, 3, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("{null}(3): {null}\n", 0), 0u);
}

TEST_F(ZcFatal, IgnoreWithTheCheckBoxSuppressesTheRecord) {
    zcAssertionInfo info(zcSourceLocation("x.cpp", 1), "PANIC", "once");
    g_seen.tick = true;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(info.Report());
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(g_seen.checkBox);
    EXPECT_TRUE(info.suppressed);

    testing::internal::CaptureStderr();
    EXPECT_FALSE(info.Report());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_seen.calls, 1);

    g_seen.answer = zcAssertionDebug;
    zcAssertionInfo other(zcSourceLocation(), "PANIC", "debug");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(other.Report());
    testing::internal::GetCapturedStderr();
}

class LastLineSink : public tarn::log::Sink {
public:
    explicit LastLineSink(tarn::log::Entry* last) : last_(last) {}
    void Write(const tarn::log::Entry& entry) override { *last_ = entry; }

private:
    tarn::log::Entry* last_;
};

TEST_F(ZcFatal, ReportGoesToTheLog) {
    tarn::log::Entry last;
    tarn::log::GetSinkList().Add(std::make_unique<LastLineSink>(&last));
    testing::internal::CaptureStderr();
    zcAssertionHandler("PANIC", "Failed to create index mutex", "", "", 0, nullptr);
    testing::internal::GetCapturedStderr();
    tarn::log::GetSinkList().StopAndClear();
    EXPECT_EQ(last.level, tarn::log::kLevelFatal);
    EXPECT_EQ(last.source, "Main");
    EXPECT_EQ(last.message, "PANIC - core_tests: Failed to create index mutex");
}

int ReenteringPrompt(const zcAssertionDialog&, bool*) {
    ++g_seen.calls;
    // A report of the same thread while its dialog is open shows nothing.
    EXPECT_FALSE(zcAssertionHandler("PANIC", "inner", "", "", 0, nullptr));
    return zcAssertionIgnore;
}

TEST_F(ZcFatal, ReportFromInsideAReportShowsNoSecondDialog) {
    zcSetAssertionPrompt(ReenteringPrompt);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(zcAssertionHandler("PANIC", "outer", "", "", 0, nullptr));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_seen.calls, 1);
}

TEST_F(ZcFatal, DebugLineIsCutAt1023Bytes) {
    std::string longMessage(2000, 'm');
    testing::internal::CaptureStderr();
    zcAssertionHandler("", longMessage.c_str(), "", "", 0, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    std::string debugLine = "(0): " + longMessage;
    debugLine.resize(1023);
    EXPECT_EQ(err.substr(0, 1023), debugLine);
    EXPECT_NE(err[1023], 'm');
}

using ZcFatalDeathTest = ZcFatal;

// Runs out of file descriptors, so that the next kernel object cannot be made.
void ExhaustDescriptors() {
    // The sanitizers need descriptors to check a polymorphic object they have
    // not seen yet: format and log once before the table is full, so that the
    // report below runs to the process's own exit.
    char warm[8];
    zcSNPrintf(warm, sizeof warm, "%d", 1);
    tarn::log::Message(tarn::log::GetMainSource(), tarn::log::kLevelDebug) << warm;
    int lowest = ::dup(0);
    ::close(lowest);
    rlimit limit{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The whole error output of a child that reported `message` and nothing else
// (a sanitizer report would add lines).
std::string OnlyTheReport(const std::string& message) {
    return "^\\(0\\): " + message + "\\.\nPANIC - core_tests: " + message + "\\.\n$";
}

TEST_F(ZcFatalDeathTest, FailedCreationReportsAndExitsWithCode1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zcSetAssertionPrompt(nullptr);  // the headless answer: "Exit"
    EXPECT_EXIT(
        {
            ExhaustDescriptors();
            zcSyncEvent event;
            zcSyncEvent::Create(&event, false);
        },
        testing::ExitedWithCode(1), OnlyTheReport("Failed to create zcSyncEvent"));
    // "Ignore" returns to the caller, which still ends the process.
    EXPECT_EXIT(
        {
            zcSetAssertionPrompt([](const zcAssertionDialog&, bool*) { return 5; });
            ExhaustDescriptors();
            zcSemaphore semaphore;
            zcSemaphore::Create(&semaphore);
        },
        testing::ExitedWithCode(1), OnlyTheReport("Failed to create zcSemaphore"));
}

}  // namespace
