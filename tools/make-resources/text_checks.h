#pragma once

#include <string>
#include <vector>

namespace make_resources {

// The printf conversions of a text in order ("%s", "%d", "%%", "%.2f" ...).
std::vector<std::string> PrintfConversions(const std::string& text);

// The braced placeholders of a text ("{game_name}", "{size:bytes}"), sorted.
std::vector<std::string> BracedPlaceholders(const std::string& text);

// Throws std::runtime_error naming `where` when `translated` does not keep the
// placeholders (and, when `printf_format` is set, the printf conversions) of
// `original`.
void CheckPlaceholders(const std::string& where, const std::string& original,
                       const std::string& translated, bool printf_format);

}  // namespace make_resources
