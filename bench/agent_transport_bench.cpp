// Request/response round trips per second between the Agent transport and the
// stand-in Agent (a second process), over HTTP and over the named pipe, with
// and without the check that the peer runs a signed Agent; the reference is
// curl's command line (one process per request) on the same HTTP endpoint.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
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

namespace {

namespace fs = std::filesystem;

// One signed stand-in Agent for the whole run.
struct Standin {
    platform::ScopedTestRoot root{"agent_transport_bench"};
    platform::ChildProcess child;
    std::string path;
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
        const std::string folder = root.str() + "/Agent";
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

Standin& Agent() {
    static Standin s;
    return s;
}

void RoundTrips(benchmark::State& state, uint32_t mode, bool verifyPeer) {
    Standin& a = Agent();
    const std::string body(256, 'b');
    Transport::Request r;
    for (auto _ : state) {
        a.Fill(r, "POST", "/standin/echo", mode);
        r.verifyPeer = verifyPeer;
        r.body = body.data();
        r.bodyLength = static_cast<uint32_t>(body.size());
        Transport::Response resp;
        if (Transport::Send(r, resp) != 1 || resp.status != 200) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.counters["round_trips"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Http(benchmark::State& s) {
    RoundTrips(s, Transport::MODE_CURL, false);
}
void BM_HttpPeerChecked(benchmark::State& s) {
    RoundTrips(s, Transport::MODE_CURL, true);
}
void BM_Pipe(benchmark::State& s) {
    RoundTrips(s, Transport::MODE_NAMEDPIPE, false);
}
void BM_PipePeerChecked(benchmark::State& s) {
    RoundTrips(s, Transport::MODE_NAMEDPIPE, true);
}

void BM_CurlCommandLine(benchmark::State& state) {
    Standin& a = Agent();
    platform::SpawnOptions o;
    o.arguments = {"-s",
                   "-o",
                   "/dev/null",
                   "-X",
                   "POST",
                   "--data",
                   std::string(256, 'b'),
                   "-H",
                   "Authorization: " + a.token,
                   "http://127.0.0.1:" + std::to_string(a.port) + "/standin/echo"};
    for (auto _ : state) {
        platform::ChildProcess c;
        uint32_t code = 1;
        if (platform::SpawnProcess("/usr/bin/curl", o, &c) != 0 ||
            platform::WaitForProcess(&c, -1, &code) != platform::WaitOutcome::kExited ||
            code != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    state.counters["round_trips"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Http)->UseRealTime();
BENCHMARK(BM_HttpPeerChecked)->UseRealTime();
BENCHMARK(BM_Pipe)->UseRealTime();
BENCHMARK(BM_PipePeerChecked)->UseRealTime();
BENCHMARK(BM_CurlCommandLine)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
