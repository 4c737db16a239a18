#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// Writer of a stored error catalogue ("BTS", "AGT") from its readable sources:
// resources/errors/languages.json (the language order and the languages that
// share another's block) and one file per language under the category's
// folder, <locale>.json, mapping codes to texts. A key may list several codes
// separated by commas when they share one text ("801,2101"). Bad sources throw
// std::runtime_error naming the fault.
namespace make_resources {

struct CatalogSource {
    std::string tag;                            // "BTS"
    std::vector<std::string> languages;         // in stored order
    std::map<std::string, std::string> shared;  // language -> language whose block it uses
    std::map<std::string, std::map<int32_t, std::string>> texts;  // locale -> code -> text
};

CatalogSource ReadCatalogSource(const std::string& tag, const std::filesystem::path& languages,
                                const std::filesystem::path& dir);

// The codes are those of the enUS texts, ascending. Every language with a
// block of its own must hold a text for every code and no code that enUS
// lacks, and its texts must keep the braced placeholders of the enUS text.
std::string BuildCatalog(const CatalogSource& source);

}  // namespace make_resources
