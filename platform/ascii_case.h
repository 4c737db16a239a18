#pragma once

#include <string>

namespace platform {

// ASCII letters upper-cased and every other byte kept as it is: how resource
// types and names are matched without regard to case (by the build that
// writes the resource table and by the look-up that reads it), and how
// locales are compared.
constexpr char AsciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string AsciiUpper(std::string text) {
    for (char& c : text) c = AsciiUpper(c);
    return text;
}

}  // namespace platform
