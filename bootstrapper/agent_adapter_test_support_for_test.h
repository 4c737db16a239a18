#pragma once

// Test support for the Agent adapter: a machine root with the stand-in Agent
// (agent/standin_agent_test_support.h), the shipped settings and command line,
// a controller without a flow (the quit flag, the progress and the UI work
// queue are all the adapter uses of it), and the stand-in client signed into
// an install folder, with what it recorded of its starts.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/game_resource.h"
#include "agent/standin_agent_test_support.h"
#include "bootstrapper/agent_manager.h"
#include "bootstrapper/bootstrap_test_support_for_test.h"
#include "bootstrapper/gui/gui_controller.h"
#include "bootstrapper/gui/windowless_controller_for_test.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/settings.h"
#include "core/log/log_capture_for_test.h"
#include "platform/known_folders.h"
#include "telemetry/geo_ip.h"
#include "ui/string_table.h"

namespace Bootstrapper::testing {

using nlohmann::json;
namespace fs = std::filesystem;

inline std::string OwnSid() {
    return "S-1-22-1-" + std::to_string(::getuid());
}

// Sets the controller's quit flag after `ms` milliseconds, from another
// thread, unless stopped first: the bound of a wait that should end by itself,
// or the user's quit during one that should not.
class QuitTimer {
public:
    QuitTimer(GuiController& controller, int ms)
        : thread_([this, &controller, ms] {
              std::unique_lock<std::mutex> hold(mutex_);
              if (!stopped_.wait_for(hold, std::chrono::milliseconds(ms),
                                     [this] { return done_; })) {
                  fired_ = true;
                  controller.quitRequested.store(true);
              }
          }) {}
    ~QuitTimer() { Stop(); }
    // Answers whether the quit was set by the timer.
    bool Stop() {
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> hold(mutex_);
                done_ = true;
            }
            stopped_.notify_all();
            thread_.join();
        }
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;
};

class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        Options() = InstallerCommandLine::Options{};
        Options().region = "US";
        Options().locale = "enUS";
        Settings::Reset();
        StringTable::Load();
        qpa::ClearGeoIpCache();
        // The geo lookup of the launch that installs meets a closed loopback port.
        SetUserText("Tarnwick", "GeoIpHost", "127.0.0.1:1");
    }
    void TearDown() override {
        adapter_.reset();
        agent_.KillAll();
        Options() = InstallerCommandLine::Options{};
        Settings::Reset();
    }
    static InstallerCommandLine::Options& Options() { return GetInstallerCommandLine().options; }

    // The Locator and the adapter, made after the test set its options.
    AgentManager& Adapter() {
        if (!adapter_) {
            locator_ = std::make_shared<Locator>();
            locator_->SetCurrentLocale(Options().locale);
            adapter_ = std::make_unique<AgentManager>(locator_);
        }
        return *adapter_;
    }

    // A new round of a table: no adapter, no Agent, no records, no lines.
    void Reset() {
        adapter_.reset();
        agent_.KillAll();
        fs::remove(agent_.DefaultFolder() + "/standin-requests.log");
        fs::remove_all(platform::KnownFolderPath(platform::KnownFolder::LocalAppData) +
                       "/TarnwickClient");
        log_.Clear();
        controller_.quitRequested = false;
    }

    // The stand-in Agent with the games, installed and started where the
    // Locator looks for it; the adapter connected to it.
    void StartWith(const json& games, json extra = json::object()) {
        extra["games"] = games;
        extra["port"] = 0;  // any free port: tests run side by side
        agent_.Install(extra);
        Adapter().StartAgent(2, "session-1");
        ASSERT_TRUE(Adapter().GetAgentClient());
    }

    // The stand-in client copied into `folder` as Tarnwick.exe and signed as
    // asked; answers the folder.
    std::string InstallClient(const std::string& folder,
                              Agent::testing::Signer signer = Agent::testing::Signer::kMaker) {
        fs::create_directories(folder);
        const std::string path = folder + "/Tarnwick.exe";
        fs::copy_file(BuiltClient(), path, fs::copy_options::overwrite_existing);
        agent_.Sign(path, signer);
        return folder;
    }

    // The game state of an installed client in `dir` whose binary is `relative`.
    static json ClientGame(const std::string& dir, const std::string& relative = "Tarnwick.exe",
                           const json& launchArguments = json::array()) {
        return {{"installed", true},
                {"playable", true},
                {"install_dir", dir},
                {"binaries",
                 {{"game", {{"relative_path", relative}, {"launch_arguments", launchArguments}}}}}};
    }

    // What the stand-in client recorded, one record per start.
    static std::vector<json> ClientStarts() {
        std::vector<json> out;
        const std::string folder =
            platform::KnownFolderPath(platform::KnownFolder::LocalAppData) + "/TarnwickClient";
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            if (entry.path().filename().string().rfind("launch-", 0) != 0) continue;
            std::ifstream in(entry.path());
            out.push_back(json::parse(in));
        }
        return out;
    }

    // Waits until the client tracker's client is known to the adapter's Agent client.
    bool AwaitClientKnown() {
        return Agent::testing::Await([&] {
            auto r = Adapter().GetAgentClient()->FindGameResource(AgentManager::kClientUid);
            if (!r) return false;
            auto h = r->GetGameData()->Lock();
            return h.GetGameInfo().known && h.GetGameInfo().valid;
        });
    }

    // The bodies the stand-in received for the path prefix and method.
    std::vector<json> BodiesTo(const std::string& prefix, const std::string& method = "POST") {
        std::vector<json> out;
        for (const json& r : agent_.Requests())
            if (r.at("path").get<std::string>().rfind(prefix, 0) == 0 && r.at("method") == method)
                out.push_back(json::parse(r.at("body").get<std::string>(), nullptr, false));
        return out;
    }

    static std::string BuiltClient() {
        const char* dir = std::getenv("KORVALEN_TEST_BINARY_DIR");
        return std::string(dir ? dir : ".") + "/bin/Tarnwick.exe";
    }

    tarn::log::LogCapture log_;
    Agent::testing::StandinAgent agent_{"adapter"};
    WindowlessController controller_{[](GuiController*) { return std::shared_ptr<Bootstrap>(); }};
    std::shared_ptr<Locator> locator_;
    std::unique_ptr<AgentManager> adapter_;
};

}  // namespace Bootstrapper::testing
