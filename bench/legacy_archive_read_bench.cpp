// Reading every file of a legacy archive of 20,000 sector-compressed files
// (about 1 GiB stored) through lookup, open and read, against reading the
// same files' decoded bytes from 20,000 plain files, in the same run. Both
// are read from the page cache after a first pass; the third benchmark runs
// both in turn and reports MB/s of each and their ratio (plain time /
// archive time).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "legacy/archive/archive_test_support.h"
#include "legacy/archive/file_api.h"
#include "legacy/archive/tables.h"

namespace {

using namespace Korvalen::Tessolm;

// Times reading the same decoded bytes through the archive code and from plain files. Get builds
// both sets once from one seeded generator and opens the archive; the benchmarks call it before
// their loops, so the set-up is not timed. ReadArchive and ReadPlain each make one full pass over
// the files, and the ratio benchmark alternates them. A failed open or a short read aborts the
// program, so no figure comes from a partial pass.
constexpr int kFiles = 20000;
// 57,344 bytes a file, so one pass over the 20,000 files decodes 1,146,880,000 bytes.
constexpr size_t kFileSize = 56 * 1024;

// Owns the folder and the open archive. The archive is released before the folder that holds its
// file is removed.
struct Fixture {
    std::string folder;
    std::vector<std::string> names;
    Archive* archive = nullptr;
    uint64_t decodedBytes = 0;
    ~Fixture() {
        if (archive) ReleaseArchive(archive);
        if (!folder.empty()) std::filesystem::remove_all(folder);
    }
};

// Mostly noise with some text and zero runs: zlib saves a little, as with
// already compressed game data.
std::string Content(std::mt19937& random) {
    // One round in eight adds 39 bytes of text, one adds 32 zeros and six add 48 random bytes, so
    // about 80% of the output is noise. The last round may overshoot, and the final resize cuts it
    // to exactly kFileSize, which the read passes check for.
    std::string out;
    out.reserve(kFileSize);
    while (out.size() < kFileSize) {
        const uint32_t kind = random() % 8;
        if (kind == 0)
            out += "texture name and parameters 0123456789 ";
        else if (kind == 1)
            out.append(32, '\0');
        else
            for (int i = 0; i < 48; ++i) out.push_back(char(random()));
    }
    out.resize(kFileSize);
    return out;
}

Fixture& Get() {
    static Fixture fixture = [] {
        Fixture f;
        f.folder = (std::filesystem::temp_directory_path() /
                    ("legacy_read_bench_" + std::to_string(::getpid())))
                       .string();
        std::filesystem::create_directories(f.folder + "/plain");
        // The fixed seed gives the same contents in each run of the program. The generator is
        // passed on by reference, so the files differ from one another.
        std::mt19937 random(1);
        Testing::ArchiveWriter writer;
        writer.options.attributeFlags = 0;
        writer.options.listfile = false;
        for (int i = 0; i < kFiles; ++i) {
            Testing::FixtureFile file{"data/file" + std::to_string(i) + ".bin", Content(random)};
            file.sectors = true;
            // The plain copy, the name and the size are taken before the file is moved into the
            // writer, which leaves its strings unspecified.
            Testing::WriteFile(f.folder + "/plain/file" + std::to_string(i) + ".bin", file.data);
            f.names.push_back(file.name);
            f.decodedBytes += file.data.size();
            writer.files.push_back(std::move(file));
        }
        const std::string path = f.folder + "/archive.rvk";
        Testing::WriteFile(path, writer.Build());
        // The writer holds more than 1 GB of contents, no longer needed once the archive is on
        // disk; they are freed before the timing starts.
        writer.files.clear();
        f.archive = Testing::OpenFixture(path);
        if (!f.archive || !InitializeTables(f.archive)) std::abort();
        return f;
    }();
    return fixture;
}

// The buffer must hold at least kFileSize bytes, or the length check aborts. The file reference
// lives for one turn of the loop, so its destruction is part of the timed pass.
void ReadArchive(Fixture& f, std::vector<char>& buffer) {
    for (const std::string& name : f.names) {
        System_Tessolm::FileRef file;
        if (SFileOpenFileEx(nullptr, f.archive->handle, name.c_str(), 0, &file) != 1) std::abort();
        uint32_t read = 0;
        if (!SFileReadFile(file, buffer.data(), uint32_t(buffer.size()), &read) ||
            read != kFileSize)
            std::abort();
        benchmark::DoNotOptimize(buffer.data());
    }
}

void ReadPlain(Fixture& f, std::vector<char>& buffer) {
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = f.folder + "/plain/file" + std::to_string(i) + ".bin";
        const int fd = ::open(path.c_str(), O_RDONLY);
        // A single read call must return the whole file; a short count is treated as a failure and
        // not continued.
        if (fd < 0 || ::read(fd, buffer.data(), buffer.size()) != ssize_t(kFileSize)) std::abort();
        ::close(fd);
        benchmark::DoNotOptimize(buffer.data());
    }
}

void BM_LegacyArchiveReadEveryFile(benchmark::State& state) {
    Fixture& f = Get();
    std::vector<char> buffer(kFileSize);
    for (auto _ : state) ReadArchive(f, buffer);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.decodedBytes));
}

void BM_PlainFilesReadEveryFileReference(benchmark::State& state) {
    Fixture& f = Get();
    std::vector<char> buffer(kFileSize);
    for (auto _ : state) ReadPlain(f, buffer);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.decodedBytes));
}

// Each iteration runs both passes back to back, so a change in the machine's load tends to touch
// both sums. The middle time stamp ends the first pass and starts the second.
void BM_LegacyArchiveAgainstPlainFilesRatio(benchmark::State& state) {
    Fixture& f = Get();
    std::vector<char> buffer(kFileSize);
    double archive = 0, plain = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        ReadArchive(f, buffer);
        const auto t1 = std::chrono::steady_clock::now();
        ReadPlain(f, buffer);
        const auto t2 = std::chrono::steady_clock::now();
        archive += std::chrono::duration<double>(t1 - t0).count();
        plain += std::chrono::duration<double>(t2 - t1).count();
    }
    // Megabytes here are 10^6 bytes: one iteration counts 1146.88 MB for each side.
    const double mb = double(f.decodedBytes) * double(state.iterations()) / 1e6;
    state.counters["archive_MBps"] = archive > 0 ? mb / archive : 0;
    state.counters["plain_MBps"] = plain > 0 ? mb / plain : 0;
    // Above 1 the archive is the faster one: 3 s for the plain files and 2 s for the archive give
    // 1.5.
    state.counters["ratio"] = archive > 0 ? plain / archive : 0;
}

}  // namespace

BENCHMARK(BM_LegacyArchiveReadEveryFile)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_PlainFilesReadEveryFileReference)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_LegacyArchiveAgainstPlainFilesRatio)->Unit(benchmark::kMillisecond)->MinTime(2);

BENCHMARK_MAIN();
