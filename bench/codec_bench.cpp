// The encoded-file data path, each against its reference in the same run:
//   - decoding a 256 MiB "b:256K*=z" file (zlib level 9) with every block's
//     MD5 checked, against zlib inflate plus OpenSSL's MD5 of the same blocks
//     alone; the same for a file encoded with "b:256K*=z:{6,15}";
//   - Salsa20/20 in place, against libsodium's crypto_stream_salsa20_xor
//     (the same 20 rounds; libsodium's takes a 256-bit key), with the
//     one-block and the SSE2 four-block passes alone for comparison;
//   - encoding 64 MiB with "b:256K*=z:{6,15}", against zlib deflate of the
//     same blocks alone.
// The decode and encode figures come in pairs: each iteration runs ours and
// the reference once, in alternating order, and the "speed_ratio" counter is
// the median over the pairs of reference time / our time (1 means as fast as
// the reference); the reported time is ours, and "reference_ms" the median of
// the reference's. A slow moment on a shared machine then moves one pair, not
// the figure.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "quon/src/codec/decode.h"
#include "quon/src/codec/file_encoder.h"
#include "quon/src/memory.h"
#include "quon/src/ostrevin/salsa20.h"

namespace {

constexpr uint32_t kBlock = 256 * 1024;

// Compressible content: runs of repeated and random bytes (about 2:1).
std::vector<uint8_t> MakeContent(size_t size) {
    std::mt19937 random(42);
    std::vector<uint8_t> out(size);
    size_t i = 0;
    while (i < size) {
        const size_t run = 1 + random() % 32;
        const uint8_t value = static_cast<uint8_t>(random());
        const bool repeat = random() % 2;
        for (size_t k = 0; k < run && i < size; ++k, ++i) {
            out[i] = repeat ? value : static_cast<uint8_t>(random());
        }
    }
    return out;
}

struct Encoded {
    std::vector<uint8_t> bytes;
    uint8_t eKey[16];
    uint32_t headerSize = 0;
};

const std::vector<uint8_t>& Content256() {
    static const std::vector<uint8_t> content = MakeContent(256u << 20);
    return content;
}

Encoded EncodeContent(const char* eSpec) {
    Encoded e;
    const auto& content = Content256();
    quonFileEncoder encoder(content.data(), uint32_t(content.size()), eSpec, nullptr, nullptr,
                            nullptr, false);
    uint8_t* data = nullptr;
    uint32_t size = 0;
    if (encoder.Encode(&data, &size, e.eKey) == QUON_RESULT_SUCCESS) {
        e.bytes.assign(data, data + size);
        quonGetTemporaryAllocator()->Free(data);
        e.headerSize = uint32_t(e.bytes[4]) << 24 | uint32_t(e.bytes[5]) << 16 |
                       uint32_t(e.bytes[6]) << 8 | e.bytes[7];
    }
    return e;
}

// The 256 MiB content encoded with `eSpec`, made once per e-spec.
const Encoded& File256(const char* eSpec) {
    static const Encoded named = EncodeContent("b:256K*=z");
    if (strcmp(eSpec, "b:256K*=z") == 0) return named;
    static const Encoded level6 = EncodeContent("b:256K*=z:{6,15}");
    return level6;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs `ours` and `reference` once per iteration, in alternating order; each
// answers false on failure. `prepare` runs before each of them, untimed.
template <class Ours, class Reference, class Prepare>
void RunPairs(benchmark::State& state, Ours ours, Reference reference, Prepare prepare) {
    std::vector<double> ratios, referenceSeconds;
    bool oursFirst = true;
    for (auto _ : state) {
        double oursTime = 0, referenceTime = 0;
        bool ok = true;
        for (int turn = 0; turn < 2; ++turn) {
            prepare();
            const auto start = std::chrono::steady_clock::now();
            if ((turn == 0) == oursFirst) {
                ok = ours() && ok;
                oursTime = Seconds(start);
            } else {
                ok = reference() && ok;
                referenceTime = Seconds(start);
            }
        }
        oursFirst = !oursFirst;
        if (!ok) {
            state.SkipWithError("failed");
            break;
        }
        state.SetIterationTime(oursTime);
        ratios.push_back(referenceTime / oursTime);
        referenceSeconds.push_back(referenceTime);
    }
    state.counters["speed_ratio"] = Median(ratios);
    state.counters["reference_ms"] = Median(referenceSeconds) * 1000;
}

// Decoding with quonDecodeFile against inflate and MD5 of the same blocks.
void BM_QuonDecodeFile256MiBVersusZLibInflateAndMD5(benchmark::State& state, const char* eSpec) {
    const Encoded& file = File256(eSpec);
    if (file.bytes.empty()) {
        state.SkipWithError("encode failed");
        return;
    }
    std::vector<uint8_t> in(file.bytes.size());
    std::vector<uint8_t> out(Content256().size());
    const uint32_t count =
        uint32_t(file.bytes[9]) << 16 | uint32_t(file.bytes[10]) << 8 | file.bytes[11];
    // Decoding may work in place: both start from a fresh copy of the file.
    auto prepare = [&] { memcpy(in.data(), file.bytes.data(), in.size()); };
    auto ours = [&] {
        const quonResult result =
            quonDecodeFile(out.data(), uint32_t(out.size()), in.data(), uint32_t(in.size()),
                           file.eKey, eSpec, 16, false, nullptr, nullptr, true, nullptr);
        benchmark::DoNotOptimize(out.data());
        return result == QUON_RESULT_SUCCESS;
    };
    auto reference = [&] {
        uint32_t at = file.headerSize;
        size_t written = 0;
        bool ok = true;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* e = file.bytes.data() + 12 + 24 * i;
            const uint32_t encoded =
                uint32_t(e[0]) << 24 | uint32_t(e[1]) << 16 | uint32_t(e[2]) << 8 | e[3];
            const uint32_t decoded =
                uint32_t(e[4]) << 24 | uint32_t(e[5]) << 16 | uint32_t(e[6]) << 8 | e[7];
            uint8_t digest[16];
            EVP_Digest(in.data() + at, encoded, digest, nullptr, EVP_md5(), nullptr);
            ok = ok && memcmp(digest, e + 8, 16) == 0;
            uLongf length = decoded;
            ok = ok &&
                 uncompress(out.data() + written, &length, in.data() + at + 1, encoded - 1) == Z_OK;
            at += encoded;
            written += decoded;
        }
        benchmark::DoNotOptimize(out.data());
        return ok;
    };
    state.SetLabel(eSpec);
    RunPairs(state, ours, reference, prepare);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}

constexpr uint32_t kCipherBytes = 16u << 20;

void BM_QuonSalsa20Xor(benchmark::State& state) {
    std::vector<uint8_t> data(kCipherBytes, 0x5A);
    uint8_t key[16] = {1, 2, 3}, nonce[8] = {4, 5, 6};
    for (auto _ : state) {
        quonSalsa20State s;
        quonSalsa20Init(&s, key, nonce, 0);
        quonSalsa20Xor(&s, data.data(), uint32_t(data.size()));
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kCipherBytes);
}

void BM_QuonSalsa20XorOneBlockPath(benchmark::State& state) {
    std::vector<uint8_t> data(kCipherBytes, 0x5A);
    uint8_t key[16] = {1, 2, 3}, nonce[8] = {4, 5, 6};
    for (auto _ : state) {
        quonSalsa20State s;
        quonSalsa20Init(&s, key, nonce, 0);
        quonSalsa20XorScalar(&s, data.data(), uint32_t(data.size()));
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kCipherBytes);
}

// The four-block SSE2 pass alone (the path of processors without AVX2).
void BM_QuonSalsa20XorSse2FourBlocks(benchmark::State& state) {
    std::vector<uint8_t> data(kCipherBytes, 0x5A);
    uint8_t key[16] = {1, 2, 3}, nonce[8] = {4, 5, 6};
    for (auto _ : state) {
        quonSalsa20State s;
        quonSalsa20Init(&s, key, nonce, 0);
        quonSalsa20XorWithPath(&s, data.data(), uint32_t(data.size()), 0);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kCipherBytes);
}

void BM_SodiumSalsa20XorReference(benchmark::State& state) {
    if (sodium_init() < 0) state.SkipWithError("sodium_init");
    std::vector<uint8_t> data(kCipherBytes, 0x5A);
    uint8_t key[crypto_stream_salsa20_KEYBYTES] = {1, 2, 3};
    uint8_t nonce[crypto_stream_salsa20_NONCEBYTES] = {4, 5, 6};
    for (auto _ : state) {
        crypto_stream_salsa20_xor(data.data(), data.data(), data.size(), nonce, key);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kCipherBytes);
}

constexpr size_t kEncodeBytes = 64u << 20;

const std::vector<uint8_t>& Content64() {
    static const std::vector<uint8_t> content = MakeContent(kEncodeBytes);
    return content;
}

// Encoding with quonFileEncoder against deflate of the same blocks, each
// block a stream of its own, into an output buffer made beforehand.
void BM_QuonEncodeBlocksVersusZLibDeflate(benchmark::State& state) {
    const auto& content = Content64();
    std::vector<uint8_t> out(content.size() + content.size() / 8 + 65536);
    auto ours = [&] {
        quonFileEncoder encoder(content.data(), uint32_t(content.size()), "b:256K*=z:{6,15}",
                                nullptr, nullptr, nullptr, false);
        uint8_t* data = nullptr;
        uint32_t size = 0;
        uint8_t eKey[16];
        const bool ok = encoder.Encode(&data, &size, eKey) == QUON_RESULT_SUCCESS;
        quonGetTemporaryAllocator()->Free(data);
        return ok;
    };
    auto reference = [&] {
        size_t written = 0;
        bool ok = true;
        for (size_t at = 0; at < content.size(); at += kBlock) {
            const uInt n = uInt(std::min<size_t>(kBlock, content.size() - at));
            z_stream s{};
            deflateInit2(&s, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
            s.next_in = const_cast<Bytef*>(content.data() + at);
            s.avail_in = n;
            s.next_out = out.data() + written;
            s.avail_out = uInt(out.size() - written);
            ok = deflate(&s, Z_FINISH) == Z_STREAM_END && ok;
            written += s.total_out;
            deflateEnd(&s);
        }
        benchmark::DoNotOptimize(out.data());
        return ok;
    };
    RunPairs(state, ours, reference, [] {});
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(content.size()));
}

}  // namespace

BENCHMARK_CAPTURE(BM_QuonDecodeFile256MiBVersusZLibInflateAndMD5, z, "b:256K*=z")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(8);
BENCHMARK_CAPTURE(BM_QuonDecodeFile256MiBVersusZLibInflateAndMD5, z_6_15, "b:256K*=z:{6,15}")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(8);
BENCHMARK(BM_QuonSalsa20Xor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuonSalsa20XorOneBlockPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuonSalsa20XorSse2FourBlocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SodiumSalsa20XorReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuonEncodeBlocksVersusZLibDeflate)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(6);

BENCHMARK_MAIN();
