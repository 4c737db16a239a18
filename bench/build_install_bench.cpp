// A fresh install of a whole build through the library's build update entry
// point: a 500 MiB game-like tree made by make-build (thousands of files in
// nested folders, a few large and some incompressible ones, empty files and
// files repeating another's content; tests/support/install_tree.h), served
// by the platform server on loopback (two nodes). Each run empties the
// storage and the install folder, waits for the file system's writeback
// (as the plain floor's runs do), creates and initialises an instance and
// runs one build update into the install folder (manifests fetched by the
// update's initialisation, every object fetched, decoded and written as a
// loose file, the duplicates copied at the end). Against, on the same tree
// in the same run: the library fetch of the build fetch benchmark (an
// instance initialised with its manifests made resident, every object
// fetched into the main container by a container batch and read back and
// decoded on four threads, as each is stored or after the fetch), and
// curl's command line fetching the same requests as the install from the
// same server with the same parallelism. Counters: MiB/s of the bytes
// moved and of the installed bytes, seconds, requests, and the peak memory
// (the process's peak resident set, reset before the run; the in-process
// server's buffers included) beside the resident set the run starts from
// (base_MiB: the tree's records and what the heap kept after making the
// build). The first install is checked byte for byte against the tree.
// The plain floor does the install's local work with nothing in the way:
// every file's encoded bytes (read into memory before the clock starts) are
// decoded and checked on every processor and written by a plain loop
// (open under a temporary name, write, close, rename) in the order the
// archives hold them, after its folders were made. It runs once after each
// install, in the same iteration, so that the two are timed side by side on
// a machine whose speed drifts over a run (floor_s, floor_files/s). The
// install's counters give its phases: the instance's creation (instance_s),
// the update's initialisation up to its first batch (init_s, the instance's
// creation included), the streaming of the files (stream_s) and the
// clean-up after it (cleanup_s). Both count the processor time that the
// process's threads used (cpu_s and floor_cpu_s; for the install the
// in-process server's threads included). At the end the install's mean time
// is printed as a ratio to curl's and to the floor's of the same run.
//
// A second build of small files (4 to 64 KiB each, compressible) is
// installed and written by the plain loop the same way; its row counts
// files per second, and the install's rate is printed as a share of the
// plain loop's.
//
// KORVALEN_INSTALL_BENCH_MIB sets the size of the tree (default 500) and
// KORVALEN_INSTALL_BENCH_SMALL_FILES the number of small files (default
// 50,000, about 1.6 GiB); they live under TMPDIR, one build at a time (about
// 0.8 GiB of CDN tree, storage and install folder for the tree, about
// 2.3 GiB for the small files), and are removed at the end.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/build_bench_support.h"
#include "bench/process_cpu.h"
#include "core/log/log.h"
#include "core/log/sinks.h"
#include "quon/src/codec/decode.h"
#include "tests/support/build_fetch.h"
#include "tests/support/build_install.h"
#include "tests/support/install_tree.h"

namespace {

namespace fs = std::filesystem;
using korvalen_testing::BuildFetch;
using korvalen_testing::BuildInstall;
using korvalen_testing::InstallTree;

constexpr uint32_t kDecodeThreads = 4;

using korvalen_bench::PeakKiB;
using korvalen_bench::ProcessCpuSeconds;
using korvalen_bench::ResetPeak;

double Seconds(std::chrono::steady_clock::time_point from,
               std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The phases of an install, from the update's log lines as they are made:
// the streaming of its files begins with its first priority's batch and
// ends where that priority's results are logged, before the clean-up.
class PhaseClock : public tarn::log::Sink {
public:
    using Clock = std::chrono::steady_clock;
    void Reset() {
        std::lock_guard<std::mutex> hold(lock_);
        streamStart_ = streamEnd_ = {};
    }
    void Write(const tarn::log::Entry& entry) override {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> hold(lock_);
        if (entry.message.find("|Starting Priority[0] Batch") != std::string::npos)
            streamStart_ = now;
        else if (entry.message.rfind("Priority[0] Patch Results", 0) == 0)
            streamEnd_ = now;
    }
    // False unless both marks were seen between `start` and `end`.
    bool Phases(Clock::time_point start, Clock::time_point end, double* init, double* stream,
                double* cleanUp) {
        std::lock_guard<std::mutex> hold(lock_);
        if (streamStart_ < start || streamEnd_ < streamStart_ || end < streamEnd_) return false;
        *init = Seconds(start, streamStart_);
        *stream = Seconds(streamStart_, streamEnd_);
        *cleanUp = Seconds(streamEnd_, end);
        return true;
    }

private:
    std::mutex lock_;
    Clock::time_point streamStart_, streamEnd_;
};

struct Fixture {
    Fixture(const char* name, InstallTree::Files tree) : run(name), files(std::move(tree)) {
        installBytes = InstallTree::TotalBytes(files);
        std::string error;
        if (!run.Make(files, "input", 1, &build, &error)) {
            std::fprintf(stderr, "make-build: %s\n", error.c_str());
            abort();
        }
    }
    void Empty() {
        run.DestroyInstance();
        fs::remove_all(run.StorageFolder());
        fs::remove_all(run.InstallFolder());
    }
    // Empties the storage and the install folder, then writes back what the
    // file system still holds dirty (the fixture's build, the last run's
    // files), so that a timed run starts on a settled disk: otherwise the
    // install's data syncs wait behind that writeback while the plain loop,
    // which syncs nothing, does not.
    void EmptyAndSettle() {
        Empty();
        Settle(run.Folder(""));
    }
    static void Settle(const std::string& folder) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        ::syncfs(fd);
        ::close(fd);
    }
    uint64_t BytesMoved(std::vector<platform_server::LogEntry>* log) {
        run.server->WaitForRequests(run.server->RequestCount(), std::chrono::seconds(60));
        *log = run.server->Log();
        uint64_t bytes = 0;
        for (const auto& e : *log) bytes += e.bytesSent;
        return bytes;
    }

    BuildInstall run;
    InstallTree::Files files;
    uint64_t installBytes = 0;
    make_build::Build build;
    std::vector<platform_server::LogEntry> installRequests;  // of the last install, for curl
};

// Each build's mean seconds in this run, for the ratios at the end.
struct Means {
    std::vector<double> install, curl, floor;
};

double Mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// The log's sink that times the install's phases, made once.
PhaseClock& Phases() {
    static PhaseClock* clock = [] {
        auto owned = std::make_unique<PhaseClock>();
        PhaseClock* kept = owned.get();
        tarn::log::GetSinkList().Add(std::move(owned));
        return kept;
    }();
    return *clock;
}

// The two builds, one on disk at a time: the 500 MiB game-like tree, and
// KORVALEN_INSTALL_BENCH_SMALL_FILES small files (default 50,000).
enum Build : int { kGameTree = 0, kSmallFiles = 1 };
std::unique_ptr<Fixture> fixture;
int fixtureBuild = -1;
Means means[2];

Fixture& Get(int build) {
    if (fixtureBuild != build) {
        fixture.reset();
        fixtureBuild = build;
        if (build == kGameTree) {
            fixture = std::make_unique<Fixture>(
                "build_install_bench",
                InstallTree::BuildA(
                    InstallTree::MiBFromEnvironment("KORVALEN_INSTALL_BENCH_MIB", 500) << 20));
        } else {
            const auto count = static_cast<uint32_t>(
                InstallTree::MiBFromEnvironment("KORVALEN_INSTALL_BENCH_SMALL_FILES", 50000));
            fixture = std::make_unique<Fixture>("build_install_bench_small",
                                                InstallTree::BuildSmall(count));
        }
    }
    return *fixture;
}

// One file of the plain floor: its encoded bytes and where it goes.
struct PlainFile {
    const make_build::File* file;
    size_t offset;  // of its encoded bytes in the input's buffer
};

// Memory mapped for the floor alone and unmapped when it goes: the floor's
// buffers never pass through the heap, so nothing of them stays in it to
// count in the install's memory figures after a pass.
class Mapped {
public:
    explicit Mapped(size_t size) : size_(size) {
        if (size_ == 0) return;
        void* p =
            ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        data_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~Mapped() {
        if (data_ != nullptr) ::munmap(data_, size_);
    }
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
    uint8_t* data() const { return data_; }
    bool ok() const { return size_ == 0 || data_ != nullptr; }

private:
    size_t size_;
    uint8_t* data_ = nullptr;
};

// The floor's input: every file's encoded bytes, read from the CDN tree's
// archives into one mapped buffer, the files in the order the archives hold
// them: the order in which an install receives the files, so that the
// loop's writers work in many folders at once as the install's do. (In the
// build's path order, where the files of one folder come one after another,
// the threads queue on that folder: on this machine's disk the same loop
// takes about twice as long.)
struct FloorInput {
    std::unique_ptr<Mapped> bytes;
    std::vector<PlainFile> files;
    uint64_t largest = 0;  // content size of the largest file
};

bool LoadEncoded(Fixture& f, FloorInput* input) {
    make_build::Options options;
    options.output = f.run.Folder("cdn");
    options.cdnPath = "prod";
    std::vector<PlainFile>& files = input->files;
    size_t total = 0;
    for (const make_build::File& file : f.build.files) {
        files.push_back(PlainFile{&file, total});
        if (file.cSize != 0) total += file.eSize;
        input->largest = std::max<uint64_t>(input->largest, file.cSize);
    }
    std::stable_sort(files.begin(), files.end(), [](const PlainFile& a, const PlainFile& b) {
        return std::make_pair(a.file->archive, a.file->offset) <
               std::make_pair(b.file->archive, b.file->offset);
    });
    input->bytes = std::make_unique<Mapped>(total);
    if (!input->bytes->ok()) return false;
    std::ifstream in;
    uint32_t open = UINT32_MAX;
    for (const PlainFile& p : files) {
        const make_build::File& file = *p.file;
        if (file.cSize == 0) continue;
        if (file.archive != open) {
            in.close();
            in.clear();
            in.open(make_build::CdnFilePath(options, "data", f.build.archives[file.archive]),
                    std::ios::binary);
            open = file.archive;
        }
        in.seekg(static_cast<std::streamoff>(file.offset));
        in.read(reinterpret_cast<char*>(input->bytes->data() + p.offset),
                static_cast<std::streamsize>(file.eSize));
        if (!in) return false;
    }
    return true;
}

// Decodes and checks one file, then writes it under a temporary name and
// renames it onto its path; false on any failure.
bool PlainWrite(const std::string& folder, uint8_t* encoded, const PlainFile& p, uint8_t* decoded) {
    const make_build::File& file = *p.file;
    if (file.cSize != 0 &&
        quonDecodeFile(decoded, static_cast<uint32_t>(file.cSize), encoded + p.offset, file.eSize,
                       file.eKey.bytes, file.eSpec.c_str(), 16, false, nullptr, nullptr, true,
                       nullptr) != 0)
        return false;
    const std::string target = folder + "/" + file.path;
    const std::string temporary = target + ".temp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written =
        file.cSize == 0 || ::write(fd, decoded, file.cSize) == static_cast<ssize_t>(file.cSize);
    ::close(fd);
    return written && ::rename(temporary.c_str(), target.c_str()) == 0;
}

// One timed pass of the plain floor into its own folder, after the last
// pass's files were removed and the file system's writeback waited for, as
// before each install. The encoded bytes are read before the clock starts.
struct FloorPass {
    double seconds = 0, cpu = 0;
    unsigned threads = 0;
};
bool RunPlainFloor(Fixture& f, FloorPass* pass, std::string* error) {
    FloorInput input;
    if (!LoadEncoded(f, &input)) {
        *error = "the archives could not be read";
        return false;
    }
    const std::vector<PlainFile>& files = input.files;
    const std::string folder = f.run.Folder("floor");
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    fs::remove_all(folder);
    Fixture::Settle(f.run.Folder(""));
    const double cpuStart = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::set<std::string> folders;
    for (const PlainFile& p : files) {
        const std::string parent = fs::path(folder + "/" + p.file->path).parent_path();
        if (folders.insert(parent).second) fs::create_directories(parent);
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            const Mapped decoded(input.largest);
            if (!decoded.ok()) ok = false;
            for (size_t i; ok && (i = next.fetch_add(1)) < files.size();)
                if (!PlainWrite(folder, input.bytes->data(), files[i], decoded.data())) ok = false;
        });
    }
    for (std::thread& w : workers) w.join();
    pass->seconds = Seconds(start, std::chrono::steady_clock::now());
    pass->cpu = ProcessCpuSeconds() - cpuStart;
    pass->threads = threads;
    fs::remove_all(folder);
    if (!ok) *error = "a plain write failed";
    return ok;
}

void BM_BuildUpdateInstall(benchmark::State& state, int build) {
    Fixture& f = Get(build);
    bool verified = false;
    for (auto _ : state) {
        f.EmptyAndSettle();
        f.run.ClearLog();
        Phases().Reset();
        const long base = ResetPeak();
        const double cpuStart = ProcessCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        if (f.run.NewInstance(f.build, false) != 0) {
            state.SkipWithError("the instance did not initialise");
            return;
        }
        const auto initialised = std::chrono::steady_clock::now();
        const quonResult r = f.run.Install();
        const auto end = std::chrono::steady_clock::now();
        const double cpu = ProcessCpuSeconds() - cpuStart;
        const long peak = PeakKiB();
        if (r != 0) {
            const std::string why = "the install failed with " + std::to_string(r);
            state.SkipWithError(why.c_str());
            return;
        }
        const uint64_t bytes = f.BytesMoved(&f.installRequests);
        const double total = Seconds(start, end);
        state.SetIterationTime(total);
        means[build].install.push_back(total);
        double init = 0, stream = 0, cleanUp = 0;
        if (!Phases().Phases(start, end, &init, &stream, &cleanUp)) {
            state.SkipWithError("the update's phases were not logged");
            return;
        }
        state.counters["instance_s"] = Seconds(start, initialised);
        state.counters["init_s"] = init;
        state.counters["stream_s"] = stream;
        state.counters["cleanup_s"] = cleanUp;
        state.counters["cpu_s"] = cpu;
        state.counters["MiB/s"] = static_cast<double>(bytes) / total / (1 << 20);
        state.counters["installed_MiB/s"] = static_cast<double>(f.installBytes) / total / (1 << 20);
        state.counters["moved_MiB"] = static_cast<double>(bytes) / (1 << 20);
        state.counters["requests"] = static_cast<double>(f.installRequests.size());
        state.counters["files"] = static_cast<double>(f.files.size());
        state.counters["files/s"] = static_cast<double>(f.files.size()) / total;
        state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
        state.counters["base_MiB"] = static_cast<double>(base) / 1024.0;
        if (!verified) {
            const std::string problems =
                BuildInstall::CompareFolder(f.run.InstallFolder(), f.files);
            if (!problems.empty()) {
                state.SkipWithError(problems.c_str());
                return;
            }
            verified = true;
        }
        // The floor's pass right after, so that both see the machine as it
        // is at that moment (its speed drifts over a run).
        f.Empty();
        FloorPass floor;
        std::string error;
        if (!RunPlainFloor(f, &floor, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        means[build].floor.push_back(floor.seconds);
        state.counters["floor_s"] = floor.seconds;
        state.counters["floor_cpu_s"] = floor.cpu;
        state.counters["floor_files/s"] = static_cast<double>(f.files.size()) / floor.seconds;
        state.counters["floor_threads"] = floor.threads;
    }
    f.Empty();
}

void BM_LibraryFetch(benchmark::State& state) {
    Fixture& f = Get(kGameTree);
    for (auto _ : state) {
        f.EmptyAndSettle();
        f.run.ClearLog();
        const long base = ResetPeak();
        const auto start = std::chrono::steady_clock::now();
        if (f.run.NewInstance(f.build, true) != 0) {
            state.SkipWithError("the instance did not initialise");
            return;
        }
        BuildFetch fetch(f.run.instance, f.build);
        if (state.range(0) != 0) fetch.decodeWhileFetching = kDecodeThreads;
        std::string error;
        bool ok = fetch.Run(&error);
        const auto fetched = std::chrono::steady_clock::now();
        ok = ok && fetch.DecodeAll(kDecodeThreads);
        const auto end = std::chrono::steady_clock::now();
        const long peak = PeakKiB();
        if (!ok) {
            state.SkipWithError(error.empty() ? "decode failed" : error.c_str());
            return;
        }
        std::vector<platform_server::LogEntry> log;
        const uint64_t bytes = f.BytesMoved(&log);
        const double total = Seconds(start, end);
        state.SetIterationTime(total);
        state.counters["fetch_s"] = Seconds(start, fetched);
        state.counters["decode_s"] = Seconds(fetched, end);
        state.counters["MiB/s"] = static_cast<double>(bytes) / total / (1 << 20);
        state.counters["fetch_MiB/s"] =
            static_cast<double>(bytes) / Seconds(start, fetched) / (1 << 20);
        state.counters["moved_MiB"] = static_cast<double>(bytes) / (1 << 20);
        state.counters["requests"] = static_cast<double>(log.size());
        state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
        state.counters["base_MiB"] = static_cast<double>(base) / 1024.0;
    }
    f.Empty();
}

void BM_CurlCommandLine(benchmark::State& state) {
    Fixture& f = Get(kGameTree);
    if (f.installRequests.empty()) {
        state.SkipWithError("no install to repeat");
        return;
    }
    korvalen_bench::CurlReplay(state, *f.run.server, f.installRequests, f.run.Folder("curl.cfg"),
                               &means[kGameTree].curl);
}

}  // namespace

// Each build's rows run together, the game-like tree's first.
BENCHMARK_CAPTURE(BM_BuildUpdateInstall, tree, kGameTree)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Arg: 1 decodes each file as soon as the batch reports it stored, 0 decodes
// them all after the fetch (as the build fetch benchmark's two ways).
BENCHMARK(BM_LibraryFetch)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlCommandLine)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BuildUpdateInstall, small_files, kSmallFiles)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    fixture.reset();
    const Means& tree = means[kGameTree];
    const double install = Mean(tree.install);
    if (install > 0 && Mean(tree.curl) > 0)
        std::printf("install / curl: %.2f\n", install / Mean(tree.curl));
    if (install > 0 && Mean(tree.floor) > 0)
        std::printf("install / plain floor: %.2f\n", install / Mean(tree.floor));
    // The same files in both: the ratio of the times is the inverse of the
    // ratio of the rates.
    const Means& small = means[kSmallFiles];
    if (Mean(small.install) > 0 && Mean(small.floor) > 0)
        std::printf("small files: install rate / plain loop's: %.2f\n",
                    Mean(small.floor) / Mean(small.install));
    benchmark::Shutdown();
    return 0;
}
