/*
 * Converts between numbers and text and supplies small string helpers, without allocating. The
 * writers count the digits first and then fill them in from the right, going through a scratch
 * buffer when the caller's might be too short. The decimal readers share one digit scanner,
 * templated on the result width, with a layer above it for white space and sign. Case folding
 * covers only A to Z, so the comparisons do not depend on the locale.
 */
#include "core/zc/zc_number.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// The two digits of n stand at index 2n, so 42 is read from 84 and 85.
constexpr char kDigitPairs[] =
    "00010203040506070809"
    "10111213141516171819"
    "20212223242526272829"
    "30313233343536373839"
    "40414243444546474849"
    "50515253545556575859"
    "60616263646566676869"
    "70717273747576777879"
    "80818283848586878889"
    "90919293949596979899";

// Zero counts as one digit. WriteDigits depends on this count being exact, because it fills
// backwards from out + digits and must end at out.
uint32_t DigitCount(uint32_t v) {
    if (v < 10) return 1;
    if (v < 100) return 2;
    if (v < 1000) return 3;
    if (v < 10000) return 4;
    if (v < 100000) return 5;
    if (v < 1000000) return 6;
    if (v < 10000000) return 7;
    if (v < 100000000) return 8;
    if (v < 1000000000) return 9;
    return 10;
}

// Writes the `digits` digits of v ending at out + digits, two at a time.
void WriteDigits(char* out, uint32_t digits, uint32_t v) {
    char* p = out + digits;
    // For 12345 the loop writes "45" and then "23", leaving 1 for the single-digit branch below;
    // with 1234 the remaining 12 is written as a last pair.
    while (v >= 100) {
        uint32_t pair = (v % 100) * 2;
        v /= 100;
        *--p = kDigitPairs[pair + 1];
        *--p = kDigitPairs[pair];
    }
    if (v >= 10) {
        *--p = kDigitPairs[v * 2 + 1];
        *--p = kDigitPairs[v * 2];
    } else {
        *--p = static_cast<char>('0' + v);
    }
}

// The subtraction is done unsigned because negating -2147483648 as int32_t would overflow; here it
// gives 2147483648.
uint32_t Magnitude(int32_t value) {
    return value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
}

// Reads digits until another character or the length stops it, and goes on after an overflow so
// that the caller can step over the whole number. The overflow flag has to be sticky, since v
// keeps wrapping and may look small again.
template <class T>
uint32_t ScanDecimal(const char* text, uint32_t length, T* value, bool* overflow) {
    T v = 0;
    bool over = false;
    uint32_t i = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        T digit = static_cast<T>(text[i] - '0');
        // Tests before multiplying, so the check itself cannot wrap. For uint8_t with v at 25,
        // digit 5 gives a limit of 250 / 10 = 25 and passes, while digit 6 gives 249 / 10 = 24 and
        // overflows.
        if (v > (std::numeric_limits<T>::max() - digit) / 10) over = true;
        v = static_cast<T>(v * 10 + digit);
    }
    *value = over ? std::numeric_limits<T>::max() : v;
    *overflow = over;
    return i;
}

// Accepts a sign although T is unsigned in its uses here: the sign only decides whether a non-zero
// magnitude is allowed.
template <class T>
uint32_t ParseSigned(T* value, bool* overflow, const char* text, uint32_t length) {
    *value = 0;
    *overflow = false;
    uint32_t i = zcSkipSpaces(text, length);
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    T magnitude = 0;
    bool over = false;
    uint32_t digits = ScanDecimal(text + i, length - i, &magnitude, &over);
    // White space or a sign without digits consumes nothing, so "+" answers 0 rather than 1.
    if (digits == 0) return 0;
    // "-0" is a valid zero, while "-5" gives 0 with the flag set and still consumes both
    // characters.
    if (negative) {
        *overflow = magnitude != 0 || over;
        *value = 0;
    } else {
        *overflow = over;
        *value = magnitude;
    }
    return i + digits;
}

char FoldCase(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// `word` must be in lower case, since only the text is folded. A text shorter than the word fails
// at its terminator, so nothing beyond it is read.
bool StartsWithNoCase(const char* text, const char* word) {
    for (; *word; ++text, ++word)
        if (FoldCase(*text) != *word) return false;
    return true;
}

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // Larger than any base up to 36, so the digit loop in zcStrToUInt32 stops here, also at the
    // terminator.
    return 99;
}

}  // namespace

uint32_t zcWriteUInt32Digits(char* out, uint32_t size, uint32_t value) {
    uint32_t digits = DigitCount(value);
    if (size >= digits) WriteDigits(out, digits, value);
    return digits;
}

uint32_t zcWriteInt32Digits(char* out, uint32_t size, int32_t value) {
    uint32_t magnitude = Magnitude(value);
    uint32_t digits = DigitCount(magnitude);
    uint32_t needed = digits + (value < 0 ? 1 : 0);
    if (size >= needed) {
        if (value < 0) *out++ = '-';
        WriteDigits(out, digits, magnitude);
    }
    return needed;
}

uint32_t zcFormatUInt32(char* out, uint32_t size, uint32_t value) {
    // 10 characters hold the longest value, 4294967295, so a buffer of that size can be written
    // directly. A smaller one gets the leading part of the scratch text, and may be null.
    if (size >= 10) return zcWriteUInt32Digits(out, size, value);
    char scratch[10];
    uint32_t needed = zcWriteUInt32Digits(scratch, sizeof scratch, value);
    if (out) std::memcpy(out, scratch, size < needed ? size : needed);
    return needed;
}

uint32_t zcFormatInt32(char* out, uint32_t size, int32_t value) {
    // 11 here, for the sign and ten digits of -2147483648.
    if (size >= 11) return zcWriteInt32Digits(out, size, value);
    char scratch[11];
    uint32_t needed = zcWriteInt32Digits(scratch, sizeof scratch, value);
    if (out) std::memcpy(out, scratch, size < needed ? size : needed);
    return needed;
}

uint32_t zcScanDecimalUInt32(const char* text, uint32_t length, uint32_t* value, bool* overflow) {
    return ScanDecimal(text, length, value, overflow);
}
uint32_t zcScanDecimalUInt64(const char* text, uint32_t length, uint64_t* value, bool* overflow) {
    return ScanDecimal(text, length, value, overflow);
}
uint32_t zcScanDecimalUInt8(const char* text, uint32_t length, uint8_t* value, bool* overflow) {
    return ScanDecimal(text, length, value, overflow);
}

uint32_t zcParseInt32(uint32_t* value, bool* overflow, const char* text, uint32_t length) {
    return ParseSigned(value, overflow, text, length);
}
uint32_t zcParseInt64(uint64_t* value, bool* overflow, const char* text, uint32_t length) {
    return ParseSigned(value, overflow, text, length);
}
uint32_t zcParseInt8(uint8_t* value, bool* overflow, const char* text, uint32_t length) {
    return ParseSigned(value, overflow, text, length);
}

uint32_t zcStrToUInt32(const char* text, char** end, uint32_t base) {
    const char* p = text;
    while (zcIsSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // The prefix counts only with a hex digit after it. "0x" alone is therefore read as octal 0,
    // and the end pointer stays on the 'x'.
    bool hexPrefix = p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16;
    if (base == 0) base = hexPrefix ? 16 : (p[0] == '0' ? 8 : 10);
    if (base == 16 && hexPrefix) p += 2;
    const char* digitsStart = p;
    uint32_t value = 0;
    bool over = false;
    // A base outside 2 to 36 reads no digits, so the result is 0 and *end is the start of the
    // text.
    if (base >= 2 && base <= 36) {
        for (int d; (d = DigitValue(*p)) < static_cast<int>(base); ++p) {
            // 64 bits are enough for the largest step, 4294967295 * 36 + 35, so the overflow shows
            // before the value is cut to 32 bits.
            uint64_t next = uint64_t{value} * base + static_cast<uint32_t>(d);
            if (next > UINT32_MAX) over = true;
            value = static_cast<uint32_t>(next);
        }
    }
    // Without digits the end goes back to the very start, before any white space or sign that was
    // passed over.
    if (end) *end = const_cast<char*>(p == digitsStart ? text : p);
    if (p == digitsStart) return 0;
    // Overflow is decided before the sign, so a number too large gives all ones after '-' as well.
    if (over) return UINT32_MAX;
    return negative ? 0u - value : value;
}

double zcStrToDouble(const char* text) {
    const char* p = text;
    while (zcIsSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Only the first three letters are compared, which also covers "Infinity".
    if (StartsWithNoCase(p, "inf")) {
        double inf = std::numeric_limits<double>::infinity();
        return negative ? -inf : inf;
    }
    // The sign is dropped: "-nan" gives the same quiet NaN as "nan".
    if (StartsWithNoCase(p, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // Starts again from text, not p, because strtod handles white space and the sign itself.
    return std::strtod(text, nullptr);
}

bool zcIsSpace(char c) {
    // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

const char* zcSkipSpacesUntil(const char* p, const char* end) {
    while (p < end && zcIsSpace(*p)) ++p;
    return p;
}

uint32_t zcSkipSpaces(const char* text, uint32_t length) {
    uint32_t i = 0;
    while (i < length && zcIsSpace(text[i])) ++i;
    return i;
}

bool zcStrEqualNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        if (FoldCase(*a) != FoldCase(*b)) return false;
        // Both characters are equal at this point, so a terminator in one means that both texts
        // end here.
        if (*a == '\0') return true;
    }
}

int32_t zcStrNICmp(const char* a, const char* b, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        // Going through unsigned char makes bytes from 0x80 up sort after ASCII, whether or not
        // char is signed.
        int32_t ca = static_cast<unsigned char>(FoldCase(a[i]));
        int32_t cb = static_cast<unsigned char>(FoldCase(b[i]));
        if (ca != cb) return ca - cb;
        if (ca == 0) break;
    }
    return 0;
}

uint32_t zcStrLCat(char* buffer, uint32_t size, const char* text) {
    size_t textLength = std::strlen(text);
    // The search is bounded by size, so a buffer without a terminator is not read past its end.
    const void* terminator = std::memchr(buffer, '\0', size);
    if (!terminator) return static_cast<uint32_t>(size + textLength);
    uint32_t current = static_cast<uint32_t>(static_cast<const char*>(terminator) - buffer);
    // One byte is kept for the terminator. Appending "xyz" to "abcde" in 8 bytes leaves room for
    // 2, so "abcdexy" is stored and 8 is answered; an answer of size or more means the text was
    // cut.
    size_t room = size - current - 1;
    size_t copied = textLength < room ? textLength : room;
    std::memcpy(buffer + current, text, copied);
    buffer[current + copied] = '\0';
    return static_cast<uint32_t>(current + textLength);
}

uint32_t zcStrCSpn(const char* text, const char* set) {
    return static_cast<uint32_t>(std::strcspn(text, set));
}

bool zcMemEqual(const void* a, const void* b, uint32_t n) {
    const unsigned char* pa = static_cast<const unsigned char*>(a);
    const unsigned char* pb = static_cast<const unsigned char*>(b);
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        // Copying into words avoids unaligned reads. Only equality matters, so the byte order of
        // the machine has no effect.
        uint32_t wa, wb;
        std::memcpy(&wa, pa + i, 4);
        std::memcpy(&wb, pb + i, 4);
        if (wa != wb) return false;
    }
    for (; i < n; ++i)
        if (pa[i] != pb[i]) return false;
    return true;
}
