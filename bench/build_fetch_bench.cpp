// A whole build fetched through the library: 5,000 files of 500 MiB made by
// make-build, served by the platform server on loopback (two nodes), fetched
// into an empty dynamic container by container batches (tables first, then
// the content), every block verified as it arrives and every file read back
// and decoded afterwards (on four threads); against curl's command line fetching the same ranged
// requests from the same server with the same parallelism (the downloader's 12 requests in flight)
// in the same run. Counters: MiB/s of encoded bytes moved, the peak memory of the fetch (the
// process's peak resident set, reset before it), requests and files.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/test_root.h"
#include "quon/src/container/dynamic_container.h"
#include "quon/src/download/download_curl.h"
#include "tests/support/build_fetch.h"
#include "tests/support/cdn_downloads.h"
#include "tools/make-build/make_build.h"
#include "tools/platform-server/platform_server.h"
#include "wyx/src/wyx.h"

namespace {

constexpr size_t kFiles = 5000;
constexpr uint64_t kTotal = 500ull << 20;
const char* const kESpec = "b:{256K*=z}";
// Files are read back and decoded on this many threads, as a client reads them.
constexpr uint32_t kDecodeThreads = 4;

// The peak resident set in KiB since the last reset.
long PeakKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}
void ResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Content that compresses about as well as game data: runs of letters.
void WriteInput(const std::string& folder) {
    std::filesystem::create_directories(folder);
    std::mt19937 random(7);
    std::vector<uint64_t> sizes(kFiles);
    uint64_t sum = 0;
    for (uint64_t& s : sizes) sum += s = 4096 + random() % (200u << 10);
    std::string bytes;
    uint64_t written = 0;
    for (size_t i = 0; i < kFiles; ++i) {
        uint64_t size = sizes[i] * kTotal / sum;
        if (i + 1 == kFiles) size = kTotal - written;
        written += size;
        bytes.resize(size);
        for (size_t k = 0; k < size;) {
            const char c = static_cast<char>('a' + random() % 20);
            for (uint32_t run = 1 + random() % 6; run > 0 && k < size; --run) bytes[k++] = c;
        }
        char name[32];
        std::snprintf(name, sizeof(name), "/d%02zu/f%05zu.bin", i % 50, i);
        std::filesystem::create_directories(folder + "/d" + std::string(name + 2, 2));
        std::ofstream(folder + name, std::ios::binary) << bytes;
    }
}

struct Fixture {
    Fixture() : root("build_fetch_bench") {
        options.input = root.str() + "/input";
        options.output = root.str() + "/cdn";
        options.cdnPath = "prod";
        options.eSpec = kESpec;
        WriteInput(options.input);
        std::string error;
        if (!make_build::MakeBuild(options, &build, &error)) {
            std::fprintf(stderr, "make-build: %s\n", error.c_str());
            abort();
        }
        server = std::make_unique<platform_server::Server>(options.output);
        for (int i = 0; i < 2; ++i) listeners.push_back(server->AddListener());
        wyxInstanceParams io;
        wyx = wyxCreate(&io, nullptr);
    }
    ~Fixture() { wyxDestroy(wyx); }

    // A new instance over an empty dynamic container with the build's CDN
    // indices loaded; the server's log cleared.
    std::unique_ptr<quonInstance> NewInstance() {
        std::filesystem::remove_all(root.str() + "/storage");
        const std::string data = root.str() + "/storage/data";
        std::filesystem::create_directories(data);
        auto instance = std::make_unique<quonInstance>();
        instance->storageDirectory.Assign((root.str() + "/storage").c_str());
        instance->CreateDefaultScheduler(2, 0, 0);
        instance->ioContext = wyx;
        quonDynamicContainerParams cp;
        cp.directory = data.c_str();
        cp.ioInstance = wyx;
        quonDynamicContainer* container = nullptr;
        if (quonOpenDynamicContainer(instance.get(), &instance->statsSink, cp, &container) != 0)
            abort();
        instance->mainContainer = container;
        downloads = korvalen_testing::CdnDownloadParams();
        if (korvalen_testing::StartCdnDownloads(instance.get(), build.cdnConfigKey, *server,
                                                listeners, &downloads) != 0 ||
            korvalen_testing::LoadCdnIndices(instance.get(), build.cdnConfigKey) != 0)
            abort();
        server->WaitForRequests(server->RequestCount(), std::chrono::seconds(60));
        server->ClearLog();
        return instance;
    }
    static void Destroy(std::unique_ptr<quonInstance>& instance) {
        instance->registry.CancelAll();
        instance->downloadQueue.Shutdown();
        quonDestroyContainer(instance->mainContainer);
        instance->mainContainer = nullptr;
        instance.reset();
    }

    platform::ScopedTestRoot root;
    make_build::Options options;
    make_build::Build build;
    std::unique_ptr<platform_server::Server> server;
    std::vector<uint32_t> listeners;
    korvalen_testing::CdnDownloadParams downloads;
    wyxInstance* wyx = nullptr;
    // The data requests of the last library fetch, for curl.
    std::vector<platform_server::LogEntry> requests;
};

// Destroyed at exit, which removes the build's folder.
Fixture& Get() {
    static Fixture fixture;
    return fixture;
}

void BM_LibraryFetch(benchmark::State& state) {
    Fixture& f = Get();
    bool verified = false;
    for (auto _ : state) {
        std::unique_ptr<quonInstance> instance = f.NewInstance();
        korvalen_testing::BuildFetch fetch(instance.get(), f.build);
        fetch.preReserve = state.range(0) != 0;
        std::string error;
        ResetPeak();
        const auto start = std::chrono::steady_clock::now();
        bool ok = fetch.Prepare(&error);
        const auto prepared = std::chrono::steady_clock::now();
        ok = ok && fetch.FetchContent(&error);
        const auto fetched = std::chrono::steady_clock::now();
        ok = ok && fetch.DecodeAll(kDecodeThreads);
        const auto end = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(end - start).count();
        state.counters["tables_s"] = std::chrono::duration<double>(prepared - start).count();
        state.counters["content_s"] = std::chrono::duration<double>(fetched - prepared).count();
        state.counters["decode_s"] = std::chrono::duration<double>(end - fetched).count();
        const long peak = PeakKiB();
        state.SetIterationTime(seconds);
        if (!ok) {
            state.SkipWithError(error.empty() ? "decode failed" : error.c_str());
            Fixture::Destroy(instance);
            return;
        }
        f.server->WaitForRequests(f.server->RequestCount(), std::chrono::seconds(60));
        f.requests.clear();
        uint64_t bytes = 0;
        for (const auto& e : f.server->Log())
            if (e.path.find("/data/") != std::string::npos) {
                f.requests.push_back(e);
                bytes += e.bytesSent;
            }
        state.counters["MiB/s"] = static_cast<double>(bytes) / seconds / (1 << 20);
        state.counters["encoded_MiB"] = static_cast<double>(bytes) / (1 << 20);
        state.counters["decoded_MiB/s"] = static_cast<double>(kTotal) / seconds / (1 << 20);
        state.counters["requests"] = static_cast<double>(f.requests.size());
        state.counters["files"] = static_cast<double>(fetch.files.size());
        state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
        if (!verified && !fetch.Verify(f.options.input, &error)) {
            state.SkipWithError(error.c_str());
            Fixture::Destroy(instance);
            return;
        }
        verified = true;
        Fixture::Destroy(instance);
    }
}

void BM_CurlCommandLine(benchmark::State& state) {
    Fixture& f = Get();
    if (f.requests.empty()) {
        state.SkipWithError("no library fetch to repeat");
        return;
    }
    const std::string config = f.root.str() + "/curl.cfg";
    uint64_t bytes = 0;
    {
        std::ofstream out(config);
        for (size_t i = 0; i < f.requests.size(); ++i) {
            const auto& e = f.requests[i];
            out << "url = \"" << f.server->BaseUrl(e.listener) << e.path << "\"\n";
            if (!e.range.empty()) out << "range = \"" << e.range.substr(6) << "\"\n";
            out << "output = \"/dev/null\"\n";
            if (i + 1 < f.requests.size()) out << "next\n";
            bytes += e.bytesSent;
        }
    }
    const std::string parallel = std::to_string(_quonDownloaderMaximumGlobalConnections);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            execlp("curl", "curl", "--silent", "--fail", "--parallel", "--parallel-max",
                   parallel.c_str(), "--config", config.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            const std::string why = "curl failed: exit " + std::to_string(WEXITSTATUS(status));
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(seconds);
        state.counters["MiB/s"] = static_cast<double>(bytes) / seconds / (1 << 20);
        state.counters["requests"] = static_cast<double>(f.requests.size());
    }
}

}  // namespace

// Arg: 1 reserves every file up front (a new install's way: each container
// archive written in storage order, its requests one after another), 0 runs
// the requests side by side.
BENCHMARK(BM_LibraryFetch)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlCommandLine)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
