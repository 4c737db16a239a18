/*
 * Drives the worker's start-up on the test's own thread, with a scripted controller and flow that
 * decide what each state does. A test sets the process-wide options first, then creates the
 * controller and runs the worker until the flow ends. After that it examines the posted error, the
 * visited states and the log files. Where logs or telemetry matter, the controller lives in an
 * inner block, so that what is written or sent at its destruction is there before the test looks.
 * Tests that need an unprivileged user do all this in a forked child and answer with its exit
 * code.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "bootstrapper/bootstrap.h"
#include "bootstrapper/bootstrap_test_support_for_test.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/test_support_for_test.h"
#include "build_number.h"
#include "platform/file_ops.h"
#include "platform/known_folders.h"
#include "platform/test_ca.h"
#include "tools/platform-server/platform_server.h"
#include "tools/platform-server/telemetry_routes.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using State = Bootstrap::State;

std::string PlatformFolder() {
    return platform::KnownFolderPath(platform::KnownFolder::ProgramData) + "/Tarnwick";
}
std::string LogFolder() {
    return PlatformFolder() + "/Setup/qpa_2/Logs";
}

// The text of every log file of the folder.
std::string ReadLogs(const std::string& folder) {
    std::string all;
    // Iterating over a missing folder would throw, so it yields an empty text instead. The order
    // of the files is unspecified, so checks of positions in the text need a folder with a single
    // log.
    if (!fs::exists(folder)) return all;
    for (const auto& entry : fs::directory_iterator(folder)) all += ReadFile(entry.path());
    return all;
}

class StartupTest : public FlowTest {
protected:
    void SetUp() override {
        FlowTest::SetUp();
        Options().locale = "enUS";
        fs::create_directories(platform::KnownFolderPath(platform::KnownFolder::ProgramData));
    }
    // Runs the worker on this thread; the environment check ends the flow.
    static void Run(ScriptedController& controller) {
        // The request has to be in place before ThreadMain, which returns only when the flow has
        // ended.
        controller.Flow().requestedState = Bootstrap::STATE_CHECK_ENVIRONMENT;
        controller.Flow().ThreadMain();
    }
};

TEST_F(StartupTest, TheLogFileSaysWhoAndWhereTheProgramIs) {
    {
        // The controller must be gone before the logs are read, because the test expects the
        // shut-down line at their very end.
        ScriptedController controller;
        Run(controller);
        EXPECT_TRUE(controller.ReadError().code.empty());
    }
    const std::string logs = ReadLogs(LogFolder());
    const std::string build = std::to_string(KORVALEN_BUILD_NUMBER);
    // The lines before the log file was opened are not in it.
    EXPECT_EQ(logs.find("Bootstrapper thread started"), std::string::npos);
    for (const std::string& line : std::vector<std::string>{
             "Tarnwick Setup 2.0.0." + build + " started. ",
             "Running from: " + platform::ExecutablePath(),
             "Configuration: locale=enUS region=US uid=tarnwick",
             std::string("Running as admin"),
             std::string("Embedded data found in binary: \n"),
             "Entering main loop.",
             "Bootstrapper State: STATE_CHECK_ENVIRONMENT",
             "Bootstrapper State: STATE_EXITING",
         }) {
        EXPECT_NE(logs.find(line), std::string::npos) << line << "\n" << logs;
    }
    // The shut-down: the worker's end, then the flow's, as the last line.
    const size_t completed = logs.find("Bootstrapper thread completed");
    const size_t shutDown = logs.find("Bootstrapper work completed. Shutting down.\n");
    // If the first line were missing, find would return npos, the largest size_t, and the
    // comparison would fail as well.
    EXPECT_LT(completed, shutDown);
    // The end of the shut-down line must be the end of the whole text, so nothing may be logged
    // after it.
    EXPECT_EQ(shutDown + std::string("Bootstrapper work completed. Shutting down.\n").size(),
              logs.size());
    // No session option is set here, so the hash is generated. The pattern also fixes the line
    // format: level, date, time, thread name, a hexadecimal field, then the message.
    EXPECT_TRUE(std::regex_search(logs, std::regex("I [0-9-]+ [0-9:.]+ \\[Main\\] \\{[0-9a-f]+\\} "
                                                   "Session hash generated\\. hash=[0-9]+\n")));
}

TEST_F(StartupTest, SessionAndEmbeddedDataFromTheOptions) {
    Options().session = "12345";
    Options().metadata = "eyJ4IjoxfQ==";
    Options().mode = "launcher";
    {
        ScriptedController controller;
        Run(controller);
        EXPECT_EQ(controller.Flow().sessionHash, "12345");
        EXPECT_EQ(controller.Flow().embeddedData, "eyJ4IjoxfQ==");
        // The flow must also pass the data on to its locator, not just keep it for itself.
        EXPECT_EQ(controller.Flow().GetLocator()->GetEmbeddedData(), "eyJ4IjoxfQ==");
    }
    const std::string logs = ReadLogs(LogFolder());
    EXPECT_NE(logs.find("Session hash found: 12345"), std::string::npos);
    EXPECT_NE(logs.find("Embedded data found on command line: eyJ4IjoxfQ=="), std::string::npos);
    EXPECT_NE(logs.find("Tarnwick Launcher 2.0.0."), std::string::npos);
    // The mode chooses the prefix of the log file as well as the title in it. Searching backwards
    // from position 0 can only match at the start, so this is a prefix test.
    for (const auto& entry : fs::directory_iterator(LogFolder())) {
        EXPECT_EQ(entry.path().filename().string().rfind("tarnwick-launcher", 0), 0u);
    }
}

TEST_F(StartupTest, OldLogFilesOfBothPrefixesAreRemoved) {
    fs::create_directories(LogFolder());
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    const std::vector<std::string> names = {"tarnwick-setup-20200101T000000.log",
                                            "tarnwick-launcher-20200101T000000.log"};
    for (const std::string& name : names) {
        WriteFile(LogFolder() + "/" + name, "old\n");
        // The time is set after the write, which would otherwise make the file look new again.
        fs::last_write_time(LogFolder() + "/" + name, old);
    }
    WriteFile(LogFolder() + "/other.txt", "kept\n");
    // This file is just as old as the logs but has another name, which shows that age alone does
    // not get a file removed.
    fs::last_write_time(LogFolder() + "/other.txt", old);
    {
        ScriptedController controller;
        Run(controller);
    }
    for (const std::string& name : names) EXPECT_FALSE(fs::exists(LogFolder() + "/" + name));
    EXPECT_TRUE(fs::exists(LogFolder() + "/other.txt"));
}

TEST_F(StartupTest, ForcedErrors) {
    struct Case {
        int error;
        int agenterror;
        std::function<BootstrapperException()> posted;  // null: none
    } cases[] = {
        {11, 0, [] { return BootstrapperException(11); }},
        {0, 5, [] { return AgentException(5); }},
        {11, 5, [] { return BootstrapperException(11); }},
        {0, 0, nullptr},
    };
    for (const Case& c : cases) {
        // The options outlive each round, so both values are set every time; otherwise the 11 of
        // the first case would still be there in the second.
        Options().error = c.error;
        Options().agenterror = c.agenterror;
        ScriptedController controller;
        Run(controller);
        const auto posted = controller.ReadError();
        // When both options are set, as in the third case, error 11 wins over agent error 5. A
        // forced error ends the start-up before any state is visited, while with both at 0 the
        // environment check is the one state that runs.
        if (c.posted) {
            EXPECT_EQ(posted.code, DescribeError(c.posted()).first);
            EXPECT_EQ(posted.message, DescribeError(c.posted()).second);
            EXPECT_TRUE(controller.Flow().visited.empty());
        } else {
            EXPECT_EQ(posted.code, "");
            EXPECT_EQ(controller.Flow().visited.size(), 1u);
        }
        // The end must be announced to the controller whether or not an error was posted.
        EXPECT_TRUE(controller.bootstrapFinished);
    }
}

TEST_F(StartupTest, AFileWhereThePlatformFolderBelongsIs14) {
    // A plain file takes the path of the folder, so the folder cannot be created there even by
    // root.
    WriteFile(PlatformFolder(), "not a folder");
    ScriptedController controller;
    Run(controller);
    const auto posted = controller.ReadError();
    EXPECT_EQ(posted.code, FormatBootstrapperErrorCode(14));
    // The message has to name the path, so that the user can find the file that is in the way.
    EXPECT_NE(posted.message.find(PlatformFolder()), std::string::npos) << posted.message;
    EXPECT_TRUE(controller.Flow().visited.empty());
}

TEST_F(StartupTest, AnUncreatablePlatformFolder) {
    // A folder the unprivileged user cannot write into holds the platform
    // folder; the settings make elevation possible (it is only recorded).
    const std::string root = platform::MachineRoot();
    const std::string locked = root + "/locked";
    fs::create_directories(locked);
    // The folder stays root's: others may list and enter it but not create anything in it, which
    // is what makes the platform folder below fail.
    fs::permissions(locked, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(root + "/Settings");
    WriteFile(root + "/Settings/elevation", "record");
    // This moves the platform folder under the locked one, away from the place used by the other
    // tests.
    Options().tarndir = locked + "/Tarnwick";
    struct Case {
        bool elevated;
        int expected;  // 0: the restart ran first; else the posted code
    } cases[] = {{false, 0}, {true, 15}};
    // The same failure has two outcomes. A process that is not yet elevated asks for a restart
    // with elevation and shows no error; one that already is has nothing left to try and posts 15.
    for (const Case& c : cases) {
        Options().elevated = c.elevated;
        // AsNobody gives away the root folder itself but not what is in it, so `locked` keeps its
        // owner. The child's answer is 1 or 2 depending on which case failed.
        const int code = AsNobody(root, [&] {
            ScriptedController controller;
            // The scripted step replaces the real restart and ends the flow at once, so the test
            // only sees that the restart was requested and why.
            controller.Flow().script[Bootstrap::STATE_TRIGGER_RESTART] = {
                Go(Bootstrap::STATE_EXITING)};
            Run(controller);
            const auto posted = controller.ReadError();
            if (c.expected == 0) {
                const bool restarted =
                    !controller.Flow().visited.empty() &&
                    controller.Flow().visited.front() == Bootstrap::STATE_TRIGGER_RESTART &&
                    controller.Flow().restartReason == Bootstrap::RESTART_ELEVATE;
                return restarted && posted.code.empty() ? 0 : 1;
            }
            const bool shown = posted.code == FormatBootstrapperErrorCode(c.expected) &&
                               posted.message.find(Options().tarndir) != std::string::npos;
            return shown && controller.Flow().visited.empty() ? 0 : 2;
        });
        if (code == kUnreachable) GTEST_SKIP() << "the test root is not reachable as nobody";
        EXPECT_EQ(code, 0) << c.elevated;
    }
}

TEST_F(StartupTest, ExceptionsOfOtherTypesAre2000) {
    struct Case {
        Step step;
        std::string message;
    } cases[] = {
        {[](Bootstrap&) { throw std::runtime_error("out of luck"); }, "out of luck"},
        {[](Bootstrap&) { throw 42; }, ""},
    };
    // A thrown value that is no std::exception, such as 42, has no text to offer, so its message
    // is empty. That Run returns at all shows that the exception does not leave ThreadMain.
    for (const Case& c : cases) {
        ScriptedController controller;
        controller.Flow().script[Bootstrap::STATE_CHECK_ENVIRONMENT] = {c.step};
        Run(controller);
        const auto posted = controller.ReadError();
        const auto expected = DescribeError(BootstrapperException(2000, {{"message", c.message}}));
        EXPECT_EQ(posted.code, expected.first);
        EXPECT_EQ(posted.message, expected.second);
        EXPECT_FALSE(controller.Flow().IsWorkerRunning());
        EXPECT_TRUE(controller.bootstrapFinished);
    }
}

// The telemetry reaches a real ingest service over HTTPS: the session's
// events, and the report of the tenth exception, which ends the flow.
TEST_F(StartupTest, TheTenthExceptionIsShownAndReported) {
    auto ca = platform::testing::MakeTestCa(root_.str(), "ingest-ca");
    auto identity = platform::testing::MakeTestServerIdentity(ca, root_.str(), "ingest",
                                                              "IP:127.0.0.1,DNS:localhost");
    platform::testing::TrustTestCa(ca, "ingest-ca");
    platform_server::Server server("");
    server.SetTlsIdentity(identity.cert_path, identity.key_path);
    const uint32_t listener = server.AddListener(0, true);
    platform_server::IngestRoute ingest(server);
    SetUserText("Tarnwick", "AnalyticsEnabled", "1");
    // The port is known only once the listener exists, so the server is asked for it and the
    // setting is written before the controller is created.
    SetUserText("Tarnwick", "TelemetryHost", "127.0.0.1:" + std::to_string(server.Port(listener)));
    // A fixed session makes the events of this run recognisable in the received bodies.
    Options().session = "777000111";
    std::vector<State> visited;
    std::string code;
    {
        ScriptedController controller;
        ScriptedBootstrap& flow = controller.Flow();
        flow.script[Bootstrap::STATE_CHECK_CLIENT] = {Fail(74)};
        // This closes a circle: the client check fails, the flow goes on to the agent's
        // extraction, and that leads back to the check, until the exception limit stops it.
        flow.script[Bootstrap::STATE_EXTRACT_AGENT] = {Go(Bootstrap::STATE_CHECK_CLIENT)};
        flow.requestedState = Bootstrap::STATE_CHECK_CLIENT;
        flow.ThreadMain();
        // The flow is destroyed with the controller at the end of the block, so the results are
        // copied out first.
        visited = flow.visited;
        code = controller.ReadError().code;
        EXPECT_EQ(flow.exceptionCount, Bootstrap::kMaxExceptions);
    }
    // The user sees the code of the last failure itself, not a separate code for reaching the
    // limit.
    EXPECT_EQ(code, FormatBootstrapperErrorCode(74));
    EXPECT_EQ(std::count(visited.begin(), visited.end(), Bootstrap::STATE_CHECK_CLIENT),
              Bootstrap::kMaxExceptions);
    // The manager sent everything it had queued when it was destroyed.
    std::string bodies;
    // The events may be spread over several envelopes, so all bodies are joined before the search.
    for (const auto& received : ingest.Envelopes()) bodies += received.request.body;
    EXPECT_NE(bodies.find("Exceeded maximum exception count"), std::string::npos);
    EXPECT_NE(bodies.find(FormatBootstrapperErrorCode(74)), std::string::npos);
    EXPECT_NE(bodies.find("777000111"), std::string::npos);
    EXPECT_NE(bodies.find("STATE_CHECK_CLIENT"), std::string::npos);
}

}  // namespace
}  // namespace Bootstrapper
