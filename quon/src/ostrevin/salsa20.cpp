#include "quon/src/ostrevin/salsa20.h"

#include <emmintrin.h>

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

#define QUON_SALSA_QRV(a, b, c, d)                        \
    b = _mm_xor_si128(b, RotlV(_mm_add_epi32(a, d), 7));  \
    c = _mm_xor_si128(c, RotlV(_mm_add_epi32(b, a), 9));  \
    d = _mm_xor_si128(d, RotlV(_mm_add_epi32(c, b), 13)); \
    a = _mm_xor_si128(a, RotlV(_mm_add_epi32(d, c), 18))

// Four consecutive blocks at once: lane i of every vector belongs to block
// counter + i, so the rounds run word by word across the four blocks.
void XorFourBlocks(quonSalsa20State* s, uint8_t* data, uint32_t size) {
    uint64_t counter = Counter(s);
    __m128i in[16];
    for (int i = 0; i < 16; ++i) in[i] = _mm_set1_epi32(static_cast<int>(s->words[i]));
    while (size >= 256) {
        uint32_t lo[4], hi[4];
        for (int i = 0; i < 4; ++i) {
            lo[i] = static_cast<uint32_t>(counter + i);
            hi[i] = static_cast<uint32_t>((counter + i) >> 32);
        }
        in[8] = _mm_setr_epi32(int(lo[0]), int(lo[1]), int(lo[2]), int(lo[3]));
        in[9] = _mm_setr_epi32(int(hi[0]), int(hi[1]), int(hi[2]), int(hi[3]));
        __m128i x[16];
        for (int i = 0; i < 16; ++i) x[i] = in[i];
        for (int r = 0; r < 10; ++r) {
            QUON_SALSA_QRV(x[0], x[4], x[8], x[12]);
            QUON_SALSA_QRV(x[5], x[9], x[13], x[1]);
            QUON_SALSA_QRV(x[10], x[14], x[2], x[6]);
            QUON_SALSA_QRV(x[15], x[3], x[7], x[11]);
            QUON_SALSA_QRV(x[0], x[1], x[2], x[3]);
            QUON_SALSA_QRV(x[5], x[6], x[7], x[4]);
            QUON_SALSA_QRV(x[10], x[11], x[8], x[9]);
            QUON_SALSA_QRV(x[15], x[12], x[13], x[14]);
        }
        for (int i = 0; i < 16; ++i) x[i] = _mm_add_epi32(x[i], in[i]);
        // Transpose each group of four words so that every block's 16 bytes
        // of words j..j+3 lie in one vector.
        for (int j = 0; j < 16; j += 4) {
            const __m128i t0 = _mm_unpacklo_epi32(x[j], x[j + 1]);
            const __m128i t1 = _mm_unpacklo_epi32(x[j + 2], x[j + 3]);
            const __m128i t2 = _mm_unpackhi_epi32(x[j], x[j + 1]);
            const __m128i t3 = _mm_unpackhi_epi32(x[j + 2], x[j + 3]);
            const __m128i b[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1),
                                  _mm_unpacklo_epi64(t2, t3), _mm_unpackhi_epi64(t2, t3)};
            for (int k = 0; k < 4; ++k) {
                __m128i* p = reinterpret_cast<__m128i*>(data + 64 * k + 4 * j);
                _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), b[k]));
            }
        }
        counter += 4;
        data += 256;
        size -= 256;
    }
    SetCounter(s, counter);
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
    const uint32_t bulk = size & ~255u;
    if (bulk) XorFourBlocks(state, data, bulk);
    XorScalar(state, data + bulk, size - bulk);
}

void quonSalsa20XorScalar(quonSalsa20State* state, uint8_t* data, uint32_t size) {
    XorScalar(state, data, size);
}
