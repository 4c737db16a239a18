/*
 * Turns JSON files of error texts into one binary catalogue. ReadCatalogSource loads the language
 * list and one text file per language that has a block of its own, and BuildCatalog validates that
 * source and lays it out. The output holds a four-byte tag, the language and code counts, the
 * codes, one eight-byte entry per language and then the text blocks. The block offsets in the
 * entries are written last, because a language may point to a block that is laid out after its own
 * entry.
 */
#include "tools/make-resources/catalog_writer.h"

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>

#include "tools/make-resources/byte_writer.h"
#include "tools/make-resources/text_checks.h"

namespace make_resources {
namespace {

using nlohmann::json;

// Parses into a wider type first, so that a number outside 32 bits is refused rather than wrapped.
// The whole text must be used up: "12x" stops after two of three characters and throws, as does an
// empty text.
int32_t ParseCode(const std::string& text, const std::string& where) {
    size_t used = 0;
    long long v = 0;
    try {
        v = std::stoll(text, &used, 10);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || v < std::numeric_limits<int32_t>::min() ||
        v > std::numeric_limits<int32_t>::max()) {
        throw std::runtime_error(where + ": bad error code \"" + text + "\"");
    }
    return static_cast<int32_t>(v);
}

std::map<int32_t, std::string> ReadTexts(const std::filesystem::path& file) {
    const json doc = ReadJsonFile(file);
    if (!doc.is_object()) throw std::runtime_error(file.string() + ": not a JSON object");
    std::map<int32_t, std::string> texts;
    for (const auto& [key, value] : doc.items()) {
        if (!value.is_string()) {
            throw std::runtime_error(file.string() + ": text of \"" + key + "\" is not a string");
        }
        size_t start = 0;
        while (true) {
            // For "801,2101" the first pass takes "801" and moves start to 4. The second finds no
            // comma, and substr cuts the huge length down to the rest, "2101". A trailing comma
            // leaves an empty code, which ParseCode refuses.
            const size_t comma = key.find(',', start);
            const std::string code = key.substr(start, comma - start);
            const int32_t c = ParseCode(code, file.string());
            // The map spans the whole file, so a code repeated under another key is caught as well
            // as one repeated within a key.
            if (!texts.emplace(c, value.get<std::string>()).second) {
                throw std::runtime_error(file.string() + ": code " + code + " given twice");
            }
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return texts;
}

}  // namespace

CatalogSource ReadCatalogSource(const std::string& tag, const std::filesystem::path& languages,
                                const std::filesystem::path& dir) {
    CatalogSource source;
    source.tag = tag;
    const json doc = ReadJsonFile(languages);
    try {
        source.languages = doc.at("languages").get<std::vector<std::string>>();
        // This key is optional: without it every language needs a text file of its own.
        source.shared = doc.value("shared_blocks", std::map<std::string, std::string>());
    } catch (const json::exception& e) {
        throw std::runtime_error(languages.string() + ": " + e.what());
    }
    for (const std::string& locale : source.languages) {
        if (source.shared.count(locale)) continue;
        source.texts[locale] = ReadTexts(dir / (locale + ".json"));
    }
    return source;
}

std::string BuildCatalog(const CatalogSource& source) {
    const std::string where = "errors/" + source.tag;
    // At most three characters leave room for at least one zero byte in the four-byte tag field.
    if (source.tag.empty() || source.tag.size() > 3) {
        throw std::runtime_error(where + ": the category must have one to three characters");
    }
    auto en = source.texts.find("enUS");
    if (en == source.texts.end() || en->second.empty()) {
        throw std::runtime_error(where + ": the catalogue needs enUS texts");
    }
    std::set<std::string> seen;
    for (const std::string& locale : source.languages) {
        if (!IsLocaleCode(locale) || !seen.insert(locale).second) {
            throw std::runtime_error(where + ": bad or repeated language \"" + locale + "\"");
        }
        auto shared = source.shared.find(locale);
        const std::string& owner = shared != source.shared.end() ? shared->second : locale;
        // Sharing goes one step only: the owner must hold texts and must not itself share
        // another's block. With enGB -> enUS, enUS may not appear as a key of the shared map.
        if (!source.texts.count(owner) || source.shared.count(owner)) {
            throw std::runtime_error(where + ": no texts for language " + locale);
        }
    }
    for (const auto& [locale, texts] : source.texts) {
        for (const auto& [code, text] : texts) {
            auto original = en->second.find(code);
            const std::string at = where + "/" + locale + " " + std::to_string(code);
            if (original == en->second.end()) {
                throw std::runtime_error(at + ": not an enUS code");
            }
            CheckPlaceholders(at, original->second, text, false);
        }
        // A missing translation stops the build instead of showing English.
        for (const auto& [code, original] : en->second) {
            (void)original;
            // Together with the loop above this makes the code set of each text map equal to that
            // of enUS, which the lookups by code further down rely on.
            if (!texts.count(code)) {
                throw std::runtime_error(where + "/" + locale + ": no text for code " +
                                         std::to_string(code));
            }
        }
    }

    const std::map<int32_t, std::string>& codes = en->second;
    ByteWriter w;
    w.Raw(source.tag);
    for (size_t i = source.tag.size(); i < 4; ++i) w.U8(0);
    w.U32(static_cast<uint32_t>(source.languages.size()));
    w.U32(static_cast<uint32_t>(codes.size()));
    // The map orders codes as signed numbers, so -1 comes before 1 although it is stored as
    // 0xffffffff.
    for (const auto& entry : codes) w.U32(static_cast<uint32_t>(entry.first));
    const size_t entries_at = w.size();
    for (const std::string& locale : source.languages) {
        w.Raw(locale);
        w.U32(0);
    }

    std::map<std::string, uint32_t> block_of;
    // Such texts would otherwise have no language entry. The check also makes sure that the owner
    // of a shared block is listed and so gets a block before the offsets are looked up.
    for (const auto& [locale, texts] : source.texts) {
        (void)texts;
        if (std::find(source.languages.begin(), source.languages.end(), locale) ==
            source.languages.end()) {
            throw std::runtime_error(where + ": texts for unlisted language " + locale);
        }
    }
    for (const std::string& locale : source.languages) {
        if (source.shared.count(locale)) continue;
        const std::map<int32_t, std::string>& texts = source.texts.at(locale);
        const size_t block = w.size();
        block_of[locale] = static_cast<uint32_t>(block);
        for (size_t i = 0; i < codes.size(); ++i) w.U32(0);
        size_t i = 0;
        for (const auto& entry : codes) {
            // Text offsets count from the start of the block, not of the file. With two codes the
            // offset table takes 8 bytes, so the first text is at 8; if that is "one", the second
            // is at 12, after its closing zero.
            w.PatchU32(block + 4 * i++, static_cast<uint32_t>(w.size() - block));
            w.CString(texts.at(entry.first));
        }
    }
    for (size_t l = 0; l < source.languages.size(); ++l) {
        const std::string& locale = source.languages[l];
        auto shared = source.shared.find(locale);
        const uint32_t block = block_of.at(shared != source.shared.end() ? shared->second : locale);
        // An entry is four locale letters and a four-byte offset, hence the step of 8 and the 4 to
        // skip the letters. A sharing language receives the same file offset as its owner.
        w.PatchU32(entries_at + 8 * l + 4, block);
    }
    return w.bytes();
}

}  // namespace make_resources
