// The Agent manager with its "Policy Handler Thread" against the stand-in
// Agent: installs end to end with forms and progress, reconnects, carrier
// switches, and an Agent killed in the middle of an install.
#include "agent/agent_manager.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>

#include "agent/standin_agent_test_support.h"
#include "core/log/log_capture_for_test.h"

namespace Agent {
namespace {

using tarn::log::LogCapture;
using testing::StandinAgent;

// What the listener and the install context heard, one line per callback,
// with a wait for a line that another thread brings.
class Heard {
public:
    void Add(std::string line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
        cv_.notify_all();
    }
    bool WaitFor(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return Count(line) > 0; });
    }
    int CountOf(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        return Count(line);
    }
    std::string All() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const std::string& l : lines_) all += l + "\n";
        return all;
    }

private:
    int Count(const std::string& line) const {
        return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

class Listener : public AgentListener {
public:
    explicit Listener(Heard* heard) : heard_(heard) {}
    void OnInitialized() override { heard_->Add("OnInitialized"); }
    void OnError(const AgentErrorData& e) override {
        heard_->Add("OnError " + e.target + " " + std::to_string(e.code));
    }
    void OnInstallStarted(const std::string& uid) override {
        heard_->Add("OnInstallStarted " + uid);
    }
    void OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>& p) override {
        heard_->Add("OnProgress " + uid + " " + std::to_string(p->state));
    }
    void OnOperationStatus(const std::string& uid, AgentOpType t, OperationStatus s) override {
        heard_->Add("OnOperationStatus " + uid + " " + std::to_string(t) + " " + std::to_string(s));
    }
    void OnGamesList(const std::vector<std::string>& uids) override {
        std::string all;
        for (const std::string& u : uids) all += " " + u;
        heard_->Add("OnGamesList" + all);
    }
    void OnGameChanged(const std::string& uid) override { heard_->Add("OnGameChanged " + uid); }
    void OnInstallComplete(const std::string& uid, bool n) override {
        heard_->Add("OnInstallComplete " + uid + " " + std::to_string(n));
    }
    void OnClientInstallComplete(const std::string& uid, const std::string& v) override {
        heard_->Add("OnClientInstallComplete " + uid + " " + v);
    }
    void OnInstallEnded(const std::string& uid, bool ok) override {
        heard_->Add("OnInstallEnded " + uid + " " + std::to_string(ok));
    }
    void OnPlayable(const std::string& uid) override { heard_->Add("OnPlayable " + uid); }
    void OnGameRemoved(const std::string& uid) override { heard_->Add("OnGameRemoved " + uid); }

private:
    Heard* heard_;
};

// The install context of one game: answers every form with the proposed folder.
class Context : public InstallContext {
public:
    Context(Heard* heard, AgentManager* manager, std::string uid)
        : heard_(heard), manager_(manager), uid_(std::move(uid)) {}
    const std::string& GetUid() override { return uid_; }
    const std::string& GetPatchUrl() override { return patchUrl_; }
    const std::string& GetProduct() override { return product_; }
    const std::string& GetInstructionA() override { return empty_; }
    const std::string& GetInstructionB() override { return empty_; }
    uint32_t GetInstallType() override { return INSTALL_TYPE_TORRENT; }
    void OnAdded() override { heard_->Add("OnAdded " + uid_); }
    void OnInstallFormRequest(const Scoped<InstallForm>& form) override {
        heard_->Add("OnInstallFormRequest " + uid_);
        ParsedData answers;
        answers.value = {
            {"game_dir", form->game_dir.default_}, {"eula", true}, {"finalized", true}};
        // Called on the policy thread: the request runs at once, inside the callback.
        manager_->ApplyInstallAnswers(uid_, answers);
    }
    void OnInstallPending() override { heard_->Add("OnInstallPending " + uid_); }
    void OnInstallStarted() override { heard_->Add("Context OnInstallStarted " + uid_); }

private:
    Heard* heard_;
    AgentManager* manager_;
    std::string uid_;
    std::string patchUrl_ = "http://patch.example/tpr";
    std::string product_ = "prod";
    std::string empty_;
};

class ManagerAgainstStandin : public ::testing::Test {
protected:
    void Make(const json& settings, uint32_t mode = Transport::MODE_CURL) {
        agent_.Install(settings);
        const std::string hint = agent_.root().str() + "/Tarnwick-Setup.exe";
        Scoped<AgentServer> server = MakeScoped<AgentServer>(
            new AgentLauncher("enUS", hint.c_str(), "enUS", "s1", "default"), mode);
        manager_ = std::make_unique<AgentManagerImpl>(server.get());
        manager_->AddListener(&listener_);
    }
    void TearDown() override {
        manager_.reset();
        agent_.KillAll();
    }
    static json NewGameSettings() {
        json games;
        games["newgame"] = {
            {"form",
             {{"game_dir",
               {{"required_space_info", {{"size", 1}, {"state", 0}}}, {"default", "/games/new"}}}}},
            {"progress", {1001, 1002, 1003, 1004}},
            {"hidden", true},
            {"current_version", "3.0"}};
        games["tarnwick"] = {{"installed", true}, {"playable", true}};
        return {{"port", 0}, {"games", games}};
    }
    // The stand-in's record of the requests with the path prefix.
    size_t RequestsTo(const std::string& prefix, const char* method = nullptr) {
        size_t n = 0;
        for (const json& r : agent_.Requests())
            if (r.at("path").get<std::string>().rfind(prefix, 0) == 0 &&
                (!method || r.at("method") == method))
                ++n;
        return n;
    }

    LogCapture log_;
    StandinAgent agent_{"manager"};
    Heard heard_;
    Listener listener_{&heard_};
    std::unique_ptr<AgentManagerImpl> manager_;
};

TEST_F(ManagerAgainstStandin, InstallsAGameEndToEnd) {
    Make(NewGameSettings());
    manager_->Start();
    ASSERT_TRUE(heard_.WaitFor("OnGamesList tarnwick")) << heard_.All();
    ASSERT_TRUE(heard_.WaitFor("OnInitialized")) << heard_.All();
    EXPECT_TRUE(log_.Contains("AgentManager is now initialized"));

    Context context(&heard_, manager_.get(), "newgame");
    ASSERT_TRUE(manager_->AddInstallContext(&context));
    EXPECT_FALSE(manager_->AddInstallContext(&context));  // one context per uid
    ASSERT_TRUE(heard_.WaitFor("OnInstallComplete newgame 1")) << heard_.All();
    for (const char* line :
         {"OnAdded newgame", "OnInstallFormRequest newgame", "Context OnInstallStarted newgame",
          "OnInstallStarted newgame", "OnProgress newgame 1002", "OnOperationStatus newgame 1 1"})
        EXPECT_GT(heard_.CountOf(line), 0) << line << "\n" << heard_.All();
    EXPECT_EQ(heard_.CountOf("OnAdded newgame"), 1);
    EXPECT_EQ(heard_.CountOf("OnInitialized"), 1);
    manager_->RemoveInstallContext(&context);

    auto resource = manager_->FindGameResource("NEWGAME");  // uids ignore case
    ASSERT_TRUE(resource);
    ASSERT_TRUE(heard_.WaitFor("OnOperationStatus newgame 1 0")) << heard_.All();
    // Now the Agent knows the game: installing again is an update, then the uninstall.
    ASSERT_TRUE(testing::Await([&] {
        auto h = resource->GetGameData()->Lock();
        return h.GetGameInfo().known;
    }));
    manager_->InstallGame("newgame", false);
    ASSERT_TRUE(heard_.WaitFor("OnInstallComplete newgame 0")) << heard_.All();
    EXPECT_EQ(RequestsTo("/update", "POST"), 1u);
    manager_->UninstallGame("newgame");
    ASSERT_TRUE(heard_.WaitFor("OnGameRemoved newgame")) << heard_.All();
    EXPECT_EQ(RequestsTo("/game/newgame", "DELETE"), 1u);
    EXPECT_EQ(RequestsTo("/install/newgame", "DELETE"), 1u);  // the install resource too
    EXPECT_EQ(manager_->GetAgentUserId(), "S-1-22-1-" + std::to_string(::getuid()));
    EXPECT_EQ(manager_->GetAgentVersion(), "1.0.0.1");

    // Stop ends the thread and says goodbye to the Agent.
    manager_->Stop();
    EXPECT_EQ(RequestsTo("/agent", "DELETE"), 1u);
}

TEST_F(ManagerAgainstStandin, AStaleTokenAndAnUndeliverableCarrierAreMended) {
    json settings = NewGameSettings();
    settings["pipes"] = "none";
    settings["unauthorized_count"] = 1;
    Make(settings, Transport::MODE_NAMEDPIPE);
    manager_->Start();
    ASSERT_TRUE(heard_.WaitFor("OnGamesList tarnwick")) << heard_.All();
    // The pipe could not be reached: HTTP took over; the 401 brought one more handshake.
    EXPECT_TRUE(log_.Contains("Transport changed to CURL")) << log_.All();
    EXPECT_GE(RequestsTo("/agent", "GET"), 2u);
    EXPECT_EQ(heard_.CountOf("OnError agent 2300"), 0);
}

// An Agent that stops answering does not hold up Stop: the exchange under way
// is given up at once and the shut-down request waits only a short while
// (before, the exchange alone was waited on three times over its 30 s).
TEST_F(ManagerAgainstStandin, StopWithASilentAgentEndsSoon) {
    Make(NewGameSettings());
    manager_->SetNoAutoPoll(1);
    manager_->Start();
    ASSERT_EQ(manager_->GetAgentVersion(), "1.0.0.1");
    // From here on the Agent takes ten minutes over every answer, the
    // settings' own answer included.
    agent_.PostSettings({{"delay_ms", 600000}}, 200);
    ASSERT_EQ(RequestsTo("/standin/settings"), 1u);
    manager_->SetBranch("tarnwick", "ptr");
    ASSERT_TRUE(testing::Await([&] { return RequestsTo("/game/") > 0; }));

    const auto start = std::chrono::steady_clock::now();
    manager_->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(RequestsTo("/game/"), 1u);  // the exchange was not sent again
    EXPECT_EQ(RequestsTo("/agent", "DELETE"), 1u);
}

TEST_F(ManagerAgainstStandin, AnAgentKilledDuringAnInstallIsRestartedAndTheInstallCompletes) {
    json settings = NewGameSettings();
    settings["games"]["newgame"]["progress"] = json::array({1001, 1001, 1001, 1001, 1002, 1004});
    Make(settings);
    manager_->Start();
    Context context(&heard_, manager_.get(), "newgame");
    ASSERT_TRUE(manager_->AddInstallContext(&context));
    ASSERT_TRUE(heard_.WaitFor("OnProgress newgame 1001")) << heard_.All();
    agent_.Kill();  // SIGKILL, in the middle of the install
    ASSERT_TRUE(heard_.WaitFor("OnInstallComplete newgame 1")) << heard_.All();
    EXPECT_EQ(agent_.Starts().size(), 2u);  // the manager started a new Agent
    EXPECT_TRUE(log_.Contains("Transport changed to NAMEDPIPE")) << log_.All();
    manager_->RemoveInstallContext(&context);
}

// The Agent's own update is asked for with a POST to "/agent" and followed to
// its end, and asked for again once it ended.
TEST_F(ManagerAgainstStandin, TheAgentsOwnUpdateIsAskedForAndFollowedToItsEnd) {
    Make(NewGameSettings());
    manager_->Start();
    manager_->UpdateAgent();
    ASSERT_TRUE(heard_.WaitFor("OnOperationStatus korvalen_update_agent 1 0")) << heard_.All();
    EXPECT_GT(heard_.CountOf("OnOperationStatus korvalen_update_agent 1 1"), 0) << heard_.All();
    EXPECT_EQ(RequestsTo("/agent", "POST"), 1u);
    EXPECT_GT(RequestsTo("/operation/update/korvalen_update_agent", "GET"), 0u);
    manager_->UpdateAgent();
    ASSERT_TRUE(testing::Await([&] { return RequestsTo("/agent", "POST") == 2; }));
}

TEST_F(ManagerAgainstStandin, RequestsOfTheSetupApplication) {
    json settings = NewGameSettings();
    settings["games"]["wow"] = {
        {"installed", true}, {"playable", true}, {"binary_launch_path", "Wow.exe"}};
    settings["games"]["prod"] = {{"installed", false}};
    settings["games"]["locked"]["errors"]["/game/locked"] = {{"error", 2105}};
    Make(settings);
    manager_->SetNoAutoPoll(1);
    manager_->Start();
    manager_->SetBranch("wow", "ptr");
    manager_->SetBranch("locked", "beta");
    manager_->LaunchGame("wow");
    manager_->CreateShortcut("wow", "World");
    manager_->RegisterWithInstructions("prod", "http://p", "enUS", "eu", "C:\\Games\\Wow\\", "wow");
    manager_->RegisterWithInstructions("prod", "http://p", "", "", std::string(300, 'd'), "wow2");
    ASSERT_TRUE(heard_.WaitFor("OnOperationStatus wow 3 1")) << heard_.All();
    ASSERT_TRUE(heard_.WaitFor("OnOperationStatus wow 10 0")) << heard_.All();
    EXPECT_EQ(heard_.CountOf("OnError agent 2300"), 0) << heard_.All();
    EXPECT_TRUE(heard_.WaitFor("OnError wow2 2300"));
    EXPECT_TRUE(testing::Await([&] {
        return log_.Contains("Agent branch change for uid:locked branch: beta failed: 2105");
    })) << log_.All();
    EXPECT_EQ(RequestsTo("/game/"), 2u);        // the two settings; no game state polled
    EXPECT_EQ(RequestsTo("/game", "GET"), 0u);  // no games list with automatic polling off
    bool registered = false;
    for (const json& r : agent_.Requests())
        if (r.at("path") == "/register")
            registered =
                r.at("body") ==
                R"({"install_dir":"C:/Games/Wow","instructions_patch_url":"http://p","instructions_product":"prod","patch_region_hint":"eu","primary_locale_hint":"enUS"})";
    EXPECT_TRUE(registered);
}

TEST(ManagerEvents, FiltersForThePlatformUidsAndTheInitializationCheck) {
    platform::ScopedTestRoot root("manager_events");
    Heard heard;
    Listener listener(&heard);
    Scoped<AgentServer> server = MakeScoped<AgentServer>(
        new AgentLauncher("", "", "enUS", "", "default"), Transport::MODE_CURL);
    AgentManagerImpl manager(server.get());
    manager.AddListener(&listener);
    manager.OnGameChanged("tarnwick");
    manager.OnPlayable("client");
    manager.OnInstallComplete("client", "1", true);
    manager.OnInstallEnded("tarnwick", false);
    manager.OnInstallComplete("tarnwick", "9.1", true);
    manager.OnInstallEnded("tarnwick", true);
    manager.OnGameChanged("wow");
    EXPECT_EQ(
        heard.All(),
        "OnClientInstallComplete tarnwick 9.1\nOnInstallEnded tarnwick 1\nOnGameChanged wow\n");

    manager.OnGameLoaded("a");  // before the first games list: remembered
    manager.OnGamesList({"tarnwick", "a", "b"});
    EXPECT_FALSE(manager.IsInitialized());
    manager.OnGameLoaded("b");
    manager.OnGameLoaded("b");
    EXPECT_TRUE(manager.IsInitialized());
    EXPECT_EQ(heard.CountOf("OnInitialized"), 1);
}

}  // namespace
}  // namespace Agent
