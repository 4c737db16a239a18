#pragma once

#include "legacy/archive/io_stack.h"

// The content checksum layer: computes a file's CRC32 and/or MD5 as its
// content passes in order (the attributes the archive keeps), or verifies a
// marked file's MD5 after a complete read.
namespace System_Tessolm {

extern const LayerTable kChecksumLayer;

}  // namespace System_Tessolm
