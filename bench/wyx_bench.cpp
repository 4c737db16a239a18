// Random 64 KiB reads at queue depth 32 from a 1 GiB file through wyx,
// against the same reads by a pool of 32 threads calling pread, in one run;
// and the processor time an idle wyx instance costs over 10 seconds.
//
// Both sides read the same offsets into 32 buffers of their own that are
// reused from read to read and never touched otherwise. The pool's threads
// are started once and wait between runs, as the wyx instance and its worker
// do. For each back end and mode, one warm-up pair is discarded; then the two
// run in pairs whose order alternates, and each pair gives one ratio, pool
// time / wyx time (1 means as fast as the pool). The figure is the median of
// the paired ratios, with their range, so that a slow moment on a shared
// machine moves one pair and not the result. Buffered reads come from the page
// cache (the file is read whole first); unbuffered ones from the disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/completion_port.h"
#include "wyx/src/wyx.h"

namespace {

constexpr uint64_t kFileSize = 1ull << 30;
constexpr uint32_t kReadSize = 64 * 1024;
constexpr uint32_t kDepth = 32;
constexpr int kPairs = 9;
// Reads per timed run: 1 GiB from the page cache, 256 MiB from the disk.
constexpr uint32_t kReadsBuffered = 16384;
constexpr uint32_t kReadsUnbuffered = 4096;

const std::string& BenchFile() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string p = std::string(dir && *dir ? dir : "/tmp") + "/wyx_bench_1gib.dat";
        int fd = ::open(p.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd >= 0 && static_cast<uint64_t>(::lseek(fd, 0, SEEK_END)) != kFileSize) {
            std::vector<char> chunk(1 << 20);
            for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
            for (uint64_t off = 0; off < kFileSize; off += chunk.size())
                if (::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(off)) < 0) break;
            ::fsync(fd);
        }
        if (fd >= 0) ::close(fd);
        return p;
    }();
    return path;
}

// Reads the file once so that buffered runs find it in the page cache.
void WarmPageCache() {
    int fd = ::open(BenchFile().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<char> chunk(1 << 20);
    while (::read(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
}

std::vector<uint64_t> Offsets(uint32_t count, uint32_t seed) {
    std::mt19937_64 random(seed);
    std::vector<uint64_t> out(count);
    for (uint64_t& o : out) o = (random() % (kFileSize / kReadSize)) * kReadSize;
    return out;
}

char* Aligned(char* p) {
    return p + (4096 - reinterpret_cast<uintptr_t>(p) % 4096) % 4096;
}

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The reads are chained the way the storage library drives wyx: each
// completion callback, on the worker, collects its request and issues the
// next read into the same buffer, keeping 32 reads in flight.
struct ReadChain {
    wyxInstance* instance = nullptr;
    wyxFileHandle file = wyxInvalidFileHandle;
    const std::vector<uint64_t>* offsets = nullptr;
    uint32_t count = 0;
    std::atomic<uint32_t> next{0};
    std::atomic<uint32_t> done{0};
    std::atomic<bool> failed{false};
    std::atomic<uint32_t> finished{0};
};

struct ReadSlot {
    ReadChain* chain;
    std::vector<char> buffer;
};

void IssueNext(ReadSlot* slot);

void OnRead(void* userData, wyxInstance* instance, wyxRequestId id) {
    auto* slot = static_cast<ReadSlot*>(userData);
    uint32_t bytes = 0;
    if (wyxWait(instance, id, &bytes) != wyxError_Success) slot->chain->failed = true;
    IssueNext(slot);
    uint32_t finished = slot->chain->done.fetch_add(1) + 1;
    if (finished == slot->chain->count) platform::SignalFlag(&slot->chain->finished);
}

void IssueNext(ReadSlot* slot) {
    ReadChain* chain = slot->chain;
    const uint32_t i = chain->next.fetch_add(1);
    if (i >= chain->count) return;
    if (!wyxReadAsync(chain->instance, &chain->file, Aligned(slot->buffer.data()),
                      (*chain->offsets)[i], kReadSize, OnRead, slot))
        chain->failed = true;
}

// One wyx instance of a back end and mode, kept for all the runs.
class WyxReader {
public:
    WyxReader(bool threads, bool unbuffered) {
        platform::SetCompletionBackend(threads ? platform::CompletionBackend::Threads
                                               : platform::CompletionBackend::Automatic);
        wyxInstanceParams params;
        params.buffered = !unbuffered;
        chain_.instance = wyxCreate(&params, nullptr);
        platform::SetCompletionBackend(platform::CompletionBackend::Automatic);
        if (chain_.instance &&
            wyxOpenFile(chain_.instance, &chain_.file, BenchFile().c_str(), 2) != wyxError_Success)
            chain_.file = wyxInvalidFileHandle;
        slots_.resize(kDepth);
        for (ReadSlot& slot : slots_) slot = {&chain_, std::vector<char>(kReadSize + 4096)};
    }
    ~WyxReader() {
        wyxCloseFile(chain_.file);
        wyxDestroy(chain_.instance);
    }
    bool ok() const { return chain_.file != wyxInvalidFileHandle; }

    // Seconds for the reads, or -1 when one failed.
    double Run(const std::vector<uint64_t>& offsets) {
        chain_.offsets = &offsets;
        chain_.count = static_cast<uint32_t>(offsets.size());
        chain_.next = 0;
        chain_.done = 0;
        chain_.finished = 0;
        const auto start = std::chrono::steady_clock::now();
        for (ReadSlot& slot : slots_) IssueNext(&slot);
        platform::WaitForFlag(&chain_.finished);
        const double seconds = Seconds(start);
        return chain_.failed ? -1 : seconds;
    }

private:
    ReadChain chain_;
    std::vector<ReadSlot> slots_;
};

// 32 threads that each read with pread until the run's offsets are used up.
class PreadPool {
public:
    explicit PreadPool(bool unbuffered) {
        fd_ = ::open(BenchFile().c_str(), O_RDONLY | O_CLOEXEC | (unbuffered ? O_DIRECT : 0));
        for (uint32_t t = 0; t < kDepth; ++t) threads_.emplace_back([this] { Work(); });
    }
    ~PreadPool() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        start_.notify_all();
        for (std::thread& t : threads_) t.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    double Run(const std::vector<uint64_t>& offsets) {
        std::unique_lock<std::mutex> hold(lock_);
        offsets_ = &offsets;
        next_ = 0;
        idle_ = 0;
        failed_ = false;
        const auto start = std::chrono::steady_clock::now();
        ++generation_;
        start_.notify_all();
        finished_.wait(hold, [this] { return idle_ == kDepth; });
        const double seconds = Seconds(start);
        return failed_ ? -1 : seconds;
    }

private:
    void Work() {
        std::vector<char> buffer(kReadSize + 4096);
        uint64_t seen = 0;
        for (;;) {
            const std::vector<uint64_t>* offsets;
            {
                std::unique_lock<std::mutex> hold(lock_);
                start_.wait(hold, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) return;
                seen = generation_;
                offsets = offsets_;
            }
            bool failed = false;
            for (size_t i; (i = next_.fetch_add(1)) < offsets->size();)
                if (::pread(fd_, Aligned(buffer.data()), kReadSize,
                            static_cast<off_t>((*offsets)[i])) != kReadSize)
                    failed = true;
            std::lock_guard<std::mutex> hold(lock_);
            failed_ = failed_ || failed;
            if (++idle_ == kDepth) finished_.notify_one();
        }
    }

    int fd_ = -1;
    std::vector<std::thread> threads_;
    std::mutex lock_;
    std::condition_variable start_, finished_;
    bool stopping_ = false;
    uint64_t generation_ = 0;
    const std::vector<uint64_t>* offsets_ = nullptr;
    std::atomic<size_t> next_{0};
    uint32_t idle_ = 0;
    bool failed_ = false;
};

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct PairResult {
    std::string name;
    std::vector<double> ratios, poolSeconds, wyxSeconds, poolCpu, wyxCpu;
    uint32_t reads = 0;
};
std::vector<PairResult> g_results;

// One iteration is one pair; the reported time is wyx's.
void BM_WyxVersusPreadPool(benchmark::State& state) {
    const bool threads = state.range(0) != 0;
    const bool unbuffered = state.range(1) != 0;
    if (!unbuffered) WarmPageCache();
    WyxReader wyx(threads, unbuffered);
    PreadPool pool(unbuffered);
    if (!wyx.ok() || !pool.ok()) {
        state.SkipWithError("cannot open the benchmark file");
        return;
    }
    PairResult result;
    result.name = std::string(unbuffered ? "unbuffered (disk)" : "buffered (page cache)") + ", " +
                  (threads ? "thread" : "io_uring") + " back end";
    result.reads = unbuffered ? kReadsUnbuffered : kReadsBuffered;
    std::vector<uint64_t> offsets = Offsets(result.reads, 1);
    // The warm-up pair reads other offsets and is discarded.
    std::vector<uint64_t> warmUp = Offsets(result.reads, 2);
    pool.Run(warmUp);
    wyx.Run(warmUp);
    bool poolFirst = true;
    uint32_t seed = 3;
    for (auto _ : state) {
        double p, w, pc, wc;
        auto timePool = [&] {
            const double before = ProcessCpuSeconds();
            p = pool.Run(offsets);
            pc = ProcessCpuSeconds() - before;
        };
        auto timeWyx = [&] {
            const double before = ProcessCpuSeconds();
            w = wyx.Run(offsets);
            wc = ProcessCpuSeconds() - before;
        };
        if (poolFirst) {
            timePool();
            timeWyx();
        } else {
            timeWyx();
            timePool();
        }
        poolFirst = !poolFirst;
        if (p <= 0 || w <= 0) {
            state.SkipWithError("a read failed");
            break;
        }
        state.SetIterationTime(w);
        result.ratios.push_back(p / w);
        result.poolSeconds.push_back(p);
        result.wyxSeconds.push_back(w);
        result.poolCpu.push_back(pc);
        result.wyxCpu.push_back(wc);
        // Disk reads of the next pair go to offsets neither side has read
        // yet, so that the disk's own cache favours neither.
        if (unbuffered) offsets = Offsets(result.reads, seed++);
    }
    state.SetBytesProcessed(int64_t{state.iterations()} * result.reads * kReadSize);
    if (!result.ratios.empty()) state.counters["pool_over_wyx_median"] = Median(result.ratios);
    g_results.push_back(std::move(result));
}

void BM_WyxIdleCpu(benchmark::State& state) {
    for (auto _ : state) {
        wyxInstanceParams params;
        wyxInstance* instance = wyxCreate(&params, nullptr);
        const double before = ProcessCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double used = ProcessCpuSeconds() - before;
        wyxDestroy(instance);
        // Percent of one core over the 10 s (target: under 0.1).
        state.counters["idle_cpu_percent_of_core"] = used / 10.0 * 100.0;
    }
}

BENCHMARK(BM_WyxVersusPreadPool)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"thread_backend", "unbuffered"})
    ->Iterations(kPairs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WyxIdleCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (const PairResult& r : g_results) {
        if (r.ratios.empty()) continue;
        const auto [low, high] = std::minmax_element(r.ratios.begin(), r.ratios.end());
        const double bytes = double{kReadSize} * r.reads;
        std::printf(
            "%s: pool time / wyx time, median of %zu alternated pairs %.2f (pairs %.2f to %.2f; "
            "target >= 1.00); pool %.1f GB/s, wyx %.1f GB/s; processor time per GB read: "
            "pool %.0f ms, wyx %.0f ms (medians)\n",
            r.name.c_str(), r.ratios.size(), Median(r.ratios), *low, *high,
            bytes / Median(r.poolSeconds) / 1e9, bytes / Median(r.wyxSeconds) / 1e9,
            Median(r.poolCpu) * 1e3 / (bytes / 1e9), Median(r.wyxCpu) * 1e3 / (bytes / 1e9));
    }
    benchmark::Shutdown();
    return 0;
}
