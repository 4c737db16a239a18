/*
 * Builds the binary string table from a folder of JSON files. ReadStringTableSource follows the
 * language list in table.json and loads one file per language, and BuildStringTable checks the
 * languages against enUS before it lays anything out. The output is a 32-byte header, the language
 * and alias records, the key names, one text block per language and last the lists of identifiers,
 * names and fonts. Offsets are first written as zero and patched once the data they point to has
 * its place. Keys, texts and languages are matched by position, so each loop must keep the same
 * order.
 */
#include "tools/make-resources/string_table_writer.h"

#include <set>
#include <stdexcept>

#include "tools/make-resources/byte_writer.h"
#include "tools/make-resources/text_checks.h"

namespace make_resources {
namespace {

using nlohmann::json;

std::string Where(const StringLanguage& lang) {
    return "strings/" + lang.locale;
}

void CheckLanguage(const StringLanguage& lang, const StringLanguage& en) {
    if (!IsLocaleCode(lang.locale)) {
        throw std::runtime_error("strings: bad locale code \"" + lang.locale + "\"");
    }
    // Two letters at most leave a closing zero in the three-byte region field.
    if (lang.default_region.size() > 2) {
        throw std::runtime_error(Where(lang) + ": default region longer than two letters");
    }
    if (lang.language_ids.empty() || lang.language_ids.size() > 255) {
        throw std::runtime_error(Where(lang) + ": needs 1 to 255 language identifiers");
    }
    for (const std::string& id : lang.language_ids) {
        size_t used = 0;
        unsigned long v = 0;
        try {
            v = std::stoul(id, &used, 16);
        } catch (const std::exception&) {
            used = 0;
        }
        // The whole identifier must be hexadecimal, with or without "0x", and fit 16 bits:
        // "0x0009" passes, "0x10000" does not.
        if (used != id.size() || v > 0xffff) {
            throw std::runtime_error(Where(lang) + ": bad language identifier \"" + id + "\"");
        }
    }
    for (const auto& [key, text] : lang.texts) {
        auto original = en.texts.find(key);
        if (original == en.texts.end()) {
            throw std::runtime_error(Where(lang) + ": key \"" + key + "\" is not an enUS key");
        }
        // The last argument turns on the printf rules, unlike in the error catalogues.
        CheckPlaceholders(Where(lang) + " \"" + key + "\"", original->second, text, true);
    }
    // Every language carries its own text for every key, so that a missing
    // translation stops the build instead of showing English in its place.
    for (const auto& [key, text] : en.texts) {
        (void)text;
        if (!lang.texts.count(key)) {
            throw std::runtime_error(Where(lang) + ": no text for key \"" + key + "\"");
        }
    }
}

// Reads a required member. A missing key and a value of the wrong type both become a
// std::runtime_error that names the place and the key, where the JSON library's own message would
// not name the file.
template <typename T>
T Get(const json& object, const char* key, const std::string& where) {
    if (!object.contains(key)) throw std::runtime_error(where + ": missing \"" + key + "\"");
    try {
        return object.at(key).get<T>();
    } catch (const json::exception& e) {
        throw std::runtime_error(where + ": \"" + key + "\": " + e.what());
    }
}

}  // namespace

StringTableSource ReadStringTableSource(const std::filesystem::path& dir) {
    StringTableSource source;
    const json table = ReadJsonFile(dir / "table.json");
    for (const std::string& locale : Get<std::vector<std::string>>(table, "languages", "table")) {
        const std::filesystem::path file = dir / (locale + ".json");
        const json doc = ReadJsonFile(file);
        const std::string where = file.string();
        StringLanguage lang;
        lang.locale = locale;
        lang.native_name = Get<std::string>(doc, "native_name", where);
        lang.english_name = Get<std::string>(doc, "english_name", where);
        // The region and the fonts are optional and default to empty; the members read through Get
        // must be present.
        lang.default_region = doc.value("default_region", std::string());
        lang.decimal_comma = Get<bool>(doc, "decimal_comma", where);
        lang.language_ids = Get<std::vector<std::string>>(doc, "language_ids", where);
        lang.fonts = doc.value("fonts", std::vector<std::string>());
        lang.texts = Get<std::map<std::string, std::string>>(doc, "texts", where);
        source.languages.push_back(std::move(lang));
    }
    // The aliases pass through a std::map, so they are stored in byte order of the alias, whatever
    // their order in table.json.
    for (const auto& [alias, target] :
         Get<std::map<std::string, std::string>>(table, "aliases", "table")) {
        source.aliases.emplace_back(alias, target);
    }
    return source;
}

std::string BuildStringTable(const StringTableSource& source) {
    const StringLanguage* en = nullptr;
    std::set<std::string> locales;
    for (const StringLanguage& lang : source.languages) {
        if (!locales.insert(lang.locale).second) {
            throw std::runtime_error("strings: language " + lang.locale + " listed twice");
        }
        if (lang.locale == "enUS") en = &lang;
    }
    if (!en) throw std::runtime_error("strings: the table needs an enUS language");
    // This needs a pass of its own, since enUS may stand anywhere in the list and must be found
    // before the others are compared with it.
    for (const StringLanguage& lang : source.languages) CheckLanguage(lang, *en);
    for (const auto& [alias, target] : source.aliases) {
        // The set holds languages only, so an alias of another alias is refused.
        if (!IsLocaleCode(alias) || !locales.count(target)) {
            throw std::runtime_error("strings: alias " + alias + " -> " + target +
                                     " does not name a language of the table");
        }
    }

    // A key's place in this list is its index in the key offset table and in the offset table of
    // every text block.
    const std::vector<std::string> keys = [&] {
        std::vector<std::string> k;
        for (const auto& entry : en->texts) k.push_back(entry.first);  // std::map: byte order
        return k;
    }();

    ByteWriter w;
    // The explicit length takes in the literal's closing zero, making the mark four bytes.
    w.Raw(std::string("Str", 4));
    w.U32(1);
    const size_t ids_at = w.size();
    w.U32(0);
    const size_t native_at = w.size();
    w.U32(0);
    const size_t english_at = w.size();
    w.U32(0);
    const size_t fonts_at = w.size();
    w.U32(0);
    // The cast cannot cut the count short in a finished table: with 65536 keys the offset table
    // alone passes 64 KiB, and the key name check below throws.
    w.U16(static_cast<uint16_t>(keys.size()));
    w.U16(0);
    w.U16(static_cast<uint16_t>(source.languages.size()));
    w.U16(static_cast<uint16_t>(source.aliases.size()));

    std::vector<size_t> block_at;
    size_t first_id = 0;
    for (const StringLanguage& lang : source.languages) {
        // The index of a language's first identifier is stored in one byte. With 200 and 100
        // identifiers the second language starts at 200, which fits, but a third would start at
        // 300 and is refused.
        if (first_id > 255) throw std::runtime_error("strings: too many language identifiers");
        block_at.push_back(w.size());
        // Each language record takes 16 bytes, and its first four are the offset of the text
        // block, patched when that block is written.
        w.U32(0);
        w.Raw(lang.locale);
        w.U8(0);
        w.Raw(lang.default_region);
        for (size_t i = lang.default_region.size(); i < 3; ++i) w.U8(0);
        w.U8(lang.decimal_comma ? 1 : 0);
        w.U8(static_cast<uint8_t>(first_id));
        w.U8(static_cast<uint8_t>(lang.language_ids.size()));
        w.U8(0);
        first_id += lang.language_ids.size();
    }
    for (const auto& [alias, target] : source.aliases) {
        // Both codes are exactly four letters by the checks above, so the pair needs no
        // terminators.
        w.Raw(alias);
        w.Raw(target);
    }

    const size_t key_offsets_at = w.size();
    for (size_t i = 0; i < keys.size(); ++i) w.U16(0);
    for (size_t i = 0; i < keys.size(); ++i) {
        if (w.size() > 0xffff) throw std::runtime_error("strings: key names beyond 64 KiB");
        // Key offsets count from the start of the file. With one language, no alias and one key,
        // the offset table is at 32 + 16 = 48 and the name at 50.
        w.PatchU16(key_offsets_at + 2 * i, static_cast<uint16_t>(w.size()));
        w.CString(keys[i]);
    }

    for (size_t l = 0; l < source.languages.size(); ++l) {
        const StringLanguage& lang = source.languages[l];
        const size_t block = w.size();
        w.PatchU32(block_at[l], static_cast<uint32_t>(block));
        for (size_t i = 0; i < keys.size(); ++i) w.U16(0);
        for (size_t i = 0; i < keys.size(); ++i) {
            // Only the start of a text must fit 16 bits; the last text may run on past that.
            // Offsets count from the block, so each language has its own 64 KiB range.
            if (w.size() - block > 0xffff) {
                throw std::runtime_error(Where(lang) + ": text block beyond 64 KiB");
            }
            w.PatchU16(block + 2 * i, static_cast<uint16_t>(w.size() - block));
            // The lookup finds every key, because CheckLanguage has made sure that the language
            // has the same keys as enUS.
            w.CString(lang.texts.at(keys[i]));
        }
    }

    // The identifiers of all languages form one run without marks between them. The first index
    // and count in each language record tell which belong to it, so the order must be that of the
    // records.
    w.PatchU32(ids_at, static_cast<uint32_t>(w.size()));
    for (const StringLanguage& lang : source.languages) {
        for (const std::string& id : lang.language_ids) w.CString(id);
    }
    w.PatchU32(native_at, static_cast<uint32_t>(w.size()));
    for (const StringLanguage& lang : source.languages) w.CString(lang.native_name);
    w.PatchU32(english_at, static_cast<uint32_t>(w.size()));
    for (const StringLanguage& lang : source.languages) w.CString(lang.english_name);
    w.PatchU32(fonts_at, static_cast<uint32_t>(w.size()));
    for (const StringLanguage& lang : source.languages) {
        // A language without fonts gets no group at all, which is why each group starts with its
        // locale code.
        if (lang.fonts.empty()) continue;
        w.CString(lang.locale);
        for (const std::string& face : lang.fonts) {
            // A single zero byte ends a group, so an empty face name would read as the end and cut
            // off the faces after it.
            if (face.empty()) throw std::runtime_error(Where(lang) + ": empty font face name");
            w.CString(face);
        }
        w.U8(0);
    }
    // One more zero byte where the next locale code would stand ends the whole font list.
    w.U8(0);
    return w.bytes();
}

}  // namespace make_resources
