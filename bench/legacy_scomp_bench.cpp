// The legacy archive's compression dispatcher: decompressing 64 MiB of
// 4 KiB zlib sectors through System_SComp::Decompress, against zlib's own
// uncompress of the same sectors, in the same run. The third benchmark runs
// both over the sectors in turn and reports their speed ratio (zlib time /
// dispatcher time; the target is at least 0.9).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <random>
#include <vector>

#include "legacy/archive/compression.h"

namespace {

// Times decoding the same compressed sectors through the archive's dispatcher and through zlib
// directly. MakeSectors compresses the generated contents once, before the timed loops, and keeps
// them in memory, so no file access is measured. The two decode functions walk the sectors in the
// same order into one reused sector-sized buffer, and a failed decode aborts. The ratio benchmark
// alternates them within each iteration.
constexpr uint32_t kSector = 4096;
// 64 MiB in sectors of 4096 bytes makes 16,384 sectors.
constexpr size_t kTotal = 64u << 20;

struct Sectors {
    std::vector<std::vector<uint8_t>> stored;  // type byte 2, then the zlib stream
};

// Game-data-like content: text, tables of small numbers and zero runs.
const Sectors& MakeSectors() {
    static const Sectors sectors = [] {
        Sectors s;
        std::mt19937 random(5);
        const System_SComp::Candidate candidate{2, 0};
        std::vector<uint8_t> plain(kSector), out(kSector);
        for (size_t done = 0; done < kTotal; done += kSector) {
            for (uint32_t i = 0; i < kSector; ++i) {
                const uint32_t r = random();
                // The content changes every 64 bytes: bytes 0 to 63 are letters, 64 to 127 are
                // values from 0 to 7, 128 to 191 are zero, then it starts over. This keeps each
                // sector well compressible.
                plain[i] = (i / 64) % 3 == 0   ? uint8_t('a' + r % 26)
                           : (i / 64) % 3 == 1 ? uint8_t(r % 8)
                                               : 0;
            }
            uint32_t length = 0;
            System_SComp::Compress(nullptr, out.data(), &length, plain.data(), kSector, 1,
                                   &candidate);
            // Only the bytes in use are copied, since the output buffer serves the next sector
            // again.
            s.stored.emplace_back(out.begin(), out.begin() + length);
        }
        return s;
    }();
    return sectors;
}

void DecodeAllDispatcher(const Sectors& s, std::vector<uint8_t>& out) {
    for (const auto& sector : s.stored) {
        // The length goes in as the room in the buffer and is passed by pointer, so it is set
        // afresh for each sector.
        uint32_t length = kSector;
        if (!System_SComp::Decompress(out.data(), &length, sector.data(), uint32_t(sector.size())))
            std::abort();
        benchmark::DoNotOptimize(out.data());
    }
}

void DecodeAllZlib(const Sectors& s, std::vector<uint8_t>& out) {
    for (const auto& sector : s.stored) {
        uLongf length = kSector;
        // zlib knows nothing of the leading type byte, so its input starts one byte later and is
        // one byte shorter.
        if (uncompress(out.data(), &length, sector.data() + 1, uLong(sector.size() - 1)) != Z_OK)
            std::abort();
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_LegacySCompDecompress64MiB(benchmark::State& state) {
    const Sectors& s = MakeSectors();
    std::vector<uint8_t> out(kSector);
    for (auto _ : state) DecodeAllDispatcher(s, out);
    // The rate counts decoded bytes, not stored ones, in both benchmarks, so the two can be
    // compared.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void BM_ZLibUncompressSectorsReference(benchmark::State& state) {
    const Sectors& s = MakeSectors();
    std::vector<uint8_t> out(kSector);
    for (auto _ : state) DecodeAllZlib(s, out);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void BM_LegacySCompAgainstZLibRatio(benchmark::State& state) {
    const Sectors& s = MakeSectors();
    std::vector<uint8_t> out(kSector);
    double ours = 0, reference = 0;
    // Sums over all iterations are divided once at the end, so a single slow pass weighs less than
    // in a ratio taken per iteration.
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        DecodeAllDispatcher(s, out);
        const auto t1 = std::chrono::steady_clock::now();
        DecodeAllZlib(s, out);
        const auto t2 = std::chrono::steady_clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        reference += std::chrono::duration<double>(t2 - t1).count();
    }
    // Higher is better for the dispatcher: 0.18 s for zlib and 0.20 s for the dispatcher give 0.9.
    state.counters["ratio"] = ours > 0 ? reference / ours : 0;
}

}  // namespace

// MinTime(2) repeats the passes for at least two seconds, which evens out the noise of single
// ones.
BENCHMARK(BM_LegacySCompDecompress64MiB)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ZLibUncompressSectorsReference)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_LegacySCompAgainstZLibRatio)->Unit(benchmark::kMillisecond)->MinTime(2);

BENCHMARK_MAIN();
