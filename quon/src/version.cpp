#include "quon/src/version.h"

#include <cstring>

#include "core/zc/zc_log.h"
#include "core/zc/zc_number.h"

namespace {

size_t SkipSpaces(const char* text, size_t length, size_t pos) {
    return pos + zcSkipSpaces(text + pos, length - pos);
}

// Reads one unsigned 32-bit decimal number at pos; false on overflow or when
// there is no digit.
bool ReadNumber(const char* text, size_t length, size_t* pos, uint32_t* value) {
    bool overflow = false;
    uint32_t parsed = 0;
    size_t consumed = zcParseInt32(&parsed, &overflow, text + *pos, length - *pos);
    if (consumed == 0 || overflow) return false;
    *pos += consumed;
    *value = parsed;
    return true;
}

bool IsRangeCharacter(char c) {
    return c != 0 && strchr("()[],", c) != nullptr;
}

// Takes the next character when it is one of the five range characters.
char TakeRangeCharacter(const char* text, size_t length, size_t* pos) {
    if (*pos < length && IsRangeCharacter(text[*pos])) return text[(*pos)++];
    return 0;
}

quonVersionRange InvalidRange(const char* text, size_t length) {
    zcLogChannelPrintf("quon", 3, __FILE__, __LINE__, "Invalid version range '%.*s'",
                       static_cast<int>(length > 256 ? 256 : length), text);
    quonVersionRange range;
    range.flags = quonVersionRange::kInvalid;
    return range;
}

}  // namespace

bool quonVersion::IsSet(const quonVersion& version) {
    return version != kQuonVersionUnset;
}

size_t quonParseVersion(const char* text, size_t length, quonVersion* version, bool* error) {
    *version = kQuonVersionUnset;
    *error = false;
    static constexpr char kContainerless[] = "containerless";
    if (length == sizeof(kContainerless) - 1 &&
        zcStrNICmp(text, kContainerless, sizeof(kContainerless) - 1) == 0) {
        *version = quonVersion{9, 99, 99};
        return length;
    }

    quonVersion parsed;
    size_t pos = SkipSpaces(text, length, 0);
    if (!ReadNumber(text, length, &pos, &parsed.major)) {
        *error = true;
        return pos;
    }
    pos = SkipSpaces(text, length, pos);
    if (pos >= length || text[pos] != '.') {
        *error = true;
        return pos;
    }
    pos = SkipSpaces(text, length, pos + 1);

    uint32_t* const rest[] = {&parsed.minor, &parsed.patch};
    for (uint32_t* part : rest) {
        if (pos >= length) break;
        pos = SkipSpaces(text, length, pos);
        if (!ReadNumber(text, length, &pos, part)) {
            *error = true;
            return pos;
        }
        pos = SkipSpaces(text, length, pos);
        if (pos < length && text[pos] == '.') ++pos;
        pos = SkipSpaces(text, length, pos);
    }
    *version = parsed;
    return pos;
}

quonVersionRange quonVersionRange::Parse(const char* text) {
    return Parse(text, strlen(text));
}

quonVersionRange quonVersionRange::Parse(const char* text, size_t length) {
    quonVersionRange range;
    size_t pos = SkipSpaces(text, length, 0);
    const char open = TakeRangeCharacter(text, length, &pos);
    if (open == ')' || open == ',' || open == ']') return InvalidRange(text, length);
    pos = SkipSpaces(text, length, pos);

    bool lowerError = false;
    pos += quonParseVersion(text + pos, length - pos, &range.lower, &lowerError);
    pos = SkipSpaces(text, length, pos);
    char next = TakeRangeCharacter(text, length, &pos);
    if (lowerError && next != ',') return InvalidRange(text, length);

    bool comma = next == ',';
    bool upperError = true;
    char close = next;
    if (comma) {
        pos = SkipSpaces(text, length, pos);
        pos += quonParseVersion(text + pos, length - pos, &range.upper, &upperError);
        pos = SkipSpaces(text, length, pos);
        close = TakeRangeCharacter(text, length, &pos);
        if (upperError && close != ']' && close != ')') return InvalidRange(text, length);
    }

    if (comma && !lowerError && !upperError) {
        if (close != ']' && close != ')') return InvalidRange(text, length);
        range.flags |= kBothBounds;
    }
    if (close == ',') return InvalidRange(text, length);
    if ((open != 0) != (close != 0)) return InvalidRange(text, length);

    if (!comma && !lowerError) {
        if (open == 0) return range;  // "v" alone: v or later.
        if (open == '[' && close == ']') {
            range.upper = range.lower;  // "[v]": exactly v.
            return range;
        }
    }
    if (open == '(') range.flags |= kLowerExclusive;
    if (close == ')') range.flags |= kUpperExclusive;
    return range;
}

bool quonVersionRange::Contains(const quonVersionRange& range, const quonVersion& version) {
    if (!range.IsValid()) return false;
    const bool hasLower = quonVersion::IsSet(range.lower);
    const bool hasUpper = quonVersion::IsSet(range.upper);
    if (!hasLower && !hasUpper) {
        if (range.flags == 0) return true;
        if ((range.flags & kLowerExclusive) && (range.flags & kUpperExclusive)) return false;
    }
    if (hasLower) {
        bool above =
            (range.flags & kLowerExclusive) ? version > range.lower : version >= range.lower;
        if (!above) return false;
    }
    if (!hasUpper) return true;
    return (range.flags & kUpperExclusive) ? version < range.upper : version <= range.upper;
}

const quonVersionRange kQuonVersionRangeBelow3_0_0 = quonVersionRange::Parse("[,3.0.0)");
const quonVersionRange kQuonVersion3_9_0A = quonVersionRange::Parse("3.9.0");
const quonVersionRange kQuonVersion3_9_0B = quonVersionRange::Parse("3.9.0");
const quonVersionRange kQuonVersionRangeBelow3_8_0 = quonVersionRange::Parse("[,3.8.0)");
const quonVersionRange kQuonVersionRange3_8_0To3_9_0 = quonVersionRange::Parse("[3.8.0, 3.9.0)");
const quonVersionRange kQuonVersion3_9_0C = quonVersionRange::Parse("3.9.0");
const quonVersionRange kQuonVersionRangeBelow3_0_0B = quonVersionRange::Parse("[,3.0.0)");
const quonVersionRange kQuonVersionRange3_0_0To3_9_0 = quonVersionRange::Parse("[3.0.0, 3.9.0)");
const quonVersionRange kQuonVersion3_9_0D = quonVersionRange::Parse("3.9.0");
const quonVersionRange kQuonVersionRange3_6_1To3_9_0 = quonVersionRange::Parse("[3.6.1, 3.9.0)");
const quonVersionRange kQuonVersion3_9_0E = quonVersionRange::Parse("3.9.0");
const quonVersionRange kQuonVersion3_9_2 = quonVersionRange::Parse("3.9.2");
const quonVersionRange kQuonVersion3_12_1 = quonVersionRange::Parse("3.12.1");
