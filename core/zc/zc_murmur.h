#pragma once

#include <cstdint>

// MurmurHash3 x86 32-bit with seed 0: the bucket hash of the library's keys.
uint32_t zcMurmurHash3(const void* data, uint32_t length);
// The block loop: mixes `count` little-endian 4-byte blocks into the hash.
uint32_t zcMurmurHash3Blocks(uint32_t hash, const uint8_t* blocks, uint32_t count);
