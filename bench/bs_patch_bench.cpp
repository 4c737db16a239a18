// ZBSDIFF1 application on a file of 256 MiB (BS_PATCH_BENCH_MIB sets
// another size) with 5% of its bytes changed (runs of 16 to 256 bytes, a few
// insertions and deletions), against Debian's bspatch on a classic BSDIFF40
// patch of the same pair made by Debian's bsdiff, in one run. Our patch
// comes from make-build's diff writer.
//
// The pair and both patches are made by a helper process, and each applier
// runs in a fresh process of its own (this program started again in a helper
// mode, and bspatch), from files to a file, so that its peak resident memory
// is its own and the measuring process stays small: "stream" is the streaming applier with the
// working budget the bsdiff patch state gives a file of this size (200 MiB:
// the patcher gets half, the output chunk comes from the rest), "whole" the
// in-memory form. Counters: seconds of each, "ratio" = bspatch's time over
// the streaming form's (target >= 2), peak memory of each in MiB and
// "stream_within_budget" (1 when the streaming process stayed within the
// 200 MiB budget plus the program's own few MiB of code and libraries,
// measured as the helper's peak with an empty patch). Without bsdiff or
// bspatch the comparison is skipped with a line that says so. The files live
// under TMPDIR and are removed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "quon/src/patch/bs_diff_patcher.h"
#include "quon/src/patch/bs_patch.h"
#include "tools/make-build/bs_diff_writer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kWorkingBudget = 200u << 20;
constexpr uint32_t kOutputChunk = 4u << 20;

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const Bytes& b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

bool FullPread(int fd, uint8_t* out, uint32_t size, uint64_t offset) {
    while (size) {
        const ssize_t n = pread(fd, out, size, off_t(offset));
        if (n <= 0) return false;
        out += n;
        size -= uint32_t(n);
        offset += uint64_t(n);
    }
    return true;
}

// Helper mode: streams base + patch into out within the working budget.
int ApplyStreamed(const char* basePath, const char* patchPath, const char* outPath) {
    const int base = open(basePath, O_RDONLY), patch = open(patchPath, O_RDONLY);
    const int out = open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (base < 0 || patch < 0 || out < 0) return 2;
    const uint32_t baseSize = uint32_t(lseek(base, 0, SEEK_END));
    const uint32_t patchSize = uint32_t(lseek(patch, 0, SEEK_END));
    uint8_t header[32];
    if (!FullPread(patch, header, 32, 0)) return 2;
    quonBsDiffPatcher patcher;
    uint32_t allocated = 0;
    if (patcher.Initialize(baseSize, kWorkingBudget / 2, header, 32, patchSize, &allocated))
        return 3;
    const uint64_t n = uint64_t(patcher.Header().targetSize);
    Bytes chunk(std::min<uint64_t>(n, kOutputChunk));
    uint64_t produced = 0;
    uint32_t count = 0;
    auto readSpans = [&]() {
        quonBsDiffSpanRequest requests[4];
        if (patcher.GetNextSpans(requests, &count)) return false;
        for (uint32_t i = 0; i < count; ++i) {
            const int fd = requests[i].channel == quonBsDiffPatcher::kBase ? base : patch;
            if (!FullPread(fd, requests[i].buffer, requests[i].length, requests[i].offset) ||
                patcher.InsertData(requests[i]))
                return false;
        }
        return true;
    };
    while (produced < n) {
        if (!readSpans()) return 5;
        bool moved = count > 0;
        for (;;) {
            const bool loaded = patcher.Stream()->entry.loaded;
            uint32_t made = 0;
            const quonResult r = quonBsPatchStreamExtract(patcher.Stream(), chunk.data(),
                                                          uint32_t(chunk.size()), &made, nullptr);
            if (r == QUON_RESULT_NOT_AVAILABLE) break;
            if (r) return 6;
            if (made && write(out, chunk.data(), made) != ssize_t(made)) return 7;
            produced += made;
            if (made || (loaded && !patcher.Stream()->entry.loaded)) moved = true;
            if (made == 0) break;
        }
        if (!moved) return 8;
    }
    // The streams are read on to their ends, as the patch state does.
    for (bool ended = false; !ended;) {
        if (quonBsPatchStreamFinish(patcher.Stream(), &ended)) return 9;
        if (!ended && (!readSpans() || count == 0)) return 10;
    }
    close(out);
    return 0;
}

// Helper mode: the whole form, everything in memory.
int ApplyWhole(const char* basePath, const char* patchPath, const char* outPath) {
    const Bytes base = ReadFile(basePath), patch = ReadFile(patchPath);
    quonBsPatchHeader h;
    if (quonBsPatchParseHeader(patch.data(), patch.size(), patch.size(), &h)) return 3;
    Bytes target(size_t(h.targetSize));
    if (quonBsPatchApply(target.data(), target.size(), base.data(), base.size(), patch.data(),
                         patch.size()))
        return 4;
    WriteFile(outPath, target);
    return 0;
}

struct Run {
    double seconds = 0;
    double peakMiB = 0;
    bool ok = false;
};

Run Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Run run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return run;
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakMiB = usage.ru_maxrss / 1024.0;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

bool OnPath(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Helper mode: writes the pair, our patch and the classic one into `dir`,
// so that the measuring process never holds the files itself.
int MakePair(const fs::path& dir, uint64_t size) {
    std::mt19937_64 random(7);
    Bytes a(size);
    for (uint64_t at = 0; at + 8 <= size; at += 8) {
        const uint64_t v = random();
        memcpy(a.data() + at, &v, 8);
    }
    // 5% of the bytes changed in runs, and a few insertions and deletions.
    Bytes b = a;
    for (uint64_t changed = 0; changed < size / 20;) {
        const uint64_t at = random() % size, length = 16 + random() % 241;
        for (uint64_t i = at; i < at + length && i < size; ++i) b[i] = uint8_t(random());
        changed += length;
    }
    for (int i = 0; i < 8; ++i) {
        const uint64_t at = random() % (b.size() - 4096);
        if (i % 2)
            b.erase(b.begin() + at, b.begin() + at + 4096);
        else
            b.insert(b.begin() + at, 4096, uint8_t(i));
    }
    WriteFile((dir / "base").string(), a);
    WriteFile((dir / "target").string(), b);
    WriteFile((dir / "empty").string(), {});
    WriteFile((dir / "patch.zbsdiff").string(),
              make_build::MakeBsDiffPatch(a.data(), a.size(), b.data(), b.size()));
    WriteFile((dir / "empty.zbsdiff").string(),
              make_build::MakeBsDiffPatch(nullptr, 0, nullptr, 0));
    return 0;
}

// Whether two files hold the same bytes, read in pieces.
bool SameFiles(const fs::path& x, const fs::path& y) {
    std::ifstream a(x, std::ios::binary), b(y, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    for (;;) {
        a.read(p.data(), p.size());
        b.read(q.data(), q.size());
        if (a.gcount() != b.gcount() || memcmp(p.data(), q.data(), size_t(a.gcount())) != 0)
            return false;
        if (a.gcount() == 0) return a.eof() && b.eof();
    }
}

struct Pair {
    fs::path dir, base, target, ours, classic, empty, emptyBase;
    uint64_t size = 0;
    bool made = false, classicMade = false;

    Pair() {
        const char* tmp = std::getenv("TMPDIR");
        dir = fs::path(tmp && *tmp ? tmp : "/tmp") / ("bs_patch_bench." + std::to_string(getpid()));
        fs::create_directories(dir);
        base = dir / "base", target = dir / "target", ours = dir / "patch.zbsdiff";
        classic = dir / "patch.bsdiff", empty = dir / "empty.zbsdiff", emptyBase = dir / "empty";
        const char* mib = std::getenv("BS_PATCH_BENCH_MIB");
        size = (mib && *mib ? std::strtoull(mib, nullptr, 10) : 256) << 20;
        made = Spawn({fs::read_symlink("/proc/self/exe").string(), "--make-pair", dir.string(),
                      std::to_string(size)})
                   .ok;
        if (made && OnPath("bsdiff") && OnPath("bspatch"))
            classicMade = Spawn({"bsdiff", base.string(), target.string(), classic.string()}).ok;
    }
    ~Pair() { fs::remove_all(dir); }
};

std::string Self() {
    return fs::read_symlink("/proc/self/exe").string();
}

void BM_BsPatchApply(benchmark::State& state) {
    static Pair pair;
    if (!pair.made) {
        state.SkipWithError("the file pair could not be made");
        return;
    }
    const std::string out = (pair.dir / "out").string();
    for (auto _ : state) {
        const Run idle =
            Spawn({Self(), "--apply-stream", pair.emptyBase.string(), pair.empty.string(), out});
        const Run stream =
            Spawn({Self(), "--apply-stream", pair.base.string(), pair.ours.string(), out});
        const bool streamOk = stream.ok && SameFiles(out, pair.target);
        const Run whole =
            Spawn({Self(), "--apply-whole", pair.base.string(), pair.ours.string(), out});
        const bool wholeOk = whole.ok && SameFiles(out, pair.target);
        if (!streamOk || !wholeOk) {
            state.SkipWithError("our patch did not reproduce the target");
            return;
        }
        state.counters["MiB"] = double(pair.size >> 20);
        state.counters["zbsdiff_patch_MiB"] = fs::file_size(pair.ours) / 1048576.0;
        state.counters["stream_s"] = stream.seconds;
        state.counters["whole_s"] = whole.seconds;
        state.counters["stream_peak_MiB"] = stream.peakMiB;
        state.counters["whole_peak_MiB"] = whole.peakMiB;
        state.counters["budget_MiB"] = kWorkingBudget >> 20;
        state.counters["stream_within_budget"] =
            stream.peakMiB - idle.peakMiB <= double(kWorkingBudget >> 20) ? 1 : 0;
        if (!pair.classicMade) {
            std::printf(
                "bs_patch_bench: bsdiff or bspatch is not installed (scripts/install-deps adds "
                "them): the comparison with the classic patch is skipped\n");
            continue;
        }
        const Run classic = Spawn({"bspatch", pair.base.string(), out, pair.classic.string()});
        if (!classic.ok || !SameFiles(out, pair.target)) {
            state.SkipWithError("bspatch did not reproduce the target");
            return;
        }
        state.counters["bsdiff_patch_MiB"] = fs::file_size(pair.classic) / 1048576.0;
        state.counters["bspatch_s"] = classic.seconds;
        state.counters["bspatch_peak_MiB"] = classic.peakMiB;
        state.counters["ratio"] = classic.seconds / stream.seconds;
        state.counters["ratio_whole"] = classic.seconds / whole.seconds;
    }
}
BENCHMARK(BM_BsPatchApply)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--apply-stream")
        return ApplyStreamed(argv[2], argv[3], argv[4]);
    if (argc == 4 && std::string(argv[1]) == "--make-pair")
        return MakePair(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (argc == 5 && std::string(argv[1]) == "--apply-whole")
        return ApplyWhole(argv[2], argv[3], argv[4]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
