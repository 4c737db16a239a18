#include "core/hash/hash.h"

namespace Korvalen::Hash {

namespace {

constexpr uint64_t kFnvOffsetBasis = 0xCBF29CE484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;

// C-locale toupper without the locale look-up.
inline uint8_t AsciiUpper(uint8_t c) {
    return (c >= 'a' && c <= 'z') ? uint8_t(c - 32) : c;
}

inline uint32_t Rot(uint32_t x, int k) {
    return (x << k) | (x >> (32 - k));
}

inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
    a -= c;
    a ^= Rot(c, 4);
    c += b;
    b -= a;
    b ^= Rot(a, 6);
    a += c;
    c -= b;
    c ^= Rot(b, 8);
    b += a;
    a -= c;
    a ^= Rot(c, 16);
    c += b;
    b -= a;
    b ^= Rot(a, 19);
    a += c;
    c -= b;
    c ^= Rot(b, 4);
    b += a;
}

inline void Final(uint32_t& a, uint32_t& b, uint32_t& c) {
    c ^= b;
    c -= Rot(b, 14);
    a ^= c;
    a -= Rot(c, 11);
    b ^= a;
    b -= Rot(a, 25);
    c ^= b;
    c -= Rot(b, 16);
    a ^= c;
    a -= Rot(c, 4);
    b ^= a;
    b -= Rot(a, 14);
    c ^= b;
    c -= Rot(b, 24);
}

// Little-endian word of four bytes (any alignment).
inline uint32_t Word(const uint8_t* k) {
    return uint32_t(k[0]) | uint32_t(k[1]) << 8 | uint32_t(k[2]) << 16 | uint32_t(k[3]) << 24;
}

}  // namespace

uint64_t FNV1a64(const void* data, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint64_t hash = kFnvOffsetBasis;
    for (size_t i = 0; i < length; ++i) hash = (hash ^ p[i]) * kFnvPrime;
    return hash;
}

uint64_t FNV1a64UpperCase(const char* text, size_t length) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    uint64_t hash = kFnvOffsetBasis;
    for (size_t i = 0; i < length; ++i) hash = (hash ^ AsciiUpper(p[i])) * kFnvPrime;
    return hash;
}

// Reads the key byte by byte, so it never reads past the end of the input and
// gives the same results as a word-reading loop on this little-endian machine.
void Lookup3(const void* data, size_t length, uint32_t* primary, uint32_t* secondary) {
    const uint8_t* k = static_cast<const uint8_t*>(data);
    uint32_t a, b, c;
    a = b = c = 0xDEADBEEFu + static_cast<uint32_t>(length) + *primary;
    c += *secondary;

    while (length > 12) {
        a += Word(k);
        b += Word(k + 4);
        c += Word(k + 8);
        Mix(a, b, c);
        length -= 12;
        k += 12;
    }

    switch (length) {
        case 12:
            c += uint32_t(k[11]) << 24;
            [[fallthrough]];
        case 11:
            c += uint32_t(k[10]) << 16;
            [[fallthrough]];
        case 10:
            c += uint32_t(k[9]) << 8;
            [[fallthrough]];
        case 9:
            c += k[8];
            [[fallthrough]];
        case 8:
            b += uint32_t(k[7]) << 24;
            [[fallthrough]];
        case 7:
            b += uint32_t(k[6]) << 16;
            [[fallthrough]];
        case 6:
            b += uint32_t(k[5]) << 8;
            [[fallthrough]];
        case 5:
            b += k[4];
            [[fallthrough]];
        case 4:
            a += uint32_t(k[3]) << 24;
            [[fallthrough]];
        case 3:
            a += uint32_t(k[2]) << 16;
            [[fallthrough]];
        case 2:
            a += uint32_t(k[1]) << 8;
            [[fallthrough]];
        case 1:
            a += k[0];
            break;
        case 0:
            *primary = c;
            *secondary = b;
            return;
    }
    Final(a, b, c);
    *primary = c;
    *secondary = b;
}

}  // namespace Korvalen::Hash
