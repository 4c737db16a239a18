#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

// The localized error catalogues: for each code of a category ("BTS" for the
// setup program's own errors, "AGT" for those the Agent reports) one text per
// language. Texts carry placeholders, a key in braces, filled from the details
// of the exception.
namespace Bootstrapper {

using ErrorDetails = std::map<std::string, std::string>;

class ErrorCatalog {
public:
    // Reads a stored catalogue. A damaged one (a count or offset outside the
    // data, codes out of order, an unterminated text, no enUS block) gives null.
    static std::unique_ptr<ErrorCatalog> FromStored(const std::string& name,
                                                    std::span<const unsigned char> bytes);

    // Builds and registers a catalogue for every stored one, replacing earlier
    // registrations, each on the block of the string table's current locale
    // (enUS when it has none).
    static void LoadAll();
    static void LoadAll(const std::string& locale);

    // Makes every registered catalogue that has a block for the locale use it;
    // the others keep their current block.
    static void SwitchLanguage(const std::string& locale);

    // Empties the registry (as before LoadAll).
    static void UnloadAll();

    // The registered catalogue of a category, or null. Valid until the next
    // LoadAll or UnloadAll.
    static const ErrorCatalog* Find(const std::string& category);

    // The text of a "BTS" or "AGT" code in the current language with its
    // placeholders filled from the details. A code the catalogue lacks gives
    // the "BTS" 1001 text filled with {error_code} = the code. Empty when the
    // category's catalogue is not loaded.
    static std::string GetBootstrapperErrorText(int32_t code, const ErrorDetails& details);
    static std::string GetAgentErrorText(int32_t code, const ErrorDetails& details);

    // The index of the language whose locale code equals the first four
    // characters of `locale` (case matters), or -1.
    int FindLanguageBlock(const std::string& locale) const;

    // The text of the code in the current block, or null.
    const std::string* Text(int32_t code) const;

    const std::string& name() const { return name_; }
    // The locale codes of the language entries, in stored order.
    std::vector<std::string> Locales() const;
    // The codes, ascending.
    std::vector<int32_t> Codes() const;
    // The locale of the current block's first language entry.
    const std::string& CurrentLocale() const { return languages_[current_].locale; }

private:
    struct LanguageEntry {
        std::string locale;
        size_t block;  // index into blocks_
    };

    void Select(int language) { current_ = static_cast<size_t>(language); }

    std::string name_;
    std::map<int32_t, size_t> codes_;  // code -> index
    std::vector<std::vector<std::string>> blocks_;
    std::vector<LanguageEntry> languages_;
    size_t current_ = 0;  // index into languages_
};

// Fills the placeholders of `text` in place: ReplaceToken for each detail, in
// ascending order of the keys.
void ReplaceTokens(std::string& text, const ErrorDetails& details);

// Replaces "{key}", "{key:bytes}" and "{key:bps}" in `text` with the value
// (unchanged); other text starting with "{key" stays as written.
void ReplaceToken(std::string& text, const std::string& key, const std::string& value);

}  // namespace Bootstrapper
