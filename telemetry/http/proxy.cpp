#include "telemetry/http/proxy.h"

#include <vector>

#include "core/text/utf.h"
#include "platform/ascii_case.h"
#include "platform/proxy_settings.h"

namespace qpa::analytics::http {
namespace {

constexpr uint32_t kProxyListBytes = 260;

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(
            text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

}  // namespace

void AddProxyEntry(const std::string& piece, std::vector<std::string>* list) {
    if (piece.empty()) return;
    if (piece.find('=') == std::string::npos) {
        list->push_back(piece);
        return;
    }
    const std::vector<std::string> parts = Split(piece, '=');
    if (platform::AsciiEqualIgnoringCase(parts[0], "http")) list->push_back(parts[1]);
}

void ParseProxyList(const char16_t* text, std::vector<std::string>* list) {
    list->clear();
    if (!text || !*text) return;
    size_t units = 0;
    while (text[units]) ++units;
    std::string utf8(units * 3 + 1, '\0');
    Korvalen::String::WideToUtf8(utf8.data(), static_cast<uint32_t>(utf8.size()), text, -1);
    utf8.resize(utf8.find('\0'));
    // A longer list is cut to what fits the 260-byte buffer, before a
    // character that no longer fits whole.
    if (utf8.size() > kProxyListBytes - 1) {
        size_t n = kProxyListBytes - 1;
        while (n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
        utf8.resize(n);
    }
    for (const std::string& piece : Split(utf8, ';')) AddProxyEntry(piece, list);
}

ProxyChoice DiscoverProxy(const std::string& url) {
    ProxyChoice choice;
    if (url.empty()) return choice;
    platform::UserProxyConfig config;
    if (!platform::GetUserProxyConfig(&config)) return choice;
    choice.bypass = config.proxy_bypass;
    if (config.proxy.empty()) return choice;
    // An https URL goes through the list's https= proxy when it names one
    // (https_proxy of the environment), as every other program of the user's
    // does; otherwise, and for other URLs, the list's first entry.
    if (platform::AsciiEqualIgnoringCase(std::string_view(url).substr(0, 6), "https:")) {
        for (const std::string& piece : Split(config.proxy, ';')) {
            const std::vector<std::string> parts = Split(piece, '=');
            if (parts.size() > 1 && platform::AsciiEqualIgnoringCase(parts[0], "https") &&
                !parts[1].empty()) {
                choice.proxy = parts[1];
                return choice;
            }
        }
    }
    std::vector<char16_t> wide(config.proxy.size() + 1, 0);
    Korvalen::String::Utf8ToWide(wide.data(), static_cast<uint32_t>(wide.size()),
                                 config.proxy.c_str());
    wide.back() = 0;
    std::vector<std::string> entries;
    ParseProxyList(wide.data(), &entries);
    if (!entries.empty()) choice.proxy = entries.front();
    return choice;
}

}  // namespace qpa::analytics::http
