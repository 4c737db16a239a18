// make-build over a 2 GiB folder of mixed files (text-like, random and
// runs of zeros, from 4 KiB to 32 MiB), encoded on every core as "z:6" (one
// zlib stream per file) and as "b:256K*=z:6" (zlib blocks of 256 KiB), against
// single-core zlib level 6 over the same bytes measured once in the same run: every
// file of the folder deflated as a stream of its own (as make-build encodes
// it), one stream reset between files, only the deflate calls timed.
// "cores" is the number of encoder threads make-build runs (one per processor
// the process may run on). The counter "target_MBps" is 0.7 x the cores x that
// zlib speed; "ratio" is make-build's speed over the target (1 or more meets
// it). "cpu_MBps" is make-build's bytes over the processor time its threads
// took (user and system): its speed per busy core, which other load on the
// machine changes much less than the wall-clock figures; compare it with
// zlib6_1core_MBps. The folder lives under TMPDIR and is removed at the end.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/process_cpu.h"
#include "tools/make-build/make_build.h"

namespace {

namespace fs = std::filesystem;
using korvalen_bench::ProcessCpuSeconds;
constexpr uint64_t kFolderBytes = 2ull << 30;

std::vector<uint8_t> MixedBytes(uint64_t size, uint32_t kind, std::mt19937_64& random) {
    std::vector<uint8_t> b(size);
    if (kind == 0) {  // text-like: words from a small vocabulary
        static const char* const kWords[] = {"quon ", "vesk ", "build ", "file ", "table ",
                                             "key ",  "span ", "page ",  "\n",    "entry "};
        for (uint64_t at = 0; at < size;) {
            const char* w = kWords[random() % 10];
            for (; *w && at < size; ++w) b[at++] = static_cast<uint8_t>(*w);
        }
    } else if (kind == 1) {  // random
        for (uint64_t at = 0; at + 8 <= size; at += 8) {
            const uint64_t v = random();
            memcpy(b.data() + at, &v, 8);
        }
    } else {  // zeros with a few marks
        for (uint64_t at = 0; at < size; at += 4096) b[at] = static_cast<uint8_t>(random());
    }
    return b;
}

struct Folder {
    Folder() {
        const char* tmp = std::getenv("TMPDIR");
        root =
            fs::path(tmp && *tmp ? tmp : "/tmp") / ("make_build_bench_" + std::to_string(getpid()));
        fs::create_directories(root / "input");
        std::mt19937_64 random(11);
        uint64_t total = 0;
        for (uint32_t i = 0; total < kFolderBytes; ++i) {
            const uint64_t size = std::min<uint64_t>(
                kFolderBytes - total, (4096ull << (random() % 14)) + random() % 4096);
            const std::vector<uint8_t> bytes = MixedBytes(size, i % 3, random);
            const fs::path path = root / "input" / ("d" + std::to_string(i % 17)) /
                                  ("f" + std::to_string(i) + ".bin");
            fs::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            files.push_back(path);
            total += size;
        }
        bytes = total;
    }
    ~Folder() { fs::remove_all(root); }
    static Folder& Get() {
        static Folder f;
        return f;
    }
    fs::path root;
    uint64_t bytes = 0;
    std::vector<fs::path> files;
};

// zlib level 6 (window bits 15, memory level 8: the settings of "z:6") over
// every file of the folder on this one thread.
double ZlibLevel6MBps(const Folder& folder) {
    z_stream stream{};
    if (deflateInit(&stream, 6) != Z_OK) return 0;
    std::vector<uint8_t> in, out;
    double seconds = 0;
    uint64_t bytes = 0;
    for (const fs::path& path : folder.files) {
        in.resize(fs::file_size(path));
        std::ifstream(path, std::ios::binary)
            .read(reinterpret_cast<char*>(in.data()), static_cast<std::streamsize>(in.size()));
        out.resize(std::max<size_t>(out.size(), deflateBound(&stream, in.size())));
        const auto start = std::chrono::steady_clock::now();
        deflateReset(&stream);
        stream.next_in = in.data();
        stream.avail_in = static_cast<uInt>(in.size());
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        const int code = deflate(&stream, Z_FINISH);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (code != Z_STREAM_END) break;
        benchmark::DoNotOptimize(out.data());
        bytes += in.size();
    }
    deflateEnd(&stream);
    return bytes == folder.bytes ? bytes / 1e6 / seconds : 0;
}

const char* const kESpecs[] = {"z:6", "b:256K*=z:6"};

void BM_MakeBuild2GiBAllCores(benchmark::State& state) {
    state.SetLabel(kESpecs[state.range(0)]);
    Folder& folder = Folder::Get();
    static const double zlib = ZlibLevel6MBps(folder);
    if (zlib == 0) {
        state.SkipWithError("zlib alone failed on the folder");
        return;
    }
    const unsigned cores = make_build::DefaultThreads();
    double seconds = 0, cpuSeconds = 0;
    for (auto _ : state) {
        make_build::Options options;
        options.input = (folder.root / "input").string();
        options.output = (folder.root / "out").string();
        options.eSpec = kESpecs[state.range(0)];  // zlib at the reference's level
        make_build::Build build;
        std::string error;
        const double cpuStart = ProcessCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        if (!make_build::MakeBuild(options, &build, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpuSeconds += ProcessCpuSeconds() - cpuStart;
        state.PauseTiming();
        fs::remove_all(options.output);
        state.ResumeTiming();
    }
    const double speed = folder.bytes * state.iterations() / 1e6 / seconds;
    const double target = 0.7 * cores * zlib;
    state.SetBytesProcessed(static_cast<int64_t>(folder.bytes * state.iterations()));
    state.counters["MBps"] = speed;
    state.counters["cpu_MBps"] = folder.bytes * state.iterations() / 1e6 / cpuSeconds;
    state.counters["zlib6_1core_MBps"] = zlib;
    state.counters["cores"] = cores;
    state.counters["target_MBps"] = target;
    state.counters["ratio"] = speed / target;
}

}  // namespace

BENCHMARK(BM_MakeBuild2GiBAllCores)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(2);

BENCHMARK_MAIN();
