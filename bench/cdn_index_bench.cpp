// Looking up 1,000,000 keys in the group index of 5,000 archives, and merging
// that group, against a binary search of the same keys in a sorted
// std::vector as the reference, in one run. And the plan of which index
// files to fetch for a build of 70,000 archives whose member indices are all
// stored and whose group index is not (the state after a new build), against
// a plain std::unordered_set build of the same keys.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <unordered_set>
#include <vector>

#include "quon/src/async_state/async_cdn_index_initialize_state.h"

#include "quon/src/download/cdn_index.h"
#include "quon/src/download/cdn_index_merge.h"
#include "quon/src/download/cdn_index_ops.h"

namespace {

// Two fixtures are built on first use and then shared by the benchmarks, which read them without
// changing them. One holds the member indices, the group index merged from them and a sorted
// vector of the same keys; the other holds a config and a shuffled list of stored keys. Each
// benchmark gets its fixture before its timed loop, so the set-up is not measured. Library and
// reference rows process the same number of items per iteration, which makes their item rates
// comparable.
constexpr uint32_t kArchives = 5000;
constexpr uint32_t kKeysPerArchive = 200;  // 1,000,000 keys

// The constructor's order matters: the members must be loaded before the merge reads them, and the
// sorted copy is numbered before the keys are shuffled. The fixed seed gives the same keys on each
// run.
struct Fixture {
    Fixture() {
        std::mt19937_64 random(42);
        members.resize(kArchives);
        for (uint32_t a = 0; a < kArchives; ++a) {
            std::vector<quonCdnIndexEntry> entries;
            for (uint32_t i = 0; i < kKeysPerArchive; ++i) {
                quonKey k;
                // Two 64-bit draws fill the key's 16 bytes, x the first half and y the second.
                const uint64_t x = random(), y = random();
                memcpy(k.bytes, &x, 8);
                memcpy(k.bytes + 8, &y, 8);
                // The two numbers depend only on the position in the archive: i = 0 gives 1000 and
                // 0, i = 199 gives 1199 and 199,000. They repeat across archives while the keys
                // differ.
                entries.push_back({k, 1000 + i, i * 1000ull});
                keys.push_back(k);
            }
            std::vector<uint8_t> bytes;
            quonKey key;
            quonCdnIndexBuild(entries, quonCdnIndexLayout(), &bytes, &key);
            members[a].LoadFromMemory(key, bytes.data(), static_cast<uint32_t>(bytes.size()));
        }
        std::vector<uint8_t> merged;
        quonKey groupKey;
        quonCdnIndexMergeGroup(members.data(), kArchives, &groupKey, &merged);
        group.LoadFromMemory(groupKey, merged.data(), static_cast<uint32_t>(merged.size()));
        // The reference: the same keys with their offsets, sorted.
        for (uint32_t i = 0; i < keys.size(); ++i) sorted.push_back({keys[i], i});
        // Byte order over all 16 bytes; the lookup's lower_bound must compare the same way or its
        // search is invalid.
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
            return memcmp(a.first.bytes, b.first.bytes, 16) < 0;
        });
        // Lookups then no longer go archive by archive, and the vector build starts from unsorted
        // input.
        std::shuffle(keys.begin(), keys.end(), random);
    }
    static Fixture& Get() {
        static Fixture f;
        return f;
    }
    std::vector<quonCdnIndex> members;
    quonCdnIndex group;
    std::vector<quonKey> keys;  // in random order
    std::vector<std::pair<quonKey, uint64_t>> sorted;
};

void BM_GroupIndexLookup(benchmark::State& state) {
    Fixture& f = Fixture::Get();
    for (auto _ : state) {
        uint64_t sum = 0, offset = 0;
        uint32_t size = 0;
        for (const quonKey& k : f.keys) {
            // Zero means the key was found. A miss adds nothing to the sum and does not stop the
            // run.
            if (f.group.Find(k.bytes, 16, &offset, &size) == 0) sum += offset;
        }
        // Using the sum keeps the compiler from dropping the lookups as dead code.
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * f.keys.size());
}

void BM_SortedVectorLookup(benchmark::State& state) {
    Fixture& f = Fixture::Get();
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const quonKey& k : f.keys) {
            // The search halves 1,000,000 entries, so it takes about 20 comparisons. It returns
            // the first entry not below the key, which may be the end or a larger key, hence the
            // check before the value is used.
            auto it = std::lower_bound(f.sorted.begin(), f.sorted.end(), k,
                                       [](const auto& e, const quonKey& key) {
                                           return memcmp(e.first.bytes, key.bytes, 16) < 0;
                                       });
            if (it != f.sorted.end() && it->first == k) sum += it->second;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * f.keys.size());
}

void BM_GroupMerge(benchmark::State& state) {
    Fixture& f = Fixture::Get();
    for (auto _ : state) {
        quonKey key;
        // A new vector each time, so allocating and freeing the output counts in the merge's time.
        std::vector<uint8_t> bytes;
        quonCdnIndexMergeGroup(f.members.data(), kArchives, &key, &bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetItemsProcessed(state.iterations() * f.keys.size());
}

void BM_SortedVectorBuild(benchmark::State& state) {
    Fixture& f = Fixture::Get();
    for (auto _ : state) {
        std::vector<std::pair<quonKey, uint64_t>> v;
        // Reserving up front keeps regrowth and its copying out of the reference's time.
        v.reserve(f.keys.size());
        for (uint32_t i = 0; i < f.keys.size(); ++i) v.push_back({f.keys[i], i});
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
            return memcmp(a.first.bytes, b.first.bytes, 16) < 0;
        });
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * f.keys.size());
}

constexpr uint32_t kPlanArchives = 70000;

struct PlanFixture {
    PlanFixture() {
        std::mt19937_64 random(7);
        auto next = [&] {
            quonKey k;
            const uint64_t x = random(), y = random();
            memcpy(k.bytes, &x, 8);
            memcpy(k.bytes + 8, &y, 8);
            return k;
        };
        for (uint32_t a = 0; a < kPlanArchives; ++a) {
            const quonKey k = next();
            config.archiveKeys.PushBack(k);
            // Sizes pair with keys by position, so both lists get one entry per pass; each size is
            // 1 MiB.
            config.archiveIndexSizes.PushBack(uint64_t{1} << 20);
            stored.push_back(k);
        }
        config.archiveGroupKey = next();  // not stored
        // Only the stored list is shuffled; the config keeps its order, so the set is not filled
        // in the order of the config's list.
        std::shuffle(stored.begin(), stored.end(), random);
    }
    static PlanFixture& Get() {
        static PlanFixture f;
        return f;
    }
    quonCdnConfig config;
    std::vector<quonKey> stored;  // the member index files found in the folder
};

// The planning stage: the set of stored keys, then the walk of the lists.
void BM_CdnIndexPlan(benchmark::State& state) {
    PlanFixture& f = PlanFixture::Get();
    for (auto _ : state) {
        zcHashSet<quonKey> present(zcGetDefaultAllocator(), kPlanArchives + 4);
        for (const quonKey& k : f.stored) present.Insert(k);
        // Starts empty in each iteration, so no plan sees an earlier one's result.
        zcHashSet<quonKey> toFetch;
        benchmark::DoNotOptimize(quonPlanCdnIndexFetch(f.config, present, &toFetch));
    }
    state.SetItemsProcessed(state.iterations() * kPlanArchives);
}

// The first 8 bytes serve as the hash because the keys are random already. Keys that differ only
// in the last 8 bytes would collide, and the set's equality test would tell them apart.
struct KeyHash {
    size_t operator()(const quonKey& k) const {
        uint64_t h;
        memcpy(&h, k.bytes, 8);
        return h;
    }
};

void BM_UnorderedSetBuild(benchmark::State& state) {
    PlanFixture& f = PlanFixture::Get();
    for (auto _ : state) {
        // Only the filling of the set is timed here; the plan's row also includes the walk of the
        // config.
        std::unordered_set<quonKey, KeyHash> set;
        set.reserve(kPlanArchives);
        for (const quonKey& k : f.stored) set.insert(k);
        benchmark::DoNotOptimize(set.size());
    }
    state.SetItemsProcessed(state.iterations() * kPlanArchives);
}

}  // namespace

// The plan rows are registered first, so in a default run they finish before the million-key
// fixture is built.
BENCHMARK(BM_CdnIndexPlan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedSetBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupIndexLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortedVectorLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupMerge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortedVectorBuild)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
