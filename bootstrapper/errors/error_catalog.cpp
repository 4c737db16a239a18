/*
 * Decodes stored catalogue bytes into error texts per language and serves them by category and
 * code. FromStored checks and reads one catalogue, LoadAll puts the results into a process-wide
 * registry, and the text getters look a code up there and fill its placeholders, or fall back to a
 * generic text. Until LoadAll has run the registry is empty and the getters give "". One mutex
 * guards the map and the language choice made through it, so the getters build their strings under
 * the lock and return them by value.
 */
#include "bootstrapper/errors/error_catalog.h"

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "bootstrapper/errors/stored_catalogs.h"
#include "core/log/log.h"
#include "core/util/byte_reader.h"
#include "ui/string_table.h"

namespace Bootstrapper {
namespace {

struct Registry {
    std::mutex lock;
    // Keyed by category. The map owns the catalogues, so replacing or clearing an entry ends the
    // pointers Find gave for it.
    std::map<std::string, std::unique_ptr<ErrorCatalog>> catalogs;
};

// The object is created on first use and never deleted, so no static destructor can take the mutex
// or the map away.
Registry& GetRegistry() {
    static Registry* registry = new Registry;  // lookups may run during exit
    return *registry;
}

// The code's text, filled; or the 1001 text naming the code; or empty.
std::string TextOrGeneric(const ErrorCatalog* catalog, const ErrorCatalog* bts, int32_t code,
                          const ErrorDetails& details) {
    // The callers hold the registry lock, which keeps both catalogues alive and on one language
    // until the copy is filled.
    if (catalog) {
        if (const std::string* text = catalog->Text(code)) {
            std::string filled = *text;
            ReplaceTokens(filled, details);
            return filled;
        }
    }
    if (!bts) return std::string();
    const std::string* generic = bts->Text(1001);
    if (!generic) return std::string();
    std::string filled = *generic;
    // The caller's details are dropped here, so an "error_code" among them cannot hide the real
    // number: code 9999 gives "9999".
    ReplaceTokens(filled, {{"error_code", std::to_string(code)}});
    return filled;
}

}  // namespace

std::unique_ptr<ErrorCatalog> ErrorCatalog::FromStored(const std::string& name,
                                                       std::span<const unsigned char> bytes) {
    auto catalog = std::unique_ptr<ErrorCatalog>(new ErrorCatalog);
    catalog->name_ = name;
    // Reads outside the data surface as std::out_of_range, so one handler turns any of them into a
    // null result and the half-built catalogue is freed.
    try {
        const Korvalen::Util::ByteReader r(bytes, "the catalogue");
        const uint32_t language_count = r.U32(4);
        const uint32_t code_count = r.U32(8);
        r.NeedArray(12, code_count, 4);
        // Wider than a code, so that even INT32_MIN passes as the first one. The <= below refuses
        // duplicates as well as descending codes.
        int64_t previous = INT64_MIN;
        for (uint32_t i = 0; i < code_count; ++i) {
            const auto code = static_cast<int32_t>(r.U32(12 + 4 * i));
            if (code <= previous) return nullptr;  // codes must be strictly ascending
            previous = code;
            // The position i is the same in every block, so one map from code to position serves
            // all languages.
            catalog->codes_.emplace(code, i);
        }
        // The language entries follow the codes, 8 bytes each: a locale of 4 characters, then the
        // block's offset. With 2 codes they start at 12 + 8 = 20.
        const size_t entries_at = 12 + 4 * static_cast<size_t>(code_count);
        r.NeedArray(entries_at, language_count, 8);
        std::map<uint32_t, size_t> block_index;  // block offset -> blocks_ index
        for (uint32_t l = 0; l < language_count; ++l) {
            const std::string locale = r.Fixed(entries_at + 8 * l, 4);
            const uint32_t block = r.U32(entries_at + 8 * l + 4);
            // Languages may name the same offset. The first one decodes the block, and later ones
            // take its index from the map, so shared texts are held once. The size taken here is
            // the index the push_back below fills.
            auto [it, added] = block_index.emplace(block, catalog->blocks_.size());
            if (added) {
                r.NeedArray(block, code_count, 4);
                std::vector<std::string> texts;
                texts.reserve(code_count);
                for (uint32_t i = 0; i < code_count; ++i) {
                    // Text offsets count from the block's start, not from the start of the data:
                    // offset 13 in a block at 44 means byte 57.
                    texts.push_back(r.Text(block + static_cast<size_t>(r.U32(block + 4 * i))));
                }
                catalog->blocks_.push_back(std::move(texts));
            }
            catalog->languages_.push_back({locale, it->second});
        }
    } catch (const std::out_of_range&) {
        return nullptr;
    }
    // Without enUS there would be no language to start on. Finding it also proves that languages_
    // is not empty, which Text and CurrentLocale rely on.
    const int en = catalog->FindLanguageBlock("enUS");
    if (en < 0) return nullptr;
    catalog->Select(en);
    return catalog;
}

void ErrorCatalog::LoadAll() {
    LoadAll(StringTable::GetCurrentLocale());
}

void ErrorCatalog::LoadAll(const std::string& locale) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    for (const StoredCatalog* stored = kStoredCatalogs; stored->name; ++stored) {
        auto catalog = FromStored(stored->name, {stored->data, stored->size});
        if (!catalog) {
            // A damaged catalogue is left out; its lookups then give "".
            TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelError)
                << "Damaged error catalogue " << stored->name;
            continue;
        }
        // The catalogue comes from FromStored already on enUS, so a locale it lacks needs no
        // handling here.
        const int language = catalog->FindLanguageBlock(locale);
        if (language >= 0) catalog->Select(language);
        registry.catalogs[stored->name] = std::move(catalog);
    }
}

void ErrorCatalog::SwitchLanguage(const std::string& locale) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    // Catalogues are changed in place, so a pointer from Find stays valid and gives the new
    // language from then on.
    for (auto& [name, catalog] : registry.catalogs) {
        const int language = catalog->FindLanguageBlock(locale);
        if (language >= 0) catalog->Select(language);
    }
}

void ErrorCatalog::UnloadAll() {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.catalogs.clear();
}

const ErrorCatalog* ErrorCatalog::Find(const std::string& category) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto it = registry.catalogs.find(category);
    // The lock ends with the return, so what a caller does with the pointer is not covered by it.
    return it != registry.catalogs.end() ? it->second.get() : nullptr;
}

std::string ErrorCatalog::GetBootstrapperErrorText(int32_t code, const ErrorDetails& details) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto bts = registry.catalogs.find("BTS");
    if (bts == registry.catalogs.end()) return std::string();
    // BTS serves as its own fallback, since the generic text 1001 is one of its codes.
    return TextOrGeneric(bts->second.get(), bts->second.get(), code, details);
}

std::string ErrorCatalog::GetAgentErrorText(int32_t code, const ErrorDetails& details) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto agt = registry.catalogs.find("AGT");
    if (agt == registry.catalogs.end()) return std::string();
    auto bts = registry.catalogs.find("BTS");
    // A missing BTS costs only the fallback: codes AGT knows still give their text, unknown ones
    // give "".
    return TextOrGeneric(agt->second.get(),
                         bts != registry.catalogs.end() ? bts->second.get() : nullptr, code,
                         details);
}

int ErrorCatalog::FindLanguageBlock(const std::string& locale) const {
    for (size_t i = 0; i < languages_.size(); ++i) {
        // strncmp stops at a terminator, so "jaJP.UTF-8" matches "jaJP", but a short "ja" matches
        // nothing.
        if (std::strncmp(languages_[i].locale.c_str(), locale.c_str(), 4) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

const std::string* ErrorCatalog::Text(int32_t code) const {
    auto it = codes_.find(code);
    if (it == codes_.end()) return nullptr;
    // Two steps, because current_ counts languages and several languages may share a block. The
    // pointer leads into blocks_ and lives as long as the catalogue.
    return &blocks_[languages_[current_].block][it->second];
}

std::vector<std::string> ErrorCatalog::Locales() const {
    std::vector<std::string> locales;
    for (const LanguageEntry& l : languages_) locales.push_back(l.locale);
    return locales;
}

std::vector<int32_t> ErrorCatalog::Codes() const {
    std::vector<int32_t> codes;
    for (const auto& entry : codes_) codes.push_back(entry.first);
    return codes;
}

void ReplaceTokens(std::string& text, const ErrorDetails& details) {
    // A value may itself hold a placeholder, which is filled only if its key sorts later: with a =
    // "{b}" and b = "x", "{a}" becomes "x".
    for (const auto& [key, value] : details) ReplaceToken(text, key, value);
}

void ReplaceToken(std::string& text, const std::string& key, const std::string& value) {
    // The closing brace is left off so that one search finds the plain form and both forms with a
    // suffix.
    const std::string prefix = "{" + key;
    size_t pos = text.find(prefix);
    while (pos != std::string::npos) {
        const size_t after = pos + prefix.size();
        if (after >= text.size()) break;
        size_t suffix = 0;
        if (text[after] == '}') {
            suffix = 1;
        } else if (text.compare(after, 7, ":bytes}") == 0) {
            suffix = 7;
        } else if (text.compare(after, 5, ":bps}") == 0) {
            suffix = 5;
        }
        // Neither form fits, as when key "k" meets "{kk}". The search goes on behind the prefix,
        // or it would find the same place again.
        if (suffix == 0) {
            pos = text.find(prefix, after);
            continue;
        }
        text.replace(pos, prefix.size() + suffix, value);
        // Resuming behind the inserted value keeps a value such as "{self}" for key "self" from
        // being replaced forever.
        pos = text.find(prefix, pos + value.size());
    }
}

}  // namespace Bootstrapper
