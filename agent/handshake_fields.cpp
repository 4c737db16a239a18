#include "agent/handshake_fields.h"

#include <cctype>
#include <cstring>
#include <string>

namespace Agent {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The position just after the ':' that follows the member's quoted name, or npos.
size_t ValueStart(std::string_view text, const char* key) {
    size_t at = JsonFindString(text, key);
    if (at == std::string_view::npos) return at;
    size_t p = at + std::strlen(key) + 2;
    while (p < text.size() && IsBlank(text[p])) ++p;
    return p + 1;  // JsonFindString saw the ':' here
}

// The string value beginning at or after `p`: its first and one-past-last positions.
bool StringValue(std::string_view text, size_t p, size_t* first, size_t* last) {
    while (p < text.size() && IsBlank(text[p])) ++p;
    if (p >= text.size() || text[p] != '"') return false;
    const size_t begin = p + 1;
    for (size_t q = begin; q < text.size(); ++q) {
        if (text[q] == '"' && text[q - 1] != '\\') {
            *first = begin;
            *last = q;
            return true;
        }
    }
    return false;
}

}  // namespace

size_t JsonFindString(std::string_view text, const char* key) {
    const std::string quoted = std::string("\"") + key + "\"";
    for (size_t at = text.find(quoted); at != std::string_view::npos;
         at = text.find(quoted, at + 1)) {
        size_t p = at + quoted.size();
        while (p < text.size() && IsBlank(text[p])) ++p;
        if (p < text.size() && text[p] == ':') return at;
    }
    return std::string_view::npos;
}

bool JsonReadString(std::string_view text, const char* key, char* out, size_t size) {
    const size_t p = ValueStart(text, key);
    size_t first, last;
    if (p == std::string_view::npos || !StringValue(text, p, &first, &last)) return false;
    const size_t length = last - first;
    if (length + 1 > size) return false;
    std::memcpy(out, text.data() + first, length);
    out[length] = '\0';
    return true;
}

bool JsonReadString(std::string_view text, const char* key, std::string* out) {
    const size_t p = ValueStart(text, key);
    size_t first, last;
    if (p == std::string_view::npos || !StringValue(text, p, &first, &last)) return false;
    out->assign(text.data() + first, last - first);
    return true;
}

bool JsonReadInt(std::string_view text, const char* key, int32_t* out) {
    size_t p = ValueStart(text, key);
    if (p == std::string_view::npos) return false;
    while (p < text.size() && !std::isdigit(static_cast<unsigned char>(text[p])) &&
           text[p] != '.' && text[p] != '-')
        ++p;
    bool negative = false, any = false;
    if (p < text.size() && text[p] == '-') {
        negative = any = true;
        ++p;
    }
    int64_t value = 0;
    for (; p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])); ++p) {
        any = true;
        value = value * 10 + (text[p] - '0');
        if (value > int64_t{INT32_MAX} + 1) return false;
    }
    if (!any) return false;
    value = negative ? -value : value;
    if (value > INT32_MAX || value < INT32_MIN) return false;
    *out = static_cast<int32_t>(value);
    return true;
}

}  // namespace Agent
