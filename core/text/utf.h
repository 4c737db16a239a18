#pragma once

#include <cstdint>

// UTF-8/UTF-16 conversion into bounded buffers. All text inside the program is
// UTF-8; UTF-16 (char16_t) appears only where an interface asks for it.
namespace Korvalen::String {

// Converts NUL-terminated UTF-8 into at most `capacity` UTF-16 units.
// Answers 0 when the terminator was written, 1 when the destination filled up
// first (the output is then not terminated). A null source converts as empty.
//
// Ill-formed input is never decoded into a character it does not spell: a stray
// continuation byte, an overlong form (such as C0 80 for NUL or C0 AF for '/'),
// an encoded surrogate, a value above U+10FFFF, a five- or six-byte form, or a
// sequence cut short each become one U+FFFD. So a check made on the UTF-8 text
// (no NUL, no separator, no "..") still holds for the converted text. The
// output never needs more units than the input has bytes.
int Utf8ToWide(char16_t* destination, uint32_t capacity, const char* source);

// Converts UTF-16 into at most `capacity` bytes of UTF-8. `length` is the
// source length in units, or -1 for a NUL-terminated source. Surrogate pairs are
// joined; a lone surrogate is written as its own three-byte value.
// Answers 0 when the terminator was written; -1 when the given length ran out
// before a terminator (output not terminated); n > 0 when the next character
// needed n bytes that no longer fitted (output not terminated; the character is
// not written in part). `written`, when given, receives the bytes written,
// the terminator included when it was written.
int WideToUtf8(char* destination, uint32_t capacity, const char16_t* source, int length,
               uint32_t* written = nullptr);

}  // namespace Korvalen::String
