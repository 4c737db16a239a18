/*
 * Compares a translated text with its enUS original so that formatting code finds the same
 * conversions and placeholders in both. Two scanners pull these out of a text as lists of strings,
 * and the check compares the lists, throwing when they differ. Braced names may change places in a
 * translation; printf conversions may not.
 */
#include "tools/make-resources/text_checks.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace make_resources {
namespace {

bool IsPlaceholderChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-';
}

std::string Join(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& s : items) out += (out.empty() ? "" : " ") + s;
    return out.empty() ? "(none)" : out;
}

}  // namespace

// A conversion runs from the percent sign over flags, width, precision and length letters to the
// next other character: "%-5.2f of %d" gives "%-5.2f" and "%d".
std::vector<std::string> PrintfConversions(const std::string& text) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        size_t j = i + 1;
        while (j < text.size() && std::strchr("-+ #0123456789.hlLqjzt", text[j])) ++j;
        // A percent sign with no conversion letter after it is kept as it stands, so it still
        // counts as a difference.
        if (j >= text.size()) {
            out.push_back(text.substr(i));
            break;
        }
        out.push_back(text.substr(i, j - i + 1));
        // Skips the conversion's last character, so the second sign of "%%" does not start another
        // one.
        i = j;
    }
    return out;
}

std::vector<std::string> BracedPlaceholders(const std::string& text) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '{') continue;
        size_t j = i + 1;
        while (j < text.size() && IsPlaceholderChar(text[j])) ++j;
        // Empty braces and braces around other characters, such as a space, count as plain text.
        if (j < text.size() && text[j] == '}' && j > i + 1) {
            out.push_back(text.substr(i, j - i + 1));
            i = j;
        }
    }
    // Sorting makes the comparison ignore order but still count repeats.
    std::sort(out.begin(), out.end());
    return out;
}

void CheckPlaceholders(const std::string& where, const std::string& original,
                       const std::string& translated, bool printf_format) {
    if (BracedPlaceholders(original) != BracedPlaceholders(translated)) {
        throw std::runtime_error(where + ": placeholders " + Join(BracedPlaceholders(translated)) +
                                 " differ from the enUS text's " +
                                 Join(BracedPlaceholders(original)));
    }
    if (printf_format && PrintfConversions(original) != PrintfConversions(translated)) {
        throw std::runtime_error(
            where + ": printf conversions " + Join(PrintfConversions(translated)) +
            " differ from the enUS text's " + Join(PrintfConversions(original)));
    }
}

}  // namespace make_resources
