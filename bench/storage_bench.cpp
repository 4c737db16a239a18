// Reserving and writing 100,000 keys of 4 KiB to 1 MiB (a size mix) through
// the container index and the dynamic storage, against writing the same bytes
// sequentially to one plain file, in one run; and lookups of 1,000,000 keys.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vesk/src/segment_headers.h"

namespace {

constexpr uint64_t G = uint64_t{1} << 30;

std::string Root() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/storage_bench_" + std::to_string(::getpid());
}

void KeyOf(uint32_t n, uint8_t* key) {
    std::memset(key, 0, 16);
    const uint64_t h = n * 0x9E3779B97F4A7C15ull;
    std::memcpy(key, &h, 8);
    std::memcpy(key + 8, &n, 4);
}

// 90% 4 KiB, 9% 64 KiB, 1% 1 MiB.
uint32_t SizeOf(uint32_t n) {
    const uint32_t r = (n * 2654435761u) % 100;
    return r < 90 ? 4096 : (r < 99 ? 65536 : 1 << 20);
}

struct Container {
    explicit Container(const std::string& dir, uint64_t maxSize) {
        vsk::DynamicStorage::Params p;
        p.dataDirectory = dir.c_str();
        p.openFileLimit = 64;
        storage = vsk::DynamicStorage::Create(p);
        index = std::make_unique<vskContainerIndex>(nullptr, nullptr);
        vskContainerIndex::BindParams b;
        b.directory = dir.c_str();
        b.maxContainerSize = maxSize;
        b.segmentWriter = vskWriteSegmentHeaderToStorage;
        b.segmentWriterData = storage;
        uint32_t bound = 0;
        result = index->Bind(b, &bound);
    }
    ~Container() {
        index.reset();
        vsk::DynamicStorage::Destroy(storage);
    }
    vsk::DynamicStorage* storage;
    std::unique_ptr<vskContainerIndex> index;
    vskResult result;
};

struct Batch {
    uint32_t count;
    uint32_t next = 0;
    std::vector<vskSpan> spans;
};
uint8_t NextKey(void* user, uint8_t* key, uint32_t* size) {
    auto* b = static_cast<Batch*>(user);
    if (b->next == b->count) return 0;
    KeyOf(b->next, key);
    *size = SizeOf(b->next);
    ++b->next;
    return 1;
}
void TakeSpan(void* user, const uint8_t* key, const vskBatchResult* r) {
    uint32_t n;
    std::memcpy(&n, key + 8, 4);
    static_cast<Batch*>(user)->spans[n] = r->span;
}

std::map<std::string, double> g_rates;

void BM_ReserveAndWriteThroughStorage(benchmark::State& state) {
    const uint32_t keys = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> data(30 + (1 << 20), 0x5a);
    uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string dir = Root() + "/c";
        std::filesystem::remove_all(dir);
        ::sync();  // no writer starts behind another's dirty pages
        state.ResumeTiming();
        Container c(dir, 64 * G);
        if (c.result != vskResult_Success) {
            state.SkipWithError("bind failed");
            return;
        }
        Batch batch{keys, 0, {}};
        batch.spans.resize(keys);
        const auto reserveStart = std::chrono::steady_clock::now();
        if (c.index->ReserveBatch(keys, NextKey, TakeSpan, &batch) != vskResult_Success) {
            state.SkipWithError("reservation failed");
            return;
        }
        state.counters["reserve_seconds"] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - reserveStart).count();
        for (uint32_t n = 0; n < keys; ++n) {
            const vskSpan& s = batch.spans[n];
            uint8_t key[16];
            KeyOf(n, key);
            vskWriteReconstructionHeader(data.data(), key, s.offset, s.size, 0);
            if (c.storage->Write(data.data(), s.offset, s.size) != vskResult_Success) {
                state.SkipWithError("write failed");
                return;
            }
            bytes += s.size;
        }
        c.index->FlushTables();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    std::filesystem::remove_all(Root());
}

void BM_SequentialPlainFile(benchmark::State& state) {
    const uint32_t keys = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> data(30 + (1 << 20), 0x5a);
    uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::create_directories(Root());
        const std::string path = Root() + "/plain";
        ::sync();
        state.ResumeTiming();
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        uint64_t at = 0;
        for (uint32_t n = 0; n < keys; ++n) {
            const uint32_t size = SizeOf(n) + 30;
            if (::pwrite(fd, data.data(), size, static_cast<off_t>(at)) !=
                static_cast<ssize_t>(size)) {
                state.SkipWithError("write failed");
                break;
            }
            at += size;
            bytes += size;
        }
        ::close(fd);
        state.PauseTiming();
        ::unlink(path.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_IndexLookups(benchmark::State& state) {
    const uint32_t keys = 1000000;
    const std::string dir = Root() + "/lookups";
    std::filesystem::remove_all(dir);
    Container c(dir, 64 * G);
    Batch batch{keys, 0, {}};
    batch.spans.resize(keys);
    // Small keys: the index is what is measured.
    auto next = [](void* user, uint8_t* key, uint32_t* size) -> uint8_t {
        auto* b = static_cast<Batch*>(user);
        if (b->next == b->count) return 0;
        KeyOf(b->next++, key);
        *size = 64;
        return 1;
    };
    if (c.result != vskResult_Success ||
        c.index->ReserveBatch(keys, next, TakeSpan, &batch) != vskResult_Success) {
        state.SkipWithError("setup failed");
        return;
    }
    std::mt19937 random(3);
    uint64_t found = 0;
    for (auto _ : state) {
        uint8_t key[16];
        KeyOf(random() % keys, key);
        vskSpan span{};
        found += c.index->GetKeyMapping(key, 0, &span) == vskResult_Success;
    }
    if (found != static_cast<uint64_t>(state.iterations()))
        state.SkipWithError("a key was missing");
    state.SetItemsProcessed(state.iterations());
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) g_rates[run.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// The plain file runs first: the first writer of a run also pays for the page
// cache's fresh pages.
BENCHMARK(BM_SequentialPlainFile)
    ->Arg(100000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_ReserveAndWriteThroughStorage)
    ->Arg(100000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_IndexLookups);

}  // namespace

// Writes and deletes as many bytes as one run writes, so that neither
// measured writer pays alone for the page cache's first fresh pages.
void WarmUp() {
    std::filesystem::create_directories(Root());
    const std::string path = Root() + "/warmup";
    std::vector<uint8_t> data(30 + (1 << 20), 0x5a);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    uint64_t at = 0;
    for (uint32_t n = 0; n < 100000 && fd >= 0; ++n) {
        const uint32_t size = SizeOf(n) + 30;
        if (::pwrite(fd, data.data(), size, static_cast<off_t>(at)) != static_cast<ssize_t>(size))
            break;
        at += size;
    }
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
}

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    WarmUp();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double storage =
        g_rates["BM_ReserveAndWriteThroughStorage/100000/iterations:1/real_time"];
    const double plain = g_rates["BM_SequentialPlainFile/100000/iterations:1/real_time"];
    if (storage > 0 && plain > 0)
        std::printf("storage / plain file: %.1f / %.1f MB/s = %.2fx (target >= 0.70x)\n",
                    storage / 1e6, plain / 1e6, storage / plain);
    benchmark::Shutdown();
    std::filesystem::remove_all(Root());
    return 0;
}
