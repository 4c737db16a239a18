#pragma once

#include <cstddef>
#include <cstdint>

#include "quon/src/codec/encoding_layout.h"

// Small pieces the codec files share: the start of every message about a bad
// encoding specifier, the length of a specifier for "%.*s", and the check of
// what an encryption may wrap.

inline constexpr char kQuonInvalidESpec[] = "Invalid encoding specifier: ";

// The length of [begin, end) as a "%.*s" argument (at most INT32_MAX).
inline int quonTextLength(const char* begin, const char* end) {
    const ptrdiff_t n = end - begin;
    return n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
}

inline uint32_t quonMin(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}

// Whether an encryption may wrap an encoding of kind `nested`: none, z or
// LZ4HC. Otherwise logs "...invalid encryption sub-encoding in '<eSpec>'" and
// answers false.
bool quonEncryptionWrapsKind(quonEncodingKind nested, const char* eSpec, const char* eSpecEnd);
