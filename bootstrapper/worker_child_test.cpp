/*
 * Runs whole worker start-ups in child processes made from copies of this test program. A fixture
 * test writes the options file, starts a copy that is filtered down to the helper test, and waits
 * for it to end. The helper reads the options, runs the worker and writes down what it found. The
 * parent then judges the exit code, that result file, the logs or the record of the error
 * reporter. Both sides must see the same machine root, because the files below it are their only
 * exchange besides the exit code.
 */
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "bootstrapper/bootstrap.h"
#include "bootstrapper/bootstrap_test_support_for_test.h"
#include "bootstrapper/test_support_for_test.h"
#include "core/thread/thread.h"
#include "platform/known_folders.h"
#include "platform/test_ca.h"

// Start-ups that need a process of their own: a copy of this test program,
// signed with attached data or lying under a long path, or one that crashes.
namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;
using namespace testing;

std::string RootFile(const std::string& name) {
    return platform::MachineRoot() + "/" + name;
}

// The child side: the options come from the root's "worker-options" file
// (name=value lines); the worker runs to its end (or, with a crash delay,
// waits in its loop), and what it found goes to the root's "worker.txt".
TEST(HelperMode, RunWorker) {
    InstallerCommandLine::Options& options = GetInstallerCommandLine().options;
    options.locale = "enUS";
    options.region = "US";
    std::istringstream lines(ReadFile(RootFile("worker-options")));
    // Names other than these two are ignored, and an empty file leaves the mode and the crash
    // delay at their defaults.
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
        if (name == "mode") options.mode = value;
        if (name == "crashdelay") options.crashdelay = std::stoi(value);
    }
    SetUserText("Tarnwick", "AnalyticsEnabled", "0");
    ScriptedController controller;
    ScriptedBootstrap& flow = controller.Flow();
    if (options.crashdelay > 0) {
        // The flow waits for a request that never comes; the crash ends it.
        flow.script[Bootstrap::STATE_CHECK_ENVIRONMENT] = {Stay()};
        // Here the worker gets a thread of its own, while this thread only waits for the crash to
        // end the process.
        ASSERT_TRUE(flow.StartWorker());
        std::mutex lock;
        std::condition_variable never;
        std::unique_lock<std::mutex> hold(lock);
        never.wait_for(hold, std::chrono::seconds(60));
        // Reached only if the wait returns without a crash. The parent knows 3 as the sign of
        // that, and _Exit leaves without any teardown.
        std::_Exit(3);
    }
    flow.requestedState = Bootstrap::STATE_CHECK_ENVIRONMENT;
    // Called directly, so the worker has finished before its results are read below.
    flow.ThreadMain();
    std::ofstream out(RootFile("worker.txt"), std::ios::binary);
    out << "code=" << controller.ReadError().code << "\nsession=" << flow.sessionHash
        << "\nclient=" << qpa::analytics::GetClientId() << "\n";
}

class WorkerChildTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(platform::KnownFolderPath(platform::KnownFolder::ProgramData));
    }
    // A copy of this program at `path`.
    static std::string CopyTo(const std::string& path) {
        fs::create_directories(fs::path(path).parent_path());
        fs::copy_file(platform::ExecutablePath(), path, fs::copy_options::overwrite_existing);
        return path;
    }
    static int RunWorker(const std::string& program, const std::string& options) {
        WriteFile(RootFile("worker-options"), options);
        // An old result must go first, or a child that dies early would be judged by the previous
        // run's file.
        fs::remove(RootFile("worker.txt"));
        return RunProgram(program, {"--gtest_filter=HelperMode.RunWorker"});
    }
    static std::string LogFolder() {
        return platform::KnownFolderPath(platform::KnownFolder::ProgramData) +
               "/Tarnwick/Setup/qpa_2/Logs";
    }

    platform::ScopedTestRoot root_{"worker_child"};
};

TEST_F(WorkerChildTest, TheSessionComesFromTheAttachedDataInSetupModeOnly) {
    const fs::path sign = BuildDir() / "bin" / "korvalen_sign";
    ASSERT_TRUE(fs::exists(sign)) << sign << " is missing (run the tests through ctest)";
    auto ca = platform::testing::MakeTestCa(root_.str(), "ca");
    auto signer = platform::testing::MakeTestSigner(ca, root_.str(), "signer", {});
    WriteFile(root_.str() + "/payload",
              R"({"session":"4242","client_id":"cid-9","expires_at":"4102444800000"})");
    // The data is attached to a copy, so the running test program stays unchanged. The same signed
    // copy serves both cases, which differ only in the mode.
    const std::string copy = CopyTo(root_.str() + "/Program/bootstrapper_tests");
    ASSERT_EQ(RunProgram(sign.string(), {"--cert", signer.cert_path, "--key", signer.key_path,
                                         "--embed", root_.str() + "/payload", copy}),
              0);

    struct Case {
        const char* mode;
        bool fromData;
    } cases[] = {{"setup", true}, {"launcher", false}};
    for (const Case& c : cases) {
        ASSERT_EQ(RunWorker(copy, std::string("mode=") + c.mode + "\n"), 0) << c.mode;
        const std::string seen = ReadFile(RootFile("worker.txt"));
        EXPECT_NE(seen.find("code=\n"), std::string::npos) << seen;
        // Both sides are compared as truth values: setup mode must show the attached session, and
        // launcher mode must not.
        EXPECT_EQ(seen.find("session=4242\n") != std::string::npos, c.fromData) << seen;
        // The client id comes from the attached data in both modes.
        EXPECT_NE(seen.find("client=cid-9\n"), std::string::npos) << seen;
    }
    std::string logs;
    // The log folder holds the files of both runs, so the joined text has the extracted hash of
    // the setup run as well as the generated one of the launcher run.
    for (const auto& entry : fs::directory_iterator(LogFolder())) logs += ReadFile(entry.path());
    EXPECT_NE(logs.find("Session hash extracted from process. hash=4242"), std::string::npos);
    EXPECT_NE(logs.find("Session hash generated. hash="), std::string::npos);
    EXPECT_NE(logs.find("Embedded data found in binary: eyJ"), std::string::npos);
}

TEST_F(WorkerChildTest, AProgramPathOf260BytesIs90BeforeAnyLogFile) {
    std::string path = root_.str() + "/";
    while (path.size() + 40 < 260) path += std::string(30, 'd') + "/";
    // The loop adds 31 bytes at a time and stops at 220 or more, which leaves 10 to 40 bytes for
    // the file name. From a start of 41 bytes it takes six rounds to 227, and the name gets 33.
    path += std::string(260 - path.size(), 'p');
    ASSERT_EQ(path.size(), 260u);
    // The child still exits with 0, since the error is posted to the controller and does not fail
    // the helper test.
    ASSERT_EQ(RunWorker(CopyTo(path), ""), 0);
    EXPECT_NE(ReadFile(RootFile("worker.txt")).find("code=" + FormatBootstrapperErrorCode(90)),
              std::string::npos);
    EXPECT_FALSE(fs::exists(LogFolder()));
}

TEST_F(WorkerChildTest, ACrashDelayEndsTheProcessThroughTheCrashReporter) {
    const std::string recordDir =
        platform::KnownFolderPath(platform::KnownFolder::LocalAppData) + "/KorvalenError";
    // The folder must exist before the wait below, which watches it and lists its entries.
    fs::create_directories(recordDir);
    const std::string platformFolder =
        platform::KnownFolderPath(platform::KnownFolder::ProgramData) + "/Tarnwick";
    ASSERT_EQ(InstallSignedReporter(root_.str(), platformFolder + "/KorvalenError.exe"), "");
    fs::create_directories(platformFolder + "/Agent");
    const std::string copy = CopyTo(root_.str() + "/Program/bootstrapper_tests");
    // This 3 is the crash delay; it has nothing to do with the exit code 3 checked below.
    const int code = RunWorker(copy, "crashdelay=3\n");
    EXPECT_NE(code, 0);
    EXPECT_NE(code, 3) << "the crash thread did not fault";
    EXPECT_TRUE(WaitForReporterRecord(recordDir)) << "the error reporter did not record a start";
}

}  // namespace
}  // namespace Bootstrapper
