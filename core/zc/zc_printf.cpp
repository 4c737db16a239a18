/*
 * Formats printf-style text into an abstract output, so one engine serves bounded buffers and
 * length counting alike. zcVFormat walks the format, lets ParseConversion check each conversion
 * before an argument is read, fetches the argument and passes it to an Emit function. Those work
 * out the length of the body first, because EmitField needs it for the padding before the body is
 * written. The outputs cut what does not fit, and the zcV... functions at the end add the
 * terminator and turn a format fault into -1.
 */
#include "core/zc/zc_printf.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

// ---------------------------------------------------------------------------
// Outputs

void zcSPrintfOutput<char>::Write(const char* data, size_t length) {
    // The capacity leaves out the terminator, which the caller adds at the cursor. Text beyond the
    // room is dropped without an error.
    size_t room = capacity - static_cast<size_t>(cursor - start);
    size_t n = length < room ? length : room;
    if (n) {
        std::memcpy(cursor, data, n);
        cursor += n;
    }
}

void zcSPrintfOutput<char>::Fill(char character, size_t count) {
    size_t room = capacity - static_cast<size_t>(cursor - start);
    size_t n = count < room ? count : room;
    if (n) {
        std::memset(cursor, character, n);
        cursor += n;
    }
}

void zcSNPrintfOutput<char>::Count(size_t length) {
    // The sum is 64-bit and stops at INT32_MAX, so huge widths cannot turn the total negative.
    uint64_t sum = static_cast<uint64_t>(total) + length;
    total = sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
}

void zcSNPrintfOutput<char>::Write(const char* data, size_t length) {
    // Counting comes before the null check and before the cut, so the total is the full length
    // even when little or nothing is stored.
    Count(length);
    if (!start) return;
    size_t room = capacity - static_cast<size_t>(cursor - start);
    size_t n = length < room ? length : room;
    if (n) {
        std::memcpy(cursor, data, n);
        cursor += n;
    }
}

void zcSNPrintfOutput<char>::Fill(char character, size_t count) {
    Count(count);
    if (!start) return;
    size_t room = capacity - static_cast<size_t>(cursor - start);
    size_t n = count < room ? count : room;
    if (n) {
        std::memset(cursor, character, n);
        cursor += n;
    }
}

// ---------------------------------------------------------------------------
// The engine

namespace {

constexpr int32_t kInvalidFormat = 87;
constexpr int32_t kLimit = 2147483640;  // widths and precisions from here on are invalid

enum Flag : unsigned {
    kFlagLeft = 1u << 0,
    kFlagPlus = 1u << 1,
    kFlagZero = 1u << 2,
    kFlagSpace = 1u << 3,
    kFlagAlternate = 1u << 4,
};

enum Length {
    kLenNone,
    kLenH,
    kLenHH,
    kLenL,
    kLenLL,
    kLenBigL,
    kLenQ,
    kLenJ,
    kLenZ,
    kLenT,
    kLenW,
    kLenI,
    kLenI32,
    kLenI64,
};

// One conversion while it is parsed.
struct Conversion {
    int32_t width = -1;      // -1 none; -2 from the argument list
    int32_t precision = -1;  // -1 none; -2 from the argument list
    char conversion = 0;
    Length length = kLenNone;
    unsigned flags = 0;
};

// Which conversions accept which length modifiers.
bool LengthAccepted(char conversion, Length length) {
    switch (conversion) {
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            return length != kLenBigL && length != kLenW;
        case 'c':
        case 's':
            return length == kLenNone || length == kLenH;
        case 'C':
        case 'S':
            return length == kLenNone || length == kLenL || length == kLenW;
        case 'p':
            return length == kLenNone;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            return length == kLenNone || length == kLenL || length == kLenW;
        default:
            return false;
    }
}

bool IsLengthChar(char c) {
    return c == 'h' || c == 'l' || c == 'L' || c == 'q' || c == 'j' || c == 'z' || c == 't' ||
           c == 'w' || c == 'I';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads a decimal number; false when it reaches the limit.
bool ReadNumber(const char*& p, int32_t* value) {
    int64_t v = 0;
    while (IsDigit(*p)) {
        v = v * 10 + (*p - '0');
        // Checked after each digit, so v stays far below the 64-bit range however long the number
        // is.
        if (v >= kLimit) return false;
        ++p;
    }
    *value = static_cast<int32_t>(v);
    return true;
}

// Parses one length modifier token at p (which may be none). False when the
// token is malformed (I followed by digits other than 32 or 64).
bool ReadLength(const char*& p, Length* length) {
    switch (*p) {
        case 'h':
            ++p;
            if (*p == 'h') {
                ++p;
                *length = kLenHH;
            } else {
                *length = kLenH;
            }
            return true;
        case 'l':
            ++p;
            if (*p == 'l') {
                ++p;
                *length = kLenLL;
            } else {
                *length = kLenL;
            }
            return true;
        case 'L':
            ++p;
            *length = kLenBigL;
            return true;
        case 'q':
            ++p;
            *length = kLenQ;
            return true;
        case 'j':
            ++p;
            *length = kLenJ;
            return true;
        case 'z':
            ++p;
            *length = kLenZ;
            return true;
        case 't':
            ++p;
            *length = kLenT;
            return true;
        case 'w':
            ++p;
            *length = kLenW;
            return true;
        case 'I':
            ++p;
            // "I32" and "I64" are single tokens, while a plain I, as in "%Id", is a modifier of
            // its own. Testing for the pairs first keeps their digits from counting as a fault.
            if (p[0] == '3' && p[1] == '2') {
                p += 2;
                *length = kLenI32;
            } else if (p[0] == '6' && p[1] == '4') {
                p += 2;
                *length = kLenI64;
            } else if (IsDigit(*p)) {
                return false;
            } else {
                *length = kLenI;
            }
            return true;
        default:
            *length = kLenNone;
            return true;
    }
}

// Parses the conversion that follows a '%' (p points after it). Leaves p after
// the conversion character. False for an invalid conversion.
bool ParseConversion(const char*& p, Conversion* c) {
    // Flags may come in any order and may repeat. A '0' here is always a flag, so a literal width
    // starts with 1 to 9.
    for (;;) {
        char ch = *p;
        if (ch == '-') {
            c->flags |= kFlagLeft;
        } else if (ch == '+') {
            c->flags |= kFlagPlus;
        } else if (ch == ' ') {
            c->flags |= kFlagSpace;
        } else if (ch == '#') {
            c->flags |= kFlagAlternate;
        } else if (ch == '0') {
            c->flags |= kFlagZero;
        } else {
            break;
        }
        ++p;
    }
    if (*p == '*') {
        ++p;
        if (IsDigit(*p)) return false;
        // Only marks the width; zcVFormat reads it from the arguments later, before the precision
        // and the value, as the caller passed them.
        c->width = -2;
    } else if (IsDigit(*p)) {
        if (!ReadNumber(p, &c->width)) return false;
        // Numbered arguments such as "%1$d" are refused, since arguments are read strictly in
        // order.
        if (*p == '$') return false;
    }
    if (*p == '.') {
        ++p;
        // A '.' makes the width count as given. "%.5p" thereby keeps its precision of 5 instead of
        // the 16 digits of a plain "%p", and "%.%" fails the check for a bare "%%".
        if (c->width == -1) c->width = 0;
        if (*p == '*') {
            ++p;
            if (IsDigit(*p)) return false;
            c->precision = -2;
        } else if (IsDigit(*p)) {
            if (!ReadNumber(p, &c->precision)) return false;
            if (*p == '$') return false;
        } else {
            c->precision = 0;
        }
    }
    if (!ReadLength(p, &c->length)) return false;
    // Each length modifier may appear once: a second one is a fault.
    if (c->length != kLenNone && IsLengthChar(*p)) return false;
    c->conversion = *p;
    // Returns before p moves, so a format ending in the middle of a conversion is not read past
    // its terminator.
    if (c->conversion == '\0') return false;
    ++p;
    if (c->conversion == '%') {
        // Anything between the two '%' makes the format invalid.
        return c->width == -1 && c->precision == -1 && c->length == kLenNone && c->flags == 0;
    }
    return LengthAccepted(c->conversion, c->length);
}

// Emits the digits [from, to) of an endless digit sequence whose digits
// 0 .. count-1 are `digits` and all others zeros.
void EmitDigitRange(zcBaseOutput<char>* out, const char* digits, int64_t count, int64_t from,
                    int64_t to) {
    if (to <= from) return;
    // Positions before the first digit are zeros. For 0.05 with three fraction digits the digits
    // are "5" and the range is -1 to 2, which gives '0', '5', '0'.
    if (from < 0) {
        int64_t zeros = (to < 0 ? to : 0) - from;
        out->Fill('0', static_cast<size_t>(zeros));
        from = 0;
        if (to <= from) return;
    }
    if (from < count) {
        int64_t end = to < count ? to : count;
        out->Write(digits + from, static_cast<size_t>(end - from));
        from = end;
    }
    if (to > from) out->Fill('0', static_cast<size_t>(to - from));
}

// Emits a field: the sign and the body with their padding, the prefix before
// the padding (not counted in the width). `body` emits `bodyLength` characters.
template <typename Body>
void EmitField(zcBaseOutput<char>* out, const Conversion& c, char sign, const char* prefix,
               int64_t bodyLength, bool zeroPadAllowed, Body&& body) {
    // The body must write exactly bodyLength characters, since the padding is worked out from that
    // number beforehand.
    int64_t length = bodyLength + (sign ? 1 : 0);
    int64_t pad = c.width > length ? c.width - length : 0;
    bool left = (c.flags & kFlagLeft) != 0;
    bool zeroPad = zeroPadAllowed && (c.flags & kFlagZero) && !left;
    // Zero padding goes between sign and digits, space padding before the sign: 42 with "%+05d"
    // gives "+0042" and with "%+5d" gives "  +42".
    if (zeroPad && sign) out->Fill(sign, 1);
    if (prefix) out->Write(prefix, std::strlen(prefix));
    if (!left && pad) out->Fill(zeroPad ? '0' : ' ', static_cast<size_t>(pad));
    if (!zeroPad && sign) out->Fill(sign, 1);
    body();
    if (left && pad) out->Fill(' ', static_cast<size_t>(pad));
}

char SignFor(bool negative, unsigned flags) {
    if (negative) return '-';
    // '+' is tested first, so it wins when both flags are given.
    if (flags & kFlagPlus) return '+';
    if (flags & kFlagSpace) return ' ';
    return 0;
}

void EmitInteger(zcBaseOutput<char>* out, const Conversion& c, uint64_t magnitude, bool negative) {
    unsigned base = 10;
    const char* digitSet = "0123456789abcdef";
    const char* prefix = nullptr;
    char sign = 0;
    switch (c.conversion) {
        case 'd':
        case 'i':
            sign = SignFor(negative, c.flags);
            break;
        case 'o':
            base = 8;
            break;
        case 'x':
        case 'p':
            base = 16;
            if (c.flags & kFlagAlternate) prefix = "0x";
            break;
        case 'X':
            base = 16;
            digitSet = "0123456789ABCDEF";
            if (c.flags & kFlagAlternate) prefix = "0X";
            break;
        default:
            break;
    }
    // Digits are built backwards in a 31-character buffer.
    char buffer[31];
    char* end = buffer + sizeof buffer;
    char* p = end;
    // The default of one digit prints 0 as "0". An explicit precision of 0 leaves the value 0
    // without any digits.
    int32_t precision = c.precision < 0 ? 1 : c.precision;
    // A pointer without a width is shown with 16 digits: 0x1234 becomes 0000000000001234.
    if (c.conversion == 'p' && c.width == -1 && precision < 16) precision = 16;
    while (magnitude) {
        *--p = digitSet[magnitude % base];
        magnitude /= base;
    }
    int64_t digits = end - p;
    int64_t extraZeros = 0;
    // Zeros that do not fit in the buffer are written by the body. A precision of 40 for the value
    // 7 fills all 31 characters and leaves extraZeros at 9. The value's own digits always fit, as
    // 64 bits need at most 22 octal digits.
    if (precision > digits) {
        int64_t wanted = precision;
        int64_t inBuffer = wanted < 31 ? wanted : 31;
        while (end - p < inBuffer) *--p = '0';
        digits = end - p;
        extraZeros = wanted - digits;
    }
    EmitField(out, c, sign, prefix, digits + extraZeros, true, [&] {
        if (extraZeros) out->Fill('0', static_cast<size_t>(extraZeros));
        out->Write(p, static_cast<size_t>(digits));
    });
}

// The shortest decimal digits of |value| and the decimal exponent of the
// first digit: value = 0.d1d2d3... * 10^(exponent + 1).
struct Decimal {
    // The shortest form of a double has at most 17 digits, so there is room for the one that a
    // carry in RoundDecimal adds.
    char digits[20];
    int count = 0;
    int exponent = 0;
};

Decimal ShortestDecimal(double magnitude) {
    Decimal d;
    char text[40];
    // Without a precision, to_chars gives the shortest text that reads back as the same double,
    // independent of the locale. 1234.5 becomes "1.2345e+03", that is digits 12345 and exponent 3.
    // Infinities and NaNs must not get here; EmitFloat handles them first.
    auto result = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific);
    const char* p = text;
    const char* end = result.ptr;
    while (p < end && *p != 'e') {
        if (IsDigit(*p)) d.digits[d.count++] = *p;
        ++p;
    }
    if (p < end) ++p;  // 'e'
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    int e = 0;
    while (p < end) e = e * 10 + (*p++ - '0');
    d.exponent = negative ? -e : e;
    // Drop trailing zeros ("0e+00" keeps its single digit).
    while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
    return d;
}

// Rounds to `significant` digits, half up on the first dropped digit. No
// digits left (count 0) means the value rounded to zero.
void RoundDecimal(Decimal* d, int64_t significant) {
    // The shortest digits are already exact for this purpose, and the Emit functions supply zeros
    // for the positions behind them.
    if (significant >= d->count) return;
    if (significant < 0) {
        d->count = 0;
        return;
    }
    // Rounding works on the shortest decimal digits. 2.675 at three digits has '5' as its first
    // dropped digit and becomes 2.68.
    bool up = d->digits[significant] >= '5';
    d->count = static_cast<int>(significant);
    if (!up) return;
    // Every trailing 9 turns into 0 until a digit can take the carry. With significant at 0 there
    // is no digit, so the carry becomes the whole number: 0.006 at two fraction digits turns into
    // a single 1 with exponent -2, shown as 0.01.
    int i = d->count - 1;
    while (i >= 0 && d->digits[i] == '9') {
        d->digits[i] = '0';
        --i;
    }
    if (i >= 0) {
        ++d->digits[i];
    } else {
        // 999 -> 1000: one digit more at the front, the exponent moves up.
        std::memmove(d->digits + 1, d->digits, static_cast<size_t>(d->count));
        d->digits[0] = '1';
        ++d->count;
        ++d->exponent;
        // Keep only the digits that were asked for ("99" at two digits -> "10").
        if (d->count > 1 && significant > 0) d->count = static_cast<int>(significant);
    }
}

// Number of digits of `d` that are significant (trailing zeros dropped).
int SignificantCount(const Decimal& d) {
    int n = d.count;
    while (n > 0 && d.digits[n - 1] == '0') --n;
    return n;
}

void EmitExponent(zcBaseOutput<char>* out, char letter, int exponent) {
    char text[8];
    int n = 0;
    text[n++] = letter;
    text[n++] = exponent < 0 ? '-' : '+';
    int e = exponent < 0 ? -exponent : exponent;
    // At least two exponent digits are written, and a third from 100 on. Finite doubles stay below
    // 400, so three are enough.
    if (e >= 100) text[n++] = static_cast<char>('0' + e / 100);
    text[n++] = static_cast<char>('0' + (e / 10) % 10);
    text[n++] = static_cast<char>('0' + e % 10);
    out->Write(text, static_cast<size_t>(n));
}

// Must agree with EmitExponent, because EmitScientific pads by this length before the exponent is
// written: letter, sign and two or three digits.
int ExponentLength(int exponent) {
    int e = exponent < 0 ? -exponent : exponent;
    return e >= 100 ? 5 : 4;
}

// Style f: the integer part, the point and `fraction` digits (`fraction` may
// be cut to drop trailing zeros, for g).
void EmitFixed(zcBaseOutput<char>* out, const Conversion& c, char sign, const Decimal& d,
               int64_t fraction, bool point) {
    // A value below one, or one rounded to nothing, still shows a single 0 before the point.
    int64_t integerDigits = d.exponent >= 0 && d.count > 0 ? d.exponent + 1 : 1;
    int64_t length = integerDigits + (point ? 1 : 0) + fraction;
    EmitField(out, c, sign, nullptr, length, true, [&] {
        if (d.count > 0 && d.exponent >= 0) {
            EmitDigitRange(out, d.digits, d.count, 0, d.exponent + 1);
        } else {
            out->Fill('0', 1);
        }
        if (point) out->Fill('.', 1);
        if (d.count == 0) {
            out->Fill('0', static_cast<size_t>(fraction));
        } else {
            // Digit index of the first fraction position is exponent + 1.
            int64_t first = static_cast<int64_t>(d.exponent) + 1;
            EmitDigitRange(out, d.digits, d.count, first, first + fraction);
        }
    });
}

// Style e: one digit, the point, `fraction` digits, the exponent.
void EmitScientific(zcBaseOutput<char>* out, const Conversion& c, char sign, const Decimal& d,
                    int64_t fraction, bool point, bool upper) {
    int64_t length = 1 + (point ? 1 : 0) + fraction + ExponentLength(d.exponent);
    EmitField(out, c, sign, nullptr, length, true, [&] {
        EmitDigitRange(out, d.digits, d.count, 0, 1);
        if (point) out->Fill('.', 1);
        // Digits the value does not have come out as zeros, so 5 with "%.3e" gives "5.000e+00".
        EmitDigitRange(out, d.digits, d.count, 1, 1 + fraction);
        EmitExponent(out, upper ? 'E' : 'e', d.exponent);
    });
}

void EmitHexFloat(zcBaseOutput<char>* out, const Conversion& c, char sign, uint64_t bits,
                  bool upper) {
    const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    int64_t precision = c.precision < 0 ? 13 : c.precision;
    // The 52 fraction bits are exactly 13 hexadecimal digits, which is why 13 is both the default
    // precision and the most that can differ from zero.
    uint64_t fraction = bits & ((1ull << 52) - 1);
    int biased = static_cast<int>((bits >> 52) & 0x7ff);
    uint64_t lead = biased == 0 ? 0 : 1;
    // Subnormal values have a leading 0 and the fixed exponent -1022; zero itself is shown with
    // exponent 0.
    int exponent = biased == 0 ? (fraction ? -1022 : 0) : biased - 1023;
    int shown = precision < 13 ? static_cast<int>(precision) : 13;
    if (shown < 13) {
        int shift = (13 - shown) * 4;
        // Adds half of the last kept digit before the shift, so ties round up. 1.5 with "%.0a" has
        // the fraction 2^51, which carries into the leading digit and gives "0x2p+0".
        fraction = (fraction + (1ull << (shift - 1))) >> shift;
        if (fraction >> (shown * 4)) {
            // Rounding carried out of the fraction into the leading digit.
            lead += 1;
            fraction &= (1ull << (shown * 4)) - 1;
        }
    }
    char text[24];
    int n = 0;
    text[n++] = '0';
    text[n++] = upper ? 'X' : 'x';
    text[n++] = static_cast<char>('0' + lead);
    if (precision > 0) text[n++] = '.';
    for (int i = shown - 1; i >= 0; --i) text[n++] = digitSet[(fraction >> (i * 4)) & 0xf];
    int64_t zeros = precision - shown;
    char tail[12];
    int t = 0;
    tail[t++] = upper ? 'P' : 'p';
    tail[t++] = exponent < 0 ? '-' : '+';
    {
        auto r = std::to_chars(tail + t, tail + sizeof tail, exponent < 0 ? -exponent : exponent);
        t = static_cast<int>(r.ptr - tail);
    }
    EmitField(out, c, sign, nullptr, n + zeros + t, true, [&] {
        out->Write(text, static_cast<size_t>(n));
        if (zeros) out->Fill('0', static_cast<size_t>(zeros));
        out->Write(tail, static_cast<size_t>(t));
    });
}

void EmitFloat(zcBaseOutput<char>* out, const Conversion& c, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // The sign comes from the bit pattern, so negative zero keeps its '-', which a comparison with
    // 0 would lose.
    bool negative = (bits >> 63) != 0;
    char sign = SignFor(negative, c.flags);
    char conv = c.conversion;
    bool upper = conv == 'E' || conv == 'F' || conv == 'G' || conv == 'A';
    bool alternate = (c.flags & kFlagAlternate) != 0;

    if (std::isinf(value) || std::isnan(value)) {
        const char* text;
        if (std::isinf(value)) {
            text = upper ? "INF" : "inf";
        } else if (!(bits & (1ull << 51))) {
            text = upper ? "NAN(SNAN)" : "nan(snan)";
        } else if (bits == 0xfff8000000000000ull) {
            text = upper ? "NAN(IND)" : "nan(ind)";
        } else {
            text = upper ? "NAN" : "nan";
        }
        size_t n = std::strlen(text);
        // Zero padding is refused here, so the 0 flag pads infinities and NaNs with spaces.
        EmitField(out, c, sign, nullptr, static_cast<int64_t>(n), false,
                  [&] { out->Write(text, n); });
        return;
    }
    if (conv == 'a' || conv == 'A') {
        EmitHexFloat(out, c, sign, bits, upper);
        return;
    }

    int64_t precision = c.precision < 0 ? 6 : c.precision;
    Decimal d = ShortestDecimal(std::fabs(value));
    if (conv == 'e' || conv == 'E') {
        // Style e has one digit before the point, so precision + 1 digits are kept.
        RoundDecimal(&d, precision + 1);
        EmitScientific(out, c, sign, d, precision, precision > 0 || alternate, upper);
    } else if (conv == 'f' || conv == 'F') {
        // The number of digits to keep depends on the size of the value: 1234.5 with one fraction
        // digit keeps 3 + 1 + 1 = 5. For tiny values it can be zero or negative, which
        // RoundDecimal accepts.
        RoundDecimal(&d, static_cast<int64_t>(d.exponent) + 1 + precision);
        EmitFixed(out, c, sign, d, precision, precision > 0 || alternate);
    } else {
        int64_t p = precision == 0 ? 1 : precision;
        RoundDecimal(&d, p);
        // Read after rounding, because a carry can move the exponent. 999999.5 at six digits
        // becomes 1 with exponent 6, which selects style e and prints "1e+06".
        int64_t x = d.exponent;
        if (x < -4 || x >= p) {
            int64_t fraction = p - 1;
            if (!alternate) {
                int64_t kept = SignificantCount(d) - 1;
                if (kept < fraction) fraction = kept < 0 ? 0 : kept;
            }
            EmitScientific(out, c, sign, d, fraction, fraction > 0 || alternate, upper);
        } else {
            // The precision of g counts all significant digits. 0.0001 has x = -4, so up to 9
            // fraction digits are allowed, of which trimming keeps 1 - (-3) = 4.
            int64_t fraction = p - 1 - x;
            if (!alternate) {
                int64_t kept = SignificantCount(d) - (x + 1);
                if (kept < fraction) fraction = kept < 0 ? 0 : kept;
            }
            EmitFixed(out, c, sign, d, fraction, fraction > 0 || alternate);
        }
    }
}

void EmitString(zcBaseOutput<char>* out, const Conversion& c, const char* text) {
    size_t n;
    if (!text) {
        text = "(null)";
        n = (c.precision >= 0 && c.precision < 6) ? static_cast<size_t>(c.precision) : 6;
    } else if (c.precision >= 0) {
        // With a precision the text need not be terminated, as strnlen reads no further than that
        // many characters.
        n = strnlen(text, static_cast<size_t>(c.precision));
    } else {
        n = std::strlen(text);
    }
    EmitField(out, c, 0, nullptr, static_cast<int64_t>(n), false, [&] { out->Write(text, n); });
}

// Reads an integer argument of the conversion's length; answers the magnitude
// and whether it is negative (signed conversions only).
uint64_t ReadInteger(va_list& ap, const Conversion& c, bool* negative) {
    bool isSigned = c.conversion == 'd' || c.conversion == 'i';
    *negative = false;
    int64_t s = 0;
    uint64_t u = 0;
    switch (c.length) {
        case kLenLL:
        case kLenQ:
        case kLenJ:
        case kLenI64:
            // The type read must match the size that the modifier promises; a wrong one would
            // shift every later argument.
            u = va_arg(ap, unsigned long long);
            s = static_cast<int64_t>(u);
            break;
        case kLenL:
        case kLenZ:
        case kLenT:
        case kLenI:
            u = va_arg(ap, unsigned long);
            s = static_cast<int64_t>(u);
            break;
        default: {
            unsigned int v = va_arg(ap, unsigned int);
            u = v;
            s = static_cast<int32_t>(v);
            if (!isSigned) {
                // Small unsigned types arrive promoted to int and are cut back here: 300 with
                // "%hhu" prints 44.
                if (c.length == kLenHH) u = static_cast<uint8_t>(v);
                if (c.length == kLenH) u = static_cast<uint16_t>(v);
            }
            break;
        }
    }
    if (!isSigned) return u;
    if (s < 0) {
        *negative = true;
        // Subtracting in unsigned arithmetic also works for the smallest value, whose magnitude
        // 2^63 does not fit in int64_t.
        return 0 - static_cast<uint64_t>(s);
    }
    return static_cast<uint64_t>(s);
}

}  // namespace

int32_t zcVFormat(const char* format, va_list arguments, zcBaseOutput<char>* output) {
    if (!format || !*format) return 0;
    va_list ap;
    // Works on a copy, so the caller's list is not advanced and a local object can be passed to
    // ReadInteger by reference.
    va_copy(ap, arguments);
    int32_t result = 0;
    const char* p = format;
    while (*p) {
        if (*p != '%') {
            output->Fill(*p++, 1);
            continue;
        }
        ++p;
        Conversion c;
        // A fault ends the formatting with what is already written left in the output; later
        // conversions are not looked at.
        if (!ParseConversion(p, &c)) {
            result = kInvalidFormat;
            break;
        }
        if (c.conversion == '%') {
            output->Fill('%', 1);
            continue;
        }
        if (c.width == -2) {
            int w = va_arg(ap, int);
            if (w < 0) {
                // A negative width left-justifies its absolute value.
                c.flags |= kFlagLeft;
                // INT_MIN cannot be negated. It becomes INT_MAX, which the limit check below
                // refuses.
                w = w == INT_MIN ? INT_MAX : -w;
            }
            if (w >= kLimit) {
                result = kInvalidFormat;
                break;
            }
            c.width = w;
        }
        if (c.precision == -2) {
            int v = va_arg(ap, int);
            // Compared before negative values are replaced, so only large positive ones are
            // faults.
            if (v >= kLimit) {
                result = kInvalidFormat;
                break;
            }
            c.precision = v < 0 ? -1 : v;  // a negative precision counts as absent
        }
        switch (c.conversion) {
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X': {
                bool negative;
                uint64_t magnitude = ReadInteger(ap, c, &negative);
                EmitInteger(output, c, magnitude, negative);
                break;
            }
            case 'p': {
                void* pointer = va_arg(ap, void*);
                EmitInteger(output, c, reinterpret_cast<uintptr_t>(pointer), false);
                break;
            }
            case 'c':
                output->Fill(static_cast<char>(va_arg(ap, int)), 1);
                break;
            case 'C': {
                // The wide character is reduced to 16 bits, and a code above 255 does not fit in a
                // char, so '*' is shown for it.
                unsigned v = static_cast<uint16_t>(va_arg(ap, int));
                output->Fill(v > 255 ? '*' : static_cast<char>(v), 1);
                break;
            }
            case 's':
                EmitString(output, c, va_arg(ap, const char*));
                break;
            case 'S':
                (void)va_arg(ap, const void*);
                output->Fill('S', 1);
                break;
            default:
                // Floating-point arguments are always read as double, because float is promoted to
                // double in a variable argument list.
                EmitFloat(output, c, va_arg(ap, double));
                break;
        }
    }
    va_end(ap);
    return result;
}

// Answers the number of characters stored, so a cut text cannot be told from one that fits
// exactly. zcVSNPrintfTotal answers the full length.
int32_t zcVSNPrintf(char* buffer, uint32_t capacity, const char* format, va_list arguments) {
    if (!buffer || !format || capacity == 0) return -1;
    // One character of the capacity is held back, so the cursor can always take the terminator.
    zcSPrintfOutput<char> out(buffer, capacity - 1);
    int32_t result = zcVFormat(format, arguments, &out);
    // Terminated also after a fault, so that a caller ignoring -1 never reads
    // past the buffer.
    *out.cursor = '\0';
    if (result != 0) return -1;
    return static_cast<int32_t>(out.cursor - out.start);
}

int32_t zcVSNPrintfTotal(char* buffer, uint32_t size, const char* format, va_list arguments) {
    // A null buffer is accepted only with size 0, which measures the text without storing it.
    if (!format || (!buffer && size != 0)) return -1;
    zcSNPrintfOutput<char> out(size ? buffer : nullptr, size ? size - 1 : 0);
    int32_t result = zcVFormat(format, arguments, &out);
    if (size) *out.cursor = '\0';
    if (result != 0) return -1;
    // The length before any cut: 12345 with "%d" and size 4 stores "123" and answers 5. A result
    // of size or more therefore tells the caller that the text was cut.
    return out.total;
}

int32_t zcSNPrintf(char* buffer, uint32_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int32_t result = zcVSNPrintfTotal(buffer, size, format, arguments);
    va_end(arguments);
    return result;
}
