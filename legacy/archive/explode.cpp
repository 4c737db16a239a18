/*
 * Decodes imploded data into a caller's buffer and exposes the same fixed code tables to writers
 * of such data. MakeCode expands the packed length tables at compile time, and the static_asserts
 * stop the build when a table has the wrong symbol count or leaves code space over. Explode draws
 * plain fields and Huffman symbols from one BitReader that holds the stream position, so every
 * field must be read in stream order.
 */
#include "legacy/archive/explode.h"

#include <array>
#include <cstddef>

namespace System_SComp {
namespace {

constexpr int kMaxBits = 13;

// Code lengths of the format's three fixed Huffman codes, run-length packed:
// each byte is (repeat - 1) << 4 | length, for consecutive symbols.
constexpr uint8_t kLiteralLengths[] = {
    11, 124, 8,   7,   28,  7,   188, 13, 76, 4,  10, 8,  12, 10, 12, 10, 8,  23, 8,  9,
    7,  6,   7,   8,   7,   6,   55,  8,  23, 24, 12, 11, 7,  9,  11, 12, 6,  7,  22, 5,
    7,  24,  6,   11,  9,   6,   7,   22, 7,  11, 38, 7,  9,  8,  25, 11, 8,  11, 9,  12,
    8,  12,  5,   38,  5,   38,  5,   11, 7,  5,  6,  21, 6,  10, 53, 8,  7,  24, 10, 27,
    44, 253, 253, 253, 252, 252, 252, 13, 12, 45, 12, 45, 12, 61, 12, 45, 44, 173};
constexpr uint8_t kLengthLengths[] = {2, 35, 36, 53, 38, 23};
// A byte covers 16 symbols at most, so longer runs take two: 247 gives 16 symbols of length 7 and
// 151 ten more.
constexpr uint8_t kDistanceLengths[] = {2, 20, 53, 230, 247, 151, 248};

// Copy lengths: base and extra bits of the 16 length symbols; 519 ends the data.
constexpr uint16_t kLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
constexpr uint8_t kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
// This is 264 + 255, the last length symbol with all eight extra bits set, so the longest real
// copy is 518 bytes.
constexpr int kEndLength = 519;

// A canonical code: symbols per length and the symbols in code order.
template <int N>
struct Code {
    std::array<uint16_t, kMaxBits + 1> count{};
    std::array<uint16_t, N> symbol{};
    std::array<uint8_t, N> length{};
    int symbols = 0;  // symbols the packed lengths gave
    bool complete = false;
};

template <int N, size_t P>
constexpr Code<N> MakeCode(const uint8_t (&packed)[P]) {
    Code<N> code;
    std::array<uint8_t, N> lengths{};
    int n = 0;
    for (uint8_t byte : packed) {
        for (int r = (byte >> 4) + 1; r > 0; --r) {
            if (n < N) lengths[n] = byte & 15;
            // Counting goes on past N so that an overlong table shows in `symbols`.
            ++n;
        }
    }
    code.symbols = n;
    code.length = lengths;
    for (int s = 0; s < N; ++s) ++code.count[lengths[s]];
    std::array<uint16_t, kMaxBits + 2> offset{};
    // Length 0 marks symbols without a code and gets no place in the code order.
    for (int len = 1; len <= kMaxBits; ++len) offset[len + 1] = offset[len] + code.count[len];
    for (int s = 0; s < N; ++s)
        if (lengths[s] != 0) code.symbol[offset[lengths[s]]++] = uint16_t(s);
    // The code is complete when its lengths fill the code space exactly.
    int64_t left = 1;
    // Each step doubles the free codes and takes off those used: the length code leaves 2, 3, 3,
    // 3, 2, 1, 0 after lengths 1 to 7.
    for (int len = 1; len <= kMaxBits; ++len) {
        left = left * 2 - code.count[len];
    }
    code.complete = left == 0;
    return code;
}

constexpr Code<256> kLiteralCode = MakeCode<256>(kLiteralLengths);
constexpr Code<16> kLengthCode = MakeCode<16>(kLengthLengths);
constexpr Code<64> kDistanceCode = MakeCode<64>(kDistanceLengths);
static_assert(kLiteralCode.symbols == 256 && kLiteralCode.complete);
static_assert(kLengthCode.symbols == 16 && kLengthCode.complete);
static_assert(kDistanceCode.symbols == 64 && kDistanceCode.complete);

class BitReader {
public:
    BitReader(const uint8_t* data, uint32_t length) : data_(data), end_(data + length) {}

    // The next `n` bits (n <= 16), least significant first; false at the end.
    bool Bits(int n, uint32_t* value) {
        while (count_ < n) {
            if (data_ == end_) return false;
            // Fewer than 16 bits are held here, so the buffer never needs more than 23.
            buffer_ |= uint32_t(*data_++) << count_;
            count_ += 8;
        }
        *value = buffer_ & ((1u << n) - 1);
        buffer_ >>= n;
        count_ -= n;
        return true;
    }

    // One symbol of a code whose bits are stored inverted, first bit first.
    template <int N>
    bool Decode(const Code<N>& code, uint32_t* value) {
        // `first` is the lowest code of the current length and `index` the place of its symbol.
        // With the length code, stored bits 1, 0, 1 invert to 010; at length 3 `first` is 2 and
        // `index` 1, which gives symbol 1, a copy of 2 bytes.
        int first = 0;
        int index = 0;
        int bits = 0;
        for (int len = 1; len <= kMaxBits; ++len) {
            uint32_t bit;
            if (!Bits(1, &bit)) return false;
            bits |= int(bit ^ 1);
            const int count = code.count[len];
            if (bits - first < count) {
                *value = code.symbol[index + bits - first];
                return true;
            }
            index += count;
            first = (first + count) << 1;
            bits <<= 1;
        }
        return false;
    }

private:
    const uint8_t* data_;
    const uint8_t* end_;
    uint32_t buffer_ = 0;
    int count_ = 0;
};

}  // namespace

// On failure *outLength is left alone, though `out` may already hold decoded bytes.
bool Explode(const uint8_t* source, uint32_t length, uint8_t* out, uint32_t capacity,
             uint32_t* outLength) {
    BitReader in(source, length);
    uint32_t codedLiterals, dictionary;
    if (!in.Bits(8, &codedLiterals) || codedLiterals > 1) return false;
    if (!in.Bits(8, &dictionary) || dictionary < 4 || dictionary > 6) return false;
    uint32_t produced = 0;
    for (;;) {
        uint32_t isCopy;
        if (!in.Bits(1, &isCopy)) return false;
        if (isCopy) {
            uint32_t symbol, extra;
            if (!in.Decode(kLengthCode, &symbol) || !in.Bits(kLengthExtra[symbol], &extra))
                return false;
            const uint32_t copyLength = kLengthBase[symbol] + extra;
            // The end code has no distance after it, so this test must come before the distance is
            // read.
            if (copyLength == kEndLength) break;
            // Two-byte copies reach back 256 bytes at most; with dictionary 6 longer ones reach 63
            // * 64 + 63 + 1 = 4096.
            const int low = copyLength == 2 ? 2 : int(dictionary);
            uint32_t high, distanceLow;
            if (!in.Decode(kDistanceCode, &high) || !in.Bits(low, &distanceLow)) return false;
            const uint32_t distance = (high << low) + distanceLow + 1;
            // `produced` never exceeds `capacity`, so the subtraction cannot wrap, as adding the
            // length to `produced` could.
            if (distance > produced || copyLength > capacity - produced) return false;
            // Byte by byte: a copy may overlap the bytes it produces.
            for (uint32_t i = 0; i < copyLength; ++i, ++produced)
                out[produced] = out[produced - distance];
        } else {
            uint32_t literal;
            if (!(codedLiterals ? in.Decode(kLiteralCode, &literal) : in.Bits(8, &literal)))
                return false;
            if (produced == capacity) return false;
            out[produced++] = uint8_t(literal);
        }
    }
    *outLength = produced;
    return true;
}

// 0 means there is no such symbol, as every real one has a code of at least 2 bits.
int ImplodeCodeLength(ImplodeCode code, int symbol) {
    switch (code) {
        case kImplodeLiterals:
            return symbol >= 0 && symbol < 256 ? kLiteralCode.length[symbol] : 0;
        case kImplodeLengths:
            return symbol >= 0 && symbol < 16 ? kLengthCode.length[symbol] : 0;
        case kImplodeDistances:
            return symbol >= 0 && symbol < 64 ? kDistanceCode.length[symbol] : 0;
    }
    return 0;
}

int ImplodeLengthBase(int symbol) {
    return symbol >= 0 && symbol < 16 ? kLengthBase[symbol] : 0;
}

// 0 is also the true answer for symbols 0 to 7; only ImplodeLengthBase tells a bad symbol apart.
int ImplodeLengthExtra(int symbol) {
    return symbol >= 0 && symbol < 16 ? kLengthExtra[symbol] : 0;
}

}  // namespace System_SComp
