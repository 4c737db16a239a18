#pragma once

#include "legacy/archive/io_stack.h"

// Layers of plain disk files written in large amounts: the sector-aligned
// layer bounces unaligned requests through an aligned buffer, IOAlignUnit
// turns requests into whole 1 MiB units with a cache of four, and the
// write-verification layer reads every written unit back and compares its
// Adler-32.
namespace System_Tessolm {

extern const LayerTable kSectorAlignedLayer;
extern const LayerTable kAlignUnitLayer;
extern const LayerTable kWriteVerifyLayer;

constexpr uint32_t kAlignUnitSize = 0x100000;

}  // namespace System_Tessolm
