// The cost of the whole setup flow: a fresh install of a 200 MiB game-like
// client build (tests/support/install_tree.h) by the setup program itself,
// started headless in a demo root of its own against the stand-ins on
// loopback (tests/e2e/setup_harness.h: the self-update check, the Agent
// extracted, started and updated, the client installed through the stand-in
// Agent's real install and started), against, on the same tree in the same
// run, a direct build update of it in this process (tools/agent/
// product_install.h, what the Agent runs) into an empty folder and storage.
// Counters: the seconds of each, the installed MiB/s of each, and
// "flow_over_direct", the flow's time over the direct update's.
//
// KORVALEN_SETUP_FLOW_BENCH_MIB sets the size of the client's files (default
// 200); the demo root lives under TMPDIR (input, CDN tree, storage and the
// two installs: about five times the size) and is removed at the end.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/e2e/setup_harness.h"
#include "tools/agent/product_install.h"

namespace {

namespace fs = std::filesystem;
using korvalen_testing::InstallTree;

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_WholeSetupFlowAgainstADirectBuildUpdate(benchmark::State& state) {
    // The built programs lie beside this benchmark's folder.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    ::setenv("KORVALEN_TEST_BINARY_DIR", self.parent_path().parent_path().c_str(), 1);
    const InstallTree::Files files = InstallTree::BuildA(
        InstallTree::MiBFromEnvironment("KORVALEN_SETUP_FLOW_BENCH_MIB", 200) << 20);
    const double mib = double(InstallTree::TotalBytes(files)) / (1 << 20);
    // Only the two installs are timed (manual time): not the making of the
    // products before them.
    for (auto _ : state) {
        auto demo = std::make_unique<korvalen_testing::DemoRoot>("setup_flow_bench");
        demo->MakeProducts(true, {}, &files);

        const auto flowStart = std::chrono::steady_clock::now();
        const korvalen_testing::RunResult run = demo->RunSetupWith(
            {}, {"KORVALEN_WINDOW=headless"}, nullptr, std::chrono::seconds(3600));
        const double flow = SecondsSince(flowStart);
        demo->StopAgents();
        if (run.timedOut || run.exitCode != 0) {
            state.SkipWithError(("the setup program ended with " + std::to_string(run.exitCode) +
                                 ":\n" + run.Tail())
                                    .c_str());
            break;
        }

        standin::ProductJob job;
        job.product = "qpa";
        job.patchUrl = demo->Server().PatchUrl();
        job.installFolder = demo->Root() + "/direct/install";
        job.storageFolder = demo->Root() + "/direct/storage";
        const auto directStart = std::chrono::steady_clock::now();
        standin::ProductInstall install(job);
        while (!install.Status().finished)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double direct = SecondsSince(directStart);
        if (install.Status().error != 0) {
            state.SkipWithError(install.Status().errorText.c_str());
            break;
        }
        state.SetIterationTime(flow);
        state.counters["flow_seconds"] = flow;
        state.counters["direct_seconds"] = direct;
        state.counters["flow_MiB/s"] = mib / flow;
        state.counters["direct_MiB/s"] = mib / direct;
        state.counters["flow_over_direct"] = flow / direct;
    }
}

}  // namespace

BENCHMARK(BM_WholeSetupFlowAgainstADirectBuildUpdate)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_MAIN();
