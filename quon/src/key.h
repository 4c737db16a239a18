#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/zc/zc_number.h"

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

// A key's first `size` bytes (at most 16, the rest counted as zero) as two
// big-endian words, and a position that breaks ties. These order as memcmp
// over `size` bytes orders the keys, so a sort of them is a sort of the keys
// without a call per comparison, and stable in the positions handed in.
struct quonKeyOrder {
    uint64_t high, low;
    uint32_t position;

    static quonKeyOrder Of(const uint8_t* key, uint32_t size, uint32_t position) {
        if (size >= 16)
            return quonKeyOrder{zcLoadBigEndian64(key), zcLoadBigEndian64(key + 8), position};
        uint8_t padded[16] = {};
        memcpy(padded, key, size < 16 ? size : 16);
        uint64_t high = 0, low = 0;
        for (int i = 0; i < 8; ++i) {
            high = high << 8 | padded[i];
            low = low << 8 | padded[8 + i];
        }
        return quonKeyOrder{high, low, position};
    }
    // The same key cut to its first `size` bytes, as Of(key, size) makes it.
    quonKeyOrder Truncated(uint32_t size) const {
        if (size >= 16) return *this;
        if (size >= 8) return quonKeyOrder{high, low & LeadingBytes(size - 8), position};
        return quonKeyOrder{high & LeadingBytes(size), 0, position};
    }
    // memcmp's sign for the two keys (the positions do not count).
    friend int CompareKeys(const quonKeyOrder& a, const quonKeyOrder& b) {
        if (a.high != b.high) return a.high < b.high ? -1 : 1;
        if (a.low != b.low) return a.low < b.low ? -1 : 1;
        return 0;
    }
    friend bool operator<(const quonKeyOrder& a, const quonKeyOrder& b) {
        if (a.high != b.high) return a.high < b.high;
        if (a.low != b.low) return a.low < b.low;
        return a.position < b.position;
    }

private:
    // A mask of a word's first `bytes` bytes (0 to 8).
    static uint64_t LeadingBytes(uint32_t bytes) {
        return bytes == 0 ? 0 : ~uint64_t{0} << (64 - 8 * bytes);
    }
};

// Reads exactly 32 hexadecimal digits of either case into a key; false for
// any other text (the key is then left unspecified).
bool quonParseKeyText(const char* text, size_t length, quonKey* key);
