// A fresh install of a whole build through the library's build update entry
// point: a 500 MiB game-like tree made by make-build (thousands of files in
// nested folders, a few large and some incompressible ones, empty files and
// files repeating another's content; tests/support/install_tree.h), served
// by the platform server on loopback (two nodes). Each run empties the
// storage and the install folder, creates and initialises an instance and
// runs one build update into the install folder (manifests fetched by the
// update's initialisation, every object fetched, decoded and written as a
// loose file, the duplicates copied at the end). Against, on the same tree
// in the same run: the library fetch of the build fetch benchmark (an
// instance initialised with its manifests made resident, every object
// fetched into the main container by a container batch and read back and
// decoded on four threads, as each is stored or after the fetch), and
// curl's command line fetching the same requests as the install from the
// same server with the same parallelism. Counters: MiB/s of the bytes
// moved and of the installed bytes, seconds, requests, and the peak memory
// (the process's peak resident set, reset before the run; the in-process
// server's buffers included) beside the resident set the run starts from
// (base_MiB: the tree's records and what the heap kept after making the
// build). The first install is checked byte for byte against the tree.
//
// KORVALEN_INSTALL_BENCH_MIB sets the size of the tree (default 500); it
// lives under TMPDIR (about 0.8 GiB of CDN tree, storage and install folder
// at the default size) and is removed at the end.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/build_bench_support.h"
#include "tests/support/build_fetch.h"
#include "tests/support/build_install.h"
#include "tests/support/install_tree.h"

namespace {

namespace fs = std::filesystem;
using korvalen_testing::BuildFetch;
using korvalen_testing::BuildInstall;
using korvalen_testing::InstallTree;

constexpr uint32_t kDecodeThreads = 4;

using korvalen_bench::PeakKiB;
using korvalen_bench::ResetPeak;

double Seconds(std::chrono::steady_clock::time_point from,
               std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

struct Fixture {
    Fixture() : run("build_install_bench") {
        files = InstallTree::BuildA(
            InstallTree::MiBFromEnvironment("KORVALEN_INSTALL_BENCH_MIB", 500) << 20);
        installBytes = InstallTree::TotalBytes(files);
        std::string error;
        if (!run.Make(files, "input", 1, &build, &error)) {
            std::fprintf(stderr, "make-build: %s\n", error.c_str());
            abort();
        }
    }
    void Empty() {
        run.DestroyInstance();
        fs::remove_all(run.StorageFolder());
        fs::remove_all(run.InstallFolder());
    }
    uint64_t BytesMoved(std::vector<platform_server::LogEntry>* log) {
        run.server->WaitForRequests(run.server->RequestCount(), std::chrono::seconds(60));
        *log = run.server->Log();
        uint64_t bytes = 0;
        for (const auto& e : *log) bytes += e.bytesSent;
        return bytes;
    }

    BuildInstall run;
    InstallTree::Files files;
    uint64_t installBytes = 0;
    make_build::Build build;
    std::vector<platform_server::LogEntry> installRequests;  // of the last install, for curl
};

Fixture& Get() {
    static Fixture fixture;
    return fixture;
}

void BM_BuildUpdateInstall(benchmark::State& state) {
    Fixture& f = Get();
    bool verified = false;
    for (auto _ : state) {
        f.Empty();
        f.run.ClearLog();
        const long base = ResetPeak();
        const auto start = std::chrono::steady_clock::now();
        if (f.run.NewInstance(f.build, false) != 0) {
            state.SkipWithError("the instance did not initialise");
            return;
        }
        const auto initialised = std::chrono::steady_clock::now();
        const quonResult r = f.run.Install();
        const auto end = std::chrono::steady_clock::now();
        const long peak = PeakKiB();
        if (r != 0) {
            const std::string why = "the install failed with " + std::to_string(r);
            state.SkipWithError(why.c_str());
            return;
        }
        const uint64_t bytes = f.BytesMoved(&f.installRequests);
        const double total = Seconds(start, end);
        state.SetIterationTime(total);
        state.counters["init_s"] = Seconds(start, initialised);
        state.counters["update_s"] = Seconds(initialised, end);
        state.counters["MiB/s"] = static_cast<double>(bytes) / total / (1 << 20);
        state.counters["installed_MiB/s"] = static_cast<double>(f.installBytes) / total / (1 << 20);
        state.counters["moved_MiB"] = static_cast<double>(bytes) / (1 << 20);
        state.counters["requests"] = static_cast<double>(f.installRequests.size());
        state.counters["files"] = static_cast<double>(f.files.size());
        state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
        state.counters["base_MiB"] = static_cast<double>(base) / 1024.0;
        if (!verified) {
            const std::string problems =
                BuildInstall::CompareFolder(f.run.InstallFolder(), f.files);
            if (!problems.empty()) {
                state.SkipWithError(problems.c_str());
                return;
            }
            verified = true;
        }
    }
    f.Empty();
}

void BM_LibraryFetch(benchmark::State& state) {
    Fixture& f = Get();
    for (auto _ : state) {
        f.Empty();
        f.run.ClearLog();
        const long base = ResetPeak();
        const auto start = std::chrono::steady_clock::now();
        if (f.run.NewInstance(f.build, true) != 0) {
            state.SkipWithError("the instance did not initialise");
            return;
        }
        BuildFetch fetch(f.run.instance, f.build);
        if (state.range(0) != 0) fetch.decodeWhileFetching = kDecodeThreads;
        std::string error;
        bool ok = fetch.Run(&error);
        const auto fetched = std::chrono::steady_clock::now();
        ok = ok && fetch.DecodeAll(kDecodeThreads);
        const auto end = std::chrono::steady_clock::now();
        const long peak = PeakKiB();
        if (!ok) {
            state.SkipWithError(error.empty() ? "decode failed" : error.c_str());
            return;
        }
        std::vector<platform_server::LogEntry> log;
        const uint64_t bytes = f.BytesMoved(&log);
        const double total = Seconds(start, end);
        state.SetIterationTime(total);
        state.counters["fetch_s"] = Seconds(start, fetched);
        state.counters["decode_s"] = Seconds(fetched, end);
        state.counters["MiB/s"] = static_cast<double>(bytes) / total / (1 << 20);
        state.counters["fetch_MiB/s"] =
            static_cast<double>(bytes) / Seconds(start, fetched) / (1 << 20);
        state.counters["moved_MiB"] = static_cast<double>(bytes) / (1 << 20);
        state.counters["requests"] = static_cast<double>(log.size());
        state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
        state.counters["base_MiB"] = static_cast<double>(base) / 1024.0;
    }
    f.Empty();
}

void BM_CurlCommandLine(benchmark::State& state) {
    Fixture& f = Get();
    if (f.installRequests.empty()) {
        state.SkipWithError("no install to repeat");
        return;
    }
    korvalen_bench::CurlReplay(state, *f.run.server, f.installRequests, f.run.Folder("curl.cfg"));
}

}  // namespace

BENCHMARK(BM_BuildUpdateInstall)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
// Arg: 1 decodes each file as soon as the batch reports it stored, 0 decodes
// them all after the fetch (as the build fetch benchmark's two ways).
BENCHMARK(BM_LibraryFetch)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlCommandLine)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
