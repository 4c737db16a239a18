// zcMurmurHash3 over 9-byte keys (the first 9 bytes of content keys), the
// bucket hash of the key maps, in keys per second, against the standard
// library's hash (std::hash<std::string_view>) of the same keys in the same
// run. zcMD5 is measured with the other MD5s in md5_bench.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/zc/zc_murmur.h"

namespace {

constexpr size_t kKeys = 1u << 16;

// kKeys content keys of 16 bytes, one after another.
const std::vector<uint8_t>& Keys() {
    static const std::vector<uint8_t> keys = [] {
        std::vector<uint8_t> v(kKeys * 16);
        uint32_t x = 0x9e3779b9;
        for (auto& b : v) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(x >> 24);
        }
        return v;
    }();
    return keys;
}

void BM_zcMurmurHash3NineByteKeys(benchmark::State& state) {
    const std::vector<uint8_t>& keys = Keys();
    uint32_t sum = 0;
    size_t key = 0;
    for (auto _ : state) {
        sum += zcMurmurHash3(keys.data() + key * 16, 9);
        key = (key + 1) & (kKeys - 1);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_StdHashNineByteKeysReference(benchmark::State& state) {
    const std::vector<uint8_t>& keys = Keys();
    const std::hash<std::string_view> hash;
    size_t sum = 0;
    size_t key = 0;
    for (auto _ : state) {
        sum += hash(std::string_view(reinterpret_cast<const char*>(keys.data() + key * 16), 9));
        key = (key + 1) & (kKeys - 1);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

}  // namespace

BENCHMARK(BM_zcMurmurHash3NineByteKeys);
BENCHMARK(BM_StdHashNineByteKeysReference);

BENCHMARK_MAIN();
