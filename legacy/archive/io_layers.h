#pragma once

#include "legacy/archive/io_stack.h"

// The layer tables of this build: the base-file, archive read, memory-file,
// lock, metadata and base-offset layers.
namespace System_Tessolm {

extern const LayerTable kBaseFileLayer;
extern const LayerTable kArchiveReadLayer;
extern const LayerTable kMemoryFileLayer;
extern const LayerTable kLockLayer;
extern const LayerTable kMetadataLayer;
extern const LayerTable kBaseOffsetLayer;

// The memory-file layer's state: a byte buffer and whether the file owns it.
struct MemoryFileState {
    std::vector<uint8_t>* buffer = nullptr;
    bool owned = false;
};

// A patch file's header, read before its delta layer takes over.
bool ReadAndInitializeMetadata(OpenFile* file);

}  // namespace System_Tessolm
