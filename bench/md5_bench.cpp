// MD5 throughput of the core library against OpenSSL's MD5 over the same
// 64 MiB buffer, in one run. Target: at least 0.8 of OpenSSL's single-core speed.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "core/hash/md5.h"

namespace {

const std::vector<uint8_t>& Buffer() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> v(64u << 20);
        uint32_t x = 0x12345678;
        for (auto& b : v) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(x >> 24);
        }
        return v;
    }();
    return data;
}

void BM_KorvalenMD5(benchmark::State& state) {
    const auto& data = Buffer();
    uint8_t digest[16];
    for (auto _ : state) {
        Korvalen::Hash::MD5(digest, data.data(), data.size());
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_OpenSslMD5(benchmark::State& state) {
    const auto& data = Buffer();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

}  // namespace

BENCHMARK(BM_OpenSslMD5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KorvalenMD5)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
