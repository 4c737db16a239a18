/*
 * Splits configuration text into key and value ranges and supplies the helpers that read typed
 * values from them. ParseLines calls the derived reader's OnKeyValue for each usable line and its
 * Validate at the end; a quonConfigValueCursor then walks one value token by token. Ranges point
 * into the caller's text and carry no terminating zero, so they are valid only as long as that
 * text.
 */
#include "quon/src/config/config_reader.h"

#include <cstring>

#include "core/zc/zc_number.h"

namespace {

// Succeeds only if the parser uses up the whole range without overflow, and writes *value only
// then. If it stops after "12" in "12x", it has consumed 2 of 3 characters and the text is
// refused.
template <class T, class Parse>
bool ParseWhole(const char* begin, const char* end, T* value, Parse parse) {
    size_t length = static_cast<size_t>(end - begin);
    if (length == 0 || length > UINT32_MAX) return false;
    T parsed = 0;
    bool overflow = false;
    uint32_t consumed = parse(&parsed, &overflow, begin, static_cast<uint32_t>(length));
    if (consumed != length || overflow) return false;
    *value = parsed;
    return true;
}

}  // namespace

// The first rejected line ends the parse, and Validate is then not run.
bool quonConfigReader::ParseLines(const char* text, size_t length) {
    const char* p = text;
    const char* const textEnd = text + length;
    while (p < textEnd) {
        const char* lineEnd = static_cast<const char*>(memchr(p, '\n', textEnd - p));
        if (!lineEnd) lineEnd = textEnd;
        const char* begin = p;
        const char* end = lineEnd;
        p = lineEnd < textEnd ? lineEnd + 1 : textEnd;

        begin = zcSkipSpacesUntil(begin, end);
        if (begin == end || *begin == '#') continue;
        while (end > begin && zcIsSpace(end[-1])) --end;

        // A key has at least one character, even if that is '='. For "root = ab cd" the key is
        // "root" and the value "ab cd".
        const char* keyEnd = begin + 1;
        while (keyEnd < end && !zcIsSpace(*keyEnd) && *keyEnd != '=') ++keyEnd;
        const char* value = keyEnd;
        while (value < end && (zcIsSpace(*value) || *value == '=')) ++value;
        // A key with nothing after it is skipped, so OnKeyValue never sees an empty value.
        if (value == end) continue;

        if (!OnKeyValue(begin, keyEnd, value, end)) return false;
    }
    return Validate();
}

void quonConfigValueCursor::SkipSpaces() {
    p_ = zcSkipSpacesUntil(p_, end_);
}

// The cursor moves past the token even if the caller then fails to convert it, so a failed read
// cannot be retried as another type.
bool quonConfigValueCursor::Token(const char** begin, const char** end) {
    SkipSpaces();
    if (p_ == end_) return false;
    *begin = p_;
    while (p_ < end_ && !zcIsSpace(*p_)) ++p_;
    *end = p_;
    return true;
}

bool quonConfigValueCursor::Key(quonKey* key) {
    const char *begin, *end;
    return Token(&begin, &end) && quonParseKeyText(begin, static_cast<size_t>(end - begin), key);
}

bool quonConfigValueCursor::U8(uint8_t* value) {
    const char *begin, *end;
    return Token(&begin, &end) && quonConfigParseU8(begin, end, value);
}

bool quonConfigValueCursor::U32(uint32_t* value) {
    const char *begin, *end;
    return Token(&begin, &end) && quonConfigParseU32(begin, end, value);
}

bool quonConfigValueCursor::U64(uint64_t* value) {
    const char *begin, *end;
    return Token(&begin, &end) && quonConfigParseU64(begin, end, value);
}

bool quonConfigValueCursor::Bool(bool* value) {
    const char *begin, *end;
    if (!Token(&begin, &end)) return false;
    size_t length = static_cast<size_t>(end - begin);
    // The length is compared first, because a four-character comparison alone would also accept
    // "trueish". Case is ignored, and other spellings such as "1" fail.
    if (length == 4 && zcStrNICmp(begin, "true", 4) == 0) {
        *value = true;
        return true;
    }
    if (length == 5 && zcStrNICmp(begin, "false", 5) == 0) {
        *value = false;
        return true;
    }
    return false;
}

// Skips spaces first, so trailing blanks do not count as another token.
bool quonConfigValueCursor::AtEnd() {
    SkipSpaces();
    return p_ == end_;
}

void quonConfigValueCursor::Rest(const char** begin, const char** end) {
    SkipSpaces();
    *begin = p_;
    *end = end_;
    // Leaves the cursor at the end, so a later Token finds nothing.
    p_ = end_;
}

bool quonConfigParseU8(const char* begin, const char* end, uint8_t* value) {
    return ParseWhole(begin, end, value, zcParseInt8);
}

bool quonConfigParseU32(const char* begin, const char* end, uint32_t* value) {
    return ParseWhole(begin, end, value, zcParseInt32);
}

bool quonConfigParseU64(const char* begin, const char* end, uint64_t* value) {
    return ParseWhole(begin, end, value, zcParseInt64);
}

bool quonConfigKeyIs(const char* begin, const char* end, const char* name) {
    size_t length = strlen(name);
    // Comparing lengths first keeps memcmp inside the key range.
    return static_cast<size_t>(end - begin) == length && memcmp(begin, name, length) == 0;
}

bool quonConfigKeyStartsWith(const char* begin, const char* end, const char* prefix) {
    size_t length = strlen(prefix);
    return static_cast<size_t>(end - begin) >= length && memcmp(begin, prefix, length) == 0;
}
