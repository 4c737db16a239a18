// Random 64 KiB reads at queue depth 32 from a 1 GiB file through wyx,
// against the same reads by a pool of 32 threads calling pread, in one run;
// and the processor time an idle wyx instance costs over 10 seconds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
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
constexpr uint32_t kReadsPerIteration = 4096;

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

std::vector<uint64_t> Offsets(uint32_t count, uint32_t seed) {
    std::mt19937_64 random(seed);
    std::vector<uint64_t> out(count);
    for (uint64_t& o : out) o = (random() % (kFileSize / kReadSize)) * kReadSize;
    return out;
}

char* Aligned(char* p) {
    return p + (4096 - reinterpret_cast<uintptr_t>(p) % 4096) % 4096;
}

// Throughput by benchmark name, for the ratios printed after the run.
std::map<std::string, double> g_bytesPerSecond;

// The reads are chained the way the storage library drives wyx: each
// completion callback, on the worker, collects its request and issues the
// next read into the same buffer, keeping 32 reads in flight.
struct ReadChain {
    wyxInstance* instance = nullptr;
    wyxFileHandle file = wyxInvalidFileHandle;
    const std::vector<uint64_t>* offsets = nullptr;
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
    if (finished == kReadsPerIteration) platform::SignalFlag(&slot->chain->finished);
}

void IssueNext(ReadSlot* slot) {
    ReadChain* chain = slot->chain;
    const uint32_t i = chain->next.fetch_add(1);
    if (i >= kReadsPerIteration) return;
    if (!wyxReadAsync(chain->instance, &chain->file, Aligned(slot->buffer.data()),
                      (*chain->offsets)[i], kReadSize, OnRead, slot))
        chain->failed = true;
}

void BM_WyxRandomReads(benchmark::State& state) {
    const bool backendThreads = state.range(0) != 0;
    platform::SetCompletionBackend(backendThreads ? platform::CompletionBackend::Threads
                                                  : platform::CompletionBackend::Automatic);
    wyxInstanceParams params;
    params.buffered = state.range(1) == 0;
    ReadChain chain;
    chain.instance = wyxCreate(&params, nullptr);
    if (!chain.instance ||
        wyxOpenFile(chain.instance, &chain.file, BenchFile().c_str(), 2) != wyxError_Success) {
        state.SkipWithError("cannot open the benchmark file");
        return;
    }
    const std::vector<uint64_t> offsets = Offsets(kReadsPerIteration, 1);
    chain.offsets = &offsets;
    std::vector<ReadSlot> slots(kDepth);
    for (ReadSlot& slot : slots) slot = {&chain, std::vector<char>(kReadSize + 4096)};
    for (auto _ : state) {
        chain.next = 0;
        chain.done = 0;
        chain.finished = 0;
        for (ReadSlot& slot : slots) IssueNext(&slot);
        platform::WaitForFlag(&chain.finished);
    }
    if (chain.failed) state.SkipWithError("a read failed");
    state.SetBytesProcessed(int64_t{state.iterations()} * kReadsPerIteration * kReadSize);
    wyxCloseFile(chain.file);
    wyxDestroy(chain.instance);
    platform::SetCompletionBackend(platform::CompletionBackend::Automatic);
}

void BM_PreadPoolRandomReads(benchmark::State& state) {
    const bool unbuffered = state.range(0) != 0;
    int fd = ::open(BenchFile().c_str(), O_RDONLY | O_CLOEXEC | (unbuffered ? O_DIRECT : 0));
    if (fd < 0) {
        state.SkipWithError("cannot open the benchmark file");
        return;
    }
    const std::vector<uint64_t> offsets = Offsets(kReadsPerIteration, 1);
    for (auto _ : state) {
        std::atomic<uint32_t> next{0};
        std::vector<std::thread> pool;
        for (uint32_t t = 0; t < kDepth; ++t) {
            pool.emplace_back([&] {
                std::vector<char> buffer(kReadSize + 4096);
                for (uint32_t i; (i = next.fetch_add(1)) < kReadsPerIteration;)
                    benchmark::DoNotOptimize(::pread(fd, Aligned(buffer.data()), kReadSize,
                                                     static_cast<off_t>(offsets[i])));
            });
        }
        for (auto& t : pool) t.join();
    }
    state.SetBytesProcessed(int64_t{state.iterations()} * kReadsPerIteration * kReadSize);
    ::close(fd);
}

// A reporter that keeps the throughput of the two random-read benchmarks and
// prints their ratio after the run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            g_bytesPerSecond[run.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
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

// Buffered reads come from the page cache; unbuffered ones from the disk.
BENCHMARK(BM_WyxRandomReads)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"thread_backend", "unbuffered"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreadPoolRandomReads)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("unbuffered")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WyxIdleCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* mode : {"0", "1"}) {
        for (const char* backend : {"0", "1"}) {
            const double wyx = g_bytesPerSecond[std::string("BM_WyxRandomReads/thread_backend:") +
                                                backend + "/unbuffered:" + mode + "/real_time"];
            const double pool =
                g_bytesPerSecond[std::string("BM_PreadPoolRandomReads/unbuffered:") + mode +
                                 "/real_time"];
            if (wyx > 0 && pool > 0)
                std::printf(
                    "%s, %s back end: wyx / pread pool throughput %.2fx (target >= 1.00x)\n",
                    *mode == '1' ? "unbuffered (disk)" : "buffered (page cache)",
                    *backend == '1' ? "thread" : "io_uring", wyx / pool);
        }
    }
    benchmark::Shutdown();
    return 0;
}
