#include "core/zc/zc_url.h"

#include <cstring>

#include "core/zc/zc_hex.h"
#include "core/zc/zc_number.h"

namespace {

bool IsAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsHex(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsUnreserved(char c) {
    return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelimiter(char c) {
    return c != '\0' && std::strchr("!$&'()*+,;=", c) != nullptr;
}
bool IsSchemeChar(char c) {
    return IsAlnum(c) || c == '+' || c == '-' || c == '.';
}

// An escape "%XX" at p.
bool IsEscape(const char* p) {
    return p[0] == '%' && IsHex(p[1]) && IsHex(p[2]);
}

// The decoded parts, written one after the other into the working buffer.
struct Writer {
    char* cursor;
    char* end;

    // Decodes [text, text + length) as the next part; null for a bad escape.
    char* Part(const char* text, size_t length) {
        char* start = cursor;
        int32_t n = zcPercentDecode(cursor, static_cast<uint32_t>(end - cursor), text,
                                    static_cast<uint32_t>(length));
        if (n < 0 || n >= end - cursor) return nullptr;
        cursor += n;
        *cursor++ = '\0';
        return start;
    }
};

// Checks [p, end) against the characters a path (withSlash) or a query or
// fragment may hold.
bool ValidText(const char* p, const char* end, bool withSlash) {
    while (p < end) {
        if (*p == '%') {
            if (!IsEscape(p)) return false;
            p += 3;
            continue;
        }
        if (!(zcIsUrlChar(*p) || *p == ' ' || (withSlash && *p == '/'))) return false;
        ++p;
    }
    return true;
}

// A port: 1 to 65535 in decimal digits only. False otherwise.
bool ReadPort(const char* p, const char* end, int32_t* port) {
    if (p == end) return false;
    for (const char* q = p; q < end; ++q) {
        if (!IsDigit(*q)) return false;
    }
    if (end - p > 5) return false;
    char* stop = nullptr;
    uint32_t value = zcStrToUInt32(p, &stop, 10);
    if (stop != end || value < 1 || value > 65535) return false;
    *port = static_cast<int32_t>(value);
    return true;
}

}  // namespace

bool zcIsUrlChar(char c) {
    return IsAlnum(c) || (c != '\0' && std::strchr("!$&'()*+,-.:;=@_~", c) != nullptr);
}

int32_t zcPercentDecode(char* out, uint32_t size, const char* text, uint32_t length) {
    uint32_t written = 0;
    int64_t decoded = 0;
    for (uint32_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c == '%') {
            if (length - i < 3 || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) return -1;
            c = static_cast<char>(zcHexPairToByte(text[i + 1], text[i + 2]));
            i += 2;
        }
        if (written < size) out[written++] = c;
        ++decoded;
    }
    return static_cast<int32_t>(decoded);
}

zcUrl::~zcUrl() {
    Clear();
}

void zcUrl::Clear() {
    if (buffer) allocator->Free(buffer);
    scheme = userInfo = host = path = query = fragment = buffer = nullptr;
    port = 0;
    bufferSize = 0;
}

void zcUrl::MoveAssign(zcUrl& source) {
    if (&source == this) return;
    Clear();
    if (!source.buffer) return;
    if (allocator == source.allocator) {
        scheme = source.scheme;
        userInfo = source.userInfo;
        host = source.host;
        port = source.port;
        path = source.path;
        query = source.query;
        fragment = source.fragment;
        buffer = source.buffer;
        bufferSize = source.bufferSize;
        source.buffer = nullptr;
        source.Clear();
        return;
    }
    char* copy = static_cast<char*>(allocator->Allocate(source.bufferSize, 8));
    if (!copy) return;
    std::memcpy(copy, source.buffer, source.bufferSize);
    auto moved = [&](char* part) { return part ? copy + (part - source.buffer) : nullptr; };
    scheme = moved(source.scheme);
    userInfo = moved(source.userInfo);
    host = moved(source.host);
    path = moved(source.path);
    query = moved(source.query);
    fragment = moved(source.fragment);
    port = source.port;
    buffer = copy;
    bufferSize = source.bufferSize;
    source.Clear();
}

bool zcUrl::Parse(const char* text) {
    if (!text) return false;
    while (zcIsSpace(*text)) ++text;
    const size_t length = std::strlen(text);
    if (length >= UINT32_MAX) return false;
    zcUrl work(allocator);
    work.bufferSize = static_cast<uint32_t>(length + 1);
    work.buffer = static_cast<char*>(allocator->Allocate(work.bufferSize, 8));
    if (!work.buffer) return false;
    Writer out{work.buffer, work.buffer + work.bufferSize};
    const char* p = text;
    const char* end = text + length;

    // Scheme: letters, digits, '+', '-', '.' up to a ':'.
    const char* schemeEnd = p;
    while (schemeEnd < end && IsSchemeChar(*schemeEnd)) ++schemeEnd;
    bool haveScheme = schemeEnd > p && schemeEnd < end && *schemeEnd == ':';
    const char* schemeText = p;
    if (haveScheme) p = schemeEnd + 1;

    // The host text ends at ':', '/', '?' or the end; it must consist of
    // unreserved characters, escapes and sub-delimiters, else there is none.
    auto hostEnd = [end](const char* from, bool* valid) {
        const char* q = from;
        *valid = true;
        while (q < end && *q != ':' && *q != '/' && *q != '?') {
            if (*q == '%') {
                if (!IsEscape(q)) {
                    *valid = false;
                    return q;
                }
                q += 3;
                continue;
            }
            if (!IsUnreserved(*q) && !IsSubDelimiter(*q)) {
                *valid = false;
                return q;
            }
            ++q;
        }
        return q;
    };

    bool slashFirst = p < end && *p == '/';
    bool doubleSlash = slashFirst && p + 1 < end && p[1] == '/';
    if (haveScheme && !slashFirst) {
        // "localhost:8080": what looked like a scheme is the host, the number its port.
        bool valid;
        const char* numberEnd = hostEnd(p, &valid);
        int32_t number = 0;
        if (valid && (numberEnd == end || *numberEnd != ':') && ReadPort(p, numberEnd, &number)) {
            work.host = out.Part(schemeText, static_cast<size_t>(schemeEnd - schemeText));
            if (!work.host) return false;
            work.port = number;
            haveScheme = false;
            p = numberEnd;
        }
    } else if (!slashFirst || doubleSlash) {
        if (doubleSlash) p += 2;
        // User information: everything before an '@' when it is all allowed.
        const char* at = static_cast<const char*>(std::memchr(p, '@', end - p));
        if (at) {
            bool allowed = true;
            for (const char* q = p; q < at && allowed;) {
                if (*q == '%') {
                    allowed = IsEscape(q);
                    q += 3;
                    continue;
                }
                allowed = IsUnreserved(*q) || IsSubDelimiter(*q) || *q == ':' || *q == ' ';
                ++q;
            }
            if (allowed) {
                work.userInfo = out.Part(p, static_cast<size_t>(at - p));
                if (!work.userInfo) return false;
                p = at + 1;
            }
        }
        bool hostTaken = false;
        if (p < end && *p == '[') {
            const char* close = static_cast<const char*>(std::memchr(p, ']', end - p));
            if (!close) return false;
            work.host = out.Part(p + 1, static_cast<size_t>(close - p - 1));
            if (!work.host) return false;
            p = close + 1;
            hostTaken = true;
        } else {
            bool valid;
            const char* q = hostEnd(p, &valid);
            if (valid && (q > p || doubleSlash)) {
                work.host = out.Part(p, static_cast<size_t>(q - p));
                if (!work.host) return false;
                p = q;
                hostTaken = true;
            }
        }
        if (hostTaken && p < end && *p == ':') {
            const char* portEnd = p + 1;
            while (portEnd < end && *portEnd != '/' && *portEnd != '?' && *portEnd != '#')
                ++portEnd;
            if (!ReadPort(p + 1, portEnd, &work.port)) return false;
            p = portEnd;
        }
    }
    if (haveScheme) {
        work.scheme = out.Part(schemeText, static_cast<size_t>(schemeEnd - schemeText));
        if (!work.scheme) return false;
    }

    // Path, query, fragment.
    const char* pathEnd = p;
    while (pathEnd < end && *pathEnd != '?' && *pathEnd != '#') ++pathEnd;
    if (!ValidText(p, pathEnd, true)) return false;
    const char* pathStart = p;
    while (pathStart < pathEnd && *pathStart == '/') ++pathStart;
    if (pathStart < pathEnd) {
        work.path = out.Part(pathStart, static_cast<size_t>(pathEnd - pathStart));
        if (!work.path) return false;
    }
    p = pathEnd;
    if (p < end && *p == '?') {
        const char* queryEnd = p + 1;
        while (queryEnd < end && *queryEnd != '#') ++queryEnd;
        if (!ValidText(p + 1, queryEnd, false)) return false;
        work.query = out.Part(p + 1, static_cast<size_t>(queryEnd - p - 1));
        if (!work.query) return false;
        p = queryEnd;
    }
    if (p < end && *p == '#') {
        if (!ValidText(p + 1, end, false)) return false;
        work.fragment = out.Part(p + 1, static_cast<size_t>(end - p - 1));
        if (!work.fragment) return false;
    }
    MoveAssign(work);
    return true;
}

bool zcUrl::GetQueryParameter(const char* name, const char** value, uint32_t* length) const {
    *value = nullptr;
    *length = 0;
    if (!query || !name) return false;
    const size_t nameLength = std::strlen(name);
    const char* item = query;
    for (;;) {
        const char* itemEnd = std::strchr(item, '&');
        if (!itemEnd) itemEnd = item + std::strlen(item);
        size_t itemLength = static_cast<size_t>(itemEnd - item);
        if (itemLength >= nameLength && std::memcmp(item, name, nameLength) == 0) {
            if (itemLength == nameLength) {
                *value = itemEnd;
                return true;
            }
            if (item[nameLength] == '=') {
                *value = item + nameLength + 1;
                *length = static_cast<uint32_t>(itemEnd - *value);
                return true;
            }
        }
        if (*itemEnd == '\0') return false;
        item = itemEnd + 1;
    }
}
