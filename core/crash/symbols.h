#pragma once

#include <cstdint>

#include "core/lock/critical_section.h"

// Symbols of addresses: the module, the function and its offset, read from
// the symbol tables of the module's file (the full table when the file keeps
// one, else its dynamic symbols), and source lines from its line tables. The engine is
// reference-counted: the first user sets it up, the last one tears it down; lookups are serialised.
namespace Korvalen::Debug {

class SymbolEngine {
public:
    // Answers whether the engine is ready (tables are read on demand).
    static bool Load();
    // Drops every table it read. Also the shutdown of "Korvalen::Debug".
    static void Unload();
    static bool IsLoaded();
    // Serialises every lookup.
    static Lock::CriticalSection& Lock();
};

// Adds a reference, setting the engine up on the first. Answers the count.
int32_t AcquireSymbols();
// Adds a reference only.
int32_t AddSymbolsReference();
// Drops a reference; the last one tears the engine down.
int32_t ReleaseSymbols();

struct SymbolInfo {
    char moduleName[256];
    char symbolName[1024];  // demangled where possible
    uint32_t displacement;
    char sourceFile[256];  // file name without directories
    uint32_t line;
};

// Fills what is known about the address; answers whether its module is known.
// The symbol name is empty when no symbol covers the address; the source file
// and line come from the module's line tables, when it carries them.
bool LookupSymbol(uintptr_t address, SymbolInfo* info);

}  // namespace Korvalen::Debug
