#pragma once

#include <cstddef>
#include <cstdint>

// The images (the program and its shared libraries) loaded in this process,
// read from the loader and from the images' own headers in memory.
namespace platform {

struct LoadedModule {
    uintptr_t base;  // where the image's first byte (its header) is loaded
    char path[512];  // as the loader names it; "" for the main program
};

// Lists the loaded images in the loader's order: from the loader's list of
// loaded objects, else from its debugger link map (an entry whose address
// holds no readable image is left out). Answers the count, at most `capacity`.
size_t ListLoadedModules(LoadedModule* out, size_t capacity);

// What the headers of a loaded image tell.
struct LoadedImage {
    uint32_t imageSize;  // the span of its loaded segments
    uint8_t buildId[64];
    uint32_t buildIdSize;  // 0 without a GNU build id note
};

// Reads the headers of the image loaded at `base`; every read is checked.
// False when they are not a readable 64-bit ELF image with a loaded segment.
bool ReadLoadedImage(uintptr_t base, LoadedImage* image);

}  // namespace platform
