/*
 * Computes MD5 over data that arrives in pieces of any size. Update counts the bits, fills up a
 * partial block left by an earlier call, compresses whole blocks straight from the input and keeps
 * the rest in the buffer; Final pads that rest and writes the digest. All compression goes through
 * MD5Compress, which carries the four state words from block to block. A context needs Init before
 * the first Update, and Final last.
 */
#include "core/hash/md5.h"

#include <cstring>

namespace Korvalen::Hash {

namespace {

// n must stay within 1 to 31, since a shift by 32 is undefined for a 32-bit value; the steps below
// use 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Copying the bytes lets p have any alignment, which a cast to uint32_t* would not.
inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);  // x86-64 is little-endian, MD5's byte order
    return v;
}

// The four round functions in the forms that need the fewest operations.
#define KV_MD5_STEP(f, a, b, c, d, x, t, s) \
    a += f(b, c, d) + (x) + (t);            \
    a = Rotl(a, s) + b;

// G(b, c, d) = (b & d) | (c & ~d), whose two halves share no bit: the half
// without b is added first, while b, the newest word, is still being made,
// which shortens the chain each step waits on.
#define KV_MD5_STEP_G(a, b, c, d, x, t, s) \
    a += ((c) & ~(d)) + (x) + (t);         \
    a += (b) & (d);                        \
    a = Rotl(a, s) + b;

// A bitwise choice: where x has a 1 the result takes y, where it has a 0 it takes z, because z ^
// (y ^ z) is y and z ^ 0 is z.
#define KV_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define KV_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define KV_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

}  // namespace

// With blocks equal to 0 the data is not read and the state is written back unchanged.
void MD5Compress(uint32_t state[4], const uint8_t* data, size_t blocks) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; blocks > 0; --blocks, data += 64) {
        const uint32_t x0 = Load32(data), x1 = Load32(data + 4), x2 = Load32(data + 8),
                       x3 = Load32(data + 12), x4 = Load32(data + 16), x5 = Load32(data + 20),
                       x6 = Load32(data + 24), x7 = Load32(data + 28), x8 = Load32(data + 32),
                       x9 = Load32(data + 36), x10 = Load32(data + 40), x11 = Load32(data + 44),
                       x12 = Load32(data + 48), x13 = Load32(data + 52), x14 = Load32(data + 56),
                       x15 = Load32(data + 60);
        // The values before the block are added back after the 64 steps, so the result for this
        // block depends on the whole chain before it.
        const uint32_t sa = a, sb = b, sc = c, sd = d;

        // Each step changes only its first argument, so the names move round by one (a, d, c, b)
        // instead of the values being swapped. The order of the message words differs by round:
        // step i, counted from 0, takes word i, then (5i + 1) mod 16, then (3i + 5) mod 16, then
        // 7i mod 16. In the second round that gives x1, x6, x11, x0.
        KV_MD5_STEP(KV_MD5_F, a, b, c, d, x0, 0xd76aa478, 7)
        KV_MD5_STEP(KV_MD5_F, d, a, b, c, x1, 0xe8c7b756, 12)
        KV_MD5_STEP(KV_MD5_F, c, d, a, b, x2, 0x242070db, 17)
        KV_MD5_STEP(KV_MD5_F, b, c, d, a, x3, 0xc1bdceee, 22)
        KV_MD5_STEP(KV_MD5_F, a, b, c, d, x4, 0xf57c0faf, 7)
        KV_MD5_STEP(KV_MD5_F, d, a, b, c, x5, 0x4787c62a, 12)
        KV_MD5_STEP(KV_MD5_F, c, d, a, b, x6, 0xa8304613, 17)
        KV_MD5_STEP(KV_MD5_F, b, c, d, a, x7, 0xfd469501, 22)
        KV_MD5_STEP(KV_MD5_F, a, b, c, d, x8, 0x698098d8, 7)
        KV_MD5_STEP(KV_MD5_F, d, a, b, c, x9, 0x8b44f7af, 12)
        KV_MD5_STEP(KV_MD5_F, c, d, a, b, x10, 0xffff5bb1, 17)
        KV_MD5_STEP(KV_MD5_F, b, c, d, a, x11, 0x895cd7be, 22)
        KV_MD5_STEP(KV_MD5_F, a, b, c, d, x12, 0x6b901122, 7)
        KV_MD5_STEP(KV_MD5_F, d, a, b, c, x13, 0xfd987193, 12)
        KV_MD5_STEP(KV_MD5_F, c, d, a, b, x14, 0xa679438e, 17)
        KV_MD5_STEP(KV_MD5_F, b, c, d, a, x15, 0x49b40821, 22)

        KV_MD5_STEP_G(a, b, c, d, x1, 0xf61e2562, 5)
        KV_MD5_STEP_G(d, a, b, c, x6, 0xc040b340, 9)
        KV_MD5_STEP_G(c, d, a, b, x11, 0x265e5a51, 14)
        KV_MD5_STEP_G(b, c, d, a, x0, 0xe9b6c7aa, 20)
        KV_MD5_STEP_G(a, b, c, d, x5, 0xd62f105d, 5)
        KV_MD5_STEP_G(d, a, b, c, x10, 0x02441453, 9)
        KV_MD5_STEP_G(c, d, a, b, x15, 0xd8a1e681, 14)
        KV_MD5_STEP_G(b, c, d, a, x4, 0xe7d3fbc8, 20)
        KV_MD5_STEP_G(a, b, c, d, x9, 0x21e1cde6, 5)
        KV_MD5_STEP_G(d, a, b, c, x14, 0xc33707d6, 9)
        KV_MD5_STEP_G(c, d, a, b, x3, 0xf4d50d87, 14)
        KV_MD5_STEP_G(b, c, d, a, x8, 0x455a14ed, 20)
        KV_MD5_STEP_G(a, b, c, d, x13, 0xa9e3e905, 5)
        KV_MD5_STEP_G(d, a, b, c, x2, 0xfcefa3f8, 9)
        KV_MD5_STEP_G(c, d, a, b, x7, 0x676f02d9, 14)
        KV_MD5_STEP_G(b, c, d, a, x12, 0x8d2a4c8a, 20)

        KV_MD5_STEP(KV_MD5_H, a, b, c, d, x5, 0xfffa3942, 4)
        KV_MD5_STEP(KV_MD5_H, d, a, b, c, x8, 0x8771f681, 11)
        KV_MD5_STEP(KV_MD5_H, c, d, a, b, x11, 0x6d9d6122, 16)
        KV_MD5_STEP(KV_MD5_H, b, c, d, a, x14, 0xfde5380c, 23)
        KV_MD5_STEP(KV_MD5_H, a, b, c, d, x1, 0xa4beea44, 4)
        KV_MD5_STEP(KV_MD5_H, d, a, b, c, x4, 0x4bdecfa9, 11)
        KV_MD5_STEP(KV_MD5_H, c, d, a, b, x7, 0xf6bb4b60, 16)
        KV_MD5_STEP(KV_MD5_H, b, c, d, a, x10, 0xbebfbc70, 23)
        KV_MD5_STEP(KV_MD5_H, a, b, c, d, x13, 0x289b7ec6, 4)
        KV_MD5_STEP(KV_MD5_H, d, a, b, c, x0, 0xeaa127fa, 11)
        KV_MD5_STEP(KV_MD5_H, c, d, a, b, x3, 0xd4ef3085, 16)
        KV_MD5_STEP(KV_MD5_H, b, c, d, a, x6, 0x04881d05, 23)
        KV_MD5_STEP(KV_MD5_H, a, b, c, d, x9, 0xd9d4d039, 4)
        KV_MD5_STEP(KV_MD5_H, d, a, b, c, x12, 0xe6db99e5, 11)
        KV_MD5_STEP(KV_MD5_H, c, d, a, b, x15, 0x1fa27cf8, 16)
        KV_MD5_STEP(KV_MD5_H, b, c, d, a, x2, 0xc4ac5665, 23)

        KV_MD5_STEP(KV_MD5_I, a, b, c, d, x0, 0xf4292244, 6)
        KV_MD5_STEP(KV_MD5_I, d, a, b, c, x7, 0x432aff97, 10)
        KV_MD5_STEP(KV_MD5_I, c, d, a, b, x14, 0xab9423a7, 15)
        KV_MD5_STEP(KV_MD5_I, b, c, d, a, x5, 0xfc93a039, 21)
        KV_MD5_STEP(KV_MD5_I, a, b, c, d, x12, 0x655b59c3, 6)
        KV_MD5_STEP(KV_MD5_I, d, a, b, c, x3, 0x8f0ccc92, 10)
        KV_MD5_STEP(KV_MD5_I, c, d, a, b, x10, 0xffeff47d, 15)
        KV_MD5_STEP(KV_MD5_I, b, c, d, a, x1, 0x85845dd1, 21)
        KV_MD5_STEP(KV_MD5_I, a, b, c, d, x8, 0x6fa87e4f, 6)
        KV_MD5_STEP(KV_MD5_I, d, a, b, c, x15, 0xfe2ce6e0, 10)
        KV_MD5_STEP(KV_MD5_I, c, d, a, b, x6, 0xa3014314, 15)
        KV_MD5_STEP(KV_MD5_I, b, c, d, a, x13, 0x4e0811a1, 21)
        KV_MD5_STEP(KV_MD5_I, a, b, c, d, x4, 0xf7537e82, 6)
        KV_MD5_STEP(KV_MD5_I, d, a, b, c, x11, 0xbd3af235, 10)
        KV_MD5_STEP(KV_MD5_I, c, d, a, b, x2, 0x2ad7d2bb, 15)
        KV_MD5_STEP(KV_MD5_I, b, c, d, a, x9, 0xeb86d391, 21)

        a += sa;
        b += sb;
        c += sc;
        d += sd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef KV_MD5_STEP
#undef KV_MD5_F
#undef KV_MD5_G
#undef KV_MD5_H
#undef KV_MD5_I

void MD5Context::Init() {
    // The buffer needs no clearing: the number of valid bytes in it is derived from the bit count,
    // and zero bits means none.
    bits[0] = bits[1] = 0;
    state[0] = 0x67452301;
    state[1] = 0xEFCDAB89;
    state[2] = 0x98BADCFE;
    state[3] = 0x10325476;
}

// Works on the state alone; neither the bit count nor the buffer takes notice of this block.
void MD5Context::Transform(const uint8_t block[64]) {
    MD5Compress(state, block, 1);
}

void MD5Context::Update(const void* data, size_t length) {
    // Returning here keeps a null pointer with length 0 away from memcpy.
    if (length == 0) return;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    // Bytes waiting in the buffer, read from the count before this call is added to it: after 70
    // bytes the count is 560 bits, and 70 & 63 gives 6.
    const size_t used = (bits[0] >> 3) & 63;

    // Adding in 64 bits carries into the high word: a low word of 0xFFFFFFF8 plus one byte gives
    // low 0 and high 1.
    const uint64_t total = ((uint64_t(bits[1]) << 32) | bits[0]) + (uint64_t(length) << 3);
    bits[0] = static_cast<uint32_t>(total);
    bits[1] = static_cast<uint32_t>(total >> 32);

    if (used != 0) {
        const size_t room = 64 - used;
        if (length < room) {
            std::memcpy(buffer + used, in, length);
            return;
        }
        // The buffered bytes come before the new input in the message, so this block must be
        // compressed before any taken directly from the input. With 60 bytes waiting and 10
        // arriving, 4 complete the block and 6 remain.
        std::memcpy(buffer + used, in, room);
        MD5Compress(state, buffer, 1);
        in += room;
        length -= room;
    }
    const size_t blocks = length / 64;
    if (blocks != 0) {
        MD5Compress(state, in, blocks);
        in += blocks * 64;
        length -= blocks * 64;
    }
    // At most 63 bytes are left and the buffer is empty by now, so they go to its start.
    if (length != 0) std::memcpy(buffer, in, length);
}

void MD5Context::Final(uint8_t digest[16]) {
    const uint32_t lo = bits[0], hi = bits[1];
    size_t used = (lo >> 3) & 63;
    // There is room for this byte, as Update never leaves a full block behind and used is at most
    // 63.
    buffer[used++] = 0x80;
    // The bit count takes the last 8 bytes of a block. A 55-byte rest reaches 56 with the marker
    // and fits; a 56-byte rest reaches 57, so this block is zero-filled and compressed and the
    // count goes into a further one.
    if (used > 56) {
        std::memset(buffer + used, 0, 64 - used);
        MD5Compress(state, buffer, 1);
        used = 0;
    }
    std::memset(buffer + used, 0, 56 - used);
    for (int i = 0; i < 4; ++i) {
        // The count goes in low byte first, low word before high word, matching the way Load32
        // reads it.
        buffer[56 + i] = static_cast<uint8_t>(lo >> (8 * i));
        buffer[60 + i] = static_cast<uint8_t>(hi >> (8 * i));
    }
    MD5Compress(state, buffer, 1);
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i) digest[4 * w + i] = static_cast<uint8_t>(state[w] >> (8 * i));
}

void MD5(uint8_t digest[16], const void* data, size_t length) {
    MD5Context context;
    context.Init();
    context.Update(data, length);
    context.Final(digest);
}

}  // namespace Korvalen::Hash
