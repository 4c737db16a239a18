/*
 * Converts between UTF-8 and UTF-16 one character at a time, stopping as soon as the next
 * character or the terminator does not fit. Utf8ToWide takes its characters from DecodeOne, which
 * turns ill-formed bytes into the replacement character and still moves on by at least one byte,
 * so the loop makes progress. WideToUtf8 joins surrogate pairs and encodes them itself. In both,
 * used counts what is written and never passes capacity, which becomes 0 for a null destination.
 */
#include "core/text/utf.h"

namespace Korvalen::String {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

inline bool IsContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Decodes one character at `p` (which is not the terminator) and answers the
// number of bytes it took. Never looks past a byte that is not a continuation
// byte, so it never reads beyond the terminator.
int DecodeOne(const unsigned char* p, char32_t* out) {
    const unsigned char lead = p[0];
    if (lead < 0x80) {
        *out = lead;
        return 1;
    }
    int length;
    char32_t value;
    if (lead < 0xC0) {  // continuation byte without a lead
        *out = kReplacement;
        return 1;
    } else if (lead < 0xE0) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead < 0xF0) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead < 0xF8) {
        length = 4;
        value = lead & 0x07;
    } else if (lead < 0xFC) {
        length = 5;
        value = 0;
    } else {
        length = 6;
        value = 0;
    }
    for (int i = 1; i < length; ++i) {
        if (!IsContinuation(p[i])) {  // cut short (also by the terminator)
            *out = kReplacement;
            // The byte at i is left for the next call: E2 82 41 gives one U+FFFD for two bytes,
            // and 41 is then decoded as 'A'.
            return i;
        }
        value = (value << 6) | (p[i] & 0x3F);
    }
    static constexpr char32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    // The length test must come first, as kSmallest has no entry for 5 or 6. C0 AF gives 0x2F,
    // which is below 0x80, so this overlong form is replaced.
    if (length > 4 || value < kSmallest[length] || value > 0x10FFFF ||
        (value >= 0xD800 && value <= 0xDFFF)) {
        *out = kReplacement;
    } else {
        *out = value;
    }
    return length;
}

}  // namespace

int Utf8ToWide(char16_t* destination, uint32_t capacity, const char* source) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(source ? source : "");
    if (!destination) capacity = 0;
    uint32_t used = 0;
    for (;;) {
        if (*p == 0) {
            if (used >= capacity) return 1;
            destination[used] = 0;
            return 0;
        }
        char32_t value;
        p += DecodeOne(p, &value);
        if (value <= 0xFFFF) {
            if (used >= capacity) return 1;
            destination[used++] = static_cast<char16_t>(value);
        } else {
            // A pair goes in whole or not at all, and the 64-bit sum cannot wrap.
            if (uint64_t(used) + 2 > capacity) return 1;
            // U+1F600 becomes D83D DE00. The low half needs no subtraction, because 0x10000 has no
            // bits among the lowest ten.
            destination[used++] = static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10));
            destination[used++] = static_cast<char16_t>(0xDC00 + (value & 0x3FF));
        }
    }
}

int WideToUtf8(char* destination, uint32_t capacity, const char16_t* source, int length,
               uint32_t* written) {
    static const char16_t kEmpty[1] = {0};
    if (!source) source = kEmpty;
    if (!destination) capacity = 0;
    uint32_t used = 0;
    int i = 0;
    int result;
    for (;;) {
        if (length >= 0 && i >= length) {
            result = -1;
            break;
        }
        char32_t value = source[i];
        int consumed = 1;
        if (value == 0) {
            if (used >= capacity) {
                result = 1;
                break;
            }
            destination[used++] = 0;
            result = 0;
            break;
        }
        if (value >= 0xD800 && value <= 0xDBFF) {
            // This guards the read at i + 1 for a counted source. In a NUL-terminated one that
            // unit exists, since unit i is not the terminator.
            if (length >= 0 && i + 1 >= length) {
                result = -1;
                break;
            }
            const char32_t low = source[i + 1];
            if (low >= 0xDC00 && low <= 0xDFFF) {
                value = 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00);
                consumed = 2;
            }
        }
        const int bytes = value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
        if (capacity - used < static_cast<uint32_t>(bytes)) {
            result = bytes;
            break;
        }
        static constexpr unsigned char kLeadMark[5] = {0, 0x00, 0xC0, 0xE0, 0xF0};
        // Trailing bytes are filled from last to first, which leaves value with just the lead's
        // bits: U+20AC gives AC, then 82, then E2.
        for (int k = bytes - 1; k > 0; --k) {
            destination[used + k] = static_cast<char>(0x80 | (value & 0x3F));
            value >>= 6;
        }
        destination[used] = static_cast<char>(kLeadMark[bytes] | value);
        used += bytes;
        i += consumed;
    }
    if (written) *written = used;
    return result;
}

}  // namespace Korvalen::String
