#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// Allocation-free number and text functions. Readers take text with an explicit
// length and never look past it; writers never overrun their buffer and write
// no terminator (the caller terminates).

// Decimal writers: answer the characters the value needs and write the first
// min(size, needed) of them.
uint32_t zcFormatUInt32(char* out, uint32_t size, uint32_t value);
uint32_t zcFormatInt32(char* out, uint32_t size, int32_t value);
// The writers behind them: they write nothing when size is below the count.
uint32_t zcWriteUInt32Digits(char* out, uint32_t size, uint32_t value);
uint32_t zcWriteInt32Digits(char* out, uint32_t size, int32_t value);

// Decimal readers: skip white space, accept one sign, read digits. Answer the
// characters consumed, or 0 (value 0, no overflow) when no digit follows. On
// overflow the value is all ones and the flag is set; after '-' only a zero
// magnitude is accepted, any other gives value 0 with the flag set.
uint32_t zcParseInt32(uint32_t* value, bool* overflow, const char* text, uint32_t length);
uint32_t zcParseInt64(uint64_t* value, bool* overflow, const char* text, uint32_t length);
uint32_t zcParseInt8(uint8_t* value, bool* overflow, const char* text, uint32_t length);

// Digit readers behind them: answer the digits consumed (all of them, also
// after an overflow, which sets the flag).
uint32_t zcScanDecimalUInt32(const char* text, uint32_t length, uint32_t* value, bool* overflow);
uint32_t zcScanDecimalUInt64(const char* text, uint32_t length, uint64_t* value, bool* overflow);
uint32_t zcScanDecimalUInt8(const char* text, uint32_t length, uint8_t* value, bool* overflow);

// strtoul-style reader of a terminated text: white space, one sign, base 0
// chooses by prefix ("0x" 16, "0" 8, else 10), base 16 skips "0x". All ones on
// overflow; negated after '-'. *end (when given) is the first unused character.
uint32_t zcStrToUInt32(const char* text, char** end, uint32_t base);

// Floating-point reader: "inf" and "nan" (any case, nan optionally followed by a
// parenthesised text) by hand, anything else through strtod.
double zcStrToDouble(const char* text);

bool zcIsSpace(char c);
uint32_t zcSkipSpaces(const char* text, uint32_t length);
// The first byte of [p, end) that is not white space, or `end`.
const char* zcSkipSpacesUntil(const char* p, const char* end);
inline char* zcSkipSpacesUntil(char* p, char* end) {
    return const_cast<char*>(zcSkipSpacesUntil(static_cast<const char*>(p), end));
}
bool zcStrEqualNoCase(const char* a, const char* b);
int32_t zcStrNICmp(const char* a, const char* b, uint32_t n);
// Appends text to the terminated text in buffer within size bytes, always
// terminated; answers the length the full result would have. Without a
// terminator within size nothing is written and size + strlen(text) is answered.
uint32_t zcStrLCat(char* buffer, uint32_t size, const char* text);
uint32_t zcStrCSpn(const char* text, const char* set);
bool zcMemEqual(const void* a, const void* b, uint32_t n);

// The eight bytes at `bytes` read as one big-endian value: words that compare
// as the bytes do under memcmp.
inline uint64_t zcLoadBigEndian64(const uint8_t* bytes) {
    uint64_t word;
    std::memcpy(&word, bytes, sizeof(word));
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return word;
}
