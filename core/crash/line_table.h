#pragma once

#include <cstddef>
#include <cstdint>

// Source lines of code addresses, from the line tables of a module's debug
// information (the line programs of versions 2 to 5). Every read is checked
// against the section's size: a damaged table gives no answer, never a read
// outside it.
namespace Korvalen::Debug {

struct LineTableSections {
    const uint8_t* line = nullptr;  // the line programs
    size_t lineSize = 0;
    const uint8_t* lineStrings = nullptr;  // the strings of the line tables
    size_t lineStringsSize = 0;
    const uint8_t* strings = nullptr;  // the general strings
    size_t stringsSize = 0;
};

// The addresses one line program covers.
struct LineUnitRange {
    uint64_t low;
    uint64_t high;  // one past the last
    size_t offset;  // of the unit in the line section
};

// Runs every line program once and records the address range of each (at
// most `capacity`). Answers the number recorded.
size_t IndexLineUnits(const LineTableSections& sections, LineUnitRange* ranges, size_t capacity);

// The source file (its name without directories) and line of `address` in
// the unit at `unitOffset`. False when the unit has no row for it.
bool FindSourceLine(const LineTableSections& sections, size_t unitOffset, uint64_t address,
                    char* file, size_t fileSize, uint32_t* line);

}  // namespace Korvalen::Debug
