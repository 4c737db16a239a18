// Writing an archive of 10,000 generated files (200 to 3,200 bytes each,
// compressed in 4 KiB sectors, then the write pass with its listfile,
// attributes, tables and header, synced) against writing the same files as
// 10,000 plain files (each closed, the folder synced once), in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "legacy/archive/archive_test_support.h"
#include "legacy/archive/write_pass.h"

namespace {

using namespace Korvalen::Tessolm;

// Times adding a set of generated files to an archive against writing the same bytes as plain
// files. Get makes the contents, the folder and a small seed archive once, before the timed loops.
// WriteArchive starts each pass from the seed again, so the archive does not grow from one
// iteration to the next, and WritePlain truncates and rewrites its files. Any failed step aborts.
constexpr int kFiles = 10000;

struct Content {
    std::vector<std::string> names;
    std::vector<std::string> data;
    uint64_t bytes = 0;
    std::string folder;
    std::string seed;  // an archive holding one file, copied before each run
    ~Content() {
        if (!folder.empty()) std::filesystem::remove_all(folder);
    }
};

const Content& Get() {
    static const Content content = [] {
        Content c;
        std::mt19937 random(3);
        for (int i = 0; i < kFiles; ++i) {
            std::string d;
            // Sizes run from 200 to 3199: file 100 gets 200 + 3700 % 3000 = 900 bytes. As 37 and
            // 3000 share no factor, 3000 files in a row all differ in size.
            const size_t size = 200 + (size_t(i) * 37) % 3000;
            while (d.size() < size) {
                d += "record " + std::to_string(random() % 10000) + ";";
                // The 0 to 29 zero bytes after each record, with the repeated word, give the
                // compressor something to save.
                d.append(random() % 30, '\0');
            }
            d.resize(size);
            c.bytes += d.size();
            // The archive names use a backslash and 17 folders; the plain files go into one
            // folder, named by index.
            c.names.push_back("dir" + std::to_string(i % 17) + "\\file" + std::to_string(i) +
                              ".dat");
            c.data.push_back(std::move(d));
        }
        c.folder = (std::filesystem::temp_directory_path() /
                    ("legacy_write_bench_" + std::to_string(::getpid())))
                       .string();
        std::filesystem::create_directories(c.folder + "/plain");
        Testing::ArchiveWriter writer;
        writer.files = {{"seed.txt", "x"}};
        writer.options.version = 3;
        c.seed = writer.Build();
        return c;
    }();
    return content;
}

// Writing the seed, opening, adding and releasing are all timed. Each file reference is gone
// before the archive is released, and the release is checked because a failure there would leave
// an unfinished archive.
void WriteArchive(const Content& c) {
    const std::string path = c.folder + "/archive.rvk";
    Testing::WriteFile(path, c.seed);
    Archive* archive = OpenArchive(path.c_str(), kArchiveWritable);
    if (!archive) std::abort();
    for (int i = 0; i < kFiles; ++i) {
        System_Tessolm::FileRef file;
        if (!CreateArchiveFile(c.names[i].c_str(), c.data[i].size(), archive->handle, &file) ||
            !WriteAtPosition(file, c.data[i].data(), uint32_t(c.data[i].size())))
            std::abort();
    }
    if (!ReleaseArchive(archive)) std::abort();
}

// Each write must take the whole file in one call. The closing sync() takes no path: it covers the
// pending writes of the whole system, not just this folder's.
void WritePlain(const Content& c) {
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = c.folder + "/plain/file" + std::to_string(i) + ".dat";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, c.data[i].data(), c.data[i].size()) != ssize_t(c.data[i].size()))
            std::abort();
        ::close(fd);
    }
    ::sync();
}

void BM_LegacyArchiveWrite10000Files(benchmark::State& state) {
    const Content& c = Get();
    for (auto _ : state) WriteArchive(c);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.bytes));
}

void BM_PlainFilesWrite10000FilesReference(benchmark::State& state) {
    const Content& c = Get();
    for (auto _ : state) WritePlain(c);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.bytes));
}

}  // namespace

BENCHMARK(BM_LegacyArchiveWrite10000Files)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_PlainFilesWrite10000FilesReference)->Unit(benchmark::kMillisecond)->MinTime(2);

BENCHMARK_MAIN();
