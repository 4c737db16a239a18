#pragma once

#include <cstddef>
#include <cstdint>

// Symbols of the images loaded in this process: which image holds an address,
// and the function symbols and line-table sections of an image's file.
namespace platform {

// The image that holds an address, as the loader knows it.
struct AddressOwner {
    uintptr_t imageBase;  // where the image's header is loaded
    uintptr_t bias;       // what the image's own addresses are moved by
    char path[512];       // the image's file (the main program's path for it)
    // The nearest symbol the loader itself knows below the address, or null.
    const char* nearestName;
    uintptr_t nearestAddress;
};

// False when no loaded image holds the address.
bool FindAddressOwner(uintptr_t address, AddressOwner* owner);

// The sections of the line tables, when the file carries them uncompressed
// (null otherwise).
struct ElfLineSections {
    const uint8_t* line = nullptr;  // .debug_line
    size_t lineSize = 0;
    const uint8_t* lineStrings = nullptr;  // .debug_line_str
    size_t lineStringsSize = 0;
    const uint8_t* strings = nullptr;  // .debug_str
    size_t stringsSize = 0;
};

// An image file mapped for reading from Open to Close (there is no
// destructor, so a table of these stays usable while the process exits).
// Every offset in the file is checked against its size; a file that is not a
// 64-bit ELF image, or has no symbol table, opens with no symbols.
class ElfSymbolFile {
public:
    ElfSymbolFile() = default;
    ElfSymbolFile(const ElfSymbolFile&) = delete;
    ElfSymbolFile& operator=(const ElfSymbolFile&) = delete;

    // Maps the file (closing what was open); false when it cannot be mapped.
    bool Open(const char* path);
    void Close();

    // The function symbol that covers `offset` (an address of the image
    // before its bias): its name and where it starts. False when none does.
    bool FindFunction(uintptr_t offset, const char** name, uintptr_t* start) const;

    const ElfLineSections& lines() const { return lines_; }

private:
    void ReadSections();

    const uint8_t* map_ = nullptr;
    size_t mapSize_ = 0;
    const void* symbols_ = nullptr;  // the symbol entries (64-bit ELF layout)
    size_t symbolCount_ = 0;
    const char* strings_ = nullptr;
    size_t stringsSize_ = 0;
    ElfLineSections lines_;
};

}  // namespace platform
