#include "bootstrapper/crash_setup.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "bootstrapper/test_support_for_test.h"
#include "build_number.h"
#include "core/crash/crash_handler.h"
#include "core/process/code_signature.h"
#include "platform/code_signature.h"
#include "platform/file_version.h"
#include "platform/known_folders.h"
#include "platform/test_ca.h"
#include "platform/test_root.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

std::string AgentFolder() {
    return platform::MachineRoot() + "/Tarnwick/Agent";
}

// What the installed configuration holds, one value a line.
std::string DescribeInstalledConfig() {
    const Korvalen::Debug::CrashConfig& c = Korvalen::Debug::GetCrashConfig();
    return "reporter=" + std::string(c.reporterPath) + "\nproject=" + c.projectName + " " +
           std::to_string(c.projectNumber) + " " + std::to_string(c.projectId) +
           "\nbuild=" + std::to_string(c.buildNumber) + " " + c.buildText +
           "\nnames=" + c.applicationText + " " + c.moduleText + " " + c.platformText + "\n";
}

// The child side: a copy of this program sets crash reporting up as the
// setup program does, writes what was installed, and (in the first mode)
// aborts.
TEST(HelperMode, CrashSetupThenAbort) {
    SetupCrashReporting(AgentFolder(), 4232);
    WriteFile(platform::MachineRoot() + "/installed.txt", DescribeInstalledConfig());
    std::abort();
}
TEST(HelperMode, CrashSetupOnly) {
    SetupCrashReporting(AgentFolder(), 4232);
    WriteFile(platform::MachineRoot() + "/installed.txt", DescribeInstalledConfig());
}

class CrashSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        reporter_ = testing::BuildDir() / "bin" / "KorvalenError.exe";
        ASSERT_TRUE(fs::exists(reporter_))
            << reporter_ << " is missing (run the tests through ctest)";
        fs::create_directories(AgentFolder());
        recordDir_ =
            platform::KnownFolderPath(platform::KnownFolder::LocalAppData) + "/KorvalenError";
        fs::create_directories(recordDir_);
    }

    // A copy of this program in a folder of the root, so that its crash
    // reports land there.
    std::string CopyOfThisProgram() {
        const std::string folder = root_.str() + "/Program";
        fs::create_directories(folder);
        const std::string copy = folder + "/bootstrapper_tests";
        fs::copy_file(platform::ExecutablePath(), copy, fs::copy_options::overwrite_existing);
        return copy;
    }

    bool WaitForReporterRecord() { return testing::WaitForReporterRecord(recordDir_); }

    platform::ScopedTestRoot root_{"crash_setup"};
    fs::path reporter_;
    std::string recordDir_;
};

TEST_F(CrashSetupTest, TheReporterBesideTheAgentFolderIsStartedAfterACrash) {
    // The reporter lies in the Agent folder's parent, signed by the maker.
    ASSERT_EQ(
        testing::InstallSignedReporter(root_.str(), root_.str() + "/Tarnwick/KorvalenError.exe"),
        "");

    const std::string program = CopyOfThisProgram();
    EXPECT_EQ(testing::RunProgram(program, {"--gtest_filter=HelperMode.CrashSetupThenAbort"}), 1);
    EXPECT_EQ(ReadFile(root_.str() + "/installed.txt"),
              "reporter=" + AgentFolder() +
                  "/../KorvalenError.exe\n"
                  "project=Bootstrapper 19150001 127\n"
                  "build=4232 Bootstrapper 2.0.0." +
                  std::to_string(KORVALEN_BUILD_NUMBER) +
                  "\n"
                  "names=Bootstrapper Bootstrapper All PC\n");
    EXPECT_TRUE(fs::exists(root_.str() + "/Program/Errors"));
    EXPECT_TRUE(WaitForReporterRecord()) << "the error reporter did not record a start";
}

TEST_F(CrashSetupTest, ASecondCallChangesOnlyTheReporterPath) {
    const int result = testing::InChild([&] {
        SetupCrashReporting(AgentFolder(), 4232);
        const Korvalen::Debug::CrashConfig first = Korvalen::Debug::GetCrashConfig();
        if (first.reporterPath[0] != '\0' || first.projectId != 127) return 1;
        fs::copy_file(reporter_, AgentFolder() + "/KorvalenError.exe");
        SetupCrashReporting(AgentFolder(), 9999);
        const Korvalen::Debug::CrashConfig& second = Korvalen::Debug::GetCrashConfig();
        if (std::string(second.reporterPath) != AgentFolder() + "/KorvalenError.exe") return 2;
        const size_t rest = sizeof first.reporterPath;
        if (std::memcmp(reinterpret_cast<const char*>(&first) + rest,
                        reinterpret_cast<const char*>(&second) + rest, sizeof first - rest) != 0)
            return 3;
        return second.buildNumber == 4232 ? 0 : 4;
    });
    EXPECT_EQ(result, 0);
}

TEST_F(CrashSetupTest, WithoutAVersionRecordNothingIsInstalled) {
    fs::copy_file(reporter_, AgentFolder() + "/KorvalenError.exe");
    const std::string program = CopyOfThisProgram();
    platform::FixedFileInfo unreadable = platform::MakeFixedFileInfo(2, 0, 0, 4232);
    unreadable.signature = 0;
    ASSERT_EQ(platform::WriteFixedFileInfo(program, unreadable), 0u);
    EXPECT_EQ(testing::RunProgram(program, {"--gtest_filter=HelperMode.CrashSetupOnly"}), 0);
    EXPECT_EQ(ReadFile(root_.str() + "/installed.txt"),
              "reporter=\nproject= 0 0\nbuild=0 \nnames=  \n");
}

}  // namespace
}  // namespace Bootstrapper
