#include "core/log/file_sink.h"

#include "core/crash/minidump_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "platform/thread_id.h"

namespace {

namespace fs = std::filesystem;
using namespace tarn::log;

class LogFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvalen-log-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        Shutdown();
        fs::remove_all(dir);
    }

    // A log file whose last write lies `ageSeconds` in the past.
    void MakeFile(const std::string& name, int64_t ageSeconds) {
        std::ofstream(fs::path(dir) / name) << "x";
        const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds);
        fs::last_write_time(fs::path(dir) / name, when);
    }

    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
        return names;
    }

    std::string dir;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LogFileName, TimeStampGoesBeforeTheLastDot) {
    const std::time_t t = 1741338301;  // 2025-03-07 09:05:01 UTC
    EXPECT_EQ(MakeTimestampedFileName("tarnwick-setup.log", t),
              "tarnwick-setup-20250307T090501.log");
    EXPECT_EQ(MakeTimestampedFileName("notes", t), "notes-20250307T090501");
    // The whole path is searched, so a dot in the folder part takes the stamp.
    EXPECT_EQ(MakeTimestampedFileName("/var/log.d/notes", t), "/var/log-20250307T090501.d/notes");
}

TEST_F(LogFolder, WritesTheLineFormatToATimeStampedFile) {
    TARN_LOG(GetMainSource(), kLevelInfo) << "before initialize is lost";
    Initialize(dir, "tarnwick-setup.log");
    const std::string path = GetLogFilePath();
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                                 std::regex(R"(tarnwick-setup-\d{8}T\d{6}\.log)")))
        << path;
    // The crash reporter gets this run's log as an attachment.
    const auto& attachments = Korvalen::Debug::CrashAttachments();
    EXPECT_NE(std::find(attachments.begin(), attachments.end(), path), attachments.end());

    TARN_LOG(GetMainSource(), kLevelDebug) << "Bootstrapper State: " << 3;
    TARN_LOG(GetMainSource(), kLevelError) << "";
    TARN_LOG(GetMainSource(), kLevelWarning) << "first\nsecond";
    uint32_t otherTid = 0;
    std::thread([&] {
        otherTid = platform::CurrentThreadId();
        TARN_LOG(GetMainSource(), kLevelFatal) << "from another thread";
    }).join();
    // Each line is on disk as soon as it has been logged.
    const std::string text = ReadFile(path);
    Shutdown();
    TARN_LOG(GetMainSource(), kLevelInfo) << "after shutdown is lost";

    char tid[16], other[16];
    std::snprintf(tid, sizeof tid, "%x", platform::CurrentThreadId());
    std::snprintf(other, sizeof other, "%x", otherTid);
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})";
    const std::regex want("D " + stamp + " \\[Main\\] \\{" + tid + "\\} Bootstrapper State: 3\n" +
                          "E " + stamp + " \\[Main\\] \\{" + tid + "\\} \n" + "W " + stamp +
                          " \\[Main\\] \\{" + tid + "\\} first\nsecond\n" + "F " + stamp +
                          " \\[Main\\] \\{" + other + "\\} from another thread\n");
    EXPECT_TRUE(std::regex_match(text, want)) << text;
    EXPECT_EQ(ReadFile(path), text);
}

TEST_F(LogFolder, TwoRunsInTheSameSecondDoNotShareAFile) {
    // Stand in for earlier runs: the names of this second and the next two are
    // taken, so the run below finds its second's name taken whenever it starts.
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> taken;
    for (std::time_t t = now; t <= now + 2; ++t) {
        taken.push_back(
            (fs::path(dir) / MakeTimestampedFileName("tarnwick-launcher.log", t)).string());
        std::ofstream(taken.back()) << "earlier run\n";
    }
    Initialize(dir, "tarnwick-launcher.log");
    TARN_LOG(GetMainSource(), kLevelInfo) << "later run";
    const std::string path = GetLogFilePath();
    Shutdown();
    for (const std::string& name : taken) {
        EXPECT_NE(path, name);
        EXPECT_EQ(ReadFile(name), "earlier run\n");
    }
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                                 std::regex(R"(tarnwick-launcher-\d{8}T\d{6}-1\.log)")))
        << path;
    EXPECT_NE(ReadFile(path).find("later run"), std::string::npos);
}

TEST_F(LogFolder, AnUncreatableLogFileLogsNothingAndDoesNotFail) {
    Initialize(dir + "/missing/folder", "tarnwick-setup.log");
    TARN_LOG(GetMainSource(), kLevelInfo) << "goes nowhere";
    Shutdown();
    EXPECT_TRUE(Names().empty());
}

TEST_F(LogFolder, RemovesOldAndSurplusFilesPerPrefix) {
    const int64_t day = 86400;
    // 20 recent launcher logs: the 5 oldest go.
    for (int i = 0; i < 20; ++i)
        MakeFile("tarnwick-launcher-" + std::to_string(100 + i) + ".log", (20 - i) * 60);
    // 10 recent setup logs stay: counted per prefix.
    for (int i = 0; i < 10; ++i) MakeFile("tarnwick-setup-" + std::to_string(i) + ".log", i * 60);
    // Older than 14 days: removed although it would be among the 15 newest setup logs.
    MakeFile("tarnwick-setup-old.log", 15 * day);
    // Case-insensitive prefix and extension.
    MakeFile("TARNWICK-LAUNCHER-X.LOG", 20 * day);
    // Never touched.
    MakeFile("tarnwick-launcher-x.txt", 30 * day);
    MakeFile("other-x.log", 30 * day);
    fs::create_directory(fs::path(dir) / "tarnwick-setup-folder.log");

    RemoveOldLogFiles(dir, {"tarnwick-setup", "tarnwick-launcher"});

    std::set<std::string> want = {"tarnwick-launcher-x.txt", "other-x.log",
                                  "tarnwick-setup-folder.log"};
    for (int i = 5; i < 20; ++i)
        want.insert("tarnwick-launcher-" + std::to_string(100 + i) + ".log");
    for (int i = 0; i < 10; ++i) want.insert("tarnwick-setup-" + std::to_string(i) + ".log");
    EXPECT_EQ(Names(), want);
}

TEST_F(LogFolder, EqualTimesRemoveTheFirstNameFirstAndRemovalsAreLogged) {
    const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(100);
    for (char c = 'a'; c < 'a' + 17; ++c) {
        const auto p = fs::path(dir) / (std::string("tarnwick-setup-") + c + ".log");
        std::ofstream(p) << "x";
        fs::last_write_time(p, when);
    }
    char logDir[] = "/tmp/korvalen-logdir-XXXXXX";
    ASSERT_NE(mkdtemp(logDir), nullptr);
    Initialize(logDir, "run.log");
    RemoveOldLogFiles(dir, {"tarnwick-setup", "tarnwick-launcher"});
    const std::string text = ReadFile(GetLogFilePath());
    Shutdown();
    fs::remove_all(logDir);

    const auto names = Names();
    EXPECT_EQ(names.size(), 15u);
    EXPECT_FALSE(names.count("tarnwick-setup-a.log"));
    EXPECT_FALSE(names.count("tarnwick-setup-b.log"));
    EXPECT_TRUE(names.count("tarnwick-setup-c.log"));
    EXPECT_NE(text.find("} Removing old/extra log file: tarnwick-setup-a.log\n"),
              std::string::npos);
    EXPECT_LT(text.find("tarnwick-setup-a.log"), text.find("tarnwick-setup-b.log"));
}

TEST(LogCleanUp, AMissingFolderIsLeftAlone) {
    EXPECT_NO_THROW(RemoveOldLogFiles("/nonexistent/korvalen/logs", {"tarnwick-setup"}));
}

}  // namespace
