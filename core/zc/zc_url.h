#pragma once

#include <cstdint>

#include "core/zc/zc_allocator.h"

// A URL split into its parts: scheme, user information, host (an IPv6
// literal without its brackets), port (0 when absent, else 1 to 65535), path
// (without its leading '/' characters), query and fragment. Every part is
// percent-decoded and lives in one allocated copy of the text; an absent part
// is null (an empty host after "//" is an empty text).
class zcUrl {
public:
    explicit zcUrl(zcMemoryAllocator* allocator = zcGetDefaultAllocator()) : allocator(allocator) {}
    zcUrl(const zcUrl&) = delete;
    zcUrl& operator=(const zcUrl&) = delete;
    ~zcUrl();

    // Replaces the contents with the parts of `text`; on failure (characters
    // a URL may not hold, a bad escape, a port outside 1..65535) the URL is
    // unchanged and false is answered.
    bool Parse(const char* text);

    // The value of the query parameter `name` (exact, case-sensitive): the
    // text after '=' up to the next '&' or the end, or an empty value for an
    // item that is the bare name. {null, 0} and false when there is none.
    bool GetQueryParameter(const char* name, const char** value, uint32_t* length) const;

    // Takes the source's parts; the source ends empty.
    void MoveAssign(zcUrl& source);

    char* scheme = nullptr;
    char* userInfo = nullptr;
    char* host = nullptr;
    int32_t port = 0;
    char* path = nullptr;
    char* query = nullptr;
    char* fragment = nullptr;
    char* buffer = nullptr;
    uint32_t bufferSize = 0;
    zcMemoryAllocator* allocator;

private:
    void Clear();
};

// Copies `length` bytes of `text` into `out`, turning each '%' and two
// hexadecimal digits into one byte ('+' stays). Writing stops when `out` is
// full, counting goes on: answers the decoded length, or -1 for a '%' not
// followed by two hexadecimal digits.
int32_t zcPercentDecode(char* out, uint32_t size, const char* text, uint32_t length);

// Letters, digits and ! $ & ' ( ) * + , - . : ; = @ _ ~ (what a path, query
// or fragment may hold besides '/', space and escapes).
bool zcIsUrlChar(char c);
