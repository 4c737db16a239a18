#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bootstrapper/flow_peers_for_test.h"

// The client states against the stand-in Agent that the flow started: the
// order of the states for an installed, a launcher-mode and a new client,
// the branch reset, the folders of a custom platform folder, the progress
// zones and the recovery of failed registrations and updates.
namespace Bootstrapper {
namespace {

using namespace testing;
using nlohmann::json;

class ClientStatesTest : public AgentFlowTest {
protected:
    void SetUp() override {
        AgentFlowTest::SetUp();
        PublishSetup(4232, false);
        PublishAgent(5000, false);
    }
    // The Agent placed in the flow's Agent folder with the client as given.
    void Prepare(const json& client, const std::string& agentFolder = AgentFolder()) {
        PlaceAgent(agentFolder, 5000);
        StandinSettings(agentFolder, {{"games", {{"tarnwick", client}}}});
        if (agentFolder != AgentFolder()) otherAgentFolders_.push_back(agentFolder);
    }
    // The bodies of the stand-in's requests with the method and path.
    static std::vector<json> Bodies(const std::string& folder, const std::string& method,
                                    const std::string& path) {
        std::vector<json> bodies;
        std::istringstream lines(ReadFile(folder + "/standin-requests.log"));
        for (std::string line; std::getline(lines, line);) {
            const json request = json::parse(line, nullptr, false);
            if (request.is_object() && request.value("method", "") == method &&
                request.value("path", "") == path)
                bodies.push_back(json::parse(request.value("body", ""), nullptr, false));
        }
        return bodies;
    }
};

const json kInstalled = {{"installed", true}, {"playable", true}};
// Unknown to the Agent until installed; its install asks the form.
const json kUnknown = {
    {"hidden", true},
    {"form",
     {{"game_dir", {{"required_space_info", {{"size", 1}, {"state", 0}}}, {"default", "/g"}}},
      {"language", {{"list", {"enUS"}}}}}}};

std::vector<std::string> UpToCheckClient(std::initializer_list<const char*> more) {
    return Then(Then(kUpToStartAgent, {"STATE_CHECK_AGENT", "STATE_UPDATE_AGENT"}), more);
}

TEST_F(ClientStatesTest, TheStatesInOrderForAnInstalledAndANewClient) {
    struct Case {
        const char* name;
        const char* mode;
        json client;
        std::string installpath;
        std::vector<std::string> states;
        ProgressZone zone;
    } cases[] = {
        {"installed, setup mode", "setup", kInstalled, "",
         UpToCheckClient(
             {"STATE_CHECK_CLIENT", "STATE_UPDATE_CLIENT", "STATE_LAUNCH_CLIENT", "STATE_EXITING"}),
         ZONE_UPDATECLIENT},
        {"installed, launcher mode", "launcher", kInstalled, "",
         UpToCheckClient({"STATE_CHECK_CLIENT", "STATE_LAUNCH_CLIENT", "STATE_EXITING"}),
         ZONE_VERSIONCHECK},
        {"new install", "setup", kUnknown, "/games/Tarnwick",
         UpToCheckClient({"STATE_CHECK_CLIENT", "STATE_CHECK_UNREGISTERED_CLIENT",
                          "STATE_CHECK_CLIENT", "STATE_INSTALL_CLIENT", "STATE_UPDATE_CLIENT",
                          "STATE_LAUNCH_CLIENT", "STATE_EXITING"}),
         ZONE_UPDATECLIENT_WEB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopAgents(AgentFolder());
        fs::remove_all(PlatformFolder());
        Prepare(c.client);
        Options().mode = c.mode;
        Options().installpath = c.installpath;
        const Outcome run = RunFlow({Bootstrap::STATE_LAUNCH_CLIENT});
        EXPECT_EQ(run.states, c.states) << run.log;
        EXPECT_EQ(run.error, "") << run.log;
        EXPECT_EQ(run.zone, c.zone) << run.log;
        EXPECT_EQ(Bodies(AgentFolder(), "POST", "/install").size(), c.client == kUnknown ? 1u : 0u);
    }
}

TEST_F(ClientStatesTest, ABetaBranchIsResetOnlyWithAnInstallPath) {
    for (const std::string installpath : {"/games/Tarnwick", ""}) {
        SCOPED_TRACE(installpath);
        StopAgents(AgentFolder());
        fs::remove_all(PlatformFolder());
        Prepare({{"installed", true}, {"playable", true}, {"branch", "beta"}});
        Options().installpath = installpath;
        const Outcome run = RunFlow({Bootstrap::STATE_LAUNCH_CLIENT});
        EXPECT_EQ(run.error, "") << run.log;
        const std::vector<json> sets = Bodies(AgentFolder(), "POST", "/game/tarnwick");
        size_t resets = 0;
        for (const json& body : sets) {
            if (body.is_object() && body.value("branch", "?") == "") ++resets;
        }
        EXPECT_EQ(resets, installpath.empty() ? 0u : 1u) << run.log;
        EXPECT_EQ(run.log.find("I Beta branch detected on client, setting to retail branch") !=
                      std::string::npos,
                  !installpath.empty());
    }
}

TEST_F(ClientStatesTest, ACustomPlatformFolderInstallsIntoAndRegistersFromItsTarnwickFolder) {
    const std::string custom = root_.str() + "/custom/Tarnwick";
    Options().tarndir = custom;
    const std::string agentFolder = custom + "/Agent";

    // Setup mode installs into <tarndir>/Tarnwick: the Agent's form is
    // answered without the user.
    Prepare(kUnknown, agentFolder);
    Outcome run = RunFlow({Bootstrap::STATE_LAUNCH_CLIENT});
    EXPECT_EQ(run.error, "") << run.log;
    bool intoFolder = false;
    for (const json& body : Bodies(agentFolder, "POST", "/operation/install/tarnwick"))
        intoFolder =
            intoFolder || (body.is_object() && body.value("game_dir", "") == custom + "/Tarnwick");
    EXPECT_TRUE(intoFolder) << run.log;

    // Launcher mode registers the client found at clientdir.
    StopAgents(agentFolder);
    fs::remove_all(custom);
    Prepare(kUnknown, agentFolder);
    Options().mode = "launcher";
    Options().clientdir = root_.str() + "/client-here";
    run = RunFlow({Bootstrap::STATE_INSTALL_CLIENT});
    const std::vector<json> registrations = Bodies(agentFolder, "POST", "/register");
    ASSERT_FALSE(registrations.empty()) << run.log;
    EXPECT_NE(registrations[0].dump().find(Options().clientdir), std::string::npos)
        << registrations[0].dump();
}

TEST_F(ClientStatesTest, AFailedUpdateStillLaunchesTheInstalledClient) {
    json broken = kInstalled;
    broken["errors"]["/update"] = {{"error", 2600}};
    Prepare(broken);
    const Outcome run = RunFlow({Bootstrap::STATE_LAUNCH_CLIENT});
    EXPECT_EQ(run.states, UpToCheckClient({"STATE_CHECK_CLIENT", "STATE_UPDATE_CLIENT",
                                           "STATE_LAUNCH_CLIENT", "STATE_EXITING"}))
        << run.log;
    EXPECT_EQ(run.error, "") << run.log;
}

}  // namespace
}  // namespace Bootstrapper
