#include "quon/src/ostrevin/salsa20.h"

#include <immintrin.h>

#include <cstring>

namespace {

inline uint32_t Load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint32_t Rotl(uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

inline uint64_t Counter(const quonSalsa20State* s) {
    return uint64_t(s->words[8]) | uint64_t(s->words[9]) << 32;
}

inline void SetCounter(quonSalsa20State* s, uint64_t c) {
    s->words[8] = static_cast<uint32_t>(c);
    s->words[9] = static_cast<uint32_t>(c >> 32);
}

#define QUON_SALSA_QR(a, b, c, d) \
    b ^= Rotl(a + d, 7);          \
    c ^= Rotl(b + a, 9);          \
    d ^= Rotl(c + b, 13);         \
    a ^= Rotl(d + c, 18)

// One keystream block of the state's current counter.
void Block(const quonSalsa20State* s, uint8_t out[64]) {
    uint32_t x[16];
    memcpy(x, s->words, sizeof(x));
    for (int i = 0; i < 10; ++i) {
        QUON_SALSA_QR(x[0], x[4], x[8], x[12]);
        QUON_SALSA_QR(x[5], x[9], x[13], x[1]);
        QUON_SALSA_QR(x[10], x[14], x[2], x[6]);
        QUON_SALSA_QR(x[15], x[3], x[7], x[11]);
        QUON_SALSA_QR(x[0], x[1], x[2], x[3]);
        QUON_SALSA_QR(x[5], x[6], x[7], x[4]);
        QUON_SALSA_QR(x[10], x[11], x[8], x[9]);
        QUON_SALSA_QR(x[15], x[12], x[13], x[14]);
    }
    for (int i = 0; i < 16; ++i) {
        const uint32_t v = x[i] + s->words[i];
        out[4 * i] = static_cast<uint8_t>(v);
        out[4 * i + 1] = static_cast<uint8_t>(v >> 8);
        out[4 * i + 2] = static_cast<uint8_t>(v >> 16);
        out[4 * i + 3] = static_cast<uint8_t>(v >> 24);
    }
}

#undef QUON_SALSA_QR

inline void XorBlock(uint8_t* data, const uint8_t* stream, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) data[i] ^= stream[i];
}

// Whole blocks and the tail, one block at a time.
void XorScalar(quonSalsa20State* s, uint8_t* data, uint32_t size) {
    uint8_t stream[64];
    uint64_t counter = Counter(s);
    while (size >= 64) {
        Block(s, stream);
        XorBlock(data, stream, 64);
        SetCounter(s, ++counter);
        data += 64;
        size -= 64;
    }
    if (size) {
        Block(s, stream);
        XorBlock(data, stream, size);
        SetCounter(s, ++counter);
    }
}

inline __m128i RotlV(__m128i v, int n) {
    return _mm_or_si128(_mm_slli_epi32(v, n), _mm_srli_epi32(v, 32 - n));
}

// One quarter round across the four blocks; ROTL is the rotation of the
// instruction set the function is compiled for.
#define QUON_SALSA_QRV(a, b, c, d)                                  \
    b = _mm_xor_si128(b, QUON_SALSA_ROTL(_mm_add_epi32(a, d), 7));  \
    c = _mm_xor_si128(c, QUON_SALSA_ROTL(_mm_add_epi32(b, a), 9));  \
    d = _mm_xor_si128(d, QUON_SALSA_ROTL(_mm_add_epi32(c, b), 13)); \
    a = _mm_xor_si128(a, QUON_SALSA_ROTL(_mm_add_epi32(d, c), 18))

// Four consecutive blocks at once: lane i of every vector belongs to block
// counter + i, so the rounds run word by word across the four blocks. The
// same 128-bit code is compiled three times: plain SSE2 (always present on
// x86-64), with the VEX encoding (AVX2 machines) and with the single-
// instruction rotation of AVX-512VL; all give the same bytes.
#define QUON_SALSA_FOUR_BLOCKS_NAME XorFourBlocksSse2
#define QUON_SALSA_FOUR_BLOCKS_ATTR
#define QUON_SALSA_ROTL(v, n) RotlV(v, n)
#include "quon/src/ostrevin/salsa20_four_blocks.inc"

#define QUON_SALSA_FOUR_BLOCKS_NAME XorFourBlocksAvx2
#define QUON_SALSA_FOUR_BLOCKS_ATTR __attribute__((target("avx2")))
#define QUON_SALSA_ROTL(v, n) RotlV(v, n)
#include "quon/src/ostrevin/salsa20_four_blocks.inc"

#define QUON_SALSA_FOUR_BLOCKS_NAME XorFourBlocksAvx512
#define QUON_SALSA_FOUR_BLOCKS_ATTR __attribute__((target("avx2,avx512f,avx512vl")))
#define QUON_SALSA_ROTL(v, n) _mm_rol_epi32(v, n)
#include "quon/src/ostrevin/salsa20_four_blocks.inc"

inline __m256i Rotl8(__m256i v, int n) __attribute__((target("avx2")));
inline __m256i Rotl8(__m256i v, int n) {
    return _mm256_or_si256(_mm256_slli_epi32(v, n), _mm256_srli_epi32(v, 32 - n));
}

#define QUON_SALSA_EIGHT_BLOCKS_NAME XorEightBlocksAvx2
#define QUON_SALSA_EIGHT_BLOCKS_ATTR __attribute__((target("avx2")))
#define QUON_SALSA_ROTL8(v, n) Rotl8(v, n)
#include "quon/src/ostrevin/salsa20_eight_blocks.inc"

#define QUON_SALSA_EIGHT_BLOCKS_NAME XorEightBlocksAvx512
#define QUON_SALSA_EIGHT_BLOCKS_ATTR __attribute__((target("avx2,avx512f,avx512vl")))
#define QUON_SALSA_ROTL8(v, n) _mm256_rol_epi32(v, n)
#include "quon/src/ostrevin/salsa20_eight_blocks.inc"

using BlocksFunction = void (*)(quonSalsa20State*, uint8_t*, uint32_t);

struct Paths {
    BlocksFunction eight;  // null without AVX2
    BlocksFunction four;
};

Paths ChoosePaths() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512vl")) return {XorEightBlocksAvx512, XorFourBlocksAvx512};
    if (__builtin_cpu_supports("avx2")) return {XorEightBlocksAvx2, XorFourBlocksAvx2};
    return {nullptr, XorFourBlocksSse2};
}

// Chosen on first use, so that a call from another file's start-up code
// finds the table already made.
const Paths& SelectedPaths() {
    static const Paths paths = ChoosePaths();
    return paths;
}

#undef QUON_SALSA_QRV

}  // namespace

void quonSalsa20Init(quonSalsa20State* state, const uint8_t key[16], const uint8_t nonce[8],
                     uint64_t counter) {
    static const uint8_t kTau[16] = {'e', 'x', 'p', 'a', 'n', 'd', ' ', '1',
                                     '6', '-', 'b', 'y', 't', 'e', ' ', 'k'};
    uint32_t* w = state->words;
    w[0] = Load32(kTau);
    w[5] = Load32(kTau + 4);
    w[10] = Load32(kTau + 8);
    w[15] = Load32(kTau + 12);
    for (int i = 0; i < 4; ++i) {
        w[1 + i] = Load32(key + 4 * i);
        w[11 + i] = Load32(key + 4 * i);
    }
    w[6] = Load32(nonce);
    w[7] = Load32(nonce + 4);
    SetCounter(state, counter);
}

void quonSalsa20Xor(quonSalsa20State* state, uint8_t* data, uint32_t size) {
    // Where AVX2 exists, eight blocks at a time first; the four-block pass
    // takes what is left of the multiples of 256 bytes.
    const Paths& paths = SelectedPaths();
    uint32_t done = 0;
    if (paths.eight && size >= 512) {
        done = size & ~511u;
        paths.eight(state, data, done);
    }
    const uint32_t bulk = (size - done) & ~255u;
    if (bulk) paths.four(state, data + done, bulk);
    done += bulk;
    XorScalar(state, data + done, size - done);
}

void quonSalsa20XorScalar(quonSalsa20State* state, uint8_t* data, uint32_t size) {
    XorScalar(state, data, size);
}

void quonSalsa20XorWithPath(quonSalsa20State* state, uint8_t* data, uint32_t size, int path) {
    __builtin_cpu_init();
    const bool avx512 = path >= 3 && __builtin_cpu_supports("avx512vl");
    const bool avx2 = path >= 1 && __builtin_cpu_supports("avx2");
    uint32_t done = 0;
    if (path % 2 == 0 && avx2 && size >= 512) {  // the eight-block variants
        done = size & ~511u;
        (avx512 ? XorEightBlocksAvx512 : XorEightBlocksAvx2)(state, data, done);
    }
    const uint32_t bulk = (size - done) & ~255u;
    if (bulk) {
        if (avx512) {
            XorFourBlocksAvx512(state, data + done, bulk);
        } else if (avx2) {
            XorFourBlocksAvx2(state, data + done, bulk);
        } else {
            XorFourBlocksSse2(state, data + done, bulk);
        }
    }
    done += bulk;
    XorScalar(state, data + done, size - done);
}
