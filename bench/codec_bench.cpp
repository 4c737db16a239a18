// The encoded-file data path, each against its reference in the same run:
//   - decoding a 256 MiB "b:256K*=z" file with every block's MD5 checked,
//     against zlib inflate plus OpenSSL's MD5 of the same blocks alone;
//   - Salsa20/20 in place, against libsodium's crypto_stream_salsa20_xor
//     (the same 20 rounds; libsodium's takes a 256-bit key), with the
//     one-block and the SSE2 four-block passes alone for comparison;
//   - encoding with "b:256K*=z:{6,15}", against zlib deflate of the same
//     blocks alone.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <zlib.h>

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

const Encoded& File256() {
    static const Encoded file = [] {
        Encoded e;
        const auto& content = Content256();
        quonFileEncoder encoder(content.data(), uint32_t(content.size()), "b:256K*=z:{6,15}",
                                nullptr, nullptr, nullptr, false);
        uint8_t* data = nullptr;
        uint32_t size = 0;
        if (encoder.Encode(&data, &size, e.eKey) == QUON_RESULT_SUCCESS) {
            e.bytes.assign(data, data + size);
            quonGetTemporaryAllocator()->Free(data);
            e.headerSize = uint32_t(e.bytes[4]) << 24 | uint32_t(e.bytes[5]) << 16 |
                           uint32_t(e.bytes[6]) << 8 | e.bytes[7];
        }
        return e;
    }();
    return file;
}

void BM_QuonDecodeFile256MiB(benchmark::State& state) {
    const Encoded& file = File256();
    std::vector<uint8_t> in(file.bytes.size());
    std::vector<uint8_t> out(Content256().size());
    for (auto _ : state) {
        state.PauseTiming();
        memcpy(in.data(), file.bytes.data(), in.size());  // decoding may work in place
        state.ResumeTiming();
        const quonResult result = quonDecodeFile(out.data(), uint32_t(out.size()), in.data(),
                                                 uint32_t(in.size()), file.eKey, "b:256K*=z:{6,15}",
                                                 16, false, nullptr, nullptr, true, nullptr);
        if (result != QUON_RESULT_SUCCESS) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}

void BM_ZLibInflateAndMD5Reference(benchmark::State& state) {
    const Encoded& file = File256();
    std::vector<uint8_t> out(Content256().size());
    const uint32_t count =
        uint32_t(file.bytes[9]) << 16 | uint32_t(file.bytes[10]) << 8 | file.bytes[11];
    for (auto _ : state) {
        uint32_t in = file.headerSize;
        size_t at = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* e = file.bytes.data() + 12 + 24 * i;
            const uint32_t encoded =
                uint32_t(e[0]) << 24 | uint32_t(e[1]) << 16 | uint32_t(e[2]) << 8 | e[3];
            const uint32_t decoded =
                uint32_t(e[4]) << 24 | uint32_t(e[5]) << 16 | uint32_t(e[6]) << 8 | e[7];
            uint8_t digest[16];
            EVP_Digest(file.bytes.data() + in, encoded, digest, nullptr, EVP_md5(), nullptr);
            if (memcmp(digest, e + 8, 16) != 0) state.SkipWithError("md5");
            uLongf length = decoded;
            if (uncompress(out.data() + at, &length, file.bytes.data() + in + 1, encoded - 1) !=
                Z_OK) {
                state.SkipWithError("inflate");
            }
            in += encoded;
            at += decoded;
        }
        benchmark::DoNotOptimize(out.data());
    }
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

void BM_QuonEncodeBlocks(benchmark::State& state) {
    const auto& content = Content64();
    for (auto _ : state) {
        quonFileEncoder encoder(content.data(), uint32_t(content.size()), "b:256K*=z:{6,15}",
                                nullptr, nullptr, nullptr, false);
        uint8_t* data = nullptr;
        uint32_t size = 0;
        uint8_t eKey[16];
        if (encoder.Encode(&data, &size, eKey) != QUON_RESULT_SUCCESS)
            state.SkipWithError("encode");
        quonGetTemporaryAllocator()->Free(data);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(content.size()));
}

void BM_ZLibDeflateBlocksReference(benchmark::State& state) {
    const auto& content = Content64();
    std::vector<uint8_t> out(content.size() + content.size() / 8 + 65536);
    for (auto _ : state) {
        size_t written = 0;
        for (size_t at = 0; at < content.size(); at += kBlock) {
            const uInt n = uInt(std::min<size_t>(kBlock, content.size() - at));
            z_stream s{};
            deflateInit2(&s, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
            s.next_in = const_cast<Bytef*>(content.data() + at);
            s.avail_in = n;
            s.next_out = out.data() + written;
            s.avail_out = uInt(out.size() - written);
            if (deflate(&s, Z_FINISH) != Z_STREAM_END) state.SkipWithError("deflate");
            written += s.total_out;
            deflateEnd(&s);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(content.size()));
}

}  // namespace

BENCHMARK(BM_QuonDecodeFile256MiB)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ZLibInflateAndMD5Reference)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_QuonSalsa20Xor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuonSalsa20XorOneBlockPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuonSalsa20XorSse2FourBlocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SodiumSalsa20XorReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuonEncodeBlocks)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ZLibDeflateBlocksReference)->Unit(benchmark::kMillisecond)->MinTime(3);

BENCHMARK_MAIN();
