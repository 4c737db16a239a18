/*
 * Splits a pipe-separated text into lines and fields in place and hands them to a derived reader.
 * Parse copies the input, then sorts each line into metadata, comment, header or row. ParseHeader
 * fills columns_ through ParseColumn, and ParseRow checks each later line against that column
 * count before it calls OnRowBegin and OnField. Names, values and fields are pointers into text_,
 * cut by writing terminators over separators, so text_ must not be resized while they are in use.
 */
#include "quon/src/psv/psv_reader.h"

#include <cstring>

#include "core/zc/zc_log.h"
#include "core/zc/zc_number.h"
#include "quon/src/log.h"

bool quonPsvIsSpace(char c) {
    return zcIsSpace(c);
}

namespace {

// Only moves the end and writes nothing; the caller places the terminator. A range of nothing but
// white space comes back as begin.
char* TrimEnd(char* begin, char* end) {
    while (end > begin && quonPsvIsSpace(end[-1])) --end;
    return end;
}

char* Find(char* p, char* end, char c) {
    void* found = memchr(p, c, static_cast<size_t>(end - p));
    return found ? static_cast<char*>(found) : nullptr;
}

// The "%.*s" format takes its precision as an int, hence the cast.
int Length(const char* begin, const char* end) {
    return static_cast<int>(end - begin);
}

struct TypeName {
    const char* text;
    uint8_t type;
};
// No entry may use type 0, since ParseColumn takes 0 to mean that no name matched.
constexpr TypeName kTypeNames[] = {
    {"DEC", QUON_PSV_TYPE_DEC},
    {"HEX", QUON_PSV_TYPE_HEX},
    {"STRING", QUON_PSV_TYPE_STRING},
};

}  // namespace

quonPsvReader::quonPsvReader(zcMemoryAllocator* allocator)
    : allocator_(allocator), columns_(allocator), metadata_(allocator), text_(allocator) {}

bool quonPsvReader::Parse(const char* text, size_t length) {
    // The limit leaves room for the terminator and lets every later length and offset be cast to
    // 32 bits without loss.
    if (length >= UINT32_MAX || !text_.Resize(length + 1)) {
        QUON_LOG(4, "PSV text of %llu bytes is too large", static_cast<unsigned long long>(length));
        return false;
    }
    // With no input the source pointer may be null, which memcpy does not allow even for zero
    // bytes.
    if (length) memcpy(text_.Data(), text, length);
    // This extra byte is what a last line without a line feed is terminated on, so writing at
    // textEnd stays in bounds.
    text_[length] = 0;

    bool headerSeen = !HasHeader();
    char* p = text_.Data();
    char* const textEnd = p + length;
    while (p < textEnd) {
        char* lineEnd = p;
        while (lineEnd < textEnd && *lineEnd != '\n' && *lineEnd != 0) ++lineEnd;
        char* next = lineEnd < textEnd ? lineEnd + 1 : textEnd;
        char* end = lineEnd;
        // Must look at the line feed before the terminators replace it. A carriage return that is
        // not followed by a line feed stays in the line and is dropped later as white space.
        if (lineEnd < textEnd && *lineEnd == '\n' && end > p && end[-1] == '\r') --end;
        *lineEnd = 0;
        *end = 0;
        char* begin = p;
        p = next;

        if (begin == end) continue;  // empty lines are not counted
        ++line_;
        begin = zcSkipSpacesUntil(begin, end);
        if (begin == end) continue;

        // Tested before the header and row cases, so metadata may stand anywhere, even between
        // rows, and a row can never start with '#'.
        if (begin[0] == '#') {
            if (end - begin >= 2 && begin[1] == '#') {
                if (!ParseMetadata(begin + 2, end)) return false;
            }
            continue;  // any other '#' line is a comment
        }
        if (!headerSeen) {
            headerSeen = true;
            if (!ParseHeader(begin, end) || !OnHeader()) return false;
        } else if (!ParseRow(begin, end)) {
            return false;
        }
    }
    // Also called when no header or row was found, so an empty text can succeed.
    return OnEnd();
}

bool quonPsvReader::ParseMetadata(char* begin, char* end) {
    begin = zcSkipSpacesUntil(begin, end);
    if (begin == end) return true;  // "##" with nothing after it
    // Splits at the first '=', so a value may contain more of them. "##  note=  spaced value  "
    // gives the key "note" and the value "spaced value".
    char* equals = Find(begin, end, '=');
    if (!equals) {
        QUON_LOG(4, "Missing equals ('=') for metadata value on line %u", line_);
        return false;
    }
    char* keyEnd = TrimEnd(begin, equals);
    char* value = zcSkipSpacesUntil(equals + 1, end);
    char* valueEnd = TrimEnd(value, end);
    *keyEnd = 0;
    *valueEnd = 0;
    return metadata_.PushBack(quonPsvMetadataEntry{begin, value});
}

bool quonPsvReader::ParseHeader(char* begin, char* end) {
    size_t columnCount = 1;
    // One column more than there are separators: "A!DEC:1|" counts as two.
    for (char* c = begin; c < end; ++c) columnCount += *c == '|';
    columns_.Clear();
    if (!columns_.Resize(columnCount)) return false;

    char* cursor = begin;
    for (size_t i = 0; i < columnCount; ++i) {
        if (!ParseColumn(&cursor, end, &columns_[i])) return false;
        // After a final '|' the last column is left unparsed, with an empty name and no
        // descriptor. It still counts, so each row must supply a field for it.
        if (cursor == nullptr) break;  // end of the header
    }
    return true;
}

// Parses "name!TYPE:width" at *cursor. Leaves *cursor after the "|" that
// follows the column, or null when the header ends.
bool quonPsvReader::ParseColumn(char** cursor, char* end, quonPsvColumn* column) {
    char* name = zcSkipSpacesUntil(*cursor, end);
    // The search runs past any '|', so a column without a type takes in the next one. In
    // "A!DEC:1|B|C!DEC:1" the second name becomes "B|C", which the character check then refuses.
    char* bang = Find(name, end, '!');
    if (!bang) {
        QUON_LOG(4, "No header type separator ('!') found on line %u", line_);
        return false;
    }
    char* nameEnd = TrimEnd(name, bang);
    bool nameValid = nameEnd > name;
    for (char* c = name; c < nameEnd && nameValid; ++c) {
        nameValid = *c != '|' && *c != '!' && *c != ':';
    }
    if (!nameValid) {
        QUON_LOG(4, "Header name '%.*s' is not valid on line %u", Length(name, nameEnd), name,
                 line_);
        return false;
    }

    char* type = bang + 1;
    char* colon = Find(type, end, ':');
    if (!colon) {
        QUON_LOG(4, "No header width separator (':') found on line %u", line_);
        return false;
    }
    // White space is removed only behind the type, so "DEC :4" is accepted while "! DEC:4" is an
    // unknown type.
    char* typeEnd = TrimEnd(type, colon);
    column->type = 0;
    for (const TypeName& known : kTypeNames) {
        size_t n = strlen(known.text);
        // Comparing lengths first keeps a mere prefix such as "DE" from matching.
        if (static_cast<size_t>(typeEnd - type) == n &&
            zcStrNICmp(type, known.text, static_cast<uint32_t>(n)) == 0) {
            column->type = known.type;
        }
    }
    if (column->type == 0) {
        QUON_LOG(4, "Encountered unknown header type specifier '%.*s' on line %u",
                 Length(type, typeEnd), type, line_);
        return false;
    }

    char* width = colon + 1;
    char* widthTextEnd = Find(width, end, '|');
    if (!widthTextEnd) widthTextEnd = end;
    uint64_t value = 0;
    bool overflow = false;
    uint32_t consumed =
        zcParseInt64(&value, &overflow, width, static_cast<uint32_t>(widthTextEnd - width));
    // An overflow that left the largest 64-bit value is passed on to the "too large" message
    // below; any other overflow is reported as unparsable.
    if (consumed == 0 || (overflow && value != UINT64_MAX)) {
        QUON_LOG(4, "Unable to parse width value '%.*s' on line %u", Length(width, widthTextEnd),
                 width, line_);
        return false;
    }
    if (overflow || value > UINT32_MAX) {
        QUON_LOG(4, "Column width value is too large, got %llu on line %u",
                 static_cast<unsigned long long>(value), line_);
        return false;
    }
    column->width = static_cast<uint32_t>(value);

    // Only white space may stand between the width and the next '|' or the end of the line, so "4
    // x" is an error.
    char* after = zcSkipSpacesUntil(width + consumed, end);
    *nameEnd = 0;
    column->name = name;
    if (after == end) {
        *cursor = nullptr;
        return true;
    }
    if (*after != '|') {
        QUON_LOG(4, "Encountered unexpected character at the end of header on line %u", line_);
        return false;
    }
    *cursor = after + 1 == end ? nullptr : after + 1;
    return true;
}

bool quonPsvReader::ParseRow(char* begin, char* end) {
    // Counted before OnRowBegin, so a line with the wrong number of fields never creates a row.
    size_t fields = 1;
    for (char* c = begin; c < end; ++c) fields += *c == '|';
    if (fields > columns_.Count()) {
        QUON_LOG(4, "Too many columns in PSV file on line %u", line_);
        return false;
    }
    if (fields < columns_.Count()) {
        QUON_LOG(4, "Missing columns in PSV file on line %u", line_);
        return false;
    }
    if (!OnRowBegin()) return false;
    char* field = begin;
    for (uint32_t i = 0; i < columns_.Count(); ++i) {
        char* fieldEnd = Find(field, end, '|');
        if (!fieldEnd) fieldEnd = end;
        char* next = fieldEnd < end ? fieldEnd + 1 : end;
        char* text = zcSkipSpacesUntil(field, fieldEnd);
        // The terminator lands on the '|' or on white space before it, never in the next field.
        // For "| y |" the middle field becomes "y" with length 1.
        char* textEnd = TrimEnd(text, fieldEnd);
        *textEnd = 0;
        if (!OnField(text, static_cast<uint32_t>(textEnd - text), &columns_[i])) return false;
        field = next;
    }
    return true;
}
