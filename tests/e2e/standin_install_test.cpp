// The stand-in Agent's real install, driven through the Agent client as the
// setup program drives it: the install context's patch URL and product, the
// install form (a relative folder refused, then an absolute one taken), the
// progress polls, and the game's data at the end; the installed files hold
// the build's bytes. An Agent killed in the middle of the install is started
// again by the client and goes on without fetching again what it stored.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "agent/agent_manager.h"
#include "agent/standin_agent_test_support.h"
#include "tests/e2e/e2e_product.h"
#include "tests/support/build_install.h"
#include "tests/support/nginx_server.h"

namespace {

using namespace Agent;
using korvalen_testing::BuildInstall;
using korvalen_testing::InstallTree;
using nlohmann::json;

class Heard : public AgentListener {
public:
    void Add(std::string line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
        cv_.notify_all();
    }
    bool WaitFor(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(120)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] {
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        });
    }
    std::string All() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const std::string& l : lines_) all += l + "\n";
        return all;
    }
    void OnError(const AgentErrorData& e) override {
        Add("OnError " + e.target + " " + std::to_string(e.code));
    }
    void OnClientInstallComplete(const std::string& uid, const std::string&) override {
        Add("OnClientInstallComplete " + uid);
    }
    void OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>& p) override {
        Add("OnProgress " + uid + " " + std::to_string(p->state));
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// The setup's side of the install: answers each form with the next folder
// of its list, and records the folder error each form carried.
class Context : public InstallContext {
public:
    Context(Heard* heard, AgentManager* manager, std::string patchUrl,
            std::vector<std::string> folders)
        : heard_(heard),
          manager_(manager),
          patchUrl_(std::move(patchUrl)),
          folders_(std::move(folders)) {}
    const std::string& GetUid() override { return uid_; }
    const std::string& GetPatchUrl() override { return patchUrl_; }
    const std::string& GetProduct() override { return uid_; }
    const std::string& GetInstructionA() override { return empty_; }
    const std::string& GetInstructionB() override { return empty_; }
    uint32_t GetInstallType() override { return INSTALL_TYPE_TORRENT; }
    void OnAdded() override {}
    void OnInstallFormRequest(const Scoped<InstallForm>& form) override {
        heard_->Add("form error " + std::to_string(form->game_dir.error) + " default " +
                    form->game_dir.default_);
        ParsedData answers;
        const std::string folder = folders_[std::min(answered_++, folders_.size() - 1)];
        answers.value = {{"game_dir", folder}, {"language", {"enUS"}}, {"finalized", true}};
        manager_->ApplyInstallAnswers(uid_, answers);
    }
    void OnInstallPending() override {}
    void OnInstallStarted() override { heard_->Add("started"); }

private:
    Heard* heard_;
    AgentManager* manager_;
    std::string uid_ = "tarnwick", patchUrl_, empty_;
    std::vector<std::string> folders_;
    size_t answered_ = 0;
};

// The stand-in Agent with real installs and the Agent client over it.
class RealInstallBase : public ::testing::Test {
protected:
    RealInstallBase() : files_(korvalen_testing::E2eClientFiles()) {
        agent_.Install({{"port", 0}, {"real_install", true}});
        const std::string hint = agent_.root().str() + "/Tarnwick-Setup.exe";
        Scoped<AgentServer> server = MakeScoped<AgentServer>(
            new AgentLauncher("enUS", hint.c_str(), "enUS", "s1", "default"), Transport::MODE_CURL);
        manager_ = std::make_unique<AgentManagerImpl>(server.get());
        manager_->AddListener(&heard_);
    }
    ~RealInstallBase() override {
        manager_.reset();
        agent_.KillAll();
    }

    std::string InstallFolder() const { return agent_.root().str() + "/Games/Tarnwick"; }
    // One request straight to the running Agent; its reply's JSON body.
    json AskAgent(const char* method, const std::string& path, const std::string& body,
                  const std::string& authorization = "") const {
        Transport::Request r;
        r.method = method;
        r.path = path.c_str();
        r.host = "127.0.0.1";
        r.port = static_cast<uint16_t>(agent_.PortOf(agent_.DefaultFolder()));
        if (!authorization.empty()) r.headers["Authorization"] = authorization;
        r.body = body.data();
        r.bodyLength = static_cast<uint32_t>(body.size());
        Transport::Response response;
        if (Transport::Send(r, response) != 1) return json();
        return json::parse(
            std::string(reinterpret_cast<const char*>(response.body.Data()), response.body.Size()),
            nullptr, false);
    }
    // The install folder's paths that hold their whole file.
    std::set<std::string> WholeFiles() const {
        std::set<std::string> whole;
        std::string want;
        for (const auto& [path, entry] : files_) {
            std::ifstream in(InstallFolder() + "/" + path, std::ios::binary);
            if (!in) continue;
            const std::string got((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
            InstallTree::Content(entry, &want);
            if (got == want && entry.size > 0) whole.insert(path);
        }
        return whole;
    }

    Agent::testing::StandinAgent agent_{"e2e_standin"};
    InstallTree::Files files_;
    make_build::Build build_;
    Heard heard_;
    std::unique_ptr<AgentManagerImpl> manager_;
};

// The product on the platform server.
class StandinRealInstall : public RealInstallBase {
protected:
    StandinRealInstall() : products_(agent_.root().str(), agent_.ca()) {
        std::string error;
        EXPECT_TRUE(
            products_.Make("tarnwick", files_, agent_.root().str() + "/input", &build_, &error))
            << error;
    }

    korvalen_testing::ProductServer products_;
};

TEST_F(StandinRealInstall, InstallsIntoTheAnsweredFolder) {
    Context context(&heard_, manager_.get(), products_.PatchUrl(),
                    {"Games/Tarnwick", InstallFolder() + "/../x", InstallFolder()});
    manager_->Start();
    ASSERT_TRUE(manager_->AddInstallContext(&context));
    ASSERT_TRUE(heard_.WaitFor("OnClientInstallComplete tarnwick")) << heard_.All();
    // The relative folder and the one that climbs were refused with the form again.
    const std::string all = heard_.All();
    EXPECT_NE(all.find("form error 0 "), std::string::npos) << all;
    EXPECT_NE(all.find("form error 1 "), std::string::npos) << all;
    EXPECT_EQ(BuildInstall::CompareFolder(InstallFolder(), files_), "");
    EXPECT_FALSE(std::filesystem::exists(agent_.root().str() + "/Games/x"));

    auto resource = manager_->FindGameResource("tarnwick");
    ASSERT_TRUE(resource);
    ASSERT_TRUE(Agent::testing::Await([&] {
        auto h = resource->GetGameData()->Lock();
        return h.GetGameInfo().installed && h.GetGameInfo().FindGameBinary() != nullptr;
    }));
    {
        auto h = resource->GetGameData()->Lock();
        EXPECT_EQ(h.GetGameInfo().install_dir, InstallFolder());
        EXPECT_EQ(h.GetGameInfo().FindGameBinary()->relative_path, "Tarnwick.exe");
    }
    // The version check answers from the install.
    const json token = AskAgent("GET", "/agent", "");
    ASSERT_TRUE(token.contains("authorization")) << token.dump();
    const std::string auth = token["authorization"];
    const json started = AskAgent("POST", "/version", R"({"uid":"tarnwick"})", auth);
    ASSERT_EQ(started.value("response_uri", ""), "/operation/version/tarnwick");
    const json version = AskAgent("GET", "/operation/version/tarnwick", "", auth);
    EXPECT_EQ(version.value("state", 0), 1004);
    EXPECT_TRUE(version.value("playable", false)) << version.dump();
    manager_->RemoveInstallContext(&context);
}

TEST_F(StandinRealInstall, AKilledAgentGoesOnWithoutFetchingWhatItStored) {
    // Slow enough that the kill lands mid-install even when this machine is so
    // loaded that the Agent falls seconds behind the bytes it was sent: the
    // large request holding most files takes about 20 s at this rate, and the
    // faults are cleared once the Agent is killed.
    platform_server::Fault slow;
    slow.kind = platform_server::FaultKind::Throttle;
    slow.pathPattern = "/tpr/tarnwick/data/*";
    slow.rate = 128u << 10;
    products_.server->AddFault(slow);
    Context context(&heard_, manager_.get(), products_.PatchUrl(), {InstallFolder()});
    manager_->Start();
    ASSERT_TRUE(manager_->AddInstallContext(&context));
    ASSERT_TRUE(heard_.WaitFor("OnProgress tarnwick 1001")) << heard_.All();
    std::set<std::string> whole;
    ASSERT_TRUE(Agent::testing::Await([&] { return (whole = WholeFiles()).size() >= 5; },
                                      std::chrono::seconds(60)));
    agent_.Kill();  // SIGKILL in the middle of the install
    whole = WholeFiles();
    ASSERT_LT(whole.size(), files_.size() - 2) << "the install ended before the kill";
    products_.server->WaitForRequests(products_.server->RequestCount(), std::chrono::seconds(10));
    const size_t before = products_.server->Log().size();
    products_.server->ClearFaults();

    ASSERT_TRUE(heard_.WaitFor("OnClientInstallComplete tarnwick")) << heard_.All();
    EXPECT_EQ(agent_.Starts().size(), 2u);  // the client started the Agent again
    EXPECT_EQ(BuildInstall::CompareFolder(InstallFolder(), files_), "");
    const auto log = products_.server->Log();
    const std::vector<platform_server::LogEntry> after(log.begin() + before, log.end());
    const std::set<std::string> again =
        korvalen_testing::FetchedPaths(after, build_, "tpr/tarnwick");
    EXPECT_FALSE(again.empty());
    for (const std::string& path : whole) EXPECT_EQ(again.count(path), 0u) << path;
    manager_->RemoveInstallContext(&context);
}

}  // namespace

namespace {

// The whole product as files under nginx: the tables over HTTPS, the CDN over
// HTTP, each file's objects fetched by range.
class NginxRealInstall : public RealInstallBase {};

TEST_F(NginxRealInstall, InstallsTheWholeProductFromFiles) {
    if (!korvalen_testing::NginxServer::Available()) GTEST_SKIP() << "no nginx";
    const std::string root = agent_.root().str();
    const platform::testing::TestIdentity tls =
        korvalen_testing::MakeServerIdentity(agent_.ca(), root);
    const korvalen_testing::NginxServer::Tls identity{tls.cert_path, tls.key_path};
    korvalen_testing::NginxServer nginx(root + "/www", root + "/nginx", true, &identity);
    make_build::Options options;
    options.input = root + "/input";
    options.output = root + "/www";
    options.cdnPath = "tpr/tarnwick";
    options.eSpec = "b:{64K*=z}";
    options.cdnHosts = {"127.0.0.1:" + std::to_string(nginx.Port())};
    options.servedTables = true;
    InstallTree::Write(options.input, files_);
    std::string error;
    ASSERT_TRUE(make_build::MakeBuild(options, &build_, &error)) << error;

    Context context(&heard_, manager_.get(), nginx.TlsBaseUrl() + "/patch", {InstallFolder()});
    manager_->Start();
    ASSERT_TRUE(manager_->AddInstallContext(&context));
    ASSERT_TRUE(heard_.WaitFor("OnClientInstallComplete tarnwick")) << heard_.All();
    EXPECT_EQ(BuildInstall::CompareFolder(InstallFolder(), files_), "");

    bool tables = false, ranges = false;
    for (const auto& r : nginx.Requests()) {
        if (r.path == "/tarnwick/versions") tables = r.scheme == "https" && r.status == 200;
        if (r.path.rfind("/tpr/tarnwick/data/", 0) == 0 && r.status == 206 &&
            r.range.rfind("bytes=", 0) == 0)
            ranges = true;
    }
    EXPECT_TRUE(tables);
    EXPECT_TRUE(ranges);
    manager_->RemoveInstallContext(&context);
}

}  // namespace
