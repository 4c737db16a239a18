#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"

#include "bootstrapper/bootstrap.h"
#include "bootstrapper/bootstrap_test_support_for_test.h"
#include "bootstrapper/gui/gui_controller.h"
#include "bootstrapper/gui/windowless_controller_for_test.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/product_build_for_test.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/test_support_for_test.h"
#include "bootstrapper/windows_utilities.h"
#include "core/log/log_capture_for_test.h"
#include "core/process/code_signature.h"
#include "core/thread/thread.h"
#include "platform/code_signature.h"
#include "platform/file_version.h"
#include "platform/known_folders.h"
#include "platform/test_ca.h"
#include "platform/test_root.h"
#include "telemetry/geo_ip.h"
#include "telemetry/telemetry_context.h"
#include "tools/make-build/make_build.h"
#include "tools/platform-server/platform_server.h"
#include "tools/platform-server/telemetry_routes.h"
#include "tools/platform-server/version_service.h"
#include "ui/string_table.h"

// The setup flow with its real handlers against real peers: the platform
// server (version service over HTTPS on *.localhost, two CDN listeners, the
// telemetry ingest) serving what make-build made of signed programs, in a
// machine root of its own.
namespace Bootstrapper::testing {

namespace fs = std::filesystem;

// The real flow; the states in `stopAt` end it instead of running. The
// environment check goes straight on to the self-update, and a restart is
// recorded, not performed.
class PeerFlow : public Bootstrap {
public:
    explicit PeerFlow(GuiController* controller) : Bootstrap(controller) {}

    std::set<State> stopAt;
    std::atomic<int> restarts{0};
    std::atomic<int32_t> lastRestart{-1};

protected:
    void CheckEnvironment() override {
        if (!Stop(STATE_CHECK_ENVIRONMENT)) SetRequestedState(STATE_UPDATE_BOOTSTRAPPER);
    }
    void TriggerRestart() override {
        ++restarts;
        lastRestart = restartReason;
        SetRequestedState(STATE_EXITING);
    }
    void UpdateBootstrapper() override {
        if (!Stop(STATE_UPDATE_BOOTSTRAPPER)) Bootstrap::UpdateBootstrapper();
    }
    void ExtractAgent() override {
        if (!Stop(STATE_EXTRACT_AGENT)) Bootstrap::ExtractAgent();
    }
    void StartAgent() override {
        if (!Stop(STATE_START_AGENT)) Bootstrap::StartAgent();
    }
    void CheckAgent() override {
        if (!Stop(STATE_CHECK_AGENT)) Bootstrap::CheckAgent();
    }
    void UpdateAgent() override {
        if (!Stop(STATE_UPDATE_AGENT)) Bootstrap::UpdateAgent();
    }
    void CheckClient() override {
        if (!Stop(STATE_CHECK_CLIENT)) Bootstrap::CheckClient();
    }
    void UpdateClient() override {
        if (!Stop(STATE_UPDATE_CLIENT)) Bootstrap::UpdateClient();
    }
    void LaunchClient() override {
        if (!Stop(STATE_LAUNCH_CLIENT)) Bootstrap::LaunchClient();
    }
    void CheckUnregisteredClient() override {
        if (!Stop(STATE_CHECK_UNREGISTERED_CLIENT)) Bootstrap::CheckUnregisteredClient();
    }
    void InstallClient() override {
        if (!Stop(STATE_INSTALL_CLIENT)) Bootstrap::InstallClient();
    }

private:
    bool Stop(State state) {
        if (!stopAt.count(state)) return false;
        SetRequestedState(STATE_EXITING);
        return true;
    }
};

class PeerController : public WindowlessController {
public:
    PeerController()
        : WindowlessController([](GuiController* c) { return std::make_shared<PeerFlow>(c); }) {}
    PeerFlow& Flow() { return static_cast<PeerFlow&>(*bootstrap); }

    // Runs the worker to its end.
    void Run() {
        ASSERT_TRUE(Flow().StartWorker());
        Korvalen::Thread::Join(Flow().workerThread);
    }
};

// The names of the states the flow ran, from its "Bootstrapper State: " lines.
inline std::vector<std::string> StatesOf(const std::string& logText) {
    static const std::string kMark = "Bootstrapper State: ";
    std::vector<std::string> states;
    for (size_t at = logText.find(kMark); at != std::string::npos;
         at = logText.find(kMark, at + 1)) {
        const size_t from = at + kMark.size();
        const size_t end = logText.find_first_of(" \n", from);
        states.push_back(logText.substr(from, end - from));
    }
    return states;
}

// The build number of the fixed-version record of an executable, -1 when
// there is none.
inline int BuildOf(const std::string& path) {
    platform::FixedFileInfo info;
    if (platform::ReadFixedFileInfo(path, &info) != 0) return -1;
    return static_cast<int>(info.fileVersionLS & 0xFFFF);
}

class PeerFlowTest : public ::testing::Test {
protected:
    using Files = std::map<std::string, std::string>;

    void SetUp() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"})
            ::unsetenv(name);
        Options() = InstallerCommandLine::Options{};
        Options().region = "US";
        Options().locale = "enUS";
        Settings::Reset();
        StringTable::Load();
        qpa::ClearGeoIpCache();
        qpa::analytics::ResetTelemetryContext();
        fs::create_directories(cdnRoot_);
        fs::create_directories(platform::KnownFolderPath(platform::KnownFolder::ProgramData));

        ca_ = platform::testing::MakeTestCa(root_.str(), "flow-ca");
        serverCert_ = platform::testing::MakeTestServerIdentity(
            ca_, root_.str(), "server",
            "DNS:localhost,DNS:us.localhost,DNS:eu.localhost,DNS:cn.localhost");
        platform::testing::CertOptions maker;
        maker.organization = Korvalen::Process::kExpectedSignerOrganization;
        signer_ = platform::testing::MakeTestSigner(ca_, root_.str(), "maker", maker);
        platform::testing::TrustTestCa(ca_, "flow-ca");

        server_.SetTlsIdentity(serverCert_.cert_path, serverCert_.key_path);
        tls_ = server_.AddListener(0, true);
        const uint32_t cdn1 = server_.AddListener(0, false);
        const uint32_t cdn2 = server_.AddListener(0, false);
        service_.emplace(server_, std::vector<uint32_t>{cdn1, cdn2});
        ingest_.emplace(server_);
        const std::string host = "localhost:" + std::to_string(server_.Port(tls_));
        SetUserText("Tarnwick", "VersionServiceDomain", host);
        SetUserText("Tarnwick", "VersionServiceChinaHost", "cn." + host);
        SetUserText("Tarnwick", "TelemetryHost", host);
        SetUserText("Tarnwick", "TelemetryHostChina", host);
        SetUserText("Tarnwick", "GeoIpHost", host);
        Options().patchurl = "https://us." + host;
    }
    void TearDown() override {
        server_.Stop();
        Options() = InstallerCommandLine::Options{};
        Settings::Reset();
        qpa::analytics::ResetTelemetryContext();
    }
    static InstallerCommandLine::Options& Options() { return GetInstallerCommandLine().options; }

    static std::string ProgramData() {
        return platform::KnownFolderPath(platform::KnownFolder::ProgramData);
    }
    static std::string PlatformFolder() { return ProgramData() + "/Tarnwick"; }
    static std::string PatchFolder() { return PlatformFolder() + "/Setup/qpa_2"; }
    static std::string AgentFolder() { return PlatformFolder() + "/Agent"; }

    // A copy of `program` at `path`, with the build `build` in its version
    // record and signed by the maker.
    void SignedCopy(const fs::path& program, const std::string& path, int build) {
        fs::create_directories(fs::path(path).parent_path());
        fs::copy_file(program, path, fs::copy_options::overwrite_existing);
        if (build >= 0) {
            ASSERT_EQ(platform::WriteFixedFileInfo(
                          path, platform::MakeFixedFileInfo(2, 0, 0, static_cast<uint16_t>(build))),
                      0u);
        }
        std::string error;
        ASSERT_EQ(
            platform::SignFile(path, signer_.cert_path, signer_.key_path, "", nullptr, &error), 0u)
            << error;
    }

    // make-build of `files` as `product`, served with the rows of `regions`.
    void Publish(const std::string& product, const Files& files, uint32_t buildId,
                 const std::vector<make_build::TagRule>& tags,
                 const std::vector<std::string>& regions, const std::string& config = "") {
        make_build::Build build;
        std::string error;
        ASSERT_TRUE(MakeProduct({product, files, buildId, tags, config}, root_.str(), cdnRoot_,
                                &build, &error))
            << error;
        std::vector<platform_server::VersionsRow> rows;
        for (const std::string& region : regions)
            rows.push_back(make_build::VersionsRowOf(build, region, buildId));
        service_->SetProduct(
            product, platform_server::VersionsTable(rows),
            platform_server::CdnsTable({make_build::CdnsRowOf("us", ProductCdnPath(product))}));
    }

    // "bts": the setup program re-stamped with `build` and signed. A build
    // that is only compared, never downloaded, carries a small stand-in.
    void PublishSetup(int build, bool downloaded = true) {
        std::string bytes = "not downloaded";
        if (downloaded) {
            const std::string copy = root_.str() + "/bts-" + std::to_string(build) + ".exe";
            SignedCopy(BuildDir() / "bin" / "Tarnwick-Setup.exe", copy, build);
            bytes = ReadFile(copy);
        }
        Publish("bts", {{"Tarnwick-Setup.exe", bytes}}, static_cast<uint32_t>(build),
                {{"Windows", 1, "Tarnwick-Setup.exe"}}, {"us", "qpa"});
    }

    // "agent": the stand-in Agent signed as Agent.exe, beside its versioned
    // folder Agent.<build> (a small stand-in when it is only compared).
    void PublishAgent(int build, bool downloaded = true) {
        std::string bytes = "not downloaded";
        if (downloaded) {
            const std::string copy = root_.str() + "/agent-" + std::to_string(build) + ".exe";
            SignedCopy(BuildDir() / "bin" / "Agent.exe", copy, build);
            bytes = ReadFile(copy);
        }
        const std::string versioned = "Agent." + std::to_string(build) + "/Agent.exe";
        Publish("agent", {{"Agent.exe", bytes}, {versioned, bytes}}, static_cast<uint32_t>(build),
                {{"Windows", 1, "Agent.exe"}, {"Windows", 1, versioned}}, {"us"},
                R"({"all":{"config":{"update_method":"containerless_pwdq"}},
                    "platform":{"win":{"config":{"tags":["Windows"]}}}})");
    }

    // What a run of the flow did: the states it ran, its log, the error it
    // showed, the restarts it asked for, and where its progress ended.
    struct Outcome {
        std::vector<std::string> states;
        std::string log;
        std::string error;
        int restarts = 0;
        int32_t restart = -1;
        ProgressZone zone = ZONE_NONE;
        float progress = 0;
    };
    Outcome RunFlow(std::set<Bootstrap::State> stopAt) {
        tarn::log::LogCapture capture;
        Outcome outcome;
        {
            PeerController controller;
            controller.Flow().stopAt = std::move(stopAt);
            controller.Run();
            outcome.error = controller.ReadError().code;
            outcome.restarts = controller.Flow().restarts.load();
            outcome.restart = controller.Flow().lastRestart.load();
            outcome.zone = controller.GetProgressZone();
            outcome.progress = controller.overallProgress.load();
        }
        for (const std::string& line : capture.Tagged()) outcome.log += line + "\n";
        outcome.states = StatesOf(outcome.log);
        return outcome;
    }

    // The requests of a path the server answered.
    size_t Requests(const std::string& pathPrefix) const {
        size_t count = 0;
        for (const auto& entry : server_.Log()) {
            if (entry.path.rfind(pathPrefix, 0) == 0) ++count;
        }
        return count;
    }

    platform::ScopedTestRoot root_{"flow_peers"};
    std::string cdnRoot_ = root_.str() + "/cdn";
    platform::testing::TestIdentity ca_, serverCert_, signer_;
    platform_server::Server server_{cdnRoot_};
    std::optional<platform_server::VersionService> service_;
    std::optional<platform_server::IngestRoute> ingest_;
    uint32_t tls_ = 0;
};

// The flow up to the Agent and beyond: the stand-in Agent, signed by the
// maker, placed or downloaded into an Agent folder and ended by its id.
class AgentFlowTest : public PeerFlowTest {
protected:
    void SetUp() override {
        PeerFlowTest::SetUp();
        signedAgent_ = root_.str() + "/agent-signed.exe";
        SignedCopy(BuildDir() / "bin" / "Agent.exe", signedAgent_, 5000);
    }
    void TearDown() override {
        StopAgents(AgentFolder());
        for (const std::string& folder : otherAgentFolders_) StopAgents(folder);
        PeerFlowTest::TearDown();
    }

    // The Agent as if installed before: Agent.exe and its versioned folder.
    void PlaceAgent(const std::string& folder, int build) {
        for (const std::string& path :
             {folder + "/Agent.exe", folder + "/Agent." + std::to_string(build) + "/Agent.exe"}) {
            fs::create_directories(fs::path(path).parent_path());
            fs::copy_file(signedAgent_, path, fs::copy_options::overwrite_existing);
        }
    }
    // The stand-in's settings beside its executable: a port of the system's
    // choice, so that tests running at once never meet.
    static void StandinSettings(const std::string& folder, nlohmann::json settings = {}) {
        fs::create_directories(folder);
        settings["port"] = 0;
        if (!settings.contains("user_id")) settings["user_id"] = GetCurrentUserSid();
        WriteFile(folder + "/standin.json", settings.dump());
    }
    // Ends every stand-in that was started from the folder, by its id.
    static void StopAgents(const std::string& folder) {
        std::istringstream lines(ReadFile(folder + "/standin-started.log"));
        for (std::string line; std::getline(lines, line);) {
            const nlohmann::json started = nlohmann::json::parse(line, nullptr, false);
            if (started.is_object() && started.contains("pid"))
                platform::KillProcess(started["pid"].get<uint32_t>());
        }
    }
    static size_t StandinStarts(const std::string& folder) {
        std::istringstream lines(ReadFile(folder + "/standin-started.log"));
        size_t count = 0;
        for (std::string line; std::getline(lines, line);) ++count;
        return count;
    }
    // The requests the stand-in recorded with the method and path.
    static size_t StandinRequests(const std::string& folder, const std::string& method,
                                  const std::string& path) {
        std::istringstream lines(ReadFile(folder + "/standin-requests.log"));
        size_t count = 0;
        for (std::string line; std::getline(lines, line);) {
            const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
            if (request.is_object() && request.value("method", "") == method &&
                request.value("path", "") == path)
                ++count;
        }
        return count;
    }

    std::string signedAgent_;
    std::vector<std::string> otherAgentFolders_;
};

inline const std::vector<std::string> kUpToStartAgent = {
    "STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER", "STATE_EXTRACT_AGENT",
    "STATE_START_AGENT"};

inline std::vector<std::string> Then(std::vector<std::string> states,
                                     std::initializer_list<const char*> more) {
    for (const char* state : more) states.push_back(state);
    return states;
}

}  // namespace Bootstrapper::testing
