#include "bootstrapper/restart.h"

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bootstrapper/bootstrap.h"
#include "bootstrapper/bootstrap_test_support_for_test.h"
#include "bootstrapper/test_support_for_test.h"
#include "core/log/log_capture_for_test.h"
#include "platform/known_folders.h"

// The restart into another program: the newly installed setup program, or
// the program that started this one. The program started is the stand-in
// error reporter, signed by the maker, which records how it was started.
namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;
using namespace testing;

std::string PlatformFolder() {
    return platform::KnownFolderPath(platform::KnownFolder::ProgramData) + "/Tarnwick";
}
std::string InstalledSetup() {
    return PlatformFolder() + "/Setup/qpa_2/Tarnwick-Setup.exe";
}
std::string RecordFolder() {
    return platform::KnownFolderPath(platform::KnownFolder::LocalAppData) + "/KorvalenError";
}
std::string ReadLogs() {
    std::string all;
    const std::string folder = PlatformFolder() + "/Setup/qpa_2/Logs";
    if (!fs::exists(folder)) return all;
    for (const auto& entry : fs::directory_iterator(folder)) all += ReadFile(entry.path());
    return all;
}

// The arguments of the one recorded start of the stand-in.
std::vector<std::string> RecordedArguments() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(RecordFolder())) {
        const auto record = nlohmann::json::parse(ReadFile(entry.path()));
        for (const auto& a : record["arguments"]) out.push_back(a.get<std::string>());
    }
    return out;
}

class RestartTest : public FlowTest {
protected:
    void SetUp() override {
        FlowTest::SetUp();
        Options().locale = "enUS";
        Options().mode = "setup";
        fs::create_directories(RecordFolder());
    }
    // Runs the flow from the restart with the reason; the real handler.
    static std::vector<Bootstrap::State> Restart(Bootstrap::RestartReason reason,
                                                 std::string* posted) {
        ScriptedController controller;
        ScriptedBootstrap& flow = controller.Flow();
        flow.real = {Bootstrap::STATE_TRIGGER_RESTART};
        flow.restartReason = reason;
        flow.requestedState = Bootstrap::STATE_TRIGGER_RESTART;
        flow.ThreadMain();
        *posted = controller.ReadError().code;
        return flow.visited;
    }
};

TEST_F(RestartTest, TheNewProgramLearnsWhichProgramTheUserStarted) {
    const std::string original = root_.str() + "/Downloads/Other-Setup.exe";
    ASSERT_EQ(InstallSignedReporter(root_.str(), InstalledSetup()), "");
    fs::create_directories(fs::path(original).parent_path());
    fs::copy_file(InstalledSetup(), original);
    const std::string self = platform::ExecutablePath();
    struct Case {
        const char* name;
        Bootstrap::RestartReason reason;
        std::string processpath;  // the option of this process
        std::string started;      // the program that ran
        std::string passed;       // the processpath added ("" none)
    } cases[] = {
        {"a program the user started", Bootstrap::RESTART_RUN_SETUP, "", InstalledSetup(), self},
        {"a program started by another", Bootstrap::RESTART_RUN_SETUP, original, InstalledSetup(),
         original},
        {"back to the original", Bootstrap::RESTART_RUN_ORIGINAL, original, original, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(RecordFolder())) fs::remove(entry.path());
        Options().processpath = c.processpath;
        std::string posted;
        EXPECT_EQ(Restart(c.reason, &posted),
                  std::vector<Bootstrap::State>{Bootstrap::STATE_TRIGGER_RESTART});
        EXPECT_EQ(posted, "");
        ASSERT_TRUE(WaitForReporterRecord(RecordFolder()));
        const std::vector<std::string> arguments = RecordedArguments();
        for (const std::string& expected :
             {std::string("--cmdver=2"), std::string("--mode=setup"), std::string("--locale=enUS"),
              std::string("--region=US")})
            EXPECT_NE(std::find(arguments.begin(), arguments.end(), expected), arguments.end())
                << expected;
        const auto processpath =
            std::find_if(arguments.begin(), arguments.end(),
                         [](const std::string& a) { return a.rfind("--processpath=", 0) == 0; });
        EXPECT_EQ(processpath == arguments.end() ? "" : processpath->substr(14), c.passed);
        EXPECT_NE(ReadLogs().find("Respawning bootstrapper: path=" + c.started + " elevate=0 "),
                  std::string::npos);
    }
}

TEST_F(RestartTest, ABrokenSignatureIs17AndStartsNothing) {
    ASSERT_EQ(InstallSignedReporter(root_.str(), InstalledSetup()), "");
    {
        std::fstream file(InstalledSetup(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(4096);
        const char c = static_cast<char>(file.get());
        file.seekp(4096);
        file.put(static_cast<char>(c ^ 1));
    }
    std::string posted;
    Restart(Bootstrap::RESTART_RUN_SETUP, &posted);
    EXPECT_EQ(posted, FormatBootstrapperErrorCode(17));
    const std::string logs = ReadLogs();
    EXPECT_TRUE(std::regex_search(
        logs, std::regex("Korvalen code signature check failed on '" + InstalledSetup() +
                         "', not launching\\. Error=[1-9][0-9]* OS err details1=[0-9]+ OS err "
                         "details2=[0-9]+\n")))
        << logs;
    EXPECT_EQ(logs.find("Respawning bootstrapper"), std::string::npos);
}

TEST_F(RestartTest, AnInstalledCopyThatIsTheRunningProgramIsNotStarted) {
    fs::create_directories(fs::path(InstalledSetup()).parent_path());
    fs::create_hard_link(platform::ExecutablePath(), InstalledSetup());
    std::string posted;
    EXPECT_EQ(Restart(Bootstrap::RESTART_RUN_SETUP, &posted),
              (std::vector<Bootstrap::State>{Bootstrap::STATE_TRIGGER_RESTART,
                                             Bootstrap::STATE_EXTRACT_AGENT}));
    EXPECT_EQ(posted, "");
    const std::string logs = ReadLogs();
    EXPECT_NE(logs.find("The installed setup program is the running one, not restarting: path=" +
                        InstalledSetup()),
              std::string::npos);
    EXPECT_EQ(logs.find("Respawning bootstrapper"), std::string::npos);
}

TEST_F(RestartTest, TheRespawnLineListsTheArguments) {
    ASSERT_EQ(InstallSignedReporter(root_.str(), InstalledSetup()), "");
    InstallerCommandLine commandLine;
    commandLine.SetOption(commandLine.cmdver, 2);
    commandLine.SetOption(commandLine.mode, std::string("setup"));
    tarn::log::LogCapture log;
    int32_t error = -1;
    EXPECT_TRUE(Respawn(InstalledSetup(), commandLine, false, error));
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(log.Contains("Respawning bootstrapper: path=" + InstalledSetup() +
                             " elevate=0 arguments={[0]=--cmdver=2, [1]=--mode=setup}"));
    EXPECT_TRUE(WaitForReporterRecord(RecordFolder()));
    EXPECT_EQ(FormatArgumentList({}), "{}");
}

}  // namespace
}  // namespace Bootstrapper
