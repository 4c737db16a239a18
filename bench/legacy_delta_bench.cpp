// Reading a 256 MiB file through the delta layer, patched from its base by a
// run-length packed difference that rewrites 10% of it (every level checked
// by MD5), against reading the finished file from a plain file of the same
// content, in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/hash/md5.h"
#include "legacy/archive/archive_test_support.h"
#include "legacy/archive/file_api.h"

namespace {

using namespace Korvalen::Tessolm;
using Testing::Append32;

// Times reading a patched file through the archive code against reading its finished bytes from
// disk. Get builds random base contents, a target that differs in a tenth of the bytes, and a
// patch between them, then stores base and patch under the same name in two archives. The delta
// benchmark opens the name through the last archive, the one with the patch, so the base has to be
// added first. Both benchmarks demand all kSize bytes and abort otherwise.
constexpr size_t kSize = 256u << 20;

// Archives are released in the reverse of their opening order, the patch before its base, and the
// folder goes last.
struct Fixture {
    std::string folder;
    std::vector<Archive*> archives;
    std::string finishedPath;
    ~Fixture() {
        for (auto it = archives.rbegin(); it != archives.rend(); ++it) ReleaseArchive(*it);
        if (!folder.empty()) std::filesystem::remove_all(folder);
    }
};

// Returns the 16 raw digest bytes, not hex text; the block sizes in the patch count on that
// length.
std::string Md5(const std::string& s) {
    uint8_t d[16];
    Korvalen::Hash::MD5(d, s.data(), s.size());
    return std::string(reinterpret_cast<char*>(d), 16);
}

// Run-length packs: zero runs and literal runs of up to 128 bytes.
std::string Pack(const std::string& data) {
    // The output starts with the unpacked size. A control byte of n - 1 then stands for n zeros,
    // and 0x80 + n - 1 for n literal bytes that follow it. Three zeros and "AB" become 02 81 41 42
    // after the size 5. The cap of 128 keeps n - 1 within seven bits; longer runs are split.
    std::string out;
    Append32(out, uint32_t(data.size()));
    for (size_t i = 0; i < data.size();) {
        size_t n = 1;
        const bool zero = data[i] == 0;
        while (i + n < data.size() && (data[i + n] == 0) == zero && n < 128) ++n;
        out.push_back(char(zero ? n - 1 : 0x80 + n - 1));
        if (!zero) out.append(data, i, n);
        i += n;
    }
    return out;
}

Fixture& Get() {
    static Fixture f = [] {
        Fixture x;
        x.folder = (std::filesystem::temp_directory_path() /
                    ("legacy_delta_bench_" + std::to_string(::getpid())))
                       .string();
        std::filesystem::create_directories(x.folder);
        std::mt19937 random(9);
        std::string base(kSize, '\0');
        for (auto& c : base) c = char(random());
        std::string target = base;
        // 10% rewritten, in runs of 4 KiB spread over the file.
        for (size_t at = 0; at < kSize; at += 40960)
            for (size_t k = 0; k < 4096; ++k) target[at + k] = char(random());
        std::string diff(kSize, '\0');
        // The difference is taken modulo 256: from 250 to 4 it is 10, and adding 10 to 250 wraps
        // back to 4. Bytes that were not rewritten give zero, which Pack shrinks to one byte per
        // 128.
        for (size_t i = 0; i < kSize; ++i) diff[i] = char(uint8_t(target[i]) - uint8_t(base[i]));
        std::string bsd = "BSDIFF40";
        std::string control;
        // One control step: add kSize difference bytes to the base, copy no extra bytes, seek by
        // nothing.
        for (uint32_t v : {uint32_t(kSize), 0u, 0u}) Append32(control, v);
        // Three 64-bit lengths, each as a low and a high half: the control block (12 bytes), the
        // difference block and the new file.
        for (uint32_t v : {uint32_t(control.size()), 0u, uint32_t(kSize), 0u, uint32_t(kSize), 0u})
            Append32(bsd, v);
        bsd += control;
        bsd += diff;
        std::string data = "PTCH";
        for (uint32_t v : {0u, uint32_t(kSize), uint32_t(kSize)}) Append32(data, v);
        data += "MD5_";
        // 40 is the block's whole length: 4 bytes of tag, 4 of size and two digests of 16, the
        // base's first.
        Append32(data, 40);
        data += Md5(base) + Md5(target);
        const std::string packed = Pack(bsd);
        data += "XFRM";
        // The 12 covers the tag, this size field and the "BSD0" mark ahead of the packed bytes.
        Append32(data, uint32_t(12 + packed.size()));
        data += "BSD0" + packed;
        std::string patch;
        // 28 is the length of this header: three 32-bit fields and the digest of the data that
        // follows.
        for (uint32_t v : {28u, 0x80000000u, uint32_t(data.size())}) Append32(patch, v);
        patch += Md5(data) + data;
        auto add = [&](Testing::FixtureFile file) {
            Testing::ArchiveWriter writer;
            writer.files = {std::move(file)};
            writer.options.attributeFlags = 4;
            // The number of archives opened so far names the file, so the base goes to a0.rvk and
            // the patch to a1.rvk.
            const std::string path = x.folder + "/a" + std::to_string(x.archives.size()) + ".rvk";
            Testing::WriteFile(path, writer.Build());
            x.archives.push_back(Testing::OpenFixture(path));
        };
        add({"big.dat", base});
        Testing::FixtureFile p{"big.dat", patch, false, 0, 0, 0x100000};
        // Size and digest source are those of the finished file, not of the patch bytes stored in
        // this entry.
        p.fileSize = kSize;
        p.md5Of = target;
        add(p);
        x.finishedPath = x.folder + "/finished.dat";
        Testing::WriteFile(x.finishedPath, target);
        return x;
    }();
    return f;
}

void BM_LegacyDeltaRead256MiBPatched10Percent(benchmark::State& state) {
    Fixture& f = Get();
    std::vector<char> out(kSize);
    for (auto _ : state) {
        // The file is opened anew in each iteration, so opening it is timed along with the read.
        System_Tessolm::FileRef file;
        if (SFileOpenFileEx(nullptr, f.archives.back()->handle, "big.dat", 0, &file) != 1)
            std::abort();
        uint32_t read = 0;
        if (!file.ReadAt(out.data(), 0, uint32_t(kSize), &read) || read != kSize) std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_FinishedFileReadReference(benchmark::State& state) {
    Fixture& f = Get();
    std::vector<char> out(kSize);
    for (auto _ : state) {
        const int fd = ::open(f.finishedPath.c_str(), O_RDONLY);
        size_t done = 0;
        // read may return less than asked for, so the loop goes on from where it stopped; end of
        // file or an error leaves done short, and the check below aborts.
        while (fd >= 0 && done < kSize) {
            const ssize_t n = ::read(fd, out.data() + done, kSize - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        if (fd < 0 || done != kSize) std::abort();
        ::close(fd);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

}  // namespace

BENCHMARK(BM_LegacyDeltaRead256MiBPatched10Percent)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FinishedFileReadReference)->Unit(benchmark::kMillisecond)->MinTime(2);

BENCHMARK_MAIN();
