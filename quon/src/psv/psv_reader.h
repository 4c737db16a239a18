#pragma once

#include <cstddef>
#include <cstdint>

#include "core/zc/zc_allocator.h"
#include "core/zc/zc_array.h"

// Column types of a PSV header.
enum : uint8_t {
    QUON_PSV_TYPE_DEC = 1,
    QUON_PSV_TYPE_HEX = 2,
    QUON_PSV_TYPE_STRING = 3,
};

// One header column. The name points into the reader's copy of the text.
struct quonPsvColumn {
    const char* name = "";
    uint8_t type = 0;
    uint32_t width = 0;
    int32_t descriptorIndex = -1;  // -1: no typed field matches
};

// One "## key = value" line; both point into the reader's copy of the text.
struct quonPsvMetadataEntry {
    const char* key;
    const char* value;
};

// Reads pipe-separated tables: a typed header line, metadata lines, comments
// and one row per line. Derived readers receive the header, each row and each
// field through the On* operations; any false answer ends the parse.
class quonPsvReader {
public:
    explicit quonPsvReader(zcMemoryAllocator* allocator);
    virtual ~quonPsvReader() = default;
    quonPsvReader(const quonPsvReader&) = delete;
    quonPsvReader& operator=(const quonPsvReader&) = delete;

    virtual bool HasHeader() { return true; }
    virtual bool OnHeader() = 0;
    virtual bool OnRowBegin() = 0;
    // `text` is the field terminated in place, white space removed at both ends.
    virtual bool OnField(char* text, uint32_t length, quonPsvColumn* column) = 0;
    virtual bool OnEnd() = 0;

    // Copies the text and processes it line by line. Failures are logged on the
    // "quon" channel and answer false; the partial result must not be used.
    bool Parse(const char* text, size_t length);

    const zcArray<quonPsvColumn>& Columns() const { return columns_; }
    const zcArray<quonPsvMetadataEntry>& Metadata() const { return metadata_; }
    uint32_t LineNumber() const { return line_; }

protected:
    zcMemoryAllocator* allocator_;
    zcArray<quonPsvColumn> columns_;
    zcArray<quonPsvMetadataEntry> metadata_;
    zcArray<char> text_;
    uint32_t line_ = 0;

private:
    bool ParseMetadata(char* begin, char* end);
    bool ParseHeader(char* begin, char* end);
    bool ParseColumn(char** cursor, char* end, quonPsvColumn* column);
    bool ParseRow(char* begin, char* end);
};

// True for space, tab, line feed, vertical tab, form feed and carriage return.
bool quonPsvIsSpace(char c);
