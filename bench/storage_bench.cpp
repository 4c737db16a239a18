// Reserving and writing 100,000 keys of 4 KiB to 1 MiB (a size mix) through
// the container index and the dynamic storage, against writing the same bytes
// sequentially to one plain file, in one run; and lookups of 1,000,000 keys.
//
// Each side's time runs until its data is on disk, and its pages are dropped
// from the cache before the other side starts: otherwise the second writer of
// a run pays for the write-back of the first one's dirty pages, and the
// figure says more about the order than about the storage. The two run in
// pairs whose order alternates; the median ratio and its range are reported.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

// Ends one writer's run: every file it wrote in the folder is on disk and
// out of the page cache, so the next writer starts from the same state
// (no dirty pages of the other side to write back, no full cache to reclaim).
// Returns false when a file could not be synced.
bool SyncAndDrop(const std::string& dir) {
    bool ok = true;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        ok = ::fdatasync(fd) == 0 && ok;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
    return ok;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Run {
    double seconds = 0;
    double reserveSeconds = 0;
    uint64_t bytes = 0;
    const char* error = nullptr;
};

// Binds a new container, reserves the keys in one batch, writes each key's
// reconstruction header and data, flushes the index tables and syncs.
Run WriteThroughStorage(const std::string& dir, uint32_t keys, std::vector<uint8_t>& data) {
    Run run;
    std::filesystem::remove_all(dir);
    const auto start = std::chrono::steady_clock::now();
    {
        Container c(dir, 64 * G);
        if (c.result != vskResult_Success) return {0, 0, 0, "bind failed"};
        Batch batch{keys, 0, {}};
        batch.spans.resize(keys);
        const auto reserveStart = std::chrono::steady_clock::now();
        if (c.index->ReserveBatch(keys, NextKey, TakeSpan, &batch) != vskResult_Success)
            return {0, 0, 0, "reservation failed"};
        run.reserveSeconds = SecondsSince(reserveStart);
        for (uint32_t n = 0; n < keys; ++n) {
            const vskSpan& s = batch.spans[n];
            uint8_t key[16];
            KeyOf(n, key);
            vskWriteReconstructionHeader(data.data(), key, s.offset, s.size, 0);
            if (c.storage->Write(data.data(), s.offset, s.size) != vskResult_Success)
                return {0, 0, 0, "write failed"};
            run.bytes += s.size;
        }
        if (c.index->FlushTables() != vskResult_Success) return {0, 0, 0, "flush failed"};
    }
    if (!SyncAndDrop(dir)) return {0, 0, 0, "sync failed"};
    run.seconds = SecondsSince(start);
    std::filesystem::remove_all(dir);
    return run;
}

// The same bytes (each key's data and its 30-byte header) one after another
// into one plain file, then synced.
Run WritePlainFile(const std::string& dir, uint32_t keys, const std::vector<uint8_t>& data) {
    Run run;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/plain";
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return {0, 0, 0, "open failed"};
    for (uint32_t n = 0; n < keys; ++n) {
        const uint32_t size = SizeOf(n) + 30;
        if (::pwrite(fd, data.data(), size, static_cast<off_t>(run.bytes)) !=
            static_cast<ssize_t>(size)) {
            ::close(fd);
            return {0, 0, 0, "write failed"};
        }
        run.bytes += size;
    }
    ::close(fd);
    if (!SyncAndDrop(dir)) return {0, 0, 0, "sync failed"};
    run.seconds = SecondsSince(start);
    std::filesystem::remove_all(dir);
    return run;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct PairSummary {
    double ratio = 0, lowest = 0, highest = 0, storageRate = 0, plainRate = 0;
    size_t pairs = 0;
} g_summary;

// Pairs of runs, the order alternating (plain first, then storage first), each
// side ending with its data on disk and its pages dropped before the other
// starts: the ratio of each pair is storage rate / plain rate, and the median
// and range over the pairs are what is reported.
void BM_StorageAgainstPlainFile(benchmark::State& state) {
    const uint32_t keys = static_cast<uint32_t>(state.range(0));
    const size_t pairs = static_cast<size_t>(state.range(1));
    std::vector<uint8_t> data(30 + (1 << 20), 0x5a);
    for (auto _ : state) {
        std::vector<double> ratios, storageRates, plainRates, reserves;
        for (size_t i = 0; i < pairs; ++i) {
            Run storage, plain;
            if (i % 2 == 0) {
                plain = WritePlainFile(Root() + "/plain", keys, data);
                storage = WriteThroughStorage(Root() + "/c", keys, data);
            } else {
                storage = WriteThroughStorage(Root() + "/c", keys, data);
                plain = WritePlainFile(Root() + "/plain", keys, data);
            }
            if (storage.error || plain.error) {
                state.SkipWithError(storage.error ? storage.error : plain.error);
                return;
            }
            const double s = static_cast<double>(storage.bytes) / storage.seconds;
            const double p = static_cast<double>(plain.bytes) / plain.seconds;
            storageRates.push_back(s);
            plainRates.push_back(p);
            ratios.push_back(s / p);
            std::fprintf(stderr, "pair %zu (%s first): storage %.3f s, plain file %.3f s, %.2fx\n",
                         i + 1, i % 2 == 0 ? "plain file" : "storage", storage.seconds,
                         plain.seconds, s / p);
            reserves.push_back(storage.reserveSeconds);
        }
        g_summary.ratio = Median(ratios);
        g_summary.lowest = *std::min_element(ratios.begin(), ratios.end());
        g_summary.highest = *std::max_element(ratios.begin(), ratios.end());
        g_summary.storageRate = Median(storageRates);
        g_summary.plainRate = Median(plainRates);
        g_summary.pairs = pairs;
        state.counters["storage_MBps"] = g_summary.storageRate / 1e6;
        state.counters["plain_MBps"] = g_summary.plainRate / 1e6;
        state.counters["ratio"] = g_summary.ratio;
        state.counters["ratio_min"] = g_summary.lowest;
        state.counters["ratio_max"] = g_summary.highest;
        state.counters["reserve_seconds"] = Median(reserves);
    }
    std::filesystem::remove_all(Root());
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

BENCHMARK(BM_StorageAgainstPlainFile)
    ->Args({100000, 7})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_IndexLookups);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (g_summary.pairs > 0)
        std::printf(
            "storage / plain file, synced, median of %zu pairs: %.1f / %.1f MB/s = %.2fx "
            "(range %.2f-%.2f, target >= 0.70x)\n",
            g_summary.pairs, g_summary.storageRate / 1e6, g_summary.plainRate / 1e6,
            g_summary.ratio, g_summary.lowest, g_summary.highest);
    benchmark::Shutdown();
    std::filesystem::remove_all(Root());
    return 0;
}
