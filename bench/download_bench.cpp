// Downloading 1 GiB as 256 KiB ranges from nginx on loopback through the
// download queue and the curl downloader, against curl's command line
// fetching the same ranges with the same parallelism, in one run. Reports
// bytes per second and the CPU time per GiB of the downloader's worker
// thread (of the curl process for the reference).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quon/src/download/cdn_key_resolver.h"
#include "quon/src/download/download_queue.h"
#include "tests/support/loopback_cdn.h"
#include "tests/support/nginx_server.h"

namespace {

namespace fs = std::filesystem;

// The object size is an exact multiple of kRange, giving 4096 ranges with no remainder. The
// transfer loops and the byte check in BM_Downloader rely on this: with a remainder, the tail
// would not be requested and the total would miss kObjectSize.
constexpr uint64_t kObjectSize = 1ull << 30;
constexpr uint32_t kRange = 256 * 1024;
constexpr uint32_t kRanges = static_cast<uint32_t>(kObjectSize / kRange);

// Fixed key with bytes 0x40 to 0x4F. The fixture derives the served file's path from it and the
// requests carry it as cdnKey, so both must come from here to meet at the same object.
quonKey ObjectKey() {
    quonKey key;
    for (int i = 0; i < 16; ++i) key.bytes[i] = static_cast<uint8_t>(0x40 + i);
    return key;
}

// One nginx over a folder holding a 1 GiB object, for the whole run.
struct Fixture {
    Fixture() {
        folder = fs::temp_directory_path() / ("download_bench_" + std::to_string(::getpid()));
        fs::create_directories(folder + "/tree");
        char keyPath[39];
        quonFormatCdnKeyPath(keyPath, ObjectKey());
        // The "prod" part has to agree with params.cdnPath in BM_Downloader, while the curl run
        // appends this path to the server's base URL as it stands.
        objectPath = "/prod/data/" + std::string(keyPath);
        const std::string file = folder + "/tree" + objectPath;
        fs::create_directories(fs::path(file).parent_path());
        // Bytes of a repeating pattern (no sparse holes, so both clients read real pages).
        std::ofstream out(file, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
        // Writes whole 1 MiB blocks, 1024 of them, so kObjectSize must stay a multiple of the
        // block size or the file would come out larger than the object.
        for (uint64_t done = 0; done < kObjectSize; done += block.size())
            out.write(block.data(), block.size());
        out.close();
        nginx =
            std::make_unique<korvalen_testing::NginxServer>(folder + "/tree", folder + "/nginx");
    }
    ~Fixture() {
        // The server object goes before the folder it was given. The error_code overload keeps a
        // failed removal from throwing out of a destructor.
        nginx.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    // Built on the first call, so a run skipped because nginx is absent never writes the 1 GiB
    // file. Later benchmarks reuse it, and it is destroyed at normal process exit.
    static Fixture& Get() {
        static Fixture fixture;
        return fixture;
    }
    std::string folder;
    std::string objectPath;
    std::unique_ptr<korvalen_testing::NginxServer> nginx;
};

// One handler is shared by all the requests of an iteration. The two atomics are updated without
// the lock; done is guarded by the mutex because the waiting thread tests it as its condition.
struct CountingHandler : quonCdnDownloadHandler {
    bool OnData(quonDownloadRequest*, const void*, uint32_t size) override {
        bytes += size;
        return true;
    }
    void OnComplete(quonDownloadRequest*, int32_t status) override {
        // 206 is Partial Content, so a 200 carrying the whole object counts as a failure too. The
        // count is raised before done, so the waiter sees it once the wait returns.
        if (status != 206) ++failures;
        std::lock_guard<std::mutex> hold(mutex);
        if (++done == kRanges) finished.notify_all();
    }
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint32_t> failures{0};
    std::mutex mutex;
    std::condition_variable finished;
    uint32_t done = 0;
};

// CPU seconds of this process's thread with that kernel name.
double ThreadCpuSeconds(const char* name) {
    // Takes the first thread whose name matches and returns 0 when there is none. The times in
    // stat are clock ticks: at 100 ticks a second, utime 250 and stime 50 give 3 seconds.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string n;
        std::getline(comm, n);
        if (n != name) continue;
        std::ifstream stat(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The thread name stands in parentheses and may itself hold spaces or parentheses, so
        // splitting starts after the last one. In "7 (a b) S 1", close + 2 lands on "S", which
        // becomes fields[0].
        const size_t close = text.rfind(')');
        std::vector<std::string> fields;
        size_t at = close + 2;
        while (at < text.size()) {
            const size_t space = text.find(' ', at);
            fields.push_back(text.substr(at, space - at));
            if (space == std::string::npos) break;
            at = space + 1;
        }
        // Fields after the name: state is [0], utime [11], stime [12].
        return (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
    }
    return 0;
}

void BM_Downloader(benchmark::State& state) {
    if (!korvalen_testing::NginxServer::Available()) {
        state.SkipWithError("nginx is not installed");
        return;
    }
    Fixture& f = Fixture::Get();
    const uint32_t parallel = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        quonStatsSink sink;
        quonDownloadQueue queue(nullptr, &sink);
        quonInstanceParams params;
        const std::string url = "http://cdn.bench:" + std::to_string(f.nginx->Port());
        const char* urls[] = {url.c_str()};
        params.cdnConfigKey = ObjectKey();
        params.cdnPath = "prod";
        params.cdnServerUrls = urls;
        params.cdnServerUrlCount = 1;
        params.hostResolveCallback = korvalen_testing::AnswerLoopback;
        params.maxConcurrentDownloadRequests = parallel;
        if (queue.Initialize(&params) != 0) {
            state.SkipWithError("the download queue did not start");
            return;
        }
        // The throttle keeps the limit between 1 and the maximum; start at the maximum.
        queue.concurrencyLimit = queue.maximumConcurrency.load();
        CountingHandler handler;
        std::vector<quonDownloadRequest*> requests(kRanges);
        // Linux keeps 15 characters of a thread name, so this must be the cut form. It is read
        // after Initialize and before the clock starts, which keeps the /proc scan out of the
        // timed span.
        const double cpuBefore = ThreadCpuSeconds("QUON Curl Downl");
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kRanges; ++i) {
            requests[i] = quonDownloadRequest::Create();
            requests[i]->cdnKey = ObjectKey();
            requests[i]->offset = static_cast<uint64_t>(i) * kRange;
            requests[i]->size = kRange;
            requests[i]->handler = &handler;
            queue.Submit(requests[i]);
        }
        {
            std::unique_lock<std::mutex> hold(handler.mutex);
            // The predicate covers completions that arrive before the wait begins. There is no
            // timeout, so this needs one OnComplete for each request, failed ones included.
            handler.finished.wait(hold, [&] { return handler.done == kRanges; });
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = ThreadCpuSeconds("QUON Curl Downl") - cpuBefore;
        state.SetIterationTime(seconds);
        state.counters["MiB/s"] = static_cast<double>(handler.bytes) / seconds / (1 << 20);
        state.counters["worker_cpu_s_per_GiB"] =
            cpu * (1ull << 30) / static_cast<double>(handler.bytes);
        state.counters["in_flight_cap"] = queue.maximumConcurrency.load();
        // The byte total catches a 206 whose body was short or long. SkipWithError does not leave
        // the loop body, so the cleanup below still runs.
        if (handler.failures || handler.bytes != kObjectSize) state.SkipWithError("a range failed");
        // Shutdown comes while the requests and the handler are still alive; the handler, declared
        // after the queue, is destroyed before it.
        queue.Shutdown();
        for (quonDownloadRequest* r : requests) quonDownloadRequest::Destroy(r);
    }
}

void BM_CurlCommandLine(benchmark::State& state) {
    if (!korvalen_testing::NginxServer::Available()) {
        state.SkipWithError("nginx is not installed");
        return;
    }
    Fixture& f = Fixture::Get();
    const uint32_t parallel = static_cast<uint32_t>(state.range(0));
    const std::string config = f.folder + "/curl_" + std::to_string(parallel) + ".cfg";
    {
        std::ofstream out(config);
        const std::string url = f.nginx->BaseUrl() + f.objectPath;
        for (uint32_t i = 0; i < kRanges; ++i) {
            const uint64_t first = static_cast<uint64_t>(i) * kRange;
            // Range ends are inclusive, hence the - 1: i = 0 gives 0-262143 and i = 1 gives
            // 262144-524287.
            out << "url = \"" << url << "\"\nrange = \"" << first << "-" << first + kRange - 1
                << "\"\noutput = \"/dev/null\"\n";
            // "next" starts a fresh set of options, so each section repeats its url, range and
            // output. None follows the last section, which would open a transfer without a URL.
            if (i + 1 < kRanges) out << "next\n";
        }
    }
    for (auto _ : state) {
        rusage before{}, after{};
        getrusage(RUSAGE_CHILDREN, &before);
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);  // curl's parallel progress meter
            const std::string max = std::to_string(parallel);
            execlp("curl", "curl", "--silent", "--no-progress-meter", "--fail", "--parallel",
                   "--parallel-max", max.c_str(), "--config", config.c_str(),
                   static_cast<char*>(nullptr));
            // Reached only when execlp fails. _exit skips static destructors; a plain exit would
            // run ~Fixture in the child and delete the folder the parent still uses. The parent
            // reports 127 as "curl failed".
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // RUSAGE_CHILDREN counts children already waited for, so this must follow waitpid.
        // Subtracting the earlier reading removes previous curl runs.
        getrusage(RUSAGE_CHILDREN, &after);
        const double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                           (after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6 +
                           (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                           (after.ru_stime.tv_usec - before.ru_stime.tv_usec) / 1e6;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
        state.SetIterationTime(seconds);
        state.counters["MiB/s"] = static_cast<double>(kObjectSize) / seconds / (1 << 20);
        // No scaling is needed, since the object is exactly 1 GiB.
        state.counters["process_cpu_s_per_GiB"] = cpu;
    }
}

}  // namespace

// The downloader keeps at most 12 requests in flight (its connection cap), so
// its 16 runs with 12; curl's command line runs the 16 it is given.
BENCHMARK(BM_Downloader)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlCommandLine)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
