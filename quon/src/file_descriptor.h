#pragma once

#include <cstdint>

// The description of one encoded file that the lists of a build update and
// of its helpers hold.
struct quonFileDescriptor {
    uint8_t cKey[16];
    uint32_t cSize;  // decoded size
    uint8_t eKey[16];
    uint32_t eSize;        // encoded size
    const char* eSpec;     // may be null
    uint8_t keySize = 16;  // key bytes that tell files apart
    uint8_t flag = 0;
    uint32_t spare = 0;
};
