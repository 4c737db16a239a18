#pragma once

#include <cstdint>

// Hexadecimal key text: lower-case digits, high nibble first.

// 16-byte key -> 32 characters and a terminator (33 bytes); a null out writes
// nothing. Answers 32.
uint32_t zcKeyToHexString(char* out, const uint8_t key[16]);

// N bytes -> 2N characters and a terminator; a null out writes nothing. Answers 2N.
template <uint32_t N>
uint32_t zcToHexString(char* out, const uint8_t value[N]);
extern template uint32_t zcToHexString<8>(char* out, const uint8_t value[8]);
extern template uint32_t zcToHexString<16>(char* out, const uint8_t value[16]);

// Writes the digits of data while they fit before the last byte of out and
// always terminates (size > 0). Answers 2 * length; a null out or size 0 only
// answers.
uint32_t zcHexEncode(char* out, uint32_t size, const uint8_t* data, uint32_t length);

// Reads pairs of hexadecimal digits (either case) into out while two
// characters remain and out has room; stops at the first pair that is not two
// digits. Answers the bytes written.
uint32_t zcHexDecode(uint8_t* out, uint32_t size, const char* text, uint32_t length);

// The byte of two digits; a character that is not a digit counts as 0.
uint8_t zcHexPairToByte(char high, char low);
