#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// The window's localized string table: every text the installer window shows
// (apart from error messages) in each of the table's languages, read from the
// embedded resource "STRINGS.BIN" of type "STRINGS". The table holds a current
// language; texts are looked up by key in it, and a key the table lacks shows
// as the key in braces.
//
// The table loads itself on first use; Load reads it again (tests replace the
// resource and reload). Every operation is safe to call from any thread.
namespace Bootstrapper {

class StringTable {
public:
    struct Language {
        std::string locale;                 // four letters, such as "deDE"
        std::string default_region;         // "CN" for zhCN, empty otherwise
        bool decimal_comma = false;         // sizes are written with a decimal comma
        std::vector<uint16_t> identifiers;  // Windows language identifiers
        std::vector<std::string> texts;     // by key number
    };

    // Reads STRINGS.BIN and selects the system language. A missing or damaged
    // resource leaves the table empty: every lookup then answers "{key}".
    static void Load();

    // The key's text in the current language, or "{" + key + "}".
    static std::string Lookup(const std::string& key);

    // Lookup(key) used as a printf format with the arguments; the result is cut
    // to 1023 bytes (at a character boundary). Arguments are numbers or C texts.
    template <typename... Args>
    static std::string FormatLocalized(const std::string& key, Args... args) {
        static_assert(((std::is_arithmetic_v<Args> || std::is_same_v<Args, const char*> ||
                        std::is_same_v<Args, char*>)&&...),
                      "FormatLocalized takes numbers and C texts");
        const std::string format = Lookup(key);
        char buffer[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        const int n = std::snprintf(buffer, sizeof buffer, format.c_str(), args...);
#pragma GCC diagnostic pop
        return CutFormatted(buffer, n);
    }

    // A size for the user: three significant digits in powers of 1000 ("1.23 MB"),
    // with the current language's decimal separator.
    static std::string FormatSize(uint64_t bytes);

    // The language of a locale: the table's own (ignoring case), an alias's
    // target, or else the system language (enUS while that is not chosen yet).
    // Null only when the table lacks even that. The entry stays valid until
    // the next Load.
    static const Language* FindLanguage(const std::string& locale);

    // The locale code of FindLanguage(locale), or empty when there is none.
    static std::string GetCanonicalLocale(const std::string& locale);

    // Makes FindLanguage(locale) the current language.
    static void SetCurrentLanguage(const std::string& locale);

    // The four-letter code of the current language, or empty for an empty table.
    static std::string GetCurrentLocale();

    // The table's locale of the user's language (from the environment's
    // locale), or empty; a found locale is kept for the rest of the process.
    static std::string GetSystemLocale();

    // The locale whose identifiers match a Windows language identifier: an
    // exact match, else the last language that lists the identifier's primary
    // language alone; empty when none does.
    static std::string LocaleForLanguageId(uint16_t id);

    // The first face of the locale's font list that is installed, or empty.
    static std::string GetInstalledFont(const std::string& locale);

    // The table's locale codes in table order, and their (native, English) names.
    static std::vector<std::string> GetLocales();
    static std::map<std::string, std::pair<std::string, std::string>> GetLanguageNames();

private:
    static std::string CutFormatted(const char* buffer, int n);
};

}  // namespace Bootstrapper
