#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Writer of STRINGS.BIN, the window's string table, from its readable sources:
// resources/strings/table.json (language order and aliases) and one file per
// language, <locale>.json (names, number style, language identifiers, fonts and
// the texts by key). Bad sources throw std::runtime_error naming the fault.
namespace make_resources {

struct StringLanguage {
    std::string locale;  // four letters, such as "deDE"
    std::string native_name;
    std::string english_name;
    std::string default_region;  // at most two letters
    bool decimal_comma = false;
    std::vector<std::string> language_ids;  // "0x0007"
    std::vector<std::string> fonts;
    std::map<std::string, std::string> texts;  // key -> text
};

struct StringTableSource {
    std::vector<StringLanguage> languages;                     // in table order
    std::vector<std::pair<std::string, std::string>> aliases;  // alias -> target
};

// Reads table.json and the language files it names from `dir`.
StringTableSource ReadStringTableSource(const std::filesystem::path& dir);

// The bytes of STRINGS.BIN. The keys are those of the enUS texts, in ascending
// byte order. Every language must hold a text for every key and no key that
// enUS lacks, and its texts must keep the printf conversions and the braced
// placeholders of the enUS text.
std::string BuildStringTable(const StringTableSource& source);

}  // namespace make_resources
