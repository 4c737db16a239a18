// Compacting a container of about 1 GiB in which half the keys (of mixed
// sizes, 4 KiB to 1 MiB) were deleted, against `cp` of a file holding the
// live bytes, in one run: bytes moved per second of the compaction over the
// live bytes per second of cp (target >= 0.5), and the peak memory.
//
// Two forms, each in pairs whose order alternates (a fresh container for each
// pair), reporting the median ratio and its range. Cold: each side starts
// with its files on disk and out of the page cache and its time runs until
// what it wrote is on disk, so neither pays for the other's write-back.
// Cached: both start with their files synced but still in the page cache (as
// just written) and end when their writes are in the cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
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
        owner = std::make_unique<vskDynamicContainer>(nullptr);
        owner->storage = storage;
        index = &owner->index;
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
        owner.reset();
        vsk::DynamicStorage::Destroy(storage);
    }
    vsk::DynamicStorage* storage;
    std::unique_ptr<vskDynamicContainer> owner;
    vskContainerIndex* index = nullptr;
    vskResult result;
};

long PeakKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Every regular file of the folder (or the file) on disk, and out of the
// page cache when `drop`; false when one could not be synced.
bool Sync(const std::string& path, bool drop) {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(path)) {
        for (const auto& entry : std::filesystem::directory_iterator(path))
            if (entry.is_regular_file()) files.push_back(entry.path());
    } else {
        files.push_back(path);
    }
    bool ok = true;
    for (const auto& file : files) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        ok = ::fdatasync(fd) == 0 && ok;
        if (drop) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
    return ok;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A container of about 1 GiB with half its keys deleted: the live bytes, or
// 0 on failure.
uint64_t MakeHalfEmptyContainer(const std::string& dir, std::mt19937& random) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    Container c(dir);
    if (c.result != vskResult_Success) return 0;
    std::vector<uint8_t> bytes(1 << 20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    uint64_t total = 480, live = 0;
    std::vector<std::pair<uint32_t, uint32_t>> keys;
    for (uint32_t n = 0; total < G - (2u << 20); ++n) {
        const uint32_t size = SizeOf(random) + 30;
        uint8_t key[16];
        KeyOf(n, key);
        vskSpan span{};
        if (c.index->ReserveKey(key, size, &span) != vskResult_Success || span.offset >= G) break;
        vskWriteReconstructionHeader(bytes.data(), key, span.offset, size, 0);
        if (c.storage->Write(bytes.data(), span.offset, size) != vskResult_Success ||
            c.index->UpdateResidency(key, vskSpan{0, size, 0}, true) != vskResult_Success)
            return 0;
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
    return c.index->FlushTables() == vskResult_Success ? live : 0;
}

struct Side {
    double seconds = 0;
    uint64_t bytes = 0;
    double Rate() const { return seconds > 0 ? bytes / seconds : 0; }
};

Side Compact(const std::string& dir, bool cold, vskCompactionProgress* progress) {
    Container c(dir);
    vskCompactor compactor(c.owner.get());
    const auto start = std::chrono::steady_clock::now();
    if (compactor.Start(vskCompactionOptions{}, nullptr, nullptr) != vskResult_Success) return {};
    *progress = compactor.Finish();
    if (progress->result != 0 || c.index->FlushTables() != vskResult_Success ||
        (cold && !Sync(dir, true)))
        return {};
    return {SecondsSince(start), progress->bytesMoved};
}

Side Copy(const std::string& source, const std::string& target, uint64_t bytes, bool cold) {
    std::filesystem::remove(target);
    const auto start = std::chrono::steady_clock::now();
    const std::string command = "cp '" + source + "' '" + target + "'";
    if (std::system(command.c_str()) != 0 || (cold && !Sync(target, true))) return {};
    return {SecondsSince(start), bytes};
}

void BM_CompactHalfEmptyContainer(benchmark::State& state) {
    const std::string root = Root();
    const std::string dir = root + "/c";
    const std::string source = root + "/live", target = root + "/copy";
    const size_t pairs = static_cast<size_t>(state.range(0));
    const bool cold = state.range(1) != 0;
    std::mt19937 random(31337);
    std::vector<double> ratios;
    Side compacted, copied;
    vskCompactionProgress progress;
    uint64_t live = 0;
    long peakBefore = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < pairs; ++i) {
            live = MakeHalfEmptyContainer(dir, random);
            if (live == 0) {
                state.SkipWithError("could not build the container");
                break;
            }
            {
                // The reference copies a file of the live bytes.
                const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                std::vector<uint8_t> block(1 << 20, 0x5A);
                for (uint64_t left = live; left > 0;) {
                    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
                    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) break;
                    left -= n;
                }
                ::close(fd);
            }
            if (!Sync(dir, cold) || !Sync(source, cold)) {
                state.SkipWithError("sync failed");
                break;
            }
            if (i == 0) peakBefore = PeakKiB();
            if (i % 2 == 0) {
                copied = Copy(source, target, live, cold);
                if (!cold) Sync(target, false);
                compacted = Compact(dir, cold, &progress);
            } else {
                compacted = Compact(dir, cold, &progress);
                if (!cold) Sync(dir, false);
                copied = Copy(source, target, live, cold);
            }
            if (compacted.Rate() == 0 || copied.Rate() == 0) {
                state.SkipWithError("a side failed");
                break;
            }
            ratios.push_back(compacted.Rate() / copied.Rate());
            std::printf(
                "pair %zu (%s first): compaction %.0f MB moved in %.2f s = %.0f MB/s, cp %.0f MB "
                "in "
                "%.2f s = %.0f MB/s, ratio %.2f\n",
                i, i % 2 == 0 ? "cp" : "compaction", compacted.bytes / 1e6, compacted.seconds,
                compacted.Rate() / 1e6, copied.bytes / 1e6, copied.seconds, copied.Rate() / 1e6,
                ratios.back());
        }
    }
    std::filesystem::remove_all(root);
    if (ratios.empty()) return;
    std::sort(ratios.begin(), ratios.end());
    state.counters["ratio_median"] = ratios[ratios.size() / 2];
    state.counters["ratio_min"] = ratios.front();
    state.counters["ratio_max"] = ratios.back();
    state.counters["live_MB"] = live / 1e6;
    state.counters["moved_MB"] = progress.bytesMoved / 1e6;
    state.counters["freed_MB"] = progress.bytesFreed / 1e6;
    state.counters["peak_MiB"] = PeakKiB() / 1024.0;
    state.counters["peak_before_MiB"] = peakBefore / 1024.0;
}

}  // namespace

BENCHMARK(BM_CompactHalfEmptyContainer)
    ->ArgNames({"pairs", "cold"})
    ->Args({5, 1})
    ->Args({5, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
