#pragma once

#include <cstdint>

// MD5 (RFC 1321) of the zc library, streaming through the code base's single
// block transform.
struct zcMD5Context {
    uint64_t bitCount;  // whole blocks as they are compressed; buffered bytes added at the end
    uint32_t state[4];
    uint32_t buffered;  // 0 to 63
    uint8_t buffer[64];

    void Init();
    zcMD5Context& Reset();
    void Update(const void* data, uint32_t length);
    // Pads and writes the digest; the context is not reset.
    void Final(uint8_t digest[16]);
    void Transform(const uint8_t block[64]);
};

void zcMD5(uint8_t digest[16], const void* data, uint32_t length);
