/*
 * Decodes DWARF line programs straight from the section's bytes to turn a code address into a file
 * name and line. ReadHeader checks a unit and records where its parts lie; RunProgram then replays
 * the opcodes and keeps the unit's address range and the row covering one target. IndexLineUnits
 * does this unit after unit to collect ranges. FindSourceLine repeats it for one unit at a
 * recorded offset and has FileName look up the file number in the header's tables. A Reader
 * carries the position and a failure flag through these steps, so several values can be read
 * before the flag is tested.
 */
#include "core/crash/line_table.h"

#include <cstring>

#include "core/crash/stack_capture.h"

namespace Korvalen::Debug {
namespace {

// Forms and content types of the entry formats of version 5 headers.
enum : uint64_t {
    // These are the codes stored in the tables, so the numbers must stay as the DWARF standard has
    // them. A form tells how a value is encoded and so how many bytes it takes.
    kFormBlock2 = 0x03,
    kFormBlock4 = 0x04,
    kFormData2 = 0x05,
    kFormData4 = 0x06,
    kFormData8 = 0x07,
    kFormString = 0x08,
    kFormBlock = 0x09,
    kFormBlock1 = 0x0a,
    kFormData1 = 0x0b,
    kFormStrp = 0x0e,
    kFormUdata = 0x0f,
    kFormData16 = 0x1e,
    kFormLineStrp = 0x1f,
    // A content type, not a form: it is compared with EntryFormat::content.
    kContentPath = 1,
};

// A checked cursor over a byte range.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t pos;
    // Once set it stays set, and later reads yield 0 or "" without moving pos.
    bool failed = false;

    // Compares n with the bytes left instead of pos + n with size, so a huge length from the data
    // cannot wrap around and pass.
    bool Has(size_t n) {
        if (failed || n > size - pos) failed = true;
        return !failed;
    }
    // Builds the value least significant byte first, whatever the alignment: 0x00 0x10 gives
    // 0x1000. n must be at most 8, or the shift would leave the 64 bits of v.
    uint64_t Fixed(size_t n) {
        if (!Has(n)) return 0;
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(data[pos + i]) << (8 * i);
        pos += n;
        return v;
    }
    // Takes seven bits per byte, lowest first, while the top bit is set: 0x80 0x01 gives 0 + (1 <<
    // 7) = 128. Bits past the 64th are dropped, but their bytes are still consumed so that the
    // next value starts in the right place.
    uint64_t Uleb() {
        uint64_t v = 0;
        for (int shift = 0; Has(1); shift += 7) {
            const uint8_t b = data[pos++];
            if (shift < 64) v |= static_cast<uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        return 0;
    }
    int64_t Sleb() {
        int64_t v = 0;
        int shift = 0;
        uint8_t b = 0;
        do {
            if (!Has(1)) return 0;
            b = data[pos++];
            if (shift < 64) v |= static_cast<int64_t>(b & 0x7F) << shift;
            shift += 7;
        } while (b & 0x80);
        // Bit 6 of the last byte is the sign and is extended upwards: 0x7B gives 123 with shift 7,
        // and or-ing in -128 makes it -5.
        if (shift < 64 && (b & 0x40)) v |= -(static_cast<int64_t>(1) << shift);
        return v;
    }
    const char* String() {
        // The terminator must lie within the range before a pointer is handed out, since callers
        // use the result as a C string.
        const void* end = failed ? nullptr : std::memchr(data + pos, 0, size - pos);
        if (!end) {
            failed = true;
            return "";
        }
        const char* s = reinterpret_cast<const char*>(data + pos);
        pos = static_cast<size_t>(static_cast<const uint8_t*>(end) - data) + 1;
        return s;
    }
    void Skip(uint64_t n) {
        if (Has(n)) pos += n;
    }
};

// Null when the section is absent, the offset lies outside it or the string has no terminator
// before its end.
const char* StringAt(const uint8_t* data, size_t size, uint64_t offset) {
    if (!data || offset >= size) return nullptr;
    if (!std::memchr(data + offset, 0, size - offset)) return nullptr;
    return reinterpret_cast<const char*>(data + offset);
}

struct EntryFormat {
    uint64_t content;
    uint64_t form;
};

// Positions count from the start of the line section, not of the unit, and standardLengths points
// into the section, which must outlive the header.
struct Header {
    uint16_t version;
    bool offset64;
    uint8_t addressSize;
    uint8_t minimumInstructionLength;
    uint8_t maximumOperations;
    // Signed, as a special opcode may also move the line backwards.
    int8_t lineBase;
    uint8_t lineRange;
    uint8_t opcodeBase;
    const uint8_t* standardLengths;
    size_t fileTable;  // where the file entries (version 5: their formats) start
    size_t programStart;
    size_t unitEnd;
};

bool ReadHeader(const LineTableSections& s, size_t offset, Header* h) {
    Reader r{s.line, s.lineSize, offset};
    uint64_t length = r.Fixed(4);
    // This value is an escape: the real length follows in 8 bytes, and later offsets in the unit
    // are 8 bytes wide as well.
    h->offset64 = length == 0xFFFFFFFFu;
    if (h->offset64) length = r.Fixed(8);
    if (r.failed || length > s.lineSize - r.pos) return false;
    h->unitEnd = r.pos + length;
    // From here on the reader ends with the unit, so a damaged header cannot run into the next
    // one.
    r.size = h->unitEnd;
    h->version = static_cast<uint16_t>(r.Fixed(2));
    // A failed read gives version 0 and is turned away here too.
    if (h->version < 2 || h->version > 5) return false;
    h->addressSize = 8;
    if (h->version >= 5) {
        h->addressSize = static_cast<uint8_t>(r.Fixed(1));
        r.Fixed(1);  // segment selector size
    }
    const uint64_t headerLength = r.Fixed(h->offset64 ? 8 : 4);
    if (r.failed || headerLength > h->unitEnd - r.pos) return false;
    h->programStart = r.pos + headerLength;
    h->minimumInstructionLength = static_cast<uint8_t>(r.Fixed(1));
    h->maximumOperations = h->version >= 4 ? static_cast<uint8_t>(r.Fixed(1)) : 1;
    r.Fixed(1);  // default is_stmt
    h->lineBase = static_cast<int8_t>(r.Fixed(1));
    h->lineRange = static_cast<uint8_t>(r.Fixed(1));
    h->opcodeBase = static_cast<uint8_t>(r.Fixed(1));
    // lineRange is a divisor in RunProgram, and opcodeBase - 1 is the number of operand counts
    // that follow, so neither may be 0.
    if (r.failed || h->lineRange == 0 || h->opcodeBase == 0 ||
        !r.Has(static_cast<size_t>(h->opcodeBase - 1))) {
        return false;
    }
    h->standardLengths = s.line + r.pos;
    r.pos += h->opcodeBase - 1;
    h->fileTable = r.pos;
    return !r.failed && h->addressSize >= 1 && h->addressSize <= 8;
}

// Reads one attribute value of a version 5 entry: the text for a path, else
// nothing. False for a form this reader does not know.
bool ReadEntryValue(const LineTableSections& s, const Header& h, Reader& r, uint64_t form,
                    const char** text) {
    *text = nullptr;
    // Values that are not wanted must still be stepped over exactly, or the rest of the table
    // would be read out of place. An unknown form has no known size and ends the reading.
    switch (form) {
        case kFormString:
            *text = r.String();
            return !r.failed;
        // An offset that leads to no string leaves the text null but is no failure: the reader has
        // still passed the value.
        case kFormLineStrp:
            *text = StringAt(s.lineStrings, s.lineStringsSize, r.Fixed(h.offset64 ? 8 : 4));
            return !r.failed;
        case kFormStrp:
            *text = StringAt(s.strings, s.stringsSize, r.Fixed(h.offset64 ? 8 : 4));
            return !r.failed;
        case kFormUdata:
            r.Uleb();
            return !r.failed;
        case kFormData1:
            r.Skip(1);
            return !r.failed;
        case kFormData2:
            r.Skip(2);
            return !r.failed;
        case kFormData4:
            r.Skip(4);
            return !r.failed;
        case kFormData8:
            r.Skip(8);
            return !r.failed;
        case kFormData16:
            r.Skip(16);
            return !r.failed;
        case kFormBlock:
            r.Skip(r.Uleb());
            return !r.failed;
        case kFormBlock1:
            r.Skip(r.Fixed(1));
            return !r.failed;
        case kFormBlock2:
            r.Skip(r.Fixed(2));
            return !r.failed;
        case kFormBlock4:
            r.Skip(r.Fixed(4));
            return !r.failed;
        default:
            return false;
    }
}

// Reads a version 5 entry table (directories or files); answers the path of
// entry `wanted` (or null) and leaves the reader after the table.
bool ReadEntryTable(const LineTableSections& s, const Header& h, Reader& r, uint64_t wanted,
                    const char** path) {
    EntryFormat formats[16];
    const uint64_t formatCount = r.Fixed(1);
    if (formatCount > 16) return false;
    // A braced list is evaluated from left to right, so content is read before form, as they are
    // stored.
    for (uint64_t i = 0; i < formatCount; ++i) formats[i] = {r.Uleb(), r.Uleb()};
    const uint64_t count = r.Uleb();
    for (uint64_t e = 0; e < count && !r.failed; ++e) {
        for (uint64_t i = 0; i < formatCount; ++i) {
            const char* text = nullptr;
            if (!ReadEntryValue(s, h, r, formats[i].form, &text)) return false;
            if (e == wanted && formats[i].content == kContentPath) *path = text;
        }
    }
    return !r.failed;
}

// The name of file `index` of the unit.
const char* FileName(const LineTableSections& s, const Header& h, uint64_t index) {
    Reader r{s.line, h.programStart, h.fileTable};
    const char* path = nullptr;
    if (h.version >= 5) {
        // No entry can match UINT64_MAX, because e stays below count; this pass only moves the
        // reader to the file table.
        if (!ReadEntryTable(s, h, r, UINT64_MAX, &path)) return nullptr;  // directories
        // Version 5 counts files from 0, so the index is used as it stands.
        if (!ReadEntryTable(s, h, r, index, &path)) return nullptr;
        return path;
    }
    // The list ends with an empty string. A failed read gives "" as well and also ends the loop.
    while (!r.failed && *r.String() != '\0') {  // include directories
    }
    for (uint64_t i = 1; !r.failed; ++i) {  // files count from 1
        const char* name = r.String();
        if (r.failed || *name == '\0') break;
        // Directory index, modification time and length follow the name.
        r.Uleb();
        r.Uleb();
        r.Uleb();
        if (i == index) return name;
    }
    return nullptr;
}

struct Search {
    uint64_t target;
    bool found;
    uint64_t file;
    uint32_t line;
    uint64_t low;
    uint64_t high;
};

// Runs the unit's line program, keeping its address range and the row that
// covers the target.
bool RunProgram(const LineTableSections& s, const Header& h, Search* search) {
    Reader r{s.line, h.unitEnd, h.programStart};
    search->low = UINT64_MAX;
    search->high = 0;
    search->found = false;
    uint64_t address = 0, file = 1;
    int64_t line = 1;
    bool havePrevious = false;
    uint64_t previousAddress = 0, previousFile = 0;
    int64_t previousLine = 0;
    // A row holds from its address up to that of the next row, so the target is tested against the
    // previous row once the next one is known. The first match is kept. After an end of sequence
    // there is no previous row, so the gap before the next sequence belongs to no line.
    auto emit = [&](bool endSequence) {
        if (havePrevious && previousAddress <= search->target && search->target < address &&
            !search->found) {
            search->found = true;
            search->file = previousFile;
            search->line = static_cast<uint32_t>(previousLine < 0 ? 0 : previousLine);
        }
        if (address < search->low) search->low = address;
        if (address > search->high) search->high = address;
        havePrevious = !endSequence;
        previousAddress = address;
        previousFile = file;
        previousLine = line;
    };
    const uint64_t minLength = h.minimumInstructionLength ? h.minimumInstructionLength : 1;
    while (!r.failed && r.pos < r.size) {
        const uint8_t opcode = static_cast<uint8_t>(r.Fixed(1));
        // Tested before the switch because a header with a small opcodeBase turns some of the
        // numbers below into special opcodes.
        if (opcode >= h.opcodeBase) {
            const uint8_t adjusted = static_cast<uint8_t>(opcode - h.opcodeBase);
            // One byte moves both address and line. With opcodeBase 13, lineRange 14 and lineBase
            // -5, opcode 132 gives 119: the address grows by 119 / 14 = 8 and the line by -5 + 119
            // % 14 = 2.
            address += (adjusted / h.lineRange) * minLength;
            line += h.lineBase + adjusted % h.lineRange;
            emit(false);
            continue;
        }
        switch (opcode) {
            case 0: {
                const uint64_t length = r.Uleb();
                // The length counts the sub-opcode byte, so 0 is malformed.
                if (length == 0 || !r.Has(length)) return false;
                const size_t next = r.pos + length;
                const uint8_t sub = static_cast<uint8_t>(r.Fixed(1));
                if (sub == 1) {
                    emit(true);
                    address = 0;
                    file = 1;
                    line = 1;
                } else if (sub == 2) {
                    address = r.Fixed(length - 1 < 8 ? length - 1 : 8);
                }
                // Going by the stated length steps over unknown sub-opcodes and unread operand
                // bytes.
                r.pos = next;
                break;
            }
            case 1:
                emit(false);
                break;
            case 2:
                address += r.Uleb() * minLength;
                break;
            case 3:
                line += r.Sleb();
                break;
            case 4:
                file = r.Uleb();
                break;
            case 5:
                r.Uleb();
                break;
            case 6:
            case 7:
            case 10:
            case 11:
                break;
            case 8:
                // Advances like special opcode 255, but adds no row and leaves the line alone.
                address += ((255 - h.opcodeBase) / h.lineRange) * minLength;
                break;
            case 9:
                // The operand is a plain 2-byte number and is not scaled by minLength.
                address += r.Fixed(2);
                break;
            default:
                // The header gives the operand count of each standard opcode, so those without a
                // case here can be skipped.
                for (uint8_t i = 0; i < h.standardLengths[opcode - 1]; ++i) r.Uleb();
                break;
        }
    }
    return !r.failed;
}

}  // namespace

size_t IndexLineUnits(const LineTableSections& sections, LineUnitRange* ranges, size_t capacity) {
    size_t count = 0;
    size_t offset = 0;
    while (offset < sections.lineSize && count < capacity) {
        Header header;
        // Without a valid header the start of the next unit is unknown, so the walk ends here. A
        // bad program below costs just its own unit, since unitEnd is known by then.
        if (!ReadHeader(sections, offset, &header)) break;
        Search search{0, false, 0, 0, 0, 0};
        // A program without rows leaves low at UINT64_MAX and high at 0 and is dropped here.
        if (RunProgram(sections, header, &search) && search.low < search.high) {
            ranges[count++] = {search.low, search.high, offset};
        }
        offset = header.unitEnd;
    }
    return count;
}

// Leaves file and line untouched when it answers false. A name too long for the buffer is cut to
// fileSize - 1 characters and still terminated.
bool FindSourceLine(const LineTableSections& sections, size_t unitOffset, uint64_t address,
                    char* file, size_t fileSize, uint32_t* line) {
    Header header;
    if (!ReadHeader(sections, unitOffset, &header)) return false;
    Search search{address, false, 0, 0, 0, 0};
    if (!RunProgram(sections, header, &search) || !search.found) return false;
    const char* name = FileName(sections, header, search.file);
    if (!name || fileSize == 0) return false;
    const char* part = FileNamePart(name);
    size_t i = 0;
    for (; part[i] && i + 1 < fileSize; ++i) file[i] = part[i];
    file[i] = '\0';
    *line = search.line;
    return true;
}

}  // namespace Korvalen::Debug
