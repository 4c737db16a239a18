#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The small readers of the handshake reply: a search for a member by its
// quoted name, not a JSON parser. A member counts where its quoted name is
// followed (after blanks) by ':'; string values are copied as they stand
// (escapes are not decoded).
namespace Agent {

// The position of the first member named `key`, at its opening quote, or npos.
size_t JsonFindString(std::string_view text, const char* key);

// Copies the string value of member `key` into `out` of `size` bytes; false
// when the member or its opening quote is missing, or the value does not fit
// (length + 1 > size).
bool JsonReadString(std::string_view text, const char* key, char* out, size_t size);

// The same into a string of any length.
bool JsonReadString(std::string_view text, const char* key, std::string* out);

// Reads the integer value of member `key`: characters up to the first digit,
// '.' or '-' are skipped, then an optional '-' and decimal digits are read.
// False when neither a '-' nor a digit was read, or the value does not fit 32 bits.
bool JsonReadInt(std::string_view text, const char* key, int32_t* out);

}  // namespace Agent
