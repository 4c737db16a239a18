// Copying a 1 GiB file through the layered file API (10 MiB chunks through the
// public read and write) against `cp --reflink=never` of the same file, in one
// run. Both copy from the page cache into a new file on the same volume.
//
// The source is flushed to disk before the first copy, so that no copy pays
// its write-back; one warm-up pair is discarded; then the two copies run in
// pairs whose order alternates (cp first, then the layer first), and each
// pair gives one ratio, cp time / layer time (1 means as fast as cp). The
// figure is the median of the paired ratios, with their range, so that a
// slow moment on a shared machine moves one pair and not the result. The
// target is removed and the volume synced between copies, outside the timing.
//
// The two files live in a folder under TMPDIR (/tmp by default).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
constexpr int kPairs = 8;

fs::path g_dir;
std::string g_source;
std::string g_target;
std::vector<double> g_ratios, g_cpSeconds, g_layerSeconds;

// Writes the source and waits until it is on disk.
bool MakeSource() {
    g_dir = fs::temp_directory_path() / ("file_copy_bench_" + std::to_string(::getpid()));
    fs::create_directories(g_dir);
    g_source = (g_dir / "source.bin").string();
    g_target = (g_dir / "target.bin").string();
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
    const int fd = ::open(g_source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    for (uint64_t written = 0; ok && written < kFileSize; written += block.size()) {
        block[0] = static_cast<char>(written >> 20);  // no two blocks alike
        ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    }
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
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

// Seconds of one copy; the target is removed and the volume synced afterwards,
// so that the next copy starts with no write-back pending. Negative on failure.
double TimedCopy(bool (*copy)()) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = copy();
    const auto end = std::chrono::steady_clock::now();
    fs::remove(g_target);
    const int fd = ::open(g_dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
    return ok ? std::chrono::duration<double>(end - start).count() : -1;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One iteration is one pair; the reported time is the layer's.
void BM_LayerCopyVersusCp1GiB(benchmark::State& state) {
    TimedCopy(&CpCopy);  // warm-up pair, discarded
    TimedCopy(&LayerCopy);
    bool cpFirst = true;
    for (auto _ : state) {
        double cp = 0, layer = 0;
        if (cpFirst) {
            cp = TimedCopy(&CpCopy);
            layer = TimedCopy(&LayerCopy);
        } else {
            layer = TimedCopy(&LayerCopy);
            cp = TimedCopy(&CpCopy);
        }
        cpFirst = !cpFirst;
        if (cp <= 0 || layer <= 0) {
            state.SkipWithError("copy failed");
            break;
        }
        state.SetIterationTime(layer);
        g_ratios.push_back(cp / layer);
        g_cpSeconds.push_back(cp);
        g_layerSeconds.push_back(layer);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
    if (!g_ratios.empty()) state.counters["cp_over_layer_median"] = Median(g_ratios);
}

BENCHMARK(BM_LayerCopyVersusCp1GiB)
    ->Iterations(kPairs)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!MakeSource()) {
        std::fprintf(stderr, "cannot write the 1 GiB source under %s\n", g_dir.c_str());
        fs::remove_all(g_dir);
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_ratios.empty()) {
        const auto [low, high] = std::minmax_element(g_ratios.begin(), g_ratios.end());
        std::printf(
            "1 GiB copy: cp time / layer time, median of %zu alternated pairs %.2f (pairs %.2f to "
            "%.2f; target >= 0.8)\n",
            g_ratios.size(), Median(g_ratios), *low, *high);
        std::printf("  cp: median %.3f s, best %.3f s; layer: median %.3f s, best %.3f s\n",
                    Median(g_cpSeconds), *std::min_element(g_cpSeconds.begin(), g_cpSeconds.end()),
                    Median(g_layerSeconds),
                    *std::min_element(g_layerSeconds.begin(), g_layerSeconds.end()));
    }
    fs::remove_all(g_dir);
    return 0;
}
