#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>

// A three-part version; compares lexicographically, unsigned.
struct quonVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;

    static bool IsSet(const quonVersion& version);

    friend bool operator==(const quonVersion&, const quonVersion&) = default;
    friend auto operator<=>(const quonVersion&, const quonVersion&) = default;
};

// "No version": a build configuration starts with it.
inline constexpr quonVersion kQuonVersionUnset{0, 0, 0};

// Parses "major.minor.patch" (minor and patch optional after the first dot,
// white space allowed around numbers and dots) or "containerless" (9.99.99).
// Answers the characters consumed; the version is written only without error.
size_t quonParseVersion(const char* text, size_t length, quonVersion* version, bool* error);

// A range of versions with optional bounds. A bound equal to
// kQuonVersionUnset is absent.
struct quonVersionRange {
    enum : uint8_t {
        kBothBounds = 1,
        kLowerExclusive = 2,
        kUpperExclusive = 4,
        // The text did not parse: the range has no bounds and contains nothing.
        kInvalid = 0x80,
    };

    quonVersion lower;
    quonVersion upper;
    uint8_t flags = 0;

    // Parses texts such as "[,3.0.0)", "[3.8.0, 3.9.0)", "3.9.0" or "[3.9.0]".
    // A text that does not parse is logged and gives an invalid range.
    static quonVersionRange Parse(const char* text, size_t length);
    static quonVersionRange Parse(const char* text);

    static bool Contains(const quonVersionRange& range, const quonVersion& version);

    bool IsValid() const { return (flags & kInvalid) == 0; }
};

// Ranges made at start-up. Only kQuonVersionRangeBelow3_0_0 (builds older
// than 3.0.0) is consulted; the others are defined alongside it.
extern const quonVersionRange kQuonVersionRangeBelow3_0_0;
extern const quonVersionRange kQuonVersion3_9_0A;
extern const quonVersionRange kQuonVersion3_9_0B;
extern const quonVersionRange kQuonVersionRangeBelow3_8_0;
extern const quonVersionRange kQuonVersionRange3_8_0To3_9_0;
extern const quonVersionRange kQuonVersion3_9_0C;
extern const quonVersionRange kQuonVersionRangeBelow3_0_0B;
extern const quonVersionRange kQuonVersionRange3_0_0To3_9_0;
extern const quonVersionRange kQuonVersion3_9_0D;
extern const quonVersionRange kQuonVersionRange3_6_1To3_9_0;
extern const quonVersionRange kQuonVersion3_9_0E;
extern const quonVersionRange kQuonVersion3_9_2;
extern const quonVersionRange kQuonVersion3_12_1;
