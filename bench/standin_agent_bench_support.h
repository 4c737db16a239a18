#pragma once

// Benchmark support: one stand-in Agent (the build's Agent.exe, signed with a
// CA made at run time) in a machine root of its own, started for the run.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agent/pipe_name.h"
#include "agent/transport.h"
#include "core/process/code_signature.h"
#include "platform/code_signature.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/test_ca.h"
#include "platform/test_root.h"

namespace bench_support {

namespace fs = std::filesystem;

// One signed stand-in Agent for the whole run.
struct Standin {
    platform::ScopedTestRoot root{"agent_transport_bench"};
    platform::ChildProcess child;
    std::string path;  // the Agent's executable
    uint16_t port = 0;
    std::string token;

    Standin() {
        const std::string store = platform::KnownFolderPath(platform::KnownFolder::TrustStore);
        fs::create_directories(store);
        auto ca = platform::testing::MakeTestCa(root.str(), "ca");
        fs::copy_file(ca.cert_path, store + "/ca.pem");
        platform::testing::CertOptions o;
        o.organization = Korvalen::Process::kExpectedSignerOrganization;
        auto maker = platform::testing::MakeTestSigner(ca, root.str(), "maker", o);

        const fs::path self = fs::read_symlink("/proc/self/exe");
        const std::string folder =
            platform::KnownFolderPath(platform::KnownFolder::ProgramData) + "/Tarnwick/Agent";
        fs::create_directories(folder);
        path = folder + "/Agent.exe";
        fs::copy_file(self.parent_path().parent_path() / "bin/Agent.exe", path);
        std::string error;
        platform::SignFile(path, maker.cert_path, maker.key_path, "", nullptr, &error);
        std::ofstream(folder + "/standin.json") << R"({"port": 0})";
        platform::SpawnOptions so;
        platform::SpawnProcess(path, so, &child);
        for (int i = 0; i < 2000 && port == 0; ++i) {
            std::ifstream in(folder + "/Agent.dat");
            int p = 0;
            if (in >> p)
                port = static_cast<uint16_t>(p);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        Transport::Request r;
        Fill(r, "GET", "/agent", Transport::MODE_CURL);
        Transport::Response resp;
        Transport::Send(r, resp);
        const std::string body(reinterpret_cast<const char*>(resp.body.Data()), resp.body.Size());
        const size_t at = body.find("\"authorization\": \"");
        if (at != std::string::npos) token = body.substr(at + 18, 32);
    }
    ~Standin() {
        platform::TerminateProcess(child, true);
        uint32_t code;
        platform::WaitForProcess(&child, -1, &code);
    }
    void Fill(Transport::Request& r, const char* method, const char* path, uint32_t mode) {
        r.Reset();
        r.method = method;
        r.path = path;
        r.host = "127.0.0.1";
        r.port = port;
        if (!token.empty()) r.headers["Authorization"] = token;
        r.pipeName = Agent::MakePipeName(this->path.c_str(), port, true);
        r.pipeNameAlt = Agent::MakePipeName(this->path.c_str(), 0, false);
        r.mode = mode;
    }
};

}  // namespace bench_support
