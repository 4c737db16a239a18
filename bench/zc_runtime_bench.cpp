// The zc runtime against the standard library in the same run:
// - zcSNPrintf of a statsd line against snprintf (target: within 1.5x of
//   snprintf's time);
// - zcHashMap lookups of 16-byte content keys against std::unordered_map with
//   the same bucket hash (target: at least as fast).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "core/zc/zc_hash_map.h"
#include "core/zc/zc_murmur.h"
#include "core/zc/zc_printf.h"

namespace {

void BM_zcSNPrintfStatsdCounter(benchmark::State& state) {
    char line[256];
    long long value = 0;
    for (auto _ : state) {
        // The counter goes up on each pass, so the arguments are never constant and the number
        // gains a digit at 10, 100 and so on.
        int n = zcSNPrintf(line, sizeof line, "%s:%lld|c", "vesk.stats.index.read", value++);
        benchmark::DoNotOptimize(n);
        // Nothing reads the buffer, so handing it over here keeps the formatted bytes from being
        // treated as dead writes.
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_zcSNPrintfStatsdCounter);

void BM_snprintfStatsdCounter(benchmark::State& state) {
    char line[256];
    long long value = 0;
    for (auto _ : state) {
        // The first pass writes "vesk.stats.index.read:0|c". Even a 19-digit value makes just 43
        // characters, so the buffer never truncates.
        int n = std::snprintf(line, sizeof line, "%s:%lld|c", "vesk.stats.index.read", value++);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_snprintfStatsdCounter);

void BM_zcSNPrintfStatsdSampledTiming(benchmark::State& state) {
    char line[256];
    long long value = 0;
    for (auto _ : state) {
        int n =
            zcSNPrintf(line, sizeof line, "%s:%lld|ms|@%0.2f", "quon.download.time", value++, 0.25);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_zcSNPrintfStatsdSampledTiming);

void BM_snprintfStatsdSampledTiming(benchmark::State& state) {
    char line[256];
    long long value = 0;
    for (auto _ : state) {
        // Adds a floating-point conversion to the work: 0.25 is exact in binary, so the rate
        // prints as "0.25" with no rounding.
        int n = std::snprintf(line, sizeof line, "%s:%lld|ms|@%0.2f", "quon.download.time", value++,
                              0.25);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_snprintfStatsdSampledTiming);

struct Key16 {
    uint8_t bytes[16];
    // The struct is a bare byte array without padding, so comparing the raw bytes is exact
    // equality.
    bool operator==(const Key16& other) const { return std::memcmp(bytes, other.bytes, 16) == 0; }
};

// The bucket hash of the content-key maps, for both containers.
struct Key16Hash {
    // Keys that differ only in bytes 9 to 15 get the same hash; operator== then tells them apart.
    size_t operator()(const Key16& key) const { return zcMurmurHash3(key.bytes, 9); }
};

// The vector is shared between calls: asking for another size rewrites it, so a returned reference
// holds its keys only until then. `n` must not be 0, as the lookups read keys[0] at once.
const std::vector<Key16>& Keys(size_t n) {
    static std::vector<Key16> keys;
    if (keys.size() != n) {
        keys.resize(n);
        // Seeded afresh at each refill, so a given size yields the same keys for both containers,
        // whichever ran before.
        std::mt19937_64 random(1);
        for (auto& key : keys) {
            uint64_t a = random(), b = random();
            std::memcpy(key.bytes, &a, 8);
            std::memcpy(key.bytes + 8, &b, 8);
        }
    }
    return keys;
}

void BM_zcHashMapLookup16(benchmark::State& state) {
    const auto& keys = Keys(static_cast<size_t>(state.range(0)));
    zcHashMap<Key16, uint32_t> map;
    // Filled before the timed loop, with every key that is later looked up, so the loop measures
    // hits only.
    for (uint32_t i = 0; i < keys.size(); ++i) map.Insert(keys[i], i);
    size_t i = 0;
    for (auto _ : state) {
        auto* entry = map.Find(keys[i]);
        benchmark::DoNotOptimize(entry);
        // Wraps by comparison, since 1000 and 100000 are not powers of two and a mask would skip
        // keys.
        if (++i == keys.size()) i = 0;
    }
}
BENCHMARK(BM_zcHashMapLookup16)->Arg(1000)->Arg(100000);

void BM_unorderedMapLookup16(benchmark::State& state) {
    const auto& keys = Keys(static_cast<size_t>(state.range(0)));
    std::unordered_map<Key16, uint32_t, Key16Hash> map;
    for (uint32_t i = 0; i < keys.size(); ++i) map.emplace(keys[i], i);
    size_t i = 0;
    for (auto _ : state) {
        auto entry = map.find(keys[i]);
        benchmark::DoNotOptimize(entry);
        if (++i == keys.size()) i = 0;
    }
}
BENCHMARK(BM_unorderedMapLookup16)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
