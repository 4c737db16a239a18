// Loading the encoding table of a 200,000-file build and looking up every
// C-key, one by one and as one batch, against a std::unordered_map built
// from the same pairs, in one run.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "quon/src/encoding_table/encoding_table.h"
#include "tools/make-build/build_tables.h"

namespace {

// Times loading a generated encoding table, then whole passes of key lookups in it, with a hash
// map of the same entries as the yardstick. The benchmarks share one Fixture, built on first use
// outside the timed loops, so they work on the same serialized bytes and the same keys. Each
// lookup benchmark loads its own table before its loop starts, so only the load benchmark counts
// that cost.
constexpr uint32_t kFiles = 200000;

// Takes the first bytes of the key as its hash. The keys here are random, so they are already well
// spread, and the map pays almost nothing for hashing.
struct KeyHash {
    size_t operator()(const quonKey& k) const {
        size_t h;
        memcpy(&h, k.bytes, sizeof(h));
        return h;
    }
};

struct Fixture {
    Fixture() {
        // A fixed seed gives the same keys in every run.
        std::mt19937_64 random(7);
        std::vector<make_build::EncodingEntry> entries;
        for (uint32_t i = 0; i < kFiles; ++i) {
            make_build::EncodingEntry e;
            for (int b = 0; b < 16; b += 8) {
                const uint64_t c = random(), x = random();
                memcpy(e.cKey.bytes + b, &c, 8);
                memcpy(e.eKey.bytes + b, &x, 8);
            }
            e.cSize = 1000 + i;
            e.eSize = 900 + i;
            // Entries 0, 3, 6 and so on get the block spec and the rest plain "z", so the table
            // holds two different specs.
            e.eSpec = i % 3 ? "z" : "b:256K*=z";
            entries.push_back(e);
            keys.push_back(e.cKey);
            pointers.push_back(keys.back().bytes);
        }
        // `keys` may have moved its storage while it grew, so the pointers taken in the loop above
        // are replaced now that it has its final size. It must not grow after this.
        for (size_t i = 0; i < keys.size(); ++i) pointers[i] = keys[i].bytes;
        file = make_build::WriteEncodingTable(entries);
        for (const auto& e : entries) map.emplace(e.cKey, e);
    }
    static Fixture& Get() {
        static Fixture f;
        return f;
    }
    std::vector<uint8_t> file;
    std::vector<quonKey> keys;
    std::vector<const uint8_t*> pointers;
    std::unordered_map<quonKey, make_build::EncodingEntry, KeyHash> map;
};

void BM_EncodingTableLoad(benchmark::State& state) {
    Fixture& f = Fixture::Get();
    for (auto _ : state) {
        // A new table for each iteration, so its construction and destruction are timed with the
        // load.
        quonEncodingTable table;
        benchmark::DoNotOptimize(table.Load(f.file.data(), f.file.size()));
    }
    state.SetBytesProcessed(state.iterations() * f.file.size());
}

void BM_EncodingTableFindEach(benchmark::State& state) {
    Fixture& f = Fixture::Get();
    quonEncodingTable table;
    table.Load(f.file.data(), f.file.size());
    for (auto _ : state) {
        uint64_t sum = 0;
        quonFileInfo info{};
        // Only keys that are found (result 0) add to the sum, which is kept alive so that the
        // lookups cannot be optimized away.
        for (const quonKey& k : f.keys)
            if (table.FindByCKey(k.bytes, 16, &info) == 0) sum += info.encodedSize;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * f.keys.size());
}

void BM_EncodingTableFindBatch(benchmark::State& state) {
    Fixture& f = Fixture::Get();
    quonEncodingTable table;
    table.Load(f.file.data(), f.file.size());
    // Allocated once, outside the timing, with one info and one result byte per key.
    std::vector<quonFileInfo> infos(f.keys.size());
    std::vector<uint8_t> results(f.keys.size());
    for (auto _ : state) {
        table.FindByCKeys(f.pointers.data(), static_cast<uint32_t>(f.keys.size()), infos.data(),
                          results.data());
        benchmark::DoNotOptimize(results.data());
    }
    state.SetItemsProcessed(state.iterations() * f.keys.size());
}

void BM_UnorderedMapFindEach(benchmark::State& state) {
    Fixture& f = Fixture::Get();
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const quonKey& k : f.keys) {
            auto it = f.map.find(k);
            // Reads the encoded size, as the table benchmark does, so that both touch the entry
            // they found.
            if (it != f.map.end()) sum += it->second.eSize;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * f.keys.size());
}

}  // namespace

// One iteration of a lookup benchmark is a pass over all 200,000 keys: 20 ms means 100 ns per key.
BENCHMARK(BM_EncodingTableLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodingTableFindEach)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodingTableFindBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapFindEach)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
