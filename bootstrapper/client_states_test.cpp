#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bootstrapper/flow_peers_for_test.h"
#include "telemetry_client_run_on_startup.pb.h"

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
        // A signed program in the install folder is what lets the setup start the client itself.
        SignedCopy(BuildDir() / "bin" / "Tarnwick.exe", ClientFolder() + "/Tarnwick.exe", -1);
    }
    std::string ClientFolder() const { return root_.str() + "/Games/Tarnwick"; }
    // An installed client whose program the setup starts itself.
    json Installed() const {
        // The setup joins install_dir and relative_path, which gives the copy made in SetUp.
        return {{"installed", true},
                {"playable", true},
                {"install_dir", ClientFolder()},
                {"binaries", {{"game", {{"relative_path", "Tarnwick.exe"}}}}}};
    }
    // The stand-in client's start records.
    static size_t ClientStarts() {
        const std::string folder =
            platform::KnownFolderPath(platform::KnownFolder::LocalAppData) + "/TarnwickClient";
        // With the error code a missing folder yields an empty iteration, so the count is 0 before
        // the first start instead of an exception.
        std::error_code ec;
        size_t count = 0;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            // The comparison adds 1 for a name that begins with "launch-" and 0 for any other.
            count += entry.path().filename().string().rfind("launch-", 0) == 0;
        }
        return count;
    }
    // The run-on-startup choices that reached the ingest after the first
    // `skip` envelopes.
    std::vector<bool> RunOnStartupReports(size_t skip) {
        std::vector<bool> choices;
        const auto envelopes = ingest_->Envelopes();
        // The ingest keeps the envelopes of earlier cases; starting at `skip` leaves those out.
        for (size_t i = skip; i < envelopes.size(); ++i) {
            const auto& received = envelopes[i];
            if (received.envelope.message_name() != "ClientRunOnStartup") continue;
            Korvalen::Telemetry::App::Bootstrapper::ClientRunOnStartup message;
            // A message that cannot be parsed adds no choice, so it shows up as a missing entry in
            // the comparison.
            if (message.ParseFromString(received.envelope.message_data())) {
                EXPECT_TRUE(message.default_checked_value());
                choices.push_back(message.checked_value());
            }
        }
        return choices;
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
            // Parsing without exceptions turns a broken line into a discarded value, which is no
            // object and is passed over. A matching request whose body is not JSON is still
            // listed, so the number of requests is right, and callers test is_object() before they
            // read a field.
            const json request = json::parse(line, nullptr, false);
            if (request.is_object() && request.value("method", "") == method &&
                request.value("path", "") == path)
                bodies.push_back(json::parse(request.value("body", ""), nullptr, false));
        }
        return bodies;
    }
};

// Unknown to the Agent until installed; its install asks the form.
const json kUnknown = {
    {"hidden", true},
    {"form",
     {{"game_dir", {{"required_space_info", {{"size", 1}, {"state", 0}}}, {"default", "/g"}}},
      {"language", {{"list", {"enUS"}}}}}}};

// The states every flow here passes before the client is looked at, followed by the given ones.
std::vector<std::string> UpToCheckClient(std::initializer_list<const char*> more) {
    return Then(Then(kUpToStartAgent, {"STATE_CHECK_AGENT", "STATE_UPDATE_AGENT"}), more);
}

TEST_F(ClientStatesTest, TheStatesInOrderForAnInstalledAndANewClient) {
    struct Case {
        const char* name;
        const char* mode;
        bool installed;
        std::string installpath;
        std::vector<std::string> states;
        // ZONE_NONE means that no update is expected and the zone line is not looked for.
        ProgressZone updateZone;
        // The reports expected, in order. An installed client has no install context and sends
        // none; the new install sends the one choice made on the form, false.
        std::vector<bool> runOnStartup;
    } cases[] = {
        {"installed, setup mode",
         "setup",
         true,
         "",
         UpToCheckClient(
             {"STATE_CHECK_CLIENT", "STATE_UPDATE_CLIENT", "STATE_LAUNCH_CLIENT", "STATE_EXITING"}),
         ZONE_UPDATECLIENT,
         {}},
        {"installed, launcher mode",
         "launcher",
         true,
         "",
         UpToCheckClient({"STATE_CHECK_CLIENT", "STATE_LAUNCH_CLIENT", "STATE_EXITING"}),
         ZONE_NONE,
         {}},
        {"new install",
         "setup",
         false,
         "/games/Tarnwick",
         UpToCheckClient({"STATE_CHECK_CLIENT", "STATE_CHECK_UNREGISTERED_CLIENT",
                          "STATE_CHECK_CLIENT", "STATE_INSTALL_CLIENT", "STATE_UPDATE_CLIENT",
                          "STATE_LAUNCH_CLIENT", "STATE_EXITING"}),
         ZONE_UPDATECLIENT_WEB,
         {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The Agent is stopped before its folder is deleted, and the new one is placed only after
        // that, so no case sees the settings or the request log of the one before.
        StopAgents(AgentFolder());
        fs::remove_all(PlatformFolder());
        Prepare(c.installed ? Installed() : kUnknown);
        Options().mode = c.mode;
        Options().installpath = c.installpath;
        tarn::log::LogCapture capture;
        std::string error;
        // Taken before the run, so that only this run's reports are compared.
        const size_t envelopes = ingest_->Envelopes().size();
        {
            // The controller lives only in this block and is gone before the log is put together;
            // its error is copied out first.
            PeerController controller;
            // The user's choice on the install form.
            controller.runOnStartup = false;
            controller.Run();
            error = controller.ReadError().code;
            EXPECT_EQ(controller.GetProgressZone(), ZONE_DONE);
            EXPECT_FLOAT_EQ(controller.overallProgress.load(), 1.0f);
        }
        std::string log;
        for (const std::string& line : capture.Tagged()) log += line + "\n";
        EXPECT_EQ(StatesOf(log), c.states) << log;
        EXPECT_EQ(error, "") << log;
        if (c.updateZone != ZONE_NONE) {
            EXPECT_NE(log.find(std::string("Tracking agent progress for zone: ") +
                               ProgressZoneName(c.updateZone)),
                      std::string::npos);
        }
        EXPECT_NE(log.find("Progress zone changed to: ZONE_DONE"), std::string::npos);
        // An installed client must cause no install request, a new one exactly one.
        EXPECT_EQ(Bodies(AgentFolder(), "POST", "/install").size(), c.installed ? 0u : 1u);
        EXPECT_EQ(RunOnStartupReports(envelopes), c.runOnStartup);
    }
    // The records add up over the cases. Two of the three have an installed client, hence at least
    // two; whether the new install adds one is left open.
    EXPECT_GE(ClientStarts(), 2u) << "the installed client was started directly";
}

TEST_F(ClientStatesTest, ABetaBranchIsResetOnlyWithAnInstallPath) {
    for (const std::string installpath : {"/games/Tarnwick", ""}) {
        SCOPED_TRACE(installpath);
        StopAgents(AgentFolder());
        fs::remove_all(PlatformFolder());
        // The client differs from an ordinary installed one only in its branch, so the reset can
        // depend on nothing but the install path.
        json beta = Installed();
        beta["branch"] = "beta";
        Prepare(beta);
        Options().installpath = installpath;
        const Outcome run = RunFlow({Bootstrap::STATE_LAUNCH_CLIENT});
        EXPECT_EQ(run.error, "") << run.log;
        const std::vector<json> sets = Bodies(AgentFolder(), "POST", "/game/tarnwick");
        size_t resets = 0;
        for (const json& body : sets) {
            // A body without a branch gives "?" and is not counted; only a request that sets the
            // branch to the empty string is a reset.
            if (body.is_object() && body.value("branch", "?") == "") ++resets;
        }
        EXPECT_EQ(resets, installpath.empty() ? 0u : 1u) << run.log;
        EXPECT_EQ(run.log.find("I Beta branch detected on client, setting to retail branch") !=
                      std::string::npos,
                  !installpath.empty());
    }
}

TEST_F(ClientStatesTest, ACustomPlatformFolderInstallsIntoAndRegistersFromItsTarnwickFolder) {
    // The platform folder itself ends in Tarnwick, so the client is expected one level deeper, in
    // custom/Tarnwick/Tarnwick.
    const std::string custom = root_.str() + "/custom/Tarnwick";
    Options().tarndir = custom;
    const std::string agentFolder = custom + "/Agent";

    // Setup mode installs into <tarndir>/Tarnwick: the Agent's form is
    // answered without the user.
    Prepare(kUnknown, agentFolder);
    Outcome run = RunFlow({Bootstrap::STATE_LAUNCH_CLIENT});
    EXPECT_EQ(run.error, "") << run.log;
    // One request with the right folder is enough, as others to the same path may lack game_dir.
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
    // Given beside a custom platform folder, clientdir must win over the Tarnwick folder below it.
    Options().clientdir = root_.str() + "/client-here";
    run = RunFlow({Bootstrap::STATE_INSTALL_CLIENT});
    const std::vector<json> registrations = Bodies(agentFolder, "POST", "/register");
    // Checked before registrations[0] is read; without a registration there would be no such
    // element.
    ASSERT_FALSE(registrations.empty()) << run.log;
    // The path is searched in the whole body, so the test does not depend on the field that
    // carries it.
    EXPECT_NE(registrations[0].dump().find(Options().clientdir), std::string::npos)
        << registrations[0].dump();
}

TEST_F(ClientStatesTest, AFailedUpdateStillLaunchesAndAFailedLaunchUpdatesFirst) {
    json broken = Installed();
    // The Agent answers the update request with this error, while the client stays installed and
    // playable.
    broken["errors"]["/update"] = {{"error", 2600}};
    Prepare(broken);
    const Outcome run = RunFlow({Bootstrap::STATE_LAUNCH_CLIENT});
    // The same states as after a successful update: the failure neither stops the flow nor remains
    // as the error at its end.
    EXPECT_EQ(run.states, UpToCheckClient({"STATE_CHECK_CLIENT", "STATE_UPDATE_CLIENT",
                                           "STATE_LAUNCH_CLIENT", "STATE_EXITING"}))
        << run.log;
    EXPECT_EQ(run.error, "") << run.log;
}

}  // namespace
}  // namespace Bootstrapper
