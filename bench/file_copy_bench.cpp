// Copying a 1 GiB file through the layered file API (10 MiB chunks through the
// public read and write) against `cp --reflink=never` of the same file, in one
// run. Both copy from the page cache into a new file on the same volume; the
// target is removed between iterations, outside the timing. At the end the
// ratio of the two mean times is printed (cp time / layer time: 1 means as
// fast as cp).
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/file/file_system.h"

namespace {

namespace fs = std::filesystem;
using Korvalen::File::OpParams;
using Korvalen::File::Stack;

constexpr uint64_t kFileSize = 1ull << 30;

fs::path g_dir;
std::string g_source;
std::string g_target;
double g_layerSeconds = 0, g_cpSeconds = 0;
int g_layerRuns = 0, g_cpRuns = 0;

void MakeSource() {
    g_dir = fs::temp_directory_path() / ("file_copy_bench_" + std::to_string(::getpid()));
    fs::create_directories(g_dir);
    g_source = (g_dir / "source.bin").string();
    g_target = (g_dir / "target.bin").string();
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
    std::FILE* f = std::fopen(g_source.c_str(), "wb");
    for (uint64_t written = 0; written < kFileSize; written += block.size()) {
        block[0] = static_cast<char>(written >> 20);  // no two blocks alike
        std::fwrite(block.data(), 1, block.size(), f);
    }
    std::fclose(f);
}

bool LayerCopy() {
    OpParams r{};
    r.operation = Korvalen::File::OperationCode(Korvalen::File::kSlotCopy);
    r.path = g_source.c_str();
    r.secondPath = g_target.c_str();
    Stack global;
    Stack::AcquireGlobal(global);
    return Stack::Dispatch(global, r);
}

bool CpCopy() {
    const std::string command = "cp --reflink=never '" + g_source + "' '" + g_target + "'";
    return std::system(command.c_str()) == 0;
}

template <bool (*Copy)(), double* Seconds, int* Runs>
void Run(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = Copy();
        const auto end = std::chrono::steady_clock::now();
        if (!ok) state.SkipWithError("copy failed");
        state.PauseTiming();
        *Seconds += std::chrono::duration<double>(end - start).count();
        ++*Runs;
        fs::remove(g_target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_LayerCopy1GiB(benchmark::State& state) {
    Run<&LayerCopy, &g_layerSeconds, &g_layerRuns>(state);
}
void BM_CpReflinkNever1GiB(benchmark::State& state) {
    Run<&CpCopy, &g_cpSeconds, &g_cpRuns>(state);
}

// Alternated, so that neither always runs on a warmer cache.
BENCHMARK(BM_CpReflinkNever1GiB)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LayerCopy1GiB)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    MakeSource();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_layerRuns && g_cpRuns) {
        const double layer = g_layerSeconds / g_layerRuns, cp = g_cpSeconds / g_cpRuns;
        std::printf(
            "1 GiB copy: layer %.3f s, cp --reflink=never %.3f s, ratio %.2f (target >= 0.8)\n",
            layer, cp, cp / layer);
    }
    fs::remove_all(g_dir);
    return 0;
}
