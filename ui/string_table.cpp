#include "ui/string_table.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <stdexcept>

#include "core/log/log.h"
#include "core/util/byte_reader.h"
#include "platform/ascii_case.h"
#include "platform/fonts.h"
#include "platform/language_id.h"
#include "platform/resources.h"

namespace Bootstrapper {
namespace {

struct Table {
    std::vector<StringTable::Language> languages;           // entry order
    std::map<std::string, size_t> by_locale;                // upper-cased locale -> language
    std::map<std::string, size_t> aliases;                  // upper-cased alias -> language
    std::map<std::string, size_t> keys;                     // key -> key number
    std::map<std::string, std::vector<std::string>> fonts;  // upper-cased locale -> faces
    std::map<std::string, std::pair<std::string, std::string>> names;
    size_t identifier_count = 0;
};

Table ReadTable(std::span<const unsigned char> bytes) {
    const Korvalen::Util::ByteReader r(bytes, "STRINGS.BIN");
    Table t;
    size_t ids_at = r.U32(8);
    size_t native_at = r.U32(12);
    size_t english_at = r.U32(16);
    size_t fonts_at = r.U32(20);
    const size_t key_count = r.U16(24);
    const size_t language_count = r.U16(28);
    const size_t alias_count = r.U16(30);

    struct Entry {
        size_t block;
        size_t first_id;
        size_t id_count;
    };
    std::vector<Entry> entries;
    for (size_t i = 0; i < language_count; ++i) {
        const size_t at = 32 + 16 * i;
        StringTable::Language lang;
        lang.locale = r.Fixed(at + 4, 4);
        size_t region_at = at + 9;
        lang.default_region = r.NextText(region_at);
        if (region_at > at + 12) throw std::out_of_range("default region too long");
        lang.decimal_comma = r.U8(at + 12) == 1;
        entries.push_back({r.U32(at), r.U8(at + 13), r.U8(at + 14)});
        t.identifier_count += r.U8(at + 14);
        const std::string native = r.NextText(native_at);
        const std::string english = r.NextText(english_at);
        t.names[lang.locale] = {native, english};
        t.languages.push_back(std::move(lang));
    }

    std::vector<uint16_t> ids;
    for (size_t i = 0; i < t.identifier_count; ++i) {
        ids.push_back(static_cast<uint16_t>(std::strtoul(r.NextText(ids_at).c_str(), nullptr, 16)));
    }

    const size_t aliases_at = 32 + 16 * language_count;
    const size_t keys_at = aliases_at + 8 * alias_count;
    for (size_t i = 0; i < key_count; ++i) {
        size_t name_at = r.U16(keys_at + 2 * i);
        t.keys.emplace(r.NextText(name_at), i);
    }

    for (size_t l = 0; l < language_count; ++l) {
        StringTable::Language& lang = t.languages[l];
        const Entry& e = entries[l];
        if (e.first_id + e.id_count > ids.size()) throw std::out_of_range("identifier index");
        lang.identifiers.assign(ids.begin() + e.first_id, ids.begin() + e.first_id + e.id_count);
        for (size_t i = 0; i < key_count; ++i) {
            size_t text_at = e.block + r.U16(e.block + 2 * i);
            lang.texts.push_back(r.NextText(text_at));
        }
        t.by_locale.emplace(platform::AsciiUpper(lang.locale), l);
    }

    for (size_t i = 0; i < alias_count; ++i) {
        const std::string alias = r.Fixed(aliases_at + 8 * i, 4);
        const std::string target = r.Fixed(aliases_at + 8 * i + 4, 4);
        // An alias whose target is not a language of the table is left out,
        // so that looking it up falls back like any unknown locale.
        auto it = t.by_locale.find(platform::AsciiUpper(target));
        if (it != t.by_locale.end()) t.aliases.emplace(platform::AsciiUpper(alias), it->second);
    }

    while (true) {
        const std::string locale = r.NextText(fonts_at);
        if (locale.empty()) break;
        std::vector<std::string>& faces = t.fonts[platform::AsciiUpper(locale)];
        for (std::string face = r.NextText(fonts_at); !face.empty(); face = r.NextText(fonts_at)) {
            faces.push_back(face);
        }
    }
    return t;
}

struct State {
    std::mutex lock;
    Table table;
    std::string system_locale;    // GetSystemLocale's kept answer
    std::string system_language;  // the canonical locale chosen at load
    const StringTable::Language* current = nullptr;

    const StringTable::Language* Find(const std::string& locale) const {
        const std::string key = platform::AsciiUpper(locale);
        if (auto it = table.by_locale.find(key); it != table.by_locale.end()) {
            return &table.languages[it->second];
        }
        if (auto it = table.aliases.find(key); it != table.aliases.end()) {
            return &table.languages[it->second];
        }
        const std::string fallback =
            system_language.empty() ? "ENUS" : platform::AsciiUpper(system_language);
        if (auto it = table.by_locale.find(fallback); it != table.by_locale.end()) {
            return &table.languages[it->second];
        }
        return nullptr;
    }

    std::string LocaleForId(uint16_t id) const {
        const uint16_t primary = id & 0x3ff;
        std::string remembered;
        for (const StringTable::Language& lang : table.languages) {
            for (uint16_t v : lang.identifiers) {
                if (v == id) return lang.locale;
                if (v < 0x400 && v == primary) remembered = lang.locale;
            }
        }
        return remembered;
    }

    std::string SystemLocale() {
        if (system_locale.empty()) system_locale = LocaleForId(platform::UserDefaultLangId());
        return system_locale;
    }

    void Load() {
        table = Table();
        current = nullptr;
        system_language.clear();
        const auto bytes = platform::FindResource("STRINGS", "STRINGS.BIN");
        if (bytes.data()) {
            try {
                table = ReadTable(bytes);
            } catch (const std::out_of_range& e) {
                table = Table();  // a damaged table is left out whole
                TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelError)
                    << "Damaged string table STRINGS.BIN: " << e.what();
            }
        }
        system_locale.clear();
        const StringTable::Language* system = Find(SystemLocale());
        if (system) system_language = system->locale;
        current = Find(system_language);
    }
};

State& Get() {
    static State* state = [] {
        auto* s = new State;  // never freed: lookups may run during exit
        s->Load();
        return s;
    }();
    return *state;
}

}  // namespace

void StringTable::Load() {
    State& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    s.Load();
}

std::string StringTable::Lookup(const std::string& key) {
    State& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.table.keys.find(key);
    if (!s.current || it == s.table.keys.end()) return "{" + key + "}";
    return s.current->texts[it->second];
}

std::string StringTable::CutFormatted(const char* buffer, int n) {
    if (n < 0) return std::string();
    size_t len = std::strlen(buffer);
    if (static_cast<size_t>(n) > len) {
        // Cut: do not leave the first bytes of a character at the end.
        size_t start = len;
        while (start > 0 && (static_cast<unsigned char>(buffer[start - 1]) & 0xc0) == 0x80) {
            --start;
        }
        if (start > 0) {
            const auto lead = static_cast<unsigned char>(buffer[start - 1]);
            const size_t need = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
            if (len - (start - 1) < need) len = start - 1;
        }
    }
    return std::string(buffer, len);
}

std::string StringTable::FormatSize(uint64_t bytes) {
    static const char* const kUnits[] = {"Bytes", "Kilobytes", "Megabytes", "Gigabytes",
                                         "Terabytes"};
    double v = static_cast<double>(bytes);
    int unit = 0;
    while (v >= 1000 && unit < 4) {
        v /= 1000;
        ++unit;
    }
    char number[512];
    std::snprintf(number, sizeof number, "%.2f", v);
    std::string t = number;
    if (t.size() == 5) {
        t.pop_back();
    } else if (t.size() >= 6) {
        t.resize(t.size() - 3);
    }
    std::string text = FormatLocalized(kUnits[unit], t.c_str());
    bool comma = false;
    {
        State& s = Get();
        std::lock_guard<std::mutex> guard(s.lock);
        comma = s.current && s.current->decimal_comma;
    }
    if (comma) {
        if (size_t dot = text.find('.'); dot != std::string::npos) text[dot] = ',';
    }
    return text;
}

const StringTable::Language* StringTable::FindLanguage(const std::string& locale) {
    State& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.Find(locale);
}

std::string StringTable::GetCanonicalLocale(const std::string& locale) {
    const Language* lang = FindLanguage(locale);
    return lang ? lang->locale : std::string();
}

void StringTable::SetCurrentLanguage(const std::string& locale) {
    State& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    if (const Language* lang = s.Find(locale)) s.current = lang;
}

std::string StringTable::GetCurrentLocale() {
    State& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.current ? s.current->locale : std::string();
}

std::string StringTable::GetSystemLocale() {
    State& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.SystemLocale();
}

std::string StringTable::LocaleForLanguageId(uint16_t id) {
    State& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.LocaleForId(id);
}

std::string StringTable::GetInstalledFont(const std::string& locale) {
    std::vector<std::string> faces;
    {
        State& s = Get();
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.table.fonts.find(platform::AsciiUpper(locale));
        if (it == s.table.fonts.end()) return std::string();
        faces = it->second;
    }
    for (const std::string& face : faces) {
        if (platform::IsFontFamilyInstalled(face)) return face;
    }
    return std::string();
}

std::vector<std::string> StringTable::GetLocales() {
    State& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    std::vector<std::string> locales;
    for (const Language& lang : s.table.languages) locales.push_back(lang.locale);
    return locales;
}

std::map<std::string, std::pair<std::string, std::string>> StringTable::GetLanguageNames() {
    State& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.table.names;
}

}  // namespace Bootstrapper
