// MD5 throughput against OpenSSL's MD5 over the same 64 MiB buffer, in one
// run: the core library's MD5 and the zc library's zcMD5 (both on the one MD5
// block transform). Target: at least 0.8 of OpenSSL's single-core speed; the
// "speed_ratio" counter of BM_zcMD5VersusOpenSsl is OpenSSL's time over ours.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/hash/md5.h"
#include "core/zc/zc_md5.h"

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

void OpenSslMD5(const std::vector<uint8_t>& data, unsigned char* digest) {
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
}

void BM_OpenSslMD5(benchmark::State& state) {
    const auto& data = Buffer();
    unsigned char digest[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        OpenSslMD5(data, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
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

void BM_zcMD5(benchmark::State& state) {
    const auto& data = Buffer();
    uint8_t digest[16];
    for (auto _ : state) {
        zcMD5(digest, data.data(), static_cast<uint32_t>(data.size()));
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// Fed in pieces that never line up with the 64-byte blocks, as streamed content arrives.
void BM_zcMD5Streamed(benchmark::State& state) {
    const auto& data = Buffer();
    const uint32_t piece = static_cast<uint32_t>(state.range(0));
    uint8_t digest[16];
    for (auto _ : state) {
        zcMD5Context context;
        context.Init();
        for (size_t at = 0; at < data.size(); at += piece) {
            size_t n = data.size() - at < piece ? data.size() - at : piece;
            context.Update(data.data() + at, static_cast<uint32_t>(n));
        }
        context.Final(digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// Both digests of the same buffer in each iteration; speed_ratio >= 0.8 is the target.
void BM_zcMD5VersusOpenSsl(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto& data = Buffer();
    unsigned char reference[EVP_MAX_MD_SIZE];
    uint8_t digest[16];
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        OpenSslMD5(data, reference);
        auto t1 = Clock::now();
        zcMD5(digest, data.data(), static_cast<uint32_t>(data.size()));
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(reference);
        benchmark::DoNotOptimize(digest);
        theirs += std::chrono::duration<double>(t1 - t0).count();
        ours += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["speed_ratio"] = ours > 0 ? theirs / ours : 0;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()) * 2);
}

}  // namespace

BENCHMARK(BM_OpenSslMD5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KorvalenMD5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zcMD5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zcMD5Streamed)->Arg(1000)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zcMD5VersusOpenSsl)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
