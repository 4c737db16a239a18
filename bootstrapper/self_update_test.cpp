#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bootstrapper/flow_peers_for_test.h"
#include "platform/known_folders.h"
#include "telemetry_self_patch.pb.h"

// The self-update against the platform server: a newer "bts" downloaded into
// the setup patch folder and restarted into, the copy already there, the
// program run from the patch folder, and no update.
namespace Bootstrapper {
namespace {

using namespace testing;

std::string RootFile(const std::string& name) {
    return platform::MachineRoot() + "/" + name;
}

// The child side: a setup program run from wherever the parent copied this
// test program, with the options of the root's "flow-options.json"; the flow
// ends at the Agent states, and what it did goes to "flow-result.json".
TEST(HelperMode, RunPeerFlow) {
    const nlohmann::json given = nlohmann::json::parse(ReadFile(RootFile("flow-options.json")));
    InstallerCommandLine::Options& options = GetInstallerCommandLine().options;
    options = InstallerCommandLine::Options{};
    options.region = "US";
    options.locale = "enUS";
    options.mode = given.value("mode", "");
    options.processpath = given.value("processpath", "");
    options.cmdver = given.value("cmdver", 0);
    options.tarndir = given.value("tarndir", "");
    StringTable::Load();
    tarn::log::LogCapture log;
    nlohmann::json result;
    {
        PeerController controller;
        controller.Flow().stopAt = {Bootstrap::STATE_EXTRACT_AGENT};
        controller.Run();
        result["restarts"] = controller.Flow().restarts.load();
        result["error"] = controller.ReadError().code;
    }
    std::string tagged;
    for (const std::string& line : log.Tagged()) tagged += line + "\n";
    result["log"] = tagged;
    std::ofstream(RootFile("flow-result.json")) << result.dump();
}

class SelfUpdateTest : public PeerFlowTest {
protected:
    // Runs a copy of this test program at `program` as a setup program.
    nlohmann::json RunCopy(const std::string& program, const nlohmann::json& options) {
        std::ofstream(RootFile("flow-options.json")) << options.dump();
        fs::remove(RootFile("flow-result.json"));
        EXPECT_EQ(RunProgram(program, {"--gtest_filter=HelperMode.RunPeerFlow"}), 0);
        return nlohmann::json::parse(ReadFile(RootFile("flow-result.json")));
    }
    // A copy of this test program as the setup program in `folder`.
    static std::string CopyOfThisProgram(const std::string& folder, int build) {
        const std::string path = folder + "/Tarnwick-Setup.exe";
        fs::create_directories(folder);
        fs::copy_file(platform::ExecutablePath(), path, fs::copy_options::overwrite_existing);
        EXPECT_EQ(platform::WriteFixedFileInfo(
                      path, platform::MakeFixedFileInfo(2, 0, 0, static_cast<uint16_t>(build))),
                  0u);
        return path;
    }
    std::vector<int> SelfPatchVersions() {
        std::vector<int> versions;
        for (const auto& received : ingest_->Envelopes()) {
            if (received.envelope.message_name() != "SelfPatch") continue;
            Korvalen::Telemetry::App::Bootstrapper::SelfPatch message;
            if (message.ParseFromString(received.envelope.message_data()))
                versions.push_back(message.new_version());
        }
        return versions;
    }
};

// The states of a run that restarts into a newer setup program, and of one
// that goes on to the Agent.
const std::vector<std::string> kRestarts = {"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER",
                                            "STATE_TRIGGER_RESTART", "STATE_EXITING"};
const std::vector<std::string> kGoesOn = {"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER",
                                          "STATE_EXTRACT_AGENT", "STATE_EXITING"};

// A newer setup program is restarted into: one downloaded into the patch
// folder, or (when another setup program of the current command-line
// version started this one, so there is no update check) the newer copy
// already there, started without a download.
TEST_F(SelfUpdateTest, ANewerSetupProgramIsRestartedInto) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void(const Outcome&, size_t setupRequests)> check;
    } cases[] = {
        {"downloaded", [&] { PublishSetup(4300); },
         [&](const Outcome& run, size_t) {
             EXPECT_NE(run.log.find("Progress zone changed to: ZONE_REPLACESETUP"),
                       std::string::npos);
             EXPECT_EQ(run.zone, ZONE_REPLACESETUP);
             EXPECT_FLOAT_EQ(run.progress, OverallProgress(ZONE_REPLACESETUP, 1));
             EXPECT_EQ(SelfPatchVersions(), std::vector<int>{4300});
         }},
        {"already in the patch folder",
         [&] {
             SignedCopy(BuildDir() / "bin" / "Tarnwick-Setup.exe",
                        PatchFolder() + "/Tarnwick-Setup.exe", 4300);
             Options().processpath = root_.str() + "/Downloads/Tarnwick-Setup.exe";
             Options().cmdver = 2;
         },
         [&](const Outcome&, size_t setupRequests) {
             EXPECT_EQ(Requests("/bts/"), setupRequests);
         }},
    };
    const InstallerCommandLine::Options given = Options();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(PlatformFolder());
        Options() = given;
        c.arrange();
        const size_t setupRequests = Requests("/bts/");
        const Outcome run = RunFlow({Bootstrap::STATE_EXTRACT_AGENT});
        EXPECT_EQ(run.states, kRestarts);
        EXPECT_EQ(run.restart, Bootstrap::RESTART_RUN_SETUP);
        EXPECT_EQ(run.error, "");
        EXPECT_EQ(BuildOf(PatchFolder() + "/Tarnwick-Setup.exe"), 4300);
        c.check(run, setupRequests);
    }
}

// The new copy, started with processpath and cmdver 2, finds itself as the
// newest setup program: no update check, no restart into itself.
TEST_F(SelfUpdateTest, TheNewCopyFindsItselfTheNewestAndGoesOn) {
    PublishSetup(4300);
    const std::string copy = CopyOfThisProgram(PatchFolder(), 4300);
    const nlohmann::json result = RunCopy(
        copy,
        {{"mode", "setup"}, {"cmdver", 2}, {"processpath", root_.str() + "/Downloads/x.exe"}});
    const std::string childLog = result["log"];
    EXPECT_EQ(result["restarts"], 0) << childLog;
    EXPECT_EQ(StatesOf(childLog), kGoesOn);
    EXPECT_EQ(childLog.find("Checking for bootstrapper updates."), std::string::npos);
    EXPECT_NE(childLog.find("The newer setup program is the running one"), std::string::npos);
    EXPECT_EQ(Requests("/bts/versions"), 0u);
}

TEST_F(SelfUpdateTest, RunFromThePatchFolderThroughALinkItWarnsAndGoesOnWithoutPatching) {
    PublishSetup(4400, false);
    // The platform folder is named through a link, while the program's own
    // path is the resolved one: the folders still compare equal.
    const std::string real = root_.str() + "/real-platform";
    fs::create_directories(real);
    fs::create_directory_symlink(real, root_.str() + "/linked-platform");
    const std::string copy = CopyOfThisProgram(real + "/Setup/qpa_2", 4232);
    const std::string before = ReadFile(copy);
    const nlohmann::json result = RunCopy(copy, {{"tarndir", root_.str() + "/linked-platform"}});
    const std::string childLog = result["log"];
    EXPECT_EQ(result["restarts"], 0) << childLog;
    EXPECT_EQ(StatesOf(childLog), kGoesOn);
    EXPECT_NE(childLog.find("W We need to patch but are running from the patching location. "
                            "Continuing without patching."),
              std::string::npos)
        << childLog;
    EXPECT_EQ(Requests("/bts/versions"), 1u);
    EXPECT_EQ(Requests("/bts/cdns"), 0u) << "nothing was downloaded";
    EXPECT_TRUE(ReadFile(copy) == before);
}

TEST_F(SelfUpdateTest, UpToDateOrInLauncherModeThereIsNoRestart) {
    struct Case {
        int remote;
        const char* mode;
        bool downloads;
    } cases[] = {{4232, "setup", false}, {4300, "launcher", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::remove_all(PlatformFolder());
        PublishSetup(c.remote, c.downloads);
        Options().mode = c.mode;
        Options().forceupdate = true;
        const Outcome run = RunFlow({Bootstrap::STATE_EXTRACT_AGENT});
        EXPECT_EQ(run.states, kGoesOn);
        EXPECT_EQ(run.restarts, 0);
        EXPECT_EQ(run.log.find("We are currently up to date.") != std::string::npos, !c.downloads);
        EXPECT_EQ(BuildOf(PatchFolder() + "/Tarnwick-Setup.exe"), c.downloads ? c.remote : -1);
    }
}

}  // namespace
}  // namespace Bootstrapper
