/*
 * Checks the line table reader against a small line program assembled byte by byte.
 * SmallLineProgram builds the unit, and both tests use it: one looks up addresses at and around
 * the row borders, the other cuts or alters the bytes and expects a refusal, or at least reads
 * that stay inside the buffer.
 */
#include "core/crash/line_table.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Korvalen::Debug {
namespace {

// One version-4 line program: a.cpp lines 1 and 10 from 0x1000, then b.h
// line 12 from 0x100c, ending at 0x1010.
std::vector<uint8_t> SmallLineProgram() {
    // After the two length fields come the values that decide the special opcodes: line base -5,
    // line range 14 and opcode base 13. The 12 numbers after them are the operand counts of
    // opcodes 1 to 12.
    std::vector<uint8_t> header = {4,  0,         // version
                                   0,  0,  0, 0,  // header length, set below
                                   1,  1,  1, static_cast<uint8_t>(-5),
                                   14, 13, 0, 1,
                                   1,  1,  1, 0,
                                   0,  0,  1, 0,
                                   0,  1};
    // The size is given because the text contains zero bytes, at which a plain C string would end.
    // It holds the directory "src", an empty string to end the list, two files with three numbers
    // each and a final empty name.
    const std::string tables = std::string("src\0\0a.cpp\0\1\0\0b.h\0\1\0\0\0", 22);
    header.insert(header.end(), tables.begin(), tables.end());
    // The header length counts from behind its own field, so the 2 bytes of version and 4 of
    // length are taken off: 46 - 6 = 40.
    const uint32_t headerLength = static_cast<uint32_t>(header.size() - 6);
    std::memcpy(&header[2], &headerLength, 4);
    const std::vector<uint8_t> program = {0x00, 0x09, 0x02, 0x00, 0x10, 0,
                                          0,    0,    0,    0,    0,  // set address 0x1000
                                          0x01,                       // row: line 1
                                          0x03, 0x09,                 // line += 9
                                          74,                         // row at +4
                                          0x04, 0x02,                 // file 2
                                          132,                        // row at +8, line +2
                                          0x02, 0x04,                 // address += 4
                                          0x00, 0x01, 0x01};          // end of sequence
    std::vector<uint8_t> unit(4);
    // The unit length likewise leaves out its own 4 bytes: 46 + 23 = 69, in a unit of 73 bytes.
    const uint32_t length = static_cast<uint32_t>(header.size() + program.size());
    std::memcpy(unit.data(), &length, 4);
    unit.insert(unit.end(), header.begin(), header.end());
    unit.insert(unit.end(), program.begin(), program.end());
    return unit;
}

// The addresses sit on both sides of each row border. 0x1010 is the end of the sequence and 0x0fff
// lies before the first row, so neither has a line.
TEST(LineTableTest, RowsOfASmallProgram) {
    const std::vector<uint8_t> unit = SmallLineProgram();
    LineTableSections sections;
    sections.line = unit.data();
    sections.lineSize = unit.size();
    LineUnitRange ranges[4];
    ASSERT_EQ(IndexLineUnits(sections, ranges, 4), 1u);
    EXPECT_EQ(ranges[0].low, 0x1000u);
    EXPECT_EQ(ranges[0].high, 0x1010u);
    const struct {
        uint64_t address;
        const char* file;
        uint32_t line;
    } cases[] = {{0x1000, "a.cpp", 1},  {0x1003, "a.cpp", 1}, {0x1004, "a.cpp", 10},
                 {0x100b, "a.cpp", 10}, {0x100c, "b.h", 12},  {0x100f, "b.h", 12},
                 {0x1010, nullptr, 0},  {0x0fff, nullptr, 0}};
    for (const auto& c : cases) {
        char file[64] = "";
        uint32_t line = 0;
        const bool found = FindSourceLine(sections, 0, c.address, file, sizeof file, &line);
        EXPECT_EQ(found, c.file != nullptr) << std::hex << c.address;
        if (c.file) {
            EXPECT_STREQ(file, c.file);
            EXPECT_EQ(line, c.line);
        }
    }
}

TEST(LineTableTest, DamagedProgramsAreReadWithinTheirBytes) {
    const std::vector<uint8_t> unit = SmallLineProgram();
    for (size_t size = 0; size < unit.size(); ++size) {
        // A copy of exactly `size` bytes, so that a read beyond them is caught.
        std::vector<uint8_t> cut(unit.begin(), unit.begin() + static_cast<long>(size));
        // With the length adjusted the header checks can pass, so the reader gets as far as the
        // cut. What it finds depends on where that falls, so no result is expected here; the calls
        // just have to stay within the bytes.
        if (size >= 4 && size % 2 == 0) {
            // Half of them claim to end where they are cut: the program itself
            // is then read up to the cut.
            const uint32_t length = static_cast<uint32_t>(size - 4);
            std::memcpy(cut.data(), &length, 4);
            LineTableSections sections;
            sections.line = cut.data();
            sections.lineSize = cut.size();
            LineUnitRange ranges[4];
            IndexLineUnits(sections, ranges, 4);
            char file[64];
            uint32_t line = 0;
            FindSourceLine(sections, 0, 0x1004, file, sizeof file, &line);
            continue;
        }
        LineTableSections sections;
        sections.line = cut.data();
        sections.lineSize = cut.size();
        LineUnitRange ranges[4];
        // The length field still claims 69 bytes or is itself cut short, so the header is refused
        // and no unit is recorded.
        EXPECT_EQ(IndexLineUnits(sections, ranges, 4), 0u) << size;
        char file[64];
        uint32_t line = 0;
        EXPECT_FALSE(FindSourceLine(sections, 0, 0x1004, file, sizeof file, &line)) << size;
    }
    // A unit length beyond the section, and an unknown version.
    std::vector<uint8_t> bad = unit;
    // The length becomes 0xFFFF = 65535, far more than the 73 bytes present.
    bad[0] = 0xFF;
    bad[1] = 0xFF;
    LineTableSections sections;
    sections.line = bad.data();
    sections.lineSize = bad.size();
    LineUnitRange ranges[4];
    EXPECT_EQ(IndexLineUnits(sections, ranges, 4), 0u);
    bad = unit;
    bad[4] = 9;
    // Assigning to the vector may move its bytes, so the pointer is taken anew.
    sections.line = bad.data();
    EXPECT_EQ(IndexLineUnits(sections, ranges, 4), 0u);
}

}  // namespace
}  // namespace Korvalen::Debug
