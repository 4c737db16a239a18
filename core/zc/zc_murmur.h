#pragma once

#include <cstdint>

// MurmurHash3 x86 32-bit with seed 0: the bucket hash of the library's keys.
uint32_t zcMurmurHash3(const void* data, uint32_t length);
// The block loop: mixes `count` little-endian 4-byte blocks into the hash.
uint32_t zcMurmurHash3Blocks(uint32_t hash, const uint8_t* blocks, uint32_t count);
// The 32-bit finaliser: spreads every bit of `hash` over the whole word.
inline uint32_t zcMurmurFinalize32(uint32_t hash) {
    hash ^= hash >> 16;
    hash *= 0x85ebca6bu;
    hash ^= hash >> 13;
    hash *= 0xc2b2ae35u;
    hash ^= hash >> 16;
    return hash;
}
