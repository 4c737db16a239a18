#pragma once

#include <cstdarg>
#include <cstddef>

// Bounded printf-style formatting with positional arguments ("%2$s").
//
// Conversions: d i o u x X c D O U take an int ("ll" or "I64" before the
// letter: a 64-bit integer); e E f F g G a double; s a narrow string; p P a
// pointer, written as 16 upper-case hexadecimal digits; S a NUL-terminated
// UTF-16 (char16_t) string and C one UTF-16 unit, both written as UTF-8
// (width and precision do not apply to S and C); "%%" a percent sign. Flags
// ' ', '#', '+', '-', '.' and digits give width and precision.
//
// A format that is not valid gives an empty string and 0, never a partly
// formatted text: any other length modifier or letter ("%ld", "%zu", "%*d",
// "%n", a lone '%' at the end), more than 64 conversions, a conversion text
// longer than 63 characters, a position below 1 or above 64, a position used
// with two different types, or an unused position below the highest one.
namespace Korvalen::String {

// Size of the buffers that QuickFormat writes.
constexpr size_t kQuickFormatSize = 1024;
// Size of the buffers that FormatShort writes.
constexpr size_t kFormatShortSize = 120;

// The engine: formats into `buffer` of `size` bytes, cutting the output at the
// last byte, which receives the terminator. Answers the characters written,
// the terminator not counted. Size 0 answers 0 and writes nothing.
int VFormat(char* buffer, size_t size, const char* format, va_list args);

// As VFormat; a null buffer or size 0 writes nothing and answers 0, a null
// format gives an empty string and 0.
int Format(char* buffer, size_t size, const char* format, ...);

// Formats into a buffer of kQuickFormatSize bytes and answers the buffer, so a
// message can be formatted and passed on in one expression. A null format
// gives an empty string.
char* QuickFormat(char* buffer, const char* format, ...);

// The C library's bounded snprintf into a buffer of kFormatShortSize bytes
// (no positional arguments). Answers the characters written, or -1 on an
// output error; the buffer is always terminated.
int FormatShort(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace Korvalen::String
