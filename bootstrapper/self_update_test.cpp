#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bootstrapper/flow_peers_for_test.h"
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
        fs::copy_file(fs::read_symlink("/proc/self/exe"), path,
                      fs::copy_options::overwrite_existing);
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

TEST_F(SelfUpdateTest, ANewerBuildIsDownloadedAndRestartedIntoOnce) {
    PublishSetup(4300);
    {
        tarn::log::LogCapture log;
        PeerController controller;
        controller.Flow().stopAt = {Bootstrap::STATE_EXTRACT_AGENT};
        controller.Run();
        EXPECT_EQ(StatesOf(log.All()),
                  (std::vector<std::string>{"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER",
                                            "STATE_TRIGGER_RESTART", "STATE_EXITING"}));
        EXPECT_EQ(controller.Flow().lastRestart.load(), Bootstrap::RESTART_RUN_SETUP);
        EXPECT_TRUE(log.Contains("Progress zone changed to: ZONE_REPLACESETUP"));
        EXPECT_EQ(controller.GetProgressZone(), ZONE_REPLACESETUP);
        EXPECT_FLOAT_EQ(controller.overallProgress.load(), OverallProgress(ZONE_REPLACESETUP, 1));
        EXPECT_EQ(controller.ReadError().code, "");
    }
    EXPECT_EQ(BuildOf(PatchFolder() + "/Tarnwick-Setup.exe"), 4300);
    EXPECT_EQ(SelfPatchVersions(), std::vector<int>{4300});

    // The new copy, started with processpath and cmdver 2, finds itself as
    // the newest setup program: no update check, no restart into itself.
    const size_t versionRequests = Requests("/bts/versions");
    const std::string copy = CopyOfThisProgram(PatchFolder(), 4300);
    const nlohmann::json result = RunCopy(
        copy,
        {{"mode", "setup"}, {"cmdver", 2}, {"processpath", root_.str() + "/Downloads/x.exe"}});
    const std::string childLog = result["log"];
    EXPECT_EQ(result["restarts"], 0) << childLog;
    EXPECT_EQ(StatesOf(childLog),
              (std::vector<std::string>{"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER",
                                        "STATE_EXTRACT_AGENT", "STATE_EXITING"}));
    EXPECT_EQ(childLog.find("Checking for bootstrapper updates."), std::string::npos);
    EXPECT_NE(childLog.find("The newer setup program is the running one"), std::string::npos);
    EXPECT_EQ(Requests("/bts/versions"), versionRequests);
}

TEST_F(SelfUpdateTest, ACopyAlreadyInThePatchFolderIsStartedWithoutADownload) {
    // Started by another setup program of the current command-line version:
    // no update check in this run, yet the copy in the patch folder is newer.
    SignedCopy(BuildDir() / "bin" / "Tarnwick-Setup.exe", PatchFolder() + "/Tarnwick-Setup.exe",
               4300);
    Options().processpath = root_.str() + "/Downloads/Tarnwick-Setup.exe";
    Options().cmdver = 2;
    tarn::log::LogCapture log;
    PeerController controller;
    controller.Flow().stopAt = {Bootstrap::STATE_EXTRACT_AGENT};
    controller.Run();
    EXPECT_EQ(StatesOf(log.All()),
              (std::vector<std::string>{"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER",
                                        "STATE_TRIGGER_RESTART", "STATE_EXITING"}));
    EXPECT_EQ(controller.Flow().lastRestart.load(), Bootstrap::RESTART_RUN_SETUP);
    EXPECT_EQ(Requests("/bts/"), 0u);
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
    EXPECT_EQ(StatesOf(childLog),
              (std::vector<std::string>{"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER",
                                        "STATE_EXTRACT_AGENT", "STATE_EXITING"}));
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
        tarn::log::LogCapture log;
        PeerController controller;
        controller.Flow().stopAt = {Bootstrap::STATE_EXTRACT_AGENT};
        controller.Run();
        EXPECT_EQ(StatesOf(log.All()),
                  (std::vector<std::string>{"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER",
                                            "STATE_EXTRACT_AGENT", "STATE_EXITING"}));
        EXPECT_EQ(controller.Flow().restarts.load(), 0);
        EXPECT_EQ(log.Contains("We are currently up to date."), !c.downloads);
        EXPECT_EQ(BuildOf(PatchFolder() + "/Tarnwick-Setup.exe"), c.downloads ? c.remote : -1);
    }
}

}  // namespace
}  // namespace Bootstrapper
