// Request/response round trips per second between the Agent transport and the
// stand-in Agent (a second process), over HTTP and over the named pipe, with
// and without the check that the peer runs a signed Agent (over HTTP once per
// kept-alive connection, and once per request when each request asks for a
// new connection); the reference is
// curl's command line (one process per request) on the same HTTP endpoint.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "agent/transport.h"
#include "bench/standin_agent_bench_support.h"

namespace {

using bench_support::Standin;

Standin& Agent() {
    static Standin s;
    return s;
}

void RoundTrips(benchmark::State& state, uint32_t mode, bool verifyPeer,
                bool newConnections = false) {
    Standin& a = Agent();
    const std::string body(256, 'b');
    Transport::Request r;
    for (auto _ : state) {
        a.Fill(r, "POST", "/standin/echo", mode);
        r.verifyPeer = verifyPeer;
        if (newConnections) r.headers["Connection"] = "close";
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
// Every request on a new connection: each one pays for the peer check.
void BM_HttpPeerCheckedNewConnections(benchmark::State& s) {
    RoundTrips(s, Transport::MODE_CURL, true, true);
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
BENCHMARK(BM_HttpPeerCheckedNewConnections)->UseRealTime();
BENCHMARK(BM_Pipe)->UseRealTime();
BENCHMARK(BM_PipePeerChecked)->UseRealTime();
BENCHMARK(BM_CurlCommandLine)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
