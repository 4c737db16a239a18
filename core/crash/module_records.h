#pragma once

#include <cstddef>
#include <cstdint>

#include "core/crash/bounded_text.h"

// Records of the modules loaded in the process: where each lies, its name,
// and the identity of its debug information (the GNU build id of the image).
namespace Korvalen::Debug {

struct ModuleRecord {
    uintptr_t base;           // where the image's first byte (its ELF header) is loaded
    uint32_t imageSize;       // the span of its loaded segments
    char name[256];           // file name without directories
    char debugFilePath[256];  // the file that carries its debug information, or empty
    uint32_t debugSignature;  // 0: images here carry no older-style signature
    uint8_t debugGuid[16];    // the first 16 bytes of the build id, zero without one
    uint32_t debugAge;
    uint32_t timeStamp;   // 0: images here carry no link time
    uint32_t makerStamp;  // 0: images here carry no maker stamp
    uint8_t buildId[64];  // the whole build id
    uint32_t buildIdSize;
};

// Reads the record of the image loaded at `base` (its ELF header). Every read
// is checked. Answers false when the headers are not a readable 64-bit ELF
// image. The name and debug path are left empty.
bool ReadModuleRecord(uintptr_t base, ModuleRecord* record);

// Called with each module's record; answering false ends the enumeration.
using ModuleCallback = bool (*)(const ModuleRecord& record, void* userData);

// Calls the callback for every loaded module, in the loader's order: from the
// loader's list of loaded objects, else from its debugger link map. The list
// is taken first and the callback runs outside the loader's lock. Answers
// whether a method worked.
bool EnumerateModules(ModuleCallback callback, void* userData);

// The module line:
// DBG-MODULE<base size "name" "debug path" signature {guid} age stamp[ maker]>
void FormatModuleLine(const ModuleRecord& record, BoundedText& text);

}  // namespace Korvalen::Debug
