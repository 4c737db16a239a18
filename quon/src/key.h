#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// A 16-byte content, encoding or patch key (the size of an MD5 digest);
// sixteen zero bytes mean "no key".
struct quonKey {
    uint8_t bytes[16];

    bool IsZero() const {
        static constexpr uint8_t kZero[16] = {};
        return memcmp(bytes, kZero, sizeof(bytes)) == 0;
    }
    friend bool operator==(const quonKey& a, const quonKey& b) {
        return memcmp(a.bytes, b.bytes, sizeof(a.bytes)) == 0;
    }
};
static_assert(sizeof(quonKey) == 16);

// Reads exactly 32 hexadecimal digits of either case into a key; false for
// any other text (the key is then left unspecified).
bool quonParseKeyText(const char* text, size_t length, quonKey* key);
