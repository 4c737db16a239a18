/*
 * Finds which loaded image holds an address and reads function symbols and line-table sections
 * from an image's file. FindAddressOwner asks the loader; subtracting the bias it reports from the
 * address gives the offset that ElfSymbolFile::FindFunction expects. Open maps the file and has
 * ReadSections set pointers into that mapping, so names and sections handed out are valid only
 * until Close or the next Open.
 */
#include "platform/elf_symbols.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/known_folders.h"

namespace platform {
namespace {

// Subtracts where offset + size could wrap around for values taken from a file. With a total of
// 100, offset 90 and size 20 fail because 20 exceeds the 10 bytes left.
bool InRange(size_t offset, size_t size, size_t total) {
    return offset <= total && size <= total - offset;
}

}  // namespace

bool FindAddressOwner(uintptr_t address, AddressOwner* owner) {
    // Clearing everything first leaves the nearest symbol null when the loader knows none, and
    // supplies the terminating zero for the path copied below.
    std::memset(owner, 0, sizeof *owner);
    Dl_info dl{};
    struct link_map* map = nullptr;
    if (!dladdr1(reinterpret_cast<void*>(address), &dl, reinterpret_cast<void**>(&map),
                 RTLD_DL_LINKMAP) ||
        !map) {
        return false;
    }
    // The loader lists the main program under an empty name, so its path has to come from
    // elsewhere.
    if (!map->l_name || map->l_name[0] == '\0') {
        ExecutablePath(owner->path, sizeof owner->path);
    } else {
        std::strncpy(owner->path, map->l_name, sizeof owner->path - 1);  // zero-filled above
    }
    // Base and bias differ for a program linked at a fixed address: loaded at 0x400000, it has
    // that base but a bias of 0.
    owner->imageBase = reinterpret_cast<uintptr_t>(dl.dli_fbase);
    owner->bias = map->l_addr;
    if (dl.dli_sname && dl.dli_saddr) {
        // Points into the image's own string table, so it is valid only while that image stays
        // loaded.
        owner->nearestName = dl.dli_sname;
        owner->nearestAddress = reinterpret_cast<uintptr_t>(dl.dli_saddr);
    }
    return true;
}

bool ElfSymbolFile::Open(const char* path) {
    // Releases an earlier mapping, and leaves the object empty if a later step fails.
    Close();
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // The minimum size matters because ReadSections reads the ELF header without checking the
    // length again.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<size_t>(st.st_size) < sizeof(ElfW(Ehdr))) {
        ::close(fd);
        return false;
    }
    void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return false;
    map_ = static_cast<const uint8_t*>(map);
    mapSize_ = static_cast<size_t>(st.st_size);
    // Its outcome does not affect the result: a mapped file that is not ELF opens successfully,
    // with no symbols and no line sections.
    ReadSections();
    return true;
}

void ElfSymbolFile::Close() {
    // The null check and the resets below make a second Close harmless. The other pointers lead
    // into the mapping, so they must be cleared along with it.
    if (map_) ::munmap(const_cast<uint8_t*>(map_), mapSize_);
    map_ = nullptr;
    mapSize_ = 0;
    symbols_ = nullptr;
    symbolCount_ = 0;
    strings_ = nullptr;
    stringsSize_ = 0;
    lines_ = ElfLineSections{};
}

// Finds the line sections and the symbol table (the full one, else the
// dynamic one).
void ElfSymbolFile::ReadSections() {
    const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(map_);
    // The entry size must match exactly, because the section table is indexed as an array below.
    // The count is widened to size_t so that the product is computed at full width.
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
        header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_shentsize != sizeof(ElfW(Shdr)) ||
        !InRange(header->e_shoff, size_t{header->e_shnum} * sizeof(ElfW(Shdr)), mapSize_)) {
        return;
    }
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(map_ + header->e_shoff);
    // Section names are needed just for the line tables. If the name table is unusable, the symbol
    // search below still runs, as it goes by section type.
    if (header->e_shstrndx < header->e_shnum) {
        const ElfW(Shdr)& names = sections[header->e_shstrndx];
        if (InRange(names.sh_offset, names.sh_size, mapSize_)) {
            const char* nameTable = reinterpret_cast<const char*>(map_ + names.sh_offset);
            for (int i = 0; i < header->e_shnum; ++i) {
                const ElfW(Shdr)& section = sections[i];
                // The name offset is tested first, so the subtraction in the last condition cannot
                // wrap. The memchr makes sure the name ends inside the table, or strcmp could run
                // past it. NOBITS sections occupy no bytes in the file.
                if (section.sh_name >= names.sh_size || (section.sh_flags & SHF_COMPRESSED) ||
                    section.sh_type == SHT_NOBITS ||
                    !InRange(section.sh_offset, section.sh_size, mapSize_) ||
                    !std::memchr(nameTable + section.sh_name, 0, names.sh_size - section.sh_name)) {
                    continue;
                }
                const char* name = nameTable + section.sh_name;
                const uint8_t* data = map_ + section.sh_offset;
                if (std::strcmp(name, ".debug_line") == 0) {
                    lines_.line = data;
                    lines_.lineSize = section.sh_size;
                } else if (std::strcmp(name, ".debug_line_str") == 0) {
                    lines_.lineStrings = data;
                    lines_.lineStringsSize = section.sh_size;
                } else if (std::strcmp(name, ".debug_str") == 0) {
                    lines_.strings = data;
                    lines_.stringsSize = section.sh_size;
                }
            }
        }
    }
    const ElfW(Shdr)* table = nullptr;
    // The second pass runs only if the first found nothing. The full table also lists local
    // functions, but stripping a file removes it and leaves the dynamic one.
    for (int pass = 0; pass < 2 && !table; ++pass) {
        const uint32_t wanted = pass == 0 ? SHT_SYMTAB : SHT_DYNSYM;
        for (int i = 0; i < header->e_shnum; ++i) {
            if (sections[i].sh_type == wanted) {
                table = &sections[i];
                break;
            }
        }
    }
    // For a symbol table, sh_link is the index of the section holding its names, so it is checked
    // before it is used below.
    if (!table || table->sh_link >= header->e_shnum || table->sh_entsize != sizeof(ElfW(Sym)) ||
        !InRange(table->sh_offset, table->sh_size, mapSize_)) {
        return;
    }
    const ElfW(Shdr)& strings = sections[table->sh_link];
    if (!InRange(strings.sh_offset, strings.sh_size, mapSize_)) return;
    // The four fields are set together after the last check, so a symbol count above zero implies
    // a string table within the file.
    symbols_ = map_ + table->sh_offset;
    symbolCount_ = table->sh_size / sizeof(ElfW(Sym));
    strings_ = reinterpret_cast<const char*>(map_ + strings.sh_offset);
    stringsSize_ = strings.sh_size;
}

bool ElfSymbolFile::FindFunction(uintptr_t offset, const char** name, uintptr_t* start) const {
    const auto* symbols = static_cast<const ElfW(Sym)*>(symbols_);
    const ElfW(Sym)* best = nullptr;
    for (size_t i = 0; i < symbolCount_; ++i) {
        const ElfW(Sym)& s = symbols[i];
        const int type = ELF64_ST_TYPE(s.st_info);
        // Undefined entries are imports from other images and have no code here.
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF ||
            s.st_value > offset || s.st_name >= stringsSize_) {
            continue;
        }
        // The end is exclusive: a function at 0x1000 with size 0x40 covers 0x1000 to 0x103f.
        if (s.st_size != 0 && offset >= s.st_value + s.st_size) continue;
        // The highest start wins. Among symbols with the same start, the first in the table is
        // kept.
        if (!best || s.st_value > best->st_value) best = &s;
    }
    // A symbol without a size says nothing about where it ends, so it is accepted only for its
    // exact start. On failure the outputs are left untouched.
    if (!best || (best->st_size == 0 && best->st_value != offset)) return false;
    *name = strings_ + best->st_name;
    *start = best->st_value;
    return true;
}

}  // namespace platform
