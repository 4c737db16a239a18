
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bootstrapper/agent_manager.h"
#include "bootstrapper/agent_states.h"
#include "bootstrapper/flow_peers_for_test.h"
#include "bootstrapper/windows_utilities.h"
#include "platform/errors.h"
#include "platform/registry.h"

// The Agent states against real peers: the Agent downloaded from the
// platform server, started from the Agent folder (the stand-in Agent.exe,
// signed by the maker), checked and asked to update itself.
namespace Bootstrapper {
namespace {

using namespace testing;
using State = Bootstrap::State;

using AgentStatesTest = AgentFlowTest;

TEST_F(AgentStatesTest, AMissingAgentIsDownloadedRepairedAndStarted) {
    PublishSetup(4232, false);
    PublishAgent(5000);
    StandinSettings(AgentFolder());
    const std::string readOnly = AgentFolder() + "/notes.txt";
    WriteFile(readOnly, "kept");
    ::chmod(readOnly.c_str(), 0444);

    const Outcome run = RunFlow({Bootstrap::STATE_CHECK_AGENT});
    EXPECT_EQ(run.states, Then(kUpToStartAgent, {"STATE_CHECK_AGENT", "STATE_EXITING"})) << run.log;
    EXPECT_EQ(run.error, "") << run.log;
    EXPECT_NE(run.log.find("I Agent is missing. Will download Agent."), std::string::npos);
    EXPECT_NE(run.log.find("Progress zone changed to:  ZONE_INSTALLAGENT"), std::string::npos);
    EXPECT_EQ(run.zone, ZONE_INSTALLAGENT);
    EXPECT_EQ(BuildOf(AgentFolder() + "/Agent.exe"), 5000);
    EXPECT_TRUE(fs::exists(AgentFolder() + "/Agent.5000/Agent.exe"));
    EXPECT_NE(ModeOf(readOnly) & 0200, 0u) << "the permission repair made the file writable";
    // The downloaded Agent was checked and started, and answered.
    EXPECT_EQ(StandinStarts(AgentFolder()), 1u) << run.log;
    EXPECT_GE(StandinRequests(AgentFolder(), "GET", "/agent"), 1u);
}

TEST_F(AgentStatesTest, ACurrentAgentIsNotDownloadedAndInLauncherModeNotEvenSynced) {
    struct Case {
        const char* mode;
        size_t versionRequests;
        const char* line;
    } cases[] = {{"setup", 1, "I Agent is currently up to date."}, {"launcher", 0, nullptr}};
    PublishSetup(4232, false);
    PublishAgent(5000, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::remove_all(PlatformFolder());
        PlaceAgent(AgentFolder(), 5000);
        server_.ClearLog();
        Options().mode = c.mode;
        const Outcome run = RunFlow({Bootstrap::STATE_START_AGENT});
        EXPECT_EQ(run.states, Then(kUpToStartAgent, {"STATE_EXITING"})) << run.log;
        EXPECT_EQ(Requests("/agent/versions"), c.versionRequests);
        EXPECT_EQ(Requests("/agent/cdns"), 0u) << "nothing was downloaded";
        EXPECT_EQ(run.log.find("Will download Agent."), std::string::npos);
        if (c.line) {
            EXPECT_NE(run.log.find(c.line), std::string::npos) << run.log;
        }
    }
}

TEST_F(AgentStatesTest, ACorruptAgentDownloadRetriesWithTheSelfUpdateThenShowsTheError) {
    PublishSetup(4232, false);
    PublishAgent(5000);
    platform_server::Fault corrupt;
    corrupt.kind = platform_server::FaultKind::Corrupt;
    corrupt.pathPattern = "/tpr/agent/data/*";
    corrupt.offset = 0;
    corrupt.length = 1u << 30;
    server_.AddFault(corrupt);
    // Started by another setup program: no self-update until a rule allows it.
    Options().processpath = root_.str() + "/Downloads/Tarnwick-Setup.exe";
    Options().cmdver = 2;
    const Outcome run = RunFlow({});
    EXPECT_EQ(run.states,
              (std::vector<std::string>{"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER",
                                        "STATE_EXTRACT_AGENT", "STATE_UPDATE_BOOTSTRAPPER",
                                        "STATE_EXTRACT_AGENT"}))
        << run.log;
    EXPECT_NE(run.error, "") << run.log;
    EXPECT_NE(run.log.find("D Checking for bootstrapper updates."), std::string::npos);
    EXPECT_EQ(StandinStarts(AgentFolder()), 0u);
}

void SetDebugger(const std::string& value) {
    ASSERT_EQ(platform::RegistrySetValue(platform::RegistryHive::LocalMachine,
                                         kAgentImageOptionsKey, "Debugger", platform::kRegSz,
                                         value.c_str(), static_cast<uint32_t>(value.size() + 1)),
              0u);
}

uint32_t QueryDebugger() {
    uint32_t size = 0;
    return platform::RegistryQueryValue(platform::RegistryHive::LocalMachine, kAgentImageOptionsKey,
                                        "Debugger", nullptr, nullptr, &size);
}

TEST_F(AgentStatesTest, TheDebuggerHookIsRemovedByAnAdministrator) {
    if (IsNotAdmin()) GTEST_SKIP() << "the test needs to run as root";
    SetDebugger("C:\\evil.exe");
    PlaceAgent(AgentFolder(), 5000);
    Options().mode = "launcher";
    const Outcome run = RunFlow({Bootstrap::STATE_START_AGENT});
    EXPECT_EQ(run.states, Then(kUpToStartAgent, {"STATE_EXITING"})) << run.log;
    EXPECT_EQ(QueryDebugger(), platform::kErrorFileNotFound);
    EXPECT_EQ(run.restarts, 0);
}

TEST_F(AgentStatesTest, AStandardUserWhoCannotRemoveTheHookRestartsElevatedUnlessElevated) {
    if (IsNotAdmin()) GTEST_SKIP() << "the test needs root to become another user";
    SetDebugger("C:\\evil.exe");
    // Telemetry stays on the machine, and both hives can be read but not
    // written by the other user.
    SetUserText("Tarnwick", "AnalyticsEnabled", "0");
    ::chmod(platform::KnownFolderPath(platform::KnownFolder::Registry).c_str(), 0755);
    for (auto hive : {platform::RegistryHive::LocalMachine, platform::RegistryHive::CurrentUser})
        ::chmod(platform::RegistryHivePath(hive).c_str(), 0644);
    Options().mode = "launcher";
    struct Case {
        bool elevated;
        std::vector<std::string> states;
    } cases[] = {
        {false,
         {"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER", "STATE_EXTRACT_AGENT",
          "STATE_TRIGGER_RESTART", "STATE_EXITING"}},
        {true, Then(kUpToStartAgent, {"STATE_CHECK_AGENT", "STATE_EXITING"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elevated);
        const std::string data = ProgramData() + (c.elevated ? "/elevated" : "/standard");
        fs::create_directories(data);
        Options().tarndir = data + "/Tarnwick";
        Options().elevated = c.elevated;
        otherAgentFolders_.push_back(Options().tarndir + "/Agent");
        const std::string result = data + "/child.log";
        const int code = AsNobody(data, [&] {
            PlaceAgent(Options().tarndir + "/Agent", 5000);
            StandinSettings(Options().tarndir + "/Agent");
            const Outcome run = RunFlow({Bootstrap::STATE_CHECK_AGENT});
            std::ofstream(result) << run.log;
            if (run.states != c.states) return 1;
            if (!c.elevated && run.restart != Bootstrap::RESTART_ELEVATE) return 2;
            if (c.elevated && run.restarts != 0) return 3;
            return 0;
        });
        if (code == kUnreachable) GTEST_SKIP() << "the other user cannot reach " << data;
        const std::string log = ReadFile(result);
        EXPECT_EQ(code, 0) << log;
        EXPECT_EQ(
            log.find("I Elevation required: Restarting to fix Image File Execution options.") !=
                std::string::npos,
            !c.elevated)
            << log;
        EXPECT_EQ(StandinStarts(Options().tarndir + "/Agent"), c.elevated ? 1u : 0u);
    }
    EXPECT_EQ(QueryDebugger(), 0u) << "the hook stays for the elevated copy to remove";
}

TEST_F(AgentStatesTest, AnAgentOfAnotherUserEndsTheFlowWithTheStandardFolderOnly) {
    struct Case {
        const char* user;
        bool customFolder;
        std::vector<std::string> states;
        bool error;
    } cases[] = {
        {"S-1-22-1-4242", false, Then(kUpToStartAgent, {"STATE_CHECK_AGENT"}), true},
        {"S-1-22-1-4242", true, Then(kUpToStartAgent, {"STATE_CHECK_AGENT", "STATE_EXITING"}),
         false},
        {"", false,
         Then(kUpToStartAgent, {"STATE_CHECK_AGENT", "STATE_UPDATE_AGENT", "STATE_EXITING"}),
         false},
    };
    Options().mode = "launcher";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + (c.customFolder ? " custom" : " standard"));
        Options().tarndir = c.customFolder ? root_.str() + "/custom/Tarnwick" : "";
        const std::string agentFolder =
            c.customFolder ? Options().tarndir + "/Agent" : AgentFolder();
        otherAgentFolders_.push_back(agentFolder);
        StopAgents(agentFolder);
        fs::remove_all(agentFolder);
        PlaceAgent(agentFolder, 5000);
        StandinSettings(agentFolder, {{"user_id", c.user}});
        const Outcome run = RunFlow({Bootstrap::STATE_UPDATE_AGENT});
        EXPECT_EQ(run.states, c.states) << run.log;
        EXPECT_EQ(run.log.find("W Agent is running as another user. We can't safely perform work "
                               "with agent. Shutting down...") != std::string::npos,
                  *c.user != '\0')
            << run.log;
        EXPECT_EQ(run.error, c.error ? FormatBootstrapperErrorCode(10) : "") << run.log;
    }
}

TEST_F(AgentStatesTest, TheAgentIsAskedOnceToUpdateItselfWithProgressInItsZone) {
    PublishSetup(4232, false);
    PublishAgent(5000, false);
    PlaceAgent(AgentFolder(), 5000);
    StandinSettings(AgentFolder());
    Options().mode = "setup";
    const Outcome run = RunFlow({Bootstrap::STATE_CHECK_CLIENT});
    EXPECT_EQ(run.states, Then(kUpToStartAgent, {"STATE_CHECK_AGENT", "STATE_UPDATE_AGENT",
                                                 "STATE_CHECK_CLIENT", "STATE_EXITING"}))
        << run.log;
    EXPECT_EQ(run.error, "") << run.log;
    EXPECT_EQ(StandinRequests(AgentFolder(), "POST", "/agent"), 1u);
    EXPECT_EQ(run.zone, ZONE_UPDATEAGENT);
    EXPECT_NE(run.log.find("Tracking agent progress for zone: ZONE_UPDATEAGENT"),
              std::string::npos);
}

}  // namespace
}  // namespace Bootstrapper
