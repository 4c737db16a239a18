#pragma once

#include <cstdint>

// The Salsa20/20 input block for a 16-byte key: the constant "expand 16-byte
// k", the key (its four words used twice), the 8-byte nonce and the 64-bit
// block counter (low word first), in the standard word order.
struct alignas(16) quonSalsa20State {
    uint32_t words[16];
};

// Builds a state from a 16-byte key, an 8-byte nonce and a first block counter.
void quonSalsa20Init(quonSalsa20State* state, const uint8_t key[16], const uint8_t nonce[8],
                     uint64_t counter);

// XORs size bytes in place with the keystream from the state's block counter
// on and advances the counter by the blocks used; a tail of 1 to 63 bytes uses
// one whole block. Callers that split one stream across calls pass multiples
// of 64 bytes in every call but the last.
void quonSalsa20Xor(quonSalsa20State* state, uint8_t* data, uint32_t size);

// The same through the one-block path only; gives the same bytes as
// quonSalsa20Xor (kept for tests and the benchmark).
void quonSalsa20XorScalar(quonSalsa20State* state, uint8_t* data, uint32_t size);

// quonSalsa20Xor through chosen variants, for tests and the benchmark:
// 0 SSE2 four blocks; 1 VEX four blocks; 2 AVX2 eight blocks then VEX four;
// 3 AVX-512VL four blocks; 4 AVX-512VL eight then four. A variant the
// processor lacks falls back to SSE2.
void quonSalsa20XorWithPath(quonSalsa20State* state, uint8_t* data, uint32_t size, int path);
