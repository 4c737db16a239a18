// The cost of installing through the Agent: a fresh install of a 200 MiB
// game-like build (tests/support/install_tree.h, made by make-build and
// served by the platform server on loopback: the tables over HTTPS, the CDN
// over HTTP) by the stand-in Agent's real install, driven through the Agent
// client as the setup program drives it (the Agent started by the client,
// the install form answered, progress polled until the end), against, on the
// same tree in the same run, the same build update run in this process
// (tools/agent/product_install.h, what the Agent runs). Each run starts from
// an empty install folder and storage. Counters: MiB/s of the installed
// bytes and seconds.
//
// KORVALEN_AGENT_INSTALL_BENCH_MIB sets the size of the tree (default 200); it
// lives under TMPDIR and is removed at the end.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/agent_manager.h"
#include "core/process/code_signature.h"
#include "platform/code_signature.h"
#include "platform/known_folders.h"
#include "platform/test_root.h"
#include "tests/e2e/e2e_product.h"
#include "tools/agent/product_install.h"

namespace {

namespace fs = std::filesystem;
using korvalen_testing::InstallTree;

// The client's end of the install: completion and the form's answers.
class Client : public Agent::AgentListener, public Agent::InstallContext {
public:
    Client(std::string patchUrl, std::string folder)
        : patchUrl_(std::move(patchUrl)), folder_(std::move(folder)) {}
    void SetManager(Agent::AgentManager* manager) { manager_ = manager; }
    bool WaitDone(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return done_; });
    }

    void OnClientInstallComplete(const std::string&, const std::string&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        cv_.notify_all();
    }
    const std::string& GetUid() override { return uid_; }
    const std::string& GetPatchUrl() override { return patchUrl_; }
    const std::string& GetProduct() override { return uid_; }
    const std::string& GetInstructionA() override { return empty_; }
    const std::string& GetInstructionB() override { return empty_; }
    uint32_t GetInstallType() override { return Agent::INSTALL_TYPE_TORRENT; }
    void OnAdded() override {}
    void OnInstallFormRequest(const Agent::Scoped<Agent::InstallForm>&) override {
        Agent::ParsedData answers;
        answers.value = {{"game_dir", folder_}, {"finalized", true}};
        manager_->ApplyInstallAnswers(uid_, answers);
    }
    void OnInstallPending() override {}
    void OnInstallStarted() override {}

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    Agent::AgentManager* manager_ = nullptr;
    std::string uid_ = "tarnwick", patchUrl_, folder_, empty_;
};

struct Fixture {
    Fixture()
        : root("agent_install_bench"),
          ca(platform::testing::MakeTestCa(root.str(), "ca")),
          products(root.str(), ca) {
        const std::string store = platform::KnownFolderPath(platform::KnownFolder::TrustStore);
        fs::create_directories(store);
        fs::copy_file(ca.cert_path, store + "/ca.pem");
        files = InstallTree::BuildA(
            InstallTree::MiBFromEnvironment("KORVALEN_AGENT_INSTALL_BENCH_MIB", 200) << 20);
        bytes = InstallTree::TotalBytes(files);
        make_build::Build build;
        std::string error;
        if (!products.Make("tarnwick", files, root.str() + "/input", &build, &error))
            std::fprintf(stderr, "agent_install_bench: %s\n", error.c_str());
        fs::remove_all(root.str() + "/input");

        platform::testing::CertOptions o;
        o.organization = Korvalen::Process::kExpectedSignerOrganization;
        auto maker = platform::testing::MakeTestSigner(ca, root.str(), "maker", o);
        agentFolder =
            platform::KnownFolderPath(platform::KnownFolder::ProgramData) + "/Tarnwick/Agent";
        fs::create_directories(agentFolder);
        const fs::path self = fs::read_symlink("/proc/self/exe");
        fs::copy_file(self.parent_path().parent_path() / "bin/Agent.exe",
                      agentFolder + "/Agent.exe");
        std::string signError;
        platform::SignFile(agentFolder + "/Agent.exe", maker.cert_path, maker.key_path, "", nullptr,
                           &signError);
        std::ofstream(agentFolder + "/standin.json") << R"({"port": 0, "real_install": true})";
    }
    // An empty install folder and storage, and no record of an earlier install.
    void Clean() {
        fs::remove_all(Folder());
        fs::remove_all(root.str() + "/storage");
        fs::remove_all(agentFolder + "/standin-data");
        fs::remove(agentFolder + "/standin-installs.json");
    }
    std::string Folder() const { return root.str() + "/install"; }

    platform::ScopedTestRoot root;
    platform::testing::TestIdentity ca;
    korvalen_testing::ProductServer products;
    InstallTree::Files files;
    uint64_t bytes = 0;
    std::string agentFolder;
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

void Report(benchmark::State& state, uint64_t bytes, double seconds) {
    state.SetIterationTime(seconds);
    state.counters["MiB/s"] = benchmark::Counter(double(bytes) / (1 << 20) / seconds);
    state.counters["seconds"] = seconds;
}

void BM_InstallThroughTheAgent(benchmark::State& state) {
    Fixture& f = TheFixture();
    for (auto _ : state) {
        f.Clean();
        Client client(f.products.PatchUrl(), f.Folder());
        const std::string hint = f.root.str() + "/Tarnwick-Setup.exe";
        Agent::Scoped<Agent::AgentServer> server = Agent::MakeScoped<Agent::AgentServer>(
            new Agent::AgentLauncher("enUS", hint.c_str(), "enUS", "s1", "default"),
            Transport::MODE_CURL);
        auto manager = std::make_unique<Agent::AgentManagerImpl>(server.get());
        client.SetManager(manager.get());
        manager->AddListener(&client);
        manager->Start();
        const auto start = std::chrono::steady_clock::now();
        manager->AddInstallContext(&client);
        const bool done = client.WaitDone(std::chrono::seconds(1800));
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        manager->RemoveInstallContext(&client);
        manager->Stop();  // also ends the Agent
        if (!done) {
            state.SkipWithError("the install did not end");
            break;
        }
        Report(state, f.bytes, seconds);
    }
}

void BM_SameBuildUpdateInProcess(benchmark::State& state) {
    Fixture& f = TheFixture();
    for (auto _ : state) {
        f.Clean();
        const auto start = std::chrono::steady_clock::now();
        standin::ProductJob job;
        job.product = "tarnwick";
        job.patchUrl = f.products.PatchUrl();
        job.installFolder = f.Folder();
        job.storageFolder = f.root.str() + "/storage";
        standin::ProductInstall install(job);
        while (!install.Status().finished)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (install.Status().error != 0) {
            state.SkipWithError(install.Status().errorText.c_str());
            break;
        }
        Report(state, f.bytes, seconds);
    }
}

}  // namespace

BENCHMARK(BM_InstallThroughTheAgent)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(BM_SameBuildUpdateInProcess)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK_MAIN();
