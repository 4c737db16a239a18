#pragma once

#include <cstddef>
#include <cstdint>

#include "quon/src/key.h"

// Reads the key/value text shared by the configuration files: one
// "key = value" per line ("=" and white space between them are equivalent),
// "#" comments, empty values skipped. Derived readers fill one record.
class quonConfigReader {
public:
    virtual ~quonConfigReader() = default;

    // The line loop; each pair goes to OnKeyValue, then Validate decides.
    bool ParseLines(const char* text, size_t length);

    virtual bool OnKeyValue(const char* keyBegin, const char* keyEnd, const char* valueBegin,
                            const char* valueEnd) = 0;
    virtual bool Validate() = 0;
};

// Reads the white-space separated tokens of one value.
class quonConfigValueCursor {
public:
    quonConfigValueCursor(const char* begin, const char* end) : p_(begin), end_(end) {}

    // The next token (up to white space or the end); false when none is left.
    bool Token(const char** begin, const char** end);
    bool Key(quonKey* key);
    bool U8(uint8_t* value);
    bool U32(uint32_t* value);
    bool U64(uint64_t* value);
    bool Bool(bool* value);
    // True when only white space is left.
    bool AtEnd();
    // Everything from the next non-space character to the end of the value.
    void Rest(const char** begin, const char** end);

private:
    void SkipSpaces();

    const char* p_;
    const char* end_;
};

// Whole-token conversions used by the readers.
bool quonConfigParseU8(const char* begin, const char* end, uint8_t* value);
bool quonConfigParseU32(const char* begin, const char* end, uint32_t* value);
bool quonConfigParseU64(const char* begin, const char* end, uint64_t* value);

// True when [begin, end) equals the text exactly.
bool quonConfigKeyIs(const char* begin, const char* end, const char* name);
// True when [begin, end) starts with the text.
bool quonConfigKeyStartsWith(const char* begin, const char* end, const char* prefix);
