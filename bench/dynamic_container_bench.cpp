// Storing then reading 10,000 objects of 64 KiB through the dynamic container
// against writing and reading the same objects as plain files in one folder,
// in one run; and the same with the container's LRU limit at half the data,
// so that maintenance passes evict and compact while the objects are stored.
//
// Both sides run in the page cache (nothing is synced), in pairs whose order
// alternates; the median ratios and their ranges are reported, with the
// process's peak resident memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/completion_port.h"
#include "vesk/src/dynamic/lru_manager.h"
#include "vesk/src/dynamic_container.h"

namespace {

// Two benchmarks share Pairs, which runs PlainFiles and Container on the same 64 KiB buffer and
// adds one write ratio and one read ratio per pair to a global Summary. Container stores the
// objects first, with maintenance between writes if a limit is given, then reads them back through
// a ring of reusable slots. An error travels as a string in Times and stops the benchmark before
// the failed pair is added. Once the benchmarks have run, main prints the medians from the
// summaries and removes the run's folder.
constexpr uint32_t kObjects = 10000;
constexpr uint32_t kSize = 65536;

// The process id keeps two simultaneous runs from deleting each other's files. An empty TMPDIR
// counts as unset, so process 41 would then use /tmp/dynamic_container_bench_41.
std::string Root() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/dynamic_container_bench_" +
           std::to_string(::getpid());
}

// Fills all 16 bytes: a 64-bit product that spreads neighbouring numbers apart, then n itself in
// bytes 8 to 11, which alone makes keys distinct, then four zero bytes. The write and read loops
// both rebuild keys from n, so the result must depend on nothing else.
void KeyOf(uint32_t n, uint8_t* key) {
    std::memset(key, 0, 16);
    const uint64_t h = n * 0x9E3779B97F4A7C15ull;
    std::memcpy(key, &h, 8);
    std::memcpy(key + 8, &n, 4);
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Times {
    double write = 0, read = 0;
    // Maintenance passes: their time (within the write time), the bytes
    // their compaction moved and the keys they evicted.
    double passes = 0;
    // These, like passes, stay zero for plain files and for a container without a limit.
    uint64_t moved = 0, evicted = 0;
    // Null means success. It points at a string literal, so nothing owns or frees it.
    const char* error = nullptr;
};

// Opens, transfers and closes one file per object, so path building and both system calls around
// the transfer are part of the time. A failure does not end the loops; the caller looks at the
// error once the run is over. `data` must hold at least kSize bytes.
Times PlainFiles(const std::string& dir, const std::vector<uint8_t>& data) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    Times t;
    auto start = std::chrono::steady_clock::now();
    for (uint32_t n = 0; n < kObjects; ++n) {
        const std::string path = dir + "/" + std::to_string(n);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // A short write counts as a failure too, not only -1.
        if (fd < 0 || ::write(fd, data.data(), kSize) != kSize) t.error = "plain write failed";
        if (fd >= 0) ::close(fd);
    }
    t.write = SecondsSince(start);
    // Allocated before the clock restarts, so that the read time does not include it.
    std::vector<uint8_t> back(kSize);
    start = std::chrono::steady_clock::now();
    for (uint32_t n = 0; n < kObjects; ++n) {
        const std::string path = dir + "/" + std::to_string(n);
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0 || ::read(fd, back.data(), kSize) != kSize) t.error = "plain read failed";
        if (fd >= 0) ::close(fd);
    }
    t.read = SecondsSince(start);
    std::filesystem::remove_all(dir);
    return t;
}

// One read in flight: its completion collects it on the wyx worker, as the
// content-transfer library does, and signals the slot.
struct Slot {
    // The result must be stored in `failed` before the flag is signalled, because the waiting
    // thread reads it right after. Nothing may touch the slot after the signal: by then it may
    // already be taken for another read.
    static void Completed(void* user, void* container, uint64_t id) {
        auto* slot = static_cast<Slot*>(user);
        uint32_t bytes = 0;
        slot->failed = vskDynamicCompleteRead(id, static_cast<vskDynamicContainer*>(container),
                                              &bytes) != vskResult_Success ||
                       bytes != kSize;
        platform::SignalFlag(&slot->done);
    }
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kSize);
    std::atomic<uint32_t> done{0};
    // Used only by the thread that queues the reads, never by Completed, so it need not be atomic.
    bool busy = false;
    bool failed = false;
};

// `limit` 0: no LRU; otherwise a maintenance pass every 500 objects.
Times Container(const std::string& dir, const std::vector<uint8_t>& data, uint64_t limit) {
    std::filesystem::remove_all(dir);
    Times t;
    vskDynamicOpenParams p;
    p.openFileLimit = 64;
    p.lru = limit != 0;
    vskDynamicContainer* c = nullptr;
    if (vskDynamicOpen(&c, dir.c_str(), 0, p) != vskResult_Success) {
        t.error = "open failed";
        return t;
    }
    auto start = std::chrono::steady_clock::now();
    vskLRUManagerParams params;
    params.sizeLimit = limit;
    // Stops at the first error, unlike the plain loops; the shortened time is never used, since
    // Pairs checks the error first.
    for (uint32_t n = 0; n < kObjects && !t.error; ++n) {
        uint8_t key[16];
        KeyOf(n, key);
        vskDynamicWriteParams w;
        w.span = {0, kSize, 0};
        w.source = data.data();
        if (vskDynamicReserve(c, key, kSize) != vskResult_Success ||
            vskDynamicWrite(c, key, w) != vskResult_Success)
            t.error = "container write failed";
        // True after the 500th, 1,000th and so on up to the 10,000th object (n = 9999), which
        // makes 20 passes. The clock keeps running, so their cost is part of the write time.
        if (limit && n % 500 == 499) {
            // Handed over by pointer, so each pass gets a fresh value.
            int64_t budget = 1000 * 1000 * 1000;
            vskLRUManagerResult pass;
            vskDynamicRunMaintenance(c, &budget, params, &pass);
            t.passes += pass.passNs / 1e9;
            t.moved += pass.compaction.bytesMoved;
            t.evicted += pass.keysEvicted;
        }
    }
    t.write = SecondsSince(start);
    // Reads are asynchronous: kInFlight of them are queued at once, each into
    // its own buffer, and each slot is reused once its read has completed.
    constexpr uint32_t kInFlight = 16;
    // Sized once and never grown: reads in flight hold pointers to the slots and their buffers.
    std::vector<Slot> slots(kInFlight);
    // Waits for the slot's read and frees the slot. An idle slot returns at once, since no
    // completion would ever signal it.
    auto collect = [&](Slot& slot) {
        if (!slot.busy) return;
        platform::WaitForFlag(&slot.done);
        if (slot.failed) t.error = "container read failed";
        // Without this reset, the next wait on the slot could return before its read had
        // completed.
        slot.done.store(0);
        slot.busy = false;
    };
    start = std::chrono::steady_clock::now();
    for (uint32_t n = 0; n < kObjects && !t.error; ++n) {
        // Object 16 reuses slot 0 and so waits for object 0, even if a later read has finished
        // sooner. If that wait reports an error, one more read is still queued before the loop
        // ends.
        Slot& slot = slots[n % kInFlight];
        collect(slot);
        uint8_t key[16];
        KeyOf(n, key);
        uint64_t id = 0;
        slot.busy = true;
        const vskResult r = vskDynamicReadAsync(c, key, {0, kSize, 0}, slot.buffer.data(), &id,
                                                Slot::Completed, &slot, 0);
        // Only a successful call with a nonzero id leaves a completion to wait for. In the other
        // cases the slot is freed at once, and success with id 0 counts as a finished read.
        if (r == vskResult_Success && id != 0) continue;
        slot.busy = false;
        if (r == vskResult_NotReserved && limit) continue;  // evicted
        if (r != vskResult_Success) t.error = "container read failed";
    }
    // Needed after an error as well: pending reads still use the container and the slots' buffers,
    // so all must be collected before the close.
    for (Slot& slot : slots) collect(slot);
    t.read = SecondsSince(start);
    vskDynamicClose(c);
    std::filesystem::remove_all(dir);
    return t;
}

// Sorts its own copy, so the caller's values keep their pair order. Needs at least one value; 4,
// 1, 3, 2 gives 2.5.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Global, because main prints the figures after the benchmark functions have returned. `ran` is
// set only once all pairs have succeeded, so a benchmark that was filtered out or failed prints
// nothing.
struct Summary {
    std::vector<double> write, read;
    bool ran = false;
} g_plain, g_lru;

// Runs all pairs inside one benchmark iteration; with 5 pairs, plain files go first in three and
// the container in two. The summary is never cleared, so further iterations would add to the same
// medians.
void Pairs(benchmark::State& state, uint64_t limit, Summary* summary) {
    const size_t pairs = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> data(kSize);
    for (uint32_t i = 0; i < kSize; ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    for (auto _ : state) {
        for (size_t i = 0; i < pairs; ++i) {
            Times container, plain;
            if (i % 2 == 0) {
                plain = PlainFiles(Root() + "/plain", data);
                container = Container(Root() + "/c", data, limit);
            } else {
                container = Container(Root() + "/c", data, limit);
                plain = PlainFiles(Root() + "/plain", data);
            }
            if (container.error || plain.error) {
                state.SkipWithError(container.error ? container.error : plain.error);
                return;
            }
            // Ratios of rates: plain time / container time.
            summary->write.push_back(plain.write / container.write);
            // Above 1 the container is faster: 3 s for plain files against 2 s gives 1.5.
            summary->read.push_back(plain.read / container.read);
            std::fprintf(stderr, "pair %zu: write %.3f s vs %.3f s, read %.3f s vs %.3f s", i + 1,
                         container.write, plain.write, container.read, plain.read);
            if (limit)
                std::fprintf(stderr,
                             " (maintenance passes %.3f s: %llu keys evicted, %llu MiB moved)",
                             container.passes, static_cast<unsigned long long>(container.evicted),
                             static_cast<unsigned long long>(container.moved >> 20));
            std::fprintf(stderr, "\n");
        }
        summary->ran = true;
        state.counters["write_ratio"] = Median(summary->write);
        state.counters["read_ratio"] = Median(summary->read);
    }
}

void BM_ContainerAgainstPlainFiles(benchmark::State& state) {
    Pairs(state, 0, &g_plain);
}
void BM_ContainerWithEvictionAgainstPlainFiles(benchmark::State& state) {
    // The limit is 10,000 * 65,566 / 2 = 327,830,000 bytes. The count is widened first, so that a
    // larger one would not wrap at 32 bits.
    Pairs(state, uint64_t{kObjects} * (kSize + 30) / 2, &g_lru);
}

// The argument is the number of pairs; one iteration keeps the library from repeating the whole
// set. Wall time is reported because much of the work is waiting on files and on other threads.
BENCHMARK(BM_ContainerAgainstPlainFiles)
    ->Arg(5)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_ContainerWithEvictionAgainstPlainFiles)
    ->Arg(5)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void Print(const char* name, const Summary& s) {
    if (!s.ran) return;
    std::printf(
        "%s, median of %zu pairs: write %.2fx (range %.2f-%.2f, target >= 0.8x), read %.2fx "
        "(range %.2f-%.2f, target >= 1.0x)\n",
        name, s.write.size(), Median(s.write), *std::min_element(s.write.begin(), s.write.end()),
        *std::max_element(s.write.begin(), s.write.end()), Median(s.read),
        *std::min_element(s.read.begin(), s.read.end()),
        *std::max_element(s.read.begin(), s.read.end()));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    Print("dynamic container / plain files", g_plain);
    Print("dynamic container with eviction / plain files", g_lru);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // The peak covers the whole process, both benchmarks and both sides of each pair.
    std::printf("peak resident memory: %ld KiB\n", usage.ru_maxrss);
    benchmark::Shutdown();
    // Each run removes only its own subfolder; this removes their parent.
    std::filesystem::remove_all(Root());
    return 0;
}
