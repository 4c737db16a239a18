#pragma once

#include <cstddef>
#include <cstdint>

namespace Korvalen::Hash {

// The MD5 compression function over `blocks` consecutive 64-byte blocks,
// updating the four state words A, B, C, D in place. The input needs no
// particular alignment. This is the one block transform of the code base:
// every MD5 user streams through it.
void MD5Compress(uint32_t state[4], const uint8_t* data, size_t blocks);

// Streaming MD5 state. Field order: the message length in bits (low word,
// high word), the state words A, B, C, D and the partial block.
struct MD5Context {
    uint32_t bits[2];
    uint32_t state[4];
    uint8_t buffer[64];

    void Init();
    // Appends `length` bytes; whole blocks are compressed straight from the input.
    void Update(const void* data, size_t length);
    // Pads, appends the bit count and writes the digest. The context must be
    // initialised again before further use.
    void Final(uint8_t digest[16]);
    // Compresses one 64-byte block into the state.
    void Transform(const uint8_t block[64]);
};

// One-shot MD5 of `length` bytes.
void MD5(uint8_t digest[16], const void* data, size_t length);

}  // namespace Korvalen::Hash
