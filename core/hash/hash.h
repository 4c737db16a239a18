#pragma once

#include <cstddef>
#include <cstdint>

#include "core/hash/md5.h"

// The core library's published, unkeyed hashes: they detect damage and spread
// keys; they do not authenticate.
namespace Korvalen::Hash {

// 64-bit FNV-1a (offset basis 0xCBF29CE484222325, prime 0x100000001B3).
uint64_t FNV1a64(const void* data, size_t length);

// 64-bit FNV-1a over the bytes upper-cased in the C locale, so that keys that
// differ only in ASCII letter case hash alike.
uint64_t FNV1a64UpperCase(const char* text, size_t length);

// lookup3's hashlittle2. On entry the seeds are the primary and secondary
// initial values; on return `primary` holds the first result (c) and
// `secondary` the second (b).
void Lookup3(const void* data, size_t length, uint32_t* primary, uint32_t* secondary);

}  // namespace Korvalen::Hash
