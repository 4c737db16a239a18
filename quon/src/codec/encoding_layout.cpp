/*
 * Turns encoding specifier text such as "z:{9,15}" or "b:{16K=n,*=z}" into parameter structs, and
 * derives the encoding kind, the block layout and the header size from it. A Cursor passed by
 * reference walks the text: the z, g, c and e parsers share StartArguments and FinishArguments
 * around their own arguments, while the block list runs its own loop. A nested specifier is handed
 * out as a begin and end pointer into the caller's text, so that text must outlive the result, and
 * the nested part needs a parser call of its own. The block parser first collects entries and then
 * fits the variable one to the content size. Its entry array comes from the temporary allocator
 * and is released with quonBlockESpecFree.
 */
#include "quon/src/codec/encoding_layout.h"

#include <cstring>

#include "core/zc/zc_log.h"
#include "quon/src/codec/codec_text.h"
#include "quon/src/memory.h"

namespace {

// Plain comparisons keep this independent of the locale and defined for negative char values,
// which isspace does not accept.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Serves as the digit reader for octal and decimal too: callers compare the result with their
// base, so 'a' (10) ends a decimal number just as -1 does.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = Lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A read position inside [p, end).
struct Cursor {
    // Callers pass the cursor by reference when the characters are to be consumed, and work on a
    // copy when they only look ahead.
    const char* p;
    const char* end;

    bool AtEnd() const { return p >= end; }
    // The 0 given at the end can also be a real character when the caller supplied an end pointer,
    // so code that must tell the two apart asks AtEnd() as well, as Take() does.
    char Peek() const { return AtEnd() ? 0 : *p; }
    void SkipBlanks() {
        while (!AtEnd() && IsBlank(*p)) ++p;
    }
    bool Take(char c) {
        if (Peek() != c || AtEnd()) return false;
        ++p;
        return true;
    }
};

// A number with automatic base: "0x" hexadecimal, a leading 0 octal, else
// decimal. Saturates instead of overflowing. False when no digit is there.
bool ReadAutoNumber(Cursor& c, int64_t* value) {
    if (c.AtEnd() || *c.p < '0' || *c.p > '9') return false;
    int base = 10;
    if (*c.p == '0') {
        base = 8;
        // The prefix counts only when a hex digit follows. "0x1F" gives 31 and "017" gives 15, but
        // "0xg" reads as 0 and leaves the cursor on 'x', and "08" reads as 0 and leaves it on '8';
        // the caller's check of the next character then refuses both.
        if (c.end - c.p > 2 && (c.p[1] == 'x' || c.p[1] == 'X') && HexValue(c.p[2]) >= 0) {
            base = 16;
            c.p += 2;
        }
    }
    int64_t v = 0;
    while (!c.AtEnd()) {
        const int d = HexValue(*c.p);
        if (d < 0 || d >= base) break;
        // The limit is tested before multiplying because signed overflow is undefined. Once v is
        // INT64_MAX it stays there for all further digits, so an overlong number fails the
        // callers' range checks instead of wrapping into range.
        v = v > (INT64_MAX - d) / base ? INT64_MAX : v * base + d;
        ++c.p;
    }
    *value = v;
    return true;
}

// Block sizes and counts use this reader, where a leading zero has no meaning: "010" is 10 here
// but 8 in ReadAutoNumber. It saturates at UINT64_MAX, which the callers refuse as too large.
bool ReadDecimal(Cursor& c, uint64_t* value) {
    if (c.AtEnd() || *c.p < '0' || *c.p > '9') return false;
    uint64_t v = 0;
    while (!c.AtEnd() && *c.p >= '0' && *c.p <= '9') {
        const uint64_t d = uint64_t(*c.p - '0');
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
        ++c.p;
    }
    *value = v;
    return true;
}

// Fits a value to the %d of the log messages. There is no lower bound because the values come from
// ReadAutoNumber, which yields nothing negative.
int ClampInt(int64_t v) {
    return v > INT32_MAX ? INT32_MAX : static_cast<int>(v);
}

// Positions the cursor after the letter; answers false when the letter is
// not `letter` or is followed by something other than blanks, ':' or the end.
// `hasArguments` tells whether a ':' followed.
bool StartArguments(Cursor& c, char letter, bool* hasArguments) {
    c.SkipBlanks();
    if (c.AtEnd() || Lower(*c.p) != letter) return false;
    ++c.p;
    c.SkipBlanks();
    *hasArguments = c.Take(':');
    if (*hasArguments) c.SkipBlanks();
    // Without ':' the letter has to be the whole text: "z" succeeds with no arguments, "zq" fails.
    // For " Z : {9}" the cursor ends up on the '{'.
    return *hasArguments || c.AtEnd();
}

// After the arguments: the closing brace when one was opened, then only blanks.
bool FinishArguments(Cursor& c, bool braced) {
    c.SkipBlanks();
    // The brace must match the opening: "z:{9" fails for want of '}', and "z:9}" fails because the
    // unexpected '}' is still there at the final end check.
    if (braced && !c.Take('}')) return false;
    c.SkipBlanks();
    return c.AtEnd();
}

// The end of one element (nested e-spec) starting at begin: before a ',' at
// depth 0, before a '}' that closes an enclosing list, after the '}' that
// returns to depth 0, or at the end. Null when the text ends inside a brace.
const char* ElementEnd(const char* begin, const char* end) {
    int depth = 0;
    for (const char* p = begin; p < end; ++p) {
        if (*p == '{') {
            ++depth;
        } else if (*p == '}') {
            // This brace belongs to the list around the element, so it is left for the caller to
            // consume.
            if (depth == 0) return p;
            // Commas inside braces do not split: from "z:{9,15},n" the element is "z:{9,15}" and
            // the result points at the ',' before "n". A nested specifier with several arguments
            // therefore needs its own braces.
            if (--depth == 0) return p + 1;
        } else if (*p == ',' && depth == 0) {
            return p;
        }
    }
    return depth == 0 ? end : nullptr;
}

// zlib's window bits lie in 8..15; logs the value otherwise.
bool WindowBitsValid(int64_t value, bool log) {
    if (value >= 8 && value <= 15) return true;
    if (log) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "%sinvalid zlib window bit count '%d'. The valid range is [%u, %u]",
                           kQuonInvalidESpec, ClampInt(value), 8u, 15u);
    }
    return false;
}

// Fields are written as they are read, so arguments that were left out keep the caller's values,
// and after a failure the fields read before the bad part are already changed. The accepted order
// is level, then a word or window bits, then window bits again.
quonResult ParseZLib(const char* eSpec, const char* end, quonZLibParams* params, bool log) {
    Cursor c{eSpec, end};
    bool hasArguments = false;
    if (!StartArguments(c, 'z', &hasArguments)) return QUON_RESULT_INVALID_PARAMETER;
    if (!hasArguments) return QUON_RESULT_SUCCESS;
    const bool braced = c.Take('{');
    c.SkipBlanks();
    int64_t value = 0;
    // The level may be left out, as in "z:{,15}". Text that is no number falls through and is
    // refused by the ',' test or by FinishArguments.
    if (ReadAutoNumber(c, &value)) {
        if (value < 1 || value > 9) {
            if (log) {
                zcLogChannelPrintf(
                    "quon", 4, __FILE__, __LINE__,
                    "%sinvalid z-compression level '%d'. The valid range is [%u, %u]",
                    kQuonInvalidESpec, ClampInt(value), 1u, 9u);
            }
            return QUON_RESULT_INVALID_PARAMETER;
        }
        params->level = static_cast<int32_t>(value);
        c.SkipBlanks();
        const char next = c.Peek();
        // Stops a number with a tail, such as "9x", from passing as level 9.
        if (!c.AtEnd() && next != ',' && next != '}') return QUON_RESULT_INVALID_PARAMETER;
    }
    bool windowGiven = false;
    if (c.Take(',')) {
        c.SkipBlanks();
        const char* word = c.p;
        while (!c.AtEnd() && !IsBlank(*c.p) && *c.p != ',' && *c.p != '}') ++c.p;
        const char* wordEnd = c.p;
        const size_t wordLength = size_t(wordEnd - word);
        // The length is compared first because the word is not zero-terminated. Unlike the leading
        // letter, these words are case-sensitive, so "RVK" goes on to the number branch and is
        // refused.
        auto is = [&](const char* text) {
            return wordLength == strlen(text) && memcmp(word, text, wordLength) == 0;
        };
        if (is("rvk")) {
            params->sizeDerivedWindow = 1;
        } else if (is("zlib")) {
            params->variant = 0;
        } else if (is("lz4hc")) {
            params->variant = 1;
        } else {
            // A cursor limited to the word forces the number to use all of it: "15" is taken,
            // "15x" is reported as an unknown variant.
            Cursor number{word, wordEnd};
            if (!ReadAutoNumber(number, &value) || !number.AtEnd()) {
                if (log) {
                    zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                                       "%sunknown encoding variant '%.*s'", kQuonInvalidESpec,
                                       quonTextLength(word, end), word);
                }
                return QUON_RESULT_INVALID_PARAMETER;
            }
            if (!WindowBitsValid(value, log)) return QUON_RESULT_INVALID_PARAMETER;
            params->windowBits = static_cast<int32_t>(value);
            windowGiven = true;
        }
        c.SkipBlanks();
        const char next = c.Peek();
        if (!c.AtEnd() && next != ',' && next != '}') return QUON_RESULT_INVALID_PARAMETER;
        if (c.Take(',')) {
            c.SkipBlanks();
            if (!ReadAutoNumber(c, &value)) return QUON_RESULT_INVALID_PARAMETER;
            if (!WindowBitsValid(value, log)) return QUON_RESULT_INVALID_PARAMETER;
            // Only a number in the second place sets windowGiven, so "z:{9,lz4hc,15}" is the plain
            // way to give both. "z:{9,15,15}" passes with a message, and "z:{9,15,14}" is refused.
            if (windowGiven) {
                if (log) {
                    zcLogChannelPrintf("quon", 3, __FILE__, __LINE__,
                                       "Zlib window bit count was specified multiple times.");
                }
                if (value != params->windowBits) {
                    if (log) {
                        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                                           "%szlib window bit counts do not match",
                                           kQuonInvalidESpec);
                    }
                    return QUON_RESULT_INVALID_PARAMETER;
                }
            }
            params->windowBits = static_cast<int32_t>(value);
        }
    }
    return FinishArguments(c, braced) ? QUON_RESULT_SUCCESS : QUON_RESULT_INVALID_PARAMETER;
}

// The single optional number argument of g and c.
quonResult ParseOneNumber(const char* eSpec, const char* end, char letter, int64_t low,
                          int64_t high, const char* what, int64_t* out) {
    Cursor c{eSpec, end};
    bool hasArguments = false;
    if (!StartArguments(c, letter, &hasArguments)) return QUON_RESULT_INVALID_PARAMETER;
    if (!hasArguments) return QUON_RESULT_SUCCESS;
    const bool braced = c.Take('{');
    c.SkipBlanks();
    int64_t value = 0;
    // With no number, as in "g" or "g:{}", success is returned and *out stays untouched, so the
    // caller has to preload it with its default.
    if (ReadAutoNumber(c, &value)) {
        if (value < low || value > high) {
            zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                               "%sinvalid %s '%d'. The valid range is [%u, %u]", kQuonInvalidESpec,
                               what, ClampInt(value), unsigned(low), unsigned(high));
            return QUON_RESULT_INVALID_PARAMETER;
        }
        *out = value;
    }
    return FinishArguments(c, braced) ? QUON_RESULT_SUCCESS : QUON_RESULT_INVALID_PARAMETER;
}

// Hexadecimal pairs into at most `capacity` bytes, then blanks and ',', '}'
// or the end. Answers the bytes read or -1.
int ReadHexBytes(Cursor& c, uint8_t* out, int capacity) {
    int count = 0;
    while (!c.AtEnd() && HexValue(*c.p) >= 0) {
        // Refuses one byte too many, an odd digit at the end and a pair broken by another
        // character. The count is tested before the write, which keeps out[] within capacity.
        if (count == capacity || c.end - c.p < 2 || HexValue(c.p[1]) < 0) return -1;
        out[count++] = static_cast<uint8_t>(HexValue(c.p[0]) << 4 | HexValue(c.p[1]));
        c.p += 2;
    }
    // Blanks may follow the digits but not stand between pairs: in "00 11" the second pair is met
    // here instead of a delimiter and gives -1. No digits at all gives 0, which the caller has to
    // judge.
    c.SkipBlanks();
    if (!c.AtEnd() && *c.p != ',' && *c.p != '}') return -1;
    return count;
}

// Blanks are dropped wherever they stand, so "Z:{9, 15}" equals "z:{9,15}". The comparison is
// purely textual: "z" and "z:{9,15}" differ even where the defaults make them mean the same.
bool EqualIgnoringBlanksAndCase(const char* a, const char* endA, const char* b, const char* endB) {
    for (;;) {
        while (a < endA && IsBlank(*a)) ++a;
        while (b < endB && IsBlank(*b)) ++b;
        // Both sides must run out together. Since trailing blanks were skipped just above, they
        // cannot make equal texts differ.
        if (a >= endA || b >= endB) return a >= endA && b >= endB;
        if (Lower(*a) != Lower(*b)) return false;
        ++a;
        ++b;
    }
}

}  // namespace

// With a null end the text must be non-null and zero-terminated; the public parsers test eSpec for
// null before they call this.
const char* quonESpecEnd(const char* eSpec, const char* end) {
    return end ? end : eSpec + strlen(eSpec);
}

// Looks at the letter and at what follows it, not at the arguments, so a kind other than INVALID
// does not mean that the whole text is valid. The specific parser still has to accept it.
quonEncodingKind quonESpecGetEncodingKind(const char* eSpec, const char* end) {
    if (!eSpec) return QUON_ENCODING_KIND_INVALID;
    end = quonESpecEnd(eSpec, end);
    Cursor c{eSpec, end};
    c.SkipBlanks();
    if (c.AtEnd()) return QUON_ENCODING_KIND_INVALID;
    const char letter = Lower(*c.p++);
    c.SkipBlanks();
    if (!c.AtEnd() && *c.p != ':') return QUON_ENCODING_KIND_INVALID;
    switch (letter) {
        case 'n':
            return QUON_ENCODING_KIND_NONE;
        case 'z': {
            quonZLibParams params;
            // zlib and lz4hc share the letter z, so the arguments must be read to tell them apart.
            // The result is ignored on purpose of classification: "z:{9,lz4hc,99}" counts as LZ4HC
            // here although quonESpecParseZLib refuses it. Logging is off because that later parse
            // reports the problem.
            ParseZLib(eSpec, end, &params, false);
            return params.variant == 1 ? QUON_ENCODING_KIND_LZ4HC : QUON_ENCODING_KIND_ZLIB;
        }
        case 'c':
            return QUON_ENCODING_KIND_BCPACK;
        case 'e':
            return QUON_ENCODING_KIND_ENCRYPTION;
        case 'b':
            return QUON_ENCODING_KIND_BLOCK_TABLE;
        case 'g':
            return QUON_ENCODING_KIND_GDEFLATE;
        default:
            return QUON_ENCODING_KIND_INVALID;
    }
}

quonResult quonESpecIsNone(const char* eSpec, const char* end) {
    if (!eSpec) return QUON_RESULT_INVALID_PARAMETER;
    Cursor c{eSpec, quonESpecEnd(eSpec, end)};
    c.SkipBlanks();
    if (!c.Take('n')) return QUON_RESULT_INVALID_PARAMETER;
    c.SkipBlanks();
    return c.AtEnd() ? QUON_RESULT_SUCCESS : QUON_RESULT_INVALID_PARAMETER;
}

quonResult quonESpecParseZLib(const char* eSpec, const char* end, quonZLibParams* params,
                              bool log) {
    if (!eSpec) return QUON_RESULT_INVALID_PARAMETER;
    return ParseZLib(eSpec, quonESpecEnd(eSpec, end), params, log);
}

// *level is input as well as output: it must hold the caller's default, which stays in place when
// the text gives no level or is refused. A given level lies in 1..12.
quonResult quonESpecParseGDeflate(const char* eSpec, const char* end, int32_t* level) {
    if (!eSpec) return QUON_RESULT_INVALID_PARAMETER;
    int64_t value = *level;
    const quonResult result =
        ParseOneNumber(eSpec, quonESpecEnd(eSpec, end), 'g', 1, 12, "g-compression level", &value);
    if (result == QUON_RESULT_SUCCESS) *level = static_cast<int32_t>(value);
    return result;
}

quonResult quonESpecParseBCPack(const char* eSpec, const char* end, uint32_t* bcn) {
    *bcn = 1;
    if (!eSpec) return QUON_RESULT_INVALID_PARAMETER;
    // Unlike the g level, the default comes from here: *bcn is 1 after a null text, a failure, or
    // a specifier without a number. A given number lies in 1..7.
    int64_t value = 1;
    const quonResult result =
        ParseOneNumber(eSpec, quonESpecEnd(eSpec, end), 'c', 1, 7, "BCn", &value);
    if (result == QUON_RESULT_SUCCESS) *bcn = static_cast<uint32_t>(value);
    return result;
}

quonResult quonESpecParseEncryption(const char* eSpec, const char* end,
                                    quonEncryptionParams* params) {
    if (!eSpec) return QUON_RESULT_INVALID_PARAMETER;
    end = quonESpecEnd(eSpec, end);
    // Clearing first is what zero-pads an IV shorter than 8 bytes. It also leaves the nested
    // pointers null on the failures below, where keyId or iv may already be partly filled.
    memset(params, 0, sizeof(*params));
    const int length = quonTextLength(eSpec, end);
    Cursor c{eSpec, end};
    bool hasArguments = false;
    if (!StartArguments(c, 'e', &hasArguments)) return QUON_RESULT_INVALID_PARAMETER;
    if (!hasArguments) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "%sencryption requires key ID, IV, and nested eSpec arguments",
                           kQuonInvalidESpec);
        return QUON_RESULT_INVALID_PARAMETER;
    }
    const bool braced = c.Take('{');
    c.SkipBlanks();
    const int keyBytes = ReadHexBytes(c, params->keyId, 8);
    if (keyBytes < 0) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "%sinvalid encryption key ID in '%.*s'. Expected hex encoded bytes",
                           kQuonInvalidESpec, length, eSpec);
        return QUON_RESULT_INVALID_PARAMETER;
    }
    // The key ID must be exactly 8 bytes, that is 16 hex digits. Fewer end up here, while a
    // seventeenth digit already made ReadHexBytes answer -1.
    if (keyBytes < 8) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "%struncated encryption key ID in '%.*s'. Expected %u bytes, but got %u",
                           kQuonInvalidESpec, length, eSpec, 8u, unsigned(keyBytes));
        return QUON_RESULT_INVALID_PARAMETER;
    }
    if (!c.Take(',')) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "%smissing encryption IV and nested eSpec in '%.*s'", kQuonInvalidESpec,
                           length, eSpec);
        return QUON_RESULT_INVALID_PARAMETER;
    }
    c.SkipBlanks();
    const int ivBytes = ReadHexBytes(c, params->iv, 8);
    if (ivBytes < 0) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "%sinvalid encryption IV in '%.*s'. Expected hex encoded bytes",
                           kQuonInvalidESpec, length, eSpec);
        return QUON_RESULT_INVALID_PARAMETER;
    }
    // The IV may have 0 to 8 bytes, and ivLength keeps the number given, since the padding in iv
    // cannot be told from real zero bytes.
    params->ivLength = static_cast<uint32_t>(ivBytes);
    if (!c.Take(',')) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "%smissing nested eSpec for encryption in '%.*s'", kQuonInvalidESpec,
                           length, eSpec);
        return QUON_RESULT_INVALID_PARAMETER;
    }
    // The nested text ends at the first ',' or '}' outside its own braces. A nested list such as
    // "b:{16K=n,32K=n}" stays whole, but without the braces it would be cut at the ',' and
    // FinishArguments would refuse the rest.
    const char* nestedEnd = ElementEnd(c.p, end);
    if (!nestedEnd) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "%sinvalid encryption sub e-spec in '%.*s'", kQuonInvalidESpec, length,
                           eSpec);
        return QUON_RESULT_INVALID_PARAMETER;
    }
    // No zero stands at nestedEnd, so both pointers must be passed on together; with a null end a
    // parser would read on into the outer text. Only the extent is settled here, not whether the
    // nested specifier is valid.
    params->nestedBegin = c.p;
    params->nestedEnd = nestedEnd;
    c.p = nestedEnd;
    return FinishArguments(c, braced) ? QUON_RESULT_SUCCESS : QUON_RESULT_INVALID_PARAMETER;
}

// Needs a value that was filled by quonESpecParseBlocks or is all zero, because entries is read.
// The value is zeroed afterwards, so a second call does nothing.
void quonBlockESpecFree(quonBlockESpec* blocks) {
    if (blocks->entries) quonGetTemporaryAllocator()->Free(blocks->entries);
    memset(blocks, 0, sizeof(*blocks));
}

uint64_t quonBlockESpecBlockCount(const quonBlockESpec& blocks) {
    uint64_t count = 0;
    for (uint32_t i = 0; i < blocks.entryCount; ++i) {
        // Empty remainders and dynamic entries stay in the list with size 0 but make no block, so
        // this sum can differ from entryCount and from the sum of all blockCount fields.
        if (blocks.entries[i].blockSize != 0) count += blocks.entries[i].blockCount;
    }
    return count;
}

namespace {

// A block size: decimal with an optional K or M suffix. -1 when malformed.
int64_t ReadBlockSize(Cursor& c) {
    uint64_t value = 0;
    if (!ReadDecimal(c, &value)) return -1;
    const char suffix = Lower(c.Peek());
    if (suffix == 'k' || suffix == 'm') {
        ++c.p;
        const int shift = suffix == 'k' ? 10 : 20;
        // Tested before shifting, since lost high bits could make a huge size look small: 2^54
        // with suffix K would become 0.
        if (value > (UINT64_MAX >> shift)) return -1;
        value <<= shift;
    }
    // Sizes are stored in 32 bits: "16K" gives 16384 and "4095M" still fits, but "4096M" is 2^32
    // and is refused.
    return value > UINT32_MAX ? -1 : static_cast<int64_t>(value);
}

// A growing array without a destructor: its memory must either be handed to a quonBlockESpec or be
// released with Free(). Add() may move the array, so positions are kept as indexes and not as
// pointers.
struct EntryList {
    quonBlockESpecEntry* entries = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;

    bool Add(const quonBlockESpecEntry& entry) {
        if (count == capacity) {
            const uint32_t grown = capacity ? capacity * 2 : 16;
            auto* bigger =
                static_cast<quonBlockESpecEntry*>(quonGetTemporaryAllocator()->Reallocate(
                    entries, sizeof(quonBlockESpecEntry) * grown, alignof(quonBlockESpecEntry)));
            // On failure the members are left as they were, so the entries collected so far can
            // still be released by the owner.
            if (!bigger) return false;
            entries = bigger;
            capacity = grown;
        }
        entries[count++] = entry;
        return true;
    }
    void Free() {
        if (entries) quonGetTemporaryAllocator()->Free(entries);
        entries = nullptr;
        count = capacity = 0;
    }
};

// Accepts the elements "size=spec", "size*count=spec", "size*=spec", "*=spec", "size**=spec",
// "**=spec" and "ich". A failure can leave out and list partly filled; quonESpecParseBlocks cleans
// up both.
quonResult ParseBlockList(uint64_t rawSize, const char* eSpec, const char* end, quonBlockESpec* out,
                          EntryList& list) {
    const int length = quonTextLength(eSpec, end);
    Cursor c{eSpec, end};
    c.SkipBlanks();
    if (c.AtEnd() || Lower(*c.p) != 'b') return QUON_RESULT_INVALID_PARAMETER;
    ++c.p;
    c.SkipBlanks();
    if (!c.Take(':')) return QUON_RESULT_INVALID_PARAMETER;
    c.SkipBlanks();
    const bool braced = c.Take('{');

    // Bytes covered by entries whose size and count are both given. The variable entry, at
    // variableIndex or absent at -1, takes what is left of rawSize.
    uint64_t fixedTotal = 0;
    int32_t variableIndex = -1;
    bool variableHasSize = false;
    bool dynamic = false;
    bool sawInstruction = false;
    for (;;) {
        c.SkipBlanks();
        if (c.AtEnd()) {
            if (braced) return QUON_RESULT_INVALID_PARAMETER;
            break;
        }
        if (end - c.p >= 3 && Lower(c.p[0]) == 'i' && Lower(c.p[1]) == 'c' &&
            Lower(c.p[2]) == 'h') {
            // A copy looks ahead, and the real cursor moves only once a delimiter or the end
            // confirms the word. The flag may stand anywhere in the list, even beside a dynamic
            // entry, because it skips the checks below and does not set sawInstruction.
            Cursor after{c.p + 3, end};
            after.SkipBlanks();
            const char next = after.Peek();
            if (after.AtEnd() || next == ',' || next == '}') {
                out->contentHashes = 1;
                c = after;
                goto next_element;
            }
        }
        {
            // The enclosing braces end the scope of the variables declared below before the
            // next_element label; without them the goto above would jump past their
            // initialization, which C++ forbids. A dynamic entry must be the only instruction:
            // this test catches one that follows it, and the sawInstruction test one that precedes
            // it.
            if (dynamic) {
                zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                                   "%smultiple instructions detected while using dynamic sizing "
                                   "in e-spec '%.*s'",
                                   kQuonInvalidESpec, length, eSpec);
                return QUON_RESULT_INVALID_PARAMETER;
            }
            // -1 stands for a size that was not given. Zero is refused, so size > 0 later means
            // that one was given.
            int64_t size = -1;
            if (!c.AtEnd() && *c.p >= '0' && *c.p <= '9') {
                size = ReadBlockSize(c);
                if (size < 0) return QUON_RESULT_INVALID_PARAMETER;
                if (size == 0) {
                    zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                                       "%sblock size must not be zero", kQuonInvalidESpec);
                    return QUON_RESULT_INVALID_PARAMETER;
                }
                c.SkipBlanks();
            }
            quonBlockESpecEntry entry{};
            bool variable = false;
            if (c.Take('*')) {
                c.SkipBlanks();
                if (c.Take('*')) {
                    // A second '*' means dynamic sizing. The size, if any, becomes
                    // averageBlockSize, while the entry itself keeps size and count 0.
                    if (sawInstruction) {
                        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                                           "%smultiple instructions detected while using "
                                           "dynamic sizing in e-spec '%.*s'",
                                           kQuonInvalidESpec, length, eSpec);
                        return QUON_RESULT_INVALID_PARAMETER;
                    }
                    dynamic = true;
                    out->averageBlockSize = size > 0 ? static_cast<uint32_t>(size) : 0;
                } else if (!c.AtEnd() && *c.p >= '0' && *c.p <= '9') {
                    if (size < 0) return QUON_RESULT_INVALID_PARAMETER;
                    uint64_t count = 0;
                    ReadDecimal(c, &count);
                    if (count == 0) {
                        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                                           "%sblock count must not be zero", kQuonInvalidESpec);
                        return QUON_RESULT_INVALID_PARAMETER;
                    }
                    if (count > UINT32_MAX) return QUON_RESULT_INVALID_PARAMETER;
                    entry.blockSize = static_cast<uint32_t>(size);
                    entry.blockCount = static_cast<uint32_t>(count);
                } else {
                    // One '*' without a count marks the variable entry. The count of 1 is
                    // provisional and is settled after the loop, once fixedTotal is known.
                    variable = true;
                    entry.blockSize = size > 0 ? static_cast<uint32_t>(size) : 0;
                    entry.blockCount = 1;
                }
            } else {
                if (size < 0) return QUON_RESULT_INVALID_PARAMETER;
                entry.blockSize = static_cast<uint32_t>(size);
                entry.blockCount = 1;
            }
            c.SkipBlanks();
            if (!c.Take('=')) return QUON_RESULT_INVALID_PARAMETER;
            c.SkipBlanks();
            const char* elementEnd = ElementEnd(c.p, end);
            if (!elementEnd) return QUON_RESULT_INVALID_PARAMETER;
            entry.eSpecBegin = c.p;
            entry.eSpecEnd = elementEnd;
            c.p = elementEnd;
            if (variable) {
                if (variableIndex >= 0) {
                    zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                                       "%smultiple variable blocks detected in e-spec '%.*s'",
                                       kQuonInvalidESpec, length, eSpec);
                    return QUON_RESULT_INVALID_PARAMETER;
                }
                variableIndex = static_cast<int32_t>(list.count);
                variableHasSize = size > 0;
            } else if (!dynamic) {
                // Two 32-bit factors cannot overflow the 64-bit product, and the sum saturates so
                // that a huge list does not wrap around to a small total that matches rawSize.
                const uint64_t add = uint64_t(entry.blockSize) * entry.blockCount;
                fixedTotal = fixedTotal > UINT64_MAX - add ? UINT64_MAX : fixedTotal + add;
            }
            if (!list.Add(entry)) return QUON_RESULT_UNKNOWN_FAILURE;
            if (variable && variableHasSize) {
                // Whole blocks of the given size may not fill the space exactly, so a second entry
                // with the same specifier is reserved for the remainder. It must come directly
                // after the variable entry, because it is found later at variableIndex + 1.
                const quonBlockESpecEntry placeholder{0, 0, entry.eSpecBegin, entry.eSpecEnd};
                if (!list.Add(placeholder)) return QUON_RESULT_UNKNOWN_FAILURE;
            }
            sawInstruction = true;
        }
    next_element:
        c.SkipBlanks();
        if (c.AtEnd()) {
            if (braced) return QUON_RESULT_INVALID_PARAMETER;
            break;
        }
        if (c.Take('}')) {
            if (!braced) return QUON_RESULT_INVALID_PARAMETER;
            break;
        }
        if (!c.Take(',')) return QUON_RESULT_INVALID_PARAMETER;
        c.SkipBlanks();
        // Text without braces may end in a comma, as in "b:16K=n,". Within braces an element must
        // follow the comma.
        if (c.AtEnd() && !braced) break;
    }

    if (dynamic) {
        out->dynamic = 1;
        return QUON_RESULT_SUCCESS;
    }
    // Without a variable entry the sizes must add up to rawSize exactly: "b:{16K*2=n}" fits 32768
    // bytes and nothing else.
    if (variableIndex < 0) {
        if (fixedTotal != rawSize) {
            zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                               "%sblock encoding doesn't match raw size for e-spec '%.*s'",
                               kQuonInvalidESpec, length, eSpec);
            return QUON_RESULT_INVALID_PARAMETER;
        }
        return QUON_RESULT_SUCCESS;
    }
    // Must come before the subtraction below, which would wrap around for unsigned values.
    if (rawSize < fixedTotal) {
        zcLogChannelPrintf("quon", 4, __FILE__, __LINE__,
                           "%svariable block encoding doesn't match raw size for e-spec '%.*s'",
                           kQuonInvalidESpec, length, eSpec);
        return QUON_RESULT_INVALID_PARAMETER;
    }
    const uint64_t rest = rawSize - fixedTotal;
    quonBlockESpecEntry& variable = list.entries[variableIndex];
    if (!variableHasSize) {
        // A single block takes all that is left, so it has to fit the 32-bit size. If nothing is
        // left, the entry stays with size 0 and does not count as a block.
        if (rest > UINT32_MAX) return QUON_RESULT_INVALID_PARAMETER;
        variable.blockSize = static_cast<uint32_t>(rest);
        variable.blockCount = 1;
    } else {
        // For rawSize 100000 and "b:{4K=n,32K*=z}" the rest is 95904, which gives 2 blocks of
        // 32768 and a remainder entry of 30368. A rest smaller than the block size gives count 0
        // and puts everything into the remainder entry.
        const uint64_t count = rest / variable.blockSize;
        if (count > UINT32_MAX) return QUON_RESULT_INVALID_PARAMETER;
        variable.blockCount = static_cast<uint32_t>(count);
        quonBlockESpecEntry& placeholder = list.entries[variableIndex + 1];
        placeholder.blockSize = static_cast<uint32_t>(rest % variable.blockSize);
        placeholder.blockCount = 1;
    }
    return QUON_RESULT_SUCCESS;
}

}  // namespace

quonResult quonESpecParseBlocks(uint64_t rawSize, const char* eSpec, const char* end,
                                quonBlockESpec* blocks) {
    // The old content is overwritten, not freed, so a value that still holds entries must go
    // through quonBlockESpecFree first.
    memset(blocks, 0, sizeof(*blocks));
    if (!eSpec) return QUON_RESULT_INVALID_PARAMETER;
    EntryList list;
    const quonResult result =
        ParseBlockList(rawSize, eSpec, quonESpecEnd(eSpec, end), blocks, list);
    if (result != QUON_RESULT_SUCCESS) {
        list.Free();
        memset(blocks, 0, sizeof(*blocks));
        return result;
    }
    // Ownership of the array passes to the caller here. entries can be null on success, for
    // example for "b:" with rawSize 0.
    blocks->entries = list.entries;
    blocks->entryCount = list.count;
    return QUON_RESULT_SUCCESS;
}

quonResult quonESpecGetEncodingHeaderSize(const char* eSpec, uint64_t rawSize,
                                          uint32_t* headerSize) {
    // Takes no end pointer, so eSpec must be zero-terminated. A null text yields the INVALID kind
    // and is refused here.
    if (quonESpecGetEncodingKind(eSpec, nullptr) != QUON_ENCODING_KIND_BLOCK_TABLE) {
        return QUON_RESULT_INVALID_PARAMETER;
    }
    quonBlockESpec blocks;
    const quonResult result = quonESpecParseBlocks(rawSize, eSpec, nullptr, &blocks);
    if (result != QUON_RESULT_SUCCESS) return result;
    // Everything needed is copied out first because quonBlockESpecFree zeroes the struct.
    uint64_t count = quonBlockESpecBlockCount(blocks);
    const bool dynamic = blocks.dynamic != 0;
    const bool contentHashes = blocks.contentHashes != 0;
    quonBlockESpecFree(&blocks);
    if (dynamic) return QUON_RESULT_NOT_AVAILABLE;
    // The limit also keeps the 32-bit size below from overflowing. For rawSize 100000,
    // "b:{4K=n,32K*=z}" makes 1 + 2 + 1 = 4 blocks and a header of 12 + 4 * 24 = 108 bytes; with
    // "ich" it is 12 + 4 * 40 = 172.
    if (count > 0xFFFFFF) return QUON_RESULT_INVALID_PARAMETER;
    // Empty content is encoded as one empty block: a table needs one entry.
    if (count == 0) count = 1;
    *headerSize = 12 + static_cast<uint32_t>(count) * (contentHashes ? 40u : 24u);
    return QUON_RESULT_SUCCESS;
}

bool quonESpecIsEquivalent(const char* eSpecA, const char* endA, uint64_t sizeA, const char* eSpecB,
                           const char* endB, uint64_t sizeB) {
    if (!eSpecA || !eSpecB || sizeA != sizeB) return false;
    endA = quonESpecEnd(eSpecA, endA);
    endB = quonESpecEnd(eSpecB, endB);
    // The first text must be an encryption, and its nested part must equal the second text. The
    // relation is therefore one-way: swapping A and B changes the answer.
    auto nestedEquals = [](const char* a, const char* aEnd, const char* b, const char* bEnd) {
        if (quonESpecGetEncodingKind(a, aEnd) != QUON_ENCODING_KIND_ENCRYPTION) return false;
        quonEncryptionParams params;
        if (quonESpecParseEncryption(a, aEnd, &params) != QUON_RESULT_SUCCESS) return false;
        return EqualIgnoringBlanksAndCase(params.nestedBegin, params.nestedEnd, b, bEnd);
    };
    if (quonESpecGetEncodingKind(eSpecA, endA) == QUON_ENCODING_KIND_ENCRYPTION) {
        return nestedEquals(eSpecA, endA, eSpecB, endB);
    }
    // If A is not encrypted as a whole, both sides must be block tables, which are then compared
    // entry by entry.
    if (quonESpecGetEncodingKind(eSpecA, endA) != QUON_ENCODING_KIND_BLOCK_TABLE ||
        quonESpecGetEncodingKind(eSpecB, endB) != QUON_ENCODING_KIND_BLOCK_TABLE) {
        return false;
    }
    quonBlockESpec a, b;
    bool equal = quonESpecParseBlocks(sizeA, eSpecA, endA, &a) == QUON_RESULT_SUCCESS;
    // The parse stands before "&& equal" so that it runs even when A failed. Otherwise b would be
    // uninitialized when quonBlockESpecFree reads it below.
    equal = quonESpecParseBlocks(sizeB, eSpecB, endB, &b) == QUON_RESULT_SUCCESS && equal;
    equal = equal && a.entryCount == b.entryCount;
    for (uint32_t i = 0; equal && i < a.entryCount; ++i) {
        const quonBlockESpecEntry& x = a.entries[i];
        const quonBlockESpecEntry& y = b.entries[i];
        // Entries are compared as listed, after the variable ones are resolved: "16K*2=" and two
        // separate "16K=" entries differ in entryCount and do not match. An entry of A that is not
        // an encryption makes the answer false.
        equal = x.blockSize == y.blockSize && x.blockCount == y.blockCount &&
                nestedEquals(x.eSpecBegin, x.eSpecEnd, y.eSpecBegin, y.eSpecEnd);
    }
    quonBlockESpecFree(&a);
    quonBlockESpecFree(&b);
    return equal;
}

// The text is used for the message alone; the decision rests on nested. A block table, a further
// encryption, BCPack, GDeflate and INVALID are all refused.
bool quonEncryptionWrapsKind(quonEncodingKind nested, const char* eSpec, const char* eSpecEnd) {
    if (nested == QUON_ENCODING_KIND_NONE || nested == QUON_ENCODING_KIND_ZLIB ||
        nested == QUON_ENCODING_KIND_LZ4HC)
        return true;
    zcLogChannelPrintf("quon", 4, __FILE__, __LINE__, "%sinvalid encryption sub-encoding in '%.*s'",
                       kQuonInvalidESpec, quonTextLength(eSpec, eSpecEnd), eSpec);
    return false;
}
