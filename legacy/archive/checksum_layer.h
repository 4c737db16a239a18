#pragma once

#include "legacy/archive/io_stack.h"

// The content checksum layer: computes a file's CRC32 and/or MD5 as its
// content passes in order (the attributes the archive keeps), or verifies a
// marked file's MD5 after a complete read.
namespace System_Tessolm {

extern const LayerTable kChecksumLayer;

// The key of a name in an archive's table of expected MD5s.
uint64_t ExpectedMD5Key(const char* name);

}  // namespace System_Tessolm
