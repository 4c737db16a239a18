// Writing 10,000 files of 16 KiB into a trie directory container and
// hard-linking them into an install folder, against writing the same files
// directly with plain write calls, in one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vesk/src/trie_directory_container.h"

namespace {

constexpr uint32_t kFiles = 10000;
constexpr uint32_t kSize = 16 * 1024;

std::string Root() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/trie_bench_" + std::to_string(::getpid());
}

void KeyOf(uint32_t n, uint8_t* key) {
    std::memset(key, 0, 16);
    const uint64_t h = n * 0x9E3779B97F4A7C15ull;
    std::memcpy(key, &h, 8);
    std::memcpy(key + 8, &n, 4);
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each side starts from an empty folder with the previous side's files
// removed and written back, so that neither pays for the other's.
void Clean() {
    std::filesystem::remove_all(Root());
    ::sync();
}

// Seconds for the files through the container and their links, or -1.
double WriteAndLink(const std::vector<char>& data) {
    Clean();
    const auto start = std::chrono::steady_clock::now();
    vskTrieDirectory* c = nullptr;
    vskTrieDirectoryOpenParams params;
    if (vskTrieDirectoryOpen(&c, (Root() + "/storage").c_str(), 0, &params) != vskResult_Success)
        return -1;
    bool ok = true;
    for (uint32_t n = 0; n < kFiles && ok; ++n) {
        uint8_t key[16];
        KeyOf(n, key);
        char target[64];
        std::snprintf(target, sizeof target, "/install/d%02u/file%05u.dat", n % 64, n);
        ok = c->index.ReserveKey(key, kSize, 0) == vskResult_Success &&
             vskTrieDirectoryWrite(c, key, 0, data.data(), kSize, false) == vskResult_Success &&
             vskTrieDirectoryCreateHardLink(c, key, (Root() + target).c_str()) == vskResult_Success;
    }
    vskTrieDirectoryClose(c);
    return ok ? SecondsSince(start) : -1;
}

// Seconds for the same files written straight into their folders, or -1.
double PlainFiles(const std::vector<char>& data) {
    Clean();
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t d = 0; d < 64; ++d)
        std::filesystem::create_directories(Root() + "/install/d" + (d < 10 ? "0" : "") +
                                            std::to_string(d));
    for (uint32_t n = 0; n < kFiles; ++n) {
        char target[64];
        std::snprintf(target, sizeof target, "/install/d%02u/file%05u.dat", n % 64, n);
        int fd = ::open((Root() + target).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return -1;
        const bool written = ::write(fd, data.data(), kSize) == static_cast<ssize_t>(kSize);
        ::close(fd);
        if (!written) return -1;
    }
    return SecondsSince(start);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Summary {
    double ratio = 0, lowest = 0, highest = 0, trieRate = 0, plainRate = 0;
    size_t pairs = 0;
} g_summary;

// Pairs whose order alternates; each gives the ratio of the two rates
// (container / plain), and the median and range over the pairs are reported,
// so that a slow moment on a shared machine moves one pair, not the figure.
void BM_TrieDirectoryAgainstPlainFiles(benchmark::State& state) {
    const size_t pairs = static_cast<size_t>(state.range(0));
    std::vector<char> data(kSize, 'x');
    for (auto _ : state) {
        std::vector<double> ratios, trieRates, plainRates;
        for (size_t i = 0; i < pairs; ++i) {
            double trie, plain;
            if (i % 2 == 0) {
                plain = PlainFiles(data);
                trie = WriteAndLink(data);
            } else {
                trie = WriteAndLink(data);
                plain = PlainFiles(data);
            }
            if (trie <= 0 || plain <= 0) {
                state.SkipWithError(trie <= 0 ? "store failed" : "write failed");
                return;
            }
            trieRates.push_back(kFiles / trie);
            plainRates.push_back(kFiles / plain);
            ratios.push_back(plain / trie);
            std::fprintf(
                stderr, "pair %zu (%s first): trie directory %.3f s, plain files %.3f s, %.2fx\n",
                i + 1, i % 2 == 0 ? "plain files" : "trie directory", trie, plain, plain / trie);
        }
        g_summary.ratio = Median(ratios);
        g_summary.lowest = *std::min_element(ratios.begin(), ratios.end());
        g_summary.highest = *std::max_element(ratios.begin(), ratios.end());
        g_summary.trieRate = Median(trieRates);
        g_summary.plainRate = Median(plainRates);
        g_summary.pairs = pairs;
        state.counters["trie_files_per_second"] = g_summary.trieRate;
        state.counters["plain_files_per_second"] = g_summary.plainRate;
        state.counters["ratio"] = g_summary.ratio;
        state.counters["ratio_min"] = g_summary.lowest;
        state.counters["ratio_max"] = g_summary.highest;
    }
}

BENCHMARK(BM_TrieDirectoryAgainstPlainFiles)
    ->Arg(7)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (g_summary.pairs > 0)
        std::printf(
            "trie directory / plain files, median of %zu pairs: %.0f / %.0f files/s = %.2fx "
            "(range %.2f-%.2f, target >= 0.80x)\n",
            g_summary.pairs, g_summary.trieRate, g_summary.plainRate, g_summary.ratio,
            g_summary.lowest, g_summary.highest);
    benchmark::Shutdown();
    std::filesystem::remove_all(Root());
    return 0;
}
