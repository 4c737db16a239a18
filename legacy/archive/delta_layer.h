#pragma once

#include "legacy/archive/io_stack.h"

// The delta layer: a patch file of an archive reads as its finished content.
// Its source (the older version, found by name and MD5 in the archives
// opened before the file's own) is followed down the chain of patches to an
// unpatched base; the patches are applied in order, every level checked by
// MD5, and the result is kept for the file's further reads. A patch file
// written into an archive gets its 28-byte header in front of the patch data
// at close, and its entry then describes the patched result.
namespace System_Tessolm {

extern const LayerTable kDeltaLayer;

// Longest chain of patches followed (a chain that loops never ends otherwise).
constexpr int kMaxChainDepth = 32;

// Called after a patch chain has been applied to a file: the patched
// content, its size, the file and its target MD5. Nothing in the program
// sets it; it is there for whoever wants to keep or report patched content.
using PatchAppliedHook = void (*)(const uint8_t* content, uint64_t size, const FileRef& file,
                                  const uint8_t targetMD5[16]);
void SetPatchAppliedHook(PatchAppliedHook hook);

// The source and result MD5 of an opened patch file's patch state; false for
// a file without one (or whose patch names no distinct source).
bool GetPatchMD5s(const FileRef& file, uint8_t base[16], uint8_t result[16]);

// The delta source of a patch file: the older version it is patched from,
// null while none is open. `isPatch` answers whether the file is a patch
// file at all.
OpenFile* GetDeltaSource(const OpenFile* file, bool* isPatch);

}  // namespace System_Tessolm
