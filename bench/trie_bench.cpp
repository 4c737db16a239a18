// Writing 10,000 files of 16 KiB into a trie directory container and
// hard-linking them into an install folder, against writing the same files
// directly with plain write calls, in one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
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

std::map<std::string, double> g_rates;

void BM_TrieDirectoryWriteAndLink(benchmark::State& state) {
    std::vector<char> data(kSize, 'x');
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(Root());
        ::sync();
        state.ResumeTiming();
        vskTrieDirectory* c = nullptr;
        vskTrieDirectoryOpenParams params;
        if (vskTrieDirectoryOpen(&c, (Root() + "/storage").c_str(), 0, &params) !=
            vskResult_Success) {
            state.SkipWithError("open failed");
            return;
        }
        for (uint32_t n = 0; n < kFiles; ++n) {
            uint8_t key[16];
            KeyOf(n, key);
            char target[64];
            std::snprintf(target, sizeof target, "/install/d%02u/file%05u.dat", n % 64, n);
            if (c->index.ReserveKey(key, kSize, 0) != vskResult_Success ||
                vskTrieDirectoryWrite(c, key, 0, data.data(), kSize, false) != vskResult_Success ||
                vskTrieDirectoryCreateHardLink(c, key, (Root() + target).c_str()) !=
                    vskResult_Success) {
                state.SkipWithError("store failed");
                break;
            }
        }
        vskTrieDirectoryClose(c);
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_PlainFiles(benchmark::State& state) {
    std::vector<char> data(kSize, 'x');
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(Root());
        ::sync();
        state.ResumeTiming();
        for (uint32_t d = 0; d < 64; ++d)
            std::filesystem::create_directories(Root() + "/install/d" + (d < 10 ? "0" : "") +
                                                std::to_string(d));
        for (uint32_t n = 0; n < kFiles; ++n) {
            char target[64];
            std::snprintf(target, sizeof target, "/install/d%02u/file%05u.dat", n % 64, n);
            int fd =
                ::open((Root() + target).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, data.data(), kSize) != static_cast<ssize_t>(kSize)) {
                state.SkipWithError("write failed");
                break;
            }
            ::close(fd);
        }
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) g_rates[run.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

BENCHMARK(BM_PlainFiles)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrieDirectoryWriteAndLink)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double trie = g_rates["BM_TrieDirectoryWriteAndLink/iterations:3/real_time"];
    const double plain = g_rates["BM_PlainFiles/iterations:3/real_time"];
    if (trie > 0 && plain > 0)
        std::printf("trie directory / plain files: %.0f / %.0f files/s = %.2fx (target >= 0.80x)\n",
                    trie, plain, trie / plain);
    benchmark::Shutdown();
    std::filesystem::remove_all(Root());
    return 0;
}
