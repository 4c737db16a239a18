#pragma once

#include <cstdint>

struct quonFileInfo;
struct quonFileTarget;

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

// The description of a looked-up file, and back. A key length of 0 counts as
// the full 16 bytes.
quonFileDescriptor quonDescriptorOfInfo(const quonFileInfo& info);
quonFileInfo quonInfoOfDescriptor(const quonFileDescriptor& d);

// The target of a read, make-resident or patch for a looked-up file (a key
// length of 0 verifies the full 16 bytes), and for a described one.
quonFileTarget quonTargetOfInfo(const quonFileInfo& info);
quonFileTarget quonTargetOfDescriptor(const quonFileDescriptor& d);
