// A whole build fetched through the library: 5,000 files of 500 MiB made by
// make-build, served by the platform server on loopback (two nodes), and in
// a second set of rows by nginx (one server named by two node URLs). Each
// run creates an instance over an empty storage folder and initialises it
// (configurations, CDN indices, the dynamic container, the manifests made
// resident by a container batch, the encoding table read), fetches the
// install manifest's files by a container batch, every block verified as
// it arrives, and reads back and decodes every file (on four threads, each
// file as soon as the batch reports it stored, or all after the fetch; or on
// one thread per processor);
// against curl's command line fetching the same requests from the same
// server with the same parallelism (the downloader's 12 requests in flight)
// in the same run. Counters: MiB/s of the bytes moved (with the decoding,
// and up to the end of the fetch), seconds of the initialisation, the
// content and the decoding, the peak memory (the process's peak resident
// set, reset before the run; the in-process platform server's buffers
// included, nginx's not), requests and files. The first run of each row is
// also checked against the input. The requests of a run come from the
// server's own log; an nginx row also tells whether they are those of the
// platform server row of the same arguments (same_requests 1), as the fetch
// plan makes them.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/build_bench_support.h"
#include "platform/test_root.h"
#include "quon/src/download/download_curl.h"
#include "quon/src/instance.h"
#include "tests/support/build_fetch.h"
#include "tests/support/loopback_cdn.h"
#include "tests/support/nginx_server.h"
#include "tools/make-build/make_build.h"
#include "tools/platform-server/platform_server.h"
#include "wyx/src/wyx.h"

namespace {

constexpr size_t kFiles = 5000;
constexpr uint64_t kTotal = 500ull << 20;
const char* const kESpec = "b:{256K*=z}";
// Files are read back and decoded on this many threads, as a client reads
// them; a third benchmark argument of 0 runs one decoder per processor.
constexpr uint32_t kDecodeThreads = 4;

using korvalen_bench::PeakKiB;
using korvalen_bench::ResetPeak;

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
        for (int i = 0; i < 2; ++i) {
            const uint32_t l = server->AddListener();
            urls.push_back("http://node" + std::to_string(l) +
                           ".test:" + std::to_string(server->Port(l)));
        }
        for (const std::string& u : urls) pointers.push_back(u.c_str());
        // nginx runs as an unprivileged user: the build tree must be readable by others.
        std::filesystem::permissions(
            root.path(), std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
            std::filesystem::perm_options::add);
        wyxInstanceParams io;
        wyx = wyxCreate(&io, nullptr);
    }
    ~Fixture() {
        nginx.reset();
        wyxDestroy(wyx);
    }

    // Starts nginx over the build tree when it is not running (logging its
    // requests); "" or why it cannot serve the build.
    std::string StartNginx() {
        if (nginx) return "";
        if (!korvalen_testing::NginxServer::Available()) return "nginx is not installed";
        try {
            nginx = std::make_unique<korvalen_testing::NginxServer>(options.output,
                                                                    root.str() + "/nginx", true);
        } catch (const std::exception& e) {
            return e.what();
        }
        // A build the server's user cannot read answers 403: say so rather
        // than fail the instance's initialisation.
        const std::string config = make_build::CdnFilePath(options, "config", build.cdnConfigKey);
        const std::string probe = "curl --silent --fail --output /dev/null " + nginx->BaseUrl() +
                                  config.substr(options.output.size());
        if (std::system(probe.c_str()) != 0) {
            nginx.reset();
            return "nginx (an unprivileged user) cannot read the build under " + options.output +
                   ": its folders must be open to other users";
        }
        nginx->ClearRequests();
        for (int i = 0; i < 2; ++i)
            nginxUrls.push_back("http://node" + std::to_string(i) +
                                ".test:" + std::to_string(nginx->Port()));
        for (const std::string& u : nginxUrls) nginxPointers.push_back(u.c_str());
        return "";
    }

    // Empties the storage folder: the last run's archives go (dropping their
    // pages takes tens of milliseconds), outside the timed fetch.
    void ClearStorage() { std::filesystem::remove_all(root.str() + "/storage"); }

    // A new instance over the storage folder, initialised (the
    // configurations, the CDN indices, the dynamic container, the manifests
    // made resident and the encoding table read); null when that fails.
    quonInstance* NewInstance(const std::vector<const char*>& servers) {
        const std::string storage = root.str() + "/storage";
        params = quonInstanceParams();
        params.storageDirectory = storage.c_str();
        params.buildConfigKey = build.buildConfigKey;
        korvalen_testing::UseLoopbackCdn(&params, build.cdnConfigKey, servers.data(),
                                         static_cast<uint32_t>(servers.size()));
        params.ioContext = wyx;
        params.taskThreadCount = 2;
        params.makeAllManifestsResident = 1;
        quonInstance* instance = nullptr;
        const uint64_t op = quonCreateInstance(&instance, &params);
        if (quonGetAsyncOpResult(instance, nullptr, op) == 0) return instance;
        quonDestroyInstance(instance);
        return nullptr;
    }

    platform::ScopedTestRoot root;
    make_build::Options options;
    make_build::Build build;
    std::unique_ptr<platform_server::Server> server;
    std::vector<std::string> urls;
    std::vector<const char*> pointers;
    quonInstanceParams params;
    wyxInstance* wyx = nullptr;
    std::unique_ptr<korvalen_testing::NginxServer> nginx;
    std::vector<std::string> nginxUrls;
    std::vector<const char*> nginxPointers;
    // The requests of the last library fetch from each server, for curl.
    std::vector<platform_server::LogEntry> requests;
    std::vector<platform_server::LogEntry> nginxRequests;
    // The platform server's requests of the last run of each row's arguments.
    std::map<std::string, std::vector<platform_server::LogEntry>> plans;
};

// A row's arguments as text ("1/1/4").
std::string RowName(const benchmark::State& state) {
    return std::to_string(state.range(0)) + "/" + std::to_string(state.range(1)) + "/" +
           std::to_string(state.range(2));
}

// The requests of a run as the server logged them, in one order.
std::vector<std::string> Plan(const std::vector<platform_server::LogEntry>& log) {
    std::vector<std::string> plan;
    for (const auto& e : log)
        plan.push_back(e.method + " " + e.path + " " + e.range + " " + std::to_string(e.status) +
                       " " + std::to_string(e.bytesSent) + (e.aborted ? " cut" : ""));
    std::sort(plan.begin(), plan.end());
    return plan;
}

// nginx's log as the platform server's.
std::vector<platform_server::LogEntry> FromNginx(
    const std::vector<korvalen_testing::NginxServer::LoggedRequest>& log) {
    std::vector<platform_server::LogEntry> out;
    for (const auto& r : log) {
        platform_server::LogEntry e;
        e.method = r.method;
        e.path = r.path;
        e.range = r.range;
        e.status = r.status;
        e.bytesSent = r.bytesSent;
        e.aborted = !r.complete;
        out.push_back(std::move(e));
    }
    return out;
}

// Destroyed at exit, which removes the build's folder.
Fixture& Get() {
    static Fixture fixture;
    return fixture;
}

// One row: the library fetching from the platform server or from nginx.
void LibraryFetch(benchmark::State& state, bool fromNginx) {
    Fixture& f = Get();
    if (fromNginx) {
        const std::string why = f.StartNginx();
        if (!why.empty()) {
            state.SkipWithError(why.c_str());
            return;
        }
    }
    const std::vector<const char*>& servers = fromNginx ? f.nginxPointers : f.pointers;
    bool verified = false;
    for (auto _ : state) {
        if (fromNginx) {
            f.nginx->ClearRequests();
        } else {
            f.server->WaitForRequests(f.server->RequestCount(), std::chrono::seconds(60));
            f.server->ClearLog();
        }
        std::string error;
        f.ClearStorage();
        ResetPeak();
        const auto start = std::chrono::steady_clock::now();
        quonInstance* instance = f.NewInstance(servers);
        const auto initialised = std::chrono::steady_clock::now();
        if (instance == nullptr) {
            state.SkipWithError("the instance did not initialise");
            return;
        }
        korvalen_testing::BuildFetch fetch(instance, f.build);
        fetch.preReserve = state.range(0) != 0;
        const uint32_t decoders = state.range(2) != 0
                                      ? static_cast<uint32_t>(state.range(2))
                                      : std::max(1u, std::thread::hardware_concurrency());
        if (state.range(1) != 0) fetch.decodeWhileFetching = decoders;
        bool ok = fetch.Run(&error);
        const auto fetched = std::chrono::steady_clock::now();
        const long fetchPeak = PeakKiB();
        ok = ok && fetch.DecodeAll(decoders);
        const auto end = std::chrono::steady_clock::now();
        const long peak = PeakKiB();
        auto seconds = [](auto from, auto to) {
            return std::chrono::duration<double>(to - from).count();
        };
        const double total = seconds(start, end);
        state.SetIterationTime(total);
        state.counters["init_s"] = seconds(start, initialised);
        state.counters["content_s"] = seconds(initialised, fetched);
        state.counters["decode_s"] = seconds(fetched, end);
        if (!ok) {
            state.SkipWithError(error.empty() ? "decode failed" : error.c_str());
            quonDestroyInstance(instance);
            return;
        }
        if (!verified && !fetch.Verify(f.options.input, &error)) {
            state.SkipWithError(error.c_str());
            quonDestroyInstance(instance);
            return;
        }
        verified = true;
        const size_t files = fetch.files.size();
        quonDestroyInstance(instance);
        // The server's log once the instance has closed its connections
        // (nginx writes a line when an answer ends, after its last byte).
        std::vector<platform_server::LogEntry> log;
        if (fromNginx) {
            log = f.nginxRequests = FromNginx(f.nginx->Requests());
            const auto plan = f.plans.find(RowName(state));
            if (plan != f.plans.end()) {
                const bool same = Plan(log) == Plan(plan->second);
                state.counters["same_requests"] = same ? 1 : 0;
                if (!same)
                    std::fprintf(stderr,
                                 "nginx row %s: %zu requests, not the platform server's %zu\n",
                                 RowName(state).c_str(), log.size(), plan->second.size());
            }
        } else {
            f.server->WaitForRequests(f.server->RequestCount(), std::chrono::seconds(60));
            log = f.requests = f.plans[RowName(state)] = f.server->Log();
        }
        uint64_t bytes = 0;
        for (const auto& e : log) bytes += e.bytesSent;
        state.counters["MiB/s"] = static_cast<double>(bytes) / total / (1 << 20);
        state.counters["fetch_MiB/s"] =
            static_cast<double>(bytes) / seconds(start, fetched) / (1 << 20);
        state.counters["moved_MiB"] = static_cast<double>(bytes) / (1 << 20);
        state.counters["decoded_MiB/s"] = static_cast<double>(kTotal) / total / (1 << 20);
        state.counters["requests"] = static_cast<double>(log.size());
        state.counters["files"] = static_cast<double>(files);
        state.counters["decoders"] = static_cast<double>(decoders);
        state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
        state.counters["fetch_peak_MiB"] = static_cast<double>(fetchPeak) / 1024.0;
    }
}

void BM_LibraryFetch(benchmark::State& state) {
    LibraryFetch(state, false);
}

void BM_CurlCommandLine(benchmark::State& state) {
    Fixture& f = Get();
    if (f.requests.empty()) {
        state.SkipWithError("no library fetch to repeat");
        return;
    }
    korvalen_bench::CurlReplay(state, *f.server, f.requests, f.root.str() + "/curl.cfg");
}

// The same build served by nginx.
void BM_LibraryFetchNginx(benchmark::State& state) {
    LibraryFetch(state, true);
}

void BM_CurlCommandLineNginx(benchmark::State& state) {
    Fixture& f = Get();
    const std::string why = f.StartNginx();
    if (!why.empty() || f.nginxRequests.empty()) {
        state.SkipWithError(why.empty() ? "no library fetch from nginx to repeat" : why.c_str());
        return;
    }
    korvalen_bench::CurlReplay(
        state, [&f](uint32_t) { return f.nginx->BaseUrl(); }, f.nginxRequests,
        f.root.str() + "/curl_nginx.cfg");
}

}  // namespace

// First argument: 1 reserves every file up front (a new install's way: each
// container archive written in storage order, its requests one after
// another), 0 runs the requests side by side. Second: 1 decodes each file as
// soon as it is stored, 0 decodes them all after the fetch (content_s is then
// the fetch alone; with 1 decode_s is only what is left after it). Third: the
// decoder threads, 0 for one per processor (what a caller that decodes as
// files arrive would use).
BENCHMARK(BM_LibraryFetch)
    ->Args({1, 1, kDecodeThreads})
    ->Args({1, 0, kDecodeThreads})
    ->Args({0, 1, kDecodeThreads})
    ->Args({1, 1, 0})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlCommandLine)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
// The shapes that bound the figure, against nginx: each file reserved and
// decoded as stored on four decoders or one per processor, and the requests
// side by side; curl repeats the last of them.
BENCHMARK(BM_LibraryFetchNginx)
    ->Args({1, 1, kDecodeThreads})
    ->Args({0, 1, kDecodeThreads})
    ->Args({1, 1, 0})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlCommandLineNginx)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
