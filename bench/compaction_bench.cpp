// Compacting a container of about 1 GiB in which half the keys (of mixed
// sizes, 4 KiB to 1 MiB) were deleted, against `cp` of a file holding the
// live bytes, in one run: bytes moved per second of the compaction over the
// live bytes per second of cp (target >= 0.5), and the peak memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vesk/src/dynamic/container_index.h"
#include "vesk/src/dynamic_storage.h"
#include "vesk/src/maintenance/compactor.h"
#include "vesk/src/segment_headers.h"

namespace {

constexpr uint64_t G = uint64_t{1} << 30;

std::string Root() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/compaction_bench_" +
           std::to_string(::getpid());
}

void KeyOf(uint32_t n, uint8_t* key) {
    std::memset(key, 0, 16);
    const uint64_t h = n * 0x9E3779B97F4A7C15ull;
    std::memcpy(key, &h, 8);
    std::memcpy(key + 8, &n, 4);
}

// 70% 4-64 KiB, 25% 64-256 KiB, 5% 256 KiB-1 MiB.
uint32_t SizeOf(std::mt19937& random) {
    const uint32_t r = random() % 100;
    if (r < 70) return 4096 + random() % (60 * 1024);
    if (r < 95) return 65536 + random() % (192 * 1024);
    return 262144 + random() % (768 * 1024);
}

struct Container {
    explicit Container(const std::string& dir) {
        vsk::DynamicStorage::Params p;
        p.dataDirectory = dir.c_str();
        p.openFileLimit = 64;
        storage = vsk::DynamicStorage::Create(p);
        index = std::make_unique<vskContainerIndex>(nullptr, nullptr);
        vskContainerIndex::BindParams b;
        b.directory = dir.c_str();
        b.openMode = 5;
        b.maxContainerSize = 2 * G;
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

long PeakKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_CompactHalfEmptyContainer(benchmark::State& state) {
    const std::string root = Root();
    const std::string dir = root + "/c";
    std::filesystem::create_directories(dir);
    std::mt19937 random(31337);
    uint64_t live = 0;
    {
        Container c(dir);
        if (c.result != vskResult_Success) {
            state.SkipWithError("bind failed");
            return;
        }
        std::vector<uint8_t> bytes(1 << 20);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
        uint64_t total = 480;
        std::vector<std::pair<uint32_t, uint32_t>> keys;
        for (uint32_t n = 0; total < G - (2u << 20); ++n) {
            const uint32_t size = SizeOf(random) + 30;
            uint8_t key[16];
            KeyOf(n, key);
            vskSpan span{};
            if (c.index->ReserveKey(key, size, &span) != vskResult_Success) break;
            if (span.offset >= G) break;
            vskWriteReconstructionHeader(bytes.data(), key, span.offset, size, 0);
            if (c.storage->Write(bytes.data(), span.offset, size) != vskResult_Success ||
                c.index->UpdateResidency(key, vskSpan{0, size, 0}, true) != vskResult_Success) {
                state.SkipWithError("write failed");
                return;
            }
            total += size;
            keys.push_back({n, size});
        }
        for (auto [n, size] : keys) {
            if (random() % 2) {
                live += size;
                continue;
            }
            uint8_t key[16];
            KeyOf(n, key);
            c.index->DeleteKey(key, 0, nullptr);
        }
        c.index->FlushTables();
    }
    // The reference: cp of a file of the live bytes, written just before (as
    // the archive was), so both read from the page cache.
    const std::string source = root + "/live", target = root + "/copy";
    {
        const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<uint8_t> block(1 << 20, 0x5A);
        for (uint64_t left = live; left > 0;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
            if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) break;
            left -= n;
        }
        ::close(fd);
    }
    double cpSeconds = 0, compactSeconds = 0;
    vskCompactionProgress progress;
    const long peakBefore = PeakKiB();
    for (auto _ : state) {
        const auto cpStart = std::chrono::steady_clock::now();
        const std::string command = "cp '" + source + "' '" + target + "'";
        if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
        cpSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - cpStart).count();

        Container c(dir);
        vskCompactionContainer container{c.index.get(), c.storage, nullptr};
        vskCompactor compactor(container);
        const auto start = std::chrono::steady_clock::now();
        if (compactor.Start(vskCompactionOptions{}, nullptr, nullptr) != vskResult_Success)
            state.SkipWithError("start failed");
        progress = compactor.Finish();
        compactSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (progress.result != 0) state.SkipWithError("compaction failed");
    }
    const double movedRate = progress.bytesMoved / compactSeconds / 1e6;
    const double cpRate = live / cpSeconds / 1e6;
    state.counters["live_MB"] = live / 1e6;
    state.counters["moved_MB"] = progress.bytesMoved / 1e6;
    state.counters["freed_MB"] = progress.bytesFreed / 1e6;
    state.counters["moved_MB_per_s"] = movedRate;
    state.counters["cp_MB_per_s"] = cpRate;
    state.counters["ratio"] = movedRate / cpRate;
    state.counters["peak_MiB"] = PeakKiB() / 1024.0;
    state.counters["peak_before_MiB"] = peakBefore / 1024.0;
    std::filesystem::remove_all(root);
}

}  // namespace

BENCHMARK(BM_CompactHalfEmptyContainer)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
