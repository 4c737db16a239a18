#include "core/crash/symbols.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/crash/line_table.h"
#include "core/crash/module_records.h"
#include "core/crash/stack_capture.h"
#include "core/module/module_registry.h"
#include "platform/known_folders.h"

namespace Korvalen::Debug {
namespace {

constexpr size_t kMaxImages = 64;

// The symbol table of one module file, mapped while the engine is up.
struct Image {
    uintptr_t bias;
    char path[512];
    const uint8_t* map;
    size_t mapSize;
    const ElfW(Sym) * symbols;
    size_t symbolCount;
    const char* strings;
    size_t stringsSize;
    LineTableSections lines;
    bool linesIndexed;
    size_t firstRange;
    size_t rangeCount;
};

Image g_images[kMaxImages];
size_t g_imageCount = 0;
// The address ranges of the line programs of every image read so far.
constexpr size_t kMaxLineUnits = 32768;
LineUnitRange g_lineUnits[kMaxLineUnits];
size_t g_lineUnitCount = 0;
bool g_loaded = false;
bool g_initialised = false;
int32_t g_references = 0;
volatile int32_t g_spin = 0;

void SpinEnter() {
    while (__atomic_exchange_n(&g_spin, 1, __ATOMIC_ACQUIRE) != 0) {
        while (__atomic_load_n(&g_spin, __ATOMIC_RELAXED) != 0) __builtin_ia32_pause();
    }
}
void SpinLeave() {
    __atomic_store_n(&g_spin, 0, __ATOMIC_RELEASE);
}

void CopyText(char* destination, size_t size, const char* source) {
    size_t i = 0;
    for (; source && source[i] && i + 1 < size; ++i) destination[i] = source[i];
    destination[i] = '\0';
}

bool InRange(size_t offset, size_t size, size_t total) {
    return offset <= total && size <= total - offset;
}

// The line tables and their strings, when the file carries them uncompressed.
void FindLineSections(Image* image, const ElfW(Ehdr) * header, const ElfW(Shdr) * sections) {
    if (header->e_shstrndx >= header->e_shnum) return;
    const ElfW(Shdr)& names = sections[header->e_shstrndx];
    if (!InRange(names.sh_offset, names.sh_size, image->mapSize)) return;
    const char* nameTable = reinterpret_cast<const char*>(image->map + names.sh_offset);
    for (int i = 0; i < header->e_shnum; ++i) {
        const ElfW(Shdr)& section = sections[i];
        if (section.sh_name >= names.sh_size || (section.sh_flags & SHF_COMPRESSED) ||
            section.sh_type == SHT_NOBITS ||
            !InRange(section.sh_offset, section.sh_size, image->mapSize) ||
            !std::memchr(nameTable + section.sh_name, 0, names.sh_size - section.sh_name)) {
            continue;
        }
        const char* name = nameTable + section.sh_name;
        const uint8_t* data = image->map + section.sh_offset;
        if (std::strcmp(name, ".debug_line") == 0) {
            image->lines.line = data;
            image->lines.lineSize = section.sh_size;
        } else if (std::strcmp(name, ".debug_line_str") == 0) {
            image->lines.lineStrings = data;
            image->lines.lineStringsSize = section.sh_size;
        } else if (std::strcmp(name, ".debug_str") == 0) {
            image->lines.strings = data;
            image->lines.stringsSize = section.sh_size;
        }
    }
}

// The source file and line of an offset into the image.
void FindSource(Image* image, uintptr_t offset, SymbolInfo* info) {
    if (!image->lines.line) return;
    if (!image->linesIndexed) {
        image->linesIndexed = true;
        image->firstRange = g_lineUnitCount;
        image->rangeCount = IndexLineUnits(image->lines, g_lineUnits + g_lineUnitCount,
                                           kMaxLineUnits - g_lineUnitCount);
        g_lineUnitCount += image->rangeCount;
    }
    for (size_t i = image->firstRange; i < image->firstRange + image->rangeCount; ++i) {
        const LineUnitRange& range = g_lineUnits[i];
        if (offset >= range.low && offset < range.high &&
            FindSourceLine(image->lines, range.offset, offset, info->sourceFile,
                           sizeof info->sourceFile, &info->line)) {
            return;
        }
    }
}

// Maps the file and finds its symbol table; an image without one is kept
// with no symbols so that it is not read again.
void ReadImage(Image* image) {
    image->map = nullptr;
    image->symbolCount = 0;
    image->lines = LineTableSections{};
    image->linesIndexed = false;
    image->firstRange = image->rangeCount = 0;
    const int fd = ::open(image->path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<size_t>(st.st_size) < sizeof(ElfW(Ehdr))) {
        ::close(fd);
        return;
    }
    void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return;
    image->map = static_cast<const uint8_t*>(map);
    image->mapSize = static_cast<size_t>(st.st_size);

    const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(image->map);
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
        header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_shentsize != sizeof(ElfW(Shdr)) ||
        !InRange(header->e_shoff, size_t{header->e_shnum} * sizeof(ElfW(Shdr)), image->mapSize)) {
        return;
    }
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(image->map + header->e_shoff);
    FindLineSections(image, header, sections);
    const ElfW(Shdr)* table = nullptr;
    for (int pass = 0; pass < 2 && !table; ++pass) {
        const uint32_t wanted = pass == 0 ? SHT_SYMTAB : SHT_DYNSYM;
        for (int i = 0; i < header->e_shnum; ++i) {
            if (sections[i].sh_type == wanted) {
                table = &sections[i];
                break;
            }
        }
    }
    if (!table || table->sh_link >= header->e_shnum || table->sh_entsize != sizeof(ElfW(Sym)) ||
        !InRange(table->sh_offset, table->sh_size, image->mapSize)) {
        return;
    }
    const ElfW(Shdr)& strings = sections[table->sh_link];
    if (!InRange(strings.sh_offset, strings.sh_size, image->mapSize)) return;
    image->symbols = reinterpret_cast<const ElfW(Sym)*>(image->map + table->sh_offset);
    image->symbolCount = table->sh_size / sizeof(ElfW(Sym));
    image->strings = reinterpret_cast<const char*>(image->map + strings.sh_offset);
    image->stringsSize = strings.sh_size;
}

Image* FindImage(uintptr_t bias, const char* path) {
    for (size_t i = 0; i < g_imageCount; ++i) {
        if (g_images[i].bias == bias && std::strcmp(g_images[i].path, path) == 0) {
            return &g_images[i];
        }
    }
    if (g_imageCount >= kMaxImages) return nullptr;
    Image* image = &g_images[g_imageCount++];
    image->bias = bias;
    CopyText(image->path, sizeof image->path, path);
    ReadImage(image);
    return image;
}

// The function symbol that covers the offset, or null.
const ElfW(Sym) * FindSymbol(const Image& image, uintptr_t offset) {
    const ElfW(Sym)* best = nullptr;
    for (size_t i = 0; i < image.symbolCount; ++i) {
        const ElfW(Sym)& s = image.symbols[i];
        const int type = ELF64_ST_TYPE(s.st_info);
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF ||
            s.st_value > offset || s.st_name >= image.stringsSize) {
            continue;
        }
        if (s.st_size != 0 && offset >= s.st_value + s.st_size) continue;
        if (!best || s.st_value > best->st_value) best = &s;
    }
    if (best && best->st_size == 0 && best->st_value != offset) return nullptr;
    return best;
}

void Demangle(const char* name, char* out, size_t size) {
    int status = -1;
    char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    CopyText(out, size, status == 0 && demangled ? demangled : name);
    std::free(demangled);
}

// The engine's tables are dropped at exit, after the core allocator's users.
Using::ModuleUse g_debugUse("Korvalen::Debug", &SymbolEngine::Unload);
const bool g_memoryDependsOnDebug = Using::AddDependency("Korvalen::Memory", "Korvalen::Debug");

}  // namespace

bool SymbolEngine::Load() {
    g_loaded = true;
    return true;
}

void SymbolEngine::Unload() {
    Lock::ScopedLock hold(SymbolEngine::Lock());
    for (size_t i = 0; i < g_imageCount; ++i) {
        if (g_images[i].map) ::munmap(const_cast<uint8_t*>(g_images[i].map), g_images[i].mapSize);
    }
    g_imageCount = 0;
    g_lineUnitCount = 0;
    g_loaded = false;
}

bool SymbolEngine::IsLoaded() {
    return g_loaded;
}

Lock::CriticalSection& SymbolEngine::Lock() {
    // Never destroyed: the shutdown at exit still takes it.
    static Lock::CriticalSection* lock = new Lock::CriticalSection;
    return *lock;
}

int32_t AcquireSymbols() {
    SpinEnter();
    const int32_t count = ++g_references;
    if (!g_initialised) {
        SymbolEngine::Load();
        g_initialised = true;
    }
    SpinLeave();
    return count;
}

int32_t AddSymbolsReference() {
    SpinEnter();
    const int32_t count = ++g_references;
    SpinLeave();
    return count;
}

int32_t ReleaseSymbols() {
    SpinEnter();
    const int32_t count = --g_references;
    if (count == 0 && g_initialised) {
        SymbolEngine::Unload();
        g_initialised = false;
    }
    SpinLeave();
    return count;
}

bool LookupSymbol(uintptr_t address, SymbolInfo* info) {
    std::memset(info, 0, sizeof *info);
    Lock::ScopedLock hold(SymbolEngine::Lock());
    Dl_info dl{};
    struct link_map* map = nullptr;
    if (!dladdr1(reinterpret_cast<void*>(address), &dl, reinterpret_cast<void**>(&map),
                 RTLD_DL_LINKMAP) ||
        !map) {
        return false;
    }
    char path[512];
    if (!map->l_name || map->l_name[0] == '\0') {
        platform::ExecutablePath(path, sizeof path);
    } else {
        CopyText(path, sizeof path, map->l_name);
    }
    CopyText(info->moduleName, sizeof info->moduleName, FileNamePart(path));
    ModuleRecord record;
    if (ReadModuleRecord(reinterpret_cast<uintptr_t>(dl.dli_fbase), &record) &&
        record.makerStamp != 0) {
        return true;  // the maker's own modules are shown by address and module only
    }
    Image* image = FindImage(map->l_addr, path);
    const ElfW(Sym)* symbol = image ? FindSymbol(*image, address - map->l_addr) : nullptr;
    if (symbol) {
        Demangle(image->strings + symbol->st_name, info->symbolName, sizeof info->symbolName);
        info->displacement = static_cast<uint32_t>(address - map->l_addr - symbol->st_value);
    } else if (dl.dli_sname && dl.dli_saddr) {
        Demangle(dl.dli_sname, info->symbolName, sizeof info->symbolName);
        info->displacement =
            static_cast<uint32_t>(address - reinterpret_cast<uintptr_t>(dl.dli_saddr));
    }
    if (image) FindSource(image, address - map->l_addr, info);
    return true;
}

}  // namespace Korvalen::Debug
