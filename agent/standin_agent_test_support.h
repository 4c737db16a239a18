#pragma once

// Test support: a machine root with a trust store and signers, the stand-in
// Agent (the build's Agent.exe) installed where the client looks for it,
// signed or not, started as a real second process, and what it recorded.
// Only tests include this header.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/transport.h"
#include "core/log/log.h"
#include "core/log/sinks.h"
#include "core/process/code_signature.h"
#include "platform/code_signature.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/test_ca.h"
#include "platform/test_root.h"

namespace Agent::testing {

namespace fs = std::filesystem;

enum class Signer { kMaker, kOther, kNone };

// Waits for a condition that another process brings about, looking again
// every few milliseconds; false when `limit` passed first.
template <typename Condition>
bool Await(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class StandinAgent {
public:
    explicit StandinAgent(const std::string& name)
        : root_(name),
          ca_(platform::testing::MakeTestCa(root_.str(), "ca")),
          maker_(MakeSigner("maker", Korvalen::Process::kExpectedSignerOrganization)),
          other_(MakeSigner("other", "Somebody Else Ltd.")) {
        platform::testing::TrustTestCa(ca_, "ca");
    }
    ~StandinAgent() { KillAll(); }

    const platform::ScopedTestRoot& root() const { return root_; }
    // The test CA of the root's trust store (for servers of the test, too).
    const platform::testing::TestIdentity& ca() const { return ca_; }
    // Where the client finds Agent.exe: the common program-data folder.
    std::string DefaultFolder() const {
        return platform::KnownFolderPath(platform::KnownFolder::ProgramData) + "/Tarnwick/Agent";
    }

    // Copies the build's Agent.exe into `folder` (DefaultFolder when empty)
    // with its settings, signed as asked. Answers its path.
    std::string Install(const nlohmann::json& settings, Signer signer = Signer::kMaker,
                        std::string folder = "") {
        if (folder.empty()) folder = DefaultFolder();
        fs::create_directories(folder);
        const std::string path = folder + "/Agent.exe";
        // A copy that still runs keeps its file; the new one takes the name.
        fs::remove(path);
        fs::copy_file(BuiltAgent(), path, fs::copy_options::overwrite_existing);
        std::ofstream(folder + "/standin.json") << settings.dump();
        Sign(path, signer);
        folders_.push_back(folder);
        return path;
    }

    // Signs the executable with the maker's or another organisation's
    // certificate of this root's test CA (kNone leaves it unsigned).
    void Sign(const std::string& path, Signer signer) {
        const platform::testing::TestIdentity* id = signer == Signer::kMaker   ? &maker_
                                                    : signer == Signer::kOther ? &other_
                                                                               : nullptr;
        if (!id) return;
        std::string error;
        EXPECT_EQ(platform::SignFile(path, id->cert_path, id->key_path, "", nullptr, &error), 0u)
            << error;
    }

    // Starts the installed Agent.exe of `folder` and waits for its port file.
    // Answers the port.
    int Start(std::string folder = "", std::vector<std::string> args = {"--locale=enUS"}) {
        if (folder.empty()) folder = DefaultFolder();
        fs::remove(folder + "/Agent.dat");
        platform::SpawnOptions o;
        o.arguments = args;
        platform::ChildProcess child;
        EXPECT_EQ(platform::SpawnProcess(folder + "/Agent.exe", o, &child), 0u);
        children_.push_back(child);
        int port = 0;
        EXPECT_TRUE(Await([&] { return (port = PortOf(folder)) > 0; })) << "no port file";
        return port;
    }

    // The port in the folder's port file, 0 while there is none.
    static int PortOf(const std::string& folder) {
        std::ifstream in(folder + "/Agent.dat");
        int port = 0;
        return in >> port ? port : 0;
    }

    // Changes the settings of the running Agent of `folder` ("POST
    // /standin/settings"); answers the reply's status, 0 when none came within
    // `timeoutMs`. The Agent has taken the settings once it recorded the request.
    int PostSettings(const nlohmann::json& settings,
                     uint32_t timeoutMs = Transport::kDefaultTimeoutMs,
                     std::string folder = "") const {
        if (folder.empty()) folder = DefaultFolder();
        const std::string body = settings.dump();
        Transport::Request r;
        r.method = "POST";
        r.path = "/standin/settings";
        r.host = "127.0.0.1";
        r.port = static_cast<uint16_t>(PortOf(folder));
        r.body = body.data();
        r.bodyLength = static_cast<uint32_t>(body.size());
        r.timeoutMs = timeoutMs;
        Transport::Response resp;
        return Transport::Send(r, resp) == 1 ? resp.status : 0;
    }

    // The requests the Agent of `folder` recorded, one JSON object each.
    std::vector<nlohmann::json> Requests(std::string folder = "") const {
        if (folder.empty()) folder = DefaultFolder();
        std::vector<nlohmann::json> out;
        std::ifstream in(folder + "/standin-requests.log");
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    // How the Agent of `folder` was started, one record {pid, args} per start.
    std::vector<nlohmann::json> Starts(std::string folder = "") const {
        if (folder.empty()) folder = DefaultFolder();
        std::vector<nlohmann::json> out;
        std::ifstream in(folder + "/standin-started.log");
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    // Kills (SIGKILL) every Agent started from `folder` that still runs and
    // waits until each is gone. An Agent that ended earlier (killed before, or
    // ended on its own) may have left its pid to another test's process: only
    // a process of this root is killed.
    void Kill(std::string folder = "") {
        if (folder.empty()) folder = DefaultFolder();
        for (const nlohmann::json& s : Starts(folder)) {
            const pid_t pid = s.at("pid").get<pid_t>();
            if (platform::KillProcessOfRoot(pid, root_.str()) || IsChild(pid)) Reap(pid);
        }
        fs::remove(folder + "/Agent.dat");
    }

    // Kills every Agent of the folders: those that recorded their start, then
    // any other process of this root that runs one of the folders' Agents.
    // An Agent that a launcher started just before may not have recorded its
    // start yet, and left running it would outlive the test and hold the test
    // runner's output pipe open.
    void KillAll() {
        for (const std::string& f : folders_) Kill(f);
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = static_cast<pid_t>(std::stol(name));
            const fs::path exe = entry.path() / "exe";
            bool agent = false;
            for (const std::string& f : folders_) {
                std::error_code same;
                agent = agent || fs::equivalent(exe, f + "/Agent.exe", same);
            }
            if (agent && platform::KillProcessOfRoot(pid, root_.str())) Reap(pid);
        }
    }

private:
    platform::testing::TestIdentity MakeSigner(const std::string& name, const std::string& org) {
        platform::testing::CertOptions o;
        o.organization = org;
        return platform::testing::MakeTestSigner(ca_, root_.str(), name, o);
    }

    static std::string BuiltAgent() {
        const char* dir = std::getenv("KORVALEN_TEST_BINARY_DIR");
        return std::string(dir ? dir : ".") + "/bin/Agent.exe";
    }

    bool IsChild(pid_t pid) const {
        for (const platform::ChildProcess& c : children_)
            if (c.pid == pid) return true;
        return false;
    }

    // Children of the test are reaped here; others (started by the client's
    // launcher) by the core's background reaper. Either way the pid leaves.
    void Reap(pid_t pid) {
        for (platform::ChildProcess& c : children_) {
            if (c.pid == pid) {
                uint32_t code = 0;
                platform::WaitForProcess(&c, -1, &code);
                c.pid = 0;
                return;
            }
        }
        Await([pid] {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text;
            std::getline(stat, text);
            const size_t close = text.rfind(')');
            return text.empty() ||
                   (close != std::string::npos && text.compare(close + 2, 1, "Z") == 0);
        });
    }

    platform::ScopedTestRoot root_;
    platform::testing::TestIdentity ca_;
    platform::testing::TestIdentity maker_;
    platform::testing::TestIdentity other_;
    std::vector<std::string> folders_;
    std::vector<platform::ChildProcess> children_;
};

}  // namespace Agent::testing
