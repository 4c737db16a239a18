/*
 * Formats text in three stages, so that a bad format is rejected before an argument is read or any
 * formatted text is written. VFormat first parses the whole format into a table of conversions and
 * records one type per argument position, then reads the arguments in position order, and last
 * walks the format again to produce the output. ParseConversion fills the table, BuildCFormat
 * turns an entry into a format for snprintf, and WriteUtf16 handles the UTF-16 conversions
 * instead. Format and QuickFormat are wrappers round VFormat, while FormatShort goes straight to
 * the C library.
 */
#include "core/text/format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/text/utf.h"

namespace Korvalen::String {

namespace {

constexpr int kMaxConversions = 64;
constexpr int kMaxPositions = 64;
constexpr int kMaxConversionText = 63;

enum class ArgType : uint8_t { None, Int32, Int64, Double, Pointer };

struct Conversion {
    const char* start;  // the '%'
    int length;         // through the conversion letter
    int position;       // argument position (1-based), 0 for "%%"
    ArgType type;
};

// Carries no tag of its own: the type recorded for the position says which member was written, and
// that same member must be read back.
union ArgValue {
    int i32;
    long long i64;
    double f;
    const void* p;
};

bool IsFlag(char c) {
    return c == ' ' || c == '#' || c == '+' || c == '-' || c == '.';
}

// None means that the letter, or its combination with a 64-bit modifier, is not accepted; "%lls"
// fails this way. The terminator also lands here, which rejects a lone '%' at the end.
ArgType TypeOfLetter(char c, bool wide) {
    switch (c) {
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
        case 'D':
        case 'O':
        case 'U':
            return wide ? ArgType::Int64 : ArgType::Int32;
        case 'c':
        case 'C':
            return wide ? ArgType::None : ArgType::Int32;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 's':
        case 'S':
        case 'p':
        case 'P':
            if (wide) return ArgType::None;
            return (c == 's' || c == 'S' || c == 'p' || c == 'P') ? ArgType::Pointer
                                                                  : ArgType::Double;
        default:
            return ArgType::None;
    }
}

// Parses the conversion at `p` (a '%'). Answers false on a format error.
bool ParseConversion(const char* p, int* lastPosition, Conversion* conv) {
    const char* q = p + 1;
    int number = 0;
    bool haveNumber = false;
    int position = 0;
    bool wide = false;
    if (*q == '%') {
        *conv = {p, 2, 0, ArgType::None};
        return true;
    }
    for (;; ++q) {
        const char c = *q;
        if (c >= '0' && c <= '9') {
            // The number matters only if a '$' follows; width and precision are copied later as
            // text. Growth stops once it passes 1000, so a long run of digits cannot overflow the
            // int, and such a value is still too big for a position.
            if (number <= 1000) number = number * 10 + (c - '0');
            haveNumber = true;
            continue;
        }
        if (c == '$') {
            // The digits must stand directly before the '$', and a second '$' in the same
            // conversion is an error.
            if (!haveNumber || number < 1 || number > kMaxPositions || position != 0) return false;
            position = number;
            haveNumber = false;
            number = 0;
            continue;
        }
        haveNumber = false;
        number = 0;
        if (IsFlag(c)) continue;
        if (c == 'l' && q[1] == 'l' && !wide) {
            wide = true;
            ++q;
            continue;
        }
        if (c == 'I' && q[1] == '6' && q[2] == '4' && !wide) {
            wide = true;
            q += 2;
            continue;
        }
        break;  // the conversion letter, or an error
    }
    const ArgType type = TypeOfLetter(*q, wide);
    if (type == ArgType::None) return false;
    const int length = static_cast<int>(q - p) + 1;
    if (length > kMaxConversionText) return false;
    // Without a '$', the position is one past that of the previous conversion, not one past the
    // highest so far. In "%2$d %1$d %d" the last conversion therefore takes position 2 again. "%%"
    // returns earlier and does not move the count.
    if (position == 0) position = *lastPosition + 1;
    if (position > kMaxPositions) return false;
    *lastPosition = position;
    *conv = {p, length, position, type};
    return true;
}

// Builds the C library's form of one conversion in `out`: a positional
// conversion starts at its '$' (rewritten as '%'), "I64" becomes "ll", the
// letters D O U become d o u, and p P become a 16-digit "llX".
void BuildCFormat(const Conversion& conv, char* out) {
    const char* begin = conv.start;
    const char* end = conv.start + conv.length;
    const char* dollar = static_cast<const char*>(std::memchr(begin, '$', conv.length));
    size_t n = 0;
    out[n++] = '%';
    // Starting after the '$' drops the position, which the C library is not meant to see: "%2$08X"
    // becomes "%08X".
    const char* p = dollar ? dollar + 1 : begin + 1;
    const char letter = end[-1];
    bool precision = false;
    for (; p < end - 1; ++p) {
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            out[n++] = 'l';
            out[n++] = 'l';
            p += 2;
            continue;
        }
        if (*p == '.') precision = true;
        out[n++] = *p;
    }
    switch (letter) {
        case 'D':
            out[n++] = 'd';
            break;
        case 'O':
            out[n++] = 'o';
            break;
        case 'U':
            out[n++] = 'u';
            break;
        case 'p':
        case 'P':
            // A precision of 16 pads the address with zeros, so "%p" becomes "%.16llX". A
            // precision already in the conversion is kept.
            if (!precision) {
                std::memcpy(out + n, ".16", 3);
                n += 3;
            }
            std::memcpy(out + n, "llX", 3);
            n += 3;
            break;
        default:
            out[n++] = letter;
            break;
    }
    out[n] = '\0';
}

// Writes UTF-16 text as UTF-8 into at most `room` bytes; answers the bytes written.
size_t WriteUtf16(char* out, size_t room, const char16_t* text) {
    if (!text) {
        const size_t n = room < 6 ? room : 6;
        std::memcpy(out, "(null)", n);
        return n;
    }
    uint32_t written = 0;
    const uint32_t capacity = room > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(room);
    const int result = WideToUtf8(out, capacity, text, -1, &written);
    // On success the count includes the terminator, which is taken off so that the next piece of
    // output overwrites it.
    return result == 0 ? written - 1 : written;
}

}  // namespace

int VFormat(char* buffer, size_t size, const char* format, va_list args) {
    if (size == 0 || !buffer) return 0;
    if (!format) {
        buffer[0] = '\0';
        return 0;
    }

    Conversion conversions[kMaxConversions];
    ArgType types[kMaxPositions + 1] = {};
    int count = 0;
    int lastPosition = 0;
    int highest = 0;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') continue;
        Conversion conv;
        if (count == kMaxConversions || !ParseConversion(p, &lastPosition, &conv)) {
            buffer[0] = '\0';
            return 0;
        }
        if (conv.position != 0) {
            ArgType& slot = types[conv.position];
            // A position may be used repeatedly, as in "%1$s-%1$s", but only with one type,
            // because its argument is read from the list once.
            if (slot != ArgType::None && slot != conv.type) {
                buffer[0] = '\0';
                return 0;
            }
            slot = conv.type;
            if (conv.position > highest) highest = conv.position;
        }
        conversions[count++] = conv;
        // Moves to the conversion's last character, and the loop's own step then passes it. This
        // keeps the second '%' of "%%" from being taken for a new conversion.
        p += conv.length - 1;
    }
    for (int i = 1; i <= highest; ++i) {
        // A gap is an error because va_arg has to be told the type of each argument it steps over,
        // and nothing in the format gives it for an unused position.
        if (types[i] == ArgType::None) {
            buffer[0] = '\0';
            return 0;
        }
    }

    // Gather the arguments in position order, each at its own width.
    ArgValue values[kMaxPositions + 1];
    // Arguments can only be read front to back, so "%2$s %1$s" needs both values stored before the
    // first piece of output.
    for (int i = 1; i <= highest; ++i) {
        switch (types[i]) {
            case ArgType::Int32:
                values[i].i32 = va_arg(args, int);
                break;
            case ArgType::Int64:
                values[i].i64 = va_arg(args, long long);
                break;
            case ArgType::Double:
                values[i].f = va_arg(args, double);
                break;
            case ArgType::Pointer:
                values[i].p = va_arg(args, const void*);
                break;
            case ArgType::None:
                break;
        }
    }

    char* out = buffer;
    char* const last = buffer + size - 1;
    const char* f = format;
    int next = 0;
    while (*f && out < last) {
        if (next < count && f == conversions[next].start) {
            const Conversion& conv = conversions[next++];
            f += conv.length;
            // The bytes left before the one kept for the terminator. It is at least 1 here, and
            // the snprintf calls get room + 1 because their size includes the terminator.
            const size_t room = static_cast<size_t>(last - out);
            const char letter = conv.start[conv.length - 1];
            if (conv.position == 0) {
                *out++ = '%';
                continue;
            }
            const ArgValue& v = values[conv.position];
            if (letter == 'S') {
                out += WriteUtf16(out, room, static_cast<const char16_t*>(v.p));
                continue;
            }
            if (letter == 'C') {
                // The single unit is made into a terminated string so that it takes the same path
                // as S; a unit of 0 is an empty text.
                const char16_t unit[2] = {static_cast<char16_t>(v.i32), 0};
                out += WriteUtf16(out, room, unit);
                continue;
            }
            // The 8 extra bytes cover the growth in BuildCFormat. The worst case is a 63-character
            // conversion ending in p: one letter becomes the six of ".16llX", which makes 68
            // characters and a terminator.
            char cformat[kMaxConversionText + 8];
            BuildCFormat(conv, cformat);
            int n;
            switch (conv.type) {
                case ArgType::Int32:
                    n = std::snprintf(out, room + 1, cformat, v.i32);
                    break;
                case ArgType::Int64:
                    n = std::snprintf(out, room + 1, cformat, v.i64);
                    break;
                case ArgType::Double:
                    n = std::snprintf(out, room + 1, cformat, v.f);
                    break;
                default:
                    if (letter == 's') {
                        n = std::snprintf(out, room + 1, cformat, static_cast<const char*>(v.p));
                    } else {
                        // The rewritten format ends in "llX", so the pointer has to be passed as
                        // an unsigned long long to match it.
                        n = std::snprintf(
                            out, room + 1, cformat,
                            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(v.p)));
                    }
                    break;
            }
            // snprintf answers the length the full text would have had, so a cut piece advances by
            // room only, which puts out at last and ends the loop. A negative answer adds nothing.
            if (n > 0) out += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
            continue;
        }
        *out++ = *f++;
    }
    *out = '\0';
    return static_cast<int>(out - buffer);
}

int Format(char* buffer, size_t size, const char* format, ...) {
    // These checks must come before the write to buffer[size - 1] below, which for size 0 would
    // land in front of the buffer.
    if (!buffer || size == 0) return 0;
    if (!format) {
        buffer[0] = '\0';
        return 0;
    }
    va_list args;
    va_start(args, format);
    const int n = VFormat(buffer, size, format, args);
    va_end(args);
    buffer[size - 1] = '\0';
    return n;
}

char* QuickFormat(char* buffer, const char* format, ...) {
    if (!buffer) return buffer;
    if (!format) {
        buffer[0] = '\0';
        return buffer;
    }
    va_list args;
    va_start(args, format);
    VFormat(buffer, kQuickFormatSize, format, args);
    va_end(args);
    // The last byte is written even after a short text, so the buffer must really have
    // kQuickFormatSize bytes.
    buffer[kQuickFormatSize - 1] = '\0';
    return buffer;
}

int FormatShort(char* buffer, const char* format, ...) {
    if (!buffer) return -1;
    if (!format) {
        buffer[0] = '\0';
        return 0;
    }
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, kFormatShortSize, format, args);
    va_end(args);
    buffer[kFormatShortSize - 1] = '\0';
    if (n < 0) return -1;
    // vsnprintf reports the uncut length, so 200 characters of text give 119, the number actually
    // stored.
    return n < static_cast<int>(kFormatShortSize) ? n : static_cast<int>(kFormatShortSize) - 1;
}

}  // namespace Korvalen::String
