/*
 * Computes MD5 over input that may arrive in pieces of any size. Init or Reset must come first,
 * then any number of Update calls, then Final. Whole blocks can go straight from the caller's
 * memory to the compressor, while a remainder waits in the context's buffer until more input or
 * the final padding completes it.
 */
#include "core/zc/zc_md5.h"

#include <cstring>

#include "core/hash/md5.h"

void zcMD5Context::Init() {
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
    bitCount = 0;
    buffered = 0;
}

zcMD5Context& zcMD5Context::Reset() {
    Init();
    return *this;
}

void zcMD5Context::Transform(const uint8_t block[64]) {
    Korvalen::Hash::MD5Compress(state, block, 1);
}

void zcMD5Context::Update(const void* data, uint32_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        // With nothing buffered, whole blocks skip the copy: 100 bytes compress one block directly
        // and leave 36 for the buffer.
        if (buffered == 0 && length >= 64) {
            uint32_t blocks = length / 64;
            Korvalen::Hash::MD5Compress(state, p, blocks);
            bitCount += uint64_t{blocks} * 512;
            p += blocks * 64;
            length -= blocks * 64;
            continue;
        }
        uint32_t take = 64 - buffered;
        if (take > length) take = length;
        std::memcpy(buffer + buffered, p, take);
        buffered += take;
        p += take;
        length -= take;
        if (buffered == 64) {
            Transform(buffer);
            bitCount += 512;
            buffered = 0;
        }
    }
}

void zcMD5Context::Final(uint8_t digest[16]) {
    uint64_t bits = bitCount + uint64_t{buffered} * 8;
    uint32_t used = buffered;
    // Update never returns with 64 bytes buffered, so the 0x80 marker always fits.
    buffer[used++] = 0x80;
    // The last 8 bytes belong to the length. 55 buffered bytes make used 56, which still fits; 56
    // make it 57, so a second block is needed.
    if (used > 56) {
        std::memset(buffer + used, 0, 64 - used);
        Transform(buffer);
        used = 0;
    }
    std::memset(buffer + used, 0, 56 - used);
    for (int i = 0; i < 8; ++i) buffer[56 + i] = static_cast<uint8_t>(bits >> (8 * i));
    Transform(buffer);
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b) digest[i * 4 + b] = static_cast<uint8_t>(state[i] >> (8 * b));
}

void zcMD5(uint8_t digest[16], const void* data, uint32_t length) {
    zcMD5Context context;
    context.Init();
    context.Update(data, length);
    context.Final(digest);
}
