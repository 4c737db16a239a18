#pragma once

#include <cstdint>

// The description of one patch: a base file and the patch that turns it into
// the target. Only the first base-key-size and patch-key-size key bytes are
// significant.
struct quonPatchRecord {
    uint8_t baseKey[16];
    uint32_t baseSize;
    const char* baseESpec;  // or null
    uint32_t extra;
    uint8_t patchKey[16];
    uint32_t patchSize;
    uint32_t patchEncodedSize;
    const char* patchESpec;
    uint8_t baseKeySize;
    uint8_t patchKeySize;
};
