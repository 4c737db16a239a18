/*
 * Hashes in three stages: the block loop mixes whole 4-byte words, the switch mixes one to three
 * leftover bytes, and the finaliser spreads the result once the length has been folded in.
 */
#include "core/zc/zc_murmur.h"

namespace {

constexpr uint32_t kC1 = 0xcc9e2d51;
constexpr uint32_t kC2 = 0x1b873593;

inline uint32_t Rotl(uint32_t x, int r) {
    return (x << r) | (x >> (32 - r));
}

inline uint32_t MixKey(uint32_t k) {
    k *= kC1;
    k = Rotl(k, 15);
    return k * kC2;
}

}  // namespace

uint32_t zcMurmurHash3Blocks(uint32_t hash, const uint8_t* blocks, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i, blocks += 4) {
        // Building the word by shifts gives the same hash on any byte order and needs no
        // alignment: 21 43 65 87 becomes 0x87654321.
        uint32_t k = uint32_t{blocks[0]} | uint32_t{blocks[1]} << 8 | uint32_t{blocks[2]} << 16 |
                     uint32_t{blocks[3]} << 24;
        hash ^= MixKey(k);
        hash = Rotl(hash, 13);
        hash = hash * 5 + 0xe6546b64;
    }
    return hash;
}

uint32_t zcMurmurHash3(const void* data, uint32_t length) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint32_t hash = zcMurmurHash3Blocks(0, bytes, length / 4);
    const uint8_t* tail = bytes + (length & ~3u);
    uint32_t k = 0;
    // Falling through collects the tail into one word, so 21 43 65 gives 0x654321; a length
    // divisible by 4 mixes nothing here.
    switch (length & 3) {
        case 3:
            k ^= uint32_t{tail[2]} << 16;
            [[fallthrough]];
        case 2:
            k ^= uint32_t{tail[1]} << 8;
            [[fallthrough]];
        case 1:
            k ^= tail[0];
            hash ^= MixKey(k);
    }
    // A single zero byte leaves the hash at 0 just as empty input does; only the length tells them
    // apart.
    return zcMurmurFinalize32(hash ^ length);
}
