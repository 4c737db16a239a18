// Lookups and updates of a revision-8 key mapping table of 1,000,000 keys
// (bisection of the sorted section plus the scan of its update section),
// against a std::unordered_map of the same keys as the reference.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/hash/hash.h"
#include "core/zc/zc_file.h"
#include "vesk/src/key_mapping_table/key_mapping_table_v8.h"

namespace {

// Times lookups and updates in a key mapping table kept in a file against a hash map in memory
// that holds the same keys. KeyOf turns a number below kKeys into a key, so the table, the map and
// the timed loops agree on the keys without sharing a list. TableFile builds the table file once,
// at its first use, and hands out the path; lookups open that file itself, while updates work on a
// fresh copy per iteration. The two benchmarks of a pair seed their generators alike.
constexpr uint32_t kKeys = 1000000;
constexpr uint32_t kUpdateRecords = 800;  // already in the update section

std::string Dir() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp");
}

// The multiplier is odd, so distinct numbers give distinct 64-bit products, and neighbouring
// numbers land far apart in the key order. Bytes 8 to 11 hold n itself and the last four stay
// zero.
vskKey128 KeyOf(uint32_t n) {
    vskKey128 key{};
    uint64_t h = n * 0x9E3779B97F4A7C15ull;
    std::memcpy(key.bytes, &h, 8);
    std::memcpy(key.bytes + 8, &n, 4);
    return key;
}

// The first eight bytes of a key from KeyOf are already a spread product, so they serve as the
// hash with no more mixing.
struct KeyHash {
    size_t operator()(const vskKey128& k) const {
        uint64_t v;
        std::memcpy(&v, k.bytes, 8);
        return v;
    }
};
struct KeyEqual {
    bool operator()(const vskKey128& a, const vskKey128& b) const {
        return std::memcmp(a.bytes, b.bytes, 16) == 0;
    }
};

// Writes in the host's byte order; the string must already reach at least four bytes past the
// offset.
void Put32(std::string* s, size_t at, uint32_t v) {
    std::memcpy(s->data() + at, &v, 4);
}

// A table file with the keys in its sorted section, written directly.
const std::string& TableFile() {
    static const std::string path = [] {
        std::vector<vskKey128> keys(kKeys);
        for (uint32_t n = 0; n < kKeys; ++n) keys[n] = KeyOf(n);
        // The order is that of the raw bytes, not of n. Bisection finds a key only if the section
        // is sorted.
        std::sort(keys.begin(), keys.end(), [](const vskKey128& a, const vskKey128& b) {
            return std::memcmp(a.bytes, b.bytes, 16) < 0;
        });
        const uint64_t length = uint64_t{kKeys} * 32;
        // The entries start at byte 40 and take 32,000,000 bytes; rounding their end up to 4096
        // puts the update section at 32,002,048. With at least 32,768 bytes for updates, rounded
        // up to 131,072, the file is 32,112,640 bytes long.
        const uint64_t updates = (40 + length + 4095) / 4096 * 4096;
        const uint64_t end = (updates + 32768 + 131071) / 131072 * 131072;
        std::string file(end, '\0');
        // The block at byte 8 is preceded by its length, 16, and its hash. The bytes not named
        // here are zero.
        uint8_t header[16] = {8, 0, 0, 0, 8, 8, 16, 30};
        std::memcpy(file.data() + 8, header, 16);
        Put32(&file, 0, 16);
        Put32(&file, 4, vskKmt::Hash(header, 16));
        uint32_t primary = 0, secondary = 0;
        for (uint32_t i = 0; i < kKeys; ++i) {
            // An entry is 32 bytes: the key in the first 16, then the offset and the size in 8
            // each. Entry 2 starts at byte 104 and maps to offset 8192.
            char* e = file.data() + 40 + uint64_t{i} * 32;
            std::memcpy(e, keys[i].bytes, 16);
            const uint64_t offset = uint64_t{i} * 4096, size = 4096;
            std::memcpy(e + 16, &offset, 8);
            std::memcpy(e + 24, &size, 8);
            // Both hash words carry over from entry to entry, so the entries must be hashed in
            // file order; the final primary word goes into the header at byte 36.
            Korvalen::Hash::Lookup3(e, 32, &primary, &secondary);
        }
        Put32(&file, 32, static_cast<uint32_t>(length));
        Put32(&file, 36, primary);
        const std::string p = Dir() + "/kmt_bench_" + std::to_string(::getpid()) + ".idx";
        zcFile out;
        zcFile::Open(&out, p.c_str(), zcFile::kReadWriteCreateAlways, 0);
        uint32_t written = 0;
        out.WriteAt(file.data(), static_cast<uint32_t>(file.size()), 0, &written);
        // Records in the update section, as a table in use has them.
        vskKeyMappingTableV8 table;
        // Bind comes after the write because the table has to find the header and the sorted
        // entries in the file.
        table.Bind(&out, 0, 0, 0);
        // The largest product is 799 * 997 = 796,603, below kKeys, so the 800 records go to 800
        // different keys.
        for (uint32_t i = 0; i < kUpdateRecords; ++i) {
            vskSpan64 part{0, 1024};
            table.Update(KeyOf(i * 997 % kKeys), vskKeyUpdateType_MarkNonResident, &part, nullptr);
        }
        return p;
    }();
    return path;
}

void BM_KmtLookups(benchmark::State& state) {
    zcFile file;
    zcFile::Open(&file, TableFile().c_str(), zcFile::kReadWriteOpenExisting, 0);
    vskKeyMappingTableV8 table;
    if (table.Bind(&file, 0, 0, 0) != vskResult_Success) {
        state.SkipWithError("bind failed");
        return;
    }
    std::mt19937 random(7);
    vskSpan64 span{};
    uint64_t found = 0;
    for (auto _ : state) {
        // Drawn numbers stay below kKeys, so each key is in the table and each lookup should add
        // one; the count is compared with the iterations after the loop.
        found += table.GetKeyMapping(KeyOf(random() % kKeys), &span) == vskResult_Success;
    }
    if (found != static_cast<uint64_t>(state.iterations()))
        state.SkipWithError("a key was missing");
    state.SetItemsProcessed(state.iterations());
}

void BM_UnorderedMapLookups(benchmark::State& state) {
    std::unordered_map<vskKey128, vskSpan64, KeyHash, KeyEqual> map;
    map.reserve(kKeys);
    for (uint32_t n = 0; n < kKeys; ++n) map[KeyOf(n)] = vskSpan64{uint64_t{n} * 4096, 4096};
    std::mt19937 random(7);
    uint64_t found = 0;
    for (auto _ : state) found += map.count(KeyOf(random() % kKeys));
    // Using the count keeps the compiler from dropping the lookups as dead code.
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
}

// Updates into a fresh copy of the table each round, until 2000 are in.
void BM_KmtUpdates(benchmark::State& state) {
    const std::string copy = Dir() + "/kmt_bench_copy_" + std::to_string(::getpid()) + ".idx";
    std::mt19937 random(9);
    for (auto _ : state) {
        // Reading the shared file, writing the copy and binding the table stay off the clock.
        // Starting from the same bytes gives each iteration the same 800 records before its own
        // 2000.
        state.PauseTiming();
        std::string bytes;
        {
            zcFile in;
            zcFile::Open(&in, TableFile().c_str(), zcFile::kReadOpenExisting, 0);
            bytes.resize(in.GetSize());
            uint32_t read = 0;
            in.ReadAt(bytes.data(), static_cast<uint32_t>(bytes.size()), 0, &read);
        }
        zcFile file;
        zcFile::Open(&file, copy.c_str(), zcFile::kReadWriteCreateAlways, 0);
        uint32_t written = 0;
        file.WriteAt(bytes.data(), static_cast<uint32_t>(bytes.size()), 0, &written);
        vskKeyMappingTableV8 table;
        table.Bind(&file, 0, 0, 0);
        state.ResumeTiming();
        for (uint32_t i = 0; i < 2000; ++i) {
            vskSpan64 part{random() % 2048, 512};
            table.Update(KeyOf(random() % kKeys), vskKeyUpdateType_MarkNonResident, &part, nullptr);
        }
    }
    ::unlink(copy.c_str());
    // An iteration is 2000 updates, so the item rate counts single updates and can be compared
    // with the map's.
    state.SetItemsProcessed(state.iterations() * 2000);
}

void BM_UnorderedMapUpdates(benchmark::State& state) {
    std::unordered_map<vskKey128, vskSpan64, KeyHash, KeyEqual> map;
    map.reserve(kKeys);
    for (uint32_t n = 0; n < kKeys; ++n) map[KeyOf(n)] = vskSpan64{uint64_t{n} * 4096, 4096};
    std::mt19937 random(9);
    for (auto _ : state) {
        for (uint32_t i = 0; i < 2000; ++i) map[KeyOf(random() % kKeys)].size = random() % 2048;
    }
    state.SetItemsProcessed(state.iterations() * 2000);
}

BENCHMARK(BM_KmtLookups);
BENCHMARK(BM_UnorderedMapLookups);
// Wall time is used because time spent waiting for file input and output does not show up as CPU
// time.
BENCHMARK(BM_KmtUpdates)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapUpdates)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ::unlink(TableFile().c_str());
    return 0;
}
