#pragma once

#include <string>
#include <string_view>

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

// True when the texts are equal with ASCII letters compared without regard to
// case (every other byte must match exactly).
constexpr bool AsciiEqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
    return true;
}

}  // namespace platform
