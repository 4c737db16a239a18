// The Agent manager beside the stand-in Agent (a second process): the CPU
// time of an idle manager connected to an idle Agent over 10 s (target: under
// 0.5% of one core; counter "cpu_percent"), and events per second fanned out
// to a listener (counter "events").
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/agent_manager.h"
#include "bench/process_cpu.h"
#include "bench/standin_agent_bench_support.h"

namespace {

using bench_support::Standin;
using korvalen_bench::ProcessCpuSeconds;

struct Counting : Agent::AgentListener {
    std::atomic<bool> initialized{false};
    std::atomic<uint64_t> progress{0};
    void OnInitialized() override { initialized = true; }
    void OnProgress(const std::string&, const Agent::Scoped<Agent::InstallProgressInfo>&) override {
        ++progress;
    }
};

Standin& Agent() {
    static Standin s;
    return s;
}

Agent::AgentManagerImpl* NewManager(Counting* listener) {
    Agent();
    Agent::Scoped<Agent::AgentServer> server = Agent::MakeScoped<Agent::AgentServer>(
        new Agent::AgentLauncher("", "", "enUS", "", "default"), Transport::MODE_CURL);
    auto* manager = new Agent::AgentManagerImpl(server.get());
    manager->AddListener(listener);
    return manager;
}

void BM_IdleManagerCpu(benchmark::State& state) {
    Counting listener;
    std::unique_ptr<Agent::AgentManagerImpl> manager(NewManager(&listener));
    manager->Start();
    for (int i = 0; i < 2000 && !listener.initialized; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!listener.initialized) {
        state.SkipWithError("the manager did not initialize");
        return;
    }
    double percent = 0;
    for (auto _ : state) {
        const double cpu = ProcessCpuSeconds();
        const auto wall = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
        percent = 100.0 * (ProcessCpuSeconds() - cpu) / seconds;
    }
    state.counters["cpu_percent"] = percent;
}

void BM_EventsToListener(benchmark::State& state) {
    Counting listener;
    std::unique_ptr<Agent::AgentManagerImpl> manager(NewManager(&listener));
    auto progress = Agent::MakeScoped<Agent::InstallProgressInfo>();
    for (auto _ : state) manager->OnProgress("wow", progress, false);
    state.counters["events"] = benchmark::Counter(static_cast<double>(listener.progress.load()),
                                                  benchmark::Counter::kIsRate);
}

BENCHMARK(BM_IdleManagerCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_EventsToListener);

}  // namespace

BENCHMARK_MAIN();
