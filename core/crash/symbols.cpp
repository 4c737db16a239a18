#include "core/crash/symbols.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>

#include "core/crash/line_table.h"
#include "core/crash/module_records.h"
#include "core/crash/stack_capture.h"
#include "core/module/module_registry.h"
#include "platform/elf_symbols.h"

namespace Korvalen::Debug {
namespace {

constexpr size_t kMaxImages = 64;

// The symbol table of one module file, mapped while the engine is up.
struct Image {
    uintptr_t bias;
    char path[512];
    platform::ElfSymbolFile file;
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
    image->lines = LineTableSections{};
    image->linesIndexed = false;
    image->firstRange = image->rangeCount = 0;
    if (!image->file.Open(image->path)) return;
    const platform::ElfLineSections& lines = image->file.lines();
    image->lines.line = lines.line;
    image->lines.lineSize = lines.lineSize;
    image->lines.lineStrings = lines.lineStrings;
    image->lines.lineStringsSize = lines.lineStringsSize;
    image->lines.strings = lines.strings;
    image->lines.stringsSize = lines.stringsSize;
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
    for (size_t i = 0; i < g_imageCount; ++i) g_images[i].file.Close();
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
    platform::AddressOwner owner;
    if (!platform::FindAddressOwner(address, &owner)) return false;
    CopyText(info->moduleName, sizeof info->moduleName, FileNamePart(owner.path));
    ModuleRecord record;
    if (ReadModuleRecord(owner.imageBase, &record) && record.makerStamp != 0) {
        return true;  // the maker's own modules are shown by address and module only
    }
    const uintptr_t offset = address - owner.bias;
    Image* image = FindImage(owner.bias, owner.path);
    const char* name = nullptr;
    uintptr_t start = 0;
    if (image && image->file.FindFunction(offset, &name, &start)) {
        Demangle(name, info->symbolName, sizeof info->symbolName);
        info->displacement = static_cast<uint32_t>(offset - start);
    } else if (owner.nearestName) {
        Demangle(owner.nearestName, info->symbolName, sizeof info->symbolName);
        info->displacement = static_cast<uint32_t>(address - owner.nearestAddress);
    }
    if (image) FindSource(image, offset, info);
    return true;
}

}  // namespace Korvalen::Debug
